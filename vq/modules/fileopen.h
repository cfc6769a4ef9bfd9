// Opening files and safe output.
//
// Main invariant (safe output): a file opened for writing is a temporary file, created exclusively
// in the target's folder with the name ".<name>.<pid>.XXXXXX" (the writer's process id and six
// unpredictable letters or digits), flocked by its writer while it exists.  FileClose() checks
// every pending write, the flush and the close, and only then puts the temporary file in place of
// the target (renamed over it when overwriting is allowed, created exclusively otherwise).  A
// failed write, FileDiscard(), or a program that ends while the file is open (ExitProcessing, exit)
// removes the temporary file and leaves the old target as it was.  Outputs that belong together (a
// codebook and its partitioning) are closed inside an output group and put in place together only
// when all of them are complete.
//
// No litter: a process killed outright (SIGKILL, a power cut) cannot remove its temporary file.
// Every later opening of an output of the same name removes, under the folder lock, the
// temporary files of that name whose process no longer exists and whose flock nobody holds.
#pragma once

#include <cstdio>

// 1 if both names lead to one existing file (the same device and inode once symbolic links are
// followed), else 0: "./a.ts", "dir/../a.ts", a hard link and a symbolic link to a.ts all name
// a.ts.  An output that is the same file as an input would destroy the input.
int SameFile(const char* a, const char* b);

// The message of an output name that is also the name of an input (or the same file).
inline constexpr char kNameClashMessage[] =
    "ERROR: Input and output filenames should be different.\n";

inline constexpr int kFileModeWrite = 0;
inline constexpr int kFileModeRead = 1;

// Opens a file for reading (mode 1) or safe output (mode 0).  Returns the stream, or nullptr after
// printing one of:
//   "ERROR: Cannot find the file: %s\n"     (reading)
//   "ERROR: File already exists: %s\n"       (writing, target exists and overwrite is not 1)
//   "ERROR: Couldn't open the file: %s\n"    (writing, temporary file cannot be created)
//   "ERROR: Invalid file mode:%d"            (any other mode)
FILE* FileOpen(const char* path, int mode, int overwrite);

// The same, but every failure ends the program with status -1; returns only a usable stream.
FILE* OpenFile(const char* path, int mode, int overwrite);

// Closes a stream from FileOpen/OpenFile.  For an output stream it completes the safe output as
// described above.  Returns 0 on success; on failure prints "ERROR: unable to write to file."
// (or the exists message when the target appeared meanwhile), removes the temporary file and
// returns -1.
int FileClose(FILE* file);

// Abandons an output stream: closes it and removes its temporary file; the target is untouched.
// For an input stream it is the same as FileClose.
void FileDiscard(FILE* file);

// Opens a file for reading as FileOpen does, but prints nothing: nullptr when it cannot be read
// (missing, a folder, no permission).  Close the stream with FileClose.
FILE* TryOpenForReading(const char* path);

// The end of a failed write: discards the output as FileDiscard does (the target is untouched) and
// stops the program with "ERROR: unable to write to file.\n".
[[noreturn]] void AbandonOutput(FILE* file);

// 1 if the file can be opened for reading (a folder cannot), else 0.
int ExistFile(const char* path);

// Checks, before any work is done, that an output of this name can be written, whether or not it
// exists; a device or a pipe is taken as it is.  A temporary file is created beside the target and
// removed again.  Returns 1, or prints one of these and returns 0:
//   "ERROR: Output file name is empty.\n"
//   "ERROR: Output file name is only an extension: %s\n"   (nothing before the first full stop of
//                                                          the last component: ".cb", "dir/.cb")
//   "ERROR: Couldn't open the file: %s (%s)\n"              (with the system's reason: a folder, a
//                                                          missing or read-only folder, a name too
//                                                          long)
int CheckOutputName(const char* path);

// Output groups.  Between BeginOutputGroup() and CommitOutputGroup(), FileClose() completes and
// syncs an output but leaves its temporary file waiting.  CommitOutputGroup() then puts all of
// them in place, one after the other, with interrupts held back until the last is in place.
// Outputs created exclusively are all checked to be still absent before the first is created, and
// when one cannot be put in place those of the group created before it are removed again.  A
// program that ends before the commit (a failed write, an interrupt) removes every temporary file
// of the group and leaves all the old targets.  Returns 0, or -1 after the message of the failure.
void BeginOutputGroup();
int CommitOutputGroup();

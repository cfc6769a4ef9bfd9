// File access: file-name helpers, opening files under the rule about existing files, safe output,
// integers of 1 to 4 bytes in either byte order, and a bit stream over a file.
//
// Safe output: a file opened for writing is a temporary file, created exclusively with an
// unpredictable name in the target's folder.  FileClose() checks every pending write, the flush and
// the close, and only then puts the temporary file in place of the target (renamed over it when
// overwriting is allowed, created exclusively otherwise).  A failed write, FileDiscard(), or a
// program that ends while the file is open (ExitProcessing, exit) removes the temporary file and
// leaves the old target as it was.  Outputs that belong together (a codebook and its
// partitioning) are closed inside an output group and put in place together only when all of them
// are complete.
#pragma once

#include <cstdint>
#include <cstdio>

// ---- File names ------------------------------------------------------------------------------

// Copies the name and cuts the copy at the first full stop of its last path component (after the
// last '/' or '\\').  dest must have room for the source.
void PickFileName(const char* source, char* dest);

// Appends "." and the extension when the name has no extension of its own (no full stop after the
// last '/' or '\\').  The buffer must have room for them.
void CheckFileName(char* name, const char* extension);

// 1 if the names are equal without regard to the letter case of a..z, else 0.
int EqualFileNames(const char* a, const char* b);

// 1 if both names lead to one existing file (the same device and inode once symbolic links are
// followed), else 0: "./a.ts", "dir/../a.ts", a hard link and a symbolic link to a.ts all name
// a.ts.  An output that is the same file as an input would destroy the input.
int SameFile(const char* a, const char* b);

// The message of an output name that is also the name of an input (or the same file).
inline constexpr char kNameClashMessage[] =
    "ERROR: Input and output filenames should be different.\n";

// ---- Opening files ---------------------------------------------------------------------------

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

// ---- Integers --------------------------------------------------------------------------------

// Reads a big-endian unsigned integer of 1 to 4 bytes (4 bytes: the full 32-bit pattern).  Returns
// the number of bytes read; on a short read prints "ERROR: unable to read from file.\n".
int ReadIntegerFromFile(FILE* file, int32_t* value, int bytes);
int ReadLittleEndianIntegerFromFile(FILE* file, int32_t* value, int bytes);

// Writes the value big-endian in 1 to 4 bytes.  A value that does not fit 1 to 3 bytes unsigned
// prints "ERROR: Vector element value is too big (%d). Increase bytes/elem ratio.\n" and writes
// nothing (returns 0).  A failed byte write prints "ERROR: unable to write to file." and returns
// the bytes written so far.
int WriteIntegerToFile(FILE* file, int32_t value, int bytes);

// ---- Text headers --------------------------------------------------------------------------
// The codebook and partitioning files begin with a text header: text lines, integers one per
// line, and a separator line of hyphens.  Failures end the program with status -1.

// Characters kept of a header text line; a text field holds them and a terminating zero.
inline constexpr int kHeaderLineLength = 79;

// Reads one text line into text (kHeaderLineLength + 1 bytes).  At most kHeaderLineLength
// characters are kept; the rest of the line, up to and including its line feed, is dropped.  A
// line ends at a line feed or at a carriage return and line feed (CRLF), which is not kept.
// Stops with "ERROR: empty header (NULL)\n" at the end of the file and with
// "ERROR: empty header (0x00)\n" when the line begins with a zero byte.
void ReadHeaderLine(FILE* file, char* text);

// Reads a text line as ReadHeaderLine does, unless the next character is a hyphen (the start of
// the separator line): then the text is made empty and nothing is read.
void ReadOptionalHeaderLine(FILE* file, char* text);

// Skips the separator line: every hyphen and the one character after them (two for a CRLF).
void SkipSeparator(FILE* file);

// The part of an optional header text that a writer puts in the file: leading hyphens and white
// space are left out.  A reader skips the white space anyway, and ReadOptionalHeaderLine takes a
// line that then begins with a hyphen for the separator and misreads every record after it.  (The
// line of an old-layout codebook is always present and may begin with hyphens.)
const char* OptionalHeaderLineText(const char* text);

// Reads a header integer with the rules of the "%i" conversion (white space, a sign, then decimal
// digits, hexadecimal digits after 0x or 0X, or octal digits after a leading 0), followed by white
// space or the end of the file; the white space after it is skipped.  A missing value, anything
// else after the digits, or a value beyond 32 bits stops the program with a message that names
// the field and the file.
int32_t ReadHeaderInteger(FILE* file, const char* field, const char* path);

// Reads a "%i" integer after any white space, leaving the character after it unread.  Returns 1
// with the value (saturated to 32 bits), 0 when the text is not a number, EOF at the end of the
// file.
int ScanInteger(FILE* file, int32_t* value);

// ---- Bit stream ------------------------------------------------------------------------------

struct BitStream {
  FILE* Stream;
  int BitCount;
  int BitBuffer;
};

void InitializeBitStream(BitStream* stream, FILE* file);
int InputBit(BitStream* stream);
void OutputBit(BitStream* stream, int bit);
void FlushInput(BitStream* stream);
void FlushOutput(BitStream* stream);
int InputValue(BitStream* stream, int bits);
void OutputValue(BitStream* stream, int value, int bits);

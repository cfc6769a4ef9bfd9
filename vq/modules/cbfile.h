// Codebook and training-set files: a text header followed by binary vector records.
//
//   version text            e.g. "VQ CODEBOOK 2.0"
//   BlockSizeX .. ExtraValue eight integers, one per line
//   generation method       only when not empty
//   -------------------------------------
//   records                 name bytes, 0, elements (BytesPerElement bytes each), Freq (4 bytes),
//                           all integers most significant byte first
//
// Versions 0 and 1 (the old layout) order the header integers differently, have no names, store
// elements and a 2-byte Freq least significant byte first, and are read only.  Main invariant: the
// reader checks every header value before it allocates anything and rejects a truncated or
// inconsistent file at once, so no file can make it allocate more than the file itself can hold;
// the writer refuses everything the format cannot hold before it opens the output.
#pragma once

#include <cstdint>
#include <cstdio>

#include "cbrecord.h"
#include "filehead.h"

// The file kind that a version text begins with: CBFILE for "VQ CODEBOOK", TSFILE for
// "VQ TRAINING SET", PAFILE for "VQ PARTITIONING", NOTFOUND otherwise.
int RecognizeVersionstr(const char* text);

// ---- Header parsing --------------------------------------------------------------------------

// The faults of a codebook or training-set header, in the order they are looked for.
enum class CodebookHeaderFault {
  kNone,
  kLexer,               // a text line or an integer could not be read (item, field)
  kNoVersion,           // the version text has no digit
  kUnknownVersion,      // the version digit is above 2
  kBlockSizeX,          // below 1
  kBlockSizeY,          // below 1
  kDimension,           // BlockSizeX x BlockSizeY beyond 32 bits
  kBookSize,            // negative
  kBytesPerElement,     // outside 1 to 4
  kNotRegularFile,      // the size of the file is not known
  kBookSizeBeyondFile,  // more vectors than the bytes after the header can hold
};

// What ParseCodebookHeader found: the header values, or the first fault and what describes it.
struct CodebookHeader {
  CodebookHeaderFault fault = CodebookHeaderFault::kNone;
  HeaderItem item;              // kLexer: what the header lexer found
  const char* field = nullptr;  // kLexer: the integer field being read (null for a text line)
  int version = -1;             // the version digit, once the version text was read
  Codebook values{};            // the header values read so far (no entries: Book is null)
  int64_t remaining = 0;        // kBookSizeBeyondFile: the bytes that follow the header
  int64_t recordBytes = 0;      // kBookSizeBeyondFile: the fewest bytes one vector can take
};

// Pure: reads a header from the current position of the file and checks its values before
// anything is allocated for them.  fileSize is the size of the whole file, or -1 when it is not a
// regular file (kNotRegularFile once the values are found sound).  Reads only the header (up to
// the first fault); prints nothing, allocates nothing and never stops the program.  The values of
// an old-layout header are those the format implies (TotalFreq 0, BytesPerElement 1, MinValue 0).
CodebookHeader ParseCodebookHeader(FILE* file, int64_t fileSize);

// The fatal wrapper: prints the message of the fault and ends the program with status -1.
// header.fault must not be kNone.  The messages (path is the name of the file):
//   kLexer                the header lexer's message (ReportHeaderFault)
//   kNoVersion            "ERROR: No version number found in header.\n"
//   kUnknownVersion       "ERROR: Unknown file version number (%d).\n"
//   kBlockSizeX           "ERROR: Invalid BlockSizeX (%d) in %s: must be at least 1.\n"
//   kBlockSizeY           "ERROR: Invalid BlockSizeY (%d) in %s: must be at least 1.\n"
//   kDimension            "ERROR: Vector dimension BlockSizeX x BlockSizeY (%d x %d) in %s is too
//                         large.\n"
//   kBookSize             "ERROR: Invalid BookSize (%d) in %s: must not be negative.\n"
//   kBytesPerElement      "ERROR: Invalid BytesPerElement (%d) in %s: must be 1 to 4.\n"
//   kNotRegularFile       "ERROR: %s is not a regular file.\n"
//   kBookSizeBeyondFile   "ERROR: BookSize (%d) in %s is larger than the file can hold: %lld bytes
//                         follow the header, and each vector takes at least %lld.\n"
[[noreturn]] void ReportCodebookHeaderFault(const CodebookHeader& header, const char* path);

// ---- Reading and writing ---------------------------------------------------------------------

// Reads a codebook or training-set file into a new record that the caller owns (FreeCodebook);
// TotalFreq becomes the sum of the frequencies (a version 2 header that disagrees gives a
// WARNING through PrintMessage).  Every fault stops the program: a folder in place of the file
// with "ERROR: The name is a folder, not a file: %s\n", a missing file with the message of
// FileOpen, a header fault with the message of ReportCodebookHeaderFault, a record fault with
// its own message.  A file that looks like text (not one of the system's files) adds, after the
// message of any failure to read it, the line that suggests `vqtool import`.
void ReadCodebook(const char* path, Codebook& codebook);

// One process's contiguous share of a training set's records: records First to
// First + Count - 1 of a file of Total records.
struct RecordShare {
  int64_t First;
  int64_t Count;
  int64_t Total;
};

// The share of part `part` (0 .. parts - 1) when total records are cut into `parts` contiguous
// shares in index order: the first total % parts shares hold one record more than the others, so
// shares differ by at most one record (some are empty when parts > total).  parts must be >= 1.
RecordShare ShareOfRecords(int64_t total, int32_t parts, int32_t part);

// Reads only the records of `share` (whose Total must be the file's BookSize) of a codebook or
// training-set file into a new record that the caller owns (FreeCodebook): BookSize becomes
// share.Count and TotalFreq the sum of the share's frequencies; the header's own TotalFreq is
// left in headerTotalFreq.  The share is found by seeking, so every record must take the same
// number of bytes: a version 2 file whose records do not (a named vector, or bytes after the
// last record) stops the program with
// "ERROR: The records of %s are not all of one size (named vectors, or bytes after the last
// record): a share cannot be found by seeking.\n"
// and a share that does not fit the file with "ERROR: Share of records %lld to %lld is outside
// %s, which holds %d.\n".  Header faults, record faults and the frequency checks stop the program
// with the messages of ReadCodebook (vector numbers are those of the whole file).
void ReadCodebookShare(const char* path, const RecordShare& share, Codebook& codebook,
                       int32_t& headerTotalFreq);

// The number of records (BookSize) of a codebook or training-set file, its header read and
// checked as ReadCodebook checks it (every fault stops the program with the same message), and
// its version digit in version.
int32_t CodebookFileRecords(const char* path, int& version);

// Writes the codebook as a version 2 file (safe output, see file.h; an existing file is replaced
// only when overwrite is 1) and sets TotalFreq to the sum of the frequencies.  Refuses, before the
// output is opened, everything the format cannot hold: BytesPerElement outside 1 to 4, an element
// that does not fit it, a negative frequency, a name longer than 79 characters or with a control
// character (CheckVectorName), a total frequency beyond 32 bits.  Every failure stops the program
// and leaves no file behind.
void WriteCodebook(const char* path, Codebook& codebook, int overwrite);

// A vector name (null: none) that a file can hold: stops with
// "ERROR: Name of vector %d contains a control character.\n" when a byte of it is below 32 or
// 127.  Both writers refuse such names, which would break the line structure of a partitioning.
void CheckVectorName(const char* name, int32_t index);

// CheckVectorName for every entry: a program that writes a partitioning checks its training set
// with it before the work starts.
void CheckVectorNames(const Codebook& codebook);

// The file-kind probe: the kind of file that the first line names (TSFILE, CBFILE or PAFILE, as
// RecognizeVersionstr sees the first kHeaderLineLength characters), or NOTFOUND when it names
// none, the file is empty, or it cannot be read (missing, a folder, no permission).  Prints nothing
// and never stops the program.
int ProbeFileKind(const char* path);

// The same for a file that must exist: one that cannot be read stops the program with
// "ERROR: Cannot find the file: %s\n" (the message of OpenFile).
int RequireFileKind(const char* path);

// The kind of the file name (ProbeFileKind); when the name itself names no file of a known kind,
// tries the name with the extensions "ts" (digit 1), "cb" (2) and "pa" (3) in the order of the
// decimal digits of order, and on the first hit replaces name by the name found (name must have
// room for three more characters).  Returns NOTFOUND when none is found.  A digit other than 1 to
// 3 stops the program with
// "ERROR: invalid priority order in DetermineCBFileTypeConsideringOrder: %d\n".
int DetermineCBFileTypeConsideringOrder(char* name, int order);

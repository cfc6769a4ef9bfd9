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
// elements and a 2-byte Freq least significant byte first, and are read only.  The reader checks
// every header value before it allocates anything and rejects a truncated or inconsistent file at
// once, so no file can make it allocate more than the file itself can hold.
#include <sys/stat.h>

#include <algorithm>
#include <climits>
#include <cstdio>
#include <cstring>

#include "cbfile.h"
#include "chunks.h"
#include "file.h"
#include "interfc.h"
#include "memctrl.h"

namespace {

constexpr const char* kSeparator = "-------------------------------------";

// Reads the header integers in file order into their fields; stops at the first fault.  fields
// names the header field of each value, target the place it goes (null: not kept).
bool ParseHeaderIntegers(FILE* file, const char* const* fields, int32_t* const* targets, int count,
                         CodebookHeader& header) {
  for (int i = 0; i < count; ++i) {
    const HeaderItem item = ParseHeaderInteger(file);
    if (item.fault != HeaderFault::kNone) {
      header.fault = CodebookHeaderFault::kLexer;
      header.item = item;
      header.field = fields[i];
      return false;
    }
    if (targets[i] != nullptr) *targets[i] = item.value;
  }
  return true;
}

// A text line of the header, a fault of it recorded in the result.
bool ParseTextLine(FILE* file, char* text, bool optional, CodebookHeader& header) {
  const HeaderItem item =
      optional ? ParseOptionalHeaderLine(file, text) : ParseHeaderLine(file, text);
  if (item.fault == HeaderFault::kNone) return true;
  header.fault = CodebookHeaderFault::kLexer;
  header.item = item;
  header.field = nullptr;
  return false;
}

// The header after the version line: eight integers in the order of the layout, the generation
// method and the separator.
bool ParseHeaderBody(FILE* file, CodebookHeader& header) {
  Codebook& c = header.values;
  if (header.version == 2) {
    static const char* const kFields[] = {"BlockSizeX", "BlockSizeY",      "BookSize",
                                          "TotalFreq",  "BytesPerElement", "MinValue",
                                          "MaxValue",   "ExtraValue"};
    int32_t* const targets[] = {&c.BlockSizeX,      &c.BlockSizeY, &c.BookSize, &c.TotalFreq,
                                &c.BytesPerElement, &c.MinValue,   &c.MaxValue, &c.ExtraValue};
    if (!ParseHeaderIntegers(file, kFields, targets, 8, header)) return false;
    if (!ParseTextLine(file, c.GenerationMethod, true, header)) return false;
  } else {
    static const char* const kFields[] = {"BlockSizeX", "BlockSizeY", "BookSize",   "ExtraValue",
                                          "5 (unused)", "6 (unused)", "7 (unused)", "MaxValue"};
    int32_t* const targets[] = {&c.BlockSizeX, &c.BlockSizeY, &c.BookSize, &c.ExtraValue,
                                nullptr,       nullptr,       nullptr,     &c.MaxValue};
    if (!ParseHeaderIntegers(file, kFields, targets, 8, header)) return false;
    // Only the old codebook (not the old training set) has a generation method, always present.
    if (RecognizeVersionstr(c.VersionString) == CBFILE &&
        !ParseTextLine(file, c.GenerationMethod, false, header)) {
      return false;
    }
    c.TotalFreq = 0;
    c.BytesPerElement = 1;
    c.MinValue = 0;
  }
  SkipSeparator(file);
  return true;
}

// The version digit of a version text (its first decimal digit), or -1 if it has none.
int VersionDigit(const char* text) {
  for (const char* p = text; *p != '\0'; ++p) {
    if (*p >= '0' && *p <= '9') return *p - '0';
  }
  return -1;
}

// Smallest number of bytes one vector record can take.
int64_t MinimumRecordBytes(const Codebook& codebook, int version) {
  const int64_t elements = static_cast<int64_t>(codebook.BlockSizeX) * codebook.BlockSizeY;
  return version == 2 ? 1 + elements * codebook.BytesPerElement + 4 : elements + 2;
}

// The first fault of the header values, in the order of the checks.
CodebookHeaderFault FaultOfValues(const Codebook& c) {
  if (c.BlockSizeX < 1) return CodebookHeaderFault::kBlockSizeX;
  if (c.BlockSizeY < 1) return CodebookHeaderFault::kBlockSizeY;
  if (static_cast<int64_t>(c.BlockSizeX) * c.BlockSizeY > INT32_MAX) {
    return CodebookHeaderFault::kDimension;
  }
  if (c.BookSize < 0) return CodebookHeaderFault::kBookSize;
  if (c.BytesPerElement < 1 || c.BytesPerElement > 4) return CodebookHeaderFault::kBytesPerElement;
  return CodebookHeaderFault::kNone;
}

// The size of the open file when it is a regular file, else -1.
int64_t RegularFileSize(FILE* file) {
  struct stat info;
  if (fstat(fileno(file), &info) != 0 || !S_ISREG(info.st_mode)) return -1;
  return info.st_size;
}

}  // namespace

CodebookHeader ParseCodebookHeader(FILE* file, int64_t fileSize) {
  CodebookHeader header;
  Codebook& c = header.values;
  if (!ParseTextLine(file, c.VersionString, false, header)) return header;
  header.version = VersionDigit(c.VersionString);
  if (header.version < 0) {
    header.fault = CodebookHeaderFault::kNoVersion;
    return header;
  }
  if (header.version > 2) {
    header.fault = CodebookHeaderFault::kUnknownVersion;
    return header;
  }
  if (!ParseHeaderBody(file, header)) return header;
  header.fault = FaultOfValues(c);
  if (header.fault != CodebookHeaderFault::kNone) return header;
  const long position = std::ftell(file);
  if (fileSize < 0 || position < 0) {
    header.fault = CodebookHeaderFault::kNotRegularFile;
    return header;
  }
  header.remaining = fileSize > position ? fileSize - position : 0;
  header.recordBytes = MinimumRecordBytes(c, header.version);
  if (c.BookSize > header.remaining / header.recordBytes) {
    header.fault = CodebookHeaderFault::kBookSizeBeyondFile;
  }
  return header;
}

void ReportCodebookHeaderFault(const CodebookHeader& header, const char* path) {
  const Codebook& c = header.values;
  switch (header.fault) {
    case CodebookHeaderFault::kLexer:
      ReportHeaderFault(header.item, header.field, path);
    case CodebookHeaderFault::kNoVersion:
      FatalError("ERROR: No version number found in header.\n");
    case CodebookHeaderFault::kUnknownVersion:
      FatalError("ERROR: Unknown file version number (%d).\n", header.version);
    case CodebookHeaderFault::kBlockSizeX:
      FatalError("ERROR: Invalid BlockSizeX (%d) in %s: must be at least 1.\n", c.BlockSizeX, path);
    case CodebookHeaderFault::kBlockSizeY:
      FatalError("ERROR: Invalid BlockSizeY (%d) in %s: must be at least 1.\n", c.BlockSizeY, path);
    case CodebookHeaderFault::kDimension:
      FatalError("ERROR: Vector dimension BlockSizeX x BlockSizeY (%d x %d) in %s is too large.\n",
                 c.BlockSizeX, c.BlockSizeY, path);
    case CodebookHeaderFault::kBookSize:
      FatalError("ERROR: Invalid BookSize (%d) in %s: must not be negative.\n", c.BookSize, path);
    case CodebookHeaderFault::kBytesPerElement:
      FatalError("ERROR: Invalid BytesPerElement (%d) in %s: must be 1 to 4.\n", c.BytesPerElement,
                 path);
    case CodebookHeaderFault::kNotRegularFile:
      FatalError("ERROR: %s is not a regular file.\n", path);
    case CodebookHeaderFault::kBookSizeBeyondFile:
    case CodebookHeaderFault::kNone:
      break;
  }
  FatalError(
      "ERROR: BookSize (%d) in %s is larger than the file can hold: %lld bytes follow the "
      "header, and each vector takes at least %lld.\n",
      c.BookSize, path, static_cast<long long>(header.remaining),
      static_cast<long long>(header.recordBytes));
}

namespace {

// Reads a name up to its terminating zero byte into the entry (no name if it is empty).
void ReadVectorName(FILE* file, BookNode& entry) {
  char name[kTextFieldSize + 1];
  int length = 0;
  for (;;) {
    const int c = std::getc(file);
    if (c == EOF) {
      FatalError("ERROR: premature end of file\n");
    }
    if (c == 0) break;
    name[length++] = static_cast<char>(c);
    if (length == kTextFieldSize) {
      name[length] = '\0';
      FatalError("ERROR: Too long vector name:\n%*s\nMaximum is %d characters.\n", kTextFieldSize,
                 name, kTextFieldSize);
    }
  }
  name[length] = '\0';
  if (length > 0) ChangeVectorName(&entry, name);
}

void ReadVectorFromFile(FILE* file, BookNode& entry, int32_t dimension, int32_t bytesPerElement,
                        int version) {
  if (version == 2) ReadVectorName(file, entry);
  auto read = [&](int32_t* value, int bytes) {
    const int got = version == 2 ? ReadIntegerFromFile(file, value, bytes)
                                 : ReadLittleEndianIntegerFromFile(file, value, bytes);
    if (got != bytes) ExitProcessing(-1);  // the reader has printed its message
  };
  int64_t sum = 0;
  for (int32_t k = 0; k < dimension; ++k) {
    read(&entry.Vector[k], bytesPerElement);
    sum += entry.Vector[k];
  }
  read(&entry.Freq, version == 2 ? 4 : 2);
  entry.VectorMean = RoundedMean(sum, dimension);
}

constexpr const char* kImportHint =
    "The file looks like text: `vqtool import <text file> <training set>` makes a training set of "
    "it.\n";

// Whether the file at its start is text rather than one of the system's files: a first line that
// names no kind of file, and only printable characters, white space and bytes above 127 (UTF-8)
// among the first bytes.  Leaves the file at its start.
bool LooksLikeText(FILE* file) {
  unsigned char sample[512];
  const std::size_t count = std::fread(sample, 1, sizeof sample, file);
  std::rewind(file);
  if (count == 0) return false;
  char line[kTextFieldSize];
  std::size_t length = 0;
  while (length < count && length < kHeaderLineLength && sample[length] != '\n') {
    line[length] = static_cast<char>(sample[length]);
    ++length;
  }
  line[length] = '\0';
  if (RecognizeVersionstr(line) != NOTFOUND) return false;
  for (std::size_t i = 0; i < count; ++i) {
    const unsigned char c = sample[i];
    if (c < 32 && c != '\t' && c != '\n' && c != '\r' && c != '\f' && c != '\v') return false;
    if (c == 127) return false;
  }
  return true;
}

// Checks everything the file format must be able to hold before the output is opened, so that a
// codebook that cannot be written leaves no file behind and replaces none.
void CheckWritable(const Codebook& codebook) {
  const int32_t bytes = codebook.BytesPerElement;
  if (bytes < 1 || bytes > 4) {
    FatalError("ERROR: Invalid BytesPerElement (%d): must be 1 to 4.\n", bytes);
  }
  const int32_t dimension = CodebookDimension(codebook);
  for (int32_t i = 0; i < codebook.BookSize; ++i) {
    const BookNode& entry = codebook.Book[i];
    for (int32_t k = 0; bytes < 4 && k < dimension; ++k) {
      const int32_t value = entry.Vector[k];
      if (value < 0 || (value >> (8 * bytes)) > 0) {
        FatalError("ERROR: Vector element value is too big (%d). Increase bytes/elem ratio.\n",
                   value);
      }
    }
    if (entry.Freq < 0) {
      FatalError("ERROR: Negative frequency (%d) of vector %d.\n", entry.Freq, i);
    }
    if (entry.Name != nullptr && std::strlen(entry.Name) > kHeaderLineLength) {
      FatalError("ERROR: Name of vector %d is longer than %d characters.\n", i, kHeaderLineLength);
    }
    CheckVectorName(entry.Name, i);
  }
}

}  // namespace

void CheckVectorName(const char* name, int32_t index) {
  if (name == nullptr) return;
  for (const char* p = name; *p != '\0'; ++p) {
    const unsigned char c = static_cast<unsigned char>(*p);
    if (c < 32 || c == 127) {
      FatalError("ERROR: Name of vector %d contains a control character.\n", index);
    }
  }
}

void CheckVectorNames(const Codebook& codebook) {
  for (int32_t i = 0; i < codebook.BookSize; ++i) CheckVectorName(codebook.Book[i].Name, i);
}

int RecognizeVersionstr(const char* text) {
  if (std::strncmp(text, "VQ CODEBOOK", 11) == 0) return CBFILE;
  if (std::strncmp(text, "VQ TRAINING SET", 15) == 0) return TSFILE;
  if (std::strncmp(text, "VQ PARTITIONING", 15) == 0) return PAFILE;
  return NOTFOUND;
}

namespace {

// The records of a version 2 file read in blocks and decoded in chunks on the worker threads,
// from the file's position on, as long as every record has an empty name (one size for all):
// fills the entries (created, BookSize of them) up to the first named record, or up to a short
// read, and leaves the file at the first record not decoded; returns how many were.  On one
// thread, or for a small set, decodes none.  The values are those ReadVectorFromFile gives.
int32_t DecodeUnnamedRecords(FILE* file, Codebook& codebook) {
  constexpr int64_t kBlockRecords = 1 << 16;
  const int64_t records = codebook.BookSize;
  if (!chunks::Spread(records) || records < kBlockRecords) return 0;
  const int32_t dimension = CodebookDimension(codebook);
  const int32_t bytes = codebook.BytesPerElement;
  const int64_t recordBytes = 1 + static_cast<int64_t>(dimension) * bytes + 4;
  unsigned char* block = allocatearray<unsigned char>(
      static_cast<std::size_t>(kBlockRecords * recordBytes), "cbfile", __LINE__);
  const off_t start = ftello(file);
  int64_t done = 0;
  while (done < records) {
    const int64_t wanted = std::min(kBlockRecords, records - done);
    const int64_t got = static_cast<int64_t>(std::fread(
                            block, 1, static_cast<std::size_t>(wanted * recordBytes), file)) /
                        recordBytes;
    // The first named record of every chunk (or none: the chunk's end).
    int64_t named[chunks::kMaxChunks];
    chunks::ForChunks(got, [&](int64_t begin, int64_t end, int64_t chunk) {
      named[chunk] = end;
      for (int64_t r = begin; r < end; ++r) {
        const unsigned char* p = block + r * recordBytes;
        if (p[0] != 0) {
          named[chunk] = r;
          return;
        }
        ++p;
        BookNode& entry = codebook.Book[done + r];
        int64_t sum = 0;
        for (int32_t k = 0; k < dimension; ++k) {
          uint32_t value = 0;
          for (int32_t b = 0; b < bytes; ++b) value = (value << 8) | *p++;
          entry.Vector[k] = static_cast<int32_t>(value);
          sum += entry.Vector[k];
        }
        uint32_t freq = 0;
        for (int32_t b = 0; b < 4; ++b) freq = (freq << 8) | *p++;
        entry.Freq = static_cast<int32_t>(freq);
        entry.VectorMean = RoundedMean(sum, dimension);
      }
    });
    int64_t decoded = got;
    const int64_t grain = chunks::Grain(got);
    for (int64_t chunk = 0; chunk < chunks::Count(got); ++chunk) {
      if (named[chunk] < std::min(got, (chunk + 1) * grain)) {
        decoded = named[chunk];
        break;
      }
    }
    done += decoded;
    if (decoded < wanted) break;
  }
  deallocate(block);
  // The rest is read record by record from the first one not decoded.
  if (fseeko(file, start + static_cast<off_t>(done * recordBytes), SEEK_SET) != 0) {
    FatalError("ERROR: premature end of file\n");
  }
  return static_cast<int32_t>(done);
}

// Creates the codebook's BookSize entries and reads their records from the file's position on:
// every frequency must be non-negative and their running total must fit 32 bits (the vector
// numbers in the messages count from `firstIndex`, the record's index in the whole file).  Returns
// the total frequency.
int64_t ReadRecords(FILE* file, Codebook& codebook, int version, const char* path,
                    int64_t firstIndex) {
  const int32_t dimension = CodebookDimension(codebook);
  // The slots and their element block, as a new record of the same size has them.
  Codebook slots;
  CreateNewCodebook(slots, codebook.BookSize, codebook);
  codebook.Book = slots.Book;
  codebook.Elements = slots.Elements;
  codebook.AllocatedSize = slots.AllocatedSize;
  const int32_t decoded = version == 2 ? DecodeUnnamedRecords(file, codebook) : 0;
  int64_t total = 0;
  for (int32_t i = 0; i < codebook.BookSize; ++i) {
    BookNode& entry = codebook.Book[i];
    if (i >= decoded) ReadVectorFromFile(file, entry, dimension, codebook.BytesPerElement, version);
    const long long index = static_cast<long long>(firstIndex + i);
    if (entry.Freq < 0) {
      FatalError("ERROR: Negative frequency (%d) of vector %lld in %s.\n", entry.Freq, index, path);
    }
    total += entry.Freq;
    if (total > INT32_MAX) {
      FatalError("ERROR: Total frequency of the vectors in %s exceeds %d (at vector %lld).\n", path,
                 INT32_MAX, index);
    }
  }
  return total;
}

// Opens the codebook file `path` for reading and reads its header, ending the program with the
// reader's messages when the name is a folder, the file cannot be opened or the header is faulty.
// A file that looks like text sets the import hint as the failure note, which the caller clears
// (SetFailureNote(nullptr)) once it has read what it needs.  The file is left after the header.
FILE* OpenCodebookFile(const char* path, CodebookHeader& header) {
  struct stat info;
  if (stat(path, &info) == 0 && S_ISDIR(info.st_mode)) {
    FatalError("ERROR: The name is a folder, not a file: %s\n", path);
  }
  FILE* file = OpenFile(path, kFileModeRead, 0);
  if (LooksLikeText(file)) SetFailureNote(kImportHint);
  header = ParseCodebookHeader(file, RegularFileSize(file));
  if (header.fault != CodebookHeaderFault::kNone) ReportCodebookHeaderFault(header, path);
  return file;
}

}  // namespace

void ReadCodebook(const char* path, Codebook& codebook) {
  CodebookHeader header;
  FILE* file = OpenCodebookFile(path, header);
  const int version = header.version;
  codebook = header.values;

  const int64_t total = ReadRecords(file, codebook, version, path, 0);
  FileClose(file);
  SetFailureNote(nullptr);

  if (total != codebook.TotalFreq && version == 2) {
    PrintMessage("WARNING: TotalFreq header field = %d but calculated totalfreq = %d.\n",
                 codebook.TotalFreq, static_cast<int32_t>(total));
  }
  codebook.TotalFreq = static_cast<int32_t>(total);
}

RecordShare ShareOfRecords(int64_t total, int32_t parts, int32_t part) {
  const int64_t base = total / parts;
  const int64_t extra = total % parts;
  RecordShare share;
  share.First = part * base + (part < extra ? part : extra);
  share.Count = base + (part < extra ? 1 : 0);
  share.Total = total;
  return share;
}

void ReadCodebookShare(const char* path, const RecordShare& share, Codebook& codebook,
                       int32_t& headerTotalFreq) {
  CodebookHeader header;
  FILE* file = OpenCodebookFile(path, header);
  const int version = header.version;
  codebook = header.values;
  headerTotalFreq = codebook.TotalFreq;
  const int64_t records = codebook.BookSize;
  if (share.Total != records || share.First < 0 || share.Count < 0 ||
      share.First + share.Count > records) {
    FatalError("ERROR: Share of records %lld to %lld is outside %s, which holds %d.\n",
               static_cast<long long>(share.First),
               static_cast<long long>(share.First + share.Count - 1), path, codebook.BookSize);
  }
  // Old-layout records have no names and always one size; a version 2 record has one size only
  // when its name is empty, which holds for every record exactly when they fill the rest of the
  // file at the smallest size.
  if (version == 2 && header.remaining != records * header.recordBytes) {
    FatalError(
        "ERROR: The records of %s are not all of one size (named vectors, or bytes after the last "
        "record): a share cannot be found by seeking.\n",
        path);
  }
  const long start = std::ftell(file);
  if (start < 0 ||
      fseeko(file, static_cast<off_t>(start + share.First * header.recordBytes), SEEK_SET) != 0) {
    FatalError("ERROR: premature end of file\n");
  }

  codebook.BookSize = static_cast<int32_t>(share.Count);
  const int64_t total = ReadRecords(file, codebook, version, path, share.First);
  FileClose(file);
  SetFailureNote(nullptr);
  codebook.TotalFreq = static_cast<int32_t>(total);
}

int32_t CodebookFileRecords(const char* path, int& version) {
  CodebookHeader header;
  FILE* file = OpenCodebookFile(path, header);
  FileClose(file);
  SetFailureNote(nullptr);
  version = header.version;
  return header.values.BookSize;
}

void WriteCodebook(const char* path, Codebook& codebook, int overwrite) {
  int64_t total = 0;
  for (int32_t i = 0; i < codebook.BookSize; ++i) total += codebook.Book[i].Freq;
  CheckWritable(codebook);
  if (total > INT32_MAX) {
    FatalError("ERROR: Total frequency of the codebook exceeds %d.\n", INT32_MAX);
  }
  codebook.TotalFreq = static_cast<int32_t>(total);

  // A record read from an old-layout file is written with the version 2 text of its kind: its own
  // first line would make the reader expect the old layout.
  char version[kTextFieldSize];
  if (VersionDigit(codebook.VersionString) == 2) {
    std::memcpy(version, codebook.VersionString, sizeof version);
  } else {
    SetVerString(version, RecognizeVersionstr(codebook.VersionString) == TSFILE ? TSFILE : CBFILE);
  }

  FILE* file = OpenFile(path, kFileModeWrite, overwrite);
  const int32_t header[] = {codebook.BlockSizeX, codebook.BlockSizeY,      codebook.BookSize,
                            codebook.TotalFreq,  codebook.BytesPerElement, codebook.MinValue,
                            codebook.MaxValue,   codebook.ExtraValue};
  if (std::fprintf(file, "%s\n", version) < 0) AbandonOutput(file);
  for (const int32_t value : header) {
    if (std::fprintf(file, "%i\n", value) < 0) AbandonOutput(file);
  }
  const char* method = OptionalHeaderLineText(codebook.GenerationMethod);
  if (method[0] != '\0' && std::fprintf(file, "%s\n", method) < 0) {
    AbandonOutput(file);
  }
  if (std::fprintf(file, "%s\n", kSeparator) < 0) AbandonOutput(file);

  const int32_t dimension = CodebookDimension(codebook);
  const int32_t bytes = codebook.BytesPerElement;
  for (int32_t i = 0; i < codebook.BookSize; ++i) {
    const BookNode& entry = codebook.Book[i];
    if (entry.Name != nullptr && std::fputs(entry.Name, file) == EOF) AbandonOutput(file);
    if (std::putc(0, file) == EOF) AbandonOutput(file);
    for (int32_t k = 0; k < dimension; ++k) {
      if (WriteIntegerToFile(file, entry.Vector[k], bytes) != bytes) {
        FileDiscard(file);
        ExitProcessing(-1);
      }
    }
    if (WriteIntegerToFile(file, entry.Freq, 4) != 4) {
      FileDiscard(file);
      ExitProcessing(-1);
    }
  }
  if (FileClose(file) != 0) ExitProcessing(-1);
}

namespace {

// The kind that the first line of an open file names (at most kHeaderLineLength characters are
// looked at); NOTFOUND for none.  Reads from the current position.
int FirstLineKind(FILE* file) {
  char line[kTextFieldSize];
  int length = 0;
  for (int c; length < kHeaderLineLength && (c = std::getc(file)) != EOF && c != '\n';) {
    line[length++] = static_cast<char>(c);
  }
  line[length] = '\0';
  return RecognizeVersionstr(line);
}

}  // namespace

int ProbeFileKind(const char* path) {
  FILE* file = TryOpenForReading(path);
  if (file == nullptr) return NOTFOUND;
  const int kind = FirstLineKind(file);
  FileClose(file);
  return kind;
}

int RequireFileKind(const char* path) {
  FILE* file = OpenFile(path, kFileModeRead, 0);
  const int kind = FirstLineKind(file);
  FileClose(file);
  return kind;
}

int DetermineCBFileTypeConsideringOrder(char* name, int order) {
  const int kind = ProbeFileKind(name);
  if (kind != NOTFOUND) return kind;

  char digits[16];
  std::snprintf(digits, sizeof digits, "%d", order);
  for (const char* d = digits; *d != '\0'; ++d) {
    if (*d < '1' || *d > '3') {
      FatalError("ERROR: invalid priority order in DetermineCBFileTypeConsideringOrder: %d\n",
                 order);
    }
  }
  static const char* const kExtensions[] = {"ts", "cb", "pa"};
  const std::size_t length = std::strlen(name);
  char* candidate = allocatearray<char>(length + 4, "cbfile", __LINE__);
  int found = NOTFOUND;
  for (const char* d = digits; *d != '\0' && found == NOTFOUND; ++d) {
    std::memcpy(candidate, name, length + 1);
    CheckFileName(candidate, kExtensions[*d - '1']);
    found = ProbeFileKind(candidate);
    if (found != NOTFOUND) std::strcpy(name, candidate);
  }
  deallocate(candidate);
  return found;
}

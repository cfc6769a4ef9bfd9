#include "file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cassert>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>

#include "interfc.h"
#include "memctrl.h"
#include "platform.h"

// ---- File names ------------------------------------------------------------------------------

namespace {

// Start of the last path component: just behind the last '/' or '\\', or the name itself.
const char* LastComponent(const char* name) {
  const char* start = name;
  for (const char* p = name; *p != '\0'; ++p) {
    if (*p == '/' || *p == '\\') start = p + 1;
  }
  return start;
}

}  // namespace

void PickFileName(const char* source, char* dest) {
  const std::size_t length = std::strlen(source);
  std::memmove(dest, source, length + 1);
  char* stop = std::strchr(const_cast<char*>(LastComponent(dest)), '.');
  if (stop != nullptr) *stop = '\0';
}

void CheckFileName(char* name, const char* extension) {
  for (std::size_t i = std::strlen(name); i > 0; --i) {
    const char c = name[i - 1];
    if (c == '.') return;
    if (c == '/' || c == '\\') break;
  }
  std::strcat(name, ".");
  std::strcat(name, extension);
}

int EqualFileNames(const char* a, const char* b) {
  auto upper = [](char c) { return (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c; };
  for (;; ++a, ++b) {
    if (upper(*a) != upper(*b)) return 0;
    if (*a == '\0') return 1;
  }
}

// ---- Opening files ---------------------------------------------------------------------------

namespace {

// An output stream opened by FileOpen.  `temporary` is null when the target is not a regular file
// (a device such as /dev/null or a pipe): such a target is written directly, since it cannot be
// replaced by renaming.
struct OpenOutput {
  FILE* stream;
  char* temporary;  // the temporary file that becomes the target, or null
  char* target;     // the file that is written (symbolic links resolved)
  int overwrite;
  OpenOutput* next;
};

// The outputs that are open now.  An exit while one is open removes its temporary file.
OpenOutput* openOutputs = nullptr;
bool cleanupRegistered = false;

char* CopyText(const char* text) {
  const std::size_t length = std::strlen(text);
  char* copy = allocatearray<char>(length + 1, "file", __LINE__);
  std::memcpy(copy, text, length + 1);
  return copy;
}

void ReleaseOutput(OpenOutput* output) {
  deallocate(output->temporary);
  deallocate(output->target);
  deallocate(output);
}

// Takes the record of an output stream out of the registry; null if the stream is no output.
OpenOutput* TakeOutput(FILE* file) {
  for (OpenOutput** link = &openOutputs; *link != nullptr; link = &(*link)->next) {
    if ((*link)->stream == file) {
      OpenOutput* output = *link;
      *link = output->next;
      return output;
    }
  }
  return nullptr;
}

// The record of an output stream, left in the registry; null if the stream is no output.
OpenOutput* FindOutput(FILE* file) {
  for (OpenOutput* output = openOutputs; output != nullptr; output = output->next) {
    if (output->stream == file) return output;
  }
  return nullptr;
}

// Takes a record out of the registry.
void Unregister(const OpenOutput* record) {
  for (OpenOutput** link = &openOutputs; *link != nullptr; link = &(*link)->next) {
    if (*link == record) {
      *link = record->next;
      return;
    }
  }
}

// Runs at process exit: every output still open was not completed, so its temporary file goes.
void RemoveUnfinishedOutputs() {
  while (openOutputs != nullptr) {
    OpenOutput* output = openOutputs;
    openOutputs = output->next;
    if (output->stream != nullptr) std::fclose(output->stream);
    if (output->temporary != nullptr) unlink(output->temporary);
    ReleaseOutput(output);
  }
}

// Runs when a second interrupt ends the program: removes the temporary files of the outputs still
// open.  Only unlink() is used, which is safe inside a signal handler.
void UnlinkUnfinishedOutputs() {
  for (const OpenOutput* output = openOutputs; output != nullptr; output = output->next) {
    if (output->temporary != nullptr) unlink(output->temporary);
  }
}

// Opens a file for reading; a folder is not a file that can be read.
FILE* OpenForReading(const char* path) {
  FILE* file = std::fopen(path, "rb");
  if (file == nullptr) return nullptr;
  struct stat info;
  if (fstat(fileno(file), &info) != 0 || S_ISDIR(info.st_mode)) {
    std::fclose(file);
    return nullptr;
  }
  return file;
}

// Creates the temporary file "<folder>/.<name>.XXXXXX" beside the target, with the permissions
// the target will have.  Returns the stream and stores the temporary file's name, or null.
FILE* CreateTemporary(const char* target, mode_t permissions, char** temporary) {
  const char* name = LastComponent(target);
  const std::size_t folderLength = static_cast<std::size_t>(name - target);
  // The temporary name must stay a valid file name when the target's name is near the limit.
  const std::size_t nameLength = std::min<std::size_t>(std::strlen(name), 200);
  static const char kSuffix[] = ".XXXXXX";
  char* pattern =
      allocatearray<char>(folderLength + 1 + nameLength + sizeof kSuffix, "file", __LINE__);
  std::memcpy(pattern, target, folderLength);
  pattern[folderLength] = '.';
  std::memcpy(pattern + folderLength + 1, name, nameLength);
  std::memcpy(pattern + folderLength + 1 + nameLength, kSuffix, sizeof kSuffix);
  const int descriptor = mkstemp(pattern);
  if (descriptor < 0) {
    deallocate(pattern);
    return nullptr;
  }
  FILE* stream = nullptr;
  if (fchmod(descriptor, permissions) == 0) stream = fdopen(descriptor, "w+b");
  if (stream == nullptr) {
    close(descriptor);
    unlink(pattern);
    deallocate(pattern);
    return nullptr;
  }
  *temporary = pattern;
  return stream;
}

mode_t DefaultPermissions() {
  const mode_t mask = umask(0);
  umask(mask);
  return static_cast<mode_t>(0666 & ~mask);
}

FILE* OpenForWriting(const char* path, int overwrite) {
  struct stat link;
  const bool exists = lstat(path, &link) == 0;
  if (exists && overwrite != 1) {
    ErrorMessage("ERROR: File already exists: %s\n", path);
    return nullptr;
  }
  struct stat info = link;
  if (exists && S_ISLNK(link.st_mode) && stat(path, &info) != 0) info = link;
  if (path[0] == '\0' || (exists && S_ISDIR(info.st_mode))) {
    ErrorMessage("ERROR: Couldn't open the file: %s\n", path);
    return nullptr;
  }

  // The record and the cleanup come first: once the temporary file exists nothing may fail before
  // the record names it, or running out of memory (or an interrupt) would leave the file behind.
  if (!cleanupRegistered) {
    std::atexit(RemoveUnfinishedOutputs);
    platform::SetInterruptCleanup(UnlinkUnfinishedOutputs);
    cleanupRegistered = true;
  }
  OpenOutput* output = allocatearray<OpenOutput>(1, "file", __LINE__);
  char* target = nullptr;
  char* temporary = nullptr;
  FILE* stream = nullptr;
  if (exists && S_ISLNK(link.st_mode) && S_ISREG(info.st_mode)) {
    // Replace the file the link points to, not the link.
    char* resolved = allocatearray<char>(PATH_MAX, "file", __LINE__);
    if (realpath(path, resolved) != nullptr) target = CopyText(resolved);
    deallocate(resolved);
  } else {
    target = CopyText(path);
  }
  if (target != nullptr) {
    if (exists && !S_ISREG(info.st_mode) && !S_ISLNK(info.st_mode)) {
      stream = std::fopen(target, "wb");  // a device or a pipe: written in place
    } else {
      const mode_t permissions =
          (exists && S_ISREG(info.st_mode)) ? (info.st_mode & 07777) : DefaultPermissions();
      stream = CreateTemporary(target, permissions, &temporary);
    }
  }
  if (stream == nullptr) {
    deallocate(target);
    deallocate(output);
    ErrorMessage("ERROR: Couldn't open the file: %s\n", path);
    return nullptr;
  }
  *output = OpenOutput{stream, temporary, target, overwrite, openOutputs};
  openOutputs = output;
  return stream;
}

// Puts a completed temporary file in place of the target.  Returns 0, or -1 after a message.
int InstallOutput(const OpenOutput& output) {
  if (output.overwrite == 1) {
    if (std::rename(output.temporary, output.target) == 0) return 0;
  } else {
    // Created exclusively: a target that appeared meanwhile is never replaced.
    if (link(output.temporary, output.target) == 0) {
      unlink(output.temporary);
      return 0;
    }
    if (errno == EEXIST) {
      unlink(output.temporary);
      ErrorMessage("ERROR: File already exists: %s\n", output.target);
      return -1;
    }
  }
  unlink(output.temporary);
  ErrorMessage("ERROR: unable to write to file.\n");
  return -1;
}

}  // namespace

FILE* FileOpen(const char* path, int mode, int overwrite) {
  if (mode == kFileModeRead) {
    FILE* file = OpenForReading(path);
    if (file == nullptr) ErrorMessage("ERROR: Cannot find the file: %s\n", path);
    return file;
  }
  if (mode == kFileModeWrite) return OpenForWriting(path, overwrite);
  ErrorMessage("ERROR: Invalid file mode:%d", mode);
  return nullptr;
}

FILE* OpenFile(const char* path, int mode, int overwrite) {
  FILE* file = FileOpen(path, mode, overwrite);
  if (file == nullptr) ExitProcessing(-1);
  return file;
}

int FileClose(FILE* file) {
  OpenOutput* output = FindOutput(file);
  if (output == nullptr) return std::fclose(file) == 0 ? 0 : -1;

  // The record stays registered until its temporary file is in place or removed, so that an
  // interrupt that ends the program meanwhile (during the sync, say) still removes the file.
  bool failed = std::ferror(file) != 0;
  if (std::fflush(file) != 0) failed = true;
  if (!failed && output->temporary != nullptr && fsync(fileno(file)) != 0) failed = true;
  output->stream = nullptr;
  if (std::fclose(file) != 0) failed = true;

  int result = 0;
  if (failed) {
    if (output->temporary != nullptr) unlink(output->temporary);
    ErrorMessage("ERROR: unable to write to file.\n");
    result = -1;
  } else if (output->temporary != nullptr) {
    result = InstallOutput(*output);
  }
  Unregister(output);
  ReleaseOutput(output);
  return result;
}

void FileDiscard(FILE* file) {
  OpenOutput* output = TakeOutput(file);
  std::fclose(file);
  if (output == nullptr) return;
  if (output->temporary != nullptr) unlink(output->temporary);
  ReleaseOutput(output);
}

int ExistFile(const char* path) {
  FILE* file = OpenForReading(path);
  if (file == nullptr) return 0;
  std::fclose(file);
  return 1;
}

// ---- Integers --------------------------------------------------------------------------------

int ReadIntegerFromFile(FILE* file, int32_t* value, int bytes) {
  uint32_t result = 0;
  int count = 0;
  for (; count < bytes; ++count) {
    const int c = std::getc(file);
    if (c == EOF) {
      ErrorMessage("ERROR: unable to read from file.\n");
      break;
    }
    result = (result << 8) | static_cast<uint32_t>(c);
  }
  *value = static_cast<int32_t>(result);
  return count;
}

int ReadLittleEndianIntegerFromFile(FILE* file, int32_t* value, int bytes) {
  uint32_t result = 0;
  int count = 0;
  for (; count < bytes; ++count) {
    const int c = std::getc(file);
    if (c == EOF) {
      ErrorMessage("ERROR: unable to read from file.\n");
      break;
    }
    result |= static_cast<uint32_t>(c) << (8 * count);
  }
  *value = static_cast<int32_t>(result);
  return count;
}

int WriteIntegerToFile(FILE* file, int32_t value, int bytes) {
  if (bytes < 4 && (value >> (8 * bytes)) > 0) {
    ErrorMessage("ERROR: Vector element value is too big (%d). Increase bytes/elem ratio.\n",
                 value);
    return 0;
  }
  const uint32_t pattern = static_cast<uint32_t>(value);
  for (int i = 0; i < bytes; ++i) {
    const int byte = static_cast<int>((pattern >> (8 * (bytes - 1 - i))) & 0xFF);
    if (std::putc(byte, file) == EOF) {
      ErrorMessage("ERROR: unable to write to file.");
      return i;
    }
  }
  return bytes;
}

// ---- Text headers --------------------------------------------------------------------------

namespace {

bool IsSpace(int c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

void SkipSpace(FILE* file) {
  int c;
  while ((c = std::getc(file)) != EOF && IsSpace(c)) {
  }
  if (c != EOF) std::ungetc(c, file);
}

int DigitValue(int c, int base) {
  int value = 99;
  if (c >= '0' && c <= '9') value = c - '0';
  if (c >= 'a' && c <= 'f') value = c - 'a' + 10;
  if (c >= 'A' && c <= 'F') value = c - 'A' + 10;
  return value < base ? value : -1;
}

// The text of a rejected header value, for its message: at most 40 characters up to the next
// white space, with unprintable bytes shown as '?'.
struct Token {
  static constexpr int kShown = 40;
  char text[kShown + 4];
  int length = 0;
  void Add(int c) {
    if (length < kShown) text[length++] = (c >= 32 && c < 127) ? static_cast<char>(c) : '?';
  }
  // Completes the token from the file (none: the token is complete).
  const char* Finish(FILE* file) {
    int c;
    while (file != nullptr && length < kShown && (c = std::getc(file)) != EOF && !IsSpace(c)) {
      Add(c);
    }
    if (length == kShown) {
      std::strcpy(text + length, "...");
    } else {
      text[length] = '\0';
    }
    return text;
  }
};

// The "%i" scan.  Returns 1, 0 or EOF as ScanInteger; *complete tells whether the number ends at
// white space or the end of the file, *exact whether it fits 32 bits.
int Scan(FILE* file, int32_t* value, Token& token, bool* complete, bool* exact) {
  SkipSpace(file);
  int c = std::getc(file);
  if (c == EOF) return EOF;
  bool negative = false;
  if (c == '+' || c == '-') {
    negative = c == '-';
    token.Add(c);
    c = std::getc(file);
  }
  int base = 10;
  int digits = 0;
  int64_t magnitude = 0;
  auto take = [&](int digit) {
    magnitude = magnitude * base + digit;
    if (magnitude > int64_t{1} << 32) magnitude = int64_t{1} << 32;  // saturated
    ++digits;
  };
  if (c == '0') {
    token.Add(c);
    c = std::getc(file);
    if (c == 'x' || c == 'X') {
      token.Add(c);
      c = std::getc(file);
      base = 16;
    } else {
      base = 8;
      take(0);
    }
  }
  for (int digit; c != EOF && (digit = DigitValue(c, base)) >= 0; c = std::getc(file)) {
    token.Add(c);
    take(digit);
  }
  *complete = c == EOF || IsSpace(c);
  if (c != EOF) std::ungetc(c, file);
  const int64_t result = negative ? -magnitude : magnitude;
  *exact = result >= INT32_MIN && result <= INT32_MAX;
  *value = static_cast<int32_t>(result < INT32_MIN ? INT32_MIN
                                                   : (result > INT32_MAX ? INT32_MAX : result));
  return digits > 0 ? 1 : 0;
}

// After a carriage return: takes the line feed that follows it, if one does, and tells whether
// it did (a CRLF line end); any other character is left unread.
bool SkipLineFeedAfterReturn(FILE* file) {
  const int next = std::getc(file);
  if (next == '\n') return true;
  if (next != EOF) std::ungetc(next, file);
  return false;
}

}  // namespace

void ReadHeaderLine(FILE* file, char* text) {
  int c = std::getc(file);
  if (c == EOF) {
    ErrorMessage("ERROR: empty header (NULL)\n");
    ExitProcessing(-1);
  }
  if (c == 0) {
    ErrorMessage("ERROR: empty header (0x00)\n");
    ExitProcessing(-1);
  }
  int length = 0;
  for (; c != EOF && c != '\n'; c = std::getc(file)) {
    if (c == '\r' && SkipLineFeedAfterReturn(file)) break;
    if (length < kHeaderLineLength) text[length++] = static_cast<char>(c);
  }
  text[length] = '\0';
}

void ReadOptionalHeaderLine(FILE* file, char* text) {
  const int next = std::getc(file);
  if (next != EOF) std::ungetc(next, file);
  if (next == '-') {
    text[0] = '\0';
  } else {
    ReadHeaderLine(file, text);
  }
}

const char* OptionalHeaderLineText(const char* text) {
  while (*text == '-' || *text == ' ' || *text == '\t' || *text == '\n' || *text == '\r' ||
         *text == '\v' || *text == '\f') {
    ++text;
  }
  return text;
}

void SkipSeparator(FILE* file) {
  int c;
  while ((c = std::getc(file)) == '-') {
  }
  if (c == '\r') SkipLineFeedAfterReturn(file);
}

int32_t ReadHeaderInteger(FILE* file, const char* field, const char* path) {
  Token token;
  int32_t value = 0;
  bool complete = false;
  bool exact = false;
  const int scan = Scan(file, &value, token, &complete, &exact);
  if (scan == EOF) {
    ErrorMessage("ERROR: Header field %s is missing in %s (end of file).\n", field, path);
    ExitProcessing(-1);
  }
  if (scan == 0 || !complete || !exact) {
    if (!complete) token.Add(std::getc(file));
    ErrorMessage("ERROR: Header field %s in %s is not a 32-bit integer: \"%s\".\n", field, path,
                 token.Finish(complete ? nullptr : file));
    ExitProcessing(-1);
  }
  SkipSpace(file);
  return value;
}

int ScanInteger(FILE* file, int32_t* value) {
  Token token;
  bool complete = false;
  bool exact = false;
  return Scan(file, value, token, &complete, &exact);
}

// ---- Bit stream ------------------------------------------------------------------------------

void InitializeBitStream(BitStream* stream, FILE* file) {
  stream->Stream = file;
  stream->BitCount = 0;
  stream->BitBuffer = 0;
}

int InputBit(BitStream* stream) {
  if (stream->BitCount == 0) {
    const int c = std::getc(stream->Stream);
    if (c == EOF) {
      ErrorMessage("Unexpected EOF in input file.\n");
      return -1;
    }
    stream->BitBuffer = c;
    stream->BitCount = 8;
  }
  const int bit = (stream->BitBuffer >> 7) & 1;
  stream->BitBuffer = (stream->BitBuffer << 1) & 0xFF;
  --stream->BitCount;
  return bit;
}

void OutputBit(BitStream* stream, int bit) {
  assert(bit == 0 || bit == 1);
  stream->BitBuffer = stream->BitBuffer * 2 + bit;
  if (++stream->BitCount == 8) {
    std::putc(stream->BitBuffer, stream->Stream);
    stream->BitCount = 0;
    stream->BitBuffer = 0;
  }
}

void FlushInput(BitStream* stream) {
  stream->BitCount = 0;
}

void FlushOutput(BitStream* stream) {
  while (stream->BitCount != 0) OutputBit(stream, 0);
}

int InputValue(BitStream* stream, int bits) {
  uint32_t value = 0;
  for (int k = 0; k < bits; ++k) {
    const int bit = InputBit(stream);
    if (bit != 0) value |= uint32_t{1} << k;  // the -1 at the end of the file counts as a 1
  }
  return static_cast<int>(value);
}

void OutputValue(BitStream* stream, int value, int bits) {
  for (int k = 0; k < bits; ++k) {
    OutputBit(stream, value & 1);
    value >>= 1;
  }
}

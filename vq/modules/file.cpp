#include "file.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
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
  bool finished;  // completed and synced, waiting in a group for the commit
  OpenOutput* next;
};

// The outputs that are open now.  An exit while one is open removes its temporary file.
OpenOutput* openOutputs = nullptr;
bool cleanupRegistered = false;
// While a group is open, FileClose completes an output but leaves it for CommitOutputGroup.
bool grouping = false;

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
    const int error = errno;
    deallocate(pattern);
    errno = error;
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

// Creates the output stream of a target that may be replaced: the temporary file beside the file
// that is written, or the device or pipe itself.  Returns the stream, registered, or null with the
// reason in errno.
FILE* StartOutput(const char* path, int overwrite) {
  struct stat link;
  const bool exists = lstat(path, &link) == 0;
  struct stat info = link;
  if (exists && S_ISLNK(link.st_mode) && stat(path, &info) != 0) info = link;
  if (exists && S_ISDIR(info.st_mode)) {
    errno = EISDIR;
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
  errno = 0;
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
    const int error = errno;
    deallocate(target);
    deallocate(output);
    errno = error;
    return nullptr;
  }
  *output = OpenOutput{stream, temporary, target, overwrite, false, openOutputs};
  openOutputs = output;
  return stream;
}

// 1 when the last component of the name has nothing before its first full stop: ".cb", "dir/.pa".
bool OnlyAnExtension(const char* path) {
  const char* name = LastComponent(path);
  return name[0] == '\0' || name[0] == '.';
}

FILE* OpenForWriting(const char* path, int overwrite) {
  struct stat link;
  const bool exists = lstat(path, &link) == 0;
  if (exists && overwrite != 1) {
    ErrorMessage("ERROR: File already exists: %s\n", path);
    return nullptr;
  }
  FILE* stream = OnlyAnExtension(path) ? nullptr : StartOutput(path, overwrite);
  if (stream == nullptr) ErrorMessage("ERROR: Couldn't open the file: %s\n", path);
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

FILE* TryOpenForReading(const char* path) {
  FILE* file = std::fopen(path, "rb");
  if (file == nullptr) return nullptr;
  struct stat info;
  if (fstat(fileno(file), &info) != 0 || S_ISDIR(info.st_mode)) {
    std::fclose(file);
    return nullptr;
  }
  return file;
}

FILE* FileOpen(const char* path, int mode, int overwrite) {
  if (mode == kFileModeRead) {
    FILE* file = TryOpenForReading(path);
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
  } else if (grouping) {
    output->finished = true;  // installed, or removed, with the rest of the group
    return 0;
  } else if (output->temporary != nullptr) {
    result = InstallOutput(*output);
  }
  Unregister(output);
  ReleaseOutput(output);
  return result;
}

void BeginOutputGroup() {
  grouping = true;
}

int CommitOutputGroup() {
  grouping = false;
  // The finished outputs, oldest first (the registry holds the newest first).
  int count = 0;
  for (const OpenOutput* output = openOutputs; output != nullptr; output = output->next) {
    if (output->finished && output->temporary != nullptr) ++count;
  }
  OpenOutput** group =
      allocatearray<OpenOutput*>(static_cast<std::size_t>(count) + 1, "file", __LINE__);
  int slot = count;
  for (OpenOutput* output = openOutputs; output != nullptr; output = output->next) {
    if (output->finished && output->temporary != nullptr) group[--slot] = output;
  }

  // Exclusive targets: all must still be absent before the first one is created.
  const char* existing = nullptr;
  for (int i = 0; i < count && existing == nullptr; ++i) {
    struct stat info;
    if (group[i]->overwrite != 1 && lstat(group[i]->target, &info) == 0) {
      existing = group[i]->target;
    }
  }
  int result = 0;
  if (existing != nullptr) {
    ErrorMessage("ERROR: File already exists: %s\n", existing);
    result = -1;
  } else {
    // Other runs of the programs that put files in the same folder wait for each other here, so
    // that their pairs are not interleaved.  Without the lock the files are still put in place.
    const char* first = count > 0 ? group[0]->target : ".";
    const std::size_t folderLength = static_cast<std::size_t>(LastComponent(first) - first);
    char* folder = allocatearray<char>(folderLength + 2, "file", __LINE__);
    std::memcpy(folder, first, folderLength);
    std::strcpy(folder + folderLength, folderLength == 0 ? "." : "");
    const int lock = open(folder, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    deallocate(folder);
    if (lock >= 0) flock(lock, LOCK_EX);
    // An interrupt or a termination request waits until every file is in place.
    sigset_t ending;
    sigset_t previous;
    sigemptyset(&ending);
    sigaddset(&ending, SIGINT);
    sigaddset(&ending, SIGTERM);
    sigaddset(&ending, SIGHUP);
    sigprocmask(SIG_BLOCK, &ending, &previous);
    int installed = 0;
    for (; installed < count; ++installed) {
      const int installResult = InstallOutput(*group[installed]);
      group[installed]->temporary[0] = '\0';  // in place or removed: nothing left to remove
      if (installResult != 0) break;
    }
    if (installed < count) {
      // Take back the files that this group created where no file was; a replaced file cannot
      // come back.
      for (int i = 0; i < installed; ++i) {
        if (group[i]->overwrite != 1) unlink(group[i]->target);
      }
      result = -1;
    }
    if (lock >= 0) {
      fsync(lock);
      close(lock);  // releases the lock
    }
    sigprocmask(SIG_SETMASK, &previous, nullptr);
  }
  for (OpenOutput* output = openOutputs; output != nullptr;) {
    OpenOutput* next = output->next;
    if (output->finished) {
      if (output->temporary != nullptr && output->temporary[0] != '\0') {
        unlink(output->temporary);
      }
      Unregister(output);
      ReleaseOutput(output);
    }
    output = next;
  }
  deallocate(group);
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
  FILE* file = TryOpenForReading(path);
  if (file == nullptr) return 0;
  std::fclose(file);
  return 1;
}

int SameFile(const char* a, const char* b) {
  struct stat first;
  struct stat second;
  if (stat(a, &first) != 0 || stat(b, &second) != 0) return 0;
  return first.st_dev == second.st_dev && first.st_ino == second.st_ino ? 1 : 0;
}

int CheckOutputName(const char* path) {
  if (path[0] == '\0') {
    ErrorMessage("ERROR: Output file name is empty.\n");
    return 0;
  }
  int error = 0;
  struct stat link;
  const bool exists = lstat(path, &link) == 0;
  struct stat info = link;
  if (exists && S_ISLNK(link.st_mode) && stat(path, &info) != 0) info = link;
  const std::size_t length = std::strlen(path);
  if (path[length - 1] == '/' || (exists && S_ISDIR(info.st_mode))) {
    error = EISDIR;
  } else if (OnlyAnExtension(path)) {
    ErrorMessage("ERROR: Output file name is only an extension: %s\n", path);
    return 0;
  } else if (exists && !S_ISREG(info.st_mode) && !S_ISLNK(info.st_mode)) {
    return 1;  // a device or a pipe, written in place: nothing to try before the run
  } else {
    // The folder must hold a name of this length, and a temporary file must be possible beside
    // the file that is written, as the real output will make one.
    const char* name = LastComponent(path);
    const std::size_t folderLength = static_cast<std::size_t>(name - path);
    char* folder = allocatearray<char>(folderLength + 2, "file", __LINE__);
    std::memcpy(folder, path, folderLength);
    std::strcpy(folder + folderLength, folderLength == 0 ? "." : "");
    errno = 0;
    const long nameMax = pathconf(folder, _PC_NAME_MAX);
    const int folderError = errno;
    deallocate(folder);
    if (length >= PATH_MAX ||
        (nameMax > 0 && std::strlen(name) > static_cast<std::size_t>(nameMax))) {
      error = ENAMETOOLONG;
    } else if (nameMax < 0 && folderError != 0) {
      error = folderError;
    } else {
      FILE* probe = StartOutput(path, 1);
      if (probe == nullptr) {
        error = errno != 0 ? errno : EIO;
      } else {
        FileDiscard(probe);
      }
    }
  }
  if (error == 0) return 1;
  ErrorMessage("ERROR: Couldn't open the file: %s (%s)\n", path, std::strerror(error));
  return 0;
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

// Opening files and safe output: the registry of open outputs, their temporary files, the output
// groups, and the checks of an output name before the work starts.
#include "fileopen.h"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>

#include "filename.h"
#include "interfc.h"
#include "memctrl.h"
#include "platform.h"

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
  // A second descriptor of the temporary file that holds an exclusive flock on it until the file
  // is in place or removed (also while it waits in a group with its stream closed), so that no
  // other run takes it for the litter of a killed one; -1 when there is no temporary file.
  int holder;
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
  if (output->holder >= 0) close(output->holder);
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

// The temporary file of a target is "<folder>/.<name>.<pid>.XXXXXX": its name (at most the
// first kKeptNameLength bytes of it, so that the temporary name stays a valid file name), the id
// of the process that writes it and six letters or digits that make it unique.  The process id
// tells a later run whether the writer still exists.
constexpr std::size_t kKeptNameLength = 200;
constexpr int kUniqueLetters = 6;

// The last component of a target as its temporary files begin: ".<name>.", cut as above; written
// into `prefix` (room for kKeptNameLength + 3 bytes).  Returns its length.
std::size_t TemporaryPrefix(const char* target, char* prefix) {
  const char* name = LastPathComponent(target);
  const std::size_t nameLength = std::min<std::size_t>(std::strlen(name), kKeptNameLength);
  prefix[0] = '.';
  std::memcpy(prefix + 1, name, nameLength);
  prefix[nameLength + 1] = '.';
  prefix[nameLength + 2] = '\0';
  return nameLength + 2;
}

// Creates the temporary file beside the target, with the permissions the target will have, and
// takes the flock of its holder descriptor.  Returns the stream and stores the temporary file's
// name and the holder, or null.
FILE* CreateTemporary(const char* target, mode_t permissions, char** temporary, int* holder) {
  const std::size_t folderLength = static_cast<std::size_t>(LastPathComponent(target) - target);
  char prefix[kKeptNameLength + 3];
  const std::size_t prefixLength = TemporaryPrefix(target, prefix);
  char tail[32];
  const int tailLength =
      std::snprintf(tail, sizeof tail, "%lld.XXXXXX", static_cast<long long>(getpid()));
  char* pattern = allocatearray<char>(
      folderLength + prefixLength + static_cast<std::size_t>(tailLength) + 1, "file", __LINE__);
  std::memcpy(pattern, target, folderLength);
  std::memcpy(pattern + folderLength, prefix, prefixLength);
  std::memcpy(pattern + folderLength + prefixLength, tail,
              static_cast<std::size_t>(tailLength) + 1);
  const int descriptor = mkostemp(pattern, O_CLOEXEC);
  if (descriptor < 0) {
    const int error = errno;
    deallocate(pattern);
    errno = error;
    return nullptr;
  }
  const int lock = fcntl(descriptor, F_DUPFD_CLOEXEC, 0);
  if (lock >= 0) flock(lock, LOCK_EX | LOCK_NB);
  FILE* stream = nullptr;
  if (fchmod(descriptor, permissions) == 0) stream = fdopen(descriptor, "w+b");
  if (stream == nullptr) {
    const int error = errno;
    close(descriptor);
    if (lock >= 0) close(lock);
    unlink(pattern);
    deallocate(pattern);
    errno = error;
    return nullptr;
  }
  *temporary = pattern;
  *holder = lock;
  return stream;
}

// Whether `entry` is the name of a temporary file of the target whose temporary names begin with
// `prefix` (".<name>."): the prefix, a process id in decimal without a leading zero, a full stop
// and exactly six letters or digits.  Stores the process id.
bool IsTemporaryName(const char* entry, const char* prefix, std::size_t prefixLength,
                     pid_t* owner) {
  if (std::strncmp(entry, prefix, prefixLength) != 0) return false;
  const char* p = entry + prefixLength;
  if (*p < '1' || *p > '9') return false;
  long long id = 0;
  for (; *p >= '0' && *p <= '9'; ++p) {
    id = id * 10 + (*p - '0');
    if (id > INT_MAX) return false;
  }
  if (*p++ != '.') return false;
  for (int k = 0; k < kUniqueLetters; ++k, ++p) {
    if (!std::isalnum(static_cast<unsigned char>(*p))) return false;
  }
  if (*p != '\0') return false;
  *owner = static_cast<pid_t>(id);
  return true;
}

// Removes the temporary files that earlier runs, killed before they could remove them, left for
// this target in its folder.  Only a regular file (links are never followed) of the exact
// temporary name is taken, and only when its process no longer exists (kill(pid, 0) fails with
// ESRCH) and no process holds its flock (a writer in another process-id namespace).  The scan
// runs under the folder lock that the commits of output groups take.
void RemoveAbandonedTemporaries(const char* target) {
  char prefix[kKeptNameLength + 3];
  const std::size_t prefixLength = TemporaryPrefix(target, prefix);
  const std::size_t folderLength = static_cast<std::size_t>(LastPathComponent(target) - target);
  char* folder = allocatearray<char>(folderLength + 2, "file", __LINE__);
  std::memcpy(folder, target, folderLength);
  std::strcpy(folder + folderLength, folderLength == 0 ? "." : "");
  const int lock = open(folder, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  deallocate(folder);
  if (lock < 0) return;
  flock(lock, LOCK_EX);
  const int scan = openat(lock, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  DIR* entries = scan >= 0 ? fdopendir(scan) : nullptr;
  if (entries == nullptr && scan >= 0) close(scan);
  const pid_t self = getpid();
  for (const dirent* entry = entries != nullptr ? readdir(entries) : nullptr; entry != nullptr;
       entry = readdir(entries)) {
    pid_t owner = 0;
    if (!IsTemporaryName(entry->d_name, prefix, prefixLength, &owner) || owner == self) continue;
    if (kill(owner, 0) == 0 || errno != ESRCH) continue;  // the writer may still be at work
    const int file = openat(lock, entry->d_name, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (file < 0) continue;
    struct stat opened;
    struct stat named;
    if (fstat(file, &opened) == 0 && S_ISREG(opened.st_mode) &&
        flock(file, LOCK_EX | LOCK_NB) == 0 &&
        fstatat(lock, entry->d_name, &named, AT_SYMLINK_NOFOLLOW) == 0 &&
        named.st_dev == opened.st_dev && named.st_ino == opened.st_ino) {
      unlinkat(lock, entry->d_name, 0);
    }
    close(file);
  }
  if (entries != nullptr) closedir(entries);
  close(lock);  // releases the lock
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
  int holder = -1;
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
      RemoveAbandonedTemporaries(target);
      stream = CreateTemporary(target, permissions, &temporary, &holder);
    }
  }
  if (stream == nullptr) {
    const int error = errno;
    deallocate(target);
    deallocate(output);
    errno = error;
    return nullptr;
  }
  *output = OpenOutput{stream, temporary, target, overwrite, false, holder, openOutputs};
  openOutputs = output;
  return stream;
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

namespace {

// The folder part of a path ("." when it has none), allocated; the caller releases it.
char* FolderOf(const char* path) {
  const std::size_t folderLength = static_cast<std::size_t>(LastPathComponent(path) - path);
  char* folder = allocatearray<char>(folderLength + 2, "file", __LINE__);
  std::memcpy(folder, path, folderLength);
  std::strcpy(folder + folderLength, folderLength == 0 ? "." : "");
  return folder;
}

// The finished outputs of the group, oldest first (the registry holds the newest first), in an
// allocated array of *count entries that the caller releases.
OpenOutput** FinishedOutputs(int* count) {
  int n = 0;
  for (const OpenOutput* output = openOutputs; output != nullptr; output = output->next) {
    if (output->finished && output->temporary != nullptr) ++n;
  }
  OpenOutput** group =
      allocatearray<OpenOutput*>(static_cast<std::size_t>(n) + 1, "file", __LINE__);
  int slot = n;
  for (OpenOutput* output = openOutputs; output != nullptr; output = output->next) {
    if (output->finished && output->temporary != nullptr) group[--slot] = output;
  }
  *count = n;
  return group;
}

// The first exclusive target of the group that exists already, or null.
const char* FirstExistingTarget(OpenOutput* const* group, int count) {
  for (int i = 0; i < count; ++i) {
    struct stat info;
    if (group[i]->overwrite != 1 && lstat(group[i]->target, &info) == 0) return group[i]->target;
  }
  return nullptr;
}

// Puts the outputs of the group in place one after the other, under the folder lock and with
// interrupts held back.  When one fails, those of the group created where no file was are
// removed again (a replaced file cannot come back).  Returns 0, or -1 after the message.
int InstallGroup(OpenOutput* const* group, int count) {
  // Other runs of the programs that put files in the same folder wait for each other here, so
  // that their pairs are not interleaved.  Without the lock the files are still put in place.
  char* folder = FolderOf(count > 0 ? group[0]->target : ".");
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
  int result = 0;
  if (installed < count) {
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
  return result;
}

// Removes the finished outputs from the registry, with any temporary file still left.
void ReleaseFinishedOutputs() {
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
}

}  // namespace

int CommitOutputGroup() {
  grouping = false;
  int count = 0;
  OpenOutput** group = FinishedOutputs(&count);
  // Exclusive targets: all must still be absent before the first one is created.
  const char* existing = FirstExistingTarget(group, count);
  int result = 0;
  if (existing != nullptr) {
    ErrorMessage("ERROR: File already exists: %s\n", existing);
    result = -1;
  } else {
    result = InstallGroup(group, count);
  }
  ReleaseFinishedOutputs();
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

void AbandonOutput(FILE* file) {
  FileDiscard(file);
  FatalError("ERROR: unable to write to file.\n");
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
    const char* name = LastPathComponent(path);
    char* folder = FolderOf(path);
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

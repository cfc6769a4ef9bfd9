// Small helpers shared by the tests: a temporary folder, whole-file reads and writes, and the one
// runner of child processes (a program, or a piece of the test in a forked child) that captures
// their output and how they ended.
#pragma once

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <sstream>
#include <string>
#include <vector>

namespace testutil {

// A fresh folder under the system's temporary folder, removed with everything in it at the end.
class TempDir {
 public:
  TempDir() {
    std::string pattern = (std::filesystem::temp_directory_path() / "vqtest.XXXXXX").string();
    std::vector<char> buffer(pattern.begin(), pattern.end());
    buffer.push_back('\0');
    if (mkdtemp(buffer.data()) == nullptr) std::abort();
    path_ = buffer.data();
  }
  ~TempDir() {
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::string& path() const { return path_; }
  std::string File(const std::string& name) const { return path_ + "/" + name; }

 private:
  std::string path_;
};

inline std::string ReadFileBytes(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

inline void WriteFileBytes(const std::string& path, const std::string& bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

inline bool FileExists(const std::string& path) {
  struct stat info;
  return stat(path.c_str(), &info) == 0;
}

// Names of the files in a folder, sorted.
inline std::vector<std::string> ListFolder(const std::string& path) {
  std::vector<std::string> names;
  for (const auto& entry : std::filesystem::directory_iterator(path)) {
    names.push_back(entry.path().filename().string());
  }
  std::sort(names.begin(), names.end());
  return names;
}

struct RunResult {
  bool exited = false;  // ended through exit with `status`
  int status = -1;      // exit status 0..255, or -1 when the program did not exit normally
  int signal = 0;       // the signal that ended it, if it did not exit
  std::string out;
  std::string err;
};

// Where a child's standard output goes.
enum class Output {
  kCapture,  // a pipe, read into RunResult::out
  kFull,     // /dev/full: every write fails
  kClosed,   // no descriptor 1 at all
  kDiscard,  // /dev/null
};

// How a child runs.  Standard error is always captured, on a pipe, so that a file size limit does
// not touch it.
struct RunOptions {
  std::string workingDir;           // chdir there first, when not empty
  std::string input = "/dev/null";  // standard input
  Output output = Output::kCapture;
  long fileSizeLimit = -1;      // RLIMIT_FSIZE in bytes (a write beyond fails), -1 for none
  long addressSpaceLimit = -1;  // RLIMIT_AS in bytes, -1 for none
  // Called with the child's pid and the output read so far, after each piece of standard output;
  // returns true once it has acted (it is then not called again).
  std::function<bool(pid_t, const std::string&)> onOutput;
  int timeoutSeconds = 120;  // a child still running then is killed, and the test fails
};

// The argv of a program call: the program, the arguments, a null pointer.  Points into `args`.
inline std::vector<char*> Argv(const std::string& program, const std::vector<std::string>& args) {
  std::vector<char*> argv;
  argv.push_back(const_cast<char*>(program.c_str()));
  for (const auto& arg : args) argv.push_back(const_cast<char*>(arg.c_str()));
  argv.push_back(nullptr);
  return argv;
}

// Fills in how a child ended from its wait status.
inline void SetEnding(int raw, RunResult& result) {
  if (WIFEXITED(raw)) {
    result.exited = true;
    result.status = WEXITSTATUS(raw);
  } else if (WIFSIGNALED(raw)) {
    result.signal = WTERMSIG(raw);
  }
}

// Runs `body` in a forked child set up as `options` says; the child's exit status is what body
// returns (standard output and error are flushed first).  Reads the child's output until it
// ends, and returns how it ended and what it wrote.  The one runner of the tests: a program is
// run through it with a body that calls execv.
inline RunResult RunChild(const std::function<int()>& body, const RunOptions& options = {}) {
  int outPipe[2];
  int errPipe[2];
  if (pipe(outPipe) != 0 || pipe(errPipe) != 0) std::abort();
  std::fflush(stdout);
  std::fflush(stderr);
  const pid_t child = fork();
  if (child == 0) {
    if (!options.workingDir.empty() && chdir(options.workingDir.c_str()) != 0) _exit(127);
    const int in = open(options.input.c_str(), O_RDONLY);
    if (in < 0) _exit(127);
    dup2(in, 0);
    close(in);
    if (options.output == Output::kCapture) {
      dup2(outPipe[1], 1);
    } else if (options.output == Output::kClosed) {
      close(1);
    } else {
      const int out = open(options.output == Output::kFull ? "/dev/full" : "/dev/null", O_WRONLY);
      dup2(out, 1);
      close(out);
    }
    dup2(errPipe[1], 2);
    close(outPipe[0]);
    close(outPipe[1]);
    close(errPipe[0]);
    close(errPipe[1]);
    if (options.fileSizeLimit >= 0) {
      // Writes beyond the limit then fail with EFBIG instead of raising SIGXFSZ.
      signal(SIGXFSZ, SIG_IGN);
      const rlimit limit = {static_cast<rlim_t>(options.fileSizeLimit),
                            static_cast<rlim_t>(options.fileSizeLimit)};
      setrlimit(RLIMIT_FSIZE, &limit);
    }
    if (options.addressSpaceLimit >= 0) {
      const rlimit limit = {static_cast<rlim_t>(options.addressSpaceLimit),
                            static_cast<rlim_t>(options.addressSpaceLimit)};
      setrlimit(RLIMIT_AS, &limit);
    }
    const int status = body();
    std::fflush(stdout);
    std::fflush(stderr);
    _exit(status);
  }
  close(outPipe[1]);
  close(errPipe[1]);
  RunResult result;
  bool acted = !options.onOutput;
  const auto deadline =
      std::chrono::steady_clock::now() + std::chrono::seconds(options.timeoutSeconds);
  pollfd fds[2] = {{outPipe[0], POLLIN, 0}, {errPipe[0], POLLIN, 0}};
  int open = 2;
  while (open > 0) {
    if (std::chrono::steady_clock::now() > deadline) {
      kill(child, SIGKILL);
      ADD_FAILURE() << "the child did not end within " << options.timeoutSeconds << " s";
      break;
    }
    if (poll(fds, 2, 200) <= 0) continue;
    for (int i = 0; i < 2; i++) {
      if (fds[i].fd < 0 || !(fds[i].revents & (POLLIN | POLLHUP))) continue;
      char buffer[4096];
      const ssize_t n = read(fds[i].fd, buffer, sizeof buffer);
      if (n <= 0) {
        close(fds[i].fd);
        fds[i].fd = -1;
        --open;
        continue;
      }
      (i == 0 ? result.out : result.err).append(buffer, static_cast<std::size_t>(n));
      if (!acted && i == 0) acted = options.onOutput(child, result.out);
    }
  }
  for (const pollfd& fd : fds) {
    if (fd.fd >= 0) close(fd.fd);
  }
  int raw = 0;
  waitpid(child, &raw, 0);
  SetEnding(raw, result);
  return result;
}

// Runs a program (no shell) as `options` says.
inline RunResult RunProgram(const std::string& program, const std::vector<std::string>& args,
                            const RunOptions& options = {}) {
  return RunChild(
      [&] {
        std::vector<char*> argv = Argv(program, args);
        execv(program.c_str(), argv.data());
        return 127;
      },
      options);
}

// Runs a program with the given arguments (no shell) in `workingDir` when given, standard input
// from /dev/null unless `input` names a file, and captures standard output and standard error.
inline RunResult Run(const std::string& program, const std::vector<std::string>& args,
                     const std::string& workingDir = "", const std::string& input = "/dev/null") {
  RunOptions options;
  options.workingDir = workingDir;
  options.input = input;
  return RunProgram(program, args, options);
}

// Runs `body` in a forked child (in `workingDir` when given) with standard output and standard
// error captured; the child's exit status is what body returns.  A test calls a program's entry
// routine this way, with the platform seams set, without disturbing its own process.
inline RunResult RunInChild(const std::function<int()>& body, const std::string& workingDir = "") {
  RunOptions options;
  options.workingDir = workingDir;
  return RunChild(body, options);
}

// Calls a program's entry routine with the program name and the arguments as its argv.
inline int CallWithArguments(const std::string& program, const std::vector<std::string>& args,
                             const std::function<int(int, char**)>& entry) {
  std::vector<std::string> strings = args;
  strings.insert(strings.begin(), program);
  std::vector<char*> argv;
  for (auto& text : strings) argv.push_back(text.data());
  argv.push_back(nullptr);
  return entry(static_cast<int>(strings.size()), argv.data());
}

}  // namespace testutil

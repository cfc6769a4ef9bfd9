// Small helpers shared by the tests: a temporary folder, whole-file reads and writes, and a
// runner for the command-line programs that captures their output and exit status.
#pragma once

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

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
  int status = -1;  // exit status 0..255, or -1 when the program did not exit normally
  std::string out;
  std::string err;
};

// Runs a program with the given arguments (no shell), standard input from /dev/null unless
// `input` names a file, and captures standard output and standard error.
inline RunResult Run(const std::string& program, const std::vector<std::string>& args,
                     const std::string& workingDir = "", const std::string& input = "/dev/null") {
  TempDir capture;
  const std::string outPath = capture.File("out");
  const std::string errPath = capture.File("err");
  const pid_t child = fork();
  if (child == 0) {
    if (!workingDir.empty() && chdir(workingDir.c_str()) != 0) _exit(127);
    if (!freopen(input.c_str(), "rb", stdin)) _exit(127);
    if (!freopen(outPath.c_str(), "wb", stdout)) _exit(127);
    if (!freopen(errPath.c_str(), "wb", stderr)) _exit(127);
    std::vector<char*> argv;
    argv.push_back(const_cast<char*>(program.c_str()));
    for (const auto& arg : args) argv.push_back(const_cast<char*>(arg.c_str()));
    argv.push_back(nullptr);
    execv(program.c_str(), argv.data());
    _exit(127);
  }
  RunResult result;
  int raw = 0;
  waitpid(child, &raw, 0);
  if (WIFEXITED(raw)) result.status = WEXITSTATUS(raw);
  result.out = ReadFileBytes(outPath);
  result.err = ReadFileBytes(errPath);
  return result;
}

// Runs `body` in a forked child (in `workingDir` when given) with standard output and standard
// error captured; the child's exit status is what body returns.  A test calls a program's entry
// routine this way, with the platform seams set, without disturbing its own process.
inline RunResult RunInChild(const std::function<int()>& body, const std::string& workingDir = "") {
  TempDir capture;
  const std::string outPath = capture.File("out");
  const std::string errPath = capture.File("err");
  std::fflush(stdout);
  std::fflush(stderr);
  const pid_t child = fork();
  if (child == 0) {
    if (!workingDir.empty() && chdir(workingDir.c_str()) != 0) _exit(127);
    if (!std::freopen(outPath.c_str(), "wb", stdout)) _exit(127);
    if (!std::freopen(errPath.c_str(), "wb", stderr)) _exit(127);
    const int status = body();
    std::fflush(stdout);
    std::fflush(stderr);
    _exit(status);
  }
  RunResult result;
  int raw = 0;
  waitpid(child, &raw, 0);
  if (WIFEXITED(raw)) result.status = WEXITSTATUS(raw);
  result.out = ReadFileBytes(outPath);
  result.err = ReadFileBytes(errPath);
  return result;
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

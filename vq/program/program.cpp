// The frame around a command-line program's entry routine.
#include "program.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <new>

#include "interfc.h"
#include "memctrl.h"

namespace {

// Opens /dev/null on every standard stream that is closed.  The lowest free descriptor is taken,
// so the streams are filled in order.
void FillClosedStandardStreams() {
  for (int fd = 0; fd <= 2; ++fd) {
    if (fcntl(fd, F_GETFD) != -1 || errno != EBADF) continue;
    const int opened = open("/dev/null", O_RDONLY);
    if (opened >= 0 && opened != fd) close(opened);
  }
}

void NewFailed() {
  OutOfMemoryInLibrary();
}

}  // namespace

int RunProgram(int argc, char** argv, ProgramEntry entry) {
  FillClosedStandardStreams();
  std::set_new_handler(NewFailed);
  int status = 0;
  try {
    status = entry(argc, argv);
  } catch (const std::bad_alloc&) {
    OutOfMemoryInLibrary();
  }
  return CheckStandardOutput(status);
}

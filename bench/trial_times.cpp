// Times every iteration of one tovek run: the program runs in this process with a message sink
// that stamps each progress line as it is printed, so that on one thread the time between two
// lines is the time of one trial.
//
//   trial_times <tovek's options and names>      (give -Q4 and -J1 among them)
//
// Prints one line per iteration on standard output: the iteration, its seconds and 1 when its
// trial was kept ("(+)"), else 0.  tovek's messages go to standard error, its final figure to
// standard output, on a line before the table.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "interfc.h"
#include "program.h"
#include "tovek.h"

namespace {

struct Line {
  int32_t Iteration;
  double Stamp;
  bool Kept;
};

std::vector<Line>* lines = nullptr;
const auto start = std::chrono::steady_clock::now();

// A progress line at quiet level 4 opens with "%3i: best=" and ends its first part with "(+)" or
// "(-)"; the elapsed time follows in a second message.
void Stamp(FILE*, const char* text) {
  std::fputs(text, stderr);
  const double now =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  char* end = nullptr;
  const long iteration = std::strtol(text, &end, 10);
  if (end == text || std::strncmp(end, ": best=", 7) != 0) return;
  lines->push_back({static_cast<int32_t>(iteration), now, std::strstr(text, "(+)") != nullptr});
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<Line> stamped;
  lines = &stamped;
  SetMessageSink(Stamp);
  const int status = RunProgram(
      argc, argv, [](int count, char** arguments) { return TovekMain(count, arguments); });
  SetMessageSink(nullptr);
  // The final figure ends without a line break (its time went to the sink).
  std::printf("\n");
  for (std::size_t k = 1; k < stamped.size(); ++k) {
    std::printf("%d %.9f %d\n", stamped[k].Iteration, stamped[k].Stamp - stamped[k - 1].Stamp,
                stamped[k].Kept ? 1 : 0);
  }
  return status;
}

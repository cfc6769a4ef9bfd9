// The weighted draw of a training vector: the walk over the running frequency sums against the
// bisection of their table, on the same random stream, with the results checked to agree.
//
//   draw_bench [entries = 100000] [draws = 50000]
//
// Two sets:
//  - `entries` training vectors of frequencies 1 to 3 and a codebook of 256 of them: per attempt
//    the walk costs a number of steps that grows with the set, the bisection its logarithm;
//  - the four vectors of frequencies 2^31 - 4, 1, 1, 1 with the heavy one in the codebook: about
//    7e8 attempts per draw, whose cost is the random number alone (one draw is timed).
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>

#include "cb.h"
#include "cbdraw.h"
#include "memctrl.h"
#include "random.h"

namespace {

double Seconds(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// `draws` draws from seed 1 by the walk (table null) or the table; returns a checksum of the
// drawn indices, so that the two can be compared.
uint64_t Draw(const Codebook& set, const Codebook& codebook, const DrawTable* table, int draws,
              double& seconds) {
  initrandom(1);
  uint64_t checksum = 0;
  const auto start = std::chrono::steady_clock::now();
  for (int i = 0; i < draws; ++i) {
    const int32_t t = table != nullptr
                          ? DrawTrainingVector(*table, set, codebook, codebook.BookSize)
                          : DrawTrainingVectorByWalk(set, codebook, codebook.BookSize);
    checksum = checksum * 1000003u + static_cast<uint64_t>(t);
  }
  seconds = Seconds(start);
  return checksum;
}

void Compare(const char* title, const Codebook& set, const Codebook& codebook, int draws) {
  DrawTable table;
  CreateDrawTable(table, set);
  double walk = 0;
  double bisect = 0;
  const uint64_t a = Draw(set, codebook, nullptr, draws, walk);
  const uint64_t b = Draw(set, codebook, &table, draws, bisect);
  std::printf("%s: %d draws\n  walk   %.3f s\n  table  %.3f s\n  same draws: %s\n", title, draws,
              walk, bisect, a == b ? "yes" : "NO");
  FreeDrawTable(table);
}

}  // namespace

int main(int argc, char** argv) {
  const int32_t entries = argc > 1 ? std::atoi(argv[1]) : 100000;
  const int draws = argc > 2 ? std::atoi(argv[2]) : 50000;
  if (entries < 300 || draws < 1) {
    std::fprintf(stderr, "usage: %s [entries >= 300] [draws >= 1]\n", argv[0]);
    return 2;
  }

  Codebook set;
  CreateNewTrainingSet(set, entries, 2, 1, 4, 0, 1 << 30, 0, "");
  set.TotalFreq = 0;
  for (int32_t t = 0; t < entries; ++t) {
    set.Book[t].Vector[0] = t;
    set.Book[t].Vector[1] = t % 97;
    set.Book[t].Freq = 1 + t % 3;
    set.TotalFreq += set.Book[t].Freq;
  }
  Codebook codebook;
  CreateNewCodebook(codebook, 256, set);
  for (int32_t j = 0; j < 256; ++j) CopyVector(set.Book[j * 7].Vector, codebook.Book[j].Vector, 2);
  Compare("spread set", set, codebook, draws);
  FreeCodebook(codebook);
  FreeCodebook(set);

  CreateNewTrainingSet(set, 4, 2, 1, 1, 0, 255, 0, "");
  const int32_t freqs[4] = {2147483647 - 3, 1, 1, 1};
  set.TotalFreq = 0;
  for (int32_t t = 0; t < 4; ++t) {
    set.Book[t].Vector[0] = set.Book[t].Vector[1] = 10 * t;
    set.Book[t].Freq = freqs[t];
    set.TotalFreq += freqs[t];
  }
  CreateNewCodebook(codebook, 1, set);
  CopyVector(set.Book[0].Vector, codebook.Book[0].Vector, 2);
  Compare("frequencies 2^31 - 4, 1, 1, 1", set, codebook, 1);
  FreeCodebook(codebook);
  FreeCodebook(set);
  checkmemory();
  return 0;
}

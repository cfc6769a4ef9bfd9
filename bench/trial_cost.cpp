// The cost of one trial of the local search against the size of the training set: trials from
// one fixed solution (none is accepted, so every trial starts from the same best), each with a
// random swap of the seeded generator and the given number of GLA iterations, timed one by one.
//
//   trial_cost <training set> <codebook> [trials] [gla] [seed] [plain] [threads]
//
// The solution is the codebook (for instance one that tovek wrote) with its optimal partition.
// Prints the training set's size, the codebook's, the median and mean seconds of a trial, and the
// share of the unchanged partitions that the radius test left out in the swap repairs and the
// partition steps, with the share of their training vectors.  With plain = 1 the trials are the
// plain ones (the reference), for comparison; with threads above 1 (0: every processor) the
// partition steps of every trial are spread over that many threads.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <vector>

#include "cb.h"
#include "ls.h"
#include "lstrial.h"
#include "random.h"
#include "workers.h"

int main(int argc, char** argv) {
  if (argc < 3) {
    std::fprintf(stderr,
                 "usage: %s <training set> <codebook> [trials] [gla] [seed] [plain] [threads]\n",
                 argv[0]);
    return 2;
  }
  const int trials = argc > 3 ? std::atoi(argv[3]) : 50;
  const int gla = argc > 4 ? std::atoi(argv[4]) : 2;
  const int seed = argc > 5 ? std::atoi(argv[5]) : 1;
  const bool plain = argc > 6 && std::atoi(argv[6]) != 0;
  const int threads = argc > 7 ? std::atoi(argv[7]) : 1;
  platform::SetWorkerThreads(threads);

  Codebook set;
  ReadCodebook(argv[1], set);
  Codebook codebook;
  ReadCodebook(argv[2], codebook);
  Partitioning partitioning;
  CreateNewPartitioning(partitioning, set, codebook.BookSize);
  GenerateOptimalPartitioningGeneral(set, codebook, partitioning, 0);
  SetLSParameters(0, kRandomSwap, gla, trials, codebook.BookSize, codebook.BookSize, 0);
  initrandom(seed);
  lsdetail::BeginMoves(set, codebook.BookSize);

  lsdetail::Trial trial;
  lsdetail::CreateTrial(trial, plain ? lsdetail::TrialKind::kPlain : lsdetail::TrialKind::kFast,
                        set, codebook.BookSize);
  lsdetail::BestSolution best{&codebook, &partitioning, nullptr, 0.0};
  lsdetail::MeasureBest(trial, set, best);
  lsdetail::SpreadTrialSteps(trial, set, platform::WorkerThreads());

  std::vector<double> seconds;
  double changed = 0;
  for (int i = 0; i < trials; ++i) {
    const auto start = std::chrono::steady_clock::now();
    lsdetail::StartTrial(trial, set, best);
    lsdetail::SwapInTrial(trial, set, lsdetail::DrawSwap(kRandomSwap, set, *best.Codes));
    lsdetail::RefineTrial(trial, set, gla, 0);
    const double error = lsdetail::TrialError(trial, set);
    seconds.push_back(
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
    if (error < 0) std::printf("impossible error\n");
    changed += lsdetail::TrialChangeCount(trial, set);
  }
  std::vector<double> sorted = seconds;
  std::sort(sorted.begin(), sorted.end());
  double total = 0;
  for (const double s : seconds) total += s;
  const int64_t looked = trial.Fast.PartitionsLooked;
  const int64_t skipped = trial.Fast.PartitionsSkipped;
  const double share = looked + skipped > 0 ? static_cast<double>(skipped) / (looked + skipped) : 0;
  const int64_t membersLooked = trial.Fast.MembersLooked;
  const int64_t membersSkipped = trial.Fast.MembersSkipped;
  const double memberShare = membersLooked + membersSkipped > 0
                                 ? static_cast<double>(membersSkipped) /
                                       static_cast<double>(membersLooked + membersSkipped)
                                 : 0;
  std::printf(
      "N=%d K=%d trials=%d gla=%d threads=%d %s median=%.6f mean=%.6f skipped=%.4f (of their "
      "vectors "
      "%.4f) changed=%.0f error=%.4f\n",
      set.BookSize, codebook.BookSize, trials, gla, platform::WorkerThreads(),
      plain ? "plain" : "fast", sorted[sorted.size() / 2], total / trials, share, memberShare,
      changed / trials, PrintableError(best.Error, codebook));

  lsdetail::FreeTrial(trial);
  lsdetail::FreeBestSolution(best);
  lsdetail::EndMoves();
  FreePartitioning(partitioning);
  FreeCodebook(codebook);
  FreeCodebook(set);
  return 0;
}

#include "ls.h"

#include <algorithm>
#include <cassert>
#include <cstdio>
#include <cstring>
#include <utility>

#include "cbdraw.h"
#include "distkernel.h"
#include "interfc.h"
#include "memctrl.h"
#include "platform.h"
#include "random.h"
#include "sort.h"

namespace {

struct ModuleParameters {
  int32_t QuietLevel;
  int32_t SwapMethod;
  int32_t GLAIterations;
  int32_t Iterations;
  int32_t MinBookSize;
  int32_t MaxBookSize;
  int32_t ErrorFunction;
  int32_t DistanceType;
};

ModuleParameters Parameters = {2, kRandomSwap, 2, 100, 256, 256, 0, 0};

// The seed of the random numbers of every search; 0 seeds from the clock and the process id.
int32_t Seed = 0;

// A trial is accepted only when it lowers the best error by more than this absolute margin, the
// single-precision machine epsilon 2^-23.
constexpr double kAcceptanceMargin = 1.1920928955078125e-07;

constexpr int32_t kTabuSize = 10;

// Distinct training vectors of positive frequency, counted once per search.  When there are no
// more of them than the codebook holds, `Representatives` lists one entry index of each, so that a
// swap can check whether any training vector is missing from the codebook.
int32_t DistinctCount = 0;
int32_t* Representatives = nullptr;

// The running frequency sums of the training set, from which every swap draws its vector.
DrawTable Draws{};

// Orders training-entry indices by their vectors; the parameter is the training set.
int IndexDataBefore(const void* a, const void* b, void* parameter) {
  const Codebook& set = *static_cast<const Codebook*>(parameter);
  const int32_t ia = *static_cast<const int32_t*>(a);
  const int32_t ib = *static_cast<const int32_t*>(b);
  return CompareVectors(set.Book[ia].Vector, set.Book[ib].Vector, CodebookDimension(set)) < 0;
}

// True when some training vector of positive frequency equals none of the code vectors.
bool SwapCandidateExists(const Codebook& trainingSet, const Codebook& codebook) {
  // More distinct training vectors than code vectors: one of them is missing from the codebook.
  if (DistinctCount > codebook.BookSize || Representatives == nullptr) return true;
  for (int32_t k = 0; k < DistinctCount; ++k) {
    const int32_t* vector = trainingSet.Book[Representatives[k]].Vector;
    if (!EqualsAnyCodeVector(vector, codebook, codebook.BookSize)) return true;
  }
  return false;
}

// Steps 2 to 5 of a swap: code vector `a` becomes a training vector new to the codebook, then the
// old members of partition a are redistributed and the new code vector attracts the vectors that
// are strictly nearer to it.
void ReplaceCodeVector(const Codebook& trainingSet, Codebook& codebook, Partitioning& partitioning,
                       int32_t a, lsdetail::FastTrial* fast) {
  const int32_t t = DrawTrainingVector(Draws, trainingSet, codebook, codebook.BookSize);
  CopyVector(trainingSet.Book[t].Vector, codebook.Book[a].Vector, CodebookDimension(codebook));
  codebook.Book[a].Freq = 1;
  if (fast != nullptr) {
    lsdetail::RepairAfterSwap(trainingSet, codebook, partitioning, a, *fast);
    return;
  }
  LocalRepartitioningGeneral(trainingSet, codebook, partitioning, a, 0);
  RepartitionDueToNewVectorGeneral(trainingSet, codebook, partitioning, a, 0);
}

void PrintProgressLine(int32_t iteration, double best, double current, char mark,
                       int64_t startTime) {
  if (Parameters.QuietLevel == 2) {
    PrintMessage("%3i: %9.4f \n", iteration, best);
  } else if (Parameters.QuietLevel == 3) {
    PrintMessage("%3i: %9.4f  ", iteration, best);
    lsdetail::PrintElapsedTime(startTime);
  } else if (Parameters.QuietLevel >= 4) {
    PrintMessage("%3i: best=%9.4f  curr=%9.4f  (%c)", iteration, best, current, mark);
    lsdetail::PrintElapsedTime(startTime);
  }
  std::fflush(stdout);
}

}  // namespace

namespace lsdetail {

int32_t* Tabulist = nullptr;
int32_t Tabupointer = 0;

int32_t SearchQuietLevel() {
  return Parameters.QuietLevel;
}

void PrintElapsedTime(int64_t startTime) {
  if (Parameters.QuietLevel <= 0) return;
  const long seconds = static_cast<long>(platform::WallClockSeconds() - startTime);
  PrintMessage("  %li:%02li:%02li\n", seconds / 3600, (seconds / 60) % 60, seconds % 60);
}

void BeginMoves(const Codebook& trainingSet, int32_t maxBookSize) {
  Tabulist = allocatearray<int32_t>(kTabuSize, "ls", __LINE__);
  for (int32_t k = 0; k < kTabuSize; ++k) Tabulist[k] = 0;
  Tabupointer = 0;
  CreateDrawTable(Draws, trainingSet);

  // Sort the indices of the positive-frequency entries by vector and count the runs of equals.
  int32_t* order =
      allocatearray<int32_t>(trainingSet.BookSize > 0 ? trainingSet.BookSize : 1, "ls", __LINE__);
  int32_t n = 0;
  for (int32_t t = 0; t < trainingSet.BookSize; ++t) {
    if (trainingSet.Book[t].Freq > 0) order[n++] = t;
  }
  if (n > 0) {
    QuickSort(order, n, sizeof(int32_t), const_cast<Codebook*>(&trainingSet), IndexDataBefore);
  }
  const int32_t dimension = CodebookDimension(trainingSet);
  DistinctCount = 0;
  Representatives = allocatearray<int32_t>(maxBookSize > 0 ? maxBookSize : 1, "ls", __LINE__);
  for (int32_t k = 0; k < n; ++k) {
    if (k > 0 && CompareVectors(trainingSet.Book[order[k - 1]].Vector,
                                trainingSet.Book[order[k]].Vector, dimension) == 0) {
      continue;
    }
    if (DistinctCount < maxBookSize) Representatives[DistinctCount] = order[k];
    ++DistinctCount;
  }
  deallocate(order);
  // With more distinct vectors than code vectors a candidate always exists; the list is not needed.
  if (DistinctCount > maxBookSize) {
    deallocate(Representatives);
    Representatives = nullptr;
  }
}

void EndMoves() {
  deallocate(Tabulist);
  Tabulist = nullptr;
  Tabupointer = 0;
  deallocate(Representatives);
  Representatives = nullptr;
  DistinctCount = 0;
  FreeDrawTable(Draws);
}

void MakeRandomSwap(const Codebook& trainingSet, Codebook& codebook, Partitioning& partitioning,
                    FastTrial* fast) {
  if (!SwapCandidateExists(trainingSet, codebook)) return;
  const int32_t a = irand(0, codebook.BookSize - 1);
  ReplaceCodeVector(trainingSet, codebook, partitioning, a, fast);
}

void MakeTabuSwap(const Codebook& trainingSet, Codebook& codebook, Partitioning& partitioning,
                  FastTrial* fast) {
  if (!SwapCandidateExists(trainingSet, codebook)) return;
  // With fewer than 11 code vectors only the newest BookSize - 1 entries are tabu, so that one
  // index always stays free.
  const int32_t tabuCount = codebook.BookSize - 1 < kTabuSize ? codebook.BookSize - 1 : kTabuSize;
  int32_t a;
  bool tabu;
  do {
    a = irand(0, codebook.BookSize - 1);
    tabu = false;
    for (int32_t k = 0; k < tabuCount && !tabu; ++k) {
      tabu = Tabulist[(Tabupointer + kTabuSize - 1 - k) % kTabuSize] == a;
    }
  } while (tabu);
  Tabulist[Tabupointer] = a;
  Tabupointer = (Tabupointer + 1) % kTabuSize;
  if (Parameters.QuietLevel > 4) {
    PrintMessage("Tabulist: ");
    for (int32_t k = 0; k < kTabuSize; ++k) {
      PrintMessage("%3i ", Tabulist[(Tabupointer + k) % kTabuSize]);
    }
    PrintMessage("\n");
  }
  ReplaceCodeVector(trainingSet, codebook, partitioning, a, fast);
}

namespace {

int64_t ElementSum(const int32_t* vector, int32_t dimension) {
  int64_t sum = 0;
  for (int32_t k = 0; k < dimension; ++k) sum += vector[k];
  return sum;
}

// True when the sums alone show that |x - c|^2 > bound: (sx - sc)^2 > dimension * bound.  Formed
// in 128 bits, as the square of a difference of 64-bit sums can pass 64 bits on 4-byte data.
bool SumsExclude(int64_t sx, int64_t sc, int32_t dimension, int64_t bound) {
  const __int128 e = static_cast<__int128>(sx) - sc;
  return e * e > static_cast<__int128>(dimension) * bound;
}

}  // namespace

void CreateSumOrder(SumOrder& order, const Codebook& trainingSet, int32_t maxBookSize) {
  const int32_t size = trainingSet.BookSize > 0 ? trainingSet.BookSize : 1;
  const int32_t capacity = maxBookSize > 0 ? maxBookSize : 1;
  order.TrainingSums = allocatearray<int64_t>(size, "ls", __LINE__);
  order.CodeSums = allocatearray<int64_t>(capacity, "ls", __LINE__);
  order.CodesBySum = allocatearray<int32_t>(capacity, "ls", __LINE__);
  order.ChangedBySum = allocatearray<int32_t>(capacity, "ls", __LINE__);
  order.ChangedCount = 0;
  order.Capacity = capacity;
  const int32_t dimension = CodebookDimension(trainingSet);
  for (int32_t t = 0; t < trainingSet.BookSize; ++t) {
    order.TrainingSums[t] = ElementSum(trainingSet.Book[t].Vector, dimension);
  }
}

void FreeSumOrder(SumOrder& order) {
  deallocate(order.TrainingSums);
  deallocate(order.CodeSums);
  deallocate(order.CodesBySum);
  deallocate(order.ChangedBySum);
  order = SumOrder{};
}

void OrderCodesBySum(SumOrder& order, const Codebook& codebook, const int32_t* changed) {
  assert(codebook.BookSize <= order.Capacity);
  const int32_t dimension = CodebookDimension(codebook);
  for (int32_t j = 0; j < codebook.BookSize; ++j) {
    order.CodeSums[j] = ElementSum(codebook.Book[j].Vector, dimension);
    order.CodesBySum[j] = j;
  }
  const int64_t* sums = order.CodeSums;
  std::sort(order.CodesBySum, order.CodesBySum + codebook.BookSize, [sums](int32_t a, int32_t b) {
    return sums[a] != sums[b] ? sums[a] < sums[b] : a < b;
  });
  order.ChangedCount = 0;
  if (changed == nullptr) return;
  for (int32_t p = 0; p < codebook.BookSize; ++p) {
    const int32_t j = order.CodesBySum[p];
    if (changed[j] == 1) order.ChangedBySum[order.ChangedCount++] = j;
  }
}

namespace {

// The walk over `codes` (n code indices by increasing sum) from the best so far, `best` at
// `bestDistance`.  It goes outward from the training vector's sum, alternating between the code
// vectors with smaller sums (downward) and those with equal or larger sums (upward), so that on
// each side the bound only grows; a side ends at its first code vector that the sums exclude.  A
// candidate that a scan in index order would prefer on an equal distance (a lower index than the
// best, when the best is not the start) is accepted at an equal distance, any other only when
// strictly nearer; so the result is the one of that scan, whatever the order of the walk.
int32_t WalkBySum(const int32_t* codes, int32_t n, const int64_t* sums, const Codebook& codebook,
                  const int32_t* vector, int64_t sx, int32_t start, int64_t& bestDistance) {
  const int32_t dimension = CodebookDimension(codebook);
  int32_t best = start;
  if (bestDistance == 0) return best;
  int32_t up = static_cast<int32_t>(
      std::lower_bound(codes, codes + n, sx, [sums](int32_t j, int64_t s) { return sums[j] < s; }) -
      codes);
  int32_t down = up - 1;
  const auto examine = [&](int32_t j) {
    if (j == start) return;
    const bool preferred = best != start && j < best;
    const int64_t bound = preferred && bestDistance < MAXDIST ? bestDistance + 1 : bestDistance;
    const int64_t d =
        distkernel::SquaredDistanceFast(codebook.Book[j].Vector, vector, dimension, bound);
    if (d < bound) {
      bestDistance = d;
      best = j;
    }
  };
  while (down >= 0 || up < n) {
    if (down >= 0) {
      const int32_t j = codes[down];
      if (SumsExclude(sx, sums[j], dimension, bestDistance)) {
        down = -1;
      } else {
        examine(j);
        --down;
      }
    }
    if (up < n) {
      const int32_t j = codes[up];
      if (SumsExclude(sx, sums[j], dimension, bestDistance)) {
        up = n;
      } else {
        examine(j);
        ++up;
      }
    }
  }
  return best;
}

}  // namespace

int32_t FindNearestVectorBySum(SumOrder& order, const Codebook& trainingSet,
                               const Codebook& codebook, int32_t t, int32_t start,
                               int64_t* distance) {
  const int32_t* vector = trainingSet.Book[t].Vector;
  int64_t bestDistance = distkernel::SquaredDistanceFast(codebook.Book[start].Vector, vector,
                                                         CodebookDimension(codebook), MAXDIST);
  const int32_t best = WalkBySum(order.CodesBySum, codebook.BookSize, order.CodeSums, codebook,
                                 vector, order.TrainingSums[t], start, bestDistance);
  *distance = bestDistance;
  return best;
}

int32_t FindNearestChangedBySum(SumOrder& order, const Codebook& trainingSet,
                                const Codebook& codebook, int32_t t, int32_t start,
                                int64_t* distance) {
  return WalkBySum(order.ChangedBySum, order.ChangedCount, order.CodeSums, codebook,
                   trainingSet.Book[t].Vector, order.TrainingSums[t], start, *distance);
}

int32_t CentroidStep(const Codebook& trainingSet, Codebook& previousCodebook, Codebook& codebook,
                     Partitioning& partitioning, int32_t* CodeVectorChanged,
                     int32_t* ChangedCodeVectors) {
  const int32_t dimension = CodebookDimension(trainingSet);
  CopyCodebook(codebook, previousCodebook);
  GenerateOptimalCodebook(trainingSet, codebook, partitioning);
  FillEmptyPartitions(trainingSet, codebook, partitioning);
  int32_t changed = 0;
  for (int32_t i = 0; i < codebook.BookSize; ++i) {
    if (CompareVectors(codebook.Book[i].Vector, previousCodebook.Book[i].Vector, dimension) != 0) {
      CodeVectorChanged[i] = 1;
      ChangedCodeVectors[changed++] = i;
    } else {
      CodeVectorChanged[i] = 0;
    }
  }
  return changed;
}

void IterateByGLA(const Codebook& trainingSet, Codebook& previousCodebook, Codebook& codebook,
                  Partitioning& partitioning, int32_t* CodeVectorChanged,
                  int32_t* ChangedCodeVectors, int maxIterations, int64_t startTime) {
  if (maxIterations <= 0) return;
  const int32_t dimension = CodebookDimension(trainingSet);
  for (int iteration = 1;; ++iteration) {
    const int32_t changed = CentroidStep(trainingSet, previousCodebook, codebook, partitioning,
                                         CodeVectorChanged, ChangedCodeVectors);
    for (int32_t t = 0; t < trainingSet.BookSize; ++t) {
      const int32_t current = partitioning.Map[t];
      int32_t best = current;
      if (CodeVectorChanged[current]) {
        int64_t distance = 0;
        best = FindNearestVector(trainingSet.Book[t], codebook, &distance, current, 0);
      } else {
        const int32_t* vector = trainingSet.Book[t].Vector;
        // The search measures with metric 0 only; the kernel is the one VectorDistance runs for
        // it, inlined into this innermost loop.
        int64_t bestDistance = distkernel::SquaredDistanceFast(codebook.Book[current].Vector,
                                                               vector, dimension, MAXDIST);
        for (int32_t k = 0; k < changed && bestDistance > 0; ++k) {
          const int32_t j = ChangedCodeVectors[k];
          const int64_t d = distkernel::SquaredDistanceFast(codebook.Book[j].Vector, vector,
                                                            dimension, bestDistance);
          if (d < bestDistance) {
            bestDistance = d;
            best = j;
          }
        }
      }
      if (best != partitioning.Map[t]) ChangePartition(trainingSet, partitioning, best, t);
    }

    if (Parameters.QuietLevel > 4) {
      PrintMessage("GLA(%i):  ", iteration);
      PrintElapsedTime(startTime);
    }
    if (iteration >= maxIterations || changed == 0) break;
  }
}

}  // namespace lsdetail

void SetLSParameters(int quietLevel, int swapMethod, int glaIterations, int iterations,
                     int minBookSize, int maxBookSize, int errorFunction) {
  Parameters.QuietLevel = quietLevel;
  Parameters.SwapMethod = swapMethod;
  Parameters.GLAIterations = glaIterations;
  Parameters.Iterations = iterations;
  Parameters.MinBookSize = minBookSize;
  Parameters.MaxBookSize = maxBookSize;
  Parameters.ErrorFunction = errorFunction;
  Parameters.DistanceType = DistType(errorFunction);
}

void SetLSSeed(int32_t seed) {
  Seed = seed;
}

int IterateByLocalSearch(const Codebook& trainingSet, Codebook& codebook,
                         Partitioning& partitioning, int haveInputCodebook, double* bestError) {
  using namespace lsdetail;
  int result = 0;
  BeginExitRequestWatch();
  initrandom(Seed);
  const int64_t startTime = platform::WallClockSeconds();

  // An input codebook keeps the size of its file, which may exceed the requested size: the trial
  // records hold whichever is larger.
  const int32_t capacity = haveInputCodebook != 0 && codebook.BookSize > Parameters.MaxBookSize
                               ? codebook.BookSize
                               : Parameters.MaxBookSize;
  Codebook trialCodebook;
  Codebook scratchCodebook;
  Partitioning trialPartitioning;
  CreateNewCodebook(trialCodebook, capacity, trainingSet);
  CreateNewCodebook(scratchCodebook, capacity, trainingSet);
  CreateNewPartitioning(trialPartitioning, trainingSet, capacity);
  BeginMoves(trainingSet, capacity);
  // The fast trials give the very results of the plain ones (the plain form is kept for tests).
  const bool fast = !PlainTrialsInUse();
  FastTrial trial{};
  if (fast) CreateFastTrial(trial, trainingSet, capacity);

  if (trainingSet.BookSize < Parameters.MaxBookSize) {
    ErrorMessage("LS: Training set size (%i) < requested codebook size (%i).\n",
                 trainingSet.BookSize, Parameters.MaxBookSize);
  }

  if (haveInputCodebook == 0) {
    ClearString(codebook.GenerationMethod);
    AddString(codebook.GenerationMethod, "Random", kTextFieldSize);
    codebook.BookSize = Parameters.MaxBookSize;
    partitioning.PartitionCount = Parameters.MaxBookSize;
    assert(DistinctCount >= Parameters.MaxBookSize);
    GenerateRandomCodebook(trainingSet, codebook);
    GenerateOptimalPartitioningGeneral(trainingSet, codebook, partitioning, 0);
  }
  AddString(codebook.GenerationMethod, "+LS ", kTextFieldSize);
  AddString(codebook.GenerationMethod, "Version 0.07", kTextFieldSize);

  int32_t* ChangedCodeVectors = allocatearray<int32_t>(capacity, "ls", __LINE__);
  int32_t* CodeVectorChanged = allocatearray<int32_t>(capacity, "ls", __LINE__);

  // The fast trials measure the initial solution once, and its error is the sum of those
  // distances (the very value AverageErrorForSolution gives).
  double best;
  if (fast) {
    ChooseDistanceKernel(trial, trainingSet, codebook);
    KeepDistances(trainingSet, codebook, partitioning, trial.BestDistance);
    best = ErrorOfDistances(trainingSet, trial.BestDistance);
  } else {
    best = AverageErrorForSolution(trainingSet, codebook, partitioning, 0);
  }
  *bestError = best;
  const double shown = PrintableError(best, codebook);
  PrintProgressLine(0, shown, shown, '-', startTime);

  for (int32_t i = 1; i <= Parameters.Iterations; ++i) {
    CopyCodebook(codebook, trialCodebook);
    CopyCodebook(codebook, scratchCodebook);
    CopyPartitioning(partitioning, trialPartitioning);
    FastTrial* const moves = fast ? &trial : nullptr;
    if (fast) {
      std::memcpy(trial.TrialDistance, trial.BestDistance,
                  sizeof(int64_t) * static_cast<std::size_t>(trainingSet.BookSize));
    }

    if (Parameters.SwapMethod == kRandomSwap) {
      MakeRandomSwap(trainingSet, trialCodebook, trialPartitioning, moves);
    } else if (Parameters.SwapMethod == kTabuSwap) {
      MakeTabuSwap(trainingSet, trialCodebook, trialPartitioning, moves);
    }
    if (Parameters.QuietLevel > 4) {
      PrintMessage("Swap: ");
      PrintElapsedTime(startTime);
    }

    double error;
    if (fast) {
      IterateByGLAFast(trainingSet, scratchCodebook, trialCodebook, trialPartitioning,
                       CodeVectorChanged, ChangedCodeVectors, Parameters.GLAIterations, startTime,
                       trial);
      error = ErrorOfDistances(trainingSet, trial.TrialDistance);
    } else {
      IterateByGLA(trainingSet, scratchCodebook, trialCodebook, trialPartitioning,
                   CodeVectorChanged, ChangedCodeVectors, Parameters.GLAIterations, startTime);
      error = AverageErrorForSolution(trainingSet, trialCodebook, trialPartitioning, 0);
    }

    char mark = '-';
    if (best - error > kAcceptanceMargin) {
      best = error;
      *bestError = best;
      CopyCodebook(trialCodebook, codebook);
      CopyPartitioning(trialPartitioning, partitioning);
      if (fast) std::swap(trial.BestDistance, trial.TrialDistance);
      mark = '+';
    }
    PrintProgressLine(i, PrintableError(best, trialCodebook), PrintableError(error, trialCodebook),
                      mark, startTime);
    if (ExitRequested()) {
      result = -2;
      break;
    }
  }

  // A code vector's frequency is the total frequency of its partition.  The last step of the
  // search partitions after its last centroid step, so the figures are taken from the final
  // partition here, and the codebook's total is theirs (that of the training set).
  int64_t totalFreq = 0;
  for (int32_t j = 0; j < codebook.BookSize; ++j) {
    codebook.Book[j].Freq = partitioning.PartitionSums[j].Freq;
    totalFreq += codebook.Book[j].Freq;
  }
  codebook.TotalFreq = static_cast<int32_t>(totalFreq);

  std::printf("%9.4f  ", PrintableError(best, trialCodebook));
  PrintElapsedTime(startTime);
  std::fflush(stdout);

  FreeCodebook(trialCodebook);
  FreeCodebook(scratchCodebook);
  FreePartitioning(trialPartitioning);
  EndMoves();
  if (fast) FreeFastTrial(trial);
  deallocate(ChangedCodeVectors);
  deallocate(CodeVectorChanged);
  EndExitRequestWatch();
  return result;
}

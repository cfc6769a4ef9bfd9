// The local search: its settings, the moves that the trials draw (the tabu ring, the draw table,
// the distinct training vectors), the sum-ordered nearest-code search, and the search itself, run
// as trials of the one interface of lstrial.h.
#include "ls.h"

#include <algorithm>
#include <cassert>
#include <cstdio>

#include "cbdraw.h"
#include "distkernel.h"
#include "interfc.h"
#include "lstrial.h"
#include "memctrl.h"
#include "platform.h"
#include "random.h"
#include "sumorder.h"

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

// The training vector that replaces code vector `code`: one that equals no code vector.
lsdetail::SwapDraw DrawReplacement(const Codebook& trainingSet, const Codebook& codebook,
                                   int32_t code) {
  return {true, code, DrawTrainingVector(Draws, trainingSet, codebook, codebook.BookSize)};
}

// Prints the progress line of iteration `iteration` at the quiet level of the search.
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

  Representatives = allocatearray<int32_t>(maxBookSize > 0 ? maxBookSize : 1, "ls", __LINE__);
  DistinctCount = ListDistinctVectors(trainingSet, Representatives, maxBookSize);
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

namespace {

// The draws of a random swap (see MakeRandomSwap).
SwapDraw DrawRandomSwap(const Codebook& trainingSet, const Codebook& codebook) {
  if (!SwapCandidateExists(trainingSet, codebook)) return {false, 0, 0};
  const int32_t a = irand(0, codebook.BookSize - 1);
  return DrawReplacement(trainingSet, codebook, a);
}

// The draws of a tabu swap (see MakeTabuSwap); the index enters the ring.
SwapDraw DrawTabuSwap(const Codebook& trainingSet, const Codebook& codebook) {
  if (!SwapCandidateExists(trainingSet, codebook)) return {false, 0, 0};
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
  return DrawReplacement(trainingSet, codebook, a);
}

}  // namespace

SwapDraw DrawSwap(int method, const Codebook& trainingSet, const Codebook& codebook) {
  if (method == kRandomSwap) return DrawRandomSwap(trainingSet, codebook);
  if (method == kTabuSwap) return DrawTabuSwap(trainingSet, codebook);
  return {false, 0, 0};
}

void ApplySwap(const Codebook& trainingSet, Codebook& codebook, Partitioning& partitioning,
               const SwapDraw& draw) {
  if (!draw.Made) return;
  CopyVector(trainingSet.Book[draw.Vector].Vector, codebook.Book[draw.Code].Vector,
             CodebookDimension(codebook));
  codebook.Book[draw.Code].Freq = 1;
  LocalRepartitioningGeneral(trainingSet, codebook, partitioning, draw.Code, 0);
  RepartitionDueToNewVectorGeneral(trainingSet, codebook, partitioning, draw.Code, 0);
}

void MakeRandomSwap(const Codebook& trainingSet, Codebook& codebook, Partitioning& partitioning) {
  ApplySwap(trainingSet, codebook, partitioning, DrawRandomSwap(trainingSet, codebook));
}

void MakeTabuSwap(const Codebook& trainingSet, Codebook& codebook, Partitioning& partitioning) {
  ApplySwap(trainingSet, codebook, partitioning, DrawTabuSwap(trainingSet, codebook));
}

void CreateSumOrder(SumOrder& order, const Codebook& trainingSet, int32_t maxBookSize) {
  const int32_t size = trainingSet.BookSize > 0 ? trainingSet.BookSize : 1;
  const int32_t capacity = maxBookSize > 0 ? maxBookSize : 1;
  order.TrainingSums = allocatearray<int64_t>(size, "ls", __LINE__);
  order.CodeSums = allocatearray<int64_t>(capacity, "ls", __LINE__);
  order.CodesBySum = allocatearray<int32_t>(capacity, "ls", __LINE__);
  order.ChangedBySum = allocatearray<int32_t>(capacity, "ls", __LINE__);
  order.ChangedCount = 0;
  order.Capacity = capacity;
  sumorder::ElementSums(trainingSet, order.TrainingSums);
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
  sumorder::ElementSums(codebook, order.CodeSums);
  for (int32_t j = 0; j < codebook.BookSize; ++j) order.CodesBySum[j] = j;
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

// The nearest code vector among `codes` (n code indices by increasing sum) to the vector of sum
// sx, from the best so far, `start` at `bestDistance`: the outward walk of sumorder.h from the
// vector's sum.  A candidate that a scan in index order would prefer on an equal distance (a lower
// index than the best, when the best is not the start) is accepted at an equal distance, any other
// only when strictly nearer; so the result is the one of that scan, whatever the order of the walk.
int32_t WalkBySum(const int32_t* codes, int32_t n, const int64_t* sums, const Codebook& codebook,
                  const int32_t* vector, int64_t sx, int32_t start, int64_t& bestDistance) {
  const int32_t dimension = CodebookDimension(codebook);
  int32_t best = start;
  if (bestDistance == 0) return best;
  const int32_t up = sumorder::FirstAtOrAbove(codes, n, sums, sx);
  sumorder::WalkOutward(codes, n, sums, sx, dimension, up - 1, up, bestDistance, [&](int32_t j) {
    if (j == start) return;
    const bool preferred = best != start && j < best;
    const int64_t bound = preferred && bestDistance < MAXDIST ? bestDistance + 1 : bestDistance;
    const int64_t d =
        distkernel::SquaredDistanceFast(codebook.Book[j].Vector, vector, dimension, bound);
    if (d < bound) {
      bestDistance = d;
      best = j;
    }
  });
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

namespace {

// The room of the trial records: an input codebook keeps the size of its file, which may exceed
// the requested size, and the records hold whichever is larger.
int32_t TrialCapacity(const Codebook& codebook, int haveInputCodebook) {
  return haveInputCodebook != 0 && codebook.BookSize > Parameters.MaxBookSize
             ? codebook.BookSize
             : Parameters.MaxBookSize;
}

// The solution that the search starts from.  Without an input codebook it draws MaxBookSize
// distinct training vectors and partitions the set for them (the moves must have been begun, so
// that their count of distinct vectors is known); the codebook's method names the search.
void PrepareInitialSolution(const Codebook& trainingSet, Codebook& codebook,
                            Partitioning& partitioning, int haveInputCodebook) {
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
}

// Iteration `iteration` of the search: a trial from the best solution, kept when it lowers the
// best error by more than the margin; prints the progress line.
void RunIteration(lsdetail::Trial& trial, const Codebook& trainingSet, lsdetail::BestSolution& best,
                  int32_t iteration, int64_t startTime) {
  using namespace lsdetail;
  StartTrial(trial, trainingSet, best);
  SwapInTrial(trial, trainingSet, DrawSwap(Parameters.SwapMethod, trainingSet, trial.Codes));
  if (Parameters.QuietLevel > 4) {
    PrintMessage("Swap: ");
    PrintElapsedTime(startTime);
  }
  RefineTrial(trial, trainingSet, Parameters.GLAIterations, startTime);
  const double error = TrialError(trial, trainingSet);
  char mark = '-';
  if (best.Error - error > kAcceptanceMargin) {
    AcceptTrial(trial, error, best);
    mark = '+';
  }
  PrintProgressLine(iteration, PrintableError(best.Error, trial.Codes),
                    PrintableError(error, trial.Codes), mark, startTime);
}

// A code vector's frequency is the total frequency of its partition.  The last step of the search
// partitions after its last centroid step, so the figures are taken from the final partition, and
// the codebook's total is theirs (that of the training set).
void SetFinalFrequencies(Codebook& codebook, const Partitioning& partitioning) {
  int64_t totalFreq = 0;
  for (int32_t j = 0; j < codebook.BookSize; ++j) {
    codebook.Book[j].Freq = partitioning.PartitionSums[j].Freq;
    totalFreq += codebook.Book[j].Freq;
  }
  codebook.TotalFreq = static_cast<int32_t>(totalFreq);
}

}  // namespace

int IterateByLocalSearch(const Codebook& trainingSet, Codebook& codebook,
                         Partitioning& partitioning, int haveInputCodebook, double* bestError) {
  using namespace lsdetail;
  BeginExitRequestWatch();
  initrandom(Seed);
  const int64_t startTime = platform::WallClockSeconds();
  const int32_t capacity = TrialCapacity(codebook, haveInputCodebook);
  // The fast trials give the very results of the plain ones (the plain form is kept for tests).
  Trial trial;
  CreateTrial(trial, PlainTrialsInUse() ? TrialKind::kPlain : TrialKind::kFast, trainingSet,
              capacity);
  BeginMoves(trainingSet, capacity);
  PrepareInitialSolution(trainingSet, codebook, partitioning, haveInputCodebook);

  BestSolution best{&codebook, &partitioning, nullptr, 0.0};
  MeasureBest(trial, trainingSet, best);
  *bestError = best.Error;
  const double shown = PrintableError(best.Error, codebook);
  PrintProgressLine(0, shown, shown, '-', startTime);
  int result = 0;
  for (int32_t i = 1; i <= Parameters.Iterations; ++i) {
    RunIteration(trial, trainingSet, best, i, startTime);
    *bestError = best.Error;
    if (ExitRequested()) {
      result = -2;
      break;
    }
  }
  SetFinalFrequencies(codebook, partitioning);
  std::printf("%9.4f  ", PrintableError(best.Error, trial.Codes));
  PrintElapsedTime(startTime);
  std::fflush(stdout);

  FreeBestSolution(best);
  FreeTrial(trial);
  EndMoves();
  EndExitRequestWatch();
  return result;
}

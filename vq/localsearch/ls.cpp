// The local search: its stored settings, the moves that the trials draw (the tabu ring, the draw
// table, the distinct training vectors, the swap weights), and the search itself, run as trials of
// the one interface of lstrial.h over a record that each search owns.
#include "ls.h"

#include <algorithm>
#include <atomic>
#include <cassert>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <functional>
#include <memory>
#include <mutex>
#include <shared_mutex>

#include "cbdraw.h"
#include "cbweight.h"
#include "distkernel.h"
#include "interfc.h"
#include "lscheckpoint.h"
#include "lsshare.h"
#include "lstrial.h"
#include "memctrl.h"
#include "platform.h"
#include "procgroup.h"
#include "progress.h"
#include "random.h"
#include "sharedraw.h"
#include "sharedrun.h"
#include "sumorder.h"
#include "trace.h"
#include "workers.h"

namespace {

// The settings stored by the setters for the following searches.
SearchSettings Stored;

// The hooks of the tests (0: chosen by the search), read when a search starts.
struct TestingHooks {
  int32_t Width = 0;         // the speculation width
  int32_t TrialThreads = 0;  // the threads per trial
  bool HandOver = false;     // whether forced trial threads hand over to the workers
};
TestingHooks Hooks;

// What the last search chose, for the tests.
struct LastSearch {
  int32_t Width = 1;
  int32_t TrialThreads = 1;
  int32_t HandedOverAt = 0;
};
LastSearch Last;

// One search from start to end: its settings (the iteration limit, when given, already in
// Iterations), the hooks of the tests as they were when it started, its moves, and the group
// whose processes run it together (null: this process alone).
struct SearchRun {
  SearchSettings Settings;
  TestingHooks Hooks;
  lsdetail::SearchMoves Moves;
  const ProcessGroup* Group = nullptr;
};

// Whether the search should stop after the iteration just done, and why: an exit request (Esc or
// Ctrl-C), or the time budget passed.
enum class StopReason { kNone, kRequest, kBudget };
StopReason StopRequestedHere(const SearchSettings& settings) {
  if (ExitRequested()) return StopReason::kRequest;
  if (settings.SecondsLimit <= 0.0) return StopReason::kNone;
  const std::chrono::duration<double> spent =
      std::chrono::steady_clock::now() - settings.BudgetStart;
  return spent.count() >= settings.SecondsLimit ? StopReason::kBudget : StopReason::kNone;
}

// The same decision taken by every process of the run's group: a request that reached any process
// stops them all after the same iteration.
StopReason StopRequested(const SearchRun& run) {
  const StopReason mine = StopRequestedHere(run.Settings);
  if (run.Group == nullptr) return mine;
  int64_t votes[2] = {mine == StopReason::kRequest ? 1 : 0, mine == StopReason::kBudget ? 1 : 0};
  run.Group->SumInt64(votes, 2);
  if (votes[0] > 0) return StopReason::kRequest;
  return votes[1] > 0 ? StopReason::kBudget : StopReason::kNone;
}

// A trial is accepted only when it lowers the best error by more than this absolute margin, the
// single-precision machine epsilon 2^-23.
constexpr double kAcceptanceMargin = 1.1920928955078125e-07;

constexpr int32_t kTabuSize = 10;

// True when some training vector of positive frequency equals none of the code vectors.
bool SwapCandidateExists(const lsdetail::SearchMoves& moves, const Codebook& trainingSet,
                         const Codebook& codebook) {
  // More distinct training vectors than code vectors: one of them is missing from the codebook.
  if (moves.DistinctCount > codebook.BookSize || moves.Representatives == nullptr) return true;
  const int32_t dimension = CodebookDimension(trainingSet);
  for (int32_t k = 0; k < moves.DistinctCount; ++k) {
    const int32_t* vector = moves.DistinctVectors != nullptr
                                ? moves.DistinctVectors + static_cast<std::size_t>(k) * dimension
                                : trainingSet.Book[moves.Representatives[k]].Vector;
    if (!EqualsAnyCodeVector(vector, codebook, codebook.BookSize)) return true;
  }
  return false;
}

// The training vector that replaces code vector `code`: one that equals no code vector.
lsdetail::SwapDraw DrawReplacement(lsdetail::SearchMoves& moves, const Codebook& trainingSet,
                                   const Codebook& codebook, int32_t code) {
  if (moves.Share != nullptr) {
    const int64_t t = DrawTrainingVectorOverShares(moves.ShareDraws, moves.Draws, trainingSet,
                                                   codebook, codebook.BookSize);
    return {true, code, static_cast<int32_t>(t), moves.ShareDraws.Drawn};
  }
  return {true, code, DrawTrainingVector(moves.Draws, trainingSet, codebook, codebook.BookSize)};
}

// Prints the progress line of iteration `iteration` at the quiet level of the search.
void PrintProgressLine(const SearchSettings& settings, int32_t iteration, double best,
                       double current, char mark, int64_t startTime) {
  if (settings.QuietLevel == 2) {
    PrintMessage("%3i: %9.4f \n", iteration, best);
  } else if (settings.QuietLevel == 3) {
    PrintMessage("%3i: %9.4f  ", iteration, best);
    lsdetail::PrintElapsedTime(settings.QuietLevel, startTime);
  } else if (settings.QuietLevel >= 4) {
    PrintMessage("%3i: best=%9.4f  curr=%9.4f  (%c)", iteration, best, current, mark);
    lsdetail::PrintElapsedTime(settings.QuietLevel, startTime);
  }
  std::fflush(stdout);
  if (settings.Progress != nullptr) UpdateProgressLine(*settings.Progress, iteration, best);
  if (settings.Trace != nullptr) AddTraceRow(*settings.Trace, iteration, best, mark == '+');
}

// The watchers' start, with the search's own number of iterations and time budget.
void BeginWatchers(const SearchSettings& settings) {
  if (settings.Progress != nullptr) {
    SetProgressLimits(*settings.Progress, settings.Iterations, false, settings.SecondsLimit,
                      settings.BudgetStart);
  }
  if (settings.Trace != nullptr) BeginTrace(*settings.Trace);
}

}  // namespace

namespace lsdetail {

int32_t* Tabulist = nullptr;
int32_t Tabupointer = 0;

void PrintElapsedTime(int32_t quietLevel, int64_t startTime) {
  if (quietLevel <= 0) return;
  const long seconds = static_cast<long>(platform::WallClockSeconds() - startTime);
  PrintMessage("  %li:%02li:%02li\n", seconds / 3600, (seconds / 60) % 60, seconds % 60);
}

void BeginMoves(SearchMoves& moves, const Codebook& trainingSet, int32_t maxBookSize,
                int32_t quietLevel, const ShareOfRun* share) {
  moves.QuietLevel = quietLevel;
  moves.Ring = allocatearray<int32_t>(kTabuSize, "ls", __LINE__);
  for (int32_t k = 0; k < kTabuSize; ++k) moves.Ring[k] = 0;
  Tabulist = moves.Ring;
  Tabupointer = 0;
  CreateDrawTable(moves.Draws, trainingSet);

  moves.Representatives = allocatearray<int32_t>(maxBookSize > 0 ? maxBookSize : 1, "ls", __LINE__);
  moves.Share = share;
  if (share != nullptr) {
    BeginDrawShare(moves.ShareDraws, *share->Group, share->Records, trainingSet);
    const std::size_t room = static_cast<std::size_t>(maxBookSize > 0 ? maxBookSize : 1);
    moves.DistinctVectors = allocatearray<int32_t>(
        room * static_cast<std::size_t>(CodebookDimension(trainingSet)) + 1, "ls", __LINE__);
    moves.DistinctCount = ListDistinctVectorsOverShares(*share->Group, trainingSet, maxBookSize,
                                                        moves.DistinctVectors);
  } else {
    moves.DistinctCount = ListDistinctVectors(trainingSet, moves.Representatives, maxBookSize);
  }
  // With more distinct vectors than code vectors a candidate always exists; the list is not needed.
  if (moves.DistinctCount > maxBookSize) {
    deallocate(moves.Representatives);
    moves.Representatives = nullptr;
    deallocate(moves.DistinctVectors);
    moves.DistinctVectors = nullptr;
  }
}

void EndMoves(SearchMoves& moves) {
  if (Tabulist == moves.Ring) {
    Tabulist = nullptr;
    Tabupointer = 0;
  }
  deallocate(moves.Ring);
  moves.Ring = nullptr;
  deallocate(moves.Representatives);
  moves.Representatives = nullptr;
  moves.DistinctCount = 0;
  FreeDrawTable(moves.Draws);
  if (moves.Share != nullptr) FreeDrawShare(moves.ShareDraws);
  moves.Share = nullptr;
  deallocate(moves.DistinctVectors);
  moves.DistinctVectors = nullptr;
  if (moves.SwapWeightsMade) FreeErrorWeights(moves.SwapWeights);
  moves.SwapWeightsMade = false;
}

namespace {

// The draws of a random swap (see MakeRandomSwap).
SwapDraw DrawRandomSwap(SearchMoves& moves, const Codebook& trainingSet, const Codebook& codebook) {
  if (!SwapCandidateExists(moves, trainingSet, codebook)) return {false, 0, 0};
  const int32_t a = irand(0, codebook.BookSize - 1);
  return DrawReplacement(moves, trainingSet, codebook, a);
}

// The draws of a tabu swap (see MakeTabuSwap); the index enters the ring.
SwapDraw DrawTabuSwap(SearchMoves& moves, const Codebook& trainingSet, const Codebook& codebook) {
  if (!SwapCandidateExists(moves, trainingSet, codebook)) return {false, 0, 0};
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
  if (moves.QuietLevel > 4) {
    PrintMessage("Tabulist: ");
    for (int32_t k = 0; k < kTabuSize; ++k) {
      PrintMessage("%3i ", Tabulist[(Tabupointer + k) % kTabuSize]);
    }
    PrintMessage("\n");
  }
  return DrawReplacement(moves, trainingSet, codebook, a);
}

// The draws of an error-weighted swap: the index as in the random swap, the training vector by
// the weights of the best solution, which `codebook` is a copy of.  Should no weight be positive
// while a candidate exists (a partition that is not optimal), the vector is drawn by frequency.
SwapDraw DrawErrorWeightedSwap(SearchMoves& moves, const Codebook& trainingSet,
                               const Codebook& codebook) {
  if (!SwapCandidateExists(moves, trainingSet, codebook)) return {false, 0, 0};
  const int32_t a = irand(0, codebook.BookSize - 1);
  assert(moves.SwapWeightsMade);
  if (moves.Share != nullptr) {
    const int64_t t = DrawErrorWeightedVectorOverShares(moves.ShareDraws, moves.SwapWeights,
                                                        moves.Draws, trainingSet, codebook);
    if (t < 0) return DrawReplacement(moves, trainingSet, codebook, a);
    return {true, a, static_cast<int32_t>(t), moves.ShareDraws.Drawn};
  }
  const int32_t t = DrawErrorWeightedVector(moves.SwapWeights, moves.Draws, trainingSet, codebook);
  if (t < 0) return DrawReplacement(moves, trainingSet, codebook, a);
  return {true, a, t};
}

}  // namespace

SwapDraw DrawSwap(SearchMoves& moves, int method, const Codebook& trainingSet,
                  const Codebook& codebook) {
  if (method == kRandomSwap) return DrawRandomSwap(moves, trainingSet, codebook);
  if (method == kTabuSwap) return DrawTabuSwap(moves, trainingSet, codebook);
  if (method == kErrorWeightedSwap) return DrawErrorWeightedSwap(moves, trainingSet, codebook);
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

void MakeRandomSwap(SearchMoves& moves, const Codebook& trainingSet, Codebook& codebook,
                    Partitioning& partitioning) {
  ApplySwap(trainingSet, codebook, partitioning, DrawRandomSwap(moves, trainingSet, codebook));
}

void MakeTabuSwap(SearchMoves& moves, const Codebook& trainingSet, Codebook& codebook,
                  Partitioning& partitioning) {
  ApplySwap(trainingSet, codebook, partitioning, DrawTabuSwap(moves, trainingSet, codebook));
}

}  // namespace lsdetail

void SetSearchParameters(SearchSettings& settings, int quietLevel, int swapMethod,
                         int glaIterations, int iterations, int minBookSize, int maxBookSize,
                         int errorFunction) {
  settings.QuietLevel = quietLevel;
  settings.SwapMethod = swapMethod;
  settings.GLAIterations = glaIterations;
  settings.Iterations = iterations;
  settings.MinBookSize = minBookSize;
  settings.MaxBookSize = maxBookSize;
  settings.ErrorFunction = errorFunction;
  settings.DistanceType = DistType(errorFunction);
}

void SetSearchRunLimits(SearchSettings& settings, int32_t iterations, double seconds) {
  settings.IterationLimit = iterations;
  settings.SecondsLimit = seconds;
  settings.BudgetStart = std::chrono::steady_clock::now();
}

void SetLSParameters(int quietLevel, int swapMethod, int glaIterations, int iterations,
                     int minBookSize, int maxBookSize, int errorFunction) {
  SetSearchParameters(Stored, quietLevel, swapMethod, glaIterations, iterations, minBookSize,
                      maxBookSize, errorFunction);
}

void SetLSSeed(int32_t seed) {
  Stored.Seed = seed;
}

void SetLSProgress(ProgressLine* progress) {
  Stored.Progress = progress;
}

void SetLSTrace(ConvergenceTrace* trace) {
  Stored.Trace = trace;
}

void SetLSInitialCodebook(int32_t method) {
  Stored.InitialCodebook = method;
}

void SetLSRunLimits(int32_t iterations, double seconds) {
  SetSearchRunLimits(Stored, iterations, seconds);
}

namespace lsdetail {

void ForceSpeculationWidthForTesting(int32_t width) {
  Hooks.Width = width;
}

int32_t SpeculationWidthInUse() {
  return Last.Width;
}

void ForceTrialThreadsForTesting(int32_t threads, bool handOver) {
  Hooks.TrialThreads = threads;
  Hooks.HandOver = handOver;
}

int32_t TrialThreadsInUse() {
  return Last.TrialThreads;
}

int32_t HandOverIteration() {
  return Last.HandedOverAt;
}

}  // namespace lsdetail

namespace {

// The room of the trial records: an input codebook keeps the size of its file, which may exceed
// the requested size, and the records hold whichever is larger.
int32_t TrialCapacity(const SearchSettings& settings, const Codebook& codebook,
                      int haveInputCodebook) {
  return haveInputCodebook != 0 && codebook.BookSize > settings.MaxBookSize ? codebook.BookSize
                                                                            : settings.MaxBookSize;
}

// Whether the search starts with the GLA iterations to a fixed point as a trial on the best
// solution (RefineToFixedPoint): after the spread draw, and after the sample's stage of the
// sampled spread starts over shares (in one process those iterations are part of the start).
bool RefinesStartAsTrial(const SearchSettings& settings, int haveInputCodebook,
                         const ShareOfRun* share) {
  if (haveInputCodebook != 0) return false;
  const int32_t initial = settings.InitialCodebook;
  return initial == kSpreadInitial ||
         (share != nullptr &&
          (initial == kSampledSpreadInitial || initial == kGreedySampledSpreadInitial));
}

// The sampled spread start over shares, up to the optimal partition of its codebook: the sample
// drawn over the shares (the same on every process) and the sample's stage on every process, or,
// when the sample is empty or holds too few distinct vectors, the plain spread draw on the whole
// set.  The greedy draw on the whole set is not made over shares: that case ends the run.
void StartSampledOverShares(const ShareOfRun& share, const Codebook& trainingSet,
                            Codebook& codebook, Partitioning& partitioning, bool greedy) {
  const ProcessGroup& group = *share.Group;
  const int64_t total = share.Records.Total;
  const int32_t size = SpreadSampleSize(static_cast<int32_t>(std::min<int64_t>(total, 2147483647)),
                                        codebook.BookSize);
  bool sampled = false;
  if (size > 0) {
    Codebook sample;
    DrawSampleOverShares(group, share.Records, trainingSet, size, sample);
    sampled =
        SpreadCodebookOnSample(sample, codebook, greedy ? SpreadDraw::kGreedy : SpreadDraw::kPlain);
    FreeCodebook(sample);
  }
  if (!sampled && greedy) {
    if (!IsLeader(&group)) WaitToBeEnded(group);
    FatalError(
        "ERROR: tovek-mpi makes the greedy start (-I3) only on a set of more than %i entries "
        "whose sample holds %i distinct vectors: use -I2 or -I1, or run tovek.\n",
        kSampleEntriesPerCode * codebook.BookSize, codebook.BookSize);
  }
  if (!sampled) GenerateSpreadCodebookOverShares(group, share.Records, trainingSet, codebook);
  GenerateOptimalPartitioningGeneral(trainingSet, codebook, partitioning, 0);
}

// The solution that the search starts from.  Without an input codebook it draws MaxBookSize
// distinct training vectors and partitions the set for them (the moves must have been begun, so
// that their count of distinct vectors is known); the codebook's method names the search.  The
// time budget ends the GLA iterations of the sampled spread starts too, and then the search after
// iteration 0; over shares their GLA iterations on the whole set follow as a trial
// (RefinesStartAsTrial).
void PrepareInitialSolution(SearchRun& run, const Codebook& trainingSet, Codebook& codebook,
                            Partitioning& partitioning, int haveInputCodebook,
                            const ShareOfRun* share) {
  const SearchSettings& settings = run.Settings;
  const int64_t setSize = share != nullptr ? share->Records.Total : trainingSet.BookSize;
  if (setSize < settings.MaxBookSize) {
    ErrorMessage("LS: Training set size (%i) < requested codebook size (%i).\n",
                 static_cast<int32_t>(setSize), settings.MaxBookSize);
  }
  if (haveInputCodebook == 0) {
    ClearString(codebook.GenerationMethod);
    const bool spread = settings.InitialCodebook == kSpreadInitial;
    const bool greedy = settings.InitialCodebook == kGreedySampledSpreadInitial;
    const bool sampled = settings.InitialCodebook == kSampledSpreadInitial || greedy;
    AddString(codebook.GenerationMethod,
              greedy    ? "Greedy sampled spread"
              : sampled ? "Sampled spread"
              : spread  ? "Spread"
                        : "Random",
              kTextFieldSize);
    codebook.BookSize = settings.MaxBookSize;
    partitioning.PartitionCount = settings.MaxBookSize;
    assert(run.Moves.DistinctCount >= settings.MaxBookSize);
    if (sampled && share != nullptr) {
      StartSampledOverShares(*share, trainingSet, codebook, partitioning, greedy);
    } else if (sampled) {
      // It leaves the optimal partition.
      const auto spent = [&run] { return StopRequestedHere(run.Settings) == StopReason::kBudget; };
      GenerateSampledSpreadCodebook(trainingSet, codebook, partitioning, spent,
                                    greedy ? SpreadDraw::kGreedy : SpreadDraw::kPlain);
      // A budget spent in the start ends the search after it, as after iteration 0.
      if (spent()) run.Settings.Iterations = 0;
    } else {
      if (share != nullptr && spread) {
        GenerateSpreadCodebookOverShares(*share->Group, share->Records, trainingSet, codebook);
      } else if (share != nullptr) {
        GenerateRandomCodebookOverShares(*share->Group, share->Records, trainingSet, codebook);
      } else if (spread) {
        GenerateSpreadCodebook(trainingSet, codebook);
      } else {
        GenerateRandomCodebook(trainingSet, codebook);
      }
      GenerateOptimalPartitioningGeneral(trainingSet, codebook, partitioning, 0);
    }
  }
  // The sums of the search over shares are the whole set's.
  if (share != nullptr) lsdetail::SumPartitionSumsOverShares(*share, partitioning);
  AddString(codebook.GenerationMethod, "+LS ", kTextFieldSize);
  AddString(codebook.GenerationMethod, "Version 0.07", kTextFieldSize);
}

// After the spread initial codebook: GLA iterations on the best solution until one moves no code
// vector (at most `iterations`), run as a trial without a swap and taken whatever its error.
void RefineToFixedPoint(lsdetail::Trial& trial, const Codebook& trainingSet,
                        lsdetail::BestSolution& best, int32_t iterations, int64_t startTime) {
  using namespace lsdetail;
  StartTrial(trial, trainingSet, best);
  SwapInTrial(trial, trainingSet, SwapDraw{false, 0, 0});
  RefineTrial(trial, trainingSet, iterations, startTime);
  AcceptTrial(trial, trainingSet, TrialError(trial, trainingSet), best);
}

// Makes the weights of the error-weighted swap from the measured best solution.
void BeginSwapWeights(SearchRun& run, const Codebook& trainingSet,
                      const lsdetail::BestSolution& best) {
  if (run.Settings.SwapMethod != kErrorWeightedSwap) return;
  lsdetail::SearchMoves& moves = run.Moves;
  CreateErrorWeights(moves.SwapWeights, trainingSet, *best.Codes, *best.Partition, best.Distance);
  moves.SwapWeightsMade = true;
}

// Brings the weights of the error-weighted swap to the best solution just accepted.
void FollowBest(lsdetail::SearchMoves& moves, const Codebook& trainingSet,
                const lsdetail::BestSolution& best) {
  if (!moves.SwapWeightsMade) return;
  FollowSolution(moves.SwapWeights, trainingSet, *best.Codes, *best.Partition, best.Distance);
}

// Iteration `iteration` of the search: a trial from the best solution, kept when it lowers the
// best error by more than the margin; prints the progress line.
void RunIteration(SearchRun& run, lsdetail::Trial& trial, const Codebook& trainingSet,
                  lsdetail::BestSolution& best, int32_t iteration, int64_t startTime) {
  using namespace lsdetail;
  const SearchSettings& settings = run.Settings;
  StartTrial(trial, trainingSet, best);
  SwapInTrial(trial, trainingSet,
              DrawSwap(run.Moves, settings.SwapMethod, trainingSet, trial.Codes));
  if (settings.QuietLevel > 4) {
    PrintMessage("Swap: ");
    PrintElapsedTime(settings.QuietLevel, startTime);
  }
  RefineTrial(trial, trainingSet, settings.GLAIterations, startTime);
  const double error = TrialError(trial, trainingSet);
  char mark = '-';
  if (best.Error - error > kAcceptanceMargin) {
    AcceptTrial(trial, trainingSet, error, best);
    FollowBest(run.Moves, trainingSet, best);
    mark = '+';
  }
  PrintProgressLine(settings, iteration, PrintableError(best.Error, trial.Codes),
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

namespace {

// The state of the moves that a trial's draws leave behind: the random generator and the tabu ring.
struct MoveState {
  int32_t First;
  int32_t Second;
  int32_t Pointer;
  int32_t Ring[kTabuSize];
};

void SaveMoves(MoveState& state) {
  getseeds2(&state.First, &state.Second);
  state.Pointer = lsdetail::Tabupointer;
  std::memcpy(state.Ring, lsdetail::Tabulist, sizeof state.Ring);
}

void RestoreMoves(const MoveState& state) {
  setrangen2(state.First, state.Second);
  lsdetail::Tabupointer = state.Pointer;
  std::memcpy(lsdetail::Tabulist, state.Ring, sizeof state.Ring);
}

// After iteration i, whose draws left `moves`: the checkpoint when it is due, and when the search
// stops on an exit request (`stopping`); a search that ends on its time budget ends as usual.
void CheckpointAfter(const SearchRun& run, Checkpoint* checkpoint, int32_t i,
                     const MoveState& moves, const lsdetail::BestSolution& best, bool stopping,
                     int64_t startTime) {
  if (!CheckpointOn(checkpoint)) return;
  // Over shares the leader's clock decides, so that every process takes part in the same writes.
  const ProcessGroup* group = run.Moves.Share != nullptr ? run.Moves.Share->Group : nullptr;
  unsigned char due = stopping || CheckpointDue(checkpoint) ? 1 : 0;
  if (group != nullptr) group->Broadcast(&due, 1);
  if (due == 0) return;
  const std::chrono::duration<double> spent =
      std::chrono::steady_clock::now() - run.Settings.BudgetStart;
  SearchProgress progress{i,  moves.First, moves.Second,  moves.Pointer,
                          {}, best.Error,  spent.count(), platform::WallClockSeconds() - startTime};
  std::memcpy(progress.Tabu, moves.Ring, sizeof progress.Tabu);
  WriteSearchCheckpoint(*checkpoint, progress, *best.Codes, *best.Partition, group);
  checkpoint->Stopped = stopping;
}

// Goes on from the checkpoint's state instead of the start; returns the first iteration to run.
int32_t ResumeFromCheckpoint(SearchRun& run, Checkpoint& checkpoint, const Codebook& trainingSet,
                             lsdetail::BestSolution& best, int64_t& startTime) {
  SearchProgress progress{};
  ReadSearchCheckpoint(checkpoint, progress, *best.Codes, *best.Partition,
                       run.Moves.Share != nullptr ? run.Moves.Share->Group : nullptr);
  MoveState moves{progress.RandomFirst, progress.RandomSecond, progress.TabuPointer, {}};
  std::memcpy(moves.Ring, progress.Tabu, sizeof moves.Ring);
  RestoreMoves(moves);
  best.Error = progress.Error;
  lsdetail::RemeasureBest(trainingSet, best);
  FollowBest(run.Moves, trainingSet, best);
  SearchSettings& settings = run.Settings;
  settings.BudgetStart -= std::chrono::duration_cast<std::chrono::steady_clock::duration>(
      std::chrono::duration<double>(progress.SecondsSpent));
  if (settings.Progress != nullptr) settings.Progress->BudgetStart = settings.BudgetStart;
  startTime -= progress.WallSeconds;
  PrintResumed(checkpoint, progress.Iteration);
  return progress.Iteration + 1;
}

bool HasNames(const Codebook& codebook) {
  for (int32_t i = 0; i < codebook.BookSize; ++i) {
    if (codebook.Book[i].Name != nullptr) return true;
  }
  return false;
}

// How many trial workers run at once, and so how many trial records there are.  Every trial that
// prints (quiet level 5 and above) runs alone, in order, as do the plain trials and those of named
// vectors (see RunsOnWorkers).  Without swaps every trial from one best solution is the same, so
// one at a time suffices.  Otherwise one per thread: a trial's records hold only what it changed.
int32_t ChooseWorkers(const SearchRun& run, const lsdetail::Trial& trial,
                      const Codebook& trainingSet, const Codebook& codebook) {
  const SearchSettings& settings = run.Settings;
  if (settings.QuietLevel > 4 || !lsdetail::RunsOnWorkers(trial)) return 1;
  if (HasNames(trainingSet) || HasNames(codebook)) return 1;
  if (run.Hooks.Width > 0) return std::min(run.Hooks.Width, platform::kMaxWorkerThreads);
  const bool swaps = settings.SwapMethod == kRandomSwap || settings.SwapMethod == kTabuSwap ||
                     settings.SwapMethod == kErrorWeightedSwap;
  return swaps ? std::max(1, platform::WorkerThreads()) : 1;
}

// How many threads the partition steps of the trials use while they run one at a time on the
// calling thread (see kSpreadTrialVectors): more than one only for fast trials with swaps, on
// large sets or when a test forces it.
int32_t ChooseTrialThreads(const SearchRun& run, const lsdetail::Trial& trial,
                           const Codebook& trainingSet, const Codebook& codebook) {
  const SearchSettings& settings = run.Settings;
  if (!lsdetail::RunsOnWorkers(trial) || HasNames(trainingSet) || HasNames(codebook)) return 1;
  if (platform::WorkerThreads() <= 1 || settings.QuietLevel > 4) return 1;
  if (run.Hooks.TrialThreads > 0) return run.Hooks.TrialThreads;
  const bool swaps = settings.SwapMethod == kRandomSwap || settings.SwapMethod == kTabuSwap ||
                     settings.SwapMethod == kErrorWeightedSwap;
  if (!swaps || trainingSet.BookSize < lsdetail::kSpreadTrialVectors) return 1;
  return platform::WorkerThreads();
}

// The state of a worker's trial record.
enum class RecordState : int32_t { kFree, kRunning, kDone };

// A worker's trial record and the trial it holds.
struct TrialRecord {
  lsdetail::Trial Trial;
  RecordState State;
  int32_t Iteration;        // the iteration of its trial
  uint64_t Generation;      // the generation in which its swap was drawn
  double Error;             // its trial's error, once done
  MoveState Moves;          // the moves as its swap's draws left them
  lsdetail::SwapDraw Draw;  // its swap
  bool Overflowed;          // its trial changed more than its records hold: to be run again
};

// The pipelined search: each worker draws the swap of the next iteration, in order and from the
// best solution as it then is, into its own record and runs the trial; the calling thread takes the
// finished trials in order, as a one-thread run takes them, and decides.  When it keeps a trial,
// the trials after it were drawn from a best solution that is no longer the best: the generation
// number grows, which gives them up, and the draws resume from the kept trial's moves and the new
// best.  A worker whose trial is done waits until the calling thread has taken it.
//
// Draws run at most Window iterations ahead of the one being taken: a window that the rate of kept
// trials sets, so that early in a search, where many are kept, fewer trials are run only to be
// given up (they hold memory bandwidth that the others need).  The window changes no result.
//
// Lock holds over the records' states, the counters and the draws (the random generator, the tabu
// ring, the weights of the error-weighted swap and the best codebook they read); BestLock is held
// shared while a trial runs (it reads the best solution through its changes from start to end)
// and exclusively, with Lock, while the best solution changes.  The calling thread gives up the
// running trials (Generation) before it waits for BestLock, and only it changes the best
// solution, so it reads it freely.
//
// A worker's trial that changes more training vectors than its records hold stops, marked
// Overflowed; the calling thread enlarges the records and runs it again when it takes it.
struct Pipeline {
  TrialRecord* Records;  // one per worker
  int32_t Workers;
  std::mutex Lock;
  std::condition_variable Finished;  // a trial is done
  // Per worker: its record was freed, or Next, Window or Stop changed.  Each wakes only the
  // workers that may go on, since every wake costs the calling thread a turn at the lock.
  std::condition_variable* Work;
  std::shared_mutex BestLock;
  std::atomic<uint64_t> Generation;
  int32_t Next;    // the iteration whose swap is drawn next
  int32_t Last;    // the last iteration of the search
  int32_t Taking;  // the iteration that the calling thread takes next
  int32_t Window;
  bool Stop;
};

// The iterations of the recent rate of kept trials, and the window it sets: about kWindowReach
// kept trials' worth of iterations, from 2 to the workers.
constexpr int32_t kRateSpan = 64;
constexpr int32_t kWindowReach = 2;

int32_t WindowFor(int32_t keptOfSpan, int32_t workers) {
  const int32_t window = kWindowReach * kRateSpan / std::max(keptOfSpan, 1);
  return std::clamp(window, std::min(2, workers), workers);
}

TrialRecord* DoneRecord(Pipeline& p, int32_t iteration) {
  for (int32_t r = 0; r < p.Workers; ++r) {
    TrialRecord& record = p.Records[r];
    if (record.State == RecordState::kDone && record.Iteration == iteration) return &record;
  }
  return nullptr;
}

// Runs the trial of a record whose swap was drawn in `generation`; false when it was given up.
bool RunDrawnTrial(const SearchRun& run, Pipeline& p, TrialRecord& record,
                   const Codebook& trainingSet, const lsdetail::BestSolution& best,
                   const lsdetail::SwapDraw& draw, uint64_t generation, int64_t startTime) {
  using namespace lsdetail;
  const auto current = [&] { return p.Generation.load(std::memory_order_relaxed) == generation; };
  const std::shared_lock<std::shared_mutex> guard(p.BestLock);
  if (!current()) return false;
  StartTrial(record.Trial, trainingSet, best);
  const TrialCancel cancel{&p.Generation, generation};
  SwapInTrial(record.Trial, trainingSet, draw, &cancel);
  if (!current()) return false;
  RefineTrial(record.Trial, trainingSet, run.Settings.GLAIterations, startTime, &cancel);
  if (!current()) return false;
  record.Overflowed = TrialOverflowed(record.Trial);
  record.Error = record.Overflowed ? 0.0 : TrialError(record.Trial, trainingSet);
  return true;
}

// Runs the trial of a record that overflowed again on the calling thread, with records that may
// grow: the same trial, so the same result as a worker with room enough would have given.
void RerunOverflowed(const SearchRun& run, TrialRecord& record, const Codebook& trainingSet,
                     const lsdetail::BestSolution& best, int64_t startTime) {
  using namespace lsdetail;
  GrowTrialRecords(record.Trial, true);
  StartTrial(record.Trial, trainingSet, best);
  SwapInTrial(record.Trial, trainingSet, record.Draw);
  RefineTrial(record.Trial, trainingSet, run.Settings.GLAIterations, startTime);
  record.Error = TrialError(record.Trial, trainingSet);
  GrowTrialRecords(record.Trial, false);
  record.Overflowed = false;
}

// The loop of worker `worker`: while the search runs, draws the next iteration's swap into its
// record and runs the trial.
void RunWorker(SearchRun& run, Pipeline& p, int32_t worker, const Codebook& trainingSet,
               const lsdetail::BestSolution& best, int64_t startTime) {
  TrialRecord& record = p.Records[worker];
  std::unique_lock<std::mutex> lock(p.Lock);
  for (;;) {
    p.Work[worker].wait(lock, [&] {
      return p.Stop || (record.State == RecordState::kFree && p.Next <= p.Last &&
                        p.Next < p.Taking + p.Window);
    });
    if (p.Stop) return;
    record.Iteration = p.Next++;
    record.Generation = p.Generation.load(std::memory_order_relaxed);
    record.State = RecordState::kRunning;
    const lsdetail::SwapDraw draw =
        lsdetail::DrawSwap(run.Moves, run.Settings.SwapMethod, trainingSet, *best.Codes);
    record.Draw = draw;
    SaveMoves(record.Moves);
    const uint64_t generation = record.Generation;
    lock.unlock();
    const bool finished =
        RunDrawnTrial(run, p, record, trainingSet, best, draw, generation, startTime);
    lock.lock();
    if (finished && p.Generation.load(std::memory_order_relaxed) == generation) {
      record.State = RecordState::kDone;
      if (record.Iteration == p.Taking) p.Finished.notify_one();
    } else {
      record.State = RecordState::kFree;
    }
  }
}

// The calling thread's part: iterations 1 .. p.Last in order, each the trial a worker ran for it.
// Returns -2 when an exit request came after one, else 0.
int RunConsumer(SearchRun& run, Pipeline& p, const Codebook& trainingSet,
                lsdetail::BestSolution& best, int64_t startTime, double* bestError, int32_t first,
                Checkpoint* checkpoint) {
  using namespace lsdetail;
  bool recent[kRateSpan] = {};
  int32_t keptOfSpan = 0;
  int result = 0;
  for (int32_t i = first; i <= p.Last; ++i) {
    std::unique_lock<std::mutex> lock(p.Lock);
    TrialRecord* record = nullptr;
    p.Finished.wait(lock, [&] { return (record = DoneRecord(p, i)) != nullptr; });
    if (record->Overflowed) {
      // The record stays done (its worker waits) while its trial runs here; the best solution
      // does not change meanwhile.
      lock.unlock();
      RerunOverflowed(run, *record, trainingSet, best, startTime);
      lock.lock();
    }
    const double error = record->Error;
    const MoveState moves = record->Moves;  // as one thread has them after iteration i
    const bool kept = best.Error - error > kAcceptanceMargin;
    if (kept) {
      // The running trials read the best solution: given up first, they let go of it soon.
      p.Generation.fetch_add(1, std::memory_order_relaxed);
      const std::unique_lock<std::shared_mutex> guard(p.BestLock);
      AcceptTrial(record->Trial, trainingSet, error, best);
      FollowBest(run.Moves, trainingSet, best);
      RestoreMoves(record->Moves);
      p.Next = i + 1;
      // The finished trials after this one were drawn from the old best.
      for (int32_t r = 0; r < p.Workers; ++r) {
        if (p.Records[r].State == RecordState::kDone) p.Records[r].State = RecordState::kFree;
      }
    }
    record->State = RecordState::kFree;
    keptOfSpan += static_cast<int32_t>(kept) - static_cast<int32_t>(recent[i % kRateSpan]);
    recent[i % kRateSpan] = kept;
    const int32_t window = WindowFor(keptOfSpan, p.Workers);
    const bool wider = window > p.Window;
    p.Window = window;
    p.Taking = i + 1;
    lock.unlock();
    // Taking one trial frees its record and lets one more be drawn: its worker draws it.  A kept
    // trial or a wider window lets more be drawn.
    if (kept || wider) {
      for (int32_t w = 0; w < p.Workers; ++w) p.Work[w].notify_one();
    } else {
      p.Work[record - p.Records].notify_one();
    }
    PrintProgressLine(run.Settings, i, PrintableError(best.Error, *best.Codes),
                      PrintableError(error, *best.Codes), kept ? '+' : '-', startTime);
    *bestError = best.Error;
    const StopReason stop = StopRequested(run);
    CheckpointAfter(run, checkpoint, i, moves, best, stop == StopReason::kRequest, startTime);
    if (stop != StopReason::kNone) {
      result = -2;
      break;
    }
  }
  {
    const std::lock_guard<std::mutex> guard(p.Lock);
    p.Stop = true;
    p.Generation.fetch_add(1, std::memory_order_relaxed);
  }
  for (int32_t w = 0; w < p.Workers; ++w) p.Work[w].notify_one();
  return result;
}

// How much the trials side by side cost beyond the one-thread trial that each of them is, from
// the measures of the large sets (at 10^6 vectors of dimension 16, K 256, where a kept trial in
// four to five: 38 ms an iteration against 7.4 ms by the bare model): the trials that a kept one
// gives up, the re-runs of those that outgrow their records and the memory bandwidth that they
// share.
constexpr double kSpeculationCost = 5.0;

// Seconds on the steady clock (the search's own clock may be a test's).
double SteadySeconds() {
  return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

// The iterations from *next on, one after another on the calling thread, in `trial`.  Returns -2
// when an exit request came after one, else 0.  With `workers` above 1, it also returns 0 once
// fewer than one in kHandOverRate of the last kRateSpan trials were kept, with *next the
// iteration that the workers take over from (past the last one when all were run).  With
// `measured` as well, the trials' partition steps being spread, the hand-over waits until the
// trial workers are likely to be faster by the measured costs: once per span of trials, one trial
// runs on the calling thread alone (the same results), and the workers take over when that
// trial's time, times the rate of kept trials (each kept one gives up the others; at least one
// in `workers`) and kSpeculationCost, is below the mean time of the recent spread trials.
int RunInOrder(SearchRun& run, lsdetail::Trial& trial, const Codebook& trainingSet,
               lsdetail::BestSolution& best, int64_t startTime, double* bestError, int32_t workers,
               bool measured, int32_t* next, Checkpoint* checkpoint) {
  bool recent[kRateSpan] = {};
  int32_t keptOfSpan = 0;
  int32_t done = 0;
  double spreadSeconds = 0;  // the spread trials since the last one-thread trial
  int32_t spreadTrials = 0;
  double aloneSeconds = 0;  // the last one-thread trial (0: none yet)
  int32_t sinceAlone = 0;
  const int32_t threads = lsdetail::TrialStepThreads(trial);
  for (int32_t i = *next; i <= run.Settings.Iterations; ++i) {
    const double before = best.Error;
    const bool low =
        workers > 1 && done + 1 >= kRateSpan && keptOfSpan * lsdetail::kHandOverRate < kRateSpan;
    const bool alone = measured && low && threads > 1 && sinceAlone >= kRateSpan;
    if (alone) lsdetail::SetTrialStepThreads(trial, 1);
    const double start = SteadySeconds();
    RunIteration(run, trial, trainingSet, best, i, startTime);
    const double seconds = SteadySeconds() - start;
    if (alone) {
      lsdetail::SetTrialStepThreads(trial, threads);
      aloneSeconds = seconds;
      sinceAlone = 0;
      spreadSeconds = 0;
      spreadTrials = 0;
    } else {
      ++sinceAlone;
      spreadSeconds += seconds;
      ++spreadTrials;
    }
    *bestError = best.Error;
    *next = i + 1;
    const StopReason stop = StopRequested(run);
    MoveState moves{};
    if (CheckpointOn(checkpoint)) SaveMoves(moves);
    CheckpointAfter(run, checkpoint, i, moves, best, stop == StopReason::kRequest, startTime);
    if (stop != StopReason::kNone) return -2;
    const bool kept = best.Error != before;
    keptOfSpan += static_cast<int32_t>(kept) - static_cast<int32_t>(recent[i % kRateSpan]);
    recent[i % kRateSpan] = kept;
    if (workers > 1 && ++done >= kRateSpan && keptOfSpan * lsdetail::kHandOverRate < kRateSpan) {
      if (!measured || threads <= 1) return 0;
      if (aloneSeconds > 0 && spreadTrials > 0) {
        const double rate = std::max(static_cast<double>(keptOfSpan) / kRateSpan, 1.0 / workers);
        if (aloneSeconds * rate * kSpeculationCost < spreadSeconds / spreadTrials) return 0;
      }
    }
  }
  return 0;
}

}  // namespace

int IterateByLocalSearch(const Codebook& trainingSet, Codebook& codebook,
                         Partitioning& partitioning, int haveInputCodebook, double* bestError,
                         Checkpoint* checkpoint, const ProcessGroup* group,
                         const ShareOfRun* share) {
  return RunLocalSearch(Stored, trainingSet, codebook, partitioning, haveInputCodebook, bestError,
                        checkpoint, group, share);
}

int RunLocalSearch(const SearchSettings& settings, const Codebook& trainingSet, Codebook& codebook,
                   Partitioning& partitioning, int haveInputCodebook, double* bestError,
                   Checkpoint* checkpoint, const ProcessGroup* group, const ShareOfRun* share) {
  using namespace lsdetail;
  if (share != nullptr) group = share->Group;
  SearchRun run;
  run.Settings = settings;
  if (settings.IterationLimit > 0) run.Settings.Iterations = settings.IterationLimit;
  run.Hooks = Hooks;
  run.Group = group;
  const SearchSettings& s = run.Settings;
  BeginExitRequestWatch();
  BeginWatchers(s);
  initrandom(s.Seed);
  // Every process of a group draws from the leader's generator (a seed of 0 is the clock's).
  if (group != nullptr) {
    int32_t words[2] = {0, 0};
    getseeds2(&words[0], &words[1]);
    group->Broadcast(words, sizeof words);
    setrangen2(words[0], words[1]);
  }
  int64_t startTime = platform::WallClockSeconds();
  const int32_t capacity = TrialCapacity(s, codebook, haveInputCodebook);
  // The fast trials give the very results of the plain ones (the plain form is kept for tests);
  // only the fast ones run over shares.
  const TrialKind kind =
      PlainTrialsInUse() && share == nullptr ? TrialKind::kPlain : TrialKind::kFast;
  Trial first;
  CreateTrial(first, kind, trainingSet, capacity);
  first.QuietLevel = s.QuietLevel;
  TrialShare trialShare{};
  if (share != nullptr) {
    CreateTrialShare(trialShare, *share, trainingSet, capacity);
    RunTrialOverShares(first, &trialShare);
  }
  BeginMoves(run.Moves, trainingSet, capacity, s.QuietLevel, share);
  PrepareInitialSolution(run, trainingSet, codebook, partitioning, haveInputCodebook, share);

  BestSolution best{&codebook, &partitioning, nullptr, 0.0};
  MeasureBest(first, trainingSet, best);
  const int32_t trialThreads = ChooseTrialThreads(run, first, trainingSet, codebook);
  SpreadTrialSteps(first, trainingSet, trialThreads);
  Last.TrialThreads = std::max(trialThreads, 1);
  // A forced count of trial threads keeps the trials on them to the end, unless asked to hand over.
  // Over shares every trial is collective: one at a time, on every thread of each process.
  const bool handOver =
      share == nullptr && trialThreads > 1 && (run.Hooks.TrialThreads == 0 || run.Hooks.HandOver);
  // A resumed search replaces the refined start by its checkpoint's state.
  const bool resuming = checkpoint != nullptr && checkpoint->Resuming;
  if (RefinesStartAsTrial(s, haveInputCodebook, share) && !resuming) {
    constexpr int32_t kUnbounded = 2147483647;
    if (s.InitialCodebook == kSpreadInitial) {
      RefineToFixedPoint(first, trainingSet, best, kUnbounded, startTime);
    } else {
      // The sampled starts print no line for their GLA iterations, in one process or over shares.
      first.QuietLevel = std::min(s.QuietLevel, 4);
      RefineToFixedPoint(first, trainingSet, best, kStartGLAIterations, startTime);
      first.QuietLevel = s.QuietLevel;
    }
  }
  BeginSwapWeights(run, trainingSet, best);
  const int32_t firstIteration =
      resuming ? ResumeFromCheckpoint(run, *checkpoint, trainingSet, best, startTime) : 1;
  *bestError = best.Error;

  Pipeline p;
  p.Workers = share != nullptr || (trialThreads > 1 && !handOver)
                  ? 1
                  : ChooseWorkers(run, first, trainingSet, codebook);
  Last.Width = p.Workers;
  p.Records = allocatearray<TrialRecord>(p.Workers, "ls", __LINE__);
  for (int32_t r = 0; r < p.Workers; ++r) {
    p.Records[r] = TrialRecord{};
    p.Records[r].State = RecordState::kFree;
  }
  p.Records[0].Trial = first;
  // The other workers' records are made when they start, after the trials one at a time (whose
  // chunks' records are released by then).
  int32_t records = 1;
  const std::unique_ptr<std::condition_variable[]> work(
      new std::condition_variable[static_cast<std::size_t>(p.Workers)]);
  p.Work = work.get();
  p.Generation.store(0, std::memory_order_relaxed);
  p.Next = firstIteration;
  p.Last = s.Iterations;
  p.Taking = firstIteration;
  p.Window = WindowFor(0, p.Workers);
  p.Stop = false;

  const double shown = PrintableError(best.Error, codebook);
  if (!resuming) PrintProgressLine(s, 0, shown, shown, '-', startTime);
  int result = 0;
  int32_t next = firstIteration;
  Last.HandedOverAt = 0;
  if (p.Workers == 1) {
    result = RunInOrder(run, p.Records[0].Trial, trainingSet, best, startTime, bestError, 1, false,
                        &next, checkpoint);
  } else {
    // On a large set the trials first run one at a time on every thread, while many are kept.
    if (handOver) {
      result = RunInOrder(run, p.Records[0].Trial, trainingSet, best, startTime, bestError,
                          p.Workers, run.Hooks.TrialThreads == 0, &next, checkpoint);
      SpreadTrialSteps(p.Records[0].Trial, trainingSet, 1);
    }
    // On the workers the records may not grow: the first one gives back what the trials on the
    // calling thread made it take.
    ShrinkTrialRecords(p.Records[0].Trial, WorkerTrialRoom(trainingSet));
    if (result == 0 && next <= p.Last) {
      for (; records < p.Workers; ++records) {
        CreateTrial(p.Records[records].Trial, kind, trainingSet, capacity);
        p.Records[records].Trial.QuietLevel = s.QuietLevel;
        MeasureLike(p.Records[records].Trial, p.Records[0].Trial);
      }
    }
    for (int32_t r = 0; r < records; ++r) GrowTrialRecords(p.Records[r].Trial, false);
    p.Next = next;
    p.Taking = next;
    Last.HandedOverAt = handOver && result == 0 && next <= p.Last ? next : 0;
    if (result == 0 && next <= p.Last) {
      platform::RunAlongside(
          p.Workers,
          [&](int32_t worker) { RunWorker(run, p, worker, trainingSet, best, startTime); },
          [&](int32_t started) {
            // The workers that started serve the search (the records of the others stay unused);
            // without any the trials run in order here.
            if (started > 0) {
              result =
                  RunConsumer(run, p, trainingSet, best, startTime, bestError, next, checkpoint);
            } else {
              GrowTrialRecords(p.Records[0].Trial, true);
              result = RunInOrder(run, p.Records[0].Trial, trainingSet, best, startTime, bestError,
                                  1, false, &next, checkpoint);
            }
          });
    }
  }
  SetFinalFrequencies(codebook, partitioning);
  ClearTerminalLine();
  std::printf("%9.4f  ", PrintableError(best.Error, codebook));
  PrintElapsedTime(s.QuietLevel, startTime);
  std::fflush(stdout);

  FreeBestSolution(best);
  for (int32_t r = 0; r < records; ++r) FreeTrial(p.Records[r].Trial);
  deallocate(p.Records);
  if (share != nullptr) FreeTrialShare(trialShare);
  EndMoves(run.Moves);
  EndExitRequestWatch();
  return result;
}

// Local search: improves a codebook for a training set by repeated trials.  Each trial copies the
// best solution, replaces one code vector by a training vector (a swap), repairs the partition
// locally, refines the trial by a few fast GLA iterations and is accepted only if its average error
// is lower than the best error by more than 2^-23.
#pragma once

#include <chrono>
#include <cstdint>

#include "cb.h"
#include "cbdraw.h"
#include "cbweight.h"
#include "checkpoint.h"
#include "sharedraw.h"

struct ProgressLine;
struct ProcessGroup;
struct ConvergenceTrace;
struct ShareOfRun;

// Swapping methods.
inline constexpr int kNoSwap = 0;
inline constexpr int kRandomSwap = 1;
inline constexpr int kDeterministicSwap = 2;  // defined by no rule: makes no swap, as kNoSwap
inline constexpr int kTabuSwap = 3;
// As the random swap, but the new training vector is drawn in proportion to its frequency times
// its squared distance to its code vector in the best solution.
inline constexpr int kErrorWeightedSwap = 4;

// Initial codebooks drawn by the search.
inline constexpr int kRandomInitial = 0;  // distinct training vectors in proportion to frequency
// The spread draw of GenerateSpreadCodebook (cbweight.h), then GLA iterations to the fixed point
// before the first swap.
inline constexpr int kSpreadInitial = 1;
// The fast start for large sets: the spread draw on a sample of the training set refined by GLA
// on the sample, then GLA iterations on the whole set to the fixed point with their partition
// steps on every thread (GenerateSampledSpreadCodebook, cbweight.h), before the first swap; a
// time budget (SetLSRunLimits) ends those iterations too.  Over shares the sample is drawn over
// them (DrawSampleOverShares, sharedraw.h) and the whole-set iterations run as a trial; without a
// sample (a set of at most 256 x K entries) the spread draw is made over the shares.
inline constexpr int kSampledSpreadInitial = 2;
// As kSampledSpreadInitial with the greedy spread draw on the sample
// (GenerateGreedySpreadCodebook, cbweight.h): each code vector the best of 2 + floor(ln K)
// candidates.  Over shares only from a sample: without one the run ends with a message.
inline constexpr int kGreedySampledSpreadInitial = 3;

// The settings of one search: what the setters below store for the following searches, or what a
// caller gives RunLocalSearch for one run.  The defaults are those of a program that sets nothing.
struct SearchSettings {
  int32_t QuietLevel = 2;
  int32_t SwapMethod = kRandomSwap;
  int32_t GLAIterations = 2;
  int32_t Iterations = 100;
  int32_t MinBookSize = 256;
  int32_t MaxBookSize = 256;
  int32_t ErrorFunction = 0;
  int32_t DistanceType = 0;
  int32_t Seed = 0;  // 0: seeded from the clock and the process id
  // The run limits (see SetLSRunLimits) and when they were given.
  int32_t IterationLimit = 0;
  double SecondsLimit = 0.0;
  std::chrono::steady_clock::time_point BudgetStart{};
  // The watchers (see SetLSProgress, SetLSTrace), owned by the caller; null: none.
  ProgressLine* Progress = nullptr;
  ConvergenceTrace* Trace = nullptr;
  int32_t InitialCodebook = kRandomInitial;
};

// Sets the parameters of `settings` as SetLSParameters stores them.
void SetSearchParameters(SearchSettings& settings, int quietLevel, int swapMethod,
                         int glaIterations, int iterations, int minBookSize, int maxBookSize,
                         int errorFunction);
// Sets the limits of `settings` as SetLSRunLimits stores them; the time budget counts from now.
void SetSearchRunLimits(SearchSettings& settings, int32_t iterations, double seconds);

// Stores the settings of the search; the error function is checked with DistType, which ends the
// program for an unknown number.  Must be called before IterateByLocalSearch.
void SetLSParameters(int quietLevel, int swapMethod, int glaIterations, int iterations,
                     int minBookSize, int maxBookSize, int errorFunction);

// Fixes the seed of the random numbers for the following searches, so that a run can be repeated
// exactly; 0 (the default) seeds every search from the clock and the process id.
void SetLSSeed(int32_t seed);

// Limits of the following searches that the settings do not give: `iterations` above 0 replaces
// their number of iterations (so that it may pass the settings' range), and `seconds` above 0
// stops a search after the iteration in which that much time has passed since this call (a
// command gives its limits when it starts, so that its budget counts from there), as the Esc key
// does (IterateByLocalSearch returns -2 with the best solution).  0 and 0, the default, leave the
// settings alone.
void SetLSRunLimits(int32_t iterations, double seconds);

// Watchers of the following searches, owned by the caller (null: none): the progress line on a
// terminal, begun by the caller (BeginProgressLine; the search sets its limits), and the
// convergence record, begun by the search.  Both see iteration 0 (the initial solution) and every
// iteration after it with the best error as the iteration lines print it.
void SetLSProgress(ProgressLine* progress);
void SetLSTrace(ConvergenceTrace* trace);

// The initial codebook that the following searches draw when none is given: kRandomInitial (the
// default), kSpreadInitial, kSampledSpreadInitial or kGreedySampledSpreadInitial.
void SetLSInitialCodebook(int32_t method);

// Runs one whole search.  With haveInputCodebook not 0, codebook and partitioning hold an initial
// codebook of any size and its optimal partitioning, and the codebook keeps that size; with 0,
// the codebook was created with maxBookSize entries and the search draws distinct training
// vectors for it (the training set must hold at least that many distinct vectors of positive
// frequency).  On return they hold the best solution and *bestError its average error; each code
// vector's Freq is the total frequency of its partition, and the codebook's TotalFreq their sum.
// Returns 0 after all iterations, -2 when the search was stopped early by the Esc key or an
// interrupt (Ctrl-C), after the iteration in progress.
//
// With a checkpoint that is on (checkpoint.h), the state after an iteration, as the search on one
// thread has it (lscheckpoint.h), is written whenever the interval has passed and when the search
// stops on a request (checkpoint->Stopped is then set); a checkpoint that was read (Resuming)
// makes the search go on from its state after the usual start, printing the lines of the
// iterations after it, so that the result is that of the search without the break.
//
// With a group (procgroup.h), every process of it runs the same search on the same whole training
// set: the generator starts from the leader's state and a stop request that reaches any process
// stops every process after the same iteration, so all of them end with the same solution.
//
// With a share (glashare.h; its group then replaces `group`), trainingSet is this process's share
// of the whole set (TotalFreq the whole set's) and partitioning a partitioning of it; an input
// codebook is the same on every process, with the share's optimal partitioning (its own sums).
// Every process runs each trial on its share and the draws, sums and errors are combined (see
// lsshare.h, sharedraw.h): the codebook, *bestError and the printed lines are those of the search
// over the whole set in one process, on every process, and partitioning maps the share as that
// search's final partitioning maps it.  The trials run one at a time (their partition steps on
// the threads of each process).  A checkpoint over shares is written by the leader with every
// process's state and resumed by each process from its own (lscheckpoint.h); every process must
// have begun it.
int IterateByLocalSearch(const Codebook& trainingSet, Codebook& codebook,
                         Partitioning& partitioning, int haveInputCodebook, double* bestError,
                         Checkpoint* checkpoint = nullptr, const ProcessGroup* group = nullptr,
                         const ShareOfRun* share = nullptr);

// The same search with the settings of one run, `settings`, in place of the stored ones, which
// stay as they are (the hooks for tests below still apply).
int RunLocalSearch(const SearchSettings& settings, const Codebook& trainingSet, Codebook& codebook,
                   Partitioning& partitioning, int haveInputCodebook, double* bestError,
                   Checkpoint* checkpoint = nullptr, const ProcessGroup* group = nullptr,
                   const ShareOfRun* share = nullptr);

// The building blocks of the search, visible so that they can be tested on their own.
namespace lsdetail {

// The tabu ring of the tabu swap: the ten most recently replaced code-vector indices; the entry at
// Tabupointer is the oldest and is overwritten next.  It belongs to the moves of the search in
// progress (SearchMoves); null outside a search.
extern int32_t* Tabulist;
extern int32_t Tabupointer;

// The moves of one search, which every swap draws from: the tabu ring, the table of running
// frequency sums, the distinct training vectors of positive frequency (so that a swap can tell
// cheaply whether any training vector is missing from the codebook) and the weights of the
// error-weighted swap.  Owned by the search; BeginMoves makes them and EndMoves releases them.
struct SearchMoves {
  int32_t* Ring = nullptr;  // the tabu ring (Tabulist while the moves are begun)
  int32_t QuietLevel = 0;   // the tabu swap prints the ring at 5 and above
  // Distinct training vectors of positive frequency.  When there are no more of them than the
  // codebook holds, Representatives lists one entry index of each.
  int32_t DistinctCount = 0;
  int32_t* Representatives = nullptr;
  DrawTable Draws{};  // the running frequency sums of the training set
  // Over shares (null: the whole set in this process): the run, the draws over the shares and,
  // while they are listed, the distinct vectors themselves, since their entries lie elsewhere.
  const ShareOfRun* Share = nullptr;
  DrawShare ShareDraws{};
  int32_t* DistinctVectors = nullptr;
  // The weights of the error-weighted swap, of the best solution: made once the initial solution
  // is measured and brought up to date whenever a trial is accepted.  Unused by the other swaps.
  ErrorWeights SwapWeights{};
  bool SwapWeightsMade = false;
};

// Begins the moves of a search: the tabu ring (all entries 0, pointer 0; Tabulist points at it),
// the draw table, and the count of distinct training vectors for a codebook of the given capacity;
// the tabu swap prints at `quietLevel`.  Over a share (null: the whole set), the draws and the
// count run over every share (collective).  EndMoves releases them (and the swap weights).
void BeginMoves(SearchMoves& moves, const Codebook& trainingSet, int32_t maxBookSize,
                int32_t quietLevel, const ShareOfRun* share = nullptr);
void EndMoves(SearchMoves& moves);

// Replaces the code vector at a random index by a training vector that equals no code vector, and
// repairs the partition around it (the plain repair).  When no training vector differs from every
// code vector, makes no change (and draws nothing).
void MakeRandomSwap(SearchMoves& moves, const Codebook& trainingSet, Codebook& codebook,
                    Partitioning& partitioning);

// The same, but the index is never one of the tabu entries of the ring: all ten for 11 or more
// code vectors, the newest BookSize - 1 for fewer.  The index enters the ring before the trial is
// judged; at the moves' quiet level 5 and above the ring is printed.
void MakeTabuSwap(SearchMoves& moves, const Codebook& trainingSet, Codebook& codebook,
                  Partitioning& partitioning);

// Room for the refill of empty partitions (FillEmptyPartitions), so that a centroid step need
// not allocate: both hold at least one entry more than the codebook has code vectors.
struct TrialShare;
struct RefillScratch {
  int32_t* Candidates;
  __int128* Weights;
  // The shares of a search over shares (lsshare.h), whose refill runs over all of them; null for
  // a search in one process.
  TrialShare* Share = nullptr;
};

// The centroid step of a GLA iteration: copies the codebook into previousCodebook, moves every
// code vector to its partition's centroid, refills the empty partitions (in `scratch` when given,
// else in blocks of its own), and flags the code vectors that moved (CodeVectorChanged) and lists
// them in increasing order (ChangedCodeVectors).  Returns how many moved.
int32_t CentroidStep(const Codebook& trainingSet, Codebook& previousCodebook, Codebook& codebook,
                     Partitioning& partitioning, int32_t* CodeVectorChanged,
                     int32_t* ChangedCodeVectors, const RefillScratch* scratch = nullptr);

// At most maxIterations GLA iterations (centroid step, then nearest-code partition), in which a
// training vector whose code vector did not move is compared only with the code vectors that
// moved.  Stops early after an iteration in which no code vector moved.  The two bookkeeping
// arrays and the previous codebook have room for the codebook's size; each iteration prints a
// line at quiet level 5 and above.  This is the plain form; the fast trials (lstrial.h) give the
// same results.
void IterateByGLA(const Codebook& trainingSet, Codebook& previousCodebook, Codebook& codebook,
                  Partitioning& partitioning, int32_t* CodeVectorChanged,
                  int32_t* ChangedCodeVectors, int maxIterations, int64_t startTime,
                  int32_t quietLevel);

// Speculative trials: a search may run several trials at once from the same best solution, each
// with the draws that the one-thread search would give it, and take them in order up to the first
// one kept; the random state and the tabu ring then resume as after that trial's draws, so the
// results and the printed lines (elapsed times aside) are those of one trial at a time.  There is
// one trial worker (a thread of its own with its own trial records) per thread asked for, capped
// so that the extra workers' records take no more memory than the rest of the search (or 64 MiB
// when that is more); the workers draw the next trials as they become free, at most a window set
// by the recent rate of kept trials ahead of the one taken next.  There is one worker at quiet
// level 5 and above (the trials print), for the plain trials, for named vectors (their copies
// allocate) and without swaps. Makes the following searches run `width` trial workers where they
// may speculate at all, even beyond the thread count and without swaps (0: the search's own
// choice).  For tests.
void ForceSpeculationWidthForTesting(int32_t width);
// The number of trial workers of the last search.
int32_t SpeculationWidthInUse();

// Threads inside trials: on a large training set (kSpreadTrialVectors or more) and more than one
// thread, a search starts with one trial at a time, its partition steps spread over every thread
// (SpreadTrialSteps), while many trials are kept, and hands the search over to the trial workers
// once fewer than one in kHandOverRate of the recent trials were kept (where side-by-side trials
// are seldom given up).  The results are the same either way.
inline constexpr int32_t kSpreadTrialVectors = 65536;
inline constexpr int32_t kHandOverRate = 4;
// Makes the following searches run one trial at a time with its partition steps spread over
// `threads` worker threads, on any set (0: the search's own choice); with `handOver`, they hand
// over to the trial workers as a search on a large set does.  For tests.
void ForceTrialThreadsForTesting(int32_t threads, bool handOver = false);
// The threads of every trial's partition steps in the last search (1: one thread per trial), and
// the iteration from which its trial workers took over (0: none did).
int32_t TrialThreadsInUse();
int32_t HandOverIteration();

// Makes the following searches run the plain trials (the reference for the tests).
void UsePlainTrialsForTesting(bool plain);
bool PlainTrialsInUse();

// Prints "  h:mm:ss\n", the time since startTime, when quietLevel is above 0.
void PrintElapsedTime(int32_t quietLevel, int64_t startTime);

}  // namespace lsdetail

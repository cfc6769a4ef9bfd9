// GLA engine internals, shared by the engine's source files and visible to its tests only (this
// folder is on no other target's include path): the engine's one state record (settings, distance
// kind and work counters), the counted distance, the workspace, the table of methods, and the
// pieces of each method's search.
//
// Source files: gla.cpp (state, workspace, centroid step, iteration line, the frame that runs a
// method, the table and the entry), glafull.cpp (full and local search), glawu.cpp (code-distance
// table, Wu's search), glatie.cpp (triangle-inequality elimination, plain and local), glamps.cpp
// (mean-ordered partial search, plain and local), sa.cpp (annealing noise), glashare.cpp (the seam
// of a run over shares and its entry).
#pragma once

#include <cstdint>
#include <string>

#include "cb.h"
#include "cbfile.h"
#include "checkpoint.h"
#include "chunks.h"
#include "distkernel.h"
#include "gla.h"
#include "procgroup.h"
#include "sa.h"

namespace glaengine {

// ---- The engine's state ------------------------------------------------------------------------

// The settings of SetGLAParameters.
struct EngineSettings {
  int32_t QuietLevel;
  int32_t Method;  // a method number; GLA refuses an unknown one
  int32_t UsePDS;  // 1: partial-distance stop, 0: full sums; GLA refuses another value
  int32_t UseCurrentDistance;
  int32_t SnapToTrainingVectors;
  int32_t ErrorFunction;  // error-function code of the codebook module
  int32_t Metric;         // DistType(ErrorFunction)
};

// How Distance measures: counted squared Euclidean with or without the partial-distance stop, or
// (another error function) the codebook module's uncounted VectorDistance.
enum class DistanceKind : int32_t { kPartial, kFull, kOtherMetric };

// Work counters, printed at quiet level 3 and above.  Elements, Distances and SavedByZero are
// cleared by every iteration line; the totals grow over the whole life of the program.
struct WorkCounters {
  int64_t Elements;       // elements summed by the counted distances
  int64_t Distances;      // counted distances
  int64_t ElementsTotal;  // Elements summed over the iteration lines so far
  int64_t DistancesTotal;
  int64_t NearerFreq;   // frequency of the vectors whose code vector came nearer
  int64_t SavedByZero;  // code vectors a full search skipped after a zero distance
};

// Weighted error sums are formed in 128 bits, so no training set can wrap them.
using ErrorSum = __int128;

// The seam of a run over shares (glashare.h), owned by GLAOverShares for one run: the group, the
// share, and the whole set's partition sums as they were after the last combined step.  Each
// process runs the engine on its share with the same codebook; the partitioning's sums and
// frequencies are those of the whole set after every partition step and centroid step, the map
// and the chains those of the share.  The one-process run has no seam (Engine.Share is null).
struct ShareSeam {
  const ProcessGroup* Group;
  RecordShare Records;
  int32_t Dimension;
  int32_t Partitions;
  int64_t* Base;       // per partition: Dimension sums, then the frequency
  int32_t NoiseFirst;  // the generator's state before the noisy search vectors of a step
  int32_t NoiseSecond;
  std::string Trace;  // on a process other than the leader: the trace lines of the step so far
};

// After a partition step: the sums and frequencies of every partition, the weighted error and the
// number of vectors that moved become those of the whole set, on every process; at quiet level 4
// and above the leader prints the trace lines of the other shares in rank order.
void CombineStep(ShareSeam& seam, Partitioning& partitioning, ErrorSum& error, int32_t& changed);
// A run resumed from a checkpoint: the partitioning's sums, those of the whole set after the
// checkpoint's step, become the base of the next combined step.
void ResumeBaseOfShares(ShareSeam& seam, const Partitioning& partitioning);
// The refill of empty partitions (FillEmptyPartitions) over the whole set.
void FillEmptyOverShares(ShareSeam& seam, const Codebook& share, Codebook& codebook,
                         Partitioning& partitioning);
// Around the noisy search vectors of a partition step, each drawing drawsPerVector generator
// steps: Begin puts the generator at the share's first draw, End where the whole set's end.
void BeginShareVectorNoise(ShareSeam& seam, int64_t drawsPerVector);
void EndShareVectorNoise(const ShareSeam& seam, int64_t drawsPerVector);
// The counters of the iteration (Elements, Distances, NearerFreq, SavedByZero) summed over the
// shares, before the iteration line shows them.
void CombineCounters(const ShareSeam& seam, WorkCounters& counters);
// Whether a stop is asked for on any process (local: on this one).
bool AnyStopRequest(const ShareSeam& seam, int local);
// True on the one process that counts the work done on the codebook alone (the preparations of
// the methods), which every process repeats.
bool CountsCodebookWork(const ShareSeam& seam);

// A trace line of quiet level 4 and above (Wu's search), formatted as printf formats it: printed
// on standard output, or, in a run over shares on a process other than the leader, kept in the
// seam's Trace for the leader, which prints it after its own share's lines (CombineStep), so the
// lines come in the order of the whole set.
void PrintTrace(const char* format, ...) __attribute__((format(printf, 1, 2)));

// The one record of the engine's state: the settings of every run, the distance kind of the run
// in progress, the counters and the seam of a run over shares (set by GLAOverShares for its run).
// Tests that change it restore it.
struct EngineState {
  EngineSettings Settings;
  DistanceKind Distance;
  WorkCounters Counters;
  ShareSeam* Share;
  ProgressLine* Progress;  // the progress line of SetGLAProgress, or null
  bool StoppedByRequest;   // the last run of GLA ended on Esc or Ctrl-C (GLAStoppedByRequest)
};
extern EngineState Engine;

// The counters of the chunk this thread runs in a spread step, or null outside such a chunk.
extern thread_local WorkCounters* chunkCounters;

// The counters that the distances and searches add to: the running chunk's own record inside a
// spread step (summed into Engine.Counters after the job), else Engine.Counters.
inline WorkCounters& Counters() {
  WorkCounters* const own = chunkCounters;
  return own != nullptr ? *own : Engine.Counters;
}

// The per-chunk counter records of a spread step.
struct ChunkCounters {
  WorkCounters Chunk[chunks::kMaxChunks];
};

// Runs body(begin, end, chunk) over [0, count) in chunks (chunks.h), every chunk counting into
// its own record of counts, then adds the records to Engine.Counters in chunk order.  body must
// not allocate from the counted allocator, print or end the program.
template <class Body>
void CountedChunks(int64_t count, const Body& body) {
  ChunkCounters counts{};
  chunks::ForChunks(count, [&](int64_t begin, int64_t end, int64_t chunk) {
    chunkCounters = &counts.Chunk[chunk];
    body(begin, end, chunk);
    chunkCounters = nullptr;
  });
  WorkCounters& total = Engine.Counters;
  for (int64_t chunk = 0; chunk < chunks::Count(count); ++chunk) {
    const WorkCounters& own = counts.Chunk[chunk];
    total.Elements += own.Elements;
    total.Distances += own.Distances;
    total.NearerFreq += own.NearerFreq;
    total.SavedByZero += own.SavedByZero;
  }
}

// True when a step over count items runs in chunks on several threads: chunks::Spread, and a
// metric whose distance never ends the program (not the code length of binary data).
bool SpreadStep(int64_t count);

// The distance between a and b of the kind the run uses, counted for the squared Euclidean kinds.
// With the partial-distance stop the contract is that of distkernel.h (a result not below bound
// carries no meaning); the full kind ignores bound and gives the whole sum, saturated.
inline int64_t Distance(const int32_t* a, const int32_t* b, int32_t dimension, int64_t bound) {
  WorkCounters& counters = Counters();
  switch (Engine.Distance) {
    case DistanceKind::kPartial: {
      int32_t summed = 0;
      const int64_t d = distkernel::SquaredDistancePlainCounted(a, b, dimension, bound, summed);
      counters.Elements += summed;
      counters.Distances++;
      return d;
    }
    case DistanceKind::kFull: {
      int32_t summed = 0;
      const int64_t d =
          distkernel::SquaredDistancePlainCounted(a, b, dimension, distkernel::kLargest, summed);
      counters.Elements += dimension;
      counters.Distances++;
      return d;
    }
    case DistanceKind::kOtherMetric:
      break;
  }
  return VectorDistance(a, b, dimension, bound, Engine.Settings.Metric);
}

// 4 x d as the ball and TIE tests use it, saturating at the largest int64 value.
inline int64_t FourTimes(int64_t d) {
  constexpr int64_t kMax = MAXDIST;
  return d > kMax / 4 ? kMax : 4 * d;
}

inline constexpr ErrorSum kNoErrorYet =
    static_cast<ErrorSum>((static_cast<unsigned __int128>(1) << 127) - 1);  // no error computed yet

// ---- Workspace ---------------------------------------------------------------------------------

// The code vectors that changed in the last centroid step; List is ascending.
struct ChangeSet {
  int32_t* Member;  // 1 if the code vector is in the set
  int32_t* List;    // members in the order they were added
  int32_t Size;
  int32_t Capacity;
};

// Adds code to the set unless it is a member already.
void ChangeSetAdd(ChangeSet& set, int32_t code);
// Empties the set.
void ChangeSetClear(ChangeSet& set);
// List[k]; a k outside 0..Size - 1 ends the program with status -1.
int32_t ChangeSetAt(const ChangeSet& set, int32_t k);

// What the methods keep between and during partition steps; each part is present (not null) only
// for the methods named.
struct GLAWorkspace {
  glaengine::ChangeSet* ChangeSet;  // local methods or QuietLevel >= 3
  Codebook PreviousBook;            // present with ChangeSet
  int32_t* ChangedFreq;             // present with ChangeSet
  int64_t* CurrentDistance;         // per training vector, always
  int32_t* Nearer;                  // present with ChangeSet
  int64_t** CodeDistance;           // Wu, TIE, local TIE: n rows of n + 1
  int32_t** SortedCodes;            // Wu, TIE, local TIE: n rows of n + 1
  int32_t** SortedChangedCodes;     // Wu, TIE, local TIE: n rows of n + 1
  int64_t* CodeSum;                 // MPS, local MPS
  int32_t* CodesBySum;              // MPS, local MPS
  int32_t* ChangedCodesBySum;       // MPS, local MPS
};

// ---- The methods -------------------------------------------------------------------------------

// A method's preparation for the current codebook (first: before the first partition step) and
// its partition step, which returns the number of training vectors that changed partition.
using PrepareRoutine = void (*)(const Codebook& codebook, GLAWorkspace& workspace, int first);
using PartitionStep = int32_t (*)(const Codebook& trainingSet, const Codebook& codebook,
                                  const SASchedule* schedule, Partitioning& partitioning,
                                  GLAWorkspace& workspace, int first);

// One row of the table of methods: what the frame runs and what the workspace must hold.
struct Variant {
  GLAMethod Method;
  const char* Name;
  PrepareRoutine Prepare;
  PartitionStep Step;
  bool Local;                  // searches among the changed code vectors: tracks the changes
  bool NeedsCurrentDistances;  // refused without current distances
  bool CodeDistanceTable;      // keeps the code-distance table and its sorted rows
  bool SumOrder;               // keeps the code vectors ordered by element sum
};

// The row of a method number; null for an unknown one.
const Variant* VariantOf(int32_t method);
// True for a known method that searches among the changed code vectors.
bool IsLocalMethod(int32_t method);

// ---- Steps shared by the methods ---------------------------------------------------------------

// Builds the workspace for the settings and, when partitioning is null, a partitioning of the
// engine's own (every training vector in partition 0), returned in partitioningInUse; picks the
// run's distance kind.  An unknown UsePDS ends the program with status -1.
void InitializeGeneral(const Codebook& trainingSet, const Codebook& codebook,
                       Partitioning* partitioning, Partitioning*& partitioningInUse,
                       GLAWorkspace& workspace);
// Frees what InitializeGeneral made and clears the workspace.
void ShutDownGeneral(const Codebook& codebook, const Partitioning* partitioning,
                     Partitioning* partitioningInUse, GLAWorkspace& workspace);
// The centroid step: centroids, refill of empty partitions, snapping and code-vector noise as
// set, and the change set (when tracked) of the code vectors that moved.
void ComputeNewBook(const Codebook& trainingSet, Codebook& codebook, const SASchedule* schedule,
                    Partitioning& partitioning, GLAWorkspace& workspace);
// With current distances on: the distance of every training vector to its code vector (local
// methods: only to the changed ones, marking in Nearer the vectors that came nearer).
void CalculateCurrentDistances(const Codebook& trainingSet, const Codebook& codebook,
                               const Partitioning& partitioning, GLAWorkspace& workspace);
// The sum of frequency x current distance over the training set.
ErrorSum WeightedError(const Codebook& trainingSet, const GLAWorkspace& workspace);
// Prints the iteration line (with the counters at quiet level 3 and above) and clears the
// counters of the iteration.
void PrintIterationInfo(const Codebook& trainingSet, const Codebook& codebook,
                        const SASchedule* schedule, int32_t iteration, ErrorSum previous,
                        ErrorSum current, int32_t changed, const GLAWorkspace& workspace);
// Sets the Freq of every code vector to the total frequency of its partition.
void TakeFrequenciesOfPartitions(const Partitioning& partitioning, Codebook& codebook);

// The iteration frame every method runs in: preparation and partition step, then centroid steps,
// preparations and partition steps while the error falls and the limit allows (or the noise is
// warm), until a stop is asked for.  Results as GLA gives them.
// With a checkpoint (glacheckpoint.h) it writes the state between iterations and resumes from it.
void RunGLAFrame(const Codebook& trainingSet, Codebook& codebook, SASchedule* schedule,
                 Partitioning& partitioning, GLAWorkspace& workspace, int32_t maxIterations,
                 double& startError, double& endError, int32_t& iterations, const Variant& variant,
                 Checkpoint* checkpoint = nullptr);

// The vector a partition step searches with: the training vector itself, or a noisy copy of it
// when the schedule puts noise on the training set.
struct SearchVectors {
  const Codebook* TrainingSet;
  const SASchedule* Schedule;
  BookNode Scratch;
  int Noisy;
};
void BeginSearchVectors(SearchVectors& search, const Codebook& trainingSet,
                        const SASchedule* schedule);
// The search vector of training vector i; a noisy copy lives until the next call.
const int32_t* SearchVector(SearchVectors& search, int32_t i);
void EndSearchVectors(SearchVectors& search);
// The noisy copies of every training vector, in index order (dimension elements each), drawn as
// SearchVector draws them; released by FreeNoisyCopies.
int32_t* NoisyCopies(SearchVectors& search);
void FreeNoisyCopies(int32_t* copies);
// An array of count code indices for the results of a spread step, and its release.
int32_t* NewTargets(int32_t count);
void FreeTargets(int32_t* targets);

// The loop of a partition step: for every training vector i, in order, nearest(vector, i, c,
// chunk) gives the code vector for the search vector of i, whose code vector is c; a vector whose
// code vector changes moves to its new partition.  Returns the number of vectors that moved.
//
// With spread (SpreadStep), the searches run in chunks on several threads (chunk numbers the
// chunk, for per-chunk scratch; 0 in the plain loop), their results go into an array, and the
// moves follow in index order: a search reads only Map[i] of the partitioning, so the moves and
// the member chains are those of the plain loop.  Noise on the training vectors draws from the
// generator in the order of the whole set, so the noisy copies are made first, in order.
template <typename Nearest>
int32_t AssignEachVector(const Codebook& trainingSet, const SASchedule* schedule,
                         Partitioning& partitioning, Nearest&& nearest, bool spread) {
  SearchVectors search;
  BeginSearchVectors(search, trainingSet, schedule);
  int32_t changed = 0;
  const int32_t count = trainingSet.BookSize;
  if (!spread) {
    for (int32_t i = 0; i < count; i++) {
      const int32_t c = partitioning.Map[i];
      const int32_t best = nearest(SearchVector(search, i), i, c, int64_t{0});
      if (best != c) {
        ChangePartition(trainingSet, partitioning, best, i);
        changed++;
      }
    }
    EndSearchVectors(search);
    return changed;
  }
  int32_t* const noisy = search.Noisy ? NoisyCopies(search) : nullptr;
  const int32_t dimension = CodebookDimension(trainingSet);
  int32_t* target = NewTargets(count);
  CountedChunks(count, [&](int64_t begin, int64_t end, int64_t chunk) {
    for (int64_t i = begin; i < end; i++) {
      const int32_t v = static_cast<int32_t>(i);
      const int32_t* vector = noisy != nullptr ? noisy + i * dimension : trainingSet.Book[v].Vector;
      target[i] = nearest(vector, v, partitioning.Map[v], chunk);
    }
  });
  for (int32_t i = 0; i < count; i++) {
    if (target[i] != partitioning.Map[i]) {
      ChangePartition(trainingSet, partitioning, target[i], i);
      changed++;
    }
  }
  FreeTargets(target);
  FreeNoisyCopies(noisy);
  EndSearchVectors(search);
  return changed;
}

// The later partition step of a local method: the current distances (marking the vectors whose
// code vector came nearer), then for every vector amongAll(vector, i, c) when its code vector c
// moved away from it, else amongChanged(vector, i, c): c stayed or came nearer, so no code vector
// that stayed can be nearer than c.  Returns the number of vectors that moved.
template <typename AmongChanged, typename AmongAll>
int32_t LocalSearchStep(const Codebook& trainingSet, const Codebook& codebook,
                        const SASchedule* schedule, Partitioning& partitioning,
                        GLAWorkspace& workspace, AmongChanged&& amongChanged, AmongAll&& amongAll) {
  CalculateCurrentDistances(trainingSet, codebook, partitioning, workspace);
  const ChangeSet& set = *workspace.ChangeSet;
  return AssignEachVector(
      trainingSet, schedule, partitioning,
      [&](const int32_t* vector, int32_t i, int32_t c, int64_t /*chunk*/) {
        if (set.Member[c] == 1 && workspace.Nearer[i] == 0) {
          return amongAll(vector, i, c);
        }
        return amongChanged(vector, i, c);
      },
      SpreadStep(trainingSet.BookSize));
}

// ---- Full search and local search (glafull.cpp) -----------------------------------------------

void NoPreparation(const Codebook& codebook, GLAWorkspace& workspace, int first);
int32_t FullSearchStep(const Codebook& trainingSet, const Codebook& codebook,
                       const SASchedule* schedule, Partitioning& partitioning,
                       GLAWorkspace& workspace, int first);
int32_t LocalStep(const Codebook& trainingSet, const Codebook& codebook, const SASchedule* schedule,
                  Partitioning& partitioning, GLAWorkspace& workspace, int first);
// The nearest code vector to vector (training vector i, code vector current) over the whole
// codebook; its distance is left in CurrentDistance[i].  With current distances the scan starts
// from current at CurrentDistance[i] and current wins ties, else the lowest index does.
int32_t FindNearestVectorInCB(const int32_t* vector, int32_t i, const Codebook& codebook,
                              int32_t current, GLAWorkspace& workspace);

// ---- Code-distance table and Wu's search (glawu.cpp) ------------------------------------------

// Sorts every row of SortedCodes by the code-distance table (first: from the identity order,
// else from the order the previous sort left).
void SortDistanceMatrixRows(const Codebook& codebook, GLAWorkspace& workspace, int first);
// The code-distance table and its rows sorted by distance: the preparation of Wu and TIE.
void PrepareCodeDistanceTable(const Codebook& codebook, GLAWorkspace& workspace, int first);
int32_t WuStep(const Codebook& trainingSet, const Codebook& codebook, const SASchedule* schedule,
               Partitioning& partitioning, GLAWorkspace& workspace, int first);
// The last position of sortedCodes (a row of code indices by increasing row distance, position 0
// the row's own code vector, position end a sentinel at the largest distance) whose distance is
// below 4 x distance: positions 1 to the result hold the other code vectors inside the ball.
// Needs row[sortedCodes[start]] < 4 x distance < row[sortedCodes[end]] (asserted).
int32_t LastInsideBall(const int64_t* row, const int32_t* sortedCodes, int32_t start, int32_t end,
                       int64_t distance);

// ---- Triangle-inequality elimination (glatie.cpp) ---------------------------------------------

int32_t TIEStep(const Codebook& trainingSet, const Codebook& codebook, const SASchedule* schedule,
                Partitioning& partitioning, GLAWorkspace& workspace, int first);
void PrepareLocalTIE(const Codebook& codebook, GLAWorkspace& workspace, int first);
int32_t LocalTIEStep(const Codebook& trainingSet, const Codebook& codebook,
                     const SASchedule* schedule, Partitioning& partitioning,
                     GLAWorkspace& workspace, int first);
// Recomputes the table entries of the changed code vectors, each pair once.
void DistanceMatrixCalculateChanged(const Codebook& codebook, int64_t** CodeDistance,
                                    const ChangeSet& changeSet);
// Walks sortedCodes (code indices by increasing distanceRow distance, ending in a sentinel at the
// largest distance) from position start while the code distance stays below limit, examining
// each code vector against the best distance d; a strictly nearer one becomes best.
void TIEWalk(const int32_t* vector, const Codebook& codebook, const int64_t* distanceRow,
             const int32_t* sortedCodes, int32_t start, int64_t limit, int32_t& best, int64_t& d);

// ---- Mean-ordered partial search (glamps.cpp) ---------------------------------------------------

void PrepareMPS(const Codebook& codebook, GLAWorkspace& workspace, int first);
void PrepareLocalMPS(const Codebook& codebook, GLAWorkspace& workspace, int first);
int32_t MPSStep(const Codebook& trainingSet, const Codebook& codebook, const SASchedule* schedule,
                Partitioning& partitioning, GLAWorkspace& workspace, int first);
int32_t LocalMPSStep(const Codebook& trainingSet, const Codebook& codebook,
                     const SASchedule* schedule, Partitioning& partitioning,
                     GLAWorkspace& workspace, int first);
// The position of order (m code indices by non-decreasing CodeSum) whose sum is nearest s; a sum
// halfway between two takes the higher position.
int32_t MPSStartPosition(const int64_t* CodeSum, const int32_t* order, int32_t m, int64_t s);

}  // namespace glaengine

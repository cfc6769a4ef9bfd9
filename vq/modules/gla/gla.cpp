// GLA engine: the state record, workspace, centroid step with change detection, current
// distances, iteration line, the iteration frame, the table of methods and the entry point.
#include "gla.h"

#include <algorithm>
#include <cassert>
#include <cinttypes>
#include <cstddef>
#include <cstdio>

#include "glacheckpoint.h"
#include "glaengine.h"
#include "interfc.h"
#include "memctrl.h"

namespace glaengine {

// Improves a codebook for a training set by alternating a partition step, which assigns training
// vectors to code vectors, and a centroid step, which recomputes the code vectors, until the error
// stops falling or a limit is reached. GLA() checks the settings, builds the workspace, runs
// RunGLAFrame() with the chosen method's two routines and frees the workspace. Settings, counters,
// the share of a divided run and the stop flag live in the global Engine, so SetGLAParameters()
// must come before GLA() and two runs must not overlap. The change set, current distances and
// sorted tables pass between the steps in GLAWorkspace.
EngineState Engine = {
    {2, 0, 1, 1, 0, 0, 0}, DistanceKind::kPartial, {0, 0, 0, 0, 0, 0}, nullptr, nullptr, false};

// Each thread has its own pointer, null when the thread starts, so setting it in one thread leaves
// the others alone.
thread_local WorkCounters* chunkCounters = nullptr;

// Metric 1 is never spread over chunks, however large the count; for other metrics
// chunks::Spread() decides. WeightedError() asks chunks::Spread() directly because it only adds up
// stored distances and computes none.
bool SpreadStep(int64_t count) {
  return Engine.Settings.Metric != 1 && chunks::Spread(count);
}

namespace {
constexpr const char* kModule = "gla";

// N of the error per element: dimension x total frequency, in 64 bits.
double ErrorDivisor(const Codebook& trainingSet) {
  // The cast comes first so that the whole product is formed in 64 bits. Blocks of 4 x 4 with a
  // total frequency of 262144 give 16 x 262144 = 4194304.
  return static_cast<double>(static_cast<int64_t>(trainingSet.BlockSizeX) * trainingSet.BlockSizeY *
                             trainingSet.TotalFreq);
}

// Level 3 needs the change set even for methods that are not local, because PrintIterationInfo()
// reads it there without a null check.
bool TracksChanges() {
  return IsLocalMethod(Engine.Settings.Method) || Engine.Settings.QuietLevel >= 3;
}

// The table of methods, in the order of their numbers.
constexpr Variant kVariants[kGLAMethodCount] = {
    {GLAMethod::kFullSearch, "Full search", NoPreparation, FullSearchStep, false, false, false,
     false},
    {GLAMethod::kLocal, "Local", NoPreparation, LocalStep, true, true, false, false},
    {GLAMethod::kWu, "Wu", PrepareCodeDistanceTable, WuStep, false, false, true, false},
    {GLAMethod::kTIE, "TIE", PrepareCodeDistanceTable, TIEStep, false, true, true, false},
    {GLAMethod::kLocalTIE, "Local TIE", PrepareLocalTIE, LocalTIEStep, true, true, true, false},
    {GLAMethod::kMPS, "MPS", PrepareMPS, MPSStep, false, false, false, true},
    {GLAMethod::kLocalMPS, "Local MPS", PrepareLocalMPS, LocalMPSStep, true, true, false, true},
};
}  // namespace

// The method number is the index into kVariants, so a row must stand at the position of its
// number. Unknown numbers give nullptr, which callers have to test before use.
const Variant* VariantOf(int32_t method) {
  if (method < 0 || method >= kGLAMethodCount) return nullptr;
  return &kVariants[method];
}

bool IsLocalMethod(int32_t method) {
  const Variant* variant = VariantOf(method);
  return variant != nullptr && variant->Local;
}

// ---- Change set ------------------------------------------------------------------------------

void ChangeSetAdd(ChangeSet& set, int32_t code) {
  // Adding a code twice has no effect, so List never needs more than its n entries. Adding 5, 2, 5
  // leaves List = {5, 2} and Size = 2.
  if (set.Member[code] == 1) return;
  set.Member[code] = 1;
  set.List[set.Size] = code;
  set.Size++;
}

// Resets just the marks of the listed codes, at a cost of Size rather than n. This works because
// Member is 1 exactly for the codes in List.
void ChangeSetClear(ChangeSet& set) {
  for (int32_t k = 0; k < set.Size; k++) set.Member[set.List[k]] = 0;
  set.Size = 0;
}

// The index k is a position in List, not a code number. A position outside 0 .. Size - 1 ends the
// program.
int32_t ChangeSetAt(const ChangeSet& set, int32_t k) {
  if (k < 0 || k >= set.Size) {
    FatalError("Index (%i) out of CHANGESET size (%i)\n", k, set.Size);
  }
  return set.List[k];
}

// ---- Workspace -------------------------------------------------------------------------------

namespace {

// The run's distance kind from the settings; an unknown UsePDS ends the program.
void ChooseDistanceKind() {
  // UsePDS matters only for error function 0; with another error function its value is not even
  // checked.
  if (Engine.Settings.ErrorFunction == 0) {
    if (Engine.Settings.UsePDS == 0) {
      Engine.Distance = DistanceKind::kFull;
    } else if (Engine.Settings.UsePDS == 1) {
      Engine.Distance = DistanceKind::kPartial;
    } else {
      FatalError("Unknown UsePDS=%i\n", Engine.Settings.UsePDS);
    }
  } else {
    Engine.Distance = DistanceKind::kOtherMetric;
  }
}

// The change set (every code vector, as all are new), the previous codebook, the changed
// frequencies and the Nearer marks of the methods that track changes.
void CreateChangeTracking(const Codebook& trainingSet, const Codebook& codebook,
                          const Partitioning& partitioning, GLAWorkspace& workspace) {
  const int32_t n = codebook.BookSize;
  const int32_t count = trainingSet.BookSize;
  CreateNewCodebook(workspace.PreviousBook, n, trainingSet);
  // The copy of the starting codebook is what the first centroid step compares its result with.
  CopyCodebook(codebook, workspace.PreviousBook);
  workspace.ChangeSet = allocatearray<ChangeSet>(1, kModule, __LINE__);
  ChangeSet& set = *workspace.ChangeSet;
  set.Member = allocatearray<int32_t>(n, kModule, __LINE__);
  set.List = allocatearray<int32_t>(n, kModule, __LINE__);
  set.Size = 0;
  set.Capacity = n;
  // ChangeSetAdd() reads Member, so the marks must be zero before the first code is added.
  for (int32_t j = 0; j < n; j++) set.Member[j] = 0;
  workspace.ChangedFreq = allocatearray<int32_t>(n, kModule, __LINE__);
  for (int32_t j = 0; j < n; j++) {
    ChangeSetAdd(set, j);
    // Indexed by code vector, not by position in the change set, and meaningful only for codes in
    // the set.
    workspace.ChangedFreq[j] = partitioning.PartitionSums[j].Freq;
  }
  workspace.Nearer = allocatearray<int32_t>(count, kModule, __LINE__);
  for (int32_t i = 0; i < count; i++) workspace.Nearer[i] = 0;
}

}  // namespace

// A caller's partitioning is used in place and stays the caller's. Without one, a partitioning is
// allocated here and ShutDownGeneral() must free it. An unknown method is tolerated: it gets no
// method tables, and GLA() reports it afterwards.
void InitializeGeneral(const Codebook& trainingSet, const Codebook& codebook,
                       Partitioning* partitioning, Partitioning*& partitioningInUse,
                       GLAWorkspace& workspace) {
  const int32_t n = codebook.BookSize;
  const int32_t count = trainingSet.BookSize;
  const Variant* variant = VariantOf(Engine.Settings.Method);
  // Optional arrays stay null from here unless allocated below; ShutDownGeneral() and the
  // checkpoint test these pointers to learn which tables the run has.
  workspace = GLAWorkspace{};

  if (partitioning != nullptr) {
    partitioningInUse = partitioning;
  } else {
    partitioningInUse = allocatearray<Partitioning>(1, kModule, __LINE__);
    CreateNewPartitioning(*partitioningInUse, trainingSet, n);
  }

  ChooseDistanceKind();
  // Must follow the choice of partitioningInUse, whose partition frequencies are read here.
  if (TracksChanges()) CreateChangeTracking(trainingSet, codebook, *partitioningInUse, workspace);

  workspace.CurrentDistance = allocatearray<int64_t>(count, kModule, __LINE__);
  for (int32_t i = 0; i < count; i++) workspace.CurrentDistance[i] = 0;

  if (variant != nullptr && variant->CodeDistanceTable) {
    workspace.CodeDistance = allocatearray<int64_t*>(n, kModule, __LINE__);
    workspace.SortedCodes = allocatearray<int32_t*>(n, kModule, __LINE__);
    workspace.SortedChangedCodes = allocatearray<int32_t*>(n, kModule, __LINE__);
    for (int32_t a = 0; a < n; a++) {
      // Rows hold n + 1 entries, one more than there are code vectors. The checkpoint saves whole
      // rows of CodeDistance and SortedCodes at this length, so a change here must be made there
      // too.
      workspace.CodeDistance[a] = allocatearray<int64_t>(n + 1, kModule, __LINE__);
      workspace.SortedCodes[a] = allocatearray<int32_t>(n + 1, kModule, __LINE__);
      workspace.SortedChangedCodes[a] = allocatearray<int32_t>(n + 1, kModule, __LINE__);
    }
  }

  if (variant != nullptr && variant->SumOrder) {
    workspace.CodeSum = allocatearray<int64_t>(n, kModule, __LINE__);
    workspace.CodesBySum = allocatearray<int32_t>(n, kModule, __LINE__);
    workspace.ChangedCodesBySum = allocatearray<int32_t>(n, kModule, __LINE__);
    for (int32_t j = 0; j < n; j++) {
      workspace.CodeSum[j] = 0;
      // The identity order makes the list a valid permutation before the first preparation runs.
      workspace.CodesBySum[j] = j;
    }
  }
}

// Needs the same partitioning argument as InitializeGeneral(), since nullptr is the sign that the
// partitioning in use was allocated there. The codebook must also still have its original size,
// because the table rows are freed by that count.
void ShutDownGeneral(const Codebook& codebook, const Partitioning* partitioning,
                     Partitioning* partitioningInUse, GLAWorkspace& workspace) {
  if (partitioning == nullptr) {
    FreePartitioning(*partitioningInUse);
    deallocate(partitioningInUse);
  }
  if (workspace.ChangeSet != nullptr) {
    FreeCodebook(workspace.PreviousBook);
    deallocate(workspace.ChangeSet->Member);
    deallocate(workspace.ChangeSet->List);
    deallocate(workspace.ChangeSet);
    deallocate(workspace.ChangedFreq);
    deallocate(workspace.Nearer);
  }
  deallocate(workspace.CurrentDistance);
  if (workspace.CodeDistance != nullptr) {
    for (int32_t a = 0; a < codebook.BookSize; a++) {
      deallocate(workspace.CodeDistance[a]);
      deallocate(workspace.SortedCodes[a]);
      deallocate(workspace.SortedChangedCodes[a]);
    }
    deallocate(workspace.CodeDistance);
    deallocate(workspace.SortedCodes);
    deallocate(workspace.SortedChangedCodes);
  }
  deallocate(workspace.CodeSum);
  deallocate(workspace.CodesBySum);
  deallocate(workspace.ChangedCodesBySum);
  // Clears the freed pointers, so that the workspace no longer refers to released memory.
  workspace = GLAWorkspace{};
}

// ---- Centroid step ---------------------------------------------------------------------------

void ComputeNewBook(const Codebook& trainingSet, Codebook& codebook, const SASchedule* schedule,
                    Partitioning& partitioning, GLAWorkspace& workspace) {
  // The order of the stages matters: centroids, refill of empty partitions, snapping, noise, and
  // change detection last, so that the change set describes the code vectors the next partition
  // step will really see.
  const int32_t dimension = CodebookDimension(codebook);
  GenerateOptimalCodebook(trainingSet, codebook, partitioning);
  if (Engine.Share != nullptr) {
    FillEmptyOverShares(*Engine.Share, trainingSet, codebook, partitioning);
  } else {
    FillEmptyPartitions(trainingSet, codebook, partitioning);
  }

  if (Engine.Settings.SnapToTrainingVectors == 1) {
    // Each code vector is snapped by its own chunk (CopyNode writes only its vector and Freq).
    const auto snap = [&](int64_t begin, int64_t end, int64_t /*chunk*/) {
      // A chunk reads the shared partition chains and writes only the code vectors begin .. end -
      // 1, so chunks do not disturb each other and the result does not depend on how the work is
      // divided.
      for (int64_t j = begin; j < end; j++) {
        // A partition still empty after the refill has nothing to snap to: its code vector stays.
        int32_t chosen = -1;
        // The best distance so far is passed to Distance() as its limit. With members at distances
        // 9, 4 and 4 the second is chosen, as the third is not below 4. Testing chosen == -1
        // accepts the first member even if its distance is not below MAXDIST.
        int64_t best = MAXDIST;
        for (int32_t t = partitioning.First[j]; t != -1; t = partitioning.Next[t]) {
          const int64_t r =
              Distance(codebook.Book[j].Vector, trainingSet.Book[t].Vector, dimension, best);
          if (chosen == -1 || r < best) {  // on ties the member met first stays
            chosen = t;
            best = r;
          }
        }
        // CopyNode() also overwrites the code vector's frequency with that of the training vector,
        // so from here on PartitionSums, not the codebook, holds the partition's frequency.
        if (chosen != -1) CopyNode(&trainingSet.Book[chosen], &codebook.Book[j], dimension);
      }
    };
    if (SpreadStep(codebook.BookSize)) {
      CountedChunks(codebook.BookSize, snap);
    } else {
      snap(0, codebook.BookSize, 0);
    }
  }

  if (schedule != nullptr && schedule->NoiseToCodebook != 0) {
    // Done one code vector after another, not in chunks, so that the random draws are made in a
    // fixed order.
    for (int32_t j = 0; j < codebook.BookSize; j++) {
      RandomizeVectorBySA(schedule, &codebook.Book[j], &codebook.Book[j], dimension,
                          codebook.MaxValue);
    }
  }

  if (TracksChanges()) {
    ChangeSet& set = *workspace.ChangeSet;
    // The old set has to go first; otherwise code vectors that stayed still this time would remain
    // marked as changed.
    ChangeSetClear(set);
    for (int32_t j = 0; j < codebook.BookSize; j++) {
      if (CompareVectors(codebook.Book[j].Vector, workspace.PreviousBook.Book[j].Vector,
                         dimension) != 0) {
        ChangeSetAdd(set, j);
        // Read from PartitionSums because snapping may have replaced the frequency in the
        // codebook.
        workspace.ChangedFreq[j] = partitioning.PartitionSums[j].Freq;
      }
    }
    // Copied only after the comparison. Copying earlier would make every code vector look
    // unchanged.
    CopyCodebook(codebook, workspace.PreviousBook);
  }
}

// ---- Current distances -----------------------------------------------------------------------

namespace {

// The current distances of the training vectors begin .. end - 1, in index order: for a local
// method only to the changed code vectors, marking in Nearer the vectors that came nearer (their
// frequency counted in NearerFreq of Counters()).
void CurrentDistancesOf(const Codebook& trainingSet, const Codebook& codebook,
                        const Partitioning& partitioning, GLAWorkspace& workspace, int64_t begin,
                        int64_t end) {
  const int32_t dimension = CodebookDimension(codebook);
  int64_t* current = workspace.CurrentDistance;
  const bool local = IsLocalMethod(Engine.Settings.Method);
  for (int64_t t = begin; t < end; t++) {
    const int32_t j = partitioning.Map[t];
    // The code vector did not move, so the stored distance is kept. This relies on current[t]
    // already being the distance to the code vector that Map names.
    if (local && workspace.ChangeSet->Member[j] != 1) {
      workspace.Nearer[t] = 0;
      continue;
    }
    const int64_t d =
        Distance(codebook.Book[j].Vector, trainingSet.Book[t].Vector, dimension, MAXDIST);
    if (local) {
      // Until it is overwritten below, current[t] is the distance to the code vector before it
      // moved. Old 50 and new 40 set the mark and add the vector's frequency; an equal distance
      // does not count as nearer.
      if (d < current[t]) {
        workspace.Nearer[t] = 1;
        Counters().NearerFreq += trainingSet.Book[t].Freq;
      } else {
        workspace.Nearer[t] = 0;
      }
    }
    current[t] = d;
  }
}

}  // namespace

// Brings CurrentDistance up to date after the code vectors moved, with the partition unchanged.
// Local methods recompute just the members of changed partitions and refresh the Nearer marks;
// other methods recompute every training vector.
void CalculateCurrentDistances(const Codebook& trainingSet, const Codebook& codebook,
                               const Partitioning& partitioning, GLAWorkspace& workspace) {
  WorkCounters& counters = Engine.Counters;
  // Reset before the early return, so that the iteration line cannot show the count of an earlier
  // step.
  counters.NearerFreq = 0;
  // With current distances switched off, CurrentDistance and Nearer are left as they are.
  if (Engine.Settings.UseCurrentDistance != 1) return;
  if (SpreadStep(trainingSet.BookSize)) {
    // By training vector rather than by partition: every vector's distance, mark and frequency
    // are those of the plain loop, and the counters are sums.
    CountedChunks(trainingSet.BookSize, [&](int64_t begin, int64_t end, int64_t /*chunk*/) {
      CurrentDistancesOf(trainingSet, codebook, partitioning, workspace, begin, end);
    });
    return;
  }
  const int32_t dimension = CodebookDimension(codebook);
  int64_t* current = workspace.CurrentDistance;
  if (IsLocalMethod(Engine.Settings.Method)) {
    const ChangeSet& set = *workspace.ChangeSet;
    for (int32_t j = 0; j < codebook.BookSize; j++) {
      // Walking by partition looks up the mark once for each code vector. Members of an unchanged
      // partition are still visited, since their Nearer marks from the previous step must be
      // cleared.
      const int inSet = set.Member[j] == 1;
      for (int32_t t = partitioning.First[j]; t != -1; t = partitioning.Next[t]) {
        if (!inSet) {
          workspace.Nearer[t] = 0;
          continue;
        }
        const int64_t d =
            Distance(codebook.Book[j].Vector, trainingSet.Book[t].Vector, dimension, MAXDIST);
        if (d < current[t]) {
          workspace.Nearer[t] = 1;
          counters.NearerFreq += trainingSet.Book[t].Freq;
        } else {
          workspace.Nearer[t] = 0;
        }
        current[t] = d;
      }
    }
  } else {
    for (int32_t i = 0; i < trainingSet.BookSize; i++) {
      current[i] = Distance(codebook.Book[partitioning.Map[i]].Vector, trainingSet.Book[i].Vector,
                            dimension, MAXDIST);
    }
  }
}

// Sums frequency times current distance: a vector of frequency 3 at distance 50 adds 150.
// CurrentDistance must hold the distances of the present partition when this is called. In a
// shared run the result covers this process alone until CombineStep().
ErrorSum WeightedError(const Codebook& trainingSet, const GLAWorkspace& workspace) {
  const auto sumOf = [&](int64_t begin, int64_t end) {
    ErrorSum sum = 0;
    for (int64_t i = begin; i < end; i++) {
      // The cast widens the product before the multiplication, so that a large frequency times a
      // large distance does not overflow 64 bits.
      sum += static_cast<ErrorSum>(trainingSet.Book[i].Freq) * workspace.CurrentDistance[i];
    }
    return sum;
  };
  const int32_t count = trainingSet.BookSize;
  if (!chunks::Spread(count)) return sumOf(0, count);
  // Each chunk writes its own slot, so no lock is needed. The sums are integers, so adding them
  // gives exactly the result of the plain loop.
  ErrorSum partial[chunks::kMaxChunks] = {};
  chunks::ForChunks(count, [&](int64_t begin, int64_t end, int64_t chunk) {
    partial[chunk] = sumOf(begin, end);
  });
  ErrorSum sum = 0;
  for (int64_t chunk = 0; chunk < chunks::Count(count); chunk++) sum += partial[chunk];
  return sum;
}

// ---- Iteration line --------------------------------------------------------------------------

void PrintIterationInfo(const Codebook& trainingSet, const Codebook& codebook,
                        const SASchedule* schedule, int32_t iteration, ErrorSum previous,
                        ErrorSum current, int32_t changed, const GLAWorkspace& workspace) {
  const double N = ErrorDivisor(trainingSet);
  const double err = PrintableError(static_cast<double>(current) / N, codebook);
  // The first line has no earlier error and prints a fixed 9999.9999. Otherwise the sums are
  // subtracted as integers before the conversion, which keeps small differences that two rounded
  // doubles could lose.
  const double derr = previous == kNoErrorYet
                          ? 9999.9999
                          : PrintableError(static_cast<double>(previous - current) / N, codebook);
  ClearTerminalLine();
  std::printf("Iter= %3i ERR= %9.4f dERR= %9.4f ", iteration, err, derr);
  if (NoiseIsActive(schedule)) std::printf(" temper.= %8.4f ", schedule->Temperature);
  WorkCounters& counters = Engine.Counters;
  if (Engine.Settings.QuietLevel >= 3) {
    // Combined before the totals are updated, so that the totals count the work of the whole run
    // and not of one share.
    if (Engine.Share != nullptr) CombineCounters(*Engine.Share, counters);
    const ChangeSet& set = *workspace.ChangeSet;
    int64_t nc = 0;
    // Adds the frequencies of the changed partitions: changed codes 2 and 5 with frequencies 10
    // and 7 give 17.
    for (int32_t k = 0; k < set.Size; k++) nc += workspace.ChangedFreq[ChangeSetAt(set, k)];
    std::printf("Mc/Nc/Nn/Nr= %3i %4" PRId64 " %4" PRId64 " %4i ", set.Size, nc,
                counters.NearerFreq, changed);
    counters.ElementsTotal += counters.Elements;
    counters.DistancesTotal += counters.Distances;
    // Avoids dividing by zero in an iteration that computed no distances.
    if (counters.Distances > 0 && counters.DistancesTotal > 0) {
      const double distances = static_cast<double>(counters.Distances);
      const double elements = static_cast<double>(counters.Elements);
      const double distancesTotal = static_cast<double>(counters.DistancesTotal);
      const double elementsTotal = static_cast<double>(counters.ElementsTotal);
      std::printf("#d= %7.0f %7.0f %5.2f %7.0f %7.0f %5.2f ", distances, elements,
                  elements / distances, distancesTotal, elementsTotal,
                  elementsTotal / distancesTotal);
    }
    std::printf("%7" PRId64 " ", counters.SavedByZero);
  }
  // The per-iteration counters start again after each line, while the totals above keep growing.
  // NearerFreq is not reset here, as CalculateCurrentDistances() does that.
  counters.Elements = 0;
  counters.Distances = 0;
  counters.SavedByZero = 0;
  std::printf("\n");
  std::fflush(stdout);
}

// ---- Search vectors --------------------------------------------------------------------------

namespace {

// The generator steps that the noisy copy of one training vector draws.
int64_t NoiseDrawsPerVector(const SearchVectors& search) {
  return search.Schedule->NoiseType == 0 ? CodebookDimension(*search.TrainingSet) : 0;
}

}  // namespace

// Keeps pointers to the training set and the schedule, so both must outlive the search. Pair it
// with EndSearchVectors(), which releases the scratch node and closes the noise section of a
// shared run.
void BeginSearchVectors(SearchVectors& search, const Codebook& trainingSet,
                        const SASchedule* schedule) {
  search.TrainingSet = &trainingSet;
  search.Schedule = schedule;
  search.Noisy = schedule != nullptr && schedule->NoiseToTrainingSet != 0;
  search.Scratch = BookNode{};
  if (search.Noisy) CreateEmptyNode(&search.Scratch, CodebookDimension(trainingSet));
  if (search.Noisy && Engine.Share != nullptr) {
    BeginShareVectorNoise(*Engine.Share, NoiseDrawsPerVector(search));
  }
}

// Without noise the result points into the training set. With noise it points to the single
// scratch vector, which the next call overwrites, and each call makes a fresh noisy copy: ask once
// per training vector, in index order, and from one thread.
const int32_t* SearchVector(SearchVectors& search, int32_t i) {
  const Codebook& trainingSet = *search.TrainingSet;
  if (!search.Noisy) return trainingSet.Book[i].Vector;
  RandomizeVectorBySA(search.Schedule, &trainingSet.Book[i], &search.Scratch,
                      CodebookDimension(trainingSet), trainingSet.MaxValue);
  return search.Scratch.Vector;
}

// Makes the noisy copies in index order up front, so that they can be read in any order
// afterwards. Vector i starts at i x dimension: with dimension 16, vector 3 fills elements 48 to
// 63. The caller frees the array with FreeNoisyCopies().
int32_t* NoisyCopies(SearchVectors& search) {
  const Codebook& trainingSet = *search.TrainingSet;
  const int32_t dimension = CodebookDimension(trainingSet);
  const std::size_t size = static_cast<std::size_t>(trainingSet.BookSize) * dimension;
  int32_t* copies = allocatearray<int32_t>(size, kModule, __LINE__);
  for (int32_t i = 0; i < trainingSet.BookSize; i++) {
    const int32_t* vector = SearchVector(search, i);
    std::copy(vector, vector + dimension, copies + static_cast<std::size_t>(i) * dimension);
  }
  return copies;
}

void FreeNoisyCopies(int32_t* copies) {
  deallocate(copies);
}

int32_t* NewTargets(int32_t count) {
  return allocatearray<int32_t>(static_cast<std::size_t>(count), kModule, __LINE__);
}

void FreeTargets(int32_t* targets) {
  deallocate(targets);
}

void EndSearchVectors(SearchVectors& search) {
  if (search.Noisy && Engine.Share != nullptr) {
    EndShareVectorNoise(*Engine.Share, NoiseDrawsPerVector(search));
  }
  if (search.Noisy) FreeNode(&search.Scratch);
  // Cleared last because both tests above read it; a second call then does nothing.
  search.Noisy = 0;
}

// ---- Iteration frame -------------------------------------------------------------------------

namespace {

// The method's preparation; in a shared run only one process counts its work.
void Prepare(PrepareRoutine prepare, const Codebook& codebook, GLAWorkspace& workspace, int first) {
  // Each process prepares the same codebook, so counting that work everywhere would multiply it
  // when the counters are combined. The other processes therefore put the three per-iteration
  // counters back to their earlier values.
  const WorkCounters before = Engine.Counters;
  prepare(codebook, workspace, first);
  if (Engine.Share != nullptr && !CountsCodebookWork(*Engine.Share)) {
    Engine.Counters.Elements = before.Elements;
    Engine.Counters.Distances = before.Distances;
    Engine.Counters.SavedByZero = before.SavedByZero;
  }
}

// The progress line after an iteration, with the error as the iteration line prints it.
void ShowProgress(const Codebook& trainingSet, const Codebook& codebook, int32_t iteration,
                  ErrorSum current) {
  if (Engine.Progress == nullptr) return;
  const double error =
      PrintableError(static_cast<double>(current) / ErrorDivisor(trainingSet), codebook);
  UpdateProgressLine(*Engine.Progress, iteration, error);
}

// Esc or Ctrl-C here, or (in a shared run) on any process.
bool StopRequested() {
  const int local = ExitRequested();
  // Asked even when there is no local request, so that the processes agree on the answer and leave
  // the loop after the same iteration.
  if (Engine.Share != nullptr) return AnyStopRequest(*Engine.Share, local);
  return local != 0;
}

}  // namespace

void TakeFrequenciesOfPartitions(const Partitioning& partitioning, Codebook& codebook) {
  for (int32_t j = 0; j < codebook.BookSize; j++) {
    codebook.Book[j].Freq = partitioning.PartitionSums[j].Freq;
  }
}

// Runs preparation and partition step once, then repeats centroid step, preparation and partition
// step. It always ends after a partition step, never between a centroid step and its partition.
// The two errors returned are per vector element: a sum of 8388608 over a divisor of 4194304 gives
// 2.0.
void RunGLAFrame(const Codebook& trainingSet, Codebook& codebook, SASchedule* schedule,
                 Partitioning& partitioning, GLAWorkspace& workspace, int32_t maxIterations,
                 double& startError, double& endError, int32_t& iterations, const Variant& variant,
                 Checkpoint* checkpoint) {
  const PrepareRoutine prepare = variant.Prepare;
  const PartitionStep step = variant.Step;
  const int32_t quiet = Engine.Settings.QuietLevel;
  ErrorSum previous = kNoErrorYet;
  iterations = 0;
  // Must come before ResumeFrame(), which overwrites the tables and counters of this preparation
  // with the saved ones.
  Prepare(prepare, codebook, workspace, 1);
  // A resumed run takes the state after the iteration of its checkpoint instead of the first step.
  FrameProgress resumed{};
  const bool resuming =
      ResumeFrame(checkpoint, codebook, partitioning, workspace, schedule, resumed);
  int32_t changed =
      resuming ? 0 : step(trainingSet, codebook, schedule, partitioning, workspace, 1);
  ErrorSum current = resuming ? resumed.Current : WeightedError(trainingSet, workspace);
  if (Engine.Share != nullptr && !resuming) {
    CombineStep(*Engine.Share, partitioning, current, changed);
  }
  // Taken after CombineStep(), so that the start error covers the shares of all processes; a
  // resumed run keeps the start error of the run it continues.
  const ErrorSum first = resuming ? resumed.First : current;
  if (resuming) {
    // With the saved previous error the loop test below decides just as it would have without the
    // interruption.
    previous = resumed.Previous;
    iterations = resumed.Iterations;
  } else if (quiet >= 2) {
    PrintIterationInfo(trainingSet, codebook, schedule, 0, previous, current, changed, workspace);
  }
  ShowProgress(trainingSet, codebook, 0, current);
  // Esc or a first Ctrl-C ends the run after the partition step in progress, so that the codebook
  // and the partition left behind still belong together.
  bool stopRequested = StopRequested();
  CheckpointFrame(checkpoint, {iterations, previous, current, first}, codebook, partitioning,
                  workspace, schedule, stopRequested);
  // Active noise keeps the loop going while the temperature is at least 0.5, even if the error
  // rose or maxIterations is reached. Without noise an iteration that does not lower the error is
  // the last one.
  while (!stopRequested && ((current < previous && iterations < maxIterations) ||
                            (NoiseIsActive(schedule) && schedule->Temperature >= 0.5))) {
    ComputeNewBook(trainingSet, codebook, schedule, partitioning, workspace);
    Prepare(prepare, codebook, workspace, 0);
    changed = step(trainingSet, codebook, schedule, partitioning, workspace, 0);
    previous = current;
    current = WeightedError(trainingSet, workspace);
    if (Engine.Share != nullptr) CombineStep(*Engine.Share, partitioning, current, changed);
    // Cooling comes before the line and the checkpoint, so both show the temperature that the next
    // centroid step will use.
    DecreaseTemperature(schedule);
    iterations++;
    if (quiet >= 2) {
      PrintIterationInfo(trainingSet, codebook, schedule, iterations, previous, current, changed,
                         workspace);
    }
    ShowProgress(trainingSet, codebook, iterations, current);
    stopRequested = StopRequested();
    CheckpointFrame(checkpoint, {iterations, previous, current, first}, codebook, partitioning,
                    workspace, schedule, stopRequested);
  }
  Engine.StoppedByRequest = stopRequested;
  const double N = ErrorDivisor(trainingSet);
  startError = static_cast<double>(first) / N;
  endError = static_cast<double>(current) / N;
}

}  // namespace glaengine

// ---- Interface -------------------------------------------------------------------------------

bool GLAStoppedByRequest() {
  // Refers to the latest call of GLA(), which clears the flag at its start.
  return glaengine::Engine.StoppedByRequest;
}

using namespace glaengine;

const char* GLAMethodName(GLAMethod method) {
  const Variant* variant = VariantOf(static_cast<int32_t>(method));
  // The assertion disappears when NDEBUG is defined, so callers must pass a method from the table.
  assert(variant != nullptr);
  return variant->Name;
}

// Stores the values unchecked. CheckGLASettings() and the start of GLA() judge them later, so a
// bad value ends the program there and not here.
void SetGLAParameters(int32_t QuietLevel, int32_t GLAMethod, int32_t UsePDS,
                      int32_t UseCurrentDistance, int32_t SnapToTrainingVectors,
                      int32_t errorFunction) {
  Engine.Settings = {QuietLevel,
                     GLAMethod,
                     UsePDS,
                     UseCurrentDistance,
                     SnapToTrainingVectors,
                     errorFunction,
                     DistType(errorFunction)};
}

// The line stays the caller's and must live as long as runs may use it; nullptr turns progress
// off.
void SetGLAProgress(ProgressLine* line) {
  Engine.Progress = line;
}

// Ends the program on combinations that cannot work. An unknown method number passes here, as
// there is no table row to check, and GLA() reports it.
void CheckGLASettings(const SASchedule* schedule) {
  const EngineSettings& settings = Engine.Settings;
  const Variant* variant = VariantOf(settings.Method);
  if (variant != nullptr && variant->NeedsCurrentDistances && settings.UseCurrentDistance != 1) {
    FatalError("ERROR: GLA method %i needs current distances (use current distance 1, was %i).\n",
               settings.Method, settings.UseCurrentDistance);
  }
  // An active noise schedule leaves the loop only by cooling below 0.5, so one that never cools
  // would run forever. Writing the test as !(step > 0) rejects a NaN step as well.
  if (NoiseIsActive(schedule) && ((schedule->CoolingType != 0 && schedule->CoolingType != 1) ||
                                  !(schedule->CoolingStep > 0))) {
    FatalError(
        "ERROR: The noise schedule never cools down (cooling type %i, cooling step %g); use "
        "cooling type 0 or 1 with a positive step.\n",
        schedule->CoolingType, schedule->CoolingStep);
  }
}

// With maxIterations of 0 or less no step runs: the codebook only takes the frequencies of a given
// partitioning, and the two errors and the iteration count keep the caller's values.
void GLA(const Codebook& trainingSet, Codebook& codebook, SASchedule* schedule,
         Partitioning* partitioning, int32_t maxIterations, double& startError, double& endError,
         int32_t& iterations, Checkpoint* checkpoint) {
  Engine.StoppedByRequest = false;
  if (maxIterations > 0) {
    CheckGLASettings(schedule);
    Partitioning* inUse = nullptr;
    GLAWorkspace workspace;
    InitializeGeneral(trainingSet, codebook, partitioning, inUse, workspace);
    const Variant* variant = VariantOf(Engine.Settings.Method);
    if (variant == nullptr) {
      FatalError("Unknown GLAMethod=%i\n", Engine.Settings.Method);
    }
    // Stop requests are watched only around the frame, so setup and cleanup lie outside the watch.
    BeginExitRequestWatch();
    RunGLAFrame(trainingSet, codebook, schedule, *inUse, workspace, maxIterations, startError,
                endError, iterations, *variant, checkpoint);
    EndExitRequestWatch();
    // The centroid step set the frequencies of the partition before the last partition step.
    TakeFrequenciesOfPartitions(*inUse, codebook);
    ShutDownGeneral(codebook, partitioning, inUse, workspace);
  } else if (partitioning != nullptr) {
    TakeFrequenciesOfPartitions(*partitioning, codebook);
  }
  // The totals grow in PrintIterationInfo() at this level, and GLA() does not reset them between
  // calls. The average is printed as 0 when no distance was counted.
  if (Engine.Settings.QuietLevel >= 3) {
    const WorkCounters& counters = Engine.Counters;
    const double total = static_cast<double>(counters.DistancesTotal);
    const double squares = static_cast<double>(counters.ElementsTotal);
    ClearTerminalLine();
    std::printf("Total #d= %7.0f #sq= %7.0f avg= %5.2f\n", total, squares,
                counters.DistancesTotal == 0 ? 0.0 : squares / total);
    std::fflush(stdout);
  }
}

// The trials of the local search behind the one interface of lstrial.h: the plain implementation
// (the reference: the plain swap repair, IterateByGLA, the error recomputed from the codebook) and
// the fast one, with the same results but with far less work.
//
// Four things make the fast trials fast:
// - Every training vector's squared distance to its code vector is kept (`FastTrial::Distance`),
//   so a vector whose code vector did not move is not measured again, and the trial's error is the
//   sum of the kept distances.
// - Squared distances between code vectors rule candidates out exactly, in integers: when
//   4 |x - c|^2 <= |c - j|^2, then |x - j| >= |c - j| - |x - c| >= |x - c|, so code vector j
//   cannot be strictly nearer to x than c is.  With a quarter of |c - j|^2, rounded down, kept as
//   q(c, j), the test is |x - c|^2 <= q(c, j).
// - Element sums rule out candidates whose sum is too far from the vector's (see SumOrder).
// - On narrow data (one-byte images, colour pixels and the like) distances are summed exactly in
//   32-bit lanes, eight elements at a time (distkernel::SquaredDistanceNarrow).
//
// Every search keeps the tie rules of the plain one: a search over all code vectors from start c
// prefers c, then the lowest index; the search among the changed code vectors prefers the current
// code vector, then the first changed one in index order.  A candidate is left out only when it
// provably cannot win, so the chosen code vector, and with it every later step, is the same.
#include "lstrial.h"

#include <algorithm>
#include <cassert>
#include <cstring>
#include <utility>

#include "distkernel.h"
#include "interfc.h"
#include "lsshare.h"
#include "memctrl.h"
#include "sumorder.h"
#include "workers.h"

namespace lsdetail {
namespace {

bool PlainTrials = false;

// A long pass over the training vectors looks whether its trial was given up once per this
// many vectors plus one.
constexpr int32_t kCancelStride = 1023;

// The pair tables hold at most this many entries each; a GLA iteration with more changed code
// vectors than fit searches by the sums alone.
constexpr int64_t kPairLimit = int64_t{1} << 20;

// How many times the walk of the partition chains may cost per vector what the pass over the
// training set in index order costs (measured on 10^6 vectors of dimension 16).
constexpr int64_t kChainCost = 8;

// The search's kernels: on data narrow enough the exact full sum in 32-bit lanes, which beats the
// stopping kernel on the near candidates that the pruning leaves.  The choice is made once per
// step (a template argument), not per distance.
template <bool kNarrow>
int64_t KernelDistance(const int32_t* a, const int32_t* b, int32_t dimension, int64_t bound) {
  if constexpr (kNarrow) {
    return distkernel::SquaredDistanceNarrow(a, b, dimension);
  } else {
    return distkernel::SquaredDistanceFast(a, b, dimension, bound);
  }
}

// Whether `cancel` (when given) tells that the trial was given up.
bool GivenUp(const TrialCancel* cancel) {
  return cancel != nullptr &&
         cancel->Generation->load(std::memory_order_relaxed) != cancel->Expected;
}

// Sets training vector t's kept distance and brings the error sum up to date by the change.
inline void KeepDistance(const Codebook& trainingSet, FastTrial& f, int32_t t, int64_t d) {
  f.ErrorSum += static_cast<__int128>(d - f.Distance[t]) * trainingSet.Book[t].Freq;
  f.Distance[t] = d;
}

// A member at distance d joined partition p: its radius covers it.
inline void Widen(FastTrial& f, int32_t p, int64_t d) {
  if (d > f.Radius[p]) f.Radius[p] = d;
}

// Moves training vector t into partition p (another than its own) and counts it among the
// members that joined p in this trial, which stand at the head of its chain.
inline void Join(const Codebook& trainingSet, Partitioning& partitioning, FastTrial& f, int32_t p,
                 int32_t t) {
  ChangePartition(trainingSet, partitioning, p, t);
  ++f.Joined[p];
  if (f.Spread.Stamp != nullptr) f.Spread.Stamp[t] = f.Spread.Serial;
}

// ---- The steps on several threads ------------------------------------------------------------
//
// A step of a trial with spread steps (TrialSpread) decides in chunks, on the worker threads,
// where each training vector goes and at what distance: a chunk writes only the kept distances of
// its own vectors, its own slots of the move lists and its own partial error sum.  The calling
// thread then makes the moves (the partition chains and sums) chunk after chunk and adds the
// partial sums.  Every vector decides alone, so the moves are those of the step on one thread.

// Whether the steps of this trial are spread over threads now.
inline bool Spreads(const FastTrial& f) {
  return f.Spread.Threads > 1 && platform::WorkerThreads() > 1 && !platform::InsideChunk();
}

// The chunks of a spread job over `count` items: at most kMaxChunks, fixed by the count alone.
inline int64_t SpreadGrain(int64_t count) {
  const int64_t grain = (count + TrialSpread::kMaxChunks - 1) / TrialSpread::kMaxChunks;
  return grain > 0 ? grain : 1;
}

// Adds the partial error sums of the chunks, in chunk order.
inline void AddPartials(FastTrial& f, int64_t chunks) {
  for (int64_t c = 0; c < chunks; ++c) f.ErrorSum += f.Spread.Partial[c];
}

// Sets t's kept distance from a chunk, adding the change to the chunk's partial sum.
inline void KeepDistanceInChunk(const Codebook& trainingSet, FastTrial& f, int64_t chunk, int32_t t,
                                int64_t d) {
  f.Spread.Partial[chunk] += static_cast<__int128>(d - f.Distance[t]) * trainingSet.Book[t].Freq;
  f.Distance[t] = d;
}

// Partitions about to be refilled by the centroid step get other members than the ranking of
// the best solution lists: they count as moved.
void MarkEmptyPartitions(const Partitioning& partitioning, FastTrial& f) {
  for (int32_t c = 0; c < partitioning.PartitionCount; ++c) {
    if (partitioning.PartitionSums[c].Freq == 0) f.Moved[c] = 1;
  }
}

// The ranking of the best solution's members, copied into the trial: partition c's members,
// by decreasing distance, are Ranked[RankStart[c]] .. Ranked[RankStart[c + 1] - 1].  While c's
// code vector has not moved in the trial, every member it has is either one of them, at the same
// distance, or one that joined it in the trial (its first Joined[c] chain entries hold those), so
// the members with distances above a bound are those that joined and a prefix of the ranking.
// Calls visit(c, t) for each of them whose kept distance is above `reach` (and maybe for a few
// more); visit may move t away.
// The two parts: those that joined, and the ranked members from rank `from` (RankStart[c] and
// on) below `to`, where the first at or below `reach` ends the walk (the ranks after it are no
// further above).
template <typename Visit>
void VisitJoined(const Partitioning& partitioning, int32_t c, const FastTrial& f,
                 const Visit& visit) {
  // With marks, the first unmarked member ends those that joined (more may have joined and left).
  const int32_t* stamp = f.Spread.Stamp;
  int32_t t = partitioning.First[c];
  for (int32_t n = f.Joined[c];
       n > 0 && t != -1 && (stamp == nullptr || stamp[t] == f.Spread.Serial); --n) {
    const int32_t next = partitioning.Next[t];
    visit(c, t);
    t = next;
  }
}

template <typename Visit>
void VisitRankedRange(const Partitioning& partitioning, int32_t c, int64_t reach, int32_t from,
                      int32_t to, const FastTrial& f, const Visit& visit) {
  const int32_t* stamp = f.Spread.Stamp;
  for (int32_t r = from; r < to; ++r) {
    const int32_t v = f.Ranked[r];
    if (partitioning.Map[v] != c) continue;
    // One that left and joined again was visited among those that joined.
    if (stamp != nullptr && stamp[v] == f.Spread.Serial) continue;
    if (f.Distance[v] <= reach) break;
    visit(c, v);
  }
}

template <typename Visit>
void VisitRanked(const Partitioning& partitioning, int32_t c, int64_t reach, FastTrial& f,
                 const Visit& visit) {
  VisitJoined(partitioning, c, f, visit);
  VisitRankedRange(partitioning, c, reach, f.RankStart[c], f.RankStart[c + 1], f, visit);
}

// How many ranked members of partition c are above `reach` (an estimate: members that left are
// not told apart here).
int32_t RankedAbove(const FastTrial& f, int32_t c, int64_t reach) {
  const int32_t* first = f.Ranked + f.RankStart[c];
  const int32_t* last = f.Ranked + f.RankStart[c + 1];
  const int64_t* distance = f.Distance;
  return static_cast<int32_t>(
      std::partition_point(first, last, [&](int32_t v) { return distance[v] > reach; }) - first);
}

// The radius test over the partitions not flagged in `skip` (null: none is): partition c can lose
// a member only to a code vector j with q(c, j) below some member's distance, and f.Reach[c] is
// the smallest such q.  A partition that keeps all its members gets the Reach kLargest, which no
// kept distance passes.  Returns about how many training vectors a look at the partitions left
// must visit (the members that joined and the ranked prefix of one whose code vector has not
// moved in the trial, all members of another), and counts what it decided.
int64_t TestRadii(const Partitioning& partitioning, const int32_t* skip, FastTrial& f) {
  int64_t members = 0;
  for (int32_t c = 0; c < partitioning.PartitionCount; ++c) {
    if (skip != nullptr && skip[c]) continue;
    const int64_t count = partitioning.VectorCount[c];
    if (f.Radius[c] <= f.Reach[c]) {
      f.Reach[c] = distkernel::kLargest;
      ++f.PartitionsSkipped;
      f.MembersSkipped += count;
    } else {
      const int64_t visits = std::min<int64_t>(
          count, f.Moved[c] ? count : f.Joined[c] + RankedAbove(f, c, f.Reach[c]));
      ++f.PartitionsLooked;
      f.MembersLooked += visits;
      f.MembersSkipped += count - visits;
      members += visits;
    }
  }
  return members;
}

// Whether a pass over the members of the partitions that the radius test left, `members` training
// vectors, should walk their chains rather than the training set in index order: the chains reach
// their vectors out of order, a few times slower per vector than the pass in order.
inline bool WalkChains(const Codebook& trainingSet, int64_t members) {
  return members * kChainCost < trainingSet.BookSize;
}

// Calls visit(c, t) for every member t of partition c above its Reach (and maybe for members
// below it), by the ranking or the chain of the partition.
template <typename Visit>
void VisitPartition(const Partitioning& partitioning, int32_t c, FastTrial& f, const Visit& visit) {
  if (!f.Moved[c]) {
    VisitRanked(partitioning, c, f.Reach[c], f, visit);
    return;
  }
  for (int32_t t = partitioning.First[c]; t != -1;) {
    const int32_t next = partitioning.Next[t];
    visit(c, t);
    t = next;
  }
}

// The walk of the partitions that `looked` names, spread over threads in work items of about equal
// size: a partition whose code vector moved (its chain), the members that joined one that did not,
// and pieces of the ranks of its ranked members.  Item i's moves go to the move lists from
// ItemOffset[i] on, room for every member it may visit; they are made in item order.
template <typename Looked, typename Decide>
void VisitPartitionsSpread(const Codebook& trainingSet, Partitioning& partitioning,
                           const Looked& looked, FastTrial& f, const Decide& decide) {
  TrialSpread& s = f.Spread;
  constexpr int32_t kChain = -1;
  constexpr int32_t kJoined = -2;
  int64_t estimate = 0;
  for (int32_t c = 0; c < partitioning.PartitionCount; ++c) {
    if (looked(c) && !f.Moved[c]) estimate += RankedAbove(f, c, f.Reach[c]);
  }
  const int64_t piece = std::max<int64_t>(256, estimate / 256 + 1);
  int32_t items = 0;
  int64_t at = 0;
  const auto add = [&](int32_t c, int32_t begin, int32_t end, int64_t room) {
    s.ItemPartition[items] = c;
    s.ItemBegin[items] = begin;
    s.ItemEnd[items] = end;
    s.ItemOffset[items] = at;
    at += room;
    ++items;
  };
  for (int32_t c = 0; c < partitioning.PartitionCount; ++c) {
    if (!looked(c)) continue;
    if (f.Moved[c]) {
      add(c, kChain, 0, partitioning.VectorCount[c]);
      continue;
    }
    if (f.Joined[c] > 0) add(c, kJoined, 0, std::min(f.Joined[c], partitioning.VectorCount[c]));
    // Pieces up to the estimated end of the members above the Reach; the last one runs on to the
    // end of the ranks, so that none is missed where the estimate falls short.
    const int32_t first = f.RankStart[c];
    const int32_t last = f.RankStart[c + 1];
    const int64_t above = RankedAbove(f, c, f.Reach[c]);
    int32_t begin = first;
    while (begin + piece < first + above) {
      add(c, begin, static_cast<int32_t>(begin + piece), piece);
      begin += static_cast<int32_t>(piece);
    }
    add(c, begin, last, last - begin);
  }
  assert(at <= 2 * static_cast<int64_t>(trainingSet.BookSize) && items <= s.ItemCapacity);
  const int64_t grain = SpreadGrain(items);
  platform::ParallelFor(items, grain, [&](int64_t begin, int64_t end, int64_t chunk) {
    s.Partial[chunk] = 0;
    for (int64_t i = begin; i < end; ++i) {
      int32_t moves = 0;
      const auto record = [&](int32_t c, int32_t t) {
        int64_t d = 0;
        const int32_t to = decide(c, t, d);
        if (to == c) return;
        KeepDistanceInChunk(trainingSet, f, chunk, t, d);
        s.MoveVector[s.ItemOffset[i] + moves] = t;
        s.MoveTarget[s.ItemOffset[i] + moves] = to;
        ++moves;
      };
      const int32_t c = s.ItemPartition[i];
      if (s.ItemBegin[i] == kChain) {
        for (int32_t t = partitioning.First[c]; t != -1; t = partitioning.Next[t]) record(c, t);
      } else if (s.ItemBegin[i] == kJoined) {
        VisitJoined(partitioning, c, f, record);
      } else {
        VisitRankedRange(partitioning, c, f.Reach[c], s.ItemBegin[i], s.ItemEnd[i], f, record);
      }
      s.ItemMoves[i] = moves;
    }
  });
  AddPartials(f, platform::ChunkCount(items, grain));
  for (int32_t i = 0; i < items; ++i) {
    for (int32_t m = 0; m < s.ItemMoves[i]; ++m) {
      const int32_t t = s.MoveVector[s.ItemOffset[i] + m];
      const int32_t to = s.MoveTarget[s.ItemOffset[i] + m];
      Join(trainingSet, partitioning, f, to, t);
      Widen(f, to, f.Distance[t]);
    }
  }
}

// The members above their Reach of every partition c whose Reach is below kLargest and that
// `skip` does not flag (and maybe members below it), visited by the ranking or the chains of
// those partitions or the training set in index order as WalkChains chooses: decide(c, t, d)
// returns the partition that member t of c goes to and sets d to its distance there (any value
// when it stays), from t's kept distance and the code vectors alone; the moves are then made.
// Stops early once `cancel` tells that the trial was given up.
template <typename Decide>
void VisitMembers(const Codebook& trainingSet, Partitioning& partitioning, const int32_t* skip,
                  int64_t members, FastTrial& f, const TrialCancel* cancel, const Decide& decide) {
  const bool byPartition = WalkChains(trainingSet, members);
  if (byPartition) ++f.PassesByPartition;
  const auto looked = [&](int32_t c) {
    return !(skip != nullptr && skip[c]) && f.Reach[c] != distkernel::kLargest;
  };
  if (Spreads(f) && byPartition) {
    VisitPartitionsSpread(trainingSet, partitioning, looked, f, decide);
    return;
  }
  if (Spreads(f)) {
    // Chunks of training vectors; chunk i's moves go to the move lists from offset[i] on, room
    // for every vector it may visit.
    const int64_t count = trainingSet.BookSize;
    const int64_t grain = SpreadGrain(count);
    const int64_t chunks = platform::ChunkCount(count, grain);
    int64_t* offset = f.Spread.Offset;
    int64_t at = 0;
    for (int64_t i = 0; i < chunks; ++i) {
      offset[i] = at;
      int64_t begin = 0;
      platform::ChunkRange(i, count, grain, begin, at);
    }
    platform::ParallelFor(count, grain, [&](int64_t begin, int64_t end, int64_t chunk) {
      int32_t moves = 0;
      f.Spread.Partial[chunk] = 0;
      const auto record = [&](int32_t c, int32_t t) {
        int64_t d = 0;
        const int32_t to = decide(c, t, d);
        if (to == c) return;
        KeepDistanceInChunk(trainingSet, f, chunk, t, d);
        f.Spread.MoveVector[offset[chunk] + moves] = t;
        f.Spread.MoveTarget[offset[chunk] + moves] = to;
        ++moves;
      };
      for (int64_t t = begin; t < end; ++t) {
        const int32_t c = partitioning.Map[t];
        if (!(skip != nullptr && skip[c]) && f.Distance[t] > f.Reach[c]) {
          record(c, static_cast<int32_t>(t));
        }
      }
      f.Spread.Moves[chunk] = moves;
    });
    AddPartials(f, chunks);
    for (int64_t i = 0; i < chunks; ++i) {
      for (int32_t m = 0; m < f.Spread.Moves[i]; ++m) {
        const int32_t t = f.Spread.MoveVector[offset[i] + m];
        const int32_t to = f.Spread.MoveTarget[offset[i] + m];
        Join(trainingSet, partitioning, f, to, t);
        Widen(f, to, f.Distance[t]);
      }
    }
    return;
  }
  const auto apply = [&](int32_t c, int32_t t) {
    int64_t d = 0;
    const int32_t to = decide(c, t, d);
    if (to == c) return;
    KeepDistance(trainingSet, f, t, d);
    Join(trainingSet, partitioning, f, to, t);
    Widen(f, to, d);
  };
  if (byPartition) {
    for (int32_t c = 0; c < partitioning.PartitionCount; ++c) {
      if (!looked(c)) continue;
      if (GivenUp(cancel)) return;
      VisitPartition(partitioning, c, f, apply);
    }
    return;
  }
  for (int32_t t = 0; t < trainingSet.BookSize; ++t) {
    if ((t & kCancelStride) == kCancelStride && GivenUp(cancel)) return;
    const int32_t c = partitioning.Map[t];
    if ((skip != nullptr && skip[c]) || f.Distance[t] <= f.Reach[c]) continue;
    apply(c, t);
  }
}

// The frame of the GLA iterations of a trial: at most maxIterations times a centroid step, then
// partitionStep(number of code vectors that moved), a trace line at quiet level 5 and above, and
// the end after an iteration in which no code vector moved, or once `cancel` (when given) tells
// that the trial was given up. The refill of empty partitions in the centroid step uses `scratch`
// when it is given (see CentroidStep); beforeCentroid() runs before every centroid step.
template <typename PartitionStep, typename BeforeCentroid>
void RunGLAIterations(const Codebook& trainingSet, Codebook& previousCodebook, Codebook& codebook,
                      Partitioning& partitioning, int32_t* CodeVectorChanged,
                      int32_t* ChangedCodeVectors, int maxIterations, int64_t startTime,
                      const RefillScratch* scratch, const TrialCancel* cancel,
                      const PartitionStep& partitionStep, const BeforeCentroid& beforeCentroid) {
  if (maxIterations <= 0) return;
  for (int iteration = 1;; ++iteration) {
    beforeCentroid();
    const int32_t changed = CentroidStep(trainingSet, previousCodebook, codebook, partitioning,
                                         CodeVectorChanged, ChangedCodeVectors, scratch);
    partitionStep(changed);
    if (SearchQuietLevel() > 4) {
      PrintMessage("GLA(%i):  ", iteration);
      PrintElapsedTime(startTime);
    }
    if (iteration >= maxIterations || changed == 0 || GivenUp(cancel)) break;
  }
}

// The plain partition step: a vector whose code vector moved searches all code vectors from its
// own; any other compares its own only with the `changed` code vectors that moved.
void PlainPartitionStep(const Codebook& trainingSet, const Codebook& codebook,
                        Partitioning& partitioning, const int32_t* CodeVectorChanged,
                        const int32_t* ChangedCodeVectors, int32_t changed) {
  const int32_t dimension = CodebookDimension(trainingSet);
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
      int64_t bestDistance = distkernel::SquaredDistanceFast(codebook.Book[current].Vector, vector,
                                                             dimension, MAXDIST);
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
}

// ---- The fast partition step by pair tables, in its phases -----------------------------------

// q(changed r, c) by rows, and the same values by code vector in `PairColumns`, so that the
// search of a vector of an unchanged partition reads its k entries one after the other; Reach is
// each code vector's smallest q to another changed code vector.
template <bool kNarrow>
void FillPairTables(const Codebook& codebook, const int32_t* changed, int32_t k, FastTrial& f) {
  const int32_t dimension = CodebookDimension(codebook);
  const int32_t size = codebook.BookSize;
  for (int32_t c = 0; c < size; ++c) f.Reach[c] = distkernel::kLargest;
  for (int32_t r = 0; r < k; ++r) {
    const int32_t j = changed[r];
    int64_t* row = f.PairRows + static_cast<int64_t>(r) * size;
    for (int32_t c = 0; c < size; ++c) {
      const int64_t q =
          c == j ? 0
                 : KernelDistance<kNarrow>(codebook.Book[j].Vector, codebook.Book[c].Vector,
                                           dimension, distkernel::kLargest) /
                       4;
      row[c] = q;
      f.PairColumns[static_cast<int64_t>(c) * k + r] = q;
      if (c != j && q < f.Reach[c]) f.Reach[c] = q;
    }
  }
}

// The members of the changed partitions, gathered before anything moves: each training vector
// is examined once, from the partition it was in when the step began.
void GatherChangedMembers(const Partitioning& partitioning, const int32_t* changed, int32_t k,
                          FastTrial& f) {
  int32_t gathered = 0;
  for (int32_t r = 0; r < k; ++r) {
    f.RowStart[r] = gathered;
    for (int32_t v = partitioning.First[changed[r]]; v != -1; v = partitioning.Next[v]) {
      f.Members[gathered++] = v;
    }
  }
  f.RowStart[k] = gathered;
}

// Vectors of unchanged partitions: their kept distance is still exact.  Only a changed code
// vector can now be strictly nearer, and only one with q(c, j) below that distance; a partition
// whose radius is not above its Reach keeps all its members and is not looked at.  Each vector
// decides alone (from its own distance and the code vectors), so the partitions may be walked in
// any order: the moves, and so every later result, are those of a pass in index order.
template <bool kNarrow>
void PlaceUnchangedMembers(const Codebook& trainingSet, const Codebook& codebook,
                           Partitioning& partitioning, const int32_t* isChanged,
                           const int32_t* changed, int32_t k, FastTrial& f,
                           const TrialCancel* cancel) {
  const int32_t dimension = CodebookDimension(trainingSet);
  const int64_t* sums = f.Sums.TrainingSums;
  const int64_t* codeSums = f.Sums.CodeSums;
  const int64_t members = TestRadii(partitioning, isChanged, f);
  VisitMembers(
      trainingSet, partitioning, isChanged, members, f, cancel,
      [&](int32_t c, int32_t t, int64_t& moved) {
        const int64_t own = f.Distance[t];
        if (own <= f.Reach[c]) return c;
        const int64_t* column = f.PairColumns + static_cast<int64_t>(c) * k;
        const int32_t* vector = trainingSet.Book[t].Vector;
        int32_t best = c;
        int64_t bestDistance = own;
        for (int32_t r = 0; r < k && bestDistance > 0; ++r) {
          if (own <= column[r]) continue;
          const int32_t j = changed[r];
          if (sumorder::SumsExclude<kNarrow>(sums[t], codeSums[j], dimension, bestDistance))
            continue;
          const int64_t d =
              KernelDistance<kNarrow>(codebook.Book[j].Vector, vector, dimension, bestDistance);
          if (d < bestDistance) {
            bestDistance = d;
            best = j;
          }
        }
        moved = bestDistance;
        return best;
      });
}

// Lists in `candidates` the code vectors j other than c with q(c, j) in `row` below `reach`, by
// increasing q(c, j), equal ones by index.  Returns how many.
int32_t ListCandidatesBelow(const Codebook& codebook, int32_t c, const int64_t* row, int64_t reach,
                            int32_t* candidates) {
  int32_t count = 0;
  for (int32_t j = 0; j < codebook.BookSize; ++j) {
    if (j != c && row[j] < reach) candidates[count++] = j;
  }
  std::sort(candidates, candidates + count,
            [row](int32_t a, int32_t b) { return row[a] != row[b] ? row[a] < row[b] : a < b; });
  return count;
}

// Measures the members first .. last - 1 of changed partition c (their kept distances) and lists
// in f.Candidates the code vectors j with q(c, j) in `row` below the largest member distance, by
// increasing q(c, j), equal ones by index.  Returns how many.
template <bool kNarrow>
int32_t ListCandidates(const Codebook& trainingSet, const Codebook& codebook, int32_t c,
                       const int64_t* row, int32_t first, int32_t last, FastTrial& f) {
  const int32_t dimension = CodebookDimension(trainingSet);
  const int32_t* code = codebook.Book[c].Vector;
  int64_t reach = 0;
  for (int32_t m = first; m < last; ++m) {
    const int32_t v = f.Members[m];
    KeepDistance(
        trainingSet, f, v,
        KernelDistance<kNarrow>(code, trainingSet.Book[v].Vector, dimension, distkernel::kLargest));
    reach = std::max(reach, f.Distance[v]);
  }
  return ListCandidatesBelow(codebook, c, row, reach, f.Candidates);
}

// The nearest code vector to training vector v of changed partition c among the `count`
// `candidates`, as the scan over all code vectors from c finds it; each member stops at the first
// candidate beyond its own distance (f.Distance[v], to c).  Sets *distance to the distance found.
template <bool kNarrow>
int32_t NearestCandidate(const Codebook& trainingSet, const Codebook& codebook, int32_t c,
                         const int64_t* row, const int32_t* candidates, int32_t count, int32_t v,
                         const FastTrial& f, int64_t* distance) {
  const int32_t dimension = CodebookDimension(trainingSet);
  const int64_t own = f.Distance[v];
  const int64_t sum = f.Sums.TrainingSums[v];
  const int32_t* vector = trainingSet.Book[v].Vector;
  int32_t best = c;
  int64_t bestDistance = own;
  for (int32_t n = 0; n < count && own > 0; ++n) {
    const int32_t j = candidates[n];
    if (own <= row[j]) break;
    if (sumorder::SumsExclude<kNarrow>(sum, f.Sums.CodeSums[j], dimension, bestDistance)) continue;
    // The plain scan in index order keeps the first of equally near candidates: one with a lower
    // index than the best so far wins also at an equal distance (never against c).
    const bool preferred = best != c && j < best;
    const int64_t bound =
        preferred && bestDistance < distkernel::kLargest ? bestDistance + 1 : bestDistance;
    const int64_t d = KernelDistance<kNarrow>(codebook.Book[j].Vector, vector, dimension, bound);
    if (d < bound) {
      bestDistance = d;
      best = j;
    }
  }
  *distance = bestDistance;
  return best;
}

// Vectors of changed partitions: a search over all code vectors from their own, among the
// candidates of their partition.
template <bool kNarrow>
void PlaceChangedMembersSpread(const Codebook& trainingSet, const Codebook& codebook,
                               Partitioning& partitioning, const int32_t* changed, int32_t k,
                               FastTrial& f) {
  const int32_t dimension = CodebookDimension(trainingSet);
  const int64_t count = f.RowStart[k];
  const int64_t grain = SpreadGrain(count);
  const int64_t chunks = platform::ChunkCount(count, grain);
  // The row (changed partition) of the members of a chunk, from the row of its first one.
  const auto rowOf = [&](int64_t m) {
    return static_cast<int32_t>(std::upper_bound(f.RowStart, f.RowStart + k + 1, m) - f.RowStart) -
           1;
  };
  // The members' distances to their own (moved) code vectors.
  platform::ParallelFor(count, grain, [&](int64_t begin, int64_t end, int64_t chunk) {
    f.Spread.Partial[chunk] = 0;
    int32_t r = rowOf(begin);
    for (int64_t m = begin; m < end; ++m) {
      while (m >= f.RowStart[r + 1]) ++r;
      const int32_t v = f.Members[m];
      KeepDistanceInChunk(
          trainingSet, f, chunk, v,
          KernelDistance<kNarrow>(codebook.Book[changed[r]].Vector, trainingSet.Book[v].Vector,
                                  dimension, distkernel::kLargest));
    }
  });
  AddPartials(f, chunks);
  // Each partition's candidates, below its largest member distance.
  for (int32_t r = 0; r < k; ++r) {
    int64_t reach = 0;
    for (int32_t m = f.RowStart[r]; m < f.RowStart[r + 1]; ++m) {
      reach = std::max(reach, f.Distance[f.Members[m]]);
    }
    const int64_t* row = f.PairRows + static_cast<int64_t>(r) * codebook.BookSize;
    f.Spread.CandidateCounts[r] =
        ListCandidatesBelow(codebook, changed[r], row, reach,
                            f.Spread.CandidateRows + static_cast<int64_t>(r) * codebook.BookSize);
  }
  // The nearest code vector of every member.
  platform::ParallelFor(count, grain, [&](int64_t begin, int64_t end, int64_t chunk) {
    f.Spread.Partial[chunk] = 0;
    int32_t r = rowOf(begin);
    for (int64_t m = begin; m < end; ++m) {
      while (m >= f.RowStart[r + 1]) ++r;
      const int32_t v = f.Members[m];
      const int64_t offset = static_cast<int64_t>(r) * codebook.BookSize;
      int64_t d = 0;
      f.Spread.MoveTarget[m] = NearestCandidate<kNarrow>(
          trainingSet, codebook, changed[r], f.PairRows + offset, f.Spread.CandidateRows + offset,
          f.Spread.CandidateCounts[r], v, f, &d);
      KeepDistanceInChunk(trainingSet, f, chunk, v, d);
    }
  });
  AddPartials(f, chunks);
  for (int32_t r = 0; r < k; ++r) {
    for (int32_t m = f.RowStart[r]; m < f.RowStart[r + 1]; ++m) {
      const int32_t v = f.Members[m];
      const int32_t best = f.Spread.MoveTarget[m];
      if (best != changed[r]) Join(trainingSet, partitioning, f, best, v);
      Widen(f, best, f.Distance[v]);
    }
  }
}

template <bool kNarrow>
void PlaceChangedMembers(const Codebook& trainingSet, const Codebook& codebook,
                         Partitioning& partitioning, const int32_t* changed, int32_t k,
                         FastTrial& f, const TrialCancel* cancel) {
  if (Spreads(f)) {
    PlaceChangedMembersSpread<kNarrow>(trainingSet, codebook, partitioning, changed, k, f);
    return;
  }
  for (int32_t r = 0; r < k; ++r) {
    if (GivenUp(cancel)) return;
    const int32_t c = changed[r];
    const int32_t first = f.RowStart[r];
    const int32_t last = f.RowStart[r + 1];
    if (first == last) continue;
    const int64_t* row = f.PairRows + static_cast<int64_t>(r) * codebook.BookSize;
    const int32_t count = ListCandidates<kNarrow>(trainingSet, codebook, c, row, first, last, f);
    for (int32_t m = first; m < last; ++m) {
      const int32_t v = f.Members[m];
      int64_t d = 0;
      const int32_t best =
          NearestCandidate<kNarrow>(trainingSet, codebook, c, row, f.Candidates, count, v, f, &d);
      KeepDistance(trainingSet, f, v, d);
      if (best != c) Join(trainingSet, partitioning, f, best, v);
      Widen(f, best, d);
    }
  }
}

// The partition step when the pair tables hold every changed code vector: `changed` lists the k
// changed code vectors in increasing index order, `isChanged` flags them.
template <bool kNarrow>
void PartitionStepByPairs(const Codebook& trainingSet, const Codebook& codebook,
                          Partitioning& partitioning, const int32_t* isChanged,
                          const int32_t* changed, int32_t k, FastTrial& f,
                          const TrialCancel* cancel) {
  sumorder::ElementSums(codebook, f.Sums.CodeSums);
  FillPairTables<kNarrow>(codebook, changed, k, f);
  // The changed partitions' radii are made again from the members they have after the step.
  for (int32_t r = 0; r < k; ++r) f.Radius[changed[r]] = 0;
  GatherChangedMembers(partitioning, changed, k, f);
  PlaceUnchangedMembers<kNarrow>(trainingSet, codebook, partitioning, isChanged, changed, k, f,
                                 cancel);
  if (GivenUp(cancel)) return;
  PlaceChangedMembers<kNarrow>(trainingSet, codebook, partitioning, changed, k, f, cancel);
}

// The partition step by the element sums alone, for iterations with too many changed code
// vectors for the pair tables.
void PartitionStepBySums(const Codebook& trainingSet, const Codebook& codebook,
                         Partitioning& partitioning, const int32_t* isChanged, FastTrial& f,
                         const TrialCancel* cancel) {
  OrderCodesBySum(f.Sums, codebook, isChanged);
  for (int32_t c = 0; c < codebook.BookSize; ++c) {
    if (isChanged[c]) f.Radius[c] = 0;
  }
  for (int32_t t = 0; t < trainingSet.BookSize; ++t) {
    if ((t & kCancelStride) == kCancelStride && GivenUp(cancel)) return;
    const int32_t c = partitioning.Map[t];
    int64_t d = f.Distance[t];
    const int32_t best = isChanged[c]
                             ? FindNearestVectorBySum(f.Sums, trainingSet, codebook, t, c, &d)
                             : FindNearestChangedBySum(f.Sums, trainingSet, codebook, t, c, &d);
    KeepDistance(trainingSet, f, t, d);
    if (best != c) Join(trainingSet, partitioning, f, best, t);
    Widen(f, best, d);
  }
}

// The fast partition step after a centroid step in which `changed` code vectors moved.  With
// `cancel` given it stops early once the trial was given up, in a state that must not be used.
void FastPartitionStep(const Codebook& trainingSet, const Codebook& codebook,
                       Partitioning& partitioning, const int32_t* CodeVectorChanged,
                       const int32_t* ChangedCodeVectors, int32_t changed, FastTrial& f,
                       const TrialCancel* cancel) {
  if (changed == 0) return;
  // The ranking no longer holds for the code vectors that moved.
  for (int32_t r = 0; r < changed; ++r) f.Moved[ChangedCodeVectors[r]] = 1;
  if (static_cast<int64_t>(changed) * codebook.BookSize > f.PairCapacity) {
    PartitionStepBySums(trainingSet, codebook, partitioning, CodeVectorChanged, f, cancel);
  } else if (f.Narrow) {
    PartitionStepByPairs<true>(trainingSet, codebook, partitioning, CodeVectorChanged,
                               ChangedCodeVectors, changed, f, cancel);
  } else {
    PartitionStepByPairs<false>(trainingSet, codebook, partitioning, CodeVectorChanged,
                                ChangedCodeVectors, changed, f, cancel);
  }
}

// ---- The fast swap repair -------------------------------------------------------------------

// The repair after code vector a was replaced, as LocalRepartitioningGeneral then
// RepartitionDueToNewVectorGeneral (metric 0) do it, keeping f.Distance, the radii and the error
// sum.  As in PlaceUnchangedMembers, every vector decides alone, so the second pass walks the
// partitions that the radius test leaves, not the training set in index order.
template <bool kNarrow>
void RepairAfterSwap(const Codebook& trainingSet, const Codebook& codebook,
                     Partitioning& partitioning, int32_t a, FastTrial& f) {
  const int32_t dimension = CodebookDimension(trainingSet);

  // The old members of partition a go to their nearest code vectors, searched from a.
  OrderCodesBySum(f.Sums, codebook, nullptr);
  f.Radius[a] = 0;
  f.Moved[a] = 1;
  if (Spreads(f)) {
    // Listed first, searched in chunks, moved in the order listed.
    int32_t count = 0;
    for (int32_t v = partitioning.First[a]; v != -1; v = partitioning.Next[v]) {
      f.Members[count++] = v;
    }
    const int64_t grain = SpreadGrain(count);
    platform::ParallelFor(count, grain, [&](int64_t begin, int64_t end, int64_t chunk) {
      f.Spread.Partial[chunk] = 0;
      for (int64_t m = begin; m < end; ++m) {
        const int32_t v = f.Members[m];
        int64_t d = 0;
        f.Spread.MoveTarget[m] = FindNearestVectorBySum(f.Sums, trainingSet, codebook, v, a, &d);
        KeepDistanceInChunk(trainingSet, f, chunk, v, d);
      }
    });
    AddPartials(f, platform::ChunkCount(count, grain));
    for (int32_t m = 0; m < count; ++m) {
      const int32_t v = f.Members[m];
      const int32_t best = f.Spread.MoveTarget[m];
      if (best != a) Join(trainingSet, partitioning, f, best, v);
      Widen(f, best, f.Distance[v]);
    }
  } else {
    for (int32_t v = partitioning.First[a]; v != -1;) {
      const int32_t next = partitioning.Next[v];
      int64_t d = 0;
      const int32_t best = FindNearestVectorBySum(f.Sums, trainingSet, codebook, v, a, &d);
      KeepDistance(trainingSet, f, v, d);
      if (best != a) Join(trainingSet, partitioning, f, best, v);
      Widen(f, best, d);
      v = next;
    }
  }

  // Then every vector strictly nearer to the new code vector than to its own moves into a.
  const int32_t* target = codebook.Book[a].Vector;
  for (int32_t c = 0; c < codebook.BookSize; ++c) {
    f.Reach[c] = c == a ? 0
                        : KernelDistance<kNarrow>(target, codebook.Book[c].Vector, dimension,
                                                  distkernel::kLargest) /
                              4;
  }
  const int64_t targetSum = f.Sums.CodeSums[a];
  const int64_t* sums = f.Sums.TrainingSums;
  // Partition a itself is left out: its members stay (equal distances), and the vectors that
  // move join it.
  f.Reach[a] = distkernel::kLargest;
  const int64_t members = TestRadii(partitioning, nullptr, f);
  VisitMembers(trainingSet, partitioning, nullptr, members, f, nullptr,
               [&](int32_t c, int32_t t, int64_t& moved) {
                 const int64_t own = f.Distance[t];
                 if (own <= f.Reach[c]) return c;
                 // Excluded when the sums show |x - a|^2 > own: such a vector cannot move.
                 if (sumorder::SumsExclude<kNarrow>(sums[t], targetSum, dimension, own)) return c;
                 moved =
                     KernelDistance<kNarrow>(target, trainingSet.Book[t].Vector, dimension, own);
                 return moved < own ? a : c;
               });
}

// ---- The fast trial's records -----------------------------------------------------------------

void CreateFastTrial(FastTrial& f, const Codebook& trainingSet, int32_t capacity) {
  const int32_t n = trainingSet.BookSize > 0 ? trainingSet.BookSize : 1;
  CreateSumOrder(f.Sums, trainingSet, capacity);
  f.Distance = allocatearray<int64_t>(n, "ls", __LINE__);
  f.Members = allocatearray<int32_t>(n, "ls", __LINE__);
  f.RowStart = allocatearray<int32_t>(static_cast<std::size_t>(capacity) + 1, "ls", __LINE__);
  f.PairCapacity = std::min<int64_t>(static_cast<int64_t>(capacity) * capacity, kPairLimit);
  f.PairRows = allocatearray<int64_t>(f.PairCapacity, "ls", __LINE__);
  f.PairColumns = allocatearray<int64_t>(f.PairCapacity, "ls", __LINE__);
  f.Reach = allocatearray<int64_t>(capacity, "ls", __LINE__);
  f.Radius = allocatearray<int64_t>(capacity, "ls", __LINE__);
  f.ErrorSum = 0;
  f.Ranked = allocatearray<int32_t>(n, "ls", __LINE__);
  f.RankStart = allocatearray<int32_t>(static_cast<std::size_t>(capacity) + 1, "ls", __LINE__);
  f.Joined = allocatearray<int32_t>(capacity, "ls", __LINE__);
  f.Moved = allocatearray<int32_t>(capacity, "ls", __LINE__);
  f.Candidates = allocatearray<int32_t>(capacity, "ls", __LINE__);
  f.Capacity = capacity;
  f.Narrow = false;
  f.PartitionsLooked = 0;
  f.PartitionsSkipped = 0;
  f.MembersLooked = 0;
  f.MembersSkipped = 0;
  f.PassesByPartition = 0;
}

void FreeFastTrial(FastTrial& f) {
  FreeSumOrder(f.Sums);
  deallocate(f.Distance);
  deallocate(f.Members);
  deallocate(f.RowStart);
  deallocate(f.PairRows);
  deallocate(f.PairColumns);
  deallocate(f.Reach);
  deallocate(f.Radius);
  deallocate(f.Ranked);
  deallocate(f.RankStart);
  deallocate(f.Joined);
  deallocate(f.Moved);
  deallocate(f.Candidates);
  deallocate(f.Spread.MoveVector);
  deallocate(f.Spread.MoveTarget);
  deallocate(f.Spread.Stamp);
  deallocate(f.Spread.CandidateRows);
  deallocate(f.Spread.CandidateCounts);
  deallocate(f.Spread.ItemPartition);
  deallocate(f.Spread.ItemBegin);
  deallocate(f.Spread.ItemEnd);
  deallocate(f.Spread.ItemMoves);
  deallocate(f.Spread.ItemOffset);
  f = FastTrial{};
}

// Ranks the best solution's members again (see VisitRanked): with `trial` null every partition,
// else those whose code vector moved or that members joined in the accepted trial; the others
// keep their order, without the members that left.  Writes into the spare arrays and exchanges
// them with the ranking in use.
void RankMembers([[maybe_unused]] const Codebook& trainingSet, BestSolution& best,
                 const FastTrial* trial) {
  const Partitioning& partitioning = *best.Partition;
  const int64_t* distance = best.Distance;
  int32_t at = 0;
  for (int32_t c = 0; c < partitioning.PartitionCount; ++c) {
    best.RankStartSpare[c] = at;
    int32_t* first = best.RankedSpare + at;
    if (trial == nullptr || trial->Moved[c] || trial->Joined[c] > 0) {
      for (int32_t t = partitioning.First[c]; t != -1; t = partitioning.Next[t]) {
        best.RankedSpare[at++] = t;
      }
      std::sort(first, best.RankedSpare + at, [distance](int32_t u, int32_t v) {
        return distance[u] != distance[v] ? distance[u] > distance[v] : u < v;
      });
    } else {
      for (int32_t r = best.RankStart[c]; r < best.RankStart[c + 1]; ++r) {
        const int32_t v = best.Ranked[r];
        if (partitioning.Map[v] == c) best.RankedSpare[at++] = v;
      }
    }
  }
  best.RankStartSpare[partitioning.PartitionCount] = at;
  assert(at == trainingSet.BookSize);
  std::swap(best.Ranked, best.RankedSpare);
  std::swap(best.RankStart, best.RankStartSpare);
}

// Makes the kept records of the best solution (distances, radii, error sum, ranking) from its
// codebook and partitioning; the arrays exist.
void KeepRecords(const Codebook& trainingSet, BestSolution& best) {
  KeepDistances(trainingSet, *best.Codes, *best.Partition, best.Distance);
  for (int32_t c = 0; c < best.Codes->BookSize; ++c) best.Radius[c] = 0;
  best.ErrorSum = 0;
  for (int32_t t = 0; t < trainingSet.BookSize; ++t) {
    const int32_t c = best.Partition->Map[t];
    best.Radius[c] = std::max(best.Radius[c], best.Distance[t]);
    best.ErrorSum += static_cast<__int128>(best.Distance[t]) * trainingSet.Book[t].Freq;
  }
  RankMembers(trainingSet, best, nullptr);
}

// Chooses the distance kernel for a search of this training set from this initial codebook.
void ChooseDistanceKernel(FastTrial& f, const Codebook& trainingSet, const Codebook& codebook,
                          const TrialShare* share) {
  // Every code vector of the search is a training vector, a centroid of training vectors or one
  // of the initial code vectors, so their elements all lie in the range of these two.
  const int32_t dimension = CodebookDimension(trainingSet);
  if (share != nullptr) {
    int64_t low = 0;
    int64_t high = 0;
    WholeElementRange(*share, trainingSet, codebook, low, high);
    f.Narrow = low <= high && distkernel::NarrowKernelFits(dimension, low, high);
    return;
  }
  int64_t low = trainingSet.Book[0].Vector[0];
  int64_t high = low;
  for (const Codebook* book : {&trainingSet, &codebook}) {
    for (int32_t i = 0; i < book->BookSize; ++i) {
      for (int32_t l = 0; l < dimension; ++l) {
        low = std::min<int64_t>(low, book->Book[i].Vector[l]);
        high = std::max<int64_t>(high, book->Book[i].Vector[l]);
      }
    }
  }
  f.Narrow = distkernel::NarrowKernelFits(dimension, low, high);
}

}  // namespace

// ---- The two implementations ------------------------------------------------------------------

// What sets a kind of trial apart; everything else (the copies of codebook and partitioning, the
// swap's draws) is common to both.
struct TrialImplementation {
  void (*Measure)(Trial& trial, const Codebook& trainingSet, BestSolution& best);
  void (*Start)(Trial& trial, const Codebook& trainingSet, const BestSolution& best);
  void (*Repair)(Trial& trial, const Codebook& trainingSet, int32_t code);
  void (*Refine)(Trial& trial, const Codebook& trainingSet, int iterations, int64_t startTime,
                 const TrialCancel* cancel);
  double (*Error)(const Trial& trial, const Codebook& trainingSet);
  void (*Accept)(Trial& trial, const Codebook& trainingSet, BestSolution& best);
};

namespace {

const TrialImplementation kPlainTrial = {
    [](Trial&, const Codebook& trainingSet, BestSolution& best) {
      best.Error = AverageErrorForSolution(trainingSet, *best.Codes, *best.Partition, 0);
    },
    [](Trial&, const Codebook&, const BestSolution&) {},
    [](Trial& trial, const Codebook& trainingSet, int32_t code) {
      LocalRepartitioningGeneral(trainingSet, trial.Codes, trial.Partition, code, 0);
      RepartitionDueToNewVectorGeneral(trainingSet, trial.Codes, trial.Partition, code, 0);
    },
    [](Trial& trial, const Codebook& trainingSet, int iterations, int64_t startTime,
       const TrialCancel*) {
      IterateByGLA(trainingSet, trial.Previous, trial.Codes, trial.Partition,
                   trial.CodeVectorChanged, trial.ChangedCodeVectors, iterations, startTime);
    },
    [](const Trial& trial, const Codebook& trainingSet) {
      return AverageErrorForSolution(trainingSet, trial.Codes, trial.Partition, 0);
    },
    [](Trial&, const Codebook&, BestSolution&) {},
};

const TrialImplementation kFastTrial = {
    [](Trial& trial, const Codebook& trainingSet, BestSolution& best) {
      ChooseDistanceKernel(trial.Fast, trainingSet, *best.Codes, trial.Refill.Share);
      const int32_t n = trainingSet.BookSize > 0 ? trainingSet.BookSize : 1;
      if (best.Distance == nullptr) best.Distance = allocatearray<int64_t>(n, "ls", __LINE__);
      if (best.Radius == nullptr) {
        const std::size_t room = static_cast<std::size_t>(trial.Fast.Capacity) + 1;
        best.Radius = allocatearray<int64_t>(room, "ls", __LINE__);
        best.Ranked = allocatearray<int32_t>(n, "ls", __LINE__);
        best.RankedSpare = allocatearray<int32_t>(n, "ls", __LINE__);
        best.RankStart = allocatearray<int32_t>(room, "ls", __LINE__);
        best.RankStartSpare = allocatearray<int32_t>(room, "ls", __LINE__);
      }
      KeepRecords(trainingSet, best);
      best.Error =
          ErrorOfSum(trainingSet, trial.Refill.Share != nullptr
                                      ? SumErrorOverShares(*trial.Refill.Share, best.ErrorSum)
                                      : best.ErrorSum);
    },
    [](Trial& trial, const Codebook& trainingSet, const BestSolution& best) {
      std::memcpy(trial.Fast.Distance, best.Distance,
                  sizeof(int64_t) * static_cast<std::size_t>(trainingSet.BookSize));
      const std::size_t k = static_cast<std::size_t>(best.Codes->BookSize);
      std::memcpy(trial.Fast.Radius, best.Radius, sizeof(int64_t) * k);
      trial.Fast.ErrorSum = best.ErrorSum;
      std::memcpy(trial.Fast.Ranked, best.Ranked,
                  sizeof(int32_t) * static_cast<std::size_t>(trainingSet.BookSize));
      std::memcpy(trial.Fast.RankStart, best.RankStart, sizeof(int32_t) * (k + 1));
      std::memset(trial.Fast.Joined, 0, sizeof(int32_t) * k);
      std::memset(trial.Fast.Moved, 0, sizeof(int32_t) * k);
      // A new serial for the marks of the vectors that join; the marks start again at its wrap.
      TrialSpread& spread = trial.Fast.Spread;
      if (spread.Stamp != nullptr && ++spread.Serial == 2147483647) {
        std::memset(spread.Stamp, 0,
                    sizeof(int32_t) * static_cast<std::size_t>(trainingSet.BookSize));
        spread.Serial = 1;
      }
    },
    [](Trial& trial, const Codebook& trainingSet, int32_t code) {
      if (trial.Fast.Narrow) {
        RepairAfterSwap<true>(trainingSet, trial.Codes, trial.Partition, code, trial.Fast);
      } else {
        RepairAfterSwap<false>(trainingSet, trial.Codes, trial.Partition, code, trial.Fast);
      }
    },
    [](Trial& trial, const Codebook& trainingSet, int iterations, int64_t startTime,
       const TrialCancel* cancel) {
      RunGLAIterations(
          trainingSet, trial.Previous, trial.Codes, trial.Partition, trial.CodeVectorChanged,
          trial.ChangedCodeVectors, iterations, startTime, &trial.Refill, cancel,
          [&](int32_t changed) {
            FastPartitionStep(trainingSet, trial.Codes, trial.Partition, trial.CodeVectorChanged,
                              trial.ChangedCodeVectors, changed, trial.Fast, cancel);
          },
          [&] {
            if (trial.Refill.Share != nullptr)
              CombineShareSums(*trial.Refill.Share, trial.Partition);
            MarkEmptyPartitions(trial.Partition, trial.Fast);
          });
    },
    [](const Trial& trial, const Codebook& trainingSet) {
      if (trial.Refill.Share == nullptr) return ErrorOfSum(trainingSet, trial.Fast.ErrorSum);
      return ErrorOfSum(trainingSet, SumErrorOverShares(*trial.Refill.Share, trial.Fast.ErrorSum));
    },
    [](Trial& trial, const Codebook& trainingSet, BestSolution& best) {
      std::swap(best.Distance, trial.Fast.Distance);
      std::swap(best.Radius, trial.Fast.Radius);
      best.ErrorSum = trial.Fast.ErrorSum;
      RankMembers(trainingSet, best, &trial.Fast);
    },
};

}  // namespace

void UsePlainTrialsForTesting(bool plain) {
  PlainTrials = plain;
}

bool PlainTrialsInUse() {
  return PlainTrials;
}

int32_t CentroidStep(const Codebook& trainingSet, Codebook& previousCodebook, Codebook& codebook,
                     Partitioning& partitioning, int32_t* CodeVectorChanged,
                     int32_t* ChangedCodeVectors, const RefillScratch* scratch) {
  const int32_t dimension = CodebookDimension(trainingSet);
  CopyCodebook(codebook, previousCodebook);
  GenerateOptimalCodebook(trainingSet, codebook, partitioning);
  if (scratch != nullptr && scratch->Share != nullptr) {
    RefillOverShares(*scratch->Share, trainingSet, codebook, partitioning);
  } else if (scratch != nullptr) {
    FillEmptyPartitions(trainingSet, codebook, partitioning, scratch->Candidates, scratch->Weights);
  } else {
    FillEmptyPartitions(trainingSet, codebook, partitioning);
  }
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
  RunGLAIterations(
      trainingSet, previousCodebook, codebook, partitioning, CodeVectorChanged, ChangedCodeVectors,
      maxIterations, startTime, nullptr, nullptr,
      [&](int32_t changed) {
        PlainPartitionStep(trainingSet, codebook, partitioning, CodeVectorChanged,
                           ChangedCodeVectors, changed);
      },
      [] {});
}

void KeepDistances(const Codebook& trainingSet, const Codebook& codebook,
                   const Partitioning& partitioning, int64_t* distance) {
  const int32_t dimension = CodebookDimension(trainingSet);
  for (int32_t t = 0; t < trainingSet.BookSize; ++t) {
    const int32_t p = partitioning.Map[t];
    assert(p >= 0 && p < codebook.BookSize);
    distance[t] = distkernel::SquaredDistanceFast(
        codebook.Book[p].Vector, trainingSet.Book[t].Vector, dimension, distkernel::kLargest);
  }
}

double ErrorOfDistances(const Codebook& trainingSet, const int64_t* distance) {
  __int128 sum = 0;
  for (int32_t t = 0; t < trainingSet.BookSize; ++t) {
    sum += static_cast<__int128>(distance[t]) * trainingSet.Book[t].Freq;
  }
  return ErrorOfSum(trainingSet, sum);
}

double ErrorOfSum(const Codebook& trainingSet, __int128 sum) {
  return distkernel::MeanOf(sum,
                            distkernel::ErrorDivisor(trainingSet.BlockSizeX, trainingSet.BlockSizeY,
                                                     trainingSet.TotalFreq));
}

// ---- The interface ------------------------------------------------------------------------------

void CreateTrial(Trial& trial, TrialKind kind, const Codebook& trainingSet, int32_t capacity) {
  const int32_t room = capacity > 0 ? capacity : 1;
  trial.Implementation = kind == TrialKind::kFast ? &kFastTrial : &kPlainTrial;
  CreateNewCodebook(trial.Codes, capacity, trainingSet);
  CreateNewCodebook(trial.Previous, capacity, trainingSet);
  CreateNewPartitioning(trial.Partition, trainingSet, capacity);
  trial.CodeVectorChanged = allocatearray<int32_t>(room, "ls", __LINE__);
  trial.ChangedCodeVectors = allocatearray<int32_t>(room, "ls", __LINE__);
  trial.Refill.Share = nullptr;
  trial.Refill.Candidates =
      allocatearray<int32_t>(static_cast<std::size_t>(room) + 1, "ls", __LINE__);
  trial.Refill.Weights =
      allocatearray<__int128>(static_cast<std::size_t>(room) + 1, "ls", __LINE__);
  trial.Fast = FastTrial{};
  if (kind == TrialKind::kFast) CreateFastTrial(trial.Fast, trainingSet, room);
}

void RunTrialOverShares(Trial& trial, TrialShare* share) {
  trial.Refill.Share = share;
}

void FreeTrial(Trial& trial) {
  FreeCodebook(trial.Codes);
  FreeCodebook(trial.Previous);
  FreePartitioning(trial.Partition);
  deallocate(trial.CodeVectorChanged);
  deallocate(trial.ChangedCodeVectors);
  deallocate(trial.Refill.Candidates);
  deallocate(trial.Refill.Weights);
  trial.Refill = RefillScratch{};
  if (trial.Implementation == &kFastTrial) FreeFastTrial(trial.Fast);
  trial.Implementation = nullptr;
}

void FreeBestSolution(BestSolution& best) {
  deallocate(best.Distance);
  best.Distance = nullptr;
  deallocate(best.Radius);
  deallocate(best.Ranked);
  deallocate(best.RankedSpare);
  deallocate(best.RankStart);
  deallocate(best.RankStartSpare);
  const BestSolution empty{};
  best.Radius = empty.Radius;
  best.Ranked = empty.Ranked;
  best.RankedSpare = empty.RankedSpare;
  best.RankStart = empty.RankStart;
  best.RankStartSpare = empty.RankStartSpare;
}

void MeasureBest(Trial& trial, const Codebook& trainingSet, BestSolution& best) {
  trial.Implementation->Measure(trial, trainingSet, best);
}

void SpreadTrialSteps(Trial& trial, const Codebook& trainingSet, int32_t threads) {
  if (trial.Implementation != &kFastTrial) return;
  TrialSpread& s = trial.Fast.Spread;
  if (threads > 1 && s.MoveVector == nullptr) {
    const int32_t n = trainingSet.BookSize > 0 ? trainingSet.BookSize : 1;
    // A spread walk of the partitions may give a vector room twice: in the ranks of the partition
    // it had in the best solution and among those that joined its partition.
    const std::size_t moves = 2 * static_cast<std::size_t>(n);
    s.MoveVector = allocatearray<int32_t>(moves, "ls", __LINE__);
    s.MoveTarget = allocatearray<int32_t>(moves, "ls", __LINE__);
    s.Stamp = allocatearray<int32_t>(n, "ls", __LINE__);
    for (int32_t t = 0; t < n; ++t) s.Stamp[t] = 0;
    s.Serial = 0;
    s.CandidateRows = allocatearray<int32_t>(trial.Fast.PairCapacity, "ls", __LINE__);
    s.CandidateCounts = allocatearray<int32_t>(trial.Fast.Capacity, "ls", __LINE__);
    s.ItemCapacity = 3 * trial.Fast.Capacity + 260;
    const std::size_t items = static_cast<std::size_t>(s.ItemCapacity);
    s.ItemPartition = allocatearray<int32_t>(items, "ls", __LINE__);
    s.ItemBegin = allocatearray<int32_t>(items, "ls", __LINE__);
    s.ItemEnd = allocatearray<int32_t>(items, "ls", __LINE__);
    s.ItemMoves = allocatearray<int32_t>(items, "ls", __LINE__);
    s.ItemOffset = allocatearray<int64_t>(items, "ls", __LINE__);
  }
  s.Threads = threads > 1 ? threads : 0;
}

void RemeasureBest(const Codebook& trainingSet, BestSolution& best) {
  if (best.Distance != nullptr) KeepRecords(trainingSet, best);
}

void MeasureLike(Trial& trial, const Trial& model) {
  trial.Fast.Narrow = model.Fast.Narrow;
  if (trial.Implementation == &kFastTrial && model.Implementation == &kFastTrial) {
    ShareTrainingSums(trial.Fast.Sums, model.Fast.Sums);
  }
}

uint64_t SharedTrialBytes(const Trial& trial, const Codebook& trainingSet) {
  if (trial.Implementation != &kFastTrial) return 0;
  return sizeof(int64_t) *
         static_cast<uint64_t>(trainingSet.BookSize > 0 ? trainingSet.BookSize : 1);
}

bool RunsOnWorkers(const Trial& trial) {
  return trial.Implementation == &kFastTrial;
}

void StartTrial(Trial& trial, const Codebook& trainingSet, const BestSolution& best) {
  CopyCodebook(*best.Codes, trial.Codes);
  CopyPartitioning(*best.Partition, trial.Partition);
  if (trial.Refill.Share != nullptr) TakeShareBase(*trial.Refill.Share, trial.Partition);
  trial.Implementation->Start(trial, trainingSet, best);
}

void SwapInTrial(Trial& trial, const Codebook& trainingSet, const SwapDraw& draw) {
  if (!draw.Made) return;
  const int32_t* vector =
      draw.Values != nullptr ? draw.Values : trainingSet.Book[draw.Vector].Vector;
  CopyVector(vector, trial.Codes.Book[draw.Code].Vector, CodebookDimension(trial.Codes));
  trial.Codes.Book[draw.Code].Freq = 1;
  trial.Implementation->Repair(trial, trainingSet, draw.Code);
}

void RefineTrial(Trial& trial, const Codebook& trainingSet, int iterations, int64_t startTime,
                 const TrialCancel* cancel) {
  trial.Implementation->Refine(trial, trainingSet, iterations, startTime, cancel);
}

double TrialError(const Trial& trial, const Codebook& trainingSet) {
  return trial.Implementation->Error(trial, trainingSet);
}

void AcceptTrial(Trial& trial, const Codebook& trainingSet, double error, BestSolution& best) {
  // The best solution holds the whole set's sums.
  if (trial.Refill.Share != nullptr) CombineShareSums(*trial.Refill.Share, trial.Partition);
  CopyCodebook(trial.Codes, *best.Codes);
  CopyPartitioning(trial.Partition, *best.Partition);
  best.Error = error;
  trial.Implementation->Accept(trial, trainingSet, best);
}

}  // namespace lsdetail

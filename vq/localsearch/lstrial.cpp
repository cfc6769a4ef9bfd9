// The trials of the local search behind the one interface of lstrial.h: the plain implementation
// (the reference: the plain swap repair, IterateByGLA, the error recomputed from the codebook) and
// the fast one, with the same results but with far less work.
//
// Five things make the fast trials fast:
// - Every training vector's squared distance to its code vector is kept (`BestSolution::Distance`
//   and the trial's changes of it), so a vector whose code vector did not move is not measured
//   again, and the trial's error follows from the best solution's by the changes.
// - A trial holds only what it changed (`TrialChanges`), read over the best solution: it starts
//   without a pass over the training set, and its records are as large as its changes.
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
#include <atomic>
#include <cassert>
#include <cstdint>
#include <cstring>
#include <utility>

#include "distkernel.h"
#include "interfc.h"
#include "lsshare.h"
#include "memctrl.h"
#include "platform.h"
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

// The chunks of a spread step keep their changes of the partitions' sums (kMaxChunks x code
// vectors x dimension entries) when they take at most this many entries (16 MiB).
constexpr int64_t kChunkSumLimit = int64_t{1} << 21;

// The best solution's members are ranked on the threads when they are at least this many (and
// an accepted trial's changed partitions, when its steps are spread).
constexpr int64_t kSpreadRanking = 16384;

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

// ---- Kept distances
// ------------------------------------------------------------------------------

inline int64_t KeptAt(const KeptDistances& k, int64_t i) {
  return k.Narrow != nullptr ? k.Narrow[i] : k.Wide[i];
}

inline void Keep(KeptDistances& k, int64_t i, int64_t d) {
  if (k.Narrow != nullptr) {
    k.Narrow[i] = static_cast<int32_t>(d);
  } else {
    k.Wide[i] = d;
  }
}

// Room for n kept distances, in 32 bits when `narrow`.
void AllocateKept(KeptDistances& k, std::size_t n, bool narrow) {
  k = KeptDistances{};
  if (narrow) {
    k.Narrow = allocatearray<int32_t>(n, "ls", __LINE__);
  } else {
    k.Wide = allocatearray<int64_t>(n, "ls", __LINE__);
  }
}

void FreeKept(KeptDistances& k) {
  deallocate(k.Wide);
  deallocate(k.Narrow);
  k = KeptDistances{};
}

// Copies the first n kept distances of `source` into `dest`, of the same width.
void CopyKept(KeptDistances& dest, const KeptDistances& source, std::size_t n) {
  if (source.Narrow != nullptr) {
    std::memcpy(dest.Narrow, source.Narrow, sizeof(int32_t) * n);
  } else {
    std::memcpy(dest.Wide, source.Wide, sizeof(int64_t) * n);
  }
}

// Training vector t's kept distance in the best solution.
inline int64_t BestDistance(const BestSolution& best, int32_t t) {
  return best.NarrowDistance != nullptr ? best.NarrowDistance[t] : best.Distance[t];
}

// ---- The changes of a trial --------------------------------------------------------------------
//
// A fast trial holds only what it changed (TrialChanges): an entry per training vector whose
// partition or kept distance differs from the best solution's.  A vector without one is read
// from the best solution, which does not change while the trial runs.

inline bool HasEntry(const TrialChanges& c, int32_t t) {
  return (c.Touched[static_cast<uint32_t>(t) >> 6] >> (t & 63)) & 1;
}

// The first slot that may hold training vector t's entry; in a direct table, the one that does.
inline uint32_t HomeSlot(const TrialChanges& c, int32_t t) {
  if (c.Direct) return static_cast<uint32_t>(t);
  return (static_cast<uint32_t>(t) * 2654435761u) & static_cast<uint32_t>(c.SlotMask);
}

inline bool SlotInUse(const TrialChanges& c, uint32_t s) {
  return c.Slots[s] >= 0;
}

// The entry of training vector t, -1 when it has none; in a direct table, t itself.
inline int32_t FindEntry(const TrialChanges& c, int32_t t) {
  if (!HasEntry(c, t)) return -1;
  if (c.Direct) return t;
  for (uint32_t s = HomeSlot(c, t);; s = (s + 1) & static_cast<uint32_t>(c.SlotMask)) {
    assert(SlotInUse(c, s));
    const int32_t e = c.Slots[s];
    if (c.Vector[e] == t) return e;
  }
}

// The training vector of entry e.
inline int32_t VectorOfEntry(const TrialChanges& c, int32_t e) {
  return c.Direct ? e : c.Vector[e];
}

// Calls visit(e, t) for every entry e, of training vector t: in a hashed table in the order they
// were made, in a direct one in the order of the training vectors.
template <typename Visit>
void ForEachEntry(const TrialChanges& c, const Visit& visit) {
  if (!c.Direct) {
    for (int32_t e = 0; e < c.Entries; ++e) visit(e, c.Vector[e]);
    return;
  }
  for (int32_t w = 0; w < c.Words; ++w) {
    for (uint64_t bits = c.Touched[w]; bits != 0; bits &= bits - 1) {
      const int32_t t = w * 64 + __builtin_ctzll(bits);
      visit(t, t);
    }
  }
}

inline int32_t PartitionOf(const FastTrial& f, int32_t t) {
  const int32_t e = FindEntry(f.Changes, t);
  return e < 0 ? f.Base->Partition->Map[t] : f.Changes.Partition[e];
}

inline int64_t DistanceOf(const FastTrial& f, int32_t t) {
  const int32_t e = FindEntry(f.Changes, t);
  return e < 0 ? BestDistance(*f.Base, t) : KeptAt(f.Changes.Distance, e);
}

// Puts entry e into a free slot for its vector.
inline void PlaceInSlot(TrialChanges& c, int32_t e) {
  uint32_t s = HomeSlot(c, c.Vector[e]);
  while (SlotInUse(c, s)) s = (s + 1) & static_cast<uint32_t>(c.SlotMask);
  c.Slots[s] = e;
}

// The slot that holds entry e.
inline uint32_t SlotOf(const TrialChanges& c, int32_t e) {
  uint32_t s = HomeSlot(c, c.Vector[e]);
  while (c.Slots[s] != e) s = (s + 1) & static_cast<uint32_t>(c.SlotMask);
  return s;
}

// Allocates the entry arrays (and the members' room, which follows it) for `room` entries, with
// twice as many slots or more, a power of two, all free; at a training set's worth of room (the
// limit, never below the training set's size), a direct table: the arrays indexed by the training
// vector, without slots or vectors.
void AllocateChanges(FastTrial& f, int32_t room) {
  TrialChanges& c = f.Changes;
  c.Direct = room >= c.Limit;
  const std::size_t n = static_cast<std::size_t>(room);
  c.Slots = nullptr;
  c.Vector = nullptr;
  c.SlotMask = 0;
  if (!c.Direct) {
    uint32_t slots = 2;
    while (slots < 2 * static_cast<uint32_t>(room)) slots *= 2;
    c.Slots = allocatearray<int32_t>(slots, "ls", __LINE__);
    for (uint32_t s = 0; s < slots; ++s) c.Slots[s] = -1;
    c.SlotMask = static_cast<int32_t>(slots - 1);
    c.Vector = allocatearray<int32_t>(n, "ls", __LINE__);
  }
  c.Partition = allocatearray<int32_t>(n, "ls", __LINE__);
  AllocateKept(c.Distance, n, f.Narrow);
  c.JoinNext = allocatearray<int32_t>(n, "ls", __LINE__);
  c.JoinPrev = allocatearray<int32_t>(n, "ls", __LINE__);
  c.Room = room;
  f.Members = allocatearray<int32_t>(n, "ls", __LINE__);
}

void FreeChangeArrays(FastTrial& f) {
  TrialChanges& c = f.Changes;
  deallocate(c.Slots);
  deallocate(c.Vector);
  deallocate(c.Partition);
  FreeKept(c.Distance);
  deallocate(c.JoinNext);
  deallocate(c.JoinPrev);
  deallocate(f.Members);
  c.Slots = c.Vector = c.Partition = c.JoinNext = c.JoinPrev = nullptr;
  f.Members = nullptr;
}

// A hashed table's entries, links and members moved into a direct one of `room` entries, one
// array at a time (each old array released once moved), so that the two tables are never whole
// at once.
void MakeChangesDirect(FastTrial& f, int32_t room) {
  TrialChanges& c = f.Changes;
  assert(!c.Direct && room >= c.Limit);
  const int32_t* vector = c.Vector;
  const std::size_t n = static_cast<std::size_t>(room);
  deallocate(c.Slots);
  c.Slots = nullptr;
  const auto scatter = [&](auto*& array, const auto& value) {
    using Element = std::remove_reference_t<decltype(*array)>;
    Element* moved = allocatearray<Element>(n, "ls", __LINE__);
    for (int32_t e = 0; e < c.Entries; ++e) moved[vector[e]] = value(array[e]);
    deallocate(array);
    array = moved;
  };
  const auto same = [](auto v) { return v; };
  const auto entryVector = [vector](int32_t e) { return e < 0 ? e : vector[e]; };
  scatter(c.Partition, same);
  if (c.Distance.Narrow != nullptr) {
    scatter(c.Distance.Narrow, same);
  } else {
    scatter(c.Distance.Wide, same);
  }
  scatter(c.JoinNext, entryVector);
  scatter(c.JoinPrev, entryVector);
  for (int32_t p = 0; p < f.Capacity; ++p) c.JoinFirst[p] = entryVector(c.JoinFirst[p]);
  int32_t* members = allocatearray<int32_t>(n, "ls", __LINE__);
  std::memcpy(members, f.Members, sizeof(int32_t) * static_cast<std::size_t>(c.Room));
  deallocate(f.Members);
  f.Members = members;
  deallocate(c.Vector);
  c.Vector = nullptr;
  c.SlotMask = 0;
  c.Direct = true;
  c.Room = room;
}

// Makes room for `room` entries (more than there is now), keeping the entries, their links and
// the members gathered so far.
void ResizeChanges(FastTrial& f, int32_t room) {
  TrialChanges& c = f.Changes;
  const int32_t entries = c.Entries;
  const int32_t members = c.Room;
  assert(room >= members && !c.Direct);
  if (room >= c.Limit) {
    MakeChangesDirect(f, room);
    return;
  }
  TrialChanges old = c;
  int32_t* oldMembers = f.Members;
  AllocateChanges(f, room);
  const std::size_t kept = static_cast<std::size_t>(entries);
  std::memcpy(c.Vector, old.Vector, sizeof(int32_t) * kept);
  std::memcpy(c.Partition, old.Partition, sizeof(int32_t) * kept);
  CopyKept(c.Distance, old.Distance, kept);
  std::memcpy(c.JoinNext, old.JoinNext, sizeof(int32_t) * kept);
  std::memcpy(c.JoinPrev, old.JoinPrev, sizeof(int32_t) * kept);
  std::memcpy(f.Members, oldMembers, sizeof(int32_t) * static_cast<std::size_t>(members));
  c.Entries = entries;
  for (int32_t e = 0; e < entries; ++e) PlaceInSlot(c, e);
  deallocate(old.Slots);
  deallocate(old.Vector);
  deallocate(old.Partition);
  FreeKept(old.Distance);
  deallocate(old.JoinNext);
  deallocate(old.JoinPrev);
  deallocate(oldMembers);
}

// Whether there is room for `needed` entries (or members): grows the records when the trial
// may (to twice the room or more, never beyond a training set's worth), else marks the trial
// overflowed.
bool RoomFor(FastTrial& f, int64_t needed) {
  TrialChanges& c = f.Changes;
  if (needed <= c.Room) return true;
  if (!c.GrowsRecords) {
    c.Overflowed = true;
    return false;
  }
  int64_t room = c.Room;
  while (room < needed) room *= 2;
  ResizeChanges(f, static_cast<int32_t>(std::min<int64_t>(room, c.Limit)));
  return true;
}

// The entry of training vector t, made (with its state in the best solution) when it has none;
// -1 when the records are full.
inline int32_t EntryOf(FastTrial& f, int32_t t) {
  const int32_t found = FindEntry(f.Changes, t);
  if (found >= 0) return found;
  if (!RoomFor(f, int64_t{f.Changes.Entries} + 1)) return -1;
  TrialChanges& c = f.Changes;
  const int32_t e = c.Direct ? t : c.Entries;
  ++c.Entries;
  c.Partition[e] = f.Base->Partition->Map[t];
  Keep(c.Distance, e, BestDistance(*f.Base, t));
  c.JoinNext[e] = -1;
  c.JoinPrev[e] = -1;
  if (!c.Direct) {
    c.Vector[e] = t;
    PlaceInSlot(c, e);
  }
  c.Touched[static_cast<uint32_t>(t) >> 6] |= uint64_t{1} << (t & 63);
  return e;
}

// Whether the trial was given up: told by `cancel` (when given), or its records overflowed.
bool GivenUp(const FastTrial& f, const TrialCancel* cancel) {
  return f.Changes.Overflowed || GivenUp(cancel);
}

// Sets training vector t's kept distance and brings the error sum up to date by the change.
inline void KeepDistance(const Codebook& trainingSet, FastTrial& f, int32_t t, int64_t d) {
  int32_t e = FindEntry(f.Changes, t);
  if (e < 0) {
    if (d == BestDistance(*f.Base, t)) return;
    e = EntryOf(f, t);
    if (e < 0) return;
  }
  f.ErrorSum += static_cast<__int128>(d - KeptAt(f.Changes.Distance, e)) * trainingSet.Book[t].Freq;
  Keep(f.Changes.Distance, e, d);
}

// A member at distance d joined partition p: its radius covers it.
inline void Widen(FastTrial& f, int32_t p, int64_t d) {
  if (d > f.Radius[p]) f.Radius[p] = d;
}

// Adds (sign 1) or takes away (sign -1) training vector t in partition p's sums and count.
inline void Accumulate(const Codebook& trainingSet, Partitioning& partitioning, int32_t p,
                       int32_t t, int sign) {
  const BookNode& entry = trainingSet.Book[t];
  PartitionSum& sums = partitioning.PartitionSums[p];
  const int64_t freq = sign > 0 ? int64_t{entry.Freq} : -int64_t{entry.Freq};
  for (int32_t k = 0; k < partitioning.Dimension; ++k) sums.Sum[k] += freq * entry.Vector[k];
  sums.Freq += sign > 0 ? entry.Freq : -entry.Freq;
  partitioning.VectorCount[p] += sign;
}

// Moves the vector of entry e into partition p in the lists of those that joined (home: its
// partition in the best solution; a vector back home is in no list), without the sums and counts.
inline void RelinkEntry(FastTrial& f, int32_t e, int32_t p, int32_t home) {
  TrialChanges& c = f.Changes;
  const int32_t old = c.Partition[e];
  if (old != home) {
    const int32_t before = c.JoinPrev[e];
    const int32_t after = c.JoinNext[e];
    if (before == -1) {
      c.JoinFirst[old] = after;
    } else {
      c.JoinNext[before] = after;
    }
    if (after != -1) c.JoinPrev[after] = before;
    --f.Joined[old];
  }
  if (p != home) {
    const int32_t head = c.JoinFirst[p];
    c.JoinNext[e] = head;
    c.JoinPrev[e] = -1;
    if (head != -1) c.JoinPrev[head] = e;
    c.JoinFirst[p] = e;
    ++f.Joined[p];
  } else {
    c.JoinNext[e] = -1;
    c.JoinPrev[e] = -1;
  }
  c.Partition[e] = p;
}

// The moves of Join without the sums and counts: training vector t into partition p (another
// than its own) in the trial's lists of those that joined (RelinkEntry); returns the partition t
// left (-1 when the records are full).
inline int32_t Relink(FastTrial& f, int32_t p, int32_t t) {
  const int32_t e = EntryOf(f, t);
  if (e < 0) return -1;
  const int32_t old = f.Changes.Partition[e];
  RelinkEntry(f, e, p, f.Base->Partition->Map[t]);
  return old;
}

inline void Join(const Codebook& trainingSet, Partitioning& partitioning, FastTrial& f, int32_t p,
                 int32_t t) {
  const int32_t old = Relink(f, p, t);
  if (old < 0) return;
  Accumulate(trainingSet, partitioning, old, t, -1);
  Accumulate(trainingSet, partitioning, p, t, 1);
}

// Calls visit(t) for every member t of partition p in the trial: those of the best solution that
// are still in it, then those that joined it; visit may move t away (not into p).
template <typename Visit>
void ForMembers(int32_t p, const FastTrial& f, const Visit& visit) {
  const Partitioning& base = *f.Base->Partition;
  for (int32_t t = base.First[p]; t != -1; t = base.Next[t]) {
    if (!HasEntry(f.Changes, t) || PartitionOf(f, t) == p) visit(t);
  }
  for (int32_t e = f.Changes.JoinFirst[p]; e != -1;) {
    const int32_t next = f.Changes.JoinNext[e];
    visit(VectorOfEntry(f.Changes, e));
    e = next;
  }
}

// ---- The steps on several threads ------------------------------------------------------------
//
// A step of a trial with spread steps (TrialSpread) decides in chunks, on the worker threads,
// where each training vector goes: a chunk only reads the trial's records and writes its own
// slots of the move lists.  The calling thread then makes the moves (the kept distances, the
// partition sums and the error sum) chunk after chunk.  Every vector decides alone, so the
// moves are those of the step on one thread.

// Whether the steps of this trial are spread over threads now.
inline bool Spreads(const FastTrial& f) {
  return f.Spread.Threads > 1 && platform::WorkerThreads() > 1 && !platform::InsideChunk();
}

// The chunks of a spread job over `count` items: kMaxChunks of them (some maybe empty), fixed by
// the count alone, of decreasing sizes (chunk i weighs kMaxChunks - i + kMaxChunks / 8), so that
// the threads take the large ones first and end the job on small ones: its tail, the time the
// first threads done wait for the last, is a small chunk's.  SpreadBegin(i, count) is where chunk
// i begins, for i from 0 to kMaxChunks (count).
inline int64_t SpreadBegin(int64_t i, int64_t count) {
  constexpr int64_t n = TrialSpread::kMaxChunks;
  constexpr int64_t low = n / 8;
  constexpr int64_t total = n * (n + low) - n * (n - 1) / 2;
  const int64_t weight = i * (n + low) - i * (i - 1) / 2;
  return count / total * weight + count % total * weight / total;
}

// Runs body(begin, end, chunk) over the chunks of SpreadBegin, as ParallelFor does.
template <typename Body>
void SpreadFor(int64_t count, const Body& body) {
  platform::RunChunks(TrialSpread::kMaxChunks, [&](int64_t chunk) {
    const int64_t begin = SpreadBegin(chunk, count);
    const int64_t end = SpreadBegin(chunk + 1, count);
    body(begin, end, chunk);
  });
}

// Partitions about to be refilled by the centroid step get other members than the ranking of
// the best solution lists: they count as moved.
void MarkEmptyPartitions(const Partitioning& partitioning, FastTrial& f) {
  for (int32_t c = 0; c < partitioning.PartitionCount; ++c) {
    if (partitioning.PartitionSums[c].Freq == 0) f.Moved[c] = 1;
  }
}

// The ranking of the best solution's members: partition c's members, by decreasing distance,
// are among Ranked[RankStart[c]] .. Ranked[RankEnd[c] - 1].  While c's code vector has not moved
// in the trial, every member it has is either one of them, at the same distance, or one that
// joined it in the trial (listed in the trial's changes), so the members with distances above a
// bound are those that joined and a prefix of the ranking.  Calls visit(c, t) for each of them
// whose kept distance is above `reach` (and maybe for a few more); visit may move t away.
// The two parts: those that joined, and the ranked members from rank `from` (RankStart[c] and
// on) below `to`, where the first at or below `reach` ends the walk (the ranks after it are no
// further above); a ranked vector that is no longer in c, in the best solution or in the trial, is
// skipped.
template <typename Visit>
void VisitJoined(int32_t c, const FastTrial& f, const Visit& visit) {
  for (int32_t e = f.Changes.JoinFirst[c]; e != -1;) {
    const int32_t next = f.Changes.JoinNext[e];
    visit(c, VectorOfEntry(f.Changes, e));
    e = next;
  }
}

template <typename Visit>
void VisitRankedRange(int32_t c, int64_t reach, int32_t from, int32_t to, const FastTrial& f,
                      const Visit& visit) {
  const int32_t* ranked = f.Base->Ranked;
  const BestSolution& best = *f.Base;
  for (int32_t r = from; r < to; ++r) {
    const int32_t v = ranked[r];
    // A member still in c has its distance in the best solution (c's code vector did not move).
    if (f.Base->Partition->Map[v] != c || (HasEntry(f.Changes, v) && PartitionOf(f, v) != c)) {
      continue;
    }
    if (BestDistance(best, v) <= reach) break;
    visit(c, v);
  }
}

template <typename Visit>
void VisitRanked(int32_t c, int64_t reach, const FastTrial& f, const Visit& visit) {
  VisitJoined(c, f, visit);
  VisitRankedRange(c, reach, f.Base->RankStart[c], f.Base->RankEnd[c], f, visit);
}

// About how many ranked members of partition c are above `reach`: a binary search of the
// ranking by distance (members that left are not told apart, and their distances need not follow
// the order, so this is an estimate).
int32_t RankedAbove(const FastTrial& f, int32_t c, int64_t reach) {
  const int32_t* ranked = f.Base->Ranked;
  int32_t low = f.Base->RankStart[c];
  int32_t high = f.Base->RankEnd[c];
  const int32_t first = low;
  while (low < high) {
    const int32_t middle = low + (high - low) / 2;
    if (BestDistance(*f.Base, ranked[middle]) > reach) {
      low = middle + 1;
    } else {
      high = middle;
    }
  }
  return low - first;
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
// below it), by the ranking: all of them when its code vector moved.
template <typename Visit>
void VisitPartition(int32_t c, const FastTrial& f, const Visit& visit) {
  // With its code vector moved every member is looked at: a Reach of -1 stops at none.
  VisitRanked(c, f.Moved[c] ? -1 : f.Reach[c], f, visit);
}

// Room for `moves` moves in the move lists (on the calling thread, before the chunks run), their
// distances as wide as the trial's kept ones.
void MoveRoomFor(FastTrial& f, int64_t moves) {
  TrialSpread& s = f.Spread;
  if (moves <= s.MoveRoom) return;
  int64_t room = std::max<int64_t>(s.MoveRoom, 1024);
  while (room < moves) room *= 2;
  deallocate(s.MoveVector);
  deallocate(s.MoveTarget);
  FreeKept(s.MoveDistance);
  deallocate(s.MoveEntry);
  const std::size_t n = static_cast<std::size_t>(room);
  s.MoveVector = allocatearray<int32_t>(n, "ls", __LINE__);
  s.MoveTarget = allocatearray<int32_t>(n, "ls", __LINE__);
  AllocateKept(s.MoveDistance, n, f.Narrow);
  s.MoveEntry = allocatearray<int32_t>(n, "ls", __LINE__);
  s.MoveRoom = room;
}

// Readies the chunks' changes of the error sum and the sums before a spread job.
inline void BeginChunkChanges(TrialSpread& s) {
  for (int64_t i = 0; i < TrialSpread::kMaxChunks; ++i) s.ChunkError[i] = 0;
}

// The change of partition p's sums by training vector t (sign 1 joins, -1 leaves) in chunk i.
inline void ChunkAccumulate(const Codebook& trainingSet, TrialSpread& s, int32_t capacity,
                            int32_t dimension, int64_t i, int32_t p, int32_t t, int sign) {
  const int64_t row = i * capacity + p;
  int64_t* sum = s.ChunkSums + row * dimension;
  if (!s.ChunkMarked[row]) {
    s.ChunkMarked[row] = 1;
    s.ChunkTouched[i * capacity + s.ChunkTouchedCount[i]++] = p;
    for (int32_t k = 0; k < dimension; ++k) sum[k] = 0;
    s.ChunkFreq[row] = 0;
    s.ChunkCount[row] = 0;
  }
  const BookNode& entry = trainingSet.Book[t];
  const int64_t freq = sign > 0 ? int64_t{entry.Freq} : -int64_t{entry.Freq};
  for (int32_t k = 0; k < dimension; ++k) sum[k] += freq * entry.Vector[k];
  s.ChunkFreq[row] += freq;
  s.ChunkCount[row] += sign;
}

// Notes in chunk i the move of training vector t (slot m of the move lists) to partition `to`
// at kept distance d (its partition may stay): what it changes in the error sum and, with chunk
// sums, in the partitions' sums; and its entry.  Reads the trial's changes only.
inline void NoteMove(const Codebook& trainingSet, FastTrial& f, int32_t dimension, int64_t i,
                     int64_t m, int32_t t, int32_t to, int64_t d) {
  TrialSpread& s = f.Spread;
  const int32_t e = FindEntry(f.Changes, t);
  const int32_t from = e < 0 ? f.Base->Partition->Map[t] : f.Changes.Partition[e];
  const int64_t old = e < 0 ? BestDistance(*f.Base, t) : KeptAt(f.Changes.Distance, e);
  s.ChunkError[i] += static_cast<__int128>(d - old) * trainingSet.Book[t].Freq;
  if (to != from && s.ChunkSums != nullptr) {
    ChunkAccumulate(trainingSet, s, f.Capacity, dimension, i, from, t, -1);
    ChunkAccumulate(trainingSet, s, f.Capacity, dimension, i, to, t, 1);
  }
  s.MoveVector[m] = t;
  s.MoveTarget[m] = to;
  Keep(s.MoveDistance, m, d);
  s.MoveEntry[m] = e;
}

// Makes the `count` moves noted from slot `at` on, in their order, on the calling thread: the
// entries, kept distances, lists of those that joined and radii (and the sums when the chunks
// kept none), as KeepDistance, Join and Widen make them one by one.
void MakeNotedMoves(const Codebook& trainingSet, Partitioning& partitioning, FastTrial& f,
                    int64_t at, int64_t count) {
  TrialSpread& s = f.Spread;
  TrialChanges& c = f.Changes;
  const int32_t* map = f.Base->Partition->Map;
  constexpr int64_t kAhead = 16;
  for (int64_t m = at; m < at + count; ++m) {
    if (m + kAhead < at + count) {
      const int32_t ahead = s.MoveVector[m + kAhead];
      __builtin_prefetch(&map[ahead]);
      if (s.MoveEntry[m + kAhead] < 0 && !c.Direct) {
        __builtin_prefetch(&c.Touched[static_cast<uint32_t>(ahead) >> 6], 1);
        __builtin_prefetch(&c.Slots[HomeSlot(c, ahead)], 1);
      }
    }
    const int32_t t = s.MoveVector[m];
    const int32_t to = s.MoveTarget[m];
    const int64_t d = KeptAt(s.MoveDistance, m);
    const int32_t home = map[t];
    int32_t e = s.MoveEntry[m];
    // A move of an earlier chunk may have made the table direct since this one was noted: the
    // entry of t is then t.
    if (e >= 0 && c.Direct) e = t;
    if (e < 0) {
      if (to == home && d == BestDistance(*f.Base, t)) {
        Widen(f, to, d);
        continue;
      }
      e = EntryOf(f, t);
      if (e < 0) return;
    }
    Keep(c.Distance, e, d);
    const int32_t from = c.Partition[e];
    if (to != from) {
      RelinkEntry(f, e, to, home);
      if (s.ChunkSums == nullptr) {
        Accumulate(trainingSet, partitioning, from, t, -1);
        Accumulate(trainingSet, partitioning, to, t, 1);
      }
    }
    Widen(f, to, d);
  }
}

// Adds the chunks' changes of the error sum and of the partitions' sums, chunk after chunk.
void EndChunkChanges(Partitioning& partitioning, FastTrial& f) {
  TrialSpread& s = f.Spread;
  const int32_t dimension = partitioning.Dimension;
  for (int64_t i = 0; i < TrialSpread::kMaxChunks; ++i) {
    f.ErrorSum += s.ChunkError[i];
    if (s.ChunkSums == nullptr) continue;
    for (int32_t n = 0; n < s.ChunkTouchedCount[i]; ++n) {
      const int32_t p = s.ChunkTouched[i * f.Capacity + n];
      const int64_t row = i * f.Capacity + p;
      const int64_t* sum = s.ChunkSums + row * dimension;
      PartitionSum& sums = partitioning.PartitionSums[p];
      for (int32_t k = 0; k < dimension; ++k) sums.Sum[k] += sum[k];
      sums.Freq += static_cast<int32_t>(s.ChunkFreq[row]);
      partitioning.VectorCount[p] += s.ChunkCount[row];
      s.ChunkMarked[row] = 0;
    }
    s.ChunkTouchedCount[i] = 0;
  }
}

// Whether a noted move of a vector without an entry needs one: it changes its partition or its
// kept distance.
inline bool NeedsEntry(const FastTrial& f, int32_t t, int32_t to, int64_t d) {
  return to != f.Base->Partition->Map[t] || d != BestDistance(*f.Base, t);
}

// Makes the noted moves of `chunks` chunks, where ranges(i, make) calls make(at, count) for the
// slots of chunk i in their order, as MakeNotedMoves makes them one after another.  With a
// direct table of changes and the chunks' radii, the entries are made and the kept distances and
// radii set on the threads (each chunk's entries are those of its own vectors), and only the moves
// between partitions are linked on the calling thread.
template <typename Ranges>
void MakeChunkMoves(const Codebook& trainingSet, Partitioning& partitioning, FastTrial& f,
                    int64_t chunks, const Ranges& ranges) {
  TrialSpread& s = f.Spread;
  TrialChanges& c = f.Changes;
  if (!c.Direct || s.ChunkRadius == nullptr || chunks > TrialSpread::kMaxChunks) {
    for (int64_t i = 0; i < chunks; ++i) {
      ranges(i, [&](int64_t at, int64_t count) {
        MakeNotedMoves(trainingSet, partitioning, f, at, count);
      });
    }
    EndChunkChanges(partitioning, f);
    return;
  }
  const int32_t capacity = f.Capacity;
  platform::ParallelFor(chunks, 1, [&](int64_t begin, int64_t end, int64_t) {
    for (int64_t i = begin; i < end; ++i) {
      int32_t fresh = 0;
      int64_t* radius = s.ChunkRadius + i * capacity;
      ranges(i, [&](int64_t at, int64_t count) {
        for (int64_t m = at; m < at + count; ++m) {
          const int32_t t = s.MoveVector[m];
          const int32_t to = s.MoveTarget[m];
          const int64_t d = KeptAt(s.MoveDistance, m);
          if (d > radius[to]) radius[to] = d;
          int32_t e = s.MoveEntry[m];
          if (e < 0) {
            if (!NeedsEntry(f, t, to, d)) {
              s.MoveTarget[m] = -1;
              continue;
            }
            e = t;
            ++fresh;
            c.Partition[e] = f.Base->Partition->Map[t];
            c.JoinNext[e] = -1;
            c.JoinPrev[e] = -1;
            std::atomic_ref<uint64_t>(c.Touched[static_cast<uint32_t>(t) >> 6])
                .fetch_or(uint64_t{1} << (t & 63), std::memory_order_relaxed);
            s.MoveEntry[m] = e;
          }
          Keep(c.Distance, e, d);
          if (to == c.Partition[e]) s.MoveTarget[m] = -1;
        }
      });
      s.Fresh[i] = fresh;
    }
  });
  for (int64_t i = 0; i < chunks; ++i) c.Entries += s.Fresh[i];
  // A direct table holds a training set's worth of entries.
  assert(c.Entries <= c.Room);
  const int32_t* map = f.Base->Partition->Map;
  for (int64_t i = 0; i < chunks; ++i) {
    bool noted = false;
    ranges(i, [&](int64_t at, int64_t count) {
      noted = noted || count > 0;
      for (int64_t m = at; m < at + count; ++m) {
        const int32_t to = s.MoveTarget[m];
        if (to < 0) continue;
        const int32_t e = s.MoveEntry[m];
        const int32_t t = s.MoveVector[m];
        const int32_t from = c.Partition[e];
        RelinkEntry(f, e, to, map[t]);
        if (s.ChunkSums == nullptr) {
          Accumulate(trainingSet, partitioning, from, t, -1);
          Accumulate(trainingSet, partitioning, to, t, 1);
        }
      }
    });
    // A chunk without moves widened no radius.
    if (!noted) continue;
    int64_t* radius = s.ChunkRadius + i * capacity;
    for (int32_t p = 0; p < capacity; ++p) {
      Widen(f, p, radius[p]);
      radius[p] = 0;
    }
  }
  EndChunkChanges(partitioning, f);
}

// MakeChunkMoves for the moves noted at slots 0 .. count - 1 by SpreadFor over them: chunk i
// holds the slots from SpreadBegin(i, count) to SpreadBegin(i + 1, count).
void MakeRangeChunkMoves(const Codebook& trainingSet, Partitioning& partitioning, FastTrial& f,
                         int64_t count) {
  MakeChunkMoves(trainingSet, partitioning, f, TrialSpread::kMaxChunks,
                 [&](int64_t i, const auto& make) {
                   const int64_t begin = SpreadBegin(i, count);
                   make(begin, SpreadBegin(i + 1, count) - begin);
                 });
}

// The walk of the partitions that `looked` names, spread over threads in work items of about equal
// size: a partition whose code vector moved (its members), the members that joined one that did
// not, and pieces of the ranks of its ranked members.  Item i's moves go to the move lists from
// ItemOffset[i] on, room for every member it may visit; they are made in item order.
template <typename Looked, typename Decide>
void VisitPartitionsSpread(const Codebook& trainingSet, Partitioning& partitioning,
                           const Looked& looked, const int32_t* always, FastTrial& f,
                           const Decide& decide) {
  TrialSpread& s = f.Spread;
  constexpr int32_t kJoined = -2;
  // The ranks to walk: those above the Reach (estimated) of a partition whose code vector has not
  // moved, all of one whose code vector moved.
  int64_t estimate = 0;
  for (int32_t c = 0; c < partitioning.PartitionCount; ++c) {
    if (!looked(c)) continue;
    estimate +=
        f.Moved[c] ? f.Base->RankEnd[c] - f.Base->RankStart[c] : RankedAbove(f, c, f.Reach[c]);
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
    if (f.Joined[c] > 0) add(c, kJoined, 0, f.Joined[c]);
    // Pieces up to the (estimated) end of the members to look at; the last one runs on to the
    // end of the ranks, so that none is missed where the estimate falls short.
    const int32_t first = f.Base->RankStart[c];
    const int32_t last = f.Base->RankEnd[c];
    const int64_t above = f.Moved[c] ? last - first : RankedAbove(f, c, f.Reach[c]);
    int32_t begin = first;
    while (begin + piece < first + above) {
      add(c, begin, static_cast<int32_t>(begin + piece), piece);
      begin += static_cast<int32_t>(piece);
    }
    add(c, begin, last, last - begin);
  }
  assert(items <= s.ItemCapacity);
  // The chunks: runs of items whose room follows the decreasing sizes of SpreadBegin, fixed by
  // the items alone.
  int32_t* chunkItems = s.ChunkItems;
  int64_t chunks = 0;
  for (int32_t i = 0; i < items; ++i) {
    if (i == 0 ||
        (chunks < TrialSpread::kMaxChunks && s.ItemOffset[i] >= SpreadBegin(chunks, at))) {
      chunkItems[chunks++] = i;
    }
  }
  chunkItems[chunks] = items;
  MoveRoomFor(f, at);
  BeginChunkChanges(s);
  const int32_t dimension = partitioning.Dimension;
  platform::ParallelFor(chunks, 1, [&](int64_t, int64_t, int64_t chunk) {
    for (int32_t i = chunkItems[chunk]; i < chunkItems[chunk + 1]; ++i) {
      int32_t moves = 0;
      const auto record = [&](int32_t c, int32_t t) {
        int64_t d = 0;
        const int32_t to = decide(c, t, d);
        if (to == c && !(always != nullptr && always[c])) return;
        NoteMove(trainingSet, f, dimension, chunk, s.ItemOffset[i] + moves, t, to, d);
        ++moves;
      };
      const int32_t c = s.ItemPartition[i];
      if (s.ItemBegin[i] == kJoined) {
        VisitJoined(c, f, record);
      } else {
        VisitRankedRange(c, f.Moved[c] ? -1 : f.Reach[c], s.ItemBegin[i], s.ItemEnd[i], f, record);
      }
      s.ItemMoves[i] = moves;
    }
  });
  MakeChunkMoves(trainingSet, partitioning, f, chunks, [&](int64_t chunk, const auto& make) {
    for (int32_t i = chunkItems[chunk]; i < chunkItems[chunk + 1]; ++i) {
      make(s.ItemOffset[i], s.ItemMoves[i]);
    }
  });
}

// The members above their Reach of every partition c whose Reach is below kLargest and that
// `skip` does not flag (and maybe members below it), visited by the ranking or the members of
// those partitions or the training set in index order as WalkChains chooses: decide(c, t, d)
// returns the partition that member t of c goes to and sets d to its exact distance there (any
// value when it stays), from t's kept distance and the code vectors alone; the moves are then
// made.  Stops early once the trial was given up.  With `always` given (only while the steps are
// spread), every member of a partition it flags is decided too, and its distance d kept even
// when it stays: `members` counts them as well.
template <typename Decide>
void VisitMembers(const Codebook& trainingSet, Partitioning& partitioning, const int32_t* skip,
                  const int32_t* always, int64_t members, FastTrial& f, const TrialCancel* cancel,
                  const Decide& decide) {
  assert(always == nullptr || Spreads(f));
  const bool byPartition = WalkChains(trainingSet, members);
  if (byPartition) ++f.PassesByPartition;
  const auto flagged = [](const int32_t* flags, int32_t c) { return flags != nullptr && flags[c]; };
  const auto looked = [&](int32_t c) {
    return flagged(always, c) || (!flagged(skip, c) && f.Reach[c] != distkernel::kLargest);
  };
  if (Spreads(f) && byPartition) {
    VisitPartitionsSpread(trainingSet, partitioning, looked, always, f, decide);
    return;
  }
  if (Spreads(f)) {
    // Chunks of training vectors; chunk i's moves go to the move lists from offset[i] on, room
    // for every vector it may visit.
    const int64_t count = trainingSet.BookSize;
    const int64_t chunks = TrialSpread::kMaxChunks;
    int64_t* offset = f.Spread.Offset;
    for (int64_t i = 0; i < chunks; ++i) offset[i] = SpreadBegin(i, count);
    MoveRoomFor(f, count);
    BeginChunkChanges(f.Spread);
    const int32_t dimension = partitioning.Dimension;
    SpreadFor(count, [&](int64_t begin, int64_t end, int64_t chunk) {
      int32_t moves = 0;
      for (int64_t v = begin; v < end; ++v) {
        const int32_t t = static_cast<int32_t>(v);
        const int32_t c = PartitionOf(f, t);
        const bool all = flagged(always, c);
        if (!all && (flagged(skip, c) || DistanceOf(f, t) <= f.Reach[c])) continue;
        int64_t d = 0;
        const int32_t to = decide(c, t, d);
        if (to == c && !all) continue;
        NoteMove(trainingSet, f, dimension, chunk, offset[chunk] + moves, t, to, d);
        ++moves;
      }
      f.Spread.Moves[chunk] = moves;
    });
    MakeChunkMoves(trainingSet, partitioning, f, chunks,
                   [&](int64_t i, const auto& make) { make(offset[i], f.Spread.Moves[i]); });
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
      if (GivenUp(f, cancel)) return;
      VisitPartition(c, f, apply);
    }
    return;
  }
  for (int32_t t = 0; t < trainingSet.BookSize; ++t) {
    if ((t & kCancelStride) == kCancelStride && GivenUp(f, cancel)) return;
    const int32_t c = PartitionOf(f, t);
    if ((skip != nullptr && skip[c]) || DistanceOf(f, t) <= f.Reach[c]) continue;
    apply(c, t);
  }
}

// The frame of the GLA iterations of a trial: at most maxIterations times a centroid step (which
// returns how many code vectors moved), then partitionStep(that number), a trace line at quiet
// level 5 and above, and the end after an iteration in which no code vector moved, or once
// givenUp() tells that the trial was given up.
template <typename CentroidStepOf, typename PartitionStep, typename GivenUpOf>
void RunGLAIterations(int maxIterations, int64_t startTime, int32_t quietLevel,
                      const CentroidStepOf& centroidStep, const PartitionStep& partitionStep,
                      const GivenUpOf& givenUp) {
  if (maxIterations <= 0) return;
  for (int iteration = 1;; ++iteration) {
    const int32_t changed = centroidStep();
    partitionStep(changed);
    if (quietLevel > 4) {
      PrintMessage("GLA(%i):  ", iteration);
      PrintElapsedTime(quietLevel, startTime);
    }
    if (iteration >= maxIterations || changed == 0 || givenUp()) break;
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

// q(changed r, c) by rows, and the same values by code vector in `PairColumns`, so that the
// search of a vector of an unchanged partition reads its k entries one after the other; Reach is
// each code vector's smallest q to another changed code vector.  When the steps are spread, each
// row also lists its candidates (Spread.CandidateRows): every other code vector by increasing q,
// equal ones by index; a search among them stops at the first beyond the member's own distance,
// so the list of those below any larger bound is a prefix of it that the search never leaves.
template <bool kNarrow>
void FillPairTables(const Codebook& codebook, const int32_t* changed, int32_t k, FastTrial& f) {
  const int32_t dimension = CodebookDimension(codebook);
  const int32_t size = codebook.BookSize;
  if (Spreads(f)) {
    // A row per work item, then each code vector's Reach from its column.
    platform::ParallelFor(k, 1, [&](int64_t begin, int64_t end, int64_t) {
      for (int64_t r = begin; r < end; ++r) {
        const int32_t j = changed[r];
        int64_t* row = f.PairRows + r * size;
        for (int32_t c = 0; c < size; ++c) {
          const int64_t q =
              c == j ? 0
                     : KernelDistance<kNarrow>(codebook.Book[j].Vector, codebook.Book[c].Vector,
                                               dimension, distkernel::kLargest) /
                           4;
          row[c] = q;
          f.PairColumns[static_cast<int64_t>(c) * k + r] = q;
        }
        f.Spread.CandidateCounts[r] = ListCandidatesBelow(codebook, j, row, distkernel::kLargest,
                                                          f.Spread.CandidateRows + r * size);
      }
    });
    for (int32_t c = 0; c < size; ++c) {
      int64_t reach = distkernel::kLargest;
      const int64_t* column = f.PairColumns + static_cast<int64_t>(c) * k;
      for (int32_t r = 0; r < k; ++r) {
        if (changed[r] != c && column[r] < reach) reach = column[r];
      }
      f.Reach[c] = reach;
    }
    return;
  }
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
// is examined once, from the partition it was in when the step began.  False when the records
// are full (the trial overflowed).
bool GatherChangedMembers(const Partitioning& partitioning, const int32_t* changed, int32_t k,
                          FastTrial& f) {
  int64_t total = 0;
  for (int32_t r = 0; r < k; ++r) total += partitioning.VectorCount[changed[r]];
  if (!RoomFor(f, total)) return false;
  // A partition's members: those that joined it, then those of its ranking still in it.
  int32_t gathered = 0;
  const auto gather = [&](int32_t, int32_t v) { f.Members[gathered++] = v; };
  for (int32_t r = 0; r < k; ++r) {
    const int32_t c = changed[r];
    f.RowStart[r] = gathered;
    VisitJoined(c, f, gather);
    VisitRankedRange(c, -1, f.Base->RankStart[c], f.Base->RankEnd[c], f, gather);
  }
  f.RowStart[k] = gathered;
  return true;
}

// Vectors of unchanged partitions: their kept distance is still exact.  Only a changed code
// vector can now be strictly nearer, and only one with q(c, j) below that distance; a partition
// whose radius is not above its Reach keeps all its members and is not looked at.  Each vector
// decides alone (from its own distance and the code vectors), so the partitions may be walked in
// any order: the moves, and so every later result, are those of a pass in index order.
// NearestChanged decides for member t of unchanged partition c: returns its partition after the
// step and sets *moved to its distance there.
template <bool kNarrow>
int32_t NearestChanged(const Codebook& trainingSet, const Codebook& codebook,
                       const int32_t* changed, int32_t k, const FastTrial& f, int32_t c, int32_t t,
                       int64_t* moved) {
  const int32_t dimension = CodebookDimension(trainingSet);
  const int64_t* codeSums = f.Sums.CodeSums;
  const int64_t own = DistanceOf(f, t);
  if (own <= f.Reach[c]) return c;
  const int64_t* column = f.PairColumns + static_cast<int64_t>(c) * k;
  const int32_t* vector = trainingSet.Book[t].Vector;
  int32_t best = c;
  int64_t bestDistance = own;
  for (int32_t r = 0; r < k && bestDistance > 0; ++r) {
    if (own <= column[r]) continue;
    const int32_t j = changed[r];
    if (sumorder::SumsExclude<kNarrow>(TrainingSumOf(f.Sums, t), codeSums[j], dimension,
                                       bestDistance)) {
      continue;
    }
    const int64_t d =
        KernelDistance<kNarrow>(codebook.Book[j].Vector, vector, dimension, bestDistance);
    if (d < bestDistance) {
      bestDistance = d;
      best = j;
    }
  }
  *moved = bestDistance;
  return best;
}

template <bool kNarrow>
void PlaceUnchangedMembers(const Codebook& trainingSet, const Codebook& codebook,
                           Partitioning& partitioning, const int32_t* isChanged,
                           const int32_t* changed, int32_t k, FastTrial& f,
                           const TrialCancel* cancel) {
  const int64_t members = TestRadii(partitioning, isChanged, f);
  VisitMembers(trainingSet, partitioning, isChanged, nullptr, members, f, cancel,
               [&](int32_t c, int32_t t, int64_t& moved) {
                 return NearestChanged<kNarrow>(trainingSet, codebook, changed, k, f, c, t, &moved);
               });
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
    const int64_t d =
        KernelDistance<kNarrow>(code, trainingSet.Book[v].Vector, dimension, distkernel::kLargest);
    KeepDistance(trainingSet, f, v, d);
    reach = std::max(reach, d);
  }
  return ListCandidatesBelow(codebook, c, row, reach, f.Candidates);
}

// The nearest code vector to training vector v of changed partition c, at distance `own` from
// it, among the `count` `candidates`, as the scan over all code vectors from c finds it; the
// search stops at the first candidate beyond its own distance.  Sets *distance to the distance
// found.
template <bool kNarrow>
int32_t NearestCandidate(const Codebook& trainingSet, const Codebook& codebook, int32_t c,
                         const int64_t* row, const int32_t* candidates, int32_t count, int32_t v,
                         int64_t own, const FastTrial& f, int64_t* distance) {
  const int32_t dimension = CodebookDimension(trainingSet);
  const int64_t sum = TrainingSumOf(f.Sums, v);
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

// The partition step on the threads: the members of the unchanged partitions that the radius
// test leaves and every member of the changed ones decide in one walk, before any of them moves
// (so each from where the step began, as on one thread), then the moves are made.  A member of
// changed partition c (row r of the pair tables) searches all code vectors from its distance to
// c's moved code vector, among the candidates that FillPairTables listed for row r.
template <bool kNarrow>
void PlaceMembersSpread(const Codebook& trainingSet, const Codebook& codebook,
                        Partitioning& partitioning, const int32_t* isChanged,
                        const int32_t* changed, int32_t k, FastTrial& f) {
  const int32_t dimension = CodebookDimension(trainingSet);
  int64_t members = TestRadii(partitioning, isChanged, f);
  for (int32_t r = 0; r < k; ++r) members += partitioning.VectorCount[changed[r]];
  VisitMembers(
      trainingSet, partitioning, nullptr, isChanged, members, f, nullptr,
      [&](int32_t c, int32_t t, int64_t& moved) {
        if (!isChanged[c]) {
          return NearestChanged<kNarrow>(trainingSet, codebook, changed, k, f, c, t, &moved);
        }
        const int64_t r = std::lower_bound(changed, changed + k, c) - changed;
        const int64_t own = KernelDistance<kNarrow>(
            codebook.Book[c].Vector, trainingSet.Book[t].Vector, dimension, distkernel::kLargest);
        const int64_t offset = r * codebook.BookSize;
        return NearestCandidate<kNarrow>(trainingSet, codebook, c, f.PairRows + offset,
                                         f.Spread.CandidateRows + offset,
                                         f.Spread.CandidateCounts[r], t, own, f, &moved);
      });
}

template <bool kNarrow>
void PlaceChangedMembers(const Codebook& trainingSet, const Codebook& codebook,
                         Partitioning& partitioning, const int32_t* changed, int32_t k,
                         FastTrial& f, const TrialCancel* cancel) {
  for (int32_t r = 0; r < k; ++r) {
    if (GivenUp(f, cancel)) return;
    const int32_t c = changed[r];
    const int32_t first = f.RowStart[r];
    const int32_t last = f.RowStart[r + 1];
    if (first == last) continue;
    const int64_t* row = f.PairRows + static_cast<int64_t>(r) * codebook.BookSize;
    const int32_t count = ListCandidates<kNarrow>(trainingSet, codebook, c, row, first, last, f);
    for (int32_t m = first; m < last; ++m) {
      if ((m & kCancelStride) == kCancelStride && GivenUp(f, cancel)) return;
      const int32_t v = f.Members[m];
      int64_t d = 0;
      const int32_t best = NearestCandidate<kNarrow>(trainingSet, codebook, c, row, f.Candidates,
                                                     count, v, DistanceOf(f, v), f, &d);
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
  if (Spreads(f)) {
    PlaceMembersSpread<kNarrow>(trainingSet, codebook, partitioning, isChanged, changed, k, f);
    return;
  }
  if (!GatherChangedMembers(partitioning, changed, k, f)) return;
  PlaceUnchangedMembers<kNarrow>(trainingSet, codebook, partitioning, isChanged, changed, k, f,
                                 cancel);
  if (GivenUp(f, cancel)) return;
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
    if ((t & kCancelStride) == kCancelStride && GivenUp(f, cancel)) return;
    const int32_t c = PartitionOf(f, t);
    int64_t d = DistanceOf(f, t);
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
  if (changed == 0 || GivenUp(f, nullptr)) return;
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

void CopyPartitionSums(const Partitioning& source, Partitioning& dest);

// The end of a centroid step: flags the code vectors that differ from their previous value
// (CodeVectorChanged) and lists them in increasing order (ChangedCodeVectors); returns how many.
int32_t ListMovedCodeVectors(const Codebook& previousCodebook, const Codebook& codebook,
                             int32_t* CodeVectorChanged, int32_t* ChangedCodeVectors) {
  const int32_t dimension = CodebookDimension(codebook);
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

// The centroid step of a fast trial, as CentroidStep does it: the refill of empty partitions
// reads the trial's partitions through its changes.
int32_t FastCentroidStep(const Codebook& trainingSet, Codebook& previousCodebook,
                         Codebook& codebook, Partitioning& partitioning, int32_t* CodeVectorChanged,
                         int32_t* ChangedCodeVectors, const RefillScratch& scratch, FastTrial& f) {
  const int32_t dimension = CodebookDimension(trainingSet);
  CopyCodebook(codebook, previousCodebook);
  GenerateOptimalCodebook(trainingSet, codebook, partitioning);
  int32_t empty = 0;
  for (int32_t j = 0; j < partitioning.PartitionCount; ++j) {
    if (partitioning.PartitionSums[j].Freq == 0) ++empty;
  }
  if (empty > 0 && scratch.Share != nullptr) {
    // The refill over shares works on a whole partitioning of this share: made from the best
    // solution and the trial's changes for the time of the refill, its moves then taken back.
    Partitioning whole;
    CreateNewPartitioning(whole, trainingSet, partitioning.AllocatedPartitions);
    CopyPartitioning(*f.Base->Partition, whole);
    ForEachEntry(f.Changes, [&](int32_t e, int32_t t) {
      if (f.Changes.Partition[e] != whole.Map[t]) {
        ChangePartition(trainingSet, whole, f.Changes.Partition[e], t);
      }
    });
    CopyPartitionSums(partitioning, whole);
    RefillOverShares(*scratch.Share, trainingSet, codebook, whole);
    for (int32_t t = 0; t < trainingSet.BookSize; ++t) {
      if (whole.Map[t] != PartitionOf(f, t)) Relink(f, whole.Map[t], t);
    }
    CopyPartitionSums(whole, partitioning);
    FreePartitioning(whole);
  } else if (empty > 0) {
    // The `empty` vectors of largest weighted error, largest first, equal ones in index order.
    int32_t* candidate = scratch.Candidates;
    __int128* weighted = scratch.Weights;
    int32_t listed = 0;
    for (int32_t t = 0; t < trainingSet.BookSize; ++t) {
      const int32_t p = PartitionOf(f, t);
      const __int128 error =
          static_cast<__int128>(distkernel::SquaredDistanceFast(
              codebook.Book[p].Vector, trainingSet.Book[t].Vector, dimension, MAXDIST)) *
          trainingSet.Book[t].Freq;
      OfferRefillCandidate(t, error, empty, candidate, weighted, &listed);
    }
    int32_t taken = 0;
    for (int32_t j = 0; j < partitioning.PartitionCount && taken < listed; ++j) {
      if (partitioning.PartitionSums[j].Freq != 0) continue;
      const int32_t t = candidate[taken++];
      const int32_t old = PartitionOf(f, t);
      CopyNode(&trainingSet.Book[t], &codebook.Book[j], dimension);
      Join(trainingSet, partitioning, f, j, t);
      // The partition that gave it up gets its centroid again (none when it is empty now).
      if (partitioning.PartitionSums[old].Freq < 1) {
        codebook.Book[old].Freq = 0;
      } else {
        PartitionCentroid(partitioning, old, codebook.Book[old]);
      }
    }
  }
  return ListMovedCodeVectors(previousCodebook, codebook, CodeVectorChanged, ChangedCodeVectors);
}

// ---- The fast swap repair -------------------------------------------------------------------

// The repair after code vector a was replaced, as LocalRepartitioningGeneral then
// RepartitionDueToNewVectorGeneral (metric 0) do it, keeping the distances, the radii and the
// error sum.  As in PlaceUnchangedMembers, every vector decides alone, so the second pass walks
// the partitions that the radius test leaves, not the training set in index order.
template <bool kNarrow>
void RepairAfterSwap(const Codebook& trainingSet, const Codebook& codebook,
                     Partitioning& partitioning, int32_t a, FastTrial& f,
                     const TrialCancel* cancel) {
  const int32_t dimension = CodebookDimension(trainingSet);

  // The old members of partition a go to their nearest code vectors, searched from a.
  OrderCodesBySum(f.Sums, codebook, nullptr);
  f.Radius[a] = 0;
  f.Moved[a] = 1;
  if (Spreads(f)) {
    // Listed first, searched in chunks, moved in the order listed.
    const int32_t count = partitioning.VectorCount[a];
    if (!RoomFor(f, count)) return;
    int32_t listed = 0;
    ForMembers(a, f, [&](int32_t v) { f.Members[listed++] = v; });
    MoveRoomFor(f, count);
    BeginChunkChanges(f.Spread);
    SpreadFor(count, [&](int64_t begin, int64_t end, int64_t chunk) {
      for (int64_t m = begin; m < end; ++m) {
        int64_t d = 0;
        const int32_t v = f.Members[m];
        const int32_t best = FindNearestVectorBySum(f.Sums, trainingSet, codebook, v, a, &d);
        NoteMove(trainingSet, f, dimension, chunk, m, v, best, d);
      }
    });
    MakeRangeChunkMoves(trainingSet, partitioning, f, count);
  } else {
    int32_t seen = 0;
    bool stopped = false;
    ForMembers(a, f, [&](int32_t v) {
      // A trial given up leaves the rest of the members where they are.
      if (stopped || ((++seen & kCancelStride) == 0 && (stopped = GivenUp(f, cancel)))) return;
      int64_t d = 0;
      const int32_t best = FindNearestVectorBySum(f.Sums, trainingSet, codebook, v, a, &d);
      KeepDistance(trainingSet, f, v, d);
      if (best != a) Join(trainingSet, partitioning, f, best, v);
      Widen(f, best, d);
    });
  }
  if (GivenUp(f, cancel)) return;

  // Then every vector strictly nearer to the new code vector than to its own moves into a.
  const int32_t* target = codebook.Book[a].Vector;
  for (int32_t c = 0; c < codebook.BookSize; ++c) {
    f.Reach[c] = c == a ? 0
                        : KernelDistance<kNarrow>(target, codebook.Book[c].Vector, dimension,
                                                  distkernel::kLargest) /
                              4;
  }
  const int64_t targetSum = f.Sums.CodeSums[a];
  // Partition a itself is left out: its members stay (equal distances), and the vectors that
  // move join it.
  f.Reach[a] = distkernel::kLargest;
  const int64_t members = TestRadii(partitioning, nullptr, f);
  VisitMembers(
      trainingSet, partitioning, nullptr, nullptr, members, f, cancel,
      [&](int32_t c, int32_t t, int64_t& moved) {
        const int64_t own = DistanceOf(f, t);
        if (own <= f.Reach[c]) return c;
        // Excluded when the sums show |x - a|^2 > own: such a vector cannot move.
        if (sumorder::SumsExclude<kNarrow>(TrainingSumOf(f.Sums, t), targetSum, dimension, own)) {
          return c;
        }
        moved = KernelDistance<kNarrow>(target, trainingSet.Book[t].Vector, dimension, own);
        return moved < own ? a : c;
      });
}

// ---- The fast trial's records -----------------------------------------------------------------

// A partitioning of `capacity` partitions that holds only their sums and counts, for the
// training set (no map and no chains).
void CreatePartitionSums(Partitioning& partitioning, const Codebook& trainingSet,
                         int32_t capacity) {
  partitioning = Partitioning{};
  partitioning.PartitionCount = capacity;
  partitioning.AllocatedPartitions = capacity;
  partitioning.TrainingSetSize = trainingSet.BookSize;
  partitioning.Dimension = CodebookDimension(trainingSet);
  const std::size_t count = static_cast<std::size_t>(capacity);
  partitioning.First = allocatearray<int32_t>(count, "ls", __LINE__);
  partitioning.VectorCount = allocatearray<int32_t>(count, "ls", __LINE__);
  partitioning.PartitionSums = allocatearray<PartitionSum>(count, "ls", __LINE__);
  for (int32_t p = 0; p < capacity; ++p) {
    partitioning.First[p] = -1;
    partitioning.VectorCount[p] = 0;
    partitioning.PartitionSums[p].Freq = 0;
    partitioning.PartitionSums[p].Sum = allocatearray<int64_t>(
        static_cast<std::size_t>(partitioning.Dimension > 0 ? partitioning.Dimension : 1), "ls",
        __LINE__);
  }
}

// Copies the partitions' sums and counts of `source` into a partitioning of CreatePartitionSums.
void CopyPartitionSums(const Partitioning& source, Partitioning& dest) {
  assert(source.PartitionCount <= dest.AllocatedPartitions);
  dest.PartitionCount = source.PartitionCount;
  const std::size_t bytes = sizeof(int64_t) * static_cast<std::size_t>(source.Dimension);
  for (int32_t p = 0; p < source.PartitionCount; ++p) {
    std::memcpy(dest.PartitionSums[p].Sum, source.PartitionSums[p].Sum, bytes);
    dest.PartitionSums[p].Freq = source.PartitionSums[p].Freq;
    dest.VectorCount[p] = source.VectorCount[p];
  }
}

void CreateFastTrial(FastTrial& f, const Codebook& trainingSet, int32_t capacity) {
  const int32_t n = trainingSet.BookSize > 0 ? trainingSet.BookSize : 1;
  CreateSumOrder(f.Sums, trainingSet, capacity);
  f.Base = nullptr;
  f.Changes = TrialChanges{};
  const std::size_t words = (static_cast<std::size_t>(n) + 63) / 64;
  f.Changes.Touched = allocatearray<uint64_t>(words, "ls", __LINE__);
  f.Changes.Words = static_cast<int32_t>(words);
  std::memset(f.Changes.Touched, 0, sizeof(uint64_t) * words);
  f.Changes.JoinFirst = allocatearray<int32_t>(capacity, "ls", __LINE__);
  for (int32_t c = 0; c < capacity; ++c) f.Changes.JoinFirst[c] = -1;
  f.Changes.GrowsRecords = true;
  f.Narrow = false;
  f.Changes.Limit = std::max(n, WorkerTrialRoom(trainingSet));
  AllocateChanges(f, WorkerTrialRoom(trainingSet));
  f.RowStart = allocatearray<int32_t>(static_cast<std::size_t>(capacity) + 1, "ls", __LINE__);
  f.PairCapacity = std::min<int64_t>(static_cast<int64_t>(capacity) * capacity, kPairLimit);
  f.PairRows = allocatearray<int64_t>(f.PairCapacity, "ls", __LINE__);
  f.PairColumns = allocatearray<int64_t>(f.PairCapacity, "ls", __LINE__);
  f.Reach = allocatearray<int64_t>(capacity, "ls", __LINE__);
  f.Radius = allocatearray<int64_t>(capacity, "ls", __LINE__);
  f.ErrorSum = 0;
  f.Joined = allocatearray<int32_t>(capacity, "ls", __LINE__);
  f.Moved = allocatearray<int32_t>(capacity, "ls", __LINE__);
  f.Candidates = allocatearray<int32_t>(capacity, "ls", __LINE__);
  f.Capacity = capacity;
  f.PartitionsLooked = 0;
  f.PartitionsSkipped = 0;
  f.MembersLooked = 0;
  f.MembersSkipped = 0;
  f.PassesByPartition = 0;
}

void FreeSpread(TrialSpread& s) {
  deallocate(s.MoveVector);
  deallocate(s.MoveTarget);
  FreeKept(s.MoveDistance);
  deallocate(s.MoveEntry);
  deallocate(s.CandidateRows);
  deallocate(s.CandidateCounts);
  deallocate(s.ItemPartition);
  deallocate(s.ItemBegin);
  deallocate(s.ItemEnd);
  deallocate(s.ItemMoves);
  deallocate(s.ItemOffset);
  deallocate(s.ChunkSums);
  deallocate(s.ChunkFreq);
  deallocate(s.ChunkCount);
  deallocate(s.ChunkTouched);
  deallocate(s.ChunkMarked);
  deallocate(s.ChunkRadius);
  s = TrialSpread{};
}

void FreeFastTrial(FastTrial& f) {
  FreeSumOrder(f.Sums);
  FreeChangeArrays(f);
  deallocate(f.Changes.Touched);
  deallocate(f.Changes.JoinFirst);
  deallocate(f.RowStart);
  deallocate(f.PairRows);
  deallocate(f.PairColumns);
  deallocate(f.Reach);
  deallocate(f.Radius);
  deallocate(f.Joined);
  deallocate(f.Moved);
  deallocate(f.Candidates);
  FreeSpread(f.Spread);
  f = FastTrial{};
}

// Moves training vector t to the front of partition p's chain (another than its own), as
// ChangePartition does, leaving the partitions' sums and counts alone.
void MoveInChains(Partitioning& partitioning, int32_t p, int32_t t) {
  int32_t* next = partitioning.Next;
  int32_t* prev = partitioning.Prev;
  const int32_t old = partitioning.Map[t];
  const int32_t before = prev[t];
  const int32_t after = next[t];
  if (before == -1) {
    partitioning.First[old] = after;
  } else {
    next[before] = after;
  }
  if (after != -1) prev[after] = before;
  const int32_t head = partitioning.First[p];
  partitioning.Map[t] = p;
  next[t] = head;
  prev[t] = -1;
  if (head != -1) prev[head] = t;
  partitioning.First[p] = t;
}

// Ranks the best solution's members again (see VisitRanked): with `trial` null every partition,
// else those whose code vector moved or that members joined in the accepted trial, at the end of
// the rankings in use; the others keep their rankings (with the members that left, skipped by
// their map).  When the room at the end is too small, the rankings kept are first packed to the
// front without those members.
void RankMembers(const Codebook& trainingSet, BestSolution& best, const FastTrial* trial) {
  const Partitioning& partitioning = *best.Partition;
  const int32_t count = partitioning.PartitionCount;
  const auto again = [&](int32_t c) {
    return trial == nullptr || trial->Moved[c] || trial->Joined[c] > 0;
  };
  int64_t needed = 0;
  for (int32_t c = 0; c < count; ++c) {
    if (again(c)) needed += partitioning.VectorCount[c];
  }
  // Where each partition ranked again goes, in partition order, from the lengths of their chains
  // (this process's members: over shares the counts are the whole set's); then each is filled
  // and sorted on its own (on the threads when the members are many): the order is a total one.
  const bool spread = platform::WorkerThreads() > 1 && !platform::InsideChunk() &&
                      (trial != nullptr ? Spreads(*trial) : needed >= kSpreadRanking);
  // Runs body(c) for every partition c to rank again, on the threads when spread.
  const auto forEachAgain = [&](const auto& body) {
    if (spread) {
      platform::ParallelFor(count, 1, [&](int64_t begin, int64_t end, int64_t) {
        for (int64_t c = begin; c < end; ++c) {
          if (again(static_cast<int32_t>(c))) body(static_cast<int32_t>(c));
        }
      });
    } else {
      for (int32_t c = 0; c < count; ++c) {
        if (again(c)) body(c);
      }
    }
  };
  const auto length = [&](int32_t c) {
    int32_t members = 0;
    for (int32_t t = partitioning.First[c]; t != -1; t = partitioning.Next[t]) ++members;
    best.RankEnd[c] = members;
  };
  forEachAgain(length);
  // This process's members to rank again (over shares fewer than the whole set's counts above).
  int64_t members = 0;
  for (int32_t c = 0; c < count; ++c) {
    if (again(c)) members += best.RankEnd[c];
  }
  if (trial == nullptr) {
    best.RankUsed = 0;
  } else if (best.RankUsed + members > best.RankCapacity) {
    // The rankings kept, in the order they stand, each moved down (never up) to where the ones
    // before it end.
    int32_t* order = trial->Candidates;
    int32_t kept = 0;
    for (int32_t c = 0; c < count; ++c) {
      if (!again(c)) order[kept++] = c;
    }
    std::sort(order, order + kept,
              [&](int32_t a, int32_t b) { return best.RankStart[a] < best.RankStart[b]; });
    int32_t at = 0;
    for (int32_t i = 0; i < kept; ++i) {
      const int32_t c = order[i];
      const int32_t start = at;
      for (int32_t r = best.RankStart[c]; r < best.RankEnd[c]; ++r) {
        const int32_t v = best.Ranked[r];
        if (partitioning.Map[v] == c) best.Ranked[at++] = v;
      }
      best.RankStart[c] = start;
      best.RankEnd[c] = at;
    }
    best.RankUsed = at;
  }
  assert(best.RankUsed + members <= best.RankCapacity);
  for (int32_t c = 0; c < count; ++c) {
    if (!again(c)) continue;
    best.RankStart[c] = best.RankUsed;
    best.RankUsed += best.RankEnd[c];
    best.RankEnd[c] = best.RankUsed;
  }
  const auto rank = [&](int32_t c) {
    int32_t at = best.RankStart[c];
    for (int32_t t = partitioning.First[c]; t != -1; t = partitioning.Next[t])
      best.Ranked[at++] = t;
    assert(at == best.RankEnd[c]);
    const auto sortBy = [&](const auto* distance) {
      std::sort(best.Ranked + best.RankStart[c], best.Ranked + at,
                [distance](int32_t u, int32_t v) {
                  return distance[u] != distance[v] ? distance[u] > distance[v] : u < v;
                });
    };
    if (best.NarrowDistance != nullptr) {
      sortBy(best.NarrowDistance);
    } else {
      sortBy(best.Distance);
    }
  };
  forEachAgain(rank);
  (void)trainingSet;
}

// Backs the arrays that the trials read at random places, by training vector, with large pages:
// the training set's entries and elements, the best solution's map, kept distances and ranking,
// and the element sums of the training vectors (for sets of many megabytes: fewer misses of the
// address translation).
void BackReadArrays(const Codebook& trainingSet, const BestSolution& best, const FastTrial& f) {
  const int64_t n = trainingSet.BookSize;
  if (n < kSpreadRanking) return;
  const auto back = [](const void* begin, int64_t bytes) {
    platform::BackWithLargePages(begin, static_cast<uint64_t>(bytes));
  };
  back(trainingSet.Book, n * static_cast<int64_t>(sizeof(BookNode)));
  // The elements, one block per vector, stand together when the set was read in one go.
  uintptr_t low = UINTPTR_MAX;
  uintptr_t high = 0;
  for (int64_t t = 0; t < n; ++t) {
    const uintptr_t at = reinterpret_cast<uintptr_t>(trainingSet.Book[t].Vector);
    low = std::min(low, at);
    high = std::max(high, at);
  }
  const int64_t elements =
      n * CodebookDimension(trainingSet) * static_cast<int64_t>(sizeof(int32_t));
  if (high > low && static_cast<int64_t>(high - low) <= 4 * elements) {
    back(reinterpret_cast<const void*>(low), static_cast<int64_t>(high - low) + elements / n);
  }
  back(best.Partition->Map, n * static_cast<int64_t>(sizeof(int32_t)));
  back(best.Distance, n * static_cast<int64_t>(sizeof(int64_t)));
  back(best.NarrowDistance, n * static_cast<int64_t>(sizeof(int32_t)));
  back(best.Ranked, best.RankCapacity * static_cast<int64_t>(sizeof(int32_t)));
  back(f.Sums.TrainingSums, n * static_cast<int64_t>(sizeof(int64_t)));
  back(f.Sums.NarrowSums, n * static_cast<int64_t>(sizeof(int32_t)));
}

// Makes the kept records of the best solution (distances, radii, error sum, ranking) from its
// codebook and partitioning; the arrays exist.
void KeepRecords(const Codebook& trainingSet, BestSolution& best) {
  if (best.NarrowDistance != nullptr) {
    const int32_t dimension = CodebookDimension(trainingSet);
    for (int32_t t = 0; t < trainingSet.BookSize; ++t) {
      best.NarrowDistance[t] = static_cast<int32_t>(distkernel::SquaredDistanceFast(
          best.Codes->Book[best.Partition->Map[t]].Vector, trainingSet.Book[t].Vector, dimension,
          distkernel::kLargest));
    }
  } else {
    KeepDistances(trainingSet, *best.Codes, *best.Partition, best.Distance);
  }
  for (int32_t c = 0; c < best.Codes->BookSize; ++c) best.Radius[c] = 0;
  best.ErrorSum = 0;
  for (int32_t t = 0; t < trainingSet.BookSize; ++t) {
    const int32_t c = best.Partition->Map[t];
    const int64_t d = BestDistance(best, t);
    best.Radius[c] = std::max(best.Radius[c], d);
    best.ErrorSum += static_cast<__int128>(d) * trainingSet.Book[t].Freq;
  }
  RankMembers(trainingSet, best, nullptr);
}

// Clears the changes of the trial before: their slots (found while all are in place, kept in
// JoinNext meanwhile, or all at once), the bits of the vectors that had entries, and the lists of
// those that joined.
void ClearChanges(FastTrial& f, int32_t partitions) {
  TrialChanges& c = f.Changes;
  if (c.Direct) {
    if (c.Entries > 0) {
      std::memset(c.Touched, 0, sizeof(uint64_t) * static_cast<std::size_t>(c.Words));
    }
    c.Entries = 0;
    c.Overflowed = false;
    for (int32_t p = 0; p < partitions; ++p) c.JoinFirst[p] = -1;
    return;
  }
  const int64_t slots = int64_t{c.SlotMask} + 1;
  // Many entries: the whole table is cleared at once, faster than finding their slots.
  const bool all = int64_t{c.Entries} * 16 > slots;
  if (all) {
    std::memset(c.Slots, 0xff, sizeof(int32_t) * static_cast<std::size_t>(slots));
  } else {
    for (int32_t e = 0; e < c.Entries; ++e) c.JoinNext[e] = static_cast<int32_t>(SlotOf(c, e));
  }
  for (int32_t e = 0; e < c.Entries; ++e) {
    if (!all) c.Slots[c.JoinNext[e]] = -1;
    const int32_t t = c.Vector[e];
    c.Touched[static_cast<uint32_t>(t) >> 6] &= ~(uint64_t{1} << (t & 63));
  }
  c.Entries = 0;
  c.Overflowed = false;
  for (int32_t p = 0; p < partitions; ++p) c.JoinFirst[p] = -1;
}

// Makes the trial's kept distances (its entries' and its moves') as wide as its data need (see
// KeptDistances), keeping the entries it has.
void MatchKeptWidth(FastTrial& f) {
  TrialChanges& c = f.Changes;
  if ((c.Distance.Narrow != nullptr) == f.Narrow) return;
  KeptDistances kept;
  AllocateKept(kept, static_cast<std::size_t>(c.Room), f.Narrow);
  ForEachEntry(c, [&](int32_t e, int32_t) { Keep(kept, e, KeptAt(c.Distance, e)); });
  FreeKept(c.Distance);
  c.Distance = kept;
  // The move lists are made again as a step needs them.
  TrialSpread& s = f.Spread;
  deallocate(s.MoveVector);
  deallocate(s.MoveTarget);
  FreeKept(s.MoveDistance);
  deallocate(s.MoveEntry);
  s.MoveVector = s.MoveTarget = s.MoveEntry = nullptr;
  s.MoveRoom = 0;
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

// What sets a kind of trial apart; the copy of the codebook and the swap's draws are common to
// both.
struct TrialImplementation {
  void (*Measure)(Trial& trial, const Codebook& trainingSet, BestSolution& best);
  void (*Start)(Trial& trial, const Codebook& trainingSet, const BestSolution& best);
  void (*Repair)(Trial& trial, const Codebook& trainingSet, int32_t code,
                 const TrialCancel* cancel);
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
    [](Trial& trial, const Codebook&, const BestSolution& best) {
      CopyPartitioning(*best.Partition, trial.Partition);
    },
    [](Trial& trial, const Codebook& trainingSet, int32_t code, const TrialCancel*) {
      LocalRepartitioningGeneral(trainingSet, trial.Codes, trial.Partition, code, 0);
      RepartitionDueToNewVectorGeneral(trainingSet, trial.Codes, trial.Partition, code, 0);
    },
    [](Trial& trial, const Codebook& trainingSet, int iterations, int64_t startTime,
       const TrialCancel*) {
      IterateByGLA(trainingSet, trial.Previous, trial.Codes, trial.Partition,
                   trial.CodeVectorChanged, trial.ChangedCodeVectors, iterations, startTime,
                   trial.QuietLevel);
    },
    [](const Trial& trial, const Codebook& trainingSet) {
      return AverageErrorForSolution(trainingSet, trial.Codes, trial.Partition, 0);
    },
    [](Trial& trial, const Codebook&, BestSolution& best) {
      CopyPartitioning(trial.Partition, *best.Partition);
    },
};

const TrialImplementation kFastTrial = {
    [](Trial& trial, const Codebook& trainingSet, BestSolution& best) {
      ChooseDistanceKernel(trial.Fast, trainingSet, *best.Codes, trial.Refill.Share);
      MatchKeptWidth(trial.Fast);
      const int32_t n = trainingSet.BookSize > 0 ? trainingSet.BookSize : 1;
      const bool narrow = trial.Fast.Narrow && !best.WideDistances;
      if (narrow) {
        deallocate(best.Distance);
        best.Distance = nullptr;
        if (best.NarrowDistance == nullptr) {
          best.NarrowDistance = allocatearray<int32_t>(n, "ls", __LINE__);
        }
      } else {
        deallocate(best.NarrowDistance);
        best.NarrowDistance = nullptr;
        if (best.Distance == nullptr) best.Distance = allocatearray<int64_t>(n, "ls", __LINE__);
      }
      if (best.Radius == nullptr) {
        const std::size_t room = static_cast<std::size_t>(trial.Fast.Capacity) + 1;
        best.Radius = allocatearray<int64_t>(room, "ls", __LINE__);
        best.RankCapacity = static_cast<int32_t>(
            std::min<int64_t>(int64_t{n} + std::max<int64_t>(n / 8, int64_t{1} << 16), 2147483647));
        best.Ranked =
            allocatearray<int32_t>(static_cast<std::size_t>(best.RankCapacity), "ls", __LINE__);
        best.RankStart = allocatearray<int32_t>(room, "ls", __LINE__);
        best.RankEnd = allocatearray<int32_t>(room, "ls", __LINE__);
      }
      KeepRecords(trainingSet, best);
      BackReadArrays(trainingSet, best, trial.Fast);
      best.Error =
          ErrorOfSum(trainingSet, trial.Refill.Share != nullptr
                                      ? SumErrorOverShares(*trial.Refill.Share, best.ErrorSum)
                                      : best.ErrorSum);
    },
    [](Trial& trial, const Codebook&, const BestSolution& best) {
      FastTrial& f = trial.Fast;
      const int32_t k = best.Codes->BookSize;
      ClearChanges(f, std::max(k, best.Partition->PartitionCount));
      f.Base = &best;
      CopyPartitionSums(*best.Partition, trial.Partition);
      std::memcpy(f.Radius, best.Radius, sizeof(int64_t) * static_cast<std::size_t>(k));
      f.ErrorSum = best.ErrorSum;
      std::memset(f.Joined, 0, sizeof(int32_t) * static_cast<std::size_t>(k));
      std::memset(f.Moved, 0, sizeof(int32_t) * static_cast<std::size_t>(k));
    },
    [](Trial& trial, const Codebook& trainingSet, int32_t code, const TrialCancel* cancel) {
      if (trial.Fast.Narrow) {
        RepairAfterSwap<true>(trainingSet, trial.Codes, trial.Partition, code, trial.Fast, cancel);
      } else {
        RepairAfterSwap<false>(trainingSet, trial.Codes, trial.Partition, code, trial.Fast, cancel);
      }
    },
    [](Trial& trial, const Codebook& trainingSet, int iterations, int64_t startTime,
       const TrialCancel* cancel) {
      FastTrial& f = trial.Fast;
      if (GivenUp(f, nullptr)) return;
      RunGLAIterations(
          iterations, startTime, trial.QuietLevel,
          [&] {
            if (trial.Refill.Share != nullptr) {
              CombineShareSums(*trial.Refill.Share, trial.Partition);
            }
            MarkEmptyPartitions(trial.Partition, f);
            return FastCentroidStep(trainingSet, trial.Previous, trial.Codes, trial.Partition,
                                    trial.CodeVectorChanged, trial.ChangedCodeVectors, trial.Refill,
                                    f);
          },
          [&](int32_t changed) {
            FastPartitionStep(trainingSet, trial.Codes, trial.Partition, trial.CodeVectorChanged,
                              trial.ChangedCodeVectors, changed, f, cancel);
          },
          [&] { return GivenUp(f, cancel); });
    },
    [](const Trial& trial, const Codebook& trainingSet) {
      if (trial.Refill.Share == nullptr) return ErrorOfSum(trainingSet, trial.Fast.ErrorSum);
      return ErrorOfSum(trainingSet, SumErrorOverShares(*trial.Refill.Share, trial.Fast.ErrorSum));
    },
    [](Trial& trial, const Codebook& trainingSet, BestSolution& best) {
      FastTrial& f = trial.Fast;
      assert(f.Base == &best && !f.Changes.Overflowed);
      const TrialChanges& c = f.Changes;
      // The sums follow from the trial's below: only the chains change here.
      Partitioning& chains = *best.Partition;
      const auto take = [&](int32_t e, int32_t t) {
        if (c.Partition[e] != chains.Map[t]) MoveInChains(chains, c.Partition[e], t);
        if (best.NarrowDistance != nullptr) {
          best.NarrowDistance[t] = static_cast<int32_t>(KeptAt(c.Distance, e));
        } else {
          best.Distance[t] = KeptAt(c.Distance, e);
        }
      };
      if (c.Direct) {
        ForEachEntry(c, take);
      } else {
        for (int32_t e = 0; e < c.Entries; ++e) {
          if (e + 16 < c.Entries) {
            const int32_t ahead = c.Vector[e + 16];
            __builtin_prefetch(&chains.Map[ahead], 1);
            __builtin_prefetch(&chains.Next[ahead], 1);
            __builtin_prefetch(&chains.Prev[ahead], 1);
            if (best.Distance != nullptr) __builtin_prefetch(&best.Distance[ahead], 1);
          }
          take(e, c.Vector[e]);
        }
      }
      // The trial's sums: over shares those of the whole set (the same values otherwise).
      CopyPartitionSums(trial.Partition, *best.Partition);
      const int32_t k = best.Codes->BookSize;
      std::memcpy(best.Radius, f.Radius, sizeof(int64_t) * static_cast<std::size_t>(k));
      best.ErrorSum = f.ErrorSum;
      RankMembers(trainingSet, best, &f);
      // The trial's entries now equal the best solution; the next start clears them.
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
  CopyCodebook(codebook, previousCodebook);
  GenerateOptimalCodebook(trainingSet, codebook, partitioning);
  if (scratch != nullptr && scratch->Share != nullptr) {
    RefillOverShares(*scratch->Share, trainingSet, codebook, partitioning);
  } else if (scratch != nullptr) {
    FillEmptyPartitions(trainingSet, codebook, partitioning, scratch->Candidates, scratch->Weights);
  } else {
    FillEmptyPartitions(trainingSet, codebook, partitioning);
  }
  return ListMovedCodeVectors(previousCodebook, codebook, CodeVectorChanged, ChangedCodeVectors);
}

void IterateByGLA(const Codebook& trainingSet, Codebook& previousCodebook, Codebook& codebook,
                  Partitioning& partitioning, int32_t* CodeVectorChanged,
                  int32_t* ChangedCodeVectors, int maxIterations, int64_t startTime,
                  int32_t quietLevel) {
  RunGLAIterations(
      maxIterations, startTime, quietLevel,
      [&] {
        return CentroidStep(trainingSet, previousCodebook, codebook, partitioning,
                            CodeVectorChanged, ChangedCodeVectors, nullptr);
      },
      [&](int32_t changed) {
        PlainPartitionStep(trainingSet, codebook, partitioning, CodeVectorChanged,
                           ChangedCodeVectors, changed);
      },
      [] { return false; });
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
  if (kind == TrialKind::kFast) {
    CreatePartitionSums(trial.Partition, trainingSet, room);
  } else {
    CreateNewPartitioning(trial.Partition, trainingSet, capacity);
  }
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
  deallocate(best.NarrowDistance);
  best.NarrowDistance = nullptr;
  deallocate(best.Radius);
  deallocate(best.Ranked);
  deallocate(best.RankStart);
  deallocate(best.RankEnd);
  const BestSolution empty{};
  best.Radius = empty.Radius;
  best.Ranked = empty.Ranked;
  best.RankStart = empty.RankStart;
  best.RankEnd = empty.RankEnd;
  best.RankUsed = empty.RankUsed;
  best.RankCapacity = empty.RankCapacity;
}

void MeasureBest(Trial& trial, const Codebook& trainingSet, BestSolution& best) {
  trial.Implementation->Measure(trial, trainingSet, best);
}

void SpreadTrialSteps(Trial& trial, const Codebook& trainingSet, int32_t threads) {
  if (trial.Implementation != &kFastTrial) return;
  TrialSpread& s = trial.Fast.Spread;
  if (threads <= 1) {
    FreeSpread(s);
    return;
  }
  if (s.CandidateRows == nullptr) {
    s.CandidateRows = allocatearray<int32_t>(trial.Fast.PairCapacity, "ls", __LINE__);
    s.CandidateCounts = allocatearray<int32_t>(trial.Fast.Capacity, "ls", __LINE__);
    s.ItemCapacity = 3 * trial.Fast.Capacity + 260;
    const std::size_t items = static_cast<std::size_t>(s.ItemCapacity);
    s.ItemPartition = allocatearray<int32_t>(items, "ls", __LINE__);
    s.ItemBegin = allocatearray<int32_t>(items, "ls", __LINE__);
    s.ItemEnd = allocatearray<int32_t>(items, "ls", __LINE__);
    s.ItemMoves = allocatearray<int32_t>(items, "ls", __LINE__);
    s.ItemOffset = allocatearray<int64_t>(items, "ls", __LINE__);
    // The chunks' changes of the sums, when they take little room; else the calling thread makes
    // the sums with the moves.
    const int64_t rows = TrialSpread::kMaxChunks * trial.Fast.Capacity;
    const int32_t dimension =
        CodebookDimension(trainingSet) > 0 ? CodebookDimension(trainingSet) : 1;
    if (rows * dimension <= kChunkSumLimit) {
      const std::size_t r = static_cast<std::size_t>(rows);
      s.ChunkSums = allocatearray<int64_t>(r * static_cast<std::size_t>(dimension), "ls", __LINE__);
      s.ChunkFreq = allocatearray<int64_t>(r, "ls", __LINE__);
      s.ChunkCount = allocatearray<int32_t>(r, "ls", __LINE__);
      s.ChunkTouched = allocatearray<int32_t>(r, "ls", __LINE__);
      s.ChunkMarked = allocatearray<uint8_t>(r, "ls", __LINE__);
      std::memset(s.ChunkMarked, 0, r);
    }
    if (rows <= kChunkSumLimit) {
      s.ChunkRadius = allocatearray<int64_t>(static_cast<std::size_t>(rows), "ls", __LINE__);
      std::memset(s.ChunkRadius, 0, sizeof(int64_t) * static_cast<std::size_t>(rows));
    }
    for (int64_t i = 0; i < TrialSpread::kMaxChunks; ++i) s.ChunkTouchedCount[i] = 0;
  }
  s.Threads = threads;
  // The trials of a large set soon change a large share of it: their records take a training
  // set's worth at once, where the chunks make the entries.
  if (!trial.Fast.Changes.Direct) ResizeChanges(trial.Fast, trial.Fast.Changes.Limit);
}

int32_t TrialStepThreads(const Trial& trial) {
  if (trial.Implementation != &kFastTrial) return 1;
  return std::max(trial.Fast.Spread.Threads, 1);
}

void SetTrialStepThreads(Trial& trial, int32_t threads) {
  if (trial.Implementation != &kFastTrial || trial.Fast.Spread.CandidateRows == nullptr) return;
  trial.Fast.Spread.Threads = threads;
}

void RemeasureBest(const Codebook& trainingSet, BestSolution& best) {
  if (best.Distance != nullptr || best.NarrowDistance != nullptr) KeepRecords(trainingSet, best);
}

void MeasureLike(Trial& trial, const Trial& model) {
  trial.Fast.Narrow = model.Fast.Narrow;
  if (trial.Implementation == &kFastTrial && model.Implementation == &kFastTrial) {
    ShareTrainingSums(trial.Fast.Sums, model.Fast.Sums);
    MatchKeptWidth(trial.Fast);
  }
}

uint64_t SharedTrialBytes(const Trial& trial, const Codebook& trainingSet) {
  if (trial.Implementation != &kFastTrial) return 0;
  return TrainingSumBytes(trial.Fast.Sums, trainingSet);
}

bool RunsOnWorkers(const Trial& trial) {
  return trial.Implementation == &kFastTrial;
}

void GrowTrialRecords(Trial& trial, bool grow) {
  if (trial.Implementation == &kFastTrial) trial.Fast.Changes.GrowsRecords = grow;
}

bool TrialOverflowed(const Trial& trial) {
  return trial.Implementation == &kFastTrial && trial.Fast.Changes.Overflowed;
}

void ShrinkTrialRecords(Trial& trial, int32_t entries) {
  if (trial.Implementation != &kFastTrial || trial.Fast.Changes.Room <= entries) return;
  FastTrial& f = trial.Fast;
  // The entries of the last trial go with it (the next start clears them anyway).
  ClearChanges(f, f.Capacity);
  FreeChangeArrays(f);
  AllocateChanges(f, entries);
}

int32_t WorkerTrialRoom(const Codebook& trainingSet) {
  return std::max<int32_t>(1024, trainingSet.BookSize / 16);
}

void StartTrial(Trial& trial, const Codebook& trainingSet, const BestSolution& best) {
  CopyCodebook(*best.Codes, trial.Codes);
  trial.Implementation->Start(trial, trainingSet, best);
  if (trial.Refill.Share != nullptr) TakeShareBase(*trial.Refill.Share, trial.Partition);
}

void SwapInTrial(Trial& trial, const Codebook& trainingSet, const SwapDraw& draw,
                 const TrialCancel* cancel) {
  if (!draw.Made) return;
  const int32_t* vector =
      draw.Values != nullptr ? draw.Values : trainingSet.Book[draw.Vector].Vector;
  CopyVector(vector, trial.Codes.Book[draw.Code].Vector, CodebookDimension(trial.Codes));
  trial.Codes.Book[draw.Code].Freq = 1;
  trial.Implementation->Repair(trial, trainingSet, draw.Code, cancel);
}

int32_t TrialPartitionOf(const Trial& trial, int32_t t) {
  if (trial.Implementation != &kFastTrial) return trial.Partition.Map[t];
  return PartitionOf(trial.Fast, t);
}

int64_t TrialDistanceOf(const Trial& trial, int32_t t) {
  assert(trial.Implementation == &kFastTrial);
  return DistanceOf(trial.Fast, t);
}

int32_t TrialChangeCount(const Trial& trial, const Codebook& trainingSet) {
  if (trial.Implementation != &kFastTrial) return trainingSet.BookSize;
  return trial.Fast.Changes.Entries;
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
  best.Error = error;
  trial.Implementation->Accept(trial, trainingSet, best);
}

}  // namespace lsdetail

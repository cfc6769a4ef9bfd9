// GLA iterations to a fixed point with the search among the moved code vectors (see cbrefine.h).
#include "cbrefine.h"

#include <algorithm>
#include <cassert>
#include <cstddef>

#include "cbdist.h"
#include "cbpart.h"
#include "chunks.h"
#include "distkernel.h"
#include "memctrl.h"

namespace {

// What the partition steps keep between iterations: per training vector its distance to its code
// vector after the last partition step (the nearest distance of the codebook then) and its code
// vector found by the step in progress; the code vectors as they were before the centroid step,
// which of them moved, and the moved ones in ascending order; when the codebook is small enough
// beside the set (HasTable), the squared distances between the code vectors (row j: those from
// code vector j) and each row's code vectors by increasing distance.
struct RefineState {
  int64_t* Nearest;
  int32_t* Target;
  int32_t* Previous;
  uint8_t* Moved;
  int32_t* MovedList;
  int32_t MovedCount;
  bool HasTable;
  int64_t* Apart;
  int32_t* Order;
  bool Narrow;  // whether the narrow kernel is exact for the set and every codebook of the run
  // When every element of the run lies within 255 of Low (and the fast kernels are in use): each
  // training vector's and each code vector's elements minus Low, as bytes; else null.
  uint8_t* SetBytes;
  uint8_t* CodeBytes;
  int32_t Low;
};

// A training vector as the searches measure it: its elements, and its bytes when the state
// keeps them (else null).
struct Probe {
  const int32_t* Vector;
  const uint8_t* Bytes;
};

// The squared distance with the contract of the kernels (distkernel.h): the narrow kernel when
// the state allows it, else the stopping one.
inline int64_t Measure(const RefineState& state, const int32_t* a, const int32_t* b,
                       int32_t dimension, int64_t bound) {
  return state.Narrow ? distkernel::SquaredDistanceNarrowBounded(a, b, dimension, bound)
                      : distkernel::SquaredDistanceFast(a, b, dimension, bound);
}

// The most code vectors for which the table of distances between them is kept, and the fewest
// training vectors per entry of the table.
constexpr int32_t kMostTableCodes = 4096;
constexpr int64_t kVectorsPerTableEntry = 4;
// With the table, the moved code vectors are found by walking the current code vector's row when
// more than one in this many moved (else by the list of the moved ones).
constexpr int32_t kBallWalkShare = 8;
// The rows of the table per chunk when it is made on the worker threads.
constexpr int64_t kTableRowGrain = 4;

// 4 x d, or -1 when that passes the distances' range (no code vector is then ruled out).
int64_t BallReach(int64_t d) {
  return d > MAXDIST / 4 ? -1 : 4 * d;
}

// The squared distance of code vector j to the training vector x, by the contract of the kernels:
// on the bytes when the state keeps them (the same integers), else on the elements.
inline int64_t MeasureCode(const RefineState& state, const Codebook& codebook, int32_t j,
                           const Probe& x, int32_t dimension, int64_t bound) {
  if (x.Bytes != nullptr) {
    return distkernel::SquaredDistanceBytes(state.CodeBytes + static_cast<int64_t>(j) * dimension,
                                            x.Bytes, dimension, bound);
  }
  return Measure(state, codebook.Book[j].Vector, x.Vector, dimension, bound);
}

// The training vector v as the searches measure it.
inline Probe ProbeOf(const RefineState& state, const Codebook& set, int32_t v, int32_t dimension) {
  return {set.Book[v].Vector, state.SetBytes != nullptr
                                  ? state.SetBytes + static_cast<int64_t>(v) * dimension
                                  : nullptr};
}

// The bytes of the code vectors, after every change of the codebook (when the state keeps them).
void CopyCodeBytes(const Codebook& codebook, RefineState& state) {
  if (state.SetBytes == nullptr) return;
  const int32_t dimension = CodebookDimension(codebook);
  for (int32_t j = 0; j < codebook.BookSize; ++j) {
    uint8_t* bytes = state.CodeBytes + static_cast<int64_t>(j) * dimension;
    for (int32_t k = 0; k < dimension; ++k) {
      const int32_t offset = codebook.Book[j].Vector[k] - state.Low;
      assert(offset >= 0 && offset <= 255);
      bytes[k] = static_cast<uint8_t>(offset);
    }
  }
}

// Keeps the bytes of the training set and of the codebook when every element lies within 255 of
// the lowest (the start's codebooks stay inside the range, see state.Narrow) and the fast kernels
// are in use; the copy of the set is made in chunks on the worker threads.
void KeepBytes(const Codebook& set, const Codebook& codebook, RefineState& state) {
  int32_t low = 0;
  int32_t high = 0;
  ElementRange(set, &codebook, low, high);
  if (!distkernel::kFastKernels || low > high || static_cast<int64_t>(high) - low > 255 ||
      set.BookSize <= 0) {
    return;
  }
  const int32_t dimension = CodebookDimension(set);
  state.Low = low;
  state.SetBytes = allocatearray<uint8_t>(
      static_cast<std::size_t>(set.BookSize) * static_cast<std::size_t>(dimension), "cbrefine",
      __LINE__);
  state.CodeBytes = allocatearray<uint8_t>(
      static_cast<std::size_t>(codebook.BookSize > 0 ? codebook.BookSize : 1) *
          static_cast<std::size_t>(dimension),
      "cbrefine", __LINE__);
  const auto copy = [&](int64_t begin, int64_t end, int64_t /*chunk*/) {
    for (int64_t i = begin; i < end; ++i) {
      const int32_t* vector = set.Book[i].Vector;
      uint8_t* bytes = state.SetBytes + i * dimension;
      for (int32_t k = 0; k < dimension; ++k) bytes[k] = static_cast<uint8_t>(vector[k] - low);
    }
  };
  if (chunks::Spread(set.BookSize)) {
    chunks::ForChunks(set.BookSize, copy);
  } else {
    copy(0, set.BookSize, 0);
  }
  CopyCodeBytes(codebook, state);
}

// The table of distances between the code vectors and its sorted rows, a few rows per chunk on
// the worker threads (each row is its own).
void MakeTable(const Codebook& codebook, RefineState& state) {
  const int32_t size = codebook.BookSize;
  const int32_t dimension = CodebookDimension(codebook);
  const auto rows = [&](int64_t begin, int64_t end, int64_t /*chunk*/) {
    for (int64_t j = begin; j < end; ++j) {
      int64_t* row = state.Apart + j * size;
      for (int32_t k = 0; k < size; ++k) {
        row[k] = k == j ? 0
                        : Measure(state, codebook.Book[j].Vector, codebook.Book[k].Vector,
                                  dimension, MAXDIST);
      }
      int32_t* order = state.Order + j * size;
      for (int32_t k = 0; k < size; ++k) order[k] = k;
      std::sort(order, order + size,
                [row](int32_t a, int32_t b) { return row[a] != row[b] ? row[a] < row[b] : a < b; });
    }
  };
  if (platform::WorkerThreads() > 1 && !platform::InsideChunk() && size > kTableRowGrain) {
    platform::ParallelFor(size, kTableRowGrain, rows);
  } else {
    rows(0, size, 0);
  }
}

// The nearest code vector over the whole codebook from `start` at its exact distance
// `startDistance`: each other code vector in index order, measured with the best distance so far
// as the bound, replaces the best only when strictly nearer; a distance of 0 ends the scan
// (ScanForNearestCode, the search of the optimal partition in cbpart.h).
int32_t NearestOverAll(const Codebook& codebook, const RefineState& state, const Probe& x,
                       int32_t dimension, int32_t start, int64_t startDistance, int64_t& distance) {
  return ScanForNearestCode(codebook.BookSize, start, startDistance, true, distance,
                            [&](int32_t j, int64_t bound) {
                              return MeasureCode(state, codebook, j, x, dimension, bound);
                            });
}

// The walk of code vector `start`'s row of the table in order of distance from it, up to the
// ball's edge `reach`, from start's own distance startDistance: the nearest code vector met (only
// those that moved when onlyMoved), and among equally near ones past the start the lowest index,
// as the scan in index order keeps it.  Its exact distance goes to `distance`.  The walk may stop
// at a distance of 0: the code vectors equal to the vector all lie at startDistance in the row,
// where the order puts the lowest index first.
int32_t WalkRow(const Codebook& codebook, const RefineState& state, const Probe& x,
                int32_t dimension, int32_t start, int64_t startDistance, int64_t reach,
                bool onlyMoved, int64_t& distance) {
  const int32_t size = codebook.BookSize;
  const int64_t* row = state.Apart + static_cast<int64_t>(start) * size;
  const int32_t* order = state.Order + static_cast<int64_t>(start) * size;
  int64_t best = startDistance;
  int32_t bestIndex = start;
  for (int32_t k = 0; k < size && best != 0; ++k) {
    const int32_t j = order[k];
    if (row[j] >= reach) break;
    if (j == start || (onlyMoved && state.Moved[j] == 0)) continue;
    // Past the start an equal distance counts too (for the lower index), so it is measured
    // exactly: below best + 1.
    const int64_t limit = bestIndex == start ? best : best + 1;
    const int64_t d = MeasureCode(state, codebook, j, x, dimension, limit);
    if (d < best) {
      best = d;
      bestIndex = j;
    } else if (bestIndex != start && d == best && j < bestIndex) {
      bestIndex = j;
    }
  }
  distance = best;
  return bestIndex;
}

// The same search from `start` by the table: a code vector j with |j - start|^2 >= 4
// startDistance lies at least startDistance from the vector (|x - j| >= |j - start| - |x -
// start|), so it can never be strictly nearer than the start; the others are measured in the
// row's order (WalkRow).
int32_t NearestInBall(const Codebook& codebook, const RefineState& state, const Probe& x,
                      int32_t dimension, int32_t start, int64_t startDistance, int64_t& distance) {
  const int64_t reach = BallReach(startDistance);
  if (reach < 0) {
    return NearestOverAll(codebook, state, x, dimension, start, startDistance, distance);
  }
  return WalkRow(codebook, state, x, dimension, start, startDistance, reach, false, distance);
}

// The search of training vector v, whose code vector is `current`, after a centroid step.  Every
// code vector that did not move lies at Nearest[v] or farther (the partition before was optimal),
// so it can be strictly nearer than neither the current code vector, when that lies at most
// Nearest[v] away, nor a moved one found strictly nearer than Nearest[v]: then the moved ones
// alone decide, taken in index order as the whole scan takes them.  Leaves the exact distance of
// the result in `distance`.
int32_t NearestAfterStep(const Codebook& codebook, const RefineState& state, const Probe& x,
                         int32_t dimension, int32_t v, int32_t current, int64_t& distance) {
  const int64_t old = state.Nearest[v];
  const int64_t here = state.Moved[current] != 0
                           ? MeasureCode(state, codebook, current, x, dimension, MAXDIST)
                           : old;
  // With the table, a moved code vector outside the ball of the current one (4 x here) cannot
  // come strictly nearer than it.
  const int64_t reach = state.HasTable ? BallReach(here) : -1;
  const int64_t* row =
      state.HasTable ? state.Apart + static_cast<int64_t>(current) * codebook.BookSize : nullptr;
  int64_t best = here;
  int32_t bestIndex = current;
  if (reach >= 0 && state.MovedCount * kBallWalkShare > codebook.BookSize) {
    // Many moved: the row's code vectors by increasing distance up to the ball's edge, the moved
    // ones measured; the moved one that the scan in index order keeps is the lowest index at the
    // least distance when that is below here.
    bestIndex = WalkRow(codebook, state, x, dimension, current, here, reach, true, best);
  } else {
    for (int32_t k = 0; k < state.MovedCount && best != 0; ++k) {
      const int32_t j = state.MovedList[k];
      if (j == current || (reach >= 0 && row[j] >= reach)) continue;
      const int64_t d = MeasureCode(state, codebook, j, x, dimension, best);
      if (d < best) {
        best = d;
        bestIndex = j;
      }
    }
  }
  if (here <= old || best < old) {
    distance = best;
    return bestIndex;
  }
  return state.HasTable ? NearestInBall(codebook, state, x, dimension, current, here, distance)
                        : NearestOverAll(codebook, state, x, dimension, current, here, distance);
}

// The distance of every training vector to its code vector.
void MeasureNearest(const Codebook& set, const Codebook& codebook, const Partitioning& partitioning,
                    RefineState& state) {
  const int32_t dimension = CodebookDimension(set);
  const auto measure = [&](int64_t begin, int64_t end, int64_t /*chunk*/) {
    for (int64_t i = begin; i < end; ++i) {
      state.Nearest[i] =
          MeasureCode(state, codebook, partitioning.Map[i],
                      ProbeOf(state, set, static_cast<int32_t>(i), dimension), dimension, MAXDIST);
    }
  };
  if (chunks::Spread(set.BookSize)) {
    chunks::ForChunks(set.BookSize, measure);
  } else {
    measure(0, set.BookSize, 0);
  }
}

// The optimal partition after a centroid step: the searches into Target (in chunks), then the
// moves in index order, as the optimal partition makes them.
void PartitionAfterStep(const Codebook& set, const Codebook& codebook, Partitioning& partitioning,
                        RefineState& state) {
  const int32_t dimension = CodebookDimension(set);
  const auto search = [&](int64_t begin, int64_t end, int64_t /*chunk*/) {
    for (int64_t i = begin; i < end; ++i) {
      const int32_t v = static_cast<int32_t>(i);
      int64_t d = 0;
      state.Target[i] = NearestAfterStep(codebook, state, ProbeOf(state, set, v, dimension),
                                         dimension, v, partitioning.Map[v], d);
      state.Nearest[i] = d;
    }
  };
  if (chunks::Spread(set.BookSize)) {
    chunks::ForChunks(set.BookSize, search);
  } else {
    search(0, set.BookSize, 0);
  }
  for (int32_t i = 0; i < set.BookSize; ++i) {
    if (state.Target[i] != partitioning.Map[i]) {
      ChangePartition(set, partitioning, state.Target[i], i);
    }
  }
}

}  // namespace

int32_t RefineToFixedPointByGLA(const Codebook& set, Codebook& codebook, Partitioning& partitioning,
                                int32_t limit, const std::function<bool()>& stop) {
  const int32_t dimension = CodebookDimension(codebook);
  const int32_t size = codebook.BookSize;
  const std::size_t count = set.BookSize > 0 ? static_cast<std::size_t>(set.BookSize) : 1;
  const std::size_t codes = size > 0 ? static_cast<std::size_t>(size) : 1;
  RefineState state{};
  state.Nearest = allocatearray<int64_t>(count, "cbrefine", __LINE__);
  state.Target = allocatearray<int32_t>(count, "cbrefine", __LINE__);
  state.Previous =
      allocatearray<int32_t>(codes * static_cast<std::size_t>(dimension), "cbrefine", __LINE__);
  state.Moved = allocatearray<uint8_t>(codes, "cbrefine", __LINE__);
  state.MovedList = allocatearray<int32_t>(codes, "cbrefine", __LINE__);
  state.HasTable = size <= kMostTableCodes &&
                   static_cast<int64_t>(size) * size <= kVectorsPerTableEntry * set.BookSize;
  const std::size_t tableEntries = state.HasTable ? codes * codes : 1;
  state.Apart = allocatearray<int64_t>(tableEntries, "cbrefine", __LINE__);
  state.Order = allocatearray<int32_t>(tableEntries, "cbrefine", __LINE__);
  // Every later codebook of the run is made of centroids (integer means, rounded, of training
  // vectors) and of training vectors, all inside the range of the set's elements.
  state.Narrow = NarrowDistancesFit(set, &codebook);
  KeepBytes(set, codebook, state);

  GenerateOptimalPartitioningGeneral(set, codebook, partitioning, 0);
  MeasureNearest(set, codebook, partitioning, state);
  int32_t steps = 0;
  for (int32_t iteration = 0; iteration < limit; ++iteration) {
    for (int32_t j = 0; j < size; ++j) {
      CopyVector(codebook.Book[j].Vector, state.Previous + static_cast<int64_t>(j) * dimension,
                 dimension);
    }
    GenerateOptimalCodebook(set, codebook, partitioning);
    FillEmptyPartitions(set, codebook, partitioning);
    ++steps;
    state.MovedCount = 0;
    for (int32_t j = 0; j < size; ++j) {
      const bool moved =
          CompareVectors(codebook.Book[j].Vector,
                         state.Previous + static_cast<int64_t>(j) * dimension, dimension) != 0;
      state.Moved[j] = moved ? 1 : 0;
      if (moved) state.MovedList[state.MovedCount++] = j;
    }
    if (state.MovedCount == 0) break;
    CopyCodeBytes(codebook, state);
    if (state.HasTable) MakeTable(codebook, state);
    PartitionAfterStep(set, codebook, partitioning, state);
    if (stop && stop()) break;
  }
  deallocate(state.CodeBytes);
  deallocate(state.SetBytes);
  deallocate(state.Order);
  deallocate(state.Apart);
  deallocate(state.MovedList);
  deallocate(state.Moved);
  deallocate(state.Previous);
  deallocate(state.Target);
  deallocate(state.Nearest);
  for (int32_t j = 0; j < size; ++j) codebook.Book[j].Freq = 1;
  return steps;
}

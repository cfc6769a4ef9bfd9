// GLA iterations to a fixed point with the search among the moved code vectors (see cbrefine.h).
#include "cbrefine.h"

#include <cstddef>

#include "cbpart.h"
#include "chunks.h"
#include "distkernel.h"
#include "memctrl.h"

namespace {

// What the partition steps keep between iterations: per training vector its distance to its code
// vector after the last partition step (the nearest distance of the codebook then) and its code
// vector found by the step in progress; the code vectors as they were before the centroid step,
// which of them moved, and the moved ones in ascending order.
struct RefineState {
  int64_t* Nearest;
  int32_t* Target;
  int32_t* Previous;
  uint8_t* Moved;
  int32_t* MovedList;
  int32_t MovedCount;
};

// The nearest code vector over the whole codebook from `start` at its exact distance
// `startDistance`: each other code vector in index order, measured with the best distance so far
// as the bound, replaces the best only when strictly nearer; a distance of 0 ends the scan.  This
// is the search of the optimal partition (cbpart.h).
int32_t NearestOverAll(const Codebook& codebook, const int32_t* vector, int32_t dimension,
                       int32_t start, int64_t startDistance, int64_t& distance) {
  int64_t best = startDistance;
  int32_t bestIndex = start;
  if (best != 0) {
    for (int32_t j = 0; j < codebook.BookSize; ++j) {
      if (j == start) continue;
      const int64_t d =
          distkernel::SquaredDistanceFast(codebook.Book[j].Vector, vector, dimension, best);
      if (d < best) {
        best = d;
        bestIndex = j;
        if (d == 0) break;
      }
    }
  }
  distance = best;
  return bestIndex;
}

// The search of training vector v, whose code vector is `current`, after a centroid step.  Every
// code vector that did not move lies at Nearest[v] or farther (the partition before was optimal),
// so it can be strictly nearer than neither the current code vector, when that lies at most
// Nearest[v] away, nor a moved one found strictly nearer than Nearest[v]: then the moved ones
// alone decide, taken in index order as the whole scan takes them.  Leaves the exact distance of
// the result in `distance`.
int32_t NearestAfterStep(const Codebook& codebook, const RefineState& state, const int32_t* vector,
                         int32_t dimension, int32_t v, int32_t current, int64_t& distance) {
  const int64_t old = state.Nearest[v];
  const int64_t here = state.Moved[current] != 0
                           ? distkernel::SquaredDistanceFast(codebook.Book[current].Vector, vector,
                                                             dimension, MAXDIST)
                           : old;
  int64_t best = here;
  int32_t bestIndex = current;
  for (int32_t k = 0; k < state.MovedCount && best != 0; ++k) {
    const int32_t j = state.MovedList[k];
    if (j == current) continue;
    const int64_t d =
        distkernel::SquaredDistanceFast(codebook.Book[j].Vector, vector, dimension, best);
    if (d < best) {
      best = d;
      bestIndex = j;
    }
  }
  if (here <= old || best < old) {
    distance = best;
    return bestIndex;
  }
  return NearestOverAll(codebook, vector, dimension, current, here, distance);
}

// The distance of every training vector to its code vector.
void MeasureNearest(const Codebook& set, const Codebook& codebook, const Partitioning& partitioning,
                    RefineState& state) {
  const int32_t dimension = CodebookDimension(set);
  const auto measure = [&](int64_t begin, int64_t end, int64_t /*chunk*/) {
    for (int64_t i = begin; i < end; ++i) {
      state.Nearest[i] = distkernel::SquaredDistanceFast(codebook.Book[partitioning.Map[i]].Vector,
                                                         set.Book[i].Vector, dimension, MAXDIST);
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
      state.Target[i] = NearestAfterStep(codebook, state, set.Book[v].Vector, dimension, v,
                                         partitioning.Map[v], d);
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
    PartitionAfterStep(set, codebook, partitioning, state);
    if (stop && stop()) break;
  }
  deallocate(state.MovedList);
  deallocate(state.Moved);
  deallocate(state.Previous);
  deallocate(state.Target);
  deallocate(state.Nearest);
  for (int32_t j = 0; j < size; ++j) codebook.Book[j].Freq = 1;
  return steps;
}

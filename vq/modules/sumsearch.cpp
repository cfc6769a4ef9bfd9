// The nearest-code search by element sums (sumsearch.h).
#include "sumsearch.h"

#include <algorithm>
#include <cassert>

#include "cbdist.h"
#include "distkernel.h"
#include "memctrl.h"
#include "sumorder.h"

void CreateSumOrder(SumOrder& order, const Codebook& trainingSet, int32_t maxBookSize) {
  const int32_t size = trainingSet.BookSize > 0 ? trainingSet.BookSize : 1;
  const int32_t capacity = maxBookSize > 0 ? maxBookSize : 1;
  order.CodeSums = allocatearray<int64_t>(capacity, "sumsearch", __LINE__);
  order.CodesBySum = allocatearray<int32_t>(capacity, "sumsearch", __LINE__);
  order.ChangedBySum = allocatearray<int32_t>(capacity, "sumsearch", __LINE__);
  order.ChangedCount = 0;
  order.Capacity = capacity;
  order.SharedSums = false;
  // Every sum fits 32 bits when dimension x the largest element magnitude does.
  const int32_t dimension = CodebookDimension(trainingSet);
  int32_t low = 0;
  int32_t high = 0;
  ElementRange(trainingSet, nullptr, low, high);
  const int64_t largest = low > high ? 0 : std::max(-int64_t{low}, int64_t{high});
  order.TrainingSums = nullptr;
  order.NarrowSums = nullptr;
  if (largest * dimension <= INT32_MAX) {
    order.NarrowSums = allocatearray<int32_t>(size, "sumsearch", __LINE__);
    for (int32_t t = 0; t < trainingSet.BookSize; ++t) {
      order.NarrowSums[t] =
          static_cast<int32_t>(sumorder::ElementSum(trainingSet.Book[t].Vector, dimension));
    }
  } else {
    order.TrainingSums = allocatearray<int64_t>(size, "sumsearch", __LINE__);
    sumorder::ElementSums(trainingSet, order.TrainingSums);
  }
}

void FreeSumOrder(SumOrder& order) {
  if (!order.SharedSums) {
    deallocate(order.TrainingSums);
    deallocate(order.NarrowSums);
  }
  deallocate(order.CodeSums);
  deallocate(order.CodesBySum);
  deallocate(order.ChangedBySum);
  order = SumOrder{};
}

void ShareTrainingSums(SumOrder& order, const SumOrder& owner) {
  if (!order.SharedSums) {
    deallocate(order.TrainingSums);
    deallocate(order.NarrowSums);
  }
  order.TrainingSums = owner.TrainingSums;
  order.NarrowSums = owner.NarrowSums;
  order.SharedSums = true;
}

uint64_t TrainingSumBytes(const SumOrder& order, const Codebook& trainingSet) {
  const uint64_t size = static_cast<uint64_t>(trainingSet.BookSize > 0 ? trainingSet.BookSize : 1);
  return size * (order.NarrowSums != nullptr ? sizeof(int32_t) : sizeof(int64_t));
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
                                 vector, TrainingSumOf(order, t), start, bestDistance);
  *distance = bestDistance;
  return best;
}

int32_t FindNearestChangedBySum(SumOrder& order, const Codebook& trainingSet,
                                const Codebook& codebook, int32_t t, int32_t start,
                                int64_t* distance) {
  return WalkBySum(order.ChangedBySum, order.ChangedCount, order.CodeSums, codebook,
                   trainingSet.Book[t].Vector, TrainingSumOf(order, t), start, *distance);
}

// GLA engine: mean-ordered partial search, plain and local.  The code vectors are kept sorted by
// their element sums; the search starts at the sum nearest the vector's and walks outward in both
// directions until the sums exclude every further code vector (sumorder.h).
#include "glaengine.h"
#include "sort.h"
#include "sumorder.h"

namespace glaengine {

namespace {

using Wide = __int128;

// The walk over the m positions of order from position p, after the code vector at p was
// examined: one code vector at a time on each side until each side fails the sum test.
void WalkFrom(const int32_t* vector, int64_t s, const Codebook& codebook, const int64_t* CodeSum,
              const int32_t* order, int32_t m, int32_t p, int32_t& best, int64_t& d) {
  const int32_t dimension = CodebookDimension(codebook);
  sumorder::WalkOutward(order, m, CodeSum, s, dimension, p - 1, p + 1, d, [&](int32_t j) {
    const int64_t r = Distance(codebook.Book[j].Vector, vector, dimension, d);
    if (r < d) {
      d = r;
      best = j;
    }
  });
}

// The order of QuickSort: 1 when code *x has the smaller sum.
int SmallerSum(const void* x, const void* y, void* CodeSum) {
  const int64_t* sums = static_cast<const int64_t*>(CodeSum);
  return sums[*static_cast<const int32_t*>(x)] < sums[*static_cast<const int32_t*>(y)] ? 1 : 0;
}

// The search over the whole codebook, from the code vector of the nearest sum; the distance of
// the result is left in CurrentDistance[i].
int32_t FindNearestVectorGLAMPS(const int32_t* vector, int32_t i, const Codebook& codebook,
                                GLAWorkspace& workspace) {
  const int32_t dimension = CodebookDimension(codebook);
  const int32_t m = codebook.BookSize;
  const int32_t* order = workspace.CodesBySum;
  const int64_t s = sumorder::ElementSum(vector, dimension);
  const int32_t p = MPSStartPosition(workspace.CodeSum, order, m, s);
  int32_t best = order[p];
  int64_t d = Distance(codebook.Book[best].Vector, vector, dimension, MAXDIST);
  WalkFrom(vector, s, codebook, workspace.CodeSum, order, m, p, best, d);
  workspace.CurrentDistance[i] = d;
  return best;
}

// The search among the changed code vectors from current at CurrentDistance[i], for a vector
// whose code vector did not move away from it; the distance of the result is left there.
int32_t FindNearestVectorGLALocalMPS(const int32_t* vector, int32_t i, const Codebook& codebook,
                                     int32_t current, GLAWorkspace& workspace) {
  const int32_t dimension = CodebookDimension(codebook);
  const int32_t m = workspace.ChangeSet->Size;
  int32_t best = current;
  int64_t d = workspace.CurrentDistance[i];
  if (m == 0) return current;
  const int32_t* order = workspace.ChangedCodesBySum;
  const int64_t s = sumorder::ElementSum(vector, dimension);
  const int32_t p = MPSStartPosition(workspace.CodeSum, order, m, s);
  const int32_t j = order[p];
  if (j != current) {
    // The start code vector is only a candidate: it must beat the current distance.
    const int64_t r = Distance(codebook.Book[j].Vector, vector, dimension, d);
    if (r < d) {
      d = r;
      best = j;
    }
  }
  WalkFrom(vector, s, codebook, workspace.CodeSum, order, m, p, best, d);
  workspace.CurrentDistance[i] = d;
  return best;
}

}  // namespace

int32_t MPSStartPosition(const int64_t* CodeSum, const int32_t* order, int32_t m, int64_t s) {
  int32_t lo = 0;
  int32_t hi = m - 1;
  while (lo < hi - 1) {
    const int32_t mid = (lo + hi) / 2;
    if (CodeSum[order[mid]] < s) {
      lo = mid;
    } else {
      hi = mid;
    }
  }
  // A vector halfway between the two sums starts at hi.
  return static_cast<Wide>(s) - CodeSum[order[lo]] < static_cast<Wide>(CodeSum[order[hi]]) - s ? lo
                                                                                               : hi;
}

void PrepareMPS(const Codebook& codebook, GLAWorkspace& workspace, int /*first*/) {
  sumorder::ElementSums(codebook, workspace.CodeSum);
  QuickSort(workspace.CodesBySum, codebook.BookSize, sizeof(int32_t), workspace.CodeSum,
            SmallerSum);
}

void PrepareLocalMPS(const Codebook& codebook, GLAWorkspace& workspace, int first) {
  PrepareMPS(codebook, workspace, first);
  if (first) return;
  const ChangeSet& set = *workspace.ChangeSet;
  int32_t copied = 0;
  for (int32_t m = 0; m < codebook.BookSize && copied < set.Size; m++) {
    const int32_t j = workspace.CodesBySum[m];
    if (set.Member[j] == 1) workspace.ChangedCodesBySum[copied++] = j;
  }
}

int32_t MPSStep(const Codebook& trainingSet, const Codebook& codebook, const SASchedule* schedule,
                Partitioning& partitioning, GLAWorkspace& workspace, int /*first*/) {
  return AssignEachVector(
      trainingSet, schedule, partitioning,
      [&](const int32_t* vector, int32_t i, int32_t /*c*/, int64_t /*chunk*/) {
        return FindNearestVectorGLAMPS(vector, i, codebook, workspace);
      },
      SpreadStep(trainingSet.BookSize));
}

int32_t LocalMPSStep(const Codebook& trainingSet, const Codebook& codebook,
                     const SASchedule* schedule, Partitioning& partitioning,
                     GLAWorkspace& workspace, int first) {
  if (first) return MPSStep(trainingSet, codebook, schedule, partitioning, workspace, 1);
  return LocalSearchStep(
      trainingSet, codebook, schedule, partitioning, workspace,
      [&](const int32_t* vector, int32_t i, int32_t c) {
        return FindNearestVectorGLALocalMPS(vector, i, codebook, c, workspace);
      },
      [&](const int32_t* vector, int32_t i, int32_t /*c*/) {
        return FindNearestVectorGLAMPS(vector, i, codebook, workspace);
      });
}

}  // namespace glaengine

// GLA engine, variants 5 and 6: mean-ordered partial search, plain and local.  For the squared
// Euclidean distance in dimension k, a code vector whose element sum differs from the training
// vector's by e is at least e x e / k away, so it can beat the best distance d only if
// e x e <= k x d.  The code vectors are kept sorted by their sums; the search starts at the sum
// nearest the vector's and walks outward in both directions until the test fails.
//
// Sums are formed in 64 bits and the two products of the test in 128 bits, so no element values
// can wrap them and prune a nearer code vector.
#include "gla.h"

#include "sort.h"

namespace glaengine {

namespace {

using Wide = __int128;

int64_t ElementSum(const int32_t* vector, int32_t dimension) {
  int64_t s = 0;
  for (int32_t k = 0; k < dimension; k++) s += vector[k];
  return s;
}

// Step 5 of the search: walk outward from position p over the m positions of order, one code
// vector at a time on each side, until each side fails the sum test.
void MPSWalk(const int32_t* vector, int64_t s, const Codebook& codebook, const int64_t* CodeSum,
             const int32_t* order, int32_t m, int32_t p, int type, int32_t& best, int64_t& d) {
  const int32_t k = CodebookDimension(codebook);
  int32_t down = p - 1;
  int32_t up = p + 1;
  auto examine = [&](int32_t j) -> bool {
    const Wide e = static_cast<Wide>(s) - CodeSum[j];
    if (e * e > static_cast<Wide>(k) * d) return false;
    const int64_t r = distancef(codebook.Book[j].Vector, vector, k, d, type);
    if (r < d) {
      d = r;
      best = j;
    }
    return true;
  };
  while (true) {
    if (down < 0 && up > m - 1) break;
    if (down >= 0) {
      if (examine(order[down])) {
        down--;
      } else {
        down = -1;
      }
    }
    if (up <= m - 1) {
      if (examine(order[up])) {
        up++;
      } else {
        up = m;
      }
    }
  }
}

}  // namespace

int cmpCodeSum(const void* x, const void* y, void* CodeSum) {
  const int64_t* sums = static_cast<const int64_t*>(CodeSum);
  return sums[*static_cast<const int32_t*>(x)] < sums[*static_cast<const int32_t*>(y)] ? 1 : 0;
}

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

int32_t FindNearestVectorGLAMPS(const int32_t* vector, int32_t i, const Codebook& codebook,
                                GLAWorkspace& workspace, int type) {
  const int32_t k = CodebookDimension(codebook);
  const int32_t m = codebook.BookSize;
  const int32_t* order = workspace.CodesBySum;
  const int64_t s = ElementSum(vector, k);
  const int32_t p = MPSStartPosition(workspace.CodeSum, order, m, s);
  int32_t best = order[p];
  int64_t d = distancef(codebook.Book[best].Vector, vector, k, MAXDIST, type);
  MPSWalk(vector, s, codebook, workspace.CodeSum, order, m, p, type, best, d);
  workspace.CurrentDistance[i] = d;
  return best;
}

int32_t FindNearestVectorGLALocalMPS(const int32_t* vector, int32_t i, const Codebook& codebook,
                                     int32_t current, GLAWorkspace& workspace, int type) {
  const int32_t k = CodebookDimension(codebook);
  const int32_t m = workspace.ChangeSet->Size;
  int32_t best = current;
  int64_t d = workspace.CurrentDistance[i];
  if (m == 0) return current;
  const int32_t* order = workspace.ChangedCodesBySum;
  const int64_t s = ElementSum(vector, k);
  const int32_t p = MPSStartPosition(workspace.CodeSum, order, m, s);
  const int32_t j = order[p];
  if (j != current) {
    // The start code vector is only a candidate: it must beat the current distance.
    const int64_t r = distancef(codebook.Book[j].Vector, vector, k, d, type);
    if (r < d) {
      d = r;
      best = j;
    }
  }
  MPSWalk(vector, s, codebook, workspace.CodeSum, order, m, p, type, best, d);
  workspace.CurrentDistance[i] = d;
  return best;
}

int32_t FindNearestVectorsGLALocalMPS(const Codebook& trainingSet, const Codebook& codebook,
                                      const SASchedule* schedule, Partitioning& partitioning,
                                      GLAWorkspace& workspace) {
  SearchVectors search;
  BeginSearchVectors(search, trainingSet, schedule);
  CalculateCurrentDistances(trainingSet, codebook, partitioning, workspace, distancefunction);
  const ChangeSet& set = *workspace.ChangeSet;
  int32_t changed = 0;
  for (int32_t i = 0; i < trainingSet.BookSize; i++) {
    const int32_t c = partitioning.Map[i];
    const int32_t* vector = SearchVector(search, i);
    int32_t best;
    if (set.Member[c] == 0 || workspace.Nearer[i] == 1) {
      best = FindNearestVectorGLALocalMPS(vector, i, codebook, c, workspace, distancefunction);
    } else {
      best = FindNearestVectorGLAMPS(vector, i, codebook, workspace, distancefunction);
    }
    if (best != c) {
      ChangePartition(trainingSet, partitioning, best, i);
      changed++;
    }
  }
  EndSearchVectors(search);
  return changed;
}

namespace {

void SortCodesBySum(const Codebook& codebook, GLAWorkspace& workspace) {
  const int32_t dimension = CodebookDimension(codebook);
  for (int32_t j = 0; j < codebook.BookSize; j++) {
    workspace.CodeSum[j] = ElementSum(codebook.Book[j].Vector, dimension);
  }
  QuickSort(workspace.CodesBySum, codebook.BookSize, sizeof(int32_t), workspace.CodeSum,
            cmpCodeSum);
}

void PrepareMPS(const Codebook& codebook, GLAWorkspace& workspace, int /*first*/) {
  SortCodesBySum(codebook, workspace);
}

void PrepareLocalMPS(const Codebook& codebook, GLAWorkspace& workspace, int first) {
  SortCodesBySum(codebook, workspace);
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
  SearchVectors search;
  BeginSearchVectors(search, trainingSet, schedule);
  int32_t changed = 0;
  for (int32_t i = 0; i < trainingSet.BookSize; i++) {
    const int32_t c = partitioning.Map[i];
    const int32_t best =
        FindNearestVectorGLAMPS(SearchVector(search, i), i, codebook, workspace, distancefunction);
    if (best != c) {
      ChangePartition(trainingSet, partitioning, best, i);
      changed++;
    }
  }
  EndSearchVectors(search);
  return changed;
}

int32_t LocalMPSStep(const Codebook& trainingSet, const Codebook& codebook,
                     const SASchedule* schedule, Partitioning& partitioning,
                     GLAWorkspace& workspace, int first) {
  if (first) return MPSStep(trainingSet, codebook, schedule, partitioning, workspace, 1);
  return FindNearestVectorsGLALocalMPS(trainingSet, codebook, schedule, partitioning, workspace);
}

}  // namespace

void RunGLAMPS(const Codebook& trainingSet, Codebook& codebook, SASchedule* schedule,
               Partitioning& partitioning, GLAWorkspace& workspace, int32_t maxIterations,
               double& startError, double& endError, int32_t& iterations) {
  RunGLAFrame(trainingSet, codebook, schedule, partitioning, workspace, maxIterations, startError,
              endError, iterations, PrepareMPS, MPSStep);
}

void RunGLALocalMPS(const Codebook& trainingSet, Codebook& codebook, SASchedule* schedule,
                    Partitioning& partitioning, GLAWorkspace& workspace, int32_t maxIterations,
                    double& startError, double& endError, int32_t& iterations) {
  RunGLAFrame(trainingSet, codebook, schedule, partitioning, workspace, maxIterations, startError,
              endError, iterations, PrepareLocalMPS, LocalMPSStep);
}

}  // namespace glaengine

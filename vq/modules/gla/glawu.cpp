// GLA engine: the code-distance table with its sorted rows, the ball size B, and variant 2, Wu's
// search by intersection of candidate balls.
#include "gla.h"

#include <cstdio>
#include <cstdlib>

#include "memctrl.h"
#include "sort.h"

// Invariant checks of B that only a programming error can violate; always on.
#define GLA_ASSERT(condition, text)                                                          \
  do {                                                                                       \
    if (!(condition)) {                                                                      \
      std::fprintf(stderr, "%s:%d: B: Assertion `%s' failed.\n", "../modules/gla", __LINE__, \
                   text);                                                                    \
      std::abort();                                                                          \
    }                                                                                        \
  } while (0)

namespace glaengine {

void CalculateDistanceMatrix(const Codebook& codebook, GLAWorkspace& workspace) {
  const int32_t n = codebook.BookSize;
  const int32_t dimension = CodebookDimension(codebook);
  int64_t** table = workspace.CodeDistance;
  for (int32_t a = 0; a < n; a++) {
    table[a][a] = 0;
    table[a][n] = MAXDIST;
    for (int32_t b = a + 1; b < n; b++) {
      const int64_t d = distancef(codebook.Book[a].Vector, codebook.Book[b].Vector, dimension,
                                  MAXDIST, distancefunction);
      table[a][b] = d;
      table[b][a] = d;
    }
  }
}

int cmpDistanceMatrix(const void* x, const void* y, void* row) {
  const int64_t* distances = static_cast<const int64_t*>(row);
  return distances[*static_cast<const int32_t*>(x)] < distances[*static_cast<const int32_t*>(y)]
             ? 1
             : 0;
}

void SortDistanceMatrixRows(const Codebook& codebook, GLAWorkspace& workspace, int first) {
  const int32_t n = codebook.BookSize;
  if (first) {
    for (int32_t a = 0; a < n; a++) {
      for (int32_t b = 0; b <= n; b++) workspace.SortedCodes[a][b] = b;
    }
  }
  // Later sorts start from the order the previous sort left.
  for (int32_t a = 0; a < n; a++) {
    QuickSort(workspace.SortedCodes[a], n, sizeof(int32_t), workspace.CodeDistance[a],
              cmpDistanceMatrix);
  }
}

int32_t B(const int64_t* row, const int32_t* list, int32_t start, int32_t end, int64_t dist) {
  if (dist == 0) return 0;  // nothing can be strictly nearer
  const int64_t x = FourTimes(dist);
  // 4 x dist saturated: every code vector before the sentinel lies inside the ball.
  if (x == MAXDIST) return end - 1;
  GLA_ASSERT(row[list[start]] < x, "Dk[Lk[start]] < dist");
  GLA_ASSERT(x < row[list[end]], "dist < Dk[Lk[end]]");
  while (start < end - 1) {
    const int32_t mid = (start + end) / 2;
    if (row[list[mid]] < x) {
      start = mid;
    } else {
      end = mid;
    }
  }
  GLA_ASSERT(row[list[start]] < x, "Dk[Lk[start]] < dist");
  GLA_ASSERT(x <= row[list[start + 1]], "dist <= Dk[Lk[start+1]]");
  return start;
}

int32_t FindNearestVectorGLAWu(const int32_t* vector, int32_t i, const Codebook& codebook,
                               int32_t current, GLAWorkspace& workspace, int type, int64_t* Marks,
                               int64_t& MarkValue, int32_t* candidates) {
  const int32_t n = codebook.BookSize;
  const int32_t dimension = CodebookDimension(codebook);
  const int quiet = ModuleParameters.QuietLevel;
  int32_t* S = candidates;
  const int64_t m0 = MarkValue;

  int32_t t = current;
  int64_t d = distancef(codebook.Book[t].Vector, vector, dimension, MAXDIST, type);
  workspace.CurrentDistance[i] = d;
  const int32_t p = B(workspace.CodeDistance[t], workspace.SortedCodes[t], 0, n, d);
  for (int32_t r = 0; r < p; r++) S[r] = workspace.SortedCodes[t][r + 1];
  int32_t size = p;
  if (quiet >= 4) std::printf("Bt/t= %3i %3i ", p, t);

  while (size > 0) {
    const int32_t k = S[0];
    const int64_t dk = distancef(codebook.Book[k].Vector, vector, dimension, MAXDIST, type);
    const int32_t* ball = workspace.SortedCodes[k];
    const int32_t q = B(workspace.CodeDistance[k], ball, 0, n, dk);
    if (quiet >= 5) std::printf("Ssize/t/Bk/k= %3i %3i %3i %3i\n", size, t, q, k);
    MarkValue++;
    int32_t kept = 0;
    if (dk < d) {
      // k is the new best: the candidates are its ball, cut to the candidates still open.
      t = k;
      d = dk;
      workspace.CurrentDistance[i] = dk;
      for (int32_t r = 1; r < size; r++) Marks[S[r]] = MarkValue;
      for (int32_t r = 1; r <= q; r++) {
        if (Marks[ball[r]] == MarkValue) S[kept++] = ball[r];
      }
    } else {
      // The remaining candidates, cut to the ball of k.
      for (int32_t r = 1; r <= q; r++) Marks[ball[r]] = MarkValue;
      for (int32_t r = 1; r < size; r++) {
        if (Marks[S[r]] == MarkValue) S[kept++] = S[r];
      }
    }
    size = kept;
  }
  if (quiet >= 4) std::printf("Intersecs= %3i\n", static_cast<int>(MarkValue - m0));
  return t;
}

namespace {

void PrepareWu(const Codebook& codebook, GLAWorkspace& workspace, int first) {
  CalculateDistanceMatrix(codebook, workspace);
  SortDistanceMatrixRows(codebook, workspace, first);
}

int32_t WuStep(const Codebook& trainingSet, const Codebook& codebook, const SASchedule* schedule,
               Partitioning& partitioning, GLAWorkspace& workspace, int /*first*/) {
  const int32_t n = codebook.BookSize;
  int64_t* Marks = allocatearray<int64_t>(n, "gla", __LINE__);
  for (int32_t j = 0; j < n; j++) Marks[j] = 0;
  int64_t MarkValue = 0;
  // One candidate list serves every search of the step.
  int32_t* candidates = allocatearray<int32_t>(n, "gla", __LINE__);
  SearchVectors search;
  BeginSearchVectors(search, trainingSet, schedule);
  int32_t changed = 0;
  for (int32_t i = 0; i < trainingSet.BookSize; i++) {
    const int32_t c = partitioning.Map[i];
    const int32_t best = FindNearestVectorGLAWu(SearchVector(search, i), i, codebook, c, workspace,
                                                distancefunction, Marks, MarkValue, candidates);
    if (best != c) {
      ChangePartition(trainingSet, partitioning, best, i);
      changed++;
    }
  }
  EndSearchVectors(search);
  deallocate(candidates);
  deallocate(Marks);
  return changed;
}

}  // namespace

void RunGLAWu(const Codebook& trainingSet, Codebook& codebook, SASchedule* schedule,
              Partitioning& partitioning, GLAWorkspace& workspace, int32_t maxIterations,
              double& startError, double& endError, int32_t& iterations) {
  RunGLAFrame(trainingSet, codebook, schedule, partitioning, workspace, maxIterations, startError,
              endError, iterations, PrepareWu, WuStep);
}

}  // namespace glaengine

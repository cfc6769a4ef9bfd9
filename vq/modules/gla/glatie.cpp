// GLA engine, variants 3 and 4: triangle-inequality elimination, plain and local.  A code vector
// j can be strictly nearer to a training vector than its code vector c only if the squared
// distance from c to j is below 4 x d (d the squared distance from the vector to c), so the search
// walks the code vectors by increasing distance from c and stops at the first one beyond that.
#include "gla.h"

namespace glaengine {

void TIEWalk(const int32_t* vector, const Codebook& codebook, const int64_t* distanceRow,
             const int32_t* R, int32_t m, int64_t x, int32_t& best, int64_t& d) {
  const int32_t dimension = CodebookDimension(codebook);
  if (!(distanceRow[R[m]] < x)) return;
  // The sentinel (distance = largest int64) ends the walk at the latest.
  while (true) {
    if (d == 0) return;
    const int32_t j = R[m];
    const int64_t r = distancef(codebook.Book[j].Vector, vector, dimension, d, distancefunction);
    if (r < d) {
      d = r;
      best = j;
    }
    m++;
    if (distanceRow[R[m]] >= x) return;
  }
}

int32_t FindNearestVectorsGLATIE(const Codebook& trainingSet, const Codebook& codebook,
                                 const SASchedule* schedule, Partitioning& partitioning,
                                 GLAWorkspace& workspace) {
  SearchVectors search;
  BeginSearchVectors(search, trainingSet, schedule);
  CalculateCurrentDistances(trainingSet, codebook, partitioning, workspace, distancefunction);
  int32_t changed = 0;
  for (int32_t i = 0; i < trainingSet.BookSize; i++) {
    const int32_t c = partitioning.Map[i];
    const int32_t* vector = SearchVector(search, i);
    int64_t d = workspace.CurrentDistance[i];
    int32_t best = c;
    const int64_t x = FourTimes(d);  // fixed for this vector although d may fall
    TIEWalk(vector, codebook, workspace.CodeDistance[c], workspace.SortedCodes[c], 1, x, best, d);
    workspace.CurrentDistance[i] = d;
    if (best != c) {
      ChangePartition(trainingSet, partitioning, best, i);
      changed++;
    }
  }
  EndSearchVectors(search);
  return changed;
}

int32_t FindNearestVectorsGLALocalTIE(const Codebook& trainingSet, const Codebook& codebook,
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
    int64_t d = workspace.CurrentDistance[i];
    int32_t best = c;
    const int64_t x = FourTimes(d);
    if (set.Member[c] == 0 || workspace.Nearer[i] == 1) {
      // c stayed or came nearer: only the changed code vectors can be nearer than c.
      TIEWalk(vector, codebook, workspace.CodeDistance[c], workspace.SortedChangedCodes[c], 0, x,
              best, d);
    } else {
      TIEWalk(vector, codebook, workspace.CodeDistance[c], workspace.SortedCodes[c], 1, x, best, d);
    }
    workspace.CurrentDistance[i] = d;
    if (best != c) {
      ChangePartition(trainingSet, partitioning, best, i);
      changed++;
    }
  }
  EndSearchVectors(search);
  return changed;
}

void DistanceMatrixCalculateChanged(const Codebook& codebook, int64_t** CodeDistance,
                                    const ChangeSet& changeSet, int type) {
  const int32_t n = codebook.BookSize;
  const int32_t dimension = CodebookDimension(codebook);
  const int32_t size = changeSet.Size;
  auto update = [&](int32_t a, int32_t j) {
    const int64_t d =
        distancef(codebook.Book[a].Vector, codebook.Book[j].Vector, dimension, MAXDIST, type);
    CodeDistance[a][j] = d;
    CodeDistance[j][a] = d;
  };
  for (int32_t k = 0; k < size; k++) {
    const int32_t a = ChangeSetAt(changeSet, k);
    // The code vectors outside the set: below the first member, between consecutive members, and
    // above the last one (the list is ascending).
    for (int32_t j = 0; j < ChangeSetAt(changeSet, 0); j++) update(a, j);
    for (int32_t m = 0; m + 1 < size; m++) {
      const int32_t high = ChangeSetAt(changeSet, m + 1);
      for (int32_t j = ChangeSetAt(changeSet, m) + 1; j < high; j++) update(a, j);
    }
    for (int32_t j = ChangeSetAt(changeSet, size - 1) + 1; j < n; j++) update(a, j);
    // Each pair of members once.
    for (int32_t m = k + 1; m < size; m++) update(a, ChangeSetAt(changeSet, m));
  }
}

namespace {

void FillSortedChangedCodes(const Codebook& codebook, GLAWorkspace& workspace) {
  const int32_t n = codebook.BookSize;
  const ChangeSet& set = *workspace.ChangeSet;
  for (int32_t a = 0; a < n; a++) {
    const int32_t* row = workspace.SortedCodes[a];
    int32_t* out = workspace.SortedChangedCodes[a];
    int32_t copied = 0;
    for (int32_t m = 0; m < n && copied < set.Size; m++) {
      if (set.Member[row[m]] == 1) out[copied++] = row[m];
    }
    out[copied] = n;
  }
}

void PrepareTIE(const Codebook& codebook, GLAWorkspace& workspace, int first) {
  CalculateDistanceMatrix(codebook, workspace);
  SortDistanceMatrixRows(codebook, workspace, first);
}

void PrepareLocalTIE(const Codebook& codebook, GLAWorkspace& workspace, int first) {
  if (first) {
    PrepareTIE(codebook, workspace, 1);
    return;
  }
  DistanceMatrixCalculateChanged(codebook, workspace.CodeDistance, *workspace.ChangeSet,
                                 distancefunction);
  SortDistanceMatrixRows(codebook, workspace, 0);
  FillSortedChangedCodes(codebook, workspace);
}

int32_t TIEStep(const Codebook& trainingSet, const Codebook& codebook, const SASchedule* schedule,
                Partitioning& partitioning, GLAWorkspace& workspace, int /*first*/) {
  return FindNearestVectorsGLATIE(trainingSet, codebook, schedule, partitioning, workspace);
}

int32_t LocalTIEStep(const Codebook& trainingSet, const Codebook& codebook,
                     const SASchedule* schedule, Partitioning& partitioning,
                     GLAWorkspace& workspace, int first) {
  if (first)
    return FindNearestVectorsGLATIE(trainingSet, codebook, schedule, partitioning, workspace);
  return FindNearestVectorsGLALocalTIE(trainingSet, codebook, schedule, partitioning, workspace);
}

}  // namespace

void RunGLATIE(const Codebook& trainingSet, Codebook& codebook, SASchedule* schedule,
               Partitioning& partitioning, GLAWorkspace& workspace, int32_t maxIterations,
               double& startError, double& endError, int32_t& iterations) {
  RunGLAFrame(trainingSet, codebook, schedule, partitioning, workspace, maxIterations, startError,
              endError, iterations, PrepareTIE, TIEStep);
}

void RunGLALocalTIE(const Codebook& trainingSet, Codebook& codebook, SASchedule* schedule,
                    Partitioning& partitioning, GLAWorkspace& workspace, int32_t maxIterations,
                    double& startError, double& endError, int32_t& iterations) {
  RunGLAFrame(trainingSet, codebook, schedule, partitioning, workspace, maxIterations, startError,
              endError, iterations, PrepareLocalTIE, LocalTIEStep);
}

}  // namespace glaengine

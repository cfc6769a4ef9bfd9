// GLA engine, variants 0 (full search) and 1 (local search among the code vectors that moved).
#include "gla.h"

namespace glaengine {

int32_t FindNearestVectorInCB(const int32_t* vector, int32_t i, const Codebook& codebook,
                              int32_t current, GLAWorkspace& workspace, int type) {
  const int32_t n = codebook.BookSize;
  const int32_t dimension = CodebookDimension(codebook);
  int64_t& d = workspace.CurrentDistance[i];
  int32_t best;
  if (ModuleParameters.UseCurrentDistance == 1) {
    // Seeded scan: d already holds the distance to the current code vector, which wins every tie.
    best = current;
    for (int32_t j = 0; j < n; j++) {
      if (j == current) continue;
      if (d == 0) {
        ndistcalcssavedby0 += j < current ? n - j - 1 : n - j;
        break;
      }
      const int64_t r = distancef(codebook.Book[j].Vector, vector, dimension, d, type);
      if (r < d) {
        d = r;
        best = j;
      }
    }
  } else {
    best = 0;
    d = MAXDIST;
    for (int32_t j = 0; j < n; j++) {
      if (d == 0) {
        ndistcalcssavedby0 += n - j;
        break;
      }
      const int64_t r = distancef(codebook.Book[j].Vector, vector, dimension, d, type);
      if (r < d) {
        d = r;
        best = j;
      }
    }
  }
  return best;
}

int32_t FindNearestVectorsLocal(const Codebook& trainingSet, const Codebook& codebook,
                                const SASchedule* schedule, Partitioning& partitioning,
                                GLAWorkspace& workspace) {
  int32_t changed = 0;
  const int32_t dimension = CodebookDimension(codebook);
  SearchVectors search;
  BeginSearchVectors(search, trainingSet, schedule);
  CalculateCurrentDistances(trainingSet, codebook, partitioning, workspace, distancefunction);
  const ChangeSet& set = *workspace.ChangeSet;
  for (int32_t i = 0; i < trainingSet.BookSize; i++) {
    const int32_t c = partitioning.Map[i];
    const int32_t* vector = SearchVector(search, i);
    int32_t best;
    if (set.Member[c] == 1 && workspace.Nearer[i] == 0) {
      // Its code vector moved away: any code vector may now be nearer.
      best = FindNearestVectorInCB(vector, i, codebook, c, workspace, distancefunction);
    } else {
      // Unchanged code vectors cannot have come nearer than c: look only at the changed ones.
      best = c;
      int64_t d = workspace.CurrentDistance[i];
      int32_t k = 0;
      for (; k < set.Size; k++) {
        if (d == 0) break;
        const int32_t j = ChangeSetAt(set, k);
        const int64_t r =
            distancef(codebook.Book[j].Vector, vector, dimension, d, distancefunction);
        if (r < d) {
          d = r;
          best = j;
        }
      }
      ndistcalcssavedby0 += set.Size - k;
      workspace.CurrentDistance[i] = d;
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

void NoPreparation(const Codebook&, GLAWorkspace&, int) {}

int32_t FullSearchStep(const Codebook& trainingSet, const Codebook& codebook,
                       const SASchedule* schedule, Partitioning& partitioning,
                       GLAWorkspace& workspace, int /*first*/) {
  int32_t changed = 0;
  SearchVectors search;
  BeginSearchVectors(search, trainingSet, schedule);
  CalculateCurrentDistances(trainingSet, codebook, partitioning, workspace, distancefunction);
  for (int32_t i = 0; i < trainingSet.BookSize; i++) {
    const int32_t c = partitioning.Map[i];
    const int32_t best =
        FindNearestVectorInCB(SearchVector(search, i), i, codebook, c, workspace, distancefunction);
    if (best != c) {
      ChangePartition(trainingSet, partitioning, best, i);
      changed++;
    }
  }
  EndSearchVectors(search);
  return changed;
}

int32_t LocalStep(const Codebook& trainingSet, const Codebook& codebook, const SASchedule* schedule,
                  Partitioning& partitioning, GLAWorkspace& workspace, int first) {
  if (first) return FullSearchStep(trainingSet, codebook, schedule, partitioning, workspace, 1);
  return FindNearestVectorsLocal(trainingSet, codebook, schedule, partitioning, workspace);
}

}  // namespace

void RunGLAFullSearch(const Codebook& trainingSet, Codebook& codebook, SASchedule* schedule,
                      Partitioning& partitioning, GLAWorkspace& workspace, int32_t maxIterations,
                      double& startError, double& endError, int32_t& iterations) {
  RunGLAFrame(trainingSet, codebook, schedule, partitioning, workspace, maxIterations, startError,
              endError, iterations, NoPreparation, FullSearchStep);
}

void RunGLALocal(const Codebook& trainingSet, Codebook& codebook, SASchedule* schedule,
                 Partitioning& partitioning, GLAWorkspace& workspace, int32_t maxIterations,
                 double& startError, double& endError, int32_t& iterations) {
  RunGLAFrame(trainingSet, codebook, schedule, partitioning, workspace, maxIterations, startError,
              endError, iterations, NoPreparation, LocalStep);
}

}  // namespace glaengine

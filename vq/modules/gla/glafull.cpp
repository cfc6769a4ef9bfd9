// GLA engine, the full search (every code vector) and the local search (only the code vectors
// that moved, for the vectors whose code vector did not move away from them).
#include "glaengine.h"

namespace glaengine {

int32_t FindNearestVectorInCB(const int32_t* vector, int32_t i, const Codebook& codebook,
                              int32_t current, GLAWorkspace& workspace) {
  const int32_t n = codebook.BookSize;
  const int32_t dimension = CodebookDimension(codebook);
  int64_t& d = workspace.CurrentDistance[i];
  int64_t& savedByZero = Counters().SavedByZero;
  int32_t best;
  if (Engine.Settings.UseCurrentDistance == 1) {
    // Seeded scan: d already holds the distance to the current code vector, which wins every tie.
    best = current;
    for (int32_t j = 0; j < n; j++) {
      if (j == current) continue;
      if (d == 0) {
        savedByZero += j < current ? n - j - 1 : n - j;
        break;
      }
      const int64_t r = Distance(codebook.Book[j].Vector, vector, dimension, d);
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
        savedByZero += n - j;
        break;
      }
      const int64_t r = Distance(codebook.Book[j].Vector, vector, dimension, d);
      if (r < d) {
        d = r;
        best = j;
      }
    }
  }
  return best;
}

namespace {

// The nearest among the changed code vectors, for a vector whose code vector c did not move away
// from it: no unchanged code vector can have come nearer than c.
int32_t NearestAmongChanged(const int32_t* vector, int32_t i, const Codebook& codebook, int32_t c,
                            GLAWorkspace& workspace) {
  const int32_t dimension = CodebookDimension(codebook);
  const ChangeSet& set = *workspace.ChangeSet;
  int32_t best = c;
  int64_t d = workspace.CurrentDistance[i];
  int32_t k = 0;
  for (; k < set.Size; k++) {
    if (d == 0) break;
    const int32_t j = ChangeSetAt(set, k);
    const int64_t r = Distance(codebook.Book[j].Vector, vector, dimension, d);
    if (r < d) {
      d = r;
      best = j;
    }
  }
  Counters().SavedByZero += set.Size - k;
  workspace.CurrentDistance[i] = d;
  return best;
}

}  // namespace

void NoPreparation(const Codebook&, GLAWorkspace&, int) {}

int32_t FullSearchStep(const Codebook& trainingSet, const Codebook& codebook,
                       const SASchedule* schedule, Partitioning& partitioning,
                       GLAWorkspace& workspace, int /*first*/) {
  CalculateCurrentDistances(trainingSet, codebook, partitioning, workspace);
  return AssignEachVector(
      trainingSet, schedule, partitioning,
      [&](const int32_t* vector, int32_t i, int32_t c, int64_t /*chunk*/) {
        return FindNearestVectorInCB(vector, i, codebook, c, workspace);
      },
      SpreadStep(trainingSet.BookSize));
}

int32_t LocalStep(const Codebook& trainingSet, const Codebook& codebook, const SASchedule* schedule,
                  Partitioning& partitioning, GLAWorkspace& workspace, int first) {
  if (first) return FullSearchStep(trainingSet, codebook, schedule, partitioning, workspace, 1);
  return LocalSearchStep(
      trainingSet, codebook, schedule, partitioning, workspace,
      [&](const int32_t* vector, int32_t i, int32_t c) {
        return NearestAmongChanged(vector, i, codebook, c, workspace);
      },
      [&](const int32_t* vector, int32_t i, int32_t c) {
        return FindNearestVectorInCB(vector, i, codebook, c, workspace);
      });
}

}  // namespace glaengine

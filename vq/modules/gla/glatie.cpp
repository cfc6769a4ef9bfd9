// GLA engine: triangle-inequality elimination, plain and local.  A code vector j can be strictly
// nearer to a training vector than its code vector c only if the squared distance from c to j is
// below 4 x d (d the squared distance from the vector to c), so the search walks the code vectors
// by increasing distance from c and stops at the first one beyond that.
#include "glaengine.h"

namespace glaengine {

void TIEWalk(const int32_t* vector, const Codebook& codebook, const int64_t* distanceRow,
             const int32_t* sortedCodes, int32_t start, int64_t limit, int32_t& best, int64_t& d) {
  const int32_t dimension = CodebookDimension(codebook);
  int32_t position = start;
  if (!(distanceRow[sortedCodes[position]] < limit)) return;
  // The sentinel (distance = largest int64) ends the walk at the latest.
  while (true) {
    if (d == 0) return;
    const int32_t j = sortedCodes[position];
    const int64_t r = Distance(codebook.Book[j].Vector, vector, dimension, d);
    if (r < d) {
      d = r;
      best = j;
    }
    position++;
    if (distanceRow[sortedCodes[position]] >= limit) return;
  }
}

namespace {

// The TIE search for vector (training vector i, code vector c at CurrentDistance[i]) over the
// sorted row rowCodes of c from position start; the distance of the result is left in
// CurrentDistance[i].
int32_t NearestByTIE(const int32_t* vector, int32_t i, const Codebook& codebook, int32_t c,
                     GLAWorkspace& workspace, const int32_t* rowCodes, int32_t start) {
  int64_t d = workspace.CurrentDistance[i];
  int32_t best = c;
  const int64_t limit = FourTimes(d);  // fixed for this vector although d may fall
  TIEWalk(vector, codebook, workspace.CodeDistance[c], rowCodes, start, limit, best, d);
  workspace.CurrentDistance[i] = d;
  return best;
}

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

}  // namespace

int32_t TIEStep(const Codebook& trainingSet, const Codebook& codebook, const SASchedule* schedule,
                Partitioning& partitioning, GLAWorkspace& workspace, int /*first*/) {
  CalculateCurrentDistances(trainingSet, codebook, partitioning, workspace);
  return AssignEachVector(
      trainingSet, schedule, partitioning,
      [&](const int32_t* vector, int32_t i, int32_t c, int64_t /*chunk*/) {
        return NearestByTIE(vector, i, codebook, c, workspace, workspace.SortedCodes[c], 1);
      },
      SpreadStep(trainingSet.BookSize));
}

int32_t LocalTIEStep(const Codebook& trainingSet, const Codebook& codebook,
                     const SASchedule* schedule, Partitioning& partitioning,
                     GLAWorkspace& workspace, int first) {
  if (first) return TIEStep(trainingSet, codebook, schedule, partitioning, workspace, 1);
  return LocalSearchStep(
      trainingSet, codebook, schedule, partitioning, workspace,
      [&](const int32_t* vector, int32_t i, int32_t c) {
        return NearestByTIE(vector, i, codebook, c, workspace, workspace.SortedChangedCodes[c], 0);
      },
      [&](const int32_t* vector, int32_t i, int32_t c) {
        return NearestByTIE(vector, i, codebook, c, workspace, workspace.SortedCodes[c], 1);
      });
}

void DistanceMatrixCalculateChanged(const Codebook& codebook, int64_t** CodeDistance,
                                    const ChangeSet& changeSet) {
  const int32_t n = codebook.BookSize;
  const int32_t dimension = CodebookDimension(codebook);
  const int32_t size = changeSet.Size;
  auto update = [&](int32_t a, int32_t j) {
    const int64_t d =
        Distance(codebook.Book[a].Vector, codebook.Book[j].Vector, dimension, MAXDIST);
    CodeDistance[a][j] = d;
    CodeDistance[j][a] = d;
  };
  // Member k writes the cells of its code vector against the code vectors outside the set and
  // against the members after it, with their mirror images: the chunks of members write
  // disjoint cells.
  const auto members = [&](int64_t begin, int64_t end, int64_t /*chunk*/) {
    for (int64_t k = begin; k < end; k++) {
      const int32_t a = ChangeSetAt(changeSet, static_cast<int32_t>(k));
      // The code vectors outside the set: below the first member, between consecutive members,
      // and above the last one (the list is ascending).
      for (int32_t j = 0; j < ChangeSetAt(changeSet, 0); j++) update(a, j);
      for (int32_t m = 0; m + 1 < size; m++) {
        const int32_t high = ChangeSetAt(changeSet, m + 1);
        for (int32_t j = ChangeSetAt(changeSet, m) + 1; j < high; j++) update(a, j);
      }
      for (int32_t j = ChangeSetAt(changeSet, size - 1) + 1; j < n; j++) update(a, j);
      // Each pair of members once.
      for (int32_t m = static_cast<int32_t>(k) + 1; m < size; m++) {
        update(a, ChangeSetAt(changeSet, m));
      }
    }
  };
  if (SpreadStep(size)) {
    CountedChunks(size, members);
  } else {
    members(0, size, 0);
  }
}

void PrepareLocalTIE(const Codebook& codebook, GLAWorkspace& workspace, int first) {
  if (first) {
    PrepareCodeDistanceTable(codebook, workspace, 1);
    return;
  }
  DistanceMatrixCalculateChanged(codebook, workspace.CodeDistance, *workspace.ChangeSet);
  SortDistanceMatrixRows(codebook, workspace, 0);
  FillSortedChangedCodes(codebook, workspace);
}

}  // namespace glaengine

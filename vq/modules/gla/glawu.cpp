// GLA engine: the code-distance table with its sorted rows, the ball of a code vector, and Wu's
// search by intersection of candidate balls.  A code vector j can be strictly nearer to a vector
// than a code vector k at distance d only if j lies inside the ball of k of (squared) radius
// 4 x d; the candidates are cut to the intersection of the balls of the code vectors examined.
#include <cassert>
#include <cstdio>

#include "glaengine.h"
#include "memctrl.h"
#include "sort.h"

namespace glaengine {

namespace {

void CalculateDistanceMatrix(const Codebook& codebook, GLAWorkspace& workspace) {
  const int32_t n = codebook.BookSize;
  const int32_t dimension = CodebookDimension(codebook);
  int64_t** table = workspace.CodeDistance;
  // Row a fills its cells from the diagonal on and their mirror images, so the chunks of rows
  // write disjoint cells.
  const auto rows = [&](int64_t begin, int64_t end, int64_t /*chunk*/) {
    for (int64_t a = begin; a < end; a++) {
      table[a][a] = 0;
      table[a][n] = MAXDIST;
      for (int64_t b = a + 1; b < n; b++) {
        const int64_t d =
            Distance(codebook.Book[a].Vector, codebook.Book[b].Vector, dimension, MAXDIST);
        table[a][b] = d;
        table[b][a] = d;
      }
    }
  };
  if (SpreadStep(n)) {
    CountedChunks(n, rows);
  } else {
    rows(0, n, 0);
  }
}

// The order of QuickSort: 1 when code *x is nearer in the row than code *y.
int NearerInRow(const void* x, const void* y, void* row) {
  const int64_t* distances = static_cast<const int64_t*>(row);
  return distances[*static_cast<const int32_t*>(x)] < distances[*static_cast<const int32_t*>(y)]
             ? 1
             : 0;
}

// Marks for the intersections of one partition step: a code vector is marked when its mark
// equals Value; raising Value clears every mark at once.
struct Marks {
  int64_t* Mark;
  int64_t Value;
};

// Wu's search for vector (training vector i, code vector current); the distance of the result is
// left in CurrentDistance[i].  candidates has room for every code vector.
int32_t FindNearestVectorGLAWu(const int32_t* vector, int32_t i, const Codebook& codebook,
                               int32_t current, GLAWorkspace& workspace, Marks& marks,
                               int32_t* candidates) {
  const int32_t n = codebook.BookSize;
  const int32_t dimension = CodebookDimension(codebook);
  const int32_t quiet = Engine.Settings.QuietLevel;
  const int64_t firstMark = marks.Value;

  int32_t best = current;
  int64_t d = Distance(codebook.Book[best].Vector, vector, dimension, MAXDIST);
  workspace.CurrentDistance[i] = d;
  const int32_t inside =
      LastInsideBall(workspace.CodeDistance[best], workspace.SortedCodes[best], 0, n, d);
  for (int32_t r = 0; r < inside; r++) candidates[r] = workspace.SortedCodes[best][r + 1];
  int32_t size = inside;
  if (quiet >= 4) PrintTrace("Bt/t= %3i %3i ", inside, best);

  while (size > 0) {
    const int32_t k = candidates[0];
    const int64_t dk = Distance(codebook.Book[k].Vector, vector, dimension, MAXDIST);
    const int32_t* ball = workspace.SortedCodes[k];
    const int32_t q = LastInsideBall(workspace.CodeDistance[k], ball, 0, n, dk);
    if (quiet >= 5) PrintTrace("Ssize/t/Bk/k= %3i %3i %3i %3i\n", size, best, q, k);
    marks.Value++;
    int32_t kept = 0;
    if (dk < d) {
      // k is the new best: the candidates are its ball, cut to the candidates still open.
      best = k;
      d = dk;
      workspace.CurrentDistance[i] = dk;
      for (int32_t r = 1; r < size; r++) marks.Mark[candidates[r]] = marks.Value;
      for (int32_t r = 1; r <= q; r++) {
        if (marks.Mark[ball[r]] == marks.Value) candidates[kept++] = ball[r];
      }
    } else {
      // The remaining candidates, cut to the ball of k.
      for (int32_t r = 1; r <= q; r++) marks.Mark[ball[r]] = marks.Value;
      for (int32_t r = 1; r < size; r++) {
        if (marks.Mark[candidates[r]] == marks.Value) candidates[kept++] = candidates[r];
      }
    }
    size = kept;
  }
  if (quiet >= 4) PrintTrace("Intersecs= %3i\n", static_cast<int>(marks.Value - firstMark));
  return best;
}

}  // namespace

void SortDistanceMatrixRows(const Codebook& codebook, GLAWorkspace& workspace, int first) {
  const int32_t n = codebook.BookSize;
  if (first) {
    for (int32_t a = 0; a < n; a++) {
      for (int32_t b = 0; b <= n; b++) workspace.SortedCodes[a][b] = b;
    }
  }
  // Later sorts start from the order the previous sort left.
  for (int32_t a = 0; a < n; a++) {
    QuickSort(workspace.SortedCodes[a], n, sizeof(int32_t), workspace.CodeDistance[a], NearerInRow);
  }
}

int32_t LastInsideBall(const int64_t* row, const int32_t* sortedCodes, int32_t start, int32_t end,
                       int64_t distance) {
  if (distance == 0) return 0;  // nothing can be strictly nearer
  const int64_t limit = FourTimes(distance);
  // 4 x distance saturated: every code vector before the sentinel lies inside the ball.
  if (limit == MAXDIST) return end - 1;
  assert(row[sortedCodes[start]] < limit);
  assert(limit < row[sortedCodes[end]]);
  while (start < end - 1) {
    const int32_t mid = (start + end) / 2;
    if (row[sortedCodes[mid]] < limit) {
      start = mid;
    } else {
      end = mid;
    }
  }
  assert(row[sortedCodes[start]] < limit);
  assert(limit <= row[sortedCodes[start + 1]]);
  return start;
}

void PrepareCodeDistanceTable(const Codebook& codebook, GLAWorkspace& workspace, int first) {
  CalculateDistanceMatrix(codebook, workspace);
  SortDistanceMatrixRows(codebook, workspace, first);
}

int32_t WuStep(const Codebook& trainingSet, const Codebook& codebook, const SASchedule* schedule,
               Partitioning& partitioning, GLAWorkspace& workspace, int /*first*/) {
  const int32_t n = codebook.BookSize;
  // The trace lines of quiet level 4 and above come in the order of the vectors, so they keep
  // the plain loop.
  const bool spread = Engine.Settings.QuietLevel < 4 && SpreadStep(trainingSet.BookSize);
  // One set of marks and one candidate list serve every search of a chunk (of the step in the
  // plain loop).  A search leaves no mark that a later one could mistake for its own, so the
  // results do not depend on which searches shared them.
  const int64_t scratchCount = spread ? chunks::Count(trainingSet.BookSize) : 1;
  const std::size_t cells = static_cast<std::size_t>(n) * static_cast<std::size_t>(scratchCount);
  int64_t* markCells = allocatearray<int64_t>(cells, "gla", __LINE__);
  for (std::size_t k = 0; k < cells; k++) markCells[k] = 0;
  int32_t* candidateCells = allocatearray<int32_t>(cells, "gla", __LINE__);
  Marks marks[chunks::kMaxChunks];
  for (int64_t chunk = 0; chunk < scratchCount; chunk++) marks[chunk] = {markCells + chunk * n, 0};
  const int32_t changed = AssignEachVector(
      trainingSet, schedule, partitioning,
      [&](const int32_t* vector, int32_t i, int32_t c, int64_t chunk) {
        return FindNearestVectorGLAWu(vector, i, codebook, c, workspace, marks[chunk],
                                      candidateCells + chunk * n);
      },
      spread);
  deallocate(candidateCells);
  deallocate(markCells);
  return changed;
}

}  // namespace glaengine

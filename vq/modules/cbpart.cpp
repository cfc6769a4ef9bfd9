// Nearest-code search, optimal partition, centroids, the refill of empty partitions, and the local
// repairs after one code vector was replaced.
//
// Every search starts from one code vector (the vector's current partition where there is one),
// measured without a bound; each further candidate is measured with the best distance so far as the
// bound and replaces the best only when strictly nearer.  So on ties the starting code vector wins,
// and after it the lowest index.  All partition changes go through ChangePartition, so the
// partitioning is consistent after every single move.
#include <cassert>
#include <cstddef>
#include <cstdint>

#include "cbpart.h"
#include "chunks.h"
#include "distkernel.h"
#include "interfc.h"
#include "memctrl.h"

namespace {

// The nearest code vector to `vector` over the whole codebook, starting from `start`, measured by
// `measure(codeVector, vector, dimension, bound)`.  A distance of 0 ends the scan.
//
// Two shortcuts give exactly the results of the full scan: the start itself is not measured again
// (with its own distance as the bound it can never be strictly nearer), and with `neverNegative`
// a start at distance 0 skips the scan (no candidate can be strictly nearer).
template <class Measure>
int32_t NearestWith(const Codebook& codebook, const int32_t* vector, int32_t dimension,
                    int32_t start, bool neverNegative, int64_t& distance, Measure measure) {
  const int64_t startDistance = measure(codebook.Book[start].Vector, vector, dimension, MAXDIST);
  return ScanForNearestCode(codebook.BookSize, start, startDistance, neverNegative, distance,
                            [&](int32_t j, int64_t bound) {
                              return measure(codebook.Book[j].Vector, vector, dimension, bound);
                            });
}

// Runs `body` with the distance of the metric as a callable (codeVector, vector, dimension,
// bound).  Metric 0 gets the squared-distance kernel inline (the very routine that VectorDistance
// runs for it), or with `narrow` (the caller has checked NarrowDistancesFit) the narrow kernel
// with the same contract; the others go through VectorDistance.
template <class Body>
decltype(auto) WithDistance(int metric, bool narrow, Body body) {
  if (metric == 0 && narrow) {
    return body([](const int32_t* a, const int32_t* b, int32_t n, int64_t bound) {
      return distkernel::SquaredDistanceNarrowBounded(a, b, n, bound);
    });
  }
  if (metric == 0) {
    return body([](const int32_t* a, const int32_t* b, int32_t n, int64_t bound) {
      return distkernel::SquaredDistanceFast(a, b, n, bound);
    });
  }
  return body([metric](const int32_t* a, const int32_t* b, int32_t n, int64_t bound) {
    return VectorDistance(a, b, n, bound, metric);
  });
}

// The search by any metric (`narrow` as for WithDistance).  Metric 1 is the one whose value can
// fall below 0 (for code elements outside 0..1000000).
int32_t NearestCodeVector(const Codebook& codebook, const int32_t* vector, int32_t dimension,
                          int32_t start, int metric, int64_t& distance, bool narrow = false) {
  return WithDistance(metric, narrow, [&](auto measure) {
    return NearestWith(codebook, vector, dimension, start, metric != 1, distance, measure);
  });
}

// A vector's current partition as the start of its search; a vector in no partition of the
// codebook starts from code vector 0.
int32_t StartOf(const Partitioning& partitioning, const Codebook& codebook, int32_t vector) {
  const int32_t p = partitioning.Map[vector];
  return p >= 0 && p < codebook.BookSize ? p : 0;
}

// Code entry j becomes the centroid of partition j, or gets Freq 0 (vector kept) when the
// partition is empty.
void UpdateCodeVector(const Partitioning& partitioning, int32_t j, BookNode& entry) {
  if (partitioning.PartitionSums[j].Freq < 1) {
    entry.Freq = 0;
  } else {
    PartitionCentroid(partitioning, j, entry);
  }
}

// The searches of the optimal partition spread over threads: every vector's nearest code vector
// into target, the weighted distances summed per chunk; then the moves in index order, so the
// member chains and sums come out as from the plain loop.  Metric 1 is not spread (its distance
// may end the program on non-binary data).
__int128 SpreadOptimalPartitioning(const Codebook& trainingset, const Codebook& codebook,
                                   Partitioning& partitioning, int metric, bool narrow) {
  const int32_t dimension = CodebookDimension(trainingset);
  const int32_t count = trainingset.BookSize;
  int32_t* target = allocatearray<int32_t>(static_cast<std::size_t>(count), "cbpart", __LINE__);
  __int128 partial[chunks::kMaxChunks] = {};
  chunks::ForChunks(count, [&](int64_t begin, int64_t end, int64_t chunk) {
    __int128 sum = 0;
    for (int64_t i = begin; i < end; ++i) {
      const int32_t v = static_cast<int32_t>(i);
      int64_t d = 0;
      target[i] = NearestCodeVector(codebook, trainingset.Book[v].Vector, dimension,
                                    StartOf(partitioning, codebook, v), metric, d, narrow);
      sum += static_cast<__int128>(d) * trainingset.Book[v].Freq;
    }
    partial[chunk] = sum;
  });
  __int128 sum = 0;
  for (int64_t chunk = 0; chunk < chunks::Count(count); ++chunk) sum += partial[chunk];
  for (int32_t i = 0; i < count; ++i) {
    if (target[i] != partitioning.Map[i]) ChangePartition(trainingset, partitioning, target[i], i);
  }
  deallocate(target);
  return sum;
}

// Metric-m optimal partition; returns the frequency-weighted mean distance per element.
double GenerateOptimalPartitioningMeanError(const Codebook& trainingset, const Codebook& codebook,
                                            Partitioning& partitioning, int metric) {
  const int32_t dimension = CodebookDimension(trainingset);
  __int128 sum = 0;
  const bool narrow = metric == 0 && NarrowDistancesFit(trainingset, &codebook);
  if (metric != 1 && chunks::Spread(trainingset.BookSize)) {
    sum = SpreadOptimalPartitioning(trainingset, codebook, partitioning, metric, narrow);
  } else {
    for (int32_t i = 0; i < trainingset.BookSize; ++i) {
      int64_t d = 0;
      const int32_t best = NearestCodeVector(codebook, trainingset.Book[i].Vector, dimension,
                                             StartOf(partitioning, codebook, i), metric, d, narrow);
      if (best != partitioning.Map[i]) ChangePartition(trainingset, partitioning, best, i);
      sum += static_cast<__int128>(d) * trainingset.Book[i].Freq;
    }
  }
  return distkernel::MeanOf(sum,
                            distkernel::ErrorDivisor(trainingset.BlockSizeX, trainingset.BlockSizeY,
                                                     trainingset.TotalFreq));
}

}  // namespace

int32_t FindNearestVector(const BookNode& vector, const Codebook& codebook, int64_t* distance,
                          int32_t start, int metric) {
  assert(start >= 0 && start < codebook.BookSize);
  int64_t d = 0;
  const int32_t best =
      NearestCodeVector(codebook, vector.Vector, CodebookDimension(codebook), start, metric, d);
  *distance = d;
  return best;
}

double GenerateOptimalPartitioningGeneral(const Codebook& trainingset, const Codebook& codebook,
                                          Partitioning& partitioning, int errorFunction) {
  switch (errorFunction) {
    case 0:
    case 11:
    case 12:
      return GenerateOptimalPartitioningMeanError(trainingset, codebook, partitioning,
                                                  errorFunction);
    case 1:
      GenerateOptimalPartitioningMeanError(trainingset, codebook, partitioning, 1);
      return AverageErrorForSolution(trainingset, codebook, partitioning, 1);
    default:
      FatalError("ERROR: Unknown error function.\n");
  }
}

void GenerateOptimalCodebook(const Codebook& /*trainingset*/, Codebook& codebook,
                             const Partitioning& partitioning) {
  // Each entry is written by its own chunk only.
  const auto update = [&](int64_t begin, int64_t end, int64_t /*chunk*/) {
    for (int64_t j = begin; j < end; ++j) {
      UpdateCodeVector(partitioning, static_cast<int32_t>(j), codebook.Book[j]);
    }
  };
  if (chunks::Spread(codebook.BookSize)) {
    chunks::ForChunks(codebook.BookSize, update);
  } else {
    update(0, codebook.BookSize, 0);
  }
}

// Gives every empty partition (Freq exactly 0) the training vector with the largest frequency-
// weighted squared distance to its code vector that is still unused, and makes that vector its
// code vector.  Candidates are the n vectors of largest weighted error (n = number of empty
// partitions), largest first, equal errors in index order.  Partitions are scanned from 0 upward;
// a partition that an earlier move of this call emptied is refilled like any other while
// candidates remain.
namespace {

int32_t EmptyPartitionCount(const Partitioning& partitioning) {
  int32_t empty = 0;
  for (int32_t j = 0; j < partitioning.PartitionCount; ++j) {
    if (partitioning.PartitionSums[j].Freq == 0) ++empty;
  }
  return empty;
}

// The refill of the `empty` empty partitions, with room for empty + 1 candidates.
void RefillEmptyPartitions(const Codebook& trainingset, Codebook& codebook,
                           Partitioning& partitioning, int32_t empty, int32_t* candidate,
                           __int128* weighted) {
  const int32_t dimension = CodebookDimension(trainingset);

  int32_t listed = 0;
  for (int32_t t = 0; t < trainingset.BookSize; ++t) {
    const int32_t p = partitioning.Map[t];
    assert(p >= 0 && p < codebook.AllocatedSize);
    // Metric 0 whatever the caller's error function (the kernel VectorDistance runs for it).
    const __int128 error =
        static_cast<__int128>(distkernel::SquaredDistanceFast(
            codebook.Book[p].Vector, trainingset.Book[t].Vector, dimension, MAXDIST)) *
        trainingset.Book[t].Freq;
    OfferRefillCandidate(t, error, empty, candidate, weighted, &listed);
  }

  int32_t taken = 0;
  for (int32_t j = 0; j < partitioning.PartitionCount && taken < listed; ++j) {
    if (partitioning.PartitionSums[j].Freq != 0) continue;
    const int32_t t = candidate[taken++];
    const int32_t old = partitioning.Map[t];
    CopyNode(&trainingset.Book[t], &codebook.Book[j], dimension);
    ChangePartition(trainingset, partitioning, j, t);
    UpdateCodeVector(partitioning, old, codebook.Book[old]);
  }
}

}  // namespace

void FillEmptyPartitions(const Codebook& trainingset, Codebook& codebook,
                         Partitioning& partitioning) {
  const int32_t empty = EmptyPartitionCount(partitioning);
  if (empty == 0) return;
  const std::size_t slots = static_cast<std::size_t>(empty) + 1;
  int32_t* candidate = allocatearray<int32_t>(slots, "cbpart", __LINE__);
  // Weighted errors are formed in 128 bits: frequency x a wide distance can pass 64 bits, and the
  // order of the candidates must still be exact.
  __int128* weighted = allocatearray<__int128>(slots, "cbpart", __LINE__);
  RefillEmptyPartitions(trainingset, codebook, partitioning, empty, candidate, weighted);
  deallocate(weighted);
  deallocate(candidate);
}

void FillEmptyPartitions(const Codebook& trainingset, Codebook& codebook,
                         Partitioning& partitioning, int32_t* candidate, __int128* weighted) {
  const int32_t empty = EmptyPartitionCount(partitioning);
  if (empty == 0) return;
  RefillEmptyPartitions(trainingset, codebook, partitioning, empty, candidate, weighted);
}

void LocalRepartitioningGeneral(const Codebook& trainingset, const Codebook& codebook,
                                Partitioning& partitioning, int32_t index, int metric) {
  const int32_t dimension = CodebookDimension(trainingset);
  int32_t v = partitioning.First[index];
  while (v != -1) {
    int64_t d = 0;
    const int32_t best =
        NearestCodeVector(codebook, trainingset.Book[v].Vector, dimension, index, metric, d);
    const int32_t next = partitioning.Next[v];
    if (best != index) ChangePartition(trainingset, partitioning, best, v);
    v = next;
  }
}

void RepartitionDueToNewVectorGeneral(const Codebook& trainingset, const Codebook& codebook,
                                      Partitioning& partitioning, int32_t index, int metric) {
  const int32_t dimension = CodebookDimension(trainingset);
  const int32_t* target = codebook.Book[index].Vector;
  WithDistance(metric, false, [&](auto measure) {
    for (int32_t i = 0; i < trainingset.BookSize; ++i) {
      const int32_t current = partitioning.Map[i];
      // A member of the new code vector's partition stays (equal distances).  For metric 0 its
      // two distances need not be computed; the other metrics still examine every vector, so
      // their checks of the data apply to all of them.
      if (current == index && metric == 0) continue;
      assert(current >= 0 && current < codebook.BookSize);
      const int32_t* vector = trainingset.Book[i].Vector;
      const int64_t d = measure(codebook.Book[current].Vector, vector, dimension, MAXDIST);
      if (measure(target, vector, dimension, d) < d) {
        ChangePartition(trainingset, partitioning, index, i);
      }
    }
  });
}

void RepartitionDueToNewVectorsGeneral(const Codebook& trainingset, const Codebook& codebook,
                                       Partitioning& partitioning, const int32_t* list,
                                       int32_t count, int metric) {
  const int32_t dimension = CodebookDimension(trainingset);
  WithDistance(metric, false, [&](auto measure) {
    for (int32_t i = 0; i < trainingset.BookSize; ++i) {
      const int32_t current = partitioning.Map[i];
      assert(current >= 0 && current < codebook.BookSize);
      const int32_t* vector = trainingset.Book[i].Vector;
      int64_t best = measure(codebook.Book[current].Vector, vector, dimension, MAXDIST);
      int32_t target = -1;
      for (int32_t k = 0; k < count; ++k) {
        const int64_t d = measure(codebook.Book[list[k]].Vector, vector, dimension, best);
        if (d < best) {
          best = d;
          target = list[k];
        }
      }
      if (target != -1) ChangePartition(trainingset, partitioning, target, i);
    }
  });
}

// Partitionings in memory: creation, release, copying, growth and the incremental move of one
// training vector between partitions that all partition-changing code goes through.
//
// Invariants kept between any two operations:
//  1. For every partition p below PartitionCount the chain First[p], Next[First[p]], ... holds
//     exactly the vectors v with Map[v] == p, each once; a vector with Map[v] == -1 is in no
//     chain and has Next[v] == -1.
//  2. VectorCount[p] is the length of that chain.
//  3. PartitionSums[p] holds the members' total Freq and, per element, the sum of Freq x element
//     formed in 64 bits.
//  4. Partitions from PartitionCount to AllocatedPartitions - 1 are empty (First -1, sums 0).
//  5. Prev is the chain read backwards: Prev[Next[v]] == v, and Prev[v] == -1 for the first
//     member of a chain and for a vector in none.  It lets a move unlink a vector at once instead
//     of walking its partition's chain, with the same chain order as a walk would leave.
#include <cassert>
#include <cstdint>
#include <cstring>

#include "interfc.h"
#include "memctrl.h"
#include "partition.h"

namespace {

template <class T>
T* AllocateArray(std::size_t count, int line) {
  return allocatearray<T>(count, "cb", line);
}

void MakeEmpty(Partitioning& partitioning, int32_t p) {
  partitioning.First[p] = -1;
  partitioning.VectorCount[p] = 0;
  partitioning.PartitionSums[p].Freq = 0;
  if (partitioning.Dimension > 0) {
    std::memset(partitioning.PartitionSums[p].Sum, 0, sizeof(int64_t) * partitioning.Dimension);
  }
}

int64_t* CreateSum(int32_t dimension) {
  return AllocateArray<int64_t>(static_cast<std::size_t>(dimension), __LINE__);
}

// Adds (sign +1) or subtracts (sign -1) a training vector's weighted elements and Freq.
void AccumulateVector(const BookNode& entry, PartitionSum& sums, int32_t dimension, int sign) {
  const int64_t freq = entry.Freq;
  const int32_t* elements = entry.Vector;
  int64_t* sum = sums.Sum;
  if (sign > 0) {
    for (int32_t k = 0; k < dimension; k++) sum[k] += freq * elements[k];
    sums.Freq += entry.Freq;
  } else {
    for (int32_t k = 0; k < dimension; k++) sum[k] -= freq * elements[k];
    sums.Freq -= entry.Freq;
  }
}

}  // namespace

void CreateNewPartitioning(Partitioning& partitioning, const Codebook& trainingset, int32_t count) {
  if (count < 1) {
    FatalError("ERROR: A partitioning needs at least one partition (%d).\n", count);
  }
  SetVerString(partitioning.VersionString, PAFILE);
  partitioning.PartitionCount = count;
  partitioning.AllocatedPartitions = count;
  partitioning.TrainingSetSize = trainingset.BookSize;
  partitioning.Dimension = CodebookDimension(trainingset);
  std::memcpy(partitioning.GenerationMethod, trainingset.GenerationMethod, kTextFieldSize);
  partitioning.GenerationMethod[kTextFieldSize - 1] = '\0';

  const int32_t size = partitioning.TrainingSetSize;
  const int32_t dimension = partitioning.Dimension;
  partitioning.Map = AllocateArray<int32_t>(static_cast<std::size_t>(size), __LINE__);
  partitioning.Next = AllocateArray<int32_t>(static_cast<std::size_t>(size), __LINE__);
  partitioning.Prev = AllocateArray<int32_t>(static_cast<std::size_t>(size), __LINE__);
  partitioning.First = AllocateArray<int32_t>(static_cast<std::size_t>(count), __LINE__);
  partitioning.VectorCount = AllocateArray<int32_t>(static_cast<std::size_t>(count), __LINE__);
  partitioning.PartitionSums =
      AllocateArray<PartitionSum>(static_cast<std::size_t>(count), __LINE__);
  for (int32_t p = 0; p < count; p++) {
    partitioning.PartitionSums[p].Sum = CreateSum(dimension);
    MakeEmpty(partitioning, p);
  }

  // Every vector into partition 0, chained in index order.
  PartitionSum& sums = partitioning.PartitionSums[0];
  for (int32_t v = 0; v < size; v++) {
    partitioning.Map[v] = 0;
    partitioning.Next[v] = v + 1 < size ? v + 1 : -1;
    partitioning.Prev[v] = v - 1;
    AccumulateVector(trainingset.Book[v], sums, dimension, +1);
  }
  partitioning.First[0] = size > 0 ? 0 : -1;
  partitioning.VectorCount[0] = size;
}

void FreePartitioning(Partitioning& partitioning) {
  if (partitioning.PartitionSums != nullptr) {
    for (int32_t p = 0; p < partitioning.AllocatedPartitions; p++) {
      deallocate(partitioning.PartitionSums[p].Sum);
    }
  }
  deallocate(partitioning.PartitionSums);
  deallocate(partitioning.Map);
  deallocate(partitioning.Next);
  deallocate(partitioning.Prev);
  deallocate(partitioning.First);
  deallocate(partitioning.VectorCount);
  partitioning.PartitionSums = nullptr;
  partitioning.Map = nullptr;
  partitioning.Next = nullptr;
  partitioning.Prev = nullptr;
  partitioning.First = nullptr;
  partitioning.VectorCount = nullptr;
  partitioning.AllocatedPartitions = 0;
}

void CopyPartitioning(const Partitioning& source, Partitioning& dest) {
  if (dest.AllocatedPartitions < source.PartitionCount) {
    FatalError("ERROR: Destination partitioning is too small (%d -> %d).\n", source.PartitionCount,
               dest.AllocatedPartitions);
  }
  if (dest.TrainingSetSize != source.TrainingSetSize || dest.Dimension != source.Dimension) {
    FatalError("ERROR: Partitionings are not for same training set.\n");
  }
  if (&source == &dest) return;

  const int32_t count = source.PartitionCount;
  const std::size_t sumBytes = sizeof(int64_t) * static_cast<std::size_t>(source.Dimension);
  std::memcpy(dest.VersionString, source.VersionString, kTextFieldSize);
  std::memcpy(dest.GenerationMethod, source.GenerationMethod, kTextFieldSize);
  if (source.TrainingSetSize > 0) {
    const std::size_t mapBytes = sizeof(int32_t) * static_cast<std::size_t>(source.TrainingSetSize);
    std::memcpy(dest.Map, source.Map, mapBytes);
    std::memcpy(dest.Next, source.Next, mapBytes);
    std::memcpy(dest.Prev, source.Prev, mapBytes);
  }
  if (count > 0) {
    std::memcpy(dest.First, source.First, sizeof(int32_t) * static_cast<std::size_t>(count));
    std::memcpy(dest.VectorCount, source.VectorCount,
                sizeof(int32_t) * static_cast<std::size_t>(count));
  }
  for (int32_t p = 0; p < count; p++) {
    if (sumBytes > 0) std::memcpy(dest.PartitionSums[p].Sum, source.PartitionSums[p].Sum, sumBytes);
    dest.PartitionSums[p].Freq = source.PartitionSums[p].Freq;
  }
  // The destination's partitions beyond its own PartitionCount are already empty; only those it
  // used beyond the source's count need clearing.
  const int32_t used = dest.PartitionCount < dest.AllocatedPartitions ? dest.PartitionCount
                                                                      : dest.AllocatedPartitions;
  for (int32_t p = count; p < used; p++) MakeEmpty(dest, p);
  dest.PartitionCount = count;
}

void ChangePartition(const Codebook& trainingset, Partitioning& partitioning, int32_t partition,
                     int32_t vector) {
  assert(vector >= 0 && vector < partitioning.TrainingSetSize);
  assert(partition >= -1 && partition < partitioning.PartitionCount);
  const BookNode& entry = trainingset.Book[vector];
  const int32_t dimension = partitioning.Dimension;
  int32_t* next = partitioning.Next;
  int32_t* prev = partitioning.Prev;

  const int32_t old = partitioning.Map[vector];
  if (old != -1) {
    const int32_t before = prev[vector];
    const int32_t after = next[vector];
    if (before == -1) {
      partitioning.First[old] = after;
    } else {
      next[before] = after;
    }
    if (after != -1) prev[after] = before;
    partitioning.Map[vector] = -1;
    next[vector] = -1;
    prev[vector] = -1;
    AccumulateVector(entry, partitioning.PartitionSums[old], dimension, -1);
    partitioning.VectorCount[old]--;
  }

  if (partition != -1) {
    const int32_t head = partitioning.First[partition];
    partitioning.Map[vector] = partition;
    next[vector] = head;
    prev[vector] = -1;
    if (head != -1) prev[head] = vector;
    partitioning.First[partition] = vector;
    AccumulateVector(entry, partitioning.PartitionSums[partition], dimension, +1);
    partitioning.VectorCount[partition]++;
  }
}

void IncreaseNumberOfPartitions(Partitioning& partitioning, int32_t count) {
  assert(count >= 0);
  if (count > partitioning.AllocatedPartitions) {
    const int32_t inUse = partitioning.PartitionCount;
    const int32_t allocated = partitioning.AllocatedPartitions;
    int32_t* first = AllocateArray<int32_t>(static_cast<std::size_t>(count), __LINE__);
    int32_t* vectorCount = AllocateArray<int32_t>(static_cast<std::size_t>(count), __LINE__);
    PartitionSum* sums = AllocateArray<PartitionSum>(static_cast<std::size_t>(count), __LINE__);
    // Every partition keeps its Sum array; those beyond the count in use are empty already, and
    // only the new ones need their own.
    for (int32_t p = 0; p < allocated; p++) {
      first[p] = partitioning.First[p];
      vectorCount[p] = partitioning.VectorCount[p];
      sums[p] = partitioning.PartitionSums[p];
    }
    for (int32_t p = allocated; p < count; p++) sums[p].Sum = CreateSum(partitioning.Dimension);
    deallocate(partitioning.First);
    deallocate(partitioning.VectorCount);
    deallocate(partitioning.PartitionSums);
    partitioning.First = first;
    partitioning.VectorCount = vectorCount;
    partitioning.PartitionSums = sums;
    partitioning.AllocatedPartitions = count;
    for (int32_t p = inUse; p < count; p++) MakeEmpty(partitioning, p);
  }
  partitioning.PartitionCount = count;
}

void PutAllInOwnPartition(const Codebook& trainingset, Partitioning& partitioning) {
  assert(partitioning.TrainingSetSize == trainingset.BookSize);
  const int32_t size = trainingset.BookSize;
  const int32_t dimension = partitioning.Dimension;
  // Partitions in use beyond the new count would keep stale members: empty them.
  const int32_t oldCount = partitioning.PartitionCount;
  IncreaseNumberOfPartitions(partitioning, size);
  for (int32_t p = size; p < oldCount; p++) MakeEmpty(partitioning, p);
  for (int32_t v = 0; v < size; v++) {
    const BookNode& entry = trainingset.Book[v];
    PartitionSum& sums = partitioning.PartitionSums[v];
    partitioning.Map[v] = v;
    partitioning.First[v] = v;
    partitioning.Next[v] = -1;
    partitioning.Prev[v] = -1;
    for (int32_t k = 0; k < dimension; k++) {
      sums.Sum[k] = static_cast<int64_t>(entry.Freq) * entry.Vector[k];
    }
    sums.Freq = entry.Freq;
    partitioning.VectorCount[v] = 1;
  }
}

void JoinPartitions(const Codebook& trainingset, Partitioning& partitioning, int32_t target,
                    int32_t source) {
  assert(target != source);
  assert(target >= 0 && target < partitioning.PartitionCount);
  assert(source >= 0 && source < partitioning.PartitionCount);
  int32_t* next = partitioning.Next;

  // Append the source chain to the end of the target chain and relabel its members.
  const int32_t head = partitioning.First[source];
  if (head != -1) {
    if (partitioning.First[target] == -1) {
      partitioning.First[target] = head;
    } else {
      int32_t tail = partitioning.First[target];
      while (next[tail] != -1) tail = next[tail];
      next[tail] = head;
      partitioning.Prev[head] = tail;
    }
    for (int32_t v = head; v != -1; v = next[v]) partitioning.Map[v] = target;
  }
  // The members' weighted elements, frequencies and count move as a whole.
  PartitionSum& from = partitioning.PartitionSums[source];
  PartitionSum& to = partitioning.PartitionSums[target];
  for (int32_t k = 0; k < partitioning.Dimension; k++) {
    to.Sum[k] += from.Sum[k];
    from.Sum[k] = 0;
  }
  to.Freq += from.Freq;
  from.Freq = 0;
  partitioning.VectorCount[target] += partitioning.VectorCount[source];
  partitioning.VectorCount[source] = 0;
  partitioning.First[source] = -1;

  // The last partition takes the freed index.
  const int32_t last = partitioning.PartitionCount - 1;
  if (source != last) {
    while (partitioning.First[last] != -1) {
      ChangePartition(trainingset, partitioning, source, partitioning.First[last]);
    }
  }
  partitioning.PartitionCount--;
}

void PartitionCentroid(const Partitioning& partitioning, int32_t partition, BookNode& entry) {
  const PartitionSum& sums = partitioning.PartitionSums[partition];
  const int32_t freq = sums.Freq;
  if (freq <= 0) {
    FatalError("ERROR: PartitionCentroid Pindex=%i CCFreq=%i\n", partition, freq);
  }
  const int32_t dimension = partitioning.Dimension;
  int64_t elementSum = 0;
  for (int32_t k = 0; k < dimension; k++) {
    entry.Vector[k] = RoundedMean(sums.Sum[k], freq);
    elementSum += entry.Vector[k];
  }
  entry.Freq = freq;
  entry.VectorMean = dimension > 0 ? RoundedMean(elementSum, dimension) : 0;
}

// Partitionings: which partition each training vector is in, with per-partition member chains,
// member counts, total frequencies and frequency-weighted element sums.
//
// Main invariant, kept between any two calls: for every partition p below PartitionCount the
// chain First[p], Next[First[p]], ... holds exactly the vectors v with Map[v] == p, each once
// (Prev is that chain read backwards), VectorCount[p] is its length and PartitionSums[p] holds the
// members' total Freq and, per element, the 64-bit sum of Freq x element.  Partitions from
// PartitionCount up to AllocatedPartitions are empty.  So a centroid is available at any time and
// a vector moves between partitions in time proportional to the dimension.  Every routine that
// takes a training set expects the one the partitioning was created for.
#pragma once

#include <cstdint>

#include "cbrecord.h"

struct PartitionSum {
  int64_t* Sum;  // Dimension frequency-weighted element sums, owned
  int32_t Freq;  // total frequency of the members
};

struct Partitioning {
  char VersionString[kTextFieldSize];
  int32_t PartitionCount;       // partitions in use
  int32_t TrainingSetSize;      // the training set's BookSize
  int32_t* Map;                 // TrainingSetSize: partition of each vector, -1 for none
  int32_t* First;               // AllocatedPartitions: first member, -1 if none
  int32_t* Next;                // TrainingSetSize: next member of the same partition, -1 at the end
  int32_t* Prev;                // TrainingSetSize: previous member, -1 for the first and for none
  PartitionSum* PartitionSums;  // AllocatedPartitions
  int32_t* VectorCount;         // AllocatedPartitions
  int32_t Dimension;
  char GenerationMethod[kTextFieldSize];
  int32_t AllocatedPartitions;
};

// Fills in a partitioning of count partitions for the training set, with every vector in
// partition 0 (chained in index order) and the training set's generation method.  The caller owns
// it (FreePartitioning).  A count below 1 stops the program with
// "ERROR: A partitioning needs at least one partition (%d).\n".
void CreateNewPartitioning(Partitioning& partitioning, const Codebook& trainingset, int32_t count);

// Releases every array; the pointers become null and AllocatedPartitions 0.
void FreePartitioning(Partitioning& partitioning);

// Copies source into dest's existing arrays (dest keeps its allocation).  Stops the program with
// "ERROR: Destination partitioning is too small (%d -> %d).\n" when dest has fewer allocated
// partitions than source uses, and with "ERROR: Partitionings are not for same training set.\n"
// when their sizes or dimensions differ.
void CopyPartitioning(const Partitioning& source, Partitioning& dest);

// Moves training vector `vector` (0 .. TrainingSetSize - 1) into `partition` (-1 takes it out of
// every partition; otherwise below PartitionCount): unlinks it from its old chain, subtracts it
// from the old sums and count, and puts it at the head of the new chain with its sums and count.
// Moving a vector into the partition it is in puts it at the head of that chain.  Takes time
// proportional to the dimension; never allocates and never stops the program (a bad index is a
// programming error, caught by an assertion).  Every change of a partition goes through here.
void ChangePartition(const Codebook& trainingset, Partitioning& partitioning, int32_t partition,
                     int32_t vector);

// Sets PartitionCount to count (>= 0), growing the arrays when it passes AllocatedPartitions; new
// partitions are empty and the existing ones keep their members.
void IncreaseNumberOfPartitions(Partitioning& partitioning, int32_t count);

// Puts training vector v alone into partition v, for every v; PartitionCount becomes the training
// set's size.
void PutAllInOwnPartition(const Codebook& trainingset, Partitioning& partitioning);

// Moves every member of partition source (its chain appended to target's) into target, which
// must differ; then the last partition takes index source and PartitionCount drops by one.
void JoinPartitions(const Codebook& trainingset, Partitioning& partitioning, int32_t target,
                    int32_t source);

// Writes the centroid of a partition (RoundedMean of each weighted sum), its total frequency and
// the rounded mean of the centroid's elements into entry's existing buffer.  An empty partition
// (total frequency not positive) stops the program with
// "ERROR: PartitionCentroid Pindex=%i CCFreq=%i\n".
void PartitionCentroid(const Partitioning& partitioning, int32_t partition, BookNode& entry);

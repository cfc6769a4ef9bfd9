// Invariant checker for partitionings, for use in any test that changes one:
//
//   EXPECT_TRUE(PartitioningIsConsistent(trainingset, partitioning));
//
// Everything is recomputed from the members: each chain holds exactly the vectors whose Map entry
// names its partition (no cycles, no vector twice), VectorCount, Freq and the 64-bit weighted sums
// agree with those members, Prev is the chain read backwards, vectors in no partition have Next
// and Prev -1, and every allocated partition beyond PartitionCount is empty.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <vector>

#include "cb.h"

// Checks go from sizes to contents, since the later loops index with values that the earlier ones
// have bounded. The first disagreement ends the check, so the message names one problem even when
// there are several.
inline ::testing::AssertionResult PartitioningIsConsistent(const Codebook& ts,
                                                           const Partitioning& p) {
  using ::testing::AssertionFailure;
  const int32_t size = p.TrainingSetSize;
  const int32_t dimension = p.Dimension;
  if (size != ts.BookSize) {
    return AssertionFailure() << "TrainingSetSize " << size << " but the training set has "
                              << ts.BookSize << " vectors";
  }
  if (dimension != CodebookDimension(ts)) {
    return AssertionFailure() << "Dimension " << dimension << " but the training set has "
                              << CodebookDimension(ts);
  }
  // A count of 0 passes here. The Map check that follows then accepts nothing but -1.
  if (p.PartitionCount < 0 || p.PartitionCount > p.AllocatedPartitions) {
    return AssertionFailure() << "PartitionCount " << p.PartitionCount << " with "
                              << p.AllocatedPartitions << " allocated";
  }
  for (int32_t v = 0; v < size; v++) {
    if (p.Map[v] < -1 || p.Map[v] >= p.PartitionCount) {
      return AssertionFailure() << "Map[" << v << "] = " << p.Map[v] << " out of range";
    }
    if (p.Map[v] == -1 && (p.Next[v] != -1 || p.Prev[v] != -1)) {
      return AssertionFailure() << "vector " << v << " is in no partition but Next is " << p.Next[v]
                                << " and Prev " << p.Prev[v];
    }
  }

  // One array serves all the chains, so a vector reached from two partitions shows up as well, and
  // the loop over Map near the end can tell which vectors no chain reached.
  std::vector<char> seen(static_cast<std::size_t>(size), 0);
  std::vector<int64_t> sums(static_cast<std::size_t>(dimension));
  for (int32_t q = 0; q < p.PartitionCount; q++) {
    int32_t members = 0;
    int64_t freq = 0;
    int32_t before = -1;
    std::fill(sums.begin(), sums.end(), 0);
    // before starts at -1, so the head of a chain must have Prev -1. It has to take the old v
    // before v moves on to Next.
    for (int32_t v = p.First[q]; v != -1; before = v, v = p.Next[v]) {
      // This must come before v is used as an index below. The value -1 has already ended the
      // loop, so a negative v here is less than -1.
      if (v < 0 || v >= size) {
        return AssertionFailure() << "chain of partition " << q << " reaches index " << v;
      }
      // This also stops a chain that loops back: a vector has one Prev, which cannot match a
      // second arrival from another predecessor. With 0, 1, 2 linked back to 0, the walk returns
      // to 0 with before 2 while Prev[0] is -1.
      if (p.Prev[v] != before) {
        return AssertionFailure() << "vector " << v << " follows " << before << " in the chain of "
                                  << "partition " << q << " but Prev is " << p.Prev[v];
      }
      // Once Prev has matched, what is left to catch here is two partitions that share the same
      // head.
      if (seen[v]) {
        return AssertionFailure() << "vector " << v << " met twice (chain of partition " << q
                                  << ")";
      }
      seen[v] = 1;
      if (p.Map[v] != q) {
        return AssertionFailure() << "vector " << v << " is in the chain of partition " << q
                                  << " but Map says " << p.Map[v];
      }
      members++;
      freq += ts.Book[v].Freq;
      for (int32_t k = 0; k < dimension; k++) {
        // The cast widens the product before it is formed: 268435455 * 2147483647 is about 5.8e17,
        // far beyond 32 bits.
        sums[k] += static_cast<int64_t>(ts.Book[v].Freq) * ts.Book[v].Vector[k];
      }
    }
    if (members != p.VectorCount[q]) {
      return AssertionFailure() << "partition " << q << " has " << members
                                << " members but VectorCount " << p.VectorCount[q];
    }
    if (freq != p.PartitionSums[q].Freq) {
      return AssertionFailure() << "partition " << q << " members' Freq sum " << freq
                                << " but Freq " << p.PartitionSums[q].Freq;
    }
    for (int32_t k = 0; k < dimension; k++) {
      if (sums[k] != p.PartitionSums[q].Sum[k]) {
        return AssertionFailure() << "partition " << q << " Sum[" << k
                                  << "] = " << p.PartitionSums[q].Sum[k] << ", members give "
                                  << sums[k];
      }
    }
  }
  for (int32_t v = 0; v < size; v++) {
    if (p.Map[v] != -1 && !seen[v]) {
      return AssertionFailure() << "vector " << v << " has Map " << p.Map[v]
                                << " but is in no chain";
    }
  }
  for (int32_t q = p.PartitionCount; q < p.AllocatedPartitions; q++) {
    bool empty = p.First[q] == -1 && p.VectorCount[q] == 0 && p.PartitionSums[q].Freq == 0;
    // The loop stops at the first nonzero sum. Without "&& empty" a later zero would set the flag
    // back to true.
    for (int32_t k = 0; k < dimension && empty; k++) empty = p.PartitionSums[q].Sum[k] == 0;
    if (!empty) {
      return AssertionFailure() << "partition " << q << " beyond PartitionCount "
                                << p.PartitionCount << " is not empty";
    }
  }
  return ::testing::AssertionSuccess();
}

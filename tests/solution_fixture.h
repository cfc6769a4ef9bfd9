// Small solutions for the distance, error and partition tests: a training set, a codebook and a
// partitioning built from literal vectors, released together.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "cb.h"

using Vectors = std::vector<std::vector<int32_t>>;

// A training set of the given vectors (all of one dimension, blocks of dimension x 1) with the
// given frequencies (1 each when none are given).
inline void MakeTrainingSet(Codebook& set, const Vectors& vectors,
                            const std::vector<int32_t>& freqs = {}, int32_t maxValue = 255) {
  const int32_t dimension = static_cast<int32_t>(vectors.at(0).size());
  CreateNewTrainingSet(set, static_cast<int32_t>(vectors.size()), dimension, 1, 1, 0, maxValue, 0,
                       "");
  set.TotalFreq = 0;
  for (std::size_t i = 0; i < vectors.size(); ++i) {
    for (int32_t k = 0; k < dimension; ++k) set.Book[i].Vector[k] = vectors[i][k];
    set.Book[i].Freq = freqs.empty() ? 1 : freqs.at(i);
    set.TotalFreq += set.Book[i].Freq;
  }
  CalculateVectorMeans(set);
}

// A codebook shaped like the training set, holding the given vectors with Freq 0.
inline void MakeCodebook(Codebook& codebook, const Codebook& model, const Vectors& vectors) {
  CreateNewCodebook(codebook, static_cast<int32_t>(vectors.size()), model);
  for (std::size_t j = 0; j < vectors.size(); ++j) {
    for (std::size_t k = 0; k < vectors[j].size(); ++k) codebook.Book[j].Vector[k] = vectors[j][k];
    codebook.Book[j].Freq = 0;
  }
  CalculateVectorMeans(codebook);
}

// A partitioning of the training set into `count` partitions with vector i in map[i].
inline void MakePartitioning(Partitioning& partitioning, const Codebook& set, int32_t count,
                             const std::vector<int32_t>& map) {
  CreateNewPartitioning(partitioning, set, count);
  for (int32_t i = set.BookSize - 1; i >= 0; --i) ChangePartition(set, partitioning, map.at(i), i);
}

inline std::vector<int32_t> MapOf(const Partitioning& partitioning) {
  return std::vector<int32_t>(partitioning.Map, partitioning.Map + partitioning.TrainingSetSize);
}

inline std::vector<int32_t> VectorOf(const BookNode& node, int32_t dimension) {
  return std::vector<int32_t>(node.Vector, node.Vector + dimension);
}

// Owns the three records of one solution for the length of a test.
struct Solution {
  Codebook trainingset{};
  Codebook codebook{};
  Partitioning partitioning{};
  bool hasCodebook = false;
  bool hasPartitioning = false;

  Solution(const Vectors& training, const std::vector<int32_t>& freqs, const Vectors& codes,
           const std::vector<int32_t>& map = {}, int32_t maxValue = 255) {
    MakeTrainingSet(trainingset, training, freqs, maxValue);
    if (!codes.empty()) {
      MakeCodebook(codebook, trainingset, codes);
      hasCodebook = true;
      MakePartitioning(partitioning, trainingset, codebook.BookSize,
                       map.empty() ? std::vector<int32_t>(training.size(), 0) : map);
      hasPartitioning = true;
    }
  }
  ~Solution() {
    if (hasPartitioning) FreePartitioning(partitioning);
    if (hasCodebook) FreeCodebook(codebook);
    FreeCodebook(trainingset);
  }
  Solution(const Solution&) = delete;
  Solution& operator=(const Solution&) = delete;

  int32_t dimension() const { return CodebookDimension(trainingset); }
};

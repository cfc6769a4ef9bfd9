// The tests' builder of training sets, codebooks, partitionings and whole solutions from literal
// vectors; a Solution releases its records together.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "cb.h"

using Vectors = std::vector<std::vector<int32_t>>;

// One vector of a set to build: its elements, frequency and name (none when null).
struct SetEntry {
  std::vector<int32_t> elements;
  int32_t freq = 1;
  const char* name = nullptr;
};

// The header values of a set to build; a width of 0 takes the length of the first entry.
struct SetShape {
  int32_t width = 0;
  int32_t height = 1;
  int32_t bytes = 1;
  int32_t minValue = 0;
  int32_t maxValue = 255;
  int32_t extraValue = 0;
  const char* generationMethod = "";
};

// The one builder of the tests' training sets: the entries (each of width x height elements) in
// a set of the given shape, with TotalFreq and the vector means current.  The set is the
// caller's to free.
inline void BuildSet(Codebook& set, const std::vector<SetEntry>& entries, const SetShape& shape) {
  const int32_t width = shape.width > 0   ? shape.width
                        : entries.empty() ? 1
                                          : static_cast<int32_t>(entries[0].elements.size());
  const int32_t dimension = width * shape.height;
  CreateNewTrainingSet(set, static_cast<int32_t>(entries.size()), width, shape.height, shape.bytes,
                       shape.minValue, shape.maxValue, shape.extraValue, shape.generationMethod);
  set.TotalFreq = 0;
  for (std::size_t i = 0; i < entries.size(); ++i) {
    for (int32_t k = 0; k < dimension; ++k) set.Book[i].Vector[k] = entries[i].elements.at(k);
    set.Book[i].Freq = entries[i].freq;
    ChangeVectorName(&set.Book[i], entries[i].name);
    set.TotalFreq += entries[i].freq;
  }
  CalculateVectorMeans(set);
}

// A training set of the given vectors (all of one dimension, blocks of dimension x 1, one byte
// per element up to maxValue) with the given frequencies (1 each when none are given).
inline void MakeTrainingSet(Codebook& set, const Vectors& vectors,
                            const std::vector<int32_t>& freqs = {}, int32_t maxValue = 255) {
  std::vector<SetEntry> entries;
  for (std::size_t i = 0; i < vectors.size(); ++i) {
    entries.push_back({vectors[i], freqs.empty() ? 1 : freqs.at(i)});
  }
  SetShape shape;
  shape.width = static_cast<int32_t>(vectors.at(0).size());
  shape.maxValue = maxValue;
  BuildSet(set, entries, shape);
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

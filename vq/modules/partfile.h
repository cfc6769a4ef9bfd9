// The partitioning file: a text header (version text, PartitionCount, TrainingSetSize, an optional
// generation method, a separator line of hyphens) and then one line per training vector with the
// 1-based number of its partition, optionally followed by a blank and the vector's name.
//
// Main invariant: a partitioning file belongs to one training set: both routines check the size
// against the training set before they write or allocate anything.
#pragma once

#include <cstdint>

#include "cbrecord.h"
#include "partition.h"

// Writes the partitioning of the training set as a safe output (see file.h): an existing file is
// replaced only when overwrite is 1.  renumber, when given, maps each partition index to the
// number written for it (minus one), so a partitioning can be written against a codebook whose
// entries were reordered after the search; a vector in no partition is written as 0.  Stops the
// program, leaving no file behind, with
// "ERROR: Partitioning is not for this training set (%d != %d).\n", a vector-name refusal
// (CheckVectorNames), the refusals of FileOpen, or "ERROR: unable to write to file.\n".
void WritePartitioning(const char* path, const Partitioning& partitioning,
                       const Codebook& trainingset, int overwrite,
                       const int32_t* renumber = nullptr);

// The map of a partitioning whose training set is cut into pieces (the shares of a run over
// several processes), handed over in order: Pieces pieces that add up to Size vectors, piece k's
// entries given by Piece(Context, k, count), valid until the next call.
struct PartitionMapPieces {
  int32_t Size;
  int32_t Pieces;
  const int32_t* (*Piece)(void* context, int32_t k, int64_t& count);
  void* Context;
};

// Writes a partitioning as above whose map comes in pieces, without vector names (a shared
// training set has none): the header of partitioning with the training-set size map.Size, then
// the lines of the pieces in order.  Pieces that do not add up to Size stop the program with the
// message of another training set, leaving no file behind.
void WritePartitioning(const char* path, const Partitioning& partitioning,
                       const PartitionMapPieces& map, int overwrite, const int32_t* renumber);

// Reads a partitioning file for the training set into a new record that the caller owns
// (FreePartitioning).  The chains are those of moving each vector in turn from partition 0.
// Stops the program on a missing file, a header fault (the header lexer's messages,
// "ERROR: Invalid PartitionCount (%d) in %s: must be at least 1.\n", a count above the training
// set's size, another training-set size), a line that does not begin with a number
// ("ERROR reading partitioning.\n") or a number outside 1 .. PartitionCount
// ("ERROR: Invalid partition index (%d) found.\n").
void ReadPartitioning(const char* path, Partitioning& partitioning, const Codebook& trainingset);

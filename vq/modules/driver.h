// Steps that the command-line programs share around their algorithm: the header they print, the
// checks of their inputs and outputs before the work starts, and the writing of the results.
// Every check that fails prints "ERROR: ..." on standard error and ends the program with -1.
#pragma once

#include <cstdint>
#include <string>

#include "cb.h"

// Prints the banner of the registered program, the file names and the selected settings, each
// followed by an empty line.  An empty input-codebook or partition name is left out; a seed other
// than 0 adds the line "Random seed".
void PrintRunHeader(const std::string& trainingSetName, const std::string& inputCodebookName,
                    const std::string& outputCodebookName, const std::string& partitionName,
                    int32_t seed);

// Refuses an output that exists already (also a dangling link, which the exclusive create of the
// output would meet as well), so that a long run is not lost at its end.
void RefuseExistingOutput(const std::string& path);

// The checks of an output before the run: without overwrite, RefuseExistingOutput; then
// CheckOutputName (a name that can be written in a folder that exists and can be written).
void CheckOutputBeforeRun(const std::string& path, int overwrite);

// A training set needs an entry of positive frequency: the draws and the error divide by the total.
void CheckTrainingSetUsable(const TrainingSet& trainingSet, const std::string& name);

// An input codebook needs code vectors of the training set's dimension.
void CheckInputCodebookUsable(const Codebook& codebook, const TrainingSet& trainingSet,
                              const std::string& name);

// An input codebook whose elements are narrower than the training set's takes the training set's
// element format (BytesPerElement, MinValue and MaxValue): its code vectors become centroids of
// training vectors, so it is written in the width that holds them.  A wider codebook is kept.
void WidenToTrainingSetElements(Codebook& codebook, const TrainingSet& trainingSet);

// A random initial codebook of bookSize entries needs as many distinct training vectors.
void CheckEnoughDistinctVectors(const TrainingSet& trainingSet, int32_t bookSize);

// Sorts the codebook in descending data order and returns, for every entry index before the sort,
// its index after it (a block of BookSize entries that the caller releases).  Whole entries move
// in the sort, so the vector pointers identify them.
int32_t* SortCodebookWithRenumbering(Codebook& codebook);

// Warns about duplicate code vectors (quiet level 2 and above), sorts the codebook, writes it and,
// when a partition name is given, the partitioning numbered after the sorted codebook.  Both are
// put in place together, only when both are complete (an output group).
void WriteRunResults(const std::string& codebookName, Codebook& codebook,
                     const std::string& partitionName, const Partitioning& partitioning,
                     const TrainingSet& trainingSet, int overwrite, int quietLevel);

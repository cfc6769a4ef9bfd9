// Fuzz target: the partitioning reader.  The first byte gives the size of the training set the
// file is read against (1 to 16 vectors of dimension 2); the rest is the file.  A partitioning
// that reads is written back and read again: the second reading must give the same assignment.
#include <cstdint>
#include <string>

#include "cb.h"
#include "harness.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const int32_t vectors = 1 + data[0] % 16;
  const std::string input = fuzz::WriteInput("input.pa", data + 1, size - 1);
  const std::string output = fuzz::WorkFolder() + "/output.pa";
  fuzz::RemoveFile(output);
  auto run = [&] {
    Codebook trainingSet;
    CreateNewTrainingSet(trainingSet, vectors, 2, 1, 1, 0, 255, 0, "");
    for (int32_t i = 0; i < vectors; i++) {
      trainingSet.Book[i].Vector[0] = i;
      trainingSet.Book[i].Vector[1] = 3 * i % 7;
      trainingSet.Book[i].Freq = 1 + i % 3;
    }
    trainingSet.BookSize = vectors;
    Partitioning first;
    ReadPartitioning(input.c_str(), first, trainingSet);
    WritePartitioning(output.c_str(), first, trainingSet, 0);
    Partitioning second;
    ReadPartitioning(output.c_str(), second, trainingSet);
    if (first.PartitionCount != second.PartitionCount) fuzz::Fail("partition count differs");
    for (int32_t v = 0; v < vectors; v++) {
      if (first.Map[v] != second.Map[v]) fuzz::Fail("the assignment read back differs");
    }
    FreePartitioning(first);
    FreePartitioning(second);
    FreeCodebook(trainingSet);
  };
  fuzz::RunGuarded(run);
  return 0;
}

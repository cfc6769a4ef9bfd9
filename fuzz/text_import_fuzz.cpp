// Fuzz target: the text reader behind `vqtool import`.  The first byte selects the options (bit 0:
// the last column is the frequency, bit 1: identical vectors are merged, bit 2: a codebook rather
// than a training set); the rest is the text file.  A table that reads is turned into a record as
// import does it, and everything is released again.
#include <cstdint>
#include <cstdio>
#include <string>

#include "cb.h"
#include "convert.h"
#include "file.h"
#include "harness.h"
#include "textdata.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const uint8_t flags = data[0];
  const std::string path = fuzz::WriteInput("input.txt", data + 1, size - 1);
  auto run = [&] {
    VectorTable table;
    InitVectorTable(table);
    FILE* in = OpenFile(path.c_str(), kFileModeRead, 0);
    ReadVectorText(in, "input.txt", TextReadOptions{flags & 1}, table);
    FileClose(in);
    if (flags & 2) MergeIdenticalVectors(table);
    Codebook codebook;
    TableToCodebook(table, table.Dimension, 1, (flags & 4) ? CBFILE : TSFILE, "input.txt",
                    codebook);
    FreeVectorTable(table);
    FreeCodebook(codebook);
  };
  fuzz::RunGuarded(run);
  return 0;
}

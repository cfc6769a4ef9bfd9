// Fuzz target: the training-set and codebook reader (versions 0, 1 and 2).  A file that reads is
// written back in version 2 and read again: the second reading must give the same record.
#include <cstdint>
#include <cstring>
#include <string>

#include "cb.h"
#include "file.h"
#include "harness.h"

namespace {

void Compare(const Codebook& a, const Codebook& b) {
  if (a.BlockSizeX != b.BlockSizeX || a.BlockSizeY != b.BlockSizeY || a.BookSize != b.BookSize ||
      a.TotalFreq != b.TotalFreq || a.BytesPerElement != b.BytesPerElement ||
      a.MinValue != b.MinValue || a.MaxValue != b.MaxValue || a.ExtraValue != b.ExtraValue) {
    fuzz::Fail("the header read back differs");
  }
  // The text is written without leading hyphens and white space (see OptionalHeaderLineText).
  if (std::strcmp(OptionalHeaderLineText(a.GenerationMethod), b.GenerationMethod) != 0) {
    fuzz::Fail("the generation method read back differs");
  }
  const int32_t dimension = a.BlockSizeX * a.BlockSizeY;
  for (int32_t i = 0; i < a.BookSize; i++) {
    const BookNode& x = a.Book[i];
    const BookNode& y = b.Book[i];
    if (x.Freq != y.Freq || x.VectorMean != y.VectorMean ||
        std::memcmp(x.Vector, y.Vector, sizeof(int32_t) * static_cast<std::size_t>(dimension))) {
      fuzz::Fail("an entry read back differs");
    }
    const bool xNamed = x.Name != nullptr && x.Name[0] != '\0';
    const bool yNamed = y.Name != nullptr && y.Name[0] != '\0';
    if (xNamed != yNamed || (xNamed && std::strcmp(x.Name, y.Name) != 0)) {
      fuzz::Fail("a name read back differs");
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
  const std::string input = fuzz::WriteInput("input.cb", data, size);
  const std::string output = fuzz::WorkFolder() + "/output.cb";
  fuzz::RemoveFile(output);
  auto run = [&] {
    Codebook first;
    ReadCodebook(input.c_str(), first);
    WriteCodebook(output.c_str(), first, 0);
    Codebook second;
    ReadCodebook(output.c_str(), second);
    Compare(first, second);
    FreeCodebook(first);
    FreeCodebook(second);
  };
  const fuzz::Outcome outcome = fuzz::RunGuarded(run);
  // A failed run must not leave an output behind; a complete one leaves exactly one.
  if (outcome.fatal && !fuzz::ReadWholeFile(output).empty()) {
    fuzz::Fail("a failed run left an output file");
  }
  return 0;
}

// Fuzz target: the image readers (PGM/PPM in binary and ASCII, PNG when built with libpng), as
// `vqtool blocks` uses them: read the image, cut it into blocks, release everything.
#include <cstdint>
#include <cstdio>
#include <string>

#include "cb.h"
#include "convert.h"
#include "file.h"
#include "harness.h"
#include "image.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
  const std::string path = fuzz::WriteInput("input.img", data, size);
  auto run = [&] {
    Image image{};
    FILE* in = OpenFile(path.c_str(), kFileModeRead, 0);
    ReadImage(in, "input.img", image);
    FileClose(in);
    Codebook trainingSet;
    if (image.Channels == 1) {
      ImageToTrainingSet(image, 2, 2, trainingSet);
    } else {
      ImageToTrainingSet(image, 1, 1, trainingSet);
    }
    FreeCodebook(trainingSet);
    FreeImage(image);
  };
  fuzz::RunGuarded(run);
  return 0;
}

// Fuzz target: the image readers (PGM/PPM in binary and ASCII, PNG when built with libpng), as
// `vqtool blocks --merge` uses them: check the header's needs against a limit, read the image,
// cut it into blocks, merge equal ones, release everything.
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
    // A header that asks for more than 256 MiB is refused before anything is decoded.
    ImageNeeds needs = {};
    needs.Limit = int64_t{256} << 20;
    needs.TrainingSet = 2;
    needs.BlockWidth = 2;
    needs.BlockHeight = 2;
    needs.ColourPixels = 1;
    Image image{};
    FILE* in = OpenFile(path.c_str(), kFileModeRead, 0);
    ReadImage(in, "input.img", image, &needs);
    FileClose(in);
    const int32_t side = image.Channels == 1 ? 2 : 1;
    Codebook trainingSet;
    ImageToTrainingSet(image, side, side, trainingSet);
    FreeCodebook(trainingSet);
    ImageToMergedTrainingSet(image, side, side, trainingSet, nullptr);
    FreeCodebook(trainingSet);
    FreeImage(image);
  };
  fuzz::RunGuarded(run);
  return 0;
}

// The error of a quantized image against its original, for the image comparison
// (bench/quantize_bench.py):
//
//   image_mse <original image> <quantized image>
//   image_mse --copy <image> <output image>
//
// The second form writes the image in the format of the output name (a PNG for the palette tools,
// which read nothing else).
// prints "<MSE> <PSNR>": the mean squared sample difference over every channel and the PSNR for
// the original's maximum value.  Both images are read by vqtool's reader (a palette PNG becomes
// RGB, with alpha when it has a transparency chunk); they must have the same size, and a quantized
// image with an alpha channel that the original lacks is compared on the colour channels only.
#include <cstdio>
#include <cstring>

#include "image.h"
#include "interfc.h"

namespace {

Image Load(const char* name) {
  FILE* stream = std::fopen(name, "rb");
  if (stream == nullptr) FatalError("ERROR: cannot open %s\n", name);
  Image image;
  ReadImage(stream, name, image);
  std::fclose(stream);
  return image;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 4 && std::strcmp(argv[1], "--copy") == 0) {
    const Image image = Load(argv[2]);
    FILE* out = std::fopen(argv[3], "wb");
    if (out == nullptr) FatalError("ERROR: cannot create %s\n", argv[3]);
    WriteImage(out, argv[3], image, 0);
    std::fclose(out);
    return 0;
  }
  if (argc != 3) {
    std::fprintf(stderr, "Usage: image_mse <original image> <quantized image>\n");
    return 2;
  }
  const Image a = Load(argv[1]);
  const Image b = Load(argv[2]);
  if (a.Width != b.Width || a.Height != b.Height || b.Channels < a.Channels) {
    FatalError("ERROR: the images differ in size or channels.\n");
  }
  const int64_t pixels = int64_t{a.Width} * a.Height;
  long double sum = 0;
  for (int64_t p = 0; p < pixels; p++) {
    for (int32_t c = 0; c < a.Channels; c++) {
      const long double d = a.Samples[p * a.Channels + c] - b.Samples[p * b.Channels + c];
      sum += d * d;
    }
  }
  const double mse = static_cast<double>(sum / (pixels * a.Channels));
  std::printf("%.6f %.4f\n", mse, PeakSignalToNoiseRatio(mse, a.MaxValue));
  return 0;
}

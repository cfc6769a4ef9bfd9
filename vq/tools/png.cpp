// PNG images through libpng.  libpng's memory goes through the counted allocator, and its errors
// end the program with an "ERROR: " message, so no long jump is ever taken.
#include "image.h"
#include "interfc.h"

#ifdef VQ_HAVE_PNG

#include <png.h>
#include <sys/stat.h>

#include "memctrl.h"

namespace {

constexpr const char* kModule = "png";

[[noreturn]] void PngError(png_structp png, png_const_charp message) {
  const char* name = png != nullptr ? static_cast<const char*>(png_get_error_ptr(png)) : "PNG";
  FatalError("ERROR: %s: PNG: %s\n", name, message);
}

// Warnings (for example about colour profiles) do not concern the samples and are not shown.
void PngWarning(png_structp, png_const_charp) {}

png_voidp PngAllocate(png_structp, png_alloc_size_t size) {
  return allocatememory(size, kModule, __LINE__);
}

void PngFree(png_structp, png_voidp block) {
  deallocate(block);
}

}  // namespace

int PngSupported() {
  return 1;
}

void ReadPngImage(FILE* stream, const char* name, Image& image, const ImageNeeds* needs) {
  png_structp png = png_create_read_struct_2(PNG_LIBPNG_VER_STRING, const_cast<char*>(name),
                                             PngError, PngWarning, nullptr, PngAllocate, PngFree);
  if (png == nullptr) PngError(nullptr, "cannot start the PNG reader");
  png_infop info = png_create_info_struct(png);
  if (info == nullptr) PngError(png, "cannot start the PNG reader");
  png_init_io(png, stream);
  png_read_info(png, info);

  // Every image becomes 8- or 16-bit grayscale or RGB, with an alpha channel when the file has one
  // (an alpha channel or a transparency chunk): palettes are expanded, small gray depths widened
  // to 8 bits.  No channel is dropped.
  const png_byte colourType = png_get_color_type(png, info);
  if (colourType == PNG_COLOR_TYPE_PALETTE) png_set_palette_to_rgb(png);
  if (colourType == PNG_COLOR_TYPE_GRAY && png_get_bit_depth(png, info) < 8) {
    png_set_expand_gray_1_2_4_to_8(png);
  }
  if (png_get_valid(png, info, PNG_INFO_tRNS)) png_set_tRNS_to_alpha(png);
  const int passes = png_set_interlace_handling(png);
  png_read_update_info(png, info);

  const png_uint_32 width = png_get_image_width(png, info);
  const png_uint_32 height = png_get_image_height(png, info);
  const int channels = png_get_channels(png, info);
  const int depth = png_get_bit_depth(png, info);
  if (channels < 1 || channels > 4) PngError(png, "unsupported colour type");
  if (width > 0x7FFFFFFF || height > 0x7FFFFFFF || ImageSampleCount(width, height, channels) < 0) {
    PngError(png, "image too large");
  }
  // Every pixel takes at least one bit of the inflated data, and deflate expands by at most
  // 1032 to 1, so a file cannot describe more pixels than this bound: a header that promises more
  // would only make the reader allocate for data that is not there.
  struct stat file;
  if (fstat(fileno(stream), &file) == 0 && S_ISREG(file.st_mode) &&
      static_cast<int64_t>(width) * height > static_cast<int64_t>(file.st_size) * 8 * 1032) {
    PngError(png, "the file is too short for the image size");
  }
  // An interlaced image arrives in passes over the whole raster, so its rows are all held until
  // the last pass; any other is decoded one row at a time into the samples.
  const std::size_t rowBytes = png_get_rowbytes(png, info);
  const png_uint_32 heldRows = passes > 1 ? height : 1;
  const int32_t maxValue = depth == 16 ? 65535 : 255;
  if (needs != nullptr) {
    CheckImageNeeds(name, width, height, channels, maxValue, *needs,
                    static_cast<int64_t>(rowBytes) * heldRows);
  }
  CreateImage(image, static_cast<int32_t>(width), static_cast<int32_t>(height), channels, maxValue);
  png_bytep pixels = allocatearray<png_byte>(rowBytes * heldRows, kModule, __LINE__);
  png_bytepp rows = allocatearray<png_bytep>(heldRows, kModule, __LINE__);
  for (png_uint_32 y = 0; y < heldRows; y++) rows[y] = pixels + y * rowBytes;
  const int64_t rowSamples = static_cast<int64_t>(width) * channels;
  const auto convert = [&](png_uint_32 y, png_const_bytep in) {
    uint16_t* out = image.Samples + y * rowSamples;
    for (int64_t s = 0; s < rowSamples; s++) {
      out[s] = static_cast<uint16_t>(depth == 16 ? (in[2 * s] << 8) | in[2 * s + 1] : in[s]);
    }
  };
  if (passes > 1) {
    png_read_image(png, rows);
    for (png_uint_32 y = 0; y < height; y++) convert(y, rows[y]);
  } else {
    for (png_uint_32 y = 0; y < height; y++) {
      png_read_row(png, rows[0], nullptr);
      convert(y, rows[0]);
    }
  }
  png_read_end(png, nullptr);
  deallocate(rows);
  deallocate(pixels);
  png_destroy_read_struct(&png, &info, nullptr);
}

namespace {

// Starts a PNG writer on `stream` (messages name `name`), with libpng's allocations and errors
// routed through this module's; ends the program when libpng cannot start.
void StartPngWriter(FILE* stream, const char* name, png_structp& png, png_infop& info) {
  png = png_create_write_struct_2(PNG_LIBPNG_VER_STRING, const_cast<char*>(name), PngError,
                                  PngWarning, nullptr, PngAllocate, PngFree);
  if (png == nullptr) PngError(nullptr, "cannot start the PNG writer");
  info = png_create_info_struct(png);
  if (info == nullptr) PngError(png, "cannot start the PNG writer");
  png_init_io(png, stream);
}

}  // namespace

void WritePngImage(FILE* stream, const char* name, const Image& image) {
  png_structp png = nullptr;
  png_infop info = nullptr;
  StartPngWriter(stream, name, png, info);
  const int depth = image.MaxValue > 255 ? 16 : 8;
  const int colourTypes[] = {PNG_COLOR_TYPE_GRAY, PNG_COLOR_TYPE_GRAY_ALPHA, PNG_COLOR_TYPE_RGB,
                             PNG_COLOR_TYPE_RGB_ALPHA};
  png_set_IHDR(png, info, static_cast<png_uint_32>(image.Width),
               static_cast<png_uint_32>(image.Height), depth, colourTypes[image.Channels - 1],
               PNG_INTERLACE_NONE, PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
  png_write_info(png, info);
  const int64_t rowSamples = int64_t{image.Width} * image.Channels;
  const int bytes = depth / 8;
  png_bytep row =
      allocatearray<png_byte>(static_cast<std::size_t>(rowSamples * bytes), kModule, __LINE__);
  for (int32_t y = 0; y < image.Height; y++) {
    const uint16_t* in = image.Samples + y * rowSamples;
    for (int64_t s = 0; s < rowSamples; s++) {
      if (bytes == 2) {
        row[2 * s] = static_cast<png_byte>(in[s] >> 8);
        row[2 * s + 1] = static_cast<png_byte>(in[s] & 0xFF);
      } else {
        row[s] = static_cast<png_byte>(in[s]);
      }
    }
    png_write_row(png, row);
  }
  png_write_end(png, nullptr);
  deallocate(row);
  png_destroy_write_struct(&png, &info);
}

void WritePalettePng(FILE* stream, const char* name, const PaletteImage& image) {
  png_structp png = nullptr;
  png_infop info = nullptr;
  StartPngWriter(stream, name, png, info);
  const int depth = PaletteBitDepth(image.ColourCount);
  png_set_IHDR(png, info, static_cast<png_uint_32>(image.Width),
               static_cast<png_uint_32>(image.Height), depth, PNG_COLOR_TYPE_PALETTE,
               PNG_INTERLACE_NONE, PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
  png_color colours[256];
  png_byte alphas[256];
  const bool alpha = image.Channels == 2 || image.Channels == 4;
  const int colourChannels = alpha ? image.Channels - 1 : image.Channels;
  int lastOpaque = -1;  // the transparency chunk ends after the last entry that is not opaque
  for (int32_t i = 0; i < image.ColourCount; i++) {
    const int32_t* entry = image.Palette + i * image.Channels;
    colours[i].red = static_cast<png_byte>(entry[0]);
    colours[i].green = static_cast<png_byte>(entry[colourChannels == 3 ? 1 : 0]);
    colours[i].blue = static_cast<png_byte>(entry[colourChannels == 3 ? 2 : 0]);
    alphas[i] = alpha ? static_cast<png_byte>(entry[image.Channels - 1]) : 255;
    if (alphas[i] != 255) lastOpaque = i;
  }
  png_set_PLTE(png, info, colours, image.ColourCount);
  if (lastOpaque >= 0) png_set_tRNS(png, info, alphas, lastOpaque + 1, nullptr);
  png_write_info(png, info);
  // Indices are packed from the most significant bit of each byte, as PNG stores them.
  const std::size_t rowBytes = (static_cast<std::size_t>(image.Width) * depth + 7) / 8;
  png_bytep row = allocatearray<png_byte>(rowBytes, kModule, __LINE__);
  const int perByte = 8 / depth;
  for (int32_t y = 0; y < image.Height; y++) {
    const uint8_t* in = image.Indices + static_cast<int64_t>(y) * image.Width;
    for (std::size_t b = 0; b < rowBytes; b++) row[b] = 0;
    for (int32_t x = 0; x < image.Width; x++) {
      const int shift = 8 - depth * (x % perByte + 1);
      row[x / perByte] = static_cast<png_byte>(row[x / perByte] | (in[x] << shift));
    }
    png_write_row(png, row);
  }
  png_write_end(png, nullptr);
  deallocate(row);
  png_destroy_write_struct(&png, &info);
}

#else  // no libpng

int PngSupported() {
  return 0;
}

void ReadPngImage(FILE*, const char* name, Image&, const ImageNeeds*) {
  FatalError("ERROR: %s: PNG images need a build with libpng.\n", name);
}

void WritePngImage(FILE*, const char* name, const Image&) {
  FatalError("ERROR: %s: PNG images need a build with libpng.\n", name);
}

void WritePalettePng(FILE*, const char* name, const PaletteImage&) {
  FatalError("ERROR: %s: PNG images need a build with libpng.\n", name);
}

#endif

/*
 * Reads, writes, cuts up and compares raster images held as rows of interleaved 16-bit samples.
 * ReadImage chooses a reader by the first byte of the stream; the netpbm reader checks the header,
 * the length of the file and the memory needed, in that order, before CreateImage allocates the
 * samples, which FreeImage later releases. Bad input ends the program with a message, so the
 * readers return no status. The block functions share one rule: a block that sticks out over the
 * right or bottom edge counts as a whole block, so the layout, the extraction and the memory
 * estimate have to change together.
 */
#include "image.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>

#include "interfc.h"
#include "memctrl.h"

namespace {

constexpr const char* kModule = "image";

// Callers go on without a return after this, relying on the program having ended: the checks below
// it may assume that their condition held.
[[noreturn]] void ImageError(const char* name, const char* what) {
  FatalError("ERROR: %s: %s\n", name, what);
}

// Skips white space and '#' comments (to the end of their line); returns the next character,
// unread.
int SkipSpaceAndComments(FILE* stream) {
  for (;;) {
    int c = std::getc(stream);
    // A comment that runs into the end of the file needs no case of its own: the next getc gives
    // EOF again and the loop returns it.
    if (c == '#') {
      while (c != EOF && c != '\n') c = std::getc(stream);
      continue;
    }
    if (c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f') continue;
    // Pushing the character back lets the number reader look at it first and then read it again as
    // a digit.
    if (c != EOF) std::ungetc(c, stream);
    return c;
  }
}

// Reads an unsigned decimal number of a netpbm header or ASCII raster; what names it in messages.
int32_t ReadNetpbmNumber(FILE* stream, const char* name, const char* what) {
  char message[120];
  const int first = SkipSpaceAndComments(stream);
  // A sign is no digit, so negative numbers are refused here and the result is 0 or more.
  if (first < '0' || first > '9') {
    std::snprintf(message, sizeof message, "%s %s.",
                  first == EOF ? "the file ends before the" : "no number for the", what);
    ImageError(name, message);
  }
  int64_t value = 0;
  int c = std::getc(stream);
  while (c >= '0' && c <= '9') {
    value = value * 10 + (c - '0');
    // Checked after each digit: the value is at most 2147483647 before the multiplication, so the
    // 64-bit product cannot overflow however many digits follow.
    if (value > std::numeric_limits<int32_t>::max()) {
      std::snprintf(message, sizeof message, "the %s is too large.", what);
      ImageError(name, message);
    }
    c = std::getc(stream);
  }
  // The character after the number stays unread. The binary raster depends on this, because its
  // single separator is read on its own after the maximum value.
  if (c != EOF) std::ungetc(c, stream);
  return static_cast<int32_t>(value);
}

// Bytes between the stream's position and the end of the file, or -1 when the stream is no
// regular file (a pipe) and the size is not known in advance.
int64_t BytesLeft(FILE* stream) {
  struct stat info;
  if (fstat(fileno(stream), &info) != 0 || !S_ISREG(info.st_mode)) return -1;
  // The position takes account of a character pushed back, so the separator after the last header
  // number still counts as left.
  const long position = std::ftell(stream);
  if (position < 0) return -1;
  return static_cast<int64_t>(info.st_size) - position;
}

// Compares without regard to case in the name only: the extension has to be given in lower case.
// "A.PNG" ends with ".png".
bool EndsWith(const char* name, const char* extension) {
  const std::size_t n = std::strlen(name);
  const std::size_t e = std::strlen(extension);
  if (n < e) return false;
  for (std::size_t i = 0; i < e; i++) {
    const char a = name[n - e + i];
    const char lower = (a >= 'A' && a <= 'Z') ? static_cast<char>(a - 'A' + 'a') : a;
    if (lower != extension[i]) return false;
  }
  return true;
}

// A count of bytes for messages: "12.3 GiB", "4.0 MiB", "512 bytes".
void FormatBytes(char* text, std::size_t size, int64_t bytes) {
  const double b = static_cast<double>(bytes);
  // The largest unit that gives at least 1 is taken: 1536 bytes become "1.5 KiB", 1023 stay "1023
  // bytes".
  if (bytes >= (int64_t{1} << 30)) {
    std::snprintf(text, size, "%.1f GiB", b / (1 << 30));
  } else if (bytes >= (int64_t{1} << 20)) {
    std::snprintf(text, size, "%.1f MiB", b / (1 << 20));
  } else if (bytes >= 1024) {
    std::snprintf(text, size, "%.1f KiB", b / 1024);
  } else {
    std::snprintf(text, size, "%lld bytes", static_cast<long long>(bytes));
  }
}

constexpr int64_t kLargest = std::numeric_limits<int64_t>::max();

// Cuts a product off at the largest 64-bit value, so that an oversized result still compares as
// larger than a limit instead of wrapping round. Only the upper end is cut.
int64_t Saturated(__int128 value) {
  return value > kLargest ? kLargest : static_cast<int64_t>(value);
}

// The blocks of the training set that needs asks for, on an image of `channels` channels.
void TrainingBlock(const ImageNeeds& needs, int32_t channels, int32_t* width, int32_t* height) {
  // Single pixels replace the requested block only when there is more than one channel; a
  // grayscale image keeps BlockWidth x BlockHeight even with ColourPixels set.
  const bool pixels = needs.ColourPixels && channels > 1;
  *width = pixels ? 1 : needs.BlockWidth;
  *height = pixels ? 1 : needs.BlockHeight;
}

}  // namespace

// Returns -1 both for a side or channel count below 1 and for more than kMaxImageSamples samples,
// so one test for a negative result covers empty and oversized images.
int64_t ImageSampleCount(int64_t width, int64_t height, int64_t channels) {
  if (width < 1 || height < 1 || channels < 1) return -1;
  const __int128 samples = static_cast<__int128>(width) * height * channels;
  return samples > kMaxImageSamples ? -1 : static_cast<int64_t>(samples);
}

BlockLayout ImageBlockLayout(int64_t width, int64_t height, int64_t channels, int64_t blockWidth,
                             int64_t blockHeight) {
  BlockLayout layout;
  // Division rounded up: a width of 10 with blocks 4 wide gives 9 / 4 + 1 = 3 columns, the last
  // one covering 2 real pixels. Sizes and block sides must be at least 1.
  layout.Columns = (width - 1) / blockWidth + 1;
  layout.Rows = (height - 1) / blockHeight + 1;
  layout.Blocks = Saturated(static_cast<__int128>(layout.Columns) * layout.Rows);
  layout.Dimension = Saturated(static_cast<__int128>(channels) * blockWidth * blockHeight);
  return layout;
}

int64_t DefaultImageMemoryLimit() {
  const long pages = sysconf(_SC_PHYS_PAGES);
  const long pageSize = sysconf(_SC_PAGESIZE);
  // When the system does not tell its memory, the limit is 4 GiB; otherwise it is half of the
  // physical memory.
  if (pages <= 0 || pageSize <= 0) return int64_t{4} << 30;
  return Saturated(static_cast<__int128>(pages) * pageSize / 2);
}

// An estimate in bytes, made from the header values alone so that it can be had before anything is
// allocated. TrainingSet 0 means no training set, 2 one with equal blocks merged, and other values
// one entry for each block. The sum is kept in 128 bits and cut off only at the end.
int64_t ImageMemoryEstimate(int64_t width, int64_t height, int32_t channels, int32_t maxValue,
                            const ImageNeeds& needs, int64_t readerBytes) {
  // Samples take 2 bytes each.
  const __int128 samples = static_cast<__int128>(width) * height * channels;
  __int128 bytes = samples * 2 + readerBytes;
  if (needs.DecodedImage) bytes += samples * 2;
  if (needs.TrainingSet != 0) {
    int32_t blockWidth = 0;
    int32_t blockHeight = 0;
    TrainingBlock(needs, channels, &blockWidth, &blockHeight);
    const BlockLayout layout = ImageBlockLayout(width, height, channels, blockWidth, blockHeight);
    // Beyond 2^56 elements a single vector passes every limit; the bound keeps the products
    // below 2^127.
    if (layout.Dimension > (int64_t{1} << 56)) return kLargest;
    const __int128 dimension = layout.Dimension;
    __int128 entries = layout.Blocks;
    if (needs.TrainingSet == 2) {
      // No more entries than distinct blocks: (maxValue + 1) ^ dimension of them.
      __int128 distinct = 1;
      // Stops as soon as the power reaches the number of blocks, which keeps it from overflowing
      // and the loop short. With a maximum value of 1 and 2 x 2 grayscale blocks it gives 2^4 = 16
      // entries, however many blocks there are.
      for (__int128 k = 0; k < dimension && distinct < entries; k++) distinct *= maxValue + 1;
      entries = std::min(entries, distinct);
      // Per entry: its vector in the merge (growing, so up to twice) and in the set, its count
      // and the set's record; with the search, after the merge, what the search keeps for it.
      // Per block: the number of its entry.
      const __int128 merge = dimension * 12 + 64;
      const __int128 search = dimension * 4 + 160;
      // Merge and search do not hold their memory at the same time, so the larger of the two
      // counts. The search is larger below dimension 12: at dimension 3 it takes 172 bytes an
      // entry against 100 for the merge; at 12 both take 208.
      bytes += entries * (needs.Search && search > merge ? search : merge) +
               static_cast<__int128>(layout.Blocks) * 4;
    } else {
      // Per entry: its vector, its record and the allocator's headers.
      bytes += entries * (dimension * 4 + 56);
    }
  }
  return Saturated(bytes);
}

void CheckImageNeeds(const char* name, int64_t width, int64_t height, int32_t channels,
                     int32_t maxValue, const ImageNeeds& needs, int64_t readerBytes) {
  // The length of a vector is checked even when no memory limit is set, since a dimension beyond
  // 32 bits cannot be stored at all.
  if (needs.TrainingSet != 0) {
    int32_t blockWidth = 0;
    int32_t blockHeight = 0;
    TrainingBlock(needs, channels, &blockWidth, &blockHeight);
    const BlockLayout layout = ImageBlockLayout(width, height, channels, blockWidth, blockHeight);
    if (layout.Dimension > std::numeric_limits<int32_t>::max()) {
      FatalError(
          "ERROR: %s: blocks of %d x %d pixels of %d channel%s have %s%lld elements, more than a "
          "vector holds (2147483647).\n",
          name, blockWidth, blockHeight, channels, channels == 1 ? "" : "s",
          layout.Dimension == kLargest ? "over " : "", static_cast<long long>(layout.Dimension));
    }
  }
  // A limit of 0 or less switches the memory check off.
  if (needs.Limit <= 0) return;
  const int64_t estimate =
      ImageMemoryEstimate(width, height, channels, maxValue, needs, readerBytes);
  if (estimate <= needs.Limit) return;
  char need[40];
  char limit[40];
  FormatBytes(need, sizeof need, estimate);
  FormatBytes(limit, sizeof limit, needs.Limit);
  FatalError(
      "ERROR: %s: a %lld x %lld image of %d channel%s needs about %s of memory (%s), more than "
      "the limit of %s; --max-memory raises the limit.\n",
      name, static_cast<long long>(width), static_cast<long long>(height), channels,
      channels == 1 ? "" : "s", need,
      needs.TrainingSet != 0
          ? (needs.DecodedImage ? "the image, its training set and the coded image"
                                : "the image and its training set")
          : (needs.DecodedImage ? "the image and the coded image" : "the image"),
      limit);
}

// The old Samples pointer is overwritten without being released, so an image that already owns
// samples has to go through FreeImage first.
void CreateImage(Image& image, int32_t width, int32_t height, int32_t channels, int32_t maxValue) {
  const int64_t samples = ImageSampleCount(width, height, channels);
  if (samples < 0) FatalError("ERROR: unsupported image size %d x %d.\n", width, height);
  image.Width = width;
  image.Height = height;
  image.Channels = channels;
  image.MaxValue = maxValue;
  image.Samples = allocatearray<uint16_t>(static_cast<std::size_t>(samples), kModule, __LINE__);
  // Pixels that nobody writes afterwards are 0 in all channels.
  std::fill(image.Samples, image.Samples + samples, uint16_t{0});
}

void FreeImage(Image& image) {
  deallocate(image.Samples);
  image.Samples = nullptr;
}

// On success the image owns new samples, none above MaxValue. With needs null the memory check is
// left out, but the checks of the header and of the file length remain.
void ReadNetpbmImage(FILE* stream, const char* name, Image& image, const ImageNeeds* needs) {
  const int p = std::getc(stream);
  const int kind = std::getc(stream);
  if (p != 'P' || (kind != '2' && kind != '3' && kind != '5' && kind != '6')) {
    ImageError(name, "not a PGM or PPM image (P2, P3, P5 or P6).");
  }
  const bool ascii = kind == '2' || kind == '3';
  const int32_t channels = (kind == '3' || kind == '6') ? 3 : 1;
  const int32_t width = ReadNetpbmNumber(stream, name, "image width");
  const int32_t height = ReadNetpbmNumber(stream, name, "image height");
  const int32_t maxValue = ReadNetpbmNumber(stream, name, "maximum value");
  // Also refuses a width or height of 0, which the number reader lets through. From here on the
  // product of the sides and channels is known to fit 64 bits.
  if (ImageSampleCount(width, height, channels) < 0) {
    char message[100];
    std::snprintf(message, sizeof message, "unsupported image size %d x %d.", width, height);
    ImageError(name, message);
  }
  if (maxValue < 1 || maxValue > 65535) {
    char message[100];
    std::snprintf(message, sizeof message, "maximum value %d is not within 1 to 65535.", maxValue);
    ImageError(name, message);
  }
  // A header must not make the reader allocate more than the file can fill: every ASCII sample
  // takes a digit and a separator, every binary one its bytes.
  const int64_t samples = int64_t{width} * height * channels;
  // Lower bounds, not exact sizes. Binary data add 1 for the separator, still unread here: a 10 x
  // 10 RGB image with maximum value 255 needs 301 bytes, in ASCII at least 599.
  const int64_t needed = ascii ? 2 * samples - 1 : samples * (maxValue > 255 ? 2 : 1) + 1;
  const int64_t left = BytesLeft(stream);
  // A negative count means that the size is unknown, as with a pipe; a short stream is then
  // noticed only while the samples are read.
  if (left >= 0 && left < needed) ImageError(name, "the file ends inside the image data.");
  const int32_t bytes = maxValue > 255 ? 2 : 1;
  const int64_t rowSamples = int64_t{width} * channels;
  if (needs != nullptr) {
    // Has to come before CreateImage, so that an image over the limit is refused before its memory
    // is taken. The row buffer is counted for binary files only, as the ASCII reader has none.
    CheckImageNeeds(name, width, height, channels, maxValue, *needs,
                    ascii ? 0 : rowSamples * bytes);
  }
  CreateImage(image, width, height, channels, maxValue);
  if (ascii) {
    for (int64_t s = 0; s < samples; s++) {
      const int32_t sample = ReadNetpbmNumber(stream, name, "next sample");
      // Samples above the maximum would break what later steps take as given, such as the training
      // set's MaxValue taken from the image.
      if (sample > maxValue) ImageError(name, "a sample exceeds the maximum value.");
      image.Samples[s] = static_cast<uint16_t>(sample);
    }
    return;
  }
  // One white-space character separates the header from the raster.
  const int separator = std::getc(stream);
  if (separator != ' ' && separator != '\t' && separator != '\n' && separator != '\r') {
    ImageError(name, "no white space after the maximum value.");
  }
  unsigned char* row =
      allocatearray<unsigned char>(static_cast<std::size_t>(rowSamples * bytes), kModule, __LINE__);
  for (int32_t y = 0; y < height; y++) {
    const std::size_t wanted = static_cast<std::size_t>(rowSamples * bytes);
    if (std::fread(row, 1, wanted, stream) != wanted) {
      ImageError(name, "the file ends inside the image data.");
    }
    uint16_t* out = image.Samples + y * rowSamples;
    for (int64_t s = 0; s < rowSamples; s++) {
      // Two-byte samples have their high byte first: the bytes 1 and 2 give 1 * 256 + 2 = 258.
      out[s] = static_cast<uint16_t>(bytes == 2 ? (row[2 * s] << 8) | row[2 * s + 1] : row[s]);
      if (out[s] > maxValue) ImageError(name, "a sample exceeds the maximum value.");
    }
  }
  deallocate(row);
}

void WriteNetpbmImage(FILE* stream, const Image& image, int ascii) {
  // Any channel count other than 3 gets a grayscale header, so images with alpha must be kept out
  // beforehand, as CheckImageName does for WriteImage.
  const char kind = image.Channels == 3 ? (ascii ? '3' : '6') : (ascii ? '2' : '5');
  std::fprintf(stream, "P%c\n%d %d\n%d\n", kind, image.Width, image.Height, image.MaxValue);
  const int64_t samples = int64_t{image.Width} * image.Height * image.Channels;
  if (ascii) {
    // At most 70 characters per line, as the plain formats ask.
    int column = 0;
    for (int64_t s = 0; s < samples; s++) {
      char text[16];
      const int length = std::snprintf(text, sizeof text, "%d", image.Samples[s]);
      // The 1 is the blank before the number: at column 66 a "255" ends at exactly 70 and stays,
      // at column 67 it would reach 71 and starts a new line.
      if (column > 0 && column + 1 + length > 70) {
        std::fputc('\n', stream);
        column = 0;
      }
      if (column > 0) {
        std::fputc(' ', stream);
        column++;
      }
      std::fputs(text, stream);
      column += length;
    }
    std::fputc('\n', stream);
    return;
  }
  const bool wide = image.MaxValue > 255;
  for (int64_t s = 0; s < samples; s++) {
    // High byte first, and by the same test of MaxValue as in the reader, so that a written file
    // reads back with the same sample width.
    if (wide) std::fputc((image.Samples[s] >> 8) & 0xFF, stream);
    std::fputc(image.Samples[s] & 0xFF, stream);
  }
}

void ReadImage(FILE* stream, const char* name, Image& image, const ImageNeeds* needs) {
  // Looks at one byte and puts it back, since the readers expect the stream at its start. One
  // character is all that C guarantees can be pushed back, so the choice has to rest on this byte.
  // An empty stream falls through to the last error.
  const int first = std::getc(stream);
  if (first != EOF) std::ungetc(first, stream);
  if (first == 'P') {
    ReadNetpbmImage(stream, name, image, needs);
  } else if (first == 0x89) {
    if (!PngSupported()) ImageError(name, "PNG images need a build with libpng.");
    ReadPngImage(stream, name, image, needs);
  } else {
    ImageError(name, "not a PGM, PPM or PNG image.");
  }
}

// The smallest of the depths 1, 2, 4 and 8 bits that can number the colours: 5 colours need 4
// bits, 17 need 8. More than 256 also gives 8, so the caller has to keep the count within that.
int32_t PaletteBitDepth(int32_t colourCount) {
  if (colourCount <= 2) return 1;
  if (colourCount <= 4) return 2;
  if (colourCount <= 16) return 4;
  return 8;
}

void CheckImageName(const char* name, const Image& image) {
  // Tested before the extensions, so that the .pnm branch, which checks nothing itself, is not
  // reached with an alpha channel.
  if ((image.Channels == 2 || image.Channels == 4) && !EndsWith(name, ".png")) {
    ImageError(name, "an image with an alpha channel can only be written as PNG.");
  }
  if (EndsWith(name, ".pgm")) {
    if (image.Channels != 1) ImageError(name, "a colour image cannot be written as PGM.");
  } else if (EndsWith(name, ".ppm")) {
    if (image.Channels != 3) ImageError(name, "a grayscale image cannot be written as PPM.");
  } else if (EndsWith(name, ".pnm")) {
  } else if (EndsWith(name, ".png")) {
    if (!PngSupported()) ImageError(name, "PNG images need a build with libpng.");
    // Other maximum values are refused, not rescaled: an image read from a PGM with maximum 100
    // cannot be written as PNG.
    if (image.MaxValue != 255 && image.MaxValue != 65535) {
      char message[120];
      std::snprintf(message, sizeof message,
                    "PNG needs the maximum value 255 or 65535, the image has %d.", image.MaxValue);
      ImageError(name, message);
    }
  } else {
    ImageError(name, "unknown image type (use .pgm, .ppm, .pnm or .png).");
  }
}

void WriteImage(FILE* stream, const char* name, const Image& image, int ascii) {
  // The check comes first, so a name that does not suit the image ends the program before a byte
  // is written. The ascii choice has no effect on PNG.
  CheckImageName(name, image);
  if (EndsWith(name, ".png")) {
    WritePngImage(stream, name, image);
  } else {
    WriteNetpbmImage(stream, image, ascii);
  }
}

// The same rounding up as in ImageBlockLayout; block numbers made with one have to fit the other.
int32_t BlockColumns(const Image& image, int32_t blockWidth) {
  return (image.Width - 1) / blockWidth + 1;
}

int32_t BlockRows(const Image& image, int32_t blockHeight) {
  return (image.Height - 1) / blockHeight + 1;
}

// Writes Channels x blockWidth x blockHeight elements, pixel row by pixel row with the channels of
// a pixel together; the vector must have room for all of them even at the edge of the image.
void ExtractBlock(const Image& image, int32_t column, int32_t row, int32_t blockWidth,
                  int32_t blockHeight, int32_t* vector) {
  int32_t* out = vector;
  for (int32_t y = 0; y < blockHeight; y++) {
    const auto py =
        static_cast<int32_t>(std::min(int64_t{row} * blockHeight + y, int64_t{image.Height} - 1));
    for (int32_t x = 0; x < blockWidth; x++) {
      // Positions beyond the edge repeat the last pixel: with a width of 10 and blocks 4 wide,
      // column 2 takes the pixels 8, 9, 9, 9. The 64-bit product keeps a large block side from
      // overflowing before the minimum is taken.
      const auto px = static_cast<int32_t>(
          std::min(int64_t{column} * blockWidth + x, int64_t{image.Width} - 1));
      const uint16_t* pixel = ImagePixel(image, px, py);
      for (int32_t c = 0; c < image.Channels; c++) *out++ = pixel[c];
    }
  }
}

// The inverse of ExtractBlock, with the same order of elements. Elements for positions outside the
// image are skipped, but the input still moves past them; otherwise the following pixels would
// take the wrong values.
void PutBlock(Image& image, int32_t column, int32_t row, int32_t blockWidth, int32_t blockHeight,
              const int32_t* vector) {
  const int32_t* in = vector;
  for (int32_t y = 0; y < blockHeight; y++) {
    const int64_t py = int64_t{row} * blockHeight + y;
    for (int32_t x = 0; x < blockWidth; x++) {
      const int64_t px = int64_t{column} * blockWidth + x;
      if (px < image.Width && py < image.Height) {
        uint16_t* pixel = ImagePixel(image, static_cast<int32_t>(px), static_cast<int32_t>(py));
        for (int32_t c = 0; c < image.Channels; c++) {
          // Vector elements may lie outside the sample range, so they are brought to 0 to MaxValue
          // before the narrowing to 16 bits: 300 becomes 255 in an 8-bit image instead of wrapping
          // to another value.
          pixel[c] = static_cast<uint16_t>(std::clamp(in[c], 0, image.MaxValue));
        }
      }
      in += image.Channels;
    }
  }
}

// Both images must have the same width, height and channels, since only the size of the first is
// used.
double ImageMeanSquaredError(const Image& a, const Image& b) {
  const int64_t samples = int64_t{a.Width} * a.Height * a.Channels;
  int64_t sum = 0;
  for (int64_t s = 0; s < samples; s++) {
    const int64_t d = int64_t{a.Samples[s]} - b.Samples[s];
    // A squared difference is below 2^32, so the 64-bit sum stays exact for at least 2^31 samples.
    sum += d * d;
  }
  return static_cast<double>(sum) / static_cast<double>(samples);
}

double PeakSignalToNoiseRatio(double mse, int32_t peak) {
  // Equal images have no error to divide by and give infinity, which callers must be ready to
  // print or compare.
  if (mse == 0.0) return std::numeric_limits<double>::infinity();
  const double p = static_cast<double>(peak);
  // In decibels: with peak 255 an error of 650.25 gives 65025 / 650.25 = 100, so 20 dB.
  return 10.0 * std::log10(p * p / mse);
}

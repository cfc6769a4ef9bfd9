// Integers of 1 to 4 bytes, big-endian and little-endian, read and written byte by byte.
#include "fileint.h"

#include "interfc.h"

namespace {

// Reads bytes bytes, most significant first or least significant first.  Returns the count read;
// a short read prints its message.
int ReadBytes(FILE* file, int32_t* value, int bytes, bool bigEndian) {
  uint32_t result = 0;
  int count = 0;
  for (; count < bytes; ++count) {
    const int c = std::getc(file);
    if (c == EOF) {
      ErrorMessage("ERROR: unable to read from file.\n");
      break;
    }
    const uint32_t byte = static_cast<uint32_t>(c);
    result = bigEndian ? (result << 8) | byte : result | (byte << (8 * count));
  }
  *value = static_cast<int32_t>(result);
  return count;
}

}  // namespace

int ReadIntegerFromFile(FILE* file, int32_t* value, int bytes) {
  return ReadBytes(file, value, bytes, true);
}

int ReadLittleEndianIntegerFromFile(FILE* file, int32_t* value, int bytes) {
  return ReadBytes(file, value, bytes, false);
}

int WriteIntegerToFile(FILE* file, int32_t value, int bytes) {
  if (bytes < 4 && (value >> (8 * bytes)) > 0) {
    ErrorMessage("ERROR: Vector element value is too big (%d). Increase bytes/elem ratio.\n",
                 value);
    return 0;
  }
  const uint32_t pattern = static_cast<uint32_t>(value);
  for (int i = 0; i < bytes; ++i) {
    const int byte = static_cast<int>((pattern >> (8 * (bytes - 1 - i))) & 0xFF);
    if (std::putc(byte, file) == EOF) {
      ErrorMessage("ERROR: unable to write to file.");
      return i;
    }
  }
  return bytes;
}

// The bit stream: single bits and multi-bit values over a file.
#include "filebits.h"

#include <cassert>
#include <cstdint>

#include "interfc.h"

void InitializeBitStream(BitStream* stream, FILE* file) {
  stream->Stream = file;
  stream->BitCount = 0;
  stream->BitBuffer = 0;
}

int InputBit(BitStream* stream) {
  if (stream->BitCount == 0) {
    const int c = std::getc(stream->Stream);
    // BitCount stays 0 here, so every further call at the end of the file prints the message
    // again, once for each bit InputValue still asks for.
    if (c == EOF) {
      ErrorMessage("Unexpected EOF in input file.\n");
      return -1;
    }
    stream->BitBuffer = c;
    stream->BitCount = 8;
  }
  // The next bit is at bit 7: from 0xA0 this takes 1 and leaves 0x40 with 7 bits pending.
  const int bit = (stream->BitBuffer >> 7) & 1;
  stream->BitBuffer = (stream->BitBuffer << 1) & 0xFF;
  --stream->BitCount;
  return bit;
}

void OutputBit(BitStream* stream, int bit) {
  assert(bit == 0 || bit == 1);
  // Seven later doublings move a byte's first bit up to bit 7, where InputBit looks first.
  stream->BitBuffer = stream->BitBuffer * 2 + bit;
  if (++stream->BitCount == 8) {
    std::putc(stream->BitBuffer, stream->Stream);
    stream->BitCount = 0;
    stream->BitBuffer = 0;
  }
}

void FlushInput(BitStream* stream) {
  // The stale BitBuffer doesn't matter, since InputBit refills it when the count is 0.
  stream->BitCount = 0;
}

// Ends because OutputBit resets BitCount to 0 at the eighth bit.
void FlushOutput(BitStream* stream) {
  while (stream->BitCount != 0) OutputBit(stream, 0);
}

int InputValue(BitStream* stream, int bits) {
  uint32_t value = 0;
  for (int k = 0; k < bits; ++k) {
    const int bit = InputBit(stream);
    if (bit != 0) value |= uint32_t{1} << k;  // the -1 at the end of the file counts as a 1
  }
  return static_cast<int>(value);
}

void OutputValue(BitStream* stream, int value, int bits) {
  // Value 6 in 3 bits goes out as 0, 1, 1, which InputValue reads back as 2 + 4.
  for (int k = 0; k < bits; ++k) {
    OutputBit(stream, value & 1);
    value >>= 1;
  }
}

// A bit stream over a file: bits most significant first within each byte, values least
// significant bit first.
//
// Main invariant: BitCount bits of the current byte (held in BitBuffer) are pending; output is
// written a whole byte at a time, so FlushOutput must end a written stream.
#pragma once

#include <cstdio>

struct BitStream {
  FILE* Stream;   // not owned: the caller opens and closes it
  int BitCount;   // bits pending in BitBuffer (0 to 7 between calls)
  int BitBuffer;  // input: the unread bits of the current byte, at the top; output: bits so far
};

// Starts a bit stream over an open file, with no bits pending.
void InitializeBitStream(BitStream* stream, FILE* file);

// The next bit (0 or 1).  At the end of the file prints "Unexpected EOF in input file.\n" and
// returns -1 (the program goes on).
int InputBit(BitStream* stream);

// Appends a bit (0 or 1); each completed byte is written to the file.
void OutputBit(BitStream* stream, int bit);

// Drops the pending bits of the current input byte: the next bit starts a new byte.
void FlushInput(BitStream* stream);

// Completes the current output byte with 0 bits and writes it (nothing when none is pending).
void FlushOutput(BitStream* stream);

// A value of bits bits (at most 32), least significant bit first; a -1 bit at the end of the file
// counts as a 1.
int InputValue(BitStream* stream, int bits);

// Writes the bits lowest bits of value, least significant first.
void OutputValue(BitStream* stream, int value, int bits);

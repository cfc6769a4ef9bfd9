// Integers of 1 to 4 bytes in a file, in either byte order.
//
// Main invariant: a value is the unsigned pattern of its bytes (4 bytes: the full 32-bit pattern);
// these routines report a failure with a message and a count and never stop the program.
#pragma once

#include <cstdint>
#include <cstdio>

// Reads a big-endian unsigned integer of 1 to 4 bytes (4 bytes: the full 32-bit pattern).  Returns
// the number of bytes read; on a short read prints "ERROR: unable to read from file.\n".
int ReadIntegerFromFile(FILE* file, int32_t* value, int bytes);
// The same, least significant byte first (the old-layout codebook files).
int ReadLittleEndianIntegerFromFile(FILE* file, int32_t* value, int bytes);

// Writes the value big-endian in 1 to 4 bytes.  A value that does not fit 1 to 3 bytes unsigned
// prints "ERROR: Vector element value is too big (%d). Increase bytes/elem ratio.\n" and writes
// nothing (returns 0).  A failed byte write prints "ERROR: unable to write to file." and returns
// the bytes written so far.
int WriteIntegerToFile(FILE* file, int32_t value, int bytes);

// Binary vector files of machine-learning data: NumPy's .npy and the TEXMEX files .fvecs, .bvecs
// and .ivecs, read into a table of vectors and written from one.
//
// .npy (format versions 1 to 3): a 2-D array (rows: vectors; a 1-D array is one element per
// vector) of a boolean, integer or floating-point dtype of either byte order, in C or Fortran
// order.  .fvecs, .bvecs, .ivecs: each record an int32 dimension (little-endian) and that many
// float32, uint8 or int32 elements; every record has the dimension of the first.  A file whose
// header is bad, that ends inside a record or has bytes after its data, or whose records differ in
// dimension, stops the program with one message that names the file (nothing is written).
#pragma once

#include <cstdint>
#include <cstdio>

#include "gridscale.h"
#include "textdata.h"

// The kinds of vector files, chosen by the extension of the name (letters in either case).
enum class VectorFileKind { kText, kNpy, kFvecs, kBvecs, kIvecs };

// The kind that the name's extension names (".npy", ".fvecs", ".bvecs", ".ivecs"), else kText.
VectorFileKind VectorFileKindOf(const char* name);

// The name of the kind in messages (".npy" and so on; "text" for kText).
const char* VectorFileKindName(VectorFileKind kind);

// Vectors read from a binary vector file: integers, or reals when the file holds floating-point
// values (or integers beyond 32 bits); the other table is empty.  Every frequency is 1.
struct VectorFileData {
  bool Real;
  VectorTable Integers;
  RealTable Reals;
  const char* ElementType;  // what the file holds, for messages ("float32", "uint8", ...)
};

// Reads a binary vector file of the given kind (not kText) from the stream; name is for messages.
// Integer elements that fit 32 bits go into Integers, everything else into Reals (asReals puts
// every file there).  A table of no vectors stops the program with "ERROR: %s holds no
// vectors.\n".
void ReadVectorFile(FILE* stream, const char* name, VectorFileKind kind, bool asReals,
                    VectorFileData& data);

// Frees both tables.
void FreeVectorFileData(VectorFileData& data);

// Writes count vectors of the dimension as a .npy file (float64 when values is real, else int32,
// little-endian, C order, version 1.0) or a .fvecs file (float32); one of reals and integers is
// null.  .fvecs keeps the nearest float32 of each value.
void WriteVectorFile(FILE* stream, VectorFileKind kind, const double* reals,
                     const int32_t* integers, int32_t count, int32_t dimension);

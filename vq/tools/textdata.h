// Vectors as text: the reader that turns text or CSV files (one vector per line) into a table of
// integer vectors (or of real ones), the merging of identical vectors, and the writer of the same
// text form.
//
// Text form read: integers separated by blanks, tabs, commas or semicolons; a '#' starts a comment
// that runs to the end of the line; blank lines are skipped; the first line that holds anything
// may be a header, recognised by none of its fields being a number, and is then skipped.  Runs of
// blanks and tabs count as one separator; a comma or semicolon always ends a field, so two of them
// in a row (or one at the end of a line) leave an empty field, which is an error.  Every line must
// have as many values as the first.  Every failure names the file and the line and ends the
// program with status -1.
#pragma once

#include <cstdint>
#include <cstdio>

#include "gridscale.h"

// Vectors read from text, with integer elements.
using VectorTable = VectorRows<int32_t>;

// Options of the text reader.
struct TextReadOptions {
  int FreqColumn;  // 1: the last value of every line is the vector's frequency (0 or more)
};

// Reads every vector of the stream into an empty table; name is used in messages only.
void ReadVectorText(FILE* stream, const char* name, const TextReadOptions& options,
                    VectorTable& table);

// Reads every vector of the stream into an empty real table, as ReadVectorText reads integers,
// with the elements any finite numbers of the C locale's form ("-1.5", "2e-3", "7"); NaN and
// infinity are refused.  A frequency column still holds integers.
void ReadRealVectorText(FILE* stream, const char* name, const TextReadOptions& options,
                        RealTable& table);

// Replaces every group of identical vectors by its first occurrence, whose frequency becomes the
// sum of the group's frequencies; the vectors keep the order of their first occurrences.
void MergeIdenticalVectors(VectorTable& table);

// Sum of the frequencies; ends the program when it does not fit a 32-bit total.
int32_t TableTotalFreq(const VectorTable& table, const char* name);

// Smallest and largest element of the table (both 0 for an empty table).
void TableValueRange(const VectorTable& table, int32_t* minValue, int32_t* maxValue);

// Fewest bytes per element with which the file format stores every value of the range: 1 to 3
// bytes hold 0 .. 2^(8n) - 1, four bytes any 32-bit value (negative ones included).
int32_t BytesPerElementForRange(int32_t minValue, int32_t maxValue);

// Writes one line of real elements (each the shortest text that reads back as the same double)
// separated by the separator, and the frequency last when freq is not null.
void WriteRealVectorLine(FILE* stream, const double* vector, int32_t dimension, const int32_t* freq,
                         char separator);

// Writes one line per vector: its elements separated by single blanks and, when freq is not null,
// the frequency as the last column.
void WriteVectorLine(FILE* stream, const int32_t* vector, int32_t dimension, const int32_t* freq);

// The same with another separator in place of the blank (',' for CSV files).
void WriteSeparatedVectorLine(FILE* stream, const int32_t* vector, int32_t dimension,
                              const int32_t* freq, char separator);

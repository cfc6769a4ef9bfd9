#include "textdata.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <limits>

#include "interfc.h"
#include "memctrl.h"

namespace {

constexpr const char* kModule = "textdata";

// A line of text in a buffer that grows as needed.
struct LineBuffer {
  // Owned by the buffer; null until the first GrowLine.
  char* Text;
  int64_t Length;
  int64_t Capacity;
};

// Capacity goes 256, 512, 1024 and so on. The copy is skipped at Length 0, when Text may still be
// null.
void GrowLine(LineBuffer& line) {
  const int64_t capacity = line.Capacity == 0 ? 256 : line.Capacity * 2;
  char* text = allocatearray<char>(static_cast<std::size_t>(capacity), kModule, __LINE__);
  if (line.Length > 0) std::memcpy(text, line.Text, static_cast<std::size_t>(line.Length));
  deallocate(line.Text);
  line.Text = text;
  line.Capacity = capacity;
}

// Reads the next line without its line feed; returns 0 at the end of the stream, -1 for a line
// that holds a zero byte (so the rest of the line cannot be lost unseen).
int ReadLine(FILE* stream, LineBuffer& line) {
  line.Length = 0;
  int c = std::getc(stream);
  // Only an end met before any character counts as the end of the stream, so a last line without a
  // line feed is still returned.
  if (c == EOF) return 0;
  int result = 1;
  while (c != EOF && c != '\n') {
    if (c == '\0') result = -1;
    if (line.Length + 1 >= line.Capacity) GrowLine(line);
    line.Text[line.Length++] = static_cast<char>(c);
    c = std::getc(stream);
  }
  // An empty first line does not enter the loop, so this is where it gets a buffer for its
  // terminator.
  if (line.Length + 1 >= line.Capacity) GrowLine(line);
  line.Text[line.Length] = '\0';
  return result;
}

// The carriage return counts as a blank, so lines ending in CR LF split like those ending in LF.
bool IsBlank(char c) {
  return c == ' ' || c == '\t' || c == '\r' || c == '\v' || c == '\f';
}
bool IsComma(char c) {
  return c == ',' || c == ';';
}

// The fields of one line, as pieces of the line's text.
struct FieldList {
  int32_t Count;
  int32_t Capacity;
  // Pointers into the line's text, which is not copied: they hold only until the next ReadLine. A
  // field has no terminator of its own, so its Length is needed.
  const char** Start;
  int32_t* Length;
};

// The two arrays grow together and are kept from line to line, since SplitFields resets only
// Count.
void AddField(FieldList& fields, const char* start, int32_t length) {
  if (fields.Count == fields.Capacity) {
    const int32_t capacity = fields.Capacity == 0 ? 64 : fields.Capacity * 2;
    const char** starts = allocatearray<const char*>(capacity, kModule, __LINE__);
    int32_t* lengths = allocatearray<int32_t>(capacity, kModule, __LINE__);
    for (int32_t i = 0; i < fields.Count; i++) {
      starts[i] = fields.Start[i];
      lengths[i] = fields.Length[i];
    }
    deallocate(fields.Start);
    deallocate(fields.Length);
    fields.Start = starts;
    fields.Length = lengths;
    fields.Capacity = capacity;
  }
  fields.Start[fields.Count] = start;
  fields.Length[fields.Count] = length;
  fields.Count++;
}

// Prints the message for a line of the file and ends the program.
[[noreturn]] void LineError(const char* name, int64_t lineNumber, const char* what) {
  FatalError("ERROR: %s, line %lld: %s\n", name, static_cast<long long>(lineNumber), what);
}

// Splits a line (comment already cut off) into fields.  Returns 0 for an empty field.
int SplitFields(const char* text, FieldList& fields) {
  // Fields are separated by blanks or by one comma or semicolon, with or without blanks around it:
  // "1, 2;3 4" gives four fields, while "1,,2", ",1" and "1," return 0. A line of blanks returns 1
  // with Count 0, which the caller skips.
  fields.Count = 0;
  const char* p = text;
  while (IsBlank(*p)) p++;
  if (*p == '\0') return 1;
  for (;;) {
    const char* start = p;
    while (*p != '\0' && !IsBlank(*p) && !IsComma(*p)) p++;
    if (p == start) return 0;  // a comma or semicolon with nothing before it
    AddField(fields, start, static_cast<int32_t>(p - start));
    while (IsBlank(*p)) p++;
    if (*p == '\0') return 1;
    if (IsComma(*p)) {
      p++;
      while (IsBlank(*p)) p++;
      if (*p == '\0') return 0;  // nothing after the last comma
    }
  }
}

// Parses an optional sign and decimal digits, the whole field; returns 0 if the field is not such
// an integer, -1 if it is one but lies outside the 32-bit range, 1 on success.
int ParseInteger(const char* start, int32_t length, int32_t* value) {
  int32_t i = 0;
  bool negative = false;
  if (i < length && (start[i] == '+' || start[i] == '-')) {
    negative = start[i] == '-';
    i++;
  }
  if (i == length) return 0;
  int64_t magnitude = 0;
  bool tooLarge = false;
  for (; i < length; i++) {
    if (start[i] < '0' || start[i] > '9') return 0;
    // Once too large, the number stops growing, which keeps magnitude far from overflow, but the
    // digits are still checked: 99999999999x gives 0 (not an integer) and not -1.
    if (!tooLarge) {
      magnitude = magnitude * 10 + (start[i] - '0');
      // The bound is 2^31 itself, not 2^31 - 1, so that -2147483648 gets through; +2147483648 is
      // refused by the check after the loop.
      if (magnitude > int64_t{1} << 31) tooLarge = true;
    }
  }
  const int64_t signedValue = negative ? -magnitude : magnitude;
  if (tooLarge || signedValue > std::numeric_limits<int32_t>::max() ||
      signedValue < std::numeric_limits<int32_t>::min()) {
    return -1;
  }
  *value = static_cast<int32_t>(signedValue);
  return 1;
}

// Room for one more vector in a table of integer or real elements (the table doubles); ends the
// program beyond 2^31 - 1 vectors.
template <typename Element>
void GrowTable(VectorRows<Element>& table) {
  if (table.Capacity == std::numeric_limits<int32_t>::max()) {
    FatalError("ERROR: too many vectors (more than %d).\n", table.Capacity);
  }
  const int64_t wanted = table.Capacity == 0 ? 1024 : int64_t{table.Capacity} * 2;
  const int32_t capacity =
      static_cast<int32_t>(std::min<int64_t>(wanted, std::numeric_limits<int32_t>::max()));
  Element* values = allocatearray<Element>(
      static_cast<std::size_t>(capacity) * static_cast<std::size_t>(table.Dimension), kModule,
      __LINE__);
  int32_t* freq = allocatearray<int32_t>(static_cast<std::size_t>(capacity), kModule, __LINE__);
  if (table.Count > 0) {
    std::memcpy(values, table.Values,
                sizeof(Element) * static_cast<std::size_t>(table.Count) *
                    static_cast<std::size_t>(table.Dimension));
    std::memcpy(freq, table.Freq, sizeof(int32_t) * static_cast<std::size_t>(table.Count));
  }
  deallocate(table.Values);
  deallocate(table.Freq);
  table.Values = values;
  table.Freq = freq;
  table.Capacity = capacity;
}

// Quotes a field for a message, cut to a readable length.
void DescribeField(const char* start, int32_t length, char* out, std::size_t size) {
  // 40 characters with the quotes, the dots and the terminator take 46 bytes, which fits the 64 of
  // the caller's buffer.
  constexpr int32_t kShown = 40;
  std::snprintf(out, size, "\"%.*s%s\"", std::min(length, kShown), start,
                length > kShown ? "..." : "");
}

}  // namespace

namespace {

// Parses a real number, the whole field; returns 0 if the field is not one, -1 for NaN or
// infinity, 1 on success.  (The line's text ends after the field at a separator or its end, where
// strtod stops.)
int ParseReal(const char* start, int32_t length, double* value) {
  if (length == 0) return 0;
  char* end = nullptr;
  const double x = std::strtod(start, &end);
  if (end != start + length) return 0;
  if (!std::isfinite(x)) return -1;
  *value = x;
  return 1;
}

// True when no field of the line is a number: a first line like that is a header.
bool HasNoNumber(const FieldList& fields, bool reals) {
  for (int32_t f = 0; f < fields.Count; f++) {
    int32_t ignored;
    double ignoredReal;
    if (ParseInteger(fields.Start[f], fields.Length[f], &ignored) != 0) return false;
    if (reals && ParseReal(fields.Start[f], fields.Length[f], &ignoredReal) != 0) return false;
  }
  return true;
}

// The room in the table for the vector of a line of fields: the first vector line fixes the number
// of fields of every line (fieldsPerLine) and the dimension, and the table grows when full.
template <typename Table>
auto* NextVector(const char* name, int64_t lineNumber, const FieldList& fields,
                 const TextReadOptions& options, int32_t& fieldsPerLine, Table& table) {
  if (table.Dimension == 0) {
    if (options.FreqColumn && fields.Count < 2) {
      LineError(name, lineNumber, "a vector and its frequency need at least 2 values.");
    }
    fieldsPerLine = fields.Count;
    table.Dimension = options.FreqColumn ? fields.Count - 1 : fields.Count;
  } else if (fields.Count != fieldsPerLine) {
    char message[160];
    std::snprintf(message, sizeof message, "%d values where the first vector line has %d.",
                  fields.Count, fieldsPerLine);
    LineError(name, lineNumber, message);
  }
  if (table.Count == table.Capacity) GrowTable(table);
  return table.Values + static_cast<int64_t>(table.Count) * table.Dimension;
}

// Appends the vector (and its frequency) of a line of fields to the table.
void StoreVectorLine(const char* name, int64_t lineNumber, const FieldList& fields,
                     const TextReadOptions& options, int32_t& fieldsPerLine, VectorTable& table) {
  char message[160];
  char quoted[64];
  int32_t* vector = NextVector(name, lineNumber, fields, options, fieldsPerLine, table);
  for (int32_t f = 0; f < fields.Count; f++) {
    int32_t value = 0;
    const int parsed = ParseInteger(fields.Start[f], fields.Length[f], &value);
    if (parsed <= 0) {
      DescribeField(fields.Start[f], fields.Length[f], quoted, sizeof quoted);
      double real = 0.0;
      const bool isReal =
          f < table.Dimension && ParseReal(fields.Start[f], fields.Length[f], &real) != 0;
      std::snprintf(message, sizeof message,
                    parsed == 0 && isReal ? "%s is not an integer: import floating-point values "
                                            "with --scale auto (or --scale N)."
                    : parsed == 0         ? "%s is not an integer."
                                          : "%s is outside the 32-bit integer range.",
                    quoted);
      LineError(name, lineNumber, message);
    }
    if (f < table.Dimension) {
      vector[f] = value;
    } else {
      if (value < 0) {
        std::snprintf(message, sizeof message, "negative frequency %d.", value);
        LineError(name, lineNumber, message);
      }
      table.Freq[table.Count] = value;
    }
  }
  if (!options.FreqColumn) table.Freq[table.Count] = 1;
  table.Count++;
}

// StoreVectorLine for a real table.
void StoreRealLine(const char* name, int64_t lineNumber, const FieldList& fields,
                   const TextReadOptions& options, int32_t& fieldsPerLine, RealTable& table) {
  char message[160];
  char quoted[64];
  double* vector = NextVector(name, lineNumber, fields, options, fieldsPerLine, table);
  for (int32_t f = 0; f < fields.Count; f++) {
    DescribeField(fields.Start[f], fields.Length[f], quoted, sizeof quoted);
    if (f < table.Dimension) {
      const int parsed = ParseReal(fields.Start[f], fields.Length[f], &vector[f]);
      if (parsed <= 0) {
        std::snprintf(message, sizeof message,
                      parsed == 0 ? "%s is not a number." : "%s is not a finite number.", quoted);
        LineError(name, lineNumber, message);
      }
      continue;
    }
    int32_t value = 0;
    const int parsed = ParseInteger(fields.Start[f], fields.Length[f], &value);
    if (parsed <= 0 || value < 0) {
      std::snprintf(message, sizeof message,
                    "%s is not a frequency (an integer from 0 to 2147483647).", quoted);
      LineError(name, lineNumber, message);
    }
    table.Freq[table.Count] = value;
  }
  if (!options.FreqColumn) table.Freq[table.Count] = 1;
  table.Count++;
}

// Reads every line of the stream, handing each vector line to store; reals: a header line is one
// without any real number either.
template <typename Table>
void ReadTextLines(FILE* stream, const char* name, const TextReadOptions& options, bool reals,
                   void (*store)(const char*, int64_t, const FieldList&, const TextReadOptions&,
                                 int32_t&, Table&),
                   Table& table) {
  LineBuffer line = {nullptr, 0, 0};
  FieldList fields = {0, 0, nullptr, nullptr};
  int64_t lineNumber = 0;
  bool seenContent = false;
  int32_t fieldsPerLine = 0;
  for (int status = ReadLine(stream, line); status != 0; status = ReadLine(stream, line)) {
    lineNumber++;
    if (status < 0) LineError(name, lineNumber, "a zero byte: this is not a text file.");
    char* comment = std::strchr(line.Text, '#');
    if (comment != nullptr) *comment = '\0';
    if (!SplitFields(line.Text, fields)) LineError(name, lineNumber, "empty field.");
    if (fields.Count == 0) continue;
    // A first line without any number is a header.
    if (!seenContent) {
      seenContent = true;
      if (HasNoNumber(fields, reals)) continue;
    }
    store(name, lineNumber, fields, options, fieldsPerLine, table);
  }
  if (std::ferror(stream)) {
    FatalError("ERROR: unable to read from file %s.\n", name);
  }
  deallocate(line.Text);
  deallocate(fields.Start);
  deallocate(fields.Length);
  if (table.Count == 0) {
    FatalError("ERROR: %s holds no vectors.\n", name);
  }
}

}  // namespace

void ReadVectorText(FILE* stream, const char* name, const TextReadOptions& options,
                    VectorTable& table) {
  ReadTextLines(stream, name, options, false, StoreVectorLine, table);
}

void ReadRealVectorText(FILE* stream, const char* name, const TextReadOptions& options,
                        RealTable& table) {
  ReadTextLines(stream, name, options, true, StoreRealLine, table);
}

// Works in place and keeps the order of first occurrences. For vectors A, B, A with frequencies 1,
// 2, 3, where A sorts before B, order is 0, 2, 1, head becomes 0, 1, 0 and sum 4, 2, 0, which
// leaves A with 4 and B with 2.
void MergeIdenticalVectors(VectorTable& table) {
  const int32_t count = table.Count;
  const int32_t dimension = table.Dimension;
  if (count < 2) return;
  // Sort the indices by vector, equal vectors by index, so that every group starts with its first
  // occurrence.
  int32_t* order = allocatearray<int32_t>(static_cast<std::size_t>(count), kModule, __LINE__);
  for (int32_t i = 0; i < count; i++) order[i] = i;
  const int32_t* values = table.Values;
  auto vectorOf = [values, dimension](int32_t i) {
    return values + static_cast<int64_t>(i) * dimension;
  };
  std::sort(order, order + count, [&](int32_t a, int32_t b) {
    const int32_t* va = vectorOf(a);
    const int32_t* vb = vectorOf(b);
    for (int32_t k = 0; k < dimension; k++) {
      if (va[k] != vb[k]) return va[k] < vb[k];
    }
    return a < b;
  });
  // For every vector, the first occurrence of its group; groups sum their frequencies there.
  int32_t* head = allocatearray<int32_t>(static_cast<std::size_t>(count), kModule, __LINE__);
  // 64 bits, because a group's sum can pass the 32-bit range before it is checked.
  int64_t* sum = allocatearray<int64_t>(static_cast<std::size_t>(count), kModule, __LINE__);
  for (int32_t i = 0; i < count; i++) sum[i] = 0;
  int32_t groupHead = order[0];
  for (int32_t s = 0; s < count; s++) {
    const int32_t i = order[s];
    if (s > 0 && std::memcmp(vectorOf(i), vectorOf(order[s - 1]),
                             sizeof(int32_t) * static_cast<std::size_t>(dimension)) != 0) {
      groupHead = i;
    }
    head[i] = groupHead;
    sum[groupHead] += table.Freq[i];
  }
  int32_t kept = 0;
  // kept does not exceed i, so a move overwrites only rows already dealt with. Freq can be
  // overwritten too, since the sums were complete before this loop.
  for (int32_t i = 0; i < count; i++) {
    if (head[i] != i) continue;
    if (sum[i] > std::numeric_limits<int32_t>::max()) {
      FatalError("ERROR: a merged vector occurs %lld times, more than %d.\n",
                 static_cast<long long>(sum[i]), std::numeric_limits<int32_t>::max());
    }
    if (kept != i) {
      std::memmove(table.Values + static_cast<int64_t>(kept) * dimension, vectorOf(i),
                   sizeof(int32_t) * static_cast<std::size_t>(dimension));
    }
    table.Freq[kept] = static_cast<int32_t>(sum[i]);
    kept++;
  }
  table.Count = kept;
  deallocate(order);
  deallocate(head);
  deallocate(sum);
}

// Adds in 64 bits and checks at the end, so the cast to 32 bits cannot lose anything.
int32_t TableTotalFreq(const VectorTable& table, const char* name) {
  int64_t total = 0;
  for (int32_t i = 0; i < table.Count; i++) total += table.Freq[i];
  if (total > std::numeric_limits<int32_t>::max()) {
    FatalError("ERROR: %s: the total frequency %lld is more than %d.\n", name,
               static_cast<long long>(total), std::numeric_limits<int32_t>::max());
  }
  return static_cast<int32_t>(total);
}

void TableValueRange(const VectorTable& table, int32_t* minValue, int32_t* maxValue) {
  const int64_t elements = static_cast<int64_t>(table.Count) * table.Dimension;
  if (elements == 0) {
    *minValue = *maxValue = 0;
    return;
  }
  int32_t lo = table.Values[0];
  int32_t hi = table.Values[0];
  for (int64_t k = 1; k < elements; k++) {
    lo = std::min(lo, table.Values[k]);
    hi = std::max(hi, table.Values[k]);
  }
  *minValue = lo;
  *maxValue = hi;
}

// A negative minimum takes the full 4 bytes; otherwise the largest value decides: 255 gives 1, 256
// gives 2, 65536 gives 3 and 16777216 gives 4.
int32_t BytesPerElementForRange(int32_t minValue, int32_t maxValue) {
  if (minValue < 0) return 4;
  if (maxValue <= 0xFF) return 1;
  if (maxValue <= 0xFFFF) return 2;
  if (maxValue <= 0xFFFFFF) return 3;
  return 4;
}

void WriteVectorLine(FILE* stream, const int32_t* vector, int32_t dimension, const int32_t* freq) {
  WriteSeparatedVectorLine(stream, vector, dimension, freq, ' ');
}

// A separator goes before each number but the first, so none trails. A null freq leaves the
// frequency out. With a blank, comma or semicolon as separator, ReadVectorText splits the line
// into the same numbers again.
void WriteSeparatedVectorLine(FILE* stream, const int32_t* vector, int32_t dimension,
                              const int32_t* freq, char separator) {
  for (int32_t k = 0; k < dimension; k++) {
    if (k > 0) std::fputc(separator, stream);
    std::fprintf(stream, "%d", vector[k]);
  }
  if (freq != nullptr) {
    if (dimension > 0) std::fputc(separator, stream);
    std::fprintf(stream, "%d", *freq);
  }
  std::fputc('\n', stream);
}

void WriteRealVectorLine(FILE* stream, const double* vector, int32_t dimension, const int32_t* freq,
                         char separator) {
  char text[32];
  for (int32_t k = 0; k < dimension; k++) {
    if (k > 0) std::fputc(separator, stream);
    const std::to_chars_result written = std::to_chars(text, text + sizeof text, vector[k]);
    std::fwrite(text, 1, static_cast<std::size_t>(written.ptr - text), stream);
  }
  if (freq != nullptr) {
    if (dimension > 0) std::fputc(separator, stream);
    std::fprintf(stream, "%d", *freq);
  }
  std::fputc('\n', stream);
}

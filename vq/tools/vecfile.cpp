// The binary vector files: .npy and the TEXMEX .fvecs, .bvecs and .ivecs (see vecfile.h).
#include "vecfile.h"

#include <cctype>
#include <cmath>
#include <cstring>
#include <limits>
#include <string>

#include "interfc.h"
#include "memctrl.h"

namespace {

// Turns binary vector files into a table of vectors in memory, and writes such a table back as
// .npy or .fvecs. ReadVectorFile empties both tables and hands the stream to ReadNpy or ReadVecs,
// which compare the bytes left in the file with what its header or first record promises before
// PrepareTables allocates the tables. Elements of both formats pass through ElementValue as
// doubles, so type and byte order are settled in one place. Input that fails a check ends the
// program through FatalError, so the readers return no status. Words are built and split by
// shifts, which keeps the result independent of the machine's byte order.
constexpr const char* kModule = "vecfile";

// Only the name is lowered before the comparison, so the extension must be given in lower case.
// "A.NPY" matches ".npy", and so does a name that is nothing but the extension.
bool EndsWith(const char* name, const char* extension) {
  const std::size_t n = std::strlen(name);
  const std::size_t e = std::strlen(extension);
  if (n < e) return false;
  for (std::size_t i = 0; i < e; ++i) {
    if (std::tolower(static_cast<unsigned char>(name[n - e + i])) != extension[i]) return false;
  }
  return true;
}

// The bytes from the current position to the end of the stream (-1 when it cannot seek).
int64_t BytesLeft(FILE* stream) {
  // The position is put back at the end, so a caller can measure in the middle of reading: ReadNpy
  // does so after the header, ReadVecs before the first byte.
  const long here = std::ftell(stream);
  if (here < 0 || std::fseek(stream, 0, SEEK_END) != 0) return -1;
  const long end = std::ftell(stream);
  if (end < 0 || std::fseek(stream, here, SEEK_SET) != 0) return -1;
  return end - here;
}

// Reads exactly size bytes, or stops with the message of a truncated file.
void ReadExactly(FILE* stream, const char* name, void* buffer, std::size_t size, const char* what) {
  // A short count can mean a failed read or the end of the file, and only ferror tells them apart.
  // A size of 0 passes, since fread then returns 0 as well.
  if (std::fread(buffer, 1, size, stream) != size) {
    if (std::ferror(stream)) FatalError("ERROR: unable to read from file %s.\n", name);
    FatalError("ERROR: %s: the file ends inside %s.\n", name, what);
  }
}

// Each byte is widened to uint32_t before its shift: as a plain int, a top byte of 0x80 or more
// shifted by 24 would leave the range of int. The bytes 80 00 00 00 (hex) give 128.
uint32_t LittleEndian32(const unsigned char* b) {
  return uint32_t{b[0]} | uint32_t{b[1]} << 8 | uint32_t{b[2]} << 16 | uint32_t{b[3]} << 24;
}

// An element type of a .npy file: its kind ('b', 'i', 'u', 'f'), bytes and byte order.
struct ElementType {
  char Kind;
  // ElementValue copies this many bytes into a buffer of 8, so it must be 1, 2, 4 or 8.
  int32_t Size;
  bool BigEndian;
  const char* Name;
};

// The value of element bytes as a double (exact for every integer up to 2^53 and every float).
double ElementValue(const unsigned char* bytes, const ElementType& type) {
  unsigned char b[8];
  // After this loop b[0] is the lowest byte for both byte orders, so the code below needs to know
  // only one of them.
  for (int32_t i = 0; i < type.Size; ++i) b[i] = bytes[type.BigEndian ? type.Size - 1 - i : i];
  uint64_t bits = 0;
  for (int32_t i = type.Size - 1; i >= 0; --i) bits = bits << 8 | b[i];
  switch (type.Kind) {
    case 'b':
      return bits != 0 ? 1.0 : 0.0;
    case 'u':
      return static_cast<double>(bits);
    case 'i': {
      // Moves the sign bit of the element up to bit 63, and the arithmetic shift back copies it
      // downwards. For an int8 of 0xFE the shift is 56 and the result is -2, not 254.
      const int shift = 64 - 8 * type.Size;
      return static_cast<double>(static_cast<int64_t>(bits << shift) >> shift);
    }
    default:
      break;
  }
  if (type.Size == 8) {
    double x;
    // The bit pattern is copied rather than cast: a cast would convert the integer's value, and
    // reading it through a pointer of another type is undefined.
    std::memcpy(&x, &bits, 8);
    return x;
  }
  if (type.Size == 4) {
    const auto word = static_cast<uint32_t>(bits);
    float x;
    std::memcpy(&x, &word, 4);
    return x;
  }
  // float16: sign, 5 exponent bits, 10 fraction bits.
  const int sign = (bits >> 15) & 1;
  const int exponent = (bits >> 10) & 0x1F;
  const int fraction = bits & 0x3FF;
  // Exponent 0 holds zero and the subnormals, which have no implied leading bit; 31 holds infinity
  // and NaN. Otherwise 1024 adds the implied bit, and 25 is the bias 15 plus the 10 fraction bits.
  // 0x3C00 has exponent 15 and fraction 0, so it gives 1024 * 2^-10 = 1.
  double x = exponent == 0    ? std::ldexp(fraction, -24)
             : exponent == 31 ? (fraction == 0 ? std::numeric_limits<double>::infinity()
                                               : std::numeric_limits<double>::quiet_NaN())
                              : std::ldexp(fraction + 1024, exponent - 25);
  return sign ? -x : x;
}

// The text of the value of key in a .npy header dictionary, up to the next comma outside
// brackets (or the closing brace); empty when the key is missing.
std::string HeaderValue(const std::string& header, const char* key) {
  // The key is searched with its quotes, single ones first, so that a longer word containing it
  // does not match.
  const std::string quoted[2] = {std::string("'") + key + "'", std::string("\"") + key + "\""};
  std::size_t at = std::string::npos;
  for (const std::string& q : quoted) {
    at = header.find(q);
    if (at != std::string::npos) {
      at += q.size();
      break;
    }
  }
  if (at == std::string::npos) return "";
  at = header.find(':', at);
  if (at == std::string::npos) return "";
  // The depth keeps the comma inside a shape from ending the value: from "'shape': (3, 4), }" the
  // result is "(3, 4)", not "(3".
  int depth = 0;
  std::size_t end = at + 1;
  for (; end < header.size(); ++end) {
    const char c = header[end];
    if (c == '(' || c == '[') ++depth;
    if (c == ')' || c == ']') --depth;
    if ((c == ',' && depth == 0) || (c == '}' && depth == 0)) break;
  }
  std::string value = header.substr(at + 1, end - at - 1);
  while (!value.empty() && std::isspace(static_cast<unsigned char>(value.front())))
    value.erase(0, 1);
  while (!value.empty() && std::isspace(static_cast<unsigned char>(value.back()))) value.pop_back();
  return value;
}

// Marked noreturn because FatalError ends the program; the functions below rely on it and go on
// after a check without a return of their own.
[[noreturn]] void BadHeader(const char* name, const char* what) {
  FatalError("ERROR: %s: not a NumPy array file that can be read (%s).\n", name, what);
}

// Takes the quoted dtype apart into byte order, kind and size: "'>i2'" becomes kind 'i', size 2,
// big-endian, with the name int16. A structured dtype is written as a list, does not begin with a
// quote, and is refused at once.
ElementType NpyElementType(const char* name, const std::string& descr) {
  if (descr.size() < 4 || (descr.front() != '\'' && descr.front() != '"') ||
      descr.back() != descr.front()) {
    BadHeader(name, "the dtype is not a plain number type");
  }
  const std::string text = descr.substr(1, descr.size() - 2);
  // The quotes are gone here, and one character each for order, kind and size must remain; text[1]
  // and substr(2) below depend on it.
  if (text.size() < 3) BadHeader(name, "the dtype is not a plain number type");
  const char order = text[0];
  const char kind = text[1];
  const std::string size = text.substr(2);
  static const struct {
    char Kind;
    const char* Size;
    const char* Name;
  } kTypes[] = {{'b', "1", "bool"},    {'i', "1", "int8"},    {'i', "2", "int16"},
                {'i', "4", "int32"},   {'i', "8", "int64"},   {'u', "1", "uint8"},
                {'u', "2", "uint16"},  {'u', "4", "uint32"},  {'u', "8", "uint64"},
                {'f', "2", "float16"}, {'f', "4", "float32"}, {'f', "8", "float64"}};
  if (order != '<' && order != '>' && order != '|' && order != '=') {
    BadHeader(name, "unknown byte order in the dtype");
  }
  for (const auto& type : kTypes) {
    if (type.Kind == kind && size == type.Size) {
      // Each size in the table is a single digit, so subtracting '0' turns it into the number.
      // Only '>' swaps bytes; the other three orders are read with the lowest byte first.
      return ElementType{kind, type.Size[0] - '0', order == '>', type.Name};
    }
  }
  BadHeader(name, "the dtype is not a boolean, integer or floating-point type of 1 to 8 bytes");
}

// The two sizes of a shape text "(n, d)" or "(n,)" (d = 1).
void NpyShape(const char* name, const std::string& text, int64_t* rows, int64_t* columns) {
  if (text.size() < 2 || text.front() != '(' || text.back() != ')') BadHeader(name, "no shape");
  // There is room for a third size so that a shape such as (2, 3, 4) is read to its end and gets
  // the message about dimensions below. A fourth size stops inside the loop.
  int64_t sizes[3] = {0, 0, 0};
  int count = 0;
  const char* p = text.c_str() + 1;
  for (;;) {
    while (*p == ' ') ++p;
    if (*p == ')') break;
    if (!std::isdigit(static_cast<unsigned char>(*p)) || count == 3) {
      BadHeader(name, "the shape is not a tuple of one or two sizes");
    }
    int64_t value = 0;
    for (; std::isdigit(static_cast<unsigned char>(*p)); ++p) {
      value = value * 10 + (*p - '0');
      // Tested after every digit, so the value is at most 2^40 before the next multiplication by
      // 10 and cannot overflow, however many digits the header holds.
      if (value > (int64_t{1} << 40)) BadHeader(name, "a size of the shape is too large");
    }
    // A comma after the size is skipped and the loop then looks for ')' again, which is how the
    // trailing comma of "(5,)" is accepted. That shape leaves count at 1 and so gives 5 rows of 1
    // column.
    sizes[count++] = value;
    while (*p == ' ') ++p;
    if (*p == ',') ++p;
  }
  if (count != 1 && count != 2) {
    BadHeader(name, count == 0 ? "a scalar, not an array of vectors"
                               : "more than two dimensions: give vectors x elements");
  }
  *rows = sizes[0];
  *columns = count == 2 ? sizes[1] : 1;
}

// Room for count vectors of the dimension in the table that the data go to.
void PrepareTables(VectorFileData& data, bool real, int64_t count, int32_t dimension) {
  // Allocates only the table in use and leaves the Count of that table to the caller, which raises
  // it once the rows are filled in.
  data.Real = real;
  // At least one slot is allocated, so the size asked for is not 0 when count is 0.
  const auto slots = static_cast<std::size_t>(count > 0 ? count : 1);
  const auto elements = slots * static_cast<std::size_t>(dimension);
  if (real) {
    data.Reals.Dimension = dimension;
    data.Reals.Capacity = static_cast<int32_t>(count);
    data.Reals.Values = allocatearray<double>(elements, kModule, __LINE__);
    data.Reals.Freq = allocatearray<int32_t>(slots, kModule, __LINE__);
  } else {
    data.Integers.Dimension = dimension;
    data.Integers.Capacity = static_cast<int32_t>(count);
    data.Integers.Values = allocatearray<int32_t>(elements, kModule, __LINE__);
    data.Integers.Freq = allocatearray<int32_t>(slots, kModule, __LINE__);
  }
}

// Has to run before count and dimension are narrowed to int32_t for the tables. It also rules out
// 0 rows, by which ReadNpy divides right afterwards.
void CheckVectorCount(const char* name, int64_t count, int64_t dimension) {
  if (count == 0) FatalError("ERROR: %s holds no vectors.\n", name);
  if (count > std::numeric_limits<int32_t>::max()) {
    FatalError("ERROR: %s holds %lld vectors, more than %d.\n", name, static_cast<long long>(count),
               std::numeric_limits<int32_t>::max());
  }
  if (dimension < 1 || dimension > std::numeric_limits<int32_t>::max()) {
    FatalError("ERROR: %s: invalid vector dimension %lld.\n", name,
               static_cast<long long>(dimension));
  }
}

void ReadNpy(FILE* stream, const char* name, bool asReals, VectorFileData& data) {
  unsigned char start[10];
  // The first 8 bytes are the 6 of the magic and the 2 of the version. The width of the length
  // field depends on the version, so it is read separately: 2 bytes in version 1, 4 bytes in
  // versions 2 and 3.
  ReadExactly(stream, name, start, 8, "the header");
  if (std::memcmp(start, "\x93NUMPY", 6) != 0) BadHeader(name, "no \\x93NUMPY at its start");
  const int major = start[6];
  if (major < 1 || major > 3) BadHeader(name, "unknown format version");
  uint32_t headerLength = 0;
  if (major == 1) {
    ReadExactly(stream, name, start + 8, 2, "the header");
    headerLength = uint32_t{start[8]} | uint32_t{start[9]} << 8;
  } else {
    unsigned char length[4];
    ReadExactly(stream, name, length, 4, "the header");
    headerLength = LittleEndian32(length);
  }
  // The length comes from the file and is used for an allocation next, so it is bounded first.
  if (headerLength > (1u << 20)) BadHeader(name, "a header longer than 1 MiB");
  std::string header(headerLength, '\0');
  ReadExactly(stream, name, header.data(), headerLength, "the header");
  const ElementType type = NpyElementType(name, HeaderValue(header, "descr"));
  const std::string fortran = HeaderValue(header, "fortran_order");
  if (fortran != "True" && fortran != "False") BadHeader(name, "no fortran_order");
  int64_t rows = 0;
  int64_t columns = 0;
  NpyShape(name, HeaderValue(header, "shape"), &rows, &columns);
  CheckVectorCount(name, rows, columns);
  const int64_t left = BytesLeft(stream);
  if (left < 0) FatalError("ERROR: %s is not a regular file.\n", name);
  // Checked before the product can pass 64 bits: no file holds 2^40 bytes of data here.
  if (columns > (int64_t{1} << 40) / rows) BadHeader(name, "the shape is too large");
  // At most 2^40 elements of at most 8 bytes each make 2^43 bytes, well inside 64 bits.
  const int64_t bytes = rows * columns * type.Size;
  // The sizes must agree exactly. A float32 array of shape (100, 16) needs 6400 bytes, and a file
  // with one byte more or less is refused before the tables are allocated.
  if (left != bytes) {
    FatalError(
        "ERROR: %s: the header's shape (%lld, %lld) of %s needs %lld bytes of data, and "
        "%lld follow it.\n",
        name, static_cast<long long>(rows), static_cast<long long>(columns), type.Name,
        static_cast<long long>(bytes), static_cast<long long>(left));
  }
  const bool integers = type.Kind != 'f' && !asReals;
  // Integer types up to 32 bits always fit; wider ones are read as reals and taken back as
  // integers when every value fits.
  PrepareTables(data, true, rows, static_cast<int32_t>(columns));
  data.ElementType = type.Name;
  const bool fortranOrder = fortran == "True";
  unsigned char buffer[8];
  for (int64_t k = 0; k < rows * columns; ++k) {
    ReadExactly(stream, name, buffer, static_cast<std::size_t>(type.Size), "the data");
    // C order: row-major; Fortran order: column-major.
    const int64_t row = fortranOrder ? k % rows : k / columns;
    const int64_t column = fortranOrder ? k / rows : k % columns;
    // The table is row-major whatever the file's order is. With 2 rows and 3 columns in Fortran
    // order, element k = 3 belongs to row 3 % 2 = 1 and column 3 / 2 = 1, which is index 4 here.
    data.Reals.Values[row * columns + column] = ElementValue(buffer, type);
  }
  data.Reals.Count = static_cast<int32_t>(rows);
  for (int64_t i = 0; i < rows; ++i) data.Reals.Freq[i] = 1;
  if (!integers) return;
  // One value outside the range keeps the whole file in Reals: a uint32 of 3000000000 is enough.
  // On that early return data.Real stays true, as the first PrepareTables left it.
  bool fit = true;
  for (int64_t k = 0; k < rows * columns && fit; ++k) {
    const double x = data.Reals.Values[k];
    fit = x >= std::numeric_limits<int32_t>::min() && x <= std::numeric_limits<int32_t>::max();
  }
  if (!fit) return;
  // The local copy takes over the allocated rows and data.Reals is emptied, so FreeVectorFileData
  // will not free them a second time. PrepareTables then sets data.Real to false.
  RealTable reals = data.Reals;
  InitRows(data.Reals);
  PrepareTables(data, false, rows, static_cast<int32_t>(columns));
  for (int64_t k = 0; k < rows * columns; ++k) {
    data.Integers.Values[k] = static_cast<int32_t>(reals.Values[k]);
  }
  for (int64_t i = 0; i < rows; ++i) data.Integers.Freq[i] = 1;
  data.Integers.Count = static_cast<int32_t>(rows);
  FreeRows(reals);
}

void ReadVecs(FILE* stream, const char* name, VectorFileKind kind, bool asReals,
              VectorFileData& data) {
  // Any kind other than .fvecs and .bvecs is treated as int32 from here on, so kText must not be
  // passed in.
  const int32_t size = kind == VectorFileKind::kBvecs ? 1 : 4;
  data.ElementType = kind == VectorFileKind::kFvecs   ? "float32"
                     : kind == VectorFileKind::kBvecs ? "uint8"
                                                      : "int32";
  // Measured before the first word is read, so the figure includes that word and can be divided by
  // whole records below.
  const int64_t fileBytes = BytesLeft(stream);
  unsigned char word[4];
  if (std::fread(word, 1, 4, stream) != 4) {
    if (std::ferror(stream)) FatalError("ERROR: unable to read from file %s.\n", name);
    FatalError("ERROR: %s holds no vectors.\n", name);
  }
  const auto dimension = static_cast<int32_t>(LittleEndian32(word));
  if (dimension < 1) {
    FatalError(
        "ERROR: %s: invalid dimension %d in the first record (a %s file begins with the "
        "dimension of its first vector).\n",
        name, dimension, VectorFileKindName(kind));
  }
  // The 4 bytes are the dimension that stands before every record. With dimension 128, an .fvecs
  // record takes 4 + 128 * 4 = 516 bytes and a .bvecs record 132.
  const int64_t recordBytes = 4 + int64_t{dimension} * size;
  if (fileBytes < 0) FatalError("ERROR: %s is not a regular file.\n", name);
  // Nothing is allocated for more records than the file holds.
  if (fileBytes < recordBytes) {
    FatalError(
        "ERROR: %s: the file ends inside record 0 (its dimension %d needs %lld bytes, and "
        "the file has %lld).\n",
        name, dimension, static_cast<long long>(recordBytes), static_cast<long long>(fileBytes));
  }
  // Rounds down. Bytes left after the last whole record are found by the loop below, which goes on
  // until the stream ends and not until count is reached.
  const int64_t count = fileBytes / recordBytes;
  CheckVectorCount(name, count, dimension);
  const bool real = kind == VectorFileKind::kFvecs || asReals;
  PrepareTables(data, real, count, dimension);
  unsigned char* record = allocatearray<unsigned char>(
      static_cast<std::size_t>(dimension) * static_cast<std::size_t>(size), kModule, __LINE__);
  const ElementType type = {kind == VectorFileKind::kFvecs   ? 'f'
                            : kind == VectorFileKind::kBvecs ? 'u'
                                                             : 'i',
                            size, false, data.ElementType};
  char what[64];
  // The dimension of record 0 was read before the tables could be sized, so only the later records
  // read theirs here.
  for (int64_t i = 0;; ++i) {
    if (i > 0) {
      const std::size_t got = std::fread(word, 1, 4, stream);
      // No byte at all where a dimension would stand is the regular end of the file. With 1 to 3
      // bytes, ReadExactly asks for the missing ones and stops with its message.
      if (got == 0 && !std::ferror(stream)) break;
      std::snprintf(what, sizeof what, "record %lld", static_cast<long long>(i));
      if (got != 4) ReadExactly(stream, name, word + got, 4 - got, what);
      const auto d = static_cast<int32_t>(LittleEndian32(word));
      if (d != dimension) {
        FatalError(
            "ERROR: %s: record %lld has dimension %d, and the first has %d: the records "
            "must all have one dimension.\n",
            name, static_cast<long long>(i), d, dimension);
      }
    }
    std::snprintf(what, sizeof what, "record %lld", static_cast<long long>(i));
    ReadExactly(stream, name, record, static_cast<std::size_t>(dimension) * size, what);
    // A complete record beyond count means that the stream gave more bytes than were measured at
    // the start. Stopping here keeps the writes below inside the allocated rows.
    if (i >= count) FatalError("ERROR: %s: the file ends inside %s.\n", name, what);
    for (int32_t k = 0; k < dimension; ++k) {
      const double x = ElementValue(record + static_cast<std::size_t>(k) * size, type);
      if (real) {
        data.Reals.Values[i * dimension + k] = x;
      } else {
        // The cast loses nothing, because only uint8 and int32 elements come this way and both fit
        // an int32_t.
        data.Integers.Values[i * dimension + k] = static_cast<int32_t>(x);
      }
    }
    if (real) {
      data.Reals.Freq[i] = 1;
      data.Reals.Count = static_cast<int32_t>(i + 1);
    } else {
      data.Integers.Freq[i] = 1;
      data.Integers.Count = static_cast<int32_t>(i + 1);
    }
  }
  deallocate(record);
}

// Puts out the lowest byte first on every machine. A failed fputc is not reported here; it sets
// the error flag of the stream.
void PutLittleEndian(FILE* stream, uint64_t bits, int bytes) {
  for (int i = 0; i < bytes; ++i) std::fputc(static_cast<int>((bits >> (8 * i)) & 0xFF), stream);
}

}  // namespace

// A name without one of the four extensions counts as text, so an unknown extension is not an
// error at this point.
VectorFileKind VectorFileKindOf(const char* name) {
  if (EndsWith(name, ".npy")) return VectorFileKind::kNpy;
  if (EndsWith(name, ".fvecs")) return VectorFileKind::kFvecs;
  if (EndsWith(name, ".bvecs")) return VectorFileKind::kBvecs;
  if (EndsWith(name, ".ivecs")) return VectorFileKind::kIvecs;
  return VectorFileKind::kText;
}

const char* VectorFileKindName(VectorFileKind kind) {
  switch (kind) {
    case VectorFileKind::kNpy:
      return ".npy";
    case VectorFileKind::kFvecs:
      return ".fvecs";
    case VectorFileKind::kBvecs:
      return ".bvecs";
    case VectorFileKind::kIvecs:
      return ".ivecs";
    case VectorFileKind::kText:
      break;
  }
  return "text";
}

void ReadVectorFile(FILE* stream, const char* name, VectorFileKind kind, bool asReals,
                    VectorFileData& data) {
  // Both tables are emptied before either reader runs. The reader fills one of them, and
  // FreeVectorFileData can then free both without asking which.
  data.Real = false;
  data.ElementType = "";
  InitRows(data.Integers);
  InitRows(data.Reals);
  if (kind == VectorFileKind::kNpy) {
    ReadNpy(stream, name, asReals, data);
  } else {
    ReadVecs(stream, name, kind, asReals, data);
  }
  if (std::ferror(stream)) FatalError("ERROR: unable to read from file %s.\n", name);
}

void FreeVectorFileData(VectorFileData& data) {
  FreeRows(data.Integers);
  FreeRows(data.Reals);
}

void WriteVectorFile(FILE* stream, VectorFileKind kind, const double* reals,
                     const int32_t* integers, int32_t count, int32_t dimension) {
  // The 64-bit product matters: 100000 vectors of dimension 30000 have 3000000000 elements, more
  // than an int32_t can hold.
  const int64_t elements = int64_t{count} * dimension;
  // Exactly one of reals and integers may be null; a non-null reals decides both the dtype in the
  // header and the width of the elements.
  if (kind == VectorFileKind::kNpy) {
    char header[128];
    // The text is 57 characters plus the digits of the two numbers, 77 at the most. For 1000
    // vectors of dimension 16 it has 63, the blanks bring it to 117 and the line feed to 118, so
    // the data begin at byte 128. The buffer holds the longest case.
    int length = std::snprintf(header, sizeof header,
                               "{'descr': '%s', 'fortran_order': False, 'shape': (%d, %d), }",
                               reals != nullptr ? "<f8" : "<i4", count, dimension);
    // Padded with blanks to a multiple of 64 bytes with the 10 bytes before it, then a line feed.
    while ((10 + length + 1) % 64 != 0) header[length++] = ' ';
    header[length++] = '\n';
    // The size is given because the 8 bytes end in a zero, the minor version, which a string
    // function would take for the end.
    std::fwrite("\x93NUMPY\x01\x00", 1, 8, stream);
    PutLittleEndian(stream, static_cast<uint64_t>(length), 2);
    std::fwrite(header, 1, static_cast<std::size_t>(length), stream);
    for (int64_t k = 0; k < elements; ++k) {
      if (reals != nullptr) {
        uint64_t bits;
        std::memcpy(&bits, &reals[k], 8);
        PutLittleEndian(stream, bits, 8);
      } else {
        PutLittleEndian(stream, static_cast<uint32_t>(integers[k]), 4);
      }
    }
    return;
  }
  // Every kind but .npy arrives here and is written as .fvecs; ExportCodebook turns .bvecs and
  // .ivecs away before it calls.
  for (int32_t i = 0; i < count; ++i) {
    PutLittleEndian(stream, static_cast<uint32_t>(dimension), 4);
    for (int32_t k = 0; k < dimension; ++k) {
      const int64_t at = int64_t{i} * dimension + k;
      // A float32 has 24 significant bits, so an integer beyond 2^24 may change: 16777217 is
      // written as 16777216.
      const float x = static_cast<float>(reals != nullptr ? reals[at] : integers[at]);
      uint32_t bits;
      std::memcpy(&bits, &x, 4);
      PutLittleEndian(stream, bits, 4);
    }
  }
}

// vqtool import and export of the binary vector files (.npy, .fvecs, .bvecs, .ivecs) and of float
// text with --scale: round trips to the same bytes, the scale kept in the header and carried to a
// codebook, and one clear error with nothing written for every bad file.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <string>
#include <vector>

#include "cb.h"
#include "gridscale.h"
#include "memctrl.h"
#include "testutil.h"

namespace {

using testutil::FileExists;
using testutil::ReadFileBytes;
using testutil::RunResult;
using testutil::TempDir;
using testutil::WriteFileBytes;

// No working directory is given, so the tests pass full paths, made by File or Write.
RunResult Vqtool(const std::vector<std::string>& args) {
  return testutil::Run(VQ_VQTOOL_PATH, args);
}

template <typename T>
std::string Bytes(T value, bool bigEndian = false) {
  // The copy has the byte order of the host, so "<" in a header is true to the data only on a
  // little-endian machine; bigEndian reverses it for ">" types.
  std::string bytes(sizeof(T), '\0');
  std::memcpy(bytes.data(), &value, sizeof(T));
  if (bigEndian) bytes = std::string(bytes.rbegin(), bytes.rend());
  return bytes;
}

// A .npy file of version 1.0 as NumPy writes it: the header padded to 64 bytes.
std::string Npy(const std::string& descr, const std::string& shape, const std::string& data,
                bool fortran = false) {
  std::string header = "{'descr': '" + descr +
                       "', 'fortran_order': " + (fortran ? "True" : "False") +
                       ", 'shape': " + shape + ", }";
  while ((10 + header.size() + 1) % 64 != 0) header += ' ';
  // The loop above leaves room for this newline: the 10 bytes before the header, the header and
  // the newline together make a multiple of 64.
  header += '\n';
  // The length 8 is needed because the version ends in a zero byte, which would cut the literal
  // short. The two length bytes that follow count the padded header with its newline, but not the
  // 10 bytes in front.
  return std::string("\x93NUMPY\x01\x00", 8) + Bytes(static_cast<uint16_t>(header.size())) +
         header + data;
}

template <typename T>
std::string Elements(const std::vector<T>& values, bool bigEndian = false) {
  std::string bytes;
  for (const T v : values) bytes += Bytes(v, bigEndian);
  return bytes;
}

// TEXMEX records: the int32 dimension, then the elements.
template <typename T>
std::string Vecs(const std::vector<std::vector<T>>& rows) {
  std::string bytes;
  // The dimension is taken from each row by itself, so rows of unequal length give the ragged file
  // that the error test needs.
  for (const auto& row : rows) bytes += Bytes(static_cast<int32_t>(row.size())) + Elements(row);
  return bytes;
}

// The extra value is where a set or codebook carries the mark of its scale; 0 means no scale.
struct Set {
  std::vector<std::vector<int32_t>> vectors;
  int32_t extraValue;
};

// Reads training sets and codebooks alike and copies the vectors out, so the codebook can be freed
// before the result is used.
Set ReadSet(const std::string& path) {
  Codebook codebook;
  ReadCodebook(path.c_str(), codebook);
  Set set{{}, codebook.ExtraValue};
  for (int32_t i = 0; i < codebook.BookSize; i++) {
    set.vectors.emplace_back(codebook.Book[i].Vector,
                             codebook.Book[i].Vector + CodebookDimension(codebook));
  }
  FreeCodebook(codebook);
  return set;
}

// GoogleTest builds a new fixture object for each test, so each has a folder of its own. Write
// returns the full path, which lets a call stand directly in an argument list.
class VecFileTest : public testing::Test {
 protected:
  std::string Write(const std::string& name, const std::string& bytes) const {
    WriteFileBytes(dir_.File(name), bytes);
    return dir_.File(name);
  }
  std::string File(const std::string& name) const { return dir_.File(name); }
  TempDir dir_;
};

TEST_F(VecFileTest, EveryFormatAndDtypeImportsToTheSameVectors) {
  // Rows (1, -2, 3) and (4, 5, -6), or (1, 2, 3) and (4, 5, 6) for unsigned types.
  const std::vector<std::vector<int32_t>> mixed = {{1, -2, 3}, {4, 5, -6}};
  const std::vector<std::vector<int32_t>> positive = {{1, 2, 3}, {4, 5, 6}};
  // The Fortran-order case stores the columns one after another: 1 4, then -2 5, then 3 -6, which
  // are the same two rows. The expected member is a reference, so the vectors it names must
  // outlive the table.
  struct Case {
    const char* name;
    std::string bytes;
    const std::vector<std::vector<int32_t>>& expected;
  } cases[] = {
      {"c.npy", Npy("<i4", "(2, 3)", Elements<int32_t>({1, -2, 3, 4, 5, -6})), mixed},
      {"f.npy", Npy("<i4", "(2, 3)", Elements<int32_t>({1, 4, -2, 5, 3, -6}), true), mixed},
      {"big.npy", Npy(">i2", "(2, 3)", Elements<int16_t>({1, -2, 3, 4, 5, -6}, true)), mixed},
      {"wide.npy", Npy("<i8", "(2, 3)", Elements<int64_t>({1, -2, 3, 4, 5, -6})), mixed},
      {"bytes.npy", Npy("|u1", "(2, 3)", Elements<uint8_t>({1, 2, 3, 4, 5, 6})), positive},
      {"u64.npy", Npy("<u8", "(2, 3)", Elements<uint64_t>({1, 2, 3, 4, 5, 6})), positive},
      {"a.ivecs", Vecs<int32_t>({{1, -2, 3}, {4, 5, -6}}), mixed},
      {"a.bvecs", Vecs<uint8_t>({{1, 2, 3}, {4, 5, 6}}), positive},
  };
  for (const Case& c : cases) {
    // The suffix is added to the whole input name; replacing the extension would give a.ivecs and
    // a.bvecs the same output file.
    const std::string out = File(std::string(c.name) + ".ts");
    const RunResult run = Vqtool({"import", Write(c.name, c.bytes), out});
    ASSERT_EQ(run.status, 0) << c.name << ": " << run.err;
    const Set set = ReadSet(out);
    EXPECT_EQ(set.vectors, c.expected) << c.name;
    EXPECT_EQ(set.extraValue, 0) << c.name;  // integers: no scale
  }
}

TEST_F(VecFileTest, FloatsOnTheGridComeBackAsTheSameBytes) {
  // Multiples of 1/8 lie on the grid of --scale 8 (and of every finer one): the export gives back
  // every bit of the input.
  const std::vector<double> values = {0.125, -1.5, 3.0, 2.75, -0.375, 100.0};
  const std::string npy = Npy("<f8", "(3, 2)", Elements(values));
  const std::vector<std::vector<float>> rows = {{0.5f, -0.25f}, {7.0f, 1.125f}};
  const std::string fvecs = Vecs(rows);
  struct Case {
    const char* input;
    std::string bytes;
    const char* scale;
    const char* output;
  } cases[] = {
      {"a.npy", npy, "8", "back.npy"},
      {"b.npy", npy, "auto", "back2.npy"},
      {"a.fvecs", fvecs, "auto", "back.fvecs"},
      {"b.fvecs", fvecs, "1024", "back2.fvecs"},
  };
  for (const Case& c : cases) {
    const std::string set = File(std::string(c.input) + ".ts");
    const RunResult in = Vqtool({"import", "--scale", c.scale, Write(c.input, c.bytes), set});
    ASSERT_EQ(in.status, 0) << c.input << ": " << in.err;
    const RunResult out = Vqtool({"export", set, File(c.output)});
    ASSERT_EQ(out.status, 0) << out.err;
    // The whole files are compared, so the export must also choose the same element type, shape
    // and header padding as the input, not just equal values.
    EXPECT_EQ(ReadFileBytes(File(c.output)), c.bytes) << c.input << " --scale " << c.scale;
  }
  // --scale 8 stores the grid values and the mark of 2^3
  const Set eighths = ReadSet(File("a.npy.ts"));
  // Each value is multiplied by 8: 0.125 gives 1, -1.5 gives -12, 2.75 gives 22 and 100 gives 800.
  EXPECT_EQ(eighths.vectors, (std::vector<std::vector<int32_t>>{{1, -12}, {24, 22}, {-3, 800}}));
  int e = 0;
  // MarkedScale tells whether the extra value carries a scale and stores its exponent in e, here 3
  // because 8 = 2^3.
  ASSERT_TRUE(MarkedScale(eighths.extraValue, &e));
  EXPECT_EQ(e, 3);
  // auto: the largest power of two on which the values fit 32 bits
  ASSERT_TRUE(MarkedScale(ReadSet(File("b.npy.ts")).extraValue, &e));
  EXPECT_EQ(e, 24);  // 100 * 2^24 < 2^31 <= 100 * 2^25
}

TEST_F(VecFileTest, TheScaleTravelsToTheCodebookAndItsExport) {
  // On the grid of scale 4 the points are (2, 1), (2, 3), (14, 4) and (14, 6). The two clusters
  // have the means (2, 2) and (14, 5), whole grid values, so no rounding blurs the exported
  // centroids.
  const std::string text = Write("pts.csv", "x,y\n0.5,0.25\n0.5,0.75\n3.5,1.0\n3.5,1.5\n");
  ASSERT_EQ(Vqtool({"import", "--scale", "4", text, File("pts.ts")}).status, 0);
  const RunResult search =
      Vqtool({"search", "--seed", "1", "-S2", "-N2", File("pts.ts"), File("pts.cb")});
  ASSERT_EQ(search.status, 0) << search.err;
  int e = 0;
  ASSERT_TRUE(MarkedScale(ReadSet(File("pts.cb")).extraValue, &e));
  // The search copied the mark of the training set to the codebook: 4 = 2^2.
  EXPECT_EQ(e, 2);
  const RunResult out = Vqtool({"export", File("pts.cb"), File("centres.csv")});
  ASSERT_EQ(out.status, 0) << out.err;
  // in input units: the centroids (3.5, 1.25) and (0.5, 0.5), sorted as the search sorts them
  EXPECT_EQ(ReadFileBytes(File("centres.csv")), "3.5,1.25\n0.5,0.5\n");
}

TEST_F(VecFileTest, BadFilesGiveOneErrorAndWriteNothing) {
  const std::string floats = Npy("<f4", "(1, 2)", Elements<float>({1.5f, 2.0f}));
  // The sizes are chosen to miss by a known amount. The 2 by 2 int32 array needs 16 bytes and has
  // 12; the 1 by 1 array needs 4 and has 8. A two-element ivecs record takes 4 + 8 = 12 bytes, so
  // a cut at 14 falls inside record 1. The dimension 2^30 is followed by only 4 bytes. With scale
  // 2147483648, the value 1.5 becomes 3221225472, beyond 32 bits.
  struct Case {
    const char* name;
    std::string bytes;
    std::vector<std::string> options;
    const char* message;
  } cases[] = {
      {"magic.npy", "NUMPY" + floats.substr(6), {}, "not a NumPy array file"},
      {"complex.npy", Npy("<c16", "(1, 1)", std::string(16, '\0')), {}, "not a boolean, integer"},
      {"object.npy", Npy("|O", "(1, 1)", std::string(8, '\0')), {}, "plain number type"},
      {"cube.npy", Npy("<i4", "(1, 1, 1)", Elements<int32_t>({1})), {}, "more than two dimensions"},
      {"short.npy", Npy("<i4", "(2, 2)", Elements<int32_t>({1, 2, 3})), {}, "needs 16 bytes"},
      {"long.npy", Npy("<i4", "(1, 1)", Elements<int32_t>({1, 2})), {}, "and 8 follow it"},
      {"header.npy", floats.substr(0, 30), {}, "the file ends inside the header"},
      {"float.npy", floats, {}, "holds float32 values: give --scale auto"},
      {"huge.npy", Npy("<i8", "(1, 1)", Elements<int64_t>({int64_t{1} << 40})), {}, "int64"},
      {"nan.npy", Npy("<f8", "(1, 1)", Elements<double>({NAN})), {"--scale", "auto"}, "NaN"},
      {"ragged.fvecs", Vecs<float>({{1, 2}, {3}}), {"--scale", "auto"}, "record 1 has dimension 1"},
      {"cut.ivecs", Vecs<int32_t>({{1, 2}, {3, 4}}).substr(0, 14), {}, "ends inside record 1"},
      {"zero.bvecs", Bytes<int32_t>(0), {}, "invalid dimension 0"},
      {"vast.fvecs", Bytes<int32_t>(1 << 30) + "1234", {}, "ends inside record 0"},
      {"empty.ivecs", "", {}, "holds no vectors"},
      {"power.npy", floats, {"--scale", "1000"}, "--scale must be auto or a power of two"},
      {"big.npy", floats, {"--scale", "2147483648"}, "give a smaller scale"},
      {"freq.npy", floats, {"--freq", "--scale", "auto"}, "--freq applies to text files"},
      {"text.csv", "1.5,2\n", {}, "is not an integer: import floating-point values with --scale"},
      {"inf.csv", "1.5,inf\n", {"--scale", "auto"}, "\"inf\" is not a finite number"},
  };
  for (const Case& c : cases) {
    std::vector<std::string> args = {"import"};
    args.insert(args.end(), c.options.begin(), c.options.end());
    args.push_back(Write(c.name, c.bytes));
    args.push_back(File("out.ts"));
    const RunResult run = Vqtool(args);
    EXPECT_EQ(run.status, 255) << c.name;
    EXPECT_NE(run.err.find(c.message), std::string::npos) << c.name << ": " << run.err;
    // One newline means the error is a single line, with no further message after it.
    EXPECT_EQ(std::count(run.err.begin(), run.err.end(), '\n'), 1) << run.err;
    // The cases share this output name, so a file left behind by one would also fail those after
    // it.
    EXPECT_FALSE(FileExists(File("out.ts"))) << c.name;
  }
  // This set is valid, so the export errors below can only come from the output name: .ivecs and
  // .bvecs files are read by import but not written by export.
  ASSERT_EQ(Vqtool({"import", Write("ok.ivecs", Vecs<int32_t>({{1}})), File("ok.ts")}).status, 0);
  for (const char* name : {"out.ivecs", "out.bvecs"}) {
    const RunResult run = Vqtool({"export", File("ok.ts"), File(name)});
    EXPECT_EQ(run.status, 255);
    EXPECT_NE(run.err.find("export writes text, .npy or .fvecs files"), std::string::npos);
    EXPECT_FALSE(FileExists(File(name)));
  }
}

}  // namespace

/*
 * Checks file-name handling, integer and bit-level input and output, and the opening and closing
 * of files against expected bytes, return values and error text. The integer and bit tests use
 * anonymous temporary streams, rewound between writing and reading. The opening tests follow one
 * protocol: FileOpen gives a stream or null, the test writes to it, and FileClose puts the
 * contents of an ordinary file under the target name, while FileDiscard drops them. They compare
 * the target's contents and often the folder listing, where a leftover temporary file would show.
 * Cases that end the process run in the child of a death test.
 */
#include "file.h"

#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>

#include <csignal>
#include <cstring>
#include <string>
#include <vector>

#include "interfc.h"
#include "memctrl.h"
#include "testutil.h"

namespace {

using testutil::ListFolder;
using testutil::ReadFileBytes;
using testutil::TempDir;
using testutil::WriteFileBytes;

// ---- File names ------------------------------------------------------------------------------

TEST(FileNames, PickFileNameCutsTheLastComponentAtItsFirstFullStop) {
  const struct {
    const char* source;
    const char* expected;
  } cases[] = {
      {"out.cb", "out"},
      {"a.b.cb", "a"},
      {"noext", "noext"},
      {".hidden", ""},
      {"../x/out", "../x/out"},           // a full stop in a folder part is not an extension
      {"data.v2/out.cb", "data.v2/out"},  // neither here
      {"dir.d\\a.b.cb", "dir.d\\a"},      // backslash separates components too
      {"dir/.cb", "dir/"},
      {"", ""},
  };
  for (const auto& c : cases) {
    // The buffer has just the room of the source and its terminator, since the result is never
    // longer. The 'x' filling makes sure that the terminator found by the comparison was written
    // by PickFileName.
    std::vector<char> dest(std::strlen(c.source) + 1, 'x');
    PickFileName(c.source, dest.data());
    EXPECT_STREQ(dest.data(), c.expected) << c.source;
  }
}

TEST(FileNames, CheckFileNameAddsAnExtensionOnlyWhereThereIsNone) {
  // A full stop counts as the start of an extension only in the last component, even with nothing
  // after it: "out." stays as it is, while "a.b/out" gets the extension.
  const struct {
    const char* name;
    const char* expected;
  } cases[] = {
      {"out", "out.pa"},
      {"out.cb", "out.cb"},
      {"out.", "out."},
      {"../x/out", "../x/out.pa"},
      {"a.b/out", "a.b/out.pa"},
      {"a.b\\out", "a.b\\out.pa"},
      {"", ".pa"},
      {"dir/", "dir/.pa"},
  };
  for (const auto& c : cases) {
    // CheckFileName appends in place, so the caller provides the room: a full stop, the two
    // letters and the terminator make 4 extra bytes. "out" needs 3 + 4 = 7.
    std::vector<char> buffer(std::strlen(c.name) + 4, '\0');
    std::strcpy(buffer.data(), c.name);
    CheckFileName(buffer.data(), "pa");
    EXPECT_STREQ(buffer.data(), c.expected) << c.name;
  }
}

TEST(FileNames, PartitioningNameDerivedFromOutputStaysInItsFolder) {
  const char* output = "../x.d/out.cb";
  // PickFileName first shortens the name to "../x.d/out", then CheckFileName adds ".pa". The 4
  // spare bytes would be needed in full only for an output name without an extension.
  std::vector<char> name(std::strlen(output) + 4);
  PickFileName(output, name.data());
  CheckFileName(name.data(), "pa");
  EXPECT_STREQ(name.data(), "../x.d/out.pa");
}

TEST(FileNames, EqualFileNamesIgnoresTheCaseOfLettersOnly) {
  // The pair "A[" and "a{" guards the folding of case: '[' (5B) and '{' (7B) differ by the same
  // bit 20 as 'A' and 'a', so masking that bit in all characters would make them equal.
  const struct {
    const char* a;
    const char* b;
    int equal;
  } cases[] = {
      {"DATA.TS", "data.ts", 1},
      {"data", "data.ts", 0},
      {"data.ts", "data", 0},
      {"", "", 1},
      {"a", "", 0},
      {"A[", "a{", 0},
      {"x/Y.cb", "X/y.CB", 1},
  };
  for (const auto& c : cases) EXPECT_EQ(EqualFileNames(c.a, c.b), c.equal) << c.a << " " << c.b;
}

// ---- Integers --------------------------------------------------------------------------------

// A temporary stream holding the given bytes, positioned at the start.
FILE* StreamWith(const std::string& bytes) {
  FILE* file = std::tmpfile();
  // The length comes from the string object, so zero bytes inside it are written too.
  std::fwrite(bytes.data(), 1, bytes.size(), file);
  std::rewind(file);
  return file;
}

std::string StreamContents(FILE* file) {
  // Besides going back to the start, this writes out buffered data; a stream open for update needs
  // such a positioning call between writing and reading.
  std::rewind(file);
  std::string bytes;
  // The variable is an int because a byte FF must stay distinct from EOF; as a char it could end
  // the loop early.
  for (int c; (c = std::getc(file)) != EOF;) bytes.push_back(static_cast<char>(c));
  return bytes;
}

TEST(FileIntegers, ReadersBuildUnsignedValuesInTheirByteOrder) {
  // The bytes 01 2C give 1 x 256 + 44 = 300 in big-endian order, and 2C 01 gives the same in
  // little-endian order. The case with zero bytes passes its length explicitly, as a plain literal
  // would end at the first zero.
  const struct {
    std::string bytes;
    int width;
    bool littleEndian;
    int32_t expected;
  } cases[] = {
      {"\x01\x2C", 2, false, 300},
      {"\xFF", 1, false, 255},  // no sign extension
      {"\xFF\xFF\xFF", 3, false, 16777215},
      {"\xFF\xFF\xFF\xFF", 4, false, -1},
      {std::string("\x80\x00\x00\x00", 4), 4, false, INT32_MIN},
      {"\x12\x34\x56\x78", 4, false, 0x12345678},
      {"\x2C\x01", 2, true, 300},
      {"\x01\x02\x03\x04", 4, true, 0x04030201},
      {"\xFF\xFF", 2, true, 65535},
  };
  for (const auto& c : cases) {
    FILE* file = StreamWith(c.bytes);
    // A nonzero start value shows that the readers replace the old contents instead of shifting
    // new bytes into them.
    int32_t value = 7;
    const int read = c.littleEndian ? ReadLittleEndianIntegerFromFile(file, &value, c.width)
                                    : ReadIntegerFromFile(file, &value, c.width);
    EXPECT_EQ(read, c.width);
    EXPECT_EQ(value, c.expected) << c.width << (c.littleEndian ? " little" : " big");
    std::fclose(file);
  }
}

TEST(FileIntegers, ShortReadReportsAndReturnsTheBytesRead) {
  // Only one of three bytes is there. Both readers print the message once and return 1, so a
  // caller detects a short read by comparing the result with the width. The value itself is not
  // checked here.
  for (const bool littleEndian : {false, true}) {
    FILE* file = StreamWith("\x01");
    int32_t value = 0;
    testing::internal::CaptureStderr();
    const int read = littleEndian ? ReadLittleEndianIntegerFromFile(file, &value, 3)
                                  : ReadIntegerFromFile(file, &value, 3);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "ERROR: unable to read from file.\n");
    EXPECT_EQ(read, 1);
    std::fclose(file);
  }
}

TEST(FileIntegers, WriterChecksTheWidthAndWritesBigEndian) {
  const struct {
    int32_t value;
    int width;
    std::string bytes;  // empty: refused
  } cases[] = {
      {255, 1, "\xFF"},
      {256, 1, ""},
      {65535, 2, "\xFF\xFF"},
      {65536, 2, ""},
      {300, 2, "\x01\x2C"},
      {16777215, 3, "\xFF\xFF\xFF"},
      {16777216, 3, ""},
      {-1, 1, "\xFF"},  // negative values pass the check and keep their low bytes
      {-2, 2, "\xFF\xFE"},
      {-1, 4, "\xFF\xFF\xFF\xFF"},
      {INT32_MAX, 4, "\x7F\xFF\xFF\xFF"},
      {0x01020304, 4, "\x01\x02\x03\x04"},
  };
  for (const auto& c : cases) {
    FILE* file = std::tmpfile();
    testing::internal::CaptureStderr();
    const int written = WriteIntegerToFile(file, c.value, c.width);
    const std::string err = testing::internal::GetCapturedStderr();
    // A refused value leaves no partial output: the result is 0 and the stream, compared with the
    // empty string below, holds nothing.
    if (c.bytes.empty()) {
      EXPECT_EQ(written, 0);
      EXPECT_EQ(err, "ERROR: Vector element value is too big (" + std::to_string(c.value) +
                         "). Increase bytes/elem ratio.\n");
    } else {
      EXPECT_EQ(written, c.width);
      EXPECT_EQ(err, "");
    }
    EXPECT_EQ(StreamContents(file), c.bytes) << c.value << " in " << c.width;
    std::fclose(file);
  }
}

TEST(FileIntegers, WriteReadRoundTripAtByteBoundaries) {
  for (int width = 1; width <= 4; ++width) {
    // The top value is 255, 65535 and 16777215 for widths 1 to 3. Width 4 stops at INT32_MAX
    // because the value travels in a signed 32-bit integer. The shift is done in 64 bits so that
    // it cannot overflow.
    const int64_t top = width == 4 ? INT32_MAX : (int64_t{1} << (8 * width)) - 1;
    // 127 and 128 lie on both sides of a byte's sign bit, where a reader using signed chars would
    // go wrong.
    for (const int64_t v : {int64_t{0}, int64_t{1}, int64_t{127}, int64_t{128}, top - 1, top}) {
      FILE* file = std::tmpfile();
      ASSERT_EQ(WriteIntegerToFile(file, static_cast<int32_t>(v), width), width);
      std::rewind(file);
      int32_t back = -5;
      ASSERT_EQ(ReadIntegerFromFile(file, &back, width), width);
      EXPECT_EQ(back, v) << "width " << width;
      std::fclose(file);
    }
  }
}

// ---- Bit stream ------------------------------------------------------------------------------

TEST(FileBitStream, BitsFillBytesFromTheTopAndValuesGoLowBitFirst) {
  FILE* file = std::tmpfile();
  BitStream out;
  InitializeBitStream(&out, file);
  // The bits 1, 0, 1 fill a byte from the top and the flush pads it with zeros: 1010 0000 is A0.
  // The value 6 goes out as 0, 1, 1 and becomes 0110 0000, which is 60.
  OutputBit(&out, 1);
  OutputBit(&out, 0);
  OutputBit(&out, 1);
  FlushOutput(&out);
  FlushOutput(&out);        // nothing collected: writes nothing
  OutputValue(&out, 6, 3);  // bits 0, 1, 1
  FlushOutput(&out);
  EXPECT_EQ(StreamContents(file), "\xA0\x60");

  std::rewind(file);
  BitStream in;
  InitializeBitStream(&in, file);
  EXPECT_EQ(InputValue(&in, 3), 5);  // bits 1, 0, 1
  // Without this the next call would take three of the padding zeros of A0 and return 0 instead of
  // 6.
  FlushInput(&in);                   // the rest of A0 is dropped
  EXPECT_EQ(InputValue(&in, 3), 6);
  std::fclose(file);
}

TEST(FileBitStream, ValuesAcrossByteBoundariesRoundTrip) {
  const struct {
    int value;
    int bits;
  } values[] = {{1, 1}, {0, 2}, {0x1F3, 9}, {5, 3}, {0x7FFFFFFF, 31}, {0xABCD, 16}, {3, 7}};
  FILE* file = std::tmpfile();
  BitStream out;
  InitializeBitStream(&out, file);
  // The stream stores no widths, so the reader must ask for the same widths in the same order.
  for (const auto& v : values) OutputValue(&out, v.value, v.bits);
  // The widths add up to 69 bits, eight full bytes and 5 bits more; only the flush brings out that
  // last, partly filled byte.
  FlushOutput(&out);
  std::rewind(file);
  BitStream in;
  InitializeBitStream(&in, file);
  for (const auto& v : values) EXPECT_EQ(InputValue(&in, v.bits), v.value) << v.bits;
  std::fclose(file);
}

TEST(FileBitStream, ReadingPastTheEndReportsAndCountsAsOnes) {
  FILE* file = StreamWith("\x80");
  BitStream in;
  InitializeBitStream(&in, file);
  // The byte 80 has its top bit set and that bit is read first. As values come low bit first, it
  // counts 1, not 128.
  EXPECT_EQ(InputValue(&in, 8), 1);
  testing::internal::CaptureStderr();
  EXPECT_EQ(InputBit(&in), -1);
  EXPECT_EQ(InputBit(&in), -1);  // tries again, and fails again
  // Both bits fail and count as ones, 1 + 2 = 3, so the value alone does not reveal the end of the
  // file. These two failures and the two single bits above make the four messages.
  EXPECT_EQ(InputValue(&in, 2), 3);
  EXPECT_EQ(testing::internal::GetCapturedStderr(),
            std::string("Unexpected EOF in input file.\n") + "Unexpected EOF in input file.\n" +
                "Unexpected EOF in input file.\n" + "Unexpected EOF in input file.\n");
  std::fclose(file);
}

// ---- Opening files ---------------------------------------------------------------------------

struct OpenResult {
  // Null after a refusal; otherwise the caller has to end it with FileClose or FileDiscard.
  FILE* file;
  std::string err;
};

OpenResult Open(const std::string& path, int mode, int overwrite) {
  // Only the messages of FileOpen itself are captured; what a later FileClose prints has to be
  // captured separately.
  testing::internal::CaptureStderr();
  FILE* file = FileOpen(path.c_str(), mode, overwrite);
  return {file, testing::internal::GetCapturedStderr()};
}

TEST(FileOpen, RefusalsPrintTheirMessageAndTouchNothing) {
  TempDir dir;
  const std::string existing = dir.File("old.cb");
  WriteFileBytes(existing, "old contents\n");
  const std::string folder = dir.File("sub");
  ASSERT_EQ(mkdir(folder.c_str(), 0755), 0);
  // Overwriting needs the value 1 exactly: 2 is refused like 0. A folder counts as missing when
  // reading and as existing when writing without overwrite. In the messages %s stands for the
  // path, filled in by the loop; the invalid mode message has no path and no newline.
  const struct {
    std::string path;
    int mode;
    int overwrite;
    std::string message;
  } cases[] = {
      {dir.File("missing.ts"), kFileModeRead, 0, "ERROR: Cannot find the file: %s\n"},
      {folder, kFileModeRead, 0, "ERROR: Cannot find the file: %s\n"},
      {existing, kFileModeWrite, 0, "ERROR: File already exists: %s\n"},
      {existing, kFileModeWrite, 2, "ERROR: File already exists: %s\n"},
      {folder, kFileModeWrite, 0, "ERROR: File already exists: %s\n"},
      {folder, kFileModeWrite, 1, "ERROR: Couldn't open the file: %s\n"},
      {dir.File("nofolder/new.cb"), kFileModeWrite, 1, "ERROR: Couldn't open the file: %s\n"},
      {"", kFileModeWrite, 1, "ERROR: Couldn't open the file: %s\n"},
      {existing, 7, 1, "ERROR: Invalid file mode:7"},
  };
  for (const auto& c : cases) {
    const OpenResult result = Open(c.path, c.mode, c.overwrite);
    EXPECT_EQ(result.file, nullptr) << c.path;
    std::string expected = c.message;
    const std::size_t at = expected.find("%s");
    if (at != std::string::npos) expected.replace(at, 2, c.path);
    EXPECT_EQ(result.err, expected);
  }
  EXPECT_EQ(ReadFileBytes(existing), "old contents\n");
  EXPECT_EQ(ListFolder(dir.path()), (std::vector<std::string>{"old.cb", "sub"}));
  EXPECT_EQ(ExistFile(existing.c_str()), 1);
  // ExistFile reports 0 for a folder, although FileOpen refuses the same path above as already
  // existing. A 0 therefore does not mean that the name is free.
  EXPECT_EQ(ExistFile(folder.c_str()), 0);
  EXPECT_EQ(ExistFile(dir.File("missing.ts").c_str()), 0);
}

TEST(FileOpen, OverwriteReplacesTheTargetOnlyWhenClosedSuccessfully) {
  TempDir dir;
  const std::string target = dir.File("out.cb");
  WriteFileBytes(target, "old contents\n");
  ASSERT_EQ(chmod(target.c_str(), 0640), 0);
  // Taken before the open, so that the comparison at the end covers memory obtained by FileOpen as
  // well as by FileClose.
  const MemoryCounters before = GetMemoryCounters();

  const OpenResult result = Open(target, kFileModeWrite, 1);
  ASSERT_NE(result.file, nullptr);
  EXPECT_EQ(result.err, "");
  std::fputs("new", result.file);
  // Forces the new bytes out of the buffer. Otherwise the old contents seen next could merely mean
  // that nothing had been written yet.
  std::fflush(result.file);
  EXPECT_EQ(ReadFileBytes(target), "old contents\n");  // still the old file while writing
  EXPECT_EQ(ListFolder(dir.path()).size(), 2u);        // the target and the temporary file
  EXPECT_EQ(FileClose(result.file), 0);

  EXPECT_EQ(ReadFileBytes(target), "new");
  EXPECT_EQ(ListFolder(dir.path()), std::vector<std::string>{"out.cb"});
  struct stat info;
  ASSERT_EQ(stat(target.c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0640u);  // the replaced file keeps its permissions
  EXPECT_EQ(GetMemoryCounters().allocated, before.allocated);
}

TEST(FileOpen, NewFileAppearsOnlyWhenClosed) {
  TempDir dir;
  const std::string target = dir.File("new.cb");
  FILE* file = FileOpen(target.c_str(), kFileModeWrite, 0);
  ASSERT_NE(file, nullptr);
  std::fputs("data", file);
  EXPECT_FALSE(testutil::FileExists(target));
  EXPECT_EQ(FileClose(file), 0);
  EXPECT_EQ(ReadFileBytes(target), "data");
  EXPECT_EQ(ListFolder(dir.path()), std::vector<std::string>{"new.cb"});

  // Reading it back through the module.
  FILE* in = FileOpen(target.c_str(), kFileModeRead, 0);
  ASSERT_NE(in, nullptr);
  EXPECT_EQ(std::getc(in), 'd');
  EXPECT_EQ(FileClose(in), 0);
}

TEST(FileOpen, LongestFileNameCanBeWritten) {
  TempDir dir;
  // 255 bytes is the usual limit for one file name, so a temporary name made by adding to the
  // target's name would be too long to create.
  const std::string target = dir.File(std::string(255, 'n'));
  FILE* file = FileOpen(target.c_str(), kFileModeWrite, 0);
  ASSERT_NE(file, nullptr);
  std::fputs("data", file);
  EXPECT_EQ(FileClose(file), 0);
  EXPECT_EQ(ReadFileBytes(target), "data");
  EXPECT_EQ(ListFolder(dir.path()), std::vector<std::string>{std::string(255, 'n')});
}

TEST(FileOpen, TargetThatAppearsMeanwhileIsNotClobberedWithoutOverwrite) {
  TempDir dir;
  const std::string target = dir.File("race.cb");
  FILE* file = FileOpen(target.c_str(), kFileModeWrite, 0);
  ASSERT_NE(file, nullptr);
  std::fputs("mine", file);
  // The file appears after FileOpen found the name free, so the check made at opening is not
  // enough: FileClose must refuse too, and must remove its temporary file.
  WriteFileBytes(target, "someone else's");
  testing::internal::CaptureStderr();
  EXPECT_EQ(FileClose(file), -1);
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "ERROR: File already exists: " + target + "\n");
  EXPECT_EQ(ReadFileBytes(target), "someone else's");
  EXPECT_EQ(ListFolder(dir.path()), std::vector<std::string>{"race.cb"});
}

TEST(FileOpen, DiscardLeavesTheOldTargetAndNoTemporaryFile) {
  TempDir dir;
  const std::string target = dir.File("out.cb");
  WriteFileBytes(target, "old");
  FILE* file = FileOpen(target.c_str(), kFileModeWrite, 1);
  ASSERT_NE(file, nullptr);
  std::fputs("half", file);
  // Takes the place of FileClose and ends the use of the stream, so the half-written contents
  // never reach the target.
  FileDiscard(file);
  EXPECT_EQ(ReadFileBytes(target), "old");
  EXPECT_EQ(ListFolder(dir.path()), std::vector<std::string>{"out.cb"});
}

TEST(FileOpen, SymbolicLinkTargetIsReplacedThroughTheLink) {
  TempDir dir;
  const std::string real = dir.File("real.cb");
  const std::string linkName = dir.File("link.cb");
  WriteFileBytes(real, "old");
  ASSERT_EQ(symlink(real.c_str(), linkName.c_str()), 0);
  FILE* file = FileOpen(linkName.c_str(), kFileModeWrite, 1);
  ASSERT_NE(file, nullptr);
  std::fputs("new", file);
  ASSERT_EQ(FileClose(file), 0);
  struct stat info;
  // lstat looks at the link itself, where stat would follow it. Renaming the temporary file over
  // the link's name would turn the link into a plain file and leave real.cb with its old contents.
  ASSERT_EQ(lstat(linkName.c_str(), &info), 0);
  EXPECT_TRUE(S_ISLNK(info.st_mode));
  EXPECT_EQ(ReadFileBytes(real), "new");
}

TEST(FileOpen, FailedWriteToADeviceIsReported) {
  if (!testutil::FileExists("/dev/full")) GTEST_SKIP() << "no /dev/full";
  FILE* file = FileOpen("/dev/full", kFileModeWrite, 1);
  ASSERT_NE(file, nullptr);
  // This short text stays in the stream's buffer, so the device's refusal shows up only when
  // FileClose writes it out. Its result must therefore be checked even if the writes seemed to
  // succeed.
  std::fputs("cannot be stored", file);
  testing::internal::CaptureStderr();
  EXPECT_EQ(FileClose(file), -1);
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "ERROR: unable to write to file.\n");
}

TEST(FileOpen, ADeviceTargetIsWrittenInPlace) {
  FILE* file = FileOpen("/dev/null", kFileModeWrite, 1);
  ASSERT_NE(file, nullptr);
  std::fputs("gone", file);
  EXPECT_EQ(FileClose(file), 0);
  struct stat info;
  ASSERT_EQ(stat("/dev/null", &info), 0);
  EXPECT_TRUE(S_ISCHR(info.st_mode));  // still the device, not a file renamed over it
}

// Writes more than the file size limit lets the process store, so the writes to the temporary
// file fail; exits with 0 only if FileClose reported the failure.
[[noreturn]] void WriteBeyondTheFileSizeLimit(const std::string& target) {
  // By default this signal ends the process; ignored, it lets the write beyond the limit fail with
  // an error that the stream can record.
  std::signal(SIGXFSZ, SIG_IGN);
  rlimit limit;
  // The hard limit is lowered as well, which an ordinary process cannot undo, so this function may
  // run only in a process that is about to end.
  limit.rlim_cur = limit.rlim_max = 1000;
  setrlimit(RLIMIT_FSIZE, &limit);
  FILE* file = FileOpen(target.c_str(), kFileModeWrite, 1);
  if (file == nullptr) std::exit(2);
  // 100000 bytes are far more than the limit of 1000 and than a usual stream buffer, so writes
  // fail already during this loop. FileClose has to report such an earlier error, not just one of
  // its own.
  for (int i = 0; i < 100000; ++i) std::putc('x', file);
  std::exit(FileClose(file) == -1 ? 0 : 1);
}

TEST(FileOpenDeathTest, FailedWriteLeavesTheOldTargetAndNoTemporaryFile) {
  TempDir dir;
  const std::string target = dir.File("out.cb");
  WriteFileBytes(target, "old contents");
  // The function runs in a child process, so the lowered limit and the ignored signal do not
  // affect the other tests. The files on disk are shared, which lets the parent examine what the
  // child left.
  EXPECT_EXIT(WriteBeyondTheFileSizeLimit(target), testing::ExitedWithCode(0),
              "ERROR: unable to write to file\\.");
  EXPECT_EQ(ReadFileBytes(target), "old contents");
  EXPECT_EQ(ListFolder(dir.path()), std::vector<std::string>{"out.cb"});
}

TEST(FileOpenDeathTest, ExitWhileOpenRemovesTheTemporaryFile) {
  TempDir dir;
  const std::string target = dir.File("out.cb");
  const std::string fresh = dir.File("fresh.cb");
  WriteFileBytes(target, "old contents");
  // The child leaves through ExitProcessing with two files open, one replacing a target and one
  // new, and calls neither FileClose nor FileDiscard. The exit status keeps only the low 8 bits,
  // so -1 arrives as 255.
  EXPECT_EXIT(
      {
        FILE* replacing = FileOpen(target.c_str(), kFileModeWrite, 1);
        FILE* creating = FileOpen(fresh.c_str(), kFileModeWrite, 0);
        if (replacing == nullptr || creating == nullptr) std::exit(2);
        std::fputs("unfinished", replacing);
        std::fputs("unfinished", creating);
        ExitProcessing(-1);
      },
      testing::ExitedWithCode(255), "");
  EXPECT_EQ(ReadFileBytes(target), "old contents");
  // The listing shows that both temporary files are gone and that fresh.cb was never created.
  EXPECT_EQ(ListFolder(dir.path()), std::vector<std::string>{"out.cb"});
}

TEST(FileOpenDeathTest, OpenFileStopsOnEveryFailure) {
  TempDir dir;
  const std::string existing = dir.File("old.cb");
  WriteFileBytes(existing, "x");
  // Where FileOpen returns null, OpenFile prints the same message and ends the process with status
  // 255, so its callers need no null check. The path is matched by a pattern because the temporary
  // folder's name varies.
  EXPECT_EXIT(OpenFile(dir.File("missing").c_str(), kFileModeRead, 0), testing::ExitedWithCode(255),
              "ERROR: Cannot find the file: .*missing\n");
  EXPECT_EXIT(OpenFile(existing.c_str(), kFileModeWrite, 0), testing::ExitedWithCode(255),
              "ERROR: File already exists: .*old\\.cb\n");
  EXPECT_EXIT(OpenFile(existing.c_str(), 3, 0), testing::ExitedWithCode(255),
              "ERROR: Invalid file mode:3");
}

}  // namespace

// The vqtool program: its command table, the option scan and one handler per command.
#include "vqtool.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <initializer_list>
#include <iterator>
#include <utility>
#include <vector>

#include "cb.h"
#include "convert.h"
#include "driver.h"
#include "file.h"
#include "image.h"
#include "interfc.h"
#include "memctrl.h"
#include "number.h"
#include "quality.h"
#include "quantize.h"
#include "search.h"
#include "svgplot.h"
#include "textdata.h"
#include "trace.h"
#include "tracechart.h"
#include "vecfile.h"
#include "version.h"
#include "workers.h"

namespace {

// Runs one data command per call of the program: VqtoolMain answers help, version and search
// itself, and otherwise looks the first argument up in kCommands. ParseOptions checks the
// remaining arguments against the table entry and gathers them in a ToolOptions, which the entry's
// handler then works from. The handlers that write a file check its name before they read large
// inputs, then read, compute, write, report and free. Errors in the arguments or the data end the
// program on the spot through FatalError, so a handler that returns has succeeded. After it,
// VqtoolMain calls checkmemory, so a handler must free what it allocated.
constexpr const char* kModule = "vqtool";

// The most names a command takes (plot with several convergence records).
constexpr int kMostNames = 16;

// Settings gathered from the command line.
struct ToolOptions {
  // ParseOptions starts from all zeros, so a flag that was not given is 0 and a pointer is null;
  // Base is the one field that gets another default.
  int Overwrite;
  int Merge;
  int FreqColumn;
  int AsCodebook;
  int Ascii;
  // Tells a given shape from none, because the default differs: blocks takes 4x4, quantize 1x1,
  // and import a single row as wide as the dimension.
  int HaveBlock;
  int32_t BlockWidth;
  int32_t BlockHeight;
  // Base alone cannot show whether --base was given, as 1 is its default; ExportCodebook needs to
  // know in order to refuse the option.
  int HaveBase;
  int32_t Base;
  int Colour;  // blocks: colour images give colour blocks
  int Dither;
  int32_t Seed;        // 0: not given
  double Seconds;      // 0: not given
  int64_t MaxMemory;   // bytes, 0: not given (the default limit of the image's estimate)
  // A separate flag is needed because 0 is a legal number for these options, as in -J0. The index
  // is the letter minus 'A', so S is 18.
  int HaveLetter[26];  // -Xn options, by letter
  int32_t Letter[26];
  const char* Partitioning;
  const char* Scale;  // import: "auto" or a power of two (null: not given)
  const char* Trace;  // plot: the first convergence record (the other names but the last follow)
  // These point into argv and are not copies, so they are never freed. ParseOptions stores at most
  // MaxNames of a command, which must therefore not exceed kMostNames.
  const char* Names[kMostNames];
  int NameCount;
};

// Declared ahead because the handler type mentions Command, and Command in turn holds a handler.
struct Command;

// The work of a command, on the options and names that ParseOptions accepted for it.
using CommandHandler = void (*)(const Command& command, const ToolOptions& options);

// A subcommand: its name, its usage lines, the options it accepts and its handler.
struct Command {
  const char* Name;
  const char* Usage;
  // The blank after the last name is required too: Accepts looks for a blank at the end of each
  // name and would otherwise get a null pointer from strchr.
  const char* Options;  // the long options it accepts, each followed by a blank
  bool TakesOverwrite;  // -O (or -o) is accepted
  // Names taken as the value of an option do not count. This is why plot has a minimum of 1: with
  // --trace, the output may be the only plain name left.
  int MinNames;
  int MaxNames;
  CommandHandler Run;
  // Capital letters only, since ParseOptions raises the letter of the argument before it looks
  // here. The default lets table entries without such options leave the field out.
  const char* Letters = "";  // the letters of the -Xn options it accepts (n 0 or more)
};

// Splits the text at its first x, in either case. "8x4" gives width 8 and height 4, and a text
// without an x leaves both numbers unparsed and so ends in the same message.
void ParseBlockShape(const Command& command, const char* text, ToolOptions& options) {
  const char* x = std::strchr(text, 'x');
  if (x == nullptr) x = std::strchr(text, 'X');
  const ParsedNumber width =
      x != nullptr ? ParsePositiveNumber(std::string_view(text, x - text)) : ParsedNumber{};
  const ParsedNumber height = x != nullptr ? ParsePositiveNumber(x + 1) : ParsedNumber{};
  // The product is formed in 64 bits because two valid factors can pass the limit together:
  // 65536x32768 is 2147483648, one more than INT32_MAX.
  if (!width.Parsed || !height.Parsed || int64_t{width.Value} * height.Value > INT32_MAX) {
    FatalError("ERROR: invalid block shape \"%s\" (give WxH, for example 4x4).\nUsage: %s\n", text,
               command.Usage);
  }
  options.BlockWidth = width.Value;
  options.BlockHeight = height.Value;
  options.HaveBlock = 1;
}

// A size in bytes, with an optional K, M, G or T (powers of 1024): 500M, 16G.
int64_t ParseMemorySize(const Command& command, const char* text) {
  // The digit loop stops once the value has passed 2^40, so a long row of digits cannot overflow.
  // What it leaves unread then fails the tests below.
  int64_t value = 0;
  const char* p = text;
  while (*p >= '0' && *p <= '9' && value <= (int64_t{1} << 40)) value = value * 10 + (*p++ - '0');
  int shift = 0;
  // Setting bit 0x20 turns a capital letter into a small one. At the end of the text it makes a
  // blank out of the zero, which matches no case, so a plain number of bytes keeps shift 0.
  switch (*p | 0x20) {
    case 'k':
      shift = 10;
      break;
    case 'm':
      shift = 20;
      break;
    case 'g':
      shift = 30;
      break;
    case 't':
      shift = 40;
      break;
    default:
      break;
  }
  if (shift != 0) p++;
  // Refuses a text without leading digits, one with more behind the suffix ("16GB"), and 0. The
  // last test keeps the shifted result at 2^62 or below: with T the number may be at most 2^22 =
  // 4194304.
  if (p == text || *p != '\0' || value < 1 || value > (int64_t{1} << 40) ||
      (shift != 0 && value > (int64_t{1} << (62 - shift)))) {
    FatalError(
        "ERROR: invalid memory size \"%s\" (give bytes, or a number with K, M, G or T, such as "
        "16G).\nUsage: %s\n",
        text, command.Usage);
  }
  // For "16G" this is 16 << 30, that is 17179869184 bytes.
  return value << shift;
}

// Compares whole names only: the lengths must agree, so "col" is not taken for "colour". The
// length is passed because in "--base=0" the name ends at the equals sign and not at a zero.
bool Accepts(const Command& command, const char* option, std::size_t length) {
  for (const char* p = command.Options; *p != '\0';) {
    const char* end = std::strchr(p, ' ');
    if (static_cast<std::size_t>(end - p) == length && std::strncmp(p, option, length) == 0) {
      return true;
    }
    p = end + 1;
  }
  return false;
}

// "-h", "-H", "-?" or "--help".
bool IsHelpRequest(const char* argument) {
  return std::strcmp(argument, "-h") == 0 || std::strcmp(argument, "-H") == 0 ||
         std::strcmp(argument, "-?") == 0 || std::strcmp(argument, "--help") == 0;
}

// A request for help, wherever it stands, shows the command's usage and nothing else.
void ExitOnHelpRequest(const Command& command, int argc, char** argv) {
  // Goes through all arguments before any of them is parsed, so a mistake earlier in the line does
  // not hide the help. Even the value of an option counts: "--trace -h" shows the usage.
  for (int i = 2; i < argc; i++) {
    if (IsHelpRequest(argv[i])) {
      std::printf("Usage: %s\n", command.Usage);
      ExitProcessing(0);
    }
  }
}

// Takes the long option argv[i] ("--name", "--name=value" or "--name value"; the last moves i to
// the value) into the options.
void ParseLongOption(const Command& command, int argc, char** argv, int& i, ToolOptions& options) {
  const char* arg = argv[i];
  const char* name = arg + 2;
  const char* equals = std::strchr(name, '=');
  const std::size_t length = equals ? static_cast<std::size_t>(equals - name) : std::strlen(name);
  if (!Accepts(command, name, length)) {
    FatalError("ERROR: unknown option %s for this command.\nUsage: %s\n", arg, command.Usage);
  }
  // Called only in the branches of options that take a value, because it may move i past the next
  // argument. That argument is taken whatever it looks like, even when it begins with a dash.
  auto value = [&]() -> const char* {
    if (equals != nullptr) return equals + 1;
    if (i + 1 >= argc) {
      FatalError("ERROR: the option %s needs a value.\nUsage: %s\n", arg, command.Usage);
    }
    return argv[++i];
  };
  // Accepts has already matched the full name, so comparing the first length characters cannot
  // confuse two options here. A new option needs a branch here as well as its name in the
  // command's list.
  if (std::strncmp(name, "block", length) == 0) {
    ParseBlockShape(command, value(), options);
  } else if (std::strncmp(name, "base", length) == 0) {
    const char* base = value();
    // Compared as text, so "01" is refused; the single digit left is then converted by a
    // subtraction.
    if (std::strcmp(base, "0") != 0 && std::strcmp(base, "1") != 0) {
      FatalError("ERROR: --base must be 0 or 1, not \"%s\".\nUsage: %s\n", base, command.Usage);
    }
    options.Base = base[0] - '0';
    options.HaveBase = 1;
  } else if (std::strncmp(name, "partitioning", length) == 0) {
    options.Partitioning = value();
  } else if (std::strncmp(name, "scale", length) == 0) {
    options.Scale = value();
  } else if (std::strncmp(name, "trace", length) == 0) {
    options.Trace = value();
  } else if (std::strncmp(name, "seed", length) == 0) {
    const char* seed = value();
    // Zero is refused along with text that is no number, because a Seed of 0 in the options means
    // that none was given.
    const ParsedNumber parsed = ParsePositiveNumber(seed);
    if (!parsed.Parsed) {
      FatalError("ERROR: invalid seed \"%s\": give a number from 1 to 2147483647.\nUsage: %s\n",
                 seed, command.Usage);
    }
    options.Seed = parsed.Value;
  } else if (std::strncmp(name, "max-memory", length) == 0) {
    options.MaxMemory = ParseMemorySize(command, value());
  } else if (std::strncmp(name, "time", length) == 0) {
    const char* text = value();
    char* end = nullptr;
    const double seconds = std::strtod(text, &end);
    // Written as !(seconds > 0) so that NaN fails as well, for every comparison with NaN is false.
    // The upper bound also stops "inf", which strtod accepts.
    if (end == text || *end != '\0' || !(seconds > 0) || seconds > 1e6) {
      FatalError("ERROR: invalid time \"%s\": give the seconds, more than 0.\nUsage: %s\n", text,
                 command.Usage);
    }
    options.Seconds = seconds;
  } else {
    // The options from here on are plain flags, and "--merge=1" is an error instead of being taken
    // for "--merge".
    if (equals != nullptr) {
      FatalError("ERROR: the option %s takes no value.\nUsage: %s\n", arg, command.Usage);
    }
    if (std::strncmp(name, "merge", length) == 0) options.Merge = 1;
    if (std::strncmp(name, "freq", length) == 0) options.FreqColumn = 1;
    if (std::strncmp(name, "codebook", length) == 0) options.AsCodebook = 1;
    if (std::strncmp(name, "ascii", length) == 0) options.Ascii = 1;
    // Both spellings set the same flag, and both have to stand in the list of a command that
    // offers it.
    if (std::strncmp(name, "colour", length) == 0 || std::strncmp(name, "color", length) == 0) {
      options.Colour = 1;
    }
    if (std::strncmp(name, "dither", length) == 0) options.Dither = 1;
  }
}

ToolOptions ParseOptions(const Command& command, int argc, char** argv) {
  // Comes first so that a request for help wins over every complaint of the loop below.
  ExitOnHelpRequest(command, argc, argv);
  ToolOptions options = {};
  // Labels are written counting from 1 unless --base 0 is given; all the other settings start at
  // zero.
  options.Base = 1;
  for (int i = 2; i < argc; i++) {
    const char* arg = argv[i];
    if (std::strcmp(arg, "-O") == 0 || std::strcmp(arg, "-o") == 0) {
      // -O has its own flag in the table because it takes no number, unlike the options in
      // Letters.
      if (!command.TakesOverwrite) {
        FatalError("ERROR: unknown option %s for this command.\nUsage: %s\n", arg, command.Usage);
      }
      options.Overwrite = 1;
    } else if (std::strncmp(arg, "--", 2) == 0) {
      // Takes i by reference: for "--seed 5" it is left on the 5, and the loop goes on with the
      // argument after it.
      ParseLongOption(command, argc, argv, i, options);
    } else if (arg[0] == '-' && arg[1] != '\0' &&
               std::strchr(command.Letters, arg[1] & ~0x20) != nullptr && (arg[1] & ~0x20) != 0) {
      // Clearing bit 0x20 gives the capital letter, so -s64 and -S64 mean the same. A blank after
      // the dash would become 0, which strchr finds at the end of any string; the last test of the
      // condition keeps that out.
      const int letter = (arg[1] & ~0x20) - 'A';
      // The number stands right after the letter (-J0) or as the next argument (-J 0).
      const char* text = arg + 2;
      // Without a further argument, text stays empty and fails the test of the number below, so a
      // bare "-N" at the end of the line is an error.
      if (*text == '\0' && i + 1 < argc) text = argv[++i];
      const ParsedNumber number = ParsePositiveNumber(text);
      // ParsePositiveNumber does not take 0, so the text "0" is let through separately. Whether 0
      // makes sense is for the command to decide: Quantize refuses it for -S.
      if (!number.Parsed && std::strcmp(text, "0") != 0) {
        FatalError("ERROR: invalid number in %s%s%s.\nUsage: %s\n", arg, text == arg + 2 ? "" : " ",
                   text == arg + 2 ? "" : text, command.Usage);
      }
      options.HaveLetter[letter] = 1;
      options.Letter[letter] = number.Value;
    } else if (arg[0] == '-' && arg[1] != '\0') {
      // The test of arg[1] lets a lone "-" pass as a file name, which import and export take for
      // standard input and output.
      FatalError("ERROR: unknown option %s for this command.\nUsage: %s\n", arg, command.Usage);
    } else if (options.NameCount == command.MaxNames) {
      FatalError("ERROR: too many file names (%s is one too many).\nUsage: %s\n", arg,
                 command.Usage);
    } else {
      // Only as many names as the table allows get here, so the array cannot overflow. The
      // handlers tell the names apart by their position.
      options.Names[options.NameCount++] = arg;
    }
  }
  // The only check of the minimum. Handlers index Names up to MinNames without looking again, and
  // test NameCount when they use more.
  if (options.NameCount < command.MinNames) {
    FatalError("ERROR: %s file names are missing.\nUsage: %s\n",
               options.NameCount == 0 ? "the" : "some", command.Usage);
  }
  return options;
}

// The names made by NameWithExtension, most recent last (a command makes at most three).  A fatal
// exit ends the program with every block still allocated, by design; a name held only in a
// register by then would be reported as a leak by a leak checker, so each one stays reachable
// from here.  The table is only ever written, never read.
char* madeNames[8];
// Keeps counting up, and the remainder by the table's size of 8 picks the slot, so a ninth name
// would replace the oldest and not write past the end.
std::size_t madeNameCount = 0;

// A copy of the name, with the default extension added when it has none (room for it is made).
char* NameWithExtension(const char* name, const char* extension) {
  const std::size_t length = std::strlen(name);
  // The 2 extra characters are the dot and the closing zero: "image" with "ts" needs 5 + 2 + 2 = 9
  // for "image.ts". The caller owns the copy and deallocates it.
  char* copy = allocatearray<char>(length + std::strlen(extension) + 2, kModule, __LINE__);
  std::memcpy(copy, name, length + 1);
  CheckFileName(copy, extension);
  madeNames[madeNameCount++ % std::size(madeNames)] = copy;
  return copy;
}

void CloseOutput(FILE* stream) {
  // The last buffered data may reach the disk only on closing, so a full disk can show up here.
  // The program then ends with -1 before the handler reports success.
  if (FileClose(stream) != 0) ExitProcessing(-1);
}

// "-" names standard input or standard output in import and export.
bool IsStandardStream(const char* name) {
  return std::strcmp(name, "-") == 0;
}

// A name that ends in ".csv" (letters in either case) asks for commas between the values.
char SeparatorFor(const char* name) {
  const std::size_t n = std::strlen(name);
  // A name shorter than the extension is sorted out first, since name + n - 4 would point before
  // its beginning.
  if (n < 4) return ' ';
  const char* e = name + n - 4;
  return e[0] == '.' && (e[1] | 0x20) == 'c' && (e[2] | 0x20) == 's' && (e[3] | 0x20) == 'v' ? ','
                                                                                             : ' ';
}

// The output stream of export: standard output for "-", otherwise the named file.
FILE* OpenTextOutput(const char* name, int overwrite) {
  // Standard output is neither created nor replaced, so overwrite matters only for a named file.
  return IsStandardStream(name) ? stdout : OpenFile(name, kFileModeWrite, overwrite);
}

// Must be given the same name as OpenTextOutput, for the name decides whether the stream is
// closed. Standard output is only flushed, and ferror also catches writes that failed earlier on.
void CloseTextOutput(const char* name, FILE* stream) {
  if (!IsStandardStream(name)) {
    CloseOutput(stream);
  } else if (std::fflush(stream) != 0 || std::ferror(stream)) {
    FatalError("ERROR: cannot write to standard output.\n");
  }
}

void RequireDimension(const char* nameA, int32_t a, const char* nameB, int32_t b) {
  if (a != b) {
    FatalError("ERROR: %s has dimension %d but %s has dimension %d.\n", nameA, a, nameB, b);
  }
}

// ---- import -------------------------------------------------------------------------------------

// The exponent e of the scale 2^e that --scale gives ("auto": the largest on which the values
// fit), for values from low to high in vectors of the dimension.
int ScaleExponent(const char* scale, const char* name, double low, double high, int32_t dimension) {
  // This choice needs no test afterwards, unlike a factor given by the user, which has to pass
  // GridFits below.
  if (std::strcmp(scale, "auto") == 0) return GridExponent(low, high, dimension);
  char* end = nullptr;
  const double factor = std::strtod(scale, &end);
  int exponent = 0;
  // frexp returns a fraction from 0.5 up to but not including 1, and only a power of two gives
  // exactly 0.5. 1024 is 0.5 * 2^11, so e is 10; 0.125 is 0.5 * 2^-2, so e is -3; 1000 gives
  // 0.9765625 and is refused. Zero, negative and infinite factors get fraction 0 and fail the same
  // test.
  const double fraction = std::isfinite(factor) && factor > 0 ? std::frexp(factor, &exponent) : 0;
  if (end == scale || *end != '\0' || fraction != 0.5 || exponent - 1 < kSmallestScaleExponent ||
      exponent - 1 > kLargestScaleExponent) {
    FatalError(
        "ERROR: --scale must be auto or a power of two (for example 1024 or 0.125), not "
        "\"%s\".\n",
        scale);
  }
  const int e = exponent - 1;
  // Depends on the extremes of all values, which is why RealsToGrid goes through the whole table
  // before it asks for the exponent.
  if (!GridFits(low, high, e, dimension)) {
    FatalError(
        "ERROR: %s: values from %.17g to %.17g times %s leave the 32-bit integers or the "
        "64-bit squared distances of dimension %d: give a smaller scale, or --scale auto.\n",
        name, low, high, scale, dimension);
  }
  return e;
}

// The real vectors on the grid of --scale, into an empty integer table; returns e of the scale
// 2^e and the range of the values in *low and *high.
int RealsToGrid(const RealTable& reals, const char* scale, const char* name, VectorTable& table,
                double* low, double* high) {
  // Works in two passes: the first finds the range and the second converts, because every value
  // must be scaled by the same exponent. The table needs at least one value, since the range
  // starts from Values[0].
  const int64_t elements = int64_t{reals.Count} * reals.Dimension;
  *low = *high = reals.Values[0];
  for (int64_t k = 0; k < elements; ++k) {
    const double x = reals.Values[k];
    // Tested before the value enters the range: a NaN would slip through min and max unnoticed,
    // and an infinity would leave no scale that fits.
    if (!std::isfinite(x)) {
      FatalError("ERROR: %s: element %lld of vector %lld is %s: every value must be finite.\n",
                 name, static_cast<long long>(k % reals.Dimension),
                 static_cast<long long>(k / reals.Dimension), std::isnan(x) ? "NaN" : "infinite");
    }
    *low = std::min(*low, x);
    *high = std::max(*high, x);
  }
  const int e = ScaleExponent(scale, name, *low, *high, reals.Dimension);
  table.Dimension = reals.Dimension;
  table.Count = table.Capacity = reals.Count;
  table.Values = allocatearray<int32_t>(static_cast<std::size_t>(elements), kModule, __LINE__);
  table.Freq = allocatearray<int32_t>(static_cast<std::size_t>(reals.Count), kModule, __LINE__);
  for (int64_t k = 0; k < elements; ++k) table.Values[k] = GridValue(reals.Values[k], e);
  // The frequencies are carried over unscaled; for a text read with --freq they can differ from 1.
  std::memcpy(table.Freq, reals.Freq, sizeof(int32_t) * static_cast<std::size_t>(reals.Count));
  return e;
}

// The note after a failed import of a file that is a training set, codebook or partitioning.
constexpr const char* kExportHint =
    "The file is a training set, codebook or partitioning, not text: `vqtool export <file> <text "
    "file>` writes its vectors as text, and tovek and gla read it as it is.\n";

// Whether the stream begins with the version line of a training set, codebook or partitioning
// ("VQ ..."); the stream is left at its start.
bool IsFileOfTheFormats(FILE* stream) {
  // Three bytes are enough for the comparison, and a shorter file simply does not match. Rewinding
  // needs a stream that can seek, so Import does not call this for standard input.
  char start[4] = {};
  const std::size_t count = std::fread(start, 1, 3, stream);
  std::rewind(stream);
  return count == 3 && std::strncmp(start, "VQ ", 3) == 0;
}

void Import(const Command&, const ToolOptions& options) {
  const char* textName = options.Names[0];  // becomes "standard input" for "-" in messages
  char* outName = NameWithExtension(options.Names[1], options.AsCodebook ? "cb" : "ts");
  // Refuse an existing output before reading a large input.
  const bool fromStandardInput = IsStandardStream(textName);
  // Standard input cannot be the same file as the output, so it is passed as a null pointer in the
  // list of inputs.
  CheckOutputBeforeRun(outName, options.Overwrite, ExistingOutput::kReadableFile,
                       {fromStandardInput ? nullptr : textName});
  // Data from standard input have no extension to go by and are read as text.
  const VectorFileKind kind =
      fromStandardInput ? VectorFileKind::kText : VectorFileKindOf(textName);
  const bool scaled = options.Scale != nullptr;
  if (kind != VectorFileKind::kText && options.FreqColumn) {
    FatalError("ERROR: %s is a %s file: --freq applies to text files.\n", textName,
               VectorFileKindName(kind));
  }
  // Both tables start out empty, because only one of them is filled below, depending on the kind
  // and on --scale.
  VectorTable table;
  InitRows(table);
  RealTable reals;
  InitRows(reals);
  const char* elementType = "floating-point";
  if (kind == VectorFileKind::kText) {
    FILE* in = fromStandardInput ? stdin : OpenFile(textName, kFileModeRead, 0);
    const char* shown = fromStandardInput ? "standard input" : textName;
    // Set before the reader runs, since a failure in the reader ends the program and has no way
    // back to here. It is cleared after the text has been read, so that later errors do not carry
    // the hint.
    if (!fromStandardInput && IsFileOfTheFormats(in)) SetFailureNote(kExportHint);
    if (scaled) {
      ReadRealVectorText(in, shown, TextReadOptions{options.FreqColumn}, reals);
    } else {
      ReadVectorText(in, shown, TextReadOptions{options.FreqColumn}, table);
    }
    SetFailureNote(nullptr);
    if (!fromStandardInput) FileClose(in);
  } else {
    FILE* in = OpenFile(textName, kFileModeRead, 0);
    VectorFileData data;
    // Passing scaled as asReals sends integer files to the reals as well, so --scale acts on every
    // kind of input alike.
    ReadVectorFile(in, textName, kind, scaled, data);
    FileClose(in);
    if (data.Real && !scaled) {
      FatalError(
          "ERROR: %s holds %s values: give --scale auto (or --scale N, a power of two) to map "
          "them to the integers of the vectors.\n",
          textName, data.ElementType);
    }
    elementType = data.ElementType;
    // Swaps the filled tables out against the empty ones, so that freeing data below does not
    // release the rows that table and reals now hold.
    std::swap(table, data.Integers);
    std::swap(reals, data.Reals);
    FreeVectorFileData(data);
  }
  if (fromStandardInput) textName = "standard input";
  int exponent = 0;
  double low = 0.0;
  double high = 0.0;
  if (scaled) {
    exponent = RealsToGrid(reals, options.Scale, textName, table, &low, &high);
    FreeRows(reals);
  }
  // Taken before merging, because the report gives both the vectors read and the distinct ones.
  const int32_t lines = table.Count;
  if (options.Merge) MergeIdenticalVectors(table);
  int32_t width = table.Dimension;
  int32_t height = 1;
  if (options.HaveBlock) {
    width = options.BlockWidth;
    height = options.BlockHeight;
    // A set of dimension 16 can be 4x4, 2x8 or 16x1, but not 4x5. Without --block the shape is the
    // dimension by 1 and fits by itself.
    if (int64_t{width} * height != table.Dimension) {
      FatalError("ERROR: the block shape %dx%d does not fit the dimension %d of %s.\n", width,
                 height, table.Dimension, textName);
    }
  }
  // Every error of a training set is divided by its total frequency.
  if (!options.AsCodebook && TableTotalFreq(table, textName) == 0) {
    FatalError("ERROR: %s: the total frequency of a training set must not be 0.\n", textName);
  }
  Codebook codebook;
  // Fills the codebook with the values, the shape and the kind of file. The table is not used
  // again, so it is freed before the output is written.
  TableToCodebook(table, width, height, options.AsCodebook ? CBFILE : TSFILE, textName, codebook);
  FreeRows(table);
  // The scale travels in the header: the codebooks made from the set copy its ExtraValue.
  if (scaled) codebook.ExtraValue = ScaleMarkOf(exponent);
  WriteCodebook(outName, codebook, options.Overwrite);
  PrintMessage("%s: %d vectors", textName, lines);
  if (options.Merge) PrintMessage(", %d distinct", codebook.BookSize);
  PrintMessage(" of dimension %d (%d x %d), values %d to %d\n", CodebookDimension(codebook), width,
               height, codebook.MinValue, codebook.MaxValue);
  // Gives the step between neighbouring grid values: exponent 10 means a step of 2^-10 =
  // 0.0009765625.
  if (scaled) {
    PrintMessage("%s: %s values from %.17g to %.17g on the grid of scale 2^%d (step %.17g)\n",
                 textName, kind == VectorFileKind::kText ? "text" : elementType, low, high,
                 exponent, std::ldexp(1.0, -exponent));
  }
  PrintMessage("%s: %s of %d entries, total frequency %d, %d byte%s per element\n", outName,
               options.AsCodebook ? "codebook" : "training set", codebook.BookSize,
               codebook.TotalFreq, codebook.BytesPerElement,
               codebook.BytesPerElement == 1 ? "" : "s");
  FreeCodebook(codebook);
  deallocate(outName);
}

// ---- export -------------------------------------------------------------------------------------

void ExportCodebook(const Command& command, const ToolOptions& options) {
  if (options.HaveBase) {
    FatalError("ERROR: %s is not a partitioning; --base applies to partitionings.\nUsage: %s\n",
               options.Names[0], command.Usage);
  }
  const char* textName = options.Names[1];
  const bool toStandardOutput = IsStandardStream(textName);
  // The check for an existing file and for a clash with the input makes sense only when a file is
  // going to be written.
  if (!toStandardOutput) {
    CheckOutputBeforeRun(textName, options.Overwrite, ExistingOutput::kReadableFile,
                         {options.Names[0]});
  }
  // Standard output gets text without a look at the extension, so the binary formats need a named
  // file.
  const VectorFileKind kind = toStandardOutput ? VectorFileKind::kText : VectorFileKindOf(textName);
  if (kind == VectorFileKind::kBvecs || kind == VectorFileKind::kIvecs) {
    FatalError("ERROR: export writes text, .npy or .fvecs files, not %s.\nUsage: %s\n",
               VectorFileKindName(kind), command.Usage);
  }
  if (kind != VectorFileKind::kText && options.FreqColumn) {
    FatalError("ERROR: --freq applies to text files, not to %s.\nUsage: %s\n",
               VectorFileKindName(kind), command.Usage);
  }
  Codebook codebook;
  ReadCodebook(options.Names[0], codebook);
  const int32_t dimension = CodebookDimension(codebook);
  // A file imported from floats is written in the input's units: value / 2^e.
  int exponent = 0;
  // Sets exponent when the header carries a scale mark, which Import stored in ExtraValue. Without
  // a mark the integers are written as they stand.
  const bool scaled = MarkedScale(codebook.ExtraValue, &exponent);
  const int64_t elements = int64_t{codebook.BookSize} * dimension;
  // One element more than needed keeps the size above 0 for an empty codebook. The pointer is null
  // for unscaled data, and WriteVectorFile takes this as the sign to write integers.
  double* reals =
      scaled ? allocatearray<double>(static_cast<std::size_t>(elements) + 1, kModule, __LINE__)
             : nullptr;
  for (int64_t k = 0; scaled && k < elements; k++) {
    // Undoes the scaling of import: 1536 at exponent 10 comes out as 1.5. Values that import
    // rounded to the grid come back as the grid value.
    reals[k] = std::ldexp(codebook.Book[k / dimension].Vector[k % dimension], -exponent);
  }
  FILE* out = OpenTextOutput(textName, options.Overwrite);
  if (kind == VectorFileKind::kText) {
    const char separator = SeparatorFor(textName);
    for (int32_t i = 0; i < codebook.BookSize; i++) {
      // A null pointer leaves out the column of frequencies.
      const int32_t* freq = options.FreqColumn ? &codebook.Book[i].Freq : nullptr;
      if (scaled) {
        WriteRealVectorLine(out, reals + int64_t{i} * dimension, dimension, freq, separator);
      } else {
        WriteSeparatedVectorLine(out, codebook.Book[i].Vector, dimension, freq, separator);
      }
    }
  } else {
    // The binary writer wants all elements in one array, while the codebook keeps a separate
    // vector per entry. This is left null for scaled data, so that just one of the two arrays is
    // given.
    int32_t* integers =
        scaled ? nullptr
               : allocatearray<int32_t>(static_cast<std::size_t>(elements) + 1, kModule, __LINE__);
    for (int64_t k = 0; !scaled && k < elements; k++) {
      integers[k] = codebook.Book[k / dimension].Vector[k % dimension];
    }
    WriteVectorFile(out, kind, reals, integers, codebook.BookSize, dimension);
    deallocate(integers);
  }
  deallocate(reals);
  CloseTextOutput(textName, out);
  // On standard output the vectors are the whole output.
  if (!toStandardOutput) {
    PrintMessage("%s: %d vectors of dimension %d written to %s\n", options.Names[0],
                 codebook.BookSize, dimension, textName);
  }
  FreeCodebook(codebook);
}

void ExportPartitioning(const Command& command, const ToolOptions& options) {
  if (options.FreqColumn) {
    FatalError("ERROR: %s is a partitioning; --freq applies to codebooks.\nUsage: %s\n",
               options.Names[0], command.Usage);
  }
  char* setName = NameWithExtension(options.Names[1], "ts");
  const char* textName = options.Names[2];
  const bool toStandardOutput = IsStandardStream(textName);
  if (!toStandardOutput) {
    CheckOutputBeforeRun(textName, options.Overwrite, ExistingOutput::kReadableFile,
                         {options.Names[0], setName});
  }
  Codebook trainingSet;
  // The training set is read first, because ReadPartitioning needs it for its check of the
  // partitioning.
  ReadCodebook(setName, trainingSet);
  Partitioning partitioning;
  ReadPartitioning(options.Names[0], partitioning, trainingSet);
  FILE* out = OpenTextOutput(textName, options.Overwrite);
  for (int32_t v = 0; v < partitioning.TrainingSetSize; v++) {
    // One label per line, in the order of the training set. An entry of 0 in the map appears as 1
    // by default and as 0 with --base 0.
    std::fprintf(out, "%d\n", partitioning.Map[v] + options.Base);
  }
  CloseTextOutput(textName, out);
  if (!toStandardOutput) {
    PrintMessage("%s: %d labels (%d partitions, %d-based) written to %s\n", options.Names[0],
                 partitioning.TrainingSetSize, partitioning.PartitionCount, options.Base, textName);
  }
  FreePartitioning(partitioning);
  FreeCodebook(trainingSet);
  deallocate(setName);
}

void Export(const Command& command, const ToolOptions& options) {
  // The kind is read from the file itself and not from its extension. It settles how many names
  // are right, as the table can only say 2 or 3.
  const int kind = RequireFileKind(options.Names[0]);
  if (kind == PAFILE) {
    if (options.NameCount != 3) {
      FatalError(
          "ERROR: %s is a partitioning: give its training set and the text file.\nUsage: %s\n",
          options.Names[0], command.Usage);
    }
    ExportPartitioning(command, options);
  } else if (kind == TSFILE || kind == CBFILE) {
    if (options.NameCount != 2) {
      FatalError("ERROR: %s is not a partitioning: give only the text file after it.\nUsage: %s\n",
                 options.Names[0], command.Usage);
    }
    ExportCodebook(command, options);
  } else {
    FatalError("ERROR: %s is not a training set, codebook or partitioning file.\n",
               options.Names[0]);
  }
}

// ---- images -------------------------------------------------------------------------------------

// Reads the image after checking its needs against the limit (--max-memory, else the default).
void LoadImage(const char* name, Image& image, const ToolOptions& options, ImageNeeds needs) {
  // The needs come in by value, so setting the limit changes only this copy. ReadImage gets its
  // address and can refuse an image that is too large while reading it.
  CheckInputIsNoFolder(name);
  needs.Limit = options.MaxMemory != 0 ? options.MaxMemory : DefaultImageMemoryLimit();
  FILE* in = OpenFile(name, kFileModeRead, 0);
  ReadImage(in, name, image, &needs);
  FileClose(in);
}

// What an image of the given number of channels is called in messages.
const char* ImageKind(int32_t channels) {
  switch (channels) {
    case 1:
      return "grayscale";
    case 2:
      return "grayscale and alpha";
    case 3:
      return "colour";
    default:
      return "RGB and alpha";
  }
}

void Blocks(const Command& command, const ToolOptions& options) {
  char* outName = NameWithExtension(options.Names[1], "ts");
  CheckOutputBeforeRun(outName, options.Overwrite, ExistingOutput::kReadableFile,
                       {options.Names[0]});
  int32_t width = options.HaveBlock ? options.BlockWidth : 4;
  int32_t height = options.HaveBlock ? options.BlockHeight : 4;
  ImageNeeds needs = {};
  // Merging is announced with a value of its own, as the training set is then built by another
  // function.
  needs.TrainingSet = options.Merge ? 2 : 1;
  needs.BlockWidth = width;
  needs.BlockHeight = height;
  // Without --colour, an image of several channels gives one vector per pixel and the block shape
  // does not apply to it. The number of channels is not known yet, so the estimate is told about
  // both cases.
  needs.ColourPixels = options.Colour ? 0 : 1;
  Image image;
  LoadImage(options.Names[0], image, options, needs);
  // The pixels of an image with more than one channel are its vectors unless --colour asks for
  // blocks of them.
  const bool pixels = image.Channels > 1 && !options.Colour;
  if (pixels) {
    // Can only be refused now, since the number of channels is known once the image has been read.
    if (options.HaveBlock) {
      FatalError(
          "ERROR: %s is a colour image: its pixels become the vectors, --block applies "
          "to grayscale images.\nUsage: %s\n",
          options.Names[0], command.Usage);
    }
    // Blocks of one pixel make the dimension equal to the number of channels, so the same
    // functions serve both cases.
    width = height = 1;
  }
  Codebook trainingSet;
  if (options.Merge) {
    ImageToMergedTrainingSet(image, width, height, trainingSet, nullptr);
  } else {
    ImageToTrainingSet(image, width, height, trainingSet);
  }
  WriteCodebook(outName, trainingSet, options.Overwrite);
  PrintMessage("%s: %d x %d %s image, maximum value %d\n", options.Names[0], image.Width,
               image.Height, ImageKind(image.Channels), image.MaxValue);
  // Also holds after merging, when BookSize counts only the distinct blocks: three equal blocks
  // are one entry of frequency 3.
  const int32_t blockCount = trainingSet.TotalFreq;  // every block has frequency 1
  if (pixels && image.Channels == 3) {
    PrintMessage("%s: training set of %d RGB pixels (dimension 3)", outName, blockCount);
  } else if (pixels) {
    PrintMessage("%s: training set of %d pixels of %d channels (dimension %d)", outName, blockCount,
                 image.Channels, image.Channels);
  } else {
    PrintMessage("%s: training set of %d blocks of %d x %d (%d across, %d down)", outName,
                 blockCount, width, height, BlockColumns(image, width), BlockRows(image, height));
    if (image.Channels > 1) {
      PrintMessage(", %d channels (dimension %d)", image.Channels, CodebookDimension(trainingSet));
    }
    // An image 10 pixels wide with blocks of 4 leaves 2 columns for the last block across, so the
    // message tells how the rest was filled.
    if (image.Width % width != 0 || image.Height % height != 0) {
      PrintMessage("; edge blocks repeat the last column or row");
    }
  }
  if (options.Merge) PrintMessage(", %d distinct", trainingSet.BookSize);
  PrintMessage("\n");
  FreeCodebook(trainingSet);
  FreeImage(image);
  deallocate(outName);
}

void Decode(const Command&, const ToolOptions& options) {
  // Gets no default extension, unlike the codebook's name; CheckImageName judges it as it was
  // given.
  const char* outName = options.Names[2];
  char* codebookName = NameWithExtension(options.Names[1], "cb");
  CheckOutputBeforeRun(outName, options.Overwrite, ExistingOutput::kReadableFile,
                       {options.Names[0], codebookName});
  ImageNeeds needs = {};
  needs.DecodedImage = 1;
  Image image;
  LoadImage(options.Names[0], image, options, needs);
  // Needs the image that was read, and comes before decoding so that an unsuitable output name
  // costs no work and creates no file.
  CheckImageName(outName, image);
  Codebook codebook;
  ReadCodebook(codebookName, codebook);
  // An empty codebook has no vector to stand in for a block, so there is nothing to decode with.
  if (codebook.BookSize < 1) {
    FatalError("ERROR: %s holds no code vectors.\n", codebookName);
  }
  Image decoded;
  DecodeImage(image, codebook, decoded);
  FILE* out = OpenFile(outName, kFileModeWrite, options.Overwrite);
  WriteImage(out, outName, decoded, options.Ascii);
  CloseOutput(out);
  PrintMessage("%s: %d x %d %s image coded with %d code vectors of %s\n", options.Names[0],
               image.Width, image.Height, ImageKind(image.Channels), codebook.BookSize,
               codebookName);
  PrintMessage("%s: reconstructed image\n", outName);
  // Compares the image with its reconstruction in memory, so both are freed only after this.
  PrintImageQuality(image, decoded);
  FreeImage(decoded);
  FreeCodebook(codebook);
  FreeImage(image);
  deallocate(codebookName);
}

// ---- eval and plot ------------------------------------------------------------------------------

void Eval(const Command&, const ToolOptions& options) {
  char* codebookName = NameWithExtension(options.Names[0], "cb");
  char* setName = NameWithExtension(options.Names[1], "ts");
  Codebook codebook;
  ReadCodebook(codebookName, codebook);
  Codebook trainingSet;
  ReadCodebook(setName, trainingSet);
  // The error and the Centroid Index compare vectors element by element, so both files must have
  // the same dimension.
  RequireDimension(codebookName, CodebookDimension(codebook), setName,
                   CodebookDimension(trainingSet));
  // The total frequency is tested too, since the error is an average over it: a set whose
  // frequencies are all 0 would mean a division by zero.
  if (codebook.BookSize < 1 || trainingSet.BookSize < 1 || trainingSet.TotalFreq < 1) {
    FatalError("ERROR: %s needs at least one vector of positive frequency.\n",
               codebook.BookSize < 1 ? codebookName : setName);
  }
  // Has to come before the error is computed, because it checks that the squared distances between
  // these vectors stay in range.
  CheckDistanceRange(trainingSet, &codebook);
  const double mse = AverageErrorCBFast(trainingSet, codebook, nullptr, 0);
  PrintMessage("Codebook      %s: %d vectors of dimension %d\n", codebookName, codebook.BookSize,
               CodebookDimension(codebook));
  PrintMessage("Training set  %s: %d vectors, total frequency %d\n", setName, trainingSet.BookSize,
               trainingSet.TotalFreq);
  PrintMessage("MSE per element = %.6f\n", mse);
  // The ground truth is optional. Its dimension is checked in the same way before the index is
  // computed.
  if (options.NameCount == 3) {
    char* truthName = NameWithExtension(options.Names[2], "cb");
    Codebook truth;
    ReadCodebook(truthName, truth);
    RequireDimension(codebookName, CodebookDimension(codebook), truthName,
                     CodebookDimension(truth));
    if (truth.BookSize < 1) {
      FatalError("ERROR: %s holds no code vectors.\n", truthName);
    }
    PrintMessage("Centroid Index  = %d (against %s: %d vectors)\n", CentroidIndex(codebook, truth),
                 truthName, truth.BookSize);
    FreeCodebook(truth);
    deallocate(truthName);
  }
  FreeCodebook(trainingSet);
  FreeCodebook(codebook);
  deallocate(setName);
  deallocate(codebookName);
}

int32_t* PairsOf(const Codebook& codebook) {
  // Puts the vectors out as x0, y0, x1, y1 and so on. The dimension must be 2, which Plot has
  // checked before it calls; the extra element keeps the size above 0 for an empty codebook. The
  // caller frees the array.
  int32_t* pairs = allocatearray<int32_t>(2 * static_cast<std::size_t>(codebook.BookSize) + 1,
                                          kModule, __LINE__);
  for (int32_t i = 0; i < codebook.BookSize; i++) {
    pairs[2 * i] = codebook.Book[i].Vector[0];
    pairs[2 * i + 1] = codebook.Book[i].Vector[1];
  }
  return pairs;
}

// plot --trace: the error of every convergence record against the time, in one picture.
void PlotTraces(const Command& command, const ToolOptions& options) {
  if (options.Partitioning != nullptr) {
    FatalError("ERROR: --partitioning belongs to the scatter plot, not to --trace.\nUsage: %s\n",
               command.Usage);
  }
  // The last name is the output and the names before it are further records. In "--trace a.csv
  // b.csv out.svg" the option takes a.csv, b.csv is the first plain name and out.svg the second.
  const char* outName = options.Names[options.NameCount - 1];
  std::vector<const char*> traceNames = {options.Trace};
  for (int i = 0; i + 1 < options.NameCount; i++) traceNames.push_back(options.Names[i]);
  for (const char* name : traceNames) {
    // The inputs are compared here one by one, as their number varies; CheckOutputBeforeRun is
    // then called without a list. Both tests are made, because two different names can lead to the
    // same file.
    if (EqualFileNames(name, outName) || SameFile(name, outName)) {
      FatalError("%s", kNameClashMessage);
    }
  }
  CheckOutputBeforeRun(outName, options.Overwrite, ExistingOutput::kReadableFile);
  // Has its final size from the start, with one series for every name, in the order in which the
  // records appear in the chart.
  std::vector<TracePlotSeries> series(traceNames.size());
  for (std::size_t i = 0; i < traceNames.size(); i++) {
    ReadTraceCsv(traceNames[i], series[i].Rows);
    // Points into argv, which outlives the chart.
    series[i].Name = traceNames[i];
  }
  // A name that ends in .png gets the raster picture, any other the SVG.
  const std::size_t length = std::strlen(outName);
  // The length is tested first so that the four characters from the end exist. ".PNG" counts as
  // well, because bit 0x20 is set before the comparison.
  const bool png = length >= 4 && (outName[length - 4] == '.') &&
                   (outName[length - 3] | 0x20) == 'p' && (outName[length - 2] | 0x20) == 'n' &&
                   (outName[length - 1] | 0x20) == 'g';
  Image picture{};
  if (png) {
    DrawTraceChart(series, picture);
    // Done before the file is opened, so that a name which does not suit the picture leaves no
    // empty file behind.
    CheckImageName(outName, picture);
  }
  FILE* out = OpenFile(outName, kFileModeWrite, options.Overwrite);
  if (png) {
    WriteImage(out, outName, picture, 0);
    FreeImage(picture);
  } else {
    WriteTraceSvg(out, series);
  }
  CloseOutput(out);
  PrintMessage("%s: %d convergence record%s drawn\n", outName, static_cast<int>(series.size()),
               series.size() == 1 ? "" : "s");
}

void Plot(const Command& command, const ToolOptions& options) {
  // Comes before the checks of the number of names, since the scatter plot needs exactly three and
  // the trace chart takes from one up to kMostNames.
  if (options.Trace != nullptr) {
    PlotTraces(command, options);
    return;
  }
  if (options.NameCount > 3) {
    FatalError("ERROR: too many file names (%s is one too many).\nUsage: %s\n", options.Names[3],
               command.Usage);
  }
  if (options.NameCount < 3) {
    FatalError("ERROR: some file names are missing.\nUsage: %s\n", command.Usage);
  }
  char* setName = NameWithExtension(options.Names[0], "ts");
  char* codebookName = NameWithExtension(options.Names[1], "cb");
  const char* outName = options.Names[2];
  char* partitioningName =
      options.Partitioning != nullptr ? NameWithExtension(options.Partitioning, "pa") : nullptr;
  // partitioningName is null without --partitioning and stands in the list of inputs all the same.
  CheckOutputBeforeRun(outName, options.Overwrite, ExistingOutput::kReadableFile,
                       {setName, codebookName, partitioningName});
  Codebook trainingSet;
  ReadCodebook(setName, trainingSet);
  if (CodebookDimension(trainingSet) != 2) {
    FatalError("ERROR: %s has dimension %d; plots need 2-D data.\n", setName,
               CodebookDimension(trainingSet));
  }
  Codebook codebook;
  ReadCodebook(codebookName, codebook);
  // The training set is known to be 2-D here, so the codebook is compared with 2 directly.
  RequireDimension(setName, 2, codebookName, CodebookDimension(codebook));
  Partitioning partitioning;
  // Only filled when a name was given; every later use of it, freeing included, depends on the
  // same condition.
  if (partitioningName != nullptr) ReadPartitioning(partitioningName, partitioning, trainingSet);
  if (codebook.BookSize > 0) CheckDistanceRange(trainingSet, &codebook);
  // Without a partitioning every point takes the colour of its nearest code vector; the error of
  // the legend is the codebook's on the set, as eval gives it.
  int32_t* nearest =
      allocatearray<int32_t>(static_cast<std::size_t>(trainingSet.BookSize) + 1, kModule, __LINE__);
  // Stays negative when there is no code vector or no frequency, since a real error cannot be
  // below 0.
  double error = -1.0;
  if (codebook.BookSize > 0 && trainingSet.TotalFreq > 0) {
    long double sum = 0;
    for (int32_t i = 0; i < trainingSet.BookSize; i++) {
      // Starts from the largest distance so that the search can improve on it, and afterwards
      // holds the squared distance to the vector found.
      int64_t distance = MAXDIST;
      nearest[i] = FindNearestVector(trainingSet.Book[i], codebook, &distance, 0, 0);
      sum += static_cast<long double>(distance) * trainingSet.Book[i].Freq;
    }
    // The 2 is the dimension, which makes this an error per element. Squared distances 8 and 4,
    // each of frequency 1, give 12 / (2 * 2) = 3.
    error = static_cast<double>(sum / (2.0L * trainingSet.TotalFreq));
  }
  int32_t* points = PairsOf(trainingSet);
  int32_t* codes = PairsOf(codebook);
  char title[200];
  std::snprintf(title, sizeof title, "%s with %s", setName, codebookName);
  // A given partitioning comes before the nearest code vectors, and with an empty codebook the
  // points have no labels at all.
  const int32_t* labels = partitioningName != nullptr ? partitioning.Map
                          : codebook.BookSize > 0     ? nearest
                                                      : nullptr;
  // Only pointers to the arrays and the title are handed over, so these must stay allocated until
  // WriteScatterSvg has returned.
  const ScatterPlot plot = {points, trainingSet.BookSize, labels, codes, codebook.BookSize, title,
                            error};
  FILE* out = OpenFile(outName, kFileModeWrite, options.Overwrite);
  const int32_t drawn = WriteScatterSvg(out, plot);
  CloseOutput(out);
  PrintMessage("%s: %d points and %d code vectors%s%s\n", outName, trainingSet.BookSize,
               codebook.BookSize,
               partitioningName ? ", coloured by the partitions of "
                                : ", coloured by their nearest code vectors",
               partitioningName ? partitioningName : "");
  // The writer may leave points out of a large set and returns how many it drew, so the difference
  // is reported instead of passing silently.
  if (drawn < trainingSet.BookSize) {
    PrintMessage("%s: %d of the %d points drawn (the set is thinned to keep the file small)\n",
                 outName, drawn, trainingSet.BookSize);
  }
  deallocate(nearest);
  deallocate(points);
  deallocate(codes);
  if (partitioningName != nullptr) {
    FreePartitioning(partitioning);
    deallocate(partitioningName);
  }
  FreeCodebook(codebook);
  FreeCodebook(trainingSet);
  deallocate(codebookName);
  deallocate(setName);
}

// ---- quantize -----------------------------------------------------------------------------------

void Quantize(const Command& command, const ToolOptions& options) {
  QuantizeSettings settings = {};
  // The flags are asked and not the values, so that -S0 reaches the range check below instead of
  // turning into the default.
  settings.CodebookSize = options.HaveLetter['S' - 'A'] ? options.Letter['S' - 'A'] : 256;
  settings.Iterations =
      options.HaveLetter['N' - 'A'] ? options.Letter['N' - 'A'] : kQuantizeDefaultIterations;
  settings.Seconds = options.Seconds;
  // A run without --seed uses seed 1 every time.
  settings.Seed = options.Seed != 0 ? options.Seed : 1;
  settings.Threads = options.HaveLetter['J' - 'A'] ? options.Letter['J' - 'A'] : 0;
  settings.Dither = options.Dither;
  settings.BlockWidth = options.HaveBlock ? options.BlockWidth : 1;
  settings.BlockHeight = options.HaveBlock ? options.BlockHeight : 1;
  settings.Overwrite = options.Overwrite;
  settings.MemoryLimit = options.MaxMemory != 0 ? options.MaxMemory : DefaultImageMemoryLimit();
  // Done after the default is filled in. The parser accepts any number from 0 up for -S, so this
  // is where 0 and sizes above 30000 are refused.
  if (settings.CodebookSize < 1 || settings.CodebookSize > 30000) {
    FatalError("ERROR: -S%d: the codebook size must be 1 to 30000.\nUsage: %s\n",
               settings.CodebookSize, command.Usage);
  }
  // Both limit the length of the run. They are refused together because a time budget replaces the
  // number of iterations below, and -N would be ignored without a word.
  if (options.Seconds > 0 && options.HaveLetter['N' - 'A']) {
    FatalError("ERROR: give either --time or -N, not both.\nUsage: %s\n", command.Usage);
  }
  // A time budget runs as many iterations as fit in it.
  if (options.Seconds > 0) settings.Iterations = 2147483647;
  QuantizeImage(options.Names, options.NameCount, settings);
}

// The subcommands, in the order of the usage text.
constexpr Command kCommands[] = {
    {"import",
     "vqtool import [-O] [--block WxH] [--merge] [--freq] [--codebook] [--scale auto|N]\n"
     "                     <text, .npy, .fvecs, .bvecs or .ivecs file> <output>",
     "block merge freq codebook scale ", true, 2, 2, Import},
    {"export",
     "vqtool export [-O] [--freq] <training set or codebook> <text, .npy or .fvecs file>\n"
     "       vqtool export [-O] [--base 0|1] <partitioning> <training set> <text file>",
     "freq base ", true, 2, 3, Export},
    {"blocks",
     "vqtool blocks [-O] [--block WxH] [--colour] [--merge] [--max-memory SIZE]\n"
     "                     <image> <training set>",
     "block colour color merge max-memory ", true, 2, 2, Blocks},
    {"decode", "vqtool decode [-O] [--ascii] [--max-memory SIZE] <image> <codebook> <output image>",
     "ascii max-memory ", true, 3, 3, Decode},
    {"eval", "vqtool eval <codebook> <training set> [<ground-truth codebook>]", "", false, 2, 3,
     Eval},
    {"plot",
     "vqtool plot [-O] [--partitioning <file>] <training set> <codebook> <svg file>\n"
     "       vqtool plot [-O] --trace <trace.csv> [<trace.csv> ...] <svg or png file>",
     "partitioning trace ", true, 1, kMostNames, Plot},
    {"quantize",
     "vqtool quantize [-O] [-S256] [--time SECONDS | -N iterations] [--seed N] [-J n] "
     "[--dither]\n"
     "                       [--block WxH] [--max-memory SIZE] <image> <output image> "
     "[<codebook>]",
     "time seed dither block max-memory ", true, 2, 3, Quantize, "SNJ"},
};

void PrintUsage(FILE* stream) {
  std::fprintf(stream,
               "vqtool: data tools for vector quantization.\n"
               "Usage:\n");
  // The usage lines come straight from the table, so a new command appears by itself. search is
  // written out by hand, as VqtoolMain handles it outside the table.
  for (const Command& command : kCommands) std::fprintf(stream, "  %s\n", command.Usage);
  std::fprintf(stream,
               "  vqtool search --seed N [--time SECONDS] [--iterations N] [--trace FILE]\n"
               "                [tovek's options and names]\n"
               "  vqtool --version\n"
               "Text: one vector per line, integers separated by blanks, tabs, commas or\n"
               "semicolons; '#' starts a comment; a first line without numbers is a header.\n"
               "Floating-point data (text, .npy, .fvecs) need --scale: auto maps them to the\n"
               "integers by the largest power of two that fits; export gives them back.\n"
               "Images: PGM/PPM (binary or ASCII)%s.  -O replaces an existing output file.\n"
               "--max-memory SIZE: the memory an image may need (bytes, or with K, M, G or T;\n"
               "default: half of the machine's memory).\n",
               PngSupported() ? " and PNG" : "");
}

}  // namespace

int VqtoolMain(int argc, char** argv) {
  if (argc < 2) {
    // Without a command the usage is shown, but -1 is returned so that a script can see that
    // nothing was done; asking for help returns 0.
    PrintUsage(stdout);
    return -1;
  }
  const char* name = argv[1];
  if (std::strcmp(name, "help") == 0 || IsHelpRequest(name)) {
    PrintUsage(stdout);
    return 0;
  }
  if (IsVersionRequest(name)) PrintVersionAndExit(argv[0]);
  // Shifts the arguments by one, so that "search" takes the place of the program name and its
  // options start at index 1. They do not pass through ParseOptions.
  if (std::strcmp(name, "search") == 0) return SearchWithSeed(argc - 1, argv + 1);
  for (const Command& command : kCommands) {
    if (std::strcmp(command.Name, name) != 0) continue;
    // Every processor the process may use: the results do not depend on the count.
    platform::SetWorkerThreads(0);
    // The options are parsed in full before the handler starts, so a mistake in the arguments ends
    // the program before any file is touched.
    command.Run(command, ParseOptions(command, argc, argv));
    // Reached only when the handler returns, by which time it has freed its blocks; a fatal exit
    // does not come past here.
    checkmemory();
    return 0;
  }
  ErrorMessage("ERROR: unknown command \"%s\".\n", name);
  // Goes to standard error here, together with the message, and to standard output when the user
  // asked for it.
  PrintUsage(stderr);
  ExitProcessing(-1);
}

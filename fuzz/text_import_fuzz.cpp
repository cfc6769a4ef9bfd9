// Fuzz target: `vqtool import`, run as the program runs it.  The first byte selects the options
// (bit 0 --freq, bit 1 --merge, bit 2 --codebook, bit 3 --block 2x1, bit 7 --scale auto) and the
// kind of the input file (bits 4 to 6: 1 .npy, 2 .fvecs, 3 .bvecs, 4 .ivecs, else text); the
// rest is the file.  A file that is written must read back.
#include <cstdint>
#include <string>
#include <vector>

#include "cb.h"
#include "harness.h"
#include "vqtool.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const uint8_t flags = data[0];
  static const char* const kNames[] = {"input.txt",   "input.npy", "input.fvecs", "input.bvecs",
                                       "input.ivecs", "input.txt", "input.txt",   "input.txt"};
  const std::string input = fuzz::WriteInput(kNames[(flags >> 4) & 7], data + 1, size - 1);
  const std::string output = fuzz::WorkFolder() + "/output." + ((flags & 4) ? "cb" : "ts");
  fuzz::RemoveFile(output);
  std::vector<std::string> args = {"vqtool", "import"};
  if (flags & 1) args.push_back("--freq");
  if (flags & 2) args.push_back("--merge");
  if (flags & 4) args.push_back("--codebook");
  if (flags & 8) args.insert(args.end(), {"--block", "2x1"});
  if (flags & 128) args.insert(args.end(), {"--scale", "auto"});
  args.push_back(input);
  args.push_back(output);
  std::vector<char*> argv;
  for (std::string& arg : args) argv.push_back(arg.data());
  argv.push_back(nullptr);
  auto run = [&] {
    if (VqtoolMain(static_cast<int>(args.size()), argv.data()) != 0) {
      fuzz::Fail("import returned a failure without ending through ExitProcessing");
    }
    Codebook written;
    ReadCodebook(output.c_str(), written);
    FreeCodebook(written);
  };
  fuzz::RunGuarded(run);
  return 0;
}

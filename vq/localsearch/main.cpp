// The tovek program: its entry routine run in the frame that every program shares.
#include "program.h"
#include "tovek.h"

int main(int argc, char** argv) {
  return RunProgram(argc, argv,
                    [](int count, char** arguments) { return TovekMain(count, arguments); });
}

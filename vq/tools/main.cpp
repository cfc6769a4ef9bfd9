// The vqtool program: its entry routine run in the frame that every program shares.
#include "program.h"
#include "vqtool.h"

int main(int argc, char** argv) {
  return RunProgram(argc, argv, VqtoolMain);
}

// The gla program: its entry routine run in the frame that every program shares.
#include "glaprog.h"
#include "program.h"

int main(int argc, char** argv) {
  return RunProgram(argc, argv, GlaMain);
}

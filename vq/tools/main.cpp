#include "vqtool.h"

int main(int argc, char** argv) {
  return VqtoolMain(argc, argv);
}

#include "glaprog.h"

int main(int argc, char** argv) {
  return GlaMain(argc, argv);
}

#include "tovek.h"

int main(int argc, char** argv) {
  return TovekMain(argc, argv);
}

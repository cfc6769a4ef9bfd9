// The vqtool program: brings data into the system's file formats, takes results out, and looks at
// them.
//
//   vqtool import [-O] [--block WxH] [--merge] [--freq] [--codebook] <text file> <output>
//   vqtool export [-O] [--freq] <training set or codebook> <text file>
//   vqtool export [-O] [--base 0|1] <partitioning> <training set> <text file>
//   vqtool blocks [-O] [--block WxH] [--colour] [--merge] <image> <training set>
//   vqtool decode [-O] [--ascii] <image> <codebook> <output image>
//   vqtool eval <codebook> <training set> [<ground-truth codebook>]
//   vqtool plot [-O] [--partitioning <file>] <training set> <codebook> <svg file>
//   vqtool plot [-O] --trace <trace.csv> [<trace.csv> ...] <svg or png file>
//   vqtool quantize [-O] [-S256] [--time SECONDS | -N iterations] [--seed N] [-J n] [--dither]
//                   [--block WxH] <image> <output image> [<codebook>]
//   vqtool search --seed N [--time SECONDS] [--iterations N] [--trace FILE] [tovek's options and
//                 names]
//   vqtool --version
//
// Every failure prints "ERROR: ..." on standard error and ends the program with status -1; an
// existing output file is replaced only with -O.
#pragma once

// The whole program run; returns the exit status (0 after a complete run).
int VqtoolMain(int argc, char** argv);

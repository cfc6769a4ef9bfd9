// vqtool search: tovek's local search with a fixed seed, so that a run can be repeated exactly.
#pragma once

// argv[0] is the command name; the other arguments are "--seed N" (or "--seed=N"), optionally
// "--time SECONDS" (stop after the iteration that passes the budget, as Esc does) and
// "--iterations N" (1 to 1000000000, in place of -N), and tovek's options and file names in any
// order.  Runs tovek with them and returns its exit status.
int SearchWithSeed(int argc, char** argv);

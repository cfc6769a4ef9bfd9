// The one error routine of the comparison: the mean squared error per element of codebooks for a
// training set, each training vector weighted by its frequency and measured to its nearest code
// vector, sum(freq * min_j |x - c_j|^2) / (dimension * total frequency).
//
//   mse_eval <training set> <codebook>...
//
// A codebook is a codebook or training-set file of this toolkit, or a text file with one code
// vector per line (numbers separated by blanks, tabs or commas; fractions allowed), as the other
// tools return their centres.  For each codebook one line is printed:
//   <name> <code vectors> <error as given> <error with the elements rounded>
// Rounding takes each element to the nearest integer (halves upward) and clamps it to the
// training set's element range, as the element would have to be stored in a codebook file; for a
// codebook file the two figures are equal.  Distances are formed in double precision, which is
// exact for integer vectors (every square and sum here stays far below 2^53); the total is summed
// in long double: the sums of chunks of 4096 training vectors, added in chunk order, so the figure
// is the same for any number of threads (the chunks run on every processor the process may use).
#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <thread>
#include <vector>

#include "cb.h"
#include "file.h"
#include "memctrl.h"
#include "workers.h"

namespace {

struct Book {
  int32_t dimension = 0;
  std::vector<double> elements;  // count x dimension
  int32_t Count() const {
    return dimension > 0 ? static_cast<int32_t>(elements.size() / dimension) : 0;
  }
};

bool IsToolkitFile(const char* path) {
  FILE* file = std::fopen(path, "rb");
  if (file == nullptr) return false;
  char head[32] = {};
  const size_t got = std::fread(head, 1, sizeof head - 1, file);
  std::fclose(file);
  return got >= 9 && std::strncmp(head, "VQ ", 3) == 0;
}

Book FromCodebook(const Codebook& codebook) {
  Book book;
  book.dimension = CodebookDimension(codebook);
  book.elements.reserve(static_cast<size_t>(codebook.BookSize) * book.dimension);
  for (int32_t i = 0; i < codebook.BookSize; ++i)
    for (int32_t k = 0; k < book.dimension; ++k)
      book.elements.push_back(codebook.Book[i].Vector[k]);
  return book;
}

bool ReadText(const char* path, int32_t dimension, Book& book) {
  FILE* file = std::fopen(path, "r");
  if (file == nullptr) {
    std::fprintf(stderr, "mse_eval: cannot open %s\n", path);
    return false;
  }
  book.dimension = dimension;
  std::vector<char> line(1 << 16);
  int32_t lineNumber = 0;
  while (std::fgets(line.data(), static_cast<int>(line.size()), file) != nullptr) {
    ++lineNumber;
    const char* p = line.data();
    int32_t count = 0;
    for (;;) {
      while (*p == ' ' || *p == '\t' || *p == ',' || *p == '\r' || *p == '\n') ++p;
      if (*p == '\0') break;
      char* end = nullptr;
      const double value = std::strtod(p, &end);
      if (end == p || !std::isfinite(value)) {
        std::fprintf(stderr, "mse_eval: %s line %i: not a number\n", path, lineNumber);
        std::fclose(file);
        return false;
      }
      book.elements.push_back(value);
      ++count;
      p = end;
    }
    if (count != 0 && count != dimension) {
      std::fprintf(stderr, "mse_eval: %s line %i: %i numbers, the training set has dimension %i\n",
                   path, lineNumber, count, dimension);
      std::fclose(file);
      return false;
    }
  }
  std::fclose(file);
  if (book.Count() == 0) {
    std::fprintf(stderr, "mse_eval: %s holds no code vector\n", path);
    return false;
  }
  return true;
}

// Sum over the training vectors first..last-1 of freq x squared distance to the nearest code
// vector.
long double WeightedErrorOf(const Codebook& set, const Book& book, int32_t first, int32_t last) {
  const int32_t dimension = book.dimension;
  const int32_t codes = book.Count();
  std::vector<double> x(dimension);
  long double total = 0;
  for (int32_t i = first; i < last; ++i) {
    for (int32_t k = 0; k < dimension; ++k) x[k] = set.Book[i].Vector[k];
    double best = HUGE_VAL;
    for (int32_t j = 0; j < codes; ++j) {
      const double* c = &book.elements[static_cast<size_t>(j) * dimension];
      double d = 0;
      for (int32_t k = 0; k < dimension && d < best; ++k) {
        const double diff = c[k] - x[k];
        d += diff * diff;
      }
      if (d < best) best = d;
    }
    total += static_cast<long double>(set.Book[i].Freq) * best;
  }
  return total;
}

// The same over the whole set: fixed chunks on the threads, their sums added in chunk order.
long double WeightedError(const Codebook& set, const Book& book) {
  constexpr int32_t kChunk = 4096;
  const int32_t chunks = (set.BookSize + kChunk - 1) / kChunk;
  std::vector<long double> sums(static_cast<size_t>(chunks), 0);
  std::atomic<int32_t> next{0};
  const auto work = [&] {
    for (int32_t c = next++; c < chunks; c = next++)
      sums[c] = WeightedErrorOf(set, book, c * kChunk, std::min(set.BookSize, (c + 1) * kChunk));
  };
  const int32_t threads =
      std::max(1, std::min<int32_t>(chunks, platform::AvailableProcessorCount()));
  std::vector<std::thread> pool;
  for (int32_t t = 1; t < threads; ++t) pool.emplace_back(work);
  work();
  for (std::thread& thread : pool) thread.join();
  long double total = 0;
  for (const long double sum : sums) total += sum;
  return total;
}

Book Rounded(const Book& book, const Codebook& set) {
  Book rounded = book;
  for (double& value : rounded.elements) {
    value = std::floor(value + 0.5);
    if (value < set.MinValue) value = set.MinValue;
    if (value > set.MaxValue) value = set.MaxValue;
  }
  return rounded;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) {
    std::fprintf(stderr, "usage: %s <training set> <codebook>...\n", argv[0]);
    return 2;
  }
  Codebook set;
  ReadCodebook(argv[1], set);
  const int32_t dimension = CodebookDimension(set);
  int64_t totalFreq = 0;
  for (int32_t i = 0; i < set.BookSize; ++i) totalFreq += set.Book[i].Freq;
  const long double elements = static_cast<long double>(totalFreq) * dimension;
  int status = 0;
  for (int a = 2; a < argc; ++a) {
    Book book;
    if (IsToolkitFile(argv[a])) {
      Codebook codebook;
      ReadCodebook(argv[a], codebook);
      if (CodebookDimension(codebook) != dimension) {
        std::fprintf(stderr, "mse_eval: %s has dimension %i, the training set %i\n", argv[a],
                     CodebookDimension(codebook), dimension);
        FreeCodebook(codebook);
        status = 1;
        continue;
      }
      book = FromCodebook(codebook);
      FreeCodebook(codebook);
    } else if (!ReadText(argv[a], dimension, book)) {
      status = 1;
      continue;
    }
    const double given = static_cast<double>(WeightedError(set, book) / elements);
    const double rounded = static_cast<double>(WeightedError(set, Rounded(book, set)) / elements);
    std::printf("%s %i %.6f %.6f\n", argv[a], book.Count(), given, rounded);
  }
  FreeCodebook(set);
  checkmemory();
  return status;
}

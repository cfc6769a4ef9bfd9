// Distances between a code vector and a training vector, and the error functions of a solution.
//
// Metric and error-function codes share one number: 0 squared Euclidean distance / mean squared
// error, 1 code length of binary data / SC error, 11 Jaccard, 12 Dice.  Errors are formed from
// exact integer sums (frequency x distance in 128 bits), divided once in extended precision.
#include <cassert>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <limits>

#include "cbdist.h"
#include "cbfile.h"
#include "cbpart.h"
#include "chunks.h"
#include "distkernel.h"
#include "interfc.h"
#include "memctrl.h"

namespace {

constexpr int32_t kBinaryOne = 1000000;  // the value of a set element of binary data
constexpr double kMillion = 1000000.0;

// The sum of term(i) over the vectors 0 .. count - 1, spread over threads when chunks::Spread
// says so: each chunk sums its own vectors and the chunks' sums are added in chunk order.  The
// sums are exact integers, so the result is that of the plain loop.  term must not end the
// program, print or allocate (it may run on another thread).
template <class Term>
__int128 SumOverVectors(int32_t count, const Term& term) {
  if (!chunks::Spread(count)) {
    __int128 sum = 0;
    for (int32_t i = 0; i < count; ++i) sum += term(i);
    return sum;
  }
  __int128 partial[chunks::kMaxChunks] = {};
  chunks::ForChunks(count, [&](int64_t begin, int64_t end, int64_t chunk) {
    __int128 sum = 0;
    for (int64_t i = begin; i < end; ++i) sum += term(static_cast<int32_t>(i));
    partial[chunk] = sum;
  });
  __int128 sum = 0;
  for (int64_t chunk = 0; chunk < chunks::Count(count); ++chunk) sum += partial[chunk];
  return sum;
}

[[noreturn]] void UnknownErrorFunction() {
  FatalError("ERROR: Unknown error function.\n");
}

bool IsMeanErrorCode(int code) {
  return code == 0 || code == 11 || code == 12;
}

double Log2(double x) {
  return std::log(x) / std::log(2.0);
}

// Sum of lg(i) for i = 2 .. m; 0 when m < 2.
double LogFactorial(int64_t m) {
  double sum = 0.0;
  for (int64_t i = 2; i <= m; ++i) sum += Log2(static_cast<double>(i));
  return sum;
}

// Metric 1: bits needed to code a binary training vector (elements 0 or 1000000) with the element
// probabilities (in millionths) held by the code vector, times one million.  The bound is tested
// after each element; every element examined must be binary.
int64_t CodeLengthDistance(const int32_t* code, const int32_t* training, int32_t dimension,
                           int64_t bound) {
  const double limit = static_cast<double>(bound) / kMillion;
  double bits = 0.0;
  int32_t k = 0;
  do {
    double p;
    if (training[k] == kBinaryOne) {
      const int32_t c = code[k] < 1000 ? 1000 : code[k];
      p = c / kMillion;
    } else if (training[k] == 0) {
      const int32_t c = code[k] > 999000 ? 999000 : code[k];
      p = 1.0 - c / kMillion;
    } else {
      FatalError("ERROR: input vector elements should be either 0 or 1000000 (was %d).\n",
                 training[k]);
    }
    bits -= Log2(p);
    ++k;
  } while (limit > bits && k < dimension);
  return static_cast<int64_t>(bits * kMillion + 0.5);
}

// Metrics 11 and 12: mismatching elements against mismatching plus (once or twice) the common
// non-zero ones, times one million.  Two vectors without any non-zero element match exactly (0).
int64_t SetDissimilarity(const int32_t* a, const int32_t* b, int32_t dimension, int metric) {
  int64_t mismatches = 0;
  int64_t common = 0;
  for (int32_t k = 0; k < dimension; ++k) {
    if (a[k] != b[k]) {
      ++mismatches;
    } else if (a[k] != 0) {
      ++common;
    }
  }
  if (mismatches == 0) return 0;
  const int64_t denominator = metric == 11 ? mismatches + common : mismatches + 2 * common;
  const double r = static_cast<double>(mismatches) / static_cast<double>(denominator);
  return static_cast<int64_t>(r * kMillion + 0.5);
}

int64_t OtherMetricDistance(const int32_t* code, const int32_t* training, int32_t dimension,
                            int64_t bound, int metric) {
  switch (metric) {
    case 1:
      return CodeLengthDistance(code, training, dimension, bound);
    case 11:
    case 12:
      return SetDissimilarity(code, training, dimension, metric);
    default:
      FatalError("ERROR: unsupported vector distance metric %d\n", metric);
  }
}

// SC error: the code length, in bits per unit of training-set frequency, of the classification
// (which partition each vector is in) and of the vectors given their partitions.
double AverageErrorForSolutionSC(const Codebook& trainingset, const Codebook& codebook,
                                 const Partitioning& partitioning) {
  const int64_t n = trainingset.TotalFreq;
  const int64_t k = codebook.BookSize;
  const int32_t dimension = CodebookDimension(trainingset);

  double first = LogFactorial(n);
  for (int32_t j = 0; j < codebook.BookSize; ++j) {
    first -= LogFactorial(partitioning.PartitionSums[j].Freq);
  }
  for (int64_t i = n; i <= n + k - 1; ++i) first += Log2(static_cast<double>(i));
  first -= LogFactorial(k - 1);

  // setCount[l]: total frequency of the partition's members whose element l is above zero.
  int64_t* setCount =
      allocatearray<int64_t>(static_cast<std::size_t>(dimension), "cbdist", __LINE__);
  double second = 0.0;
  for (int32_t j = 0; j < codebook.BookSize; ++j) {
    for (int32_t l = 0; l < dimension; ++l) setCount[l] = 0;
    for (int32_t v = partitioning.First[j]; v != -1; v = partitioning.Next[v]) {
      const BookNode& member = trainingset.Book[v];
      for (int32_t l = 0; l < dimension; ++l) {
        if (member.Vector[l] > 0) setCount[l] += member.Freq;
      }
    }
    const int64_t nj = partitioning.PartitionSums[j].Freq;
    for (int32_t l = 0; l < dimension; ++l) {
      second += LogFactorial(nj + 1);
      second -= LogFactorial(setCount[l]);
      second -= LogFactorial(nj - setCount[l]);
    }
  }
  deallocate(setCount);
  return (first + second) / static_cast<double>(n);
}

}  // namespace

int64_t VectorDistance(const int32_t* codeVector, const int32_t* trainingVector, int32_t dimension,
                       int64_t bound, int metric) {
  assert(dimension >= 1);
  if (metric == 0) {
    return distkernel::SquaredDistanceFast(codeVector, trainingVector, dimension, bound);
  }
  return OtherMetricDistance(codeVector, trainingVector, dimension, bound, metric);
}

int DistType(int errorFunction) {
  switch (errorFunction) {
    case 0:
    case 1:
    case 11:
    case 12:
      return errorFunction;
    default:
      FatalError("ERROR: Unknown error function %d (DistType).\n", errorFunction);
  }
}

namespace {

void WidenRange(const Codebook& codebook, int32_t& low, int32_t& high) {
  const int32_t dimension = CodebookDimension(codebook);
  for (int32_t i = 0; i < codebook.BookSize; ++i) {
    const int32_t* vector = codebook.Book[i].Vector;
    for (int32_t k = 0; k < dimension; ++k) {
      low = vector[k] < low ? vector[k] : low;
      high = vector[k] > high ? vector[k] : high;
    }
  }
}

// The decimal digits of a value below 2^127.
void FormatWide(unsigned __int128 value, char* text, std::size_t size) {
  char digits[48];
  std::size_t n = 0;
  do {
    digits[n++] = static_cast<char>('0' + static_cast<int>(value % 10));
    value /= 10;
  } while (value != 0 && n < sizeof digits);
  std::size_t k = 0;
  for (; k < n && k + 1 < size; ++k) text[k] = digits[n - 1 - k];
  text[k] = '\0';
}

}  // namespace

void CheckDistanceRange(const Codebook& trainingset, const Codebook* codebook) {
  int32_t low = 0;
  int32_t high = 0;
  ElementRange(trainingset, codebook, low, high);
  if (low > high) return;  // no elements
  const int32_t dimension = CodebookDimension(trainingset);
  const unsigned __int128 span = static_cast<unsigned __int128>(static_cast<int64_t>(high) - low);
  const unsigned __int128 largest = span * span * static_cast<unsigned __int128>(dimension);
  if (largest <= static_cast<unsigned __int128>(MAXDIST)) return;
  char text[48];
  FormatWide(largest, text, sizeof text);
  FatalError(
      "ERROR: Element values range from %d to %d: in dimension %d a squared distance can reach "
      "%s, beyond the 64-bit limit %lld.\n",
      low, high, dimension, text, static_cast<long long>(MAXDIST));
}

void ElementRange(const Codebook& trainingset, const Codebook* codebook, int32_t& low,
                  int32_t& high) {
  low = std::numeric_limits<int32_t>::max();
  high = std::numeric_limits<int32_t>::min();
  if (codebook != nullptr) WidenRange(*codebook, low, high);
  const int32_t count = trainingset.BookSize;
  if (chunks::Spread(count)) {
    int32_t lows[chunks::kMaxChunks];
    int32_t highs[chunks::kMaxChunks];
    const int32_t dimension = CodebookDimension(trainingset);
    chunks::ForChunks(count, [&](int64_t begin, int64_t end, int64_t chunk) {
      int32_t l = std::numeric_limits<int32_t>::max();
      int32_t h = std::numeric_limits<int32_t>::min();
      for (int64_t i = begin; i < end; ++i) {
        const int32_t* vector = trainingset.Book[i].Vector;
        for (int32_t k = 0; k < dimension; ++k) {
          l = vector[k] < l ? vector[k] : l;
          h = vector[k] > h ? vector[k] : h;
        }
      }
      lows[chunk] = l;
      highs[chunk] = h;
    });
    for (int64_t chunk = 0; chunk < chunks::Count(count); ++chunk) {
      low = lows[chunk] < low ? lows[chunk] : low;
      high = highs[chunk] > high ? highs[chunk] : high;
    }
  } else {
    WidenRange(trainingset, low, high);
  }
}

bool NarrowDistancesFit(const Codebook& trainingset, const Codebook* codebook) {
  int32_t low = 0;
  int32_t high = 0;
  ElementRange(trainingset, codebook, low, high);
  if (low > high) return true;  // no elements
  return distkernel::NarrowKernelFits(CodebookDimension(trainingset), low, high);
}

double AverageErrorForSolution(const Codebook& trainingset, const Codebook& codebook,
                               const Partitioning& partitioning, int errorFunction) {
  if (errorFunction == 1) return AverageErrorForSolutionSC(trainingset, codebook, partitioning);
  if (!IsMeanErrorCode(errorFunction)) UnknownErrorFunction();
  const int32_t dimension = CodebookDimension(trainingset);
  const __int128 sum = SumOverVectors(trainingset.BookSize, [&](int32_t i) {
    const int32_t p = partitioning.Map[i];
    assert(p >= 0 && p < codebook.BookSize);
    const int64_t d = VectorDistance(codebook.Book[p].Vector, trainingset.Book[i].Vector, dimension,
                                     MAXDIST, errorFunction);
    return static_cast<__int128>(d) * trainingset.Book[i].Freq;
  });
  return distkernel::MeanOf(sum,
                            distkernel::ErrorDivisor(trainingset.BlockSizeX, trainingset.BlockSizeY,
                                                     trainingset.TotalFreq));
}

double AverageErrorForPartitioning(const Codebook& trainingset, const Partitioning& partitioning,
                                   int errorFunction) {
  if (errorFunction != 1 && !IsMeanErrorCode(errorFunction)) UnknownErrorFunction();
  Codebook centroids;
  CreateNewCodebook(centroids, partitioning.PartitionCount, trainingset);
  const int32_t dimension = CodebookDimension(trainingset);
  for (int32_t j = 0; j < partitioning.PartitionCount; ++j) {
    BookNode& entry = centroids.Book[j];
    if (partitioning.PartitionSums[j].Freq >= 1) {
      PartitionCentroid(partitioning, j, entry);
    } else {
      // An empty partition has no centroid; its fresh vector is given defined contents.
      entry.Freq = 0;
      for (int32_t k = 0; k < dimension; ++k) entry.Vector[k] = 0;
    }
  }
  const double error = AverageErrorForSolution(trainingset, centroids, partitioning, errorFunction);
  FreeCodebook(centroids);
  return error;
}

double PrintableError(double error, const Codebook& codebook) {
  if (codebook.MaxValue == 1) {
    return error * static_cast<double>(static_cast<int64_t>(codebook.BlockSizeX) *
                                       static_cast<int64_t>(codebook.BlockSizeY));
  }
  return error;
}

// ---- Codebook error by nearest-code search ----------------------------------------------------

namespace {

// Codes 0, 11, 12: every training vector at its nearest code vector.  When the training set is
// itself of the codebook's file kind, each of its entries counts once, whatever its Freq.
double AverageErrorCBFastMeanError(const Codebook& trainingset, const Codebook& codebook,
                                   const Partitioning* partitioning, int metric) {
  const bool sameKind =
      RecognizeVersionstr(trainingset.VersionString) == RecognizeVersionstr(codebook.VersionString);
  const __int128 sum = SumOverVectors(trainingset.BookSize, [&](int32_t i) {
    int32_t start = 0;
    if (partitioning != nullptr) {
      const int32_t p = partitioning->Map[i];
      if (p >= 0 && p < codebook.BookSize) start = p;  // the start only speeds up the search
    }
    int64_t d = 0;
    FindNearestVector(trainingset.Book[i], codebook, &d, start, metric);
    return sameKind ? static_cast<__int128>(d)
                    : static_cast<__int128>(d) * trainingset.Book[i].Freq;
  });
  const int32_t count = sameKind ? trainingset.BookSize : trainingset.TotalFreq;
  return distkernel::MeanOf(
      sum, distkernel::ErrorDivisor(trainingset.BlockSizeX, trainingset.BlockSizeY, count));
}

// Code 1: the SC error of the optimal partition, built in a partitioning of its own.
double AverageErrorCBFastSC(const Codebook& trainingset, const Codebook& codebook) {
  Partitioning partitioning;
  CreateNewPartitioning(partitioning, trainingset, codebook.BookSize);
  const double error = GenerateOptimalPartitioningGeneral(trainingset, codebook, partitioning, 1);
  FreePartitioning(partitioning);
  return error;
}

}  // namespace

double AverageErrorCBFast(const Codebook& trainingset, const Codebook& codebook,
                          const Partitioning* partitioning, int errorFunction) {
  if (errorFunction == 1) return AverageErrorCBFastSC(trainingset, codebook);
  if (!IsMeanErrorCode(errorFunction)) UnknownErrorFunction();
  return AverageErrorCBFastMeanError(trainingset, codebook, partitioning, errorFunction);
}

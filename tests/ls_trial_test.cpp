// The fast trials of the search must give exactly the results of the plain ones: for the same
// seed, the same progress lines, the same best error (to the bit), the same codebook (vectors,
// frequencies, means) and the same partitioning.  The plain form is the straightforward one: the
// swap's repair by LocalRepartitioningGeneral and RepartitionDueToNewVectorGeneral, the GLA
// iterations with the reduced scan over the changed code vectors, and the error recomputed from
// the codebook.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "cb.h"
#include "ls.h"
#include "memory_check.h"
#include "partition_check.h"
#include "platform.h"

namespace {

using Vectors = std::vector<std::vector<int32_t>>;

// A small deterministic generator, so that the data sets are the same on every run.
struct Lcg {
  uint64_t state;
  uint32_t Next() {
    state = state * 6364136223846793005ull + 1442695040888963407ull;
    return static_cast<uint32_t>(state >> 33);
  }
  int32_t Uniform(int32_t low, int32_t high) {  // low..high
    const int64_t span = static_cast<int64_t>(high) - low + 1;
    return static_cast<int32_t>(low + static_cast<int64_t>(Next() % static_cast<uint64_t>(span)));
  }
};

struct Data {
  Vectors vectors;
  std::vector<int32_t> freqs;
  int32_t maxValue = 255;
};

// `count` vectors around `centres` random centres with the given spread, inside low..high.
Data Clustered(uint64_t seed, int32_t count, int32_t dimension, int32_t centres, int32_t low,
               int32_t high, int32_t spread, int32_t maxFreq) {
  Lcg random{seed};
  Vectors middle(centres, std::vector<int32_t>(dimension));
  for (auto& c : middle) {
    for (auto& e : c) e = random.Uniform(low, high);
  }
  Data data;
  data.maxValue = high;
  for (int32_t i = 0; i < count; ++i) {
    const auto& c = middle[random.Uniform(0, centres - 1)];
    std::vector<int32_t> v(dimension);
    for (int32_t k = 0; k < dimension; ++k) {
      const int64_t e = static_cast<int64_t>(c[k]) + random.Uniform(-spread, spread);
      v[k] = static_cast<int32_t>(e < low ? low : e > high ? high : e);
    }
    data.vectors.push_back(v);
    data.freqs.push_back(random.Uniform(1, maxFreq));
  }
  return data;
}

void MakeSet(Codebook& set, const Data& data) {
  const int32_t dimension = static_cast<int32_t>(data.vectors[0].size());
  const int32_t bytes = data.maxValue > 65535 ? 4 : data.maxValue > 255 ? 2 : 1;
  CreateNewTrainingSet(set, static_cast<int32_t>(data.vectors.size()), dimension, 1, bytes, 0,
                       data.maxValue, 0, "");
  set.TotalFreq = 0;
  for (std::size_t i = 0; i < data.vectors.size(); ++i) {
    std::memcpy(set.Book[i].Vector, data.vectors[i].data(), sizeof(int32_t) * dimension);
    set.Book[i].Freq = data.freqs[i];
    set.TotalFreq += data.freqs[i];
  }
  CalculateVectorMeans(set);
}

struct Outcome {
  int status = 0;
  double best = 0;
  std::string lines;
  Vectors codes;
  std::vector<int32_t> freqs, means, map, partitionFreqs;
};

int64_t FixedClock() {
  return 1000;
}

// Quiet level 4 shows the best and the trial error of every iteration; the clock stands still so
// that the elapsed times printed with them agree.
Outcome Search(const Codebook& set, int32_t size, int swap, int gla, int iterations, bool plain) {
  platform::SetWallClockForTesting(FixedClock);
  lsdetail::UsePlainTrialsForTesting(plain);
  SetLSSeed(7);
  SetLSParameters(4, swap, gla, iterations, size, size, 0);
  Codebook codebook;
  Partitioning partitioning;
  CreateNewCodebook(codebook, size, set);
  CreateNewPartitioning(partitioning, set, size);
  Outcome r;
  testing::internal::CaptureStdout();
  r.status = IterateByLocalSearch(set, codebook, partitioning, 0, &r.best);
  r.lines = testing::internal::GetCapturedStdout();
  const int32_t dimension = CodebookDimension(set);
  for (int32_t j = 0; j < codebook.BookSize; ++j) {
    r.codes.emplace_back(codebook.Book[j].Vector, codebook.Book[j].Vector + dimension);
    r.freqs.push_back(codebook.Book[j].Freq);
    r.means.push_back(codebook.Book[j].VectorMean);
    r.partitionFreqs.push_back(partitioning.PartitionSums[j].Freq);
  }
  r.map.assign(partitioning.Map, partitioning.Map + partitioning.TrainingSetSize);
  EXPECT_TRUE(PartitioningIsConsistent(set, partitioning));
  EXPECT_EQ(r.best, AverageErrorForSolution(set, codebook, partitioning, 0));
  FreePartitioning(partitioning);
  FreeCodebook(codebook);
  lsdetail::UsePlainTrialsForTesting(false);
  SetLSSeed(0);
  platform::SetWallClockForTesting(nullptr);
  return r;
}

using FastTrialTest = testutil::MemoryCheckedTest;

TEST_F(FastTrialTest, WholeSearchesMatchThePlainTrials) {
  struct Case {
    const char* name;
    std::function<Data()> data;
    int32_t size;
    int swap, gla, iterations;
  };
  const Case cases[] = {
      // Image-like blocks: many moves per trial, few ties.
      {"16-d clusters, random swap", [] { return Clustered(1, 3000, 16, 40, 0, 255, 30, 1); }, 64,
       kRandomSwap, 2, 60},
      {"16-d clusters, tabu swap, 1 GLA iteration",
       [] { return Clustered(2, 2000, 16, 30, 0, 255, 40, 3); }, 100, kTabuSwap, 1, 40},
      {"16-d clusters, no swap, 6 GLA iterations",
       [] { return Clustered(3, 2000, 16, 30, 0, 255, 40, 1); }, 50, kNoSwap, 6, 4},
      // Coarse values: many equal distances, duplicates, frequencies, emptied partitions.
      {"4-d coarse values with ties", [] { return Clustered(4, 1500, 4, 5, 0, 3, 1, 5); }, 20,
       kRandomSwap, 2, 120},
      {"1-d values, tabu swap with 8 code vectors",
       [] { return Clustered(5, 400, 1, 6, 0, 40, 3, 2); }, 8, kTabuSwap, 3, 80},
      {"2-d, no GLA iterations", [] { return Clustered(6, 1000, 2, 12, 0, 1000, 60, 1); }, 12,
       kRandomSwap, 0, 80},
      // Wide 4-byte values: squared distances far beyond 32 bits.
      {"3-d values near the 32-bit limits",
       [] { return Clustered(7, 600, 3, 10, -2147483000, 2147483000, 300000000, 2); }, 16,
       kRandomSwap, 2, 60},
      // Tight clusters, as many as code vectors, and a long search: most partitions are left out
      // by their radius, the others looked at by the ranking of the members, over many accepts.
      {"8-d tight clusters, as many as code vectors",
       [] { return Clustered(9, 4000, 8, 32, 0, 255, 4, 3); }, 32, kRandomSwap, 2, 200},
      // A little more than the room that the records of changes start with: the first trials
      // change nearly every vector, and the records grow within a step from a hashed table into
      // a direct one, with the lists of those that joined partitions carried over.
      {"1100 vectors, the records of changes made direct",
       [] { return Clustered(10, 1100, 4, 6, 0, 255, 90, 2); }, 24, kRandomSwap, 2, 40},
      // So many code vectors move in the first iterations that the pair tables cannot hold them:
      // those iterations search by the element sums alone.
      {"1500 code vectors, every one moving",
       [] { return Clustered(8, 15000, 2, 300, 0, 4000, 40, 1); }, 1500, kNoSwap, 3, 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Codebook set;
    MakeSet(set, c.data());
    const Outcome plain = Search(set, c.size, c.swap, c.gla, c.iterations, true);
    const Outcome fast = Search(set, c.size, c.swap, c.gla, c.iterations, false);
    EXPECT_EQ(fast.status, plain.status);
    EXPECT_EQ(fast.lines, plain.lines);
    EXPECT_EQ(std::memcmp(&fast.best, &plain.best, sizeof(double)), 0)
        << fast.best << " != " << plain.best;
    EXPECT_EQ(fast.codes, plain.codes);
    EXPECT_EQ(fast.freqs, plain.freqs);
    EXPECT_EQ(fast.means, plain.means);
    EXPECT_EQ(fast.map, plain.map);
    EXPECT_EQ(fast.partitionFreqs, plain.partitionFreqs);
    FreeCodebook(set);
  }
}

}  // namespace

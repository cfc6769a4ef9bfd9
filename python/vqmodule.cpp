// The Python module vq: the local search of tovek (Quantizer), the GLA engine of gla (gla), and the
// codebook, training-set and partitioning files (read, write), for NumPy arrays of integers; and
// KMeans (kmeans.py, run in the module at import), which maps floats to an integer grid of one
// power-of-two scale and runs the Quantizer on it.
// Everything runs in the modules the programs use, in the steps the programs take, so that the
// results are those of the programs: a Quantizer with a seed gives the codebook, frequencies and
// partition that `vqtool search --seed N` (tovek) writes for the same data and settings.
#include <pybind11/eval.h>
#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include <cctype>
#include <chrono>
#include <climits>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "cb.h"
#include "cbdraw.h"
#include "cbweight.h"
#include "driver.h"
#include "file.h"
#include "gla.h"
#include "gridscale.h"
#include "interfc.h"
#include "kmeanssource.h"
#include "ls.h"
#include "memctrl.h"
#include "random.h"
#include "textdata.h"
#include "vqcall.h"
#include "workers.h"

namespace py = pybind11;

namespace {

using IntArray = py::array_t<int32_t, py::array::c_style>;

// ---- Input arrays ------------------------------------------------------------------------------

[[noreturn]] void Refuse(const std::string& message) {
  throw py::value_error(message);
}

// A copy of the array as int32 in C order, owned by the call: another thread that changes or
// frees the caller's array while the library runs without the GIL cannot reach it.  Integer
// arrays of any width are taken when every value fits 32 bits.
IntArray IntegerArray(py::handle data, const char* name, int ndim) {
  py::module_ np = py::module_::import("numpy");
  py::array array = np.attr("asarray")(data);
  const char kind = array.dtype().kind();
  if ((kind == 'f' || kind == 'c') && ndim == 1) {
    Refuse(std::string(name) + " holds floating-point values, and it must hold integers: " +
           "round them first, for example np.rint(" + name + ").astype(np.int32)");
  }
  if (kind == 'f' || kind == 'c') {
    Refuse(std::string(name) +
           " holds floating-point values, and the vectors are integers: use vq.KMeans, which maps "
           "floats to integers, or scale and round them first, for example np.rint(" +
           name + " * 100).astype(np.int32)");
  }
  if (kind != 'i' && kind != 'u') {
    Refuse(std::string(name) + " must hold integers (its dtype is " +
           py::str(array.dtype()).cast<std::string>() + ")");
  }
  if (array.ndim() != ndim) {
    Refuse(std::string(name) + " must be a " + (ndim == 2 ? "two" : "one") + "-dimensional array" +
           (ndim == 2 ? " (vectors x elements)" : "") + ", not " + std::to_string(array.ndim()) +
           "-dimensional");
  }
  const bool wide = array.dtype().itemsize() > 4 || (kind == 'u' && array.dtype().itemsize() == 4);
  if (wide && array.size() > 0) {
    const py::object low = array.attr("min")();
    const py::object high = array.attr("max")();
    if (low.cast<long double>() < INT32_MIN || high.cast<long double>() > INT32_MAX) {
      Refuse(std::string(name) + " has values from " + py::str(low).cast<std::string>() + " to " +
             py::str(high).cast<std::string>() + ", beyond the 32-bit range of the vectors");
    }
  }
  return np
      .attr("array")(array, py::arg("dtype") = np.attr("int32"), py::arg("order") = "C",
                     py::arg("copy") = true)
      .cast<IntArray>();
}

// The number of rows of the array, which must fit 32 bits (ValueError otherwise).
int32_t RowCount(const IntArray& array, const char* name) {
  if (array.shape(0) > INT32_MAX) Refuse(std::string(name) + " has more than 2^31 - 1 vectors");
  return static_cast<int32_t>(array.shape(0));
}

// A 2-D array of vectors, with at least one element per vector.
IntArray VectorArray(py::handle data, const char* name) {
  IntArray array = IntegerArray(data, name, 2);
  RowCount(array, name);
  if (array.shape(1) < 1 || array.shape(1) > INT32_MAX) {
    Refuse(std::string(name) + " must have from 1 to 2^31 - 1 elements per vector");
  }
  return array;
}

// The frequencies of n vectors (None: 1 each), checked as the file reader checks them.
IntArray Frequencies(py::handle weights, int32_t n, const char* name) {
  if (weights.is_none()) {
    IntArray ones(static_cast<py::ssize_t>(n));
    for (int32_t i = 0; i < n; ++i) ones.mutable_data()[i] = 1;
    return ones;
  }
  IntArray freq = IntegerArray(weights, name, 1);
  if (freq.shape(0) != n) {
    Refuse(std::string(name) + " has " + std::to_string(freq.shape(0)) + " entries for " +
           std::to_string(n) + " vectors");
  }
  int64_t total = 0;
  for (int32_t i = 0; i < n; ++i) {
    const int32_t f = freq.data()[i];
    if (f < 0) {
      Refuse("ERROR: Negative frequency (" + std::to_string(f) + ") of vector " +
             std::to_string(i) + " in " + name + ".");
    }
    total += f;
    if (total > INT32_MAX) {
      Refuse("ERROR: Total frequency of the vectors in " + std::string(name) + " exceeds " +
             std::to_string(INT32_MAX) + " (at vector " + std::to_string(i) + ").");
    }
  }
  return freq;
}

// ---- Records over arrays -----------------------------------------------------------------------

// The header values that a file of the vectors has: by default those `vqtool import` gives (the
// vectors as rows of one line, the value range and the fewest bytes that hold it).
struct Header {
  int32_t BlockSizeX = 0;
  int32_t BlockSizeY = 1;
  int32_t BytesPerElement = 0;  // 0: from the values
  int32_t MinValue = 0;
  int32_t MaxValue = 0;
  bool RangeGiven = false;
  int32_t ExtraValue = 0;
  std::string Method;
};

// The smallest and the largest of count values (both 0 for none).
void ValueRange(const int32_t* data, int64_t count, int32_t* low, int32_t* high) {
  *low = *high = 0;
  if (count == 0) return;
  *low = *high = data[0];
  for (int64_t k = 1; k < count; ++k) {
    *low = std::min(*low, data[k]);
    *high = std::max(*high, data[k]);
  }
}

// Fills in a training set whose vectors are the rows of data (not copied: the record only points
// into the array, which must outlive it; ReleaseView frees the slots alone).  n rows of d elements.
void ViewSet(TrainingSet& set, const int32_t* data, int32_t n, int32_t d, const int32_t* freq) {
  set = TrainingSet{};
  SetVerString(set.VersionString, TSFILE);
  set.BlockSizeX = d;
  set.BlockSizeY = 1;
  set.BookSize = n;
  ValueRange(data, static_cast<int64_t>(n) * d, &set.MinValue, &set.MaxValue);
  set.BytesPerElement = BytesPerElementForRange(set.MinValue, set.MaxValue);
  set.Book = allocatearray<BookNode>(static_cast<std::size_t>(n > 0 ? n : 1), "python", __LINE__);
  set.AllocatedSize = n;
  int64_t total = 0;
  for (int32_t i = 0; i < n; ++i) {
    BookNode& node = set.Book[i];
    node.Vector = const_cast<int32_t*>(data + static_cast<int64_t>(i) * d);
    int64_t sum = 0;
    for (int32_t k = 0; k < d; ++k) sum += node.Vector[k];
    node.VectorMean = RoundedMean(sum, d);
    node.Freq = freq != nullptr ? freq[i] : 1;
    node.Name = nullptr;
    total += node.Freq;
  }
  set.TotalFreq = static_cast<int32_t>(total);
}

// Releases what ViewSet allocated (the slots, not the vectors).
void ReleaseView(TrainingSet& set) {
  deallocate(set.Book);
  set = TrainingSet{};
}

// A codebook of its own (the search changes it) with the rows of data, after the model's header.
void OwnCodebook(Codebook& codebook, const int32_t* data, int32_t n, const Codebook& model) {
  CreateNewCodebook(codebook, n, model);
  const int32_t d = CodebookDimension(model);
  for (int32_t i = 0; i < n; ++i) {
    CopyVector(data + static_cast<int64_t>(i) * d, codebook.Book[i].Vector, d);
    codebook.Book[i].Freq = 1;
  }
  CalculateVectorMeans(codebook);
}

// The results of a search or a GLA run, in arrays made before the call.
struct Results {
  IntArray Codebook;
  IntArray Counts;
  IntArray Labels;
  double Error = 0.0;
  std::string Method;
  bool Filled = false;
};

// The driver's output step without the files: sorts the codebook in descending data order (the
// duplicates warned about first) and copies it, its frequencies and the partition renumbered after
// the sort into the results.
void TakeSortedResults(Codebook& codebook, const Partitioning& partitioning, int32_t n,
                       Results& results, int quietLevel) {
  const int32_t duplicates = DuplicatesInCodebook(codebook);
  if (duplicates != 0 && quietLevel > 1) {
    PrintMessage("WARNING: Final CB contains %i duplicates.\n", duplicates);
  }
  int32_t* renumber = SortCodebookWithRenumbering(codebook);
  const int32_t d = CodebookDimension(codebook);
  int32_t* book = results.Codebook.mutable_data();
  for (int32_t j = 0; j < codebook.BookSize; ++j) {
    std::memcpy(book + static_cast<int64_t>(j) * d, codebook.Book[j].Vector,
                sizeof(int32_t) * static_cast<std::size_t>(d));
    results.Counts.mutable_data()[j] = codebook.Book[j].Freq;
  }
  int32_t* labels = results.Labels.mutable_data();
  for (int32_t i = 0; i < n; ++i) {
    const int32_t p = partitioning.Map[i];
    labels[i] = p < 0 ? -1 : renumber[p];
  }
  deallocate(renumber);
  results.Method = codebook.GenerationMethod;
  results.Filled = true;
}

// ---- Settings ----------------------------------------------------------------------------------

int32_t IntegerSetting(py::handle value, const char* name, int64_t low, int64_t high,
                       const char* option) {
  if (py::isinstance<py::bool_>(value) || !py::hasattr(value, "__index__")) {
    Refuse(std::string("ERROR: ") + name + " must be an integer, not " +
           py::str(py::type::of(value).attr("__name__")).cast<std::string>() + ".");
  }
  const py::object index = py::reinterpret_steal<py::object>(PyNumber_Index(value.ptr()));
  if (!index) throw py::error_already_set();
  int overflow = 0;
  const long long number = PyLong_AsLongLongAndOverflow(index.ptr(), &overflow);
  if (overflow != 0 || number < low || number > high) {
    Refuse("ERROR: " + std::string(name) + " = " + py::str(index).cast<std::string>() +
           " is out of range [" + std::to_string(low) + "," + std::to_string(high) + "] (" +
           option + ").");
  }
  return static_cast<int32_t>(number);
}

// None and 0 seed from the clock, as tovek's -R0 does.
int32_t SeedSetting(py::handle value) {
  if (value.is_none()) return 0;
  return IntegerSetting(value, "seed", 0, INT32_MAX, "tovek's -R");
}

// The text in lower case.
std::string Lower(std::string text) {
  for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return text;
}

// A name of a setting and the value it stands for.
struct Choice {
  const char* Name;
  int Value;
};

constexpr Choice kSwapMethods[] = {{"random", kRandomSwap},
                                   {"tabu", kTabuSwap},
                                   {"none", kNoSwap},
                                   {"error-weighted", kErrorWeightedSwap}};
constexpr Choice kInitialCodebooks[] = {{"random", kRandomInitial}, {"spread", kSpreadInitial}};
// The search's initial codebooks: the GLA engine's and the sampled spread starts (tovek's -I2 and
// -I3).
constexpr Choice kSearchInitialCodebooks[] = {{"random", kRandomInitial},
                                              {"spread", kSpreadInitial},
                                              {"sample", kSampledSpreadInitial},
                                              {"greedy", kGreedySampledSpreadInitial}};

template <std::size_t N>
// The value of the choice named by the text value (letter case does not count), or ValueError
// with the list of names.
int ChoiceSetting(py::handle value, const char* name, const Choice (&choices)[N]) {
  std::string list;
  for (const Choice& choice : choices)
    list += std::string(list.empty() ? "" : ", ") + "'" + choice.Name + "'";
  if (!py::isinstance<py::str>(value)) {
    Refuse(std::string("ERROR: ") + name + " must be one of " + list + ".");
  }
  const std::string text = Lower(value.cast<std::string>());
  for (const Choice& choice : choices) {
    if (text == choice.Name) return choice.Value;
  }
  Refuse("ERROR: " + std::string(name) + " = '" + value.cast<std::string>() + "' is not one of " +
         list + ".");
}

// ---- Quantizer ---------------------------------------------------------------------------------

// The parameters in the order of the constructor, with their defaults.
struct Param {
  const char* Name;
  py::object (*Default)();
};

// The Quantizer's parameters.
const std::vector<Param>& QuantizerParams() {
  static const std::vector<Param> params = {
      {"n_codes", [] { return py::object(py::int_(256)); }},
      {"iterations", [] { return py::object(py::int_(1000)); }},
      {"gla_iterations", [] { return py::object(py::int_(2)); }},
      {"swap", [] { return py::object(py::str("random")); }},
      {"init", [] { return py::object(py::str("random")); }},
      {"seed", [] { return py::object(py::none()); }},
      {"threads", [] { return py::object(py::int_(0)); }},
      {"verbose", [] { return py::object(py::bool_(false)); }},
      {"callback", [] { return py::object(py::none()); }},
      {"max_time", [] { return py::object(py::none()); }},
      {"trace", [] { return py::object(py::bool_(false)); }},
  };
  return params;
}

// The parameter of that name on the quantizer.
py::object GetAttr(py::handle self, const char* name) {
  return self.attr(name);
}

// The fitted attributes (absent before fit, as scikit-learn's estimators have them); trace_ only
// when the trace was kept.
void SetFitted(py::handle self, const Results& results, const vqpy::CallReport& report,
               bool trace) {
  self.attr("codebook_") = results.Codebook;
  self.attr("counts_") = results.Counts;
  self.attr("labels_") = results.Labels;
  self.attr("error_") = py::float_(results.Error);
  self.attr("n_iter_") = py::int_(report.LastIteration);
  self.attr("generation_method_") = py::str(results.Method);
  if (trace) {
    py::list rows;
    for (const vqpy::TraceRow& row : report.Trace) {
      rows.append(py::make_tuple(row.Iteration, row.Seconds, row.Error, row.Accepted ? 1 : 0));
    }
    self.attr("trace_") = rows;
  }
}

// The time budget in seconds (None: none, 0.0), more than 0 and at most 10^6 as vqtool's --time.
double SecondsSetting(py::handle value) {
  if (value.is_none()) return 0.0;
  if (py::isinstance<py::bool_>(value) || !py::hasattr(value, "__float__")) {
    Refuse("ERROR: max_time must be a number of seconds or None.");
  }
  const double seconds = py::reinterpret_borrow<py::object>(value).cast<double>();
  if (!(seconds > 0) || seconds > 1e6) {
    Refuse("ERROR: max_time = " + py::str(value).cast<std::string>() +
           " is out of range (more than 0, at most 1000000 seconds).");
  }
  return seconds;
}

// Quantizer.fit: tovek's run from the training set on, for the rows of X; returns self.  Raises
// KeyboardInterrupt after a Ctrl-C and the callback's exception after one, in both cases with the
// best solution so far set on the quantizer.
py::object Fit(py::object self, py::object X, py::object y, py::object sampleWeight,
               py::object initCodebook) {
  (void)y;  // scikit-learn passes y to every fit; the search has no use for it
  const int32_t nCodes =
      IntegerSetting(GetAttr(self, "n_codes"), "n_codes", 1, 30000, "tovek's -S");
  const double seconds = SecondsSetting(GetAttr(self, "max_time"));
  const py::object iterationsValue = GetAttr(self, "iterations");
  if (iterationsValue.is_none() && seconds == 0.0) {
    Refuse("ERROR: iterations = None needs max_time: the search runs until the time is spent.");
  }
  // None: as many iterations as fit in the time.
  const int32_t iterations =
      iterationsValue.is_none()
          ? INT32_MAX
          : IntegerSetting(iterationsValue, "iterations", 0, 30000, "tovek's -N");
  const bool trace = py::bool_(GetAttr(self, "trace"));
  const int32_t glaIterations =
      IntegerSetting(GetAttr(self, "gla_iterations"), "gla_iterations", 0, 30000, "tovek's -G");
  const int swap = ChoiceSetting(GetAttr(self, "swap"), "swap", kSwapMethods);
  const int initial = ChoiceSetting(GetAttr(self, "init"), "init", kSearchInitialCodebooks);
  const int32_t seed = SeedSetting(GetAttr(self, "seed"));
  const int32_t threads = IntegerSetting(GetAttr(self, "threads"), "threads", 0,
                                         platform::kMaxWorkerThreads, "tovek's -J");
  const bool verbose = py::bool_(GetAttr(self, "verbose"));
  py::object callback = GetAttr(self, "callback");
  if (!callback.is_none() && !PyCallable_Check(callback.ptr())) {
    Refuse("ERROR: callback must be callable or None.");
  }

  const IntArray data = VectorArray(X, "X");
  const int32_t n = RowCount(data, "X");
  const int32_t d = static_cast<int32_t>(data.shape(1));
  const IntArray freq = Frequencies(sampleWeight, n, "sample_weight");
  IntArray init;
  if (!initCodebook.is_none()) {
    init = VectorArray(initCodebook, "init_codebook");
    if (init.shape(1) != d) {
      Refuse("ERROR: Codebook dimension (" + std::to_string(init.shape(1)) +
             ") differs from training set dimension (" + std::to_string(d) + ").");
    }
    if (init.shape(0) != nCodes) {
      Refuse("ERROR: init_codebook has " + std::to_string(init.shape(0)) +
             " code vectors, and n_codes is " + std::to_string(nCodes) + ".");
    }
  }

  Results results;
  results.Codebook = IntArray({static_cast<py::ssize_t>(nCodes), static_cast<py::ssize_t>(d)});
  results.Counts = IntArray(static_cast<py::ssize_t>(nCodes));
  results.Labels = IntArray(static_cast<py::ssize_t>(n));
  int searchResult = 0;
  std::chrono::steady_clock::time_point searchStart;
  double searchSeconds = 0.0;
  vqpy::CallSettings settings;
  settings.Verbose = verbose;
  settings.Callback = callback;
  settings.ParseProgress = true;
  settings.KeepTrace = trace;
  const int32_t* rows = data.data();
  const int32_t* weights = freq.data();
  const int32_t* initRows = initCodebook.is_none() ? nullptr : init.data();
  auto body = [&] {
    // The steps of tovek's run from the training set on: Initialize, the search, the output step.
    // The search prints its progress lines at level 4 (they show whether a trial was kept); the
    // frame shows them as the lines of level 2.
    constexpr int kQuiet = 2;
    constexpr int kSearchQuiet = 4;
    platform::SetWorkerThreads(threads);
    TrainingSet set;
    ViewSet(set, rows, n, d, weights);
    CheckTrainingSetUsable(set, "X");
    Codebook codebook{};
    Partitioning partitioning{};
    if (initRows != nullptr) {
      OwnCodebook(codebook, initRows, nCodes, set);
      CheckInputCodebookUsable(codebook, set, "init_codebook");
      CheckDistanceRange(set, &codebook);
      CreateNewPartitioning(partitioning, set, codebook.BookSize);
      GenerateOptimalPartitioningGeneral(set, codebook, partitioning, 0);
    } else {
      CheckEnoughDistinctVectors(set, nCodes);
      CheckDistanceRange(set, nullptr);
      CreateNewCodebook(codebook, nCodes, set);
      CreateNewPartitioning(partitioning, set, nCodes);
    }
    // The settings of this search alone: the stored settings stay as they were.
    SearchSettings search;
    SetSearchParameters(search, kSearchQuiet, swap, glaIterations, std::min(iterations, 30000),
                        nCodes, nCodes, 0);
    SetSearchRunLimits(search, iterations > 30000 ? iterations : 0, seconds);
    platform::SetWorkerThreads(threads);
    search.Seed = seed;
    search.InitialCodebook = initial;
    double bestError = 0.0;
    vqpy::MarkSearchStart();
    searchStart = std::chrono::steady_clock::now();
    searchResult = RunLocalSearch(search, set, codebook, partitioning, initRows != nullptr ? 1 : 0,
                                  &bestError);
    searchSeconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - searchStart).count();
    results.Error = PrintableError(bestError, codebook);
    TakeSortedResults(codebook, partitioning, n, results, kQuiet);
    FreeCodebook(codebook);
    FreePartitioning(partitioning);
    ReleaseView(set);
  };
  vqpy::CallReport report;
  try {
    vqpy::RunLibraryCall(settings, body, &report);
  } catch (py::error_already_set&) {
    // An exception of the callback stops the search after its iteration: the best so far is kept.
    if (results.Filled) SetFitted(self, results, report, trace);
    throw;
  }
  SetFitted(self, results, report, trace);
  // The search also stops (as on Ctrl-C) when the time budget is spent: that is its normal end.
  const bool budgetSpent = seconds > 0.0 && searchSeconds >= seconds;
  if (searchResult == -2 && !report.StoppedByCallback && !budgetSpent) {
    PyErr_SetNone(PyExc_KeyboardInterrupt);
    throw py::error_already_set();
  }
  return self;
}

// The nearest code vector of every row of X, the search starting from code vector 0: on equal
// distances the lowest index wins.
IntArray Predict(py::object self, py::object X) {
  if (!py::hasattr(self, "codebook_")) {
    throw py::attribute_error(
        "This Quantizer is not fitted yet: call fit before predict (no codebook_).");
  }
  const IntArray book = VectorArray(self.attr("codebook_"), "codebook_");
  const IntArray data = VectorArray(X, "X");
  const int32_t n = RowCount(data, "X");
  const int32_t d = static_cast<int32_t>(data.shape(1));
  if (book.shape(1) != d) {
    Refuse("ERROR: X has " + std::to_string(d) + " elements per vector, the codebook " +
           std::to_string(book.shape(1)) + ".");
  }
  const int32_t k = RowCount(book, "codebook_");
  IntArray labels(static_cast<py::ssize_t>(n));
  const int32_t* rows = data.data();
  const int32_t* codes = book.data();
  int32_t* out = labels.mutable_data();
  vqpy::RunLibraryCall(vqpy::CallSettings{}, [&] {
    Codebook codebook;
    ViewSet(codebook, codes, k, d, nullptr);
    SetVerString(codebook.VersionString, CBFILE);
    TrainingSet set;
    ViewSet(set, rows, n, d, nullptr);
    CheckDistanceRange(set, &codebook);
    for (int32_t i = 0; i < n; ++i) {
      int64_t distance = 0;
      out[i] = FindNearestVector(set.Book[i], codebook, &distance, 0, 0);
    }
    ReleaseView(set);
    ReleaseView(codebook);
  });
  return labels;
}

// Quantizer.get_params: the parameters as they were given.
py::dict GetParams(py::object self, bool deep) {
  (void)deep;  // no parameter is an estimator
  py::dict params;
  for (const Param& param : QuantizerParams()) params[param.Name] = GetAttr(self, param.Name);
  return params;
}

// Quantizer.__repr__: the parameters that differ from their defaults, as scikit-learn shows them.
std::string Repr(py::object self) {
  std::string text = "Quantizer(";
  bool first = true;
  for (const Param& param : QuantizerParams()) {
    const py::object value = GetAttr(self, param.Name);
    const py::object byDefault = param.Default();
    const bool same = byDefault.is_none() ? value.is_none() : value.equal(byDefault);
    if (same) continue;
    text +=
        (first ? "" : ", ") + std::string(param.Name) + "=" + py::repr(value).cast<std::string>();
    first = false;
  }
  return text + ")";
}

// Quantizer.set_params: replaces the named parameters (ValueError for another name); returns
// self.
py::object SetParams(py::object self, py::kwargs params) {
  for (auto item : params) {
    const std::string name = item.first.cast<std::string>();
    bool known = false;
    for (const Param& param : QuantizerParams()) known = known || name == param.Name;
    if (!known) {
      std::string valid;
      for (const Param& param : QuantizerParams())
        valid += std::string(valid.empty() ? "" : ", ") + "'" + param.Name + "'";
      Refuse("Invalid parameter '" + name + "' for estimator " + Repr(self) +
             ". Valid parameters are: [" + valid + "].");
    }
    self.attr(item.first) = item.second;
  }
  return self;
}

// The parameters as they were given (scikit-learn's clone checks that get_params returns the very
// objects); they are checked by fit.
struct Quantizer {
  py::object n_codes, iterations, gla_iterations, swap, init, seed, threads, verbose, callback,
      max_time, trace;
};

// ---- gla ---------------------------------------------------------------------------------------

py::tuple RunGla(py::object X, py::object codebookData, py::object method, py::object maxIter,
                 py::object sampleWeight, py::object threadsValue, bool pds, bool currentDistance,
                 bool snap, py::object initValue, py::object seedValue, bool verbose) {
  if (!py::isinstance<py::str>(method))
    Refuse("ERROR: method must be a text, a name of the gla program's methods.");
  const std::string wanted = Lower(method.cast<std::string>());
  int32_t methodNumber = -1;
  std::string list;
  for (int32_t m = 0; m < kGLAMethodCount; ++m) {
    const std::string name = Lower(GLAMethodName(static_cast<GLAMethod>(m)));
    list += std::string(m == 0 ? "" : ", ") + "'" + name + "'";
    if (wanted == name) methodNumber = m;
  }
  if (methodNumber < 0) {
    Refuse("ERROR: method = '" + method.cast<std::string>() + "' is not one of " + list + ".");
  }
  const int32_t iterations = IntegerSetting(maxIter, "max_iter", 0, 1000000, "gla's -N");
  const int32_t threads =
      IntegerSetting(threadsValue, "threads", 0, platform::kMaxWorkerThreads, "gla's -J");
  const int32_t seed = SeedSetting(seedValue);
  const IntArray data = VectorArray(X, "X");
  const int32_t n = RowCount(data, "X");
  const int32_t d = static_cast<int32_t>(data.shape(1));
  const IntArray freq = Frequencies(sampleWeight, n, "sample_weight");
  // A number in place of the codebook: that many code vectors drawn as gla draws them.
  const bool drawn = py::isinstance<py::int_>(codebookData) ||
                     py::isinstance(codebookData, py::module_::import("numpy").attr("integer"));
  const int initial = ChoiceSetting(initValue, "init", kInitialCodebooks);
  IntArray init;
  int32_t k = 0;
  if (drawn) {
    k = IntegerSetting(codebookData, "codebook", 1, 30000, "gla's -S");
  } else {
    init = VectorArray(codebookData, "codebook");
    if (init.shape(1) != d) {
      Refuse("ERROR: Codebook dimension (" + std::to_string(init.shape(1)) +
             ") differs from training set dimension (" + std::to_string(d) + ").");
    }
    k = RowCount(init, "codebook");
    if (k > 30000) {
      Refuse("ERROR: codebook has " + std::to_string(k) +
             " code vectors, more than 30000 (gla's -S).");
    }
  }
  Results results;
  results.Codebook = IntArray({static_cast<py::ssize_t>(k), static_cast<py::ssize_t>(d)});
  results.Counts = IntArray(static_cast<py::ssize_t>(k));
  results.Labels = IntArray(static_cast<py::ssize_t>(n));
  vqpy::CallSettings settings;
  settings.Verbose = verbose;
  const int32_t* rows = data.data();
  const int32_t* weights = freq.data();
  const int32_t* initRows = drawn ? nullptr : init.data();
  bool stopped = false;  // the engine ended on Ctrl-C
  vqpy::RunLibraryCall(settings, [&] {
    // The steps of gla's run: the settings checked, the initial codebook, its optimal
    // partition, the engine, the output step.
    const int quiet = verbose ? 2 : 0;
    platform::SetWorkerThreads(threads);
    SetGLAParameters(quiet, methodNumber, pds ? 1 : 0, currentDistance ? 1 : 0, snap ? 1 : 0, 0);
    CheckGLASettings(nullptr);
    TrainingSet set;
    ViewSet(set, rows, n, d, weights);
    CheckTrainingSetUsable(set, "X");
    initrandom(seed);
    Codebook codebook{};
    if (initRows != nullptr) {
      OwnCodebook(codebook, initRows, k, set);
      CheckInputCodebookUsable(codebook, set, "codebook");
    } else {
      CheckEnoughDistinctVectors(set, k);
      CreateNewCodebook(codebook, k, set);
      if (initial == kSpreadInitial) {
        CheckDistanceRange(set, nullptr);
        GenerateSpreadCodebook(set, codebook);
      } else {
        GenerateRandomCodebook(set, codebook);
      }
      ClearString(codebook.GenerationMethod);
      AddString(codebook.GenerationMethod, initial == kSpreadInitial ? "Spread" : "Random",
                kTextFieldSize);
    }
    AddString(codebook.GenerationMethod, "+GLA", kTextFieldSize);
    CheckDistanceRange(set, &codebook);
    Partitioning partitioning{};
    CreateNewPartitioning(partitioning, set, codebook.BookSize);
    double finalError = GenerateOptimalPartitioningGeneral(set, codebook, partitioning, 0);
    double startError = 0.0;
    double endError = 0.0;
    int32_t done = 0;
    GLA(set, codebook, nullptr, &partitioning, iterations, startError, endError, done);
    stopped = GLAStoppedByRequest();
    if (iterations > 0) finalError = endError;
    results.Error = PrintableError(finalError, codebook);
    TakeSortedResults(codebook, partitioning, n, results, quiet);
    FreeCodebook(codebook);
    FreePartitioning(partitioning);
    ReleaseView(set);
  });
  const py::tuple result = py::make_tuple(results.Codebook, results.Labels, results.Error);
  if (stopped) {
    // Ctrl-C: the engine stopped after the partition step in progress; the codebook and the
    // partition reached so far go with the exception.
    py::object interrupt =
        py::module_::import("builtins")
            .attr("KeyboardInterrupt")(
                "vq.gla was interrupted: the result so far is in the exception's result attribute");
    interrupt.attr("result") = result;
    PyErr_SetObject(PyExc_KeyboardInterrupt, interrupt.ptr());
    throw py::error_already_set();
  }
  return result;
}

// ---- Files -------------------------------------------------------------------------------------

py::object Namespace(py::dict fields) {
  return py::module_::import("types").attr("SimpleNamespace")(**fields);
}

// The name of a file kind as read and write use it.
const char* KindName(int kind) {
  return kind == TSFILE ? "training set" : kind == CBFILE ? "codebook" : "partitioning";
}

// A training set of n vectors of one zero element, with the given names: what a partitioning file
// needs of its training set.
void PlaceholderSet(TrainingSet& set, int32_t n, const char* method) {
  CreateNewTrainingSet(set, n, 1, 1, 1, 0, 0, 0, method);
  for (int32_t i = 0; i < n; ++i) {
    set.Book[i].Vector[0] = 0;
    set.Book[i].Freq = 1;
  }
  set.TotalFreq = n;
}

// vq.read: the contents of a training-set, codebook or partitioning file.
py::object Read(const std::string& path) {
  int kind = NOTFOUND;
  std::vector<int32_t> values;
  std::vector<int32_t> freq;
  std::vector<std::string> names;
  bool named = false;
  Codebook header{};
  std::string method;
  int32_t partitionCount = 0;
  int32_t count = 0;
  vqpy::RunLibraryCall(vqpy::CallSettings{}, [&] {
    kind = ProbeFileKind(path.c_str());
    if (kind == PAFILE) {
      // The size of the training set from the header, then the file read for a training set of
      // that size.
      FILE* file = OpenFile(path.c_str(), kFileModeRead, 0);
      char line[kTextFieldSize];
      ReadHeaderLine(file, line);
      ReadHeaderInteger(file, "PartitionCount", path.c_str());
      const int32_t size = ReadHeaderInteger(file, "TrainingSetSize", path.c_str());
      FileClose(file);
      if (size < 0) FatalError("ERROR: Invalid TrainingSetSize (%d) in %s.\n", size, path.c_str());
      TrainingSet set;
      PlaceholderSet(set, size, nullptr);
      Partitioning partitioning{};
      ReadPartitioning(path.c_str(), partitioning, set);
      values.assign(partitioning.Map, partitioning.Map + size);
      partitionCount = partitioning.PartitionCount;
      method = OptionalHeaderLineText(partitioning.GenerationMethod);
      count = size;
      FreePartitioning(partitioning);
      FreeCodebook(set);
      return;
    }
    Codebook codebook{};
    ReadCodebook(path.c_str(), codebook);
    kind = RecognizeVersionstr(codebook.VersionString);
    const int32_t d = CodebookDimension(codebook);
    count = codebook.BookSize;
    values.resize(static_cast<std::size_t>(count) * d);
    freq.resize(static_cast<std::size_t>(count));
    names.resize(static_cast<std::size_t>(count));
    for (int32_t i = 0; i < count; ++i) {
      std::memcpy(values.data() + static_cast<std::size_t>(i) * d, codebook.Book[i].Vector,
                  sizeof(int32_t) * static_cast<std::size_t>(d));
      freq[i] = codebook.Book[i].Freq;
      if (codebook.Book[i].Name != nullptr) {
        names[i] = codebook.Book[i].Name;
        named = named || !names[i].empty();
      }
    }
    header = codebook;
    header.Book = nullptr;
    method = OptionalHeaderLineText(codebook.GenerationMethod);
    FreeCodebook(codebook);
  });
  py::dict fields;
  fields["kind"] = KindName(kind);
  fields["method"] = method;
  if (kind == PAFILE) {
    IntArray labels(static_cast<py::ssize_t>(count));
    std::copy(values.begin(), values.end(), labels.mutable_data());
    fields["labels"] = labels;
    fields["partition_count"] = partitionCount;
    return Namespace(fields);
  }
  const int32_t d = CodebookDimension(header);
  IntArray vectors({static_cast<py::ssize_t>(count), static_cast<py::ssize_t>(d)});
  std::copy(values.begin(), values.end(), vectors.mutable_data());
  IntArray frequencies(static_cast<py::ssize_t>(count));
  std::copy(freq.begin(), freq.end(), frequencies.mutable_data());
  fields["vectors"] = vectors;
  fields["freq"] = frequencies;
  fields["names"] = named ? py::object(py::cast(names)) : py::object(py::none());
  fields["version"] = std::string(header.VersionString);
  fields["block_size"] = py::make_tuple(header.BlockSizeX, header.BlockSizeY);
  fields["bytes_per_element"] = header.BytesPerElement;
  fields["min_value"] = header.MinValue;
  fields["max_value"] = header.MaxValue;
  fields["extra_value"] = header.ExtraValue;
  // The scale of a file imported from floats (extra_value marks it): its values / scale are the
  // input's; 1.0 for every other file.
  int exponent = 0;
  fields["scale"] = MarkedScale(header.ExtraValue, &exponent) ? std::ldexp(1.0, exponent) : 1.0;
  fields["total_freq"] = header.TotalFreq;
  return Namespace(fields);
}

// The header of a file to write: from `header` (an object with the attributes that read gives)
// where it is given, else the defaults.
Header HeaderFrom(py::handle header, py::handle method) {
  Header values;
  if (!header.is_none()) {
    if (py::hasattr(header, "block_size")) {
      const py::tuple block = py::tuple(header.attr("block_size"));
      if (block.size() != 2) Refuse("ERROR: block_size must be a pair (x, y).");
      values.BlockSizeX = IntegerSetting(block[0], "block_size x", 1, INT32_MAX, "the file header");
      values.BlockSizeY = IntegerSetting(block[1], "block_size y", 1, INT32_MAX, "the file header");
    }
    if (py::hasattr(header, "bytes_per_element")) {
      values.BytesPerElement = IntegerSetting(header.attr("bytes_per_element"), "bytes_per_element",
                                              1, 4, "the file header");
    }
    if (py::hasattr(header, "min_value") && py::hasattr(header, "max_value")) {
      values.MinValue = IntegerSetting(header.attr("min_value"), "min_value", INT32_MIN, INT32_MAX,
                                       "the file header");
      values.MaxValue = IntegerSetting(header.attr("max_value"), "max_value", INT32_MIN, INT32_MAX,
                                       "the file header");
      values.RangeGiven = true;
    }
    if (py::hasattr(header, "extra_value")) {
      values.ExtraValue = IntegerSetting(header.attr("extra_value"), "extra_value", INT32_MIN,
                                         INT32_MAX, "the file header");
    }
    if (py::hasattr(header, "method")) values.Method = py::str(header.attr("method"));
  }
  if (!method.is_none()) values.Method = py::str(method);
  return values;
}

// The names of n vectors (None: none; None entries: no name), or ValueError for another count.
std::vector<std::string> NamesFrom(py::handle names, int32_t n) {
  std::vector<std::string> texts;
  if (names.is_none()) return texts;
  for (py::handle name : names)
    texts.push_back(name.is_none() ? "" : py::str(name).cast<std::string>());
  if (static_cast<int64_t>(texts.size()) != n) {
    Refuse("ERROR: names has " + std::to_string(texts.size()) + " entries for " +
           std::to_string(n) + " vectors.");
  }
  return texts;
}

// vq.write: writes a training-set, codebook or partitioning file as the programs do.
void Write(const std::string& path, py::object data, py::object freqData,
           const std::string& kindName, py::object header, py::object method, py::object namesData,
           py::object partitionCount, bool overwrite) {
  const std::string kindText = Lower(kindName);
  const int kind = kindText == "codebook"       ? CBFILE
                   : kindText == "training set" ? TSFILE
                   : kindText == "partitioning" ? PAFILE
                                                : NOTFOUND;
  if (kind == NOTFOUND) {
    Refuse("ERROR: kind = '" + kindName +
           "' is not one of 'codebook', 'training set', 'partitioning'.");
  }
  const Header values = HeaderFrom(header, method);
  if (kind == PAFILE) {
    const IntArray labels = IntegerArray(data, "labels", 1);
    const int32_t n = RowCount(labels, "labels");
    int32_t largest = -1;
    for (int32_t i = 0; i < n; ++i) largest = std::max(largest, labels.data()[i]);
    const int32_t count =
        partitionCount.is_none()
            ? std::max(largest + 1, 1)
            : IntegerSetting(partitionCount, "partition_count", 1, INT32_MAX, "the file header");
    for (int32_t i = 0; i < n; ++i) {
      const int32_t label = labels.data()[i];
      if (label < 0 || label >= count) {
        Refuse("ERROR: label " + std::to_string(label) + " of vector " + std::to_string(i) +
               " is outside 0 .. " + std::to_string(count - 1) + ".");
      }
    }
    const std::vector<std::string> names = NamesFrom(namesData, n);
    const int32_t* numbers = labels.data();
    vqpy::RunLibraryCall(vqpy::CallSettings{}, [&] {
      TrainingSet set;
      PlaceholderSet(set, n, values.Method.c_str());
      for (std::size_t i = 0; i < names.size(); ++i) {
        if (!names[i].empty()) ChangeVectorName(&set.Book[i], names[i].c_str());
      }
      Partitioning partitioning{};
      CreateNewPartitioning(partitioning, set, count);
      for (int32_t v = 0; v < n; ++v) ChangePartition(set, partitioning, numbers[v], v);
      WritePartitioning(path.c_str(), partitioning, set, overwrite ? 1 : 0);
      FreePartitioning(partitioning);
      FreeCodebook(set);
    });
    return;
  }
  const IntArray vectors = VectorArray(data, "vectors");
  const int32_t n = RowCount(vectors, "vectors");
  const int32_t d = static_cast<int32_t>(vectors.shape(1));
  const IntArray freq = Frequencies(freqData, n, "freq");
  const std::vector<std::string> names = NamesFrom(namesData, n);
  Header h = values;
  if (h.BlockSizeX == 0) {
    h.BlockSizeX = d;
    h.BlockSizeY = 1;
  }
  if (static_cast<int64_t>(h.BlockSizeX) * h.BlockSizeY != d) {
    Refuse("ERROR: block_size " + std::to_string(h.BlockSizeX) + " x " +
           std::to_string(h.BlockSizeY) + " does not make vectors of " + std::to_string(d) +
           " elements.");
  }
  if (!h.RangeGiven)
    ValueRange(vectors.data(), static_cast<int64_t>(n) * d, &h.MinValue, &h.MaxValue);
  if (h.BytesPerElement == 0) h.BytesPerElement = BytesPerElementForRange(h.MinValue, h.MaxValue);
  const int32_t* rows = vectors.data();
  const int32_t* weights = freq.data();
  vqpy::RunLibraryCall(vqpy::CallSettings{}, [&] {
    Codebook codebook;
    CreateNewTrainingSet(codebook, n, h.BlockSizeX, h.BlockSizeY, h.BytesPerElement, h.MinValue,
                         h.MaxValue, h.ExtraValue, h.Method.c_str());
    SetVerString(codebook.VersionString, kind);
    for (int32_t i = 0; i < n; ++i) {
      CopyVector(rows + static_cast<int64_t>(i) * d, codebook.Book[i].Vector, d);
      codebook.Book[i].Freq = weights[i];
      if (!names.empty() && !names[i].empty())
        ChangeVectorName(&codebook.Book[i], names[i].c_str());
    }
    CalculateVectorMeans(codebook);
    WriteCodebook(path.c_str(), codebook, overwrite ? 1 : 0);
    FreeCodebook(codebook);
  });
}

// ---- Floats on the integer grid ----------------------------------------------------------------

using FloatArray = py::array_t<double, py::array::c_style>;

// vq._to_grid(X, exponent=None): the rows of X (a 2-D float array) as int32 round(x * 2^e) with
// the largest e that fits (or the one given), and e.  NaN and infinity raise ValueError.
py::tuple ToGrid(py::object X, py::object exponentValue) {
  py::module_ np = py::module_::import("numpy");
  const FloatArray data = np.attr("array")(X, py::arg("dtype") = np.attr("float64"),
                                           py::arg("order") = "C", py::arg("copy") = true)
                              .cast<FloatArray>();
  if (data.ndim() != 2) Refuse("X must be a two-dimensional array (vectors x elements)");
  const int64_t count = static_cast<int64_t>(data.size());
  const double* values = data.data();
  double low = 0.0;
  double high = 0.0;
  for (int64_t k = 0; k < count; ++k) {
    const double x = values[k];
    if (!std::isfinite(x)) {
      Refuse(std::string("X holds NaN or infinity (") + (std::isnan(x) ? "NaN" : "inf") +
             " at element " + std::to_string(k % std::max<int64_t>(data.shape(1), 1)) +
             " of vector " + std::to_string(k / std::max<int64_t>(data.shape(1), 1)) +
             "): every value must be a finite number");
    }
    if (k == 0 || x < low) low = x;
    if (k == 0 || x > high) high = x;
  }
  const int64_t d = std::max<int64_t>(data.ndim() == 2 ? data.shape(1) : 1, 1);
  int e = 0;
  if (exponentValue.is_none()) {
    e = GridExponent(low, high, d);
  } else {
    e = IntegerSetting(exponentValue, "exponent", kSmallestScaleExponent, kLargestScaleExponent,
                       "the grid's scale 2^e");
    if (count > 0 && !GridFits(low, high, e, d)) {
      Refuse("X has values from " + py::repr(py::float_(low)).cast<std::string>() + " to " +
             py::repr(py::float_(high)).cast<std::string>() + ", beyond the grid of scale 2^" +
             std::to_string(e));
    }
  }
  IntArray grid({data.shape(0), data.shape(1)});
  int32_t* out = grid.mutable_data();
  for (int64_t k = 0; k < count; ++k) {
    out[k] = GridValue(values[k], e);
  }
  return py::make_tuple(grid, e);
}

// vq._to_frequencies(weights, n): non-negative float weights as int32 frequencies round(w * 2^f)
// and f: f = 0 for whole numbers whose total fits 32 bits, else the largest f with which the total
// of the rounded weights does.  Negative, NaN or infinite weights, or a total of 0, raise
// ValueError.
py::tuple ToFrequencies(py::object weights, int32_t n) {
  py::module_ np = py::module_::import("numpy");
  const FloatArray w = np.attr("array")(weights, py::arg("dtype") = np.attr("float64"),
                                        py::arg("order") = "C", py::arg("copy") = true)
                           .cast<FloatArray>();
  if (w.ndim() != 1 || w.shape(0) != n) {
    Refuse("sample_weight must be a one-dimensional array of " + std::to_string(n) +
           " weights, one per vector");
  }
  const double* values = w.data();
  bool whole = true;
  double largest = 0.0;
  long double total = 0.0L;
  for (int32_t i = 0; i < n; ++i) {
    const double x = values[i];
    if (!std::isfinite(x) || x < 0) {
      Refuse("sample_weight holds " + py::repr(py::float_(x)).cast<std::string>() + " for vector " +
             std::to_string(i) + ": every weight must be a finite number, 0 or more");
    }
    whole = whole && x == std::floor(x);
    largest = std::max(largest, x);
    total += x;
  }
  if (largest == 0.0) Refuse("sample_weight is 0 for every vector: some weight must be positive");
  // The total of the rounded weights at f, or -1 when it passes 32 bits.
  auto totalAt = [&](int f) -> int64_t {
    int64_t sum = 0;
    for (int32_t i = 0; i < n; ++i) {
      sum += static_cast<int64_t>(std::nearbyint(std::ldexp(values[i], f)));
      if (sum > INT32_MAX) return -1;
    }
    return sum;
  };
  int f = 0;
  if (!(whole && total <= INT32_MAX)) {
    int totalExponent = 0;
    std::frexp(static_cast<double>(total), &totalExponent);
    f = std::clamp(31 - totalExponent, -1100, 1100);
    while (totalAt(f) < 0) --f;
    while (f < 1100 && totalAt(f + 1) >= 0) ++f;
    if (totalAt(f) == 0) Refuse("sample_weight: no weight is large enough to count");
  }
  IntArray freq(static_cast<py::ssize_t>(n));
  for (int32_t i = 0; i < n; ++i) {
    freq.mutable_data()[i] = static_cast<int32_t>(std::nearbyint(std::ldexp(values[i], f)));
  }
  return py::make_tuple(freq, f);
}

// vq._squared_distances(X, C, all): the exact squared Euclidean distances of the rows of X to the
// rows of C in float64, summed element by element in order (the same on every machine and for
// any thread count): all True gives them all (rows x centres); False the nearest centre of every
// row (the lowest index on ties) and its distance.
py::object SquaredDistances(py::object X, py::object C, bool all) {
  py::module_ np = py::module_::import("numpy");
  const FloatArray data =
      np.attr("ascontiguousarray")(X, py::arg("dtype") = np.attr("float64")).cast<FloatArray>();
  const FloatArray centres =
      np.attr("ascontiguousarray")(C, py::arg("dtype") = np.attr("float64")).cast<FloatArray>();
  if (data.ndim() != 2 || centres.ndim() != 2 || data.shape(1) != centres.shape(1)) {
    Refuse("X has " + std::to_string(data.ndim() == 2 ? data.shape(1) : 0) +
           " features, but the centres have " +
           std::to_string(centres.ndim() == 2 ? centres.shape(1) : 0));
  }
  const int64_t n = data.shape(0);
  const int64_t k = centres.shape(0);
  const int64_t d = data.shape(1);
  const double* x = data.data();
  const double* c = centres.data();
  FloatArray distances(all ? std::vector<py::ssize_t>{n, k} : std::vector<py::ssize_t>{n});
  IntArray labels(static_cast<py::ssize_t>(all ? 0 : n));
  double* out = distances.mutable_data();
  int32_t* label = labels.mutable_data();
  {
    py::gil_scoped_release release;
    const auto rows = [&](int64_t begin, int64_t end, int64_t /*chunk*/) {
      for (int64_t i = begin; i < end; ++i) {
        const double* row = x + i * d;
        double best = 0.0;
        int32_t bestIndex = 0;
        for (int64_t j = 0; j < k; ++j) {
          const double* centre = c + j * d;
          double sum = 0.0;
          for (int64_t e = 0; e < d; ++e) {
            const double diff = row[e] - centre[e];
            sum += diff * diff;
          }
          if (all) {
            out[i * k + j] = sum;
          } else if (j == 0 || sum < best) {
            best = sum;
            bestIndex = static_cast<int32_t>(j);
          }
        }
        if (!all) {
          out[i] = best;
          label[i] = bestIndex;
        }
      }
    };
    rows(0, n, 0);
  }
  if (all) return distances;
  return py::make_tuple(labels, distances);
}

}  // namespace

PYBIND11_MODULE(vq, m) {
  // The message streams are the real ones, chosen now: inside a call standard output is caught
  // in memory (vqcall.h), and the module would otherwise keep that stream after the call.
  OpenInfoFlow(0);
  m.doc() =
      "Codebooks for vector quantization (clustering of integer vectors) by the local search of "
      "tovek and the GLA engine of gla, with the programs' file formats.";
  m.attr("__version__") = VQ_VERSION;  // the toolkit's version (project VERSION in CMake)

  py::class_<Quantizer>(m, "Quantizer", py::dynamic_attr(),
                        R"(Codebook design by local search, as tovek does it.

Quantizer(n_codes=256, iterations=1000, gla_iterations=2, swap="random", init="random",
          seed=None, threads=0, verbose=False, callback=None, max_time=None, trace=False)

fit(X) gives the codebook that tovek -S<n_codes> -N<iterations> -G<gla_iterations> -M<swap>
-I<init> -R<seed> -J<threads> writes for the training set X (rows: vectors of integers):
codebook_ (sorted as tovek sorts it), counts_ (total weight per code vector), labels_ (code vector
of every row), error_ (mean squared error per element, as tovek prints it), n_iter_ (iterations
done).  swap: "random" (-M1), "tabu" (-M3), "none" (-M0) or "error-weighted" (-M4); init:
"random" (-I0), "spread" (-I1), "sample" (-I2, the fast start for large sets) or "greedy" (-I3,
the fast start with the greedy spread draw).  seed None (or
0) seeds from the clock.  threads 0 uses every
processor; the result does not depend on it.  callback(iteration, error) is called after every
iteration; Ctrl-C stops the search after the current iteration and raises KeyboardInterrupt,
with the best codebook so far on the object.  max_time (seconds) stops the search after the
iteration in which that much time has passed, as vqtool search --time does (iterations=None: no
limit but the time).  trace=True keeps trace_, one tuple (iteration, seconds, error, accepted)
per progress line: the iteration as printed, the seconds since the search started, the best
error per element as printed, and 1 when the trial of the iteration was kept, else 0.)")
      .def(py::init([](py::object nCodes, py::object iterations, py::object glaIterations,
                       py::object swap, py::object init, py::object seed, py::object threads,
                       py::object verbose, py::object callback, py::object maxTime,
                       py::object trace) {
             return Quantizer{nCodes,  iterations, glaIterations, swap,    init, seed,
                              threads, verbose,    callback,      maxTime, trace};
           }),
           py::arg("n_codes") = 256, py::arg("iterations") = 1000, py::arg("gla_iterations") = 2,
           py::arg("swap") = "random", py::arg("init") = "random", py::arg("seed") = py::none(),
           py::arg("threads") = 0, py::arg("verbose") = false, py::arg("callback") = py::none(),
           py::arg("max_time") = py::none(), py::arg("trace") = false)
      .def_readwrite("n_codes", &Quantizer::n_codes)
      .def_readwrite("iterations", &Quantizer::iterations)
      .def_readwrite("gla_iterations", &Quantizer::gla_iterations)
      .def_readwrite("swap", &Quantizer::swap)
      .def_readwrite("init", &Quantizer::init)
      .def_readwrite("seed", &Quantizer::seed)
      .def_readwrite("threads", &Quantizer::threads)
      .def_readwrite("verbose", &Quantizer::verbose)
      .def_readwrite("callback", &Quantizer::callback)
      .def_readwrite("max_time", &Quantizer::max_time)
      .def_readwrite("trace", &Quantizer::trace)
      .def("fit", &Fit, py::arg("X"), py::arg("y") = py::none(), py::kw_only(),
           py::arg("sample_weight") = py::none(), py::arg("init_codebook") = py::none(),
           "Designs the codebook for the rows of X; returns self.")
      .def("predict", &Predict, py::arg("X"),
           "The index of the nearest code vector of every row (the lowest index on ties).")
      .def(
          "fit_predict",
          [](py::object self, py::object X, py::object y, py::object sampleWeight,
             py::object initCodebook) {
            return Fit(self, X, y, sampleWeight, initCodebook).attr("labels_");
          },
          py::arg("X"), py::arg("y") = py::none(), py::kw_only(),
          py::arg("sample_weight") = py::none(), py::arg("init_codebook") = py::none(),
          "fit(X), then labels_.")
      .def(py::pickle(
          // The parameters and the fitted attributes, so that a quantizer can be pickled (as
          // joblib and scikit-learn's parallel searches do).
          [](py::object self) {
            const Quantizer& q = self.cast<const Quantizer&>();
            return py::make_tuple(q.n_codes, q.iterations, q.gla_iterations, q.swap, q.init, q.seed,
                                  q.threads, q.verbose, q.callback, q.max_time, q.trace,
                                  self.attr("__dict__"));
          },
          [](py::tuple state) {
            // 10 entries: pickled before max_time and trace were parameters.
            if (state.size() != 12 && state.size() != 10)
              throw std::runtime_error("vq.Quantizer: unknown pickled state");
            const bool current = state.size() == 12;
            Quantizer q{state[0],
                        state[1],
                        state[2],
                        state[3],
                        state[4],
                        state[5],
                        state[6],
                        state[7],
                        state[8],
                        current ? py::object(state[9]) : py::object(py::none()),
                        current ? py::object(state[10]) : py::object(py::bool_(false))};
            return std::make_pair(q, state[state.size() - 1].cast<py::dict>());
          }))
      .def("get_params", &GetParams, py::arg("deep") = true)
      .def("set_params", &SetParams)
      .def("__repr__", &Repr);

  m.def("gla", &RunGla, py::arg("X"), py::arg("codebook"), py::kw_only(),
        py::arg("method") = "local mps", py::arg("max_iter") = 1000,
        py::arg("sample_weight") = py::none(), py::arg("threads") = 0, py::arg("pds") = true,
        py::arg("current_distance") = true, py::arg("snap") = false, py::arg("init") = "random",
        py::arg("seed") = py::none(), py::arg("verbose") = false,
        R"(Refines the codebook for the rows of X by the GLA engine, as the gla program does.

method: one of the gla program's methods ("full search", "local", "wu", "tie", "local tie",
"mps", "local mps"; letter case does not count).  codebook: the initial code vectors (rows), or
a number of code vectors that gla draws from X as its -S, -I and -R do (init "random" or
"spread", seed None or 0 from the clock).  threads as gla's -J (0: every processor); the result
does not depend on it.  Returns (codebook, labels, error): the codebook sorted
as gla writes it, the code vector of every row and the mean squared error per element.)");

  m.def("read", &Read, py::arg("path"),
        R"(Reads a training-set, codebook or partitioning file.

Returns an object with kind ("training set", "codebook" or "partitioning") and method; for the
first two vectors, freq, names (None when no vector is named), version, block_size,
bytes_per_element, min_value, max_value, extra_value, total_freq and scale (the power of two by
which `vqtool import --scale` mapped floats to the integers of vectors, else 1.0); for a partitioning labels
(0-based) and partition_count.)");
  m.def("write", &Write, py::arg("path"), py::arg("data"), py::arg("freq") = py::none(),
        py::kw_only(), py::arg("kind") = "codebook", py::arg("header") = py::none(),
        py::arg("method") = py::none(), py::arg("names") = py::none(),
        py::arg("partition_count") = py::none(), py::arg("overwrite") = false,
        R"(Writes a file as the programs write it.

kind "codebook" or "training set": data are the vectors (rows), freq their frequencies (1 each by
default); the header values come from header (an object as read returns it), else block_size is
(elements, 1) and the value range and the bytes per element are those of the data.  kind
"partitioning": data are the labels (0-based), partition_count by default the largest
label + 1.  method: the generation method (by default the header's).  An existing file is
replaced only with overwrite=True.)");

  m.def("_to_grid", &ToGrid, py::arg("X"), py::arg("exponent") = py::none());
  m.def("_to_frequencies", &ToFrequencies, py::arg("weights"), py::arg("n"));
  m.def("_squared_distances", &SquaredDistances, py::arg("X"), py::arg("C"),
        py::arg("all") = false);

  m.def("_memory_counters", [] {
    const MemoryCounters counters = GetMemoryCounters();
    py::dict result;
    result["blocks"] = counters.nallocated - counters.ndeallocated;
    result["bytes"] = counters.allocated;
    return result;
  });
  m.def(
      "_fail_after_allocations", [](int64_t count) { SetAllocationFailureCountdown(count); },
      "Test seam: the allocation after the next count ones fails as when memory has run out.");

  // KMeans and its helpers, written in Python (kmeans.py), in the module's own namespace.
  py::exec(kKMeansSource, m.attr("__dict__"));
}

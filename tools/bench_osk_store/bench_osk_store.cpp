// MB/s of writing and reading a stored model of p = 1500 parameters (the
// packed covariance, X'X and its inverse and the full Hermite matrix, about
// 45 MB) through the item-store service, against one plain write and read of
// the same bytes (the floor); and the seconds of a Dru restore of a model
// with a 2000-level CLASS variable (a Ktl fit stored first).
// Usage: bench-osk-store [p] [levels]   (defaults 1500 and 2000)
#include <unistd.h>

#include <chrono>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "core/host_services.h"
#include "core/program.h"
#include "core/session.h"
#include "qor/services/store_types.h"

namespace {

using Clock = std::chrono::steady_clock;
double seconds(Clock::time_point a) { return std::chrono::duration<double>(Clock::now() - a).count(); }

// Turns a plain argument list into the va_list that the item services take. The compiler cannot
// check the arguments against the format, so callers cast integers to the 64 bits that "ll" is
// used for here.
QorStatus call(QorStatus (*f)(void*, const char*, va_list), void* item, const char* format, ...) {
  va_list ap;
  va_start(ap, format);
  const QorStatus s = f(item, format, ap);
  va_end(ap);
  return s;
}

QorStatus openItem(void* parent, void** item, const char* name, int32_t kind, int32_t mode) {
  return qorh_xysopen(parent, item, name, (int32_t)std::strlen(name), nullptr, kind, mode, nullptr);
}

// The name is a borrowed pointer; main passes string literals, which outlive every use.
struct Matrix {
  const char* name;
  std::vector<double> values;
};

// Nests three levels: the store, FitInfo inside it, and one item per matrix. Each item holds two
// integers, the element width 8 and the element count, followed by the values as one block of
// bytes.
bool writeStore(const std::vector<Matrix>& objects) {
  QorStoreAttributes attr{};
  const uint8_t tag[6] = {0xF0, 0x0D, 0x00, 0x05, 0x7A, 0x6C};
  // The attributes only point at the tag array, so it has to stay in scope through the open below.
  attr.typeTag = tag;
  attr.typeTagLength = 6;
  void* store = nullptr;
  void* fit = nullptr;
  if (qorh_xysopen(nullptr, &store, "B.BIG", 5, nullptr, 1, QOR_ITEM_CREATE_STORE, &attr) != 0) return false;
  if (openItem(store, &fit, "FitInfo", 4, 2) != 0) return false;
  for (const Matrix& m : objects) {
    void* item = nullptr;
    char format[32];
    // The byte count is part of the format: 1,125,750 packed values (p = 1500) give "9006000b".
    std::snprintf(format, sizeof format, "%zub", 8 * m.values.size());
    // The integers go first because readStore needs the count to size its buffer before it can
    // take the values.
    if (openItem(fit, &item, m.name, 16, 2) != 0 || call(qorh_xyswrit, item, "ll", (int64_t)8,
                                                         (int64_t)m.values.size()) != 0 ||
        call(qorh_xyswrit, item, format, m.values.data()) != 0)
      return false;
    qorh_xysclos(item, 0);
  }
  // The result of closing the store counts as part of the write, and its time falls inside the
  // caller's measurement.
  return qorh_xysclos(store, 1) == 0;
}

// Looks up the items by the names already in objects and replaces their values; the sizes come
// from the store, so the caller may pass empty matrices.
bool readStore(std::vector<Matrix>* objects) {
  void* store = nullptr;
  void* fit = nullptr;
  QorStoreAttributes attr{};
  if (qorh_xysopen(nullptr, &store, "B.BIG", 5, nullptr, 1, 1, &attr) != 0) return false;
  if (openItem(store, &fit, "FitInfo", 4, 1) != 0) return false;
  for (Matrix& m : *objects) {
    void* item = nullptr;
    int64_t width = 0, count = 0;
    if (openItem(fit, &item, m.name, 16, 1) != 0 || call(qorh_xysread, item, "ll", &width, &count) != 0) return false;
    // Must precede the read, which fills this memory directly. The size fits because the writer
    // always records a width of 8, making width * count bytes exactly count doubles.
    m.values.assign((size_t)count, 0.0);
    char format[32];
    std::snprintf(format, sizeof format, "%lldb", (long long)(width * count));
    if (call(qorh_xysread, item, format, m.values.data()) != 0) return false;
    qorh_xysclos(item, 0);
  }
  return qorh_xysclos(store, 1) == 0;
}

}  // namespace

int main(int argc, char** argv) {
  const int64_t p = argc > 1 ? std::atoll(argv[1]) : 1500;
  const int levels = argc > 2 ? std::atoi(argv[2]) : 2000;
  char dirTemplate[] = "/tmp/bench_osk_store_XXXXXX";
  // mkdtemp writes the final name into its argument, hence the writable array instead of a string
  // literal.
  const std::string dir = mkdtemp(dirTemplate) ? dirTemplate : "/tmp";
  qor::host::SessionOptions o;
  o.moduleDir = QOR_BENCH_MODULE_DIR;
  o.outDir = dir;
  o.dataDir = dir;
  o.echoLog = false;
  qor::host::Session session(o);
  session.setListingStream(std::fopen("/dev/null", "w"));
  // Assigns the library B that the "B.BIG" opens and the later steps refer to, so it has to run
  // before writeStore.
  qor::host::runProgram(session, "libname b '" + dir + "';\n", "bench.qor");

  std::mt19937_64 rng(20261219);
  std::normal_distribution<double> e(0, 1);
  const size_t packed = (size_t)(p * (p + 1) / 2);
  std::vector<Matrix> objects = {{"Covariance", {}}, {"XpX", {}}, {"XpXI", {}}, {"Hermite", {}}};
  for (Matrix& m : objects) {
    // Hermite is stored as a full square, the others as packed triangles. For p = 1500 that is
    // 2,250,000 values against 1,125,750 each, 45.0 MB together.
    m.values.resize(std::strcmp(m.name, "Hermite") == 0 ? (size_t)(p * p) : packed);
    for (double& v : m.values) v = e(rng);
  }
  double mb = 0;
  for (const Matrix& m : objects) mb += 8.0 * (double)m.values.size() / 1e6;

  auto t = Clock::now();
  if (!writeStore(objects)) return std::fprintf(stderr, "store write failed\n"), 1;
  const double storeWrite = seconds(t);
  // Same names in the same order as objects, since the check after the read pairs the two lists by
  // index.
  std::vector<Matrix> back = {{"Covariance", {}}, {"XpX", {}}, {"XpXI", {}}, {"Hermite", {}}};
  t = Clock::now();
  if (!readStore(&back)) return std::fprintf(stderr, "store read failed\n"), 1;
  const double storeRead = seconds(t);
  // Exact comparison without a tolerance: the doubles travel as raw bytes, so any difference in a
  // value or in the length is an error.
  for (size_t k = 0; k < objects.size(); k++)
    if (back[k].values != objects[k].values) return std::fprintf(stderr, "%s differs\n", objects[k].name), 1;

  // The floor: the same bytes with one fwrite and one fread.
  const std::string plain = dir + "/plain.bin";
  t = Clock::now();
  std::FILE* f = std::fopen(plain.c_str(), "wb");
  for (const Matrix& m : objects) std::fwrite(m.values.data(), 8, m.values.size(), f);
  std::fclose(f);
  const double plainWrite = seconds(t);
  t = Clock::now();
  f = std::fopen(plain.c_str(), "rb");
  // Reuses the buffers readStore has already sized, so this timing holds no allocation, while the
  // store's read includes it.
  for (Matrix& m : back) {
    if (std::fread(m.values.data(), 8, m.values.size(), f) != m.values.size()) return 1;
  }
  std::fclose(f);
  const double plainRead = seconds(t);
  std::printf("stored model, p = %lld, %.1f MB\n", (long long)p, mb);
  std::printf("  item store: write %8.1f MB/s  read %8.1f MB/s\n", mb / storeWrite, mb / storeRead);
  std::printf("  plain file: write %8.1f MB/s  read %8.1f MB/s\n", mb / plainWrite, mb / plainRead);

  // A stored model with a CLASS variable of many levels, then its restore.
  {
    // The enclosing block closes the stream, which flushes the rows to disk before the fit reads
    // them.
    std::ofstream csv(dir + "/many.csv");
    csv << "g,y\n";
    std::uniform_int_distribution<int> g(1, levels);
    // The first half of the rows names each level once, so the fit sees exactly the requested
    // number; the second half repeats levels at random. With 2000 levels that makes 4000 rows.
    for (int i = 0; i < 2 * levels; i++) csv << "L" << (i < levels ? i + 1 : g(rng)) << "," << e(rng) << "\n";
  }
  t = Clock::now();
  int64_t rc = qor::host::runProgram(session,
                                     "proc ktl data=b.many; class g; model y = g; store b.many; run; quit;\n",
                                     "bench.qor");
  const double fitSeconds = seconds(t);
  if (rc != 0) return std::fprintf(stderr, "the fit failed: %lld\n", (long long)rc), 1;
  // The clock restarts here so that the restore is measured apart from the fit that created the
  // store.
  t = Clock::now();
  rc = qor::host::runProgram(session, "proc dru restore=b.many; run;\n", "bench.qor");
  const double restoreSeconds = seconds(t);
  if (rc != 0) return std::fprintf(stderr, "the restore failed: %lld\n", (long long)rc), 1;
  std::printf("CLASS variable of %d levels: fit and store %.3f s, Dru restore %.3f s\n", levels, fitSeconds,
              restoreSeconds);
  std::system(("rm -rf '" + dir + "'").c_str());
  return 0;
}

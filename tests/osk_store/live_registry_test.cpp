// What Norva hands the service is what a restore reads back, bit for bit: a
// recording store service keeps the bytes of every array and value at the
// moment they are written (the registry's own arrays), and the service's
// readers then read the store in another step.
#include <cstdarg>
#include <map>

#include "core/host_services.h"
#include "core/osk_service.h"
#include "qor/effects/levelize_model.h"
#include "qor/services/store_types.h"
#include "service_patch.h"
#include "store/osk_store.h"
#include "store_fixture.h"
#include "store_reader.h"

namespace osk_store_live_registry_test {

namespace {

// Item name -> the bytes written into it, in order.
std::map<void*, std::string>& openNames() {
  static std::map<void*, std::string> m;
  return m;
}
std::map<std::string, std::string>& written() {
  static std::map<std::string, std::string> m;
  return m;
}

// How many times each record was created: each is written once per store.
std::map<std::string, int>& creations() {
  static std::map<std::string, int> m;
  return m;
}

QorStatus recordingXysopen(void* parent, void** item, const char* name, int32_t nameLength, int32_t* index,
                           int32_t kind, int32_t mode, void* attributes) {
  const QorStatus s =
      oskstore::servicePatch().host->xysopen(parent, item, name, nameLength, index, kind, mode, attributes);
  if (s == 0 && mode != QOR_ITEM_READ && *item) {
    const std::string n(name, (size_t)nameLength);
    openNames()[*item] = n;
    // An item created again holds what is written after.
    if (mode == QOR_ITEM_CREATE) {
      written().erase(n);
      creations()[n]++;
    }
  }
  return s;
}

// Keeps the payload of the value forms the service's writers use: "<n>b" and
// "<n>d" arrays, "*c" texts and runs of "d" values.
QorStatus recordingXyswrit(void* item, const char* format, va_list ap) {
  auto found = openNames().find(item);
  if (found != openNames().end()) {
    va_list copy;
    va_copy(copy, ap);
    std::string& bytes = written()[found->second];
    const std::string f = format;
    const size_t digits = f.find_first_not_of("0123456789");
    if (digits > 0 && digits != std::string::npos && digits + 1 == f.size() && (f.back() == 'b' || f.back() == 'd')) {
      const long long n = std::stoll(f.substr(0, digits)) * (f.back() == 'b' ? 1 : 8);
      const char* data = va_arg(copy, const char*);
      bytes.append(data, (size_t)n);
    } else if (f == "*c") {
      const int32_t n = va_arg(copy, int32_t);
      const char* data = va_arg(copy, const char*);
      bytes.append(data, (size_t)n);
    } else if (f.find_first_not_of('d') == std::string::npos) {
      for (size_t k = 0; k < f.size(); k++) {
        const double v = va_arg(copy, double);
        bytes.append(reinterpret_cast<const char*>(&v), 8);
      }
    }
    va_end(copy);
  }
  return oskstore::servicePatch().host->xyswrit(item, format, ap);
}

void record(QorServiceTable* t) {
  t->xysopen = recordingXysopen;
  t->xyswrit = recordingXyswrit;
}

std::string bytesOf(const void* p, int64_t n) { return std::string(static_cast<const char*>(p), (size_t)n); }
// Equal bytes; the sizes say what differs without printing the bytes.
::testing::AssertionResult sameBytes(const std::string& read, const std::string& live) {
  if (read == live) return ::testing::AssertionSuccess();
  size_t at = 0;
  while (at < read.size() && at < live.size() && read[at] == live[at]) at++;
  return ::testing::AssertionFailure() << read.size() << " bytes read, " << live.size() << " written, first difference at "
                                       << at;
}

struct Fit {
  const char* name;
  const char* store;
  const char* program;
  std::vector<std::string> kinds;  // the object items written, in kind order
};

void PrintTo(const Fit& f, std::ostream* os) { *os << f.name; }

class LiveRegistry : public ::testing::TestWithParam<Fit> {};

TEST_P(LiveRegistry, EveryWrittenObjectReadsBackBitForBit) {
  const Fit& fit = GetParam();
  const std::string dir = oskstore::freshDir(fit.name);
  openNames().clear();
  written().clear();
  creations().clear();
  ASSERT_EQ(oskstore::runHerePatched(dir, fit.program, record), 0);
  openNames().clear();
  const struct {
    int32_t kind;
    const char* item;
  } kinds[] = {{3, "Parameters"}, {6, "Covariance"}, {7, "XpX"},      {9, "Hermite"},   {11, "SweepDf"},
               {13, "EffectMeans"}, {14, "ContMeans"}, {16, "XpXI"}, {18, "DenDF"},     {25, "YMean"}};
  std::vector<std::string> compared;
  qortest::runInStep([&] {
    oskstore::Reader r(fit.store);
    for (const auto& k : kinds) {
      auto live = written().find(k.item);
      if (live == written().end()) continue;
      SCOPED_TRACE(k.item);
      OskParmBlock q;
      std::memset(&q, 0, sizeof q);
      q.op = 2;
      q.kind = k.kind;
      ASSERT_EQ(zoskisRead(&r.b, &q), 0);
      ASSERT_NE(q.data, nullptr);
      EXPECT_TRUE(sameBytes(bytesOf(q.data, q.count * q.width), live->second));
      compared.push_back(k.item);
    }
    // The fit statistics and their scale.
    OskFitStats stats;
    zoskisInitFitStat(&stats);
    ASSERT_EQ(zoskisReadWriteFitStats(&r.b, &stats, 1), 0);
    EXPECT_TRUE(sameBytes(bytesOf(stats.stats, sizeof stats.stats), written()["FitStats"]));
    EXPECT_TRUE(sameBytes(bytesOf(&stats.scale, 8), written()["SVYFitStats"]));
    EXPECT_TRUE(std::isfinite(stats.stats[4]));
    // The Kenward-Roger record: W, the first and second derivatives.
    ASSERT_EQ(zoskisReadWriteKRSAT(&r.b, nullptr, 1), 0);
    const OskKRSatInfo* kr = r.b.stores->krSatInfo;
    ASSERT_NE(kr, nullptr);
    const int64_t q = kr->covParmCount, m = kr->derivLength, pairs = q * (q + 1) / 2;
    EXPECT_TRUE(sameBytes(bytesOf(kr->w, 8 * pairs), written()["Wij"]));
    std::string first, second;
    for (int64_t i = 0; i < q; i++) first += bytesOf(kr->firstDer[i], 8 * m);
    for (int64_t i = 0; i < pairs; i++) second += bytesOf(kr->secondDer[i], 8 * m);
    second += bytesOf(kr->krVector, 8 * m);
    EXPECT_TRUE(sameBytes(first, written()["FirstDer"]));
    EXPECT_TRUE(sameBytes(second, written()["SecondDer"]));
  });
  // What Norva writes of the kinds: the Hermite matrix and X'X's inverse are
  // not among them (a restore makes them from X'X).
  EXPECT_EQ(compared, fit.kinds);
  for (const char* item : {"Parameters", "Covariance", "XpX"}) EXPECT_EQ(written().count(item), 1u) << item;
  for (const char* item : {"Wij", "FirstDer", "SecondDer", "DDFMethod", "Parameters", "FitStats", "SVYFitStats"})
    EXPECT_EQ(creations()[item], 1) << item;
}

INSTANTIATE_TEST_SUITE_P(
    NorvaFits, LiveRegistry,
    ::testing::Values(Fit{"oats", "FITS.OATSFIT",
                          "proc norva data=d.oats; class Block Variety nitro; model yield = Variety nitro "
                          "Variety*nitro / ddfm=kr; random Block Block*Variety; store fits.oatsfit; run;",
                          {"Parameters", "Covariance", "XpX", "SweepDf", "EffectMeans", "DenDF", "YMean"}},
                      Fit{"sleep", "FITS.SLEEP",
                          "proc norva data=d.sleepstudy; class Subject; model Reaction = Days / ddfm=kr; "
                          "random intercept Days / subject=Subject type=un; store fits.sleep; run;",
                          {"Parameters", "Covariance", "XpX", "SweepDf", "EffectMeans", "ContMeans", "DenDF",
                           "YMean"}}),
    [](const ::testing::TestParamInfo<Fit>& i) { return std::string(i.param.name); });

}  // namespace

}  // namespace osk_store_live_registry_test

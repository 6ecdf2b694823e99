// Shared helpers of the random-number tests: a host session with its journal
// and options, stream set-up, and the statistics of the distribution tests.
#pragma once
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "core/session_impl.h"
#include "qor/random/rand_stream.h"
#include "qor/random/rng_method.h"
#include "qor/random/variates.h"
#include "qor_test.h"

namespace rngtest {

inline qor::host::Session::Impl& host() { return *qortest::session().impl(); }

// Journal entries as UTF-8 with their severities.
struct JournalLine {
  int severity;
  std::string text;
};
inline std::vector<JournalLine> journal() {
  std::vector<JournalLine> out;
  auto& j = host().journal;
  std::lock_guard<std::mutex> g(j.lock);
  for (const auto& e : j.entries) {
    std::string s;
    for (char32_t c : e.text) s += c < 128 ? (char)c : '?';
    out.push_back({e.severity, s});
  }
  return out;
}
inline void clearJournal() {
  auto& j = host().journal;
  std::lock_guard<std::mutex> g(j.lock);
  j.entries.clear();
}
inline int countJournal(const std::string& needle) {
  int n = 0;
  for (const auto& l : journal())
    if (l.text.find(needle) != std::string::npos) ++n;
  return n;
}

inline void setOption(const std::string& name, const std::string& value) { host().options.setString(name, value); }
inline void setOptionInt(const std::string& name, int64_t value) { host().options.setInt(name, value); }
inline std::string optionValue(const std::string& name) {
  std::string v;
  host().options.getString(name, &v);
  return v;
}

inline int64_t optionIntValue(const std::string& name) {
  std::u32string w(name.begin(), name.end());
  int64_t v = -12345, size = 8;
  if (host().options.get(w, 3, &v, &size) != 0) return -12345;
  return v;
}

// Resets the options that steer generator choice and messages.
inline void resetRngOptions() {
  setOption("OSENV.QOR_RNG_METHOD", "");
  setOption("OSENV.QOR_RNG_MESSAGES", "");
  setOption("OSENV.QOR_RNG_SEVERITY", "");
  setOptionInt("OSENV.QOR_RNG_NOTE_LIMIT", 100);
  setOptionInt("OSENV.QOR_RNG_ERROR_LIMIT", 100);
  setOptionInt("hkbug.RNGSEED", 0);
}

// Every test starts with a session, default options and an empty journal.
class RngTest : public ::testing::Test {
 protected:
  void SetUp() override {
    qortest::session();
    resetRngOptions();
    clearJournal();
  }
  void TearDown() override { resetRngOptions(); }
};

// A zero-filled stream asking for the named generator with a seed.
struct StreamDeleter {
  void operator()(RandStream* s) const { std::free(s); }
};
typedef std::unique_ptr<RandStream, StreamDeleter> StreamPtr;
inline StreamPtr newStream(const char* method, double seed = 0, uint64_t key = 0, uint64_t thread = 0) {
  RandStream* s = static_cast<RandStream*>(std::calloc(1, sizeof(RandStream)));
  s->method = &s->embedded_method;
  s->state = s->state_area;
  s->requested_method = method;
  s->requested_seed = seed;
  s->key = key;
  s->thread_index = thread;
  return StreamPtr(s);
}
inline StreamPtr initStream(const char* method, double seed = 0, uint64_t key = 0, uint64_t thread = 0) {
  StreamPtr s = newStream(method, seed, key, thread);
  zrand_init(s.get());
  return s;
}

struct GenDeleter {
  void operator()(VariateGen* g) const { std::free(g); }
};
typedef std::unique_ptr<VariateGen, GenDeleter> GenPtr;
inline GenPtr newGen(const char* method, double seed) {
  VariateGen* g = static_cast<VariateGen*>(std::calloc(1, sizeof(VariateGen)));
  g->stream.requested_method = method;
  g->stream.requested_seed = seed;
  zmrsrnd(g);
  return GenPtr(g);
}

// A generator's state as a fresh descriptor call sees it.
inline RngMethod methodOf(const char* name) {
  RngMethod m;
  zrngmeth(name, -1, &m, 0);
  return m;
}

// The MurmurHash3 finalisers, written out here so that the generators' seeding
// is checked against the published mixing rather than the library's own.
inline uint64_t fmix64(uint64_t x) {
  x ^= x >> 33;
  x *= 0xff51afd7ed558ccdull;
  x ^= x >> 33;
  x *= 0xc4ceb9fe1a85ec53ull;
  x ^= x >> 33;
  return x;
}
inline uint32_t fmix32(uint32_t h) {
  h ^= h >> 16;
  h *= 0x85ebca6bu;
  h ^= h >> 13;
  h *= 0xc2b2ae35u;
  h ^= h >> 16;
  return h;
}

// --- statistics ----------------------------------------------------------

// Regularised lower incomplete gamma P(a, x): series below a + 1, continued
// fraction above (Lentz).
inline double gammaP(double a, double x) {
  if (x <= 0) return 0;
  double lg = std::lgamma(a);
  if (x < a + 1) {
    double sum = 1 / a, term = sum;
    for (int n = 1; n < 10000; ++n) {
      term *= x / (a + n);
      sum += term;
      if (std::fabs(term) < std::fabs(sum) * 1e-16) break;
    }
    return sum * std::exp(-x + a * std::log(x) - lg);
  }
  double b = x + 1 - a, c = 1e300, d = 1 / b, h = d;
  for (int i = 1; i < 10000; ++i) {
    double an = -i * (i - a);
    b += 2;
    d = an * d + b;
    if (std::fabs(d) < 1e-300) d = 1e-300;
    c = b + an / c;
    if (std::fabs(c) < 1e-300) c = 1e-300;
    d = 1 / d;
    double del = d * c;
    h *= del;
    if (std::fabs(del - 1) < 1e-16) break;
  }
  return 1 - std::exp(-x + a * std::log(x) - lg) * h;
}

// Regularised incomplete beta I_x(a, b) by its continued fraction (Lentz).
inline double betaCf(double a, double b, double x) {
  double qab = a + b, qap = a + 1, qam = a - 1, c = 1, d = 1 - qab * x / qap;
  if (std::fabs(d) < 1e-300) d = 1e-300;
  d = 1 / d;
  double h = d;
  for (int m = 1; m < 10000; ++m) {
    int m2 = 2 * m;
    double aa = m * (b - m) * x / ((qam + m2) * (a + m2));
    d = 1 + aa * d;
    if (std::fabs(d) < 1e-300) d = 1e-300;
    c = 1 + aa / c;
    if (std::fabs(c) < 1e-300) c = 1e-300;
    d = 1 / d;
    h *= d * c;
    aa = -(a + m) * (qab + m) * x / ((a + m2) * (qap + m2));
    d = 1 + aa * d;
    if (std::fabs(d) < 1e-300) d = 1e-300;
    c = 1 + aa / c;
    if (std::fabs(c) < 1e-300) c = 1e-300;
    d = 1 / d;
    double del = d * c;
    h *= del;
    if (std::fabs(del - 1) < 1e-16) break;
  }
  return h;
}
inline double betaI(double a, double b, double x) {
  if (x <= 0) return 0;
  if (x >= 1) return 1;
  double lbt = std::lgamma(a + b) - std::lgamma(a) - std::lgamma(b) + a * std::log(x) + b * std::log1p(-x);
  if (x < (a + 1) / (a + b + 2)) return std::exp(lbt) * betaCf(a, b, x) / a;
  return 1 - std::exp(lbt) * betaCf(b, a, 1 - x) / b;
}
inline double normalCdf(double z) { return 0.5 * std::erfc(-z / std::sqrt(2.0)); }

// Kolmogorov-Smirnov distance of a sample from a continuous CDF.
inline double ksDistance(std::vector<double> x, const std::function<double(double)>& cdf) {
  std::sort(x.begin(), x.end());
  double n = (double)x.size(), d = 0;
  for (size_t i = 0; i < x.size(); ++i) {
    double f = cdf(x[i]);
    d = std::max(d, std::max(f - i / n, (i + 1) / n - f));
  }
  return d;
}
// The KS distance exceeded with probability 0.001 (asymptotic).
inline double ksCritical(size_t n) { return 1.94947 / std::sqrt((double)n); }

// Chi-square statistic of integer-valued draws against a pmf on 0..max, the
// upper tail pooled; cells with expectation below 5 are merged into their
// neighbours. Returns the statistic and the degrees of freedom.
struct ChiSquare {
  double statistic;
  int df;
};
inline ChiSquare chiSquare(const std::vector<double>& draws, const std::function<double(long)>& pmf, long lo,
                           long hi) {
  const double n = (double)draws.size();
  std::vector<double> observed(hi - lo + 2, 0), expected(hi - lo + 2, 0);
  for (double v : draws) {
    long k = (long)v;
    if (k < lo) k = lo;
    if (k > hi) k = hi + 1;
    observed[k - lo] += 1;
  }
  double total = 0;
  for (long k = lo; k <= hi; ++k) total += expected[k - lo] = n * pmf(k);
  expected[hi - lo + 1] = std::max(0.0, n - total);
  // Merge small cells from the left.
  std::vector<double> o, e;
  double co = 0, ce = 0;
  for (size_t i = 0; i < expected.size(); ++i) {
    co += observed[i];
    ce += expected[i];
    if (ce >= 5) {
      o.push_back(co);
      e.push_back(ce);
      co = ce = 0;
    }
  }
  if (!e.empty()) {
    o.back() += co;
    e.back() += ce;
  }
  double stat = 0;
  for (size_t i = 0; i < e.size(); ++i) stat += (o[i] - e[i]) * (o[i] - e[i]) / e[i];
  return {stat, (int)e.size() - 1};
}
// Upper 0.001 point of chi-square (Wilson-Hilferty).
inline double chiSquareCritical(int df) {
  double z = 3.090232, h = 2.0 / (9.0 * df);
  return df * std::pow(1 - h + z * std::sqrt(h), 3);
}

}  // namespace rngtest

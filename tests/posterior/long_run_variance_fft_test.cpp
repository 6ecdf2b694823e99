// The spectral density at frequency zero and the FFT under it.
#include <cstring>

#include "posterior_refs.h"
#include "qor/posterior/fft.h"
#include "qor/posterior/long_run_variance.h"

namespace {

using nlohmann::json;

TEST(Spectrum, ReferenceCases) {
  const json ref = posterior_test::reference("spectrum.json");
  for (const json& c : ref["cases"]) {
    const std::vector<double> all = posterior_test::chain(c["column"].get<std::string>());
    const int64_t start = c["start"].get<int64_t>(), n = c["length"].get<int64_t>();
    std::vector<double> x(all.begin() + start, all.begin() + start + n), a(n), b(n);
    const std::vector<double> kept = x;
    double s0 = 0;
    const int32_t code = zmcmsp0(x.data(), n, 1, a.data(), b.data(), &s0);
    const std::string what = c.dump();
    EXPECT_EQ(code, c["code"].get<int32_t>()) << what;
    EXPECT_EQ(std::memcmp(x.data(), kept.data(), sizeof(double) * n), 0) << what;  // the stretch stays as it is
    posterior_test::expectNear(c["S0"], s0, 1e-6, what);
  }
}

// The stretch may be its own first scratch array; a constant or flat stretch
// has no spectrum at frequency zero at any scale; lengths whose batch count the
// FFT refuses give the same estimate by the direct evaluation.
TEST(Spectrum, InPlaceConstantAndDirect) {
  std::vector<double> x = posterior_test::chain("ar05");
  x.resize(100);
  std::vector<double> b(100), a(100);
  double s1, s2;
  ASSERT_EQ(zmcmsp0(x.data(), 100, 1, a.data(), b.data(), &s1), 0);
  ASSERT_EQ(zmcmsp0(x.data(), 100, 1, x.data(), b.data(), &s2), 0);
  EXPECT_EQ(s1, s2);
  for (double v : {2.0, 1e-300, -7e200}) {
    std::vector<double> c(300, v), ca(300), cb(300);
    double s = -1;
    EXPECT_EQ(zmcmsp0(c.data(), 300, 1, ca.data(), cb.data(), &s), 0);
    EXPECT_EQ(s, 0);
  }
  // A flat periodogram that is not zero (an impulse: every ordinate 1/m) is
  // its own level, at any scale and with batching.
  for (int64_t m : {64, 58, 400}) {
    for (double v : {1.0, 1e-9}) {
      std::vector<double> imp(m, 0.0), ia(m), ib(m);
      imp[0] = v;
      double si = -1;
      EXPECT_EQ(zmcmsp0(imp.data(), m, 1, ia.data(), ib.data(), &si), 0);
      const double g = m > 200 ? 2 : 1;
      // Batch means of the impulse: v / g at the first batch.
      EXPECT_NEAR(si, g * (v / g) * (v / g) / (double)(m / g), 1e-14 * v * v) << m;
    }
  }
  // Missing values and short stretches, quiet and not.
  qortest::clearLog();
  qortest::runInStep([] {
    std::vector<double> m(20, 1.0), ma(20), mb(20);
    m[5] = qorMissing();
    double s = 0;
    EXPECT_EQ(zmcmsp0(m.data(), 20, 0, ma.data(), mb.data(), &s), 1);
    EXPECT_TRUE(std::isnan(s));
    EXPECT_EQ(zmcmsp0(ma.data(), 7, 0, mb.data(), m.data(), &s), 2);
    EXPECT_EQ(zmcmsp0(ma.data(), 7, 1, mb.data(), m.data(), &s), 2);
  });
  EXPECT_NE(qortest::findMessage(943, 5961), nullptr);
  int shortOnes = 0;
  for (const auto& e : qortest::logEntries()) shortOnes += e.catalog == 943 && e.number == 5962;
  EXPECT_EQ(shortOnes, 1);
}

TEST(Fft, FactoringOrderAndLimits) {
  struct Case {
    int64_t n;
    std::vector<int64_t> factors;
  };
  for (const Case& c : {Case{200, {5, 2, 2, 2, 5}}, Case{12, {2, 3, 2}}, Case{16, {4, 4}}, Case{29, {}},
                        Case{210, {}}, Case{105, {3, 5, 7}}, Case{4, {2, 2}}, Case{3, {3}}, Case{1, {}},
                        Case{2 * 2 * 23 * 23, {23, 2, 2, 23}}, Case{25 * 29 * 29, {}}}) {
    int64_t f[64], count = -1, paired = -1, largest = 23, product = 209;
    zfftfac(f, c.n, &count, &paired, &largest, &product);
    EXPECT_EQ(std::vector<int64_t>(f, f + count), c.factors) << c.n;
    if (c.n == 200) {
      EXPECT_EQ(paired, 2);
      EXPECT_EQ(largest, 5);
      EXPECT_EQ(product, 2);
    }
  }
}

TEST(Fft, ReferenceTransforms) {
  const json ref = posterior_test::reference("fft.json");
  for (const json& t : ref["transforms"]) {
    const int64_t n = t["n"].get<int64_t>();
    const std::vector<double> x = t["x"].get<std::vector<double>>();
    double big = 0;
    for (double v : x) big = std::fmax(big, std::fabs(v));
    const double tol = 1e-12 * (double)n * big;
    for (int isn : {1, -1}) {
      std::vector<double> a = x, b(n);
      const int32_t rc = zfftst(a.data(), b.data(), n, isn);
      if (!t["accepted"].get<bool>()) {
        EXPECT_NE(rc, 0) << n;
        continue;
      }
      ASSERT_EQ(rc, 0) << n;
      const std::vector<double> want = t[isn > 0 ? "packed_plus" : "packed_minus"].get<std::vector<double>>();
      for (int64_t i = 0; i < n; i++) EXPECT_NEAR(a[i], want[i], tol) << n << " " << isn << " " << i;
    }
    // The complex transform of the full length.
    std::vector<double> a = x, b(n, 0.0);
    const int32_t rc = zfft(a.data(), b.data(), n, n, n, 1);
    if (!t["accepted"].get<bool>()) continue;
    if (rc != 0) continue;  // the even lengths the half-length path serves (210)
    for (int64_t i = 0; i < n; i++) {
      EXPECT_NEAR(a[i], t["re"][i].get<double>(), tol) << n;
      EXPECT_NEAR(b[i], t["im"][i].get<double>(), tol) << n;
    }
  }
  // The edge cases: an impulse, n = 2, odd n.
  double imp[8] = {1, 0, 0, 0, 0, 0, 0, 0}, w8[8];
  ASSERT_EQ(zfftst(imp, w8, 8, 1), 0);
  EXPECT_EQ(std::vector<double>(imp, imp + 8), (std::vector<double>{1, 1, 1, 1, 1, 0, 0, 0}));
  double two[2] = {3, 5}, w2[2];
  ASSERT_EQ(zfftst(two, w2, 2, 1), 0);
  EXPECT_EQ(two[0], 8);
  EXPECT_EQ(two[1], -2);
  double five[5] = {0, 1, 0, 0, 0}, w5[5];
  ASSERT_EQ(zfftst(five, w5, 5, 1), 0);
  const double d = 3.14159265358979323846 / 180;
  EXPECT_NEAR(five[1], std::cos(72 * d), 1e-15);
  EXPECT_NEAR(five[2], std::cos(144 * d), 1e-15);
  EXPECT_NEAR(five[3], std::sin(72 * d), 1e-15);
  EXPECT_NEAR(five[4], std::sin(144 * d), 1e-15);
  double one[1] = {1}, w1[1];
  EXPECT_NE(zfft(one, w1, 1, 1, 1, 1), 0);
}

TEST(Fft, TwoDimensionalAndRealUnscrambling) {
  const json d = posterior_test::reference("fft.json")["two_dimensional"];
  const std::vector<double> x = d["re"].get<std::vector<double>>();
  for (const char* key : {"along_first", "along_second"}) {
    const json& w = d[key];
    std::vector<double> a = x, b(24, 0.0);
    ASSERT_EQ(zfft(a.data(), b.data(), 24, w["n"].get<int64_t>(), w["nspan"].get<int64_t>(), 1), 0);
    for (int i = 0; i < 24; i++) {
      EXPECT_NEAR(a[i], w["re"][i].get<double>(), 1e-12 * 24) << key << i;
      EXPECT_NEAR(b[i], w["im"][i].get<double>(), 1e-12 * 24) << key << i;
    }
  }
  // The real step and its inverse undo each other.
  std::vector<double> a = {0.3, -1.2, 2.5, 0.7, 1.1, -0.4, 0, 0}, b = {1.5, 0.2, -0.8, 0.9, 0, 0, 0, 0};
  const std::vector<double> a0 = a, b0 = b;
  zfftrel(a.data(), b.data(), 4, 1);
  zfftrel(a.data(), b.data(), 4, -1);
  for (int i = 0; i < 4; i++) {
    EXPECT_NEAR(a[i], 2 * a0[i], 1e-14);
    EXPECT_NEAR(b[i], 2 * b0[i], 1e-14);
  }
}

}  // namespace

// The multinomial covariance blocks against the reference cases, and the
// closed forms against their fallbacks.
#include <cmath>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "covariance/tvl_multinomial.h"
#include "qor_test.h"

namespace {

using Vec = std::vector<double>;

Vec numbers(const std::string& text) {
  Vec v;
  std::istringstream in(text);
  for (double x; in >> x;) v.push_back(x);
  return v;
}

struct Case {
  std::string link;
  Vec p, w;
  std::map<std::string, Vec> results;  // routine -> packed values
};

std::map<std::string, Case> referenceCases() {
  std::map<std::string, Case> cases;
  const auto rows = qortest::readCsvRows(qortest::sharedPath("reference/tarnvel-cov/multinomial.csv"));
  for (size_t r = 1; r < rows.size(); r++) {
    const auto& f = rows[r];
    Case& c = cases[f[0]];
    c.link = f[1];
    c.p = numbers(f[2]);
    c.w = numbers(f[3]);
    const int i = std::stoi(f[5]), j = std::stoi(f[6]);
    Vec& out = c.results[f[4]];
    const size_t pos = (size_t)(i * (i + 1) / 2 + j);
    if (out.size() <= pos) out.resize(pos + 1);
    out[pos] = std::stod(f[7]);
  }
  return cases;
}

}  // namespace

TEST(TvlMultinomial, EveryRoutineOfTheReferenceCases) {
  qortest::runInStep([&] {
    const auto cases = referenceCases();
    ASSERT_GE(cases.size(), 5u);
    const double tol = 1e-12;
    int checked = 0;
    for (const auto& [name, c] : cases) {
      const int32_t k = (int32_t)c.p.size();
      const double* w = c.w.empty() ? nullptr : c.w.data();
      for (const auto& [routine, expect] : c.results) {
        Vec out(k * (k + 1) / 2, -99.0);
        int32_t status = 1;
        if (routine == "tvlrnm") tvlrnm(out.data(), c.p.data(), w, k);
        else if (routine == "tvlrcm") tvlrcm(out.data(), c.p.data(), w, k);
        else if (routine == "tvlrnc") tvlrnc(out.data(), c.p.data(), w, k, tol);
        else if (routine == "tvlrnic") status = tvlrnic(out.data(), c.p.data(), w, k, tol);
        else if (routine == "tvlrcic") status = tvlrcic(out.data(), c.p.data(), w, k, tol);
        else if (routine == "tvlrni") tvlrni(out.data(), c.p.data(), w, k, tol);
        else if (routine == "tvlrcmi") {
          Vec ones(k, 1.0);
          status = tvlrcmi(out.data(), c.p.data(), w ? w : ones.data(), k, tol);
        } else
          ADD_FAILURE() << "unknown routine " << routine;
        EXPECT_EQ(status, 1) << name << " " << routine;
        ASSERT_EQ(expect.size(), out.size()) << name << " " << routine;
        for (size_t e = 0; e < out.size(); e++)
          EXPECT_NEAR(out[e], expect[e], 1e-14 * std::fmax(1.0, std::fabs(expect[e]))) << name << " " << routine << " " << e;
        checked++;
      }
    }
    EXPECT_EQ(checked, 18);  // every routine of the six cases
  });
}

TEST(TvlMultinomial, ClosedFormsAndTheirFallbacks) {
  qortest::runInStep([&] {
    const double tol = 1e-8;
    // The closed-form inverse and the factor route agree; weights take the
    // factor route, which must then invert W S W.
    const Vec p = {0.1, 0.25, 0.4};
    Vec closed(6), factor(6), sigma(6);
    tvlrni(closed.data(), p.data(), nullptr, 3, tol);
    tvlrnic(factor.data(), p.data(), nullptr, 3, tol);
    {
      // M'M of the inverse factor.
      Vec M = factor;
      for (int i = 0; i < 3; i++)
        for (int j = 0; j <= i; j++) {
          double t = 0;
          for (int r = i; r < 3; r++) t += M[r * (r + 1) / 2 + i] * M[r * (r + 1) / 2 + j];
          EXPECT_NEAR(closed[i * (i + 1) / 2 + j], t, 1e-12);
        }
    }
    // Both builds give the same bits.
    Vec g(6), wide(6);
    tvlrniGeneric(g.data(), p.data(), nullptr, 3, tol);
    EXPECT_EQ(g, closed);
    if (tvlrniWide) {
      tvlrniWide(wide.data(), p.data(), nullptr, 3, tol);
      EXPECT_EQ(wide, closed);
    }
    // The last category nearly empty: sum = 1 - tol/2 leaves the closed form;
    // the factor route still inverts the nearly singular covariance.
    const Vec q = {0.5, 0.5 - tol / 2};
    Vec inv(3, 0.0), cov(3);
    tvlrni(inv.data(), q.data(), nullptr, 2, tol);
    tvlrnm(cov.data(), q.data(), nullptr, 2);
    auto at = [](const Vec& m, int i, int j) { return i >= j ? m[i * (i + 1) / 2 + j] : m[j * (j + 1) / 2 + i]; };
    for (int i = 0; i < 2; i++)
      for (int j = 0; j < 2; j++) {
        double t = 0;
        for (int l = 0; l < 2; l++) t += at(inv, i, l) * at(cov, l, j);
        EXPECT_NEAR(t, i == j ? 1 : 0, 1e-6) << i << "," << j;
      }
    // k = 1: a variance at or below tol gives 0 and status 0.
    Vec one(1);
    const Vec tiny = {tol / 4};
    EXPECT_EQ(tvlrnic(one.data(), tiny.data(), nullptr, 1, tol), 0);
    EXPECT_EQ(one[0], 0.0);
    const Vec half = {0.5};
    tvlrni(one.data(), half.data(), nullptr, 1, tol);
    EXPECT_EQ(one[0], 4.0);
    // The tridiagonal cumulative inverse refuses an empty category and leaves
    // the output as it was; k = 1 refuses F within tol of 0 or 1.
    const Vec F = {0.3, 0.3}, ones = {1, 1};
    Vec out(3, 5.0);
    EXPECT_EQ(tvlrcmi(out.data(), F.data(), ones.data(), 2, tol), 0);
    EXPECT_EQ(out, (Vec{5, 5, 5}));
    const Vec F1 = {1 - tol / 2};
    EXPECT_EQ(tvlrcmi(out.data(), F1.data(), ones.data(), 1, tol), 0);
    EXPECT_EQ(out[0], 0.0);
    // k < 1 writes nothing.
    out.assign(3, 5.0);
    tvlrnm(out.data(), p.data(), nullptr, 0);
    tvlrni(out.data(), p.data(), nullptr, 0, tol);
    EXPECT_EQ(out, (Vec{5, 5, 5}));
  });
}

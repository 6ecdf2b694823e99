// The families evaluated without the program against the compiled family
// text: for every distribution and link the native form takes, at means
// inside and at the bounds, weights and frequencies, the mean and its two
// derivatives, the variance, the log likelihood and its three derivatives
// have the program's bits, and
// the native form declines only where the program leaves its interior
// branch; every other distribution and link runs the program.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <string>
#include <vector>

#include "family_state.h"
#include "families/tvl_native_family.h"
#include "program_fixture.h"
#include "state/tvl_state.h"

namespace nativefamilytest {

uint64_t bits(double v) {
  uint64_t b = 0;
  std::memcpy(&b, &v, sizeof b);
  return b;
}

// The state of a distribution and link under Laplace.
struct Family : familytest::FamilyState {
  // A REML factor other than 1, so that a native form that does not read it shows.
  Family(int32_t dist, int32_t link) : FamilyState(dist, link, 0.5, 3, false) {
    s.method = TVL_METHOD_LAPLACE;
    s.remlFac = 0.75;
  }
};

struct Point {
  double linp, y, T, W, F, phi;
};

// The distributions whose text reads _PHI_.
bool hasScale(int32_t dist) { return dist == 1 || dist == 5 || dist == 7 || dist == 10 || dist == 11 || dist == 12; }

// The points of a distribution: responses inside and outside its support,
// linear predictors from the far tails (means at the bounds) to the centre
// (and inside (0, 1), where the identity link gives a probability).
std::vector<Point> pointsOf(int32_t dist) {
  std::vector<std::pair<double, double>> responses;  // y, T
  if (dist == 4) responses = {{0, 1}, {1, 1}, {0.25, 1}, {2, 1}, {-1, 1}};
  else if (dist == 12) responses = {{0, 1}, {0.25, 1}, {0.9, 1}, {1, 1}, {1.5, 1}};
  else if (dist == 3) responses = {{0, 3}, {2, 3}, {3, 3}, {4, 3}, {0, 0}, {1.5, 7}};
  else responses = {{0, 1}, {3, 1}, {17.5, 1}, {-1, 1}};
  std::vector<Point> out;
  // A scale inside and one below the text's bound.
  std::vector<double> scales = {1.0};
  if (hasScale(dist)) scales = {0.4, 2.5, 1e-14};
  for (double linp : {-745.5, -40.0, -8.25, -1.3, -1e-3, 0.0, 0.35, 0.7, 0.9, 3.1, 12.0, 31.0, 40.0, 700.0})
    for (const auto& r : responses)
      for (double W : {1.0, 2.5})
        for (double F : {1.0, 3.0})
          for (double phi : scales) out.push_back({linp, r.first, r.second, W, F, phi});
  return out;
}

// d[k]: d^(k+1) _LOGL_ / d _LINP_^(k+1); dphi[k]: d/d _LINP_^k of d _LOGL_ / d _PHI_.
struct ProgramValues {
  double mu, variance, logl, d[3], dmu[2], dphi[3];
};

// Runs the compiled family text at level 3 at every point, its derivatives
// taken in _LINP_ and _PHI_ as the step takes them.
std::vector<ProgramValues> runProgram(Family& f, const std::vector<Point>& points) {
  std::vector<ProgramValues> out;
  double linp = 0, mu = 0, variance = 0, logl = 0, phi = 1, y = 0, w = 1, fr = 1, n = 1, reml = f.s.remlFac, calc = 1;
  double mean = 0.5, eta = 0;
  programtest::withProgram(
      f.program(),
      [&](CmpContext* c, int32_t kept) {
        ASSERT_GT(kept, 0);
        auto list = [&](const char* name) {
          CmpSymbolList* l = nullptr;
          cmplsta(&l, 1, c);
          cmplst(l, cmpsyms(name, -1, c), c);
          return l;
        };
        CmpDerivative l1{}, l2{}, l3{}, m1{}, m2{};
        cmpdfla(nullptr, 0, 0, 0, 1, c);
        int32_t a = 0, b = 0, d = 0;
        ASSERT_EQ(cmpchck(1, &a, &b, &d, c), 0);
        CmpSymbolList* linpList = list("_LINP_");
        CmpSymbolList* linpPhi = list("_LINP_");
        cmplst(linpPhi, cmpsyms("_PHI_", -1, c), c);
        ASSERT_EQ(cmpder(&l1, list("_LOGL_"), linpPhi, 103, 112, 0, 0, c), 0);
        ASSERT_EQ(cmpder(&l2, l1.list, linpPhi, 203, 112, 0, 0, c), 0);
        ASSERT_EQ(cmpder(&l3, l2.list, linpPhi, 303, 112, 0, 0, c), 0);
        ASSERT_EQ(cmpder(&m1, list("_MU_"), linpList, 101, 112, 0, 0, c), 0);
        ASSERT_EQ(cmpder(&m2, m1.list, linpList, 201, 112, 0, 0, c), 0);
        ASSERT_EQ(cmpgen(c), 0);
        auto at = [](const CmpDerivative& rec, int32_t k = 0) {
          return *static_cast<double*>(rec.list->items[k]->value);
        };
        for (const Point& p : points) {
          linp = p.linp, y = p.y, n = p.T, w = p.W, fr = p.F, phi = p.phi;
          int32_t r1 = 0, r2 = 0;
          cmprun(0, 0, 0, 1, 1, 3, 1, 1, &r1, &r2, c);
          // The items of (_LINP_, _PHI_): d/d_PHI_ is item 1, its derivative
          // in _LINP_ item 2 of the second list, and that one's item 4 of the third.
          out.push_back({mu, variance, logl, {at(l1), at(l2), at(l3)}, {at(m1), at(m2)},
                         {at(l1, 1), at(l2, 2), at(l3, 4)}});
        }
      },
      [&](CmpContext* c) {
        struct {
          const char* name;
          double* cell;
        } cells[] = {{"_LINP_", &linp}, {"_MU_", &mu}, {"_VARIANCE_", &variance}, {"_LOGL_", &logl},
                     {"_PHI_", &phi},   {"__Y__", &y}, {"__W__", &w},             {"__F__", &fr},
                     {"__T__", &n},     {"_REMLFAC_", &reml}, {"_CALCMU_", &calc}, {"_MEAN_", &mean},
                     {"_ETA_", &eta}};
        for (auto& k : cells) cmpsyma(k.name, -1, QOR_CMP_NUMERIC, 8, k.cell, c);
      });
  return out;
}

// The t df and link powers a family and link is tried with.
std::vector<std::pair<double, double>> variantsOf(int32_t dist, int32_t link) {
  const double power = link == 8 ? -2 : 0.5;
  if (dist == 10) return {{3, power}, {5.5, power}};
  if (link == 9) return {{3, 0.5}, {3, -0.7}, {3, 1e-14}};
  return {{3, power}};
}

TEST(NativeFamily, EveryNativeFamilyHasTheBitsOfItsProgram) {
  int natives = 0;
  for (int32_t dist = 1; dist <= 13; dist++)
    for (int32_t link = 1; link <= 9; link++)
      // The t distribution's text of 3 df and the general one; the power
      // link of the square (its squares are products), of another exponent
      // and of 0 (the log link).
      for (const auto& v : variantsOf(dist, link)) {
        const double nu = v.first;
        Family f(dist, link);
        f.s.tDf = nu;
        f.s.linkPower = v.second;
        const TvlNativeFamily native = tvlNativeFamilyOf(&f.s, false);
        if (!native.link) continue;
        natives++;
        const std::string what =
            "dist " + std::to_string(dist) + " link " + std::to_string(link) + " nu " + std::to_string(nu) +
            " power " + std::to_string(v.second);
        const std::vector<Point> points = pointsOf(dist);
        const std::vector<ProgramValues> program = runProgram(f, points);
        ASSERT_EQ(program.size(), points.size()) << what;
        int accepted = 0;
        for (size_t i = 0; i < points.size(); i++) {
          const Point& p = points[i];
          const ProgramValues& want = program[i];
          const std::string at = what + " at linp " + std::to_string(p.linp) + " y " + std::to_string(p.y) + " T " +
                                 std::to_string(p.T) + " W " + std::to_string(p.W) + " F " + std::to_string(p.F) +
                                 " phi " + std::to_string(p.phi);
          TvlNativeValues got{};
          if (!tvlNativeEvaluate(native, p.linp, p.y, p.T, p.W, p.F, p.phi, 3, &got)) {
            // Only outside the interior branch: a bound, a missing value or
            // a derivative that is no number.
            const bool interior = want.logl > -1e20 && std::isfinite(want.logl) && std::isfinite(want.d[0]) &&
                                  std::isfinite(want.d[1]) && std::isfinite(want.d[2]) &&
                                  std::isfinite(want.dphi[0]) && std::isfinite(want.dphi[1]) &&
                                  std::isfinite(want.dphi[2]);
            EXPECT_FALSE(interior) << at << " logl " << want.logl;
            continue;
          }
          accepted++;
          EXPECT_EQ(bits(got.mu), bits(want.mu)) << at;
          EXPECT_EQ(bits(got.variance), bits(want.variance)) << at;
          EXPECT_EQ(bits(got.logl), bits(want.logl)) << at;
          for (int k = 0; k < 3; k++) EXPECT_EQ(bits(got.d[k]), bits(want.d[k])) << at << " d" << k + 1;
          for (int k = 0; k < 2; k++) EXPECT_EQ(bits(got.dmu[k]), bits(want.dmu[k])) << at << " dmu" << k + 1;
          for (int k = 0; k < 3; k++) EXPECT_EQ(bits(got.dphi[k]), bits(want.dphi[k])) << at << " dphi" << k + 1;
          // Fewer derivatives leave the values asked for as they are.
          for (int32_t level = 0; level < 3; level++) {
            TvlNativeValues less{};
            ASSERT_TRUE(tvlNativeEvaluate(native, p.linp, p.y, p.T, p.W, p.F, p.phi, level, &less)) << at;
            EXPECT_EQ(bits(less.logl), bits(want.logl)) << at << " level " << level;
            for (int k = 0; k < level; k++) {
              EXPECT_EQ(bits(less.d[k]), bits(want.d[k])) << at << " level " << level;
              EXPECT_EQ(bits(less.dphi[k]), bits(want.dphi[k])) << at << " level " << level;
            }
          }
        }
        EXPECT_GE(accepted, 30) << what;
      }
  // Poisson, binomial and binary under the logit, probit, log, cloglog and
  // loglog links; the normal, lognormal, gamma, negative binomial, beta,
  // geometric, exponential and t (of two df) under these, the identity, the
  // reciprocal and the power links (of -2 and of three exponents), as are
  // the Poisson, binomial and binary.
  EXPECT_EQ(natives, 128);
}

TEST(NativeFamily, ProgramsAndFamiliesNotBuiltInRunTheProgram) {
  Family binary(4, 2);
  EXPECT_NE(tvlNativeFamilyOf(&binary.s, false).link, 0);
  EXPECT_EQ(tvlNativeFamilyOf(&binary.s, true).link, 0) << "programming statements";
  CmpSymbol censor{};
  Family censored(2, 4);
  censored.s.censorSymbol = &censor;
  EXPECT_EQ(tvlNativeFamilyOf(&censored.s, false).link, 0) << "a censored response";
  // The inverse Gaussian, the multinomial, DIST=BYOBS.
  for (const auto& dl : {std::make_pair(6, 4), std::make_pair(6, 8), std::make_pair(14, 2), std::make_pair(15, 15)}) {
    Family f(dl.first, dl.second);
    EXPECT_EQ(tvlNativeFamilyOf(&f.s, false).link, 0) << dl.first << " " << dl.second;
  }
  // Missing inputs are the program's to handle.
  TvlNativeValues v{};
  EXPECT_FALSE(tvlNativeEvaluate(tvlNativeFamilyOf(&binary.s, false), 0.3, std::nan(""), 1, 1, 1, 1, 2, &v));
  EXPECT_FALSE(tvlNativeEvaluate(tvlNativeFamilyOf(&binary.s, false), std::nan(""), 1, 1, 1, 1, 1, 2, &v));
}

}  // namespace nativefamilytest

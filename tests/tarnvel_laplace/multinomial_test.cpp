// Multinomial responses with random effects under the Laplace and
// quadrature methods, on housing (FREQ Freq, a random effect per Type): the
// derivatives of the conditional log likelihood (cumulative logit and
// generalized logit) against central differences of the log likelihood;
// the Laplace objective against the approximation computed here from the
// data; quadrature with one point against Laplace; the analytic gradient
// against central differences of the objective; the ordering rows of an
// ordinal response's thresholds in the optimizer set-up.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <fstream>
#include <functional>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "../tarnvel_linearized/tvlfit_step.h"
#include "state/tvl_stages.h"
#include "fit/tvl_callbacks.h"
#include "laplace/tvl_lap_internal.h"
#include "laplace/tvl_lap_multinomial.h"
#include "laplace/tvl_laplace.h"
#include "qor/nlo_bridge.h"
#include "qor_test.h"
#include "state/tvl_parm_block.h"
#include "state/tvl_state.h"

namespace tarnvel_laplace_multinomial_test {

namespace {

// Sat ordered Low, Medium, High; the slopes are Infl High, Infl Low and
// Cont High (the last levels aliased).
const char* kCumulative =
    "class Infl Type Cont Sat; model Sat(order=data) = Infl Cont / dist=multinomial link=cumlogit; "
    "random intercept / subject=Type; freq Freq;";
// Categories High, Low, Medium (Medium the reference); a random intercept
// per category (the reference one's without data).
const char* kLogit = "class Infl Type Cont Sat; model Sat = Infl Cont / dist=multinomial link=glogit; "
                     "random intercept / subject=Type group=Sat; freq Freq;";

// Thresholds, slopes and the variance near the fit's estimates.
const std::vector<double> kCumulativePoint = {-0.56, 0.62, -0.72, 0.57, -0.35, 0.14};
// Per category block (High, Low): intercept, Infl High, Infl Low, Cont High;
// the variances of High, Low and Medium.
const std::vector<double> kLogitPoint = {-0.3, 0.9, -0.8, 0.4, 0.2, -0.6, 0.5, -0.2, 0.2, 0.1, 0.3};

// Runs the body on the housing state with the Laplace work set up at point
// under method (and its options).
void atHousing(const std::string& method, const char* model, const std::vector<double>& point,
               const std::function<void(TvlProcState*, TvlLapWork*)>& body) {
  const std::string program = "method=" + method + "; " + model;
  const int fits = fitStep(qortest::sharedPath("data/housing.csv"), program, [&](TvlProcState* s) {
    const int32_t n = tvlLapMultinomialCount(s) + (int32_t)s->covParmCount;
    ASSERT_EQ(n, (int32_t)point.size());
    OwnParmBlock own;
    own.install(s, n);
    ASSERT_EQ(tvlLapSetup(s), 0);
    ASSERT_EQ(s->lapWork->parmCount, n);
    std::copy(point.begin(), point.end(), s->parmBlock->point);
    tvlLapDistribute(s, s->parmBlock->point);
    s->fitDerivLevel = 1;
    body(s, s->lapWork);
    tvlLapReset(s);
    own.remove(s);
  });
  EXPECT_EQ(fits, 1) << logText();
}

double relErr(double got, double want, double floor) { return std::fabs(got - want) / std::max(std::fabs(want), floor); }

// The derivatives of every subject's conditional log likelihood at spread
// random effects against central differences: first derivatives of the log
// likelihood, the cross derivatives of the random-effect gradient in the
// parameters, and the Hessian in the random effects and its derivatives.
void checkDerivatives(TvlProcState* s, TvlLapWork* w) {
  const int64_t m = w->parmCount, q = w->q, qq = q * (q + 1) / 2, N = w->subjects;
  for (int64_t i = 0; i < N * q; i++) w->ebe[i] = 0.3 * std::sin(1.7 * (double)i + 0.4);
  const double h = 1e-5;
  std::vector<double> gL(m), gU(q), cross(m * q), blocks((m + q) * qq);
  // The joint coordinate t: a fixed effect (the work's curParms) or an effect of subject i.
  auto coordinate = [&](int64_t i, int64_t t) -> double& { return t < m ? w->curParms[t] : w->ebe[i * q + t - m]; };
  auto hessianU = [&](int64_t i) {
    std::vector<double> g(q, 0.0), H(qq, 0.0);
    double f = 0;
    EXPECT_EQ(tvlMultiFunctionalRows(s, i, &f, g.data(), H.data()), 0);
    EXPECT_NEAR(f, -tvlMultiCondLogLik(s, i, w->ebe + i * q), 1e-9 * std::fabs(f));
    return H;  // minus d2l/du du'
  };
  const int64_t fixed = w->fixedCount;
  for (int64_t i = 0; i < N; i++) {
    SCOPED_TRACE("subject " + std::to_string(i));
    ASSERT_EQ(MultiFunctionalDer(s, i, gL.data(), gU.data(), cross.data(), blocks.data()), 0);
    const std::vector<double> H = hessianU(i);
    for (int64_t t = 0; t < m + q; t++) {
      if (t >= fixed && t < m) continue;  // the variance is not in the likelihood
      SCOPED_TRACE("coordinate " + std::to_string(t));
      double& x = coordinate(i, t);
      const double x0 = x;
      std::vector<double> l(2), gUs[2], Hs[2];
      for (int side = 0; side < 2; side++) {
        x = x0 + (side ? h : -h);
        l[side] = tvlMultiCondLogLik(s, i, w->ebe + i * q);
        std::vector<double> a(m), c(m * q), b((m + q) * qq);
        gUs[side].assign(q, 0.0);
        ASSERT_EQ(MultiFunctionalDer(s, i, a.data(), gUs[side].data(), c.data(), b.data()), 0);
        Hs[side] = hessianU(i);
      }
      x = x0;
      const double first = t < m ? gL[t] : gU[t - m];
      const double fd = (l[1] - l[0]) / (2 * h);
      EXPECT_LT(relErr(first, fd, 1.0), 1e-7) << first << " " << fd;
      for (int64_t a = 0; a < q; a++) {
        const double fdu = (gUs[1][a] - gUs[0][a]) / (2 * h);
        // d2l/dt du_a: a cross derivative or the Hessian in u.
        const double got = t < m ? cross[t * q + a] : -H[lapAt(t - m, a)];
        EXPECT_LT(relErr(got, fdu, 1.0), 1e-7) << "effect " << a << ": " << got << " " << fdu;
        for (int64_t b = 0; b <= a; b++) {
          const double fdh = -(Hs[1][lapAt(a, b)] - Hs[0][lapAt(a, b)]) / (2 * h);
          const double d3 = blocks[t * qq + lapAt(a, b)];
          EXPECT_LT(relErr(d3, fdh, 1.0), 1e-7) << "block " << a << "," << b << ": " << d3 << " " << fdh;
        }
      }
    }
  }
}

TEST(MultinomialLaplace, DerivativesOfTheConditionalLogLikelihoodEqualCentralDifferences) {
  {
    SCOPED_TRACE("cumulative logit");
    atHousing("laplace", kCumulative, kCumulativePoint, [](TvlProcState* s, TvlLapWork* w) {
      EXPECT_EQ(w->q, 1);
      EXPECT_EQ(w->subjects, 4);
      EXPECT_EQ(w->fixedCount, 5);
      checkDerivatives(s, w);
    });
  }
  {
    SCOPED_TRACE("generalized logit");
    atHousing("laplace", kLogit, kLogitPoint, [](TvlProcState* s, TvlLapWork* w) {
      EXPECT_EQ(w->q, 3);
      EXPECT_EQ(w->fixedCount, 8);
      checkDerivatives(s, w);
    });
  }
}


// The Laplace approximation of -2 log L computed here from the data: per
// Type the mode of f(u) = -l(u) + sum u_k^2 / (2 s_k) by Newton steps, then
// 2 f(u) + log det f''(u) + sum log s_k. Cumulative logit: P(Sat <= k) =
// F(t_k + x'b + u); generalized logit: eta_k = x'a_k + u_k for High and
// Low, 0 for Medium.
struct HousingRow {
  std::string sat, infl, type, cont;
  double freq;
};

std::vector<HousingRow> housingRows() {
  std::istringstream in(qortest::readFile(qortest::sharedPath("data/housing.csv")));
  std::string line;
  std::getline(in, line);
  std::vector<HousingRow> rows;
  auto unquote = [](std::string v) { return v.size() >= 2 && v[0] == '"' ? v.substr(1, v.size() - 2) : v; };
  while (std::getline(in, line)) {
    std::vector<std::string> cells;
    std::stringstream ss(line);
    std::string cell;
    while (std::getline(ss, cell, ',')) cells.push_back(unquote(cell));
    if (cells.size() == 5) rows.push_back({cells[0], cells[1], cells[2], cells[3], std::stod(cells[4])});
  }
  return rows;
}

double logistic(double x) { return 1 / (1 + std::exp(-x)); }

// l, dl/du and d2l/du du' (d values each way) of one Type's rows at u.
void typeLogLik(bool cumulative, const std::vector<double>& theta, const std::vector<const HousingRow*>& rows,
                const std::vector<double>& u, double* l, std::vector<double>* g, std::vector<double>* H) {
  const size_t d = u.size();
  *l = 0;
  g->assign(d, 0.0);
  H->assign(d * d, 0.0);
  for (const HousingRow* r : rows) {
    const double x[3] = {r->infl == "High" ? 1.0 : 0.0, r->infl == "Low" ? 1.0 : 0.0, r->cont == "High" ? 1.0 : 0.0};
    if (cumulative) {
      const int c = r->sat == "Low" ? 0 : r->sat == "Medium" ? 1 : 2;
      const double xb = theta[2] * x[0] + theta[3] * x[1] + theta[4] * x[2] + u[0];
      double p = 0, dp = 0, d2p = 0;
      if (c < 2) {
        const double F = logistic(theta[(size_t)c] + xb);
        p += F, dp += F * (1 - F), d2p += F * (1 - F) * (1 - 2 * F);
      } else {
        p += 1;
      }
      if (c > 0) {
        const double F = logistic(theta[(size_t)c - 1] + xb);
        p -= F, dp -= F * (1 - F), d2p -= F * (1 - F) * (1 - 2 * F);
      }
      *l += r->freq * std::log(p);
      (*g)[0] += r->freq * dp / p;
      (*H)[0] += r->freq * (d2p / p - dp * dp / (p * p));
    } else {
      const int c = r->sat == "High" ? 0 : r->sat == "Low" ? 1 : 2;
      double eta[3] = {0, 0, 0}, sum = 1;
      for (int k = 0; k < 2; k++) {
        const double* a = theta.data() + 4 * k;
        eta[k] = a[0] + a[1] * x[0] + a[2] * x[1] + a[3] * x[2] + u[(size_t)k];
        sum += std::exp(eta[k]);
      }
      const double p[2] = {std::exp(eta[0]) / sum, std::exp(eta[1]) / sum};
      *l += r->freq * (eta[c] - std::log(sum));
      for (int k = 0; k < 2; k++) {
        (*g)[(size_t)k] += r->freq * ((k == c ? 1.0 : 0.0) - p[k]);
        for (int j = 0; j < 2; j++) (*H)[(size_t)(k * 2 + j)] -= r->freq * p[k] * ((k == j ? 1.0 : 0.0) - p[j]);
      }
    }
  }
}

// With points > 0 the adaptive Gauss-Hermite approximation instead (one
// random effect): nodes z_k, u_k = u + sqrt(2) z_k / sqrt(f''(u)).
double laplaceHere(bool cumulative, const std::vector<double>& point, int points = 0) {
  const std::vector<HousingRow> rows = housingRows();
  std::map<std::string, std::vector<const HousingRow*>> byType;
  for (const HousingRow& r : rows) byType[r.type].push_back(&r);
  const size_t fixed = cumulative ? 5 : 8, d = cumulative ? 1 : 2;
  const std::vector<double> theta(point.begin(), point.begin() + (long)fixed);
  const std::vector<double> vars(point.begin() + (long)fixed, point.begin() + (long)(fixed + d));
  double total = 0;
  for (const auto& t : byType) {
    std::vector<double> u(d, 0.0), g, H;
    double l = 0;
    for (int it = 0; it < 100; it++) {
      typeLogLik(cumulative, theta, t.second, u, &l, &g, &H);
      // The gradient and Hessian of f.
      std::vector<double> gf(d), Hf(d * d);
      for (size_t k = 0; k < d; k++) {
        gf[k] = -g[k] + u[k] / vars[k];
        for (size_t j = 0; j < d; j++) Hf[k * d + j] = -H[k * d + j] + (k == j ? 1 / vars[k] : 0.0);
      }
      std::vector<double> step(d);
      if (d == 1) {
        step[0] = gf[0] / Hf[0];
      } else {
        const double det = Hf[0] * Hf[3] - Hf[1] * Hf[2];
        step[0] = (Hf[3] * gf[0] - Hf[1] * gf[1]) / det;
        step[1] = (Hf[0] * gf[1] - Hf[2] * gf[0]) / det;
      }
      double largest = 0;
      for (size_t k = 0; k < d; k++) u[k] -= step[k], largest = std::max(largest, std::fabs(step[k]));
      if (largest < 1e-14) break;
    }
    typeLogLik(cumulative, theta, t.second, u, &l, &g, &H);
    double f = -l, logDet = 0;
    for (size_t k = 0; k < d; k++) f += 0.5 * u[k] * u[k] / vars[k], logDet += std::log(vars[k]);
    const double detH = d == 1 ? -H[0] + 1 / vars[0]
                               : (-H[0] + 1 / vars[0]) * (-H[3] + 1 / vars[1]) - H[1] * H[2];
    if (points == 5 && d == 1) {
      const double z[5] = {-2.0201828704560856, -0.9585724646138185, 0, 0.9585724646138185, 2.0201828704560856};
      const double wt[5] = {0.01995324205904591, 0.3936193231522412, 0.9453087204829419, 0.3936193231522412,
                            0.01995324205904591};
      const double scale = std::sqrt(2 / detH);
      double sum = 0;
      for (int k = 0; k < 5; k++) {
        std::vector<double> uk = {u[0] + scale * z[k]};
        typeLogLik(cumulative, theta, t.second, uk, &l, &g, &H);
        sum += wt[k] * std::exp(z[k] * z[k] + l + f - 0.5 * uk[0] * uk[0] / vars[0]);
      }
      // -2 log of scale sum exp(-f) / sqrt(2 pi s).
      total += 2 * f - 2 * std::log(scale * sum) + std::log(2 * M_PI * vars[0]);
      continue;
    }
    total += 2 * f + std::log(detH) + logDet;
  }
  return total;
}

// The clmm fit of the cumulative logit model by the Laplace approximation
// (ordinal 2022.11-16, its slopes' sign turned to the predictors t_k + x'b).
const std::vector<double> kClmmEstimates = {-0.559830181709, 0.624620728853, -0.722306815954,
                                            0.567340170727,  -0.354153387006, 0.142865893732};
const double kClmmObjective = 3494.3263175985;

double objectiveAt(TvlProcState* s, const std::vector<double>& point) {
  std::copy(point.begin(), point.end(), s->parmBlock->point);
  s->fitDerivLevel = 1;
  EXPECT_EQ(tvllp(s), 0);
  return s->parmBlock->objective;
}

TEST(MultinomialLaplace, ObjectiveIsTheLaplaceApproximationOfTheMarginalLikelihood) {
  atHousing("laplace", kCumulative, kCumulativePoint, [](TvlProcState* s, TvlLapWork*) {
    EXPECT_NEAR(objectiveAt(s, kCumulativePoint), laplaceHere(true, kCumulativePoint), 1e-9 * 3500);
    // At the estimates of a second implementation, its -2 log L.
    EXPECT_NEAR(objectiveAt(s, kClmmEstimates), kClmmObjective, 1e-9 * kClmmObjective);
  });
  atHousing("laplace", kLogit, kLogitPoint, [](TvlProcState* s, TvlLapWork*) {
    EXPECT_NEAR(objectiveAt(s, kLogitPoint), laplaceHere(false, kLogitPoint), 1e-9 * 3500);
  });
  // Quadrature with five points.
  atHousing("quad(qpoints=5)", kCumulative, kCumulativePoint, [](TvlProcState* s, TvlLapWork*) {
    const double here = laplaceHere(true, kCumulativePoint, 5);
    EXPECT_NEAR(objectiveAt(s, kCumulativePoint), here, 1e-9 * 3500);
    EXPECT_GT(std::fabs(here - laplaceHere(true, kCumulativePoint)), 1e-4);
  });
}

// The other cumulative links, against clmm's Laplace fits with the same link
// (its -2 log L at its estimates), and their derivatives. clmm names the two
// extreme-value links the other way round from clm, whose "cloglog" fit
// without random effects is the CUMCLL one (-2 log L 3539.65351): CUMCLL,
// 1 - exp(-exp(eta)), is clmm's "loglog" here and CUMLOGLOG its "cloglog".
TEST(MultinomialLaplace, CumulativeLinksAgreeWithClmm) {
  const struct {
    const char* link;
    std::vector<double> estimates;
    double objective;
  } links[] = {
      {"cumprobit", {-0.3418417917231000, 0.3835361718018797, -0.4364656891709928, 0.3471866334437382,
                     -0.2188254542744495, 0.0530947995870211}, 3494.84771842179},
      {"cumcll", {-0.8225379305462625, 0.0278178803348798, -0.5332494283480531, 0.3816673770145673,
                  -0.2062174523026977, 0.0656909235237161}, 3499.08990844693},
      {"cumloglog", {0.0249769757784033, 0.8297316540796361, -0.4236745476189634, 0.3693505112350879,
                     -0.2632337413908553, 0.0587011905487291}, 3506.34888490786},
  };
  for (const auto& c : links) {
    SCOPED_TRACE(c.link);
    std::string model = kCumulative;
    model.replace(model.find("cumlogit"), 8, c.link);
    atHousing("laplace", model.c_str(), c.estimates, [&](TvlProcState* s, TvlLapWork* w) {
      EXPECT_NEAR(objectiveAt(s, c.estimates), c.objective, 1e-9 * c.objective);
      checkDerivatives(s, w);
    });
  }
}

// The gradient of the objective (level 2) against central differences of
// the objective; and quadrature with one point is the Laplace approximation.
TEST(MultinomialLaplace, GradientEqualsCentralDifferencesAndOnePointQuadratureIsLaplace) {
  const struct {
    const char* name;
    const char* model;
    const std::vector<double>* point;
  } models[] = {{"cumulative", kCumulative, &kCumulativePoint}, {"generalized logit", kLogit, &kLogitPoint}};
  for (const auto& c : models) {
    SCOPED_TRACE(c.name);
    double laplace = 0;
    for (const char* method : {"laplace", "quad(qpoints=1)", "quad(qpoints=3)"}) {
      SCOPED_TRACE(method);
      atHousing(method, c.model, *c.point, [&](TvlProcState* s, TvlLapWork* w) {
        const std::vector<double>& x = *c.point;
        const double objective = objectiveAt(s, x);
        if (std::string(method) == "laplace") laplace = objective;
        if (std::string(method) == "quad(qpoints=1)") {
          EXPECT_NEAR(objective, laplace, 1e-10 * laplace);
        }
        std::copy(x.begin(), x.end(), s->parmBlock->point);
        s->fitDerivLevel = 2;
        ASSERT_EQ(tvllp(s), 0);
        EXPECT_NEAR(s->parmBlock->objective, objective, 1e-10 * objective);
        const std::vector<double> g(s->parmBlock->gradient, s->parmBlock->gradient + w->parmCount);
        for (int32_t j = 0; j < w->parmCount; j++) {
          const double h = 1e-5;
          std::vector<double> y = x;
          y[(size_t)j] = x[(size_t)j] + h;
          const double up = objectiveAt(s, y);
          y[(size_t)j] = x[(size_t)j] - h;
          const double down = objectiveAt(s, y);
          const double fd = (up - down) / (2 * h);
          EXPECT_NEAR(g[(size_t)j], fd, 1e-5 * std::max(1.0, std::fabs(fd))) << "parameter " << j;
        }
      });
    }
  }
}

// A free variance at 0 under Laplace leaves its effects out of the point;
// its derivative is the one-sided one from above: against a forward
// difference of the objective, the other derivatives against central ones.
TEST(MultinomialLaplace, AZeroVarianceHasItsOneSidedDerivative) {
  const struct {
    const char* name;
    const char* model;
    std::vector<double> point;
    size_t zero;
  } cases[] = {{"cumulative", kCumulative, kCumulativePoint, 5}, {"generalized logit", kLogit, kLogitPoint, 8}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<double> x = c.point;
    x[c.zero] = 0;
    atHousing("laplace", c.model, x, [&](TvlProcState* s, TvlLapWork* w) {
      s->parmBlock->lower[c.zero] = 0;
      const double objective = objectiveAt(s, x);
      EXPECT_GT(w->nullCount, 0);
      std::copy(x.begin(), x.end(), s->parmBlock->point);
      s->fitDerivLevel = 2;
      ASSERT_EQ(tvllp(s), 0);
      const std::vector<double> g(s->parmBlock->gradient, s->parmBlock->gradient + w->parmCount);
      for (size_t j = 0; j < x.size(); j++) {
        std::vector<double> y = x;
        const double h = j == c.zero ? 1e-7 : 1e-5;
        y[j] = x[j] + h;
        const double up = objectiveAt(s, y);
        y[j] = j == c.zero ? x[j] : x[j] - h;
        const double down = j == c.zero ? objective : objectiveAt(s, y);
        const double fd = (up - down) / (j == c.zero ? h : 2 * h);
        EXPECT_NEAR(g[j], fd, 1e-4 * std::max(1.0, std::fabs(fd))) << "parameter " << j;
      }
    });
  }
}

// The optimizer set-up of a Laplace or quadrature fit keeps an ordinal
// response's thresholds in order: C - 2 inequality rows (threshold r + 1 not
// below threshold r), none for a binary response or a generalized logit.
TEST(MultinomialLaplace, OrdinalThresholdsGetCMinusTwoOrderingRows) {
  std::string fourRows = "y,x,g\n";
  for (int i = 0; i < 16; i++)
    fourRows += std::to_string(1 + (i * 7) % 4) + "," + std::to_string(0.25 * i) + "," + std::to_string(i % 4) + "\n";
  const std::string four = writeData("ordinal_four", fourRows);
  const std::string binary = recoded("housing", "Sat", {{"Medium", "\"Low\""}});
  const std::string housing = qortest::sharedPath("data/housing.csv");
  const char* fourModel =
      "class g y; model y(order=data) = x / dist=multinomial link=cumlogit; random intercept / subject=g;";
  const struct {
    const char* name;
    std::string data;
    std::string program;
    int32_t rows;
  } cases[] = {
      {"four categories, quadrature", four, std::string("method=quad; ") + fourModel, 2},
      {"four categories, Laplace", four, std::string("method=laplace; ") + fourModel, 2},
      {"three categories, quadrature", housing, std::string("method=quad; ") + kCumulative, 1},
      {"binary, quadrature", binary, std::string("method=quad; ") + kCumulative, 0},
      {"generalized logit, quadrature", housing, std::string("method=quad; ") + kLogit, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const int fits = fitStep(c.data, c.program, [&](TvlProcState* s) {
      ASSERT_EQ(tvlThresholdOrderRows(s, s->method), c.rows);
      ASSERT_EQ(tvlStages.optr(s, s->method, 0), 0);
      const NloOptions* o = tvlRunOptions(s);
      ASSERT_NE(o, nullptr);
      EXPECT_EQ(o->constraintCount, c.rows);
      EXPECT_EQ(o->equalityCount, 0);
      EXPECT_EQ(o->constraintsPresent != 0, c.rows > 0);
      const int64_t n = o->parameterCount;
      EXPECT_EQ(n, tvlLapMultinomialCount(s) + s->covParmCount);
      for (int32_t r = 0; r < c.rows; r++) {
        std::vector<double> row((size_t)n, 7.0);
        double rhs = 7;
        ASSERT_EQ(tvlRunConstraintRow(s, r, row.data(), &rhs), 0);
        std::vector<double> want((size_t)n, 0.0);
        want[(size_t)r] = -1;
        want[(size_t)r + 1] = 1;
        EXPECT_EQ(row, want) << "row " << r;
        EXPECT_EQ(rhs, 0);
      }
      EXPECT_NE(tvlRunConstraintRow(s, c.rows, std::vector<double>((size_t)n).data(), nullptr), 0);
      tvlNloTerminate(s);
    });
    EXPECT_EQ(fits, 1) << logText();
  }
}

}  // namespace

}  // namespace tarnvel_laplace_multinomial_test

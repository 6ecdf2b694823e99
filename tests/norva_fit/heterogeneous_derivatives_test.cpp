// The analytic gradient and Hessian of the REPEATED structures with
// heterogeneous variances, at an interior point away from the optimum of a
// real fit: the gradient against fourth-order central differences of the
// objective, the Hessian against central differences of that gradient (and
// its diagonal against second differences of the objective). A derivative
// that differs makes Newton's method crawl where it should take a handful
// of steps.
#include <algorithm>
#include <cmath>
#include <functional>
#include <string>
#include <vector>

#include "driver/nrv_driver.h"
#include "driver/nrv_stages.h"
#include "estimation/nrv_estimation.h"
#include "qor_test.h"
#include "state/nrv_context.h"
#include "table_cell.h"

namespace norva_fit_heterogeneous_derivatives_test {

namespace {

struct Case {
  const char* label;
  const char* data;
  const char* statements;
};

const Case kCases[] = {
    {"csh", "bodyweight_tc", "class Rat Diet Tc; model weight = Time Diet Time*Diet; repeated Tc / subject=Rat type=csh;"},
    {"arh(1)", "bodyweight_tc",
     "class Rat Diet Tc; model weight = Time Diet Time*Diet; repeated Tc / subject=Rat type=arh(1);"},
    // Weights scale each element of R and of its derivatives.
    {"arh(1) weighted", "bodyweight_tc",
     "class Rat Diet Tc; model weight = Time Diet Time*Diet; weight Time; repeated Tc / subject=Rat type=arh(1);"},
    {"csh weighted", "bodyweight_tc",
     "class Rat Diet Tc; model weight = Time Diet; weight Time; repeated Tc / subject=Rat type=csh;"},
    {"toeph", "orthodont", "class Subject Sex; model distance = age Sex age*Sex; repeated / subject=Subject type=toeph;"},
    {"unr", "orthodont", "class Subject Sex; model distance = age Sex age*Sex; repeated / subject=Subject type=unr;"},
    {"ante(1)", "orthodont",
     "class Subject Sex; model distance = age Sex age*Sex; repeated / subject=Subject type=ante(1);"},
    {"fa(1)", "orthodont", "class Subject Sex; model distance = age Sex age*Sex; repeated / subject=Subject type=fa(1);"},
};

struct Probe {
  std::vector<double> x, gradient, hessian;  // analytic, hessian packed
  std::vector<double> numGradient, numHessian;
  bool ran = false;
};

Probe* gProbe = nullptr;

std::vector<double> GradientAt(NrvContext* c, const std::vector<double>& x, double* f) {
  std::copy(x.begin(), x.end(), c->theta);
  *f = nrvf(c);
  nrvgh(c);
  return std::vector<double>(c->gradient, c->gradient + x.size());
}

double ObjectiveAt(NrvContext* c, const std::vector<double>& x) {
  std::copy(x.begin(), x.end(), c->theta);
  return nrvf(c);
}

// Runs once the fit has ended, converged or not: the derivatives at a point
// moved off the estimates, then the estimates back in place.
int32_t SeqThenProbe(NrvContext* c) {
  const int32_t next = nrvDefaultStages().seq(c);
  if (next != 0 || gProbe->ran) return next;
  Probe& p = *gProbe;
  const int32_t n = c->nCovParms;
  const std::vector<double> saved(c->theta, c->theta + c->nCovParmsAll);
  const int16_t finalPass = c->finalPass;
  c->finalPass = 0;
  p.x.assign(c->theta, c->theta + n);
  for (int32_t i = 0; i < n; ++i) {
    const bool correlation = c->lowerBounds[i] < 0;
    p.x[i] *= correlation ? 0.95 : (i % 2 ? 1.1 : 0.9);
  }
  double f0;
  p.gradient = GradientAt(c, p.x, &f0);
  p.hessian.assign(c->hessian, c->hessian + (size_t)n * (n + 1) / 2);
  p.numGradient.assign(n, 0);
  p.numHessian.assign((size_t)n * n, 0);
  for (int32_t i = 0; i < n; ++i) {
    const double h = 1e-4 * std::max(std::fabs(p.x[i]), 1e-2);
    auto moved = [&](double d) {
      std::vector<double> v = p.x;
      v[i] += d;
      return v;
    };
    p.numGradient[i] = (8 * (ObjectiveAt(c, moved(h)) - ObjectiveAt(c, moved(-h))) -
                        (ObjectiveAt(c, moved(2 * h)) - ObjectiveAt(c, moved(-2 * h)))) /
                       (12 * h);
    double fu, fd;
    const std::vector<double> gu = GradientAt(c, moved(h), &fu), gd = GradientAt(c, moved(-h), &fd);
    for (int32_t j = 0; j < n; ++j) p.numHessian[(size_t)i * n + j] = (gu[j] - gd[j]) / (2 * h);
    // The diagonal once more from the objective alone.
    const double second = (fu - 2 * f0 + fd) / (h * h);
    EXPECT_NEAR(second, p.hessian[(size_t)i * (i + 1) / 2 + i],
                1e-4 * std::fabs(p.hessian[(size_t)i * (i + 1) / 2 + i]))
        << "second difference, parameter " << i;
  }
  std::copy(saved.begin(), saved.end(), c->theta);
  c->finalPass = 1;
  nrvf(c);
  c->finalPass = finalPass;
  p.ran = true;
  return next;
}

TEST(HeterogeneousDerivatives, AnalyticMatchCentralDifferences) {
  for (const Case& k : kCases) {
    SCOPED_TRACE(k.label);
    Probe probe;
    gProbe = &probe;
    const NrvStages saved = nrvStages;
    nrvStages.seq = SeqThenProbe;
    qortest::clearLog();
    const std::string step =
        std::string("NORVA DATA='") + qortest::sharedPath(std::string("data/") + k.data + ".csv") + "'; " +
        k.statements;
    const int rc = qortest::session().runStep("NORVA", [] { nrvmain(nullptr); }, step, 1);
    nrvStages = saved;
    gProbe = nullptr;
    EXPECT_LE(rc, 4);
    ASSERT_TRUE(probe.ran);
    const size_t n = probe.x.size();
    // In units of the parameters: g_i x_i and H_ij x_i x_j.
    double gScale = 0, hScale = 0;
    for (size_t i = 0; i < n; ++i) {
      gScale = std::max(gScale, std::fabs(probe.numGradient[i] * probe.x[i]));
      hScale = std::max(hScale, std::fabs(probe.hessian[i * (i + 1) / 2 + i]) * probe.x[i] * probe.x[i]);
    }
    ASSERT_GT(gScale, 1e-3);  // the point is away from the optimum
    for (size_t i = 0; i < n; ++i) {
      EXPECT_NEAR(probe.gradient[i] * probe.x[i], probe.numGradient[i] * probe.x[i], 1e-6 * gScale)
          << "gradient " << i;
      for (size_t j = 0; j <= i; ++j) {
        const double s = probe.x[i] * probe.x[j];
        const double analytic = probe.hessian[i * (i + 1) / 2 + j] * s;
        EXPECT_NEAR(analytic, probe.numHessian[i * n + j] * s, 1e-5 * hScale) << "Hessian " << i << "," << j;
        EXPECT_NEAR(analytic, probe.numHessian[j * n + i] * s, 1e-5 * hScale) << "Hessian " << j << "," << i;
      }
    }
  }
}

}  // namespace

namespace {

// With those derivatives the heterogeneous fits of the growth data converge
// by the default criterion in a few Newton iterations, although their
// variances (thousands) and the correlation (near 1) have curvatures twelve
// orders of magnitude apart. The optima are generalized least-squares fits
// with AR(1) or compound-symmetric correlation and a variance per time of an
// independent implementation (its -2 Res Log Likelihood). Without the time
// trend the variances start some 30 times below their optimum, which Newton
// steps in a variance approach by a factor of at most 1.5 an iteration, and
// the observed Hessian is indefinite on the way: the scale step and the
// expected information take those fits there within the same 25 iterations.
TEST(HeterogeneousFits, GrowthCurvesConvergeInAFewIterations) {
  using fitdense::Cell;
  const struct {
    const char* type;
    const char* model;
    double m2;
    int iterations;  // at most
  } cases[] = {{"arh(1)", "Time Diet Time*Diet", 1109.0419648486, 25},
               {"csh", "Time Diet Time*Diet", 1225.9622324845, 25},
               {"arh(1)", "Diet", 1143.4634215996, 25},
               {"csh", "Diet", 1273.5480399701, 25}};
  for (const auto& k : cases) {
    SCOPED_TRACE(std::string(k.type) + " " + k.model);
    qortest::clearLog();
    qor::host::currentDocument().clear();
    const std::string step = "NORVA DATA='" + qortest::sharedPath("data/bodyweight_tc.csv") +
                             "'; class Rat Diet Tc; model weight = " + k.model +
                             " / solution ddfm=residual; repeated Tc / subject=Rat type=" + k.type + ";";
    const int rc = qortest::session().runStep("NORVA", [] { nrvmain(nullptr); }, step, 1);
    EXPECT_EQ(rc, 0);
    const qor::host::Document& doc = qor::host::currentDocument();
    const qor::host::OutputTable* iter = doc.findTable("IterHistory");
    const qor::host::OutputTable* status = doc.findTable("ConvergenceStatus");
    const qor::host::OutputTable* fit = doc.findTable("FitStatistics");
    ASSERT_NE(iter, nullptr);
    ASSERT_NE(status, nullptr);
    ASSERT_NE(fit, nullptr);
    EXPECT_EQ(Cell(*status, 0, "Status"), 0);
    EXPECT_EQ(Cell(*status, 0, "pdH"), 1);
    const size_t last = iter->rows.size() - 1;
    EXPECT_LE(Cell(*iter, last, "Iteration"), k.iterations);
    // At the optimum: the last criterion is at rounding.
    EXPECT_LT(Cell(*iter, last, "Criterion"), 1e-12);
    EXPECT_NEAR(Cell(*fit, 0, "Value"), k.m2, 1e-6);
  }
}

}  // namespace

}  // namespace norva_fit_heterogeneous_derivatives_test

// The log posterior under each prior kind, on a fit objective and
// information matrix that the test supplies.
#include <gtest/gtest.h>

#include <cfloat>
#include <cmath>
#include <vector>

#include "post_fixture.h"

using posttest::PostFixture;

namespace {

double fitF = 100.0;
double fakeObjective(void*) { return fitF; }
std::vector<double> info;  // packed, set by the test
int fakeDerivatives(void* vctx) {
  NrvContext* ctx = static_cast<NrvContext*>(vctx);
  for (size_t k = 0; k < info.size(); ++k) ctx->hessian[k] = info[k];
  return 0;
}

struct Fit : PostFixture {
  std::vector<double> hess = std::vector<double>(16, 0.0);
  std::vector<int32_t> codes = std::vector<int32_t>(4, 0);
  std::vector<double> pointArea = std::vector<double>(4, 0.0);
  explicit Fit(int32_t n) : PostFixture(n) {
    ctx->hessian = hess.data();
    ctx->profileScale = codes.data();
    ctx->nstar = 28;
    work.fitObjective = fakeObjective;
    work.fitDerivatives = fakeDerivatives;
    work.point = pointArea.data();
    nrvPostScratch(&work, 4, 4);  // room for the profiled residual too
  }
};

double det3(const double m[3][3]) {
  return m[0][0] * (m[1][1] * m[2][2] - m[1][2] * m[2][1]) - m[0][1] * (m[1][0] * m[2][2] - m[1][2] * m[2][0]) +
         m[0][2] * (m[1][0] * m[2][1] - m[1][1] * m[2][0]);
}

}  // namespace

TEST(PosteriorValue, PriorKinds) {
  const double E = fitF + 28 * 1.8378770664093453;
  // FLAT: the objective with its log 2 pi terms.
  {
    Fit f(2);
    f.work.priorKind = nrvPriorFlat;
    EXPECT_DOUBLE_EQ(Posterior(&f.work), E);
    fitF = DBL_MAX;
    EXPECT_EQ(Posterior(&f.work), DBL_MAX);  // a failed evaluation
    fitF = 100.0;
  }
  // JEFFREYS, residual a parameter: minus log |I|.
  {
    Fit f(2);
    f.work.priorKind = nrvPriorJeffreys;
    info = {4.0, 1.0, 3.0};
    EXPECT_NEAR(Posterior(&f.work), E - std::log(4.0 * 3.0 - 1.0), 1e-12);
  }
  // JEFFREYS with the residual variance profiled: the information of the
  // absolute parameters J I J', and theta converted to ratios in place.
  {
    Fit f(2);
    f.ctx->residualMethod = 3;
    f.codes = {1, 2, 0, 0};
    f.theta = {6.0, 3.0, 2.0};
    info = {4.0, 1.0, 3.0, 0.5, 0.2, 2.0};
    f.work.priorKind = nrvPriorJeffreys;
    const double P = Posterior(&f.work);
    const double s = 2.0, rs = std::sqrt(s), r0 = 3.0, r1 = 3.0 / rs;
    EXPECT_DOUBLE_EQ(f.theta[0], r0);
    EXPECT_DOUBLE_EQ(f.theta[1], r1);
    const double J[3][3] = {{1 / s, 0, 0}, {0, 1 / rs, 0}, {-r0 / s, -r1 / (2 * s * rs), 1}};
    const double I[3][3] = {{4, 1, 0.5}, {1, 3, 0.2}, {0.5, 0.2, 2}};
    double A[3][3] = {};
    for (int i = 0; i < 3; ++i)
      for (int k = 0; k < 3; ++k)
        for (int u = 0; u < 3; ++u)
          for (int v = 0; v < 3; ++v) A[i][k] += J[i][u] * I[u][v] * J[k][v];
    EXPECT_NEAR(P, E - std::log(det3(A)), 1e-10);
  }
}

// A DATA= prior is a density of theta: evaluated at theta on the absolute
// scale whatever the base density's transformed point is, and at P theta
// with PTDATA=.
TEST(PosteriorValue, DataPriorAtTheta) {
  Fit f(1);
  double values[2] = {2, 3};
  int32_t held[1] = {0};
  NrvDensityRec rec{};
  rec.type = nrvDensIG;
  rec.count = rec.dim = 1;
  rec.values = values;
  rec.held = held;
  rec.logConst = 2 * std::log(3.0) - std::lgamma(2.0);
  std::vector<double> priorTheta(1);
  f.work.priorKind = nrvPriorData;
  f.work.priorDens = &rec;
  f.work.priorCount = 1;
  f.work.priorTheta = priorTheta.data();
  f.theta[0] = 1.5;
  f.pointArea[0] = 40.0;  // T theta under some transformation
  const double E = fitF + 28 * 1.8378770664093453;
  auto logIG = [](double x) { return 2 * std::log(3.0) - std::lgamma(2.0) - 3 * std::log(x) - 3 / x; };
  EXPECT_NEAR(Posterior(&f.work), E - 2 * logIG(1.5), 1e-12);

  double P = 2.0, pp = 0;
  f.work.priorTransform = &P;
  f.work.priorPoint = &pp;
  EXPECT_NEAR(Posterior(&f.work), E - 2 * logIG(3.0), 1e-12);
  f.work.priorPoint = nullptr;

  // Held records add nothing: the FLAT value minus 2 logDensBase.
  held[0] = 1;
  f.work.logDensBase = 0.25;
  EXPECT_NEAR(Posterior(&f.work), E - 0.5, 1e-12);
}

// Only the residual variance: the closed form with c1 + c2 + N log(2 pi s)
// + R/s, plus 2 log s under JEFFREYS or the ig prior's terms.
TEST(PosteriorValue, ResidualVarianceOnly) {
  Fit f(0);
  f.ctx->residualMethod = 2;
  f.ctx->p1 = 3.0;
  f.ctx->p3 = 1.0;
  f.ctx->p2 = 50.0;
  f.theta[0] = 2.5;
  const double E = 4.0 + 28 * std::log(6.283185307179586 * 2.5) + 50.0 / 2.5;
  f.work.priorKind = nrvPriorFlat;
  EXPECT_NEAR(Posterior(&f.work), E, 1e-12);
  f.work.priorKind = nrvPriorJeffreys;
  EXPECT_NEAR(Posterior(&f.work), E + 2 * std::log(2.5), 1e-12);
  double values[2] = {2, 3};
  NrvDensityRec rec{};
  rec.type = nrvDensIG;
  rec.values = values;
  f.work.priorKind = nrvPriorData;
  f.work.priorDens = &rec;
  f.work.priorCount = 1;
  EXPECT_NEAR(Posterior(&f.work), E + 2 * (3 * std::log(2.5) + 3 / 2.5), 1e-12);
}

// Two nested RANDOM statements under METHOD=QUAD (a subject's intercept and
// the intercepts of its two clusters: three random effects per subject)
// against the adaptive product-rule integral computed in the test: per
// subject its own Newton solve for the mode, u = u_hat + L z with L the
// lower Cholesky factor of 2 H^-1, the tabulated Gauss-Hermite rules of 3
// and 5 points in every dimension, and -2 log L with the Poisson
// constants.
#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "../tarnvel_linearized/tvlfit_step.h"
#include "laplace/tvl_laplace.h"
#include "qor_test.h"
#include "state/tvl_parm_block.h"
#include "state/tvl_state.h"

namespace tarnvel_laplace_nested_quad_test {

namespace {

struct Obs {
  int subject, cluster;
  double x, y;
};

// Six subjects, two clusters each, three counts per cluster.
std::vector<Obs> fixture() {
  std::vector<Obs> rows;
  const int counts[36] = {2, 0, 3, 1, 1, 4, 0, 0, 1, 2, 5, 3, 6, 2, 4, 1, 0, 2,
                          3, 3, 1, 0, 1, 1, 7, 4, 2, 2, 3, 5, 0, 1, 0, 4, 2, 1};
  for (int i = 0; i < 36; i++) rows.push_back({i / 6 + 1, (i / 3) % 2 + 1, (i % 5 - 2) / 10.0, (double)counts[i]});
  return rows;
}

// Dense lower Cholesky of a small symmetric matrix.
std::vector<double> cholesky(const std::vector<double>& A, int n) {
  std::vector<double> L((size_t)(n * n), 0.0);
  for (int j = 0; j < n; j++) {
    double d = A[(size_t)(j * n + j)];
    for (int k = 0; k < j; k++) d -= L[(size_t)(j * n + k)] * L[(size_t)(j * n + k)];
    L[(size_t)(j * n + j)] = std::sqrt(d);
    for (int i = j + 1; i < n; i++) {
      double v = A[(size_t)(i * n + j)];
      for (int k = 0; k < j; k++) v -= L[(size_t)(i * n + k)] * L[(size_t)(j * n + k)];
      L[(size_t)(i * n + j)] = v / L[(size_t)(j * n + j)];
    }
  }
  return L;
}

std::vector<double> inverse3(const std::vector<double>& a) {
  const double det = a[0] * (a[4] * a[8] - a[5] * a[7]) - a[1] * (a[3] * a[8] - a[5] * a[6]) +
                     a[2] * (a[3] * a[7] - a[4] * a[6]);
  return {(a[4] * a[8] - a[5] * a[7]) / det, (a[2] * a[7] - a[1] * a[8]) / det, (a[1] * a[5] - a[2] * a[4]) / det,
          (a[5] * a[6] - a[3] * a[8]) / det, (a[0] * a[8] - a[2] * a[6]) / det, (a[2] * a[3] - a[0] * a[5]) / det,
          (a[3] * a[7] - a[4] * a[6]) / det, (a[1] * a[6] - a[0] * a[7]) / det, (a[0] * a[4] - a[1] * a[3]) / det};
}

// -2 log L of the data by the adaptive product rule of the nodes and
// weights (weight function exp(-z^2)).
double productRule(const std::vector<Obs>& data, const double* b, double s1, double s2,
                   const std::vector<double>& nodes, const std::vector<double>& weights) {
  const double g[3] = {s1, s2, s2};
  double total = 0;
  for (int subject = 1; subject <= 6; subject++) {
    std::vector<const Obs*> rows;
    for (const Obs& o : data)
      if (o.subject == subject) rows.push_back(&o);
    auto z = [](const Obs* o) { return std::vector<double>{1, o->cluster == 1 ? 1.0 : 0, o->cluster == 2 ? 1.0 : 0}; };
    // log of the integrand: the Poisson log likelihood and the normal prior.
    auto logf = [&](const double* u) {
      double v = 0;
      for (const Obs* o : rows) {
        const std::vector<double> zz = z(o);
        const double eta = b[0] + b[1] * o->x + zz[0] * u[0] + zz[1] * u[1] + zz[2] * u[2];
        v += o->y * eta - std::exp(eta) - std::lgamma(o->y + 1);
      }
      for (int k = 0; k < 3; k++) v -= 0.5 * u[k] * u[k] / g[k] + 0.5 * std::log(2 * M_PI * g[k]);
      return v;
    };
    // The mode by Newton steps, and H = Z'diag(mu)Z + G^-1 there.
    double u[3] = {0, 0, 0};
    std::vector<double> H(9);
    for (int it = 0; it < 100; it++) {
      double grad[3] = {0, 0, 0};
      for (double& h : H) h = 0;
      for (const Obs* o : rows) {
        const std::vector<double> zz = z(o);
        const double mu = std::exp(b[0] + b[1] * o->x + zz[0] * u[0] + zz[1] * u[1] + zz[2] * u[2]);
        for (int a = 0; a < 3; a++) {
          grad[a] += zz[(size_t)a] * (o->y - mu);
          for (int c = 0; c < 3; c++) H[(size_t)(a * 3 + c)] += zz[(size_t)a] * zz[(size_t)c] * mu;
        }
      }
      for (int a = 0; a < 3; a++) {
        grad[a] -= u[a] / g[a];
        H[(size_t)(a * 3 + a)] += 1 / g[a];
      }
      const std::vector<double> Hi = inverse3(H);
      double step = 0;
      for (int a = 0; a < 3; a++) {
        double d = 0;
        for (int c = 0; c < 3; c++) d += Hi[(size_t)(a * 3 + c)] * grad[c];
        u[a] += d;
        step += std::fabs(d);
      }
      if (step < 1e-15) break;
    }
    std::vector<double> twoHinv = inverse3(H);
    for (double& v : twoHinv) v *= 2;
    const std::vector<double> L = cholesky(twoHinv, 3);
    const double logDetL = std::log(L[0] * L[4] * L[8]);
    const int N = (int)nodes.size();
    double sum = 0;
    for (int i = 0; i < N; i++)
      for (int j = 0; j < N; j++)
        for (int k = 0; k < N; k++) {
          const double zz[3] = {nodes[(size_t)i], nodes[(size_t)j], nodes[(size_t)k]};
          double at[3];
          for (int a = 0; a < 3; a++) {
            at[a] = u[a];
            for (int c = 0; c <= a; c++) at[a] += L[(size_t)(a * 3 + c)] * zz[c];
          }
          sum += weights[(size_t)i] * weights[(size_t)j] * weights[(size_t)k] *
                 std::exp(logf(at) + zz[0] * zz[0] + zz[1] * zz[1] + zz[2] * zz[2]);
        }
    total += -2 * (std::log(sum) + logDetL);
  }
  return total;
}

TEST(NestedQuadrature, TwoNestedStatementsEqualTheProductRuleOfTheTest) {
  const std::vector<Obs> data = fixture();
  std::string csv = "s,c,x,y\n";
  for (const Obs& o : data)
    csv += std::to_string(o.subject) + "," + std::to_string(o.cluster) + "," + std::to_string(o.x) + "," +
           std::to_string((int)o.y) + "\n";
  const std::string path = writeData("nested_quad", csv);
  const double sqrtPi = std::sqrt(M_PI);
  struct Rule {
    int points;
    std::vector<double> nodes, weights;
  } rules[] = {
      {3, {-std::sqrt(1.5), 0, std::sqrt(1.5)}, {sqrtPi / 6, 2 * sqrtPi / 3, sqrtPi / 6}},
      {5,
       {-2.020182870456085632929, -0.9585724646138185071128, 0, 0.9585724646138185071128, 2.020182870456085632929},
       {0.01995324205904591320774, 0.3936193231522411598285, 0.9453087204829418812257, 0.3936193231522411598285,
        0.01995324205904591320774}},
  };
  const double point[4] = {0.3, 0.5, 0.4, 0.3};  // Intercept, x, the subject and the cluster variances
  for (const Rule& r : rules) {
    SCOPED_TRACE(r.points);
    const std::string program = "method=quad(qpoints=" + std::to_string(r.points) +
                                "); class s c; model y = x / dist=poisson; random intercept / subject=s; "
                                "random intercept / subject=c(s);";
    const int fits = fitStep(path, program, [&](TvlProcState* s) {
      OwnParmBlock own;
      own.install(s, 4);
      ASSERT_EQ(tvlLapSetup(s), 0);
      ASSERT_EQ(s->lapWork->q, 3);
      ASSERT_EQ(s->lapWork->subjects, 6);
      for (int i = 0; i < 4; i++) s->parmBlock->point[i] = point[i];
      s->fitDerivLevel = 1;
      ASSERT_EQ(tvllp(s), 0);
      const double want = productRule(data, point, point[2], point[3], r.nodes, r.weights);
      EXPECT_NEAR(s->parmBlock->objective, want, 1e-10 * std::fabs(want));
      tvlLapReset(s);
      own.remove(s);
    });
    EXPECT_EQ(fits, 1) << logText();
  }
}

// FASTQUAD sums the clusters' grids per point of the subject's grid: the
// same integral as the whole product grid, so the objective is the test's
// product rule and the gradient the whole grid's, at level 2 and through
// the derivatives of the node scale. Subject 6 is checked to take the
// level-by-level sum (its term alone equals the whole grid's).
TEST(NestedQuadrature, FastquadSumsTheClustersPerSubjectPointToTheWholeGrid) {
  const std::vector<Obs> data = fixture();
  std::string csv = "s,c,x,y\n";
  for (const Obs& o : data)
    csv += std::to_string(o.subject) + "," + std::to_string(o.cluster) + "," + std::to_string(o.x) + "," +
           std::to_string((int)o.y) + "\n";
  const std::string path = writeData("nested_fastquad", csv);
  const double sqrtPi = std::sqrt(M_PI);
  const std::vector<double> nodes = {-std::sqrt(1.5), 0, std::sqrt(1.5)};
  const std::vector<double> weights = {sqrtPi / 6, 2 * sqrtPi / 3, sqrtPi / 6};
  const double point[4] = {0.3, 0.5, 0.4, 0.3};
  const double want = productRule(data, point, point[2], point[3], nodes, weights);
  double objective[2] = {0, 0}, gradient[2][4] = {}, lastTerm[2] = {0, 0};
  for (int fast = 0; fast < 2; fast++) {
    SCOPED_TRACE(fast);
    const std::string program = std::string("method=quad(qpoints=3") + (fast ? " fastquad" : "") +
                                "); class s c; model y = x / dist=poisson; random intercept / subject=s; "
                                "random intercept / subject=c(s);";
    const int fits = fitStep(path, program, [&](TvlProcState* s) {
      EXPECT_EQ(s->fastQuad, fast);
      OwnParmBlock own;
      own.install(s, 4);
      ASSERT_EQ(tvlLapSetup(s), 0);
      for (int i = 0; i < 4; i++) s->parmBlock->point[i] = point[i];
      s->fitDerivLevel = 2;
      ASSERT_EQ(tvllp(s), 0);
      objective[fast] = s->parmBlock->objective;
      for (int i = 0; i < 4; i++) gradient[fast][i] = s->parmBlock->gradient[i];
      // The last subject's own term, with its scale and derivatives still
      // in place: the levels (0) or the whole grid (-1, which leaves it to
      // the caller).
      QuadPoints* Q = s->lapWork->quad;
      const double saved = Q->negLogLik;
      Q->negLogLik = 0;
      EXPECT_EQ(QuadAccumF(s, 5, 0), 0);
      if (!fast) {
        Q->negLogLik = 0;
        s->fastQuad = 0;
        ASSERT_EQ(QuadAccum(s, 5, 0), 0);
      }
      lastTerm[fast] = Q->negLogLik;
      Q->negLogLik = saved;
      tvlLapReset(s);
      own.remove(s);
    });
    EXPECT_EQ(fits, 1) << logText();
  }
  EXPECT_NEAR(objective[1], want, 1e-10 * std::fabs(want));
  EXPECT_NEAR(objective[1], objective[0], 1e-12 * std::fabs(want));
  EXPECT_NEAR(lastTerm[1], lastTerm[0], 1e-12 * std::fabs(lastTerm[0]));
  for (int i = 0; i < 4; i++) EXPECT_NEAR(gradient[1][i], gradient[0][i], 1e-9 * (1 + std::fabs(gradient[0][i]))) << i;
  // The statements the other way round: the clusters' effects come first
  // and the subject's last, so the levels take the factor in their own
  // order (the subject first): the same rule as above, with the two
  // variances swapped in the point and the gradient.
  const int fits = fitStep(path,
                           "method=quad(qpoints=3 fastquad); class s c; model y = x / dist=poisson; random "
                           "intercept / subject=c(s); random intercept / subject=s;",
                           [&](TvlProcState* s) {
                             OwnParmBlock own;
                             own.install(s, 4);
                             ASSERT_EQ(tvlLapSetup(s), 0);
                             const double swapped[4] = {point[0], point[1], point[3], point[2]};
                             for (int i = 0; i < 4; i++) s->parmBlock->point[i] = swapped[i];
                             s->fitDerivLevel = 2;
                             ASSERT_EQ(tvllp(s), 0);
                             EXPECT_NEAR(s->parmBlock->objective, want, 1e-10 * std::fabs(want));
                             const int at[4] = {0, 1, 3, 2};
                             for (int i = 0; i < 4; i++)
                               EXPECT_NEAR(s->parmBlock->gradient[i], gradient[1][at[i]],
                                           1e-8 * (1 + std::fabs(gradient[1][at[i]])))
                                   << i;
                             tvlLapReset(s);
                             own.remove(s);
                           });
  EXPECT_EQ(fits, 1) << logText();
}

// Twelve clusters in each of two subjects: q = 13, whose whole grid of 17
// points per dimension (17^13 cells) cannot be held. FASTQUAD does not need
// it (its levels have grids of 17 points) and evaluates there; the
// objective has settled between 15 and 17 points. Without FASTQUAD the
// count is refused (35).
TEST(NestedQuadrature, FastquadEvaluatesWhereTheWholeGridCannotBeHeld) {
  std::string csv = "s,c,y\n";
  for (int i = 0; i < 48; i++) csv += std::to_string(i / 24 + 1) + "," + std::to_string((i / 2) % 12 + 1) + "," +
                                      std::to_string((i * 7 + i / 5) % 6) + "\n";
  const std::string path = writeData("nested_fastquad_wide", csv);
  const int fits = fitStep(path,
                           "method=quad(fastquad); class s c; model y = / dist=poisson; random intercept / "
                           "subject=s; random intercept / subject=c(s);",
                           [&](TvlProcState* s) {
                             OwnParmBlock own;
                             own.install(s, 3);
                             ASSERT_EQ(tvlLapSetup(s), 0);
                             ASSERT_EQ(s->lapWork->q, 13);
                             QuadPoints* Q = s->lapWork->quad;
                             const double point[3] = {0.6, 0.3, 0.4};
                             double objective[2];
                             for (int k = 0; k < 2; k++) {
                               ASSERT_EQ(GetKnotsandMem(s, 15 + 2 * k), 0);
                               EXPECT_EQ(Q->gridSize, 0);
                               for (int i = 0; i < 3; i++) s->parmBlock->point[i] = point[i];
                               s->fitDerivLevel = 1;
                               ASSERT_EQ(tvllp(s), 0);
                               objective[k] = s->parmBlock->objective;
                             }
                             EXPECT_TRUE(std::isfinite(objective[1]));
                             EXPECT_NEAR(objective[1], objective[0], 1e-7 * std::fabs(objective[0]));
                             s->fastQuad = 0;
                             EXPECT_EQ(GetKnotsandMem(s, 17), 35);
                             tvlLapReset(s);
                             own.remove(s);
                           });
  EXPECT_EQ(fits, 1) << logText();
}

}  // namespace

}  // namespace tarnvel_laplace_nested_quad_test

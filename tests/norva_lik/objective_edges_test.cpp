// The failure and boundary paths of the subject-wise pass and of nrvl: a
// block that is not positive definite (in an evaluation and in the final
// pass), p1 at its limits, nstar 0, a changed rank pattern, an empty block,
// supplied residuals and the R-side crossproduct of the MIVQUE0 start.
#include <cfloat>
#include <cmath>

#include <gtest/gtest.h>

#include "../norva_cov/dense_ref.h"
#include "likelihood/nrv_likelihood.h"
#include "models.h"
#include "qor_test.h"

namespace norva_lik_objective_edges_test {

using namespace liktest;

namespace {

const qor::host::LogEntry* message(int number) { return qortest::findMessage(337, number); }

}  // namespace

// Each case builds its own fixture, so no context settings carry over from one to the next. They
// share one test body, however: a failed ASSERT ends the test and the cases after it do not run.
TEST(ObjectiveEdges, TableOfCases) {
  {
    SCOPED_TRACE("R block not positive definite: 337/340, DBL_MAX, nrvq returns 1");
    ModelSetup m;
    // A negative variance makes the first diagonal element of R negative, so the factorization
    // fails at once.
    m.rVar = -1.0;
    auto fx = buildModel(m, 0, 0, 0);
    NrvContext* c = fx->ctx();
    qortest::clearLog();
    // nrvq is called directly here, so the test itself selects the subject, loads its data and
    // turns accumulation on, which has to be done before the call.
    c->currentSubject = 0;
    fx->load(c, 0);
    c->accumulateLike = 1;
    EXPECT_EQ(nrvq(c), 1);
    EXPECT_EQ(c->objective, DBL_MAX);
    EXPECT_EQ(c->p1, DBL_MAX);
    EXPECT_EQ(c->blockSubjectBase, 1);
    const qor::host::LogEntry* e = message(340);
    ASSERT_NE(e, nullptr);
    ASSERT_GE(e->args.size(), 3u);
    EXPECT_EQ(e->args[0], "1");
    EXPECT_EQ(e->args[1], "V");  // REPEATED only: one marginal block
    EXPECT_NE(e->text.find("Subject 1"), std::string::npos) << e->text;
    EXPECT_EQ(nrvl(c), 1);  // outside the final pass the evaluation stops
    EXPECT_EQ(c->objective, DBL_MAX);
  }
  {
    SCOPED_TRACE("final pass: the root is repaired, the products formed, the objective stays DBL_MAX");
    ModelSetup m;
    auto fx = buildModel(m, 0, 0, 0);
    NrvContext* c = fx->ctx();
    fx->subjects[2].y[1] = 1.0;
    // Subject 3's second row duplicates its first in X and in R: rho 1 makes
    // the block singular there, the other subjects keep rho 0.5 through
    // their own positions.
    fx->subjects[2].position = {0, 0, 1};
    // Subject 3 has three observations. Positions 0, 0, 1 give its first two a covariance of 2 *
    // 0.5^0 = 2, equal to the variance, so the second pivot is 2 - 2 * 2 / 2 = 0.
    fx->subjects[2].present = {1, 1, 1};
    c->finalPass = 1;
    // The evaluation itself reports success; the failed block shows in the objective alone, while
    // the solution and the rank of 3 are still delivered.
    ASSERT_EQ(evaluateObjective(c, fx->loader()), 0);
    EXPECT_EQ(c->objective, DBL_MAX);
    for (int j = 0; j < 3; ++j) EXPECT_TRUE(std::isfinite(c->fixedSolution[j])) << j;
    EXPECT_EQ(c->residDf, c->nObsUsed - 3);
  }
  {
    SCOPED_TRACE("a pivot exactly at sqrt(residVarMin) is not positive definite");
    ModelSetup m;
    m.rVar = 1e-4;
    auto fx = buildModel(m, 0, 1, 0);
    NrvContext* c = fx->ctx();
    c->residVarMin = 1e-4;
    // A single observation leaves one pivot, the root of the variance itself: sqrt(1e-4) = 0.01,
    // the same as the limit. No elimination step adds rounding, so the case tests that equality
    // counts as failure.
    Subject one;
    one.x = {1.0, 0.0, 0.3};
    one.y = {2.0};
    fx->subjects[0] = one;
    c->currentSubject = 0;
    fx->load(c, 0);
    c->accumulateLike = 1;
    EXPECT_EQ(nrvq(c), 1);
  }
  {
    SCOPED_TRACE("p1 already at -DBL_MAX stays there; at DBL_MAX the point is infeasible");
    auto fx = buildModel(ModelSetup{}, 0, 0, 0);
    NrvContext* c = fx->ctx();
    c->accumulateLike = 1;
    c->currentSubject = 1;
    fx->load(c, 1);
    // p1 is planted by hand before each call. The loaded subject is a valid one and stays the same
    // for both calls, so the planted limit alone decides between the results 0 and 1.
    c->p1 = -DBL_MAX;
    EXPECT_EQ(nrvq(c), 0);
    EXPECT_EQ(c->p1, -DBL_MAX);
    c->p1 = DBL_MAX;
    EXPECT_EQ(nrvq(c), 1);
    EXPECT_EQ(c->objective, DBL_MAX);
  }
  {
    SCOPED_TRACE("nstar 0 under profiling: sigma2 missing, 337/181, DBL_MAX");
    ModelSetup m;
    m.subjects = 1;
    auto fx = buildModel(m, 0, 0, 2);
    // The subject was built with four rows of three columns; 9 values keep three rows. nObsUsed is
    // then set to match, and with three independent columns nstar becomes 3 - 3 = 0.
    fx->subjects[0].x.resize(9);
    fx->subjects[0].y.resize(3);  // three observations for three columns
    NrvContext* c = fx->ctx();
    c->nObsUsed = 3;
    qortest::clearLog();
    EXPECT_EQ(evaluateObjective(c, fx->loader()), 0);
    EXPECT_EQ(c->nstar, 0);
    EXPECT_TRUE(std::isnan(c->sigma2));
    // The slot just past the covariance parameters carries the residual variance, so it has to
    // become missing together with sigma2.
    EXPECT_TRUE(std::isnan(c->theta[c->nCovParms]));
    EXPECT_EQ(c->objective, DBL_MAX);
    const qor::host::LogEntry* e = message(181);
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(e->args[0], "1");
  }
  for (int lost : {0, 1}) {
    SCOPED_TRACE(lost ? "a column lost its rank: 337/182" : "a column gained rank: 337/183");
    auto fx = buildModel(ModelSetup{}, 0, 0, 0);
    NrvContext* c = fx->ctx();
    c->iterDetails = 1;
    c->iteration = 4;
    if (lost) {
      // The covariate column becomes a copy of the time column.
      for (Subject& s : fx->subjects)
        for (int i = 0; i < s.n(); ++i) s.x[i * 3 + 2] = s.x[i * 3 + 1];
    } else {
      // The data stay as they were; the saved pattern is altered to call the third column
      // dependent, so the evaluation finds one independent column more than was recorded.
      c->savedSweepStatus[2] = '0';
    }
    qortest::clearLog();
    EXPECT_EQ(evaluateObjective(c, fx->loader()), 0);
    EXPECT_EQ(c->objective, DBL_MAX);
    const qor::host::LogEntry* e = message(lost ? 182 : 183);
    ASSERT_NE(e, nullptr);
    // The message counts columns from 1, so index 2 is reported as 3; the second argument is the
    // iteration set above.
    EXPECT_EQ(e->args[0], "3");
    EXPECT_EQ(e->args[1], "4");
  }
  {
    SCOPED_TRACE("a subject whose blocks are empty leaves the accumulators alone");
    auto fx = buildModel(ModelSetup{}, 0, 0, 0);
    NrvContext* c = fx->ctx();
    fx->subjects[1] = Subject{};
    // One block of zero rows, which is not the same as having no block list.
    fx->subjects[1].blocks = {0};
    ASSERT_EQ(evaluateObjective(c, fx->loader()), 0);
    double with = c->objective;
    fx->subjects.erase(fx->subjects.begin() + 1);
    // The count has to follow the erase, or it would exceed the subjects left in the vector.
    c->nSubjects -= 1;
    ASSERT_EQ(evaluateObjective(c, fx->loader()), 0);
    EXPECT_DOUBLE_EQ(with, c->objective);
  }
  {
    SCOPED_TRACE("supplied residuals: p2 from them, xpxV still accumulated");
    auto fx = buildModel(ModelSetup{}, 0, 1, 0);
    NrvContext* c = fx->ctx();
    // The reference is the sum of r' V^-1 r over the subjects with r the supplied values, so y
    // plays no part in it. The values differ by subject: the first starts 0.1, 0.2 and the second
    // 0.05, 0.15.
    auto V = subjectVs(*fx);
    double want = 0.0;
    for (size_t s = 0; s < fx->subjects.size(); ++s) {
      Subject& sub = fx->subjects[s];
      sub.given.resize(sub.n());
      for (int i = 0; i < sub.n(); ++i) sub.given[i] = 0.1 * (i + 1) - 0.05 * s;
      covtest::Dense Vi = covtest::inverse(V[s]);
      for (int i = 0; i < sub.n(); ++i)
        for (int j = 0; j < sub.n(); ++j) want += sub.given[i] * Vi[i][j] * sub.given[j];
    }
    c->givenResiduals = 1;
    ASSERT_EQ(evaluateObjective(c, fx->loader()), 0);
    EXPECT_NEAR(c->p2, want, 1e-12 * want);
    EXPECT_GT(c->xpxV[0], 0.0);
  }
  {
    SCOPED_TRACE("logDetG NaN in the equations: p1 the missing value, the point infeasible");
    LikFixture fx;
    fx.cov.add({1, 2}, {1.0});
    fx.p = 3;
    fx.crossproducts = true;
    for (int s = 0; s < 3; ++s) {
      Subject sub;
      for (int i = 0; i < 4; ++i) {
        sub.x.insert(sub.x.end(), {1.0, (double)i, 0.3 * s - 0.1 * i * i});
        sub.z.insert(sub.z.end(), {1.0, (double)i});
        sub.y.push_back(1.0 + 0.4 * i - 0.3 * s + 0.05 * i * s);
      }
      fx.subjects.push_back(sub);
    }
    fx.prepare(1, 0, 0, true);
    NrvContext* c = fx.ctx();
    c->extraResidual = 1;
    fx.theta()[0] = NAN;  // a variance the host read as missing
    EXPECT_EQ(evaluateObjective(c, fx.loader()), 1);
    EXPECT_TRUE(std::isnan(c->logDetG));
    EXPECT_TRUE(std::isnan(c->p1));
    EXPECT_EQ(c->objective, DBL_MAX);
    // The same context is evaluated again with a valid variance, which shows that the missing
    // value does not persist in logDetG, p1 or the objective.
    fx.theta()[0] = 1.0;
    EXPECT_EQ(evaluateObjective(c, fx.loader()), 0);
    EXPECT_TRUE(std::isfinite(c->objective));
  }
  {
    SCOPED_TRACE("MIVQUE0 start: R-side rows of [X Z y] into mmeXpx per subject");
    ModelSetup m;
    m.randomUn = true;
    auto fx = buildModel(m, 2, 0, 0);
    NrvContext* c = fx->ctx();
    c->mivque0Pending = 1;
    c->mmePerSubject = 1;
    c->accumulateLike = 1;
    c->currentSubject = 3;
    fx->load(c, 3);
    ASSERT_EQ(nrvq(c), 0);
    const Subject& s = fx->subjects[3];
    int n = s.n(), p = 3, q = 2, o = p + q + 1;
    // R of the subject: 2 rho^|i-j|.
    covtest::Dense R(n, std::vector<double>(n));
    for (int i = 0; i < n; ++i)
      for (int j = 0; j < n; ++j) R[i][j] = 2.0 * std::pow(0.5, std::abs(i - j));
    // The weight is the inverse of R alone, without the Z G Z' part of V, because this start
    // accumulates the R-side products.
    covtest::Dense Ri = covtest::inverse(R);
    // Column a of [X Z y] at observation i, from row-major x and z: a = 4 reads z[i * 2 + 1] and a
    // = 5 reads y.
    auto col = [&](int a, int i) { return a < p ? s.x[i * p + a] : a < p + q ? s.z[i * q + a - p] : s.y[i]; };
    for (int a = 0; a < o; ++a)
      for (int b = 0; b <= a; ++b) {
        double t = 0;
        for (int i = 0; i < n; ++i)
          for (int j = 0; j < n; ++j) t += col(a, i) * Ri[i][j] * col(b, j);
        // mmeXpx is packed by rows of the lower triangle, so the y row (a = 5) starts at 5 * 6 / 2
        // = 15. One subject was accumulated, so its products are the whole content.
        EXPECT_NEAR(c->mmeXpx[a * (a + 1) / 2 + b], t, 1e-12 * std::max(1.0, std::fabs(t))) << a << "," << b;
      }
  }
}

}  // namespace norva_lik_objective_edges_test

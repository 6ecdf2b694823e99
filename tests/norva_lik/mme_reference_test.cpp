// The mixed-model-equation pass at the estimates of an independent package:
// sleepstudy with an unstructured 2 x 2 G, machines with two variance
// components. The -2 log likelihood, the random-effect solutions, their
// conditional and prediction-error variances, the fixed effects and their
// covariance equal the reference values.
#include <cmath>
#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "mme_fixture.h"
#include "mme_json.h"
#include "qor_test.h"
#include "likelihood/nrv_likelihood.h"
#include "state/nrv_context.h"

namespace norva_lik_mme_reference_test {

using covtest::CovFixture;
using mmetest::Json;
using mmetest::MmeFixture;
using mmetest::Subject;

namespace {

// The fixture's objective leaves out this constant; the tests add it n - p times, the REML count,
// before comparing with the reference.
const double kLog2Pi = std::log(2.0 * M_PI);

double rel(double got, double want) { return std::fabs(got - want) / (1.0 + std::fabs(want)); }

struct Loaded {
  std::vector<Subject> subjects;
  // Parallel to subjects: names[s] is the label of subjects[s], which the tests use to find the
  // subject in the reference.
  std::vector<std::string> names;
};

// sigma2 becomes the residual variance of each observation, so G has to be passed on the same
// absolute scale and not as a ratio. Reading starts at row 1 to skip the header.
Loaded sleepstudy(double sigma2) {
  auto rows = qortest::readCsvRows(qortest::sharedPath("data/sleepstudy.csv"));
  Loaded out;
  std::map<std::string, size_t> at;
  for (size_t r = 1; r < rows.size(); ++r) {
    const std::string& s = rows[r][2];
    if (!at.count(s)) {
      at[s] = out.subjects.size();
      out.subjects.emplace_back();
      out.names.push_back(s);
    }
    Subject& sb = out.subjects[at[s]];
    const double days = std::stod(rows[r][1]);
    sb.X.insert(sb.X.end(), {1.0, days});
    sb.Z.insert(sb.Z.end(), {1.0, days});
    sb.y.push_back(std::stod(rows[r][0]));
    sb.r.push_back(sigma2);
    ++sb.n;
  }
  return out;
}

// Subjects are workers; Z: the worker's three machine columns, then its intercept.
Loaded machines(double sigma2) {
  auto rows = qortest::readCsvRows(qortest::sharedPath("data/machines.csv"));
  Loaded out;
  std::map<std::string, size_t> at;
  for (size_t r = 1; r < rows.size(); ++r) {
    const std::string& w = rows[r][0];
    if (!at.count(w)) {
      at[w] = out.subjects.size();
      out.subjects.emplace_back();
      out.names.push_back(w);
    }
    Subject& sb = out.subjects[at[w]];
    // The letter of the machine becomes 0, 1 or 2. X takes machine A as its baseline, while Z has
    // an indicator for all three, so C gives X 1, 0, 1 and Z 0, 0, 1, 1.
    const int m = rows[r][1][0] - 'A';
    sb.X.insert(sb.X.end(), {1.0, m == 1 ? 1.0 : 0.0, m == 2 ? 1.0 : 0.0});
    sb.Z.insert(sb.Z.end(), {m == 0 ? 1.0 : 0.0, m == 1 ? 1.0 : 0.0, m == 2 ? 1.0 : 0.0, 1.0});
    sb.y.push_back(std::stod(rows[r][2]));
    sb.r.push_back(sigma2);
    ++sb.n;
  }
  return out;
}

// An entry of "fixef" may be a plain number or an object that carries it under "estimate"; both
// are accepted.
double fixefAt(const Json& j, size_t i) {
  const Json& e = j["fixef"][i];
  return e.kind == Json::Object ? e["estimate"].number : e.number;
}

// The final pass at the reference estimates, subject by subject, keeping
// each subject's M^-1.
std::vector<std::vector<double>> finalPass(MmeFixture& mf) {
  // The order matters: this pass accumulates the crossproducts, the dense sweep turns them into
  // the fixed effects and the root of their covariance, and the final-pass flags are set only
  // then, since the random-effect solutions depend on both.
  EXPECT_EQ(mf.likelihoodPass(), 0);
  mf.sweepFixedDensely();
  NrvContext* c = mf.ctx();
  c->finalPass = 1;
  c->finalAfterEval = 1;
  c->accumulateLike = 1;
  std::vector<std::vector<double>> minv;
  for (int s = 0; s < mf.subjects(); ++s) {
    mf.load(s);
    EXPECT_EQ(nrvw(c), 0);
    // mMatrix is reused from subject to subject, so its packed lower triangle is copied before the
    // next load.
    minv.emplace_back(c->mMatrix, c->mMatrix + c->gPackedSize);
  }
  return minv;
}

// Reads fixedSolution and xpxRoot, so it has to come after finalPass, whose dense sweep fills
// them.
void checkFixedEffects(MmeFixture& mf, const Json& ref) {
  NrvContext* c = mf.ctx();
  const int p = mf.p();
  for (int j = 0; j < p; ++j) EXPECT_LT(rel(c->fixedSolution[j], fixefAt(ref, (size_t)j)), 1e-7) << "fixef " << j;
  // vcov = Lx Lx' from the root in xpxRoot.
  for (int i = 0; i < p; ++i)
    for (int j = 0; j <= i; ++j) {
      double s = 0;
      // Both factors are packed by rows, element (i,k) at i(i+1)/2 + k, so (2,1) is at 4. The sum
      // ends at j because row j of the lower triangular root is zero beyond its diagonal.
      for (int k = 0; k <= j; ++k) s += c->xpxRoot[i * (i + 1) / 2 + k] * c->xpxRoot[j * (j + 1) / 2 + k];
      EXPECT_LT(rel(s, ref["vcov"][(size_t)i][(size_t)j].number), 1e-6) << "vcov " << i << "," << j;
    }
}

}  // namespace

TEST(MmeReference, SleepstudyUnstructuredGAtTheEstimates) {
  Json ref = mmetest::readJson(qortest::sharedPath("reference/covariance/ranef_sleepstudy_un.json"));
  const double s2 = ref["sigma2"].number;
  std::vector<double> th = ref["theta"].numbers();
  CovFixture fx;
  // theta is the lower triangular factor of G / s2 with rows (th0) and (th1, th2); the parameters
  // are G11, G21, G22. With s2 = 2 and theta = 1, 0.5, 2 they are 2, 1 and 8.5.
  NrvCovStruct* un = fx.add({3, 2}, {s2 * th[0] * th[0], s2 * th[0] * th[1], s2 * (th[1] * th[1] + th[2] * th[2])});
  un->order = NRV_UNBANDED;
  fx.publishStructures();
  fx.setupG(false);
  Loaded data = sleepstudy(s2);
  MmeFixture mf(fx, 2, data.subjects);
  NrvContext* c = mf.ctx();
  ASSERT_EQ(mf.likelihoodPass(), 0);
  // Compared before finalPass runs further passes over the same context; the 2 is the number of
  // fixed effects.
  EXPECT_LT(rel(mf.objective(true) + (c->nObsUsed - 2) * kLog2Pi, ref["neg2loglik"].number), 1e-8);
  auto minv = finalPass(mf);
  checkFixedEffects(mf, ref);
  const Json& term = ref["ranef"][0];
  for (int s = 0; s < mf.subjects(); ++s) {
    size_t level = 0;
    while (term["levels"][level].text != data.names[(size_t)s]) ++level;
    for (int i = 0; i < 2; ++i) {
      const double u = term["values"][level][(size_t)i].number;
      EXPECT_NEAR(c->randSolution[s * 2 + i], u, 1e-6 * (1 + std::fabs(u))) << data.names[(size_t)s];
      const double pv = term["postVar"][level][(size_t)i][(size_t)i].number;
      // The diagonal of the packed 2 x 2 sits at 0 and 2. M was built with the true residual
      // variance, so its inverse is the conditional variance without further scaling.
      EXPECT_LT(rel(minv[(size_t)s][(size_t)(i * (i + 1) / 2 + i)], pv), 1e-6);
      EXPECT_LT(rel(c->subjMStore[s * 2 + i], ref["pev_random_diag"][level * 2 + i].number), 1e-6);
    }
    // Index 1 of the packed triangle is the (1,0) covariance.
    EXPECT_LT(rel(minv[(size_t)s][1], term["postVar"][level][1][0].number), 1e-6);
  }
}

TEST(MmeReference, MachinesTwoVarianceComponentsAtTheEstimates) {
  Json ref = mmetest::readJson(qortest::sharedPath("reference/covariance/ranef_machines.json"));
  const double s2 = ref["sigma2"].number;
  std::vector<double> th = ref["theta"].numbers();
  // The same model runs with both storage forms of G, and both have to reproduce the same
  // reference.
  for (int diagonal = 0; diagonal < 2; ++diagonal) {
    SCOPED_TRACE(diagonal ? "diagonal G" : "packed G");
    CovFixture fx;
    // Here theta holds ratios of standard deviations, hence the squares: s2 = 4 and th[0] = 1.5
    // give a variance of 9.
    fx.add({1, 3}, {s2 * th[0] * th[0]});
    fx.add({1, 1}, {s2 * th[1] * th[1]});
    fx.publishStructures();
    fx.setupG(diagonal != 0);
    Loaded data = machines(s2);
    MmeFixture mf(fx, 3, data.subjects);
    NrvContext* c = mf.ctx();
    ASSERT_EQ(mf.likelihoodPass(), 0);
    EXPECT_LT(rel(mf.objective(true) + (c->nObsUsed - 3) * kLog2Pi, ref["neg2loglik"].number), 1e-8);
    auto minv = finalPass(mf);
    checkFixedEffects(mf, ref);
    std::map<std::string, size_t> zcol;
    for (size_t k = 0; k < ref["z_columns"].items.size(); ++k) zcol[ref["z_columns"][k]["name"].text] = k;
    // One map can serve both terms because the labels differ: "w:A" for a worker's machine, plain
    // "w" for the worker.
    std::map<std::string, double> ranef;
    for (const Json& term : ref["ranef"].items)
      for (size_t l = 0; l < term["levels"].items.size(); ++l) ranef[term["levels"][l].text] = term["values"][l][0].number;
    for (int s = 0; s < mf.subjects(); ++s) {
      const std::string& w = data.names[(size_t)s];
      // The names follow the order of this fixture's Z columns; the lookup by name translates to
      // the reference's own order.
      const std::string names[4] = {w + ":A", w + ":B", w + ":C", w};
      for (int i = 0; i < 4; ++i) {
        // at() throws on a missing name, where operator[] would insert a zero and compare against
        // it.
        const double u = ranef.at(names[i]);
        EXPECT_NEAR(c->randSolution[s * 4 + i], u, 1e-6 * (1 + std::fabs(u))) << names[i];
        const size_t k = zcol.at(names[i]);
        EXPECT_LT(rel(minv[(size_t)s][(size_t)(i * (i + 1) / 2 + i)], ref["s2_Minv_diag"][k].number), 1e-6);
        EXPECT_LT(rel(c->subjMStore[s * 4 + i], ref["pev_random_diag"][k].number), 1e-6) << names[i];
      }
    }
  }
}

}  // namespace norva_lik_mme_reference_test

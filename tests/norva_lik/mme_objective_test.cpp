// The objective of the mixed-model-equation form, nrvw then nrvl: against the
// dense log det V + log det X'V^-1X + r'V^-1r (REML and ML, profiled and
// not), and the profiled criterion of an independent package at fixed
// covariance parameters.
#include <cmath>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "mme_fixture.h"
#include "pass_driver.h"
#include "qor_test.h"
#include "likelihood/nrv_likelihood.h"
#include "state/nrv_context.h"

namespace norva_lik_mme_objective_test {

using covtest::CovFixture;
using covtest::Dense;
using mmetest::MmeFixture;
using mmetest::Subject;

namespace {

// The 1 in the denominator makes this an absolute error near zero and a relative one for large
// values: want = 0 gives |got| itself, while want = 999 and a difference of 1e-6 give 1e-9.
double rel(double got, double want) { return std::fabs(got - want) / (1.0 + std::fabs(want)); }

// theta with room for the residual variance behind the covariance parameters.
struct Objective {
  // The context's theta pointer is redirected into the vector owned here, so an Objective has to
  // stay alive for as long as the context reads theta, and a copy would leave the context on the
  // first object's storage.
  MmeFixture& mf;
  std::vector<double> theta;
  explicit Objective(MmeFixture& m) : mf(m) {
    NrvContext* c = mf.ctx();
    theta.assign(c->theta, c->theta + c->nCovParms);
    // The extra element goes in before data() is taken, because push_back may move the storage.
    // nCovParms keeps its value, so the 1.0 lies just behind the covariance parameters.
    theta.push_back(1.0);
    c->theta = theta.data();
  }
  int32_t evaluate() {
    // The callback loads subject s into the fixture's context whenever the driver asks for it; the
    // driver's own context argument is not needed, since it is the same context.
    return liktest::evaluateObjective(mf.ctx(), [this](NrvContext*, int32_t s) { mf.load(s); });
  }
};

// -2 log likelihood without the constant with the residual variance
// profiled out of V = sigma2 V0, densely.
double profiledReference(MmeFixture& mf, bool reml) {
  // V is block diagonal by subject, so its log determinant is the sum of the subjects' log
  // determinants.
  double ldv = 0;
  for (int s = 0; s < mf.subjects(); ++s) {
    double ld = 0;
    covtest::inverse(mf.V(s), &ld);
    ldv += ld;
  }
  // A is bordered: rows and columns 0 to p-1 hold X'V^-1X, row and column p hold X'V^-1y, and
  // A[p][p] is y'V^-1y.
  Dense A = mf.refXVX();
  const int p = mf.p();
  Dense X(p, std::vector<double>(p));
  for (int i = 0; i < p; ++i)
    for (int j = 0; j < p; ++j) X[i][j] = A[i][j];
  double ldx = 0;
  Dense Xi = covtest::inverse(X, &ldx);
  // Generalized residual sum of squares without forming beta: y'V^-1y - b'(X'V^-1X)^-1 b with b =
  // X'V^-1y.
  double rss = A[p][p];
  for (int i = 0; i < p; ++i)
    for (int j = 0; j < p; ++j) rss -= A[p][i] * Xi[i][j] * A[j][p];
  const int n = mf.ctx()->nObsUsed, nstar = reml ? n - p : n;
  const double s2 = rss / nstar;
  // Putting s2 = rss / nstar back in turns the quadratic form rss / s2 into nstar. The
  // determinants give n log s2 + ldv, and under REML also ldx - p log s2, so the factor of log s2
  // is n - p there and n for ML.
  return nstar * std::log(s2) + ldv + nstar + (reml ? ldx : 0.0);
}

// Rows of a CSV file whose quoted fields may hold commas.
std::vector<std::vector<std::string>> readQuotedCsv(const std::string& path) {
  std::ifstream in(path);
  std::vector<std::vector<std::string>> rows;
  std::string line;
  while (std::getline(in, line)) {
    // A row starts with one empty field so that row.back() is valid from the first character; a
    // blank line therefore yields one empty string, not an empty row.
    std::vector<std::string> row(1);
    bool quoted = false;
    for (char ch : line) {
      // Quote marks toggle the state and are dropped: the line "a,b",c gives the two fields a,b
      // and c. The state starts anew with the line, so a quoted field cannot span lines.
      if (ch == '"') quoted = !quoted;
      else if (ch == ',' && !quoted) row.emplace_back();
      else if (ch != '\r') row.back() += ch;
    }
    rows.push_back(row);
  }
  return rows;
}

}  // namespace

TEST(MmeObjective, ThroughNrvlEqualsTheDenseObjective) {
  struct Case {
    const char* name;
    bool diagonal;
    int shape;  // 0 VC x 2, 1 UN(2), 2 CS
  };
  // CS has three random-effect columns: more than the fixed effects, so the
  // response row of xpxV has the index of a pivot of M.
  const Case cases[] = {{"VC diagonal", true, 0}, {"UN(2)", false, 1}, {"CS", false, 2}};
  for (const Case& k : cases)
    for (int reml = 1; reml >= 0; --reml)
      for (int profiled = 0; profiled < 2; ++profiled) {
        SCOPED_TRACE(std::string(k.name) + (reml ? " REML" : " ML") + (profiled ? " profiled" : ""));
        // A fresh fixture for each combination keeps sweep marks and sums of one evaluation out of
        // the next.
        CovFixture fx;
        if (k.shape == 0) {
          fx.add({1, 1}, {1.3});
          fx.add({1, 1}, {0.4});
        } else if (k.shape == 1) {
          NrvCovStruct* un = fx.add({3, 2}, {2.0, -0.7, 1.5});
          un->order = NRV_UNBANDED;
        } else {
          fx.add({2, 3, 1, 1}, {1.2, 0.4});
        }
        // The structures are published and G is set up before the subjects are made, because
        // makeSubjects takes the number of Z columns from the context.
        fx.publishStructures();
        fx.setupG(k.diagonal);
        MmeFixture mf(fx, 2, mmetest::makeSubjects(5, 5, 2, fx.ctx()->nColsZ, 71));
        NrvContext* c = mf.ctx();
        // The method and the REML term are set as a pair: 0 with 1 for REML, 1 with 0 for ML.
        c->estMethod = reml ? 0 : 1;
        c->remlTerm = reml;
        c->residualMethod = profiled ? 2 : 0;
        Objective ob(mf);
        ASSERT_EQ(ob.evaluate(), 0);
        const double want = profiled ? profiledReference(mf, reml != 0) : mf.refObjective(reml != 0);
        EXPECT_LT(rel(c->objective, want), 1e-9) << c->objective << " " << want;
      }
}

TEST(MmeObjective, SweepMarksLeftByAnEarlierSolveDoNotChangeTheObjective) {
  // The MIVQUE0 solve sweeps its equations with the same status string and
  // leaves '1' marks beyond the fixed-effect pivots; the response column of
  // the next evaluation must still count as unswept.
  CovFixture fx;
  fx.add({1, 1}, {1.3});
  fx.add({1, 1}, {0.4});
  fx.publishStructures();
  fx.setupG(true);
  MmeFixture mf(fx, 2, mmetest::makeSubjects(5, 5, 2, fx.ctx()->nColsZ, 71));
  NrvContext* c = mf.ctx();
  c->estMethod = 0;
  c->remlTerm = 1;
  c->residualMethod = 2;
  Objective ob(mf);
  // The bound is inclusive on purpose: with p = 2 the marks go to indices 0, 1 and 2, and index 2
  // is the response column.
  for (int i = 0; i <= mf.p(); ++i) c->sweepStatus[i] = '1';
  ASSERT_EQ(ob.evaluate(), 0);
  const double want = profiledReference(mf, true);
  EXPECT_LT(rel(c->objective, want), 1e-9) << c->objective << " " << want;
}

TEST(MmeObjective, ProfiledCriterionAtFixedParametersEqualsTheReference) {
  // Rows of the reference: the model, the method and the point; G/sigma2
  // from `our_ratios`, R = I.
  auto rows = readQuotedCsv(qortest::sharedPath("reference/covariance/lme4_theta.csv"));
  auto header = rows[0];
  auto col = [&](const std::string& name) {
    for (size_t k = 0; k < header.size(); ++k)
      if (header[k] == name) return k;
    return (size_t)0;
  };
  const size_t kCase = col("case"), kMethod = col("method"), kRatios = col("our_ratios"), kWant = col("neg2loglik");
  // The value is what follows the first '=' after the key, so a key may be just the beginning of a
  // label; stod stops at the first character that is not part of the number.
  auto valueOf = [](const std::string& s, const std::string& key) {
    const size_t at = s.find(key);
    return std::stod(s.substr(s.find('=', at) + 1));
  };
  auto csv = [](const char* file) { return qortest::readCsvRows(qortest::sharedPath(std::string("data/") + file)); };
  int checked = 0;
  for (size_t r = 1; r < rows.size(); ++r) {
    const std::string& name = rows[r][kCase];
    if (name != "sleepstudy_un" && name != "sleepstudy_vc" && name != "machines" && name != "penicillin") continue;
    const bool reml = rows[r][kMethod] == "REML";
    const std::string& ratios = rows[r][kRatios];
    SCOPED_TRACE(name + " " + rows[r][kMethod] + " " + ratios);
    CovFixture fx;
    std::vector<Subject> subjects;
    int p = 2;
    if (name == "sleepstudy_un" || name == "sleepstudy_vc") {
      if (name == "sleepstudy_un") {
        NrvCovStruct* un = fx.add({3, 2}, {valueOf(ratios, "UN(1,1)"), valueOf(ratios, "UN(2,1)"), valueOf(ratios, "UN(2,2)")});
        un->order = NRV_UNBANDED;
      } else {
        fx.add({1, 1}, {valueOf(ratios, "ratio[Subject.(Intercept)]")});
        fx.add({1, 1}, {valueOf(ratios, "ratio[Subject.Days]")});
      }
      std::map<std::string, size_t> at;
      for (const auto& d : csv("sleepstudy.csv")) {
        if (d[0] == "Reaction") continue;
        // Subjects are numbered by first appearance, so the rows of one subject need not be
        // adjacent in the file.
        if (!at.count(d[2])) {
          at[d[2]] = subjects.size();
          subjects.emplace_back();
        }
        // The reference is taken after emplace_back, which may move the elements and would
        // invalidate an earlier one.
        Subject& sb = subjects[at[d[2]]];
        const double days = std::stod(d[1]);
        sb.X.insert(sb.X.end(), {1.0, days});
        sb.Z.insert(sb.Z.end(), {1.0, days});
        sb.y.push_back(std::stod(d[0]));
        // Unit residual variance matches parameters given as ratios to sigma2; the profiled
        // objective supplies sigma2 itself.
        sb.r.push_back(1.0);
        ++sb.n;
      }
    } else if (name == "machines") {
      p = 3;
      // The structures are added in the order of the Z columns: three machine columns sharing one
      // ratio, then the worker intercept. The character after "Worker" tells the two keys apart.
      fx.add({1, 3}, {valueOf(ratios, "ratio[Worker:Machine")});
      fx.add({1, 1}, {valueOf(ratios, "ratio[Worker.")});
      std::map<std::string, size_t> at;
      for (const auto& d : csv("machines.csv")) {
        if (d[0] == "Worker") continue;
        if (!at.count(d[0])) {
          at[d[0]] = subjects.size();
          subjects.emplace_back();
        }
        Subject& sb = subjects[at[d[0]]];
        // Machine B gives m = 1, the X row 1, 1, 0 and the Z row 0, 1, 0, 1; machine A is the
        // baseline of X.
        const int m = d[1][0] - 'A';
        sb.X.insert(sb.X.end(), {1.0, m == 1 ? 1.0 : 0.0, m == 2 ? 1.0 : 0.0});
        sb.Z.insert(sb.Z.end(), {m == 0 ? 1.0 : 0.0, m == 1 ? 1.0 : 0.0, m == 2 ? 1.0 : 0.0, 1.0});
        sb.y.push_back(std::stod(d[2]));
        sb.r.push_back(1.0);
        ++sb.n;
      }
    } else {
      p = 1;
      auto data = csv("penicillin.csv");
      std::map<std::string, int> plate, sample;
      for (size_t k = 1; k < data.size(); ++k) {
        plate.emplace(data[k][1], 0);
        sample.emplace(data[k][2], 0);
      }
      // One counter runs through both maps, which puts the sample columns behind the plate
      // columns: 3 plates and 2 samples would get 0-2 and 3-4, leaving j = 5 as the width of Z.
      int j = 0;
      for (auto& e : plate) e.second = j++;
      for (auto& e : sample) e.second = j++;
      NrvCovStruct* a = fx.add({1, 1}, {valueOf(ratios, "ratio[plate")});
      fx.setSubjectBlocks(a, (int)plate.size());
      NrvCovStruct* b = fx.add({1, 1}, {valueOf(ratios, "ratio[sample")});
      fx.setSubjectBlocks(b, (int)sample.size());
      // Plates and samples are crossed, so the observations do not split into independent groups
      // and form a single subject.
      subjects.emplace_back();
      Subject& sb = subjects[0];
      for (size_t k = 1; k < data.size(); ++k) {
        sb.X.push_back(1.0);
        for (int i = 0; i < j; ++i) sb.Z.push_back(i == plate[data[k][1]] || i == sample[data[k][2]] ? 1.0 : 0.0);
        sb.y.push_back(std::stod(data[k][0]));
        sb.r.push_back(1.0);
        ++sb.n;
      }
    }
    fx.publishStructures();
    fx.setupG(name != "sleepstudy_un");
    MmeFixture mf(fx, p, subjects);
    NrvContext* c = mf.ctx();
    c->estMethod = reml ? 0 : 1;
    c->remlTerm = reml;
    c->residualMethod = 2;
    Objective ob(mf);
    ASSERT_EQ(ob.evaluate(), 0);
    // The objective omits the constant nstar log(2 pi) that the reference includes, so it is added
    // back before comparing.
    EXPECT_LT(rel(c->objective + c->nstar * std::log(2 * M_PI), std::stod(rows[r][kWant])), 1e-8);
    ++checked;
  }
  // Rows of other models are skipped, so without this count a reference file with no matching rows
  // would pass.
  EXPECT_GE(checked, 10);
}

}  // namespace norva_lik_mme_objective_test

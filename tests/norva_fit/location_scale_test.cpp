// Fits under a change of location and scale of the response and of a
// covariate: y' = a + b y moves the intercept to a + b (intercept), scales
// the slope and its standard error by b, the variances by b^2 and
// -2 Res Log Likelihood by 2 (n - p) log|b|; x' = c + d x divides the slope
// and its standard error by d, moves the intercept by -slope c / d, turns an
// unstructured G of (intercept, x) into T G T' with T = [1 -c/d; 0 1/d] and
// adds 2 log|d| to -2 Res Log Likelihood. Every fit must reach the same
// optimum, to 1e-8 relative in the covariance parameters.
//
// The response is sleepstudy's, rounded to sixty-fourths, so that every
// offset tried here is exact in the data file and what is left to compare is
// the fit's own arithmetic.
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "driver/nrv_driver.h"
#include "output/document.h"
#include "qor_test.h"

namespace norva_fit_location_scale_test {

namespace {

using qor::host::OutputTable;

struct Obs {
  double y, x;
  std::string subject;
};

std::vector<Obs> Sleepstudy() {
  std::vector<Obs> out;
  std::ifstream in(qortest::sharedPath("data/sleepstudy.csv"));
  std::string line;
  std::getline(in, line);
  while (std::getline(in, line)) {
    std::stringstream ss(line);
    std::string y, x, s;
    std::getline(ss, y, ',');
    std::getline(ss, x, ',');
    std::getline(ss, s, ',');
    out.push_back({std::round(std::stod(y) * 64) / 64, std::stod(x), s});
  }
  return out;
}

// Writes the transformed data with every digit a double needs.
std::string Transformed(double a, double b, double c, double d) {
  static int serial = 0;
  // Named by the test as well: CTest runs each test as a process of its own.
  const std::string path = ::testing::TempDir() + "location_scale_" +
                           ::testing::UnitTest::GetInstance()->current_test_info()->name() + "_" +
                           std::to_string(getpid()) + "_" + std::to_string(serial++) + ".csv";
  std::FILE* f = std::fopen(path.c_str(), "w");
  std::fprintf(f, "Reaction,Days,Subject\n");
  for (const Obs& o : Sleepstudy()) std::fprintf(f, "%.17g,%.17g,%s\n", a + b * o.y, c + d * o.x, o.subject.c_str());
  std::fclose(f);
  return path;
}

struct Fit {
  int64_t rc = -1;
  std::vector<double> cov, beta, stdErr;
  double neg2 = NAN;
  bool converged = false;
};

std::vector<double> Column(const OutputTable* t, const char* name) {
  std::vector<double> v;
  const int c = t ? t->columnIndex(name) : -1;
  if (c >= 0)
    for (const auto& row : t->rows) v.push_back(row[c].number);
  return v;
}

Fit FitOf(const std::string& data, const std::string& statements,
          const char* model = "model Reaction = Days / solution;") {
  qortest::clearLog();
  qor::host::currentDocument().clear();
  const std::string step = "NORVA DATA='" + data + "'; class Subject; " + model + " " + statements;
  Fit f;
  f.rc = qortest::session().runStep("NORVA", [] { nrvmain(nullptr); }, step, 1);
  const qor::host::Document& doc = qor::host::currentDocument();
  f.cov = Column(doc.findTable("CovParms"), "Estimate");
  f.beta = Column(doc.findTable("SolutionF"), "Estimate");
  f.stdErr = Column(doc.findTable("SolutionF"), "StdErr");
  const OutputTable* stats = doc.findTable("FitStatistics");
  const std::vector<double> values = Column(stats, "Value");
  if (!values.empty()) f.neg2 = values[0];
  const std::vector<double> status = Column(doc.findTable("ConvergenceStatus"), "Status");
  f.converged = status.size() == 1 && status[0] == 0;
  return f;
}

struct Model {
  const char* label;
  const char* statements;
  bool unstructured;  // G of (intercept, Days): transformed by T under x' = c + d x
  bool correlation;   // the first parameter is a correlation: scale-free
};

const Model kModels[] = {
    {"random intercept", "random intercept / subject=Subject;", false, false},
    {"random intercept and slope, UN", "random intercept Days / subject=Subject type=un;", true, false},
    {"REPEATED AR(1)", "repeated / subject=Subject type=ar(1);", false, true},
};

// The covariance parameters the algebra gives for the transformed fit.
std::vector<double> ExpectedCov(const Model& m, const std::vector<double>& base, double b, double c, double d) {
  std::vector<double> e = base;
  if (m.unstructured) {
    const double k = c / d, g11 = base[0], g21 = base[1], g22 = base[2];
    e[0] = g11 - 2 * k * g21 + k * k * g22;
    e[1] = (g21 - k * g22) / d;
    e[2] = g22 / (d * d);
  }
  for (size_t i = m.correlation ? 1 : 0; i < e.size(); i++) e[i] *= b * b;
  return e;
}

void ExpectSameOptimum(const Model& m, const Fit& base, double a, double b, double c, double d, double covTol) {
  const Fit f = FitOf(Transformed(a, b, c, d), m.statements);
  ASSERT_EQ(f.rc, 0) << "the transformed fit ends cleanly";
  EXPECT_TRUE(f.converged);
  const std::vector<double> want = ExpectedCov(m, base.cov, b, c, d);
  ASSERT_EQ(f.cov.size(), want.size());
  for (size_t i = 0; i < want.size(); i++)
    EXPECT_NEAR(f.cov[i], want[i], covTol * std::fabs(want[i])) << "covariance parameter " << i;
  ASSERT_EQ(f.beta.size(), 2u);
  const double slope = b * base.beta[1] / d;
  const double intercept = a + b * base.beta[0] - slope * c;
  EXPECT_NEAR(f.beta[1], slope, 1e-8 * std::fabs(slope));
  ASSERT_EQ(f.stdErr.size(), 2u);
  const double slopeError = std::fabs(b / d) * base.stdErr[1];
  EXPECT_NEAR(f.stdErr[1], slopeError, 1e-7 * slopeError) << "the slope's standard error";
  // The intercept to the rounding of the offset it carries.
  EXPECT_NEAR(f.beta[0], intercept, 1e-8 * (std::fabs(b * base.beta[0]) + std::fabs(slope * c)) + 4e-16 * std::fabs(a));
  const double n = 180, p = 2;
  const double neg2 = base.neg2 + 2 * (n - p) * std::log(std::fabs(b)) + 2 * std::log(std::fabs(d));
  EXPECT_NEAR(f.neg2, neg2, 1e-9 * std::fabs(base.neg2) + 1e-9 * std::fabs(neg2));
}

// Every model over the plain data, then over each offset and each scale of
// the response; with moreForms, over both at once and a moved and stretched
// covariate too.
void ExpectEveryModelCarries(const std::vector<double>& offsets, const std::vector<double>& scales, bool moreForms) {
  const std::string plain = Transformed(0, 1, 0, 1);
  for (const Model& m : kModels) {
    SCOPED_TRACE(m.label);
    const Fit base = FitOf(plain, m.statements);
    ASSERT_EQ(base.rc, 0);
    ASSERT_TRUE(base.converged);
    for (double a : offsets) {
      SCOPED_TRACE("offset " + std::to_string(a));
      ExpectSameOptimum(m, base, a, 1, 0, 1, 1e-8);
    }
    for (double b : scales) {
      SCOPED_TRACE("scale " + std::to_string(b));
      ExpectSameOptimum(m, base, 0, b, 0, 1, 1e-8);
    }
    if (!moreForms) continue;
    ExpectSameOptimum(m, base, 500, 2.5, 0, 1, 1e-8);
    SCOPED_TRACE("covariate 3 + 0.5 Days");
    ExpectSameOptimum(m, base, 0, 1, 3, 0.5, 1e-8);
  }
}

TEST(LocationScale, ResponseAndCovariateMoveTheEstimatesAsTheAlgebraSays) {
  ExpectEveryModelCarries({1e3, -1e4}, {1e-3, -0.25, 1e3, 1e6, 1e12}, true);
}

// The digits the raw response's crossproducts lose, round(log10(mean^2 /
// variance)) at most 16, from a two-pass mean and variance in long double.
int DigitsLost(double a) {
  long double sum = 0, squares = 0;
  const std::vector<Obs> obs = Sleepstudy();
  for (const Obs& o : obs) sum += (long double)(a + o.y);
  const long double mean = sum / obs.size();
  for (const Obs& o : obs) squares += ((long double)(a + o.y) - mean) * ((long double)(a + o.y) - mean);
  const double ratio = (double)(mean * mean / (squares / obs.size()));
  return std::min(16, (int)std::lround(std::log10(ratio)));
}

// With the intercept in the design the fit sees the response less its first
// value, and no offset costs it digits. Where the response stays as read (a
// NOINT design whose CLASS columns sum to the constant, a listing of the
// response's crossproducts), an offset large enough to cost the fit more
// than 1e-8 of its digits is a warning (code 4), whatever the fit then
// reports; a design that does not span the constant is not.
TEST(LocationScale, AnOffsetThatCostsTheFitItsDigitsIsAWarning) {
  struct Case {
    const char* model;
    const char* statements;
    double offset;
    bool warned;
  };
  const char* withDays = "model Reaction = Days / solution;";
  const Case cases[] = {
      {withDays, "random intercept / subject=Subject;", 1e12, false},
      {withDays, "repeated / subject=Subject type=ar(1);", 1e12, false},
      {"model Reaction = / solution;", "random Subject;", 1e9, false},
      {"model Reaction = Subject Days / noint solution;", "", 1e12, true},  // CLASS columns sum to the constant
      {"model Reaction = Days / solution covbi;", "random intercept / subject=Subject;", 1e12, true},  // lists X'V^-1y
      {"model Reaction = Days / noint solution;", "", 1e12, false},  // nothing to cancel against
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(std::string(k.model) + " " + k.statements + " offset " + std::to_string(k.offset));
    const Fit f = FitOf(Transformed(k.offset, 1, 0, 1), k.statements, k.model);
    const qor::host::LogEntry* m = qortest::findMessage(337, 1194);
    if (!k.warned) {
      EXPECT_EQ(m, nullptr);
      continue;
    }
    EXPECT_GE(f.rc, 4);
    ASSERT_NE(m, nullptr);
    EXPECT_EQ(m->kind, qor::host::LogEntry::Warning);
    EXPECT_EQ(m->args, (std::vector<std::string>{std::to_string(DigitsLost(k.offset))}));
  }
}

// Offsets where the crossproducts of the response as read lose from 5 (the
// REPEATED fit stopped short) to 16 digits (a wrong fit said as converged).
TEST(LocationScale, LargeOffsets) { ExpectEveryModelCarries({1e5, 1e7, 1e9, 1e12}, {}, false); }

// Scales where floors of a variance that were absolute (SINGRES=) took the
// residual variance for zero (the likelihood could not be evaluated), left
// the ratios of the covariance parameters unscaled, or gave an estimate a
// standard error of 0: the floors are relative to the response's variance.
TEST(LocationScale, SmallScales) { ExpectEveryModelCarries({}, {1e-12, 1e-6}, false); }

}  // namespace

}  // namespace norva_fit_location_scale_test

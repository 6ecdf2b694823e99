// RANDOM effects together with a REPEATED structure, through whole steps,
// read back from the document model and held to a dense computation of the
// same model written here: V = Z G Z' + R over all rows, its restricted or
// ordinary -2 log likelihood, central-difference derivatives of that
// criterion, the GLS solution and the EBLUPs G Z'V^-1(y - Xb).
#include <algorithm>
#include <cmath>
#include <fstream>
#include <map>
#include <functional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "driver/nrv_driver.h"
#include "fit_dense.h"
#include "output/document.h"
#include "qor_test.h"
#include "table_cell.h"

namespace norva_fit_random_repeated_test {

namespace {

using qor::host::OutputTable;
using namespace fitdense;

const double kLog2Pi = 1.8378770664093453;

enum class GType { VC, UN };
enum class RType { VC, CS, AR1 };

// A dense model with the parameters in CovParms order: G's (one variance per
// random column, or the packed lower unstructured block), then R's
// (CS: the covariance; AR(1): rho), then the residual variance.
struct DenseRR {
  Mat X;                      // full rank, any coding of the fixed effects
  std::vector<double> y;
  std::vector<std::string> subject;
  Mat Zs;                     // per row, the subject's random columns (n x d)
  std::vector<int> position;  // row's position within its subject (AR lags)
  std::vector<int> solutionRows;  // the SolutionF row of each column of X
  GType g = GType::VC;
  RType r = RType::VC;
  int d() const { return Zs.cols; }
  int nG() const { return g == GType::VC ? d() : d() * (d() + 1) / 2; }
  int nParms() const { return nG() + (r == RType::VC ? 0 : 1) + 1; }

  Mat G(const std::vector<double>& p) const {
    Mat G(d(), d());
    if (g == GType::VC) {
      for (int i = 0; i < d(); ++i) G(i, i) = p[i];
    } else {
      int k = 0;
      for (int i = 0; i < d(); ++i)
        for (int j = 0; j <= i; ++j, ++k) G(i, j) = G(j, i) = p[k];
    }
    return G;
  }
  // Element (i, j) of V for rows of one subject.
  double element(const std::vector<double>& p, const Mat& Gm, int i, int j) const {
    const double s2 = p.back(), extra = r == RType::VC ? 0.0 : p[nG()];
    double v = 0;
    for (int a = 0; a < d(); ++a)
      for (int b = 0; b < d(); ++b) v += Zs(i, a) * Gm(a, b) * Zs(j, b);
    if (r == RType::VC) return v + (i == j ? s2 : 0.0);
    if (r == RType::CS) return v + extra + (i == j ? s2 : 0.0);
    return v + s2 * std::pow(extra, std::abs(position[i] - position[j]));
  }
  // The rows of each subject: V is block diagonal by subject, and the
  // criterion is summed block by block.
  std::vector<std::vector<int>> blocks() const {
    std::map<std::string, int> at;
    std::vector<std::vector<int>> out;
    for (int i = 0; i < (int)y.size(); ++i) {
      auto it = at.find(subject[i]);
      if (it == at.end()) {
        at[subject[i]] = (int)out.size();
        out.push_back({i});
      } else {
        out[it->second].push_back(i);
      }
    }
    return out;
  }
  struct Sums {
    double logDetV = 0, yViy = 0;
    Mat XtViX, Vi;
    std::vector<double> XtViy;
  };
  // Sum over the subjects of log|V_s|, X_s'V_s^-1 X_s, X_s'V_s^-1 y_s and
  // y_s'V_s^-1 y_s; with `full` also V^-1 over all rows.
  Sums sums(const std::vector<double>& p, bool full) const {
    const int k = X.cols, n = (int)y.size();
    Sums S;
    S.XtViX = Mat(k, k);
    S.XtViy.assign(k, 0.0);
    if (full) S.Vi = Mat(n, n);
    const Mat Gm = G(p);
    for (const std::vector<int>& rows : blocks()) {
      const int m = (int)rows.size();
      Mat Vb(m, m);
      for (int a = 0; a < m; ++a)
        for (int b = 0; b < m; ++b) Vb(a, b) = element(p, Gm, rows[a], rows[b]);
      S.logDetV += logDetSpd(Vb);
      const Mat Vbi = inverse(Vb);
      for (int a = 0; a < m; ++a)
        for (int b = 0; b < m; ++b) {
          const double w = Vbi(a, b);
          const int i = rows[a], j = rows[b];
          if (full) S.Vi(i, j) = w;
          S.yViy += y[i] * w * y[j];
          for (int c = 0; c < k; ++c) {
            S.XtViy[c] += X(i, c) * w * y[j];
            for (int e = 0; e < k; ++e) S.XtViX(c, e) += X(i, c) * w * X(j, e);
          }
        }
    }
    return S;
  }
  // The GLS estimate, its covariance and V^-1 at p.
  void gls(const std::vector<double>& p, std::vector<double>* b, Mat* covb, Mat* Vi) const {
    Sums S = sums(p, true);
    *Vi = S.Vi;
    *covb = inverse(S.XtViX);
    b->assign(X.cols, 0.0);
    for (int i = 0; i < X.cols; ++i)
      for (int j = 0; j < X.cols; ++j) (*b)[i] += (*covb)(i, j) * S.XtViy[j];
  }
  // -2 log likelihood with its 2 pi constant, restricted or ordinary.
  double criterion(const std::vector<double>& p, bool reml) const {
    Sums S = sums(p, false);
    if (std::isnan(S.logDetV)) return NAN;
    const Mat covb = inverse(S.XtViX);
    double bXtViy = 0;
    for (int i = 0; i < X.cols; ++i)
      for (int j = 0; j < X.cols; ++j) bXtViy += S.XtViy[i] * covb(i, j) * S.XtViy[j];
    const int n = X.rows, k = X.cols;
    double f = S.logDetV + S.yViy - bXtViy + (reml ? (n - k) : n) * kLog2Pi;
    if (reml) f += logDetSpd(S.XtViX);
    return f;
  }
};

DenseRR Orthodont(GType g, RType r, bool slope) {
  Table t = readTable("orthodont.csv");
  DenseRR m;
  std::vector<double> age = t.num("age");
  m.X = Mat(t.rows, 4);
  m.Zs = Mat(t.rows, slope ? 2 : 1);
  for (int i = 0; i < t.rows; ++i) {
    // The coding of the SolutionF rows: Male is the reference level.
    const double female = t.text.at("Sex")[i] == "Female" ? 1.0 : 0.0;
    m.X(i, 0) = 1;
    m.X(i, 1) = age[i];
    m.X(i, 2) = female;
    m.X(i, 3) = age[i] * female;
    m.Zs(i, 0) = 1;
    if (slope) m.Zs(i, 1) = age[i];
    m.position.push_back((int)std::lround((age[i] - 8) / 2));
  }
  m.y = t.num("distance");
  m.subject = t.text.at("Subject");
  m.solutionRows = {0, 1, 2, 4};
  m.g = g;
  m.r = r;
  return m;
}

DenseRR Sleepstudy(RType r) {
  Table t = readTable("sleepstudy.csv");
  DenseRR m;
  std::vector<double> days = t.num("Days");
  m.X = Mat(t.rows, 2);
  m.Zs = Mat(t.rows, 2);
  for (int i = 0; i < t.rows; ++i) {
    m.X(i, 0) = m.Zs(i, 0) = 1;
    m.X(i, 1) = m.Zs(i, 1) = days[i];
    m.position.push_back((int)std::lround(days[i]));
  }
  m.y = t.num("Reaction");
  m.subject = t.text.at("Subject");
  m.solutionRows = {0, 1};
  m.g = GType::UN;
  m.r = r;
  return m;
}

// dyestuff's random Batch as a random intercept per Batch: the same V.
DenseRR Dyestuff() {
  Table t = readTable("dyestuff.csv");
  DenseRR m;
  m.X = ones(t.rows);
  m.Zs = ones(t.rows);
  m.position.assign(t.rows, 0);
  m.y = t.num("Yield");
  m.subject = t.text.at("Batch");
  m.solutionRows = {0};
  return m;
}

// random Batch with AR(1) within each Batch: the RANDOM effect has no
// SUBJECT=, so the whole data set is one subject of the equations.
DenseRR DyestuffAr1() {
  DenseRR m = Dyestuff();
  m.r = RType::AR1;
  for (size_t i = 1; i < m.subject.size(); ++i)
    m.position[i] = m.subject[i] == m.subject[i - 1] ? m.position[i - 1] + 1 : 0;
  return m;
}

using fitdense::Cell;

std::vector<double> Column(const OutputTable* t, const std::string& column) {
  std::vector<double> v;
  if (!t) return v;
  for (size_t i = 0; i < t->rows.size(); ++i) v.push_back(Cell(*t, i, column));
  return v;
}

double FitStatistic(const qor::host::Document& doc, const std::string& prefix) {
  const OutputTable* fs = doc.findTable("FitStatistics");
  if (!fs) return NAN;
  int d = fs->columnIndex("Descr");
  for (const auto& row : fs->rows)
    if (row[d].text.rfind(prefix, 0) == 0) return row[fs->columnIndex("Value")].number;
  return NAN;
}

int64_t RunStep(const std::string& set, const std::string& options, const std::string& statements) {
  qortest::clearLog();
  qor::host::currentDocument().clear();
  const std::string step =
      "NORVA DATA='" + qortest::sharedPath("data/" + set + ".csv") + "' " + options + "; " + statements;
  return qortest::session().runStep("NORVA", [] { nrvmain(nullptr); }, step, 1);
}

struct Case {
  const char* name;
  const char* set;
  const char* statements;
  DenseRR (*dense)();
  const char* randomOnly;  // the same statements without REPEATED
};

DenseRR OrthodontAr1() { return Orthodont(GType::VC, RType::AR1, false); }
DenseRR OrthodontUnPlain() { return Orthodont(GType::UN, RType::VC, true); }
DenseRR SleepstudyAr1() { return Sleepstudy(RType::AR1); }

const char* const kOrthodontAr1 =
    "class Subject Sex; model distance = age Sex age*Sex / solution; "
    "random intercept / subject=Subject; repeated / subject=Subject type=ar(1);";
const char* const kOrthodontRandom =
    "class Subject Sex; model distance = age Sex age*Sex / solution; random intercept / subject=Subject;";
const char* const kOrthodontUnRandom =
    "class Subject Sex; model distance = age Sex age*Sex / solution; "
    "random intercept age / subject=Subject type=un;";
const char* const kOrthodontUnPlain =
    "class Subject Sex; model distance = age Sex age*Sex / solution; "
    "random intercept age / subject=Subject type=un; repeated / subject=Subject;";

const Case kCases[] = {
    {"orthodont, random intercept, AR(1)", "orthodont", kOrthodontAr1, OrthodontAr1, kOrthodontRandom},
    {"orthodont, UN(2), plain residual", "orthodont", kOrthodontUnPlain, OrthodontUnPlain, kOrthodontUnRandom},
    {"sleepstudy, UN(2), AR(1)", "sleepstudy",
     "class Subject; model Reaction = Days / solution; random intercept Days / subject=Subject type=un; "
     "repeated / subject=Subject type=ar(1);",
     SleepstudyAr1,
     "class Subject; model Reaction = Days / solution; random intercept Days / subject=Subject type=un;"},
    {"dyestuff, random Batch, AR(1) within Batch", "dyestuff",
     "class Batch; model Yield = / solution; random Batch; repeated / subject=Batch type=ar(1);", DyestuffAr1,
     "class Batch; model Yield = / solution; random Batch;"},
};

// A variance held at its lower bound of 0 is not free: the criterion may
// still fall beyond it.
std::vector<int> FreeParameters(const DenseRR& m, const std::vector<double>& p) {
  std::vector<int> free;
  for (int k = 0; k < (int)p.size(); ++k) {
    bool variance = k == (int)p.size() - 1;
    if (k < m.nG()) {
      if (m.g == GType::VC) {
        variance = true;
      } else {
        int r = 0;
        while ((r + 1) * (r + 2) / 2 <= k) ++r;
        variance = k == r * (r + 3) / 2;
      }
    }
    if (!(variance && p[k] == 0.0)) free.push_back(k);
  }
  return free;
}


}  // namespace

// Each case, REML and ML: the -2 log likelihood at the step's estimates is
// the dense one, the estimates sit at the dense criterion's optimum (its
// Newton decrement g'H^-1 g vanishes), and the fixed effects are the GLS
// estimates with their standard errors at those estimates. Their containment
// df depend on the RANDOM effects alone: those of the fit without REPEATED.
TEST(RandomRepeated, FitsAtTheOptimumOfTheDenseCriterion) {
  for (const Case& k : kCases)
    for (bool reml : {true, false}) {
      SCOPED_TRACE(std::string(k.name) + (reml ? ", REML" : ", ML"));
      ASSERT_EQ(RunStep(k.set, reml ? "" : "method=ml", k.statements), 0);
      const qor::host::Document& doc = qor::host::currentDocument();
      const OutputTable* status = doc.findTable("ConvergenceStatus");
      ASSERT_NE(status, nullptr);
      EXPECT_EQ(status->rows[0][status->columnIndex("Status")].integer, 0);
      const std::vector<double> p = Column(doc.findTable("CovParms"), "Estimate");
      const DenseRR m = k.dense();
      ASSERT_EQ((int)p.size(), m.nParms());

      const double f = m.criterion(p, reml);
      EXPECT_NEAR(FitStatistic(doc, "-2 "), f, 1e-8 * std::fabs(f));

      const std::vector<int> free = FreeParameters(m, p);
      std::vector<double> x;
      for (int i : free) x.push_back(p[i]);
      auto fr = restrictedCriterion(m, p, free, reml);
      const std::vector<double> g = centralGradient(fr, x);
      const Mat Hi = inverse(centralHessian(fr, x));
      double decrement = 0;
      for (size_t i = 0; i < x.size(); ++i)
        for (size_t j = 0; j < x.size(); ++j) decrement += g[i] * Hi((int)i, (int)j) * g[j];
      // The fit stops once the decrement is below 1e-8 of the criterion.
      EXPECT_LT(std::fabs(decrement), 1e-7 * std::fabs(f));

      std::vector<double> b;
      Mat covb, Vi;
      m.gls(p, &b, &covb, &Vi);
      const OutputTable* sf = doc.findTable("SolutionF");
      ASSERT_NE(sf, nullptr);
      for (size_t j = 0; j < b.size(); ++j) {
        const size_t row = (size_t)m.solutionRows[j];
        const double se = std::sqrt(covb((int)j, (int)j));
        EXPECT_NEAR(Cell(*sf, row, "Estimate"), b[j], 1e-7 * (std::fabs(b[j]) + se)) << j;
        EXPECT_NEAR(Cell(*sf, row, "StdErr"), se, 1e-7 * se) << j;
      }
      const std::vector<double> df = Column(sf, "DF");
      ASSERT_EQ(RunStep(k.set, reml ? "" : "method=ml", k.randomOnly), 0);
      const std::vector<double> want = Column(qor::host::currentDocument().findTable("SolutionF"), "DF");
      ASSERT_EQ(df.size(), want.size());
      for (size_t j = 0; j < df.size(); ++j)
        if (!std::isnan(want[j])) {
          EXPECT_EQ(df[j], want[j]) << j;
        }
    }
}


namespace {

std::string Text(const OutputTable* t, size_t row, const std::string& column) {
  const int c = t->columnIndex(column);
  if (c < 0 || row >= t->rows.size()) return "<none>";
  std::string s = t->rows[row][(size_t)c].text;
  while (!s.empty() && s.back() == ' ') s.pop_back();
  return s;
}

double ReferenceNeg2LogLik(const std::string& file) {
  std::ifstream in(qortest::sharedPath("reference/models/" + file));
  return nlohmann::json::parse(in)["neg2loglik"].get<double>();
}

struct Pair {
  const char* name;
  const char* set;
  const char* options;   // of the step with a REPEATED part
  const char* combined;  // RANDOM with REPEATED (written, or added by NOPROFILE)
  const char* randomOnly;
  const char* reference;  // a fit by an independent package, or null
};

}  // namespace

// A plain REPEATED residual within the RANDOM subjects is the model without
// REPEATED, and NOPROFILE (which adds that residual and takes its variance as
// a parameter) reaches the optimum of the profiled fit: the same -2 log
// likelihood and covariance parameters, REML and ML.
TEST(RandomRepeated, PlainResidualIsTheFitWithoutRepeated) {
  const Pair pairs[] = {
      {"orthodont, random intercept", "orthodont", "",
       "class Subject Sex; model distance = age Sex age*Sex; random intercept / subject=Subject; "
       "repeated / subject=Subject;",
       kOrthodontRandom, "orthodont_lme_ri.json"},
      {"orthodont, UN(2)", "orthodont", "", kOrthodontUnPlain, kOrthodontUnRandom, nullptr},
      {"dyestuff, NOPROFILE", "dyestuff", "noprofile", "class Batch; model Yield = ; random Batch;",
       "class Batch; model Yield = ; random Batch;", "dyestuff.json"},
      {"sleepstudy, UN(2), NOPROFILE", "sleepstudy", "noprofile",
       "class Subject; model Reaction = Days; random intercept Days / subject=Subject type=un;",
       "class Subject; model Reaction = Days; random intercept Days / subject=Subject type=un;",
       "sleepstudy_un.json"},
  };
  for (const Pair& k : pairs)
    for (bool reml : {true, false}) {
      SCOPED_TRACE(std::string(k.name) + (reml ? ", REML" : ", ML"));
      const std::string method = reml ? "" : " method=ml";
      ASSERT_EQ(RunStep(k.set, k.options + method, k.combined), 0);
      const qor::host::Document& doc = qor::host::currentDocument();
      const OutputTable* info = doc.findTable("ModelInfo");
      ASSERT_NE(info, nullptr);
      bool parameter = false;
      for (size_t i = 0; i < info->rows.size(); ++i)
        if (Text(info, i, "Descr") == "Residual Variance Method") parameter = Text(info, i, "Value") == "Parameter";
      // The plain REPEATED residual, written or added, is a parameter.
      EXPECT_TRUE(parameter);
      const double f = FitStatistic(doc, "-2 ");
      const std::vector<double> p = Column(doc.findTable("CovParms"), "Estimate");

      ASSERT_EQ(RunStep(k.set, method, k.randomOnly), 0);
      const qor::host::Document& alone = qor::host::currentDocument();
      EXPECT_NEAR(f, FitStatistic(alone, "-2 "), 1e-9 * std::fabs(f));
      const std::vector<double> want = Column(alone.findTable("CovParms"), "Estimate");
      ASSERT_EQ(p.size(), want.size());
      for (size_t i = 0; i < p.size(); ++i) EXPECT_NEAR(p[i], want[i], 1e-5 * std::fabs(want[i])) << i;
      if (reml && k.reference) {
        EXPECT_NEAR(f, ReferenceNeg2LogLik(k.reference), 1e-6);
      }
    }
}

// ASYCOV after RANDOM with AR(1): twice the inverse of the central-difference
// Hessian of the dense criterion at the step's estimates.
TEST(RandomRepeated, AsymptoticCovarianceIsTwiceTheInverseDenseHessian) {
  ASSERT_EQ(RunStep("orthodont", "asycov", kOrthodontAr1), 0);
  const qor::host::Document& doc = qor::host::currentDocument();
  const std::vector<double> p = Column(doc.findTable("CovParms"), "Estimate");
  const OutputTable* cov = doc.findTable("AsyCov");
  ASSERT_NE(cov, nullptr);
  ASSERT_EQ(cov->rows.size(), p.size());
  const DenseRR m = OrthodontAr1();
  const Mat A = scale(inverse(centralHessian([&](const std::vector<double>& x) { return m.criterion(x, true); }, p)), 2.0);
  for (size_t i = 0; i < p.size(); ++i)
    for (size_t j = 0; j < p.size(); ++j) {
      const double want = A((int)i, (int)j), s = std::sqrt(A((int)i, (int)i) * A((int)j, (int)j));
      EXPECT_NEAR(Cell(*cov, i, "CovP" + std::to_string(j + 1)), want, 1e-4 * s) << i << "," << j;
    }
}

// SolutionR after RANDOM with AR(1): the EBLUPs G Z'V^-1(y - Xb) and their
// prediction standard errors, the roots of G - G Z'P Z G, subject by subject.
TEST(RandomRepeated, RandomSolutionsAreTheDenseEblups) {
  const std::string statements =
      "class Subject Sex; model distance = age Sex age*Sex; random intercept age / subject=Subject type=un "
      "solution; repeated / subject=Subject type=ar(1);";
  ASSERT_EQ(RunStep("orthodont", "", statements), 0);
  const qor::host::Document& doc = qor::host::currentDocument();
  const std::vector<double> p = Column(doc.findTable("CovParms"), "Estimate");
  const OutputTable* sr = doc.findTable("SolutionR");
  ASSERT_NE(sr, nullptr);
  const DenseRR m = Orthodont(GType::UN, RType::AR1, true);
  ASSERT_EQ((int)p.size(), m.nParms());
  std::vector<double> b;
  Mat covb, Vi;
  m.gls(p, &b, &covb, &Vi);
  const int n = m.X.rows, d = m.d();
  std::vector<double> r(m.y);
  for (int i = 0; i < n; ++i)
    for (int j = 0; j < m.X.cols; ++j) r[i] -= m.X(i, j) * b[j];
  std::vector<double> w(n, 0.0);  // V^-1 r
  for (int i = 0; i < n; ++i)
    for (int j = 0; j < n; ++j) w[i] += Vi(i, j) * r[j];
  const Mat ViX = mul(Vi, m.X);
  const Mat P = add(Vi, mul(mul(ViX, covb), transpose(ViX)), -1.0);
  const Mat G = m.G(p);
  ASSERT_EQ(sr->rows.size(), (size_t)(27 * d));
  for (size_t row = 0; row < sr->rows.size(); row += d) {
    const std::string subject = Text(sr, row, "Subject");
    std::vector<int> rows;
    for (int i = 0; i < n; ++i)
      if (m.subject[i] == subject) rows.push_back(i);
    ASSERT_FALSE(rows.empty()) << subject;
    Mat ZtPZ(d, d);
    std::vector<double> ztw(d, 0.0);
    for (int i : rows)
      for (int a = 0; a < d; ++a) {
        ztw[a] += m.Zs(i, a) * w[i];
        for (int j : rows)
          for (int c = 0; c < d; ++c) ZtPZ(a, c) += m.Zs(i, a) * P(i, j) * m.Zs(j, c);
      }
    const Mat pev = add(G, mul(mul(G, ZtPZ), G), -1.0);
    for (int a = 0; a < d; ++a) {
      double u = 0;
      for (int c = 0; c < d; ++c) u += G(a, c) * ztw[c];
      EXPECT_EQ(Text(sr, row + a, "Effect"), a == 0 ? "Intercept" : "age");
      EXPECT_NEAR(Cell(*sr, row + a, "Estimate"), u, 1e-6 * (std::fabs(u) + 1e-3)) << subject << " " << a;
      const double se = std::sqrt(pev(a, a));
      EXPECT_NEAR(Cell(*sr, row + a, "StdErrPred"), se, 1e-6 * se) << subject << " " << a;
    }
  }
}

// Between-within df depend on the design alone: after RANDOM with AR(1) they
// are nlme's inner-outer df of the random-intercept fit.
TEST(RandomRepeated, BetweenWithinDfAreThoseOfTheDesign) {
  std::string statements = kOrthodontAr1;
  statements.replace(statements.find("/ solution"), 10, "/ ddfm=bw");
  ASSERT_EQ(RunStep("orthodont", "", statements), 0);
  const OutputTable* t3 = qor::host::currentDocument().findTable("Tests3");
  ASSERT_NE(t3, nullptr);
  std::ifstream in(qortest::sharedPath("reference/models/orthodont_lme_ri.json"));
  const nlohmann::json ref = nlohmann::json::parse(in);
  const std::pair<const char*, const char*> effects[] = {{"age", "age"}, {"Sex", "Sex"}, {"age*Sex", "age:Sex"}};
  ASSERT_EQ(t3->rows.size(), 3u);
  for (size_t i = 0; i < 3; ++i) {
    EXPECT_EQ(Text(t3, i, "Effect"), effects[i].first);
    double want = NAN;
    for (const auto& r : ref["tests_between_within"])
      if (r["effect"] == effects[i].second) want = r["dendf"].get<double>();
    EXPECT_EQ(Cell(*t3, i, "DenDF"), want) << effects[i].first;
  }
}

// NOPROFILE with AR(1): the structure carries its own variance ("Variance",
// before the correlation) in place of the profiled residual; the same optimum.
TEST(RandomRepeated, NoprofileAr1ReachesTheProfiledOptimum) {
  for (const char* method : {"", " method=ml"}) {
    SCOPED_TRACE(method);
    ASSERT_EQ(RunStep("orthodont", std::string("noprofile") + method, kOrthodontAr1), 0);
    const qor::host::Document& doc = qor::host::currentDocument();
    const OutputTable* parms = doc.findTable("CovParms");
    ASSERT_NE(parms, nullptr);
    ASSERT_EQ(parms->rows.size(), 3u);
    EXPECT_EQ(Text(parms, 1, "CovParm"), "Variance");
    const double f = FitStatistic(doc, "-2 ");
    const std::vector<double> p = Column(parms, "Estimate");
    ASSERT_EQ(RunStep("orthodont", method, kOrthodontAr1), 0);
    const std::vector<double> want = Column(qor::host::currentDocument().findTable("CovParms"), "Estimate");
    EXPECT_NEAR(f, FitStatistic(qor::host::currentDocument(), "-2 "), 1e-9 * std::fabs(f));
    // Both stop at the default criterion on a flat optimum: the correlation
    // agrees to about 2e-6 (its standard error is about 0.1).
    const int map[3] = {0, 2, 1};
    for (int i = 0; i < 3; ++i) EXPECT_NEAR(p[i], want[map[i]], 1e-5 * std::max(1.0, std::fabs(want[map[i]]))) << i;
  }
}

// RANDOM subjects that do not contain the REPEATED ones: the whole data set
// is one subject of the equations. A random Subject intercept with compound
// symmetry within Days is the crossed model random Subject Days.
TEST(RandomRepeated, CrossedSubjectsAreOneSubject) {
  for (const char* method : {"", "method=ml"}) {
    SCOPED_TRACE(method);
    ASSERT_EQ(RunStep("sleepstudy", method,
                      "class Subject Days; model Reaction = ; random intercept / subject=Subject; "
                      "repeated / subject=Days type=cs;"),
              0);
    const qor::host::Document& doc = qor::host::currentDocument();
    const OutputTable* dims = doc.findTable("Dimensions");
    ASSERT_NE(dims, nullptr);
    for (size_t i = 0; i < dims->rows.size(); ++i)
      if (Text(dims, i, "Descr") == "Subjects") {
        EXPECT_EQ(Cell(*dims, i, "Value"), 1.0);
      }
    const double f = FitStatistic(doc, "-2 ");
    const std::vector<double> p = Column(doc.findTable("CovParms"), "Estimate");
    ASSERT_EQ(RunStep("sleepstudy", method, "class Subject Days; model Reaction = ; random Subject Days;"), 0);
    EXPECT_NEAR(f, FitStatistic(qor::host::currentDocument(), "-2 "), 1e-9 * std::fabs(f));
    const std::vector<double> want = Column(qor::host::currentDocument().findTable("CovParms"), "Estimate");
    ASSERT_EQ(p.size(), want.size());
    for (size_t i = 0; i < p.size(); ++i) EXPECT_NEAR(p[i], want[i], 1e-5 * std::fabs(want[i])) << i;
  }
}

// ESTIMATE and the LS-mean difference after RANDOM with AR(1) read X'V^-1X:
// L b with its standard error sqrt(L C L') from the dense GLS covariance C.
TEST(RandomRepeated, EstimatesUseTheGlsCovariance) {
  std::string statements = kOrthodontAr1;
  statements += " estimate 'slope' age 1; lsmeans Sex / diff;";
  ASSERT_EQ(RunStep("orthodont", "", statements), 0);
  const qor::host::Document& doc = qor::host::currentDocument();
  const std::vector<double> p = Column(doc.findTable("CovParms"), "Estimate");
  const DenseRR m = OrthodontAr1();
  std::vector<double> b;
  Mat covb, Vi;
  m.gls(p, &b, &covb, &Vi);
  // Columns: Intercept, age, Female, age x Female. The slope averages the
  // two levels; the difference Female - Male is taken at the mean age 11.
  const std::vector<std::vector<double>> L = {{0, 1, 0, 0.5}, {0, 0, 1, 11}};
  const OutputTable* tables[2] = {doc.findTable("Estimates"), doc.findTable("Diffs")};
  for (int k = 0; k < 2; ++k) {
    ASSERT_NE(tables[k], nullptr) << k;
    double est = 0, var = 0;
    for (int i = 0; i < 4; ++i) {
      est += L[k][i] * b[i];
      for (int j = 0; j < 4; ++j) var += L[k][i] * covb(i, j) * L[k][j];
    }
    EXPECT_NEAR(Cell(*tables[k], 0, "Estimate"), est, 1e-7 * std::fabs(est)) << k;
    EXPECT_NEAR(Cell(*tables[k], 0, "StdErr"), std::sqrt(var), 1e-7 * std::sqrt(var)) << k;
  }
}

}  // namespace norva_fit_random_repeated_test

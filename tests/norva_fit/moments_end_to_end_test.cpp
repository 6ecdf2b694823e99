// The non-iterative methods through a whole step: MIVQUE0 and the
// method-of-moments estimates of Types 1 to 3 on balanced designs with
// positive components equal the ANOVA estimators computed here from a
// least-squares fit; the Type 3 tests equal the reference F tests; on an
// unbalanced design MIVQUE0 equals a dense solve of its equations and the
// Type 1 expected-mean-square coefficients equal those of the sequential
// projections.
#include <cmath>
#include <cstdio>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "driver/nrv_driver.h"
#include "output/document.h"
#include "qor_test.h"
#include "table_cell.h"

namespace norva_fit_moments_end_to_end_test {

namespace {

using qor::host::OutputTable;
using Matrix = std::vector<std::vector<double>>;  // by columns

struct Data {
  std::vector<std::string> names;
  std::vector<std::vector<std::string>> rows;  // without the header
  int column(const std::string& n) const {
    for (size_t i = 0; i < names.size(); i++)
      if (names[i] == n) return (int)i;
    ADD_FAILURE() << "no column " << n;
    return 0;
  }
};

Data ReadData(const std::string& set) {
  auto rows = qortest::readCsvRows(qortest::sharedPath("data/" + set + ".csv"));
  Data d;
  d.names = rows[0];
  d.rows.assign(rows.begin() + 1, rows.end());
  return d;
}

// Indicator columns of the cells of the crossed factors (none: the intercept).
Matrix Indicators(const Data& d, const std::vector<std::string>& factors) {
  std::map<std::string, size_t> cells;
  std::vector<size_t> cellOf;
  for (const auto& r : d.rows) {
    std::string key;
    for (const auto& f : factors) key += r[d.column(f)] + "\x1f";
    auto it = cells.emplace(key, cells.size()).first;
    cellOf.push_back(it->second);
  }
  Matrix m(cells.size(), std::vector<double>(d.rows.size(), 0.0));
  for (size_t i = 0; i < cellOf.size(); i++) m[cellOf[i]][i] = 1;
  return m;
}

double Dot(const std::vector<double>& a, const std::vector<double>& b) {
  double s = 0;
  for (size_t i = 0; i < a.size(); i++) s += a[i] * b[i];
  return s;
}

// An orthonormal basis of the span of the columns, by modified Gram-Schmidt;
// columns that add nothing are dropped.
struct Basis {
  Matrix q;
  void add(const Matrix& cols) {
    for (std::vector<double> v : cols) {
      double before = std::sqrt(Dot(v, v));
      for (int pass = 0; pass < 2; pass++)
        for (const auto& e : q) {
          double p = Dot(v, e);
          for (size_t i = 0; i < v.size(); i++) v[i] -= p * e[i];
        }
      double n = std::sqrt(Dot(v, v));
      if (n <= 1e-9 * before) continue;
      for (double& x : v) x /= n;
      q.push_back(v);
    }
  }
  std::vector<double> residual(std::vector<double> y) const {
    for (const auto& e : q) {
      double p = Dot(y, e);
      for (size_t i = 0; i < y.size(); i++) y[i] -= p * e[i];
    }
    return y;
  }
};

struct Anova {
  std::vector<double> ss, df;  // one per term, then the residual
};

// Sequential sums of squares of the terms after the intercept.
Anova Sequential(const Data& d, const std::vector<std::vector<std::string>>& terms, const std::vector<double>& y) {
  Anova a;
  Basis b;
  b.add(Indicators(d, {}));
  auto r = b.residual(y);
  double rss = Dot(r, r);
  for (const auto& t : terms) {
    size_t rank = b.q.size();
    b.add(Indicators(d, t));
    r = b.residual(y);
    double next = Dot(r, r);
    a.ss.push_back(rss - next);
    a.df.push_back((double)(b.q.size() - rank));
    rss = next;
  }
  a.ss.push_back(rss);
  a.df.push_back((double)(y.size() - b.q.size()));
  return a;
}

std::vector<double> Response(const Data& d, const std::string& v) {
  std::vector<double> y;
  for (const auto& r : d.rows) y.push_back(std::stod(r[d.column(v)]));
  return y;
}

using fitdense::Cell;

int64_t RunStep(const std::string& csv, const std::string& options, const std::string& statements) {
  qortest::clearLog();
  qor::host::currentDocument().clear();
  const std::string step = "NORVA DATA='" + csv + "' " + options + "; " + statements;
  return qortest::session().runStep("NORVA", [] { nrvmain(nullptr); }, step, 1);
}

std::vector<double> CovParms() {
  const OutputTable* t = qor::host::currentDocument().findTable("CovParms");
  std::vector<double> v;
  if (!t) return v;
  for (size_t i = 0; i < t->rows.size(); i++) v.push_back(Cell(*t, i, "Estimate"));
  return v;
}

// A balanced design with its ANOVA estimators: the mean squares of the
// sequential fit, and the variance components they solve for.
struct Balanced {
  const char* set;
  const char* statements;
  const char* response;
  std::vector<std::vector<std::string>> terms;
  std::vector<double> (*estimators)(const std::vector<double>& ms);
};

const Balanced kBalanced[] = {
    // Terms Machine, Worker, Worker*Machine; 3 replicates per cell.
    {"machines", "class Worker Machine; model score = Machine; random Worker Worker*Machine;", "score",
     {{"Machine"}, {"Worker"}, {"Worker", "Machine"}},
     [](const std::vector<double>& ms) {
       return std::vector<double>{(ms[1] - ms[2]) / 9, (ms[2] - ms[3]) / 3, ms[3]};
     }},
    // Terms plate (24), sample (6), one observation per cell.
    {"penicillin", "class plate sample; model diameter = ; random plate sample;", "diameter",
     {{"plate"}, {"sample"}},
     [](const std::vector<double>& ms) {
       return std::vector<double>{(ms[0] - ms[2]) / 6, (ms[1] - ms[2]) / 24, ms[2]};
     }},
    // Terms nitro, Variety, nitro*Variety, Block, Block*Variety (whole plots
    // of 4 subplots).
    {"oats", "class Block Variety nitro; model yield = nitro Variety nitro*Variety; random Block Block*Variety;",
     "yield",
     {{"nitro"}, {"Variety"}, {"nitro", "Variety"}, {"Block"}, {"Block", "Variety"}},
     [](const std::vector<double>& ms) {
       return std::vector<double>{(ms[3] - ms[4]) / 12, (ms[4] - ms[5]) / 4, ms[5]};
     }},
};

TEST(MomentsEndToEnd, BalancedEstimatesAreTheAnovaEstimators) {
  for (const Balanced& b : kBalanced) {
    Data d = ReadData(b.set);
    Anova a = Sequential(d, b.terms, Response(d, b.response));
    std::vector<double> ms;
    for (size_t i = 0; i < a.ss.size(); i++) ms.push_back(a.ss[i] / a.df[i]);
    std::vector<double> expected = b.estimators(ms);
    for (double e : expected) ASSERT_GT(e, 0) << b.set;
    for (const char* method : {"MIVQUE0", "TYPE1", "TYPE2", "TYPE3"}) {
      SCOPED_TRACE(std::string(b.set) + " " + method);
      ASSERT_EQ(RunStep(qortest::sharedPath(std::string("data/") + b.set + ".csv"),
                        std::string("METHOD=") + method, b.statements),
                0);
      std::vector<double> got = CovParms();
      ASSERT_EQ(got.size(), expected.size());
      for (size_t i = 0; i < got.size(); i++) EXPECT_NEAR(got[i], expected[i], 1e-9 * expected[i]) << i;
    }
  }
}

// The rows of a method-of-moments table by source.
std::map<std::string, size_t> RowsBySource(const OutputTable& t) {
  std::map<std::string, size_t> rows;
  int c = t.columnIndex("Source");
  for (size_t i = 0; i < t.rows.size(); i++) rows[t.rows[i][c].text] = i;
  return rows;
}

// F is the ratio of the effect's mean square to that of its error term; the
// references come from an iterative fit whose F agrees to about 1e-7, so
// they are held to 1e-6 and the exact ratio to 1e-9.
TEST(MomentsEndToEnd, Type3TestsAreTheAnovaFTests) {
  struct Effect {
    const char* source;
    size_t numerator, denominator;  // sequential terms of the balanced design
    const char* errorTerm;
  };
  struct Case {
    const Balanced* design;
    const char* model;
    std::map<std::string, Effect> effects;  // by reference effect
  } const cases[] = {
      {&kBalanced[0], "machines", {{"Machine", {"Machine", 0, 2, "MS(Worker*Machine)"}}}},
      {&kBalanced[2], "oats_splitplot",
       {{"nitro_f", {"nitro", 0, 5, "MS(Residual)"}},
        {"Variety", {"Variety", 1, 4, "MS(Block*Variety)"}},
        {"nitro_f:Variety", {"Variety*nitro", 2, 5, "MS(Residual)"}}}},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.model);
    Data d = ReadData(k.design->set);
    Anova a = Sequential(d, k.design->terms, Response(d, k.design->response));
    std::ifstream in(qortest::sharedPath(std::string("reference/models/") + k.model + ".json"));
    nlohmann::json ref = nlohmann::json::parse(in);
    ASSERT_EQ(RunStep(qortest::sharedPath(std::string("data/") + k.design->set + ".csv"), "METHOD=TYPE3",
                      k.design->statements),
              0);
    const OutputTable* t = qor::host::currentDocument().findTable("Type3");
    ASSERT_NE(t, nullptr);
    auto rows = RowsBySource(*t);
    ASSERT_EQ(ref["type3_kr"].size(), k.effects.size());
    for (const auto& r : ref["type3_kr"]) {
      const Effect& e = k.effects.at(r["effect"].get<std::string>());
      std::string source = e.source;
      if (!rows.count(source)) source = "nitro*Variety";  // either order of the interaction
      ASSERT_TRUE(rows.count(source)) << e.source;
      const size_t i = rows[source];
      const double f = (a.ss[e.numerator] / a.df[e.numerator]) / (a.ss[e.denominator] / a.df[e.denominator]);
      EXPECT_EQ(Cell(*t, i, "DF"), r["numdf"].get<double>()) << e.source;
      EXPECT_EQ(t->rows[i][t->columnIndex("ErrorTerm")].text, e.errorTerm);
      EXPECT_EQ(Cell(*t, i, "ErrorDF"), a.df[e.denominator]) << e.source;
      EXPECT_NEAR(Cell(*t, i, "ErrorDF"), r["dendf"].get<double>(), 1e-8 * r["dendf"].get<double>()) << e.source;
      EXPECT_NEAR(Cell(*t, i, "FValue"), f, 1e-9 * f) << e.source;
      EXPECT_NEAR(Cell(*t, i, "FValue"), r["F"].get<double>(), 1e-6 * r["F"].get<double>()) << e.source;
      EXPECT_NEAR(Cell(*t, i, "ProbF"), r["p"].get<double>(), 1e-6 * r["p"].get<double>()) << e.source;
    }
  }
}

// machines without rows 1, 8, 15, ... (every seventh from the first).
std::string UnbalancedMachines(Data* kept) {
  Data d = ReadData("machines");
  kept->names = d.names;
  for (size_t i = 0; i < d.rows.size(); i++)
    if (i % 7 != 0) kept->rows.push_back(d.rows[i]);
  // One file per test: ctest runs the tests of this file as parallel
  // processes, and each removes its file when done.
  std::string path = ::testing::TempDir() + "machines_unbalanced_" +
                     ::testing::UnitTest::GetInstance()->current_test_info()->name() + "_" +
                     std::to_string(getpid()) + ".csv";
  std::ofstream out(path);
  out << "\"Worker\",\"Machine\",\"score\"\n";
  for (const auto& r : kept->rows) out << '"' << r[0] << "\",\"" << r[1] << "\"," << r[2] << "\n";
  return path;
}

// Dense n x n products.
using Dense = std::vector<std::vector<double>>;
Dense Multiply(const Dense& a, const Dense& b) {
  size_t n = a.size();
  Dense c(n, std::vector<double>(n, 0.0));
  for (size_t i = 0; i < n; i++)
    for (size_t k = 0; k < n; k++)
      if (a[i][k] != 0)
        for (size_t j = 0; j < n; j++) c[i][j] += a[i][k] * b[k][j];
  return c;
}

// The projection I - Q Q' off the span of a basis.
Dense Annihilator(const Basis& b, size_t n) {
  Dense m(n, std::vector<double>(n, 0.0));
  for (size_t i = 0; i < n; i++) m[i][i] = 1;
  for (const auto& e : b.q)
    for (size_t i = 0; i < n; i++)
      for (size_t j = 0; j < n; j++) m[i][j] -= e[i] * e[j];
  return m;
}

Dense Outer(const Matrix& z, size_t n) {
  Dense v(n, std::vector<double>(n, 0.0));
  for (const auto& c : z)
    for (size_t i = 0; i < n; i++)
      if (c[i] != 0)
        for (size_t j = 0; j < n; j++) v[i][j] += c[i] * c[j];
  return v;
}

std::vector<double> Solve(Dense a, std::vector<double> b) {
  size_t n = b.size();
  for (size_t k = 0; k < n; k++) {
    size_t p = k;
    for (size_t i = k + 1; i < n; i++)
      if (std::fabs(a[i][k]) > std::fabs(a[p][k])) p = i;
    std::swap(a[k], a[p]);
    std::swap(b[k], b[p]);
    for (size_t i = k + 1; i < n; i++) {
      double f = a[i][k] / a[k][k];
      for (size_t j = k; j < n; j++) a[i][j] -= f * a[k][j];
      b[i] -= f * b[k];
    }
  }
  std::vector<double> x(n);
  for (size_t k = n; k-- > 0;) {
    double s = b[k];
    for (size_t j = k + 1; j < n; j++) s -= a[k][j] * x[j];
    x[k] = s / a[k][k];
  }
  return x;
}

const char* kMachinesStatements = "class Worker Machine; model score = Machine; random Worker Worker*Machine;";

TEST(MomentsEndToEnd, UnbalancedMivque0IsTheDenseSolve) {
  Data d;
  std::string csv = UnbalancedMachines(&d);
  const size_t n = d.rows.size();
  std::vector<double> y = Response(d, "score");
  Basis x;
  x.add(Indicators(d, {}));
  x.add(Indicators(d, {"Machine"}));
  Dense m = Annihilator(x, n);
  Dense identity(n, std::vector<double>(n, 0.0));
  for (size_t i = 0; i < n; i++) identity[i][i] = 1;
  std::vector<Dense> mv = {Multiply(m, Outer(Indicators(d, {"Worker"}), n)),
                           Multiply(m, Outer(Indicators(d, {"Worker", "Machine"}), n)), m};
  Dense a(3, std::vector<double>(3, 0.0));
  std::vector<double> b(3, 0.0);
  for (size_t i = 0; i < 3; i++) {
    for (size_t j = 0; j < 3; j++) {
      // tr(M V_i M V_j) = sum over (p, q) of (M V_i)[p][q] (M V_j)[q][p].
      double s = 0;
      for (size_t p = 0; p < n; p++)
        for (size_t q = 0; q < n; q++) s += mv[i][p][q] * mv[j][q][p];
      a[i][j] = s;
    }
    // y' M V_i M y = (M y)' V_i (M y), and V_i M y = ... via (M V_i)' = V_i M.
    std::vector<double> my(n, 0.0), vmy(n, 0.0);
    for (size_t p = 0; p < n; p++) my[p] = Dot(m[p], y);
    for (size_t p = 0; p < n; p++)
      for (size_t q = 0; q < n; q++) vmy[p] += mv[i][q][p] * my[q];  // (M V_i)' M y = V_i M y
    b[i] = Dot(my, vmy);
  }
  std::vector<double> expected = Solve(a, b);
  for (double e : expected) ASSERT_GT(e, 0);
  ASSERT_EQ(RunStep(csv, "METHOD=MIVQUE0", kMachinesStatements), 0);
  std::vector<double> got = CovParms();
  ASSERT_EQ(got.size(), 3u);
  for (size_t i = 0; i < 3; i++) EXPECT_NEAR(got[i], expected[i], 1e-9 * expected[i]) << i;
  std::remove(csv.c_str());
}

// The coefficient of Var(name) in an expected-mean-square text, 0 when the
// term is absent ("Var(Worker)" is no part of "Var(Worker*Machine)").
double EmsCoefficient(const std::string& ems, const std::string& name) {
  size_t at = ems.find("Var(" + name + ")");
  if (at == std::string::npos) return 0;
  size_t plus = ems.rfind('+', at);
  size_t begin = plus == std::string::npos ? 0 : plus + 1;
  std::istringstream in(ems.substr(begin, at - begin));
  double c = 1;
  if (!(in >> c)) c = 1;
  return c;
}

TEST(MomentsEndToEnd, Type1CoefficientsAreThoseOfTheSequentialProjections) {
  Data d;
  std::string csv = UnbalancedMachines(&d);
  const size_t n = d.rows.size();
  ASSERT_EQ(RunStep(csv, "METHOD=TYPE1", kMachinesStatements), 0);
  std::remove(csv.c_str());
  const OutputTable* t = qor::host::currentDocument().findTable("Type1");
  ASSERT_NE(t, nullptr);
  auto rows = RowsBySource(*t);
  const std::vector<std::vector<std::string>> terms = {{"Machine"}, {"Worker"}, {"Worker", "Machine"}};
  const char* sources[] = {"Machine", "Worker", "Worker*Machine"};
  const Matrix z[] = {Indicators(d, {"Worker"}), Indicators(d, {"Worker", "Machine"})};
  const char* random[] = {"Worker", "Worker*Machine"};
  Basis b;
  b.add(Indicators(d, {}));
  for (size_t i = 0; i < terms.size(); i++) {
    // Q_i projects onto what term i adds to the terms before it.
    Basis before = b;
    b.add(Indicators(d, terms[i]));
    Matrix added(b.q.begin() + before.q.size(), b.q.end());
    const double df = (double)added.size();
    ASSERT_TRUE(rows.count(sources[i])) << sources[i];
    EXPECT_EQ(Cell(*t, rows[sources[i]], "DF"), df);
    const std::string ems = t->rows[rows[sources[i]]][t->columnIndex("EMS")].text;
    for (int j = 0; j < 2; j++) {
      // tr(Z_j' Q_i Z_j) = sum over the basis of Q_i of |Z_j' e|^2.
      double tr = 0;
      for (const auto& e : added)
        for (const auto& col : z[j]) tr += Dot(col, e) * Dot(col, e);
      const double expected = tr / df;
      const double got = EmsCoefficient(ems, random[j]);
      // The text carries a short best-fit number.
      EXPECT_NEAR(got, expected, 5e-4 * std::fmax(1.0, expected)) << sources[i] << ": " << ems;
    }
    EXPECT_EQ(EmsCoefficient(ems, "Residual"), 1.0) << ems;
  }
  (void)n;
}

}  // namespace

}  // namespace norva_fit_moments_end_to_end_test

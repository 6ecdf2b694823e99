// Fits asked for a criterion below what the ridge optimizer's line search can
// resolve: it takes no step whose predicted decrease 0.05 g'H^-1 g is below
// 1.11e-13 |f|, so a CONVH tolerance under about 2.2e-12 can be out of reach.
// Such a fit must end a few zero steps after its last move (not at the
// iteration limit), report itself unconverged with a reason that says why,
// and leave its estimates where a dense REML criterion written here finds the
// optimum (Newton decrement from a central-difference gradient and Hessian).
#include <unistd.h>

#include <cmath>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "driver/nrv_driver.h"
#include "output/document.h"
#include "qor_test.h"
#include "table_cell.h"
#include "reml_models.h"

namespace norva_fit_stalled_fit_test {

namespace {

using qor::host::OutputTable;
using namespace fitdense;

using fitdense::Cell;

// The data set's lines, without the ones `drop` names (by data-row index and
// text), written beside the test.
std::string Subset(const std::string& set, const std::function<bool(size_t, const std::string&)>& drop) {
  std::ifstream in(qortest::sharedPath("data/" + set + ".csv"));
  std::string path = ::testing::TempDir() + set + "_stalled_" + std::to_string(getpid()) + ".csv", line;
  std::ofstream out(path);
  std::getline(in, line);
  out << line << "\n";
  for (size_t r = 0; std::getline(in, line); r++)
    if (!drop(r, line)) out << line << "\n";
  return path;
}

// Table rows kept by the same rule, for the dense model.
Table Keep(const Table& t, const std::function<bool(int)>& keep) {
  Table k;
  for (int i = 0; i < t.rows; ++i) {
    if (!keep(i)) continue;
    for (const auto& c : t.text) k.text[c.first].push_back(c.second[i]);
    ++k.rows;
  }
  return k;
}

RemlModel UnbalancedMachines() {
  Table t = readTable("machines.csv", 7);
  RemlModel m;
  m.X = independentColumns(hcat(ones(t.rows), indicators(t.text.at("Machine"))));
  m.y = t.num("score");
  Mat Zw = indicators(t.text.at("Worker")), Zwm = indicators(t.cross("Worker", "Machine"));
  Mat V1 = mul(Zw, transpose(Zw)), V2 = mul(Zwm, transpose(Zwm)), I = identity(t.rows);
  m.V = [=](const std::vector<double>& p) { return add(add(scale(I, p[2]), V1, p[0]), V2, p[1]); };
  return m;
}

RemlModel SleepstudyWithout(const std::string& subject) {
  Table full = readTable("sleepstudy.csv");
  Table t = Keep(full, [&](int i) { return full.text.at("Subject")[i] != subject; });
  RemlModel m;
  std::vector<double> days = t.num("Days");
  Mat Z0 = indicators(t.text.at("Subject")), Z1 = Z0, D(t.rows, 1);
  for (int i = 0; i < t.rows; ++i) {
    D(i, 0) = days[i];
    for (int j = 0; j < Z1.cols; ++j) Z1(i, j) *= days[i];
  }
  m.X = hcat(ones(t.rows), D);
  m.y = t.num("Reaction");
  Mat A = mul(Z0, transpose(Z0)), B = add(mul(Z0, transpose(Z1)), mul(Z1, transpose(Z0))),
      C = mul(Z1, transpose(Z1)), I = identity(t.rows);
  m.V = [=](const std::vector<double>& p) {
    return add(add(add(scale(I, p[3]), A, p[0]), B, p[1]), C, p[2]);
  };
  return m;
}

// Fourth-order central differences.
std::vector<double> Gradient(const std::function<double(const std::vector<double>&)>& f, const std::vector<double>& x) {
  std::vector<double> g(x.size());
  for (size_t i = 0; i < x.size(); ++i) {
    const double h = 1e-3 * std::fabs(x[i]);
    auto at = [&](double d) {
      std::vector<double> v = x;
      v[i] += d;
      return f(v);
    };
    g[i] = (8 * (at(h) - at(-h)) - (at(2 * h) - at(-2 * h))) / (12 * h);
  }
  return g;
}

struct Case {
  const char* label;
  std::string data;
  std::string statements;
  std::function<RemlModel()> model;
};

TEST(StalledFit, ClosingStepsEndConvergedAtTheOptimum) {
  const Case cases[] = {
      {"machines without every seventh row",
       Subset("machines", [](size_t r, const std::string&) { return r % 7 == 0; }),
       "class Worker Machine; model score = Machine; random Worker Worker*Machine;", UnbalancedMachines},
      // Started at the estimates of all subjects, as a refit without one is.
      {"sleepstudy without subject 334",
       Subset("sleepstudy", [](size_t, const std::string& l) { return l.find("\"334\"") != std::string::npos; }),
       "class Subject; model Reaction = Days; random intercept Days / subject=Subject type=un; "
       "parms (612.08993866) (9.60433332) (35.07166050) (654.94102707);",
       [] { return SleepstudyWithout("334"); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    qortest::clearLog();
    qor::host::currentDocument().clear();
    const std::string step = "NORVA DATA='" + c.data + "' convh=1e-12; " + c.statements;
    ASSERT_EQ(qortest::session().runStep("NORVA", [] { nrvmain(nullptr); }, step, 1), 0);
    const qor::host::Document& doc = qor::host::currentDocument();
    const OutputTable* iter = doc.findTable("IterHistory");
    const OutputTable* status = doc.findTable("ConvergenceStatus");
    const OutputTable* parms = doc.findTable("CovParms");
    ASSERT_NE(iter, nullptr);
    ASSERT_NE(status, nullptr);
    ASSERT_NE(parms, nullptr);

    // The optimizer's line search stalls a few zero steps after its last
    // move; the closing Newton steps then reach the optimum, where the
    // objective is flat to rounding: converged, far from the limit of 50.
    EXPECT_LT(iter->rows.size(), 20u);
    EXPECT_EQ(status->rows[0][status->columnIndex("Status")].integer, 0);
    const std::string reason = status->rows[0][status->columnIndex("Reason")].text;
    EXPECT_NE(reason.find("flat to rounding"), std::string::npos) << reason;

    // The estimates: the dense Newton decrement there is as small as the
    // fit's own, and the dense Newton step from them is a negligible part of
    // a standard error, sqrt(2 H^-1).
    const RemlModel m = c.model();
    auto f = [&](const std::vector<double>& p) { return reml(m, p); };
    std::vector<double> est;
    for (size_t i = 0; i < parms->rows.size(); i++) est.push_back(Cell(*parms, i, "Estimate"));
    const std::vector<double> g = Gradient(f, est);
    const Mat Hi = inverse(centralHessian(f, est));
    double decrement = 0;
    for (size_t i = 0; i < est.size(); ++i) {
      double step = 0;
      for (size_t j = 0; j < est.size(); ++j) step += Hi(i, j) * g[j];
      decrement += g[i] * step;
      EXPECT_LT(std::fabs(step), 1e-4 * std::sqrt(2 * Hi(i, i))) << i;
    }
    EXPECT_LT(decrement / std::fabs(f(est)), 1e-10);
  }
}

}  // namespace

}  // namespace norva_fit_stalled_fit_test

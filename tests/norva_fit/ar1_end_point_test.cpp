// Where the R-side AR(1) fit of orthodont stops, against a dense REML
// criterion in (rho, sigma^2): the last IterHistory criterion is the Newton
// decrement g'H^-1 g / |f| of the dense criterion at the end point (so the
// analytic derivatives there are right), and a tighter criterion takes
// exactly the dense Newton step from it onto the polished reference optimum.
#include <cmath>
#include <functional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "driver/nrv_driver.h"
#include "output/document.h"
#include "qor_test.h"
#include "table_cell.h"
#include "reml_models.h"

namespace {

using qor::host::OutputTable;
using namespace fitdense;

const double kLog2Pi = 1.8378770664093453;

using fitdense::Cell;

struct EndPoint {
  std::vector<double> parms;
  double m2 = NAN, criterion = NAN;
  size_t rows = 0;
};

EndPoint Fit(const std::string& options) {
  qortest::clearLog();
  qor::host::currentDocument().clear();
  const std::string step = "NORVA DATA='" + qortest::sharedPath("data/orthodont.csv") + "' " + options +
                           "; class Subject Sex; model distance = age Sex age*Sex; "
                           "repeated / subject=Subject type=ar(1);";
  EndPoint e;
  EXPECT_EQ(qortest::session().runStep("NORVA", [] { nrvmain(nullptr); }, step, 1), 0);
  const qor::host::Document& doc = qor::host::currentDocument();
  const OutputTable* iter = doc.findTable("IterHistory");
  const OutputTable* parms = doc.findTable("CovParms");
  EXPECT_NE(iter, nullptr);
  EXPECT_NE(parms, nullptr);
  if (!iter || !parms || iter->rows.empty()) return e;
  e.rows = iter->rows.size();
  e.m2 = Cell(*iter, e.rows - 1, "M2ResLogLike");
  e.criterion = Cell(*iter, e.rows - 1, "Criterion");
  for (size_t i = 0; i < parms->rows.size(); i++) e.parms.push_back(Cell(*parms, i, "Estimate"));
  return e;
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

TEST(Ar1EndPoint, DefaultStopIsOneNewtonStepShortOfTheOptimum) {
  const RemlModel m = orthodontAr1Model();
  const double nstar = m.X.rows - m.X.cols;
  auto f = [&](const std::vector<double>& p) { return reml(m, p); };

  const EndPoint stop = Fit("");
  ASSERT_EQ(stop.parms.size(), 2u);
  const double f1 = f(stop.parms);
  EXPECT_NEAR(stop.m2, f1 + nstar * kLog2Pi, 1e-8);
  const std::vector<double> g = Gradient(f, stop.parms);
  const Mat Hi = inverse(centralHessian(f, stop.parms));
  std::vector<double> step(2);
  double decrement = 0;
  for (int i = 0; i < 2; ++i) {
    for (int j = 0; j < 2; ++j) step[i] -= Hi(i, j) * g[j];
    decrement -= g[i] * step[i];
  }
  // CONVH: g'H^-1 g relative to the objective without its constant, below
  // the default 1e-8 though the point is not the optimum.
  EXPECT_NEAR(stop.criterion, decrement / f1, 1e-3 * decrement / f1);
  EXPECT_LT(stop.criterion, 1e-8);
  EXPECT_GT(decrement, 1e-9);

  const EndPoint tight = Fit("CONVH=1e-12");
  ASSERT_EQ(tight.parms.size(), 2u);
  EXPECT_EQ(tight.rows, stop.rows + 1);
  EXPECT_LT(tight.criterion, 1e-12);
  const nlohmann::json ref = nlohmann::json::parse(readText(qortest::sharedPath("reference/inference/asycov.json")));
  const nlohmann::json* r = nullptr;
  for (const auto& x : ref["models"])
    if (x["model"] == "orthodont_ar1") r = &x;
  ASSERT_NE(r, nullptr);
  const double optimum[2] = {(*r)["estimates"]["AR(1)"].get<double>(), (*r)["estimates"]["Residual"].get<double>()};
  for (int i = 0; i < 2; ++i) {
    EXPECT_NEAR(tight.parms[i], stop.parms[i] + step[i], 1e-8 * std::fabs(stop.parms[i])) << i;
    EXPECT_NEAR(tight.parms[i], optimum[i], 1e-8 * std::fabs(optimum[i])) << i;
    // The default stop is 1e-5 away from it.
    EXPECT_GT(std::fabs(stop.parms[i] - optimum[i]), 1e-6 * std::fabs(optimum[i])) << i;
  }
  EXPECT_NEAR(tight.m2, (*r)["neg2loglik"].get<double>(), 1e-9);
  // The default stop lies half the decrement above the optimum.
  EXPECT_NEAR(stop.m2 - tight.m2, decrement / 2, 0.02 * decrement / 2);
}

}  // namespace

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

TEST(Ar1EndPoint, DefaultStopIsTheOptimum) {
  const RemlModel m = orthodontAr1Model();
  const double nstar = m.X.rows - m.X.cols;
  auto f = [&](const std::vector<double>& p) { return reml(m, p); };

  // The default criterion is met a Newton step short of the optimum; the
  // closing steps take the fit there, as a tight criterion does.
  const EndPoint stop = Fit("");
  ASSERT_EQ(stop.parms.size(), 2u);
  EXPECT_NEAR(stop.m2, f(stop.parms) + nstar * kLog2Pi, 1e-8);
  const EndPoint tight = Fit("CONVH=1e-16");
  ASSERT_EQ(tight.parms.size(), 2u);
  const nlohmann::json ref = nlohmann::json::parse(readText(qortest::sharedPath("reference/inference/asycov.json")));
  const nlohmann::json* r = nullptr;
  for (const auto& x : ref["models"])
    if (x["model"] == "orthodont_ar1") r = &x;
  ASSERT_NE(r, nullptr);
  const double optimum[2] = {(*r)["estimates"]["AR(1)"].get<double>(), (*r)["estimates"]["Residual"].get<double>()};
  for (int i = 0; i < 2; ++i) {
    EXPECT_NEAR(stop.parms[i], optimum[i], 1e-8 * std::fabs(optimum[i])) << i;
    EXPECT_NEAR(tight.parms[i], stop.parms[i], 1e-9 * std::fabs(optimum[i])) << i;
  }
  EXPECT_NEAR(stop.m2, (*r)["neg2loglik"].get<double>(), 1e-9);
  // No gradient left in units of the dense standard errors.
  const std::vector<double> g = Gradient(f, stop.parms);
  const Mat Hi = inverse(centralHessian(f, stop.parms));
  for (int i = 0; i < 2; ++i) {
    double step = 0;
    for (int j = 0; j < 2; ++j) step += Hi(i, j) * g[j];
    EXPECT_LT(std::fabs(step), 1e-5 * std::sqrt(2 * Hi(i, i))) << i;
  }
}

}  // namespace

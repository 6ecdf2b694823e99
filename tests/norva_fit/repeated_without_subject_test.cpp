// REPEATED without SUBJECT=: every observation is a block of its own, so V
// is diagonal with the structure's variance at the observation's position
// (the level of the REPEATED effect). The heterogeneous structures weight
// the rows by age; the others leave ordinary least squares. Their
// correlations do not enter V: the fit ends with the warning of a Hessian
// that is not positive definite, at the optimum of the identified variances.
// Held to the dense criterion, its gradient and the GLS solution, by REML
// and ML.
#include <cmath>
#include <functional>
#include <string>
#include <vector>

#include "driver/nrv_driver.h"
#include "fit_dense.h"
#include "output/document.h"
#include "qor_test.h"
#include "table_cell.h"

namespace norva_fit_repeated_without_subject_test {

namespace {

using qor::host::OutputTable;
using namespace fitdense;

struct Structure {
  const char* type;
  // The variance of an observation at position k (age (k + 8) / 2) from the
  // CovParms estimates.
  std::function<double(const std::vector<double>&, int)> variance;
};

double OwnVariance(const std::vector<double>& t, int k) { return t[(size_t)k]; }
double Residual(const std::vector<double>& t, int) { return t.back(); }

const Structure kStructures[] = {
    {"csh", OwnVariance},
    {"arh(1)", OwnVariance},
    {"toeph", OwnVariance},
    {"unr", OwnVariance},
    {"ante(1)", OwnVariance},
    {"hf", OwnVariance},
    {"un", [](const std::vector<double>& t, int k) { return t[(size_t)(k * (k + 1) / 2 + k)]; }},
    {"toep", Residual},
    {"arma(1,1)", Residual},
    {"sp(exp)(age)", Residual},
};

TEST(RepeatedWithoutSubject, EveryRowIsItsOwnBlock) {
  const auto rows = qortest::readCsvRows(qortest::sharedPath("data/orthodont.csv"));
  const int n = (int)rows.size() - 1;
  std::vector<double> y;
  std::vector<int> position;
  for (int i = 1; i <= n; ++i) {
    y.push_back(std::stod(rows[(size_t)i][0]));
    position.push_back((std::stoi(rows[(size_t)i][1]) - 8) / 2);
  }
  const Mat X = ones(n);
  for (bool reml : {true, false}) {
    for (const Structure& s : kStructures) {
      SCOPED_TRACE(std::string(s.type) + (reml ? " reml" : " ml"));
      qortest::clearLog();
      qor::host::currentDocument().clear();
      const std::string step = "NORVA DATA='" + qortest::sharedPath("data/orthodont.csv") + "'" +
                               (reml ? "" : " method=ml") +
                               "; class age; model distance = / solution; repeated age / type=" + s.type + ";";
      const int64_t rc = qortest::session().runStep("NORVA", [] { nrvmain(nullptr); }, step, 1);
      EXPECT_TRUE(rc == 0 || rc == 4) << rc;
      const qor::host::Document& doc = qor::host::currentDocument();
      const OutputTable *parms = doc.findTable("CovParms"), *fit = doc.findTable("FitStatistics"),
                        *sol = doc.findTable("SolutionF");
      ASSERT_TRUE(parms && fit && sol);
      std::vector<double> theta;
      for (size_t r = 0; r < parms->rows.size(); ++r) theta.push_back(Cell(*parms, r, "Estimate"));

      auto V = [&](const std::vector<double>& t) {
        Mat v(n, n);
        for (int i = 0; i < n; ++i) v(i, i) = s.variance(t, position[(size_t)i]);
        return v;
      };
      auto f = [&](const std::vector<double>& t) {
        const Mat Vt = V(t), Vi = inverse(Vt);
        const Mat XtVi = mul(transpose(X), Vi), XtViX = mul(XtVi, X);
        const Mat P = add(Vi, mul(mul(transpose(XtVi), inverse(XtViX)), XtVi), -1.0);
        const double c = logDetSpd(Vt) + quad(P, y);
        return reml ? c + logDetSpd(XtViX) + (n - 1) * std::log(2 * M_PI) : c + n * std::log(2 * M_PI);
      };
      const double m2 = Cell(*fit, 0, "Value");
      EXPECT_NEAR(m2, f(theta), 1e-8 * std::fabs(m2));
      // The gradient vanishes in every parameter (in those V does not
      // depend on, trivially).
      const std::vector<double> g = centralGradient(f, theta);
      for (size_t i = 0; i < theta.size(); ++i)
        EXPECT_LT(std::fabs(g[i]) * (std::fabs(theta[i]) + 1e-2), 1e-3) << "parameter " << i;
      // GLS at the estimates.
      const Mat Vi = inverse(V(theta));
      const Mat XtVi = mul(transpose(X), Vi);
      const Mat C = inverse(mul(XtVi, X));
      double b = 0;
      for (int i = 0; i < n; ++i) b += C(0, 0) * XtVi(0, i) * y[(size_t)i];
      EXPECT_NEAR(Cell(*sol, 0, "Estimate"), b, 1e-8 * std::fabs(b));
      EXPECT_NEAR(Cell(*sol, 0, "StdErr"), std::sqrt(C(0, 0)), 1e-7 * std::sqrt(C(0, 0)));
    }
  }
}

}  // namespace

}  // namespace norva_fit_repeated_without_subject_test

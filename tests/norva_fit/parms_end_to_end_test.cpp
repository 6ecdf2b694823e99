// The PARMS statement through a whole step on machines: the grid of the
// listed values in order, each point's -2 Res Log Like the dense restricted
// criterion with the residual variance profiled at the listed ratios, and
// NOITER keeping the best point as the estimates.
#include <cmath>
#include <string>

#include "driver/nrv_driver.h"
#include "fit_dense.h"
#include "output/document.h"
#include "qor_test.h"

namespace norva_fit_parms_end_to_end_test {

namespace {

using namespace fitdense;
using qor::host::OutputTable;

const double kLog2Pi = 1.8378770664093453;

struct Machines {
  Mat X;
  std::vector<double> y;
  std::vector<Mat> Vs;
  int n = 0;  // N - rank X
  Machines() {
    Table t = readTable("machines.csv");
    X = independentColumns(hcat(ones(t.rows), indicators(t.text.at("Machine"))));
    y = t.num("score");
    Mat Zw = indicators(t.text.at("Worker")), Zwm = indicators(t.cross("Worker", "Machine"));
    Vs = {mul(Zw, transpose(Zw)), mul(Zwm, transpose(Zwm)), identity(t.rows)};
    n = t.rows - X.cols;
  }
  // The profiled criterion at the point (Worker, Worker*Machine, Residual):
  // H = V / Residual, sigma^2 = y'P_H y / (N - r).
  double profiled(double w, double wm, double s, double* sigma2) const {
    Mat H = add(add(scale(Vs[0], w / s), Vs[1], wm / s), Vs[2], 1.0);
    Mat Hi = inverse(H);
    Mat XtHX = mul(mul(transpose(X), Hi), X);
    Mat P = add(Hi, mul(mul(mul(Hi, X), inverse(XtHX)), mul(transpose(X), Hi)), -1.0);
    double q = quad(P, y);
    *sigma2 = q / n;
    return logDetSpd(H) + logDetSpd(XtHX) + n * std::log(q / n) + n + n * kLog2Pi;
  }
};

double Number(const OutputTable& t, size_t row, const std::string& column) {
  int c = t.columnIndex(column);
  EXPECT_GE(c, 0) << t.name << " has no column " << column;
  if (c < 0 || row >= t.rows.size()) return std::nan("");
  const auto& cell = t.rows[row][c];
  return cell.kind == qor::host::OutputCell::Integer ? (double)cell.integer : cell.number;
}

TEST(ParmsEndToEnd, GridPointsAreTheProfiledCriterion) {
  const Machines m;
  const double points[6][3] = {{1, 3, 4}, {1, 3, 5}, {1, 3, 6}, {2, 3, 4}, {2, 3, 5}, {2, 3, 6}};
  for (const char* options : {"", " / noiter"}) {
    SCOPED_TRACE(options);
    qortest::clearLog();
    qor::host::currentDocument().clear();
    const std::string step = "NORVA DATA='" + qortest::sharedPath("data/machines.csv") +
                             "'; class Worker Machine; model score = Machine; random Worker Worker*Machine;"
                             " parms (1 2) (3) (4 5 6)" + options + ";";
    ASSERT_EQ(qortest::session().runStep("NORVA", [] { nrvmain(nullptr); }, step, 1), 0);
    const qor::host::Document& doc = qor::host::currentDocument();
    const OutputTable* t = doc.findTable("ParmSearch");
    ASSERT_NE(t, nullptr);
    ASSERT_EQ(t->rows.size(), 6u);
    double best = 1e300, bestSigma2 = 0;
    int bestRow = 0;
    for (int k = 0; k < 6; k++) {
      for (int j = 0; j < 3; j++) EXPECT_EQ(Number(*t, k, "CovP" + std::to_string(j + 1)), points[k][j]) << k;
      double sigma2 = 0;
      const double want = m.profiled(points[k][0], points[k][1], points[k][2], &sigma2);
      EXPECT_NEAR(Number(*t, k, "M2ResLogLike"), want, 1e-9 * want) << k;
      EXPECT_NEAR(Number(*t, k, "Variance"), sigma2, 1e-9 * sigma2) << k;
      if (want < best) {
        best = want;
        bestRow = k;
        bestSigma2 = sigma2;
      }
    }
    const OutputTable* cov = doc.findTable("CovParms");
    ASSERT_NE(cov, nullptr);
    if (std::string(options).empty()) {
      // The fit goes on from the best point to the REML optimum.
      const OutputTable* h = doc.findTable("IterHistory");
      ASSERT_NE(h, nullptr);
      EXPECT_NEAR(Number(*h, h->rows.size() - 1, "M2ResLogLike"), 215.687568008221, 1e-6);
      continue;
    }
    // NOITER: the best point, on the scale of the data, is the estimate.
    EXPECT_EQ(doc.findTable("IterHistory"), nullptr);
    const double s = points[bestRow][2];
    for (int j = 0; j < 3; j++) {
      const double want = j < 2 ? points[bestRow][j] / s * bestSigma2 : bestSigma2;
      EXPECT_NEAR(Number(*cov, j, "Estimate"), want, 1e-9 * want) << j;
    }
  }
}

}  // namespace

// PARMS values outside the bounds of their structure start no fit: the step
// ends with code 108 and no fit statistics. The same values inside the
// bounds fit.
TEST(ParmsEndToEnd, StartValuesOutsideTheBoundsEndTheStep) {
  const struct {
    const char* random;
    const char* outside;
    const char* inside;
  } cases[] = {
      {"random intercept age / subject=Subject type=un;", "(-1)(0)(1)(1)", "(1)(0)(1)(1)"},
      {"random intercept age / subject=Subject type=csh;", "(-4)(0.1)(0)(2)", "(4)(0.1)(0)(2)"},
  };
  for (const auto& k : cases) {
    for (const bool out : {true, false}) {
      SCOPED_TRACE(std::string(k.random) + (out ? k.outside : k.inside));
      qortest::clearLog();
      qor::host::currentDocument().clear();
      const std::string step = "NORVA DATA='" + qortest::sharedPath("data/orthodont.csv") +
                               "'; class Subject; model distance = age; " + k.random + " parms " +
                               (out ? k.outside : k.inside) + ";";
      const int64_t rc = qortest::session().runStep("NORVA", [] { nrvmain(nullptr); }, step, 1);
      EXPECT_EQ(rc, out ? 108 : 0);
      EXPECT_EQ(qor::host::currentDocument().findTable("FitStatistics") == nullptr, out);
    }
  }
}

}  // namespace norva_fit_parms_end_to_end_test

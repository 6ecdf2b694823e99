// The PARMS search on a state record, with the objective of the dense REML
// criterion of machines put in for the optimizer callback: the ParmSearch
// rows, the start it leaves, HOLD=, the explicit residual variance, LOGDETH
// and the likelihood plots, read back from the document model.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cfloat>
#include <cmath>
#include <cstring>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "data/dataset_refs.h"
#include "estimation/nrv_parm_search.h"
#include "fit_dense.h"
#include "output/document.h"
#include "tables/nrv_table_helpers.h"
#include "qor/gcb.h"
#include "qor/services.h"
#include "qor_test.h"
#include "state/nrv_context.h"
#include "state/nrv_plots.h"

namespace norva_fit_parm_search_test {

using namespace fitdense;
using qor::host::OutputTable;

namespace {

const double kLog2Pi = 1.8378770664093453;

// machines: V = g1 ZwZw' + g2 ZwmZwm' + I, times the residual variance.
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
  // log|H| + log|X'H^-1X| and y'P_H y of H = g1 V1 + g2 V2 + I.
  void parts(double g1, double g2, double* logs, double* q) const {
    Mat H = add(add(scale(Vs[0], g1), Vs[1], g2), Vs[2], 1.0);
    Mat Hi = inverse(H);
    Mat XtHX = mul(mul(transpose(X), Hi), X);
    Mat P = add(Hi, mul(mul(mul(Hi, X), inverse(XtHX)), mul(transpose(X), Hi)), -1.0);
    *logs = logDetSpd(H) + logDetSpd(XtHX);
    *q = quad(P, y);
  }
};

const Machines& machines() {
  static Machines m;
  return m;
}

// The objective as the fit evaluates it: profiled (residualMethod 2, theta
// holds ratios; the residual variance estimate is left in theta[2]) or with
// the residual variance as a parameter (3).
double scriptedObjective(void* p) {
  NrvContext* ctx = static_cast<NrvContext*>(p);
  const Machines& m = machines();
  double* th = ctx->theta;
  if (!(th[0] >= 0 && th[1] >= 0)) return DBL_MAX;
  double logs, q;
  m.parts(th[0], th[1], &logs, &q);
  ctx->p1 = logs;
  ctx->p2 = q;
  ctx->p3 = 0;
  if (ctx->residualMethod == 2) {
    double s = q / m.n;
    th[2] = s;
    return logs + m.n * std::log(s) + m.n;
  }
  double s = th[2];
  return logs + m.n * std::log(s) + q / s;
}

// The Hessian the derivative callback leaves: central differences of the
// objective in the search's parameters (the ratios and the residual variance).
int scriptedDerivatives(void* p) {
  NrvContext* ctx = static_cast<NrvContext*>(p);
  std::vector<double> x(ctx->theta, ctx->theta + 3);
  Mat H = centralHessian(
      [&](const std::vector<double>& v) {
        std::vector<double> keep(ctx->theta, ctx->theta + 3);
        for (int i = 0; i < 3; ++i) ctx->theta[i] = v[i];
        double f = scriptedObjective(ctx);
        for (int i = 0; i < 3; ++i) ctx->theta[i] = keep[i];
        return f;
      },
      x);
  for (int i = 0; i < 3; ++i)
    for (int j = 0; j <= i; ++j) ctx->hessian[i * (i + 1) / 2 + j] = H(i, j);
  return 0;
}

struct SearchRun {
  std::unique_ptr<NrvContext> ctx{new NrvContext()};
  std::vector<double> theta = std::vector<double>(4, 0.0), prev = std::vector<double>(4, 0.0),
                      hessian = std::vector<double>(16, 0.0);
  std::vector<int32_t> scale = {1, 1, 0};
  std::vector<uint8_t> held = std::vector<uint8_t>(4, 0);
  NrvPlotRequest plots{};
  int32_t rc = -1;
  int64_t stepRc = -1;

  SearchRun() {
    ctx->theta = theta.data();
    ctx->thetaPrev = prev.data();
    ctx->hessian = hessian.data();
    ctx->profileScale = scale.data();
    ctx->parmHeld = held.data();
    ctx->nCovParms = 2;
    ctx->nCovParmsAll = 3;
    ctx->residualMethod = 2;
    ctx->estMethod = 0;
    ctx->nstar = machines().n;
    ctx->residVarMin = ctx->singularTol = ctx->singcholTol = 1.110223024625157e-12;
  }
  // pdataCsv: the text of a PDATA= data set, read beside a one-group input.
  void run(NrvParmsRequest req, bool withPlots = false, const std::string& pdataCsv = "") {
    if (withPlots) ctx->plotRequest = &plots;
    // The scripted callbacks serve this run only: a later step evaluates
    // with the procedure's own.
    const NrvSearchCalls own = nrvSearchCalls;
    nrvSearchCalls = NrvSearchCalls{scriptedObjective, scriptedDerivatives};
    qortest::clearLog();
    qor::host::currentDocument().clear();
    LevelizeSource source{};
    stepRc = qortest::runInStep([&] {
      if (!pdataCsv.empty()) {
        qor::host::DataSetError err;
        std::string dir = ::testing::TempDir() + "/parms_" + std::to_string(getpid());
        std::ofstream(dir + "_input.csv") << "y\n1\n";
        std::ofstream(dir + "_pdata.csv") << pdataCsv;
        source.dataSet = qor::host::openInputDataSet("'" + dir + "_input.csv'", "", &err);
        ctx->levelizer.source = &source;
        req.pdata = qor::host::openInputDataSet("'" + dir + "_pdata.csv'", "", &err);
        ASSERT_NE(req.pdata, nullptr) << err.text;
      }
      NrvTableRec rec;
      std::memset(&rec, 0, sizeof rec);
      ASSERT_EQ(xobinit(&rec, 0), 0);
      nrvtvep(&rec);
      ctx->tableRec = &rec;
      ctx->stepPool = qorGcb()->sessionPool;
      rc = nrvParmSearch(ctx.get(), &req);
      ctx->tableRec = nullptr;
    });
    nrvSearchCalls = own;
    if (!pdataCsv.empty()) qor::host::dataStepEnd(stepRc != 0);
    ctx->levelizer.source = nullptr;
  }
};

NrvParmsRequest gridRequest(const std::vector<double>& values, const std::vector<int32_t>& ends) {
  NrvParmsRequest r{};
  r.values = values.data();
  r.valueCount = (int32_t)values.size();
  r.groupEnds = ends.data();
  r.groupCount = (int32_t)ends.size();
  r.noIter = 1;
  return r;
}

double profiledM2(double w, double wm, double s) {
  double logs, q;
  machines().parts(w / s, wm / s, &logs, &q);
  int n = machines().n;
  return logs + n * std::log(q / n) + n + n * kLog2Pi;
}

}  // namespace

// PARMS (1 2) (3) (4 5 6): six rows in odometer order, each -2 Res Log Like
// the dense criterion with the residual variance profiled at the listed
// ratios, Variance its profiled estimate; the best point starts the fit.
TEST(ParmSearchTest, SixPointsAgainstDenseCriterion) {
  const std::vector<double> values = {1, 2, 3, 4, 5, 6};
  const std::vector<int32_t> ends = {2, 3, 6};
  SearchRun s;
  NrvParmsRequest req = gridRequest(values, ends);
  const int32_t hold[] = {2, 7};
  req.hold = hold;
  req.holdCount = 2;
  s.run(req);
  ASSERT_EQ(s.rc, 0);
  const OutputTable* t = qor::host::currentDocument().findTable("ParmSearch");
  ASSERT_NE(t, nullptr);
  ASSERT_EQ(t->rows.size(), 6u);
  const double pts[6][3] = {{1, 3, 4}, {1, 3, 5}, {1, 3, 6}, {2, 3, 4}, {2, 3, 5}, {2, 3, 6}};
  const int c1 = t->columnIndex("CovP1"), c2 = t->columnIndex("CovP2"), c3 = t->columnIndex("CovP3"),
            m2 = t->columnIndex("M2ResLogLike"), ll = t->columnIndex("ResLogLike"), var = t->columnIndex("Variance");
  ASSERT_GE(m2, 0);
  double best = 1e300;
  int bestRow = -1;
  for (int k = 0; k < 6; ++k) {
    const auto& row = t->rows[k];
    EXPECT_EQ(row[c1].number, pts[k][0]);
    EXPECT_EQ(row[c2].number, pts[k][1]);
    EXPECT_EQ(row[c3].number, pts[k][2]);
    double want = profiledM2(pts[k][0], pts[k][1], pts[k][2]);
    EXPECT_NEAR(row[m2].number, want, 1e-9 * want) << k;
    EXPECT_NEAR(row[ll].number, -0.5 * want, 1e-9 * want) << k;
    double logs, q;
    machines().parts(pts[k][0] / pts[k][2], pts[k][1] / pts[k][2], &logs, &q);
    EXPECT_NEAR(row[var].number, q / machines().n, 1e-9 * q) << k;
    if (want <= best) {
      best = want;
      bestRow = k;
    }
  }
  // the start: the best point in the form its evaluation used
  EXPECT_NEAR(s.ctx->m2LogLikeStart, best, 1e-9 * best);
  EXPECT_NEAR(s.theta[0], pts[bestRow][0] / pts[bestRow][2], 1e-12);
  EXPECT_EQ(s.ctx->iterate, 0);  // NOITER
  EXPECT_EQ(s.ctx->gridActive, 0);
  EXPECT_EQ(s.ctx->evalOnly, 1);
  EXPECT_EQ(s.ctx->iteration, 1);
  EXPECT_EQ(s.ctx->residualMethod, 2);
  EXPECT_EQ(s.held[1], 1);  // HOLD=2 marks the second parameter, HOLD=7 nothing
  EXPECT_EQ(s.held[0] + s.held[2] + s.held[3], 0);
}

// With the explicit residual variance (and with LOGDETH, which implies it)
// the listed residual variance is used as it stands; LogDetH is the log
// determinant of the Hessian there.
TEST(ParmSearchTest, ExplicitResidualVarianceAndLogDetH) {
  const std::vector<double> values = {20, 12, 1.2};
  const std::vector<int32_t> ends = {1, 2, 3};
  for (int logdeth = 0; logdeth < 2; ++logdeth) {
    SearchRun s;
    NrvParmsRequest req = gridRequest(values, ends);
    req.explicitResidual = !logdeth;
    s.ctx->logDetH = (int16_t)logdeth;
    s.run(req);
    ASSERT_EQ(s.rc, 0);
    const OutputTable* t = qor::host::currentDocument().findTable("ParmSearch");
    ASSERT_NE(t, nullptr);
    ASSERT_EQ(t->rows.size(), 1u);
    double logs, q;
    machines().parts(20 / 1.2, 12 / 1.2, &logs, &q);
    const int n = machines().n;
    double want = logs + n * std::log(1.2) + q / 1.2 + n * kLog2Pi;
    EXPECT_NEAR(t->rows[0][t->columnIndex("M2ResLogLike")].number, want, 1e-9 * want);
    EXPECT_EQ(s.ctx->residualMethod, 2);  // profiling again after the search
    if (logdeth) {
      std::vector<double> x = {20 / 1.2, 12 / 1.2, 1.2};
      Mat H = centralHessian(
          [&](const std::vector<double>& v) {
            double l, qq;
            machines().parts(v[0], v[1], &l, &qq);
            return l + n * std::log(v[2]) + qq / v[2];
          },
          x);
      EXPECT_NEAR(t->rows[0][t->columnIndex("LogDetH")].number, logDetSpd(H), 1e-5);
    }
  }
}

// The statement's layout errors end the step with their messages; a listed
// residual variance below the tolerance gives a row with missing statistics
// and 337/168; a search without any valid point fails with 337/171.
TEST(ParmSearchTest, RefusedStatementsAndInvalidPoints) {
  {
    const std::vector<double> values = {1, 2};
    const std::vector<int32_t> ends = {1, 2};
    SearchRun s;
    s.run(gridRequest(values, ends));
    EXPECT_EQ(s.stepRc, 1012);
    const qor::host::LogEntry* e = qortest::findMessage(337, 162);
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(e->args, (std::vector<std::string>{"3", "2"}));
  }
  {
    const std::vector<double> values = {1, 2, 3};
    const std::vector<int32_t> ends = {1, 1, 3};
    SearchRun s;
    s.run(gridRequest(values, ends));
    EXPECT_EQ(s.stepRc, 1012);
    const qor::host::LogEntry* e = qortest::findMessage(337, 163);
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(e->args, (std::vector<std::string>{"2"}));
  }
  {
    const std::vector<double> values = {1, 3, 0, 4};
    const std::vector<int32_t> ends = {1, 2, 4};
    SearchRun s;
    s.run(gridRequest(values, ends));
    EXPECT_EQ(s.rc, 0);
    EXPECT_NE(qortest::findMessage(337, 168), nullptr);
    const OutputTable* t = qor::host::currentDocument().findTable("ParmSearch");
    ASSERT_NE(t, nullptr);
    ASSERT_EQ(t->rows.size(), 2u);
    EXPECT_TRUE(std::isnan(t->rows[0][t->columnIndex("M2ResLogLike")].number));
    EXPECT_EQ(t->rows[0][t->columnIndex("Variance")].number, 0.0);  // the listed value
    EXPECT_FALSE(std::isnan(t->rows[1][t->columnIndex("M2ResLogLike")].number));
    EXPECT_GE(s.ctx->stepReturnCode, 4);
  }
  {
    const std::vector<double> values = {-1, 3, 4};
    const std::vector<int32_t> ends = {1, 2, 3};
    SearchRun s;
    s.run(gridRequest(values, ends));
    EXPECT_EQ(s.rc, 1);
    EXPECT_NE(qortest::findMessage(337, 171), nullptr);
    EXPECT_GE(s.ctx->stepReturnCode, 108);
  }
}

// A 4 x 4 grid over the two variance components: two Objective plots and one
// ObjContour plot of the pair profile; a grid with 3 values each has no
// contour plot.
TEST(ParmSearchTest, LikelihoodPlotsOfTheGrid) {
  for (int values4 = 1; values4 >= 0; --values4) {
    std::vector<double> values;
    std::vector<int32_t> ends;
    const int k = values4 ? 4 : 3;
    for (int i = 0; i < k; ++i) values.push_back(10.0 + 5 * i);
    ends.push_back(k);
    for (int i = 0; i < k; ++i) values.push_back(5.0 + 3 * i);
    ends.push_back(2 * k);
    values.push_back(1.0);
    ends.push_back(2 * k + 1);
    SearchRun s;
    s.run(gridRequest(values, ends), true);
    ASSERT_EQ(s.rc, 0);
    const auto& doc = qor::host::currentDocument();
    const qor::host::OutputGraph* o1 = doc.findGraph("Objective1");
    ASSERT_NE(o1, nullptr) << k;
    EXPECT_EQ(o1->templatePath, "Anvo.Norva.Graphics.Objective");
    ASSERT_EQ(o1->dataTables.size(), 1u);
    EXPECT_EQ(doc.tables[(size_t)o1->dataTables[0]].rows.size(), (size_t)k);
    EXPECT_NE(doc.findGraph("Objective2"), nullptr);
    EXPECT_EQ(doc.findGraph("Objective3"), nullptr);  // the residual variance has one value
    const qor::host::OutputGraph* c = doc.findGraph("ObjContour1");
    if (values4) {
      ASSERT_NE(c, nullptr);
      EXPECT_EQ(c->templatePath, "Anvo.Norva.Graphics.ObjContour");
      EXPECT_EQ(doc.tables[(size_t)c->dataTables[0]].rows.size(), 16u);
    } else {
      EXPECT_EQ(c, nullptr);
    }
  }
}

// PDATA=: one grid point per observation of CovP1..CovP3, or N consecutive
// values of Estimate; an Estimate data set that stops inside a point fails
// the search after the points before it (337/166 with the counts).
TEST(ParmSearchTest, PdataLayouts) {
  {
    SearchRun s;
    NrvParmsRequest req{};
    req.noIter = 1;
    s.run(req, false, "CovP1,CovP2,CovP3\n1,3,4\n2,3,6\n");
    ASSERT_EQ(s.rc, 0);
    const OutputTable* t = qor::host::currentDocument().findTable("ParmSearch");
    ASSERT_NE(t, nullptr);
    ASSERT_EQ(t->rows.size(), 2u);
    EXPECT_NEAR(t->rows[1][t->columnIndex("M2ResLogLike")].number, profiledM2(2, 3, 6), 1e-9 * profiledM2(2, 3, 6));
  }
  {
    SearchRun s;
    NrvParmsRequest req{};
    req.noIter = 1;
    s.run(req, false, "Estimate\n1\n3\n4\n2\n3\n6\n7\n");
    EXPECT_EQ(s.rc, 1);
    const OutputTable* t = qor::host::currentDocument().findTable("ParmSearch");
    ASSERT_NE(t, nullptr);
    ASSERT_EQ(t->rows.size(), 2u);
    EXPECT_NEAR(t->rows[0][t->columnIndex("M2ResLogLike")].number, profiledM2(1, 3, 4), 1e-9 * profiledM2(1, 3, 4));
    const qor::host::LogEntry* e = qortest::findMessage(337, 166);
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(e->args, (std::vector<std::string>{"2", "1"}));
    EXPECT_GE(s.ctx->stepReturnCode, 108);
  }
  {
    SearchRun s;
    NrvParmsRequest req{};
    s.run(req, false, "CovP1,CovP2\n1,3\n");
    EXPECT_EQ(s.stepRc, 1012);
    const qor::host::LogEntry* e = qortest::findMessage(337, 160);
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(e->args, (std::vector<std::string>{"3"}));
  }
}

}  // namespace norva_fit_parm_search_test

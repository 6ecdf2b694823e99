// CONTRAST and ESTIMATE statements through whole steps whose fit stages are
// replaced by a dense computation in the test (machines without every
// seventh row at the reference estimates), read back from the document
// model and compared with the packages' values; and the layout of the
// random-effect part of the rows on small structure sets.
#include <cmath>
#include <cstring>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <unistd.h>
#include <vector>

#include <gtest/gtest.h>

#include "dense_mixed.h"
#include "driver/nrv_driver.h"
#include "driver/nrv_stages.h"
#include "inf_json.h"
#include "inference/nrv_con.h"
#include "output/document.h"
#include "qor/distributions/chisq_f_t.h"
#include "qor/hypotheses/estimability.h"
#include "qor/status.h"
#include "qor/effects/levelize_class_var.h"
#include "qor/effects/levelize_effect.h"
#include "qor/effects/levelize_model.h"
#include "qor_test.h"
#include "step_tables.h"
#include "reference_estimates.h"
#include "state/nrv_context.h"
#include "state/nrv_kept_coef.h"
#include "subjects/nrv_subject_helpers.h"

using namespace inftest;
using qor::host::currentDocument;
using qor::host::OutputTable;

namespace {

double rel(double a, double b) { return std::fabs(a - b) / std::fabs(b); }

// ---- A step whose fit is computed in the test --------------------------------

std::function<void(NrvContext&)> gFill, gAfter;
int32_t okStage(NrvContext*) { return 0; }
int32_t okOutp(NrvContext*, int32_t) { return 0; }
int16_t okInf(NrvContext*) { return 0; }
int32_t convergedStage(NrvContext* c) {
  c->converged = 1;
  return 0;
}
int32_t fillStage(NrvContext* c) {
  if (gFill) gFill(*c);
  return 0;
}
int32_t afterStage(NrvContext* c) {
  if (gAfter) gAfter(*c);
  return 0;
}

int64_t runStep(const std::string& data, const std::string& statements, std::function<void(NrvContext&)> fill,
                std::function<void(NrvContext&)> after = nullptr, const std::string& options = "") {
  NrvStages saved = nrvStages;
  nrvStages.data = nrvStages.mem = nrvStages.init = nrvStages.asy = nrvStages.memf = okStage;
  nrvStages.df = nrvStages.mmeq = nrvStages.lsm = okStage;
  nrvStages.seq = convergedStage;
  nrvStages.ss = fillStage;
  nrvStages.post = afterStage;
  nrvStages.outp = okOutp;
  nrvStages.inf = okInf;
  gFill = fill;
  gAfter = after;
  std::string text = "NORVA DATA='" + data + "' " + options + "; " + statements;
  qortest::clearLog();
  currentDocument().clear();
  int64_t rc = qortest::session().runStep("NORVA", [] { nrvmain(nullptr); }, text, 1);
  nrvStages = saved;
  gFill = gAfter = nullptr;
  // A step that failed shows its log (one that warned returns 4, and its
  // caller checks the warning it expects).
  if (rc != 0 && rc != 4)
    for (const auto& e : qortest::logEntries()) ADD_FAILURE() << e.text;
  return rc;
}

// machines without rows 1, 8, 15, ... as a data set of the step.
const std::string& machinesUnbalancedFile() {
  static std::string path = [] {
    std::string p = ::testing::TempDir() + "/con_machines_u_" + std::to_string(getpid()) + ".csv";
    std::ofstream out(p);
    auto rows = qortest::readCsvRows(qortest::sharedPath("data/machines.csv"));
    out << "Worker,Machine,score\n";
    for (size_t r = 1; r < rows.size(); ++r)
      if ((r - 1) % 7 != 0) out << rows[r][0] << "," << rows[r][1] << "," << rows[r][2] << "\n";
    return p;
  }();
  return path;
}

// The dense fit in the coding of the step: Intercept, Machine A, B, C with
// the last level aliased, b4 = T b and C4 = T C T' for the reference coding
// (Intercept, B, C) of the dense model.
struct MachinesFit {
  DenseMixed m;
  Mat W, Wobserved, T, C4, adj4, b4, H, base4;
  std::vector<Mat> D4;
  Json ref, tests;
  MachinesFit() {
    Json asy = readJson(referencePath("asycov.json"))["models"].find("model", "machines_u");
    const Json& e = asy["estimates"];
    m = machinesUnbalanced({e["Worker"].number, e["Worker*Machine"].number, e["Residual"].number});
    // pbkrtest uses the expected information, lmerTest the observed one.
    W = m.expectedInformationInverse();
    Wobserved = pack(asy["asycov_observed"].numbers(), 3);
    T = {1, 0, 1, 0, 0, -1, 0, 1, -1, 0, 0, 0};
    C4 = sandwich(m.C);
    adj4 = sandwich(m.krAdjusted(W));
    b4 = matMul(T, m.beta, 4, 3, 1);
    for (const Mat& d : m.D) D4.push_back(sandwich(d));
    // H = G X'V^-1 X in the step's coding: X4 = X3 M.
    Mat M{1, 1, 0, 0, 0, -1, 1, 0, 0, -1, 0, 1};
    Mat xvx = matMul(matMul(transpose(M, 3, 4), inverse(m.C, 3), 4, 3, 3), M, 4, 3, 4);
    H = matMul(C4, xvx, 4, 4, 4);
    ref = readJson(referencePath("contrast_estimate.json"))["models"].find("model", "machines_u");
    tests = readJson(referencePath("kr_unbalanced.json"))["models"].find("model", "machines_u");
  }
  Mat sandwich(const Mat& A) const { return matMul(matMul(T, A, 4, 3, 3), transpose(T, 4, 3), 4, 3, 4); }
};

const MachinesFit& machinesFit() {
  static MachinesFit f;
  return f;
}

// What the fit leaves for the inference of the fixed effects.
struct FixedState {
  Mat cov, est, base, asy, storage, square, grad, denDf;
  std::vector<Mat> derivs;
  std::vector<double*> derivPtrs;
  NrvDfRecord df{};
  EstimabilityH h{};
  void fill(NrvContext& c, const MachinesFit& f, bool kr) {
    ASSERT_EQ(c.nFixedColumns, 4);
    cov = pack(kr ? f.adj4 : f.C4, 4);
    base = pack(f.C4, 4);
    est = f.b4;
    asy = kr ? f.W : f.Wobserved;
    for (const Mat& d : f.D4) derivs.push_back(pack(d, 4));
    for (Mat& d : derivs) derivPtrs.push_back(d.data());
    storage.assign(10 + 2 * 10 + 64, 0.0);
    square.assign(16, 0.0);
    grad.assign(3, 0.0);
    denDf = {qorMissing(), 10.0};
    df.krOrder = 4;
    df.krSize = 10;
    df.krCount = 3;
    df.krDerivs = derivPtrs.data();
    h.H = f.H.data();
    c.solutionCov = cov.data();
    c.fixedSolution = est.data();
    c.fixedCovSize = 10;
    c.denseMmeSolution = 0;
    c.dfRecord = &df;
    c.asyCovParms = asy.data();
    c.nCovParms = c.nCovParmsAll = 3;
    c.residualMethod = 0;
    c.krTermWork = base.data();
    c.krStorage = storage.data();
    c.krSquareWork = square.data();
    c.krGradientWork = grad.data();
    c.nstar = f.m.n - 3;
    c.residDf = f.m.n - 3;
    c.effectDenDf = denDf.data();
    c.estimabilityRec = &h;
  }
};

std::string catalogText(int32_t number) {
  const char* t = nullptr;
  int64_t n = 0;
  return qortest::runInStep([&] { wkread(337, number, &t, &n); }) == 0 && t ? std::string(t, (size_t)n) : "";
}

const qor::host::OutputColumn* column(const OutputTable* t, const std::string& name) {
  int c = t ? t->columnIndex(name) : -1;
  return c < 0 ? nullptr : &t->columns[(size_t)c];
}

// Upper tail of t with df degrees of freedom.
double tUpper(double t, double df) {
  double p = zprbf(t * t, 1.0, df) / 2.0;
  return t > 0 ? p : 1.0 - p;
}

// The t quantile at 1 - a by bisection on the tail.
double tQuantile(double a, double df) {
  double lo = 0.0, hi = 100.0;
  for (int i = 0; i < 200; ++i) {
    double mid = (lo + hi) / 2;
    (tUpper(mid, df) > a ? lo : hi) = mid;
  }
  return (lo + hi) / 2;
}

std::string text(const OutputTable* t, size_t row, const std::string& column) {
  int c = t ? t->columnIndex(column) : -1;
  EXPECT_GE(c, 0) << column;
  return c < 0 || row >= t->rows.size() ? std::string() : t->rows[row][(size_t)c].text;
}

const char* kModel = "class Worker Machine; model score = Machine / ddfm=%s; random Worker Worker*Machine; ";

std::string model(const char* ddfm, const std::string& more = "") {
  char buf[256];
  std::snprintf(buf, sizeof buf, kModel, ddfm);
  return buf + more;
}

}  // namespace

// The two-row CONTRAST of Machine is its test of fixed effects, and the
// ESTIMATE statements reproduce the reference-coded coefficient and the
// mean with DIVISOR=, CL and ALPHA=, under both per-test df methods.
TEST(ContrastEstimate, MachineContrastAndEstimatesEqualThePackages) {
  const MachinesFit& f = machinesFit();
  struct Case {
    const char* ddfm;
    const char* suffix;
    double dfTol;
  } cases[] = {{"kr", "kr", 1e-5}, {"satterthwaite", "satterthwaite", 5e-5}};
  const std::string statements =
      "contrast 'Machine' Machine -1 1 0, Machine -1 0 1; "
      "estimate 'MachineB' Machine -1 1 0; "
      "estimate 'mean' intercept 3 Machine 1 1 1 / divisor=3 cl alpha=0.1; ";
  for (const Case& k : cases) {
    SCOPED_TRACE(k.ddfm);
    FixedState st;
    bool kr = std::string(k.ddfm) == "kr";
    ASSERT_EQ(runStep(machinesUnbalancedFile(), model(k.ddfm, statements), [&](NrvContext& c) { st.fill(c, f, kr); }),
              0);
    const OutputTable* con = currentDocument().findTable("Contrasts");
    const OutputTable* est = currentDocument().findTable("Estimates");
    ASSERT_NE(con, nullptr);
    ASSERT_NE(est, nullptr);
    ASSERT_EQ(con->rows.size(), 1u);
    ASSERT_EQ(est->rows.size(), 2u);
    const Json& c = f.ref[std::string("contrast_machine_") + k.suffix][0];
    EXPECT_EQ(text(con, 0, "Label"), "Machine");
    EXPECT_EQ(cell(con, 0, "NumDF"), 2.0);
    EXPECT_LT(rel(cell(con, 0, "DenDF"), c["DenDF"].number), k.dfTol);
    EXPECT_LT(rel(cell(con, 0, "FValue"), c["F value"].number), 1e-5);
    EXPECT_LT(rel(cell(con, 0, "ProbF"), c["Pr(>F)"].number), 1e-4);
    // The same row as the Type 3 test of Machine.
    const Json& t3 = f.tests[std::string("type3_") + k.suffix][0];
    EXPECT_LT(rel(cell(con, 0, "DenDF"), t3["dendf"].number), k.dfTol);
    EXPECT_LT(rel(cell(con, 0, "FValue"), t3["F"].number), 1e-5);
    // MachineB of the reference coding: the dense GLS estimate and its SE.
    EXPECT_LT(rel(cell(est, 0, "Estimate"), f.m.beta[1]), 1e-9);
    double se = std::sqrt(kr ? f.m.krAdjusted(f.W)[4] : f.m.C[4]);
    EXPECT_LT(rel(cell(est, 0, "StdErr"), se), 1e-9);
    const Json& mean = f.ref[std::string("estimate_mean_") + k.suffix][0];
    EXPECT_LT(rel(cell(est, 1, "Estimate"), mean["Estimate"].number), 1e-6);
    EXPECT_LT(rel(cell(est, 1, "StdErr"), mean["Std. Error"].number), 1e-5);
    EXPECT_LT(rel(cell(est, 1, "DF"), mean["df"].number), k.dfTol);
    EXPECT_LT(rel(cell(est, 1, "tValue"), mean["t value"].number), 1e-5);
    EXPECT_LT(rel(cell(est, 1, "Probt"), mean["Pr(>|t|)"].number), 1e-4);
    EXPECT_EQ(cell(est, 1, "Alpha"), 0.1);
    EXPECT_LT(rel(cell(est, 1, "Lower"), mean["lower"].number), 1e-5);
    EXPECT_LT(rel(cell(est, 1, "Upper"), mean["upper"].number), 1e-5);
    // CL of one statement gives every row limits (0.05 without ALPHA=).
    EXPECT_EQ(cell(est, 0, "Alpha"), 0.05);
    EXPECT_EQ(est->columnIndex("Tails"), -1);
  }
}

// One-sided ESTIMATE rows (the Tails column), DF=, the E option, CHISQ,
// ANOVAF and non-estimable rows of both statements.
TEST(ContrastEstimate, TailsDfChiSqAnovaFAndNonEstimableRows) {
  const MachinesFit& f = machinesFit();
  const std::string statements =
      "estimate 'lower' Machine -1 1 0 / lower cl; "
      "estimate 'both' Machine -1 1 0 / e; "
      "estimate 'upper' Machine -1 1 0 / upper; "
      "estimate 'seven' Machine -1 1 0 / df=7; "
      "estimate 'ne' Machine 1 0 0; "
      "contrast 'Machine' Machine -1 1 0, Machine -1 0 1 / chisq; "
      "contrast 'ne' Machine 1 0 0; ";
  const std::string probLabel = catalogText(28);
  FixedState st;
  // ANOVAF takes a model without RANDOM statement: the same fit as a
  // compound-symmetric R per worker (the interaction left out of the layout).
  ASSERT_EQ(runStep(machinesUnbalancedFile(),
                    "class Worker Machine; model score = Machine / ddfm=satterthwaite; "
                    "repeated / subject=Worker type=cs; " + statements,
                    [&](NrvContext& c) { st.fill(c, f, false); }, nullptr, "anovaf"),
            4);  // the contrast that is not estimable is a warning
  const OutputTable* est = currentDocument().findTable("Estimates");
  const OutputTable* con = currentDocument().findTable("Contrasts");
  ASSERT_NE(est, nullptr);
  ASSERT_NE(con, nullptr);
  ASSERT_EQ(est->rows.size(), 5u);
  ASSERT_EQ(con->rows.size(), 2u);

  // Tails: one column, and the p-value column under its own label.
  EXPECT_EQ(text(est, 0, "Tails"), "Lower");
  EXPECT_EQ(text(est, 1, "Tails"), "Both");
  EXPECT_EQ(text(est, 2, "Tails"), "Upper");
  ASSERT_NE(column(est, "Probt"), nullptr);
  EXPECT_EQ(column(est, "Probt")->label, probLabel);
  double t = cell(est, 1, "tValue"), df = cell(est, 1, "DF"), se = cell(est, 1, "StdErr");
  ASSERT_GT(t, 0.0);
  EXPECT_NEAR(cell(est, 1, "Probt"), 2 * tUpper(t, df), 1e-10);
  EXPECT_NEAR(cell(est, 0, "Probt"), 1 - tUpper(t, df), 1e-10);
  EXPECT_NEAR(cell(est, 2, "Probt"), tUpper(t, df), 1e-10);
  // Limits for every row; one-sided rows have one limit at 1 - alpha.
  double b = cell(est, 1, "Estimate");
  EXPECT_TRUE(std::isnan(cell(est, 0, "Lower")));
  EXPECT_NEAR(cell(est, 0, "Upper"), b + tQuantile(0.05, df) * se, 1e-6);
  EXPECT_NEAR(cell(est, 2, "Lower"), b - tQuantile(0.05, df) * se, 1e-6);
  EXPECT_TRUE(std::isnan(cell(est, 2, "Upper")));
  EXPECT_NEAR(cell(est, 1, "Lower"), b - tQuantile(0.025, df) * se, 1e-6);
  // DF= replaces the Satterthwaite df.
  EXPECT_EQ(cell(est, 3, "DF"), 7.0);
  EXPECT_NEAR(cell(est, 3, "Probt"), 2 * tUpper(t, 7.0), 1e-10);
  // A non-estimable ESTIMATE: every value missing, nothing logged for it.
  for (const char* col : {"Estimate", "StdErr", "DF", "tValue", "Probt", "Alpha", "Lower", "Upper"})
    EXPECT_TRUE(std::isnan(cell(est, 4, col))) << col;

  // E: the coefficients of 'both' over the model columns.
  const OutputTable* coef = currentDocument().findTable("Coef");
  ASSERT_NE(coef, nullptr);
  EXPECT_EQ(coef->label, "Coefficients for both");
  ASSERT_EQ(coef->rows.size(), 4u);
  const double want[] = {0, -1, 1, 0};
  for (size_t r = 0; r < 4; ++r) EXPECT_EQ(cell(coef, r, "Row1"), want[r]) << r;

  // CHISQ: W = 2 F with the chi-square tail exp(-W/2) of 2 df.
  double F = cell(con, 0, "FValue"), W = cell(con, 0, "ChiSq");
  EXPECT_NEAR(W, 2 * F, 1e-9 * W);
  EXPECT_NEAR(cell(con, 0, "ProbChiSq"), std::exp(-W / 2), 1e-12);
  // ANOVAF: M = L'(LL')^-1 L on the dense fit.
  Mat L{0, -1, 1, 0, 0, -1, 0, 1};
  Mat Lt = transpose(L, 2, 4);
  Mat M = matMul(matMul(Lt, inverse(matMul(L, Lt, 2, 4, 2), 2), 4, 2, 2), L, 4, 2, 4);
  Mat MC = matMul(M, f.C4, 4, 4, 4);
  double t1 = trace(MC, 4), t2 = trace(matMul(MC, MC, 4, 4, 4), 4);
  double quad = matMul(matMul(transpose(f.b4, 4, 1), M, 1, 4, 4), f.b4, 1, 4, 1)[0];
  Mat g(3);
  for (int k = 0; k < 3; ++k) g[k] = trace(matMul(M, f.D4[k], 4, 4, 4), 4);
  Mat Wd = unpack(f.Wobserved, 3);
  double v = matMul(matMul(transpose(g, 3, 1), Wd, 1, 3, 3), g, 1, 3, 1)[0];
  double aF = quad / t1, aNum = t1 * t1 / t2, aDen = 2 * t1 * t1 / v;
  EXPECT_LT(rel(cell(con, 0, "ANOVAFValue"), aF), 1e-9);
  EXPECT_LT(rel(cell(con, 0, "ANOVANumDF"), aNum), 1e-9);
  EXPECT_LT(rel(cell(con, 0, "ANOVADenDF"), aDen), 1e-9);
  EXPECT_LT(rel(cell(con, 0, "ANOVAProbF"), zprbf(aF, aNum, aDen)), 1e-6);
  EXPECT_LT(rel(cell(con, 0, "ANOVAProbFInf"), zprbf(aF, aNum, 1e12)), 1e-5);
  // The non-estimable CONTRAST: its row missing, and the message with its label.
  for (const char* col : {"NumDF", "DenDF", "ChiSq", "FValue", "ProbChiSq", "ProbF", "ANOVAFValue"})
    EXPECT_TRUE(std::isnan(cell(con, 1, col))) << col;
  const auto* m = qortest::findMessage(337, 808);
  ASSERT_NE(m, nullptr);
  EXPECT_EQ(m->args.back(), "ne");
  int n808 = 0;
  for (const auto& e : qortest::logEntries()) n808 += e.catalog == 337 && e.number == 808;
  EXPECT_EQ(n808, 1);
}

namespace {

// The full mixed model equations of machines without every seventh row at
// the reference estimates: C = s2 [X'X X'Z; Z'X Z'Z + s2 G^-1]^-1 over the
// step's columns (Intercept, Machine A B C, Worker 1-6, Worker*Machine cells
// in Worker-major order), with the solution (b, u) in the border row.
struct FullEquations {
  Mat packed;
  int order = 28;
  void build(const MachinesFit& f) {
    Json asy = readJson(referencePath("asycov.json"))["models"].find("model", "machines_u");
    const Json& e = asy["estimates"];
    double sW = e["Worker"].number, sWM = e["Worker*Machine"].number, s2 = e["Residual"].number;
    auto rows = qortest::readCsvRows(qortest::sharedPath("data/machines.csv"));
    const DenseMixed& m = f.m;
    int n = m.n, q = 24, k = 3 + q;
    Mat XZ((size_t)n * k, 0.0);
    int i = 0;
    for (size_t r = 1; r < rows.size(); ++r) {
      if ((r - 1) % 7 == 0) continue;
      int w = std::stoi(rows[r][0]) - 1, mach = rows[r][1][0] - 'A';
      for (int j = 0; j < 3; ++j) XZ[(size_t)i * k + j] = m.X[(size_t)i * 3 + j];
      XZ[(size_t)i * k + 3 + w] = 1;
      XZ[(size_t)i * k + 3 + 6 + w * 3 + mach] = 1;
      ++i;
    }
    Mat A = matMul(transpose(XZ, n, k), XZ, k, n, k);
    for (double& a : A) a /= s2;
    for (int j = 3; j < k; ++j) A[(size_t)j * k + j] += 1.0 / (j < 9 ? sW : sWM);
    Mat Cf = inverse(A, k);
    // u = G Z'V^-1 (y - X b).
    Mat r = m.y, Xb = matMul(m.X, m.beta, n, 3, 1);
    for (int j = 0; j < n; ++j) r[j] -= Xb[j];
    Mat Vr = matMul(m.Vinv, r, n, n, 1);
    Mat sol(k, 0.0);
    for (int j = 0; j < 3; ++j) sol[j] = m.beta[j];
    for (int j = 3; j < k; ++j) {
      double s = 0;
      for (int o = 0; o < n; ++o) s += XZ[(size_t)o * k + j] * Vr[o];
      sol[j] = (j < 9 ? sW : sWM) * s;
    }
    // Into the step's coding: the fixed block by T, the random block as it is.
    Mat Tf((size_t)order * k, 0.0);
    for (int a = 0; a < 4; ++a)
      for (int b = 0; b < 3; ++b) Tf[(size_t)a * k + b] = f.T[(size_t)a * 3 + b];
    for (int j = 0; j < q; ++j) Tf[(size_t)(4 + j) * k + 3 + j] = 1;
    Mat C28 = matMul(matMul(Tf, Cf, order, k, k), transpose(Tf, order, k), order, k, order);
    Mat sol28 = matMul(Tf, sol, order, k, 1);
    packed = pack(C28, order);
    packed.insert(packed.end(), sol28.begin(), sol28.end());
    packed.push_back(0.0);
  }
  Mat dense() const { return unpack(Mat(packed.begin(), packed.begin() + order * (order + 1) / 2), order); }
  Mat solution() const { return Mat(packed.begin() + order * (order + 1) / 2, packed.begin() + order * (order + 3) / 2); }
};

}  // namespace

// Random parts over the columns of the mixed model equations: an ESTIMATE
// of a predicted value (the package's x'b + z'u and its prediction-error
// SE), a CONTRAST whose second row has only random coefficients, and the
// coefficients kept for the posterior sampling.
TEST(ContrastEstimate, RandomPartsAndTheKeptCoefficients) {
  const MachinesFit& f = machinesFit();
  FixedState st;
  FullEquations full;
  full.build(f);
  std::vector<Mat> kept;
  std::vector<int32_t> keptRows, keptCols;
  int32_t maxRows = 0;
  const std::string statements =
      "estimate 'blup' intercept 1 Machine 0 1 0 | Worker 0 0 1 Worker*Machine 0 0 0 0 0 0 0 1 / e; "
      "contrast 'mixed' Machine 1 -1 0, | Worker 1 -1, Machine 0 1 -1 | Worker*Machine 1; "
      "prior flat; ";
  ASSERT_EQ(runStep(machinesUnbalancedFile(), model("kr", statements),
                    [&](NrvContext& c) {
                      st.fill(c, f, false);
                      c.nColsZ = 24;
                      c.nColsMme = 28;
                      c.nSubjects = 1;
                      c.mmeInverse = full.packed.data();
                      c.mmeInverseLen = (int64_t)full.packed.size();
                      c.solutionCovSize = 28 * 29 / 2;
                    },
                    [&](NrvContext& c) {
                      maxRows = c.maxContrastRows;
                      for (int kind = 0; kind < 2; ++kind) {
                        auto** list = static_cast<NrvKeptCoef**>(kind ? c.priorContrasts : c.priorEstimates);
                        int32_t count = kind ? c.priorContrastCount : c.priorEstimateCount;
                        const int32_t* cols = kind ? c.priorContrastCols : c.priorEstimateCols;
                        for (int32_t i = 0; i < count; ++i) {
                          kept.emplace_back(list[i]->values, list[i]->values + (size_t)list[i]->rows * cols[i]);
                          keptRows.push_back(list[i]->rows);
                          keptCols.push_back(cols[i]);
                        }
                      }
                    }),
            0);
  const Json& pred = f.ref["estimate_random_part"];
  const OutputTable* est = currentDocument().findTable("Estimates");
  ASSERT_NE(est, nullptr);
  EXPECT_LT(rel(cell(est, 0, "Estimate"), pred["estimate"].number), 1e-6);
  EXPECT_LT(rel(cell(est, 0, "StdErr"), pred["se_pev"].number), 1e-5);
  // The random part has no per-test df here: the default of the last fixed effect.
  EXPECT_EQ(cell(est, 0, "DF"), 10.0);

  // The kept rows: the estimate, then the three contrast rows.
  ASSERT_EQ(kept.size(), 2u);
  EXPECT_EQ(keptRows, (std::vector<int32_t>{1, 3}));
  EXPECT_EQ(keptCols, (std::vector<int32_t>{28, 28}));
  EXPECT_EQ(maxRows, 3);
  auto row = [](std::map<int, double> nonzero) {
    Mat r(28, 0.0);
    for (auto& [c, v] : nonzero) r[c] = v;
    return r;
  };
  EXPECT_EQ(kept[0], row({{0, 1}, {2, 1}, {4 + 2, 1}, {10 + 7, 1}}));
  // E: the coefficient table shows the same row over all 28 columns.
  const OutputTable* coef = currentDocument().findTable("Coef");
  ASSERT_NE(coef, nullptr);
  ASSERT_EQ(coef->rows.size(), 28u);
  for (size_t r = 0; r < 28; ++r) EXPECT_EQ(cell(coef, r, "Row1"), kept[0][r]) << r;
  Mat L = row({{1, 1}, {2, -1}});
  Mat r2 = row({{4, 1}, {5, -1}}), r3 = row({{2, 1}, {3, -1}, {10, 1}});
  L.insert(L.end(), r2.begin(), r2.end());
  L.insert(L.end(), r3.begin(), r3.end());
  EXPECT_EQ(kept[1], L);

  // The contrast on the full equations: F = (Lb)'(LCL')^-1(Lb) / 3.
  const OutputTable* con = currentDocument().findTable("Contrasts");
  ASSERT_NE(con, nullptr);
  Mat Lb = matMul(L, full.solution(), 3, 28, 1);
  Mat LCL = matMul(matMul(L, full.dense(), 3, 28, 28), transpose(L, 3, 28), 3, 28, 3);
  double W = matMul(matMul(transpose(Lb, 3, 1), inverse(LCL, 3), 1, 3, 3), Lb, 1, 3, 1)[0];
  EXPECT_EQ(cell(con, 0, "NumDF"), 3.0);
  EXPECT_LT(rel(cell(con, 0, "FValue"), W / 3), 1e-9);
}

namespace {

// A hand-made set of covariance structures for the layout functions.
struct Layout {
  std::unique_ptr<NrvContext> c{new NrvContext};
  std::vector<NrvCovStruct> structs;
  SubjectEffectList groups{}, subjects{};
  std::vector<int32_t> groupLevels, subjectLevels;
  Layout() { std::memset(c.get(), 0, sizeof(NrvContext)); }
  NrvCovStruct& add(int32_t dim, bool rSide = false) {
    NrvCovStruct s{};
    s.dim = dim;
    s.residualSide = rSide;
    s.groupEntry = s.groupEffect = s.subjectEntry = -1;
    s.blockSubjects = 1;
    structs.push_back(s);
    return structs.back();
  }
  void bind() {
    c->covStructs = structs.data();
    c->nCovStructs = (int32_t)structs.size();
    groups.count = (int32_t)groupLevels.size();
    groups.levelCount = groupLevels.data();
    subjects.count = (int32_t)subjectLevels.size();
    subjects.levelCount = subjectLevels.data();
    c->randomGroups = groupLevels.empty() ? nullptr : &groups;
    c->randomSubjects = subjectLevels.empty() ? nullptr : &subjects;
  }
};

struct CoefRows {
  Mat numbers;
  std::vector<int32_t> ends;
  NrvConCoefRows view() const { return {numbers.data(), ends.data(), (int32_t)ends.size()}; }
};

}  // namespace

// GROUP levels: a structure without GROUP copies its block; the copies of
// the first GROUP effect take the row's GROUP coefficients in turn (zero
// past them), any other GROUP effect the average over its levels.
TEST(RandomLayout, GroupLevels) {
  Layout l;
  l.add(2);
  for (int g = 0; g < 2; ++g) {
    NrvCovStruct& s = l.add(3);
    s.groupEntry = 0;
    s.groupLevel = g;
  }
  for (int g = 0; g < 4; ++g) {
    NrvCovStruct& s = l.add(1);
    s.groupEntry = 1;
    s.groupLevel = g;
  }
  l.add(5, true);  // R side: no block
  l.groupLevels = {2, 4};
  l.bind();
  ASSERT_EQ(nrvConBlockWidth(l.c.get()), 2 + 3 + 3 + 4);
  // Lr rows over the random-effects model, one column more than the blocks use.
  Mat lr{1, 2, 3, 4, 5, 8, 0, 6, 7, 8, 9, 10, 4, 0};
  struct Case {
    CoefRows group;
    Mat want;
  } cases[] = {
      {{{}, {}}, {1, 2, 1.5, 2, 2.5, 1.5, 2, 2.5, 2, 2, 2, 2, 6, 7, 4, 4.5, 5, 4, 4.5, 5, 1, 1, 1, 1}},
      {{{1, -1}, {2}}, {1, 2, 3, 4, 5, -3, -4, -5, 2, 2, 2, 2, 6, 7, 8, 9, 10, -8, -9, -10, 1, 1, 1, 1}},
      {{{2, 0, 3}, {1, 3}}, {1, 2, 6, 8, 10, 0, 0, 0, 2, 2, 2, 2, 6, 7, 0, 0, 0, 24, 27, 30, 1, 1, 1, 1}},
  };
  for (const Case& k : cases) {
    Mat out(2 * 12, -1.0);
    NrvConCoefRows g = k.group.view();
    nrvConGroupLayout(l.c.get(), lr.data(), 2, 7, &g, out.data());
    EXPECT_EQ(out, k.want);
  }
}

// SUBJECT layouts. Subject by subject, each subject's columns hold every
// structure's block once per subject block, scaled by the row's subject
// coefficient (rows taken in turn, zero past them) or by the average; the
// rows of the blocks are stepped by their own width, whatever R-side
// structure the model has.
TEST(RandomLayout, SubjectBySubject) {
  Layout l;
  l.add(2);
  l.add(1).blockSubjects = 2;
  l.add(3, true);
  l.bind();
  l.c->krWithRandomCols = 1;
  l.c->nSubjects = 2;
  ASSERT_EQ(nrvConBlockWidth(l.c.get()), 3);
  Mat blocks{1, 2, 3, 4, 5, 6};
  struct Case {
    CoefRows subject;
    Mat want;
  } cases[] = {
      {{{}, {}}, {0.5, 1, 0.75, 0.75, 0.5, 1, 0.75, 0.75, 2, 2.5, 1.5, 1.5, 2, 2.5, 1.5, 1.5}},
      {{{1, -1}, {2}}, {1, 2, 3, 3, -1, -2, -3, -3, 4, 5, 6, 6, -4, -5, -6, -6}},
      {{{2, 0, 1}, {1, 3}}, {2, 4, 6, 6, 0, 0, 0, 0, 0, 0, 0, 0, 4, 5, 6, 6}},
  };
  for (const Case& k : cases) {
    Mat out(2 * 8, -1.0);
    NrvConCoefRows s = k.subject.view();
    nrvConSubjectLayout(l.c.get(), blocks.data(), 2, 3, &s, out.data(), 8);
    EXPECT_EQ(out, k.want);
  }
}

// Structure by structure: a structure with a SUBJECT effect is repeated for
// its levels, at 1 / levels, or with SUBJECT coefficients at the level's
// coefficient (0 past the row's numbers); a structure without one once.
TEST(RandomLayout, StructureByStructure) {
  Layout l;
  l.add(2).subjectEntry = 0;
  l.add(1);
  l.add(2, true);
  l.subjectLevels = {3};
  l.bind();
  Mat blocks{3, 6, 9};
  CoefRows given{{5, 5, 5}, {3}}, first{{1, -1}, {2}};
  const struct {
    NrvConCoefRows s;
    Mat want;
  } cases[] = {
      {NrvConCoefRows{nullptr, nullptr, 0}, {1, 2, 1, 2, 1, 2, 9}},
      {given.view(), {15, 30, 15, 30, 15, 30, 9}},
      {first.view(), {3, 6, -3, -6, 0, 0, 9}},
  };
  for (const auto& k : cases) {
    Mat out(7, -1.0);
    nrvConSubjectLayout(l.c.get(), blocks.data(), 1, 3, &k.s, out.data(), 7);
    EXPECT_EQ(out, k.want);
  }
}

// Statements whose random part cannot be laid out are skipped with their
// message; the others keep their rows.
TEST(ContrastEstimate, UnusableRandomPartsAreSkipped) {
  const MachinesFit& f = machinesFit();
  struct Case {
    const char* random;
    const char* statements;
    std::vector<int32_t> messages;
    const char* argument;  // of the first message
  } cases[] = {
      {"random Worker; random intercept / subject=Worker; ",
       "estimate 'sub' | intercept 1 / subject 1 0 0 0 0 0; estimate 'notrandom' | Machine 1; "
       "contrast 'notrandom' | Machine 1; estimate 'ok' Machine -1 1 0; ",
       {807, 803, 802}, "ESTIMATE"},
      {"random intercept / subject=Worker; random intercept / subject=Machine; ",
       "contrast 'two' | intercept 1 / subject 1; estimate 'ok' Machine -1 1 0; ", {804}, nullptr},
      {"random Worker / group=Machine; random intercept / group=Worker; ",
       "estimate 'two' | Worker 1 / group 1; estimate 'ok' Machine -1 1 0; ", {805}, nullptr},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.statements);
    FixedState st;
    ASSERT_EQ(runStep(machinesUnbalancedFile(),
                      std::string("class Worker Machine; model score = Machine; ") + k.random + k.statements,
                      [&](NrvContext& c) { st.fill(c, f, false); }),
              4);  // each skipped statement is a warning
    for (int32_t n : k.messages) EXPECT_NE(qortest::findMessage(337, n), nullptr) << n;
    if (k.argument) {
      EXPECT_EQ(qortest::findMessage(337, k.messages[0])->args.back(), k.argument);
    }
    EXPECT_EQ(currentDocument().findTable("Contrasts"), nullptr);
    const OutputTable* est = currentDocument().findTable("Estimates");
    ASSERT_NE(est, nullptr);
    ASSERT_EQ(est->rows.size(), 1u);
    EXPECT_EQ(text(est, 0, "Label"), "ok");
    EXPECT_LT(rel(cell(est, 0, "Estimate"), f.m.beta[1]), 1e-9);
  }
}

namespace {

// The level of the variable named var in level l of effect x.
int32_t levelOf(const LevelizeModel* m, const LevelizeEffect& x, int32_t l, const std::string& var) {
  for (int32_t k = 0; k < x.classCount; ++k) {
    const QorVarDesc* d = m->classVars[x.classVars[k]].hostVar;
    if (std::string(d->name, (size_t)d->nameLength) == var) return x.levelTable[(size_t)l * x.classCount + k];
  }
  return -1;
}

}  // namespace

// The statements of the end-to-end check give the reference coefficients:
// on a solution in the step's coding made from them (the cell means in the
// highest effect) each ESTIMATE is its coefficient.
TEST(ContrastEstimate, ReferenceStatementsGiveTheReferenceCoefficients) {
  for (const ReferenceEstimates& k : referenceEstimates()) {
    SCOPED_TRACE(k.model);
    Json ref = readJson(qortest::sharedPath(std::string("reference/models/") + k.model + ".json"));
    auto coef = [&](const std::string& term) { return term.empty() ? 0.0 : ref["fixed"].find("term", term)["estimate"].number; };
    const std::string model = k.model;
    char statements[1024];
    std::snprintf(statements, sizeof statements, k.statements, "satterthwaite");
    Mat cov, b;
    ASSERT_EQ(runStep(qortest::sharedPath(std::string("data/") + k.data), statements,
                      [&](NrvContext& c) {
                        const LevelizeModel* m = c.levelizer.model;
                        int p = c.nFixedColumns;
                        b.assign((size_t)p, 0.0);
                        cov.assign((size_t)p * (p + 1) / 2, 0.0);
                        for (int j = 0; j < p; ++j) cov[(size_t)j * (j + 3) / 2] = 1.0;
                        const char* nitro[] = {"", "nitro_f0.2", "nitro_f0.4", "nitro_f0.6"};
                        const char* variety[] = {"", "VarietyMarvellous", "VarietyVictory"};
                        for (int32_t e = 0; e < m->effectCount; ++e) {
                          const LevelizeEffect& x = m->effects[e];
                          std::string name = x.name;
                          for (int32_t l = 0; l < x.columnCount; ++l) {
                            double v = 0.0;
                            if (model == "machines" && name == "Machine") {
                              int32_t i = levelOf(m, x, l, "Machine");
                              v = coef("(Intercept)") + coef(i == 1 ? "MachineB" : i == 2 ? "MachineC" : "");
                            } else if (model == "oats_splitplot" && name == "nitro*Variety") {
                              int32_t n = levelOf(m, x, l, "nitro"), w = levelOf(m, x, l, "Variety");
                              v = coef("(Intercept)") + coef(nitro[n]) + coef(variety[w]) +
                                  (n && w ? coef(std::string(nitro[n]) + ":" + variety[w]) : 0.0);
                            } else if (model.rfind("orthodont", 0) == 0 && name == "Sex") {
                              v = coef("(Intercept)") + coef(levelOf(m, x, l, "Sex") ? "SexMale" : "");
                            } else if (model.rfind("orthodont", 0) == 0 && name == "age*Sex") {
                              v = coef("age") + coef(levelOf(m, x, l, "Sex") ? "age:SexMale" : "");
                            }
                            b[(size_t)x.firstColumn + l] = v;
                          }
                        }
                        c.solutionCov = cov.data();
                        c.fixedSolution = b.data();
                        c.fixedCovSize = (int64_t)cov.size();
                        c.residDf = 10;
                      }),
              0);
    const OutputTable* est = currentDocument().findTable("Estimates");
    ASSERT_NE(est, nullptr);
    ASSERT_EQ(est->rows.size(), k.terms.size());
    for (size_t r = 0; r < k.terms.size(); ++r)
      EXPECT_NEAR(cell(est, r, "Estimate"), coef(k.terms[r]), 1e-9 * (1 + std::fabs(coef(k.terms[r])))) << k.terms[r];
  }
}

// Each BY group keeps its own coefficients: the previous group's went with
// its work memory.
TEST(ContrastEstimate, KeptCoefficientsOfEachByGroup) {
  std::string path = ::testing::TempDir() + "/con_machines_by_" + std::to_string(getpid()) + ".csv";
  {
    std::ofstream out(path);
    auto rows = qortest::readCsvRows(qortest::sharedPath("data/machines.csv"));
    out << "Worker,Machine,score\n";
    for (const char* m : {"A", "B"})
      for (size_t r = 1; r < rows.size(); ++r)
        if (rows[r][1] == m) out << rows[r][0] << "," << rows[r][1] << "," << rows[r][2] << "\n";
  }
  Mat cov{4.0}, b{0.0};
  std::vector<int32_t> counts;
  std::vector<double> keptValues;
  int group = 0;
  ASSERT_EQ(runStep(path,
                    "by Machine; class Worker; model score = ; random Worker; "
                    "estimate 'mean' intercept 2 / divisor=2; contrast 'mean' intercept 1; prior flat; ",
                    [&](NrvContext& c) {
                      ASSERT_EQ(c.nFixedColumns, 1);
                      b[0] = 50.0 + 10.0 * group++;
                      c.solutionCov = cov.data();
                      c.fixedSolution = b.data();
                      c.fixedCovSize = 1;
                      c.residDf = 5;
                    },
                    [&](NrvContext& c) {
                      counts.push_back(c.priorEstimateCount);
                      counts.push_back(c.priorContrastCount);
                      auto** e = static_cast<NrvKeptCoef**>(c.priorEstimates);
                      keptValues.push_back(e[0]->values[0]);
                    }),
            0);
  std::remove(path.c_str());
  EXPECT_EQ(counts, (std::vector<int32_t>{1, 1, 1, 1}));
  EXPECT_EQ(keptValues, (std::vector<double>{1.0, 1.0}));
  const OutputTable* second = currentDocument().findTable("Estimates", 1);
  ASSERT_NE(second, nullptr);
  EXPECT_EQ(cell(second, 0, "Estimate"), 60.0);
  EXPECT_EQ(cell(second, 0, "StdErr"), 2.0);
}

// GROUP coefficients through a whole step: the Worker block of each Machine
// level takes the level's coefficient; without them, the average.
TEST(ContrastEstimate, GroupCoefficientsOfTheRandomPart) {
  const int p = 4, q = 18, n = p + q;
  Mat full, sol;
  std::vector<Mat> kept;
  ASSERT_EQ(runStep(machinesUnbalancedFile(),
                    "class Worker Machine; model score = Machine; random Worker / group=Machine; "
                    "estimate 'levels' | Worker 1 / group 1 -1; estimate 'average' | Worker 0 1; prior flat; ",
                    [&](NrvContext& c) {
                      ASSERT_EQ(c.nFixedColumns, p);
                      RemoveSG(c.randomModel, c.randomGroups);  // as the data pass does
                      // C = I and a solution with the column number in each column.
                      Mat C((size_t)n * n, 0.0);
                      for (int j = 0; j < n; ++j) C[(size_t)j * n + j] = 1.0;
                      full = pack(C, n);
                      for (int j = 0; j < n; ++j) full.push_back(j);
                      full.push_back(0.0);
                      c.nColsZ = q;
                      c.nColsMme = n;
                      c.nSubjects = 1;
                      c.mmeInverse = full.data();
                      c.mmeInverseLen = (int64_t)full.size();
                      c.solutionCovSize = (int64_t)n * (n + 1) / 2;
                      c.residDf = 10;
                    },
                    [&](NrvContext& c) {
                      auto** list = static_cast<NrvKeptCoef**>(c.priorEstimates);
                      for (int32_t i = 0; i < c.priorEstimateCount; ++i)
                        kept.emplace_back(list[i]->values, list[i]->values + n);
                    }),
            0);
  ASSERT_EQ(kept.size(), 2u);
  Mat levels(n, 0.0), average(n, 0.0);
  levels[p + 0] = 1;       // Worker 1 under Machine A
  levels[p + 6 + 0] = -1;  // under Machine B; C gets no coefficient
  for (int g = 0; g < 3; ++g) average[p + 6 * g + 1] = 1.0 / 3;
  EXPECT_EQ(kept[0], levels);
  for (int j = 0; j < n; ++j) EXPECT_NEAR(kept[1][j], average[j], 1e-15) << j;
  const OutputTable* est = currentDocument().findTable("Estimates");
  ASSERT_NE(est, nullptr);
  EXPECT_EQ(cell(est, 0, "Estimate"), p - (p + 6.0));
  EXPECT_NEAR(cell(est, 1, "Estimate"), ((p + 1) + (p + 7) + (p + 13)) / 3.0, 1e-12);
  EXPECT_NEAR(cell(est, 1, "StdErr"), std::sqrt(3.0) / 3, 1e-12);
}

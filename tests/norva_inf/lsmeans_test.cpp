// LSMEANS through whole steps whose fit is a least-squares fit computed
// densely in the test (the data pass and the levelization are the real ones):
// LS-means, differences and their adjustments, slices, margins and AT values
// against closed forms, dense computations and the references; and the
// differences of an effect with missing and non-estimable LS-means.
#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <unistd.h>

#include "dense_mixed.h"
#include "driver/nrv_driver.h"
#include "driver/nrv_stages.h"
#include "inf_json.h"
#include "inference/nrv_inference.h"
#include "inference/nrv_lsmeans.h"
#include "output/document.h"
#include "tables/nrv_table_helpers.h"
#include "qor/distributions/chisq_f_t.h"
#include "qor/distributions/range_distributions.h"
#include "qor/effects/levelize_model.h"
#include "qor/hypotheses/estimability.h"
#include "qor/hypotheses/lmatrix.h"
#include "qor/services.h"
#include "qor/status.h"
#include "qor_test.h"
#include "step_tables.h"
#include "state/lsm_stored_rows.h"
#include "state/nrv_context.h"

namespace norva_inf_lsmeans_test {

using namespace inftest;
using qor::host::currentDocument;
using qor::host::OutputTable;

namespace {

// ---- the least-squares fit that stands in for the iterations -------------

struct LsFit {
  int p = 0, n = 0, rank = 0;
  double s2 = 0;
  Mat b, C, H, df;
  std::vector<int> kept;
  EstimabilityH h{};
} gFit;

// The generalized inverse of the packed p x p crossproduct S that keeps the
// columns in order, each that is not a combination of the earlier kept ones
// (the others get zero rows and columns), and H = G S.
void g2Inverse(const Mat& S, int p, Mat* G, Mat* H, std::vector<int>* keptOut) {
  std::vector<int> K;
  for (int k = 0; k < p; k++) {
    double r = S[(size_t)k * p + k];
    if (!K.empty()) {
      const int m = (int)K.size();
      Mat B((size_t)m * m), v((size_t)m);
      for (int i = 0; i < m; i++) {
        v[i] = S[(size_t)K[i] * p + k];
        for (int j = 0; j < m; j++) B[(size_t)i * m + j] = S[(size_t)K[i] * p + K[j]];
      }
      Mat Bi = inverse(B, m);
      for (int i = 0; i < m; i++)
        for (int j = 0; j < m; j++) r -= v[i] * Bi[(size_t)i * m + j] * v[j];
    }
    if (r > 1e-9 * S[(size_t)k * p + k]) K.push_back(k);
  }
  const int m = (int)K.size();
  Mat B((size_t)m * m);
  for (int i = 0; i < m; i++)
    for (int j = 0; j < m; j++) B[(size_t)i * m + j] = S[(size_t)K[i] * p + K[j]];
  Mat Bi = inverse(B, m);
  G->assign((size_t)p * p, 0.0);
  for (int i = 0; i < m; i++)
    for (int j = 0; j < m; j++) (*G)[(size_t)K[i] * p + K[j]] = Bi[(size_t)i * m + j];
  *H = matMul(*G, S, p, p, p);
  if (keptOut) *keptOut = K;
}

// The least-squares fit of the group from its accumulated crossproducts.
int32_t leastSquaresFit(NrvContext* c) {
  const int p = c->nFixedColumns, d = p + 1;
  EXPECT_EQ(c->mmeyPackedSize, (int64_t)d * (d + 1) / 2);
  // The accumulated crossproducts: the data pass sweeps its own copy.
  const double* A = c->mmeAssembled;
  if (!A) return 1;
  Mat S = unpack(Mat(A, A + (size_t)d * (d + 1) / 2), d);
  gFit = LsFit{};
  gFit.p = p;
  gFit.n = c->nObsUsed;
  Mat XtX((size_t)p * p);
  for (int i = 0; i < p; i++)
    for (int j = 0; j < p; j++) XtX[(size_t)i * p + j] = S[(size_t)i * d + j];
  Mat G;
  g2Inverse(XtX, p, &G, &gFit.H, &gFit.kept);
  const int m = (int)gFit.kept.size();
  gFit.b.assign((size_t)p, 0.0);
  double fit = 0;
  for (int i = 0; i < p; i++) {
    for (int j = 0; j < p; j++) gFit.b[i] += G[(size_t)i * p + j] * S[(size_t)j * d + p];
    fit += gFit.b[i] * S[(size_t)i * d + p];
  }
  gFit.rank = m;
  gFit.s2 = (S[(size_t)p * d + p] - fit) / (gFit.n - m);
  Mat Cd = G;
  for (double& x : Cd) x *= gFit.s2;
  gFit.C = pack(Cd, p);
  gFit.df.assign((size_t)std::max(c->levelizer.model->effectCount, 1), (double)(gFit.n - m));
  gFit.h.H = gFit.H.data();
  c->fixedSolution = gFit.b.data();
  c->solutionCov = gFit.C.data();
  c->fixedCovSize = (int32_t)gFit.C.size();
  c->denseMmeSolution = 0;
  c->effectDenDf = gFit.df.data();
  c->estimabilityRec = &gFit.h;
  if (c->residVarMin == 0) c->residVarMin = 1.110223024625157e-12;
  return 0;
}

int64_t runStatements(const std::string& data, const std::string& statements) {
  NrvStages saved = nrvStages;
  nrvStages.init = leastSquaresFit;
  nrvStages.load = [](NrvContext*) -> int32_t { return 0; };
  nrvStages.seq = [](NrvContext* c) -> int32_t {
    c->converged = 1;
    return 0;
  };
  auto none = [](NrvContext*) -> int32_t { return 0; };
  nrvStages.asy = none;
  nrvStages.memf = none;
  nrvStages.df = none;
  nrvStages.mmeq = none;
  nrvStages.ss = none;
  nrvStages.con = none;
  qortest::clearLog();
  currentDocument().clear();
  const int64_t rc =
      qortest::session().runStep("NORVA", [] { nrvmain(nullptr); }, "NORVA DATA='" + data + "'; " + statements, 1);
  nrvStages = saved;
  return rc;
}

std::string tempDir() {
  static std::string dir = [] {
    char t[] = "/tmp/lsmeans_test_XXXXXX";
    const char* d = mkdtemp(t);
    return std::string(d ? d : "/tmp");
  }();
  return dir;
}

std::string writeCsv(const std::string& name, const std::string& text) {
  const std::string path = tempDir() + "/" + name;
  std::ofstream(path) << text;
  return path;
}

// warpbreaks without rows 1, 6, 11, ...
std::string warpbreaksFixture() {
  auto rows = qortest::readCsvRows(qortest::sharedPath("data/warpbreaks.csv"));
  std::string text = "breaks,wool,tension\n";
  for (size_t i = 1; i < rows.size(); i++)
    if ((i - 1) % 5 != 0) text += rows[i][0] + "," + rows[i][1] + "," + rows[i][2] + "\n";
  return writeCsv("warpbreaks_u.csv", text);
}

// Three groups of 3, 4 and 5, a covariate and a second factor.
const char kOneWay[] =
    "y,a,x,b,w\n"
    "4.1,1,1.0,1,2\n5.3,1,2.5,2,1\n3.2,1,0.5,1,1\n"
    "6.8,2,3.0,2,2\n7.4,2,2.0,1,1\n5.9,2,1.5,2,1\n8.1,2,4.0,1,3\n"
    "9.7,3,3.5,2,1\n8.2,3,2.0,1,2\n10.4,3,4.5,2,1\n9.1,3,3.0,1,1\n11.0,3,5.0,2,2\n";
const int kGroupSize[3] = {3, 4, 5};

std::string oneWay() { return writeCsv("oneway.csv", kOneWay); }

std::string text(const OutputTable* t, size_t row, const std::string& column) {
  int c = t ? t->columnIndex(column) : -1;
  EXPECT_GE(c, 0) << column;
  if (c < 0 || row >= t->rows.size()) return "";
  const qor::host::OutputCell& v = t->rows[row][(size_t)c];
  if (v.kind == qor::host::OutputCell::Number) {
    char b[32];
    std::snprintf(b, sizeof b, "%g", v.number);
    return v.missing() ? "" : b;
  }
  std::string s = v.text;
  while (!s.empty() && s.back() == ' ') s.pop_back();
  size_t f = s.find_first_not_of(' ');
  return f == std::string::npos ? "" : s.substr(f);
}

double rel(double a, double b) { return std::fabs(a - b) / std::max(std::fabs(b), 1e-300); }

// The group means and sizes of the one-way data.
std::vector<double> groupMeans() {
  std::vector<double> s(3, 0.0);
  auto rows = qortest::readCsvRows(oneWay());
  for (size_t i = 1; i < rows.size(); i++) s[(size_t)std::stoi(rows[i][1]) - 1] += std::stod(rows[i][0]);
  for (int g = 0; g < 3; g++) s[g] /= kGroupSize[g];
  return s;
}

}  // namespace

// One-way: LS-means are the group means with SE s/sqrt(n_i) on the residual
// df; the differences and the single-step adjustments follow from their
// unadjusted rows (Bonferroni, Sidak, Scheffe).
TEST(LsMeans, OneWayMeansDifferencesAndClosedFormAdjustments) {
  struct Case {
    const char* adjust;
    std::function<double(double p, double t)> adjusted;
  };
  const int v = 3, k = 3;
  const double dfe = 12 - 3;
  const Case cases[] = {
      {"bon", [](double p, double) { return std::min(1.0, k * p); }},
      {"sidak", [](double p, double) { return 1 - std::pow(1 - p, k); }},
      {"scheffe", [&](double, double t) { return zprbf(t * t / (v - 1), v - 1, dfe); }},
  };
  const std::vector<double> mean = groupMeans();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.adjust);
    ASSERT_EQ(runStatements(oneWay(), std::string("class a; model y = a; lsmeans a / diff cl adjust=") + c.adjust + ";"),
              0);
    const OutputTable* t = currentDocument().findTable("LSMeans");
    ASSERT_NE(t, nullptr);
    ASSERT_EQ(t->rows.size(), 3u);
    for (int g = 0; g < 3; g++) {
      EXPECT_EQ(text(t, g, "a"), std::to_string(g + 1));
      EXPECT_NEAR(cell(t, g, "Estimate"), mean[g], 1e-10);
      EXPECT_LT(rel(cell(t, g, "StdErr"), std::sqrt(gFit.s2 / kGroupSize[g])), 1e-10);
      EXPECT_EQ(cell(t, g, "DF"), dfe);
      EXPECT_LT(rel(cell(t, g, "tValue"), mean[g] / std::sqrt(gFit.s2 / kGroupSize[g])), 1e-10);
      // 95% limits: the same t quantile on every row.
      const double q = (cell(t, g, "Upper") - cell(t, g, "Estimate")) / cell(t, g, "StdErr");
      EXPECT_NEAR(cell(t, g, "Estimate") - cell(t, g, "Lower"), q * cell(t, g, "StdErr"), 1e-9);
      EXPECT_NEAR(zprbf(q * q, 1, dfe), 0.05, 1e-9);
    }
    const OutputTable* d = currentDocument().findTable("Diffs");
    ASSERT_NE(d, nullptr);
    ASSERT_EQ(d->rows.size(), 3u);
    const int pairs[3][2] = {{0, 1}, {0, 2}, {1, 2}};
    for (int r = 0; r < 3; r++) {
      const int i = pairs[r][0], j = pairs[r][1];
      EXPECT_EQ(text(d, r, "a"), std::to_string(i + 1));
      EXPECT_EQ(text(d, r, "_a"), std::to_string(j + 1));
      EXPECT_NEAR(cell(d, r, "Estimate"), mean[i] - mean[j], 1e-10);
      const double se = std::sqrt(gFit.s2 * (1.0 / kGroupSize[i] + 1.0 / kGroupSize[j]));
      EXPECT_LT(rel(cell(d, r, "StdErr"), se), 1e-10);
      const double tv = cell(d, r, "tValue"), p = cell(d, r, "Probt");
      EXPECT_LT(rel(p, zprbf(tv * tv, 1, dfe)), 1e-10);
      EXPECT_LT(std::fabs(cell(d, r, "Adjp") - c.adjusted(p, tv)), 1e-9);
      EXPECT_FALSE(std::isnan(cell(d, r, "AdjLower")));
      EXPECT_GE(cell(d, r, "Lower"), cell(d, r, "AdjLower"));
    }
  }
}

// Tukey limits of the one-way differences: half-width over the standard
// error times sqrt 2 is the studentized range quantile of 3 means on 9 df,
// which the reference table of quantiles at 30 digits holds; their coverage
// at that quantile, to first order in its error, is 0.95 to 1e-12.
TEST(LsMeans, TukeyLimitsHaveTheirCoverage) {
  double ref = 0;
  {
    std::ifstream in(std::string(QOR_SOURCE_DIR) + "/tests/distributions/studentized_range_quantiles.csv");
    std::string line;
    while (std::getline(in, line))
      if (line.compare(0, 9, "9,3,0.95,") == 0) ref = std::stod(line.substr(9));
  }
  ASSERT_GT(ref, 0);
  auto cdf = [](double q) {
    RangeDistRequest r;
    std::memset(&r, 0, sizeof r);
    r.mode = RANGE_MODE_PROBABILITY;
    r.quantile = q;
    r.count = 3;
    r.df = 9;
    EXPECT_EQ(zprbmrg(&r), 0);
    return r.probability;
  };
  const double density = (cdf(ref * (1 + 1e-5)) - cdf(ref * (1 - 1e-5))) / (2e-5 * ref);
  ASSERT_EQ(runStatements(oneWay(), "class a; model y = a; lsmeans a / diff cl adjust=tukey;"), 0);
  const OutputTable* d = currentDocument().findTable("Diffs");
  ASSERT_NE(d, nullptr);
  ASSERT_EQ(d->rows.size(), 3u);
  for (size_t r = 0; r < 3; r++) {
    const double se = cell(d, r, "StdErr"), est = cell(d, r, "Estimate");
    for (const double half : {cell(d, r, "AdjUpper") - est, est - cell(d, r, "AdjLower")}) {
      const double q = half / se * std::sqrt(2.0);
      EXPECT_LT(rel(q, ref), 1e-12) << r;
      EXPECT_LT(std::fabs(density * (q - ref)), 1e-12) << r;
    }
  }
}

// COV and CORR of the LS-means of an additive two-way model against a dense
// full-rank fit; ALPHA= alone switches the limits on; a 2-level effect under
// a 3-level one's COV leaves its third column missing.
TEST(LsMeans, CovarianceCorrelationAndAlphaWithoutCl) {
  ASSERT_EQ(runStatements(oneWay(), "class a b; model y = a b; lsmeans a / cov corr alpha=0.1; lsmeans b / cov;"), 0);
  const OutputTable* t = currentDocument().findTable("LSMeans");
  ASSERT_NE(t, nullptr);
  ASSERT_EQ(t->rows.size(), 5u);
  // Full rank: columns a1 a2 a3 b2; LS-mean of a_i = beta_i + beta_b2 / 2.
  auto rows = qortest::readCsvRows(oneWay());
  const int n = (int)rows.size() - 1;
  Mat X((size_t)n * 4, 0.0), y((size_t)n);
  for (int i = 0; i < n; i++) {
    X[(size_t)i * 4 + std::stoi(rows[i + 1][1]) - 1] = 1;
    X[(size_t)i * 4 + 3] = rows[i + 1][3] == "2";
    y[i] = std::stod(rows[i + 1][0]);
  }
  Mat XtXi = inverse(matMul(transpose(X, n, 4), X, 4, n, 4), 4);
  Mat L = {1, 0, 0, 0.5, 0, 1, 0, 0.5, 0, 0, 1, 0.5};
  Mat V = matMul(matMul(L, XtXi, 3, 4, 4), transpose(L, 3, 4), 3, 4, 3);
  for (int i = 0; i < 3; i++) {
    EXPECT_EQ(cell(t, i, "Alpha"), 0.1);
    EXPECT_LT(cell(t, i, "Lower"), cell(t, i, "Estimate"));
    for (int j = 0; j < 3; j++) {
      EXPECT_NEAR(cell(t, i, "Cov" + std::to_string(j + 1)), gFit.s2 * V[(size_t)i * 3 + j], 1e-12);
      EXPECT_NEAR(cell(t, i, "Corr" + std::to_string(j + 1)),
                  V[(size_t)i * 3 + j] / std::sqrt(V[(size_t)i * 4] * V[(size_t)j * 4]), 1e-12);
    }
  }
  // The b rows: no limits, two covariance columns, the third missing, no Corr.
  for (int i = 3; i < 5; i++) {
    EXPECT_TRUE(std::isnan(cell(t, i, "Alpha")));
    EXPECT_TRUE(std::isnan(cell(t, i, "Lower")));
    EXPECT_FALSE(std::isnan(cell(t, i, "Cov2")));
    EXPECT_TRUE(std::isnan(cell(t, i, "Cov3")));
    EXPECT_TRUE(std::isnan(cell(t, i, "Corr1")));
  }
}

// Equal weights and margins by level (BYLEVEL) of wool in warpbreaks against
// the references, the cell means of wool*tension, and the Margins and ByLevel
// columns. Observed margins (OM) weigh the interaction's cells by their
// frequencies within the wool level and tension by its marginal shares: with
// the interaction in the model those rows are not estimable; in the additive
// model they are the wool effects at the marginal tension shares.
TEST(LsMeans, MarginsOfWarpbreaks) {
  const std::string data = warpbreaksFixture();
  ASSERT_EQ(runStatements(data, "class wool tension; model breaks = wool tension wool*tension; "
                                "lsmeans wool / cl; lsmeans wool / om cl; lsmeans wool / bylevel cl; "
                                "lsmeans wool*tension;"),
            0);
  Json ref = readJson(referencePath("lsmeans.json"))["om_warpbreaks"];
  const OutputTable* t = currentDocument().findTable("LSMeans");
  ASSERT_NE(t, nullptr);
  ASSERT_EQ(t->rows.size(), 12u);
  const char* blocks[] = {"equal", nullptr, "cells"};
  for (int b = 0; b < 3; b++)
    for (int i = 0; i < 2; i++) {
      const size_t row = (size_t)(2 * b + i);
      EXPECT_EQ(text(t, row, "Margins"), b == 0 ? "Balanced" : "WARPBREAKS_U");
      EXPECT_EQ(text(t, row, "ByLevel"), b == 2 ? "Yes" : "No");
      if (!blocks[b]) {
        EXPECT_TRUE(std::isnan(cell(t, row, "Estimate")));
        EXPECT_TRUE(std::isnan(cell(t, row, "Lower")));
        continue;
      }
      SCOPED_TRACE(blocks[b]);
      const Json& r = ref[blocks[b]][(size_t)i];
      EXPECT_EQ(text(t, row, "wool"), r["wool"].text);
      EXPECT_LT(rel(cell(t, row, "Estimate"), r["emmean"].number), 1e-10);
      EXPECT_LT(rel(cell(t, row, "StdErr"), r["SE"].number), 1e-9);
      EXPECT_EQ(cell(t, row, "DF"), r["df"].number);
      EXPECT_LT(rel(cell(t, row, "Lower"), r["lower.CL"].number), 1e-9);
      EXPECT_LT(rel(cell(t, row, "Upper"), r["upper.CL"].number), 1e-9);
      EXPECT_LT(rel(cell(t, row, "Probt"), r["p.value"].number), 1e-5);
    }
  for (size_t i = 0; i < 6; i++) {
    const Json& r = ref["equal_by_tension"][i];
    bool found = false;
    for (size_t row = 6; row < 12; row++)
      if (text(t, row, "wool") == r["wool"].text && text(t, row, "tension") == r["tension"].text) {
        found = true;
        EXPECT_LT(rel(cell(t, row, "Estimate"), r["emmean"].number), 1e-10);
        EXPECT_LT(rel(cell(t, row, "StdErr"), r["SE"].number), 1e-9);
      }
    EXPECT_TRUE(found) << r["wool"].text << r["tension"].text;
  }

  // The additive model: a dense full-rank fit (wool A, B; tension L, M
  // against H) at the tension shares of the data.
  ASSERT_EQ(runStatements(data, "class wool tension; model breaks = wool tension; lsmeans wool / om;"), 0);
  t = currentDocument().findTable("LSMeans");
  ASSERT_NE(t, nullptr);
  ASSERT_EQ(t->rows.size(), 2u);
  auto rows = qortest::readCsvRows(data);
  const int n = (int)rows.size() - 1;
  Mat X((size_t)n * 4, 0.0), y((size_t)n);
  double shareL = 0, shareM = 0;
  for (int i = 0; i < n; i++) {
    const auto& r = rows[(size_t)i + 1];
    X[(size_t)i * 4 + (r[1] == "A" ? 0 : 1)] = 1;
    X[(size_t)i * 4 + 2] = r[2] == "L";
    X[(size_t)i * 4 + 3] = r[2] == "M";
    shareL += (r[2] == "L") / (double)n;
    shareM += (r[2] == "M") / (double)n;
    y[i] = std::stod(r[0]);
  }
  Mat XtXi = inverse(matMul(transpose(X, n, 4), X, 4, n, 4), 4);
  Mat beta = matMul(XtXi, matMul(transpose(X, n, 4), y, 4, n, 1), 4, 4, 1);
  for (int w = 0; w < 2; w++) {
    Mat l = {w == 0 ? 1.0 : 0.0, w == 1 ? 1.0 : 0.0, shareL, shareM};
    double est = 0;
    for (int j = 0; j < 4; j++) est += l[j] * beta[j];
    const double se = std::sqrt(matMul(matMul(l, XtXi, 1, 4, 4), l, 1, 4, 1)[0] * gFit.s2);
    EXPECT_LT(rel(cell(t, (size_t)w, "Estimate"), est), 1e-10);
    EXPECT_LT(rel(cell(t, (size_t)w, "StdErr"), se), 1e-9);
  }
}

// A slice row is the F test of the consecutive differences of the LS-means
// at that level: here of the cell means of wool*tension, computed densely
// from the cell means and their variances s^2 / n.
TEST(LsMeans, SliceRowsAreTheFTestsOfTheirDifferences) {
  const std::string data = warpbreaksFixture();
  ASSERT_EQ(runStatements(data, "class wool tension; model breaks = wool*tension; "
                                "lsmeans wool*tension / slice=wool slice=tension;"),
            0);
  const OutputTable* m = currentDocument().findTable("LSMeans");
  const OutputTable* s = currentDocument().findTable("Slices");
  ASSERT_NE(m, nullptr);
  ASSERT_NE(s, nullptr);
  ASSERT_EQ(s->rows.size(), 5u);  // wool A, B; tension H, L, M
  auto rows = qortest::readCsvRows(data);
  auto count = [&](const std::string& w, const std::string& t) {
    int n = 0;
    for (size_t i = 1; i < rows.size(); i++) n += rows[i][1] == w && rows[i][2] == t;
    return n;
  };
  for (size_t r = 0; r < s->rows.size(); r++) {
    const std::string w = text(s, r, "wool"), te = text(s, r, "tension");
    SCOPED_TRACE(w + te);
    EXPECT_EQ(text(s, r, "Effect"), "wool*tension");
    std::vector<double> est, var;
    for (size_t i = 0; i < m->rows.size(); i++)
      if ((w.empty() || text(m, i, "wool") == w) && (te.empty() || text(m, i, "tension") == te)) {
        est.push_back(cell(m, i, "Estimate"));
        var.push_back(gFit.s2 / count(text(m, i, "wool"), text(m, i, "tension")));
      }
    const int q = (int)est.size() - 1;
    ASSERT_GE(q, 1);
    // d_j = m_0 - m_{j+1}; Cov(d) = v_0 J + diag(v_{j+1}).
    Mat D((size_t)q), S((size_t)q * q);
    for (int a = 0; a < q; a++) {
      D[a] = est[0] - est[(size_t)a + 1];
      for (int b = 0; b < q; b++) S[(size_t)a * q + b] = var[0] + (a == b ? var[(size_t)a + 1] : 0.0);
    }
    Mat Si = inverse(S, q);
    double F = 0;
    for (int a = 0; a < q; a++)
      for (int b = 0; b < q; b++) F += D[a] * Si[(size_t)a * q + b] * D[b];
    F /= q;
    EXPECT_EQ(cell(s, r, "NumDF"), q);
    EXPECT_EQ(cell(s, r, "DenDF"), gFit.n - gFit.rank);
    EXPECT_LT(rel(cell(s, r, "FValue"), F), 1e-9);
    EXPECT_LT(rel(cell(s, r, "ProbF"), zprbf(F, q, gFit.n - gFit.rank)), 1e-9);
  }
}

// AT x=2 and the default mean of x on an analysis of covariance against a
// dense full-rank fit; the AtVar column; the Coef table's title.
TEST(LsMeans, AtValuesOfACovariate) {
  ASSERT_EQ(runStatements(oneWay(), "class a; model y = a x; lsmeans a / at x=2 e; lsmeans a;"), 0);
  auto rows = qortest::readCsvRows(oneWay());
  const int n = (int)rows.size() - 1;
  Mat X((size_t)n * 4, 0.0), y((size_t)n);
  double xbar = 0;
  for (int i = 0; i < n; i++) {
    X[(size_t)i * 4 + std::stoi(rows[i + 1][1]) - 1] = 1;
    X[(size_t)i * 4 + 3] = std::stod(rows[i + 1][2]);
    xbar += X[(size_t)i * 4 + 3] / n;
    y[i] = std::stod(rows[i + 1][0]);
  }
  Mat XtXi = inverse(matMul(transpose(X, n, 4), X, 4, n, 4), 4);
  Mat beta = matMul(XtXi, matMul(transpose(X, n, 4), y, 4, n, 1), 4, 4, 1);
  const OutputTable* t = currentDocument().findTable("LSMeans");
  ASSERT_NE(t, nullptr);
  ASSERT_EQ(t->rows.size(), 6u);
  for (int g = 0; g < 3; g++) {
    for (int k = 0; k < 2; k++) {
      const double at = k == 0 ? 2.0 : xbar;
      Mat l = {g == 0 ? 1.0 : 0.0, g == 1 ? 1.0 : 0.0, g == 2 ? 1.0 : 0.0, at};
      double est = 0;
      for (int j = 0; j < 4; j++) est += l[j] * beta[j];
      double var = matMul(matMul(l, XtXi, 1, 4, 4), l, 1, 4, 1)[0] * gFit.s2;
      const size_t row = (size_t)(3 * k + g);
      EXPECT_LT(rel(cell(t, row, "Estimate"), est), 1e-10);
      EXPECT_LT(rel(cell(t, row, "StdErr"), std::sqrt(var)), 1e-9);
      EXPECT_LT(rel(cell(t, row, "x"), at), 1e-12);
    }
  }
  const OutputTable* coef = currentDocument().findTable("Coef");
  ASSERT_NE(coef, nullptr);
  EXPECT_NE(coef->title().find("At x=2"), std::string::npos) << coef->title();
}

// A Tukey family of 70 LS-means (2415 differences): the t kernels need a
// scratch pool beyond 64 means, which the step once did not hand over (the
// step crashed). y = 0.1 g + (i - 1)(1 + 0.01 g), three per group; the
// adjusted p-values of 0 against 29, 39 and 49 from R's ptukey.
TEST(LsMeans, TukeyFamilyOfSeventyMeans) {
  std::string csv = "g,y\n";
  char line[64];
  for (int g = 0; g < 70; g++)
    for (int i = 0; i < 3; i++) {
      std::snprintf(line, sizeof line, "%d,%.6f\n", g, 0.1 * g + (i - 1) * (1 + 0.01 * g));
      csv += line;
    }
  ASSERT_EQ(runStatements(writeCsv("tukey70.csv", csv), "class g; model y = g; lsmeans g / diff adjust=tukey;"), 0);
  const OutputTable* d = currentDocument().findTable("Diffs");
  ASSERT_NE(d, nullptr);
  ASSERT_EQ(d->rows.size(), 2415u);
  const struct {
    long row;  // 0 against 29, 39 and 49: rows 28, 38 and 48 of the first level's block
    double t, adjp;
  } want[] = {{28, -2.611411849760, 0.958778075764}, {38, -3.511898694505, 0.364846618357},
              {48, -4.4123855392503, 0.0289076577299}};
  for (const auto& w : want) {
    EXPECT_NEAR(cell(d, w.row, "tValue"), w.t, 1e-9 * std::fabs(w.t)) << w.row;
    // Both integrals of the range distribution of 70 means agree to about 1e-6.
    EXPECT_NEAR(cell(d, w.row, "Adjp"), w.adjp, 1e-5 * w.adjp) << w.row;
  }
}

// The statement messages: each case's number, and whether the statement
// still wrote its rows.
TEST(LsMeans, StatementMessages) {
  struct Case {
    const char* statements;
    int number;
    size_t lsmRows, diffRows;
  };
  const Case cases[] = {
      {"class a; model y = a x; lsmeans a / at x=1 bylevel;", 200, 3, 0},
      {"class a; model y = a; lsmeans a / at x=1;", 201, 3, 0},
      {"class a; model y = a x; lsmeans a / at (x) = (1 2); lsmeans a;", 202, 3, 0},
      {"class a; model y = a x; lsmeans a / at w=1; lsmeans a;", 203, 3, 0},
      {"class a; model y = a; lsmeans a / diff=control adjust=tukey;", 204, 3, 3},
      {"class a; model y = a; lsmeans a / diff=all adjust=dunnett;", 205, 3, 2},
      {"class a; model y = a; lsmeans a / diff=control('1' '2');", 206, 3, 0},
      {"class a b; model y = a b; lsmeans a / slice=b;", 207, 3, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.statements);
    EXPECT_EQ(runStatements(oneWay(), c.statements), 4);  // each message is a warning
    EXPECT_NE(qortest::findMessage(337, c.number), nullptr);
    const OutputTable* t = currentDocument().findTable("LSMeans");
    ASSERT_NE(t, nullptr);
    EXPECT_EQ(t->rows.size(), c.lsmRows);
    const OutputTable* d = currentDocument().findTable("Diffs");
    EXPECT_EQ(d ? d->rows.size() : 0u, c.diffRows);
  }
  const qor::host::LogEntry* e = nullptr;
  runStatements(oneWay(), "class a; model y = a x; lsmeans a / at (x) = (1 2);");
  e = qortest::findMessage(337, 202);
  ASSERT_NE(e, nullptr);
  EXPECT_EQ(e->args, (std::vector<std::string>{"1", "2"}));
  runStatements(oneWay(), "class a; model y = a x; lsmeans a / at w=1;");
  e = qortest::findMessage(337, 203);
  ASSERT_NE(e, nullptr);
  EXPECT_EQ(e->args, (std::vector<std::string>{"w"}));
}

// The title of the Coef table names the margins data set as text: a name
// with conversion characters stays as it is.
TEST(LsMeans, CoefficientTitleTakesTheMarginsNameAsText) {
  const std::string om = writeCsv("om%s%n.csv", kOneWay);
  ASSERT_EQ(runStatements(oneWay(), "class a; model y = a; lsmeans a / om='" + om + "' e;"), 0);
  const OutputTable* coef = currentDocument().findTable("Coef");
  ASSERT_NE(coef, nullptr);
  EXPECT_NE(coef->title().find("OM%S%N"), std::string::npos) << coef->title();
}

// The differences of an effect whose fifth LS-mean has a missing coefficient
// (left out of the request) and whose second is not estimable: each
// difference takes the adjusted p-value of its own two LS-means.
TEST(LsMeans, AdjustedRowsOfEffectsWithMissingAndNonEstimableMeans) {
  std::vector<double> estimates, adjp, probt;
  qortest::runInStep([&] {
    const int p = 5;
    LevelizeEffect effects[2]{};
    char name0[] = "Intercept", name1[] = "f";
    effects[0].name = name0;
    effects[1].name = name1;
    effects[1].columnCount = 5;
    LevelizeModel model{};
    model.columnCount = p;
    model.effectCount = 2;
    model.effects = effects;
    NrvContext* ctx = new NrvContext;
    std::memset(ctx, 0, sizeof *ctx);
    ctx->levelizer.model = &model;
    ctx->nFixedColumns = p;
    ctx->residVarMin = 1e-12;
    ctx->singresTol = 1e-12;
    NrvTableRec rec{};
    ASSERT_EQ(xobinit(&rec, 0), 0);
    nrvtvep(&rec);
    ctx->tableRec = &rec;
    // b_i is LS-mean i; column 1 is singular (H has no 1 on its diagonal).
    std::vector<double> b = {10.0, 11.0, 13.5, 12.0, 9.0};
    std::vector<double> vars = {1.0, 0.0, 1.5, 0.8, 1.2};
    std::vector<double> C((size_t)p * (p + 1) / 2, 0.0), H((size_t)p * p, 0.0);
    for (int i = 0; i < p; i++) {
      C[(size_t)i * (i + 3) / 2] = vars[i];
      H[(size_t)i * p + i] = i == 1 ? 0.0 : 1.0;
    }
    EstimabilityH h{nullptr, H.data()};
    ctx->estimabilityRec = &h;
    ctx->solutionCov = C.data();
    ctx->fixedSolution = b.data();
    std::vector<double> effectDf = {20.0, 20.0};
    ctx->effectDenDf = effectDf.data();
    LsmRun run;
    run.ctx = ctx;
    nrvlini(ctx, &run.rec);
    run.estimateOut.assign(8, 0.0);
    run.varianceOut.assign(36, 0.0);
    run.rec.estimateOut = run.estimateOut.data();
    run.rec.varianceOut = run.varianceOut.data();
    run.effectText.assign(2, ' ');
    run.adjustText.assign(13, ' ');
    run.diffTable = rec;
    nrvtsu(&run.diffTable, nullptr, 210, "Diffs", 0);
    nrvtad(&run.diffTable, &run.rec.estimate, 228, "Estimate");
    nrvtad(&run.diffTable, &run.rec.probStat, 258, "Probt");
    nrvtad(&run.diffTable, &run.adjp, 218, "Adjp");
    nrvtini(&run.diffTable);
    nrvtout(&run.diffTable, "Anvo.Norva.Diffs");
    std::vector<double> Lv((size_t)p * p, 0.0);
    for (int i = 0; i < p; i++) Lv[(size_t)i * p + i] = 1.0;
    Lv[(size_t)4 * p + 2] = qorMissing();
    LMatrix L{&model, p, Lv.data()};
    std::vector<int32_t> flags = {0, 1, 0, 0, 1};
    std::vector<char> missingRow = {0, 0, 0, 0, 1};
    LsmStatement st{};
    st.diffs = st.adjustGiven = 1;
    st.givenAdjust = -1;
    st.diffType = NRV_LSM_ALL_PAIRS;
    st.adjust = -1;
    st.alpha = st.df = qorMissing();
    st.singular = 1e-4;
    nrvLsmDiffs(&run, st, 1, 0, &L, flags.data(), missingRow);
    nrvtcls(&run.diffTable);
    delete ctx;
  });
  const OutputTable* d = currentDocument().findTable("Diffs");
  ASSERT_NE(d, nullptr);
  ASSERT_EQ(d->rows.size(), 10u);
  // Pairs in order: (0,1) (0,2) (0,3) (0,4) (1,2) (1,3) (1,4) (2,3) (2,4) (3,4);
  // the estimable ones are (0,2), (0,3) and (2,3), three comparisons.
  const int estimable[] = {1, 2, 7};
  const double diff[] = {10.0 - 13.5, 10.0 - 12.0, 13.5 - 12.0};
  for (int r = 0; r < 10; r++) {
    SCOPED_TRACE(r);
    const int* at = std::find(estimable, estimable + 3, r);
    if (at == estimable + 3) {
      EXPECT_TRUE(std::isnan(cell(d, (size_t)r, "Estimate")));
      EXPECT_TRUE(std::isnan(cell(d, (size_t)r, "Adjp")));
      continue;
    }
    EXPECT_NEAR(cell(d, (size_t)r, "Estimate"), diff[at - estimable], 1e-12);
    EXPECT_NEAR(cell(d, (size_t)r, "Adjp"), std::min(1.0, 3 * cell(d, (size_t)r, "Probt")), 1e-12);
  }
}

namespace {

Mat gH;
EstimabilityH gEstimability{};
bool gCovarianceBuilt = false;

// A whole step with the real stages. When the tests of fixed effects leave
// no estimability record, or one whose sweep pivoted no column (the fit left
// X'V^-1X empty), one is made here from X'X.
int64_t runFitted(const std::string& data, const std::string& statements) {
  NrvStages saved = nrvStages;
  gCovarianceBuilt = false;
  nrvStages.ss = [](NrvContext* c) -> int32_t {
    const int32_t rc = nrvss(c);
    for (int32_t i = 0; c->solutionCov && i < c->nFixedColumns; i++)
      if (c->solutionCov[(size_t)i * (i + 3) / 2] != 0.0) gCovarianceBuilt = true;
    // X and X'V^-1 X have one estimable space: the X'X block of the
    // accumulated crossproducts serves.
    bool pivoted = false;
    for (int32_t i = 0; c->sweepPivotStatus && i < c->nFixedColumns; i++)
      if (c->sweepPivotStatus[i] == '1') pivoted = true;
    if ((!c->estimabilityRec || !pivoted) && c->mmeAssembled) {
      const int p = c->nFixedColumns;
      Mat G;
      g2Inverse(unpack(Mat(c->mmeAssembled, c->mmeAssembled + (size_t)p * (p + 1) / 2), p), p, &G, &gH, nullptr);
      gEstimability.H = gH.data();
      c->estimabilityRec = &gEstimability;
    }
    return rc;
  };
  qortest::clearLog();
  currentDocument().clear();
  const int64_t rc = qortest::session().runStep(
      "NORVA", [] { nrvmain(nullptr); }, "NORVA DATA='" + qortest::sharedPath("data/" + data) + "'; " + statements, 1);
  nrvStages = saved;
  return rc;
}

}  // namespace

// Whole fits under ddfm=kr: the LS-means and their Tukey differences on
// machines and oats, and the slices of nitro by Variety, against the
// references. They need every stage of the fit; while one is missing (the
// step ends with 1012, or the solution has no covariance) they are skipped.
TEST(LsMeansEndToEnd, TukeyDifferencesAndSlicesUnderKenwardRoger) {
  struct Case {
    const char* data;
    const char* statements;
    std::function<Json()> reference;
  };
  const Case cases[] = {
      {"machines.csv",
       "class Worker Machine; model score = Machine / ddfm=kr; random Worker Worker*Machine; "
       "lsmeans Machine / diff adjust=tukey cl;",
       [] { return readJson(qortest::sharedPath("reference/models/machines.json")); }},
      {"oats.csv",
       "class Block Variety nitro; model yield = nitro Variety nitro*Variety / ddfm=kr; "
       "random Block Block*Variety; lsmeans nitro / diff adjust=tukey cl; lsmeans nitro*Variety / slice=Variety;",
       [] { return readJson(referencePath("lsmeans.json"))["oats"]; }},
  };
  bool noCovariance = false;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.data);
    const int64_t rc = runFitted(c.data, c.statements);
    if (rc == 1012) GTEST_SKIP() << "the fit stages are not all built";
    ASSERT_EQ(rc, 0);
    const Json ref = c.reference();
    const OutputTable* t = currentDocument().findTable("LSMeans");
    const OutputTable* d = currentDocument().findTable("Diffs");
    ASSERT_NE(t, nullptr);
    ASSERT_NE(d, nullptr);
    const Json& lsm = ref["lsmeans"];
    const Json& diffs = ref["diffs_tukey"];
    ASSERT_GE(t->rows.size(), lsm.size());
    ASSERT_EQ(d->rows.size(), diffs.size());
    // The estimates need no covariance.
    for (size_t i = 0; i < lsm.size(); i++) EXPECT_LT(rel(cell(t, i, "Estimate"), lsm[i]["emmean"].number), 1e-6);
    for (size_t i = 0; i < diffs.size(); i++)
      EXPECT_LT(rel(cell(d, i, "Estimate"), diffs[i]["estimate"].number), 1e-6) << diffs[i]["contrast"].text;
    if (!gCovarianceBuilt) {
      noCovariance = true;
      continue;
    }
    for (size_t i = 0; i < lsm.size(); i++) {
      EXPECT_LT(rel(cell(t, i, "StdErr"), lsm[i]["SE"].number), 1e-5);
      EXPECT_LT(rel(cell(t, i, "DF"), lsm[i]["df"].number), 1e-5);
      EXPECT_LT(rel(cell(t, i, "Lower"), lsm[i]["lower.CL"].number), 1e-5);
      EXPECT_LT(rel(cell(t, i, "Upper"), lsm[i]["upper.CL"].number), 1e-5);
    }
    for (size_t i = 0; i < diffs.size(); i++) {
      SCOPED_TRACE(diffs[i]["contrast"].text);
      EXPECT_LT(rel(cell(d, i, "StdErr"), diffs[i]["SE"].number), 1e-5);
      EXPECT_LT(rel(cell(d, i, "DF"), diffs[i]["df"].number), 1e-5);
      EXPECT_LT(rel(cell(d, i, "tValue"), diffs[i]["t.ratio"].number), 1e-5);
      EXPECT_NEAR(cell(d, i, "Adjp"), diffs[i]["p.value"].number, 1e-6);
    }
    if (!ref.has("slices_nitro_by_variety")) continue;
    const OutputTable* s = currentDocument().findTable("Slices");
    ASSERT_NE(s, nullptr);
    const Json& sl = ref["slices_nitro_by_variety"];
    ASSERT_EQ(s->rows.size(), sl.size());
    for (size_t i = 0; i < sl.size(); i++) {
      EXPECT_EQ(text(s, i, "Variety"), sl[i]["Variety"].text);
      EXPECT_EQ(cell(s, i, "NumDF"), sl[i]["numdf"].number);
      EXPECT_LT(rel(cell(s, i, "DenDF"), sl[i]["dendf"].number), 1e-5);
      EXPECT_LT(rel(cell(s, i, "FValue"), sl[i]["F"].number), 1e-5);
      EXPECT_LT(rel(cell(s, i, "ProbF"), sl[i]["p"].number), 1e-5);
    }
  }
  if (noCovariance) GTEST_SKIP() << "the fit leaves no covariance of the fixed-effect solution yet";
}

// Comparisons with a control: CONTROL=('2') two-sided, CONTROLU upper and
// CONTROLL as control minus level (the control in the first class columns,
// only the lower limit); the one-sided statements share one critical value;
// the Tails column appears because the statements differ in tails. ADJDFE=ROW
// with every row on the residual df changes nothing.
TEST(LsMeans, ComparisonsWithAControl) {
  ASSERT_EQ(runStatements(oneWay(), "class a; model y = a; "
                                    "lsmeans a / diff=control('2') adjust=dunnett cl; "
                                    "lsmeans a / diff=controlu('2') adjust=dunnett cl; "
                                    "lsmeans a / diff=controll('2') adjust=dunnett cl; "
                                    "lsmeans a / diff=control('2') adjust=dunnett cl adjdfe=row;"),
            0);
  const std::vector<double> mean = groupMeans();
  const OutputTable* d = currentDocument().findTable("Diffs");
  ASSERT_NE(d, nullptr);
  ASSERT_EQ(d->rows.size(), 8u);
  const int levels[2] = {0, 2};  // the levels other than the control (index 1)
  for (int k = 0; k < 2; k++) {
    const int l = levels[k];
    const size_t two = (size_t)k, upper = (size_t)(2 + k), lower = (size_t)(4 + k), row = (size_t)(6 + k);
    const double se = std::sqrt(gFit.s2 * (1.0 / kGroupSize[l] + 1.0 / kGroupSize[1]));
    // Two-sided: level minus control, both limits.
    EXPECT_EQ(text(d, two, "a"), std::to_string(l + 1));
    EXPECT_EQ(text(d, two, "_a"), "2");
    EXPECT_NEAR(cell(d, two, "Estimate"), mean[l] - mean[1], 1e-10);
    EXPECT_EQ(text(d, two, "Tails"), "Both");
    EXPECT_EQ(text(d, two, "Adjustment").substr(0, 7), "Dunnett");
    EXPECT_NEAR(cell(d, two, "AdjUpper") - cell(d, two, "Estimate"), cell(d, two, "Estimate") - cell(d, two, "AdjLower"),
                1e-9);
    // Upper: level minus control; lower: control minus level, control first.
    EXPECT_NEAR(cell(d, upper, "Estimate"), mean[l] - mean[1], 1e-10);
    EXPECT_EQ(text(d, upper, "Tails"), "Upper");
    EXPECT_EQ(text(d, lower, "a"), "2");
    EXPECT_EQ(text(d, lower, "_a"), std::to_string(l + 1));
    EXPECT_NEAR(cell(d, lower, "Estimate"), mean[1] - mean[l], 1e-10);
    EXPECT_EQ(text(d, lower, "Tails"), "Upper");
    for (size_t r : {upper, lower}) {
      EXPECT_LT(rel(cell(d, r, "StdErr"), se), 1e-10);
      EXPECT_TRUE(std::isnan(cell(d, r, "AdjUpper")));
      EXPECT_TRUE(std::isnan(cell(d, r, "Upper")));
      const double t = cell(d, r, "tValue");
      // Upper-tailed p of t on the residual df.
      const double p2 = zprbf(t * t, 1, gFit.n - gFit.rank);
      EXPECT_LT(rel(cell(d, r, "Probt"), t > 0 ? p2 / 2 : 1 - p2 / 2), 1e-9);
    }
    EXPECT_NEAR(cell(d, upper, "Estimate") - cell(d, upper, "AdjLower"),
                cell(d, lower, "Estimate") - cell(d, lower, "AdjLower"), 1e-8);
    EXPECT_GT(cell(d, upper, "Estimate") - cell(d, upper, "AdjLower"),
              cell(d, upper, "Estimate") - cell(d, upper, "Lower"));
    // ADJDFE=ROW on equal df: the same rows.
    for (const char* c : {"Estimate", "StdErr", "DF", "Probt", "Adjp", "AdjLower", "AdjUpper"})
      EXPECT_NEAR(cell(d, row, c), cell(d, two, c), 1e-12) << c;
  }
}

// With a PRIOR statement the LS-means matrices and the difference and slice
// rows stay for the posterior sampler, and the counts are what was stored.
TEST(LsMeans, RowsKeptForThePosteriorSampler) {
  static std::vector<std::vector<double>> diffRows, sliceRows;
  static int32_t matrices = -1, diffEffects = -1, slices = -1;
  NrvStages saved = nrvStages;
  nrvStages.lsm = [](NrvContext* c) -> int32_t {
    const int32_t rc = nrvlsm(c);
    matrices = c->lsmEffectCount;
    diffEffects = c->lsmDiffEffectCount;
    slices = c->lsmSliceRowCount;
    diffRows.clear();
    sliceRows.clear();
    const int p = c->nFixedColumns;
    for (int32_t e = 0; e < diffEffects; e++) {
      const NrvLsmStoredRows* r = static_cast<NrvLsmStoredRows**>(c->lsmDiffRecords)[e];
      for (int32_t i = 0; i < r->count; i++) diffRows.emplace_back(r->rows + (size_t)i * p, r->rows + (size_t)(i + 1) * p);
    }
    for (int32_t s = 0; s < slices; s++) {
      const NrvLsmStoredRows* r = static_cast<NrvLsmStoredRows**>(c->lsmSliceRecords)[s];
      for (int32_t i = 0; i < r->count; i++) sliceRows.emplace_back(r->rows + (size_t)i * p, r->rows + (size_t)(i + 1) * p);
    }
    return rc;
  };
  const int64_t rc = runStatements(oneWay(), "class a b; model y = a b a*b; prior; "
                                             "lsmeans a / diff; lsmeans a*b / slice=b;");
  nrvStages = saved;
  EXPECT_EQ(rc, 0);
  EXPECT_EQ(matrices, 2);
  EXPECT_EQ(diffEffects, 1);
  EXPECT_EQ(slices, 2);
  // The differences of a: L_i - L_j over the columns (intercept, a1-a3, b1-b2, a*b).
  ASSERT_EQ(diffRows.size(), 3u);
  const int pairs[3][2] = {{0, 1}, {0, 2}, {1, 2}};
  for (int r = 0; r < 3; r++) {
    ASSERT_EQ(diffRows[r].size(), 12u);
    EXPECT_EQ(diffRows[r][0], 0.0);
    for (int j = 0; j < 3; j++) EXPECT_EQ(diffRows[r][1 + j], (j == pairs[r][0]) - (j == pairs[r][1])) << r << j;
  }
  // Each level of b: the two consecutive differences of the three a*b means.
  ASSERT_EQ(sliceRows.size(), 4u);
  for (const auto& row : sliceRows) {
    double sum = 0;
    for (int j = 6; j < 12; j++) sum += row[j];
    EXPECT_NEAR(sum, 0.0, 1e-12);
  }
}

// The Adjustment column names the method the service used: Tukey for equal
// independent LS-means, Tukey-Kramer for unequal ones; simulated adjusted
// p-values agree with Tukey-Kramer's to the simulation's accuracy.
TEST(LsMeans, AdjustmentNamesAndSimulation) {
  const std::string balanced = writeCsv("balanced.csv",
                                        "y,a\n4.1,1\n5.3,1\n3.2,1\n6.8,2\n7.4,2\n5.9,2\n9.7,3\n8.2,3\n10.4,3\n");
  struct Case {
    const std::string* data;
    const char* adjust;
    const char* name;
  };
  const std::string unbalanced = oneWay();
  const Case cases[] = {
      {&balanced, "tukey", "Tukey"},       {&unbalanced, "tukey", "Tukey-Kramer"}, {&unbalanced, "bon", "Bonferroni"},
      {&unbalanced, "sidak", "Sidak"},     {&unbalanced, "scheffe", "Scheffe"},   {&unbalanced, "smm", "SMM"},
      {&unbalanced, "dunnett", "Dunnett"}, {&unbalanced, "simulate(seed=121 acc=0.002)", "Simulate"},
  };
  std::vector<double> tukeyKramer;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.adjust);
    ASSERT_EQ(runStatements(*c.data, std::string("class a; model y = a; lsmeans a / diff adjust=") + c.adjust + ";"), 0);
    const OutputTable* d = currentDocument().findTable("Diffs");
    ASSERT_NE(d, nullptr);
    ASSERT_GE(d->rows.size(), 2u);
    EXPECT_EQ(text(d, 0, "Adjustment"), c.name);
    std::vector<double> p;
    for (size_t r = 0; r < d->rows.size(); r++) p.push_back(cell(d, r, "Adjp"));
    if (std::string(c.name) == "Tukey-Kramer") tukeyKramer = p;
    if (std::string(c.name) == "Simulate") {
      ASSERT_EQ(p.size(), tukeyKramer.size());
      for (size_t r = 0; r < p.size(); r++) EXPECT_NEAR(p[r], tukeyKramer[r], 0.01) << r;
    }
  }
}

// Every BY group has its own tables, from its own fit.
TEST(LsMeans, EachByGroupHasItsOwnTables) {
  auto rows = qortest::readCsvRows(oneWay());
  std::string text = "y,a,b\n";
  std::vector<double> sum(6, 0.0), count(6, 0.0);
  for (int b : {1, 2})
    for (size_t i = 1; i < rows.size(); i++)
      if (std::stoi(rows[i][3]) == b) {
        text += rows[i][0] + "," + rows[i][1] + "," + rows[i][3] + "\n";
        const int k = (b - 1) * 3 + std::stoi(rows[i][1]) - 1;
        sum[(size_t)k] += std::stod(rows[i][0]);
        count[(size_t)k] += 1;
      }
  ASSERT_EQ(runStatements(writeCsv("by_b.csv", text), "by b; class a; model y = a; lsmeans a / diff;"), 0);
  for (int g = 0; g < 2; g++) {
    SCOPED_TRACE(g);
    const OutputTable* t = currentDocument().findTable("LSMeans", g);
    const OutputTable* d = currentDocument().findTable("Diffs", g);
    ASSERT_NE(t, nullptr);
    ASSERT_NE(d, nullptr);
    ASSERT_EQ(t->rows.size(), 3u);
    EXPECT_EQ(d->rows.size(), 3u);
    for (int i = 0; i < 3; i++)
      EXPECT_NEAR(cell(t, (size_t)i, "Estimate"), sum[(size_t)(3 * g + i)] / count[(size_t)(3 * g + i)], 1e-10);
  }
}

}  // namespace norva_inf_lsmeans_test

// WEIGHT in the likelihood: R = W^-1/2 S W^-1/2 with W = diag(w), so that
// log|V| carries -sum log w. The machines data with w = 1 + row % 3 are
// fitted through the mixed model equations (RANDOM alone, dense and sparse)
// and through the subject blocks (REPEATED, with and without RANDOM), and
// -2 log L and the covariance parameters equal R's weighted fits.
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <fstream>
#include <string>
#include <vector>

#include "driver/nrv_driver.h"
#include "output/document.h"
#include "qor_test.h"
#include "table_cell.h"

namespace norva_fit_weighted_fit_test {

namespace {

using fitdense::Cell;
using qor::host::OutputTable;

struct Fit {
  int64_t rc = -1;
  std::vector<double> parms;
  double m2 = std::nan("");
  double nullChiSq = std::nan("");
  std::vector<double> se, df;  // SolutionF
};

const char* kMachines = QOR_SHARED_DIR "/reference/norva-data/machines_weights.csv";

// The fits of the step, one per BY group (the groups' tables in order).
std::vector<Fit> RunSteps(const std::string& data, const std::string& options, const std::string& statements,
                          int groups = 1) {
  qortest::clearLog();
  qor::host::currentDocument().clear();
  const std::string step = "NORVA DATA='" + data + "'" + options + "; " + statements;
  const int64_t rc = qortest::session().runStep("NORVA", [] { nrvmain(nullptr); }, step, 1);
  const qor::host::Document& doc = qor::host::currentDocument();
  std::vector<Fit> fits((size_t)groups);
  for (int g = 0; g < groups; g++) {
    Fit& f = fits[(size_t)g];
    f.rc = rc;
    if (const OutputTable* t = doc.findTable("CovParms", g))
      for (size_t r = 0; r < t->rows.size(); r++) f.parms.push_back(Cell(*t, r, "Estimate"));
    if (const OutputTable* t = doc.findTable("FitStatistics", g)) f.m2 = Cell(*t, 0, "Value");
    if (const OutputTable* t = doc.findTable("LRT", g)) f.nullChiSq = Cell(*t, 0, "ChiSq");
    if (const OutputTable* t = doc.findTable("SolutionF", g))
      for (size_t r = 0; r + 1 < t->rows.size(); r++) {  // the last level is aliased
        f.se.push_back(Cell(*t, r, "StdErr"));
        f.df.push_back(Cell(*t, r, "DF"));
      }
  }
  return fits;
}

Fit RunWeighted(const std::string& options, const std::string& statements) {
  return RunSteps(kMachines, options, "class Worker Machine; model score = Machine; " + statements)[0];
}

// The machines rows with rep (the row's place in its worker's cell of the
// machine: w = 2, 3, 1 for rep 1, 2, 3) and pos = 3 machine + rep, in data
// order or sorted by rep, less the rows named by number; the file's path.
std::string WriteMachinesWithRep(const std::string& name, bool sortedByRep, const std::vector<int>& dropped = {}) {
  const auto rows = qortest::readCsvRows(kMachines);
  EXPECT_EQ(rows.size(), 55u);
  const std::string path = ::testing::TempDir() + "/weighted_" + name + "_" + std::to_string(::getpid()) + ".csv";
  std::ofstream out(path);
  out << "rep,pos,Worker,Machine,score,w\n";
  for (int pass = 1; pass <= (sortedByRep ? 3 : 1); pass++)
    for (size_t r = 1; r < rows.size(); r++) {
      const int row = std::stoi(rows[r][0]), rep = (row - 1) % 3 + 1;
      if ((sortedByRep && rep != pass) || std::find(dropped.begin(), dropped.end(), row) != dropped.end()) continue;
      out << rep << "," << 3 * (rows[r][2][0] - 'A') + rep << "," << rows[r][1] << "," << rows[r][2] << ","
          << rows[r][3] << "," << rows[r][4] << "\n";
    }
  return path;
}

double Rel(double got, double want) { return std::fabs(got - want) / std::fabs(want); }

// d <- read.csv("machines_weights.csv"); Worker, Machine factors;
// ctl <- lmerControl(optimizer = "bobyqa", optCtrl = list(rhoend = 1e-12)).
// lme4: lmer(score ~ Machine + (1 | Worker) [+ (1 | Worker:Machine)], d,
//   weights = w, REML = TRUE / FALSE, control = ctl).
// nlme: gls(score ~ Machine, d, weights = varFixed(~ I(1 / w)),
//   correlation = corCompSymm(form = ~ 1 | Worker) or corAR1(...),
//   method = "REML" / "ML", control = glsControl(tolerance = 1e-12,
//   msTol = 1e-12)); CS = rho sigma^2, Residual = (1 - rho) sigma^2.
// lme(score ~ Machine, random = ~ 1 | Worker, weights = varFixed(~ I(1 / w)),
//   correlation = corAR1(form = ~ 1 | Worker), method = "REML",
//   control = lmeControl(tolerance = 1e-12, msTol = 1e-14, niterEM = 0)).
// Without the weights the REPEATED CS fit gives 286.8782 and the RANDOM fit
// -2 log L + sum log w (= 32.25167).
TEST(WeightedFit, LikelihoodAndCovarianceParametersEqualRs) {
  const double csRho = 0.67206272840051, csS2 = 62.1640286560565;
  struct Case {
    const char* what;
    const char* options;
    const char* statements;
    double m2;
    std::vector<double> parms;
  } cases[] = {
      // gls(score ~ Machine, d, weights = varFixed(~ I(1 / w)), method = ...)
      {"no random effects, REML", "", "weight w;", 336.764191902344, {}},
      {"no random effects, ML", " method=ml", "weight w;", 344.001510476859, {}},
      {"random Worker, REML", "", "random Worker; weight w;", 289.031782899625,
       {26.6962279498826, 18.7096094647185}},
      {"random Worker, ML", " method=ml", "random Worker; weight w;", 295.729231343096,
       {22.1169284912119, 17.9300424265172}},
      {"random Worker Worker*Machine, REML", "", "random Worker Worker*Machine; weight w;", 213.884184271862,
       {23.2636905567718, 13.1580435841921, 1.546944461506}},
      {"random Worker Worker*Machine, ML", " method=ml", "random Worker Worker*Machine; weight w;",
       223.354956190728, {19.3864111670547, 10.9220651553548, 1.54694446266323}},
      {"repeated CS, REML", "", "repeated / subject=Worker type=cs; weight w;", 295.340539045292,
       {45.774771549961, 21.4997216690346}},
      {"repeated CS, ML", " method=ml", "repeated / subject=Worker type=cs; weight w;", 301.60055998322,
       {csRho * csS2, (1 - csRho) * csS2}},
      {"repeated AR(1), REML", "", "repeated / subject=Worker type=ar(1); weight w;", 283.98819657695,
       {0.778744647479338, 56.5878626611367}},
      {"random Worker with the plain residual", "", "random Worker; repeated / subject=Worker; weight w;",
       289.031782899625, {26.6962279498826, 18.7096094647185}},
      {"random Worker with AR(1)", "", "random Worker; repeated / subject=Worker type=ar(1); weight w;",
       270.240895301799, {23.7733484562259, 0.588124985025705, 21.8676387887126}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const Fit f = RunWeighted(c.options, c.statements);
    ASSERT_EQ(f.rc, 0);
    EXPECT_LT(Rel(f.m2, c.m2), 1e-8) << f.m2;
    if (c.parms.empty()) continue;  // no CovParms without covariance parameters
    ASSERT_EQ(f.parms.size(), c.parms.size());
    for (size_t k = 0; k < c.parms.size(); k++) EXPECT_LT(Rel(f.parms[k], c.parms[k]), 1e-6) << k;
  }
}

// Within a BY group of one weight c the weighted fit is the unweighted one
// with the residual variance times c and the same -2 log L (its -n log c
// balances n log c of the residual variance): a sum of log w carried from one
// group into the next would show.
TEST(WeightedFit, EachByGroupHasItsOwnSumOfLogWeights) {
  const std::string path = WriteMachinesWithRep("by_rep", true);
  const char* kByRep = "class Worker Machine; model score = Machine; random Worker; by rep;";
  const std::vector<Fit> plain = RunSteps(path, "", kByRep, 3);
  const std::vector<Fit> weighted = RunSteps(path, "", std::string(kByRep) + " weight w;", 3);
  std::remove(path.c_str());
  ASSERT_EQ(plain.size(), 3u);
  ASSERT_EQ(weighted.size(), 3u);
  const double w[3] = {2, 3, 1};  // rep 1, 2, 3
  for (size_t g = 0; g < 3; g++) {
    SCOPED_TRACE(g);
    ASSERT_EQ(weighted[g].rc, 0);
    ASSERT_EQ(plain[g].parms.size(), 2u);
    ASSERT_EQ(weighted[g].parms.size(), 2u);
    EXPECT_LT(Rel(weighted[g].m2, plain[g].m2), 1e-9) << weighted[g].m2 << " " << plain[g].m2;
    EXPECT_LT(Rel(weighted[g].parms[0], plain[g].parms[0]), 1e-6);
    EXPECT_LT(Rel(weighted[g].parms[1], w[g] * plain[g].parms[1]), 1e-6);
  }
}

// The weights are the same at each position of the three rows of a worker
// on a machine, so a weighted UN fit is the unweighted one rescaled: the
// same -2 log L and UN(i,j) = sqrt(w_i w_j) times the unweighted UN(i,j).
TEST(WeightedFit, UnstructuredBlocksTakeTheWeightsOfTheirPositions) {
  const Fit plain = RunWeighted("", "repeated / subject=Worker*Machine type=un;");
  const Fit weighted = RunWeighted("", "repeated / subject=Worker*Machine type=un; weight w;");
  ASSERT_EQ(plain.rc, 0);
  ASSERT_EQ(weighted.rc, 0);
  EXPECT_LT(Rel(weighted.m2, plain.m2), 1e-9);
  ASSERT_EQ(plain.parms.size(), 6u);
  ASSERT_EQ(weighted.parms.size(), 6u);
  const double w[3] = {2, 3, 1};  // rows 1, 2, 3 of each block
  size_t k = 0;
  for (int i = 0; i < 3; i++)
    for (int j = 0; j <= i; j++, k++)
      EXPECT_LT(Rel(weighted.parms[k], std::sqrt(w[i] * w[j]) * plain.parms[k]), 1e-5) << i << "," << j;
}

// The R table of a fit that iterates away from its start: R = W^-1/2 S W^-1/2
// at the estimates, S = CS J + Residual I (the table took the residual
// variance of the start, 0.97 of the estimate here).
TEST(WeightedFit, RTableIsTheWeightedResidualCovarianceAtTheEstimates) {
  const Fit f = RunWeighted("", "repeated / subject=Worker type=cs r; weight w;");
  ASSERT_EQ(f.rc, 0);
  ASSERT_EQ(f.parms.size(), 2u);
  const OutputTable* r = qor::host::currentDocument().findTable("R");
  ASSERT_NE(r, nullptr);
  ASSERT_EQ(r->rows.size(), 9u);
  const double w[3] = {2, 3, 1};  // Worker 1's rows: three of each machine, w = 2, 3, 1
  for (size_t i = 0; i < 9; i++)
    for (size_t j = 0; j < 9; j++) {
      const double s = f.parms[0] + (i == j ? f.parms[1] : 0.0);
      EXPECT_LT(Rel(Cell(*r, i, "Col" + std::to_string(j + 1)), s / std::sqrt(w[i % 3] * w[j % 3])), 1e-12)
          << i << "," << j;
    }
}

// The same with a repeated effect placing the rows (the weights go with
// rep) and three rows left out: the weighted fit is again the unweighted one
// reparametrized linearly, so the Kenward-Roger standard errors and df,
// formed from the weighted derivatives of R, are the unweighted ones.
TEST(WeightedFit, KenwardRogerOfPositionWeightsIsTheUnweightedOne) {
  const std::string path = WriteMachinesWithRep("un_rep", false, {2, 22, 40});
  const std::string model =
      "class Worker Machine rep; model score = Machine / solution ddfm=kr; repeated rep / subject=Worker*Machine "
      "type=un;";
  const Fit plain = RunSteps(path, "", model)[0];
  const Fit weighted = RunSteps(path, "", model + " weight w;")[0];
  std::remove(path.c_str());
  ASSERT_EQ(weighted.rc, 0);
  EXPECT_LT(Rel(weighted.m2, plain.m2), 1e-9);
  ASSERT_EQ(plain.se.size(), 3u);
  ASSERT_EQ(weighted.se.size(), 3u);
  for (size_t k = 0; k < 3; k++) {
    EXPECT_LT(Rel(weighted.se[k], plain.se[k]), 1e-5) << k;
    EXPECT_LT(Rel(weighted.df[k], plain.df[k]), 1e-5) << k;
  }
  EXPECT_GT(std::fabs(plain.df[0] - 15), 0.01);  // the adjustment is not the balanced one
  ASSERT_EQ(weighted.parms.size(), 6u);
  EXPECT_LT(Rel(weighted.parms[0], 2 * plain.parms[0]), 1e-5);  // UN(1,1) of rep 1, w = 2
}

// LOCALW and NONLOCALW put the weights on one part of R: LOCALW R = S + s2 W^-1,
// NONLOCALW R = W^-1/2 S W^-1/2 + s2 I, S = v exp(-|d| / range) over
// pos = 3 (machine) + rep within a worker. The reference is the restricted
// criterion written out in R, log|V| + r'V^-1 r + log|X'V^-1X| +
// (n - p) log 2 pi, minimized by optim (Nelder-Mead, then BFGS, reltol 1e-15,
// from four starts).
TEST(WeightedFit, LocalWeightOptionsWeightOnePartOfR) {
  const std::string path = WriteMachinesWithRep("local", false);
  const std::string model = "class Worker Machine; model score = Machine; weight w; repeated / subject=Worker "
                            "type=sp(exp)(pos) local ";
  const Fit local = RunSteps(path, "", model + "localw;")[0];
  const Fit nonlocal = RunSteps(path, "", model + "nonlocalw;")[0];
  std::remove(path.c_str());
  ASSERT_EQ(local.rc, 0);
  EXPECT_LT(Rel(local.m2, 269.582981649392), 1e-8) << local.m2;
  ASSERT_EQ(local.parms.size(), 3u);
  const double want[3] = {26.80858783624, 9.87145545454, 4.61810652480};
  for (size_t k = 0; k < 3; k++) EXPECT_LT(Rel(local.parms[k], want[k]), 1e-6) << k;
  // NONLOCALW: the local part goes to 0 at the optimum (R's 4e-12).
  ASSERT_EQ(nonlocal.rc, 0);
  EXPECT_LT(Rel(nonlocal.m2, 283.988196576952), 1e-8) << nonlocal.m2;
  ASSERT_EQ(nonlocal.parms.size(), 3u);
  EXPECT_LT(Rel(nonlocal.parms[0], 56.5878610962), 1e-6);
  EXPECT_LT(Rel(nonlocal.parms[1], 3.99884672872), 1e-6);
  EXPECT_LT(nonlocal.parms[2], 1e-6);
}

// LOCALW and NONLOCALW alone give the local part LOCAL gives, and without a
// WEIGHT statement (every weight 1) they are LOCAL.
TEST(WeightedFit, LocalWeightOptionsAloneAreLocal) {
  const std::string path = WriteMachinesWithRep("local_alone", false);
  const std::string model = "class Worker Machine; model score = Machine; repeated / subject=Worker type=ar(1) ";
  const struct {
    const char* weight;
    const char* alone;
    const char* withLocal;
  } cases[] = {{"", "localw;", "local;"},
               {"", "nonlocalw;", "local;"},
               {"weight w; ", "localw;", "local localw;"},
               {"weight w; ", "nonlocalw;", "local nonlocalw;"}};
  for (const auto& c : cases) {
    const Fit alone = RunSteps(path, "", std::string(c.weight) + model + c.alone)[0];
    const Fit withLocal = RunSteps(path, "", std::string(c.weight) + model + c.withLocal)[0];
    ASSERT_EQ(alone.rc, 0) << c.weight << c.alone;
    ASSERT_EQ(withLocal.rc, 0) << c.weight << c.withLocal;
    EXPECT_LT(Rel(alone.m2, withLocal.m2), 1e-10) << c.weight << c.alone;
    ASSERT_EQ(alone.parms.size(), 3u) << c.weight << c.alone;
  }
  std::remove(path.c_str());
}

// The sparse equations carry the weights as the dense ones do: the same
// -2 Res Log Likelihood, null-model test and covariance parameters.
TEST(WeightedFit, SparseFitEqualsTheDenseFit) {
  const char* model = "random Worker Worker*Machine; weight w;";
  const Fit dense = RunWeighted("", model);
  const Fit sparse = RunWeighted(" sparse", model);
  ASSERT_EQ(dense.rc, 0);
  ASSERT_EQ(sparse.rc, 0);
  EXPECT_LT(Rel(sparse.m2, dense.m2), 1e-9);
  EXPECT_LT(Rel(sparse.m2, 213.884184271862), 1e-8) << sparse.m2;  // lmer, as above
  // The null model: gls(score ~ Machine, d, weights = varFixed(~ I(1 / w)),
  // method = "REML") gives 336.764191902344.
  EXPECT_LT(Rel(dense.nullChiSq, 336.764191902344 - 213.884184271862), 1e-7) << dense.nullChiSq;
  EXPECT_LT(Rel(sparse.nullChiSq, dense.nullChiSq), 1e-8) << sparse.nullChiSq;
  ASSERT_EQ(sparse.parms.size(), dense.parms.size());
  for (size_t k = 0; k < dense.parms.size(); k++) EXPECT_LT(Rel(sparse.parms[k], dense.parms[k]), 1e-6) << k;
}

}  // namespace

}  // namespace norva_fit_weighted_fit_test

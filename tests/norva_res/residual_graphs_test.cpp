// The residual panels and box plots through whole steps whose fit is a
// least-squares computation in the test: the groups, kept tables, graph
// names, templates and dynamics as the document model holds them, with the
// inset statistics against a summary of the plotted column.
#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <deque>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "covariance/nrv_sweep.h"
#include "state/nrv_utility_records.h"
#include "driver/nrv_driver.h"
#include "driver/nrv_stages.h"
#include "output/document.h"
#include "output/graph_drawing.h"
#include "output/renderers.h"
#include "qor/status.h"
#include "qor_test.h"
#include "residuals/nrv_residual_plots.h"
#include "state/nrv_context.h"
#include "state/nrv_plots.h"

namespace norva_res_residual_graphs_test {

using qor::host::currentDocument;
using qor::host::Document;
using qor::host::OutputGraph;
using qor::host::OutputTable;

namespace {

// LeastSquares stores bare pointers in the context, and the stages that follow read them after it
// has returned, so the arrays must outlive it. Nothing is removed from this deque, and adding at
// its end leaves the earlier vectors in place.
std::deque<std::vector<double>> gKeep;
double* Keep(std::vector<double> v) {
  // The extra zero makes the array at least one element long, so even an empty vector yields a
  // usable pointer.
  v.push_back(0);
  gKeep.push_back(std::move(v));
  return gKeep.back().data();
}

// The matrix is symmetric and stored as the lower triangle by rows, so a position above the
// diagonal is read from its mirror: (1,2) and (2,1) both give element 2*3/2+1 = 4.
double Packed(const std::vector<double>& S, int i, int j) {
  return i >= j ? S[(size_t)i * (i + 1) / 2 + j] : S[(size_t)j * (j + 1) / 2 + i];
}

// Ordinary least squares over the stored records, by the sweep.
void LeastSquares(NrvContext* c) {
  // The layout tells where a stored record keeps its response and how many doubles it holds. The
  // fixed effects columns are its first p doubles, as the copy from rec.begin() below assumes.
  const NrvUtDataLayout lay = nrvUtDataLayout(c);
  const int32_t p = c->nFixedColumns;
  // xtx is a packed triangle, so p = 3 needs 6 elements rather than 9.
  std::vector<double> xtx((size_t)p * (p + 1) / 2, 0.0), xty((size_t)p, 0.0), rec((size_t)lay.width + 1);
  std::vector<std::vector<double>> xs;
  std::vector<double> ys;
  for (int64_t pos = 0; pos < c->nObsRead; pos++) {
    // Positions count every record read, excluded ones too, so excluded records are skipped by
    // their flag and not by shortening the loop. A null flag array means that none is excluded.
    if (c->obsExcluded && c->obsExcluded[pos]) continue;
    nrvutRead(c, NRV_UT_DATA, pos, rec.data(), (int64_t)lay.width * 8);
    const double y = rec[(size_t)lay.responseOffset] - c->responseShift;  // what the fit sees
    // The check follows the subtraction of the shift, so it relies on a missing response staying
    // missing through arithmetic.
    if (qorIsMissing(y)) continue;
    std::vector<double> x(rec.begin(), rec.begin() + p);
    for (int32_t u = 0; u < p; u++) {
      // Cross products are summed for v <= u only, which fills the packed triangle in the order
      // Packed reads it.
      xty[(size_t)u] += x[(size_t)u] * y;
      for (int32_t v = 0; v <= u; v++) xtx[(size_t)u * (u + 1) / 2 + v] += x[(size_t)u] * x[(size_t)v];
    }
    // The rows are kept because the residuals need a second pass once beta is known, and by then
    // the sweep has overwritten xtx.
    xs.push_back(x);
    ys.push_back(y);
  }
  std::vector<char> status((size_t)p + 1, '0');
  std::vector<double> work((size_t)p + 1), diag((size_t)p + 1);
  // The sweep works in place: afterwards xtx serves as the inverse of X'X, a generalized one when
  // columns depend on each other, as they do with CLASS effects and their interaction. The
  // returned rank, not p, therefore enters the degrees of freedom.
  const int32_t rank = nrvswp(xtx.data(), 0, p, p, status.data(), work.data(), 1e-9, diag.data(), nullptr, 1);
  std::vector<double> beta((size_t)p, 0.0);
  // beta is the inverse times X'y. This must come before the inverse is scaled by the variance
  // below.
  for (int32_t u = 0; u < p; u++)
    for (int32_t v = 0; v < p; v++) beta[(size_t)u] += Packed(xtx, u, v) * xty[(size_t)v];
  double sse = 0;
  // The error sum of squares is taken from the residuals themselves, so it does not depend on
  // anything the sweep leaves for the response.
  for (size_t i = 0; i < ys.size(); i++) {
    double r = ys[i];
    for (int32_t u = 0; u < p; u++) r -= xs[i][(size_t)u] * beta[(size_t)u];
    sse += r * r;
  }
  const int32_t N = (int32_t)ys.size();
  // This needs more usable observations than the rank. With 60 observations and six cell means the
  // divisor is 60 - 6 = 54.
  const double s2 = sse / (N - rank);
  // Scaling turns the inverse into the covariance matrix of the estimates, which is what
  // covbScaled = 1 declares further down.
  for (double& e : xtx) e *= s2;
  c->fixedSolution = Keep(beta);
  // Keep takes its argument by value, so solutionCov and mmeInverse are separate copies and a
  // stage that changes one leaves the other alone.
  c->solutionCov = Keep(xtx);
  c->mmeInverse = Keep(xtx);
  c->covbScaled = 1;
  c->fullMmeAvailable = 0;
  c->residualVariance = c->sigma2 = s2;
  c->residDf = N - rank;
  c->nstar = N - rank;
  c->numCovParmsIC = 1;
  // -2 log likelihood without its constant, as the REML fit reports it.
  c->objective = (N - rank) * std::log(s2) + (N - rank);
  // The residual variance is the last covariance parameter. It is stored here as well, so that
  // theta agrees with sigma2 when later stages read it.
  if (c->theta && c->nCovParmsAll > 0) c->theta[c->nCovParmsAll - 1] = s2;
}

// The stage table holds plain function pointers, which cannot carry captured state, so the hook of
// the current step is passed through this global.
std::function<void(NrvContext*)> gBeforeOutp;

// Stands in for the stages whose results LeastSquares has already put in the context or which
// these tests do not need; zero reports success.
int32_t Zero(NrvContext*) { return 0; }

// A whole step with the scripted fit; before the predicted values the test
// may change the request list.
int64_t RunStep(const std::string& statements, const std::function<void(NrvContext*)>& beforeOutp = nullptr,
                const std::string& data = qortest::sharedPath("data/toothgrowth.csv")) {
  gBeforeOutp = beforeOutp;
  // The whole table is copied, so one assignment at the end undoes every replacement below.
  NrvStages saved = nrvStages;
  nrvStages.init = Zero;
  // The fit happens in this stage. Setting converged lets the step go on to its output as after a
  // successful fit.
  nrvStages.seq = [](NrvContext* c) -> int32_t {
    LeastSquares(c);
    c->converged = 1;
    return 0;
  };
  nrvStages.asy = Zero;
  nrvStages.memf = Zero;
  nrvStages.df = Zero;
  nrvStages.mmeq = Zero;
  // Static storage lets the captureless lambda below reach the real stage. It is taken from the
  // saved copy, since nrvStages.outp is about to become the wrapper itself.
  static int32_t (*realOutp)(NrvContext*, int32_t) = nullptr;
  realOutp = saved.outp;
  nrvStages.outp = [](NrvContext* c, int32_t kind) -> int32_t {
    // The hook runs at each call of this stage, so a hook that changes the request list must bear
    // being run more than once.
    if (gBeforeOutp) gBeforeOutp(c);
    return realOutp(c, kind);
  };
  qortest::clearLog();
  // Emptying the document makes the graph counts and positions in the tests refer to this step
  // alone. References taken from an earlier step's document must not be used after this.
  currentDocument().clear();
  const int64_t rc =
      qortest::session().runStep("NORVA", [] { nrvmain(nullptr); }, "NORVA DATA='" + data + "' " + statements, 1);
  // Without this the next RunStep would save the wrapper as the real stage, and the wrapper would
  // then call itself without end.
  nrvStages = saved;
  gBeforeOutp = nullptr;
  return rc;
}

const OutputTable& DataOf(const Document& d, const OutputGraph& g) {
  // EXPECT rather than ASSERT, because a fatal assertion can only be used in a function returning
  // void. A graph without data gets the empty table, so the caller goes on to fail on its columns
  // or row count instead of reading out of bounds.
  EXPECT_EQ(g.dataTables.size(), 1u) << g.name;
  static OutputTable none;
  return g.dataTables.empty() ? none : d.tables[(size_t)g.dataTables[0]];
}

std::vector<double> Column(const OutputTable& t, const std::string& name) {
  std::vector<double> v;
  // An unknown name records a failure and gives an empty vector, so callers that index the result
  // check its size first.
  const int c = t.columnIndex(name);
  EXPECT_GE(c, 0) << name;
  if (c < 0) return v;
  for (const auto& row : t.rows) {
    const auto& cell = row[(size_t)c];
    // Integer cells are widened to double, so observation and level numbers can be read like
    // measured values.
    v.push_back(cell.kind == qor::host::OutputCell::Integer ? (double)cell.integer : cell.number);
  }
  return v;
}

std::string Text(const OutputGraph& g, const char* name) {
  const auto* d = g.dynamic(name);
  // A dynamic that was not set shows up as a text no test expects, where dereferencing the null
  // pointer would crash.
  return d ? d->value.text : "<none>";
}
double Number(const OutputGraph& g, const char* name) {
  const auto* d = g.dynamic(name);
  // An impossible number marks an absent dynamic. It differs from NaN, which the tests accept as a
  // dynamic that is present but missing.
  if (!d) return -12345;
  return d->value.kind == qor::host::DynamicValue::Integer ? (double)d->value.integer : d->value.number;
}

// Every graph of the document is drawn: one SVG each, in the HTML too.
void ExpectEveryGraphDrawn(const Document& d) {
  for (const OutputGraph& g : d.graphs) {
    std::string why;
    // rfind with position 0 looks at the start of the string only, so this asks whether the
    // drawing begins with the tag. The reason for a failure is left in why and shown in the
    // message.
    EXPECT_EQ(qor::host::drawGraphSvg(g, d, &why).rfind("<svg", 0), 0u) << g.name << " " << g.templatePath << ": " << why;
  }
  const std::string html = qor::host::renderHtml(d);
  size_t n = 0;
  for (size_t p = html.find("<svg"); p != std::string::npos; p = html.find("<svg", p + 1)) ++n;
  // At least one drawing per graph is asked for, so further ones in the page do no harm.
  EXPECT_GE(n, d.graphs.size());
}

// The names keep the order in which the graph holds them, so a comparison checks the order as well
// as the set.
std::vector<std::string> DynamicNames(const OutputGraph& g) {
  std::vector<std::string> n;
  for (const auto& d : g.dynamics) n.push_back(d.name);
  return n;
}

TEST(ResidualGraphs, PanelsOfEveryResidualTypeWithTheirInsetAndCriteria) {
  const int64_t rc = RunStep("plots=(residualpanel studentpanel pearsonpanel vciryPanel); class supp dose;"
                         " model len = supp dose supp*dose / vciry;");
  ASSERT_EQ(rc, 0);
  const Document& d = currentDocument();
  // The marginal call only: no RANDOM statement.
  ASSERT_EQ(d.graphs.size(), 4u);
  const char* const names[] = {"ResidualPanel", "StudentPanel", "PearsonPanel", "VCIRYPanel"};
  const char* const columns[] = {"Raw", "Studentized", "Pearson", "Scaled"};
  const char* const contents[] = {"Residual Panel", "Studentized Residual Panel", "Pearson Residual Panel",
                                  "Scaled Residual Panel"};
  const std::vector<std::string> order = {"_TITLE", "_LABEL", "_RESIDUAL", "_PREDICTED", "_N", "_MIN", "_MEAN",
                                          "_MAX", "_STD", "_OBJ", "_AIC", "_AICC", "_BIC", "_BOX"};
  // The criteria of the fit statistics.
  const OutputTable* fs = d.findTable("FitStatistics");
  ASSERT_NE(fs, nullptr);
  // The map sorts by label, and the loop over the criteria below walks it in step with _OBJ, _AIC,
  // _AICC and _BIC. The labels must therefore sort in that order. Two equal labels would merge
  // into one entry, which the check for four entries catches.
  std::map<std::string, double> stat;
  for (const auto& row : fs->rows) {
    std::string k = row[0].text;
    while (!k.empty() && k.back() == ' ') k.pop_back();
    stat[k] = row[1].number;
  }
  ASSERT_EQ(stat.size(), 4u);
  // Declared outside the loop but set back to the first entry for each panel, before the criteria
  // are compared.
  auto it = stat.begin();
  for (int i = 0; i < 4; i++) {
    SCOPED_TRACE(names[i]);
    const OutputGraph* found = d.findGraph(names[i]);
    ASSERT_NE(found, nullptr);
    const OutputGraph& g = *found;
    EXPECT_EQ(g.templatePath, "Anvo.Norva.Graphics.ResidualPanel");
    EXPECT_EQ(g.contentsLabel, contents[i]);
    EXPECT_EQ(g.groupPath, std::vector<std::string>({"ResidualPlots"}));
    EXPECT_EQ(DynamicNames(g), order);
    EXPECT_EQ(Text(g, "_RESIDUAL"), columns[i]);
    EXPECT_EQ(Text(g, "_PREDICTED"), "PredM");
    EXPECT_EQ(Number(g, "_BOX"), 0);
    // The inset summarizes the plotted column of the kept table.
    const OutputTable& t = DataOf(d, g);
    EXPECT_TRUE(t.hidden);
    EXPECT_EQ(t.name, "Residuals");
    std::vector<double> v = Column(t, columns[i]);
    // Fatal, because the mean and the extremes below need a filled column.
    ASSERT_EQ(v.size(), 60u);
    double sum = 0, ss = 0;
    for (double x : v) sum += x;
    const double mean = sum / v.size();
    // The deviations are taken from the mean in a second pass, a different route from the
    // accumulated sums the inset is computed from, so agreement is a real check.
    for (double x : v) ss += (x - mean) * (x - mean);
    EXPECT_EQ(Number(g, "_N"), 60);
    // The extremes are copied values and must agree almost to the last bit; the mean and the
    // deviation come from sums and get a tolerance.
    EXPECT_DOUBLE_EQ(Number(g, "_MIN"), *std::min_element(v.begin(), v.end()));
    EXPECT_DOUBLE_EQ(Number(g, "_MAX"), *std::max_element(v.begin(), v.end()));
    EXPECT_NEAR(Number(g, "_MEAN"), mean, 1e-10);
    // The divisor is n - 1, here 59.
    EXPECT_NEAR(Number(g, "_STD"), std::sqrt(ss / (v.size() - 1)), 1e-9);
    // -2LL, AIC, AICC and BIC as the table lists them.
    it = stat.begin();
    for (const char* n : {"_OBJ", "_AIC", "_AICC", "_BIC"}) {
      EXPECT_NEAR(Number(g, n), it->second, 1e-9) << n << " " << it->first;
      ++it;
    }
  }
  // The raw residual column is the response less the marginal prediction.
  const OutputTable& t = DataOf(d, *d.findGraph("ResidualPanel"));
  const auto obs = Column(t, "Observed"), pred = Column(t, "PredM"), raw = Column(t, "Raw");
  for (size_t r = 0; r < obs.size(); r++) EXPECT_NEAR(raw[r], obs[r] - pred[r], 1e-10);
  // The residuals of a model with a mean per cell sum to zero.
  EXPECT_NEAR(Number(*d.findGraph("ResidualPanel"), "_MEAN"), 0, 1e-10);
  ExpectEveryGraphDrawn(d);
}

TEST(ResidualGraphs, UnpackedPanelsAndTheBoxForm) {
  // Unpacking turns the first request into four separate graphs, while the second stays one panel:
  // 4 + 1 = 5 graphs.
  const int64_t rc = RunStep("plots=(residualpanel(unpack box) studentpanel(box)); class supp dose;"
                         " model len = supp dose supp*dose;");
  ASSERT_EQ(rc, 0);
  const Document& d = currentDocument();
  ASSERT_EQ(d.graphs.size(), 5u);
  // The rows stand in the order the graphs must have in the document. The last one leaves its
  // dynamics empty because only the four unpacked graphs are compared by them.
  struct Want {
    const char* name;
    const char* templateLeaf;
    std::vector<std::string> dynamics;
  } want[] = {
      {"ResidualByPredicted", "ResidualByPredicted", {"_TITLE", "_RESIDUAL", "_PREDICTED"}},
      {"ResidualHistogram", "ResidualHistogram", {"_TITLE", "_RESIDUAL", "_LABEL"}},
      {"ResidualQQplot", "ResidualQQ", {"_TITLE", "_RESIDUAL", "_LABEL"}},
      {"ResidualBoxplot", "ResidualBoxplot", {"_TITLE", "_RESIDUAL"}},
      {"StudentPanel", "ResidualPanel", {}},
  };
  for (int i = 0; i < 5; i++) {
    const OutputGraph& g = d.graphs[(size_t)i];
    EXPECT_EQ(g.name, want[i].name);
    EXPECT_EQ(g.templatePath, std::string("Anvo.Norva.Graphics.") + want[i].templateLeaf);
    if (i < 4) {
      EXPECT_EQ(DynamicNames(g), want[i].dynamics) << g.name;
      // Unpacked graphs lie one group deeper than a whole panel, under the name of the panel they
      // came from.
      EXPECT_EQ(g.groupPath, std::vector<std::string>({"ResidualPlots", "ResidualPanel"}));
    }
  }
  EXPECT_EQ(Text(d.graphs[2], "_TITLE"), "Q-Q Plot of Marginal Residuals for len");
  EXPECT_EQ(d.graphs[1].label, "Marginal Residuals for len Histogram");
  // With the box the inset is missing, and the panel is drawn all the same.
  const OutputGraph& box = d.graphs[4];
  EXPECT_EQ(Number(box, "_BOX"), 1);
  // The inset dynamics are still set, but to missing. An absent one would come back as -12345 and
  // fail here.
  for (const char* n : {"_N", "_MIN", "_MEAN", "_MAX", "_STD"}) EXPECT_TRUE(std::isnan(Number(box, n))) << n;
  EXPECT_EQ(box.label, "Marginal Studentized Residuals for len Panel with Box Plot");
  ExpectEveryGraphDrawn(d);
}

TEST(ResidualGraphs, APanelOfTheOtherSideIsNotDrawnInTheMarginalCall) {
  const int64_t rc = RunStep("plots=(residualpanel studentpanel); class supp dose; model len = supp dose supp*dose;",
                             [](NrvContext* c) {
                               // The studentized panel asked for the conditional side only.
                               for (NrvGraphRequest* g = c->plotRequest->first; g; g = g->next)
                                 if (g->type == NRV_GRAPH_STUDENT) g->kind = 2;
                             });
  ASSERT_EQ(rc, 0);
  const Document& d = currentDocument();
  // The request was changed just before the output stage, and without a RANDOM statement there is
  // only the marginal side, so the studentized panel has nothing to appear in.
  ASSERT_EQ(d.graphs.size(), 1u);
  EXPECT_EQ(d.graphs[0].name, "ResidualPanel");
  // The kept table has no column for a panel that is not drawn.
  EXPECT_LT(DataOf(d, d.graphs[0]).columnIndex("Studentized"), 0);
}

TEST(ResidualGraphs, IdVariablesAreColumnsOfTheResidualsTable) {
  const int64_t rc = RunStep("plots=residualpanel; class supp dose; model len = supp dose supp*dose; id supp len;");
  ASSERT_EQ(rc, 0);
  const Document& d = currentDocument();
  ASSERT_EQ(d.graphs.size(), 1u);
  const OutputTable& t = DataOf(d, d.graphs[0]);
  // ID variables become columns named by their position in the statement, L1 for supp and L2 for
  // len; the variable's own name is kept as the label.
  const int l1 = t.columnIndex("L1"), l2 = t.columnIndex("L2");
  ASSERT_GE(l1, 0);
  ASSERT_GE(l2, 0);
  EXPECT_EQ(t.columns[(size_t)l2].label, "len");
  // Each row carries its own observation's values.
  const auto obs = Column(t, "Observed");
  ASSERT_EQ(obs.size(), 60u);
  for (size_t r = 0; r < 60; r++) {
    EXPECT_EQ(t.rows[r][(size_t)l2].number, obs[r]) << r;
    // The file has its 30 VC rows first and then 30 OJ rows, so this also shows that the table
    // keeps the file's order. Two characters are compared so that padding does not matter.
    EXPECT_EQ(t.rows[r][(size_t)l1].text.substr(0, 2), r < 30 ? "VC" : "OJ") << r;
  }
}

TEST(ResidualGraphs, InsetStatisticsOfOneValueAndOfRounding) {
  // The accumulator starts at zero, which stands for a count of zero.
  double acc[20] = {};
  double out[5];
  int32_t draw = 0;
  nrvInsetStatistics(acc, 0, 0, 1e-12, out, &draw);
  EXPECT_EQ(draw, 0);  // nothing counted: no graph
  AddStats(acc, 0, 2.5);
  // The NaN must not be counted: out[0] is still 1 afterwards.
  AddStats(acc, 0, std::nan(""));
  nrvInsetStatistics(acc, 0, 0, 1e-12, out, &draw);
  EXPECT_EQ(draw, 1);
  EXPECT_EQ(out[0], 1);
  EXPECT_EQ(out[4], 0);  // one value: sd 0
  // A sum of squares below n mean^2 by rounding: sd missing.
  double r[20] = {3, 1, 1, 3, 2.9999999999, 0};
  // These sums describe three values with sum 3, so the mean is 1 and n mean^2 is 3. The sum of
  // squares falls short of that by 1e-10, and a variance from the difference would be negative.
  nrvInsetStatistics(r, 0, 0, 1e-12, out, &draw);
  EXPECT_TRUE(std::isnan(out[4]));
}

// Box plots of residuals by effect levels.
TEST(ResidualGraphs, BoxPlotsByEffectLevelsInAscendingLevelOrder) {
  const int64_t rc = RunStep("plots=boxplot(observed); class supp dose; model len = supp dose supp*dose;");
  ASSERT_EQ(rc, 0);
  const Document& d = currentDocument();
  // supp, dose and supp*dose: observed and residual plot each.
  ASSERT_EQ(d.graphs.size(), 6u);
  const char* const effects[] = {"supp", "dose", "supp*dose"};
  // The interaction has 2 * 3 = 6 levels.
  const size_t levels[] = {2, 3, 6};
  for (int e = 0; e < 3; e++) {
    // Each effect adds its observed plot first and its residual plot second, so effect e owns
    // graphs 2e and 2e + 1.
    const OutputGraph& obs = d.graphs[(size_t)(2 * e)];
    const OutputGraph& res = d.graphs[(size_t)(2 * e + 1)];
    SCOPED_TRACE(effects[e]);
    for (const OutputGraph* g : {&obs, &res}) {
      EXPECT_EQ(g->name, "BoxPlot");
      EXPECT_EQ(g->templatePath, "Anvo.Norva.Graphics.BoxPlot");
      EXPECT_EQ(DynamicNames(*g), std::vector<std::string>({"_TITLE", "_SHORTYLABEL", "_YVAR"}));
      EXPECT_EQ(g->groupPath, std::vector<std::string>({"BoxPlots"}));
    }
    EXPECT_EQ(Text(obs, "_YVAR"), "Observed");
    EXPECT_EQ(Text(res, "_YVAR"), "Residual");
    EXPECT_EQ(res.label, std::string("Distribution of Residual by ") + effects[e]);
    const OutputTable& t = DataOf(d, res);
    EXPECT_EQ(t.name, "BoxplotData");
    EXPECT_TRUE(t.hidden);
    ASSERT_EQ(t.rows.size(), 60u);
    // Levels ascend and each level's rows keep the file's order.
    const int lc = t.columnIndex("Level"), oc = t.columnIndex("OutLabel");
    ASSERT_GE(lc, 0);
    ASSERT_GE(oc, 0);
    std::vector<std::string> seen;
    int64_t lastObs = 0;
    for (const auto& row : t.rows) {
      // A new entry is made whenever the level differs from the row before. Rows of one level that
      // were not together would add it twice, and the count after the loop would exceed levels[e].
      if (seen.empty() || seen.back() != row[(size_t)lc].text) {
        seen.push_back(row[(size_t)lc].text);
        lastObs = 0;
      }
      // Without an ID statement OutLabel is the observation number. It restarts at each level, so
      // it has to rise within a level only.
      EXPECT_GT(row[(size_t)oc].integer, lastObs);
      lastObs = row[(size_t)oc].integer;
    }
    EXPECT_EQ(seen.size(), levels[e]);
  }
  // Levels of supp: OJ then VC; observations 1 to 30 are VC in the file.
  const OutputTable& supp = DataOf(d, d.graphs[1]);
  EXPECT_EQ(supp.rows[0][(size_t)supp.columnIndex("Level")].text.substr(0, 2), "OJ");
  EXPECT_EQ(supp.rows[0][(size_t)supp.columnIndex("OutLabel")].integer, 31);
  ExpectEveryGraphDrawn(d);
}

TEST(ResidualGraphs, BoxPlotsLabelTheirRowsByTheFirstIdVariable) {
  const int64_t rc =
      RunStep("plots=boxplot(fixed observed); class supp dose; model len = supp dose supp*dose; id len;");
  ASSERT_EQ(rc, 0);
  const Document& d = currentDocument();
  // Three effects with an observed and a residual plot each; without the observed option the same
  // model gives three graphs.
  ASSERT_EQ(d.graphs.size(), 6u);
  const OutputTable& t = DataOf(d, d.graphs[0]);
  const int out = t.columnIndex("OutLabel");
  ASSERT_GE(out, 0);
  EXPECT_EQ(t.columns[(size_t)out].label, "len");
  // The identifier is the response itself here: the row's Observed value.
  const auto obs = Column(t, "Observed");
  ASSERT_EQ(t.rows.size(), 60u);
  // Exact equality is right, since both cells are copies of the same stored response.
  for (size_t r = 0; r < 60; r++) EXPECT_EQ(t.rows[r][(size_t)out].number, obs[r]) << r;
}

// A character identifier of a length that is no multiple of 8: the entries
// of the box plot, each followed by its identifier bytes, start aligned (a
// sanitized build traps on a misaligned entry).
TEST(ResidualGraphs, BoxPlotsLabelTheirRowsByACharacterIdVariable) {
  const int64_t rc = RunStep("plots=boxplot(fixed); class supp dose; model len = supp dose supp*dose; id supp;");
  ASSERT_EQ(rc, 0);
  const Document& d = currentDocument();
  ASSERT_EQ(d.graphs.size(), 3u);
  // The plot by supp: each row's identifier is its own level.
  const OutputTable& t = DataOf(d, d.graphs[0]);
  const int out = t.columnIndex("OutLabel"), level = t.columnIndex("Level");
  ASSERT_GE(out, 0);
  ASSERT_GE(level, 0);
  ASSERT_EQ(t.rows.size(), 60u);
  // The two columns may be padded to different widths, so trailing blanks are dropped from both
  // before comparing.
  auto trim = [](std::string s) {
    while (!s.empty() && s.back() == ' ') s.pop_back();
    return s;
  };
  for (size_t r = 0; r < 60; r++)
    EXPECT_EQ(trim(t.rows[r][(size_t)out].text), trim(t.rows[r][(size_t)level].text)) << r;
}

TEST(ResidualGraphs, BoxPlotsByLevelNumbersInPanels) {
  const int64_t rc = RunStep("plots=boxplot(useindex npanel=2 fixed); class supp dose; model len = supp dose supp*dose;");
  ASSERT_EQ(rc, 0);
  const Document& d = currentDocument();
  ASSERT_EQ(d.graphs.size(), 3u);
  // The third graph belongs to supp*dose, the effect with six levels, which at two levels per
  // panel needs more than one.
  const OutputGraph& g = d.graphs[2];
  EXPECT_TRUE(g.paneled);
  EXPECT_EQ(g.panelVariable, "Level");
  EXPECT_EQ(g.panelSize, 2);
  EXPECT_EQ(g.contentsLabel, "");
  const std::vector<double> level = Column(DataOf(d, g), "Level");
  // With useindex the Level column holds numbers instead of formatted text, from 1 to 6. The
  // graph's one table covers the full range, and the division into panels is left to panelVariable
  // and panelSize.
  EXPECT_EQ(*std::min_element(level.begin(), level.end()), 1);
  EXPECT_EQ(*std::max_element(level.begin(), level.end()), 6);
  ExpectEveryGraphDrawn(d);
}

// The older box plots by CLASS variable (request kind 34), which no
// statement asks for: the test puts the request in the list.
NrvGraphRequest gOldBox;
// Appends the request to the step's list. The list keeps a pointer to gOldBox after this returns,
// hence the namespace-scope object. The function returns void so that ASSERT_NE can be used.
void AddOldBoxPlots(NrvContext* c, int32_t limit) {
  NrvPlotRequest* r = c->plotRequest;
  ASSERT_NE(r, nullptr);
  r->boxLevelLimit = limit;
  // The hook can run more than once in a step. Adding the request a second time would make gOldBox
  // its own successor, and a walk through the list would never end.
  for (NrvGraphRequest* g = r->first; g; g = g->next)
    if (g == &gOldBox) return;
  // The object is shared by the tests, so it is reset to drop what an earlier step left in it,
  // above all its next pointer; it must end the list.
  gOldBox = NrvGraphRequest{};
  gOldBox.type = 34;
  gOldBox.kind = -1;
  // An empty list has no last element to link from, so the request becomes its first.
  if (r->last) r->last->next = &gOldBox;
  else r->first = &gOldBox;
  r->last = &gOldBox;
  // first, last and count describe the same list and have to change together.
  r->count++;
}

std::string SevenLevels() {
  // The process number keeps test programs running side by side from overwriting each other's
  // file.
  const std::string path = testing::TempDir() + "qor_seven_levels_" + std::to_string(getpid()) + ".csv";
  FILE* f = std::fopen(path.c_str(), "w");
  std::fputs("g,y\n", f);
  // Seven and three have no common factor, so the 21 rows pair each level with each of the
  // additions 0, 0.25 and 1 once. Level a comes from rows 0, 7 and 14 with 1, 1.25 and 2. The
  // levels alternate in the file, so the plots have to gather their rows.
  for (int i = 0; i < 21; i++) std::fprintf(f, "%c,%g\n", 'a' + i % 7, 1.0 + i % 7 + 0.25 * (i % 3) * (i % 3));
  std::fclose(f);
  return path;
}

TEST(ResidualGraphs, OldBoxPlotsSplitASevenLevelVariableByTheLevelLimit) {
  const int64_t rc = RunStep("plots=residualpanel; class g; model y = g;", [](NrvContext* c) { AddOldBoxPlots(c, 3); },
                             SevenLevels());
  ASSERT_EQ(rc, 0);
  const Document& d = currentDocument();
  std::vector<const OutputGraph*> boxes;
  for (const OutputGraph& g : d.graphs)
    if (g.templatePath == "Anvo.Norva.Graphics.BoxPlot2") boxes.push_back(&g);
  // The observed values (mode 0), then the residuals (mode 1): three tables each.
  ASSERT_EQ(boxes.size(), 6u);
  // A limit of 3 splits seven levels into 3, 3 and 1; with three observations per level that gives
  // 9, 9 and 3 rows.
  const size_t rows[] = {9, 9, 3};
  for (size_t i = 0; i < 6; i++) {
    const OutputGraph& g = *boxes[i];
    EXPECT_EQ(g.name, "BoxPlot" + std::to_string(i + 1));
    // This group is spelled with a small p, unlike the BoxPlots group of the plots by effect.
    EXPECT_EQ(g.groupPath, std::vector<std::string>({"Boxplots"}));
    EXPECT_EQ(DynamicNames(g), std::vector<std::string>({"_TITLE", "_YVAR", "_XVAR", "_DATALABEL", "_FILL"}));
    EXPECT_EQ(Text(g, "_YVAR"), i < 3 ? "Observed" : "Residual");
    EXPECT_EQ(Text(g, "_XVAR"), "g");
    const OutputTable& t = DataOf(d, g);
    EXPECT_EQ(t.name, "GroupedData");
    // Graphs 0 to 2 and 3 to 5 go through the same three groups of levels, hence the index modulo
    // 3.
    EXPECT_EQ(t.rows.size(), rows[i % 3]) << g.name;
  }
  size_t tables = 0;
  for (const OutputTable& t : d.tables) tables += t.name == "GroupedData";
  EXPECT_EQ(tables, 6u);
  // The last table holds the seventh level only.
  const OutputTable& last = DataOf(d, *boxes[5]);
  // The letter g is both the name of the variable, which names the column, and its seventh level,
  // which is the value expected in it.
  for (const auto& row : last.rows) EXPECT_EQ(row[(size_t)last.columnIndex("g")].text.substr(0, 1), "g");
  ExpectEveryGraphDrawn(d);
}

TEST(ResidualGraphs, OldBoxPlotsWithoutLimitPredictTheCellMeans) {
  const int64_t rc = RunStep("plots=residualpanel; class supp dose; model len = supp dose supp*dose;",
                             [](NrvContext* c) { AddOldBoxPlots(c, 0); });
  ASSERT_EQ(rc, 0);
  const Document& d = currentDocument();
  std::vector<const OutputGraph*> boxes;
  for (const OutputGraph& g : d.graphs)
    if (g.templatePath == "Anvo.Norva.Graphics.BoxPlot2") boxes.push_back(&g);
  // One table per variable with both plots.
  ASSERT_EQ(boxes.size(), 4u);
  EXPECT_EQ(Text(*boxes[0], "_XVAR"), "supp");
  EXPECT_EQ(Text(*boxes[2], "_XVAR"), "dose");
  // With no split the observed and the residual plot of a variable share one table, so their table
  // indexes are equal.
  EXPECT_EQ(boxes[0]->dataTables, boxes[1]->dataTables);
  // The marginal prediction of the cell-means model is the cell's mean.
  const OutputTable& t = DataOf(d, *boxes[2]);
  ASSERT_EQ(t.rows.size(), 60u);
  // The panel's table is in file order and serves as the reference for the box plot's rows.
  const OutputTable& panel = DataOf(d, *d.findGraph("ResidualPanel"));
  const auto obs = Column(panel, "Observed"), pm = Column(panel, "PredM");
  const auto tObs = Column(t, "Observed"), tPred = Column(t, "Pred"), tRes = Column(t, "Residual"),
             tNo = Column(t, "Observation");
  std::map<double, int> predsSeen;
  for (size_t r = 0; r < t.rows.size(); r++) {
    // The rows are grouped by level, so they are matched by observation number, which counts from
    // 1: number 31 is element 30 of the panel's columns.
    const size_t at = (size_t)tNo[r] - 1;
    EXPECT_EQ(tObs[r], obs[at]);
    EXPECT_NEAR(tPred[r], pm[at], 1e-10);
    EXPECT_NEAR(tRes[r], tObs[r] - tPred[r], 1e-12);
    // Predictions of one cell can differ in their last bits, so they are counted under a key
    // rounded to six decimals: 7.98 and 7.9800000001 both become 7980000.
    predsSeen[std::round(tPred[r] * 1e6)]++;
  }
  // Six cells of ten observations.
  EXPECT_EQ(predsSeen.size(), 6u);
  // The counts also show that the cells' predictions stay apart; two cells merged under one key
  // would give 20.
  for (const auto& kv : predsSeen) EXPECT_EQ(kv.second, 10);
  ExpectEveryGraphDrawn(d);
}

}  // namespace

}  // namespace norva_res_residual_graphs_test

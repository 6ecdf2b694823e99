// LS-means of a restored model that carries a posterior sample: a Norva fit is
// stored, the test writes a known sample of draws into the store
// ("ParmSample"), and the Dru procedure's LSMEANS must report, for every
// LS-mean and difference, the mean, standard deviation, equal-tail limits and
// percentiles of its values over the draws, and the covariance and
// correlation of the sampled LS-means, as computed here from the same draws.
#include <algorithm>
#include <cfloat>
#include <cmath>
#include <cstring>
#include <fstream>
#include <map>
#include <random>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "lsm/lsm_graphs.h"
#include "store_fixture.h"
#include "table_rows.h"

namespace osk_store_posterior_sample_test {

namespace {

using Row = qortest::TableRow;
using qortest::tableRows;

double num(const nlohmann::json& c) { return c.is_number() ? c.get<double>() : std::nan(""); }

// Columns of `yield = Variety nitro`: the intercept, three Variety and four
// nitro columns.
constexpr int kColumns = 8;

// Summaries of a set of values, computed here: the mean, the standard
// deviation (divisor n - 1) and the empirical percentile that averages the
// two order statistics when n p is whole.
struct Summary {
  double mean, sd;
  std::vector<double> at;  // the percentiles asked for
};
double percentile(std::vector<double> x, double p) {
  std::sort(x.begin(), x.end());
  const double np = (double)x.size() * p;
  const double j = std::floor(np);
  if (np == j) return j < 1 ? x.front() : (x[(size_t)j - 1] + x[(size_t)j]) / 2;
  return x[(size_t)j];
}
Summary summarize(const std::vector<double>& x, const std::vector<double>& ps) {
  Summary s{0, 0, {}};
  for (double v : x) s.mean += v;
  s.mean /= (double)x.size();
  for (double v : x) s.sd += (v - s.mean) * (v - s.mean);
  s.sd = x.size() > 1 ? std::sqrt(s.sd / (double)(x.size() - 1)) : 0;
  for (double p : ps) s.at.push_back(percentile(x, p));
  return s;
}

// A known sample: draws around a centre, some dependence between columns.
std::vector<std::vector<double>> knownSample(int n) {
  std::mt19937_64 gen(20261229);
  std::uniform_real_distribution<double> u(-1, 1);
  std::vector<std::vector<double>> draws;
  for (int k = 0; k < n; k++) {
    std::vector<double> d(kColumns);
    const double shared = u(gen);
    for (int c = 0; c < kColumns; c++) d[(size_t)c] = 80 + 10 * c + 3 * u(gen) + (c % 2 ? shared : -shared) + u(gen) * u(gen);
    draws.push_back(d);
  }
  return draws;
}

std::vector<uint8_t> sampleRecord(const std::vector<std::vector<double>>& draws, int64_t declared) {
  std::vector<uint8_t> b(8);
  std::memcpy(b.data(), &declared, 8);
  for (const auto& d : draws) {
    const size_t at = b.size();
    b.resize(at + 8 * d.size());
    std::memcpy(b.data() + at, d.data(), 8 * d.size());
  }
  return b;
}

// The LS-mean rows of Variety: the intercept, the level's column and the
// nitro columns averaged.
std::vector<double> varietyRow(int level) {
  std::vector<double> L(kColumns, 0.0);
  L[0] = 1;
  L[(size_t)1 + level] = 1;
  for (int c = 4; c < 8; c++) L[(size_t)c] = 0.25;
  return L;
}
std::vector<double> valuesOf(const std::vector<std::vector<double>>& draws, const std::vector<double>& L) {
  std::vector<double> v;
  for (const auto& d : draws) {
    if (std::any_of(d.begin(), d.end(), [](double x) { return std::isnan(x); })) continue;
    double s = 0;
    for (int c = 0; c < kColumns; c++) s += L[(size_t)c] * d[(size_t)c];
    v.push_back(s);
  }
  return v;
}

void near(double got, double want, const std::string& what) {
  EXPECT_NEAR(got, want, 1e-10 * std::max(1.0, std::fabs(want))) << what;
}

class PosteriorSample : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    dir_ = new std::string(oskstore::freshDir("sample"));
    const oskstore::Run fit = oskstore::run(
        *dir_, "proc norva data=oats; class Variety nitro; model yield = Variety nitro; store fits.fit; run;");
    ASSERT_EQ(fit.exitCode, 0) << fit.log;
    image_ = new std::vector<uint8_t>(oskstore::readBytes(*dir_ + "/fit.qis"));
  }
  static void TearDownTestSuite() {
    delete dir_;
    delete image_;
  }
  // Restores the store with this sample record as FITS.S and runs statements.
  // With percentiles, the store's own list of them (in its environment).
  static oskstore::Run restoreWith(const std::vector<uint8_t>& record, const std::string& statements,
                                   const std::vector<double>& percentiles = {}) {
    oskstore::Store s = oskstore::decode(*image_);
    EXPECT_EQ(s.status, 0u);
    s.root->children.push_back(oskstore::node(16, "ParmSample", record));
    if (!percentiles.empty()) {
      qor::host::ItemNode* env = oskstore::find(s.root.get(), "Environment");
      EXPECT_NE(env, nullptr);
      std::vector<uint8_t> b(4 + 8 * percentiles.size());
      const int32_t n = (int32_t)percentiles.size();
      std::memcpy(b.data(), &n, 4);
      std::memcpy(b.data() + 4, percentiles.data(), 8 * percentiles.size());
      if (env) env->children.push_back(oskstore::node(16, "Percentiles", b));
    }
    oskstore::writeBytes(*dir_ + "/s.qis", qor::host::encodeItemStore(*s.root, s.tag));
    return oskstore::run(*dir_, "proc dru restore=fits.s noinfo; " + statements + " run;");
  }
  static std::string* dir_;
  static std::vector<uint8_t>* image_;
};
std::string* PosteriorSample::dir_ = nullptr;
std::vector<uint8_t>* PosteriorSample::image_ = nullptr;

TEST_F(PosteriorSample, LsmeansAndDifferencesAreSummariesOfTheDraws) {
  std::vector<std::vector<double>> draws = knownSample(4000);
  // A draw with a missing parameter serves no estimate.
  std::vector<double> incomplete(kColumns, 1.0);
  incomplete[3] = std::nan("");
  draws.insert(draws.begin() + 17, incomplete);
  const oskstore::Run r =
      restoreWith(sampleRecord(draws, (int64_t)draws.size()), "lsmeans Variety / diff cl cov corr alpha=0.1;");
  ASSERT_EQ(r.exitCode, 0) << r.log;
  const std::vector<double> ps = {0.25, 0.5, 0.75};
  const std::vector<double> tails = {0.05, 0.95};

  const std::vector<Row> means = tableRows(r.doc, "LSMeans");
  ASSERT_EQ(means.size(), 3u);
  std::vector<std::vector<double>> values;
  for (int i = 0; i < 3; i++) values.push_back(valuesOf(draws, varietyRow(i)));
  ASSERT_EQ(values[0].size(), 4000u);
  for (int i = 0; i < 3; i++) {
    const Row& row = means[(size_t)i];
    const std::string what = "LS-mean " + std::to_string(i);
    const Summary s = summarize(values[(size_t)i], ps);
    const Summary t = summarize(values[(size_t)i], tails);
    EXPECT_EQ(num(row.at("N")), 4000) << what;
    near(num(row.at("Estimate")), s.mean, what + " Estimate");
    near(num(row.at("StdErr")), s.sd, what + " StdErr");
    near(num(row.at("Alpha")), 0.1, what + " Alpha");
    near(num(row.at("Lower")), t.at[0], what + " Lower");
    near(num(row.at("Upper")), t.at[1], what + " Upper");
    near(num(row.at("P25")), s.at[0], what + " P25");
    near(num(row.at("P50")), s.at[1], what + " P50");
    near(num(row.at("P75")), s.at[2], what + " P75");
    EXPECT_EQ(row.count("tValue"), 0u) << what;
    // The covariance of the sampled LS-means (divisor N) and their correlation.
    for (int j = 0; j < 3; j++) {
      const Summary a = summarize(values[(size_t)i], {}), c = summarize(values[(size_t)j], {});
      double cov = 0;
      for (size_t k = 0; k < 4000; k++) cov += (values[(size_t)i][k] - a.mean) * (values[(size_t)j][k] - c.mean);
      cov /= 4000;
      double vi = a.sd * a.sd * 3999 / 4000, vj = c.sd * c.sd * 3999 / 4000;
      near(num(row.at("Cov" + std::to_string(j + 1))), cov, what + " Cov");
      EXPECT_NEAR(num(row.at("Corr" + std::to_string(j + 1))), cov / std::sqrt(vi * vj), 1e-10) << what;
    }
  }

  // Every pair i < j: the draws of LS-mean i minus those of LS-mean j.
  const std::vector<Row> diffs = tableRows(r.doc, "Diffs");
  ASSERT_EQ(diffs.size(), 3u);
  const int pairs[3][2] = {{0, 1}, {0, 2}, {1, 2}};
  for (int q = 0; q < 3; q++) {
    std::vector<double> L = varietyRow(pairs[q][0]), M = varietyRow(pairs[q][1]);
    for (int c = 0; c < kColumns; c++) L[(size_t)c] -= M[(size_t)c];
    const std::vector<double> v = valuesOf(draws, L);
    const Summary s = summarize(v, ps), t = summarize(v, tails);
    const Row& row = diffs[(size_t)q];
    const std::string what = "difference " + std::to_string(q);
    EXPECT_EQ(num(row.at("N")), 4000) << what;
    near(num(row.at("Estimate")), s.mean, what + " Estimate");
    near(num(row.at("StdErr")), s.sd, what + " StdErr");
    near(num(row.at("Lower")), t.at[0], what + " Lower");
    near(num(row.at("Upper")), t.at[1], what + " Upper");
    near(num(row.at("P25")), s.at[0], what + " P25");
    near(num(row.at("P75")), s.at[2], what + " P75");
    EXPECT_EQ(row.count("Probt"), 0u) << what;
  }
}

TEST_F(PosteriorSample, EstimatesAreSummariesOfTheDraws) {
  const std::vector<std::vector<double>> draws = knownSample(4000);
  const oskstore::Run r = restoreWith(sampleRecord(draws, 4000),
                                      "estimate 'mean 1' intercept 1 Variety 1 0 0 nitro 0.25 0.25 0.25 0.25, "
                                      "'nitro 0-0.2' nitro 1 -1 0 0 / cl exp;");
  ASSERT_EQ(r.exitCode, 0) << r.log;
  const std::vector<Row> rows = tableRows(r.doc, "Estimates");
  ASSERT_EQ(rows.size(), 2u);
  std::vector<double> nitro(kColumns, 0.0);
  nitro[4] = 1;
  nitro[5] = -1;
  const std::vector<std::vector<double>> L = {varietyRow(0), nitro};
  const std::vector<double> ps = {0.25, 0.5, 0.75}, tails = {0.025, 0.975};
  for (size_t i = 0; i < 2; i++) {
    const std::vector<double> v = valuesOf(draws, L[i]);
    std::vector<double> e;
    for (double x : v) e.push_back(std::exp(x));
    const Summary s = summarize(v, ps), t = summarize(v, tails), se = summarize(e, ps), te = summarize(e, tails);
    const Row& row = rows[i];
    const std::string what = "row " + std::to_string(i);
    EXPECT_EQ(num(row.at("N")), 4000) << what;
    near(num(row.at("Estimate")), s.mean, what + " Estimate");
    near(num(row.at("StdErr")), s.sd, what + " StdErr");
    near(num(row.at("Lower")), t.at[0], what + " Lower");
    near(num(row.at("Upper")), t.at[1], what + " Upper");
    near(num(row.at("P50")), s.at[1], what + " P50");
    if (i == 0) continue;  // exp(300) has a spread the summary does not take
    near(num(row.at("ExpEstimate")), se.mean, what + " ExpEstimate");
    near(num(row.at("StdErrExp")), se.sd, what + " StdErrExp");
    near(num(row.at("LowerExp")), te.at[0], what + " LowerExp");
    near(num(row.at("Exp_P75")), se.at[2], what + " Exp_P75");
  }
}

// The store's percentiles replace the quartiles; the alpha of one statement
// does not stay for the next.
TEST_F(PosteriorSample, TheStoresPercentilesAndEachStatementsAlpha) {
  const std::vector<std::vector<double>> draws = knownSample(4000);
  const oskstore::Run r = restoreWith(sampleRecord(draws, 4000),
                                      "lsmeans Variety / cl alpha=0.2; lsmeans Variety / cl;", {0.9, 0.1});
  ASSERT_EQ(r.exitCode, 0) << r.log;
  const std::vector<Row> rows = tableRows(r.doc, "LSMeans");
  ASSERT_EQ(rows.size(), 6u);
  const std::vector<double> v = valuesOf(draws, varietyRow(2));
  const Summary s = summarize(v, {0.1, 0.9, 0.025, 0.975});
  for (size_t k : {(size_t)2, (size_t)5}) {
    EXPECT_EQ(rows[k].count("P25"), 0u);
    near(num(rows[k].at("P10")), s.at[0], "P10");
    near(num(rows[k].at("P90")), s.at[1], "P90");
  }
  near(num(rows[2].at("Lower")), s.at[0], "Lower at alpha 0.2");
  near(num(rows[5].at("Alpha")), 0.05, "Alpha");
  near(num(rows[5].at("Lower")), s.at[2], "Lower at alpha 0.05");
  near(num(rows[5].at("Upper")), s.at[3], "Upper at alpha 0.05");
}

// The limits a statement's ALPHA= sets are its own percentiles: the next
// statement, without ALPHA=, takes the 2.5 and 97.5 percentiles again, for
// the LS-means and for their differences, on the default quartiles.
TEST_F(PosteriorSample, TheNextStatementGetsTheDefaultPercentilesBack) {
  const std::vector<std::vector<double>> draws = knownSample(4000);
  const oskstore::Run r = restoreWith(sampleRecord(draws, 4000),
                                      "lsmeans Variety / diff cl alpha=0.3; lsmeans Variety / diff cl;");
  ASSERT_EQ(r.exitCode, 0) << r.log;
  const std::vector<Row> means = tableRows(r.doc, "LSMeans"), diffs = tableRows(r.doc, "Diffs");
  ASSERT_EQ(means.size(), 6u);
  ASSERT_EQ(diffs.size(), 6u);
  std::vector<double> d = varietyRow(0), m = varietyRow(1);
  for (int c = 0; c < kColumns; c++) d[(size_t)c] -= m[(size_t)c];
  const Summary mean = summarize(valuesOf(draws, varietyRow(0)), {0.15, 0.85, 0.025, 0.975, 0.25});
  const Summary diff = summarize(valuesOf(draws, d), {0.15, 0.85, 0.025, 0.975, 0.25});
  near(num(means[0].at("Lower")), mean.at[0], "first statement's Lower");
  near(num(diffs[0].at("Upper")), diff.at[1], "first statement's difference Upper");
  near(num(means[3].at("Alpha")), 0.05, "Alpha");
  near(num(means[3].at("Lower")), mean.at[2], "Lower");
  near(num(means[3].at("Upper")), mean.at[3], "Upper");
  near(num(diffs[3].at("Lower")), diff.at[2], "difference Lower");
  near(num(diffs[3].at("Upper")), diff.at[3], "difference Upper");
  near(num(diffs[3].at("P25")), diff.at[4], "difference P25");
}

// The data object a graph reads, keyed by column name.
std::vector<Row> graphData(const nlohmann::json& doc, const nlohmann::json& graph) {
  return qortest::rowsOfTable(doc["tables"][(size_t)graph["dataTables"][0].get<int>()]);
}
std::map<std::string, nlohmann::json> dynamicsOf(const nlohmann::json& graph) {
  std::map<std::string, nlohmann::json> d;
  for (const auto& v : graph["dynamics"])
    d[v["name"]] = v.contains("text") ? v["text"] : v.contains("integer") ? v["integer"] : v["number"];
  return d;
}
std::vector<nlohmann::json> graphsNamed(const nlohmann::json& doc, const std::string& name) {
  std::vector<nlohmann::json> g;
  for (const auto& x : doc["graphs"])
    if (x["name"] == name) g.push_back(x);
  return g;
}
std::string trimmed(const nlohmann::json& c) {
  std::string s = c.is_string() ? c.get<std::string>() : c.dump();
  while (!s.empty() && s.back() == ' ') s.pop_back();
  return s;
}

// The box plots hold every draw of every LS-mean and, in the order of the
// comparisons, of every difference; the distribution panels hold them a
// column each, laid out as asked.
TEST_F(PosteriorSample, BoxPlotsAndPanelsHoldTheDraws) {
  const std::vector<std::vector<double>> draws = knownSample(4000);
  const oskstore::Run r = restoreWith(sampleRecord(draws, 4000),
                                      "lsmeans Variety / diff plots=(boxplot distplot(nrows=1 ncols=2 nohist));");
  ASSERT_EQ(r.exitCode, 0) << r.log;
  const std::vector<nlohmann::json> boxes = graphsNamed(r.doc, "BoxPlot");
  ASSERT_EQ(boxes.size(), 2u);
  const char* levels[] = {"Golden Rain", "Marvellous", "Victory"};
  const int pairs[3][2] = {{0, 1}, {0, 2}, {1, 2}};
  for (int phase = 0; phase < 2; phase++) {
    const nlohmann::json& g = boxes[(size_t)phase];
    EXPECT_EQ(g["template"], "Anvo.DRU.Graphics.SampleBoxPlot");
    auto dyn = dynamicsOf(g);
    EXPECT_EQ(dyn["_XVAR"], "Group");
    EXPECT_EQ(dyn["_YVAR"], "Estimate");
    const std::vector<Row> data = graphData(r.doc, g);
    ASSERT_EQ(data.size(), 12000u);
    for (int k = 0; k < 3; k++) {
      std::vector<double> L = varietyRow(phase == 0 ? k : pairs[k][0]);
      std::string label = std::string("Variety ") + levels[k];
      if (phase == 1) {
        const std::vector<double> M = varietyRow(pairs[k][1]);
        for (int c = 0; c < kColumns; c++) L[(size_t)c] -= M[(size_t)c];
        label = std::string("Variety ") + levels[pairs[k][0]] + " - Variety " + levels[pairs[k][1]];
      }
      const std::vector<double> v = valuesOf(draws, L);
      for (size_t i : {(size_t)0, (size_t)1, (size_t)3999}) {
        const Row& row = data[(size_t)k * 4000 + i];
        EXPECT_EQ(trimmed(row.at("Group")), label) << phase << " " << k;
        EXPECT_EQ(num(row.at("Sample")), (double)i + 1) << phase << " " << k;
        near(num(row.at("Estimate")), v[i], "box value");
      }
    }
  }
  // Three distributions in panels of one row of two: two panels, of 2 and 1.
  const std::vector<nlohmann::json> panels = graphsNamed(r.doc, "DistPanel");
  ASSERT_EQ(panels.size(), 4u);  // the LS-means' two, then the differences' two
  for (int k = 0; k < 2; k++) {
    auto dyn = dynamicsOf(panels[(size_t)k]);
    EXPECT_EQ(panels[(size_t)k]["template"], "Anvo.DRU.Graphics.DistPanel");
    EXPECT_EQ(dyn["_NROWS"], 1);
    EXPECT_EQ(dyn["_NCOLS"], 2);
    EXPECT_EQ(dyn["_HEIGHT"], "360");
    EXPECT_EQ(dyn["_LEGEND"], 0);  // the kernel alone needs no legend
    EXPECT_EQ(dyn.count("_HVAR1"), 0u);
    EXPECT_EQ(dyn["_BVAR1"], k == 0 ? "Est1" : "Est3");
    EXPECT_EQ(dyn["_KVAR1"], k == 0 ? "Est1" : "Est3");
    EXPECT_EQ(dyn.count("_BVAR2"), k == 0 ? 1u : 0u);
  }
  const std::vector<Row> wide = graphData(r.doc, panels[2]);
  ASSERT_EQ(wide.size(), 4000u);
  std::vector<double> L = varietyRow(1), M = varietyRow(2);
  for (int c = 0; c < kColumns; c++) L[(size_t)c] -= M[(size_t)c];
  near(num(wide[1234].at("Est3")), valuesOf(draws, L)[1234], "panel value");
  EXPECT_EQ(dynamicsOf(panels[2])["_NAM1"], "Variety Golden Rain - Variety Marvellous");
}

// HIST, KERNEL and BOX are on by default; their NO form turns them off, and
// the positive form given beside it keeps them.
TEST_F(PosteriorSample, ThePanelsParts) {
  const std::vector<std::vector<double>> draws = knownSample(50);
  const struct {
    const char* options;
    bool hist, kernel, box;
  } cases[] = {
      {"", true, true, true},
      {"nohist nokernel nobox", false, false, false},
      {"nohist hist nokernel kernel nobox box", true, true, true},
      {"hist nokernel", true, false, true},
  };
  for (const auto& c : cases) {
    const oskstore::Run r = restoreWith(sampleRecord(draws, 50),
                                        std::string("lsmeans Variety / plots=distplot(") + c.options + ");");
    ASSERT_EQ(r.exitCode, 0) << c.options << "\n" << r.log;
    const std::vector<nlohmann::json> panels = graphsNamed(r.doc, "DistPanel");
    ASSERT_FALSE(panels.empty()) << c.options;
    auto dyn = dynamicsOf(panels[0]);
    EXPECT_EQ(dyn.count("_HVAR1"), c.hist ? 1u : 0u) << c.options;
    EXPECT_EQ(dyn.count("_KVAR1"), c.kernel ? 1u : 0u) << c.options;
    EXPECT_EQ(dyn["_BOX"], c.box ? 1 : 0) << c.options;
  }
}

// Each figure of the HTML output with the marks of its drawing: the box plot
// draws one box per group, the panel one bar per histogram bin and cell, and
// in each cell its kernel density and box.
TEST_F(PosteriorSample, TheHtmlOutputDrawsTheBoxesAndHistograms) {
  const std::vector<std::vector<double>> draws = knownSample(4000);
  restoreWith(sampleRecord(draws, 4000), "run;");  // writes s.qis
  const std::string program = *dir_ + "/h.qor", html = *dir_ + "/h.html";
  std::ofstream(program) << "libname fits '" << *dir_ << "';\nproc dru restore=fits.s noinfo; lsmeans Variety / "
                         << "plots=(boxplot distplot(nrows=1 ncols=3)); run;\n";
  const std::string cmd = std::string(QOR_BIN_DIR) + "/qor " + program + " --out " + *dir_ + " --html " + html +
                          " >/dev/null 2>&1";
  ASSERT_EQ(std::system(cmd.c_str()), 0);
  const std::string page = qortest::readFile(html);
  auto figure = [&](const std::string& name) {
    const size_t a = page.find("<figure data-name=\"" + name + "\"");
    const size_t e = a == std::string::npos ? a : page.find("</figure>", a);
    return a == std::string::npos ? std::string() : page.substr(a, e - a);
  };
  auto count = [](const std::string& s, const std::string& what) {
    size_t n = 0;
    for (size_t at = s.find(what); at != std::string::npos; at = s.find(what, at + 1)) n++;
    return n;
  };
  const std::string box = figure("BoxPlot"), panel = figure("DistPanel");
  ASSERT_NE(count(box, "<svg"), 0u);
  EXPECT_EQ(count(box, "fill=\"#c9dcf0\""), 3u);  // three boxes
  ASSERT_NE(count(panel, "<svg"), 0u);
  // Three histograms, each of Sturges' number of classes on round breaks
  // (13 for 4000 draws, give or take the rounding of the breaks).
  EXPECT_EQ(count(panel, "<g class=\"bin\">"), 3u);
  for (size_t at = panel.find("<g class=\"bin\">"); at != std::string::npos; at = panel.find("<g class=\"bin\">", at + 1)) {
    const size_t bins = count(panel.substr(at, panel.find("</g>", at) - at), "<rect");
    EXPECT_GE(bins, 7u);
    EXPECT_LE(bins, 26u);
  }
  // Kernel densities and boxes are on by default; the normal density is not.
  EXPECT_EQ(count(panel, "<g class=\"kernel\">"), 3u);
  EXPECT_EQ(count(panel, "<g class=\"box\">"), 3u);
  EXPECT_EQ(count(panel, "<g class=\"normal\">"), 0u);
}

// EXP draws the exponentiated values; ILINK on the identity link the values.
TEST_F(PosteriorSample, TheBoxPlotsTakeTheScaleOfTheStatement) {
  std::vector<std::vector<double>> draws = knownSample(50);
  for (auto& d : draws) d[0] -= 300;  // LS-means near 5, within exp's range
  for (const char* option : {"exp", "ilink"}) {
    const oskstore::Run r =
        restoreWith(sampleRecord(draws, 50), std::string("lsmeans Variety / ") + option + " plots=boxplot;");
    ASSERT_EQ(r.exitCode, 0) << r.log;
    const std::vector<nlohmann::json> boxes = graphsNamed(r.doc, "BoxPlot");
    ASSERT_EQ(boxes.size(), 1u) << option;
    const std::vector<Row> data = graphData(r.doc, boxes[0]);
    ASSERT_EQ(data.size(), 150u);
    const std::vector<double> v = valuesOf(draws, varietyRow(1));
    for (size_t i = 0; i < 50; i++) {
      const double want = option[0] == 'e' ? std::exp(v[i]) : v[i];
      near(num(data[50 + i].at("Estimate")), want, std::string(option) + " value");
    }
  }
}

TEST(SampledGraphs, ScalesAndPanelLayouts) {
  // Exponentiated values: bounded above by the largest double and below by 0.
  EXPECT_EQ(ScaleIt(710, nullptr, nullptr, OSK_SCALE_EXP), DBL_MAX);
  EXPECT_EQ(ScaleIt(-709, nullptr, nullptr, OSK_SCALE_ODDS), 0.0);
  EXPECT_DOUBLE_EQ(ScaleIt(1.5, nullptr, nullptr, OSK_SCALE_EXP), std::exp(1.5));
  EXPECT_EQ(ScaleIt(-709, nullptr, nullptr, OSK_SCALE_LINK), -709.0);
  EXPECT_TRUE(std::isnan(ScaleIt(std::nan(""), nullptr, nullptr, OSK_SCALE_EXP)));
  struct Case {
    int n, rows, columns, wantRows, wantColumns, panels;
  } cases[] = {
      {7, 0, 0, 2, 2, 2},  {9, 0, 0, 2, 3, 2}, {12, 0, 0, 2, 3, 2}, {1, 0, 0, 1, 1, 1}, {2, 0, 0, 1, 2, 1},
      {5, 1, 2, 1, 2, 3},  {4, 0, 0, 2, 2, 1}, {5, 0, 0, 2, 3, 1},  {4, 0, 2, 3, 2, 1}, {10, 5, 0, 3, 3, 2},
  };
  for (const Case& c : cases) {
    int32_t r = 0, k = 0;
    oskDistPanelLayout(c.n, c.rows, c.columns, &r, &k);
    EXPECT_EQ(r, c.wantRows) << c.n;
    EXPECT_EQ(k, c.wantColumns) << c.n;
    EXPECT_EQ((c.n + r * k - 1) / (r * k), c.panels) << c.n;
  }
}

// SLICE on a sampled model: each slice holds the sampled LS-means of its
// cells, and the mean of a difference is the difference of the means.
TEST_F(PosteriorSample, SlicesAreTheSampledCellsOfTheirSlice) {
  const std::string dir = oskstore::freshDir("sampleslice");
  ASSERT_EQ(oskstore::run(dir, "proc norva data=oats; class Variety nitro; model yield = Variety nitro "
                               "Variety*nitro; store fits.x; run;")
                .exitCode,
            0);
  oskstore::Store s = oskstore::decode(oskstore::readBytes(dir + "/x.qis"));
  ASSERT_EQ(s.status, 0u);
  std::mt19937_64 gen(7);
  std::uniform_real_distribution<double> u(-1, 1);
  std::vector<std::vector<double>> draws(500, std::vector<double>(20));
  for (auto& d : draws)
    for (int c = 0; c < 20; c++) d[(size_t)c] = 10 * c + u(gen);
  s.root->children.push_back(oskstore::node(16, "ParmSample", sampleRecord(draws, 500)));
  oskstore::writeBytes(dir + "/x.qis", qor::host::encodeItemStore(*s.root, s.tag));
  const oskstore::Run r = oskstore::run(dir, "proc dru restore=fits.x noinfo; lsmeans Variety*nitro; "
                                             "slice Variety*nitro / sliceby=Variety diff; run;");
  ASSERT_EQ(r.exitCode, 0) << r.log;
  const std::vector<Row> cells = tableRows(r.doc, "LSMeans"), slices = tableRows(r.doc, "Slices"),
                         diffs = tableRows(r.doc, "SliceDiffs");
  ASSERT_EQ(cells.size(), 12u);
  ASSERT_EQ(slices.size(), 12u);
  ASSERT_EQ(diffs.size(), 18u);
  // A slice row names its Variety in "Slice" ("Variety Golden Rain").
  auto cellOf = [&](const Row& row) {
    const std::string variety = row.at("Slice").get<std::string>().substr(8);
    for (const Row& c : cells)
      if (c.at("Variety") == variety && c.at("nitro") == row.at("nitro")) return c;
    ADD_FAILURE() << "no cell";
    return cells[0];
  };
  for (const Row& row : slices) {
    const Row c = cellOf(row);
    EXPECT_EQ(num(row.at("N")), 500);
    near(num(row.at("Estimate")), num(c.at("Estimate")), "slice Estimate");
    near(num(row.at("StdErr")), num(c.at("StdErr")), "slice StdErr");
    near(num(row.at("P50")), num(c.at("P50")), "slice P50");
  }
  // Within a slice the first pair is nitro 0 against 0.2.
  const Row& first = diffs[0];
  Row a = first, b = first;
  b["nitro"] = first.at("_nitro");
  near(num(first.at("Estimate")), num(cellOf(a).at("Estimate")) - num(cellOf(b).at("Estimate")),
       "slice difference");
  EXPECT_GT(num(first.at("StdErr")), 0);
}

// One draw has no spread: its covariance is missing, never a sum of squares
// printed as one.
TEST_F(PosteriorSample, OneDrawGivesMissingCovariances) {
  const std::vector<std::vector<double>> draws = knownSample(1);
  const oskstore::Run r = restoreWith(sampleRecord(draws, 1), "lsmeans Variety / cov corr;");
  ASSERT_EQ(r.exitCode, 0) << r.log;
  const std::vector<Row> means = tableRows(r.doc, "LSMeans");
  ASSERT_EQ(means.size(), 3u);
  for (int i = 0; i < 3; i++) {
    near(num(means[(size_t)i].at("Estimate")), valuesOf(draws, varietyRow(i))[0], "Estimate");
    for (int j = 1; j <= 3; j++) {
      EXPECT_TRUE(std::isnan(num(means[(size_t)i].at("Cov" + std::to_string(j))))) << i << "," << j;
      EXPECT_TRUE(std::isnan(num(means[(size_t)i].at("Corr" + std::to_string(j))))) << i << "," << j;
    }
  }
}

TEST_F(PosteriorSample, ASampleRecordShorterThanItsCountIsRefused) {
  const oskstore::Run r = restoreWith(sampleRecord(knownSample(10), 11), "lsmeans Variety;");
  EXPECT_NE(r.exitCode, 0);
  EXPECT_TRUE(oskstore::logHas(r.log, "damaged: ParmSample")) << r.log;
  EXPECT_TRUE(oskstore::logHas(r.log, "return code 1012")) << r.log;
  EXPECT_TRUE(tableRows(r.doc, "LSMeans").empty());
}

}  // namespace

}  // namespace osk_store_posterior_sample_test

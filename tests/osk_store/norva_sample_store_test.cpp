// A Norva fit with PRIOR and STORE keeps its posterior sample in the store:
// the restored draws are the fixed effects of the fitting step's sample data
// set, row by row; the restored LSMEANS, ESTIMATE, LSMESTIMATE and SCORE
// summarise them as the sample data set's own columns do; and the post-fit
// statements of the fitting step (SLICE, LSMESTIMATE) already summarise the
// same sample, so the restore repeats their tables.
#include <cmath>
#include <sstream>

#include "store_fixture.h"
#include "table_rows.h"

namespace osk_store_norva_sample_test {

namespace {

using qortest::TableRow;

// A CSV data set written by a step: its header and its rows as texts.
struct Csv {
  std::vector<std::string> header;
  std::vector<std::vector<std::string>> rows;
  int column(const std::string& name) const {
    for (size_t i = 0; i < header.size(); i++)
      if (header[i] == name) return (int)i;
    return -1;
  }
  std::vector<double> numbers(const std::string& name) const {
    std::vector<double> v;
    const int c = column(name);
    for (const auto& r : rows) v.push_back(c >= 0 && (size_t)c < r.size() ? std::stod(r[(size_t)c]) : std::nan(""));
    return v;
  }
};

Csv readCsv(const std::string& path) {
  Csv t;
  std::istringstream lines(qortest::readFile(path));
  std::string line;
  auto split = [](std::string s) {
    if (!s.empty() && s.back() == '\r') s.pop_back();
    std::vector<std::string> f;
    std::stringstream in(s);
    for (std::string x; std::getline(in, x, ',');) f.push_back(x);
    return f;
  };
  if (std::getline(lines, line)) t.header = split(line);
  while (std::getline(lines, line))
    if (!line.empty()) t.rows.push_back(split(line));
  return t;
}

double mean(const std::vector<double>& x) {
  double s = 0;
  for (double v : x) s += v;
  return s / (double)x.size();
}
double sd(const std::vector<double>& x) {
  const double m = mean(x);
  double s = 0;
  for (double v : x) s += (v - m) * (v - m);
  return std::sqrt(s / (double)(x.size() - 1));
}
double num(const nlohmann::json& c) { return c.is_number() ? c.get<double>() : std::nan(""); }
void close(double got, double want, const std::string& what) {
  EXPECT_LE(std::fabs(got - want), 1e-12 * std::max(1.0, std::fabs(want))) << what << ": " << got << " vs " << want;
}

std::vector<TableRow> rowsBy(const nlohmann::json& doc, const std::string& procedure, const std::string& name) {
  std::vector<TableRow> rows;
  for (const auto& t : doc["tables"])
    if (t["name"] == name && t["procedure"] == procedure) {
      const auto more = qortest::rowsOfTable(t);
      rows.insert(rows.end(), more.begin(), more.end());
    }
  return rows;
}

constexpr int kDraws = 40;
constexpr int kColumns = 20;  // intercept, 3 Variety, 4 nitro, 12 cells

const char* kFit =
    "proc norva data=oats; class Block Variety nitro; model yield = Variety nitro Variety*nitro / solution;"
    " random Block; lsmeans Variety; estimate 'gr-v' Variety 1 0 -1;"
    " slice Variety*nitro / sliceby=nitro; lsmestimate Variety 'gr-v' 1 0 -1 / cl;";

TEST(NorvaSampleStore, TheRestoredSampleIsTheFitsAndServesEveryStatement) {
  const std::string dir = oskstore::freshDir("norva_sample");
  const oskstore::Run run = oskstore::run(
      dir, std::string(kFit) +
               " prior / nsample=40 seed=11 out=fits.smp; store fits.ps; run;"
               " proc dru restore=fits.ps noinfo; show parms ndraws=40; lsmeans Variety;"
               " estimate 'gr-v' Variety 1 0 -1; slice Variety*nitro / sliceby=nitro;"
               " lsmestimate Variety 'gr-v' 1 0 -1 / cl; score data=oats out=fits.sc predicted sample; run;");
  ASSERT_EQ(run.exitCode, 0) << run.log;
  const Csv sample = readCsv(dir + "/smp.csv");
  ASSERT_EQ(sample.rows.size(), (size_t)kDraws);

  // The stored draws are the data set's fixed effects, to the bit.
  const std::vector<TableRow> draws = qortest::tableRows(run.doc, "ParameterSample");
  ASSERT_EQ(draws.size(), (size_t)kDraws);
  for (int c = 0; c < kColumns; c++) {
    const std::vector<double> beta = sample.numbers("beta" + std::to_string(c + 1));
    for (int r = 0; r < kDraws; r++)
      EXPECT_EQ(num(draws[(size_t)r].at("Parm" + std::to_string(c + 1))), beta[(size_t)r]) << "row " << r << " col " << c;
  }

  // LSMEANS and ESTIMATE of the restore: the mean and standard deviation of
  // the data set's per-sample LS-means and estimate.
  const std::vector<TableRow> lsm = rowsBy(run.doc, "DRU", "LSMeans");
  ASSERT_EQ(lsm.size(), 3u);
  for (int i = 0; i < 3; i++) {
    const std::vector<double> v = sample.numbers("lsm" + std::to_string(i + 1));
    EXPECT_EQ(num(lsm[(size_t)i].at("N")), kDraws);
    close(num(lsm[(size_t)i].at("Estimate")), mean(v), "LS-mean " + std::to_string(i));
    close(num(lsm[(size_t)i].at("StdErr")), sd(v), "LS-mean sd " + std::to_string(i));
  }
  const std::vector<TableRow> est = rowsBy(run.doc, "DRU", "Estimates");
  ASSERT_EQ(est.size(), 1u);
  close(num(est[0].at("Estimate")), mean(sample.numbers("est1")), "estimate");
  close(num(est[0].at("StdErr")), sd(sample.numbers("est1")), "estimate sd");

  // LSMESTIMATE of the LS-means' difference is the estimate's contrast: in
  // the fitting step (a post-fit statement, on the sample) and restored.
  for (const char* procedure : {"NORVA", "DRU"}) {
    const std::vector<TableRow> lsme = rowsBy(run.doc, procedure, "LSMEstimates");
    ASSERT_EQ(lsme.size(), 1u) << procedure;
    EXPECT_EQ(num(lsme[0].at("N")), kDraws) << procedure;
    close(num(lsme[0].at("Estimate")), mean(sample.numbers("est1")), std::string(procedure) + " LSMESTIMATE");
    close(num(lsme[0].at("StdErr")), sd(sample.numbers("est1")), std::string(procedure) + " LSMESTIMATE sd");
  }

  // The fitting step's SLICE ran on the same sample: the restore repeats it.
  const std::vector<TableRow> fitSlices = rowsBy(run.doc, "NORVA", "Slices");
  const std::vector<TableRow> restored = rowsBy(run.doc, "DRU", "Slices");
  ASSERT_EQ(fitSlices.size(), 12u);
  ASSERT_EQ(restored.size(), fitSlices.size());
  for (size_t r = 0; r < restored.size(); r++) {
    EXPECT_EQ(num(fitSlices[r].at("N")), kDraws) << r;
    for (const char* c : {"Estimate", "StdErr", "P25", "P50", "P75"})
      close(num(restored[r].at(c)), num(fitSlices[r].at(c)), std::string("slice ") + c);
  }

  // SCORE with SAMPLE: each prediction is the mean over the draws of x'beta;
  // oats' first row is Victory at nitro 0 (columns 1, 4, 5 and cell 3*4+1).
  const Csv scored = readCsv(dir + "/sc.csv");
  ASSERT_FALSE(scored.rows.empty());
  std::vector<double> eta(kDraws, 0.0);
  for (int c : {1, 4, 5, 17}) {
    const std::vector<double> beta = sample.numbers("beta" + std::to_string(c));
    for (int r = 0; r < kDraws; r++) eta[(size_t)r] += beta[(size_t)r];
  }
  close(scored.numbers("Predicted")[0], mean(eta), "score");
}

// Handing the sample to the post-fit service leaves it as drawn: with
// SOLUTION the fixed effects are drawn with the service or without it (no
// STORE, no post-fit statement), and the draws are the same.
TEST(NorvaSampleStore, StoringTheSampleLeavesItAsDrawn) {
  const std::string dir = oskstore::freshDir("norva_sample_same");
  const oskstore::Run run = oskstore::run(
      dir, std::string(kFit) + " prior / nsample=40 seed=11 out=fits.a; store fits.ps; run;" +
               " proc norva data=oats; class Block Variety nitro; model yield = Variety nitro Variety*nitro"
               " / solution; random Block; lsmeans Variety; estimate 'gr-v' Variety 1 0 -1;"
               " prior / nsample=40 seed=11 out=fits.b; run;");
  ASSERT_EQ(run.exitCode, 0) << run.log;
  const std::string a = qortest::readFile(dir + "/a.csv");
  ASSERT_FALSE(a.empty());
  EXPECT_EQ(a, qortest::readFile(dir + "/b.csv"));
}

// JOINT (and CHISQ alone) of ESTIMATE and LSMESTIMATE on a sampled model, in
// the fitting step and on the restored sampled store: each is said to be
// ignored, the step ends with a warning, the rows are still summarized over
// the draws and no joint test is printed.
TEST(NorvaSampleStore, JointTestsOfASampledModelAreSaidToBeIgnored) {
  const std::string dir = oskstore::freshDir("norva_sample_joint");
  const oskstore::Run run = oskstore::run(
      dir, std::string("proc norva data=oats; class Block Variety nitro; model yield = Variety nitro Variety*nitro;"
                       " random Block; lsmestimate Variety 'gr-v' 1 0 -1, 'gr-m' 1 -1 0 / joint(bounds=1 1) cl;"
                       " prior / nsample=40 seed=11 out=fits.smp; store fits.ps; run;"
                       " proc dru restore=fits.ps noinfo;"
                       " estimate 'gr-v' Variety 1 0 -1, 'gr-m' Variety 1 -1 0 / joint;"
                       " estimate 'gr-v' Variety 1 0 -1 / chisq;"
                       " lsmestimate Variety 'gr-v' 1 0 -1, 'gr-m' 1 -1 0 / upper joint;"
                       " lsmestimate Variety 'gr-v' 1 0 -1 / joint(noest); run;"));
  EXPECT_EQ(run.exitCode, 1) << run.log;
  const std::string said = "WARNING: The %s option of the %s statement is not available with a posterior sample"
                           " and is ignored.";
  struct Case { const char* option; const char* statement; int times; };
  for (const Case& c : {Case{"JOINT", "LSMESTIMATE", 3}, Case{"JOINT", "ESTIMATE", 1}, Case{"CHISQ", "ESTIMATE", 1}}) {
    std::string line = said;
    line.replace(line.find("%s"), 2, c.option);
    line.replace(line.find("%s"), 2, c.statement);
    int n = 0;
    for (size_t at = run.log.find(line); at != std::string::npos; at = run.log.find(line, at + 1)) n++;
    EXPECT_EQ(n, c.times) << line << "\n" << run.log;
  }
  EXPECT_TRUE(qortest::tableRows(run.doc, "Contrasts").empty());
  // Every statement's rows, JOINT(NOEST)'s too, as summaries of the 40 draws.
  const std::vector<TableRow> lsme = qortest::tableRows(run.doc, "LSMEstimates");
  const std::vector<TableRow> est = qortest::tableRows(run.doc, "Estimates");
  ASSERT_EQ(lsme.size(), 5u);
  ASSERT_EQ(est.size(), 3u);
  for (const auto* rows : {&lsme, &est})
    for (const TableRow& r : *rows) EXPECT_EQ(num(r.at("N")), kDraws);
}

}  // namespace

}  // namespace osk_store_norva_sample_test

// The output columns of SCORE statements on one stored fit: the statistics
// asked for in slot order, user names in place of the defaults, Predicted
// alone when nothing is asked for, StdErr alone without a prediction; and a
// stored model that lacks the covariance the statistics need.
#include <algorithm>

#include "../osk_store/store_fixture.h"
#include "core/program.h"
#include "data/dataset_handle.h"
#include "data/dataset_refs.h"
#include "scoring_fixture.h"

namespace {

using namespace scoretest;

TEST(ScoreColumns, StatisticsNamesAndDefaults) {
  const std::string dir = freshDir("cols");
  ProgramRun r = run(dir,
                     "proc norva data=toothgrowth; class supp; model len = supp dose; store work.tg; run;\n"
                     "proc dru restore=work.tg noinfo;\n"
                     "  score data=toothgrowth out=none;\n"
                     "  score data=toothgrowth out=se stderr;\n"
                     "  score data=toothgrowth out=named uclm=hi residual predicted=p lclm=lo novar;\n"
                     "  score data=toothgrowth out=again residual;\n"
                     "run;");
  const struct {
    const char* table;
    std::vector<std::string> columns;
  } cases[] = {
      {"none", {"len", "supp", "dose", "Predicted"}},
      {"se", {"len", "supp", "dose", "StdErr"}},
      {"named", {"p", "Residual", "lo", "hi"}},
      {"again", {"len", "supp", "dose", "Residual"}},
  };
  for (const auto& c : cases) EXPECT_EQ(readTable(dir + "/" + c.table + ".csv").names, c.columns) << c.table;
  // The same statistic under another name has the same values.
  const Table named = readTable(dir + "/named.csv"), again = readTable(dir + "/again.csv");
  ASSERT_EQ(named.rows.size(), 60u);
  for (size_t i = 0; i < named.rows.size(); i++) EXPECT_EQ(named.number(i, "Residual"), again.number(i, "Residual"));
  EXPECT_EQ(r.exitCode, 0) << r.log;
}

// A KTL store scores its standard errors from the error mean square and the
// generalized inverse; a copy without the generalized inverse and X'X has no
// covariance to give them.
TEST(ScoreColumns, StoredModelWithoutCovarianceIsNotScoredAndSaysSo) {
  const std::string dir = freshDir("nocov");
  ProgramRun fit = run(dir,
                       "libname fits '@DIR@';\n"
                       "proc ktl data=toothgrowth; class supp; model len = supp dose; store fits.k; run; quit;\n"
                       "proc dru restore=fits.k noinfo; score data=toothgrowth out=fits.whole stderr; run;");
  EXPECT_EQ(fit.exitCode, 0) << fit.log;
  EXPECT_FALSE(qortest::readFile(dir + "/whole.csv").empty());
  oskstore::Store s = oskstore::decode(oskstore::readBytes(dir + "/k.qis"));
  ASSERT_EQ(s.status, 0u);
  qor::host::ItemNode* objects = oskstore::find(s.root.get(), "Model/FitInfo");
  ASSERT_NE(objects, nullptr);
  auto& c = objects->children;
  c.erase(std::remove_if(c.begin(), c.end(),
                         [](const auto& n) { return n->name == "XpXI" || n->name == "XpX" || n->name == "Hermite"; }),
          c.end());
  oskstore::writeBytes(dir + "/bare.qis", qor::host::encodeItemStore(*s.root, s.tag));
  ProgramRun r = run(dir,
                     "libname fits '@DIR@';\n"
                     "proc dru restore=fits.bare noinfo; score data=toothgrowth out=fits.k stderr; run;");
  EXPECT_NE(r.log.find(messageStem(505, 71)), std::string::npos) << r.log;
  EXPECT_NE(r.log.find(messageStem(505, 378)), std::string::npos);
  EXPECT_TRUE(qortest::readFile(dir + "/k.csv").empty());
}

}  // namespace

namespace {

// DF= and ALPHA= set the t quantile of the mean limits: with 10 degrees of
// freedom the half widths are 2.228139 (95%) and 1.812461 (90%) standard
// errors (t tables).
TEST(ScoreColumns, DfAndAlphaSetTheLimits) {
  const std::string dir = scoretest::freshDir("df");
  scoretest::ProgramRun r = scoretest::run(
      dir,
      "proc norva data=toothgrowth; class supp; model len = supp dose; store work.tg; run;\n"
      "proc dru restore=work.tg noinfo;\n"
      "  score data=toothgrowth out=d95 predicted stderr lclm uclm df=10;\n"
      "  score data=toothgrowth out=d90 predicted stderr lclm uclm df=10 alpha=0.1;\n"
      "run;");
  const struct {
    const char* table;
    double t;
  } cases[] = {{"d95", 2.228139}, {"d90", 1.812461}};
  for (const auto& c : cases) {
    const scoretest::Table t = scoretest::readTable(dir + "/" + c.table + ".csv");
    ASSERT_EQ(t.rows.size(), 60u) << r.log;
    for (size_t i = 0; i < t.rows.size(); i++) {
      const double se = t.number(i, "StdErr"), p = t.number(i, "Predicted");
      EXPECT_NEAR((t.number(i, "UCLM") - p) / se, c.t, 1e-6) << c.table << " " << i;
      EXPECT_NEAR((p - t.number(i, "LCLM")) / se, c.t, 1e-6) << c.table << " " << i;
    }
  }
}

}  // namespace

namespace osk_scoring_score_columns_labels {

// The labels of the limit columns carry the confidence level of ALPHA=. The
// program runs in this test's session, which keeps the labels of the data
// sets it wrote.
TEST(ScoreColumns, LimitLabelsCarryTheLevel) {
  const std::string dir = scoretest::freshDir("labels");
  qortest::clearLog();
  const int64_t rc = qor::host::runProgram(
      qortest::session(),
      "libname o '" + dir + "'; libname d '" + qortest::sharedPath("data") + "';\n"
      "proc norva data=d.toothgrowth; class supp; model len = supp dose; store o.tg; run;\n"
      "proc dru restore=o.tg noinfo; score data=d.toothgrowth out=o.s90 lclm uclm alpha=0.1;\n"
      "  score data=d.toothgrowth out=o.s95 lclm; run;\n",
      "labels.qor");
  ASSERT_EQ(rc, 0);
  const struct {
    const char* member;
    std::map<std::string, std::string> labels;
  } cases[] = {
      {"s90",
       {{"LCLM", "Lower 90% Confidence Limit for the Mean"}, {"UCLM", "Upper 90% Confidence Limit for the Mean"}}},
      {"s95", {{"LCLM", "Lower 95% Confidence Limit for the Mean"}}},
  };
  for (const auto& c : cases) {
    qor::host::DataSetError e{};
    QorDataSet* ds = qor::host::openInputDataSet(std::string("o.") + c.member, "", &e);
    ASSERT_NE(ds, nullptr) << c.member;
    for (const auto& [column, label] : c.labels) {
      const qor::host::Column* found = nullptr;
      for (const auto& col : ds->table->columns)
        if (col.name == column) found = &col;
      ASSERT_NE(found, nullptr) << c.member << " " << column;
      EXPECT_EQ(found->label, label) << c.member;
    }
  }
}

}  // namespace osk_scoring_score_columns_labels

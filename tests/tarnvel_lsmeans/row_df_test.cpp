// Satterthwaite and Kenward-Roger df of the post-fit rows: every ESTIMATE,
// LS-means and LSMESTIMATE row and every CONTRAST and joint test has its
// own df, not that of the effect (the last) it names
// (lmerTest's and pbkrtest's rows of the unbalanced machines data), a DF=
// value stays as given, and an odds ratio has the df of its own row.
#include <gtest/gtest.h>

#include <cmath>
#include <nlohmann/json.hpp>
#include <string>

#include "fit_program.h"
#include "fixture_program.h"
#include "output/document.h"
#include "qor/distributions/chisq_f_t.h"
#include "qor_test.h"

namespace tarnvel_lsmeans_row_df_test {

namespace {

using nlohmann::json;
using qor::host::Document;
using qor::host::OutputTable;
using tarnvellsm::cell;
using tarnvellsm::text;

const json& machines() {
  static const json all =
      json::parse(qortest::readFile(qortest::sharedPath("reference/inference/kr_unbalanced.json")));
  return all["models"][0];
}

void rel(double got, double want, double tol, const std::string& what) {
  EXPECT_NEAR(got, want, tol * std::fabs(want)) << what;
}

// The reference rows over (Intercept), MachineB, MachineC are B - A, C - A
// and the average of the three machines.
const char* const kRows =
    "estimate 'B - A' machine -1 1 0 / cl;"
    "estimate 'C - A' machine -1 0 1 / cl;"
    "estimate 'average' intercept 3 machine 1 1 1 / divisor=3 cl;"
    "estimate 'given df' machine -1 1 0 / df=7;"
    "contrast 'machine' machine -1 1 0, machine -1 0 1;";

Document machinesRun(const std::string& name, const std::string& options) {
  int status = -1;
  const Document d = tarnvelfit::runProgramIn(
      name,
      "proc tarnvel data=machines_unbalanced nothreads " + options.substr(0, options.find('|')) +
          "; class Worker Machine; model score = Machine / ddfm=" + options.substr(options.find('|') + 1) +
          "; random Worker Worker*Machine;" + kRows + "run;",
      qortest::sharedPath("data"), &status);
  EXPECT_EQ(status, 0) << name;
  return d;
}

TEST(TarnvelRowDf, SatterthwaiteRowsAndContrastsHaveTheirOwnDf) {
  const Document d = machinesRun("row_df_satterthwaite", "|satterthwaite");
  const OutputTable* e = d.findTable("Estimates");
  ASSERT_NE(e, nullptr);
  ASSERT_EQ(e->rows.size(), 4u);
  const json& rows = machines()["rows"];
  for (size_t i = 0; i < 3; i++) {
    const json& want = rows[i]["satterthwaite"][0];
    const std::string at = "row " + std::to_string(i);
    rel(cell(e, i, "Estimate"), want["Estimate"].get<double>(), 1e-6, at);
    rel(cell(e, i, "StdErr"), want["Std. Error"].get<double>(), 1e-5, at + " StdErr");
    rel(cell(e, i, "DF"), rows[i]["satterthwaite_dense_df"].get<double>(), 1e-4, at + " DF");
    rel(cell(e, i, "Probt"), want["Pr(>|t|)"].get<double>(), 1e-3, at + " Probt");
    rel(cell(e, i, "Lower"), want["lower"].get<double>(), 1e-5, at + " Lower");
  }
  // DF= fixes the df of its rows.
  EXPECT_EQ(cell(e, 3, "DF"), 7);
  // The two-row contrast is the Type 3 hypothesis.
  const OutputTable* c = d.findTable("Contrasts");
  ASSERT_NE(c, nullptr);
  rel(cell(c, 0, "DenDF"), machines()["satterthwaite_dense"]["dendf"].get<double>(), 1e-4, "contrast DenDF");
  rel(cell(c, 0, "FValue"), machines()["type3_satterthwaite"][0]["F"].get<double>(), 1e-5, "contrast F");
}

// The LS-means, their differences, the FTEST, LSMESTIMATE rows and their
// joint test: each row and test its own df. The LS-means and B - C are
// lmerTest's contest1D on the same model (bobyqa, rhoend 1e-12).
TEST(TarnvelRowDf, LsmeansFamilyRowsHaveTheirOwnSatterthwaiteDf) {
  int status = -1;
  const Document d = tarnvelfit::runProgramIn(
      "row_df_lsmeans",
      "proc tarnvel data=machines_unbalanced nothreads; class Worker Machine;"
      "model score = Machine / ddfm=satterthwaite; random Worker Worker*Machine;"
      "lsmeans Machine / diff cl ftest;"
      "lsmestimate Machine 'B - A' -1 1 0, 'C - A' -1 0 1 / joint cl;"
      "run;",
      qortest::sharedPath("data"), &status);
  EXPECT_EQ(status, 0);
  const json& rows = machines()["rows"];
  const OutputTable* lsm = d.findTable("LSMeans");
  ASSERT_NE(lsm, nullptr);
  ASSERT_EQ(lsm->rows.size(), 3u);
  const double lsmDf[] = {8.42493517892, 8.42493518418, 8.41034133477};
  for (size_t i = 0; i < 3; i++) rel(cell(lsm, i, "DF"), lsmDf[i], 1e-4, "LS-mean " + std::to_string(i));
  const OutputTable* diffs = d.findTable("Diffs");
  ASSERT_NE(diffs, nullptr);
  ASSERT_EQ(diffs->rows.size(), 3u);  // A - B, A - C, B - C
  rel(cell(diffs, 0, "DF"), rows[0]["satterthwaite_dense_df"].get<double>(), 1e-4, "A - B");
  rel(cell(diffs, 1, "DF"), rows[1]["satterthwaite_dense_df"].get<double>(), 1e-4, "A - C");
  rel(cell(diffs, 2, "DF"), 9.93608718932, 1e-4, "B - C");
  const double joint = machines()["satterthwaite_dense"]["dendf"].get<double>();
  const OutputTable* ftest = d.findTable("LSMeansFtest");
  ASSERT_NE(ftest, nullptr);
  rel(cell(ftest, 0, "DenDF"), joint, 1e-4, "FTEST");
  const OutputTable* lsme = d.findTable("LSMEstimates");
  ASSERT_NE(lsme, nullptr);
  ASSERT_EQ(lsme->rows.size(), 2u);
  for (size_t i = 0; i < 2; i++)
    rel(cell(lsme, i, "DF"), rows[i]["satterthwaite_dense_df"].get<double>(), 1e-4, "LSMESTIMATE " + std::to_string(i));
  const OutputTable* lsmf = d.findTable("LSMFTest");
  ASSERT_NE(lsmf, nullptr);
  rel(cell(lsmf, 0, "DenDF"), joint, 1e-4, "JOINT");

  // Under Kenward-Roger the differences and the FTEST are pbkrtest's.
  const Document kr = tarnvelfit::runProgramIn(
      "row_df_lsmeans_kr",
      "proc tarnvel data=machines_unbalanced nothreads exphessian; class Worker Machine;"
      "model score = Machine / ddfm=kr; random Worker Worker*Machine;"
      "lsmeans Machine / diff ftest; run;",
      qortest::sharedPath("data"), &status);
  EXPECT_EQ(status, 0);
  const OutputTable* krDiffs = kr.findTable("Diffs");
  const OutputTable* krFtest = kr.findTable("LSMeansFtest");
  ASSERT_TRUE(krDiffs && krFtest);
  for (size_t i = 0; i < 2; i++) {
    const json& want = rows[i]["kenward_roger"][0];
    rel(cell(krDiffs, i, "DF"), want["df"].get<double>(), 1e-5, "KR difference " + std::to_string(i));
    rel(cell(krDiffs, i, "StdErr"), want["Std. Error"].get<double>(), 1e-5, "KR error " + std::to_string(i));
  }
  rel(cell(krFtest, 0, "DenDF"), machines()["krmodcomp"]["ddf"].get<double>(), 1e-5, "KR FTEST DenDF");
  rel(cell(krFtest, 0, "FValue"), machines()["krmodcomp"]["Fstat"].get<double>(), 1e-5, "KR FTEST F");
}

// ADJDFE=ROW adjusts every row with its own df (Bonferroni: twice the row's
// own p-value, limits from the t quantile at 1 - alpha/4 with the row's df);
// without it the family takes the effect's df.
TEST(TarnvelRowDf, AdjdfeRowAdjustsEachRowWithItsOwnDf) {
  int status = -1;
  const Document d = tarnvelfit::runProgramIn(
      "row_df_adjdfe",
      "proc tarnvel data=machines_unbalanced nothreads; class Worker Machine;"
      "model score = Machine / ddfm=satterthwaite; random Worker Worker*Machine;"
      "estimate 'B - A' machine -1 1 0, 'C - A' machine -1 0 1 / adjust=bon cl adjdfe=row;"
      "estimate 'B - A' machine -1 1 0, 'C - A' machine -1 0 1 / adjust=bon cl;"
      "lsmestimate machine 'B - A' -1 1 0, 'C - A' -1 0 1 / adjust=bon cl adjdfe=row;"
      "run;",
      qortest::sharedPath("data"), &status);
  EXPECT_EQ(status, 0);
  const OutputTable* byRow[] = {d.findTable("Estimates", 0), d.findTable("LSMEstimates")};
  const OutputTable* common = d.findTable("Estimates", 1);
  ASSERT_TRUE(byRow[0] && byRow[1] && common);
  for (const OutputTable* t : byRow) {
    ASSERT_EQ(t->rows.size(), 2u);
    for (size_t i = 0; i < 2; i++) {
      const std::string at = t->name + " row " + std::to_string(i);
      rel(cell(t, i, "Adjp"), 2 * cell(t, i, "Probt"), 1e-9, at + " Adjp");
      double q = 0;
      ASSERT_EQ(zqt(&q, 1 - 0.05 / 4, cell(t, i, "DF")), 0);
      rel(cell(t, i, "AdjLower"), cell(t, i, "Estimate") - q * cell(t, i, "StdErr"), 1e-9, at + " AdjLower");
    }
  }
  EXPECT_GT(std::fabs(cell(common, 0, "Adjp") - 2 * cell(common, 0, "Probt")), 1e-6);
}

// A slice is the joint test of its rows, with their own df: the first
// variety's slice is the CONTRAST of the same three nitro differences, the
// others have df of their own, none the interaction's.
TEST(TarnvelRowDf, SlicesHaveTheDfOfTheirOwnRows) {
  int status = -1;
  const Document d = tarnvelfit::runProgramIn(
      "row_df_slices",
      "proc tarnvel data=oats_unbalanced nothreads; class Block Variety nitro;"
      "model yield = Variety nitro Variety*nitro / ddfm=satterthwaite; random Block Block*Variety;"
      "lsmeans Variety*nitro / slice=Variety;"
      "contrast 'first variety' nitro 1 -1 0 0 Variety*nitro 1 -1 0 0, nitro 1 0 -1 0 Variety*nitro 1 0 -1 0,"
      " nitro 1 0 0 -1 Variety*nitro 1 0 0 -1; run;",
      qortest::sharedPath("data"), &status);
  EXPECT_EQ(status, 0);
  const OutputTable* slices = d.findTable("Slices");
  const OutputTable* c = d.findTable("Contrasts");
  const OutputTable* t = d.findTable("Tests3");
  ASSERT_TRUE(slices && c && t);
  ASSERT_EQ(slices->rows.size(), 3u);
  rel(cell(slices, 0, "DenDF"), cell(c, 0, "DenDF"), 1e-8, "first slice");
  rel(cell(slices, 0, "FValue"), cell(c, 0, "FValue"), 1e-8, "first slice F");
  for (size_t i = 0; i < 3; i++) EXPECT_GT(std::fabs(cell(slices, i, "DenDF") - cell(t, 2, "DenDF")), 0.01) << i;
  EXPECT_GT(std::fabs(cell(slices, 1, "DenDF") - cell(slices, 2, "DenDF")), 0.1);
}

TEST(TarnvelRowDf, KenwardRogerRowsAndContrastsEqualPbkrtest) {
  const Document d = machinesRun("row_df_kr", "exphessian|kr");
  const OutputTable* c = d.findTable("Contrasts");
  ASSERT_NE(c, nullptr);
  const json& kr = machines()["krmodcomp"];
  rel(cell(c, 0, "DenDF"), kr["ddf"].get<double>(), 1e-5, "contrast DenDF");
  rel(cell(c, 0, "FValue"), kr["Fstat"].get<double>(), 1e-5, "contrast F");
  rel(cell(c, 0, "ProbF"), kr["p"].get<double>(), 1e-4, "contrast p");
  const OutputTable* e = d.findTable("Estimates");
  ASSERT_NE(e, nullptr);
  const json& rows = machines()["rows"];
  for (size_t i = 0; i < 3; i++) {
    const std::string at = "row " + std::to_string(i);
    const json& want = rows[i]["kenward_roger"][0];
    rel(cell(e, i, "DF"), want["df"].get<double>(), 1e-5, at + " DF");
    rel(cell(e, i, "StdErr"), want["Std. Error"].get<double>(), 1e-5, at + " StdErr");
    rel(cell(e, i, "Probt"), want["Pr(>|t|)"].get<double>(), 1e-4, at + " Probt");
  }
}

// cbpp with a herd-level factor of three levels (herds 1-5, 6-10, 11-15):
// its odds ratios against the last level are the unit rows of the
// parameter estimates, whose per-row df the dense computation of the
// inference tests checks; the two-df test of the factor has another df.
TEST(TarnvelRowDf, OddsRatiosHaveTheDfOfTheirOwnRows) {
  const auto rows = qortest::readCsvRows(qortest::sharedPath("data/cbpp.csv"));
  std::string csv = "herd,incidence,size,period,hg\n";
  for (size_t i = 1; i < rows.size(); i++) {
    if (rows[i].size() != 4) continue;
    const int herd = std::stoi(rows[i][0]);
    csv += rows[i][0] + "," + rows[i][1] + "," + rows[i][2] + "," + rows[i][3] + "," +
           (herd <= 5 ? "a" : herd <= 10 ? "b" : "c") + "\n";
  }
  const tarnvellsm::Run run = tarnvellsm::runOnData(
      "row_df_odds",
      "proc tarnvel data=cbpph nothreads; class herd period hg;"
      "model incidence/size = period hg / dist=binomial ddfm=satterthwaite oddsratio(label) solution;"
      "random intercept / subject=herd; run;",
      "cbpph", csv);
  const OutputTable* o = run.doc.findTable("OddsRatios");
  const OutputTable* pe = run.doc.findTable("ParameterEstimates");
  const OutputTable* t = run.doc.findTable("Tests3");
  ASSERT_NE(o, nullptr);
  ASSERT_NE(pe, nullptr);
  ASSERT_NE(t, nullptr);
  ASSERT_EQ(o->rows.size(), 5u);
  ASSERT_EQ(pe->rows.size(), 8u);
  ASSERT_EQ(text(o, 3, "Label"), "hg a versus c");
  for (size_t k = 0; k < 2; k++) {
    const std::string at = "hg row " + std::to_string(k);
    rel(cell(o, 3 + k, "Estimate"), std::exp(cell(pe, 5 + k, "Estimate")), 1e-10, at);
    rel(cell(o, 3 + k, "DF"), cell(pe, 5 + k, "DF"), 1e-10, at + " DF");
    EXPECT_GT(std::fabs(cell(o, 3 + k, "DF") - cell(t, 1, "DenDF")), 1e-3) << at;
  }
}

// A fit without random effects under DDFM=KR or SATTERTHWAITE: the post-fit
// rows and tests take the residual df of the fit's own Type 3 tests
// (54 rows less the 6 columns of wool*tension: 48), in the fitting step and
// on the restored store, in TARNVEL (no covariance parameter at all under
// the Poisson) and in NORVA.
TEST(TarnvelRowDf, FitWithoutRandomEffectsGivesEveryRowTheResidualDf) {
  const char* const statements =
      "lsmeans tension / diff; slice wool*tension / sliceby=wool;"
      "estimate 'L-M' tension 0 1 -1; lsmestimate tension 'L-M' 0 1 -1 / joint;";
  struct Case { const char* proc; const char* dist; const char* ddfm; };
  for (const Case& c : {Case{"tarnvel", "/ dist=poisson", "kr"}, Case{"tarnvel", "/ dist=poisson", "satterthwaite"},
                        Case{"tarnvel", "/", "kr"}, Case{"norva", "/", "kr"},
                        Case{"norva", "/", "satterthwaite"}}) {
    const std::string at = std::string(c.proc) + " " + c.dist + " ddfm=" + c.ddfm;
    int status = -1;
    const Document d = tarnvelfit::runProgramIn(
        std::string("row_df_residual_") + c.proc + "_" + c.ddfm + (c.dist[2] ? "_poisson" : ""),
        std::string("proc ") + c.proc + " data=warpbreaks; class wool tension;"
            "model breaks = wool tension wool*tension " + c.dist + " ddfm=" + c.ddfm + ";" + statements +
            "store work.residualdf; run; proc dru restore=work.residualdf;" + statements + "run;",
        qortest::sharedPath("data"), &status);
    EXPECT_EQ(status, 0) << at;
    const OutputTable* t3 = d.findTable("Tests3");
    ASSERT_NE(t3, nullptr) << at;
    for (size_t i = 0; i < t3->rows.size(); i++) EXPECT_EQ(cell(t3, i, "DenDF"), 48) << at;
    // Each table once in the fitting step and once after the restore; the
    // joint test of LSMESTIMATE is "LSMFTest" in TARNVEL, "Contrasts" in
    // the service's own step.
    auto every = [&](std::initializer_list<const char*> names, const char* column) {
      int tables = 0;
      for (const char* name : names)
        for (int k = 0; const OutputTable* t = d.findTable(name, k); k++, tables++)
          for (size_t i = 0; i < t->rows.size(); i++) EXPECT_EQ(cell(t, i, column), 48) << at << " " << name << " " << i;
      return tables;
    };
    for (const char* name : {"LSMeans", "Diffs", "Estimates", "LSMEstimates"}) EXPECT_EQ(every({name}, "DF"), 2) << at << name;
    // SLICE: a table of each wool in each step.
    EXPECT_EQ(every({"Slices"}, "DF"), 4) << at;
    EXPECT_EQ(every({"SliceTests"}, "DenDF"), 4) << at;
    EXPECT_EQ(every({"LSMFTest", "Contrasts"}, "DenDF"), 2) << at;
  }
}

}  // namespace

}  // namespace tarnvel_lsmeans_row_df_test

// Deletion diagnostics of models with independent errors, through whole
// steps (the fit is the fixture's least squares): single observations,
// effect levels and tuples against the references of an independent package.
#include <cmath>
#include <string>

#include <gtest/gtest.h>

#include "influence_fixture.h"
#include "qor_test.h"

using namespace infltest;
using qor::host::currentDocument;

namespace {

const char* kTooth = "class supp dose; model len = supp dose supp*dose / influence;";

void ExpectColumn(const std::vector<double>& got, const std::vector<double>& want, double tol, const char* what) {
  ASSERT_EQ(got.size(), want.size()) << what;
  for (size_t i = 0; i < got.size(); i++)
    EXPECT_TRUE(closeRel(got[i], want[i], tol)) << what << " row " << i + 1 << ": " << got[i] << " vs " << want[i];
}

}  // namespace

TEST(IndependentErrors, SingleObservationsMatchTheReference) {
  StepResult r = runLeastSquares("toothgrowth.csv", kTooth);
  ASSERT_EQ(r.rc, 0);
  const auto* t = currentDocument().findTable("Influence");
  ASSERT_NE(t, nullptr);
  auto ref = referenceColumns("toothgrowth_influence.csv");
  ASSERT_EQ(t->rows.size(), 60u);
  const std::pair<const char*, const char*> map[] = {
      {"Predicted", "Pred"},   {"Residual", "Resid"}, {"Leverage", "Leverage"}, {"PRESSres", "PRESSres"},
      {"Student", "Student"},  {"RStudent", "RStudent"}, {"CookD", "CookD"},   {"DFFITS", "DFFITS"},
      {"CovRatio", "CovRatio"}, {"RMSE", "RMSE"},     {"Observed", "len"}};
  for (const auto& m : map) ExpectColumn(column(t, m.first), ref[m.second], 1e-9, m.first);
  std::vector<double> index = column(t, "Index");
  for (size_t i = 0; i < index.size(); i++) EXPECT_EQ(index[i], (double)i + 1);
  // The covb of the fit comes back as it went in.
  EXPECT_EQ(r.covbBefore, r.covbAfter);
  EXPECT_EQ(r.covbScaledBefore, r.covbScaledAfter);
  EXPECT_EQ(r.beta, r.betaAfter);
}

TEST(IndependentErrors, BlockDeletionMatchesTheRefits) {
  StepResult r = runLeastSquares(
      "oats.csv", "class Block Variety nitro; model yield = Variety nitro Variety*nitro / influence(effect=Block);");
  ASSERT_EQ(r.rc, 0);
  const auto* t = currentDocument().findTable("Influence");
  ASSERT_NE(t, nullptr);
  auto ref = referenceColumns("oats_block_deletion.csv");
  auto blocks = referenceText("oats_block_deletion.csv")["Block"];
  ASSERT_EQ(t->rows.size(), blocks.size());
  // The class-value column carries the variable's name as its label.
  std::string blockColumn;
  for (const auto& col : t->columns)
    if (col.label == "Block") blockColumn = col.name;
  EXPECT_EQ(textColumn(t, blockColumn), blocks);
  EXPECT_EQ(textColumn(t, "Effect"), std::vector<std::string>(blocks.size(), "Block"));
  ExpectColumn(column(t, "Nobs"), ref["nobs_deleted"], 0, "Nobs");
  for (const char* c : {"CookD", "PRESS", "MDFFITS", "CovRatio", "CovTrace", "RMSE"})
    ExpectColumn(column(t, c), ref[c], 1e-9, c);
}

TEST(IndependentErrors, PairsOfLargestLikelihoodDistanceUnderML) {
  StepResult r = runLeastSquares("toothgrowth.csv",
                                 "class supp dose; model len = supp dose supp*dose / influence(size=2 keep=5);", "method=ml");
  ASSERT_EQ(r.rc, 0);
  const auto* t = currentDocument().findTable("Influence");
  ASSERT_NE(t, nullptr);
  auto ref = referenceColumns("toothgrowth_pairs_ml_top5.csv");
  ASSERT_EQ(t->rows.size(), 5u);
  ExpectColumn(column(t, "Obs_1"), ref["i"], 0, "Obs_1");
  ExpectColumn(column(t, "Obs_2"), ref["j"], 0, "Obs_2");
  for (const char* c : {"LD", "PRESS", "CookD", "RMSE"}) ExpectColumn(column(t, c), ref[c], 1e-9, c);
  const auto tuples = textColumn(t, "Tuple");
  ASSERT_FALSE(tuples.empty());
  EXPECT_EQ(tuples[0], "23, 26");
  // 1770 pairs: more than 50 tuples is no note (that starts above 5000).
  EXPECT_EQ(qortest::findMessage(337, 930), nullptr);
}

// A level with one observation has leverage 1; a zero weight leaves the
// residual and RMSE only; a missing response keeps its leverage and RMSE.
TEST(IndependentErrors, ReducedRowsOfSingleObservations) {
  const std::string data = writeCsv("reduced.csv",
                                    "y,x,g,w\n1.0,1,a,1\n2.5,2,a,2\n2.9,3,a,1\n4.2,4,a,1\n5.1,5,a,0\n6.3,6,a,1\n"
                                    "3.0,2,b,1\n,3,a,1\n");
  StepResult r = runLeastSquares(data, "class g; model y = x g / influence; weight w;");
  ASSERT_EQ(r.rc, 0);
  const auto* t = currentDocument().findTable("Influence");
  ASSERT_NE(t, nullptr);
  ASSERT_EQ(t->rows.size(), 8u);
  auto lev = column(t, "Leverage"), res = column(t, "Residual"), press = column(t, "PRESSres"),
       cook = column(t, "CookD"), stud = column(t, "Student"), rmse = column(t, "RMSE"), obs = column(t, "Observed");
  // Row 7, the only observation of level b: leverage 1 and nothing after the residual.
  EXPECT_NEAR(lev[6], 1.0, 1e-12);
  EXPECT_FALSE(std::isnan(res[6]));
  EXPECT_TRUE(std::isnan(press[6]) && std::isnan(cook[6]) && std::isnan(stud[6]) && std::isnan(rmse[6]));
  // Row 5, weight 0: the residual and the full-data RMSE.
  EXPECT_EQ(obs[4], 5.1);
  EXPECT_FALSE(std::isnan(res[4]));
  EXPECT_DOUBLE_EQ(rmse[4], std::sqrt(r.s2));
  EXPECT_TRUE(std::isnan(lev[4]) && std::isnan(cook[4]) && std::isnan(press[4]));
  // Row 8, missing response: its leverage and the full-data RMSE.
  EXPECT_TRUE(std::isnan(obs[7]) && std::isnan(res[7]) && std::isnan(cook[7]));
  EXPECT_FALSE(std::isnan(lev[7]));
  EXPECT_DOUBLE_EQ(rmse[7], std::sqrt(r.s2));
  // The weighted rows have their statistics; leverages of the used rows sum to the rank.
  double sum = 0;
  for (int i : {0, 1, 2, 3, 5, 6}) sum += lev[(size_t)i];
  EXPECT_NEAR(sum, r.rank, 1e-10);
  for (int i : {0, 1, 2, 3, 5}) EXPECT_FALSE(std::isnan(cook[(size_t)i])) << i;
}

// Refusals and notes of the checks, each from a small program.
TEST(IndependentErrors, RefusalsAndNotes) {
  struct Case {
    const char* options;
    const char* statements;
    int message;
    bool table;
  } cases[] = {
      {"", "class supp dose; model len = supp dose / influence(size=60);", 943, false},
      {"", "class supp dose; model len = supp dose supp*dose / influence(size=55);", 944, false},
      {"", "class supp dose; model len = supp dose / influence(size=3 select=1 2);", 946, false},
      {"", "class supp dose; model len = supp dose / influence(size=3 keep=2 select=1 to 33);", 930, true},
      {"", "class supp dose; model len = supp / influence(effect=dose supp);", 940, true},
      {"", "class supp dose; model len = supp / influence(effect=dose size=2);", 945, false},
      {"", "class supp dose; model len = supp / ddfm=kr influence; random dose;", 938, false},
      {"method=mivque0", "class supp dose; model len = supp / influence(iter=3); random dose;", 937, false},
      {"", "class supp dose; model len = supp / influence(select=61 70);", 951, false},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.statements);
    StepResult r = runLeastSquares("toothgrowth.csv", k.statements, k.options);
    EXPECT_NE(qortest::findMessage(337, k.message), nullptr);
    EXPECT_EQ(currentDocument().findTable("Influence") != nullptr, k.table);
  }
  // Note 930 carries k and the number of tuples, here of the 33 selected records.
  runLeastSquares("toothgrowth.csv", "class supp dose; model len = supp dose / influence(size=3 keep=2 select=1 to 33);");
  const auto* note = qortest::findMessage(337, 930);
  ASSERT_NE(note, nullptr);
  ASSERT_GE(note->args.size(), 2u);
  EXPECT_EQ(note->args[0], "3");
  EXPECT_EQ(note->args[1], "5456");
  EXPECT_EQ(currentDocument().findTable("Influence")->rows.size(), 2u);
}

// What the analysis returns: 100 when the set engine finds no set (a SELECT=
// level the effect does not have), else 0, refusals included. A refusal is
// an ERROR: the step goes on and ends with 1012.
TEST(IndependentErrors, StatusOfTheAnalysis) {
  struct Case {
    const char* statements;
    int status;
    int message;
  } cases[] = {
      {"class supp dose; model len = supp / influence(effect=dose select=4);", 100, 952},
      {"class supp dose; model len = supp / influence(effect=dose select=2);", 0, 0},
      {"class supp dose; model len = supp / influence(size=60);", 0, 943},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.statements);
    StepResult r = runLeastSquares("toothgrowth.csv", k.statements);
    EXPECT_EQ(r.rc, k.message ? 1012 : 0);
    EXPECT_EQ(r.inf, k.status);
    if (k.message) {
      EXPECT_NE(qortest::findMessage(337, k.message), nullptr);
    }
    EXPECT_EQ(currentDocument().findTable("Influence") != nullptr, k.status == 0 && k.message == 0);
  }
}

// With the procedure's own fit: the single-observation table against the
// reference, and every other table the same with and without INFLUENCE.
TEST(IndependentErrors, ThroughTheProcedure) {
  const int64_t rc = runProcedure("toothgrowth.csv", kTooth);
  const bool fitted = currentDocument().findTable("FitStatistics") || currentDocument().findTable("CovParms");
  if (rc == 1012 || !fitted) GTEST_SKIP() << "the least-squares fit is not open";
  ASSERT_EQ(rc, 0);
  const auto withInfluence = currentDocument().tables;
  const auto* t = currentDocument().findTable("Influence");
  ASSERT_NE(t, nullptr);
  auto ref = referenceColumns("toothgrowth_influence.csv");
  for (const auto& m : {std::make_pair("Leverage", "Leverage"), std::make_pair("PRESSres", "PRESSres"),
                        std::make_pair("Student", "Student"), std::make_pair("RStudent", "RStudent"),
                        std::make_pair("CookD", "CookD"), std::make_pair("DFFITS", "DFFITS"),
                        std::make_pair("CovRatio", "CovRatio"), std::make_pair("RMSE", "RMSE")})
    ExpectColumn(column(t, m.first), ref[m.second], 1e-9, m.first);
  ASSERT_EQ(runProcedure("toothgrowth.csv", "class supp dose; model len = supp dose supp*dose;"), 0);
  std::vector<const qor::host::OutputTable*> others;
  for (const auto& x : withInfluence)
    if (x.name != "Influence") others.push_back(&x);
  ASSERT_EQ(others.size(), currentDocument().tables.size());
  for (size_t i = 0; i < others.size(); i++) EXPECT_TRUE(*others[i] == currentDocument().tables[i]) << others[i]->name;
}

// SELECT= positions count every record read; with EFFECT= they are level numbers.
TEST(IndependentErrors, SelectedRecordsAndLevels) {
  const std::string data = writeCsv("select.csv", "y,x,g\n1.0,1,a\n,2,a\n2.9,3,b\n4.2,4,b\n5.3,5,c\n6.1,6,c\n7.4,7,a\n");
  StepResult r = runLeastSquares(data, "class g; model y = x / influence(select=2 3 5);");
  ASSERT_EQ(r.rc, 0);
  const auto* t = currentDocument().findTable("Influence");
  ASSERT_NE(t, nullptr);
  EXPECT_EQ(column(t, "Index"), (std::vector<double>{2, 3, 5}));
  const auto cook = column(t, "CookD");
  EXPECT_TRUE(std::isnan(cook[0]));  // no response
  EXPECT_FALSE(std::isnan(cook[1]));

  r = runLeastSquares(data, "class g; model y = x / influence(effect=g select=2);");
  ASSERT_EQ(r.rc, 0);
  t = currentDocument().findTable("Influence");
  ASSERT_NE(t, nullptr);
  EXPECT_EQ(column(t, "Level"), (std::vector<double>{2}));
  EXPECT_EQ(column(t, "Nobs"), (std::vector<double>{2}));
}

// A level goes on with its usable records; levels that only records without
// a response or a valid weight have are not levels of the group: no row.
TEST(IndependentErrors, LevelsKeepTheirUsableRecords) {
  const std::string data = writeCsv(
      "levels.csv",
      "y,x,b,w\n1.0,1,p,1\n2.2,2,p,1\n2.9,3,q,1\n4.4,4,q,0\n,5,r,1\n,6,r,1\n7.1,7,s,0\n8.3,8,s,0\n9.2,9,p,1\n"
      "10.4,10,q,1\n");
  StepResult r = runLeastSquares(data, "class b; model y = x / influence(effect=b); weight w;");
  ASSERT_EQ(r.rc, 0);
  const auto* t = currentDocument().findTable("Influence");
  ASSERT_NE(t, nullptr);
  EXPECT_EQ(column(t, "Nobs"), (std::vector<double>{3, 2}));
  const auto press = column(t, "PRESS");
  ASSERT_EQ(press.size(), 2u);
  EXPECT_FALSE(std::isnan(press[0]) || std::isnan(press[1]));
  EXPECT_EQ(textColumn(t, "Notes"), (std::vector<std::string>{"", ""}));
  const auto* notes = t->dynamic("printNotes");
  ASSERT_NE(notes, nullptr);
}

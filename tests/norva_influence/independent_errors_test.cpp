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

// Effect sizes of the source tables (EFFECTSIZE): PlantGrowth's Type I row
// and the OverallEffectSize tables through the qor program against R's
// noncentral F, and the infinite, missing and boundary cases of a row
// computed directly.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <memory>
#include <string>

#include "ktl_program.h"
#include "qor/parsed_statement.h"
#include "qor/status.h"
#include "state/ktl_context.h"
#include "tables/ktl_output.h"

namespace {

using ktltest::near;
using ktltest::text;
using ktltest::value;
using qor::host::OutputTable;

const char* const kColumns[] = {"NC_MVUE", "NC_minMSE", "LCLNC", "UCLNC", "Eta2", "Omega2",
                                "LCLTotal", "UCLTotal", "pEta2", "pOmega2", "LCLPartial", "UCLPartial"};

// The noncentrality limits come from a root search: 1e-6 relative.
double tolerance(const std::string& column) { return column == "LCLNC" || column == "UCLNC" ? 1e-6 : 1e-9; }

TEST(KtlEffectSizes, PlantGrowthEqualsTheNoncentralFReference) {
  const auto& ref = ktltest::fits()["plantgrowth"]["effectsizes"];
  ktltest::ProgramRun run = ktltest::runProgram(
      "es_pg", "proc ktl data=plantgrowth; class group; model weight = group / ss1 effectsize; run;");
  EXPECT_EQ(run.exitStatus, 0) << run.log;
  const OutputTable* t = run.doc.findTable("ModelANOVA");
  ASSERT_NE(t, nullptr) << run.log;
  ASSERT_EQ(t->rows.size(), 1u);
  for (const char* c : kColumns)
    EXPECT_TRUE(near(value(t, 0, c), ref["type1"][0][c].get<double>(), tolerance(c))) << c << " " << value(t, 0, c);
  // The overall ANOVA has no effect-size columns; the model's are in the two
  // OverallEffectSize tables, the partial measures in the total-scale columns.
  EXPECT_LT(run.doc.findTable("OverallANOVA")->columnIndex("NC_MVUE"), 0);
  const char* bound[][2] = {{"NC_MVUE", "NC_MVUE"}, {"NC_minMSE", "NC_minMSE"}, {"LCLNC", "LCLNC"},
                            {"UCLNC", "UCLNC"},     {"Eta2", "pEta2"},          {"Omega2", "pOmega2"},
                            {"LCLTotal", "LCLPartial"}, {"UCLTotal", "UCLPartial"}};
  const char* texts[2][3] = {{"6.97424", "6.4163", "(0.300091,25.9593)"}, {"0.26", "0.20", "(0.01  ,0.46  )"}};
  for (int nth = 0; nth < 2; nth++) {
    SCOPED_TRACE(nth);
    const OutputTable* o = run.doc.findTable("OverallEffectSize", nth);
    ASSERT_NE(o, nullptr);
    ASSERT_EQ(o->rows.size(), 3u);
    for (size_t r = 0; r < 3; r++) {
      EXPECT_EQ(text(o, r, "cValue1"), texts[nth][r]);
      for (const auto& b : bound)
        EXPECT_TRUE(near(value(o, r, b[0]), ref["model"][b[1]].get<double>(), tolerance(b[0]))) << b[0];
    }
    EXPECT_EQ(text(o, 2, "Label1"), ktltest::catalogText(172, 428).replace(ktltest::catalogText(172, 428).find("%g%%"), 4, "95%"));
  }
  EXPECT_EQ(text(run.doc.findTable("OverallEffectSize", 0), 0, "Label1"), ktltest::catalogText(172, 426));
  EXPECT_EQ(text(run.doc.findTable("OverallEffectSize", 1), 0, "Label1"), ktltest::catalogText(172, 429));
}

// Without the intercept the CLASS columns hold it: the overall test and its
// effect sizes are those of the model against the mean, as with the
// intercept, and the total is corrected for the mean.
TEST(KtlEffectSizes, NoInterceptModelIsTestedAgainstTheMean) {
  const auto& ref = ktltest::fits()["plantgrowth"]["effectsizes"]["model"];
  ktltest::ProgramRun run = ktltest::runProgram(
      "es_noint", "proc ktl data=plantgrowth; class group; model weight = group / noint ss1 effectsize; run;");
  EXPECT_EQ(run.exitStatus, 0) << run.log;
  const char* bound[][2] = {{"NC_MVUE", "NC_MVUE"}, {"LCLNC", "LCLNC"}, {"UCLNC", "UCLNC"},
                            {"Eta2", "pEta2"},      {"Omega2", "pOmega2"}, {"UCLTotal", "UCLPartial"}};
  for (int nth = 0; nth < 2; nth++) {
    const OutputTable* o = run.doc.findTable("OverallEffectSize", nth);
    ASSERT_NE(o, nullptr) << run.log;
    for (const auto& b : bound)
      EXPECT_TRUE(near(value(o, 0, b[0]), ref[b[1]].get<double>(), tolerance(b[0]))) << b[0] << " " << value(o, 0, b[0]);
  }
}

// A row against its error row, computed directly.
struct Row {
  double df, ss, F, total, n;
  double errorDf, errorSS;
};

KtlAnovaRow effectSizes(const Row& r) {
  static ParsedStatement model;
  std::memset(&model, 0, sizeof model);
  model.flags[3] = 0x80;  // EFFECTSIZE
  static std::unique_ptr<KtlContext> ctx;
  if (!ctx) ctx.reset(new KtlContext());
  std::memset(ctx.get(), 0, sizeof(KtlContext));
  ctx->model = &model;
  KtlAnovaRow row, error;
  std::memset(&row, 0, sizeof row);
  std::memset(&error, 0, sizeof error);
  row.df = r.df, row.ss = r.ss, row.fValue = r.F, row.totalSS = r.total, row.n = r.n, row.alpha = 0.05;
  row.totalCorrected = 1;
  error.df = r.errorDf, error.ss = r.errorSS;
  ktlfef(ctx.get(), &row, &error);
  return row;
}

char letter(double x) { return qorMissingLetter(x); }

TEST(KtlEffectSizes, InfiniteMissingAndBoundaryCases) {
  const double inf = qorPlusInfinity(), missing = qorMissing();
  // An exact fit: F = .I; the limits are infinite, the partial ones 1.
  KtlAnovaRow a = effectSizes({2, 5, inf, 5, 30, 27, 0});
  EXPECT_EQ(letter(a.lclNc), 'I');
  EXPECT_EQ(letter(a.uclNc), 'I');
  EXPECT_EQ(a.lclPartial, 1);
  EXPECT_EQ(a.uclPartial, 1);
  EXPECT_EQ(a.pOmega2, 1);
  EXPECT_EQ(letter(a.ncMvue), 'I');
  EXPECT_EQ(letter(a.ncMinMse), 'I');
  EXPECT_EQ(letter(a.ncScaled), 'I');
  EXPECT_EQ(a.pEta2, 1);
  EXPECT_EQ(a.eta2, 1);
  // The total is all the model's: (T - SS) = 0 leaves no error on the total scale.
  EXPECT_EQ(a.lclTotal, 1);
  EXPECT_EQ(a.uclTotal, 1);

  // A missing F (no error degrees of freedom) leaves every measure missing.
  KtlAnovaRow b = effectSizes({2, 5, missing, 5, 3, 0, 0});
  for (double v : {b.ncScaled, b.ncMvue, b.ncMinMse, b.lclNc, b.uclNc, b.eta2, b.omega2, b.pEta2, b.pOmega2,
                   b.lclPartial, b.uclPartial, b.lclTotal, b.uclTotal})
    EXPECT_EQ(letter(v), '.');

  // Few error degrees of freedom: NC_MVUE needs more than 2, NC_minMSE more than 4.
  KtlAnovaRow c2 = effectSizes({1, 4, 2, 10, 4, 2, 4});
  EXPECT_EQ(letter(c2.ncMvue), '.');
  EXPECT_EQ(letter(c2.ncMinMse), '.');
  EXPECT_NEAR(c2.ncScaled, 4 * 1 * 2 / 2.0, 1e-15);
  KtlAnovaRow c4 = effectSizes({1, 4, 4, 10, 6, 4, 4});
  EXPECT_NEAR(c4.ncMvue, 2 * 1 * 4 / 4.0 - 1, 1e-15);
  EXPECT_EQ(letter(c4.ncMinMse), '.');
  EXPECT_NEAR(c4.omega2, (4 - 1.0 * 1) / (1.0 + 10), 1e-15);
  EXPECT_NEAR(c4.pEta2, 4 / 8.0, 1e-15);
  EXPECT_NEAR(c4.pOmega2, (4.0 - 1) / (6 + 4.0 - 1), 1e-15);

  // An F so small that even no noncentrality reaches the lower target: the
  // lower limit is 0, and so is its proportion.
  KtlAnovaRow d = effectSizes({2, 0.03, 0.03, 20, 30, 27, 13.5});
  EXPECT_EQ(d.lclNc, 0);
  EXPECT_EQ(d.lclPartial, 0);
  EXPECT_GT(d.uclNc, 0);

  // A zero total with a positive sum of squares and a zero error mean square.
  KtlAnovaRow e = effectSizes({1, 3, inf, 0, 5, 3, 0});
  EXPECT_EQ(letter(e.eta2), 'I');
  EXPECT_EQ(letter(e.omega2), 'I');
  // A negative omega-square numerator over a zero denominator is .M.
  KtlAnovaRow f = effectSizes({1, 0, 0, 0, 5, 3, 0});
  EXPECT_EQ(letter(f.omega2), '.');  // SS 0, MSE 0: numerator 0
  KtlAnovaRow g = effectSizes({2, 1, 0.25, -4, 5, 3, 12});
  EXPECT_EQ(letter(g.omega2), 'M');  // MSE 4 + T -4 = 0, SS - 8 < 0
}

}  // namespace

// The method-of-moments stage on a state record filled here: estimates into
// theta and the Type 3 table of machines read back from the document model.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "fit_dense.h"
#include "inference/nrv_moments.h"
#include "output/document.h"
#include "tables/nrv_table_helpers.h"
#include "qor/effects/levelize_model.h"
#include "qor/gcb.h"
#include "qor/services.h"
#include "qor_test.h"
#include "state/nrv_context.h"

using namespace fitdense;
using qor::host::OutputTable;

namespace {

// A model of named effects (no levels needed by the table).
struct Effects {
  std::vector<LevelizeEffect> effects;
  std::vector<std::string> names;
  LevelizeModel model;
  explicit Effects(const std::vector<std::string>& n) : effects(n.size()), names(n) {
    std::memset(&model, 0, sizeof model);
    for (size_t i = 0; i < n.size(); ++i) {
      std::memset(&effects[i], 0, sizeof effects[i]);
      effects[i].name = const_cast<char*>(names[i].c_str());
      if (i > 0 || n[0] != "Intercept") effects[i].crossedCount = 1;
    }
    model.effectCount = (int32_t)n.size();
    model.effects = effects.data();
  }
};

std::string trimmed(const std::string& s) {
  std::string t = s;
  while (!t.empty() && t.back() == ' ') t.pop_back();
  return t;
}

}  // namespace

// Balanced machines, Type 3: theta holds the ratios and the residual
// variance; the table has no intercept row, tests Machine and Worker
// against MS(Worker*Machine) with the reference F and p, and ends with the
// residual row.
TEST(MomentsTableTest, Type3TableOfMachines) {
  Table t = readTable("machines.csv");
  std::vector<Mat> blocks = {ones(t.rows), indicators(t.text.at("Machine")), indicators(t.text.at("Worker")),
                             indicators(t.cross("Worker", "Machine"))};
  std::vector<double> y = t.num("score");
  // per-df coefficients and SS of the (balanced, so sequential) sources
  const int s = 4;
  std::vector<double> ems((size_t)s * (s + 1)), df(s);
  Mat cum, Pprev(t.rows, t.rows);
  int rprev = 0;
  for (int i = 0; i < s; ++i) {
    cum = hcat(cum, blocks[i]);
    Mat P = projection(cum);
    int rk = rank(cum);
    Mat Q = add(P, Pprev, -1.0);
    df[i] = rk - rprev;
    for (int j = i; j < s; ++j) ems[(size_t)i * (s + 1) + j] = trace(mul(mul(transpose(blocks[j]), Q), blocks[j])) / df[i];
    ems[(size_t)i * (s + 1) + s] = quad(Q, y);
    Pprev = P;
    rprev = rk;
  }
  double errorSS = quad(add(identity(t.rows), Pprev, -1.0), y);

  Effects fixed({"Intercept", "Machine"}), random({"Worker", "Worker*Machine"});
  std::unique_ptr<NrvContext> ctx(new NrvContext());
  std::vector<double> theta(3);
  ctx->theta = theta.data();
  ctx->emsCoef = ems.data();
  ctx->sourceDf = df.data();
  ctx->errorSS = errorSS;
  ctx->errorDf = t.rows - rprev;
  ctx->typeMethod = 3;
  ctx->estMethod = 5;
  ctx->singularTol = ctx->residVarMin = 1.110223024625157e-12;
  ctx->fixedLevModel = &fixed.model;
  ctx->randomModel = &random.model;
  ctx->nameWidth = 32;
  int32_t rc = -1;
  qortest::clearLog();
  qor::host::currentDocument().clear();
  qortest::runInStep([&] {
    NrvTableRec rec;
    std::memset(&rec, 0, sizeof rec);
    ASSERT_EQ(xobinit(&rec, 0), 0);
    nrvtvep(&rec);
    ctx->tableRec = &rec;
    ctx->stepPool = qorGcb()->sessionPool;
    rc = nrvaov(ctx.get());
    ctx->aovTextBuf = nullptr;  // the step's pool goes with the step
  });
  ASSERT_EQ(rc, 0);
  std::string json = readText(qortest::sharedPath("reference/inference/moments.json"));
  const double w = jsonNumber(json, {"machines", "type3", "estimates", "Worker"});
  const double wm = jsonNumber(json, {"machines", "type3", "estimates", "Worker*Machine"});
  const double e = jsonNumber(json, {"machines", "type3", "estimates", "Residual"});
  EXPECT_NEAR(theta[0], w / e, 1e-9 * w / e);
  EXPECT_NEAR(theta[1], wm / e, 1e-9 * wm / e);
  EXPECT_NEAR(theta[2], e, 1e-9 * e);
  EXPECT_EQ(ctx->estMethod, 0);

  const OutputTable* tab = qor::host::currentDocument().findTable("Type3");
  ASSERT_NE(tab, nullptr);
  EXPECT_EQ(tab->templatePath, "Anvo.Norva.Type3");
  ASSERT_EQ(tab->rows.size(), 4u);  // Machine, Worker, Worker*Machine, Residual
  const int src = tab->columnIndex("Source"), F = tab->columnIndex("FValue"), P = tab->columnIndex("ProbF"),
            et = tab->columnIndex("ErrorTerm"), edf = tab->columnIndex("ErrorDF"), em = tab->columnIndex("EMS");
  ASSERT_GE(src, 0);
  ASSERT_GE(F, 0);
  EXPECT_EQ(trimmed(tab->rows[0][src].text), "Machine");
  std::string ref = readText(qortest::sharedPath("reference/models/machines.json"));
  // exact against the moments reference; the model fit's KR row (a default-
  // tolerance REML fit, equal to ANOVA here) to its own accuracy
  const double Fm = tab->rows[0][F].number, Pm = tab->rows[0][P].number;
  EXPECT_NEAR(Fm, jsonNumber(json, {"machines", "type3", "Machine", "F"}), 1e-8 * Fm);
  EXPECT_NEAR(Pm, jsonNumber(json, {"machines", "type3", "Machine", "p"}), 1e-8 * Pm);
  EXPECT_NEAR(Fm, jsonNumber(ref, {"type3_kr", "F"}), 1e-6 * Fm);
  EXPECT_NEAR(Pm, jsonNumber(ref, {"type3_kr", "p"}), 1e-6 * Pm);
  EXPECT_EQ(trimmed(tab->rows[0][et].text), "MS(Worker*Machine)");
  EXPECT_EQ(tab->rows[0][edf].number, 10.0);
  EXPECT_EQ(trimmed(tab->rows[1][em].text), "Var(Residual) + 3 Var(Worker*Machine) + 9 Var(Worker)");
  EXPECT_EQ(trimmed(tab->rows[3][src].text), "Residual");
  EXPECT_EQ(trimmed(tab->rows[3][et].text), ".");
  EXPECT_TRUE(std::isnan(tab->rows[3][F].number));
}

// Without fixed effects the first source is a random effect: it keeps its
// row (only an intercept is left out without showIntercept).
TEST(MomentsTableTest, FirstRandomSourceKeepsItsRowWithoutFixedEffects) {
  Effects random({"g"});
  std::unique_ptr<NrvContext> ctx(new NrvContext());
  std::vector<double> theta(2), ems = {4, 30}, df = {3};
  LevelizeModel none;
  std::memset(&none, 0, sizeof none);
  ctx->theta = theta.data();
  ctx->emsCoef = ems.data();
  ctx->sourceDf = df.data();
  ctx->errorSS = 20;
  ctx->errorDf = 10;
  ctx->typeMethod = 3;
  ctx->singularTol = ctx->residVarMin = 1.110223024625157e-12;
  ctx->fixedLevModel = &none;
  ctx->randomModel = &random.model;
  ctx->nameWidth = 16;
  qor::host::currentDocument().clear();
  int32_t rc = -1;
  qortest::runInStep([&] {
    NrvTableRec rec;
    std::memset(&rec, 0, sizeof rec);
    ASSERT_EQ(xobinit(&rec, 0), 0);
    nrvtvep(&rec);
    ctx->tableRec = &rec;
    ctx->stepPool = qorGcb()->sessionPool;
    rc = nrvaov(ctx.get());
    ctx->aovTextBuf = nullptr;
  });
  ASSERT_EQ(rc, 0);
  EXPECT_DOUBLE_EQ(theta[0], 1.0);  // (10 - 2) / 4 over MSE 2
  const OutputTable* tab = qor::host::currentDocument().findTable("Type3");
  ASSERT_NE(tab, nullptr);
  ASSERT_EQ(tab->rows.size(), 2u);
  EXPECT_EQ(trimmed(tab->rows[0][tab->columnIndex("Source")].text), "g");
  EXPECT_DOUBLE_EQ(tab->rows[0][tab->columnIndex("FValue")].number, 5.0);
}

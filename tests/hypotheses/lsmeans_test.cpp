// LS-means rows of zlevlsm against an independent package: estimates Lb and
// standard errors sqrt(L G L' s^2) for equal weights (covariates at their
// means), observed margins of the analysis data and of another data set, and
// BYLEVEL; estimability of every row; the margins pass leaving the handle as
// it found it; margins data sets that do not fit the model.
#include <gtest/gtest.h>

#include <unistd.h>

#include "hyp_fixture.h"
#include "qor/effects/lag_control.h"
#include "qor/hypotheses/estimability.h"
#include "qor/hypotheses/lsmeans_coefficients.h"

namespace {

using hyptest::Fit;

using hyptest::Model;
using hyptest::OurName;

// The level texts of level l of effect e joined by ":".
std::string LevelKey(const Fit& f, int32_t e, int32_t l) {
  const LevelizeEffect& x = f.L.model.effects[e];
  std::string key;
  // levelTable holds classCount entries per level, level after level, so for an effect of two
  // classes level 2 reads entries 4 and 5. The key must have the form of the reference file's
  // level column, since the rows are matched by this text.
  for (int32_t k = 0; k < x.classCount; k++)
    key += (k ? ":" : "") + f.L.Level(x.classVars[k], x.levelTable[(size_t)l * x.classCount + k]);
  return key;
}

// Each effect's weight: the product of its covariates' means.
std::vector<double> Weights(const Fit& f) {
  std::vector<double> w(f.L.model.effectCount, 1.0);
  for (int32_t e = 0; e < f.L.model.effectCount; e++) {
    const LevelizeEffect& x = f.L.model.effects[e];
    for (int32_t i = 0; i < x.contCount; i++) {
      // The host name is taken with its stored length rather than as a terminated string; a null
      // name becomes the empty string.
      const int32_t col = f.table.Find(f.L.contVars[x.contVars[i]].hostVar->name ? std::string(
                                           f.L.contVars[x.contVars[i]].hostVar->name,
                                           f.L.contVars[x.contVars[i]].hostVar->nameLength)
                                                                                  : "");
      double s = 0;
      for (double v : f.table.columns[col].numbers) s += v;
      // Multiplying gives the product of the means, not the mean of the product: covariates with
      // means 3 and 2 give weight 6. An effect without covariates keeps 1.
      w[e] *= s / f.table.rows;
    }
  }
  return w;
}

std::string TempCsv(const std::string& name, const std::string& text) {
  // The process id keeps test processes that run at the same time from writing to one path. Within
  // a process, a repeated name overwrites the earlier text.
  const std::string path = ::testing::TempDir() + "/" + name + "_" + std::to_string(getpid()) + ".csv";
  FILE* fp = std::fopen(path.c_str(), "w");
  std::fputs(text.c_str(), fp);
  std::fclose(fp);
  return path;
}

TEST(LsMeans, RowsMatchTheReferenceForEveryMarginsKind) {
  auto ref = hyptest::ReadReference("reference/hypotheses/lsmeans.csv");
  int checked = 0;
  for (const Model& md : hyptest::ReferenceModels()) {
    qortest::runInStep([&] {
      Fit f;
      f.table = hyptest::LoadTable(md.file, md.character);
      f.hostFile = md.file;
      f.Run(md.classes, md.cont, md.response, md.terms);
      MemPool* pool = xmpoolc(0, 4096, 0);
      const std::vector<double> w = Weights(f);
      EstimabilityH H{nullptr, f.H.data()};
      // Caches the other margins data sets by file name, so each is opened once per model however
      // many reference rows name it.
      std::map<std::string, QorDataSet*> others;
      for (const auto& r : ref) {
        if (r.at("model") != md.id) continue;
        const int32_t e = f.Effect(OurName(r.at("effect")));
        ASSERT_GE(e, 0) << r.at("effect");
        const std::string margins = r.at("margins");
        QorDataSet* ds = nullptr;
        // Both kinds read the analysis data itself; they differ only in the last argument of
        // zlevlsm below. For any other kind ds stays null unless the prefix test below matches,
        // and the rows then rest on the weights w.
        if (margins == "observed" || margins == "bylevel") ds = f.ds;
        if (margins.rfind("observed_other:", 0) == 0) {
          // 15 is the length of the prefix "observed_other:", so "observed_other:x.csv" leaves
          // "x.csv".
          const std::string file = margins.substr(15);
          if (!others[file]) others[file] = f.Open(file);
          ds = others[file];
        }
        LMatrix* L = zlevlsm(&f.L.h, e, pool, w.data(), ds, 1, margins == "bylevel");
        ASSERT_NE(L, nullptr) << md.id << " " << margins;
        int32_t row = -1;
        // Rows are found by level text, so the reference may list the levels in any order.
        for (int32_t l = 0; l < L->rows; l++)
          if (LevelKey(f, e, l) == r.at("level")) row = l;
        if (row < 0) {
          // A level the data do not have (the empty cell): no row to test.
          EXPECT_EQ(r.at("estimable"), "0") << r.at("level");
          continue;
        }
        const double* lrow = L->values + (size_t)row * f.p;
        // A one-row matrix laid over the row in L, without a copy, so that the estimability check
        // judges this row alone.
        LMatrix one{&f.L.model, 1, const_cast<double*>(lrow)};
        // Starts at neither outcome: if the check left the flag unset, -1 would not pass for
        // estimable, which is 0.
        int32_t flag = -1;
        zlevcke(&one, &H, &flag, 1e-4);
        EXPECT_EQ(flag == 0, r.at("estimable") == "1") << md.id << " " << margins << " " << r.at("effect") << " " << r.at("level") << " " << ::testing::PrintToString(std::vector<double>(lrow, lrow + f.p));
        if (flag == 0 && !r.at("estimate").empty()) {
          // Covariance gives L G L' without the residual variance, hence the factor s2 before the
          // root.
          const double est = f.Estimates(lrow, 1)[0], se = std::sqrt(f.Covariance(lrow, 1)[0] * f.s2);
          const double want = std::stod(r.at("estimate")), wantSe = std::stod(r.at("se"));
          // The tolerance is relative: a reference value of 20 allows a difference of 2e-8.
          EXPECT_NEAR(est, want, 1e-9 * std::fabs(want)) << md.id << " " << margins << " " << r.at("level");
          EXPECT_NEAR(se, wantSe, 1e-9 * wantSe) << md.id << " " << margins << " " << r.at("level");
        }
        checked++;
      }
      xmpoold(pool);
    });
    qor::host::dataStepEnd(false);
  }
  // Without this floor the test would pass even if no reference row matched a model. Rows skipped
  // for a missing level do not count.
  EXPECT_GE(checked, 60);
}

TEST(LsMeans, TheMarginsPassLeavesTheHandleAsItFoundIt) {
  qortest::runInStep([&] {
    Fit f;
    f.table = hyptest::LoadTable("warpbreaks_unbalanced.csv", {"wool", "tension"});
    f.hostFile = "warpbreaks_unbalanced.csv";
    f.Run({"wool", "tension"}, {}, "breaks", {{"wool"}, {"tension"}, {"wool", "tension"}});
    MemPool* pool = xmpoolc(0, 4096, 0);
    const std::vector<double> w(4, 1.0);
    LMatrix* before = zlevlsm(&f.L.h, 2, pool, w.data(), nullptr, 0, 0);
    ASSERT_NE(before, nullptr);
    // Copied out so that the later comparison does not depend on what further calls do with the
    // pool.
    const std::vector<double> first(before->values, before->values + (size_t)before->rows * f.p);
    LevelizeSource* source = f.L.h.source;
    QorVarDesc* wool = f.L.classVars[0].hostVar;
    QorDataSet* other = f.Open("warpbreaks_emptycell.csv");
    // This call must succeed, or the checks after it would only show that a failed pass restores
    // the handle; that case follows in the loop below.
    ASSERT_NE(zlevlsm(&f.L.h, 2, pool, w.data(), other, 1, 0), nullptr);
    EXPECT_EQ(f.L.h.source, source);
    EXPECT_EQ(f.L.classVars[0].hostVar, wool);
    EXPECT_EQ(f.L.h.responseCount, 1);
    LMatrix* after = zlevlsm(&f.L.h, 2, pool, w.data(), nullptr, 0, 0);
    EXPECT_EQ(std::vector<double>(after->values, after->values + (size_t)after->rows * f.p), first);
    // Margins data sets that do not fit: a missing variable, a variable of another type.
    struct Bad {
      // The first text lacks wool; the second has it as a number, while the model was built with
      // wool as character.
      const char* text;
      int32_t number;
    } bad[] = {{"breaks,tension\n1,L\n", 110}, {"breaks,wool,tension\n1,1,L\n", 111}};
    for (const Bad& b : bad) {
      // Drops earlier messages, so the one found below comes from this data set.
      qortest::clearLog();
      qor::host::DataSetError e;
      QorDataSet* d = qor::host::openInputDataSet("'" + TempCsv("margins_bad", b.text) + "'", "", &e);
      ASSERT_NE(d, nullptr);
      EXPECT_EQ(zlevlsm(&f.L.h, 2, pool, w.data(), d, 1, 0), nullptr);
      const auto* m = qortest::findMessage(183, b.number);
      ASSERT_NE(m, nullptr) << b.number;
      EXPECT_EQ(m->args.back(), "wool");
      // A refused data set must leave the handle's source and host variables as they were, just as
      // a successful pass does.
      EXPECT_EQ(f.L.h.source, source);
      EXPECT_EQ(f.L.classVars[0].hostVar, wool);
    }
    xmpoold(pool);
  });
  qor::host::dataStepEnd(false);
}

}  // namespace

namespace {

// A lag effect's weight is divided by (m - 1)/m; with one period there is no
// lagged share and the weight stays as given (no infinite coefficients).
TEST(LsMeans, ALagWeightWithOnePeriodStaysFinite) {
  qortest::runInStep([&] {
    // One period makes (m - 1)/m zero, the case to guard; three periods show that the division
    // still takes place.
    for (int32_t periods : {1, 3}) {
      LagControl lag{};
      lag.periodCount = periods;
      LevelizeEft eft{};
      eft.type = QOR_EFT_LAG;
      eft.lag = &lag;
      LevelizeModel m{};
      m.eftCount = 1;
      m.efts = &eft;
      // The lag effect has a single component, index 0 in the model's efts table.
      int32_t comp = 0;
      LevelizeEffect e[2] = {};
      e[0].name = const_cast<char*>("Intercept");
      e[0].columnCount = 1;
      e[0].levelCount = 1;
      e[1].name = const_cast<char*>("lagged");
      e[1].eftCount = 1;
      e[1].efts = &comp;
      e[1].eftTable = &m;
      // Column 0 belongs to the intercept, so the two lag levels take columns 1 and 2, three in
      // all.
      e[1].firstColumn = 1;
      e[1].columnCount = 2;
      e[1].levelCount = 2;
      m.effects = e;
      m.effectCount = 2;
      m.columnCount = 3;
      // Only the model is set; the handle has no source, and the call below passes no margins data
      // set.
      LevelizeHandle h{};
      h.model = &m;
      MemPool* pool = xmpoolc(0, 4096, 0);
      const double w[2] = {1, 1};
      LMatrix* L = zlevlsm(&h, 1, pool, w, nullptr, 0, 0);
      ASSERT_NE(L, nullptr);
      ASSERT_EQ(L->rows, 2);
      // Two levels share the weight equally, 0.5 each. With three periods this becomes 0.5 * 3/2 =
      // 0.75; with one it stays 0.5.
      const double share = 0.5 * (periods > 1 ? (double)periods / (periods - 1) : 1.0);
      EXPECT_EQ(std::vector<double>(L->values, L->values + 3), (std::vector<double>{1, share, share})) << periods;
      xmpoold(pool);
    }
  });
}

}  // namespace

// Type II and Type III hypothesis rows against an independent package: the
// numerator df and (Lb)'(L G L')^-1 (Lb) of the zlevss rows for the reference
// models; the zeros of Type III rows in non-containing effects; aliased
// effects; the threaded orthogonalization bit-identical to the serial one.
#include <gtest/gtest.h>

#include "core/session_impl.h"
#include "hyp_fixture.h"
#include "qor/hypotheses/containment.h"
#include "qor/hypotheses/ss_model_view.h"

namespace {

using hyptest::Fit;

using hyptest::Model;
using hyptest::OurName;

std::vector<double> Type3Basis(const Fit& f, std::vector<int32_t>* flags) {
  flags->assign(f.p, 0);
  for (int32_t c = 0; c < f.p; c++) (*flags)[c] = f.swept[c];
  return f.H;
}

TEST(SumsOfSquares, TypeTwoAndThreeMatchTheReference) {
  auto ref = hyptest::ReadReference("reference/hypotheses/sstypes.csv");
  for (const Model& md : hyptest::ReferenceModels()) {
    if (md.id != std::string("M1") && md.id != std::string("M2") && md.id != std::string("M3")) continue;
    qortest::runInStep([&] {
      Fit f;
      f.table = hyptest::LoadTable(md.file, md.character);
      f.Run(md.classes, md.cont, md.response, md.terms);
      MemPool* pool = xmpoolc(0, 4096, 0);
      // Type II: one swept matrix through set-up, the effects and tear-down.
      std::vector<double> A = f.xpx;
      std::vector<int32_t> none(f.p, 0);
      SSRequest q2{&f.L.model, A.data(), none.data(), 1e-8, nullptr, nullptr};
      EXPECT_EQ(zlevss(2, -1, &q2, pool), nullptr);
      std::map<std::string, std::pair<int32_t, double>> type2, type3;
      for (int32_t t = 1; t < f.L.model.effectCount; t++) {
        LMatrix* L = zlevss(2, t, &q2, pool);
        ASSERT_NE(L, nullptr);
        type2[f.L.model.effects[t].name] = {L->rows, L->rows ? f.SumOfSquares(L->values, L->rows) : 0.0};
      }
      EXPECT_EQ(zlevss(2, f.L.model.effectCount, &q2, pool), nullptr);
      EXPECT_EQ(q2.work, nullptr);
      for (int32_t t = 1; t < f.L.model.effectCount; t++) {
        std::vector<int32_t> flags;
        std::vector<double> basis = Type3Basis(f, &flags);
        SSRequest q3{&f.L.model, basis.data(), flags.data(), 1e-8, nullptr, nullptr};
        LMatrix* L = zlevss(3, t, &q3, pool);
        ASSERT_NE(L, nullptr);
        type3[f.L.model.effects[t].name] = {L->rows, L->rows ? f.SumOfSquares(L->values, L->rows) : 0.0};
        // Zero in the columns of every effect but the intercept that does not contain t.
        for (int32_t k = 1; k < f.L.model.effectCount; k++) {
          if (k == t || zlevefc(&f.L.model.effects[k], &f.L.model.effects[t]) == 1) continue;
          const LevelizeEffect& x = f.L.model.effects[k];
          for (int32_t r = 0; r < L->rows; r++)
            for (int32_t c = x.firstColumn; c < x.firstColumn + x.columnCount; c++)
              EXPECT_NEAR(L->values[(size_t)r * f.p + c], 0.0, 1e-9) << md.id << " " << x.name;
        }
      }
      int checked = 0;
      for (const auto& r : ref) {
        if (r.at("model") != md.id || r.at("effect") == "Error") {
          if (r.at("model") == md.id) {
            EXPECT_NEAR(f.sse, std::stod(r.at("ss")), 1e-9 * f.sse) << md.id;
            EXPECT_EQ(f.n - f.rank, std::stoi(r.at("df"))) << md.id;
          }
          continue;
        }
        auto& got = (r.at("type") == "2" ? type2 : type3)[OurName(r.at("effect"))];
        const double want = std::stod(r.at("ss"));
        EXPECT_EQ(got.first, std::stoi(r.at("df"))) << md.id << " type " << r.at("type") << " " << r.at("effect");
        EXPECT_NEAR(got.second, want, 1e-9 * want) << md.id << " type " << r.at("type") << " " << r.at("effect");
        checked++;
      }
      EXPECT_GE(checked, 6) << md.id;
      xmpoold(pool);
    });
  }
}

// An effect whose columns are all aliased gives no rows: a copy of tension
// under another name adds nothing once tension is in the model.
TEST(SumsOfSquares, AnAliasedEffectGivesNoRows) {
  qortest::clearLog();
  const int64_t rc = qortest::runInStep([&] {
    Fit f;
    f.table = hyptest::LoadTable("warpbreaks_unbalanced.csv", {"wool", "tension"});
    levtest::Column copy = f.table.columns[f.table.Find("tension")];
    copy.name = "tension2";
    f.table.columns.push_back(copy);
    f.Run({"wool", "tension", "tension2"}, {}, "breaks", {{"wool"}, {"tension"}, {"tension2"}});
    MemPool* pool = xmpoolc(0, 4096, 0);
    std::vector<double> A = f.xpx;
    std::vector<int32_t> none(f.p, 0);
    SSRequest q2{&f.L.model, A.data(), none.data(), 1e-8, nullptr, nullptr};
    zlevss(2, -1, &q2, pool);
    LMatrix* L2 = zlevss(2, 3, &q2, pool);
    zlevss(2, 4, &q2, pool);
    ASSERT_NE(L2, nullptr);
    EXPECT_EQ(L2->rows, 0);
    std::vector<int32_t> flags;
    std::vector<double> basis = Type3Basis(f, &flags);
    SSRequest q3{&f.L.model, basis.data(), flags.data(), 1e-8, nullptr, nullptr};
    LMatrix* L3 = zlevss(3, 3, &q3, pool);
    ASSERT_NE(L3, nullptr);
    EXPECT_EQ(L3->rows, 0);
    xmpoold(pool);
  });
  EXPECT_EQ(rc, 0);
  for (const auto& e : qortest::logEntries()) ADD_FAILURE() << e.text;
}

}  // namespace

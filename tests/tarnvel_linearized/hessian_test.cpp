// Gradient and Hessian of the linearized objective on sleepstudy against the
// dense reference (numDeriv), the expected form against tr(P V_k P V_j), and
// the index walk with held parameters.
#include "sleepstudy_fixture.h"

using namespace tvllintest;

namespace {

// Packed lower triangle of a reference matrix given by rows.
Vec packedOf(const json& rows) {
  Vec out;
  for (size_t i = 0; i < rows.size(); i++)
    for (size_t j = 0; j <= i; j++) out.push_back(rows[i][j].get<double>());
  return out;
}

TEST(TarnvelHessian, ObservedAndExpectedFormsEqualTheReference) {
  inCleanStep([] {
    const json ref = linearizedReference();
    int32_t checked = 0;
    for (const auto& [name, model] : kReferenceCases) {
      for (const json& e : ref[name]["evals"]) {
        if (!e.contains("hessian")) continue;
        const bool profiled = e["profiled"].get<bool>(), restricted = e["restricted"].get<bool>();
        // The unprofiled AR(1) point has its residual variance in R's scale:
        // a "Scale" record, which this fixture does not build.
        if (model == Model::AR1 && !profiled) continue;
        const std::string what = name + " at " + e["point"].dump();
        Fixture f(model, e["point"].get<Vec>(), profiled, restricted);
        ASSERT_EQ(tvllikh(&f.s), 0) << what;
        const Vec g = e["gradient"].get<Vec>();
        for (size_t k = 0; k < g.size(); k++)
          EXPECT_NEAR(f.gradient[k], g[k], 1e-6 * std::fabs(g[k]) + 1e-5) << what << " gradient " << k;
        const Vec h = packedOf(e["hessian"]);
        double largest = 0;
        for (double v : h) largest = std::max(largest, std::fabs(v));
        for (size_t k = 0; k < h.size(); k++)
          EXPECT_NEAR(f.hessian[k], h[k], 1e-5 * std::max(std::fabs(h[k]), 1e-3 * largest)) << what << " hessian " << k;
        if (e.contains("hessian_expected")) {
          // The expected form from the same pass: tr(P V_k P V_j), the
          // restricted part subtracted whichever variant is asked for.
          for (int16_t variant : {0, 1}) {
            f.s.expectedHessian = 1;
            f.s.expectedVariant = variant;
            ASSERT_EQ(tvllikh(&f.s), 0) << what;
            const Vec x = packedOf(e["hessian_expected"]);
            for (size_t k = 0; k < x.size(); k++)
              EXPECT_NEAR(f.hessian[k], x[k], 1e-8 * std::fabs(x[k]))
                  << what << " expected " << k << " variant " << variant;
          }
        }
        checked++;
      }
    }
    EXPECT_EQ(checked, 7);
  });
}

TEST(TarnvelHessian, HeldParametersKeepTheirPlaceAndStayZero) {
  inCleanStep([] {
    const json e = linearizedReference()["sleepstudy_vc"]["evals"][4];
    Fixture f(Model::VC, e["point"].get<Vec>(), false, true);
    // The Days variance is held: it keeps its place, its row and column are 0.
    f.mask[1] = '0';
    ASSERT_EQ(tvllikh(&f.s), 0);
    const Vec g = e["gradient"].get<Vec>();
    const Vec h = packedOf(e["hessian"]);
    EXPECT_NEAR(f.gradient[0], g[0], 1e-6 * std::fabs(g[0]) + 1e-5);
    EXPECT_EQ(f.gradient[1], 0);
    EXPECT_NEAR(f.gradient[2], g[2], 1e-6 * std::fabs(g[2]) + 1e-5);
    for (int k : {1, 2, 4}) EXPECT_EQ(f.hessian[(size_t)k], 0) << k;
    for (int k : {0, 3, 5}) EXPECT_NEAR(f.hessian[(size_t)k], h[(size_t)k], 1e-5 * std::fabs(h[(size_t)k])) << k;
    // Records outside the optimizer and the profiled scale give their index
    // back; a held record keeps it; the walk ends after the last record.
    for (int which : {0, 1}) {
      int32_t index = 0;
      f.list[0].active = which == 0 ? 0 : 1;
      f.list[0].profiledScale = which == 1 ? 1 : 0;
      EXPECT_EQ(CheckParm(f.s.covParmMask, &f.list[0], &index, 0), 1);
      EXPECT_EQ(index, -1);
    }
    int32_t index = 1;
    EXPECT_EQ(CheckParm(f.s.covParmMask, &f.list[1], &index, 0), 1);
    EXPECT_EQ(index, 1);
    EXPECT_EQ(CheckParm(f.s.covParmMask, &f.list[2], &index, 1), 2);
    EXPECT_EQ(CheckParm(f.s.covParmMask, &f.list[2], &index, 0), 0);
    EXPECT_EQ(CheckParm(f.s.covParmMask, nullptr, &index, 1), 0);
  });
}

int32_t gPassCalls = 0, gPassResult = 0;
int32_t countedPass(TvlProcState*, TvlDerivWork*) {
  gPassCalls++;
  return gPassResult;
}

TEST(TarnvelHessian, TheWPassesFallBackAndFailuresKeepTheArrays) {
  inCleanStep([] {
    const json e = linearizedReference()["sleepstudy_vc"]["evals"][0];
    const TvlHessServices saved = tvlHessServices;
    tvlHessServices.wPass = tvlHessServices.qwPass = countedPass;
    for (int32_t strategy : {TVL_STRATEGY_W, TVL_STRATEGY_QW}) {
      // 32: the Q-transform pass answers, after one switch of the layout.
      Fixture f(Model::VC, e["point"].get<Vec>(), true, true);
      f.s.likeStrategy = strategy;
      gPassCalls = 0;
      gPassResult = TVL_LIKE_G_NOT_PD;
      ASSERT_EQ(tvllikh(&f.s), 0);
      ASSERT_EQ(tvllikh(&f.s), 0);
      EXPECT_EQ(gPassCalls, 2);
      EXPECT_EQ(f.memCalls, 1);
      const Vec g = e["gradient"].get<Vec>();
      for (size_t k = 0; k < g.size(); k++) EXPECT_NEAR(f.gradient[k], g[k], 1e-6 * std::fabs(g[k]) + 1e-5);
      // Any other code comes back as it is, the arrays untouched.
      gPassResult = TVL_LIKE_FILE_FAILED;
      f.gradient.assign(f.gradient.size(), -3);
      EXPECT_EQ(tvllikh(&f.s), TVL_LIKE_FILE_FAILED);
      EXPECT_EQ(f.gradient[0], -3);
    }
    tvlHessServices = saved;
    {
      // A subject that cannot be loaded, and a subject too large to size.
      Fixture f(Model::VC, e["point"].get<Vec>(), true, true);
      ASSERT_EQ(tvllikh(&f.s), 0);
      f.gradient.assign(f.gradient.size(), -3);
      f.loadsFailingAt = 7;
      EXPECT_EQ(tvllikh(&f.s), TVL_LIKE_LOAD_FAILED);
      EXPECT_EQ(f.gradient[0], -3);
      f.loadsFailingAt = -1;
      f.s.maxSubjectSize = (int64_t)1 << 54;
      EXPECT_EQ(tvllikh(&f.s), 14);
    }
  });
}

}  // namespace


// Starting values from the quadratic-form system on sleepstudy: at the REML
// point they return the point, at psi = 0 they are MIVQUE(0), and the
// failures give 23.
#include "sleepstudy_fixture.h"
#include "startvalues/tvl_startvalues.h"

using namespace tvllintest;

namespace {

json vcEvaluations() { return linearizedReference()["sleepstudy_vc"]["evals"]; }

// The random intercept and slope model at a point; a profiled scale gets its
// place after the counted parameters.
struct Vcm : Fixture {
  Vcm(const Vec& at, bool profiled) : Fixture(Model::VC, at, profiled, true) {
    if (profiled) parms.push_back(0);
    s.covParmVector = parms.data();
  }
};

TEST(TarnvelStartValues, TheConsistentSystemHasTheRemlPointAsItsSolution) {
  inCleanStep([] {
    const json evals = vcEvaluations();
    // REML point, psi = 0 (MIVQUE(0)), (1, 0.05), all profiled; then unprofiled.
    for (int e : {0, 2, 1, 4}) {
      const json& ev = evals[(size_t)e];
      const bool profiled = ev["profiled"].get<bool>();
      Vcm f(ev["point"].get<Vec>(), profiled);
      ASSERT_EQ(tvlmvq(&f.s), 0) << e;
      const Vec want = ev["mvq_solution"].get<Vec>();
      if (profiled) {
        EXPECT_NEAR(f.s.currentScale, want[2], 1e-7 * want[2]) << e;
        for (int k = 0; k < 2; k++)
          EXPECT_NEAR(f.point[(size_t)k] * f.s.currentScale, want[(size_t)k], 1e-7 * want[(size_t)k]) << e << " " << k;
        EXPECT_EQ(f.parms[2], f.s.currentScale);
      } else {
        // At this point the reference's own system differs from its
        // hessian_expected (which the Hessian matches to 1e-8) by up to
        // 2.5e-6 in the off-diagonal; the solution agrees to 1e-6.
        for (int k = 0; k < 3; k++) EXPECT_NEAR(f.parms[(size_t)k], want[(size_t)k], 1e-6 * want[(size_t)k]) << e;
      }
      EXPECT_EQ(f.s.unParmMode, 0);
      EXPECT_EQ(f.pb.gradient, f.gradient.data());
      EXPECT_EQ(f.pb.hessian, f.hessian.data());
    }
    {
      // The literal system (the scale row from tr(P V_k) and d) moves away
      // from the REML point; the consistent one does not.
      const json& ev = evals[0];
      const Vec literal = ev["mvq_literal"]["solution"].get<Vec>();
      const Vec want = ev["mvq_solution"].get<Vec>();
      EXPECT_GT(std::fabs(literal[0] - want[0]), 1.0);
    }
  });
}

TEST(TarnvelStartValues, HeldParametersAndFailures) {
  inCleanStep([] {
    const json ev = vcEvaluations()[4];
    {
      Vcm f(ev["point"].get<Vec>(), false);
      f.mask[1] = '0';
      ASSERT_EQ(tvlmvq(&f.s), 0);
      EXPECT_EQ(f.parms[1], 30);
      EXPECT_GT(f.parms[0], 0);
      EXPECT_GT(f.parms[2], 0);
    }
    {
      // At the REML point (unprofiled) a held parameter is a known part of V:
      // its terms on the right-hand side, the others come back as the point
      // (with its rows left at zero they moved by up to 170).
      const Vec reml = vcEvaluations()[0]["mvq_solution"].get<Vec>();
      for (int held = 0; held < 3; held++) {
        Vcm f(reml, false);
        f.mask[(size_t)held] = '0';
        ASSERT_EQ(tvlmvq(&f.s), 0) << held;
        for (int k = 0; k < 3; k++) EXPECT_NEAR(f.parms[(size_t)k], reml[(size_t)k], 1e-6 * reml[(size_t)k]) << held << " " << k;
        EXPECT_EQ(f.s.covParmMask, &f.mask[0]);
      }
    }
    {
      // A failed Hessian pass: 23, the objective and the arrays as they were.
      Vcm f(ev["point"].get<Vec>(), false);
      f.loadsFailingAt = 4;
      f.pb.objective = 42;
      Vec g(3), h(6);
      f.pb.gradient = g.data();
      f.pb.hessian = h.data();
      EXPECT_EQ(tvlmvq(&f.s), 23);
      EXPECT_EQ(f.pb.objective, 42);
      EXPECT_EQ(f.pb.gradient, g.data());
      EXPECT_EQ(f.s.unParmMode, 0);
      EXPECT_EQ(f.parms, (Vec{600, 30, 650}));
    }
    {
      // A profiled model whose r'V^-1 r is 0.
      Vcm f({1, 0.05}, true);
      f.zeroResponse = true;
      f.s.currentScale = 1;
      EXPECT_EQ(tvlmvq(&f.s), 23);
      EXPECT_EQ(f.s.unParmMode, 0);
    }
  });
}

}  // namespace

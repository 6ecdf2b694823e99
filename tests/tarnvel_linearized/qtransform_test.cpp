// The Q-transform objective of the linear mixed model on sleepstudy against
// the dense reference evaluations (V formed in full, beta by generalized
// least squares), and the entry's stale rule, fallback and failure paths.
#include "sleepstudy_fixture.h"

using namespace tvllintest;

namespace {

TEST(TarnvelQtransform, PiecesAndSolutionEqualTheDenseReference) {
  inCleanStep([] {
    const json ref = linearizedReference();
    int32_t checked = 0;
    for (const auto& [name, model] : kReferenceCases) {
      for (const json& e : ref[name]["evals"]) {
        if (!e.contains("logDetV")) continue;
        const bool profiled = e["profiled"].get<bool>(), restricted = e["restricted"].get<bool>();
        Fixture f(model, e["point"].get<Vec>(), profiled, restricted);
        const std::string what = name + " at " + e["point"].dump();
        ASSERT_EQ(f.evaluate(), 0) << what;
        expectRelative(f.terms.logDetV, e["logDetV"].get<double>(), 1e-10, what + " logDetV");
        expectRelative(f.terms.quadForm, e["quadForm"].get<double>(), 1e-10, what + " quadForm");
        expectRelative(f.terms.logDetXVX, e["logDetXVX"].get<double>(), 1e-10, what + " logDetXVX");
        const double d = restricted ? 178 : 180;
        const double reml = restricted ? f.terms.logDetXVX : 0;
        const double nc = profiled ? f.terms.logDetV + d * std::log(f.terms.quadForm) + reml
                                   : f.terms.logDetV + f.terms.quadForm + reml;
        expectRelative(nc, e["objective_nc"].get<double>(), 1e-10, what + " objective_nc");
        const Vec beta = e["beta"].get<Vec>();
        for (int k = 0; k < 2; k++) {
          expectRelative(f.mme[(size_t)(3 + k)], beta[(size_t)k], 1e-8, what + " beta in mme");
          expectRelative(f.solution[(size_t)k], beta[(size_t)k], 1e-8, what + " beta kept");
        }
        // The swept block is the inverse of X'V^-1X; covb carries the profiled
        // scale.
        const double factor = profiled ? f.s.currentScale : 1.0;
        const auto covb = e["covb"];
        expectRelative(f.mme[0] * factor, covb[0][0].get<double>(), 1e-8, what + " covb 1,1");
        expectRelative(f.mme[1] * factor, covb[1][0].get<double>(), 1e-8, what + " covb 2,1");
        expectRelative(f.mme[2] * factor, covb[1][1].get<double>(), 1e-8, what + " covb 2,2");
        if (profiled) {
          EXPECT_EQ(f.profiledCalls, 1);
          expectRelative(f.s.currentScale, e["scale"].get<double>(), 1e-10, what + " scale");
        }
        EXPECT_EQ(f.lastPoint, f.point);
        EXPECT_EQ(f.s.xvxForm, 1);
        checked++;
      }
    }
    EXPECT_EQ(checked, 8);
  });
}

}  // namespace

namespace {

const Vec kRemlPoint = {0.960197205418378, 0.0548642669275781};

json firstVcEvaluation() { return linearizedReference()["sleepstudy_vc"]["evals"][0]; }

int32_t gTransformCalls = 0, gTransformResult = 0;
int32_t countedTransform(TvlProcState*) {
  gTransformCalls++;
  return gTransformResult;
}

TEST(TarnvelQtransform, StrategiesAndTheFallbackFromTheWTransforms) {
  inCleanStep([] {
    const json e = firstVcEvaluation();
    {
      // No random effects: nothing is evaluated, the held matrices are stale.
      Fixture f(Model::VC, kRemlPoint, true, true);
      f.s.likeStrategy = TVL_STRATEGY_NONE;
      f.terms.quadForm = -7;
      f.cache.rvState = 7;
      EXPECT_EQ(f.evaluate(), 0);
      EXPECT_EQ(f.terms.quadForm, -7);
      EXPECT_EQ(f.cache.rvState, 17);
    }
    for (int32_t strategy : {TVL_STRATEGY_W, TVL_STRATEGY_QW}) {
      // G not positive definite for the W transforms: the Q-transform answers,
      // the layout is switched once, and the next evaluation tries W again.
      Fixture f(Model::VC, kRemlPoint, true, true);
      f.s.likeStrategy = strategy;
      tvlLikeServices.wTransform = tvlLikeServices.qwTransform = countedTransform;
      gTransformCalls = 0;
      gTransformResult = TVL_LIKE_G_NOT_PD;
      for (int k = 0; k < 2; k++) {
        f.terms.quadForm = 0;
        EXPECT_EQ(f.evaluate(), 0);
        expectRelative(f.terms.quadForm, e["quadForm"].get<double>(), 1e-10, "fallback quadForm");
      }
      EXPECT_EQ(gTransformCalls, 2);
      EXPECT_EQ(f.memCalls, 1);
      EXPECT_EQ(f.s.lastTransform, 0);
      EXPECT_EQ(f.s.likeStrategy, strategy);
      // During profiling the failure goes back to the caller.
      gTransformResult = TVL_LIKE_G_NOT_PD_PROFILE;
      f.terms.quadForm = -7;
      EXPECT_EQ(f.evaluate(), TVL_LIKE_G_NOT_PD_PROFILE);
      EXPECT_EQ(f.terms.quadForm, -7);
      EXPECT_EQ(f.memCalls, 1);
    }
  });
}

TEST(TarnvelQtransform, HeldMatricesAreReusedOnlyAtAnUnchangedPoint) {
  inCleanStep([] {
    Fixture f(Model::VC, kRemlPoint, true, true);
    ASSERT_EQ(f.evaluate(), 0);
    const double first = f.terms.quadForm;
    // The parameters change behind an unchanged optimizer point: the held G
    // is used again, so the value cannot move.
    f.parms[0] *= 4;
    ASSERT_EQ(f.evaluate(), 0);
    EXPECT_EQ(f.terms.quadForm, first);
    // An evaluation outside an optimizer run builds anew.
    f.s.standaloneEval = 1;
    ASSERT_EQ(f.evaluate(), 0);
    EXPECT_NE(f.terms.quadForm, first);
    // So does a moved point.
    f.s.standaloneEval = 0;
    f.parms[0] = kRemlPoint[0];
    f.point[1] = 0.06;
    f.parms[1] = 0.06;
    ASSERT_EQ(f.evaluate(), 0);
    EXPECT_NE(f.terms.quadForm, first);
    EXPECT_EQ(f.lastPoint, f.point);
  });
}

// log det of I + G Z'Z for subject i under the VC model: V_i = Z G Z' + I.
double subjectLogDetV(int64_t i, double g0, double g1) {
  const Sleepstudy& d = sleepstudy();
  double n = 0, sd = 0, sdd = 0;
  for (int32_t r = d.first[(size_t)i]; r < d.first[(size_t)i + 1]; r++) {
    n++;
    sd += d.days[(size_t)r];
    sdd += d.days[(size_t)r] * d.days[(size_t)r];
  }
  return std::log((1 + g0 * n) * (1 + g1 * sdd) - g0 * g1 * sd * sd);
}

TEST(TarnvelQtransform, SubjectsWithoutRowsNoFixedEffectsAndTheSolutionPlaces) {
  inCleanStep([] {
    const json e = firstVcEvaluation();
    {
      // An empty subject is passed over without forming its V.
      Fixture f(Model::VC, kRemlPoint, true, true);
      f.emptySubject = [](int64_t i) { return i == 3; };
      ASSERT_EQ(f.evaluate(), 0);
      expectRelative(f.terms.logDetV, e["logDetV"].get<double>() - subjectLogDetV(3, kRemlPoint[0], kRemlPoint[1]),
                     1e-10, "logDetV without subject 4");
      double all = 0;
      for (int64_t i = 0; i < 18; i++) all += subjectLogDetV(i, kRemlPoint[0], kRemlPoint[1]);
      expectRelative(all, e["logDetV"].get<double>(), 1e-10, "closed-form logDetV");
    }
    {
      // Without fixed effects the quadratic form is y'V^-1 y = r'V^-1 r + b'X'V^-1X b.
      Fixture f(Model::VC, kRemlPoint, true, true);
      f.s.xColumns = 0;
      f.s.fixedXpxLength = 0;
      f.s.fixedCrossLength = 1;
      ASSERT_EQ(f.evaluate(), 0);
      const Vec b = e["beta"].get<Vec>();
      const auto C = e["covb"];
      const double scale = e["scale"].get<double>();
      const double c11 = C[0][0].get<double>() / scale, c21 = C[1][0].get<double>() / scale,
                   c22 = C[1][1].get<double>() / scale;
      const double det = c11 * c22 - c21 * c21;
      const double xvx = (c22 * b[0] * b[0] - 2 * c21 * b[0] * b[1] + c11 * b[1] * b[1]) / det;
      expectRelative(f.terms.quadForm, e["quadForm"].get<double>() + xvx, 1e-9, "y'V^-1 y");
      EXPECT_EQ(f.terms.logDetXVX, 0);
    }
    {
      // The full equations take beta-hat in their last row.
      Fixture f(Model::VC, kRemlPoint, true, true);
      f.s.fullMmeRequested = 1;
      f.s.mmeLastRow = 5;
      f.pb.keepSolutions = 0;
      f.solution = {-1, -1};
      ASSERT_EQ(f.evaluate(), 0);
      const Vec b = e["beta"].get<Vec>();
      expectRelative(f.mme[5], b[0], 1e-8, "beta 1 at the last row");
      expectRelative(f.mme[6], b[1], 1e-8, "beta 2 at the last row");
      EXPECT_EQ(f.solution, (Vec{-1, -1}));
    }
  });
}

TEST(TarnvelQtransform, FailuresReturnTheirCodesWithOneNotePerRun) {
  inCleanStep([] {
    for (int16_t pseudo : {0, 1}) {
      // Every subject's V is indefinite: each evaluation returns 33, the
      // note comes once, by the run's kind.
      Fixture f(Model::VC, {-5, 0}, true, true);
      f.pb.pseudoDataRun = pseudo;
      f.s.obsLoadMode = 1;
      f.s.seqFileLoad = 1;
      qortest::clearLog();
      EXPECT_EQ(f.evaluate(), TVL_LIKE_V_NOT_PD);
      EXPECT_EQ(f.evaluate(), TVL_LIKE_V_NOT_PD);
      int32_t notes = 0;
      for (const auto& m : qortest::logEntries())
        if (m.catalog == 839 && (m.number == 701 || m.number == 702)) {
          notes++;
          EXPECT_EQ(m.number, pseudo ? 702 : 701);
          ASSERT_GE(m.args.size(), 2u);
          EXPECT_EQ(m.args[0], "4");
          EXPECT_EQ(m.args[1], "Subject 1");
        }
      EXPECT_EQ(notes, 1);
      EXPECT_EQ(f.pb.subjectNoteDone, 1);
      // The loader flags are restored, the last point is not touched.
      EXPECT_EQ(f.s.obsLoadMode, 1);
      EXPECT_EQ(f.s.seqFileLoad, 1);
      EXPECT_EQ(f.lastPoint, (Vec{0, 0}));
    }
    {
      // The fit without random effects found Days aliased: a full-rank sweep
      // now is another pattern, 12, and no solution is stored.
      Fixture f(Model::VC, kRemlPoint, true, true);
      int8_t pattern[3] = {'1', '0', '0'};
      f.s.pivotFlags = pattern;
      f.mme.assign(8, -1);
      EXPECT_EQ(f.evaluate(), TVL_LIKE_BAD_FORM);
      EXPECT_EQ(f.mme, Vec(8, -1));
      EXPECT_EQ(f.profiledCalls, 0);
      pattern[1] = '1';
      EXPECT_EQ(f.evaluate(), 0);
    }
    {
      Fixture f(Model::VC, kRemlPoint, true, true);
      f.loadsFailingAt = 5;
      EXPECT_EQ(f.evaluate(), TVL_LIKE_LOAD_FAILED);
      EXPECT_EQ(f.s.xvxForm, 3);
      EXPECT_EQ(f.profiledCalls, 0);
    }
  });
}

// Sub-subjects of rows 1, 0, 2 and 3 of a small table: the stacking stops
// after the counted number of non-empty ones.
std::vector<int32_t> gSubRows = {1, 0, 2, 3};
TEST(TarnvelQtransform, StackedSubSubjectsStopAtTheirCount) {
  inCleanStep([] {
    Fixture f(Model::VC, kRemlPoint, true, true);
    static Vec y, X;
    tvlCovLoaders.subSubjects = [](TvlProcState*, const int32_t** counts, const double** weights, int64_t) {
      *counts = gSubRows.data();
      *weights = nullptr;
      return (int64_t)gSubRows.size();
    };
    tvlCovLoaders.loadSubSubject = [](TvlProcState* st, const int32_t* counts, const double*, int64_t, int64_t* k) {
      const int32_t v = st->currentSubSubject;
      *k = counts[v];
      // The loader's arrays hold the whole data, stacked rows included.
      y.resize(12);
      X.resize(24);
      std::fill(y.begin(), y.begin() + *k, 10.0 * (v + 1));
      std::fill(X.begin(), X.begin() + 2 * *k, (double)(v + 1));
      st->subjY = y.data();
      st->subjX = X.data();
      return 0;
    };
    std::vector<int32_t> limit = {2};
    f.info.subCounts = limit.data();
    ASSERT_EQ(tvlldrs(&f.s, 0, 1, 1, 0), 0);
    EXPECT_EQ(f.s.stackedObsCount, 3);
    EXPECT_EQ(Vec(f.s.subjY, f.s.subjY + 3), (Vec{10, 30, 30}));
    EXPECT_EQ(Vec(f.s.subjX, f.s.subjX + 6), (Vec{1, 1, 3, 3, 3, 3}));
    f.info.subCounts = nullptr;
    ASSERT_EQ(tvlldrs(&f.s, 0, 1, 0, 0), 0);
    EXPECT_EQ(f.s.stackedObsCount, 6);
  });
}

}  // namespace

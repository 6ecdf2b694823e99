// Starting values from the quadratic-form system on sleepstudy: at the REML
// point they return the point, at psi = 0 they are MIVQUE(0), and the
// failures give 23. The subjects come from the same kind of loader double as
// the objective's tests, kept small here: a random intercept and slope (VC).
#include <gtest/gtest.h>

#include <cmath>
#include <fstream>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "covariance/tvl_cov.h"
#include "covariance/tvl_rgv.h"
#include "linearized/tvl_hessian.h"
#include "linearized/tvl_linearized.h"
#include "qor_test.h"
#include "startvalues/tvl_startvalues.h"
#include "state/tvl_parm_block.h"
#include "state/tvl_state.h"

using nlohmann::json;

namespace {

using Vec = std::vector<double>;

struct Data {
  Vec reaction, days;
  Data() {
    const auto rows = qortest::readCsvRows(qortest::sharedPath("data/sleepstudy.csv"));
    for (size_t r = 1; r < rows.size(); r++) {
      reaction.push_back(std::stod(rows[r][0]));
      days.push_back(std::stod(rows[r][1]));
    }
  }
};
const Data& data() {
  static const Data d;
  return d;
}

struct Vcm;
Vcm* gVcm = nullptr;

// Random intercept and slope per subject (two VC blocks), residual VC.
struct Vcm {
  TvlProcState s{};
  TvlMatrixCache cache{};
  TvlSubjectInfo info{};
  TvlParmBlock pb{};
  TvlObjTerms terms{};
  TvlLinWork work{};
  TvlRandomEffect records[2]{};
  TvlCovParm list[3]{};
  int32_t colOffsets[1] = {1};
  Vec parms, point, lastPoint, fixedAug = Vec(6), mme = Vec(8), solution = Vec(2), buffers = Vec(2);
  Vec y, X, z0, z1, ones = Vec(10, 1.0), yWork = Vec(10), xWork = Vec(20), pieces = Vec(200);
  std::string mask;
  uint8_t zeroFlags[4] = {};
  double scaleValue = 1;
  bool zeroResponse = false;
  int32_t failAt = -1;

  Vcm(const Vec& at, bool profiled) : point(at), lastPoint(at.size()) {
    gVcm = this;
    parms = at;
    const int32_t count = (int32_t)at.size();
    if (profiled) parms.push_back(0);  // the profiled scale after the counted parameters
    else scaleValue = at.back();
    for (int k = 0; k < 2; k++) {
      TvlRandomEffect& r = records[k];
      r.structure = TVL_COV_VC, r.dim = 1, r.zColsTotal = 1, r.parmCount = 1, r.firstParm = k;
      r.firstOfStatement = r.lastOfStatement = 1;
      r.groupLevels = r.subjectLevels = r.subLevels = 1;
      r.subjectIndex = r.groupIndex = -1;
      r.effectCount = 1;
      r.colOffsets = colOffsets;
      r.derivBuffer = &buffers[(size_t)k];
    }
    for (int32_t k = 0; k < count; k++) {
      TvlCovParm& c = list[k];
      c.ordinal = k, c.active = 1, c.isVariance = 1, c.structCode = TVL_COV_VC;
      if (k < 2) c.block = &records[k];
      else c.residual = 1;
      if (k + 1 < count) c.next = &list[k + 1];
    }
    mask.assign((size_t)count, '1');
    s.covParmList = list;
    s.covParmMask = &mask[0];
    s.zeroDerivFlags = zeroFlags;
    s.randomRecords = records;
    s.randomRecordCount = 2;
    s.gSideStatementCount = 2;
    s.subjectRandomColumns = 2;
    s.covParmVector = parms.data();
    s.covParmCount = count;
    s.epsTol = s.cholTol = s.floorTol = 1e-12;
    s.singular = 1e-12;
    s.scaleInR = 1;
    s.subjectCount = 18;
    info.processingIndex = 0;
    s.subjectInfo = &info;
    s.memSized = 1;
    cache.rvState = cache.gStateA = cache.gStateB = 17;
    cache.covParmsDivided = profiled ? 1 : 0;
    s.matrixCache = &cache;
    s.rPackedSize = 55;
    s.xColumns = 2;
    s.fixedXpxLength = 3;
    s.fixedCrossLength = 6;
    s.fixedXpx = fixedAug.data();
    s.mme = mme.data();
    s.fixedSolution = solution.data();
    s.lastEvalPoint = lastPoint.data();
    s.scaleHandling = profiled ? 2 : 0;
    s.reml = 1;
    s.maxSubjectSize = 10;
    s.residualDf = 178;
    s.nObsUsed = 180;
    pb.point = point.data();
    pb.parmCount = count;
    s.parmBlock = &pb;
    double* piece = pieces.data();
    for (double** v : {&terms.gradLogDet, &terms.gradQuad, &terms.gradReml, &terms.spareGradient, &terms.hessLogDet,
                       &terms.hessQuad, &terms.hessReml, &terms.scaleOuter, &terms.spareHessian}) {
      *v = piece;
      piece += 20;
    }
    s.objTerms = &terms;
    work.yUnitWork = yWork.data();
    work.xUnitWork = xWork.data();
    s.workArrays = &work;
    tvlCacheGBlocks(&s);
    tvlCovLoaders = tvlCovDefaultLoaders();
    tvlCovLoaders.load = [](TvlProcState* st, int64_t subject) { return gVcm->load(st, subject); };
    tvlCovLoaders.scale = [](TvlProcState* st, int32_t) { st->curScale = &gVcm->scaleValue; };
    tvlLikeServices = tvlLikeDefaultServices();
    tvlLikeServices.profiledScale = [](TvlProcState* st, int32_t kind) {
      if (kind != 1) return 0;
      st->currentScale = st->objTerms->quadForm / 178.0;
      st->invScale = 1 / st->currentScale;
      return 0;
    };
    // The parameters over the scale, copied into the optimizer point.
    tvlLikeServices.scaleParms = [](TvlProcState* st, int64_t n, char, int32_t copy, double scale) {
      for (int64_t k = 0; k < n; k++) {
        st->covParmVector[k] /= scale;
        if (copy) st->parmBlock->point[k] = st->covParmVector[k];
      }
      st->matrixCache->covParmsDivided = 1;
    };
  }
  ~Vcm() {
    tvlCovLoaders = tvlCovDefaultLoaders();
    tvlLikeServices = tvlLikeDefaultServices();
    gVcm = nullptr;
  }
  int32_t load(TvlProcState* st, int64_t subject) {
    if (subject == failAt) return 1;
    const Data& d = data();
    const int64_t from = subject * 10;
    y.assign(10, 0.0);
    X.clear();
    z0.clear();
    z1.clear();
    for (int64_t r = 0; r < 10; r++) {
      const double day = d.days[(size_t)(from + r)];
      y[(size_t)r] = zeroResponse ? 0 : d.reaction[(size_t)(from + r)];
      X.push_back(1);
      X.push_back(day);
      z0.push_back(1);
      z1.push_back(day);
    }
    st->subjY = y.data();
    st->subjX = X.data();
    st->nObs = 10;
    st->rScale = ones.data();
    cache.zBlocks[0] = z0.data();
    cache.zBlocks[1] = z1.data();
    st->loadedSubject = (int32_t)subject;
    return 0;
  }
};

json vcEvaluations() {
  std::ifstream in(qortest::sharedPath("reference/tarnvel-fit/linearized.json"));
  return json::parse(in)["sleepstudy_vc"]["evals"];
}

TEST(TarnvelStartValues, TheConsistentSystemHasTheRemlPointAsItsSolution) {
  qortest::runInStep([] {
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
      EXPECT_EQ(f.pb.gradient, nullptr);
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
  qortest::runInStep([] {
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
      // A failed Hessian pass: 23, the objective and the arrays as they were.
      Vcm f(ev["point"].get<Vec>(), false);
      f.failAt = 4;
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

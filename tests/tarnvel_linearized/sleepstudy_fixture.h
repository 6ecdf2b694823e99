// The sleepstudy fixture of the linearized-model tests: the state of a fit
// at one covariance-parameter point with a test double of the observation
// loader, which hands each subject's rows, X and Z to the covariance
// builders, and of the fit driver's profiled-scale services.
#pragma once
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <fstream>
#include <functional>
#include <nlohmann/json.hpp>
#include <string>
#include <utility>
#include <vector>

#include "covariance/tvl_cov.h"
#include "covariance/tvl_rgv.h"
#include "linearized/tvl_hessian.h"
#include "linearized/tvl_linearized.h"
#include "qor_test.h"
#include "state/tvl_parm_block.h"
#include "state/tvl_state.h"

namespace tvllintest {

using nlohmann::json;

using Vec = std::vector<double>;

inline json linearizedReference() {
  std::ifstream in(qortest::sharedPath("reference/tarnvel-fit/linearized.json"));
  return json::parse(in);
}

// sleepstudy in file order: 18 subjects of 10 days each.
struct Sleepstudy {
  Vec reaction, days;
  std::vector<int32_t> first;  // first row of each subject, then the row count
  Sleepstudy() {
    const auto rows = qortest::readCsvRows(qortest::sharedPath("data/sleepstudy.csv"));
    std::string last;
    for (size_t r = 1; r < rows.size(); r++) {
      reaction.push_back(std::stod(rows[r][0]));
      days.push_back(std::stod(rows[r][1]));
      if (rows[r][2] != last) first.push_back((int32_t)r - 1);
      last = rows[r][2];
    }
    first.push_back((int32_t)reaction.size());
  }
};
inline const Sleepstudy& sleepstudy() {
  static const Sleepstudy data;
  return data;
}

enum class Model { VC, UN, AR1 };
// The reference cases of the three models.
inline const std::vector<std::pair<std::string, Model>> kReferenceCases = {
    {"sleepstudy_vc", Model::VC}, {"sleepstudy_un", Model::UN}, {"sleepstudy_ar1", Model::AR1}};

struct Fixture;
inline Fixture* gFixture = nullptr;

// The state of a sleepstudy fit at one point, with the loader double.
struct Fixture {
  TvlProcState s{};
  TvlMatrixCache cache{};
  TvlSubjectInfo info{};
  TvlParmBlock pb{};
  TvlObjTerms terms{};
  TvlLinWork work{};
  std::vector<TvlRandomEffect> records;
  std::vector<int32_t> colOffsets{1, 1};
  Vec parms, point, lastPoint, fixedAug = Vec(6), mme = Vec(8), solution = Vec(2);
  Vec y, X, z0, z1, ones = Vec(10, 1.0), yWork = Vec(10), xWork = Vec(20);
  std::vector<int32_t> positions{0, 1, 2, 3, 4, 5, 6, 7, 8, 9};
  double scaleValue = 1;
  char text[40] = {};
  int32_t profiledCalls = 0, memCalls = 0, loadsFailingAt = -1;
  bool zeroResponse = false;
  std::function<bool(int64_t)> emptySubject = [](int64_t) { return false; };
  // The parameter list and the derivative areas of the Hessian pass.
  std::vector<TvlCovParm> list;
  std::vector<Vec> derivBuffers;
  std::vector<uint8_t> zeroFlags = std::vector<uint8_t>(8);
  std::string mask;
  Vec gradient, hessian, pieces;

  Fixture(Model model, const Vec& at, bool profiled, bool restricted) : point(at), lastPoint(at.size()) {
    qortest::session();
    gFixture = this;
    parms = at;
    if (!profiled) scaleValue = parms.back();
    if (model == Model::UN) {
      records.resize(1);
      TvlRandomEffect& un = records[0];
      un.structure = TVL_COV_UN, un.order = 2, un.dim = 2, un.zColsTotal = 2, un.parmCount = 3;
      colOffsets = {2};
    } else {
      records.resize(2);
      TvlRandomEffect& a = records[0];
      a.structure = TVL_COV_VC, a.dim = 1, a.zColsTotal = 1, a.parmCount = 1;
      TvlRandomEffect& b = records[1];
      if (model == Model::VC) {
        b = a;
        b.firstParm = 1;
      } else {
        b.structure = TVL_COV_AR, b.order = 1, b.dim = 10, b.parmCount = 1, b.firstParm = 1, b.side = 1;
        s.rSideStatementCount = 1;
        s.rSideParms = 1;
      }
    }
    for (auto& r : records) {
      r.firstOfStatement = r.lastOfStatement = 1;
      r.groupLevels = r.subjectLevels = r.subLevels = 1;
      r.subjectIndex = r.groupIndex = -1;
      r.effectCount = 1;
      r.colOffsets = colOffsets.data();
    }
    s.randomRecords = records.data();
    s.randomRecordCount = (int32_t)records.size();
    s.gSideStatementCount = model == Model::UN ? 1 : (model == Model::VC ? 2 : 1);
    s.subjectRandomColumns = model == Model::AR1 ? 1 : 2;
    s.covParmVector = parms.data();
    s.covParmCount = (int64_t)parms.size();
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
    s.reml = restricted ? 1 : 0;
    s.likeStrategy = TVL_STRATEGY_Q;
    s.notesEnabled = 1;
    s.textBuffer = text;
    s.textBufferLen = (int32_t)sizeof text;
    pb.point = point.data();
    pb.parmCount = (int32_t)point.size();
    pb.iterations = 3;
    pb.keepSolutions = 1;
    s.parmBlock = &pb;
    s.objTerms = &terms;
    work.yUnitWork = yWork.data();
    work.xUnitWork = xWork.data();
    s.workArrays = &work;
    tvlCacheGBlocks(&s);
    if (model == Model::AR1) {
      records[1].obsLevel = positions.data();
      records[1].secondDerivative = 1;
    }
    // The parameters in vector order: the G side, then the R side, then
    // (not profiled) "Residual".
    const int32_t count = (int32_t)parms.size();
    list.resize((size_t)count);
    derivBuffers.resize(records.size(), Vec(3));
    for (size_t r = 0; r < records.size(); r++) records[r].derivBuffer = derivBuffers[r].data();
    for (int32_t k = 0; k < count; k++) {
      TvlCovParm& c = list[(size_t)k];
      c.ordinal = k;
      c.active = 1;
      c.isVariance = 1;
      if (model == Model::UN && k < 3) {
        c.block = &records[0], c.indexInBlock = k, c.structCode = TVL_COV_UN;
      } else if (k < (model == Model::UN ? 3 : 2) && !(model == Model::AR1 && k == 1)) {
        c.block = &records[(size_t)k], c.structCode = TVL_COV_VC;
      } else if (model == Model::AR1 && k == 1) {
        c.block = &records[1], c.structCode = TVL_COV_AR, c.residual = 1;
      } else {
        c.structCode = TVL_COV_VC, c.residual = 1;  // "Residual"
      }
      if (k + 1 < count) c.next = &list[(size_t)k + 1];
    }
    s.covParmList = list.data();
    mask.assign((size_t)count, '1');
    s.covParmMask = &mask[0];
    s.zeroDerivFlags = zeroFlags.data();
    // Room for the quadratic-form system, whose order counts a profiled scale.
    const size_t N = (size_t)((count + 1) * (count + 2) / 2);
    gradient.assign((size_t)count, 0);
    hessian.assign(N, 0);
    pieces.assign(4 * (size_t)(count + 1) + 6 * N, 0);
    double* piece = pieces.data();
    for (double** g : {&terms.gradLogDet, &terms.gradQuad, &terms.gradReml, &terms.spareGradient}) {
      *g = piece;
      piece += count + 1;
    }
    for (double** h : {&terms.hessLogDet, &terms.hessQuad, &terms.hessReml, &terms.scaleOuter, &terms.spareHessian}) {
      *h = piece;
      piece += N;
    }
    pb.gradient = gradient.data();
    pb.hessian = hessian.data();
    s.maxSubjectSize = 10;
    s.residualDf = 178;
    s.nObsUsed = 180;

    tvlCovLoaders = tvlCovDefaultLoaders();
    tvlCovLoaders.load = [](TvlProcState* st, int64_t subject) { return gFixture->load(st, subject); };
    tvlCovLoaders.scale = [](TvlProcState* st, int32_t) { st->curScale = &gFixture->scaleValue; };
    tvlCovLoaders.mem = [](TvlProcState* st, int32_t flag) {
      gFixture->memCalls++;
      if (flag == 1) st->qtransLayout = 1;
      return 0;
    };
    tvlLikeServices = tvlLikeDefaultServices();
    // The profiled scale of the fit driver: r'V^-1 r over its residual count.
    tvlLikeServices.profiledScale = [](TvlProcState* st, int32_t kind) {
      if (kind != 1) return 0;  // kind 2 records the objective
      gFixture->profiledCalls++;
      st->currentScale = st->objTerms->quadForm / (180.0 - (st->reml ? 2 : 0));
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
  ~Fixture() {
    tvlCovLoaders = tvlCovDefaultLoaders();
    tvlLikeServices = tvlLikeDefaultServices();
    gFixture = nullptr;
  }

  int32_t load(TvlProcState* st, int64_t subject) {
    if (subject == loadsFailingAt) return 1;
    const Sleepstudy& d = sleepstudy();
    const int32_t from = d.first[(size_t)subject], n = emptySubject(subject) ? 0 : d.first[(size_t)subject + 1] - from;
    y.assign(d.reaction.begin() + from, d.reaction.begin() + from + n);
    if (zeroResponse) std::fill(y.begin(), y.end(), 0.0);
    X.clear();
    z0.clear();
    z1.clear();
    for (int32_t r = 0; r < n; r++) {
      const double day = d.days[(size_t)(from + r)];
      X.push_back(1);
      X.push_back(day);
      if (records[0].structure == TVL_COV_UN) {
        z0.push_back(1);
        z0.push_back(day);
      } else {
        z0.push_back(1);
        z1.push_back(day);
      }
    }
    st->subjY = y.data();
    st->subjX = X.data();
    st->nObs = n;
    st->rScale = ones.data();
    cache.zBlocks[0] = z0.data();
    if (cache.gBlockCount > 1) cache.zBlocks[1] = z1.data();
    st->loadedSubject = (int32_t)subject;
    return 0;
  }

  // Inside a step (the builders' areas come from the step's pool).
  int32_t evaluate() { return tvllik(&s); }
};

inline void expectRelative(double got, double want, double tol, const std::string& what) {
  EXPECT_NEAR(got, want, tol * std::max(1.0, std::fabs(want))) << what;
}

// Runs a test body inside one step.
inline void inStep(const std::function<void()>& body) { qortest::runInStep(body); }
// The same for a body whose step must end normally: a step that an error of
// the engine ended has checked nothing after it.
inline void inCleanStep(const std::function<void()>& body) {
  EXPECT_EQ(qortest::runInStep(body), 0) << "the step ended early";
}

}  // namespace tvllintest

// The Q-transform objective of the linear mixed model on sleepstudy against
// the dense reference evaluations (V formed in full, beta by generalized
// least squares), and the entry's stale rule, fallback and failure paths.
// The subjects are loaded by a test double of the observation loader that
// hands each subject's rows, X and Z to the covariance builders.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <fstream>
#include <functional>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "covariance/tvl_cov.h"
#include "covariance/tvl_rgv.h"
#include "linearized/tvl_hessian.h"
#include "linearized/tvl_linearized.h"
#include "qor_test.h"
#include "state/tvl_parm_block.h"
#include "state/tvl_state.h"

using nlohmann::json;

namespace {

using Vec = std::vector<double>;

json linearizedReference() {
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
const Sleepstudy& sleepstudy() {
  static const Sleepstudy data;
  return data;
}

enum class Model { VC, UN, AR1 };

struct Fixture;
Fixture* gFixture = nullptr;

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
    const size_t N = (size_t)(count * (count + 1) / 2);
    gradient.assign((size_t)count, 0);
    hessian.assign(N, 0);
    pieces.assign(4 * (size_t)count + 6 * N, 0);
    double* piece = pieces.data();
    for (double** g : {&terms.gradLogDet, &terms.gradQuad, &terms.gradReml, &terms.spareGradient}) {
      *g = piece;
      piece += count;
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
    tvlLikeServices.profiledScale = [](TvlProcState* st, int32_t) {
      gFixture->profiledCalls++;
      st->currentScale = st->objTerms->quadForm / (180.0 - (st->reml ? 2 : 0));
      st->invScale = 1 / st->currentScale;
      return 0;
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

void expectRelative(double got, double want, double tol, const std::string& what) {
  EXPECT_NEAR(got, want, tol * std::max(1.0, std::fabs(want))) << what;
}

// Runs a test body inside one step.
void inStep(const std::function<void()>& body) { qortest::runInStep(body); }

TEST(TarnvelQtransform, PiecesAndSolutionEqualTheDenseReference) {
  inStep([] {
  const json ref = linearizedReference();
  int32_t checked = 0;
  for (const auto& [name, model] : {std::pair<std::string, Model>{"sleepstudy_vc", Model::VC},
                                    {"sleepstudy_un", Model::UN},
                                    {"sleepstudy_ar1", Model::AR1}}) {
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
      const double nc = profiled ? f.terms.logDetV + d * std::log(f.terms.quadForm) + (restricted ? f.terms.logDetXVX : 0)
                                 : f.terms.logDetV + f.terms.quadForm + (restricted ? f.terms.logDetXVX : 0);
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
  inStep([] {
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
  inStep([] {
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
  inStep([] {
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
  inStep([] {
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
  inStep([] {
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

namespace {

// Packed lower triangle of a reference matrix given by rows.
Vec packedOf(const json& rows) {
  Vec out;
  for (size_t i = 0; i < rows.size(); i++)
    for (size_t j = 0; j <= i; j++) out.push_back(rows[i][j].get<double>());
  return out;
}

TEST(TarnvelHessian, ObservedAndExpectedFormsEqualTheReference) {
  inStep([] {
    const json ref = linearizedReference();
    int32_t checked = 0;
    for (const auto& [name, model] : {std::pair<std::string, Model>{"sleepstudy_vc", Model::VC},
                                      {"sleepstudy_un", Model::UN},
                                      {"sleepstudy_ar1", Model::AR1}}) {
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
              EXPECT_NEAR(f.hessian[k], x[k], 1e-8 * std::fabs(x[k])) << what << " expected " << k << " variant " << variant;
          }
        }
        checked++;
      }
    }
    EXPECT_EQ(checked, 7);
  });
}

TEST(TarnvelHessian, HeldParametersKeepTheirPlaceAndStayZero) {
  inStep([] {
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

}  // namespace

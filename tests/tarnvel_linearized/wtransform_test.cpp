// The W and QW transforms, their gradient, the mixed model equations and the
// random-effect solutions beyond the reference points: the factor form
// against a dense inverse, the forms and refusals of the G side, the notes of
// a fixed-effect pattern that changed or an R that is not positive definite,
// the buffer and pivot rules of the equations, failed member writes, and the
// threaded solutions and those of subjects read by sub-subjects.
#include <functional>

#include "covariance/tvl_packed.h"
#include "linearized/tvl_lin_blocks.h"
#include "linearized_case.h"
#include "qor/gcb.h"
#include "qor/hk_handle.h"
#include "qor/services.h"
#include "records/tvl_subject_records.h"
#include "qor/linalg/crossproduct_threads.h"

using namespace tvllintest;

namespace {

json reference(const char* name) { return linearizedReference()[name]; }
const json& firstEval(const json& ref) { return ref["evals"][0]; }

int32_t messages(int32_t number) {
  int32_t count = 0;
  for (const auto& e : qortest::logEntries()) count += e.catalog == 839 && e.number == number;
  return count;
}

// A 3 x 3 G = L L' and a subject's W of order 5 (one X column, three random
// effects, y): the factor form swept and transformed back equals the inverse
// form with G^-1 added and swept, for a full root, for the diagonal root of
// variance components held dense (which takes the diagonal products alone)
// and for that root held as its three values.
TEST(TarnvelWtransform, FactorFormAgreesWithTheDenseInverse) {
  const double roots[3][9] = {{1.5, 0, 0, 0.4, 0.8, 0, -0.3, 0.2, 0.6},
                              {1.5, 0, 0, 0, 0.8, 0, 0, 0, 0.6},
                              {1.5, 0, 0, 0, 0.8, 0, 0, 0, 0.6}};
  for (int form = 0; form < 3; form++) inCleanStep([&roots, form] {
    const double* L = roots[form];
    // G^-1 by the dense inverse of L L'.
    double G[9], Gi[9];
    for (int i = 0; i < 3; i++)
      for (int j = 0; j < 3; j++) {
        double v = 0;
        for (int k = 0; k < 3; k++) v += L[i * 3 + k] * L[j * 3 + k];
        G[i * 3 + j] = Gi[i * 3 + j] = v;
      }
    ASSERT_TRUE(tvllin::spdInverse(Gi, 3));
    for (int i = 0; i < 3; i++)
      for (int j = 0; j < 3; j++) {
        double v = 0;
        for (int k = 0; k < 3; k++) v += G[i * 3 + k] * Gi[k * 3 + j];
        EXPECT_NEAR(v, i == j ? 1 : 0, 1e-13);
      }
    // W = T'T of six rows [x z1 z2 z3 y].
    const double T[30] = {1, 1, 0, 0.5, 2.0, 1, 0, 1, 0.2, 1.1, 1, 1, 1, 0.1, 0.3,
                          1, 0, 0, 1.0, 1.7, 1, 1, 0.3, 0, 0.9, 1, 0.5, 0.5, 0.5, 2.2};
    Vec W(15, 0);
    tvllin::addCrossproduct(T, 6, 5, W.data());
    TvlProcState s{};
    TvlMatrixCache c{};
    int32_t dims[1] = {3};
    int16_t diagonal[1] = {0};
    double packedInverse[6];
    for (int i = 0, k = 0; i < 3; i++)
      for (int j = 0; j <= i; j++) packedInverse[k++] = Gi[i * 3 + j];
    double* set1[1] = {packedInverse};
    c.gBlockCount = 1, c.gBlockDims = dims, c.gDiagStored = diagonal, c.gSet1Blocks = set1;
    s.matrixCache = &c;
    s.xColumns = 1;
    s.subjectRandomColumns = 3;
    Vec inverseForm = W;
    EXPECT_EQ(tvlaig(&c, inverseForm.data(), 1, 1), 1);
    Vec factorForm = W, scratch(9 + 3 * 5);
    std::copy(L, L + 9, scratch.begin());
    if (form == 2) {
      s.gRootDiagonal = 1;
      scratch = {L[0], L[4], L[8]};
    }
    ApplyCholGtoW0(&s, 5, scratch.data(), factorForm.data());
    char status[8];
    double work[5], diag[5], logDet = 0;
    tvlswp(inverseForm.data(), 1, 3, 5, status, work, 1e-12, diag, &logDet, 1);
    const double inverseLog = logDet;
    tvlswp(factorForm.data(), 1, 3, 5, status, work, 1e-12, diag, &logDet, 1);
    ApplyCholGtoSweep(&s, 5, scratch.data(), factorForm.data());
    for (size_t k = 0; k < 15; k++) EXPECT_NEAR(factorForm[k], inverseForm[k], 1e-12 * std::max(1.0, std::fabs(inverseForm[k]))) << k;
    // log|C| of the inverse form = log|L'AL + I| - log|G|.
    const double logG = 2 * (std::log(1.5) + std::log(0.8) + std::log(0.6));
    EXPECT_NEAR(inverseLog + logG, logDet, 1e-12);
    // No G blocks: nothing is added.
    c.gBlockCount = 0;
    Vec untouched = W;
    EXPECT_EQ(tvlaig(&c, untouched.data(), 1, 1), 0);
    EXPECT_EQ(untouched, W);
  });
}

// Pieces of one W evaluation against the Q transform at the same point.
void expectSameObjective(LinCase& w, LinCase& q, const std::string& what) {
  expectRelative(w.terms.logDetV, q.terms.logDetV, 1e-10, what + " logDetV");
  expectRelative(w.terms.quadForm, q.terms.quadForm, 1e-10, what + " quadForm");
  expectRelative(w.terms.logDetXVX, q.terms.logDetXVX, 1e-10, what + " logDetXVX");
}

TEST(TarnvelWtransform, InverseAndFactorFormsAndTheRefusedG) {
  inCleanStep([] {
    const json ref = reference("sleepstudy_vc");
    struct Case {
      const char* what;
      Vec point;
      int16_t forceFactor, forceTransform, profiling;
      int32_t rc;          // of the W evaluation through tvllik
      int32_t transform;   // lastTransform afterwards: 1 the W transform answered, 0 the Q fallback
    };
    const Case cases[] = {
        {"inverse form", {0.96, 0.055}, 0, 0, 0, 0, 1},
        {"forced factor form", {0.96, 0.055}, 1, 0, 0, 0, 1},
        {"zero variance, factor form", {0.96, 0}, 0, 1, 0, 0, 1},
        {"zero variance refused", {0.96, 0}, 0, 0, 0, 0, 0},
        {"indefinite G", {0.96, -0.001}, 0, 1, 0, 0, 0},
        {"indefinite G while profiling", {0.96, -0.001}, 0, 1, 1, TVL_LIKE_G_NOT_PD_PROFILE, 1},
    };
    for (const Case& c : cases) {
      LinCase q(Kind::SleepVC, ref, c.point, true, true);
      ASSERT_EQ(tvllik(&q.s), 0) << c.what;
      LinCase w(Kind::SleepVC, ref, c.point, true, true);
      w.s.likeStrategy = TVL_STRATEGY_W;
      w.s.forceGFactor = c.forceFactor;
      w.s.forceTransform1 = w.s.forceTransform2 = c.forceTransform;
      w.s.profiling = c.profiling;
      EXPECT_EQ(tvllik(&w.s), c.rc) << c.what;
      EXPECT_EQ(w.s.lastTransform, c.transform) << c.what;
      if (c.rc == 0) expectSameObjective(w, q, c.what);
      if (c.rc == 0) {
        // The gradient follows the same route.
        ASSERT_EQ(tvllikd(&w.s), 0) << c.what;
        ASSERT_EQ(tvllikd(&q.s), 0) << c.what;
        for (size_t k = 0; k < 2; k++) EXPECT_NEAR(w.gradient[k], q.gradient[k], 1e-7 * std::max(1.0, std::fabs(q.gradient[k]))) << c.what;
        // So does the Hessian, observed and expected, without the Q pass.
        for (int16_t expected : {0, 1}) {
          w.s.expectedHessian = q.s.expectedHessian = expected;
          ASSERT_EQ(tvllikh(&w.s), 0) << c.what;
          ASSERT_EQ(tvllikh(&q.s), 0) << c.what;
          EXPECT_EQ(w.s.lastTransform, c.transform) << c.what;
          for (size_t k = 0; k < 3; k++)
            EXPECT_NEAR(w.hessian[k], q.hessian[k], 1e-7 * std::max(1.0, std::fabs(q.hessian[k]))) << c.what << " " << expected;
        }
      }
    }
  });
}

// The gradient and packed Hessian (observed, then expected) of tvllikh under
// one strategy, and the transform that answered each pass (0: the Q pass).
struct HessianForms {
  Vec observed, expected;
  std::vector<int32_t> transforms;
  int32_t rc = 0;
};
HessianForms hessianForms(Kind kind, const Vec& point, bool profiled, int32_t strategy,
                          const std::function<void(LinCase&)>& setUp) {
  HessianForms out;
  LinCase f(kind, reference("sleepstudy_un"), point, profiled, true);
  setUp(f);
  f.s.likeStrategy = strategy;
  for (int16_t expected : {0, 1}) {
    f.s.expectedHessian = expected;
    out.rc = tvllikh(&f.s);
    if (out.rc != 0) return out;
    out.transforms.push_back(f.s.lastTransform);
    Vec& h = expected ? out.expected : out.observed;
    const int64_t n = tvlHessOrder(&f.s);
    h.assign(f.pb.gradient, f.pb.gradient + n);
    h.insert(h.end(), f.pb.hessian, f.pb.hessian + n * (n + 1) / 2);
  }
  return out;
}

void expectSameForms(const Vec& got, const Vec& want, const std::string& what) {
  ASSERT_EQ(got.size(), want.size()) << what;
  double largest = 0;
  for (double v : want) largest = std::max(largest, std::fabs(v));
  for (size_t k = 0; k < want.size(); k++) EXPECT_NEAR(got[k], want[k], 1e-8 * largest) << what << " " << k;
}

// A 2 x 2 G of Cholesky parameters (G = L L', second derivatives of G), a
// held parameter and the quadratic-form system: the W pass forms every
// Hessian term from the stored crossproducts and equals the Q pass; so does
// the QW pass with AR(1) residuals.
TEST(TarnvelWtransform, TheHessianPassEqualsTheQPass) {
  inCleanStep([] {
    auto cholesky = [](LinCase& f) {
      f.records[0].structure = TVL_COV_CHOL;
      f.records[0].secondDerivative = 1;
      for (int i = 0; i < 3; i++) f.list[(size_t)i].structCode = TVL_COV_CHOL;
    };
    // The system's arrays have room for the scale's component.
    auto system = [](LinCase& f) {
      f.s.unParmMode = 1;
      f.pb.gradient = f.terms.spareGradient;
      f.pb.hessian = f.terms.spareHessian;
    };
    struct Case {
      const char* what;
      Vec point;
      bool profiled;
      std::function<void(LinCase&)> setUp;
    };
    const Case cases[] = {
        {"Cholesky G, profiled", {0.95, 0.05, 0.23}, true, cholesky},
        {"Cholesky G with the residual", {24.7, 1.2, 5.9, 650}, false, cholesky},
        {"Cholesky G, a held parameter", {24.7, 1.2, 5.9, 650}, false,
         [&](LinCase& f) {
           cholesky(f);
           f.mask[1] = '0';
         }},
        {"UN G, quadratic-form system with the scale", {0.95, 0.05, 0.23}, true, system},
        {"UN G, quadratic-form system with the residual", {600, 10, 35, 650}, false, system},
    };
    for (const Case& c : cases) {
      const HessianForms q = hessianForms(Kind::SleepUN, c.point, c.profiled, TVL_STRATEGY_Q, c.setUp);
      const HessianForms w = hessianForms(Kind::SleepUN, c.point, c.profiled, TVL_STRATEGY_W, c.setUp);
      ASSERT_EQ(q.rc, 0) << c.what;
      ASSERT_EQ(w.rc, 0) << c.what;
      EXPECT_EQ(w.transforms, (std::vector<int32_t>{1, 1})) << c.what;
      expectSameForms(w.observed, q.observed, std::string(c.what) + " observed");
      expectSameForms(w.expected, q.expected, std::string(c.what) + " expected");
    }
    {
      // The QW pass: AR(1) residuals (their second derivatives) beside the
      // random intercept, and its quadratic-form system with the scale.
      for (bool inSystem : {false, true}) {
        auto setUp = [&](LinCase& f) {
          if (inSystem) system(f);
        };
        const HessianForms q = hessianForms(Kind::SleepAR1, {0.9, 0.6}, true, TVL_STRATEGY_Q, setUp);
        const HessianForms qw = hessianForms(Kind::SleepAR1, {0.9, 0.6}, true, TVL_STRATEGY_QW, setUp);
        ASSERT_EQ(q.rc, 0) << inSystem;
        ASSERT_EQ(qw.rc, 0) << inSystem;
        EXPECT_EQ(qw.transforms, (std::vector<int32_t>{2, 2})) << inSystem;
        expectSameForms(qw.observed, q.observed, inSystem ? "QW system" : "QW observed");
        expectSameForms(qw.expected, q.expected, inSystem ? "QW system, expected" : "QW expected");
      }
    }
    {
      // An indefinite G: the W preparation refuses; the Hessian falls back
      // to the Q pass, except in the quadratic-form system (40).
      const Vec indefinite = {0.95, 0.48, 0.23};
      const HessianForms fit = hessianForms(Kind::SleepUN, indefinite, true, TVL_STRATEGY_W, [](LinCase& f) {
        f.s.forceTransform1 = f.s.forceTransform2 = 1;
      });
      EXPECT_EQ(fit.rc, 0);
      EXPECT_EQ(fit.transforms, (std::vector<int32_t>{0, 0}));
      const HessianForms refused = hessianForms(Kind::SleepUN, indefinite, true, TVL_STRATEGY_W, [&](LinCase& f) {
        f.s.forceTransform1 = f.s.forceTransform2 = 1;
        system(f);
      });
      EXPECT_EQ(refused.rc, TVL_LIKE_G_NOT_PD_PROFILE);
    }
  });
}

// Two crossed class effects as one block (9 x 4 levels, weighted rows): the
// W pass eliminates the leading effect's diagonal block and works at the
// order of the rest; its gradient and Hessian equal the Q pass's of the
// 72-row V, observed, expected and in the quadratic-form system (whose R
// component meets the leading columns), with either effect leading.
TEST(TarnvelWtransform, CrossedOneBlockHessianEqualsTheQPass) {
  inCleanStep([] {
    for (bool wideFirst : {true, false}) {
      CaseData d;
      d.p = 2;
      d.subjects = 1;
      const int32_t na = wideFirst ? 9 : 4, nb = wideFirst ? 4 : 9;
      d.blockCols = {na, nb};
      d.zValue.resize(2);
      d.zCol.resize(2);
      for (int32_t r = 0; r < 72; r++) {
        const int32_t a = r % na, b = (r / na + 2 * r) % nb;
        const double x = std::sin(0.7 * r);
        d.X.insert(d.X.end(), {1, x});
        d.y.push_back(1 + 0.5 * x + 0.3 * std::cos(1.3 * a) - 0.4 * std::sin(2.1 * b) + 0.2 * std::cos(3.7 * r));
        d.rScale.push_back(1 / std::sqrt(1 + 0.5 * std::cos(0.9 * r)));
        d.subject.push_back(0);
        d.zValue[0].push_back(1);
        d.zCol[0].push_back(a);
        d.zValue[1].push_back(1);
        d.zCol[1].push_back(b);
      }
      for (bool system : {false, true})
        for (int32_t strategy : {TVL_STRATEGY_Q, TVL_STRATEGY_W}) {
          static HessianForms q;
          LinCase f(Kind::Grouse, d, {0.6, 0.25}, false, true);
          if (system) {
            f.s.unParmMode = 1;
            f.pb.gradient = f.terms.spareGradient;
            f.pb.hessian = f.terms.spareHessian;
          }
          f.s.likeStrategy = strategy;
          ASSERT_EQ(tvllik(&f.s), 0);
          HessianForms h;
          for (int16_t expected : {0, 1}) {
            f.s.expectedHessian = expected;
            ASSERT_EQ(tvllikh(&f.s), 0) << strategy;
            const int64_t n = tvlHessOrder(&f.s);
            Vec& out = expected ? h.expected : h.observed;
            out.assign(f.pb.gradient, f.pb.gradient + n);
            out.insert(out.end(), f.pb.hessian, f.pb.hessian + n * (n + 1) / 2);
          }
          const std::string what = std::string(wideFirst ? "wide" : "narrow") + (system ? " system" : "");
          if (strategy == TVL_STRATEGY_Q) {
            q = h;
            continue;
          }
          expectSameForms(h.observed, q.observed, what + " observed");
          expectSameForms(h.expected, q.expected, what + " expected");
        }
    }
  });
}

TEST(TarnvelWtransform, RecordsAreWrittenOncePerPseudoData) {
  inCleanStep([] {
    const json ref = reference("sleepstudy_vc");
    LinCase f(Kind::SleepVC, ref, firstEval(ref)["point"].get<Vec>(), true, true);
    f.s.likeStrategy = TVL_STRATEGY_W;
    ASSERT_EQ(tvllik(&f.s), 0);
    EXPECT_EQ(f.loads, 18);
    EXPECT_EQ(f.s.wtransReady, 1);
    const double first = f.terms.quadForm;
    // A new point reads the records without loading a subject.
    f.point = {1, 0.05};
    f.parms = f.point;
    f.s.covParmVector = f.parms.data();
    f.pb.point = f.point.data();
    f.cache.covParmsDivided = 1;
    ASSERT_EQ(tvllik(&f.s), 0);
    EXPECT_EQ(f.loads, 18);
    expectRelative(f.terms.quadForm, ref["evals"][1]["quadForm"].get<double>(), 1e-10, "second point");
    EXPECT_NE(f.terms.quadForm, first);
    // New pseudo-data: the records are built again; a load failure gives 2.
    f.s.wtransReady = 0;
    f.loadsFailingAt = 4;
    f.point[0] = 1.1;
    EXPECT_EQ(tvllik(&f.s), TVL_LIKE_LOAD_FAILED);
    EXPECT_EQ(f.s.wtransReady, 0);
  });
}

// cbpp's fixed blocks (intercept and three period columns: no two period
// columns meet in a row) have 3 zeros in 10: below the sparsity threshold
// they are stored as index/value pairs, and the objective, its derivatives
// and the mixed model equations are those of the dense records bit for bit.
TEST(TarnvelWtransform, SparseFixedBlocksAreStoredAsPairs) {
  inCleanStep([] {
    const json ref = reference("cbpp_pl");
    const json& e = firstEval(ref);
    struct Run {
      Vec values;
      std::vector<int64_t> pairs;
    };
    auto run = [&](double sparsity) {
      LinCase f(Kind::Cbpp, ref, Vec{e["point"].get<double>()}, e["profiled"].get<bool>(), e["restricted"].get<bool>());
      const uint32_t options[4] = {1, 0, 0, 0};
      f.s.workPool = hkPoolCreate(Exported_HKHandle, options, 0, "W records");
      f.s.likeStrategy = TVL_STRATEGY_W;
      f.s.sparsity = sparsity;
      Run r;
      EXPECT_EQ(tvllik(&f.s), 0);
      r.values = {f.terms.logDetV, f.terms.quadForm, f.terms.logDetXVX};
      EXPECT_EQ(tvllikh(&f.s), 0);
      r.values.insert(r.values.end(), f.hessian.begin(), f.hessian.end());
      EXPECT_EQ(tvlmmeq(&f.s), 0);
      r.values.insert(r.values.end(), f.s.mme, f.s.mme + f.s.mmeAllocated);
      EXPECT_EQ(f.s.lastTransform, TVL_STRATEGY_W);
      const int64_t* counts = f.s.subjectRecordIndex ? f.s.subjectRecordIndex->pairCounts02 : nullptr;
      for (int64_t k = 0; counts && k < f.s.subjectCount; k++) r.pairs.push_back(counts[k]);
      f.s.workPool->ops->destroy(f.s.workPool);
      return r;
    };
    const Run dense = run(0.5), pairs = run(0.2);
    EXPECT_GT(dense.values.size(), 10u);
    EXPECT_EQ(pairs.values, dense.values);
    ASSERT_EQ(pairs.pairs.size(), 15u);
    for (size_t k = 0; k < pairs.pairs.size(); k++) {
      EXPECT_GE(pairs.pairs[k], 3) << k;
      EXPECT_LE(pairs.pairs[k], 7) << k;
    }
    // At the default threshold only the herd with more zeros than values
    // (a period missing) is stored as pairs.
    EXPECT_EQ(std::count(dense.pairs.begin(), dense.pairs.end(), -1), 14);
  });
}

// A W record that cannot be read at the point of the evaluation: the
// gradient gives 13, the Hessian 14 and the mixed model equations 15, the
// gradient left as it was.
TEST(TarnvelWtransform, AnUnreadableRecordFailsEachPass) {
  inCleanStep([] {
    const json ref = reference("sleepstudy_vc");
    struct Case {
      const char* what;
      int32_t (*pass)(TvlProcState*);
      int32_t rc;
    };
    const Case cases[] = {
        {"gradient", tvllikd, 13},
        {"Hessian", tvllikh, 14},
        {"mixed model equations", tvlmmeq, 15},
    };
    for (const Case& c : cases) {
      LinCase f(Kind::SleepVC, ref, firstEval(ref)["point"].get<Vec>(), true, true);
      f.s.likeStrategy = TVL_STRATEGY_W;
      ASSERT_EQ(tvllik(&f.s), 0) << c.what;
      f.gradient.assign(f.gradient.size(), -3);
      void* member = f.s.utilFiles->subjectValues;
      f.s.utilFiles->subjectValues = nullptr;
      EXPECT_EQ(c.pass(&f.s), c.rc) << c.what;
      EXPECT_EQ(f.gradient[0], -3) << c.what;
      f.s.utilFiles->subjectValues = member;
    }
  });
}

// The host's writes to the W pass's utility members failing: every write
// (the stored crossproducts, at the first evaluation), or only those of the
// swept random-effect blocks (at a moved point). Either ends the pass with
// 6 and leaves its member not taken as written.
const QorServiceTable* gWritingHost = nullptr;
QorServiceTable gFailingWrites{};
void* gUnwritableMember = nullptr;
bool gEveryWriteFails = false;
int32_t failingMemberWrite(void* file, const void* buffer, int64_t bytes) {
  if (gEveryWriteFails || file == gUnwritableMember) return -1;
  return gWritingHost->xcwrite(file, buffer, bytes);
}

TEST(TarnvelWtransform, AFailedMemberWriteEndsThePassWith6) {
  inCleanStep([] {
    const json ref = reference("sleepstudy_vc");
    Gcb* gcb = qorGcb();
    gWritingHost = gcb->services;
    gFailingWrites = *gWritingHost;
    gFailingWrites.xcwrite = failingMemberWrite;
    struct Restore {
      Gcb* gcb;
      ~Restore() {
        gcb->services = gWritingHost;
        gEveryWriteFails = false;
        gUnwritableMember = nullptr;
      }
    } restore{gcb};
    {
      LinCase f(Kind::SleepVC, ref, firstEval(ref)["point"].get<Vec>(), true, true);
      f.s.likeStrategy = TVL_STRATEGY_W;
      gcb->services = &gFailingWrites;
      gEveryWriteFails = true;
      EXPECT_EQ(tvllik(&f.s), TVL_LIKE_FILE_FAILED);
      EXPECT_EQ(f.s.wtransReady, 0);
      gEveryWriteFails = false;
      gcb->services = gWritingHost;
    }
    LinCase f(Kind::SleepVC, ref, firstEval(ref)["point"].get<Vec>(), true, true);
    f.s.likeStrategy = TVL_STRATEGY_W;
    ASSERT_EQ(tvllik(&f.s), 0);
    ASSERT_EQ(f.s.wtrans->sweptWritten, 1);
    f.point = {1, 0.05};
    f.parms = f.point;
    f.s.covParmVector = f.parms.data();
    f.pb.point = f.point.data();
    f.cache.covParmsDivided = 1;
    gcb->services = &gFailingWrites;
    gUnwritableMember = f.s.utilFiles->secondValues;
    EXPECT_EQ(tvllik(&f.s), TVL_LIKE_FILE_FAILED);
    EXPECT_EQ(f.s.wtrans->sweptWritten, 0);
    // The point was not taken: the next evaluation writes the blocks again.
    gcb->services = gWritingHost;
    ASSERT_EQ(tvllik(&f.s), 0);
    EXPECT_EQ(f.s.wtrans->sweptWritten, 1);
    expectRelative(f.terms.quadForm, ref["evals"][1]["quadForm"].get<double>(), 1e-10, "written again");
  });
}

// Records whose y'R^-1y was lowered give a negative residual quadratic
// form: with a profiled scale the evaluation refuses it with 12.
TEST(TarnvelWtransform, ANegativeProfiledQuadraticFormGives12) {
  inCleanStep([] {
    const json ref = reference("sleepstudy_vc");
    for (bool profiled : {true, false}) {
      const Vec point = profiled ? firstEval(ref)["point"].get<Vec>() : Vec{600, 30, 650};
      LinCase f(Kind::SleepVC, ref, point, profiled, true);
      f.s.likeStrategy = TVL_STRATEGY_W;
      ASSERT_EQ(tvllik(&f.s), 0);
      const int64_t m = 2 + 2 + 1, packed = m * (m + 1) / 2;
      std::vector<Vec> records((size_t)f.s.subjectCount, Vec((size_t)packed));
      for (int64_t j = 0; j < f.s.subjectCount; j++) ASSERT_EQ(tvlrspr(&f.s, 0, records[(size_t)j].data(), j, 8 * packed, 0), 0);
      for (int64_t j = 0; j < f.s.subjectCount; j++) {
        records[(size_t)j][(size_t)packed - 1] -= 1e7;
        ASSERT_EQ(tvlwspr(&f.s, 0, records[(size_t)j].data(), j, 8 * packed), 0);
      }
      f.point[0] *= 1.01;  // a new point folds the records again
      EXPECT_EQ(tvllik(&f.s), profiled ? TVL_LIKE_BAD_FORM : TVL_LIKE_OK) << profiled;
      if (!profiled) {
        EXPECT_LT(f.terms.quadForm, 0);
      }
    }
  });
}

TEST(TarnvelWtransform, TheGradientEvaluatesAMovedPointFirst) {
  inCleanStep([] {
    for (const char* name : {"sleepstudy_vc", "cbpp_pl"}) {
      const json ref = reference(name);
      const json& e = ref["evals"][1];
      for (int32_t strategy : {TVL_STRATEGY_Q, TVL_STRATEGY_W, TVL_STRATEGY_QW}) {
        LinCase f(std::string(name) == "cbpp_pl" ? Kind::Cbpp : Kind::SleepVC, ref,
                  e["point"].is_number() ? Vec{e["point"].get<double>()} : e["point"].get<Vec>(), e["profiled"].get<bool>(),
                  true);
        f.s.likeStrategy = strategy;
        ASSERT_EQ(tvllikd(&f.s), 0) << name << " " << strategy;
        expectRelative(f.terms.quadForm, e["quadForm"].get<double>(), 1e-10, std::string(name) + " quadForm");
        EXPECT_EQ(f.lastPoint, f.point);
        const json g = e.contains("gradient_closed") ? e["gradient_closed"] : e["gradient"];
        const Vec want = g.is_number() ? Vec{g.get<double>()} : g.get<Vec>();
        for (size_t k = 0; k < want.size(); k++)
          EXPECT_NEAR(f.gradient[k], want[k], 1e-6 * std::fabs(want[k]) + 1e-5) << name << " " << strategy << " " << k;
      }
    }
  });
}

// The reference driver runs grouseticks by location (subject form); here the
// same model as one block (no-subject form, q = 181) meets the same values.
// With the subject-gradient pass on, the W and QW gradient passes keep one
// record per subject with observations, in subject order, whose values add
// up to the gradient; the two transforms give each subject the same share.
TEST(TarnvelWtransform, SubjectGradientRecordsAddUpToTheGradient) {
  inCleanStep([] {
    const struct {
      const char* name;
      Kind kind;
      std::vector<int32_t> strategies;
      int32_t empty;  // a subject without observations, or -1
    } cases[] = {
        {"sleepstudy_vc", Kind::SleepVC, {TVL_STRATEGY_W, TVL_STRATEGY_QW}, -1},
        {"sleepstudy_un", Kind::SleepUN, {TVL_STRATEGY_W, TVL_STRATEGY_QW}, 3},
        {"cbpp_pl", Kind::Cbpp, {TVL_STRATEGY_W, TVL_STRATEGY_QW}, -1},
        {"sleepstudy_ar1", Kind::SleepAR1, {TVL_STRATEGY_QW}, -1},
    };
    for (const auto& c : cases) {
      const json ref = reference(c.name);
      const json& e = firstEval(ref);
      std::vector<Vec> shares;
      for (int32_t strategy : c.strategies) {
        const std::string what = std::string(c.name) + " strategy " + std::to_string(strategy);
        LinCase f(c.kind, ref, e["point"].is_number() ? Vec{e["point"].get<double>()} : e["point"].get<Vec>(),
                  e["profiled"].get<bool>(), true);
        f.s.likeStrategy = strategy;
        f.emptyAt = c.empty;
        f.s.subjectGradientPass = 1;
        ASSERT_EQ(tvllikd(&f.s), 0) << what;
        const int64_t n = f.s.covParmCount, S = f.s.subjectCount;
        ASSERT_EQ(f.s.subjectGradientSlots, n) << what;
        ASSERT_EQ(f.s.subjectGradientCount, c.empty >= 0 ? S - 1 : S) << what;
        Vec sum((size_t)n, 0.0), all((size_t)(S * n), 0.0);
        int64_t last = -1;
        for (int64_t r = 0; r < f.s.subjectGradientCount; r++) {
          const double* record = f.s.subjectGradientValues + r * (n + 1);
          const int64_t subject = (int64_t)record[n];
          EXPECT_GT(subject, last) << what;
          EXPECT_NE(subject, c.empty) << what;
          last = subject;
          for (int64_t k = 0; k < n; k++) {
            sum[(size_t)k] += record[k];
            all[(size_t)(subject * n + k)] = record[k];
          }
        }
        for (int64_t k = 0; k < n; k++)
          EXPECT_NEAR(sum[(size_t)k], f.gradient[(size_t)k], 1e-10 * (1 + std::fabs(f.gradient[(size_t)k]))) << what << " " << k;
        shares.push_back(all);
        // Without the pass nothing is kept.
        f.s.subjectGradientPass = 0;
        ASSERT_EQ(tvllikd(&f.s), 0) << what;
        EXPECT_EQ(f.s.subjectGradientCount, 0) << what;
      }
      for (size_t k = 0; shares.size() == 2 && k < shares[0].size(); k++)
        EXPECT_NEAR(shares[1][k], shares[0][k], 1e-9 * (1 + std::fabs(shares[0][k]))) << c.name << " " << k;
    }
  });
}

TEST(TarnvelWtransform, GrouseticksAsOneBlockMeetsTheReference) {
  inCleanStep([] {
    const json ref = reference("grouseticks_pl");
    const json& e = firstEval(ref);
    const Vec point = e["point"].get<Vec>();
    for (int32_t strategy : {TVL_STRATEGY_Q, TVL_STRATEGY_W}) {
      LinCase f(Kind::Grouse, ref, point, false, true);
      f.s.likeStrategy = strategy;
      f.s.ebeCovWanted = 1;
      const std::string what = "one block, strategy " + std::to_string(strategy);
      ASSERT_EQ(tvllik(&f.s), 0) << what;
      expectRelative(f.terms.logDetV, e["logDetV"].get<double>(), 1e-10, what + " logDetV");
      expectRelative(f.terms.quadForm, e["quadForm"].get<double>(), 1e-10, what + " quadForm");
      expectRelative(f.terms.logDetXVX, e["logDetXVX"].get<double>(), 1e-10, what + " logDetXVX");
      // The solutions through the 403-row V once (no subject effect: every
      // strategy takes that route).
      if (strategy != TVL_STRATEGY_W) continue;
      ASSERT_EQ(tvlblup(&f.s, f.s.fixedXpx + f.s.fixedXpxLength, 1), 0) << what;
      const Vec ebe = e["ebe"].get<Vec>(), pev = e["pev"].get<Vec>();
      ASSERT_EQ(f.s.subjectRandomColumns, (int64_t)ebe.size());
      for (size_t k = 0; k < ebe.size(); k++) {
        EXPECT_NEAR(f.s.ebeSolutions[k], ebe[k], 1e-7 * std::fabs(ebe[k]) + 1e-12) << what << " ebe " << k;
        EXPECT_NEAR(f.s.ebeCov[k], pev[k], 1e-7 * pev[k]) << what << " pev " << k;
      }
      ASSERT_EQ(tvlmmeq(&f.s), 0) << what;
      for (size_t k = 0; k < ebe.size(); k++)
        EXPECT_NEAR(f.s.mme[f.s.mmeLastRow + 4 + (int64_t)k], ebe[k], 1e-7 * std::fabs(ebe[k]) + 1e-12) << what << " " << k;
      // The W gradient of the one block (the Q pass of a 403-row V is left
      // to the subject form).
      ASSERT_EQ(tvllikd(&f.s), 0) << what;
      const Vec g = e["gradient_closed"].get<Vec>();
      for (size_t k = 0; k < 2; k++) EXPECT_NEAR(f.gradient[k], g[k], 1e-6 * std::fabs(g[k]) + 1e-5) << what;
      // So does its Hessian, observed and expected, from the one record.
      for (const char* key : {"hessian", "hessian_expected"}) {
        f.s.expectedHessian = key[7] != 0;
        ASSERT_EQ(tvllikh(&f.s), 0) << what << " " << key;
        EXPECT_EQ(f.s.lastTransform, TVL_STRATEGY_W) << key;
        const json& h = e[key];
        for (size_t i = 0; i < 2; i++)
          for (size_t j = 0; j <= i; j++) {
            const double want = h[i][j].get<double>();
            EXPECT_NEAR(f.hessian[i * (i + 1) / 2 + j], want, 1e-5 * std::fabs(want)) << what << " " << key << i << j;
          }
      }
    }
  });
}

TEST(TarnvelWtransform, ASingularFixedColumnWritesItsNote) {
  inCleanStep([] {
    const json ref = reference("sleepstudy_vc");
    struct Case {
      const char* what;
      std::string flags;
      bool zeroDays;
      int16_t dist;
      int32_t note;
    };
    const Case cases[] = {
        {"estimable before, singular now", "11", true, 0, 754},
        {"singular before, estimable now", "10", false, 0, 755},
    };
    for (int32_t strategy : {TVL_STRATEGY_Q, TVL_STRATEGY_W}) {
      for (const Case& c : cases) {
        LinCase f(Kind::SleepVC, ref, firstEval(ref)["point"].get<Vec>(), true, true);
        if (c.zeroDays)
          for (size_t r = 0; r < f.data.y.size(); r++) f.data.X[2 * r + 1] = 0;
        std::vector<int8_t> flags(c.flags.begin(), c.flags.end());
        f.s.pivotFlags = flags.data();
        f.s.likeStrategy = strategy;
        f.s.distCode = c.dist;
        qortest::clearLog();
        EXPECT_EQ(tvllik(&f.s), TVL_LIKE_BAD_FORM) << c.what;
        EXPECT_EQ(messages(c.note), 1) << c.what << " strategy " << strategy;
        const auto* m = qortest::findMessage(839, c.note);
        ASSERT_NE(m, nullptr);
        EXPECT_NE(m->text.find("column 2"), std::string::npos) << m->text;
      }
    }
    // The QW transform writes the note in the subject form; with the data as
    // one block the result alone tells.
    for (int32_t processing : {0, -1}) {
      const json ar1 = reference("sleepstudy_ar1");
      LinCase f(Kind::SleepAR1, ar1, firstEval(ar1)["point"].get<Vec>(), true, true);
      for (size_t r = 0; r < f.data.y.size(); r++) f.data.X[2 * r + 1] = 0;
      std::vector<int8_t> flags{'1', '1'};
      f.s.pivotFlags = flags.data();
      f.s.likeStrategy = TVL_STRATEGY_QW;
      f.info.processingIndex = processing;
      qortest::clearLog();
      EXPECT_EQ(tvllik(&f.s), TVL_LIKE_BAD_FORM) << processing;
      EXPECT_EQ(messages(754), processing < 0 ? 0 : 1) << processing;
      EXPECT_EQ(f.s.notesEnabled, 1);
    }
    // A multinomial model gets one note without arguments; without notes
    // only the result tells.
    for (int16_t notes : {1, 0}) {
      TvlProcState s{};
      std::vector<int8_t> flags{'1', '1', '1'};
      s.pivotFlags = flags.data();
      s.distCode = 14;
      s.notesEnabled = notes;
      s.singular = 1e-12;
      double A[10] = {2, 0, 0, 1, 0, 3, 1, 0, 1, 5};  // the second and third columns are zero
      char status[4];
      double work[8], logDet = 0;
      qortest::clearLog();
      EXPECT_EQ(SweepX(&s, A, 3, 3, status, &logDet, work, work + 4), TVL_LIKE_BAD_FORM);
      EXPECT_EQ(messages(756), notes);
      EXPECT_EQ(messages(754), 0);
    }
  });
}

TEST(TarnvelQWtransform, NotPositiveDefiniteRAndTheModelWithoutG) {
  inCleanStep([] {
    const json ref = reference("sleepstudy_ar1");
    for (int16_t pseudo : {0, 1}) {
      // A correlation above 1: R is not positive definite in every subject.
      LinCase f(Kind::SleepAR1, ref, {0.9, 1.5}, true, true);
      f.s.likeStrategy = TVL_STRATEGY_QW;
      f.pb.pseudoDataRun = pseudo;
      qortest::clearLog();
      EXPECT_EQ(tvllik(&f.s), TVL_LIKE_V_NOT_PD);
      EXPECT_EQ(tvllik(&f.s), TVL_LIKE_V_NOT_PD);
      EXPECT_EQ(messages(pseudo ? 722 : 723), 1);
      EXPECT_EQ(messages(pseudo ? 723 : 722), 0);
    }
    {
      LinCase f(Kind::SleepAR1, ref, {0.9, 0.6}, true, true);
      f.s.likeStrategy = TVL_STRATEGY_QW;
      f.loadsFailingAt = 3;
      EXPECT_EQ(tvllik(&f.s), TVL_LIKE_BAD_FORM);
    }
    // Only the AR(1) R side: the whitened fixed part reaches the sweep.
    Vec q[2];
    for (int32_t strategy : {TVL_STRATEGY_Q, TVL_STRATEGY_QW}) {
      LinCase f(Kind::SleepAR1, ref, {0, 0.6}, true, true);
      f.records.erase(f.records.begin());
      f.records[0].firstParm = 0;
      f.s.randomRecordCount = 1;
      f.s.gSideStatementCount = 0;
      f.s.subjectRandomColumns = 0;
      f.point = f.parms = {0.6};
      f.lastPoint = {0};
      f.s.covParmVector = f.parms.data();
      f.s.covParmCount = 1;
      f.pb.point = f.point.data();
      f.pb.parmCount = 1;
      f.s.lastEvalPoint = f.lastPoint.data();
      f.list.erase(f.list.begin());
      f.list[0].block = &f.records[0];
      f.list[0].ordinal = 0;
      f.list[0].next = nullptr;
      f.s.covParmList = f.list.data();
      f.cache = TvlMatrixCache{};
      f.cache.rvState = f.cache.gStateA = f.cache.gStateB = 17;
      f.cache.covParmsDivided = 1;
      f.records[0].obsLevel = f.positions.data();
      f.z.clear();
      tvlCacheGBlocks(&f.s);
      f.s.likeStrategy = strategy;
      ASSERT_EQ(tvllik(&f.s), 0) << strategy;
      q[strategy == TVL_STRATEGY_Q ? 0 : 1] = {f.terms.logDetV, f.terms.quadForm, f.terms.logDetXVX};
    }
    for (size_t k = 0; k < 3; k++) expectRelative(q[1][k], q[0][k], 1e-10, "no G piece " + std::to_string(k));
  });
}

TEST(TarnvelMixedModelEquations, BufferReuseAndThePivotTolerance) {
  inCleanStep([] {
    const json ref = reference("sleepstudy_vc");
    LinCase f(Kind::SleepVC, ref, firstEval(ref)["point"].get<Vec>(), true, true);
    ASSERT_EQ(tvllik(&f.s), 0);
    ASSERT_EQ(tvlmmeq(&f.s), 0);
    const int64_t order = 2 + 18 * 2, packed = (order + 1) * (order + 2) / 2;
    EXPECT_EQ(f.s.mmeAllocated, packed);
    EXPECT_EQ(f.s.mmeLastRow, order * (order + 1) / 2);
    double* buffer = f.s.mme;
    const Vec first(buffer, buffer + packed);
    // The same length: the buffer is reused and cleared before the build.
    std::fill(buffer, buffer + packed, 7.0);
    ASSERT_EQ(tvlmmeq(&f.s), 0);
    EXPECT_EQ(f.s.mme, buffer);
    EXPECT_EQ(Vec(buffer, buffer + packed), first);
    // Another length: a new buffer.
    f.s.mmeAllocated = 5;
    ASSERT_EQ(tvlmmeq(&f.s), 0);
    EXPECT_EQ(f.s.mmeAllocated, packed);
    EXPECT_EQ(Vec(f.s.mme, f.s.mme + packed), first);
    // The objective pieces of the equations are those of the objective.
    expectRelative(f.terms.logDetXVX, firstEval(ref)["logDetXVX"].get<double>(), 1e-10, "logDetXVX");
    expectRelative(f.terms.logDetV, firstEval(ref)["logDetV"].get<double>(), 1e-10, "logDetV");
    // A pivot is swept only when its magnitude exceeds tol |d|.
    for (double pivot : {1e-12, 1.0000001e-12, -1.0000001e-12}) {
      double A[3] = {pivot, 0.5, 2.0};
      char status[3] = {'0', '0', '0'};
      double work[2];
      EXPECT_EQ(tvlMmeSweepPivot(A, 0, 2, status, work, 1.0, 1e-12), pivot != 1e-12 ? 1 : 0) << pivot;
    }
  });
}

TEST(TarnvelMixedModelEquations, FactorFormOfASingularG) {
  inCleanStep([] {
    // A zero Days variance: the factor form; the solutions of that effect are 0
    // and the intercepts equal those of the random-intercept model.
    const json ref = reference("sleepstudy_vc");
    LinCase f(Kind::SleepVC, ref, {0.96, 0}, true, true);
    ASSERT_EQ(tvllik(&f.s), 0);
    ASSERT_EQ(tvlmmeq(&f.s), 0);
    LinCase g(Kind::SleepVC, ref, {0.96, 0}, true, true);
    g.s.forceGFactor = 1;
    ASSERT_EQ(tvllik(&g.s), 0);
    ASSERT_EQ(tvlmmeq(&g.s), 0);
    const int64_t y = f.s.mmeLastRow;
    for (int64_t i = 0; i < 18; i++) {
      EXPECT_EQ(f.s.mme[y + 2 + 2 * i + 1], 0) << i;
      EXPECT_NE(f.s.mme[y + 2 + 2 * i], 0) << i;
    }
    LinCase h(Kind::SleepVC, ref, {0.96, 0.055}, true, true);
    ASSERT_EQ(tvllik(&h.s), 0);
    ASSERT_EQ(tvlmmeq(&h.s), 0);
    // A positive definite G in the forced factor form: the same equations.
    LinCase k(Kind::SleepVC, ref, {0.96, 0.055}, true, true);
    k.s.forceGFactor = 1;
    ASSERT_EQ(tvllik(&k.s), 0);
    ASSERT_EQ(tvlmmeq(&k.s), 0);
    const int64_t packed = h.s.mmeAllocated;
    for (int64_t j = 0; j < packed; j++)
      EXPECT_NEAR(k.s.mme[j], h.s.mme[j], 1e-9 * std::max(1.0, std::fabs(h.s.mme[j]))) << j;
  });
}

TvlThreadBuffers* slots(int32_t count) {
  static TvlThreadBuffers t;
  t.count = count;
  return &t;
}

int32_t failedService(ZcthreadJob*) { return 43; }

TEST(TarnvelBlup, ThreadedSolutionsEqualTheSerialOnes) {
  inCleanStep([] {
    const json ref = reference("sleepstudy_vc");
    const json& e = firstEval(ref);
    Vec serial[2], threaded[2];
    for (int pass = 0; pass < 2; pass++) {
      LinCase f(Kind::SleepVC, ref, e["point"].get<Vec>(), true, true);
      f.s.likeStrategy = TVL_STRATEGY_W;
      f.s.ebeCovWanted = 1;
      ASSERT_EQ(tvllik(&f.s), 0);
      const Vec b(f.s.fixedXpx + 3, f.s.fixedXpx + 5);
      // Four workers whose buffers of 25 rows take two subjects and give the
      // third to the next fill.
      f.s.threads = pass ? slots(4) : nullptr;
      f.s.blupObsLimit = pass ? 25 : 0;
      const int32_t loads = f.loads;
      ASSERT_EQ(tvlblup(&f.s, b.data(), 1), 0);
      EXPECT_GE(f.loads - loads, 18 + (pass ? 5 : 0));
      (pass ? threaded : serial)[0] = Vec(f.s.ebeSolutions, f.s.ebeSolutions + 36);
      (pass ? threaded : serial)[1] = Vec(f.s.ebeCov, f.s.ebeCov + 36);
    }
    EXPECT_EQ(threaded[0], serial[0]);
    EXPECT_EQ(threaded[1], serial[1]);
    const Vec ebe = e["ebe"].get<Vec>();
    for (size_t k = 0; k < 36; k++) EXPECT_NEAR(serial[0][k], ebe[k], 1e-7 * std::fabs(ebe[k])) << k;
    {
      // A first subject without observations: its solutions are 0 with the
      // variances of G on the stored-block route as on the route through V,
      // and the blocks of the others are read from the member's start.
      Vec route[2][2];
      for (int32_t strategy : {TVL_STRATEGY_Q, TVL_STRATEGY_W}) {
        LinCase f(Kind::SleepVC, ref, e["point"].get<Vec>(), true, true);
        f.emptyAt = 0;
        f.s.likeStrategy = strategy;
        f.s.ebeCovWanted = 1;
        ASSERT_EQ(tvllik(&f.s), 0);
        const Vec b(f.s.fixedXpx + 3, f.s.fixedXpx + 5);
        ASSERT_EQ(tvlblup(&f.s, b.data(), 1), 0);
        route[strategy][0] = Vec(f.s.ebeSolutions, f.s.ebeSolutions + 36);
        route[strategy][1] = Vec(f.s.ebeCov, f.s.ebeCov + 36);
        EXPECT_EQ(route[strategy][0][0], 0);
        // G of the intercept (profiled: over the scale, times the scale).
        EXPECT_NEAR(route[strategy][1][0], f.parms[0] * f.s.currentScale, 1e-9 * route[strategy][1][0]);
      }
      for (int k = 0; k < 2; k++)
        for (size_t j = 0; j < 36; j++)
          EXPECT_NEAR(route[1][k][j], route[0][k][j], 1e-9 * std::max(1.0, std::fabs(route[0][k][j]))) << k << " " << j;
    }
    {
      // A load failure inside a fill stops the pipeline with its result.
      LinCase f(Kind::SleepVC, ref, e["point"].get<Vec>(), true, true);
      f.s.likeStrategy = TVL_STRATEGY_W;
      ASSERT_EQ(tvllik(&f.s), 0);
      f.s.threads = slots(4);
      f.s.blupObsLimit = 25;
      f.loadsFailingAt = 9;
      EXPECT_EQ(tvlblup(&f.s, f.s.fixedXpx + 3, 0), TVL_LIKE_LOAD_FAILED);
      f.s.threads = nullptr;
      EXPECT_EQ(tvlblup(&f.s, f.s.fixedXpx + 3, 0), TVL_LIKE_LOAD_FAILED);
    }
  });
  // A failed thread service ends the step with 1012 after its 174 message.
  qortest::clearLog();
  const int64_t rc = qortest::runInStep([] {
    const json ref = reference("sleepstudy_vc");
    LinCase f(Kind::SleepVC, ref, firstEval(ref)["point"].get<Vec>(), true, true);
    f.s.likeStrategy = TVL_STRATEGY_W;
    ASSERT_EQ(tvllik(&f.s), 0);
    f.s.threads = slots(2);
    tvlBlupServices.run = failedService;
    tvlblup(&f.s, f.s.fixedXpx + 3, 0);
    ADD_FAILURE() << "tvlblup returned";
  });
  tvlBlupServices.run = zcthread;
  EXPECT_EQ(rc, 1012);
  EXPECT_NE(qortest::findMessage(174, 43), nullptr);
}

// Every sleepstudy subject read by sub-subjects: its odd days, none, its
// even days, and a fourth whose load fails, past the subject's count of two
// non-empty ones. Stacked, the rows take the order of the assembled V.
const int32_t kStackedRows[4] = {5, 0, 5, 1};
int64_t stackedSubSubjects(TvlProcState*, const int32_t** counts, const double** weights, int64_t) {
  *counts = kStackedRows;
  *weights = nullptr;
  return 4;
}
int32_t loadStackedSubSubject(TvlProcState* st, const int32_t*, const double*, int64_t subject, int64_t* rows) {
  const int32_t v = st->currentSubSubject;
  if (v == 3) return 1;
  static Vec y, X, scale;
  static std::vector<Vec> z;
  gCase->load(st, subject);
  std::vector<int64_t> kept;
  for (int64_t r = v == 0 ? 1 : 0; v != 1 && r < st->nObs; r += 2) kept.push_back(r);
  const int64_t p = st->xColumns;
  y.clear();
  X.clear();
  scale.assign(kept.size(), 1);
  z.assign((size_t)st->matrixCache->gBlockCount, Vec());
  for (int64_t r : kept) {
    y.push_back(st->subjY[r]);
    X.insert(X.end(), st->subjX + r * p, st->subjX + (r + 1) * p);
    for (size_t b = 0; b < z.size(); b++) {
      const int32_t w = st->matrixCache->gBlockDims[b];
      const double* from = st->matrixCache->zBlocks[b] + r * w;
      z[b].insert(z[b].end(), from, from + w);
    }
  }
  for (size_t b = 0; b < z.size(); b++) st->matrixCache->zBlocks[b] = z[b].data();
  st->subjY = y.data();
  st->subjX = X.data();
  st->rScale = scale.data();
  st->nObs = *rows = (int64_t)kept.size();
  return 0;
}

TEST(TarnvelBlup, StackedSubSubjectsGiveTheSolutionsOfWholeSubjects) {
  inCleanStep([] {
    const json ref = reference("sleepstudy_vc");
    const json& e = firstEval(ref);
    struct Case {
      int32_t strategy, threads;
    };
    // Through V, and from the stored blocks serially and in 1 and 4 workers
    // whose buffers split the subjects across fills.
    const Case cases[] = {{TVL_STRATEGY_Q, 0}, {TVL_STRATEGY_W, 0}, {TVL_STRATEGY_W, 1}, {TVL_STRATEGY_W, 4}};
    for (const Case& c : cases) {
      Vec got[2][2];
      for (int stacked = 0; stacked < 2; stacked++) {
        LinCase f(Kind::SleepVC, ref, e["point"].get<Vec>(), true, true);
        f.s.likeStrategy = c.strategy;
        f.s.ebeCovWanted = 1;
        ASSERT_EQ(tvllik(&f.s), 0);
        const Vec b(f.s.fixedXpx + 3, f.s.fixedXpx + 5);
        std::vector<int32_t> counts(18, 2);
        if (stacked) {
          f.info.subSubjecting = 1;
          f.info.subCounts = counts.data();
          tvlCovLoaders.subSubjects = stackedSubSubjects;
          tvlCovLoaders.loadSubSubject = loadStackedSubSubject;
        }
        f.s.threads = c.threads ? slots(c.threads) : nullptr;
        f.s.blupObsLimit = c.threads ? 25 : 0;
        ASSERT_EQ(tvlblup(&f.s, b.data(), 1), 0) << c.strategy << " " << c.threads;
        got[stacked][0] = Vec(f.s.ebeSolutions, f.s.ebeSolutions + 36);
        got[stacked][1] = Vec(f.s.ebeCov, f.s.ebeCov + 36);
        if (stacked && c.strategy == TVL_STRATEGY_Q) {
          // A subject whose count reaches the failing sub-subject: 2.
          counts[5] = 3;
          EXPECT_EQ(tvlblup(&f.s, b.data(), 1), TVL_LIKE_LOAD_FAILED);
        }
      }
      for (int k = 0; k < 2; k++)
        for (size_t j = 0; j < 36; j++)
          EXPECT_NEAR(got[1][k][j], got[0][k][j], 1e-10 * std::max(1.0, std::fabs(got[0][k][j])))
              << c.strategy << " " << c.threads << " " << k << " " << j;
    }
  });
}

}  // namespace

// The tests of the fixed effects of a BY group: the information matrix of
// the fit over every design column, its Type 1 to 3 hypotheses, the sweep
// that gives the generalized inverse and the estimability record, the
// numerator and denominator df of every effect, then the fit tables that
// follow the tests and the Tests and Coef tables.
#include "inference/tvl_tests.h"

#include <algorithm>
#include <cmath>
#include <cstring>

#include "state/tvl_exit.h"
#include "state/tvl_stages.h"
#include "families/tvl_family_codes.h"
#include "inference/tvl_df.h"
#include "inference/tvl_effect_df.h"
#include "inference/tvl_krsat.h"
#include "inference/tvl_multinomial_layout.h"
#include "inference/tvl_test_sweep.h"
#include "inference/tvl_work.h"
#include "laplace/tvl_lap_multinomial.h"
#include "tables/tvl_table_columns.h"
#include "state/tvl_requests.h"
#include "qor/effects/levelize_effect.h"
#include "qor/effects/levelize_model.h"
#include "qor/gcb.h"
#include "qor/hypotheses/lmatrix.h"
#include "qor/hypotheses/ss_request.h"
#include "qor/runtime/osk_bridge.h"
#include "qor/runtime/pool_handlers.h"
#include "qor/services.h"
#include "qor/status.h"
#include "state/tvl_state.h"

namespace {

const double kEstimabilityTol = 1e-8;

inline int64_t packedAt(int64_t i, int64_t j) { return i >= j ? i * (i + 1) / 2 + j : j * (j + 1) / 2 + i; }

MemPool* groupPool(TvlProcState* s) { return s->byGroupPool ? s->byGroupPool : qorGcb()->sessionPool; }

template <typename T>
T* groupArray(TvlProcState* s, int64_t count) {
  const int64_t n = count > 0 ? count : 1;
  void* p = vmalcp_handler(groupPool(s), (int64_t)sizeof(T) * n, 0x3006);
  if (!p) tvlexit(1016, 0, s->compilerContext);
  std::memset(p, 0, sizeof(T) * (size_t)n);
  return static_cast<T*>(p);
}

// The information of the fit over all p design columns: the inverse of the
// covariance of the estimable columns, carried to the aliased columns
// through their dependencies in X'X (an aliased column of X is the
// combination H of the columns before it, so its rows of X'WX are too).
// C is the covariance over all p columns (zero rows for aliased ones), or
// with packed over the estimable ones; xpx the crossproduct of the design
// columns. False when the fit left no covariance to invert. designH and
// designSwept, when given, receive the design's estimability record.
bool informationFrom(TvlProcState* s, LevelizeModel* model, int32_t p, const double* C, const double* xpx,
                     bool packed, double* S, double* designH = nullptr, int32_t* designSwept = nullptr) {
  if (!C || !xpx || p <= 0) return false;
  const int64_t pp = (int64_t)p * (p + 1) / 2;
  TvlWork A0(pp), H0((int64_t)p * p);
  std::memcpy(A0.data, xpx, 8 * (size_t)pp);
  TvlWork sweptWork(p / 2 + 1);
  int32_t* swept = reinterpret_cast<int32_t*>(sweptWork.data);
  TvlWork statusWork(p / 8 + 1);
  char* status = reinterpret_cast<char*>(statusWork.data);
  tvlSweepInOrder(s, model, A0.data, p, status, H0.data, swept, kEstimabilityTol);
  if (designH) std::memcpy(designH, H0.data, 8 * (size_t)p * (size_t)p);
  if (designSwept) std::memcpy(designSwept, swept, 4 * (size_t)p);
  // The estimable columns and their covariance.
  TvlWork indexWork(p / 2 + 1);
  int32_t* index = reinterpret_cast<int32_t*>(indexWork.data);
  int32_t r = 0;
  for (int32_t k = 0; k < p; k++)
    if (swept[k]) index[r++] = k;
  if (r == 0) return false;
  const char* mask = reinterpret_cast<const char*>(s->pivotFlags);
  TvlWork compact((int64_t)r * (r + 1) / 2);
  if (packed) {
    // The covariance holds the columns the fit found estimable: they must be
    // the ones found here.
    int32_t at = 0;
    for (int32_t k = 0; k < p; k++) {
      const bool fit = !mask || mask[k] != '0';
      if (fit != (swept[k] != 0)) return false;
      at += fit;
    }
    std::memcpy(compact.data, C, 8 * (size_t)r * (r + 1) / 2);
  } else {
    for (int32_t a = 0; a < r; a++)
      for (int32_t b = 0; b <= a; b++) compact.data[packedAt(a, b)] = C[packedAt(index[a], index[b])];
  }
  // Its inverse by sweeping every pivot; a covariance that is not of full
  // rank on the estimable columns has no information to give.
  TvlWork statusR(r / 8 + 1);
  char* st = reinterpret_cast<char*>(statusR.data);
  for (int32_t k = 0; k < r; k++) {
    const double d = compact.data[packedAt(k, k)];
    if (!(d > 0)) return false;
  }
  // A fit taken back from a power of two of its response: its covariance
  // and information are judged in the fit's units.
  const double unit = s->varianceUnit > 0 ? s->varianceUnit : 1.0;
  tvlSweepInOrderIn(s, nullptr, compact.data, r, st, nullptr, nullptr, kEstimabilityTol, unit);
  for (int32_t k = 0; k < r; k++)
    if (st[k] != '1') return false;
  // S = A' Ss A with A(i, c) = H0(index[i], c): T = Ss A first.
  TvlWork T((int64_t)r * p);
  for (int32_t i = 0; i < r; i++)
    for (int32_t c = 0; c < p; c++) {
      double v = 0;
      for (int32_t j = 0; j < r; j++) v += compact.data[packedAt(i, j)] * H0.data[c + (int64_t)index[j] * p];
      T.data[(int64_t)i * p + c] = v;
    }
  for (int32_t a = 0; a < p; a++)
    for (int32_t b = 0; b <= a; b++) {
      double v = 0;
      for (int32_t i = 0; i < r; i++) v += H0.data[a + (int64_t)index[i] * p] * T.data[(int64_t)i * p + b];
      S[packedAt(a, b)] = v;
    }
  return true;
}

bool information(TvlProcState* s, LevelizeModel* model, int32_t p, double* S) {
  // The model-based covariance: the Kenward-Roger preparation keeps it in
  // its block when it adjusts the state's.
  const TvlKrSatInfo* kr = static_cast<const TvlKrSatInfo*>(s->dfRecord);
  const double* C = kr && kr->block && kr->dimension == p && s->ddfMethod >= 5 ? kr->block : s->covB;
  return informationFrom(s, model, p, C, s->xzpxz, s->packedFixed != 0, S);
}

// The information of a multinomial fit over the expanded columns, from its
// covariance and the crossproduct of the expanded design rows.
bool multinomialInformation(TvlProcState* s, LevelizeModel* model, int32_t u, double* S, double* designH,
                            int32_t* designSwept) {
  const double* xpx = s->fixedXpx ? s->fixedXpx : s->xzpxz;
  if (!xpx || !s->multinomialCov) return false;
  TvlWork expanded((int64_t)u * (u + 1) / 2);
  tvlMultinomialCrossproduct(s, xpx, expanded.data);
  return informationFrom(s, model, u, s->multinomialCov, expanded.data, false, S, designH, designSwept);
}

// The lower Cholesky root of S with the relative threshold of the df pass;
// a column whose pivot does not pass has a zero row.
void choleskyRoot(TvlProcState* s, const double* S, int32_t p, double* L) { tvlRankOf(S, p, tvlTestSingularTol(s), L); }

LMatrix* newLMatrix(TvlProcState* s, LevelizeModel* model, int32_t rows) {
  LMatrix* L = zlevLMatrixNew(groupPool(s), model, rows);
  if (!L) tvlexit(1016, 0, s->compilerContext);
  return L;
}

// Type 1: per effect the rows of the root's columns with a usable pivot,
// scaled to 1 on the diagonal.
void typeOne(TvlProcState* s, TvlTestSet* set, LevelizeModel* model, const double* L, int32_t p, double* numDf) {
  LMatrix** hyp = groupArray<LMatrix*>(s, model->effectCount);
  set->type[0] = hyp;
  for (int32_t e = 0; e < model->effectCount; e++) {
    const LevelizeEffect& x = model->effects[e];
    int32_t rows = 0;
    for (int32_t c = x.firstColumn; c >= 0 && c < x.firstColumn + x.columnCount && c < p; c++)
      rows += L[packedAt(c, c)] > 0;
    LMatrix* H = newLMatrix(s, model, rows);
    int32_t k = 0;
    for (int32_t c = x.firstColumn; c >= 0 && c < x.firstColumn + x.columnCount && c < p; c++) {
      const double d = L[packedAt(c, c)];
      if (!(d > 0)) continue;
      double* row = H->values + (int64_t)k++ * p;
      for (int32_t j = c; j < p; j++) row[j] = L[packedAt(j, c)] / d;
      row[c] = 1.0;
    }
    hyp[e] = H;
    if (numDf) numDf[e] = rows;
  }
}

// Type 2: the swept S with each aliased column's dependencies in its row,
// swept on from effect to effect.
void typeTwo(TvlProcState* s, TvlTestSet* set, LevelizeModel* model, const double* sweptS, int32_t p, double* numDf) {
  const TvlSweepContext* est = set->sweep;
  LMatrix** hyp = groupArray<LMatrix*>(s, model->effectCount);
  set->type[1] = hyp;
  TvlWork basis((int64_t)p * (p + 1) / 2 + 1);
  TvlWork flagWork(p / 2 + 1);
  int32_t* flags = reinterpret_cast<int32_t*>(flagWork.data);
  std::memcpy(basis.data, sweptS, 8 * (size_t)p * (p + 1) / 2);
  // A fit taken back from a power of two of its response: the generalized
  // inverse in the fit's units (the rows are the same, the reduction's
  // tolerance is absolute).
  if (s->varianceUnit > 0 && s->varianceUnit != 1)
    for (int64_t k = 0; k < (int64_t)p * (p + 1) / 2; k++) basis.data[k] /= s->varianceUnit;
  for (int32_t k = 0; k < p; k++) {
    flags[k] = est->swept[k];
    if (est->swept[k]) continue;
    for (int32_t j = 0; j < k; j++) basis.data[packedAt(k, j)] = est->H[(int64_t)j * p + k];
  }
  SSRequest q{model, basis.data, flags, est->tolerance, nullptr, nullptr};
  const bool intercept = s->requests && s->requests->intercept;
  zlevss(ZLEV_SS_TYPE2, -1, &q, groupPool(s));
  for (int32_t e = 0; e < model->effectCount; e++) {
    const LevelizeEffect& x = model->effects[e];
    if (tvlIsInterceptEffect(&x) && !intercept) {
      numDf[e] = 1;
      continue;
    }
    LMatrix* L = zlevss(ZLEV_SS_TYPE2, e, &q, groupPool(s));
    if (!L) tvlexit(1016, 0, s->compilerContext);
    hyp[e] = L;
    numDf[e] = L->rows;
  }
  zlevss(ZLEV_SS_TYPE2, model->effectCount, &q, groupPool(s));
}

// Type 3: the general form of the estimable functions reduced per effect.
void typeThree(TvlProcState* s, TvlTestSet* set, LevelizeModel* model, int32_t p, double* numDf) {
  const TvlSweepContext* est = set->sweep;
  LMatrix** hyp = groupArray<LMatrix*>(s, model->effectCount);
  set->type[2] = hyp;
  TvlWork basis((int64_t)p * p + 1);
  TvlWork flagWork(p / 2 + 1);
  int32_t* flags = reinterpret_cast<int32_t*>(flagWork.data);
  for (int32_t e = 0; e < model->effectCount; e++) {
    std::memcpy(basis.data, est->H, 8 * (size_t)p * p);
    std::memcpy(flags, est->swept, 4 * (size_t)p);
    SSRequest q{model, basis.data, flags, est->tolerance, nullptr, nullptr};
    LMatrix* L = zlevss(ZLEV_SS_TYPE3, e, &q, groupPool(s));
    if (!L) tvlexit(1016, 0, s->compilerContext);
    hyp[e] = L;
    numDf[e] = L->rows;
  }
}

}  // namespace

extern "C" int32_t tvlIsInterceptEffect(const LevelizeEffect* e) {
  return e && e->name && std::strcmp(e->name, "Intercept") == 0 && e->contCount == 0 && e->classCount == 0 &&
         e->eftCount == 0;
}

namespace {

// ParameterEstimates (SOLUTION) and StandardizedCoefficients (STDCOEF) of a
// model with covariance parameters, which print after its tests are made.
void solutionTables(TvlProcState* s) {
  if (s->requests->solution) tvloutm(s, 5);
  if (s->stdCoef) tvloutm(s, 10);
}

// The hypotheses, the sweep and the df over the p columns of model: 1, or
// 0 when nothing could be tested (the fit tables are then printed).
int32_t testsOf(TvlProcState* s, LevelizeModel* model, int32_t p, bool multinomial) {
  TvlRequestFlags* q = s->requests;
  TvlEffectDf* df = s->effectDf;
  const int32_t E = model->effectCount;
  const bool one = q->htype1 || q->e1, two = q->htype2 || q->e2, three = q->htype3 || q->e3;
  const bool anyType = one || two || three;
  TvlTestSet* set = groupArray<TvlTestSet>(s, 1);
  set->effectCount = E;
  s->testSet = set;
  df->effectCount = E;
  df->numDf = groupArray<double>(s, E);
  df->denDf = groupArray<double>(s, E);
  df->approxMarker = groupArray<double>(s, E);
  const int64_t pp = (int64_t)p * (p + 1) / 2;
  double* S = groupArray<double>(s, pp);
  // A multinomial model's aliasing is that of its expanded design: an
  // information near singularity (separated categories) must not add to it.
  double* designH = multinomial ? groupArray<double>(s, (int64_t)p * p) : nullptr;
  int32_t* designSwept = multinomial ? groupArray<int32_t>(s, p) : nullptr;
  const bool informed =
      multinomial ? multinomialInformation(s, model, p, S, designH, designSwept) : information(s, model, p, S);
  if (!informed) {
    // Without the information nothing can be tested; the tables of the fit
    // still print.
    if (s->method != TVL_METHOD_NONE) solutionTables(s);
    return 0;
  }
  OskContext* bridge = s->serviceUnused ? nullptr : s->oskContext;
  if (multinomial && bridge && bridge->ops && bridge->ops->oskDoParmBlock) {
    // The Hessian of the fit over the expanded columns.
    OskParmBlock block;
    std::memset(&block, 0, sizeof block);
    block.kind = OSK_HESSIAN;
    block.count = pp;
    block.width = 8;
    block.data = S;
    block.copy = 1;  // S is swept in place below
    bridge->ops->oskDoParmBlock(bridge, &block);
  }
  if (multinomial)
    for (int32_t k = 0; k < p; k++)
      if (!designSwept[k])
        for (int32_t j = 0; j < p; j++) S[packedAt(k, j)] = 0;
  if (one) {
    TvlWork L(pp);
    choleskyRoot(s, S, p, L.data);
    typeOne(s, set, model, L.data, p, df->numDf);
  }
  // The sweep: S becomes the generalized inverse, H and the flags the
  // estimability record of the group.
  TvlSweepContext* sweep = groupArray<TvlSweepContext>(s, 1);
  sweep->model = model;
  sweep->H = groupArray<double>(s, (int64_t)p * p);
  sweep->swept = groupArray<int32_t>(s, p);
  sweep->tolerance = kEstimabilityTol;
  set->sweep = sweep;
  char* status = df->sweepStatus && df->statusLength >= p ? df->sweepStatus : groupArray<char>(s, p + 1);
  tvlSweepInOrderIn(s, model, S, p, status, sweep->H, sweep->swept, sweep->tolerance,
                    s->varianceUnit > 0 ? 1 / s->varianceUnit : 1.0);
  if (multinomial) {
    std::memcpy(sweep->H, designH, 8 * (size_t)p * (size_t)p);
    std::memcpy(sweep->swept, designSwept, 4 * (size_t)p);
  }
  if (OskContext* b = bridge) {
    if (b->ops && b->ops->zoskreg) {
      const int32_t columns = model->columnCount;
      model->columnCount = p;
      b->ops->zoskreg(b, OSK_SWEEP_PIVOTS, status, 'C');
      model->columnCount = columns;
    }
  }
  if (!anyType)
    for (int32_t e = 0; e < E; e++) {
      const LevelizeEffect& x = model->effects[e];
      int32_t n = 0;
      for (int32_t c = x.firstColumn; c >= 0 && c < x.firstColumn + x.columnCount && c < p; c++) n += status[c] == '1';
      df->numDf[e] = n;
    }
  if (two) typeTwo(s, set, model, S, p, df->numDf);
  if (three) typeThree(s, set, model, p, df->numDf);
  tvlEffectDenominatorDf(s);
  return 1;
}

// The fit tables that follow the tests, then the tests tables, each type's
// coefficients before its tests.
void testTables(TvlProcState* s) {
  const TvlRequestFlags* q = s->requests;
  if (s->method != TVL_METHOD_NONE) solutionTables(s);
  if (q->e1) tvloutt(s, 21);
  if (q->htype1) tvloutt(s, 18);
  if (q->e2) tvloutt(s, 22);
  if (q->htype2) tvloutt(s, 19);
  if (q->e3) tvloutt(s, 23);
  if (q->htype3) tvloutt(s, 20);
}

}  // namespace

extern "C" int32_t tvltest(TvlProcState* s) {
  TvlRequestFlags* q = s->requests;
  LevelizeModel* model = s->levelizer.model;
  const int32_t p = (int32_t)s->xColumns;
  TvlEffectDf* df = s->effectDf;
  s->coefTableCount = 0;
  s->testSet = nullptr;
  if (!q || !model || p <= 0 || (!df && s->distCode != 14)) {
    if (s->distCode == 14) s->effectDf = nullptr;
    if (s->method != TVL_METHOD_NONE && q) solutionTables(s);
    return 0;
  }
  if (s->distCode != 14) {
    if (testsOf(s, model, p, false)) testTables(s);
    return 0;
  }
  // A multinomial model is tested in its expanded columns: every category's
  // intercept (and, for the generalized logit, every column) is a column of
  // its effect, the intercept an effect like the others.
  TvlResponseDesc* r = s->response;
  // The Laplace, quadrature, pseudo-likelihood and composite fits' tests
  // too: their solution and CovB are in the same layout.
  const bool layoutFits = s->method == TVL_METHOD_NONE || s->method == TVL_METHOD_LAPLACE ||
                          s->method == TVL_METHOD_QUAD || s->method == TVL_METHOD_PL ||
                          s->method == TVL_METHOD_COMPOSITE;
  const int32_t u = layoutFits && r ? tvlMultinomialLayout(s) : 0;
  if (u <= 0) {
    if (s->method == TVL_METHOD_NONE) s->effectDf = nullptr;
    if (s->method != TVL_METHOD_NONE) solutionTables(s);
    if (q->htype1 || q->htype2 || q->htype3) tvlStageNotAvailable(s, "tests of the fixed effects of a multinomial model");
    return 0;
  }
  // The fit without random effects of a multinomial model runs no df pass
  // (the state's record is a previous group's): the df of its tests are
  // those of its parameter estimates.
  // A Laplace or quadrature fit's df pass ran on the design's own columns:
  // its containment and within-subject candidates serve the expanded ones,
  // and its residual df less the parameters the expansion adds.
  const TvlEffectDf* pass = s->method != TVL_METHOD_NONE ? s->effectDf : nullptr;
  df = groupArray<TvlEffectDf>(s, 1);
  df->withinDf = groupArray<double>(s, model->effectCount);
  df->withinFlag = groupArray<int32_t>(s, model->effectCount);
  df->fixedRank = s->rank;
  s->effectDf = df;
  df->statusLength = u + 1;
  df->sweepStatus = groupArray<char>(s, df->statusLength);
  df->residualDf = s->residualDf;
  if (pass) {
    df->containmentDf = pass->containmentDf;
    df->randomCount = pass->randomCount;
    const int32_t expanded = tvlLapMultinomialCount(s);
    df->residualDf = std::max(0.0, pass->residualDf - std::max(0, expanded - s->rank));
    for (int32_t e = 0; e < model->effectCount && pass->withinDf && pass->withinFlag; e++) {
      df->withinDf[e] = pass->withinDf[e];
      df->withinFlag[e] = pass->withinFlag[e];
    }
  }
  const uint8_t flags = model->flags;
  r->cumulative = s->cumulative;
  tvldmla(model, r);
  model->flags |= QOR_LEV_NO_INTERCEPT;
  const int32_t tested = testsOf(s, model, u, true);
  tvldmlr(model, r);
  model->flags = flags;
  // The tables name the expanded columns through the model's own.
  if (tested) testTables(s);
  return 0;
}

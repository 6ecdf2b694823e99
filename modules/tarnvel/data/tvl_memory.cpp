// tvlmem: the block row count and the per-row arrays of a group without
// random effects, with the R/G/V cache's block matrix where the variance
// needs it; the areas of the random effects and of the optimizer come with
// the fit.
#include "state/tvl_memory.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <initializer_list>

#include "covariance/tvl_rgv.h"
#include "state/tvl_exit.h"
#include "state/tvl_stages.h"
#include "linearized/tvl_linearized.h"
#include "loader/tvl_loaded_z.h"
#include "qor/hk_handle.h"
#include "qor/runtime/pool_handlers.h"
#include "qor/services.h"
#include "random/tvl_random.h"
#include "state/tvl_state.h"

namespace {

const uint32_t kCleared = 0x80000002u;
// The most elements one area may have (the guard's limit).
const double kLargestArea = 2147483647.0;

// count doubles from the work pool (null for none), guarded first.
double* workDoubles(TvlProcState* s, double count) {
  TVL_Intoflow(s, count);
  if (count <= 0) return nullptr;
  void* p = s->workPool ? s->workPool->ops->allocate(s->workPool, 8 * (int64_t)count, kCleared) : nullptr;
  if (!p) tvlexit(QOR_RC_NO_MEMORY, 0, s->compilerContext);
  return static_cast<double*>(p);
}

void* groupArea(TvlProcState* s, double count, int64_t width) {
  TVL_Intoflow(s, count);
  if (count <= 0) return nullptr;
  void* p = vmalcp_handler(s->byGroupPool, width * (int64_t)count, 0x3006);
  if (!p) tvlexit(QOR_RC_NO_MEMORY, 0, s->compilerContext);
  return p;
}

template <typename T>
void freeWork(TvlProcState* s, T** area) {
  if (*area && s->workPool) s->workPool->ops->free(s->workPool, *area);
  *area = nullptr;
}

// count 32-bit integers from the work pool, cleared.
int32_t* workInts(TvlProcState* s, double count) {
  return reinterpret_cast<int32_t*>(workDoubles(s, std::ceil(count / 2)));
}

// The per-row arrays of K rows (step 7 of the sizing).
void rowArrays(TvlProcState* s, int64_t K) {
  const bool multinomial = s->distCode == 14;
  const int64_t k = multinomial && s->response ? s->response->levelCount : 1;
  const int64_t kk = multinomial ? (s->cumulative ? k - 1 : k) : 1;
  const bool randomMethod = s->method != TVL_METHOD_NONE;
  const double m = multinomial && randomMethod ? (double)(k - 1) : 1.0;
  const double P = (double)(s->fixedParmCount > 0 ? s->fixedParmCount : s->xColumns);
  const double mK = m * (double)K;
  if (s->byobsDistSymbol) s->rowDist = static_cast<int32_t*>(groupArea(s, (double)K, 4));
  s->rowMean = workDoubles(s, (double)K * (double)kk);
  s->rowPseudoScale = workDoubles(s, (double)K * (double)kk);
  if (multinomial || s->secondDerivative) s->rowMean2 = workDoubles(s, (double)K * (double)kk);
  if (multinomial && !s->cumulative) s->rowCategoryLinp = static_cast<double*>(groupArea(s, (double)k, 8));
  s->rowX = workDoubles(s, P * mK);
  s->rowResponse = workDoubles(s, mK);
  if (s->varianceProgram || (s->userProgramFlags && s->userProgramFlags->assignsVariance))
    s->rowVariance = workDoubles(s, mK);
  if (s->scaleDependentVariance) {
    s->rowVariance1 = workDoubles(s, mK);
    s->rowVariance2 = workDoubles(s, mK);
  }
  if (s->haveWeight) s->rowWeight = static_cast<double*>(groupArea(s, mK, 8));
  if (s->haveFreq) s->rowFreq = static_cast<double*>(groupArea(s, (double)K, 8));
  if (s->eventsTrials) s->rowTrials = static_cast<double*>(groupArea(s, mK, 8));
  if (s->haveOffset) s->rowOffset = static_cast<double*>(groupArea(s, mK, 8));
  if (s->censorSymbol) s->rowCensor = static_cast<int32_t*>(groupArea(s, (double)K, 4));
  const int32_t method = s->method;
  if (method == TVL_METHOD_PL || method == TVL_METHOD_COMPOSITE || method == TVL_METHOD_QUAD || s->noStartingValues)
    s->rowPseudoY = static_cast<double*>(groupArea(s, mK, 8));
  // The cache's block matrix: packed, (mK)(mK + 1)/2 values, guarded on that
  // count (the count of the triangle without its diagonal let an area
  // 2^31 elements long through).
  if (s->randomRecordCount > 0 || s->scaleDependentVariance || randomMethod) {
    if (!s->matrixCache) {
      s->matrixCache = static_cast<TvlMatrixCache*>(groupArea(s, 1, sizeof(TvlMatrixCache)));
      s->matrixCache->rvState = s->matrixCache->gStateA = s->matrixCache->gStateB = 17;
      s->matrixCache->rDiagonal = s->rSideSimple;
      s->matrixCache->directVInverse = s->vdirect;
      tvlCacheGBlocks(s);
    }
    // A block larger than one area can hold (random effects that are not
    // nested in a subject make all rows one block) is not reserved: fits
    // on the mixed-model equations never form it, and a builder that needs
    // V sizes the area itself.
    const double packed = mK * (mK + 1) / 2;
    if (packed <= kLargestArea) {
      s->matrixCache->storage = workDoubles(s, packed);
      s->matrixCache->storageSize = (int64_t)packed;
    }
  }
  // The Z rows of every G-side block for the K rows, which the cache hands
  // to the V builders; the combined row of one observation. A subject of
  // all rows keeps its rows by their nonzeros instead, and the blocks' areas
  // hold one observation's rows (its frequency copies), which the loader
  // builds each row in.
  TvlMatrixCache* c = s->matrixCache;
  const bool sparseZ = c && tvlLoadedZWanted(s, (int64_t)mK);
  const double oneObservation = s->haveFreq && s->maxFreq > 1 ? std::floor(s->maxFreq) : 1.0;
  int32_t j = 0;
  for (int32_t r = 0; r < s->randomRecordCount; r++) {
    TvlRandomEffect* e = s->randomRecords + r;
    if (e->side || !e->lastOfStatement) continue;
    e->zRows = workDoubles(s, (sparseZ ? oneObservation : mK) * (double)e->zColsTotal);
    if (c && c->zBlocks && j < c->gBlockCount) c->zBlocks[j] = sparseZ ? nullptr : e->zRows;
    if ((int32_t)e->zColsTotal > s->maxGBlockWidth) s->maxGBlockWidth = (int32_t)e->zColsTotal;
    j++;
  }
  if (c) c->loadedZ = sparseZ ? tvlLoadedZReserve(s, (int64_t)mK) : nullptr;
  if (s->q > 0 && !s->zRow) s->zRow = groupArea(s, (double)s->q, 8);
  // The coordinates of every spatial block for the K rows.
  for (int32_t r = 0; r < s->randomRecordCount; r++) {
    TvlRandomEffect* e = s->randomRecords + r;
    if (e->lastOfStatement && e->coordNumbers && e->coordinateCount > 0)
      e->coords = workDoubles(s, mK * (double)e->coordinateCount);
  }
  // Every R-side block: the position of each of the K rows within its
  // structure and, with GROUP=, the row's group level, which the loader
  // writes and the R builders read; the row count of each sub-subject run.
  for (int32_t r = 0; r < s->randomRecordCount; r++) {
    TvlRandomEffect* e = s->randomRecords + r;
    if (!e->side || !e->lastOfStatement) continue;
    e->obsLevel = workInts(s, mK);
    e->obsGroup = e->groupIndex >= 0 ? workInts(s, mK) : nullptr;
    e->groupRows = e->subLevels > 1 ? reinterpret_cast<int64_t*>(workDoubles(s, (double)e->subLevels)) : nullptr;
  }
}

void freeRowArrays(TvlProcState* s) {
  for (double** a : {&s->rowMean, &s->rowPseudoScale, &s->rowMean2, &s->rowX, &s->rowResponse, &s->rowVariance,
                     &s->rowVariance1, &s->rowVariance2})
    freeWork(s, a);
  if (s->matrixCache) freeWork(s, &s->matrixCache->storage);
  TvlMatrixCache* c = s->matrixCache;
  for (int32_t r = 0, j = 0; r < s->randomRecordCount; r++) {
    TvlRandomEffect* e = s->randomRecords + r;
    if (e->side || !e->lastOfStatement) continue;
    freeWork(s, &e->zRows);
    if (c && c->zBlocks && j < c->gBlockCount) c->zBlocks[j] = nullptr;
    j++;
  }
  for (int32_t r = 0; r < s->randomRecordCount; r++) {
    TvlRandomEffect* e = s->randomRecords + r;
    if (e->lastOfStatement && e->coordNumbers && e->coordinateCount > 0) freeWork(s, &e->coords);
    if (e->side && e->lastOfStatement) {
      freeWork(s, &e->obsLevel);
      freeWork(s, &e->obsGroup);
      freeWork(s, &e->groupRows);
    }
  }
}

// The linearized model's work areas of a fit with random effects: the
// pieces of the objective with their derivative arrays, the stacked y, X and
// Z rows of the largest subject, the last evaluated point and the label
// buffer of the notes.
void linearizedAreas(TvlProcState* s, int64_t K) {
  const double m = s->distCode == 14 && s->response ? (double)std::max<int64_t>(1, s->response->levelCount - 1) : 1.0;
  const double rows = m * (double)std::max<int64_t>(K, std::max<int64_t>(1, (int64_t)s->maxSubjectFreq));
  const double p = (double)std::max<int64_t>(1, s->xColumns), q = (double)std::max<int64_t>(1, s->subjectRandomColumns);
  const double n = (double)(s->covParmCount + s->profiledParmCount + 2), packed = n * (n + 1) / 2;
  if (!s->objTerms) {
    TvlObjTerms* t = static_cast<TvlObjTerms*>(groupArea(s, 1, sizeof(TvlObjTerms)));
    std::memset(t, 0, sizeof *t);
    t->spareGradient = workDoubles(s, n);
    t->gradLogDet = workDoubles(s, n);
    t->gradQuad = workDoubles(s, n);
    t->gradReml = workDoubles(s, n);
    t->spareHessian = workDoubles(s, packed);
    t->hessLogDet = workDoubles(s, packed);
    t->hessQuad = workDoubles(s, packed);
    t->hessReml = workDoubles(s, packed);
    t->scaleOuter = workDoubles(s, packed);
    s->objTerms = t;
  }
  if (!s->workArrays) {
    TvlLinWork* w = static_cast<TvlLinWork*>(groupArea(s, 1, sizeof(TvlLinWork)));
    std::memset(w, 0, sizeof *w);
    s->workArrays = w;
  }
  TvlLinWork* w = s->workArrays;
  w->cholWork = workDoubles(s, p + 2);
  w->yUnitWork = workDoubles(s, rows);
  w->xUnitWork = workDoubles(s, rows * p);
  // The stacked Z rows are reserved by the pass that stacks them.
  w->zUnitWork = nullptr;
  w->zUnitRows = rows;
  if (!s->covParmVector) s->covParmVector = workDoubles(s, n);
  if (!s->lastEvalPoint) s->lastEvalPoint = workDoubles(s, n + p + q);
  if (!s->textBuffer) {
    s->textBufferLen = 256;
    s->textBuffer = static_cast<char*>(groupArea(s, 1, s->textBufferLen));
  }
}

}  // namespace

void TVL_Intoflow(TvlProcState* s, double x) {
  if (8 * x > 1.8446744073709552e19) {
    xpmlog(839, 714, (int64_t)std::fmin(x, 9.2e18));
    tvlexit(QOR_RC_NO_MEMORY, 0, s->compilerContext);
  }
  if (x > kLargestArea) {
    xpmlog(839, 420, x);
    tvlexit(QOR_RC_ERROR, 0, s->compilerContext);
  }
}

void tvlCrossproductGuard(TvlProcState* s, int64_t k) {
  // 0.98 times 2^53: the largest element count the crossproduct may have.
  if (32.0 * (double)k * (double)(k + 1) > 8827055269646172.0) {
    xpmlog(839, 714, (int64_t)(k + 2));
    tvlexit(QOR_RC_NO_MEMORY, 0, s->compilerContext);
  }
}

int64_t tvlBlockRows(const TvlProcState* s, bool switching) {
  const int64_t subject = (int64_t)s->maxSubjectFreq, subSubject = (int64_t)s->maxSubSubjectFreq;
  const int64_t freq = std::max<int64_t>(1, (int64_t)s->maxFreq);
  // The Laplace and quadrature evaluations read one row at a time, but
  // their starting values come from the model linearized a subject at a
  // time.
  if (s->method == TVL_METHOD_LAPLACE || s->method == TVL_METHOD_QUAD)
    return std::max<int64_t>(1, subject);
  switch (s->likeStrategy) {
    case -1: return 1;
    // The W transform builds each subject's crossproducts from the whole
    // subject loaded at once.
    case 1: case 3: return subject;
    case 2: case 4: return switching ? subject : subSubject;
    default: return s->noTransformMethod ? freq : subject;
  }
}

extern "C" int32_t tvlmem(TvlProcState* s, int32_t switchFlag) {
  const bool switching = switchFlag != 0;
  if (switching && s->lowMemory) return 0;
  if (s->likeStrategy == 0 || switching) s->lowMemory = 1;
  const int64_t K = std::max<int64_t>(1, tvlBlockRows(s, switching));
  if (switching) {
    const int32_t st = s->likeStrategy;
    if ((st == 1 || st == 3) && (int64_t)s->maxSubjectFreq == 1) return 0;
    if ((st == 2 || st == 4) && s->maxSubjectFreq == s->maxSubSubjectFreq) return 0;
    freeRowArrays(s);
  }
  // The first call of a group makes its areas anew: the previous group's
  // went with its pools.
  if (!switching) {
    s->matrixCache = nullptr;
    s->zRow = nullptr;
    s->objTerms = nullptr;
    s->workArrays = nullptr;
    s->lastEvalPoint = nullptr;
    s->textBuffer = nullptr;
    s->covParmVector = nullptr;
    s->ebeSolutions = nullptr;
    s->ebeCov = nullptr;
    s->ebePevBlocks = nullptr;
    s->ebeFixedDerivs = nullptr;
    // The W records and their directory belong to the previous group's
    // subjects (the directory to its work pool).
    s->wtrans = nullptr;
    s->wtransReady = 0;
    s->subjectRecordIndex = nullptr;
    s->subjectGradientCount = 0;
  }
  s->blockRows = K;
  rowArrays(s, K);
  if (!switching && s->subjectRandomColumns > 0)
    s->pivotStatus = static_cast<char*>(groupArea(s, (double)s->subjectRandomColumns, 1));
  // The linearized model's areas of the pseudo-likelihood, Laplace and
  // quadrature fits. The Laplace work caches its subjects' rows itself.
  const bool marginal = s->method == TVL_METHOD_LAPLACE || s->method == TVL_METHOD_QUAD;
  const bool composite = s->method == TVL_METHOD_COMPOSITE;
  if ((s->method == TVL_METHOD_PL || marginal || composite) && s->randomRecordCount > 0) linearizedAreas(s, K);
  s->memSized = 1;
  return 0;
}

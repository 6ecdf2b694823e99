// Levelization of a BY group: the fixed-effects model, then the G-side,
// R-side, subject and group models of the RANDOM statements; the response
// levels, the nesting of the subject effects, the default degrees-of-freedom
// method and the model tables.
#include "levels/tvl_levels.h"

#include <cstring>

#include "state/tvl_exit.h"
#include "state/tvl_stages.h"
#include "state/tvl_requests.h"
#include "state/tvl_step.h"
#include "state/tvl_subject_index.h"
#include "levels/tvl_nesting.h"
#include "levels/tvl_row_copy.h"
#include "names/tvl_names.h"
#include "qor/effects/character_continuous.h"
#include "qor/effects/levelize.h"
#include "qor/hk_handle.h"
#include "qor/runtime/pool_handlers.h"
#include "qor/services.h"
#include "state/tvl_state.h"

namespace {

// A variable outside CLASS enters its effects as a numeric column, which a
// character variable cannot give: the step ends.
void checkContinuousEffects(const LevelizeModel* m, TvlProcState* s) {
  const QorVarDesc* d = zlevCharacterContinuous(m);
  if (!d) return;
  xpmlog(839, 1464, (int32_t)d->nameLength, d->name ? d->name : "");
  tvlRaise(s, QOR_RC_ERROR);
  tvlexit(QOR_RC_ERROR, 0, s->compilerContext);
}

HKPool* newWorkPool(TvlProcState* s) {
  const uint32_t options[4] = {1, 0, 0, 0};
  HKPool* p = Exported_HKHandle ? hkPoolCreate(Exported_HKHandle, options, 0, "Tarnvel work pool") : nullptr;
  if (!p) tvlexit(QOR_RC_NO_MEMORY, 0, s->compilerContext);
  return p;
}

// The implicit residual effect of the R side needs no levels.
bool needsLevels(const LevelizeModel* r) {
  for (int32_t e = 0; r && e < r->effectCount; e++)
    if (!r->effects[e].name || std::strncmp(r->effects[e].name, "Residual", 8) != 0) return true;
  return false;
}

bool hasConstructed(const LevelizeModel* m) { return m && m->eftCount > 0; }

// The fixed-effects pass keeps an observation whose CLASS response is missing
// but gives the missing value no level: the response takes no part in the
// levels of such an observation.
int32_t responseLevelFilter(int32_t* flags, int64_t context, void*, void* model) {
  const TvlProcState* s = reinterpret_cast<const TvlProcState*>((intptr_t)context);
  const LevelizeModel* m = static_cast<const LevelizeModel*>(model);
  for (int32_t j = 0; m && j < m->classCount; j++) flags[j] = 1;
  if (s && s->response && s->responseValueMissing && m && s->response->classPosition < m->classCount)
    flags[s->response->classPosition] = 0;
  return 1;
}

// A CLASS variable of the model without any level (the pass checks this only
// without a level filter).
bool classWithoutLevels(const LevelizeModel* m) {
  for (int32_t j = 0; j < m->classCount; j++)
    if (m->classVars[j].hostVar && m->classVars[j].levelCount == 0) return true;
  return false;
}

// One pass over a random-effect model; the fixed model is current again after it.
int32_t randomPass(TvlProcState* s, LevelizeModel* m) {
  LevelizeHandle* h = &s->levelizer;
  LevelizeModel* fixed = h->model;
  m->levelFilterContext = (int64_t)(intptr_t)s;
  zlevtrm(h, 2);
  h->model = m;
  m->flags |= QOR_LEV_NO_RESPONSE_ARRAYS;
  s->fullRun = 1;
  // Without program runs the levelizer reads the rows itself, by ranges on
  // the step's threads where the group is large enough: the levels those find
  // are the levels of one thread.
  const int32_t threads = s->threads ? s->threads->count : 1;
  const LevelizeHandle saved = *h;
  const bool byRanges = threads > 1 && tvlRowsReadableByRanges(s);
  if (byRanges) {
    h->iterInit = nullptr;
    h->iterNext = nullptr;
    h->fetchValues = nullptr;
    zlevInstallDefaults(h);
    h->rowLevels = nullptr;
    h->levelsFound = nullptr;
    h->rowsTaken = nullptr;
    h->keptRow = nullptr;
    h->keptRows = nullptr;
    h->collectThreads = threads;
  }
  const int32_t rc = zlevrgi(h);
  if (byRanges) {
    h->iterInit = saved.iterInit;
    h->iterNext = saved.iterNext;
    h->fetchValues = saved.fetchValues;
    h->rowLevels = saved.rowLevels;
    h->levelsFound = saved.levelsFound;
    h->rowsTaken = saved.rowsTaken;
    h->keptRow = saved.keptRow;
    h->keptRows = saved.keptRows;
    h->collectThreads = saved.collectThreads;
  }
  h->model = fixed;
  // Only a pass without levels ends the group; other results go on.
  return rc == ZLEV_NO_DATA ? tvlPassResult(s, rc, m->status, false) : 0;
}

}  // namespace

bool tvlRowsReadableByRanges(const TvlProcState* s) {
  const LevelizeHandle* h = &s->levelizer;
  if (s->programStatements || s->byobsDistSymbol || s->censorSymbol || s->runDerivLevel != 0) return false;
  return !h->levelFilter && !h->rowHook && !h->auxA && !h->auxB && !h->auxC;
}

int32_t tvlPassResult(TvlProcState* s, int32_t passResult, int32_t modelStatus, bool fixedPass) {
  int32_t status = modelStatus;
  if (status == 112 && !s->byVarCount) status = QOR_RC_ERROR;
  tvlRaise(s, status);
  if (passResult == ZLEV_NO_DATA) xpmlog(839, 10);
  if (passResult == ZLEV_NO_DATA || passResult == ZLEV_BAD_REFERENCE) {
    tvlRaise(s, s->byVarCount ? 108 : 1008);
    return 1;
  }
  if (passResult != 0 && fixedPass) return 2;
  return 0;
}

int32_t tvlDefaultDdfm(int32_t ddfm, int32_t method, bool gSide, bool primarySubject) {
  if (ddfm == -1) ddfm = method == TVL_METHOD_NONE ? 2 : gSide ? 0 : 1;
  if (ddfm == 1 && !primarySubject) ddfm = method == TVL_METHOD_NONE ? 2 : 0;
  return ddfm;
}

extern "C" {

int32_t tvlutcl(TvlProcState* s) {
  // UTDATA stays open for the later BY groups; the step's end closes it.
  if (s->utilFiles && s->utilFiles->dataMember) xcclose(s->utilFiles->dataMember, 1);
  if (s->utilFiles && s->utilFiles->rMatrix) xcclose(s->utilFiles->rMatrix, 1);
  if (s->utilFiles) s->utilFiles->dataMember = s->utilFiles->rMatrix = nullptr;
  // So does the smoother-row member.
  if (s->utilFiles && s->utilFiles->smootherRows) xcclose(s->utilFiles->smootherRows, 1);
  if (s->utilFiles) s->utilFiles->smootherRows = nullptr;
  return 0;
}

int32_t tvlspcl(TvlProcState*) {
  // The sparse matrices are made by the Laplace and quadrature set-up, which
  // releases them with it.
  return 0;
}

}  // extern "C"

namespace {

int32_t levelizeGroup(TvlProcState* s) {
  LevelizeHandle* h = &s->levelizer;
  LevelizeModel* fixed = h->model;
  // 1, 2. The previous group's memory goes; this group's pools.
  const bool snapshot = s->byVarCount || s->haveCovtest;
  // The sub-subject tree and the matrix cache live in the previous group's pool.
  s->subSubjectTree = nullptr;
  s->matrixCache = nullptr;
  s->covWork = nullptr;  // the builders' areas went with the group's pool
  // So did the data pass's records and the df record: a group that is not
  // fitted reads none of them.
  s->effectDf = nullptr;
  s->distTable = nullptr;
  s->obsStatus = nullptr;
  if (s->byGroupPool) {
    // The handle's pool is the BY-group pool: the reset releases it.
    if (h->source && h->source->pool == s->byGroupPool) s->byGroupPool = nullptr;
    zlevtrm(h, -17);
    if (s->threads) tvlthrf(s);
    if (s->byGroupPool) xmpoold(s->byGroupPool);
    s->byGroupPool = nullptr;
    if (snapshot) tvlSettingsSnapshot(s, false);
  } else if (snapshot) {
    tvlSettingsSnapshot(s, true);
  }
  s->byGroupPool = xmpoolc(0, 1024, 0x5004);
  if (!s->byGroupPool) tvlexit(QOR_RC_NO_MEMORY, 0, s->compilerContext);
  if (s->workPool) s->workPool->ops->destroy(s->workPool);
  s->workPool = nullptr;
  s->workPool = newWorkPool(s);
  // 3. Per-group words; the program's run starts afresh.
  std::memset(s->subjectXpxPositions, 0, sizeof s->subjectXpxPositions);
  s->nObsUsed = -1;
  s->nameWidth = 0;
  s->fullRun = 1;
  s->linpValue = 0;
  if (CmpContext* c = static_cast<CmpContext*>(s->compilerContext)) {
    cmpexi(1, 0, 0, c);
    cmpruni(c);
  }
  if (!fixed) return 1;
  // 4. The handle works on this group's pool.
  if (h->source) h->source->pool = s->byGroupPool;
  if (s->inputData && h->source && !h->source->dataSet) h->source->dataSet = s->inputData;
  fixed->levelFilterContext = (int64_t)(intptr_t)s;
  if (fixed->classCount > 0) fixed->classVars[0].levelCount = 0;
  if (fixed->contCount > 0) fixed->contVars[0].rangeKind = 0;
  checkContinuousEffects(fixed, s);
  // 5. The callbacks.
  tvlInstallLevelCallbacks(s);
  // 6. The fixed-effects pass; no observation is dropped for a missing CLASS
  // response (its OUTPUT row is still written), and the missing value forms
  // no level (the level filter leaves it out).
  // A CLASS response: its record, made once.
  const TvlResponseInfo* info = s->responseInfo;
  if (info && info->classIndex >= 0 && info->classIndex < fixed->classCount) {
    if (!s->response) s->response = tvlNew<TvlResponseDesc>();
    s->response->classVar = &fixed->classVars[info->classIndex];
    s->response->classPosition = info->classIndex;
    // The response's ORDER= (DATA, FORMATTED, FREQ, INTERNAL) orders its levels.
    static const int32_t kResponseOrder[5] = {QOR_ORDER_UNSET, QOR_ORDER_DATA, QOR_ORDER_INTERNAL_FORMATTED,
                                              QOR_ORDER_FREQ, QOR_ORDER_INTERNAL};
    if (info->orderGiven && info->order >= 1 && info->order <= 4)
      s->response->classVar->orderCode = kResponseOrder[info->order];
    // DESCENDING reverses a multinomial response's levels (a binary
    // response's event follows it through the order flag instead).
    if (s->distCode == 14) s->response->classVar->descending = info->descending ? 1 : 0;
    tvlApplyResponseReference(s, s->response->classVar);
  }
  LevelizeClassVar* response = s->response ? s->response->classVar : nullptr;
  const int32_t savedMissing = response ? response->missingIsLevel : 0;
  const LevelizeFilterFn savedFilter = h->levelFilter;
  if (response) {
    response->missingIsLevel = 1;
    s->responseValueMissing = 0;
    if (!savedFilter) h->levelFilter = responseLevelFilter;
  }
  fixed->flags &= (uint8_t)~QOR_LEV_NO_RESPONSE_ARRAYS;
  // The random-effect passes and the data pass's models read the same
  // observations over the same levels: each observation's levels are looked
  // up once, from this pass's effect levels on (without random effects too:
  // the data pass reads them again).
  fixed->flags2 |= QOR_LEV2_KEEP_ROW_LEVELS;
  // The passes after the first run of the program for an observation take
  // its values from the copy of that run.
  tvlRowCopyBegin(s);
  int32_t rc = zlevrgi(h);
  tvlRowCopySetMode(s, TVL_ROWS_REPLAY);
  fixed->flags2 &= (uint8_t)~QOR_LEV2_KEEP_ROW_LEVELS;
  if (response) {
    tvlSettleResponseReference(s, response);
    response->missingIsLevel = savedMissing;
    if (!savedFilter && rc == 0 && (fixed->flags2 & QOR_LEV2_KEEP_MISSING) == 0 && classWithoutLevels(fixed))
      rc = ZLEV_NO_DATA;
    h->levelFilter = savedFilter;
    s->responseValueMissing = 0;
  }
  switch (tvlPassResult(s, rc, fixed->status, true)) {
    case 1:
      return 1;
    case 2:
      xexit(QOR_RC_INVALID_REQUEST, 0);
    default:
      break;
  }
  // 8. Columns and the response levels.
  s->xColumns = fixed->columnCount;
  if (response) {
    s->response->levelCount = response->levelCount;
    s->response->levelValues = static_cast<double*>(
        vmalcp_handler(s->byGroupPool, 8 * (int64_t)(response->levelCount > 0 ? response->levelCount : 1), 0x3006));
    if (!s->response->levelValues) tvlexit(QOR_RC_NO_MEMORY, 0, s->compilerContext);
    if (s->distCode == 14 && response->levelCount < 2) {
      xpmlog(839, 38);
      tvlRaise(s, s->byVarCount ? 108 : 1008);
      return 1;
    }
    if (s->distCode == 14 && response->levelCount == 2 && !s->cumulative &&
        (s->method == TVL_METHOD_LAPLACE || s->method == TVL_METHOD_QUAD))
      xpmlog(839, 590);
    if (s->distCode == 4 && response->levelCount != 2) {
      const QorVarDesc* d = response->hostVar;
      xpmlog(839, 25, d ? d->nameLength : 0, d ? d->name : "");
      tvlRaise(s, s->byVarCount ? 108 : 1008);
      return 1;
    }
  }
  // 9. The random-effect models; each pass starts with a full program run.
  s->fullRun = 1;
  if (s->gSideModel && randomPass(s, s->gSideModel)) return 1;
  if (s->rSideModel && needsLevels(s->rSideModel) && randomPass(s, s->rSideModel)) return 1;
  if (s->subjectModel && randomPass(s, s->subjectModel)) return 1;
  if (s->groupModel && randomPass(s, s->groupModel)) return 1;
  h->model = fixed;
  // 11. Constructed effects: their level and parameter names and level tables.
  if (hasConstructed(fixed)) {
    zlevEftVarLevNames(h, 0, nullptr);
    zlevLevelsAll(h, 0, nullptr);
  }
  if (hasConstructed(s->gSideModel)) {
    h->model = s->gSideModel;
    zlevEftVarLevNames(h, 0, nullptr);
    zlevLevelsAll(h, 0, nullptr);
    h->model = fixed;
  }
  s->fullRun = 1;
  s->linpValue = 0;
  tvlAllocNameBuffers(s);
  // 11a, 11b. Subjects are processed one at a time when the SUBJECT= effects nest.
  tvlSubjectOrder(s);
  const TvlSubjectIndex* subjects = s->subjectIndex;
  const bool primary = subjects && subjects->primary >= 0;
  // 12. The default degrees-of-freedom method.
  s->ddfMethod = tvlDefaultDdfm(s->ddfMethod, s->method, s->gSideModel != nullptr, primary);
  // 13. The model tables.
  tvloutm(s, 0);
  if (s->noclprintValue != 0) tvloutm(s, 1);
  return 0;
}

}  // namespace

extern "C" {

int32_t tvllev(TvlProcState* s) {
  // The previous group's copy goes before its pool.
  tvlRowCopyEnd(s);
  const int32_t rc = levelizeGroup(s);
  // The data pass makes one run per observation; the fetches that repeat it
  // take its values from the copy.
  if (rc == 0) tvlRowCopySetMode(s, TVL_ROWS_REPEATS);
  else tvlRowCopyEnd(s);
  return rc;
}

}  // extern "C"

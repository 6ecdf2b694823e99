// Levelization of the Norva model for one BY group.
#include "model/nrv_lev.h"

#include <cmath>
#include <cstring>

#include "memory/nrv_pass_areas.h"
#include "model/nrv_randload.h"
#include "tables/nrv_table_helpers.h"
#include "qor/effects/levelize.h"
#include "qor/gcb.h"
#include "qor/hk_handle.h"
#include "qor/runtime/pool_handlers.h"
#include "qor/services.h"
#include "state/nrv_context.h"
#include "tables/nrv_model_info.h"

namespace {

const double kKeyScale = 0.98723;

[[noreturn]] void outOfMemory() { qorOutOfMemory(); }

HKPool* newWorkPool() {
  const uint32_t options[4] = {1, 0, 0, 0};
  HKPool* p = hkPoolCreate(Exported_HKHandle, options, 0, nullptr);
  if (!p) outOfMemory();
  return p;
}

void* workAlloc(NrvContext* ctx, int64_t size, uint32_t flags) {
  void* p = ctx->workPool->ops->allocate(ctx->workPool, size > 0 ? size : 1, flags);
  if (!p) outOfMemory();
  return p;
}

bool hasContinuous(const LevelizeModel* m, int32_t effect) {
  return m && effect >= 0 && effect < m->effectCount && m->effects[effect].contCount > 0;
}

// Marks the entries whose effect has continuous variables; the key array
// (one double per entry, step pool) exists only when one does.
double* markContinuous(const LevelizeModel* m, SubjectEffectList* list) {
  if (!list || list->count == 0) return nullptr;
  bool any = false;
  for (int32_t j = 0; j < list->count; j++) {
    list->continuous[j] = hasContinuous(m, list->effectIndex[j]) ? 1 : 0;
    any = any || list->continuous[j];
  }
  if (!any) return nullptr;
  double* keys = static_cast<double*>(vmalcp_handler(qorGcb()->sessionPool, 8 * (int64_t)list->count, 0x3004));
  if (!keys) outOfMemory();
  return keys;
}

// Counts runs of equal keys: a change larger than the tolerance starts a new
// subject (or group).
void countKeys(const LevelizeModel* m, SubjectEffectList* list, double* keys, bool first, double tol) {
  if (!keys) return;
  for (int32_t j = 0; j < list->count; j++) {
    if (!list->continuous[j]) continue;
    const LevelizeEffectValue& v = m->effectValues[list->effectIndex[j]];
    double key = (double)v.level * kKeyScale + v.value;
    if (first) {
      list->levelCount[j] = 1;
      keys[j] = key;
    } else if (std::fabs(key - keys[j]) > tol) {
      list->levelCount[j]++;
      keys[j] = key;
    }
  }
}

void classLevelCounts(const LevelizeModel* m, SubjectEffectList* list) {
  if (!list) return;
  for (int32_t j = 0; j < list->count; j++)
    if (!list->continuous[j]) list->levelCount[j] = m->effects[list->effectIndex[j]].levelCount;
}

int32_t countObservations(LevelizeHandle* h) {
  int32_t n = 0;
  if (h->iterInit) h->iterInit(h);
  while (h->iterNext && h->iterNext(h)) n++;
  return n;
}

bool anyEntries(const SubjectEffectList* a, const SubjectEffectList* b) {
  return (a && a->count > 0) || (b && b->count > 0);
}

// Levelizes one of the local-variance models with the fixed model bound again after it.
void levelizeLocal(NrvContext* ctx, LevelizeModel* m) {
  if (!m) return;
  LevelizeModel* fixed = ctx->levelizer.model;
  ctx->levelizer.model = m;
  m->flags |= 0x08 | 0x10;
  zlevrgi(&ctx->levelizer);
  ctx->levelizer.model = fixed;
}

}  // namespace

int32_t LevelR(NrvContext* ctx, LevelizeModel* model, SubjectEffectList* subjects, SubjectEffectList* groups,
               double** subjectKeys, double** groupKeys) {
  LevelizeHandle* h = &ctx->levelizer;
  LevelizeModel* previous = h->model;
  h->model = model;
  if (!ctx->noFullZ) model->flags |= 0x08;
  zlevrgi(h);
  double* sk = markContinuous(model, subjects);
  double* gk = markContinuous(model, groups);
  *subjectKeys = sk;
  *groupKeys = gk;
  if (sk || gk) {
    bool first = true;
    if (h->iterInit) h->iterInit(h);
    while (h->iterNext && h->iterNext(h)) {
      if (zlevrgd(h, nullptr, nullptr, nullptr) != 0) continue;
      countKeys(model, subjects, sk, first, ctx->singularTol);
      countKeys(model, groups, gk, first, ctx->singularTol);
      first = false;
    }
    if (first) {
      // The next group must not find this model bound as the fixed one.
      h->model = previous;
      xpmlog(337, 191);
      return -1;
    }
  }
  classLevelCounts(model, subjects);
  classLevelCounts(model, groups);
  h->model = previous;
  int32_t total = 0;
  for (int32_t s = 0; groups && s < groups->statementCount; s++) {
    int32_t levels = 1;
    for (int32_t j = 0; j < groups->count; j++)
      if (groups->statementIndex[j] == s) levels = groups->levelCount[j];
    total += groups->blocksPerStatement[s] * levels;
  }
  return total;
}

extern "C" int32_t nrvlev(NrvContext* ctx) {
  LevelizeHandle* h = &ctx->levelizer;
  LevelizeModel* fixed = h->model;

  // 1. Pools of the group.
  if (ctx->groupPool) xmpoold(ctx->groupPool);
  ctx->groupPool = xmpoolc(0, 1024, 0);
  if (!ctx->groupPool) outOfMemory();
  nrvPassAreasForget(ctx);
  if (ctx->workPool) ctx->workPool->ops->destroy(ctx->workPool);
  if (ctx->workPool2) ctx->workPool2->ops->destroy(ctx->workPool2);
  ctx->workPool = ctx->workPool2 = nullptr;
  ctx->workPool = newWorkPool();
  ctx->workPool2 = newWorkPool();
  if (ctx->tableRec) ctx->tableRec->pool = ctx->groupPool;
  if (h->source) h->source->pool = ctx->groupPool;

  // 2. Per-group state.
  ctx->nullLrtAvailable = 1;  // every group has its null-model test
  ctx->covStructs = nullptr;
  ctx->nCovStructs = 0;
  ctx->maternWork = ctx->anisoWork = nullptr;
  ctx->powaLogs = nullptr;  // from the group's pool, as the kernels' records
  ctx->crossBuffer = nullptr;  // it lived in the previous group's work pool
  // So did the lists of the SP coordinate variables; the data pass binds them anew.
  ctx->randomCoordVars = ctx->repeatedCoordVars = nullptr;
  // So did the CONTRAST and ESTIMATE coefficients kept for the posterior sampling.
  ctx->priorContrasts = ctx->priorEstimates = nullptr;
  ctx->priorContrastCols = ctx->priorEstimateCols = nullptr;
  ctx->priorContrastCount = ctx->priorEstimateCount = 0;
  ctx->nameBuf = ctx->subjectNameBuf = ctx->groupNameBuf = nullptr;
  ctx->classText = nullptr;
  ctx->maxParmNameLen = 0;  // the label widths follow the group's levels
  ctx->classNum = nullptr;
  ctx->residualMethod = ctx->residualMethodOption;
  ctx->extraResidual = ctx->extraResidualOption;
  // LOCALW without a WEIGHT statement: every weight is 1, so the local part
  // is the plain one (the weighted form would leave it out and R singular).
  if (ctx->weightMode == 1 && !ctx->haveWeight) ctx->weightMode = 0;
  if (ctx->typeMethod) ctx->estMethod = ctx->typeMethod + 2;
  if (!fixed) return 1;

  // 4. Name buffers.
  int32_t g = 0;
  if (ctx->randomSubjects)
    for (int32_t j = 0; j < ctx->randomSubjects->count; j++)
      if (hasContinuous(ctx->randomModel, ctx->randomSubjects->effectIndex[j])) g = j + 1;
  ctx->nameWidth = fixed->totalFormatWidth + 10 * g + 300;
  ctx->nameBuf = static_cast<char*>(workAlloc(ctx, ctx->nameWidth, 0));
  if (anyEntries(ctx->randomSubjects, ctx->repeatedSubjects))
    ctx->subjectNameBuf = static_cast<char*>(workAlloc(ctx, ctx->nameWidth, 0));
  if (anyEntries(ctx->randomGroups, ctx->repeatedGroups))
    ctx->groupNameBuf = static_cast<char*>(workAlloc(ctx, ctx->nameWidth, 0));

  // 5 to 7. Order, the note, the model's own settings.
  static const int32_t kOrder[] = {QOR_ORDER_INTERNAL, QOR_ORDER_DATA, QOR_ORDER_INTERNAL_FORMATTED, QOR_ORDER_FREQ};
  fixed->defaultOrder = ctx->levelOrder >= 1 && ctx->levelOrder <= 3 ? kOrder[ctx->levelOrder] : QOR_ORDER_INTERNAL;
  if (ctx->logNote) xpmlog(337, 190, ctx->byGroupNumber);
  // A zero count makes the pass collect the group's levels and ranges afresh;
  // the effect models share these tables.
  if (fixed->classCount > 0) fixed->classVars[0].levelCount = 0;
  if (fixed->contCount > 0) fixed->contVars[0].rangeKind = 0;
  if (ctx->fullX) fixed->flags |= 0x08;
  else fixed->flags &= (uint8_t)~0x08;

  // 8. The fixed-effects model, then the observations of the group; the
  // levels of the observations read are found on the step's threads.
  bool skip = false;
  h->collectThreads = ctx->threadCount;
  int32_t rc = zlevrgi(h);
  ctx->nObsRead = countObservations(h);
  if (rc == ZLEV_NO_DATA) {
    xpmlog(337, 191);
    skip = true;
  } else if (rc != ZLEV_READY) {
    skip = true;
  } else {
    ctx->nFixedColumns = fixed->columnCount;
  }

  if (!skip) {
    // 9, 10. The effect models and their subjects and groups.
    if (ctx->randomModel) {
      ctx->nRandomStructs = LevelR(ctx, ctx->randomModel, ctx->randomSubjects, ctx->randomGroups,
                                   &ctx->randomSubjectKeys, &ctx->randomGroupKeys);
      if (ctx->nRandomStructs < 0) {
        nrvtcls(ctx->tableRec);
        return 1;
      }
    }
    if (ctx->repeatedModel) {
      ctx->nRepeatedStructs = LevelR(ctx, ctx->repeatedModel, ctx->repeatedSubjects, ctx->repeatedGroups,
                                     &ctx->repeatedSubjectKeys, &ctx->repeatedGroupKeys);
      if (ctx->nRepeatedStructs < 0) {
        nrvtcls(ctx->tableRec);
        return 1;
      }
    }
    // 11.
    if (ctx->empirical && !anyEntries(ctx->randomSubjects, ctx->repeatedSubjects)) {
      xpmlog(337, 193);
      xexit(QOR_RC_ERROR, 0);
    }
    // 12.
    levelizeLocal(ctx, ctx->localAddModel);
    levelizeLocal(ctx, ctx->localExpModel);
    levelizeLocal(ctx, ctx->localQuadModel);

    // 13, 14. The covariance descriptors.
    ctx->gDiagonal = 1;
    ctx->noRandomVc = 1;
    int32_t nRandom = ctx->randomModel ? ctx->nRandomStructs : 0;
    int32_t nRepeated = ctx->repeatedModel ? ctx->nRepeatedStructs : 0;
    ctx->nCovStructs = nRandom + nRepeated + (ctx->localAddModel ? ctx->localAddModel->columnCount : 0) +
                       (ctx->localExpModel ? 1 : 0) + (ctx->localQuadModel ? 1 : 0);
    if (ctx->nCovStructs > 0)
      ctx->covStructs = static_cast<NrvCovStruct*>(
          workAlloc(ctx, (int64_t)sizeof(NrvCovStruct) * ctx->nCovStructs, HK_ALLOC_ZERO));
    if (nRandom > 0)
      RandLoad(ctx, ctx->randomModel, "RANDOM", ctx->covStructs, ctx->randomSubjects, ctx->randomGroups);
    if (nRepeated > 0)
      RandLoad(ctx, ctx->repeatedModel, "REPEAT", ctx->covStructs + nRandom, ctx->repeatedSubjects,
               ctx->repeatedGroups);
    bool hlmTest = false;
    if (nRepeated > 0) {
      const NrvCovStruct* only = ctx->nCovStructs == 1 ? &ctx->covStructs[0] : nullptr;
      ctx->hlmAllowed = only && only->code == NRV_COV_UN && only->order == NRV_UNBANDED && !ctx->covParmsConstrained;
      hlmTest = ctx->hlmAllowed ||
                (only && only->code == NRV_COV_UNR && only->order == NRV_UNBANDED && !ctx->covParmsConstrained);
    }
    if (ctx->ddfMethod == 5 && ctx->dfRecord) {
      ctx->dfRecord->krNonlinear = 0;
      if (!ctx->dfRecord->firstOrder)
        for (int32_t i = 0; i < ctx->nCovStructs; i++) {
          int32_t c = ctx->covStructs[i].code;
          if (c != 1 && c != 2 && c != 3 && c != 6 && c != 15 && c != 16) {
            ctx->dfRecord->krNonlinear = 1;
            break;
          }
        }
      ctx->dfRecord->kr2Wanted = ctx->dfRecord->krNonlinear;
    }
    if (ctx->printV || ctx->printVC || ctx->printVCI || ctx->printVCorr || ctx->printVI) ctx->fullRandomForm = 1;
    if ((ctx->hlmOption || ctx->hlpsOption) && !hlmTest) {
      xpmlog(337, 189);
      ctx->hlmOption = ctx->hlpsOption = 0;
    }
    if (ctx->sscp && (nRandom > 0 || ctx->nCovStructs == 0 || ctx->covStructs[0].code != NRV_COV_UN ||
                      ctx->localExpModel || ctx->localQuadModel)) {
      xpmlog(337, 192);
      xexit(QOR_RC_ERROR, 0);
    }
    NrvCovStruct* next = ctx->covStructs + nRandom + nRepeated;
    if (ctx->localAddModel && ctx->localAddModel->effectCount > 0) next += nrvLocalAddLoad(ctx, next);
    if (ctx->localExpModel) LocEQLoad(ctx, next++, NRV_COV_LOCAL_EXP);
    if (ctx->localQuadModel) LocEQLoad(ctx, next++, NRV_COV_LOCAL_QUAD);

    // 15. Method of moments: variance components of RANDOM effects only.
    if (ctx->estMethod >= 3 && ctx->estMethod <= 5) {
      bool refused = anyEntries(ctx->randomSubjects, ctx->randomGroups);
      for (int32_t i = 0; i < ctx->nCovStructs && !refused; i++)
        refused = ctx->covStructs[i].code != NRV_COV_VC || ctx->covStructs[i].residualSide;
      if (refused) {
        xpmlog(337, 761, ctx->estMethod - 2);
        xexit(QOR_RC_ERROR, 0);
      }
      ctx->residualMethod = 3;
    }
  }

  // 17, 18. The model tables.
  if (ctx->printModelInfo) nrvModelInfo(ctx);
  if (skip) return 1;
  nrvClassLevels(ctx);
  return 0;
}

// The Tarnvel step: entry body, BY-group loop, post-fit service binding and
// hand-over, the one exit and the release of the state.
#include "driver/tvl_driver.h"
#include "data/tvl_rows_ahead.h"
#include "fit/tvl_callbacks.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <vector>

#include "covariance/tvl_cov.h"
#include "inference/tvl_inference.h"
#include "state/tvl_stages.h"
#include "levels/tvl_levels.h"
#include "levels/tvl_row_copy.h"
#include "names/tvl_names.h"
#include "state/tvl_requests.h"
#include "statements/tvl_slots.h"
#include "output/tvl_output_tables.h"
#include "tables/tvl_builder_setup.h"
#include "tables/tvl_table_builder.h"
#include "state/tvl_step.h"
#include "qor/effects/levelize.h"
#include "qor/linalg/blas_threads.h"
#include "qor/runtime/osk_bridge.h"
#include "qor/runtime/perform_settings.h"
#include "qor/runtime/pool_handlers.h"
#include "qor/runtime/step_output.h"
#include "qor/services.h"
#include "qor/sparse/zsm.h"
#include "qor/vep.h"
#include "state/tvl_state.h"
#include "state/tvl_work_areas.h"

namespace {

const char kServiceModule[] = "qoroskbr";

bool startsWith(const ParsedStatement* s, const char* word) {
  return std::strncmp(s->keyword, word, std::strlen(word)) == 0;
}

ParsedStatement* statementList() {
  Gcb* g = qorGcb();
  return g && g->task ? static_cast<ParsedStatement*>(g->task->statementList) : nullptr;
}

void copySegment(char* field, int32_t* length, const char* text) {
  std::memset(field, 0, 32);
  const size_t n = std::strlen(text);
  std::memcpy(field, text, n);
  *length = (int32_t)n;
}

// The service is bound and to be used.
OskOps* serviceOps(TvlProcState* s) {
  return s->oskContext && !s->serviceUnused ? s->oskContext->ops : nullptr;
}

// Each mark's statements, for the messages that name them.
template <typename F>
void forEachMark(const TvlProcState* s, F f) {
  if (s->storeMark) f("STORE");
  if (s->sliceMark) f("SLICE");
  if (s->codeMark) f("CODE");
}

void terminateService(TvlProcState* s) {
  OskContext* b = s->oskContext;
  if (b && b->ops && b->ops->oskTerminate && !s->serviceUnused) b->ops->oskTerminate(b, 0);
  s->serviceUnused = 1;
}

// Without the service its statements do not run: each CODE and SLICE
// statement is reported, a STORE statement ends the step.
void serviceMissing(TvlProcState* s) {
  for (ParsedStatement* st = statementList(); st; st = st->next) {
    const char* name = startsWith(st, "CODE") ? "CODE" : startsWith(st, "SLICE") ? "SLICE" : nullptr;
    if (!name) continue;
    xpmlog(1, 201, name);
    tvlRaise(s, QOR_RC_WARNING);
  }
  s->serviceUnused = 1;
  if (s->storeMark) {
    xpmlog(1, 202);
    tvlexit(QOR_RC_ERROR, 0, s->compilerContext);
  }
}

bool loadService(OskContext* b) {
  void* image = nullptr;
  if (wiloadv(&image, kServiceModule, 3, 1, 0, 1) != 0 || !image) return false;
  b->moduleImage = image;
  void* entry = nullptr;
  if (viidb2g(image, &entry, nullptr) != 0) return false;
  if (!entry) return true;  // passed over: nothing to call
  uint64_t scratch = 0;
  if (reinterpret_cast<OskEntryFn>(entry)(b, &scratch) != 0) {
    b->ops = nullptr;
    return false;
  }
  return true;
}

void registerBlock(OskContext* b, int32_t kind, int64_t count, void* data, int32_t copy = 0) {
  if (!b->ops || !b->ops->oskDoParmBlock) return;
  OskParmBlock block;
  std::memset(&block, 0, sizeof block);
  block.op = 0;
  block.kind = kind;
  block.count = count;
  block.width = 8;
  block.data = data;
  block.copy = copy;
  b->ops->oskDoParmBlock(b, &block);
}


// The response summary the service keeps: level proportions, (1 - p, p) of
// a binomial response, or the response mean.
void registerResponseSummary(TvlProcState* s, OskContext* b) {
  double summary[2] = {s->responseMean, 0};
  const TvlResponseDesc* r = s->response;
  if (s->levelledResponse && r && (s->distCode == 14 || s->distCode == 4)) {
    const int32_t k = r->levelValues ? r->levelCount : 0;
    double total = 0;
    for (int32_t i = 0; i < k; i++) total = std::trunc(total + r->levelValues[i]);
    double* p = k > 0 ? static_cast<double*>(vmalcp_handler(qorGcb()->sessionPool, 8 * (int64_t)k, 0x3006)) : nullptr;
    if (k > 0 && !p) tvlexit(QOR_RC_NO_MEMORY, 0, s->compilerContext);
    for (int32_t i = 0; i < k; i++) p[i] = total > 0 ? r->levelValues[i] / total : 0;
    registerBlock(b, OSK_YMEAN, k, p);
    return;
  }
  if (s->distCode == 3) {
    const double p = s->trialsTotal != 0 ? s->eventsTotal / s->trialsTotal : s->responseMean;
    summary[0] = 1 - p;
    summary[1] = p;
    registerBlock(b, OSK_YMEAN, 2, summary);
    return;
  }
  registerBlock(b, OSK_YMEAN, 1, summary);
}

// The full square Hessian of the covariance record.
constexpr int32_t kHessianKind = OSK_HERMITE;

// The fit holds a generalized logit's parameters category by category (every
// X column of the first category, then of the second, ...); the service
// holds them X column by X column, the categories but the reference within
// each. The fit's index of the service's parameter i, of n = K p.
int64_t categoryMajorIndex(int64_t i, int64_t K, int64_t p) { return (i % K) * p + i / K; }

// The estimates, their packed covariance and the Hessian of a generalized
// logit in the service's order; the service keeps its own copies. Blocks
// without values are handed over as they are (they clear the service's).
void registerGlogitBlocks(TvlProcState* s, OskContext* b, int64_t K, int64_t p, const double* estimates,
                          const double* covariance) {
  const int64_t n = K > 0 && p > 0 ? K * p : 0;
  std::vector<double> to((size_t)(n * n > n * (n + 1) / 2 ? n * n : n * (n + 1) / 2) + 1);
  auto hand = [&](int32_t kind, int64_t count, const double* from) {
    if (n > 0 && from) registerBlock(b, kind, count, to.data(), 1);
    else registerBlock(b, kind, count, const_cast<double*>(from));
  };
  if (n > 0 && estimates)
    for (int64_t i = 0; i < n; i++) to[(size_t)i] = estimates[categoryMajorIndex(i, K, p)];
  hand(OSK_PARAMETERS, n, estimates);
  auto packed = [&](int64_t a, int64_t c) { return a >= c ? a * (a + 1) / 2 + c : c * (c + 1) / 2 + a; };
  if (n > 0 && covariance)
    for (int64_t i = 0; i < n; i++)
      for (int64_t j = 0; j <= i; j++)
        to[(size_t)packed(i, j)] = covariance[packed(categoryMajorIndex(i, K, p), categoryMajorIndex(j, K, p))];
  hand(OSK_COVARIANCE, n * (n + 1) / 2, covariance);
  if (s->hessian) {
    if (n > 0)
      for (int64_t i = 0; i < n; i++)
        for (int64_t j = 0; j < n; j++)
          to[(size_t)(i * n + j)] = s->hessian[categoryMajorIndex(i, K, p) * n + categoryMajorIndex(j, K, p)];
    hand(kHessianKind, n * n, s->hessian);
  }
}

// The description of a model variable the service reads: the data set's, or
// one made from the program symbol of a computed variable.
QorVarDesc* describe(TvlProcState* s, MemPool* pool, int32_t number, void* symbol) {
  if (number <= 0 && !symbol) return nullptr;
  QorVarDesc* d = static_cast<QorVarDesc*>(vmalcp_handler(pool, sizeof(QorVarDesc), 0x3006));
  if (!d) tvlexit(QOR_RC_NO_MEMORY, 0, s->compilerContext);
  if (number > 0 && s->inputData && xvname(s->inputData, number, d) == 0) return d;
  if (!symbol) return nullptr;
  tvlsynm(static_cast<const CmpSymbol*>(symbol), d, pool);
  d->number = -1;
  return d;
}

// A variable record of the model record for the description of a role
// variable (offset, trials), in the pool of the descriptions.
LevelizeClassVar* roleVariable(TvlProcState* s, MemPool* pool, QorVarDesc* d) {
  LevelizeClassVar* v = static_cast<LevelizeClassVar*>(vmalcp_handler(pool, sizeof(LevelizeClassVar), 0x3006));
  if (!v) tvlexit(QOR_RC_NO_MEMORY, 0, s->compilerContext);
  std::memset(v, 0, sizeof *v);
  v->hostVar = d;
  return v;
}

// Drops the handle's cached variable lists (the next fetch builds them for
// the handle's roles as they are then); the caller word stays.
void dropReadLists(LevelizeHandle* h) {
  const int32_t callerWord = h->callerWord;
  zlevtrm(h, ZLEV_RESET_VARIABLE_LISTS);
  h->callerWord = callerWord;
}

// An OUTDESIGN= or SUBGRADIENT= pass that stopped (an observation that
// could not be loaded, a data set that could not be defined) fails the
// step, so that the host discards the half-written data set. The pass's
// result.
int32_t outputSetPass(TvlProcState* s, int32_t rc, const char* option) {
  if (rc != 0) {
    xpmlog(839, 1296, option, rc);
    tvlRaise(s, QOR_RC_OUTPUT_FAILURE);
  }
  return rc;
}

}  // namespace

MemPool* tvlDescribeTrialsAndOffset(TvlProcState* s) {
  const int32_t trials = s->eventsTrials && s->responseInfo ? s->responseInfo->trialsVariable : 0;
  const int32_t offset = s->haveOffset ? (int32_t)tvlItem(s->modelStatement, TVL_M_OFFSET, 0) : 0;
  const bool wantTrials = s->eventsTrials && (trials > 0 || s->symTrials);
  const bool wantOffset = s->haveOffset && (offset > 0 || s->symOffset);
  if (!wantTrials && !wantOffset) return nullptr;
  MemPool* pool = nullptr;
  Gcb* g = qorGcb();
  if (wmrpc(&pool, 0, 1024, 0x5006, g ? g->task : nullptr) != 0 || !pool) tvlexit(QOR_RC_NO_MEMORY, 0, s->compilerContext);
  if (wantTrials) s->trialsDesc = describe(s, pool, trials, s->symTrials);
  if (wantOffset) s->offsetDesc = describe(s, pool, offset, s->symOffset);
  return pool;
}

void tvlScanPostfit(TvlProcState* s) {
  s->storeMark = s->codeMark = s->sliceMark = s->sliceOption = 0;
  ParsedStatement* first = statementList();
  for (ParsedStatement* st = first; st; st = st->next) {
    if (startsWith(st, "ITEMSTORE") || startsWith(st, "STORE")) s->storeMark = 1;
    if (startsWith(st, "CODE")) s->codeMark = 1;
    if (startsWith(st, "SLICE")) {
      s->sliceMark = 1;
      if (first->flags[0] & 0x10) s->sliceOption = 1;
    }
  }
}

int32_t tvlServiceCodes(int32_t distCode, int32_t linkCode, int32_t cumulative, int32_t* serviceDist,
                        int32_t* serviceLink) {
  if (linkCode < 1 || linkCode > 14) return 1;
  int32_t dist;
  if (distCode >= 1 && distCode <= 9) dist = distCode;
  else if (distCode == 12) dist = 10;
  else if (distCode == 14) dist = 11;
  else return 1;
  *serviceDist = dist;
  *serviceLink = distCode == 14 && !cumulative ? 14 : linkCode;
  return 0;
}

void tvlBindService(TvlProcState* s) {
  if (!s->storeMark && !s->codeMark && !s->sliceMark) return;
  OskContext* b = static_cast<OskContext*>(vmalcp_handler(qorGcb()->sessionPool, sizeof(OskContext), 0x3006));
  if (!b) tvlexit(QOR_RC_NO_MEMORY, 0, s->compilerContext);
  s->oskContext = b;
  if (!loadService(b)) {
    xpslog("Failed to load %s bridge.", kServiceModule);
    serviceMissing(s);
    return;
  }
  if (OskTemplatePath* path = b->templatePath) {
    // The service's tables join the step's own output: its manager is made
    // now, before the fit has printed anything.
    path->outputObject = s->outputManager ? s->outputManager : tvlMainBuilder(s)->manager;
    copySegment(path->family, &path->familyLength, "Anvo");
    copySegment(path->procedure, &path->procedureLength, "Tarnvel");
  }
  if (b->stores) b->stores->model = &s->levelizer;
  b->graphicsWanted = 1;
  if (!s->graphicsAvailable) b->graphicsOff = 1;
  ParsedStatement* first = statementList();
  if (first && (first->flags[0] & 0x01)) b->lsmParseOption = 1;
  if (s->noFit) {
    forEachMark(s, [](const char* mark) { xpmlog(372, 1057, mark, "NOFIT"); });
    terminateService(s);
    return;
  }
  if (s->sliceOption) b->sliceGraphics = 1;
  b->groupByStatement = 1;
  b->useParmNames = 0;
  b->useParmLabels = 0;
  if (s->storeMark && b->ops && b->ops->oskInitStores && b->stores && !b->stores->outputStore &&
      b->ops->oskInitStores(b, -1, "PROC TARNVEL") != 0) {
    xpmlog(1, 202);
    terminateService(s);
    tvlexit(QOR_RC_ERROR, 0, s->compilerContext);
  }
  int32_t dist = 0, link = 0;
  if (tvlServiceCodes(s->distCode, s->linkCode, s->cumulative, &dist, &link) != 0) {
    forEachMark(s, [](const char* mark) { xpmlog(505, 388, mark, "TARNVEL"); });
    tvlRaise(s, QOR_RC_ERROR);
    terminateService(s);
    return;
  }
  b->distribution = dist;
  b->link = link;
  if (s->linkCode == 9) b->linkPower = s->linkPower;
}

void tvlHandOver(TvlProcState* s) {
  OskContext* b = s->oskContext;
  OskOps* ops = serviceOps(s);
  if (!ops) return;
  TvlInference inference;
  std::memset(&inference, 0, sizeof inference);
  tvlStages.lini(s, &inference);
  tvlScanPostfit(s);
  b->seed = s->randomSeed;
  if (s->distCode == 14) {
    const int64_t k = s->response ? s->response->levelCount : 0, p = s->xColumns;
    if (s->cumulative) {
      const int64_t n = k + p - 2;
      registerBlock(b, OSK_PARAMETERS, n, inference.estimates);
      registerBlock(b, OSK_COVARIANCE, n * (n + 1) / 2, inference.covariance);
      if (s->hessian) registerBlock(b, kHessianKind, n * n, s->hessian);
    } else {
      registerGlogitBlocks(s, b, k - 1, p, inference.estimates, inference.covariance);
    }
  } else if (ops->zoskreg) {
    ops->zoskreg(b, OSK_PARAMETERS, inference.estimates, 0);
    ops->zoskreg(b, OSK_COVARIANCE, inference.covariance, 0);
    if (s->hessian) ops->zoskreg(b, kHessianKind, s->hessian, 0);
    if (s->xpxInverse) ops->zoskreg(b, OSK_XPXI, s->xpxInverse, 0);
  }
  registerResponseSummary(s, b);
  OskKRSatInfo kr;
  std::memset(&kr, 0, sizeof kr);
  const int32_t ddfm = s->ddfMethod;
  if (ddfm == 3) {
    b->ddfMethod = 1;
  } else if (ddfm == 4 || ddfm == 5) {
    kr.method = ddfm;
    b->ddfMethod = ddfm;
    // The df terms of the fit, as its own post-fit statements read them: the
    // derivatives of the covariance of the estimates, the covariance of the
    // covariance parameters and (Kenward-Roger) the unadjusted covariance.
    kr.covParmCount = inference.covParmCount;
    kr.bOrder = inference.fixedCount;
    kr.derivLength = (int64_t)inference.fixedCount * (inference.fixedCount + 1) / 2;
    kr.w = inference.covParmCov;
    kr.firstDer = inference.covDerivatives;
    kr.bWork = inference.denseWork;
    if (ddfm == 5) {
      kr.secondDer = inference.covSecondDerivatives;
      kr.krVector = inference.modelCov;
    }
    if (ops->zoskreg) ops->zoskreg(b, OSK_KRSAT_INFO, &kr, 0);
    if (s->denominatorDf && ops->zoskreg) ops->zoskreg(b, OSK_DEN_DF, s->denominatorDf, 0);
  } else if (ddfm != 2) {
    // The fit's own denominator df of each effect, copied by the service, so
    // that a store of the fit gives its statements the df of this step.
    const LevelizeModel* fixedModel = s->levelizer.model;
    std::vector<double> effectDf;
    if (!s->denominatorDf && s->effectDf && fixedModel && fixedModel->effectCount > 0) {
      effectDf.resize((size_t)fixedModel->effectCount);
      for (int32_t e = 0; e < fixedModel->effectCount; e++) effectDf[(size_t)e] = tvlFixedEffectDf(s, e);
    }
    double* dfs = s->denominatorDf ? s->denominatorDf : effectDf.empty() ? nullptr : effectDf.data();
    if (dfs && ops->zoskreg) ops->zoskreg(b, OSK_DEN_DF, dfs, s->denominatorDf ? 0 : 1);
    b->ddfMethod = 3;
  }
  // Without random effects the restored statements take the residual df of
  // the fit's own tests (observations less the rank of X).
  if (b->stores && b->stores->fitStats)
    b->stores->fitStats->stats[4] = s->gSideStatementCount == 0 && s->residualDf > 0 ? s->residualDf
                                                                                                    : inference.residualDf;
  MemPool* descriptions = tvlDescribeTrialsAndOffset(s);
  // The stored model and the scoring program find the offset and trials
  // variables on the model record; the data passes keep their own.
  LevelizeHandle* model = &s->levelizer;
  LevelizeClassVar* const savedTrials = model->auxA;
  LevelizeClassVar* const savedOffset = model->auxB;
  if (s->trialsDesc) model->auxA = roleVariable(s, descriptions, s->trialsDesc);
  if (s->offsetDesc) model->auxB = roleVariable(s, descriptions, s->offsetDesc);
  // So does a response the fit reads by value (residuals, the scoring
  // program); a CLASS response keeps its own record.
  LevelizeClassVar* const savedResponses = model->responses;
  const int32_t savedResponseCount = model->responseCount;
  MemPool* responsePool = nullptr;
  if (model->responseCount == 0 && !s->levelledResponse && s->responseInfo &&
      (s->responseInfo->variable > 0 || s->symResponse)) {
    Gcb* g = qorGcb();
    if (wmrpc(&responsePool, 0, 1024, 0x5006, g ? g->task : nullptr) != 0 || !responsePool)
      tvlexit(QOR_RC_NO_MEMORY, 0, s->compilerContext);
    if (QorVarDesc* d = describe(s, responsePool, s->responseInfo->variable, s->symResponse)) {
      model->responses = roleVariable(s, responsePool, d);
      model->responseCount = 1;
    }
  } else if (model->responseCount == 0 && s->levelledResponse && s->response && s->response->classVar) {
    // The service finds the response levels of a CLASS response by its record.
    model->responses = s->response->classVar;
    model->responseCount = 1;
  }
  if (s->distCode == 1 && s->linkCode == 1 && s->method == TVL_METHOD_NONE) {
    b->fixedLinearModel = 1;
    // The residual variance is the last covariance parameter.
    if (s->covParms && s->covParmCount > 0 && b->stores && b->stores->fitStats)
      b->stores->fitStats->stats[1] = s->covParms[s->covParmCount - 1];
  }
  // The handle's read lists were laid out for the roles of the fit: with a
  // role added the service's passes would read every value from the wrong
  // place, so the lists are made again for the service's roles and again
  // for the fit's after it.
  const bool rolesChanged = model->auxA != savedTrials || model->auxB != savedOffset ||
                            model->responses != savedResponses || model->responseCount != savedResponseCount;
  if (rolesChanged) dropReadLists(model);
  LevelizeClassVar* order = s->levelledResponse && s->distCode == 4 && s->response ? s->response->classVar : nullptr;
  const int32_t savedOrder = order ? order->descending : 0;
  if (order) order->descending = std::abs(1 - savedOrder);
  // The estimates are of the continuous values as read: the stored model and
  // the scoring program must not standardize them.
  LevelizeModel* const fixed = model->model;
  const uint8_t savedFlags = fixed ? fixed->flags : 0;
  if (fixed) fixed->flags |= QOR_LEV_NO_STANDARDIZE;
  if (s->storeMark && ops->zoskStore) ops->zoskStore(b);
  if ((s->sliceMark || s->codeMark) && ops->zoskstm) ops->zoskstm(b, nullptr);
  if (fixed) fixed->flags = savedFlags;
  if (order) order->descending = savedOrder;
  model->auxA = savedTrials;
  model->auxB = savedOffset;
  model->responses = savedResponses;
  model->responseCount = savedResponseCount;
  if (rolesChanged) dropReadLists(model);
  if (responsePool) xmpoold(responsePool);
  s->randomSeed = b->seed;
  if ((ddfm == 4 || ddfm == 5) && ops->FreeObject) ops->FreeObject(b, OSK_KRSAT_INFO);
  tvlRaise(s, b->highestReturnCode);
  s->trialsDesc = s->offsetDesc = nullptr;
  if (descriptions) xmpoold(descriptions);
}

int32_t tvlRunGroup(TvlProcState* s) {
  s->perGroupFlag = 0;
  s->byGroupNumber++;
  if (OskOps* ops = serviceOps(s))
    if (ops->oskReset) ops->oskReset(s->oskContext);
  if (s->groupNote) xpmlog(839, 342);
  if (tvlStages.lev(s) == 1) {
    if (s->outputRequest) tvlStages.o(s, 10);
    return 0;
  }
  const int32_t d = tvlStages.data(s);
  if (d == 1) {
    if (s->outputRequest) tvlStages.o(s, 10);
    if (s->subjectGradient) outputSetPass(s, tvlStages.subg(s, 0, 10), "SUBGRADIENT=");
    return 0;
  }
  if (d == 6) {
    tvlRaise(s, s->byVarCount ? QOR_RC_OUTPUT_FAILURE : QOR_RC_HOST_CALL);
    return 1;
  }
  if (s->noFit) {
    if (s->outdesign) {
      tvlStages.mem(s, 0);
      outputSetPass(s, tvlStages.outd(s), "OUTDESIGN=");
    }
    return 0;
  }
  tvlStages.mem(s, 0);
  int32_t fit = 0;
  const int32_t r = tvlStages.tarn(s);
  if (r == -2) fit = tvlStages.nrv(s);
  else if (r != -1) fit = 1;
  int32_t status = fit;
  if (fit == 0) {
    tvlHandOver(s);
    if (s->counts.estimate || s->counts.contrast) status = tvlStages.cone(s);
    if (status == 0 && s->counts.lsmeans) status = tvlStages.lsm(s);
    if (status == 0 && s->counts.lsmestimate) status = tvlStages.lsme(s);
  }
  auto take = [&status](int32_t rc) {
    if (rc != 0 && rc > status) status = rc;
  };
  if (s->outdesign) take(outputSetPass(s, tvlStages.outd(s), "OUTDESIGN="));
  if (s->subjectGradient) take(outputSetPass(s, tvlStages.subg(s, 0, fit), "SUBGRADIENT="));
  if (s->outputRequest) {
    // 1 is an OUTPUT pass with nothing to write; any other code is a failure
    // (an observation that could not be loaded, the data set or the residual
    // records that could not be written, no work pool): the step fails and
    // the host discards what was written.
    const int32_t o = tvlStages.o(s, fit);
    if (o != 0 && o != 1) {
      xpmlog(839, 1290, o);
      tvlRaise(s, QOR_RC_OUTPUT_FAILURE);
    }
    take(o);
  }
  if (status == 0 && s->outputRequest && s->plotRequest) take(tvlStages.grph(s));
  if (status == 0 && s->counts.covtest) tvlStages.covt(s);
  return 0;
}

extern "C" {

void tvlpurg(TvlProcState* s) {
  if (!s) return;
  // A data pass the step ended in the middle of: its threads end first,
  // while the level tables and buffers they read and write are still there.
  tvlRowsAheadClose(s->rowsAhead);
  zlinalgBlasThreadsRestore(s->blasThreadsSaved);
  s->blasThreadsSaved = 0;
  s->optimizerBridge = 0;
  tvlNloTerminate(s);
  terminateService(s);
  tvlReleaseComputedValues(s);
  // The runs it took as made count before the compiler reports its problems.
  tvlRowCopyEnd(s);
  if (s->compilerContext) cmppurg(static_cast<CmpContext*>(s->compilerContext));
  tvlutcl(s);
  if (s->method == TVL_METHOD_LAPLACE) tvlspcl(s);
  if (s->sparseContext) zsmdestroy(s->sparseContext);
  if (s->threads) tvlthrf(s);
  for (int32_t r = 0; s->randomRecords && r < s->randomRecordCount; r++) tvlMaternRelease(s->randomRecords[r].matern);
  if (s->workPool) s->workPool->ops->destroy(s->workPool);
  s->workPool = nullptr;
  if (s->levelizer.model || s->levelizer.source) {
    // The handle's pool is the BY-group pool: it goes with the handle.
    if (s->levelizer.source && s->levelizer.source->pool == s->byGroupPool) s->byGroupPool = nullptr;
    zlevtrm(&s->levelizer, -1);
  }
  if (s->byGroupPool) xmpoold(s->byGroupPool);
  s->byGroupPool = nullptr;
  if (s->randomSeed > 0) zranms(&s->randomSeed, 2);
  if (TvlTableBuilder* b = s->tableBuilders[0]) {
    void* table = b->table;
    void* instance = b->instance;
    vepCloseTableRecord(&b->manager, &table, &instance);
    b->table = b->instance = nullptr;
    if (s->tableBuilders[1]) s->tableBuilders[1]->manager = nullptr;
  }
  s->purged = 1;
}

void tvlexit(int32_t code, int32_t subcode, void* compilerContext) {
  CmpContext* c = static_cast<CmpContext*>(compilerContext);
  if (TokenAnchor* a = xtanch(c)) xttksp(a, 32, 0);
  TvlProcState* s = c ? static_cast<TvlProcState*>(c->owner) : nullptr;
  if (!s) {
    Gcb* g = qorGcb();
    s = g && g->task ? static_cast<TvlProcState*>(g->task->procedureSlot) : nullptr;
  }
  if (s && !s->purged) tvlpurg(s);
  xexit(code, subcode);
  for (;;) {
  }
}

void tvlmain(void* hostArguments) {
  xinit(hostArguments);
  TvlProcState state;
  std::memset(&state, 0, sizeof state);
  qorGcb()->task->procedureSlot = &state;
  if (tvlStages.prs(&state, hostArguments) == 1) tvlexit(QOR_RC_ERROR, 0, state.compilerContext);
  if (tvlCompileStep(&state)) tvlexit(state.returnCode, 0, state.compilerContext);
  // The BLAS's own threads follow the step's thread count: its workers'
  // (the processors' by default), one without them.
  const TvlThreadBuffers* threads = state.threads;
  const int32_t stepThreads = !threads ? 1 : threads->countAsked ? threads->count : std::max(1, state.cpuCount);
  state.blasThreadsSaved = zlinalgBlasThreadsLimit(stepThreads);
  tvlScanPostfit(&state);
  tvlBindService(&state);
  while (tvlStages.nextGroup(&state))
    if (tvlRunGroup(&state)) break;
  tvlexit(state.returnCode, 0, state.compilerContext);
}

}  // extern "C"

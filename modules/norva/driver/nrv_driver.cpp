// The Norva step: read the statements, bind the post-fit service and the
// threaded sweep, run every BY group through the stages in their fixed order,
// and end the step through the host.
#include "driver/nrv_driver.h"

#include <cstring>
#include <initializer_list>
#include <new>

#include "driver/nrv_stages.h"
#include "estimation/nrv_fit_forms.h"
#include "estimation/nrv_fit_state.h"
#include "memory/nrv_pass_areas.h"
#include "qor/effects/levelize_model.h"
#include "qor/linalg/blas_threads.h"
#include "qor/runtime/osk_bridge.h"
#include "qor/runtime/perform_settings.h"
#include "qor/runtime/step_output.h"
#include "qor/services.h"
#include "state/linference_rec.h"
#include "state/nrv_context.h"
#include "statements/nrvprs.h"
#include "tables/nrv_table_rec.h"

namespace {

int32_t readBackStage(NrvContext* ctx) { return nrvprs(ctx); }

int32_t nextGroupOfInput(NrvContext* ctx) {
  QorDataSet* ds = nrvInputDataSet(&ctx->levelizer);
  return ds ? xbynext(ds) : 0;
}

const NrvStages kDefault = {readBackStage, nrvlev,   nrvdata, nrvmem,  nrvmemf, nrvload,
                            nrvFitStart,   nrvseq,   nrvasy,  nrvdf,   nrvmmeq, nrvss,
                            nrvcon,        nrvlsm,   nrvlini, nrvoutp, nrvinf,  nrvpost,
                            LA_CreateLAEnv, LA_FreeLAEnv, nrvcholSetup, hkExtensionLoad, nextGroupOfInput};

OskOps* serviceOps(NrvContext* ctx) { return ctx->oskContext ? ctx->oskContext->ops : nullptr; }

// A failed extension: message 337/17 and the end of the step with an error.
[[noreturn]] void extensionFailed(NrvContext* ctx, const char* name) {
  xpmlog(337, 17, name);
  if (ctx->stepReturnCode < QOR_RC_ERROR) ctx->stepReturnCode = QOR_RC_ERROR;
  xexit(ctx->stepReturnCode, 0);
}

void loadThreadedSweep(NrvContext* ctx) {
  if (ctx->noThreads || ctx->threadedSweepMin <= 0 || ctx->havePrior || ctx->influenceRequested ||
      (ctx->estMethod != 0 && ctx->estMethod != 1))
    return;
  static const HKChar kName[] = U"hkswp";
  void* handle = nrvStages.loadExtension(Exported_HKHandle, kName, 5, 0, &Exported_HKHandle);
  if (!handle) extensionFailed(ctx, "hkswp");
  ctx->sweepExtension = static_cast<HkswpExtension*>(handle);
  ctx->sweepSettings.tolerance = ctx->singularTol;
  ctx->sweepSettings.threads = ctx->threadCount;
  ctx->sweepSettings.one = 1;
  ctx->sweepSettings.one2 = 1;
}

// The data pass leaves the fit's starting matrix beside the crossproduct it
// accumulated; with random effects no later stage reads it (the passes
// reload the crossproduct), and in the dense form it is as large as the
// equations themselves: its area goes back before the fit takes its own.
void releaseStartingMatrix(NrvContext* ctx) {
  if (!ctx->mmeAssembled || ctx->nColsZ == 0 || !ctx->workPool) return;
  ctx->workPool->ops->free(ctx->workPool, ctx->mmeAssembled);
  ctx->mmeAssembled = nullptr;
}

void freeGroupEnvironment(NrvContext* ctx) {
  if (ctx->laEnv) {
    nrvStages.freeLAEnv(&ctx->laEnv);
    ctx->laEnv = nullptr;
  }
}

void copyPathSegment(char* field, int32_t* length, const char* text) {
  std::memset(field, 0, 32);
  size_t n = std::strlen(text);
  std::memcpy(field, text, n);
  *length = (int32_t)n;
}

}  // namespace

NrvStages nrvStages = kDefault;
const NrvStages& nrvDefaultStages() { return kDefault; }

int32_t nrvStageNotAvailable(NrvContext* ctx, const char* stage) {
  if (!ctx->stageMissingLogged) xpmlog(1, 200, stage);
  ctx->stageMissingLogged = 1;
  if (ctx->stepReturnCode < QOR_RC_ERROR) ctx->stepReturnCode = QOR_RC_ERROR;
  return 1;
}

void nrvBindService(NrvContext* ctx) {
  OskContext* b = ctx->oskContext;
  if (!b) return;
  if (OskTemplatePath* path = b->templatePath) {
    // Tables and graphs of the service are created under the output manager.
    path->outputObject = ctx->tableRec ? ctx->tableRec->manager : nullptr;
    copyPathSegment(path->family, &path->familyLength, "Anvo");
    copyPathSegment(path->procedure, &path->procedureLength, "Norva");
  }
  if (b->stores) b->stores->model = &ctx->levelizer;
  b->graphicsWanted = 1;
  if (!ctx->plotRequest) b->graphicsOff = 1;
  b->groupByStatement = 1;
  b->useParmNames = 0;
  b->useParmLabels = 0;
  b->seed = ctx->simSeed;
}

namespace {

// Row `row` of the fixed effects the sampler kept, while it exists.
int32_t fetchPosteriorDraw(void* data, int64_t row, double* buffer) {
  const NrvContext* ctx = static_cast<const NrvContext*>(data);
  if (row < 0 || row >= ctx->postDrawCount || !ctx->postDraws) return 0;
  const int32_t p = ctx->postDrawWidth;
  if (buffer && p > 0) std::memcpy(buffer, ctx->postDraws + row * p, 8 * (size_t)p);
  return 1;
}

}  // namespace

// The fit's objects to the service. With copies the service keeps its own
// (the sampler's evaluations reuse the fit's areas before the commit);
// without, the KR/Satterthwaite record kr must outlive the commit.
bool nrvServiceRegister(NrvContext* ctx, OskKRSatInfo* krRecord, bool copies) {
  OskContext* b = ctx->oskContext;
  OskOps* ops = serviceOps(ctx);
  OskKRSatInfo& kr = *krRecord;
  std::memset(&kr, 0, sizeof kr);
  LInferenceRec lin;
  std::memset(&lin, 0, sizeof lin);
  nrvStages.lini(ctx, &lin);
  const int32_t own = copies ? 1 : 0;
  auto reg = [&](int32_t kind, void* data, int32_t mode) {
    if (ops && ops->zoskreg) ops->zoskreg(b, kind, data, mode);
  };
  reg(OSK_CONT_MEANS, ctx->covariateMeans, own);
  reg(OSK_CONT_MEANS_NM, ctx->covariateMeansResp, own);
  reg(OSK_EFFECT_MEANS, ctx->effectMeans, own);
  reg(OSK_PARAMETERS, lin.estimates, own);
  reg(OSK_COVARIANCE, lin.covMatrix, own);
  reg(OSK_YMEAN, &ctx->weightedResponseMean, 1);
  // No generalized inverse of X'X is handed over: the fit keeps none (its
  // area stays zero), and the service sweeps the registered X'X when a
  // statement needs one.
  if (ctx->hermite && *static_cast<void**>(ctx->hermite)) reg(OSK_HERMITE, ctx->hermite, 0);
  int ddfm = ctx->ddfMethod;
  bool krSat = ddfm == 2 || ddfm == 4 || ddfm == 5;
  if (krSat) {
    NrvDfRecord* d = ctx->dfRecord;
    kr.method = ddfm == 2 ? 4 : 5;
    if (d) {
      kr.flag = (uint8_t)(d->firstOrder & 0xFF);
      kr.bOrder = d->krOrder;
      kr.derivLength = d->krSize;
      kr.covParmCount = d->krCount;
      kr.firstDer = d->krDerivs;
      kr.bWork = d->krSquare;
      if (ddfm != 2) {
        kr.secondDer = d->krPairs;
        // the first m doubles: the unadjusted covariance the df terms start from
        kr.krVector = ctx->krTermWork;
      }
    }
    kr.w = ctx->asyCovParms;
    if (b) b->ddfMethod = kr.method;
    reg(OSK_KRSAT_INFO, &kr, own);
    if (ctx->effectDenDf) reg(OSK_DEN_DF, ctx->effectDenDf, own);
  } else if (ddfm != 3 && ctx->effectDenDf) {
    reg(OSK_DEN_DF, ctx->effectDenDf, own);
    if (b) b->ddfMethod = 3;
  }
  // Of the fit statistics the fit gives only the error df (statistic 5);
  // the others hold ._, which marks a statistic the fit does not have.
  if (b && b->stores && b->stores->fitStats) {
    for (double& v : b->stores->fitStats->stats) v = qorMissingUnderscore();
    b->stores->fitStats->stats[4] = lin.hlErrorDf;
  }
  // A normal fit on the identity link.
  if (b) {
    b->distribution = 1;
    b->link = 1;
  }
  return krSat;
}

// The store of the group and the post-fit statements; with a posterior
// sample of the fixed effects, both take it.
void nrvServiceCommit(NrvContext* ctx, bool krSat) {
  OskContext* b = ctx->oskContext;
  OskOps* ops = serviceOps(ctx);
  // A draw fills the service's row of the model's columns: the widths must agree.
  const LevelizeModel* model = ctx->levelizer.model;
  const bool sample = b && b->stores && ctx->postDrawCount > 0 && model && ctx->postDrawWidth == model->columnCount &&
                      ctx->postDrawWidth == ctx->nFixedColumns;
  if (sample) {
    b->stores->sampleFetch = fetchPosteriorDraw;
    b->stores->callbackData = ctx;
  }
  if (ops && b->stores && b->stores->outputStore && ops->zoskStore) ops->zoskStore(b);
  if (ops && ops->zoskstm) ops->zoskstm(b, nullptr);
  if (sample) {
    b->stores->sampleFetch = nullptr;
    b->stores->callbackData = nullptr;
  }
  if (b) ctx->simSeed = b->seed;
  if (krSat && ops && ops->FreeObject) ops->FreeObject(b, OSK_KRSAT_INFO);
  if (b && b->highestReturnCode > ctx->stepReturnCode) ctx->stepReturnCode = b->highestReturnCode;
}

void nrvServiceExchange(NrvContext* ctx) {
  OskKRSatInfo kr;
  nrvServiceCommit(ctx, nrvServiceRegister(ctx, &kr, false));
}

// The stage on the status line of a terminal.
static void nrvReportStage(NrvContext* ctx, const char* stage) {
  xprogress(stage, ctx->byVarCount > 0 ? ctx->byGroupNumber : 0, -1, qorMissing());
}

void nrvRunGroup(NrvContext* ctx) {
  ctx->byGroupNumber++;
  nrvReportStage(ctx, "reading the data");
  // The influence analysis of the last group has ended: this group's fit
  // prints its covariance parameters and its own rank messages.
  ctx->influenceActive = 0;
  OskOps* ops = serviceOps(ctx);
  if (ops && ops->oskReset) ops->oskReset(ctx->oskContext);
  if (nrvStages.lev(ctx) != 0) return;
  if (!ctx->noThreads && ctx->threadedCholMin > 0) {
    int32_t status = 0;
    HKJournal* journal = Exported_HKHandle ? Exported_HKHandle->journal : nullptr;
    LAEnv* env = nrvStages.createLAEnv(ctx->workPool, journal, &status);
    if (!env || status != 0) {
      if (env) nrvStages.freeLAEnv(&env);
      extensionFailed(ctx, "hkaala");
    }
    ctx->laEnv = env;
    nrvStages.cholSetup(ctx->laEnv, ctx->threadCount, ctx->singcholTol);
  }
  // Whatever ends the group, its LA environment goes with it.
  struct GroupEnd {
    NrvContext* ctx;
    ~GroupEnd() { freeGroupEnvironment(ctx); }
  } end{ctx};
  if (nrvStages.data(ctx) != 0 || nrvStages.mem(ctx) != 0) return;
  releaseStartingMatrix(ctx);
  nrvReportStage(ctx, "fitting");
  if (nrvStages.init(ctx) != 0) return;
  for (;;) {
    if (ctx->iterState < 0) nrvStages.load(ctx);
    ctx->iterState = nrvStages.seq(ctx);
    if (ctx->iterState == 0) break;
  }
  if (!ctx->converged) {
    nrvEndUnevaluableFit(ctx);
    return;
  }
  nrvReportStage(ctx, "covariance of the estimates");
  if (nrvStages.asy(ctx) != 0) return;
  nrvReportStage(ctx, "tests");
  nrvStages.memf(ctx);
  nrvStages.df(ctx);
  nrvStages.mmeq(ctx);
  nrvStages.ss(ctx);
  // Under PRIOR the service takes the fit now and commits after the
  // sampler, so that the store and the post-fit statements have the sample.
  const bool sampled = ctx->oskContext && ctx->havePrior;
  bool krSat = false;
  if (sampled) {
    OskKRSatInfo kr;  // copied by the service
    krSat = nrvServiceRegister(ctx, &kr, true);
  } else if (ctx->oskContext) {
    nrvServiceExchange(ctx);
  }
  if (ctx->haveContrast) nrvStages.con(ctx);
  if (ctx->haveLsmeans) {
    nrvReportStage(ctx, "LS-means");
    nrvStages.lsm(ctx);
  }
  if (ctx->haveOutpm || ctx->haveOutp || ctx->plotRequest) nrvReportStage(ctx, "predicted values");
  if (ctx->haveOutpm || ctx->plotRequest) nrvStages.outp(ctx, 0);
  if (ctx->haveOutp || ctx->plotRequest) nrvStages.outp(ctx, 1);
  if (ctx->influenceRequested) {
    nrvReportStage(ctx, "influence");
    ctx->influenceStatus = nrvStages.inf(ctx);
  }
  ctx->postDrawCount = 0;
  if (ctx->havePrior) {
    nrvReportStage(ctx, "sampling the posterior");
    nrvStages.post(ctx);
  }
  if (sampled) nrvServiceCommit(ctx, krSat);
}

void Purge(NrvContext* ctx) {
  if (!ctx || ctx->purged == 1) return;
  // A data pass the step ended in the middle of: its threads end first, while
  // the areas they write into are still there.
  for (NrvPassThreads* t : {&ctx->passSparseRows, &ctx->passRowsAhead})
    if (t->owner && t->end) t->end(t->owner);
  OskOps* ops = serviceOps(ctx);
  if (ops && ops->oskTerminate) ops->oskTerminate(ctx->oskContext, 0);
  if (ctx->sweepExtension) {
    HkswpExtension* x = ctx->sweepExtension;
    ctx->sweepExtension = nullptr;
    if (x->ops && x->ops->release) x->ops->release(x);
  }
  if (ctx->laEnv) nrvStages.freeLAEnv(&ctx->laEnv);
  zlinalgBlasThreadsRestore(ctx->blasThreadsSaved);
  ctx->blasThreadsSaved = 0;
  ctx->laEnv = nullptr;
  nrvTableRecClose(ctx->tableRec);
  if (ctx->workPool) ctx->workPool->ops->destroy(ctx->workPool);
  ctx->workPool = nullptr;
  nrvKeptCrossproductForget(ctx);
  if (ctx->workPool2) ctx->workPool2->ops->destroy(ctx->workPool2);
  ctx->workPool2 = nullptr;
  // The last group's memory pool: the levelization replaces it per group.
  if (ctx->groupPool) xmpoold(ctx->groupPool);
  ctx->groupPool = nullptr;
  if (ctx->stepPool) xmpoold(ctx->stepPool);
  ctx->stepPool = nullptr;
  if (ctx->levelizer.source) ctx->levelizer.source->pool = nullptr;
  if (ctx->tableRec) ctx->tableRec->pool = nullptr;
  ctx->purged = 1;
}

extern "C" void NrvEndofTask(void) {
  Gcb* g = qorGcb();
  NrvContext* ctx = g && g->task ? static_cast<NrvContext*>(g->task->procedureSlot) : nullptr;
  if (ctx && !ctx->purged) Purge(ctx);
}

void nrvmain(void* hostArguments) {
  xinit(hostArguments);
  NrvContext ctx;
  std::memset(&ctx, 0, sizeof ctx);
  xytexit(NrvEndofTask, nullptr, nullptr, nullptr, nullptr);
  qorGcb()->task->procedureSlot = &ctx;
  ctx.stepReturnCode = 0;
  // Scratch of the stages that outlives no step.
  ctx.stepPool = xmpoolc(0, 1024, 0);
  try {
    if (nrvStages.readBack(&ctx) != 0) xexit(QOR_RC_ERROR, 0);
    // The BLAS's own threads follow the step's thread count too.
    ctx.blasThreadsSaved = zlinalgBlasThreadsLimit(ctx.threadCount);
    nrvBindService(&ctx);
    ctx.laEnv = nullptr;
    ctx.sweepExtension = nullptr;
    loadThreadedSweep(&ctx);
    while (nrvStages.nextGroup(&ctx)) nrvRunGroup(&ctx);
  } catch (const std::bad_alloc&) {
    // A failed allocation of the standard library unwinds past this frame,
    // and the context with it: it is released here and taken out of the
    // task's slot, where the end-of-task handler would find it freed. The
    // step boundary logs the insufficient-memory error and ends with 1016.
    Purge(&ctx);
    qorGcb()->task->procedureSlot = nullptr;
    throw;
  }
  if (ctx.simSeed) zranms(&ctx.simSeed, 2);
  if (ctx.priorSeed) zranms(&ctx.priorSeed, 2);
  xexit(ctx.stepReturnCode, 0);
}

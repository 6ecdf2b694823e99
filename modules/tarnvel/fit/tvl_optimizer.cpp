// The set-up of an optimizer run: the bridge "qornlobr" loaded once per
// step, the parameter vectors laid out for the method, the callbacks, bounds
// and technique handed over. The procedure reaches the run through its own
// link record (TvlBridgeLink); the adapters here translate between the two.
#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>

#include "state/tvl_stages.h"
#include "covtest/tvl_covtest.h"
#include "fit/tvl_callbacks.h"
#include "iterations/tvl_convergence.h"
#include "fit/tvl_held_inverse.h"
#include "fit/tvl_nloptions_text.h"
#include "laplace/tvl_lap_multinomial.h"
#include "state/tvl_step.h"
#include "qor/linalg/blas_threads.h"
#include "qor/nlo_bridge.h"
#include "qor/services.h"
#include "qor/status.h"
#include "state/tvl_dist_table.h"
#include "state/tvl_parm_block.h"
#include "state/tvl_state.h"
#include "statements/tvl_slots.h"

namespace {

const char kBridge[] = "qornlobr";

// What a step keeps of the bridge: its area and records, the procedure's
// link and the operations the procedure calls through the link.
struct BridgeSession {
  NloBridgeArea area;
  NloCallbacks callbacks;
  TvlBridgeLink link;
  TvlNloOps ops;
  TvlParmBlock pb;
  TvlRunReport report;
  TvlProcState* state;
};

BridgeSession* session(TvlProcState* s) { return static_cast<BridgeSession*>(s->nloSession); }

TvlProcState* stateOf(NloBridgeArea* a) {
  return a->work ? static_cast<TvlProcState*>(a->work->point.procState) : nullptr;
}

// The bridge's callbacks: evaluate through the procedure's link and hand
// the results to the bridge's buffers.
int32_t evaluate(NloBridgeArea* a, int32_t level) {
  TvlProcState* s = stateOf(a);
  if (!s) return 1;
  TvlBridgeLink* l = s->nloBridge;
  TvlParmBlock* pb = s->parmBlock;
  const int32_t rc = level == 1 ? l->objective(s) : level == 2 ? l->gradient(s) : l->hessian(s);
  NloWork* w = a->work;
  w->point.objective = pb->objective;
  w->counters.evaluations++;
  if (level >= 2 && w->point.gradient) std::copy(pb->gradient, pb->gradient + pb->parmCount, w->point.gradient);
  if (level == 3 && w->hessian.matrix)
    std::copy(pb->hessian, pb->hessian + (int64_t)pb->parmCount * (pb->parmCount + 1) / 2, w->hessian.matrix);
  return rc;
}
int32_t objective(NloBridgeArea* a) { return evaluate(a, 1); }
int32_t gradient(NloBridgeArea* a) { return evaluate(a, 2); }
int32_t hessian(NloBridgeArea* a) { return evaluate(a, 3); }

// COVTEST's equality rows first, then the ordering rows of the thresholds.
int32_t constraintRow(NloBridgeArea* a, int64_t i, double* row, double* rhs) {
  TvlProcState* s = stateOf(a);
  if (!s) return 1;
  const int64_t equalities = a->options ? a->options->equalityCount : 0;
  if (i < equalities) return tvllcon(s, i, row, rhs);
  const int64_t n = a->options ? a->options->parameterCount : 0;
  if (i - equalities >= tvlThresholdOrderRows(s, s->method)) return 1;
  tvlThresholdOrderRow(i - equalities, n, row, rhs);
  return 0;
}

int32_t iteration(NloBridgeArea* a) {
  TvlProcState* s = stateOf(a);
  if (!s) return 0;
  s->nloBridge->iterations = a->work->counters.iteration;
  s->nloBridge->maxGradient = a->work->counters.maxGradient;
  s->nloBridge->iterateGradient = a->work->point.gradient;
  if (s->parmBlock) {
    s->parmBlock->iterTotal = a->work->counters.iteration;
    s->parmBlock->objective = a->work->counters.objective;
  }
  return tvlitcb(s->nloBridge);
}

// The procedure's operations through its link.
int32_t runLink(TvlBridgeLink* l) {
  BridgeSession* b = session(l->state);
  const int32_t rc = b->area.operations->run(&b->area);
  NloStatus& st = b->area.output->status;
  TvlRunReport& r = b->report;
  r.technique = b->area.work->technique;
  r.iteration = b->area.work->counters.iteration;
  r.fromRun = (st.flags & NLO_STATUS_CALLER_DECIDES) ? 0 : 1;
  r.noteFlag = (int16_t)st.noteFlag;
  r.noteArgument = st.noteArgument;
  r.criterionMet = st.criterion[0] != 0;
  r.criterion = st.criterion;
  r.message = st.messageLength > 0 ? st.message : nullptr;
  r.messageLength = st.messageLength;
  l->state->runReport = &r;
  l->iterations = r.iteration;
  l->iterateGradient = nullptr;  // the run's buffers end with it
  return rc;
}

int32_t covarianceLink(TvlBridgeLink* l) {
  BridgeSession* b = session(l->state);
  // At the run's iterate, not at the last trial point the callbacks saw.
  const NloWork* w = b->area.work;
  if (w->point.x && b->area.options->point && w->point.x != b->area.options->point)
    std::copy(w->point.x, w->point.x + b->area.options->parameterCount, b->area.options->point);
  const int32_t rc = b->area.operations->covariance(&b->area);
  const NloHessianRecord& h = b->area.work->hessian;
  const int64_t size = h.size;
  // The Laplace and quadrature after-fit pass takes the inverse (its C is
  // twice it) unless it asks for the Hessian itself (request mode 1, the
  // HESSIAN table); the other fits sweep the Hessian themselves.
  const int32_t method = l->state->method;
  const bool inverse = (method == TVL_METHOD_LAPLACE || method == TVL_METHOD_QUAD) && !l->state->fixedFitEval &&
                       l->requestMode != 1;
  const double* from = inverse ? (rc == 0 ? h.inverse : nullptr) : h.matrix;
  if (from && l->resultMatrix) std::copy(from, from + size, l->resultMatrix);
  // Held parameters the objective does not depend on: the free block's inverse.
  if (inverse && rc != 0 && l->resultMatrix && tvlHeldInverse(l->state, h.matrix, l->resultMatrix)) return 0;
  if (inverse && !from) return rc != 0 ? rc : 1;
  if (h.inverse && l->resultVector && rc == 0) l->requestMode = 2;
  const TvlParmBlock* pb = l->state->parmBlock;
  if (pb && l->resultVector && b->area.work->point.gradient)
    std::copy(b->area.work->point.gradient, b->area.work->point.gradient + pb->parmCount, l->resultVector);
  return rc;
}

bool load(TvlProcState* s, BridgeSession* b) {
  void* handle = nullptr;
  void* entry = nullptr;
  if (wiloadv(&handle, kBridge, 3, 1, 0, 1) != 0 || !handle || viidb2g(handle, &entry, nullptr) != 0 || !entry) {
    xpmlog(839, 982, kBridge);
    return false;
  }
  b->area.moduleHandle = handle;
  if (reinterpret_cast<NloEntryFn>(entry)(&b->area) != 0 || !b->area.operations || !b->area.options ||
      !b->area.work || !b->area.output) {
    xpmlog(839, 982, kBridge);
    return false;
  }
  s->nloLoaded = 1;
  // One BLAS thread while the bridge is loaded: OpenBLAS's threaded kernels
  // sum in a varying order, and a fit must give the same iterates every time
  // (the starting values, the runs and the covariance).
  zlinalgBlasSerialBegin();
  return true;
}

// The parameters of the run: the fixed effects (and scales) of the fit
// without random effects, the covariance parameters of method 1.
int32_t parameterCount(const TvlProcState* s, int32_t kind) {
  if (kind == -1) {
    int32_t n = s->rank + (s->distTable ? s->distTable->scaleParameterCount : 0);
    if (s->distCode == 14 && s->response) {
      const int32_t K = s->response->levelCount;
      n = s->cumulative ? K - 1 + s->rank - 1 : (K - 1) * s->rank;
    }
    return n;
  }
  // The Laplace and quadrature point: the fixed effects of the non-singular
  // columns, the covariance parameters, then the optimized scales; a
  // multinomial response's thresholds and slopes, or its category blocks.
  if ((kind == TVL_METHOD_LAPLACE || kind == TVL_METHOD_QUAD) && s->distCode == 14) {
    const int32_t fixed = tvlLapMultinomialCount(const_cast<TvlProcState*>(s));
    return std::max(0, fixed) + (int32_t)s->covParmCount;
  }
  if (kind == TVL_METHOD_LAPLACE || kind == TVL_METHOD_QUAD) {
    const int32_t scales = s->scaleOptimized && s->distTable ? s->distTable->scaleParameterCount : 0;
    return s->rank + (int32_t)s->covParmCount + scales;
  }
  if (kind == TVL_METHOD_PL) return (int32_t)s->covParmCount + tvlOptimizedScaleCount(s);
  return (int32_t)s->covParmCount;
}

// Lays the vectors out for n parameters.
void layout(TvlProcState* s, BridgeSession* b, int32_t kind, int32_t n) {
  TvlParmBlock& pb = b->pb;
  std::memset(&pb, 0, sizeof pb);
  pb.parmCount = n;
  pb.point = tvlNew<double>(n + 1);
  pb.lower = tvlNew<double>(n + 1);
  pb.upper = tvlNew<double>(n + 1);
  pb.gradient = tvlNew<double>(n + 1);
  pb.prevGradient = tvlNew<double>(n + 1);
  pb.hessian = tvlNew<double>((int64_t)n * (n + 1) / 2 + 1);
  for (int32_t i = 0; i < n; i++) {
    pb.lower[i] = -std::numeric_limits<double>::max();
    pb.upper[i] = std::numeric_limits<double>::max();
  }
  s->parmBlock = &pb;
  if (kind == -1) {
    int64_t order = s->xColumns;
    if (s->distCode == 14 && s->response && s->response->levelCount > 1) {
      const int64_t K = s->response->levelCount;
      order = s->cumulative ? s->xColumns + K - 2 : s->xColumns * (K - 1);
    }
    s->curParms = tvlNew<double>(n + 1);
    s->fixedSolution = tvlNew<double>(order + 1);
    // The linearized model's evaluations keep the swept fixed-effect block
    // and the solution behind it.
    s->mme = tvlNew<double>(std::max<int64_t>(order * (order + 1) / 2 + 1, s->fixedCrossLength + s->xColumns + 2));
    s->scaleUnit = 1;
    s->covbKind = 1;
  }
  b->link.resultMatrix = tvlNew<double>((int64_t)n * (n + 1) / 2 + 1);
  b->link.resultVector = tvlNew<double>(n + 1);
}

int32_t defaultTechnique(const TvlProcState* s, int32_t kind) {
  const bool linear = (s->distCode == 1 || s->distCode == 11) && s->linkCode == 1 && !s->cellVariance;
  if (kind == -1) return linear ? NLO_TECH_NONE : NLO_TECH_NEWRAP;
  if (kind == TVL_METHOD_LAPLACE || kind == TVL_METHOD_QUAD) return NLO_TECH_QUANEW;
  if (s->noIteration) return NLO_TECH_NONE;
  if (kind == TVL_METHOD_PL && s->distCode == 4) return NLO_TECH_NRRIDG;
  return NLO_TECH_QUANEW;
}

}  // namespace

int32_t tvlThresholdOrderRows(const TvlProcState* s, int32_t kind) {
  if ((kind != TVL_METHOD_LAPLACE && kind != TVL_METHOD_QUAD) || s->distCode != 14 || !s->cumulative || !s->response)
    return 0;
  return std::max(0, s->response->levelCount - 2);
}

void tvlThresholdOrderRow(int64_t r, int64_t width, double* row, double* rhs) {
  std::fill(row, row + width, 0.0);
  if (r >= 0 && r + 1 < width) {
    row[r] = -1;
    row[r + 1] = 1;
  }
  *rhs = 0;
}

const NloOptions* tvlRunOptions(const TvlProcState* s) {
  const BridgeSession* b = static_cast<const BridgeSession*>(s->nloSession);
  return b ? b->area.options : nullptr;
}

int32_t tvlRunConstraintRow(TvlProcState* s, int64_t i, double* row, double* rhs) {
  BridgeSession* b = session(s);
  if (!b || !b->area.callbacks || !b->area.callbacks->constraints || !b->area.options ||
      i >= b->area.options->constraintCount)
    return 1;
  return b->area.callbacks->constraints(&b->area, i, row, rhs);
}

int32_t tvlRunRelativeGradient(TvlProcState* s, double gconv) {
  BridgeSession* b = session(s);
  if (!b || !b->area.options || !b->area.output || !b->area.operations || !b->area.operations->configure) return 1;
  b->area.options->gconv = gconv;
  NloStatus& st = b->area.output->status;
  return b->area.operations->configure(&b->area, &st, &st, b->area.output) != 0 ? 1 : 0;
}

void tvlNloTerminate(TvlProcState* s) {
  BridgeSession* b = session(s);
  if (!s->nloLoaded || !b) return;
  if (b->area.operations && b->area.operations->terminate) b->area.operations->terminate(&b->area);
  s->nloLoaded = 0;
  s->nloSession = nullptr;
  s->nloBridge = nullptr;
  s->nloOps = nullptr;
  zlinalgBlasSerialEnd();
}

void tvlSetRunIterate(TvlProcState* s, const double* point) {
  BridgeSession* b = session(s);
  if (!b || !b->area.work || !b->area.options) return;
  double* x = b->area.work->point.x;
  if (x && x != point) std::copy(point, point + b->area.options->parameterCount, x);
}

extern "C" int32_t tvloptr(TvlProcState* s, int32_t kind, int32_t keep) {
  // A model with random effects is fitted on the linearized model's work
  // areas, which the work-memory stage does not size yet.
  if (s->method != TVL_METHOD_NONE && (!s->objTerms || !s->workArrays || !s->matrixCache))
    return tvlStageNotAvailable(s, "work areas of the linearized model");
  BridgeSession* b = session(s);
  if (!b) {
    b = tvlNew<BridgeSession>();
    s->nloSession = b;
    b->state = s;
  }
  // 2, 3. The bridge: loaded once, reset between runs.
  if (!s->nloLoaded) {
    if (!load(s, b)) return 1;
  } else {
    b->callbacks = NloCallbacks{};
    b->area.iterationCallback = nullptr;
    const int32_t rc = keep ? b->area.operations->rerun(&b->area) : b->area.operations->reset(&b->area);
    if (rc != 0) return 1;
  }
  const int32_t n = parameterCount(s, kind);
  if (!keep || !s->parmBlock) {
    layout(s, b, kind, n);
    s->plScaleCount = kind == TVL_METHOD_PL ? tvlOptimizedScaleCount(s) : 0;
  }
  // The starting fit of every model evaluates it without random effects.
  s->fixedFitEval = kind == -1 ? 1 : 0;
  // 1. The parameter block's books.
  TvlParmBlock* pb = s->parmBlock;
  pb->objective = qorMissing();
  pb->change = qorMissing();
  pb->iterations = -1;
  pb->iterTotal = 0;
  pb->scoringStopIter = -1;
  pb->evalKind = 1;
  s->objectiveFactor = kind == -1 ? 2.0 : 1.0;
  s->previousObjective = qorMissing();
  if (kind == -1 && n == 0) return 16;
  // 5. Options.
  NloOptions* o = b->area.options;
  o->parameterCount = n;
  o->point = pb->point;
  o->flags &= ~NLO_FLAG_FIRST_RUN;
  o->switch1 = o->switch2 = 1;
  o->procState = s;
  o->boundsPresent = 1;
  o->lower = pb->lower;
  o->upper = pb->upper;
  o->constraintCount = o->equalityCount = 0;
  o->constraintsPresent = 0;
  // COVTEST's equality constraints while its set is refitted.
  const CovTestConstraints* rows = kind != -1 ? s->covTestConstraints : nullptr;
  if (rows && rows->count > 0) {
    o->constraintsPresent = 1;
    o->constraintCount = o->equalityCount = rows->count;
  }
  // An ordinal response's thresholds stay ordered.
  const int32_t ordering = tvlThresholdOrderRows(s, kind);
  if (ordering > 0) {
    o->constraintsPresent = 1;
    o->constraintCount += ordering;
  }
  // 6. Callbacks.
  b->area.callbacks = &b->callbacks;
  b->callbacks.objective = objective;
  b->callbacks.gradient = gradient;
  b->callbacks.hessian = kind == TVL_METHOD_LAPLACE || kind == TVL_METHOD_QUAD ? nullptr : hessian;
  b->callbacks.constraints = o->constraintsPresent ? constraintRow : nullptr;
  // Each run picks its own technique: the options outlive the run before
  // (the starting fit's Newton must not carry over into the fit after it,
  // nor a fit's technique into the next BY group's starting fit); so does
  // the iteration limit (a COVTEST refit's MAXITER= must not bound the
  // fits after it).
  o->technique = -1;
  o->maxIter = -1;
  // 8. The NLOPTIONS statement: its settings as the bridge reads them.
  if (const ParsedStatement* st = s->nloptionsStatement) {
    const std::string text = tvlNloptionsText(st);
    if (b->area.operations->applyStatement(&b->area, text.c_str(), o) != 0) return 1;
    const double technique = tvlNum(st, TVL_N_TECHNIQUE, qorMissing());
    if (!qorIsMissing(technique)) o->technique = (int32_t)technique;
  }
  // A COVTEST refit with its own MAXITER= (also its fit without random
  // effects, the one run of kind -1 that keeps its block).
  if ((kind != -1 || keep) && s->covTestMaxIterGiven) o->maxIter = s->covTestMaxIter;
  // The fixed-effects pre-fit of a model with random effects only supplies
  // starting values: INITITER= (default 4) iterations, and a run that
  // reaches them ends the pre-fit as a converged one does. (COVTEST's fit
  // without random effects keeps the block it has and runs to convergence.)
  if (kind == -1 && !keep && !s->noRandomEffects) o->maxIter = s->initIter >= 0 ? s->initIter : 4;
  // 10. The technique.
  if (o->technique < 1) o->technique = defaultTechnique(s, kind);
  if (kind != TVL_METHOD_LAPLACE && kind != TVL_METHOD_QUAD && kind != -1 && s->noIteration) o->technique = 1;
  // 11, 12. The run's status.
  o->status = 0;
  NloStatus& st = b->area.output->status;
  st.flags = 0;
  const bool ownIteration = kind == -1 ? true : kind == TVL_METHOD_PL ? (o->technique != 1 && s->linearModel) : o->technique != 1;
  if (!ownIteration) st.flags |= NLO_STATUS_CALLER_DECIDES;
  st.runSwitch[0] = st.runSwitch[1] = 1;
  // 14. Where the bridge prints.
  std::memcpy(st.templateRoot, "Anvo", 4);
  st.templateRootLength = 4;
  std::memcpy(st.procName, "Tarnvel", 7);
  st.procNameLength = 7;
  // 13. Configure.
  if (b->area.operations->configure(&b->area, &st, &st, b->area.output) != 0) return 1;
  s->technique = b->area.work->technique;
  // 15. The procedure's link and the iteration callback.
  TvlBridgeLink& l = b->link;
  l.state = s;
  l.technique = b->area.work->technique;
  tvlInstallCallbacks(&l);
  std::memset(&b->ops, 0, sizeof b->ops);
  b->ops.slot[1] = runLink;
  b->ops.slot[10] = covarianceLink;
  s->nloBridge = &l;
  s->nloOps = &b->ops;
  b->area.iterationCallback = iteration;
  return n == 0 ? 16 : 0;
}

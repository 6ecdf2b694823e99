// The subjects' modes of a point on the step's threads. Each worker holds a
// copy of the state and of the Laplace work with scratch and program cells of
// its own, and solves whole subjects; their terms of the objective are added
// afterwards in subject order, so the sums are those of the serial loop. A
// subject a worker cannot finish (an observation the native family leaves to
// the program, a failed solve) is solved again on the procedure's thread from
// its starting values, where the serial loop would have solved it.
#include <algorithm>
#include <cstring>
#include <vector>

#include "laplace/tvl_lap_internal.h"
#include "laplace/tvl_lap_worker.h"
#include "laplace/tvl_laplace.h"
#include "qor/linalg/crossproduct_threads.h"
#include "state/tvl_state.h"

namespace {

struct SolvePass;

struct SolveWorker : TvlLapWorker {
  SolvePass* pass;
};

struct SolvePass {
  TvlLapSubjects range;
  // Per subject: its terms of the sums, whether it needs the procedure's
  // thread, and its Newton steps.
  std::vector<double> objective, logDetTerm, negLogLik;
  std::vector<char> redo;
  std::vector<int32_t> steps, subSteps;
};

int32_t process(void* buffer) {
  SolveWorker* k = static_cast<SolveWorker*>(static_cast<TvlLapWorker*>(buffer));
  SolvePass* p = k->pass;
  for (int64_t i = k->first; i < k->last; i++) {
    k->w.sumSubjObjective = 0;
    k->w.sumLogDetTerm = 0;
    if (k->w.quad) k->quad.negLogLik = 0;
    p->redo[(size_t)i] = GetEBES(&k->s, i) != 0 ? 1 : 0;
    p->objective[(size_t)i] = k->w.sumSubjObjective;
    p->logDetTerm[(size_t)i] = k->w.sumLogDetTerm;
    p->negLogLik[(size_t)i] = k->w.quad ? k->quad.negLogLik : 0;
    p->steps[(size_t)i] = k->w.lastSteps;
    p->subSteps[(size_t)i] = k->w.lastSubSteps;
  }
  return 0;
}

}  // namespace

void tvlLapBeginSubjects(TvlLapSubjects* r, int64_t first, int64_t N, int32_t workers) {
  r->next = first;
  r->subjects = N;
  r->chunk = std::max<int64_t>(1, N / (8 * (int64_t)workers));
}

namespace {

// The next run of subjects into the worker, -1 with the last.
void fillSubjects(void* buffer, int32_t* status) {
  TvlLapWorker* k = static_cast<TvlLapWorker*>(buffer);
  TvlLapSubjects* r = k->subjects;
  k->first = r->next;
  k->last = std::min(r->subjects, r->next + r->chunk);
  r->next = k->last;
  *status = r->next >= r->subjects ? -1 : 0;
}

}  // namespace

int32_t tvlLapRunWorkers(void** buffers, int32_t count, int32_t (*process)(void*)) {
  ZcthreadJob job{};
  job.bufferCount = count;
  job.buffers = buffers;
  job.fill = fillSubjects;
  job.process = process;
  return zcthread(&job);
}

// The worker's copies: shared inputs and per-subject results, scratch of its own.
void tvlLapPrepareWorker(TvlProcState* s, TvlLapWorker* k) {
  const TvlLapWork* w = s->lapWork;
  const int64_t q = w->q, qq = q * (q + 1) / 2;
  std::memcpy(static_cast<void*>(&k->s), s, sizeof *s);
  std::memcpy(static_cast<void*>(&k->w), w, sizeof *w);
  k->hg.assign((size_t)((q + 1) * (q + 2) / 2), 0.0);
  k->hInv.assign((size_t)qq, 0.0);
  k->step.assign((size_t)q, 0.0);
  k->saved.assign((size_t)q, 0.0);
  k->work.assign((size_t)(6 * q + qq), 0.0);
  k->w.hg = k->hg.data();
  k->w.hgGradient = k->hg.data() + qq;
  k->w.hInv = k->hInv.data();
  k->w.step = k->step.data();
  k->w.saved = k->saved.data();
  k->w.work = k->work.data();
  k->w.reportFailures = 0;
  k->w.programBarred = 1;
  k->w.solveCount = 0;
  if (w->quad) {
    std::memcpy(static_cast<void*>(&k->quad), w->quad, sizeof k->quad);
    k->nodeScale.assign((size_t)qq, 0.0);
    k->logIntegrand.assign((size_t)std::max<int64_t>(w->quad->gridSize, 1), 0.0);
    k->quad.nodeScale = k->nodeScale.data();
    k->quad.logIntegrand = k->logIntegrand.data();
    k->quad.gridCapacity = (int64_t)k->logIntegrand.size();
    k->quad.pointDerivs = nullptr;
    k->quad.gradientQ = nullptr;
    k->w.quad = &k->quad;
  }
  k->s.lapWork = &k->w;
  double* c = k->cells;
  auto cell = [&](double* from, TvlLapWorker::Cell at, double** into) {
    c[at] = from ? *from : 0;
    *into = from ? &c[at] : nullptr;
  };
  cell(s->cellY, TvlLapWorker::kY, &k->s.cellY);
  cell(s->cellT, TvlLapWorker::kT, &k->s.cellT);
  cell(s->cellW, TvlLapWorker::kW, &k->s.cellW);
  cell(s->cellF, TvlLapWorker::kF, &k->s.cellF);
  cell(s->cellO, TvlLapWorker::kO, &k->s.cellO);
  cell(s->cellPhi, TvlLapWorker::kPhi, &k->s.cellPhi);
  cell(s->cellXbeta, TvlLapWorker::kXbeta, &k->s.cellXbeta);
  cell(s->cellZgamma, TvlLapWorker::kZgamma, &k->s.cellZgamma);
  cell(s->cellLinp, TvlLapWorker::kLinp, &k->s.cellLinp);
  cell(s->cellMu, TvlLapWorker::kMu, &k->s.cellMu);
  cell(s->cellVariance, TvlLapWorker::kVariance, &k->s.cellVariance);
  cell(s->cellLogl, TvlLapWorker::kLogl, &k->s.cellLogl);
}

namespace {

// Starting the workers costs about a millisecond a pass: unless the
// statements ask for a number of threads, a worker takes at least this many
// observations, and there are at most kDefaultWorkers.
const int64_t kObservationsPerWorker = 25000;
const int32_t kDefaultWorkers = 8;

}  // namespace

// The workers of the point's subject passes, 0 when they run on this
// thread: a native family without a program of its own, dense subjects, no
// per-level quadrature, two subjects a worker.
int32_t tvlLapWorkersOf(const TvlProcState* s) {
  const TvlLapWork* w = s->lapWork;
  if (!s->threads) return 0;
  int32_t workers = s->threads->count;
  if (!s->threads->countAsked)
    workers = (int32_t)std::min<int64_t>(std::min(workers, kDefaultWorkers), w->observations / kObservationsPerWorker);
  if (workers < 2 || !w->nativeFamily.link || s->programValueCount > 0 || w->sparseSet) return 0;
  if (w->subjects < 2 * (int64_t)workers || s->distCode == 14) return 0;
  if (w->quad && s->fastQuad) return 0;
  return s->standaloneEval == 0 ? workers : 0;
}

int32_t tvlLapSolveThreaded(TvlProcState* s) {
  const int32_t workers = tvlLapWorkersOf(s);
  if (workers == 0) return -1;
  TvlLapWork* w = s->lapWork;
  // The first subject on this thread, as the serial loop solves it: it
  // prepares G for the point (or fails as the loop would).
  const int32_t first = GetEBES(s, 0);
  if (first != 0) return first;
  const int64_t N = w->subjects, q = w->q, qq = q * (q + 1) / 2;
  // The starting values and the subjects' matrices, for a subject solved
  // again and for the subjects after a failed one (the serial loop stops there).
  std::vector<double> ebe(w->ebe, w->ebe + N * q), inverses(w->inverses, w->inverses + N * qq), hessians;
  if (w->hessians) hessians.assign(w->hessians, w->hessians + N * qq);
  SolvePass pass;
  tvlLapBeginSubjects(&pass.range, 1, N, workers);
  pass.objective.assign((size_t)N, 0.0);
  pass.logDetTerm.assign((size_t)N, 0.0);
  pass.negLogLik.assign((size_t)N, 0.0);
  pass.redo.assign((size_t)N, 0);
  pass.steps.assign((size_t)N, 0);
  pass.subSteps.assign((size_t)N, 0);
  std::vector<SolveWorker> team((size_t)workers);
  std::vector<void*> buffers((size_t)workers);
  for (int32_t k = 0; k < workers; k++) {
    tvlLapPrepareWorker(s, &team[(size_t)k]);
    team[(size_t)k].pass = &pass;
    team[(size_t)k].subjects = &pass.range;
    buffers[(size_t)k] = static_cast<TvlLapWorker*>(&team[(size_t)k]);
  }
  auto restore = [&](int64_t from, int64_t to) {
    std::copy(ebe.begin() + from * q, ebe.begin() + to * q, w->ebe + from * q);
    std::copy(inverses.begin() + from * qq, inverses.begin() + to * qq, w->inverses + from * qq);
    if (w->hessians) std::copy(hessians.begin() + from * qq, hessians.begin() + to * qq, w->hessians + from * qq);
  };
  int32_t rc = 0;
  int64_t i = 1;
  if (tvlLapRunWorkers(buffers.data(), workers, process) != ZCT_OK) {
    // Nothing of the workers is kept: the other subjects in turn here.
    restore(1, N);
    for (; i < N && rc == 0; i++) rc = GetEBES(s, i);
    return rc;
  }
  for (; i < N && rc == 0; i++) {
    if (pass.redo[(size_t)i]) {
      restore(i, i + 1);
      rc = GetEBES(s, i);
      continue;
    }
    w->solveCount++;
    w->lastSteps = pass.steps[(size_t)i];
    w->lastSubSteps = pass.subSteps[(size_t)i];
    if (w->quad) {
      // (The gradient pass sums the quadrature itself.)
      if (!w->deferQuad) w->quad->negLogLik += pass.negLogLik[(size_t)i];
    } else {
      w->sumLogDetTerm += pass.logDetTerm[(size_t)i];
      w->sumSubjObjective += pass.objective[(size_t)i];
    }
  }
  if (rc != 0) restore(i, N);
  return rc;
}

// Seconds per objective + gradient + Hessian evaluation of the subject-wise
// passes on generated data: 2,000 subjects of 10 observations, X = (1, t, u),
// RANDOM UN(2) intercept and slope, REPEATED AR(1).
//   marginal: G not positive definite, V = Z G Z' + R per subject (nrvq,
//             nrvl, nrvqd; the whole evaluation);
//   R-side:   G positive definite, subject by subject: nrvq's R-side
//             crossproducts, nrvqd's R-side pieces and nrvqwd (the equations
//             themselves belong to the mixed-model-equation pass and are
//             fixed here).
// Usage: bench_likelihood_subject [repetitions]   (default 3; the best time)
#include <cblas.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>
#include <vector>

#include "core/session.h"
#include "likelihood/nrv_likelihood.h"
#include "qor/hk_handle.h"
#include "qor/mempool.h"
#include "state/nrv_context.h"

namespace {

// kC must equal the nParms of the two structures, 3 + 2. A packed lower triangle of order k takes
// k(k + 1)/2 doubles: kQ = 2 gives the literal 3 in the buffer sizes below, kC = 5 a Hessian of
// 15.
const int kSubjects = 2000, kN = 10, kP = 3, kQ = 2, kC = 5;

// Memory comes back zeroed and straight from the heap, so what the passes allocate inside a timed
// call is part of its time.
void* stepAllocate(MemPool*, int64_t size, int64_t) { return std::calloc(1, (size_t)size); }
int64_t stepFree(MemPool*, void* b, int64_t, int64_t) {
  std::free(b);
  return 0;
}
void workDestroy(HKPool*) {}
void* workAllocate(HKPool*, int64_t size, uint32_t) { return std::calloc(1, (size_t)size); }
void workFree(HKPool*, void* b) { std::free(b); }
const HKPoolOps kOps = {workDestroy, workAllocate, workFree};

template <class F>
double best(F f, int reps) {
  // The minimum drops runs slowed by other load on the machine. With reps below 1, f is not run
  // and 1e30 is returned.
  double b = 1e30;
  for (int r = 0; r < reps; ++r) {
    auto t0 = std::chrono::steady_clock::now();
    f();
    b = std::min(b, std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count());
  }
  return b;
}

// Owns the arrays that ctx points into. Those are raw pointers, so a vector must have its final
// size before its data() is stored and must not grow afterwards, and a Bench must stay where it
// was built because the context also holds the addresses of its two pools.
struct Bench {
  MemPool step{stepAllocate, stepFree};
  HKPool work{&kOps};
  std::vector<std::vector<double>> store;
  std::vector<NrvCovStruct> structs;
  std::vector<double> x, z, y, theta;
  std::vector<int32_t> present, position, sizes;
  std::vector<char> derivZero, sweep, saved, noR;
  std::vector<int32_t> side, scale;
  std::vector<uint8_t> held;
  NrvContext* ctx;

  double* doubles(size_t n) {
    // Growing store moves the inner vectors but not their heap blocks, so pointers returned
    // earlier stay valid. The extra element keeps data() usable for n = 0.
    store.emplace_back(n + 1, 0.0);
    return store.back().data();
  }

  Bench(bool positiveG) {
    ctx = static_cast<NrvContext*>(std::calloc(1, sizeof(NrvContext)));
    NrvContext* c = ctx;
    // The first three values are G as a packed lower triangle. The first set has determinant 1.2 *
    // 0.5 - 0.3 * 0.3 = 0.51, positive definite; the second has 0.5 * 0.2 - 0.4 * 0.4 = -0.06,
    // indefinite. The sixth value lies beyond the kC parameters.
    theta = positiveG ? std::vector<double>{1.2, -0.3, 0.5, 2.0, 0.5, 0.0}
                      : std::vector<double>{0.5, 0.4, 0.2, 2.0, 0.5, 0.0};
    structs.resize(2);
    std::memset(structs.data(), 0, sizeof(NrvCovStruct) * 2);
    structs[0].code = 3;
    structs[0].dim = 2;
    structs[0].order = NRV_UNBANDED;
    structs[0].nParms = 3;
    structs[0].blockSubjects = 1;
    structs[0].nColumns = 2;
    structs[1].code = 4;
    structs[1].dim = kN;
    structs[1].order = 1;
    structs[1].hasVariance = 1;
    structs[1].nParms = 2;
    // The G structure keeps offset 0 from the memset and reads theta[0..2]; this one starts behind
    // it and reads theta[3..4]. The side array below must follow the same split.
    structs[1].parmOffset = 3;
    structs[1].residualSide = 1;
    // No observation is missing, so one presence array and one position array 0..9 serve all
    // subjects.
    present.assign(kN, 1);
    for (int i = 0; i < kN; ++i) position.push_back(i);
    structs[1].obsPresent = present.data();
    structs[1].obsIndex = position.data();
    sizes = {kN};
    // The fixed seed gives both Bench objects the same observations, so their times differ by the
    // path taken and not by the data.
    std::mt19937 gen(7);
    std::normal_distribution<double> e(0.0, 1.0);
    for (int s = 0; s < kSubjects; ++s)
      for (int i = 0; i < kN; ++i) {
        double u = e(gen);
        // Rows are appended in subject order without gaps; load() depends on this to find a
        // subject by its offset alone.
        x.insert(x.end(), {1.0, (double)i, u});
        z.insert(z.end(), {1.0, (double)i});
        y.push_back(3.0 + 0.5 * i - 0.7 * u + 1.5 * e(gen));
      }
    c->stepPool = &step;
    c->workPool = &work;
    c->singularTol = c->residVarMin = 1.110223024625157e-12;
    c->singcholTol = 1e-12;
    c->covCacheStale = 1;
    c->covStructs = structs.data();
    c->nCovStructs = 2;
    c->theta = theta.data();
    c->nCovParms = c->nCovParmsAll = kC;
    c->nColsZ = kQ;
    c->gPackedSize = 3;
    c->gMatrix = doubles(3);
    c->gDeriv = doubles(3);
    c->gDeriv2 = doubles(8);
    c->gDerivWork = doubles(3);
    c->mmeRow = doubles(kQ + kP + 1);
    c->gPivotFlags = static_cast<char*>(std::calloc(4, 1));
    c->gRootExtent = static_cast<int32_t*>(std::calloc(4, 4));
    c->gMatrixForm = -1;
    derivZero.assign(kC + 1, 0);
    c->derivZero = derivZero.data();
    c->fitForm = 2;
    c->estMethod = 0;
    c->remlTerm = 1;
    c->iterate = 1;
    c->iteration = 1;
    c->needGradient = c->needHessian = 1;
    c->rNonlinear = 1;
    c->maxFunc = 1 << 30;
    c->nFixedColumns = kP;
    c->nSubjects = kSubjects;
    c->maxObsPerSubject = kN;
    c->nObsUsed = kSubjects * kN;
    // Order 4 counts y as the last row after the three X columns. That row starts at 3 * 4 / 2 = 6
    // in the packed triangle of 4 * 5 / 2 = 10, so the first six entries are X'X alone.
    c->xpxYRow = kP * (kP + 1) / 2;
    c->xpxSize = (kP + 1) * (kP + 2) / 2;
    c->fixedCovSize = c->xpxYRow;
    c->hessSize = kC * (kC + 1) / 2;
    c->mmeOrderY = kP + kQ + 1;
    c->mmePackedSize = (kP + kQ + 1) * (kP + kQ + 2) / 2;
    c->mmeyPackedSize = c->mmePackedSize;
    c->xpxV = doubles(c->xpxSize);
    // The flags are the characters '0' and '1', not the numbers.
    sweep.assign(kP + 2, '0');
    saved.assign(kP + 2, '1');
    c->sweepStatus = sweep.data();
    c->savedSweepStatus = saved.data();
    c->fixedSolution = doubles(kP);
    c->xpxRoot = doubles(c->xpxSize);
    c->empiricalRow = doubles(kP + kQ + 1);
    c->yvxRow = doubles(kP + 1);
    c->mmeXpx = doubles(c->mmePackedSize);
    for (double** a : {&c->gradTrace, &c->gradQuad, &c->gradReml}) *a = doubles(kC);
    for (double** a : {&c->hessTrace, &c->hessQuad, &c->hessReml, &c->hess2add}) *a = doubles(c->hessSize);
    c->derivResidX = doubles(kC * kP);
    c->derivXpx = doubles(kC * c->xpxYRow);
    side = {0, 0, 0, 1, 1};
    c->parmSide = side.data();
    held.assign(kC + 1, 0);
    c->parmHeld = held.data();
    scale.assign(kC + 1, 1);
    c->profileScale = scale.data();
    c->optWork = doubles(4 * kC);
    c->zVy = doubles(kQ);
    c->zVx = doubles(kQ * kP);
    c->zVz = doubles(3);
    c->mMatrix = doubles(3);
    c->crossWork = doubles(kQ * kP);
    c->zDerivSlots = kC;
    c->zDerivResid = doubles(kC * kQ);
    c->zDerivZ = doubles(kC * 3);
    c->zDerivX = doubles(kC * kQ * kP);
    noR.assign(kC + 1, 0);
    c->noRDerivInSubject = noR.data();
    // Selects the path in derivatives(): nrvqwd runs only when this is nonzero.
    c->mmePerSubject = positiveG ? 1 : 0;
  }

  void load(int s) {
    ctx->currentSubject = s;
    // Only pointers move, nothing is copied. Subject 2 starts at x[2 * 10 * 3] = x[60] and z[40].
    ctx->xRows = x.data() + (size_t)s * kN * kP;
    ctx->zRows = z.data() + (size_t)s * kN * kQ;
    ctx->yValues = y.data() + (size_t)s * kN;
    ctx->nObsLoaded = kN;
    ctx->nBlocks = 1;
    ctx->blockUsedCounts = sizes.data();
  }

  void objective() {
    // These are set again on each call so that every repetition starts from the same state,
    // whatever the previous pass left in the context.
    ctx->covCacheStale = 1;
    ctx->accumulateLike = 1;
    ctx->blockSubjectBase = 0;
    for (int s = 0; s < kSubjects; ++s) {
      load(s);
      nrvq(ctx);
    }
    nrvl(ctx);
  }

  void derivatives() {
    // Cleared for the derivative passes over the subjects and put back to 1 after the loop.
    ctx->accumulateLike = 0;
    for (int s = 0; s < kSubjects; ++s) {
      load(s);
      nrvqd(ctx);
      if (ctx->mmePerSubject) {
        // The equations of the subject as the equation pass leaves them.
        ctx->zVy[0] = 1.0;
        ctx->zVy[1] = 0.5;
        // Filled after nrvqd and before nrvqwd, anew for each subject, so these few stores are in
        // the measured time. zVx gets 0.1 to 0.6; the two packed 2 x 2 matrices below are positive
        // definite, with determinants 2.91 and 0.1175.
        for (int j = 0; j < kQ * kP; ++j) ctx->zVx[j] = 0.1 * (j + 1);
        ctx->zVz[0] = 2.0, ctx->zVz[1] = 0.3, ctx->zVz[2] = 1.5;
        ctx->mMatrix[0] = 0.4, ctx->mMatrix[1] = -0.05, ctx->mMatrix[2] = 0.3;
        nrvqwd(ctx);
      }
    }
    ctx->accumulateLike = 1;
  }
};

}  // namespace

int main(int argc, char** argv) {
  int reps = argc > 1 ? std::atoi(argv[1]) : 3;
  qor::host::SessionOptions o;
  o.echoLog = false;
  qor::host::Session session(o);
  // One BLAS thread, so that the figures do not depend on the number of cores.
  openblas_set_num_threads(1);
  {
    Bench b(false);
    // An untimed first evaluation keeps one-time costs out of the figures and gives the derivative
    // passes a context in which the objective has been evaluated.
    b.objective();
    double tObj = best([&] { b.objective(); }, reps);
    double tDer = best([&] { b.derivatives(); }, reps);
    // The total adds two separate minima, which may come from different repetitions.
    std::printf("marginal (V = ZGZ' + R, n = 10): objective %.4f s, gradient + Hessian %.4f s, total %.4f s"
                " (objective %.6f)\n",
                tObj, tDer, tObj + tDer, b.ctx->objective);
  }
  {
    Bench b(true);
    // nrvl is not reached without the equation pass: the fixed-effects
    // solution is left at 0 and only the subject-wise pieces are timed.
    b.ctx->gPosDef = 1;
    // Unlike objective(), this loop does not set covCacheStale: the constructor's 1 holds for the
    // first repetition, and later ones start with what the passes left.
    double tObj = best([&] {
      b.ctx->accumulateLike = 1;
      for (int s = 0; s < kSubjects; ++s) {
        b.load(s);
        nrvq(b.ctx);
      }
    }, reps);
    double tDer = best([&] { b.derivatives(); }, reps);
    std::printf("R-side (R blocks + Woodbury terms, n = 10): nrvq %.4f s, nrvqd + nrvqwd %.4f s\n", tObj, tDer);
  }
  return 0;
}

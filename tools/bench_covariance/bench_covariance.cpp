// Seconds per block set (V of one subject and dV/dtheta_k for every
// parameter) of a REPEATED structure over 400 observations on a 20 x 20 grid,
// against one single-threaded dpotrf of the same V.
// Usage: bench_covariance [repetitions]   (default 5; the best time is shown)
#include <cblas.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <vector>

#include "core/session.h"
#include "covariance/nrv_cov_kernels.h"
#include "covariance/nrv_rblock.h"
#include "covariance/nrv_vmatrix.h"
#include "state/nrv_context.h"

// Calls the covariance kernels directly, on a zeroed NrvContext whose pointers are aimed at local
// vectors, with no procedure or data set behind it. main opens a session, holds OpenBLAS to one
// thread and passes its cases one by one to run. There nrvvmat and one nrvrd per parameter are
// timed together, and the V left in blockV is then unpacked and factored for comparison. The
// vectors own the storage, so they must keep their size and outlive the last kernel call.
extern "C" void dpotrf_(const char* uplo, const int* n, double* a, const int* lda, int* info);

namespace {

const int kN = 400;

// The length of theta sets the parameter count. Code 7 works from the coordinates; for the other
// code used here dimA times dimB is kN, 4 x 100 = 400.
struct Case {
  const char* name;
  int code, order, dimA, dimB;
  std::vector<double> theta;
  bool cache;
};

template <class F>
double best(F f, int reps) {
  double b = 1e30;
  for (int r = 0; r < reps; ++r) {
    auto t0 = std::chrono::steady_clock::now();
    f();
    b = std::min(b, std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count());
  }
  return b;
}

void run(const Case& k, int reps) {
  // Zeroed memory, so each field not set below reads as 0 or null.
  NrvContext* ctx = static_cast<NrvContext*>(std::calloc(1, sizeof(NrvContext)));
  std::vector<double> theta = k.theta, coords(2 * kN), powa(16, 0.0), blockV(kN * (kN + 1) / 2 + 1),
      deriv(blockV.size()), keys, values;
  // Coordinates are stored in pairs, column then row of the grid: observation 47 lies at (7, 2).
  for (int i = 0; i < kN; ++i) coords[2 * i] = i % 20, coords[2 * i + 1] = i / 20;
  std::vector<int32_t> present(kN, 1), position(kN), sizes = {kN};
  for (int i = 0; i < kN; ++i) position[i] = i;
  std::vector<char> derivZero(theta.size() + 1);
  NrvCovStruct cs{};
  cs.code = k.code;
  cs.order = k.order;
  cs.dim = kN;
  cs.dimA = k.dimA;
  cs.dimB = k.dimB;
  cs.hasVariance = k.code == 7;
  cs.nParms = (int32_t)theta.size();
  cs.nCoords = k.code == 7 ? 2 : 0;
  cs.dataStride = cs.nCoords;
  cs.coordValues = coords.data();
  cs.obsPresent = present.data();
  cs.obsIndex = position.data();
  cs.residualSide = 1;
  MaternRecord request{};
  MaternCache matern{};
  matern.request = &request;
  matern.capFraction = 0.2;
  if (k.cache) {
    matern.capacity = nrvMaternCacheCapacity(kN, matern.capFraction);
    keys.assign(matern.capacity, 0.0);
    values.assign(6 * matern.capacity, 0.0);
    matern.keys = keys.data();
    // Six values belong to each key, so the flat vector is viewed as rows of six. The pointers are
    // taken after assign, which may move the storage.
    matern.values = reinterpret_cast<double(*)[6]>(values.data());
    matern.cacheOn = 1;
  }
  AnisotropyRec aniso{};
  aniso.diffs = aniso.diffStore;
  ctx->theta = theta.data();
  ctx->nCovParms = (int32_t)theta.size();
  ctx->covStructs = &cs;
  ctx->nCovStructs = 1;
  ctx->singularTol = ctx->residVarMin = 1.110223024625157e-12;
  ctx->powaLogs = powa.data();
  ctx->maternWork = &matern;
  ctx->anisoWork = &aniso;
  ctx->blockV = blockV.data();
  ctx->blockVCap = (int64_t)blockV.size();
  ctx->blockDeriv2 = deriv.data();
  ctx->derivZero = derivZero.data();
  ctx->blockUsedCounts = sizes.data();
  ctx->nBlocks = 1;
  ctx->nObsLoaded = kN;
  ctx->fitForm = 0;
  std::vector<double> blockR(blockV.size());
  ctx->blockR = blockR.data();
  ctx->blockRCap = (int64_t)blockR.size();
  double sink = 0;
  double tSet = best([&] {
    // Raised in each repetition, so that none is timed as a mere repeat at an unchanged theta.
    ctx->covCacheStale = 1;  // a new parameter vector
    nrvvmat(ctx);
    ctx->curBlock = 0;
    for (int p = 0; p < ctx->nCovParms; ++p) {
      nrvrd(ctx, p, deriv.data());
      sink += deriv[1];
    }
  }, reps);
  // Builds V afresh for the factorization, whatever the derivative calls left behind.
  nrvvmat(ctx);
  std::vector<double> V((size_t)kN * kN), M;
  // blockV packs the lower triangle by rows, so entry (3, 1) is at 3 * 4 / 2 + 1 = 7. Filling both
  // halves makes row or column order irrelevant to dpotrf.
  for (int i = 0; i < kN; ++i)
    for (int j = 0; j <= i; ++j) V[(size_t)i * kN + j] = V[(size_t)j * kN + i] = ctx->blockV[i * (i + 1) / 2 + j];
  int info = 0, n = kN;
  double tChol = best([&] {
    // dpotrf overwrites its input, so each repetition needs a fresh copy; the copying is part of
    // the time shown.
    M = V;
    dpotrf_("L", &n, M.data(), &n, &info);
  }, reps);
  std::printf("%-22s %2d parms  block set %9.4f s  dpotrf %8.5f s  ratio %7.1f  (info %d)\n", k.name,
              ctx->nCovParms, tSet, tChol, tSet / tChol, info);
  std::fflush(stdout);
  // Gives sink a visible use, so the compiler cannot treat the derivative results as unneeded.
  if (sink == 12345.678) std::printf(" ");
  std::free(ctx);
}

}  // namespace

int main(int argc, char** argv) {
  int reps = argc > 1 ? std::atoi(argv[1]) : 5;
  qor::host::SessionOptions o;
  o.echoLog = false;
  qor::host::Session session(o);
  openblas_set_num_threads(1);
  // Ten values for the unstructured 4 x 4 part (4 * 5 / 2), then 0.5 for the autoregressive one:
  // 11 parameters.
  std::vector<double> un = {2.0, 0.3, 1.5, 0.2, 0.1, 1.2, 0.1, 0.2, 0.3, 1.0, 0.5};
  const Case cases[] = {
      {"SP(MATERN) cache on", 7, 10, 0, 0, {2.0, 3.0, 1.3}, true},
      {"SP(MATERN) cache off", 7, 10, 0, 0, {2.0, 3.0, 1.3}, false},
      {"SP(EXPGA)", 7, 13, 0, 0, {2.0, 3.0, 0.5, 0.4}, false},
      {"SP(EXP)", 7, 3, 0, 0, {2.0, 3.0}, false},
      {"UN@AR(1) 4 x 100", 22, 1, 4, 100, un, false},
  };
  for (const Case& k : cases) run(k, reps);
  return 0;
}

// Seconds (best of the repetitions) of the Tarnvel covariance builders:
//  - R and its Cholesky factor (tvlrmat, tvlrc) of one subject of 2000 rows on
//    a 40 x 50 grid under SP(EXP) and SP(MAT), the Matern cache on and off
//    with the number of Matern evaluations per build (the range moves a
//    little between repetitions, as between iterations of a fit), beside one
//    single-threaded dpotrf of the same R;
//  - tvlrd over the 55 parameters and tvlrdd over their 1540 pairs of an
//    R-side UN(10) on a subject of 100 runs of 10 rows;
//  - G (tvlgmat) and G^-1 (tvlgi, factor and sweep routes) of a VC block of
//    10^4 levels and of a UN(2) block over 10^3 subjects, G built for all
//    subjects at once.
// Usage: bench_tarnvel_cov [repetitions]   (default 3)
#include <cblas.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <vector>

#include "core/session.h"
#include "covariance/tvl_cov.h"
#include "covariance/tvl_rgv.h"
#include "qor/distributions/bessel_k_matern.h"
#include "state/tvl_state.h"

extern "C" void dpotrf_(const char* uplo, const int* n, double* a, const int* lda, int* info);

namespace {

using Clock = std::chrono::steady_clock;

double best(const std::function<void(int)>& f, int reps) {
  double b = 1e30;
  for (int r = 0; r < reps; ++r) {
    const auto t0 = Clock::now();
    f(r);
    b = std::min(b, std::chrono::duration<double>(Clock::now() - t0).count());
  }
  return b;
}

// A state with one R-side or G-side block record and the cache.
struct Bench {
  TvlProcState s{};
  TvlMatrixCache cache{};
  TvlSubjectInfo info{};
  std::vector<TvlRandomEffect> rec = std::vector<TvlRandomEffect>(1);
  std::vector<double> parms, rScale, coords;
  std::vector<int32_t> level, colOffsets{1};
  std::vector<int64_t> runs;
  Bench() {
    s.epsTol = s.cholTol = s.floorTol = 1e-12;
    s.randomRecords = rec.data();
    s.randomRecordCount = 1;
    s.subjectInfo = &info;
    s.matrixCache = &cache;
    s.memSized = 1;
    cache.rvState = cache.gStateA = cache.gStateB = 17;
    TvlRandomEffect& b = rec[0];
    b.firstOfStatement = b.lastOfStatement = 1;
    b.groupLevels = b.subjectLevels = b.subLevels = 1;
    b.subjectIndex = b.groupIndex = -1;
    b.effectCount = 1;
  }
  void rSide(int64_t n) {
    s.rSideStatementCount = 1;
    s.rSideParms = rec[0].parmCount;
    rec[0].side = 1;
    rScale.assign(n, 1.0);
    level.resize(n);
    s.rScale = rScale.data();
    rec[0].obsLevel = level.data();
    s.nObs = n;
    s.rPackedSize = n * (n + 1) / 2;
    s.covParmVector = parms.data();
  }
};

void spatial(const char* name, int32_t subtype, std::vector<double> theta, bool cacheOn, int reps) {
  const int64_t n = 2000;
  Bench b;
  TvlRandomEffect& r = b.rec[0];
  r.structure = TVL_COV_SP, r.order = subtype, r.hasVariance = 1, r.dim = (int32_t)n;
  r.parmCount = (int32_t)theta.size(), r.coordinateCount = 2;
  b.parms = theta;
  b.rSide(n);
  for (int64_t i = 0; i < n; i++) {
    b.level[i] = (int32_t)i;
    b.coords.push_back((double)(i / 50));
    b.coords.push_back((double)(i % 50));
  }
  r.coords = b.coords.data();
  MaternRecord request{};
  MaternCache matern{};
  double last[2] = {0, 0};
  if (subtype == TVL_SP_MAT) {
    matern.request = &request;
    matern.cacheOn = cacheOn;
    matern.lastParms = last;
    r.matern = &matern;
  }
  int64_t calls = 0;
  double tr = 1e30;
  const double t = best(
      [&](int rep) {
        b.parms[1] = theta[1] * (1 + 1e-9 * rep);  // a new range: the cache starts again
        b.cache.rvState = 17;
        const int64_t before = matern.besselCalls;
        const auto t0 = Clock::now();
        tvlrmat(&b.s, 0, 0);
        tr = std::min(tr, std::chrono::duration<double>(Clock::now() - t0).count());
        tvlrc(&b.s, 0, 0);
        calls = matern.besselCalls - before;
      },
      reps);
  // The same R once more for the reference factorization.
  b.cache.rvState = 17;
  tvlrmat(&b.s, 0, 0);
  std::vector<double> full((size_t)(n * n));
  for (int64_t i = 0; i < n; i++)
    for (int64_t j = 0; j <= i; j++) full[j * n + i] = full[i * n + j] = b.cache.storage[i * (i + 1) / 2 + j];
  std::vector<double> work = full;
  const double tp = best(
      [&](int) {
        work = full;
        const int nn = (int)n;
        int info = 0;
        dpotrf_("L", &nn, work.data(), &nn, &info);
      },
      reps);
  std::printf("%-18s R %7.3f s, R + factor %7.3f s (Matern evaluations %lld); dpotrf %6.3f s, ratio %5.1f\n",
              name, tr, t, (long long)calls, tp, t / tp);
  tvlMaternRelease(&matern);
}

void unstructuredDerivatives(int reps) {
  const int32_t U = 10, runCount = 100;
  const int64_t n = (int64_t)U * runCount;
  Bench b;
  TvlRandomEffect& r = b.rec[0];
  r.structure = TVL_COV_UN, r.order = U, r.dim = U, r.parmCount = U * (U + 1) / 2, r.subLevels = runCount;
  for (int32_t i = 0; i < U; i++)
    for (int32_t j = 0; j <= i; j++) b.parms.push_back(i == j ? 2.0 + i : 0.1);
  b.rSide(n);
  for (int64_t i = 0; i < n; i++) b.level[i] = (int32_t)(i % U);
  b.runs.assign(runCount, U);
  r.groupRows = b.runs.data();
  std::vector<TvlCovParm> p(r.parmCount);
  for (int32_t k = 0; k < r.parmCount; k++) {
    p[k].block = &r;
    p[k].indexInBlock = k;
    p[k].ordinal = k;
    p[k].structCode = TVL_COV_UN;
  }
  std::vector<double> out((size_t)b.s.rPackedSize);
  const double t1 = best(
      [&](int) {
        for (auto& q : p) tvlrd(&b.s, &q, out.data());
      },
      reps);
  int64_t nonzero = 0;
  const double t2 = best(
      [&](int) {
        nonzero = 0;
        for (size_t a = 0; a < p.size(); a++)
          for (size_t c = a; c < p.size(); c++) nonzero += tvlrdd(&b.s, &p[a], &p[c], out.data());
      },
      reps);
  std::printf("R-side UN(10), %lld rows: tvlrd x %d %8.3f s; tvlrdd x %d %8.3f s (%lld nonzero)\n", (long long)n,
              r.parmCount, t1, r.parmCount * (r.parmCount + 1) / 2, t2, (long long)nonzero);
}

void gBlock(const char* name, int32_t code, int32_t dim, int32_t subjects, std::vector<double> theta, int reps) {
  Bench b;
  TvlRandomEffect& r = b.rec[0];
  r.structure = code, r.order = dim, r.dim = dim, r.zColsTotal = dim * subjects, r.subjectLevels = subjects;
  r.parmCount = (int32_t)theta.size(), r.singleColumn = dim == 1;
  r.colOffsets = b.colOffsets.data();
  b.colOffsets[0] = dim;
  b.info.processingIndex = -1;  // G for all subjects at once
  b.parms = theta;
  b.s.covParmVector = b.parms.data();
  b.s.gSideStatementCount = 1;
  b.s.subjectRandomColumns = r.zColsTotal;
  std::vector<char> pivots(r.zColsTotal);
  b.s.pivotStatus = pivots.data();
  tvlCacheGBlocks(&b.s);
  const double tg = best(
      [&](int) {
        b.cache.gStateA = 17;
        tvlgmat(&b.s, 2);
      },
      reps);
  const double tf = best(
      [&](int) {
        b.cache.gStateA = 17;
        tvlgi(&b.s, 2);
      },
      reps);
  const double ts = best(
      [&](int) {
        b.cache.gStateB = 17;
        tvlgi(&b.s, 1);
      },
      reps);
  std::printf("%-28s G %8.4f s  G^-1 by the factor %8.4f s  by sweeping %8.4f s\n", name, tg, tf, ts);
}

}  // namespace

int main(int argc, char** argv) {
  const int reps = argc > 1 ? std::max(1, std::atoi(argv[1])) : 3;
  qor::host::SessionOptions o;
  o.echoLog = false;
  qor::host::Session session(o);
  openblas_set_num_threads(1);
  session.runStep("TVLBENCH", [&] {
    spatial("SP(EXP)", TVL_SP_EXP, {2.0, 3.0}, false, reps);
    spatial("SP(MAT) cache on", TVL_SP_MAT, {2.0, 3.0, 1.3}, true, reps);
    spatial("SP(MAT) cache off", TVL_SP_MAT, {2.0, 3.0, 1.3}, false, reps);
    unstructuredDerivatives(reps);
    gBlock("VC, 10^4 levels", TVL_COV_VC, 1, 10000, {0.7}, reps);
    gBlock("UN(2), 10^3 subjects", TVL_COV_UN, 2, 1000, {1.5, 0.3, 0.4}, reps);
  });
  return 0;
}

// Timings of the Tarnvel matrix tables against one dense inversion of the
// same matrix (a sweep of every pivot): CovB, CorrB and CovBI of p fixed-effect
// columns, and V, CholV and InvV of one subject with n observations.
//   Usage: bench_tarnvel_tables [p] [n]   (defaults 2000 and 1000)
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <vector>

#include "covariance/tvl_packed.h"
#include "state/tvl_subject_index.h"
#include "state/tvl_stages.h"
#include "output/document.h"
#include "output/output_state.h"
#include "output/tvl_v_tables.h"
#include "qor_test.h"
#include "random/tvl_random.h"
#include "state/tvl_state.h"

namespace {

using Clock = std::chrono::steady_clock;
double since(Clock::time_point t0) { return std::chrono::duration<double>(Clock::now() - t0).count(); }

// A positive definite packed matrix of order n: a compound-symmetric part
// plus a diagonal.
std::vector<double> spd(int64_t n) {
  std::vector<double> a;
  // Packed storage holds the lower triangle row by row, n(n + 1)/2 values. For n = 3 the six
  // values are 2.0; 0.25, 2.001; 0.1667, 0.25, 2.002, as the off-diagonal is 0.5 / (1 + distance).
  a.reserve((size_t)(n * (n + 1) / 2));
  for (int64_t i = 0; i < n; i++)
    for (int64_t j = 0; j <= i; j++) a.push_back(i == j ? 2.0 + 0.001 * (double)i : 0.5 / (1.0 + (double)(i - j)));
  return a;
}

double inversion(const std::vector<double>& a, int64_t n) {
  // The sweep overwrites its matrix, so it works on a copy and the caller can hand the same matrix
  // to the tables. work serves as two buffers of n values each, split at work.data() + n.
  std::vector<double> copy(a), work((size_t)(2 * n));
  // The flags are the character '0', not a zero byte.
  std::vector<char> mask((size_t)n, '0');
  const Clock::time_point t0 = Clock::now();
  tvlswp(copy.data(), 0, (int32_t)n, (int32_t)n, mask.data(), work.data(), 1.110223024625157e-12, work.data() + n,
         nullptr, 0);
  return since(t0);
}

// Times one table from a cleared output state, so that earlier tables do not add to its cost. The
// clock also covers entering and leaving the step, whereas inversion starts its own clock inside
// one.
double table(TvlProcState* s, int32_t code) {
  qor::host::resetOutput();
  s->tableBuilders[0] = nullptr;
  const Clock::time_point t0 = Clock::now();
  qortest::runInStep([&] { tvloutm(s, code); });
  return since(t0);
}

// The service functions below are plain function pointers without a context argument, so they
// reach the matrix through this global. It must be set before a V table is requested.
std::vector<double>* vMatrix = nullptr;
// Lends the matrix itself to the cache, without a copy.
void storeV(TvlProcState* s, int32_t) { s->matrixCache->storage = vMatrix->data(); }
int32_t loadSubject(TvlProcState* s, int64_t) {
  // Recovers the order from the packed length m = n(n + 1)/2 as (sqrt(8m + 1) - 1)/2; the added
  // 0.5 rounds before the cast truncates. For m = 500500 the root is 2001 and nObs becomes 1000.
  s->nObs = (int64_t)((std::sqrt(8.0 * (double)vMatrix->size() + 1) - 1) / 2 + 0.5);
  return 0;
}
// Reports success without doing anything.
int32_t noMem(TvlProcState*, int32_t) { return 0; }

}  // namespace

int main(int argc, char** argv) {
  const int64_t p = argc > 1 ? std::atoll(argv[1]) : 2000;
  const int64_t n = argc > 2 ? std::atoll(argv[2]) : 1000;
  qortest::session().setListingStream(nullptr);
  std::vector<char> names(512, ' ');
  {
    std::vector<double> covB = spd(p);
    // One character flag per column, all '1', in line with the full rank p set below.
    std::vector<int8_t> mask((size_t)p, '1');
    std::unique_ptr<TvlProcState> s(new TvlProcState());
    s->scratchLength = 256;
    s->nameText = names.data();
    s->method = TVL_METHOD_NONE;
    s->covB = covB.data();
    s->pivotFlags = mask.data();
    s->xColumns = p;
    s->rank = (int32_t)p;
    double floor = 0;
    qortest::runInStep([&] { floor = inversion(covB, p); });
    std::printf("p = %lld: dense inversion %.3f s\n", (long long)p, floor);
    for (int32_t code : {6, 7, 8}) {
      const double t = table(s.get(), code);
      std::printf("  %-6s %.3f s  (%.2f x the inversion)\n", code == 6 ? "CovB" : code == 7 ? "CorrB" : "CovBI", t,
                  t / floor);
    }
  }
  {
    std::vector<double> v = spd(n);
    vMatrix = &v;
    tvlVTableServices = {{storeV, storeV, storeV, storeV}, loadSubject, noMem, nullptr};
    std::unique_ptr<TvlProcState> s(new TvlProcState());
    TvlMatrixCache cache{};
    TvlSubjectIndex index{};
    TvlPrintRequests requests{};
    int32_t list[2] = {1, 0};
    for (auto& l : requests.vList) l = list;
    index.primary = 0;
    s->scratchLength = 256;
    s->nameText = names.data();
    s->method = TVL_METHOD_PL;
    s->matrixCache = &cache;
    s->subjectIndex = &index;
    s->printRequests = &requests;
    // A single subject, whose n observations make up the whole matrix.
    s->subjectCount = 1;
    double floor = 0;
    qortest::runInStep([&] { floor = inversion(v, n); });
    std::printf("n = %lld: dense inversion %.3f s\n", (long long)n, floor);
    for (int32_t code : {40, 41, 44}) {
      const double t = table(s.get(), code);
      std::printf("  %-6s %.3f s  (%.2f x the inversion)\n", code == 40 ? "V" : code == 41 ? "CholV" : "InvV", t,
                  t / floor);
    }
    // Put back before v goes out of scope, since storeV and loadSubject reach it through vMatrix.
    tvlVTableServices = tvlDefaultVTableServices();
  }
  return 0;
}

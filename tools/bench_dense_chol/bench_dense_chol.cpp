// Seconds and GFLOP/s of the parallel dense Cholesky (hybrid storage under both
// schedules, LAPACK storage at the largest order) and of the inverse (triangular
// inverse then L'L), against dpotrf and dpotri at the same thread counts.
// Usage: bench_dense_chol [orders...]   (default 500 2000 5000)
#include <cblas.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <thread>
#include <vector>

#include "core/session.h"
#include "qor/gcb.h"
#include "qor/numerics/la_dense.h"
#include "qor/numerics/la_env.h"

extern "C" {
// Fortran LAPACK entry points take each argument by address and store matrices by column. dpotri_
// expects the factor that dpotrf_ leaves, not the original matrix.
void dpotrf_(const char* uplo, const int* n, double* a, const int* lda, int* info);
void dpotri_(const char* uplo, const int* n, double* a, const int* lda, int* info);
}

namespace {

// Forms X'X / m + I, whose eigenvalues are at least 1, so the Cholesky cannot meet a non-positive
// pivot. Only the lower triangle is filled; the upper one stays zero. The fixed seed gives the
// same matrix for a given n. The BLAS thread count is left at 8, so the caller must set its own
// afterwards.
std::vector<double> RandomSpd(int n) {
  std::mt19937_64 g(1);
  std::uniform_real_distribution<double> u(-1, 1);
  const int m = n;
  std::vector<double> X((size_t)m * n), A((size_t)n * n, 0.0);
  for (auto& x : X) x = u(g);
  const double alpha = 1.0 / m, zero = 0.0;
  openblas_set_num_threads(8);
  dsyrk_("L", "T", &n, &m, &alpha, X.data(), &m, &zero, A.data(), &n);
  for (int i = 0; i < n; i++) A[(size_t)i * n + i] += 1.0;
  return A;
}

// Best of reps timings of op, each after an untimed setup (copies, conversions).
template <class Setup, class Op>
double Best(Setup setup, Op op, int reps) {
  // The operations timed here overwrite their input, so setup has to restore it before each
  // repetition, outside the clock.
  double best = 1e30;
  for (int r = 0; r < reps; r++) {
    setup();
    auto t0 = std::chrono::steady_clock::now();
    op();
    best = std::min(best, std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count());
  }
  return best;
}

// A rate example: n = 2000 gives 8e9 / 3 = 2.67e9 operations, and 0.1 s then prints 26.67 GFLOP/s.
// The LAPACK rows pass nb 0.
void Report(const char* what, int n, int T, int nb, double s, double flops) {
  std::printf("%-34s n %5d  T %d  nb %4d  %8.4f s  %7.2f GFLOP/s\n", what, n, T, nb, s, flops / s * 1e-9);
  std::fflush(stdout);
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<int> orders;
  for (int i = 1; i < argc; i++) orders.push_back(std::atoi(argv[i]));
  if (orders.empty()) orders = {500, 2000, 5000};
  qor::host::SessionOptions o;
  o.echoLog = false;
  qor::host::Session session(o);
  std::printf("processors reported: %u\n", std::thread::hardware_concurrency());
  static const HKChar name[] = U"host.cpucorecount";
  int64_t cores = 8;
  // 17 is the length of the name without its terminator, and 8 the bytes of cores; both must
  // follow any change to either.
  hkNameValueSet(Exported_HKHandle, name, 17, 1, HKNV_INT64, &cores, 8, 0, 0);
  HKPool* pool = hkPoolCreate(Exported_HKHandle, nullptr, 0, "bench pool");
  for (int n : orders) {
    const auto A = RandomSpd(n);
    // The leading double keeps the product out of int arithmetic, where 2000 cubed would already
    // overflow.
    const double fact = (double)n * n * n / 3, inv = 2.0 * n * n * n / 3;
    const int reps = n <= 2000 ? 3 : 1;
    std::vector<double> M, work((size_t)n * n);
    for (int T : {1, 2, 4, 8}) {
      int st = 0;
      LinearAlgebraEnv* env = LA_CreateLAEnv(pool, nullptr, &st);
      LA_SetIntParam(env, 0, T);
      openblas_set_num_threads(T);
      int info = 0;
      // The untimed factor L is the common input of dpotri and of the inverse below, so both start
      // from the same values.
      std::vector<double> L = A;
      dpotrf_("L", &n, L.data(), &n, &info);
      double s = Best([&] { M = A; }, [&] { dpotrf_("L", &n, M.data(), &n, &info); }, reps);
      Report("dpotrf", n, T, 0, s, fact);
      s = Best([&] { M = L; }, [&] { dpotri_("L", &n, M.data(), &n, &info); }, reps);
      Report("dpotri", n, T, 0, s, inv);
      // Parameter 23 selects the schedule: 1 is reported as static, 0 as dynamic.
      for (int schedule : {1, 0}) {
        LA_SetIntParam(env, 23, schedule);
        const int nb = LA_GetOptimalBlockSizeDenseChol(n, 1, env);
        std::vector<double> H;
        // The conversion to hybrid storage is set-up, not timed.
        double sf = Best(
            [&] {
              H = A;
              int32_t size = 0;
              LA_ConvertSymLapackToHybrid(n, nb, H.data(), &size, work.data());
            },
            [&] { st = LA_ParallelDenseCholesky(n, 1, nb, n, H.data(), nullptr, env); }, reps);
        Report(schedule ? "cholesky hybrid static" : "cholesky hybrid dynamic", n, T, nb, sf, fact);
        if (st != 0) std::printf("  status %d\n", st);
      }
      // Of the default orders only 5000 gets these runs; an order given alone gets them at any
      // size.
      if (n >= 5000 || orders.size() == 1) {
        for (int schedule : {1, 0}) {
          LA_SetIntParam(env, 23, schedule);
          const int nb = LA_GetOptimalBlockSizeDenseChol(n, 0, env);
          double sf = Best([&] { M = A; }, [&] { st = LA_ParallelDenseCholesky(n, 0, nb, n, M.data(), nullptr, env); },
                           reps);
          Report(schedule ? "cholesky lapack static" : "cholesky lapack dynamic", n, T, nb, sf, fact);
        }
      }
      // The loops above end with schedule 0, so static is set again for the inverse.
      LA_SetIntParam(env, 23, 1);
      const int nb = LA_GetOptimalBlockSizeDenseChol(n, 0, env);
      double si = Best([&] { M = L; },
                       [&] {
                         // The order matters: L is first replaced by its inverse, and the product
                         // of that inverse's transpose with it is then the inverse of A.
                         LA_ParallelFindInverseTriang(n, 0, nb, n, M.data(), env);
                         LA_ParallelFormLtL(n, 0, nb, n, M.data(), env);
                       },
                       reps);
      Report("inverse lapack (triang + L'L)", n, T, nb, si, inv);
      LA_FreeLAEnv(&env);
    }
  }
  // Each environment created on the pool has been freed by now.
  pool->ops->destroy(pool);
  return 0;
}

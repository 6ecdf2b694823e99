// Helpers of the dense-engine tests: an environment on a host pool with the core
// limit raised, random SPD matrices, the LAPACK references and a watchdog.
#pragma once
#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <cstring>
#include <future>
#include <random>
#include <thread>
#include <vector>

#include "qor/gcb.h"
#include "qor/numerics/la_dense.h"
#include "qor/numerics/la_env.h"
#include "qor_test.h"

extern "C" {
void dpotrf_(const char* uplo, const int* n, double* a, const int* lda, int* info);
void dpotri_(const char* uplo, const int* n, double* a, const int* lda, int* info);
}

namespace latest {

inline void SetCoreCount(int64_t v) {
  qortest::session();
  static const HKChar name[] = U"host.cpucorecount";
  hkNameValueSet(Exported_HKHandle, name, 17, 1, HKNV_INT64, &v, 8, 0, 0);
}

// An environment with the given threads and schedule; "host.cpucorecount" is set
// to 8 first, so that 8 threads are allowed whatever the machine has.
struct Env {
  HKPool* pool = nullptr;
  LinearAlgebraEnv* env = nullptr;
  explicit Env(int threads = 1, int staticSchedule = 1, int stop = 0) {
    qortest::session();
    SetCoreCount(8);
    pool = hkPoolCreate(Exported_HKHandle, nullptr, 0, "LA test pool");
    int st = -1;
    env = LA_CreateLAEnv(pool, nullptr, &st);
    EXPECT_EQ(st, 0);
    EXPECT_EQ(LA_SetIntParam(env, 0, threads), 0);
    EXPECT_EQ(LA_SetIntParam(env, 23, staticSchedule), 0);
    EXPECT_EQ(LA_SetIntParam(env, 8, stop), 0);
  }
  ~Env() {
    if (env) LA_FreeLAEnv(&env);
    if (pool) pool->ops->destroy(pool);
  }
  Env(const Env&) = delete;
  Env& operator=(const Env&) = delete;
};

// X'X/m + I for a random m x n X, full column-major.
inline std::vector<double> RandomSpd(int n, uint64_t seed) {
  std::mt19937_64 g(seed);
  std::uniform_real_distribution<double> u(-1.0, 1.0);
  const int m = n + 3;
  std::vector<double> X((size_t)m * n), A((size_t)n * n, 0.0);
  for (auto& x : X) x = u(g);
  const double alpha = 1.0 / m, zero = 0.0;
  dsyrk_("L", "T", &n, &m, &alpha, X.data(), &m, &zero, A.data(), &n);
  for (int i = 0; i < n; i++) A[(size_t)i * n + i] += 1.0;
  LA_ConvertDenseSymLowerToFullLapack(n, A.data(), n);
  return A;
}

// Lower triangle only (the rest zero).
inline std::vector<double> Lower(const std::vector<double>& A, int n, int lda) {
  std::vector<double> L((size_t)n * n, 0.0);
  for (int j = 0; j < n; j++)
    for (int i = j; i < n; i++) L[i + (size_t)j * n] = A[i + (size_t)j * lda];
  return L;
}

inline double RelFrob(const std::vector<double>& a, const std::vector<double>& b) {
  long double num = 0, den = 0;
  for (size_t i = 0; i < a.size(); i++) {
    num += (long double)(a[i] - b[i]) * (a[i] - b[i]);
    den += (long double)b[i] * b[i];
  }
  return den > 0 ? (double)std::sqrt(num / den) : (double)std::sqrt(num);
}

inline std::vector<double> Potrf(std::vector<double> A, int n) {
  int info = 0;
  dpotrf_("L", &n, A.data(), &n, &info);
  EXPECT_EQ(info, 0);
  return Lower(A, n, n);
}

// The engine needs the caller's host context, so body runs on this thread; a
// second thread ends the program when it has not returned within the limit.
template <class F>
void WithinSeconds(int seconds, F body) {
  std::promise<void> done;
  auto finished = done.get_future();
  std::thread watchdog([&] {
    if (finished.wait_for(std::chrono::seconds(seconds)) != std::future_status::ready) {
      std::fprintf(stderr, "engine call did not end within %d s\n", seconds);
      std::abort();
    }
  });
  body();
  done.set_value();
  watchdog.join();
}

// Factors A (full column-major, order n) in the given storage and returns the
// lower factor in LAPACK form; status through st.
inline std::vector<double> FactorWith(const std::vector<double>& A, int n, int storage, int nb, LinearAlgebraEnv* env,
                                      int* st, double* tolerances = nullptr, std::vector<double>* raw = nullptr) {
  std::vector<double> M = A, work((size_t)std::max(1, nb > 0 && nb < n ? nb : n) * n);
  if (storage == 1) {
    int32_t size = 0;
    LA_ConvertSymLapackToHybrid(n, nb, M.data(), &size, work.data());
  }
  *st = LA_ParallelDenseCholesky(n, storage, nb, n, M.data(), tolerances, env);
  if (raw) *raw = M;
  if (storage == 1 && (nb < 1 || nb >= n)) {
    // One block: the array is U = L' with zeros below.
    std::vector<double> L((size_t)n * n, 0.0);
    for (int j = 0; j < n; j++)
      for (int i = j; i < n; i++) L[i + (size_t)j * n] = M[j + (size_t)i * n];
    return L;
  }
  if (storage == 1) LA_ConvertSymHybridToLapack(n, nb, M.data(), work.data());
  return Lower(M, n, n);
}

}  // namespace latest

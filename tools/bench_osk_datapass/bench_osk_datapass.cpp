// Seconds of the post-fit service's data pass for the bordered X'X (object
// kind 8) over generated data: CLASS a, b, c with 10, 20 and 30 levels, so
// p = 61 with the intercept; sequential and with 4 and 8 threads (timed by
// the service's timing build inside a Norva step), against one dsyrk of the
// same dense n x 62 rows on one thread, the floor of any pass that forms the
// design rows.
// Usage: bench-osk-datapass [rows]   (default 1000000)
#include <cblas.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <random>
#include <string>
#include <unistd.h>
#include <vector>

#include "core/program.h"
#include "core/session.h"

namespace {
const int kA = 10, kB = 20, kC = 30;
}

int main(int argc, char** argv) {
  const int64_t n = argc > 1 ? std::atoll(argv[1]) : 1000000;
  const std::string stem = std::string("/tmp/bench_osk_datapass_") + std::to_string(getpid());
  const std::string data = stem + ".csv", result = stem + ".txt";
  const int m = 1 + kA + kB + kC + 1;
  std::vector<double> V((size_t)n * m, 0.0);
  {
    std::mt19937_64 rng(20261218);
    std::uniform_int_distribution<int> a(1, kA), b(1, kB), c(1, kC);
    std::normal_distribution<double> e(0, 1);
    std::ofstream f(data);
    f << "a,b,c,y\n";
    char line[96];
    for (int64_t i = 0; i < n; i++) {
      const int ai = a(rng), bi = b(rng), ci = c(rng);
      const double y = 0.3 * ai + 0.1 * bi - 0.05 * ci + e(rng);
      std::snprintf(line, sizeof line, "%d,%d,%d,%.6f\n", ai, bi, ci, y);
      f << line;
      double* v = &V[(size_t)i * m];
      v[0] = 1;
      v[ai] = 1;
      v[kA + bi] = 1;
      v[kA + kB + ci] = 1;
      v[m - 1] = std::strtod(line + std::string(line).rfind(',') + 1, nullptr);
    }
  }
  qor::host::SessionOptions o;
  o.moduleDir = QOR_BENCH_MODULE_DIR;
  o.echoLog = false;
  qor::host::Session session(o);
  session.setListingStream(std::fopen("/dev/null", "w"));
  setenv("QOR_OSK_BENCH", result.c_str(), 1);
  qor::host::runProgram(session,
                        "proc norva data='" + data + "' noinfo noclprint; class a b c; model y = a b c; code; run;\n",
                        "bench.qor");
  std::vector<double> sequential;
  std::ifstream in(result);
  std::string word;
  int threads = 0, rc = 0;
  long long p = 0;
  double t = 0;
  while (in >> word >> threads >> p >> rc >> t) {
    std::vector<double> S((size_t)((p + 1) * (p + 2) / 2));
    for (double& x : S) {
      std::string h;
      in >> h;
      x = std::strtod(h.c_str(), nullptr);
    }
    if (sequential.empty()) sequential = S;
    double diff = 0;
    for (size_t i = 0; i < S.size(); i++)
      diff = std::max(diff, std::fabs(S[i] - sequential[i]) / std::max(1.0, std::fabs(sequential[i])));
    std::printf("data pass kind 8, %lld rows, p = %lld, %-10s %8.3f s  (rc %d, max rel diff to sequential %.1e)\n",
                (long long)n, p, threads ? (std::to_string(threads) + " threads").c_str() : "sequential", t, rc, diff);
  }
  openblas_set_num_threads(1);
  std::vector<double> full((size_t)m * m, 0.0);
  const auto t0 = std::chrono::steady_clock::now();
  cblas_dsyrk(CblasRowMajor, CblasLower, CblasTrans, m, (int)n, 1.0, V.data(), m, 0.0, full.data(), m);
  const double tSyrk = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  double diff = 0;
  for (int i = 0; i < m && !sequential.empty(); i++)
    for (int j = 0; j <= i; j++)
      diff = std::max(diff, std::fabs(sequential[(size_t)i * (i + 1) / 2 + j] - full[(size_t)i * m + j]) /
                                std::max(1.0, std::fabs(full[(size_t)i * m + j])));
  std::printf("one dsyrk of the %lld x %d dense rows, one thread: %8.3f s  (max rel diff to the pass %.1e)\n",
              (long long)n, m, tSyrk, diff);
  std::remove(data.c_str());
  std::remove(result.c_str());
  return 0;
}

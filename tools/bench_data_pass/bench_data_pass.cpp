// Rows per second of the Norva data pass over generated data (CLASS a with 9
// levels, so p = 10 with the intercept; RANDOM c / SUBJECT=sub with c of 40
// levels, 1000 subjects), with the rows sorted by subject and in random
// order; then the packed rank-one accumulation of the same [X Z y] rows (one
// zmxscp per row, order 51) against one dsyrk over all of them.
// With DDFM=RESIDUAL the pass keeps X'X of the group and the per-subject
// records; with DDFM=CONTAINMENT it also assembles the equations of order
// p + 40 x 1000 (a packed matrix of 6.4 GB), which then dominates.
// Usage: bench_data_pass [rows [ddfm]]   (defaults 1000000, residual)
#include <cblas.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <random>
#include <string>
#include <unistd.h>
#include <vector>

#include "core/session.h"
#include "driver/nrv_driver.h"
#include "driver/nrv_stages.h"
#include "qor/linalg/matrix_kernels.h"
#include "state/nrv_context.h"

namespace {

const int kSubjects = 1000, kLevelsA = 9, kLevelsC = 40;

struct Row {
  int sub, a, c;
  double y;
};

double gSeconds = 0;
int32_t gUsed = 0;

std::string Write(const std::vector<Row>& rows, const std::string& path) {
  std::ofstream f(path);
  f << "sub,a,c,y\n";
  char line[96];
  for (const Row& r : rows) {
    std::snprintf(line, sizeof line, "%d,%d,%d,%.6f\n", r.sub, r.a, r.c, r.y);
    f << line;
  }
  return path;
}

void RunPass(qor::host::Session& session, const std::string& path, const char* ddfm) {
  NrvStages saved = nrvStages;
  nrvStages.data = [](NrvContext* c) -> int32_t {
    const auto t0 = std::chrono::steady_clock::now();
    const int32_t rc = nrvdata(c);
    gSeconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    gUsed = c->nObsUsed;
    return rc != 0 ? rc : 1;  // the fit is not timed
  };
  session.runStep("NORVA", [] { nrvmain(nullptr); },
                  "NORVA DATA='" + path + "' noinfo noclprint; class sub a c; model y = a / ddfm=" + ddfm +
                      "; random c / subject=sub;",
                  1);
  nrvStages = saved;
}

}  // namespace

int main(int argc, char** argv) {
  const int64_t n = argc > 1 ? std::atoll(argv[1]) : 1000000;
  const char* ddfm = argc > 2 ? argv[2] : "residual";
  qor::host::SessionOptions o;
  o.echoLog = false;
  qor::host::Session session(o);
  openblas_set_num_threads(1);
  std::mt19937_64 rng(20261217);
  std::uniform_int_distribution<int> a(1, kLevelsA), c(1, kLevelsC);
  std::normal_distribution<double> e(0, 1);
  std::vector<Row> rows((size_t)n);
  for (int64_t i = 0; i < n; i++) rows[(size_t)i] = {(int)(i * kSubjects / n) + 1, a(rng), c(rng), 0};
  for (Row& r : rows) r.y = 0.3 * r.a + 0.1 * r.c + 0.01 * r.sub + e(rng);
  const std::string dir = std::string("/tmp/bench_data_pass_") + std::to_string(getpid());
  const std::string sorted = Write(rows, dir + "_sorted.csv");
  std::vector<Row> shuffled = rows;
  std::shuffle(shuffled.begin(), shuffled.end(), rng);
  const std::string unsorted = Write(shuffled, dir + "_unsorted.csv");

  for (const auto& file : {std::make_pair("sorted", sorted), std::make_pair("unsorted", unsorted)}) {
    RunPass(session, file.second, ddfm);
    std::printf("data pass %-8s ddfm=%s %lld rows  %d used  %8.3f s  %10.0f rows/s\n", file.first, ddfm, (long long)n, gUsed,
                gSeconds, (double)n / gSeconds);
    std::fflush(stdout);
  }

  // The accumulation alone: [X Z y] of order 51 per row, packed rank-one
  // updates against one dsyrk of the n x 51 rows.
  const int m = 1 + kLevelsA + kLevelsC + 1;
  std::vector<double> V((size_t)n * m, 0.0), packed((size_t)m * (m + 1) / 2, 0.0), full((size_t)m * m, 0.0);
  for (int64_t i = 0; i < n; i++) {
    double* v = &V[(size_t)i * m];
    v[0] = 1;
    v[rows[(size_t)i].a] = 1;
    v[1 + kLevelsA + rows[(size_t)i].c - 1] = 1;
    v[m - 1] = rows[(size_t)i].y;
  }
  auto t0 = std::chrono::steady_clock::now();
  for (int64_t i = 0; i < n; i++) zmxscp(&V[(size_t)i * m], m, packed.data(), 1.0);
  const double tPacked = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  t0 = std::chrono::steady_clock::now();
  cblas_dsyrk(CblasRowMajor, CblasLower, CblasTrans, m, (int)n, 1.0, V.data(), m, 0.0, full.data(), m);
  const double tSyrk = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  double diff = 0;
  for (int i = 0; i < m; i++)
    for (int j = 0; j <= i; j++)
      diff = std::max(diff, std::abs(packed[(size_t)i * (i + 1) / 2 + j] - full[(size_t)i * m + j]) /
                                std::max(1.0, std::abs(full[(size_t)i * m + j])));
  std::printf("accumulation order %d: packed rank-one %8.3f s, one dsyrk %8.3f s, ratio %5.1f (max rel diff %.1e)\n",
              m, tPacked, tSyrk, tPacked / tSyrk, diff);
  std::remove(sorted.c_str());
  std::remove(unsorted.c_str());
  return 0;
}

// Rows per second of the group crossproducts [X Z y]'W[X Z y] over generated
// rows (p = 10 fixed columns, 40 random-effect columns, weights 1 to 3):
// one packed rank-one update per row, a buffer of rows at a time through one
// level-3 update folded into the packed matrix, and a single dsyrk of all
// rows (the bound). Also the largest relative difference of the two sums.
// Usage: bench_crossprod [rows]   (default 1000000)
#include <cblas.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <vector>

#include "crossprod/nrv_accumulate.h"
#include "state/nrv_context.h"

namespace {

const int32_t kP = 10, kQ = 40, kM = kP + kQ + 1;

double Seconds(std::chrono::steady_clock::time_point t0) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

}  // namespace

int main(int argc, char** argv) {
  const int64_t n = argc > 1 ? std::atoll(argv[1]) : 1000000;
  std::vector<double> rows((size_t)(n * kM)), w((size_t)n);
  uint64_t x = 88172645463325252ull;
  for (int64_t r = 0; r < n; r++) {
    for (int32_t j = 0; j < kM; j++) {
      x ^= x << 13;
      x ^= x >> 7;
      x ^= x << 17;
      rows[(size_t)(r * kM + j)] = (double)(x >> 11) / 9007199254740992.0 - 0.5;
    }
    w[(size_t)r] = 1.0 + (double)(r % 3);
  }
  NrvCovStruct d{};
  d.dim = kQ;
  d.blockSubjects = 1;
  d.nColumns = kQ;
  d.subjectEntry = -1;
  d.groupEntry = -1;
  LevelizeModel random{};
  random.columnCount = kQ;
  auto run = [&](bool buffered, std::vector<double>* out) {
    auto c = std::make_unique<NrvContext>();
    c->covStructs = &d;
    c->nCovStructs = 1;
    c->nFixedColumns = kP;
    c->nColsZ = kQ;
    c->levelizer.responseCount = 1;
    c->randomModel = &random;
    c->mmeyPackedSize = (int64_t)kM * (kM + 1) / 2;
    out->assign((size_t)c->mmeyPackedSize, 0.0);
    std::vector<double> v(kM), bufferRows(256 * (size_t)kM), block((size_t)kM * kM);
    NrvCrossBuffer buffer{bufferRows.data(), block.data(), 256, 0, kM, 0, nullptr};
    c->crossprod = out->data();
    c->valueRow = v.data();
    const auto t0 = std::chrono::steady_clock::now();
    for (int64_t r = 0; r < n; r++)
      nrvAccumulateBuffered(c.get(), buffered ? &buffer : nullptr, rows.data() + r * kM, w[(size_t)r], nullptr,
                            nullptr, 0);
    nrvCrossBufferFlush(c.get(), buffered ? &buffer : nullptr);
    return Seconds(t0);
  };
  std::vector<double> single, buffered;
  const double tRow = run(false, &single), tBuf = run(true, &buffered);
  // The bound: the rows scaled by sqrt(w) once, then one dsyrk of them all.
  std::vector<double> scaled(rows.size()), C((size_t)kM * kM);
  for (int64_t r = 0; r < n; r++)
    for (int32_t j = 0; j < kM; j++) scaled[(size_t)(r * kM + j)] = rows[(size_t)(r * kM + j)] * std::sqrt(w[(size_t)r]);
  const auto t0 = std::chrono::steady_clock::now();
  cblas_dsyrk(CblasRowMajor, CblasLower, CblasTrans, kM, (int)n, 1.0, scaled.data(), kM, 0.0, C.data(), kM);
  const double tSyrk = Seconds(t0);
  double diff = 0;
  for (size_t k = 0; k < single.size(); k++)
    diff = std::max(diff, std::fabs(single[k] - buffered[k]) / std::max(1.0, std::fabs(single[k])));
  std::printf("rows %lld, order %d (p %d, q %d)\n", (long long)n, kM, kP, kQ);
  std::printf("rank-one per row : %8.3f s  %12.0f rows/s\n", tRow, n / tRow);
  std::printf("buffered (256)   : %8.3f s  %12.0f rows/s\n", tBuf, n / tBuf);
  std::printf("one dsyrk        : %8.3f s  %12.0f rows/s\n", tSyrk, n / tSyrk);
  std::printf("largest relative difference of the sums: %.3g\n", diff);
  return 0;
}

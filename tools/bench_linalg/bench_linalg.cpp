// Crossproduct accumulation rate: X'X of a rows x cols matrix through the
// threaded buffer pipeline at several thread counts, against one dsyrk.
// Usage: bench_linalg [rows] [cols] [rows per buffer]
#include <cblas.h>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <random>
#include <thread>
#include <vector>

#include "core/session.h"
#include "qor/linalg/crossproduct_threads.h"
#include "qor/linalg/vector_kernels.h"

namespace {

// Shared by all buffers of one run. Only Fill advances next, and without a lock, so Fill calls
// must not overlap.
struct Source {
  const double* X;
  int64_t rows, cols, next = 0, block;
};

// rows points into X and is not owned. Each buffer has its own packed triangle, so workers can add
// to it without locking.
struct Buffer {
  const double* rows = nullptr;
  int64_t count = 0;
  std::vector<double> partial;
};

// The callbacks receive nothing but their buffer, so the source and the total reach them through
// these globals; main sets them before each zcthread call.
Source* gSource;
std::mutex gMerge;
std::vector<double>* gTotal;

// The main thread only hands out row ranges; workers do the arithmetic.
void Fill(void* b, int32_t* status) {
  Buffer* buf = static_cast<Buffer*>(b);
  Source* s = gSource;
  // The last range may be short: 4,500 rows in blocks of 2,000 give 2,000, 2,000 and 500. Status
  // -1 comes together with that last range, which still has to be processed.
  int64_t n = s->rows - s->next < s->block ? s->rows - s->next : s->block;
  buf->rows = s->X + s->next * s->cols;
  buf->count = n;
  s->next += n;
  *status = s->next < s->rows ? 0 : -1;
}

int32_t Process(void* b) {
  Buffer* buf = static_cast<Buffer*>(b);
  const int32_t cols = (int32_t)gSource->cols;
  // partial is not cleared between fills, so it gathers every range this buffer is given.
  for (int64_t i = 0; i < buf->count; i++) zscp(buf->rows + i * cols, cols, buf->partial.data(), 1.0);
  return 0;
}

void Finish(void* b) {
  Buffer* buf = static_cast<Buffer*>(b);
  // All buffers add into the one total, hence the lock. A buffer must be finished just once, after
  // its last range, or its rows would count twice.
  std::lock_guard<std::mutex> g(gMerge);
  for (size_t i = 0; i < buf->partial.size(); i++) (*gTotal)[i] += buf->partial[i];
}

double Seconds(std::chrono::steady_clock::time_point t0) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

}  // namespace

int main(int argc, char** argv) {
  const int64_t rows = argc > 1 ? std::atoll(argv[1]) : 1000000;
  const int64_t cols = argc > 2 ? std::atoll(argv[2]) : 50;
  const int64_t block = argc > 3 ? std::atoll(argv[3]) : 2000;
  const int64_t packed = cols * (cols + 1) / 2;
  std::printf("crossproducts of %lld x %lld, %lld rows per buffer, %u hardware threads, %s kernels\n",
              (long long)rows, (long long)cols, (long long)block, std::thread::hardware_concurrency(),
              zvWideInUse() ? "processor-specific" : "generic");

  std::vector<double> X((size_t)(rows * cols));
  std::mt19937_64 g(1);
  std::normal_distribution<double> nd;
  for (double& x : X) x = nd(g);

  // Reference: one dsyrk (lower triangle of X'X, row-major), at OpenBLAS's own
  // thread count and single-threaded.
  std::vector<double> C((size_t)(cols * cols));
  const int blasThreads = openblas_get_num_threads();
  // Pass 0 uses OpenBLAS's own thread count, pass 1 a single thread. Entry 0 is the base of the
  // "vs dsyrk" column, where values above 1 mean faster than that run.
  double syrkTime[2];
  for (int pass = 0; pass < 2; pass++) {
    openblas_set_num_threads(pass == 0 ? blasThreads : 1);
    auto t0 = std::chrono::steady_clock::now();
    // The factor 0.0 makes each pass overwrite C instead of adding to it. Only the lower triangle
    // is written, which is all the check below reads.
    cblas_dsyrk(CblasRowMajor, CblasLower, CblasTrans, (int)cols, (int)rows, 1.0, X.data(), (int)cols, 0.0,
                C.data(), (int)cols);
    syrkTime[pass] = Seconds(t0);
  }
  openblas_set_num_threads(blasThreads);
  // A nominal count used for every method: symmetry needs only about half of these multiply-adds.
  // The product is formed in double so that large sizes cannot overflow.
  const double work = (double)rows * (double)cols * (double)cols;
  std::printf("%-28s %10s %14s %10s\n", "method", "seconds", "rows*cols^2/s", "vs dsyrk");
  std::printf("%-28s %10.3f %14.3e %10.2f\n", ("dsyrk, " + std::to_string(blasThreads) + " BLAS threads").c_str(),
              syrkTime[0], work / syrkTime[0], 1.0);
  std::printf("%-28s %10.3f %14.3e %10.2f\n", "dsyrk, 1 BLAS thread", syrkTime[1], work / syrkTime[1],
              syrkTime[0] / syrkTime[1]);

  qor::host::SessionOptions options;
  options.echoLog = false;
  qor::host::Session session(options);
  int failures = 0;
  for (int threads : {1, 2, 4, 8}) {
    Source source{X.data(), rows, cols, 0, block};
    // Sized once, because ptrs keeps the addresses of the elements.
    std::vector<Buffer> buffers((size_t)threads);
    std::vector<void*> ptrs;
    for (Buffer& b : buffers) {
      b.partial.assign((size_t)packed, 0.0);
      ptrs.push_back(&b);
    }
    std::vector<double> total((size_t)packed, 0.0);
    gSource = &source;
    gTotal = &total;
    ZcthreadJob job{threads, ptrs.data(), Fill, Process, Finish, nullptr, 0};
    // Starts as a failure, so a step that ends before zcthread returns is counted as one.
    int32_t result = -1;
    double seconds = 0;
    session.runStep("BENCH", [&] {
      auto t0 = std::chrono::steady_clock::now();
      result = zcthread(&job);
      seconds = Seconds(t0);
    });
    double maxRel = 0;
    for (int64_t i = 0; i < cols; i++)
      for (int64_t j = 0; j <= i; j++) {
        // The reference is a full square and the total a packed triangle: with 50 columns, entry
        // (3, 1) is C[151] and total[7].
        double ref = C[(size_t)(i * cols + j)], got = total[(size_t)(i * (i + 1) / 2 + j)];
        // The floor of 1.0 turns the check into an absolute one for small entries, such as
        // off-diagonal sums near zero.
        maxRel = std::fmax(maxRel, std::fabs(got - ref) / std::fmax(1.0, std::fabs(ref)));
      }
    // The rows are summed in a different order than in dsyrk, so rounding differs and exact
    // equality cannot be asked for.
    if (result != 0 || maxRel > 1e-10) failures++;
    std::printf("%-28s %10.3f %14.3e %10.2f   (result %d, max rel. diff %.1e)\n",
                ("zcthread, " + std::to_string(threads) + " buffers").c_str(), seconds, work / seconds,
                syrkTime[0] / seconds, result, maxRel);
  }
  return failures ? 1 : 0;
}

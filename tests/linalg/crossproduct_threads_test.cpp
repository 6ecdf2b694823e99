// The threaded crossproduct pipeline: partial sums of generated rows equal the
// serial accumulation exactly, and each failure maps to its result.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <random>
#include <thread>
#include <vector>

#include "qor/linalg/crossproduct_threads.h"
#include "qor/linalg/vector_kernels.h"
#include "qor_test.h"

namespace {

constexpr int kCols = 12;
constexpr int kRowsPerBuffer = 997;

// Rows of small integers: every sum is exact, so any order gives the same bits.
struct Source {
  std::mt19937_64 g{12345};
  int64_t left = 0;
  void Row(double* x) {
    std::uniform_int_distribution<int> u(-9, 9);
    for (int j = 0; j < kCols; j++) x[j] = u(g);
  }
};

struct Buffer {
  int rows = 0;
  std::vector<double> data = std::vector<double>(kRowsPerBuffer * kCols);
  std::vector<double> partial = std::vector<double>(kCols * (kCols + 1) / 2, 0.0);
  int processed = 0;
  int finished = 0;
  int failOn = -1;  // process call (1-based) that fails
  int delayMs = 0;  // each process call sleeps this long first
};

struct PipelineRun {
  Source source;
  std::mutex merge;
  std::vector<double> total = std::vector<double>(kCols * (kCols + 1) / 2, 0.0);
  int fillCalls = 0;
  int failFillOn = -1;
  int fillStatusOnFail = 7;
};
PipelineRun* gRun = nullptr;

void Fill(void* b, int32_t* status) {
  Buffer* buf = static_cast<Buffer*>(b);
  PipelineRun* r = gRun;
  r->fillCalls++;
  if (r->fillCalls == r->failFillOn) {
    *status = r->fillStatusOnFail;
    return;
  }
  buf->rows = 0;
  while (buf->rows < kRowsPerBuffer && r->source.left > 0) {
    r->source.Row(&buf->data[buf->rows * kCols]);
    buf->rows++;
    r->source.left--;
  }
  *status = r->source.left > 0 ? 0 : -1;
}

int32_t Process(void* b) {
  Buffer* buf = static_cast<Buffer*>(b);
  buf->processed++;
  if (buf->delayMs) std::this_thread::sleep_for(std::chrono::milliseconds(buf->delayMs));
  if (buf->processed == buf->failOn) return 1;
  for (int i = 0; i < buf->rows; i++) zscp(&buf->data[i * kCols], kCols, buf->partial.data(), 1.0);
  return 0;
}

void Finish(void* b) {
  Buffer* buf = static_cast<Buffer*>(b);
  buf->finished++;
  std::lock_guard<std::mutex> g(gRun->merge);
  for (size_t i = 0; i < buf->partial.size(); i++) gRun->total[i] += buf->partial[i];
}

int32_t RunPipeline(PipelineRun& run, std::vector<Buffer>& buffers, int64_t rows) {
  gRun = &run;
  run.source.left = rows;
  std::vector<void*> ptrs;
  for (auto& b : buffers) ptrs.push_back(&b);
  ZcthreadJob job{(int32_t)buffers.size(), ptrs.data(), Fill, Process, Finish, &run, 0};
  int32_t result = -1;
  EXPECT_EQ(qortest::runInStep([&] { result = zcthread(&job); }), 0);
  if (result == 0) {
    EXPECT_EQ(job.endPointer, nullptr);
  }
  return result;
}

}  // namespace

TEST(CrossproductThreads, FourBuffersEqualSerialAccumulation) {
  const int64_t rows = 200000;
  PipelineRun run;
  std::vector<Buffer> buffers(4);
  ASSERT_EQ(RunPipeline(run, buffers, rows), 0);
  Source serial;
  std::vector<double> expect(kCols * (kCols + 1) / 2, 0.0), x(kCols);
  for (int64_t i = 0; i < rows; i++) {
    serial.Row(x.data());
    zscp(x.data(), kCols, expect.data(), 1.0);
  }
  EXPECT_EQ(run.total, expect);
  int processed = 0;
  for (auto& b : buffers) {
    EXPECT_EQ(b.finished, 1);
    processed += b.processed;
  }
  EXPECT_EQ(processed, (int)((rows + kRowsPerBuffer - 1) / kRowsPerBuffer));
}

TEST(CrossproductThreads, EndAtOnceProcessesOneBuffer) {
  PipelineRun run;
  std::vector<Buffer> buffers(3);
  ASSERT_EQ(RunPipeline(run, buffers, 0), 0);
  EXPECT_EQ(buffers[0].processed, 1);
  EXPECT_EQ(buffers[1].processed, 0);
  EXPECT_EQ(buffers[2].processed, 0);
  for (auto& b : buffers) EXPECT_EQ(b.finished, 1);
}

TEST(CrossproductThreads, RefusedJobs) {
  int32_t result = -1;
  ZcthreadJob none{0, nullptr, Fill, Process, Finish, nullptr, 0};
  qortest::runInStep([&] { result = zcthread(&none); });
  EXPECT_EQ(result, 1);
  Buffer b;
  void* ptrs[2] = {&b, nullptr};
  ZcthreadJob withNull{2, ptrs, Fill, Process, Finish, nullptr, 0};
  qortest::runInStep([&] { result = zcthread(&withNull); });
  EXPECT_EQ(result, 1);
  EXPECT_EQ(b.processed, 0);
}

TEST(CrossproductThreads, FailuresMapToResults) {
  {
    // The third buffer handed to a worker fails: 43; the failing worker does
    // not finish, the others do.
    PipelineRun run;
    std::vector<Buffer> buffers(1);
    buffers[0].failOn = 3;
    EXPECT_EQ(RunPipeline(run, buffers, 50 * kRowsPerBuffer), 43);
    EXPECT_EQ(buffers[0].finished, 0);
  }
  {
    PipelineRun run;
    std::vector<Buffer> buffers(3);
    buffers[1].failOn = 1;
    // The main thread fills the first free buffer: while the first one is
    // slow to come back, the second is used.
    buffers[0].delayMs = 2;
    EXPECT_EQ(RunPipeline(run, buffers, 50 * kRowsPerBuffer), 43);
    EXPECT_EQ(buffers[1].finished, 0);
    EXPECT_EQ(buffers[0].finished, 1);
    EXPECT_EQ(buffers[2].finished, 1);
  }
  {
    // A fill status other than 0 and -1: 55 after every worker was shut down.
    PipelineRun run;
    run.failFillOn = 5;
    std::vector<Buffer> buffers(3);
    EXPECT_EQ(RunPipeline(run, buffers, 50 * kRowsPerBuffer), 55);
    for (auto& b : buffers) EXPECT_EQ(b.finished, 1);
  }
}

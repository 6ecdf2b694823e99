/*
 * Backs the posterior tests with a heap pool, a context and work record wired to the fixture's own
 * arrays, and CSV inputs named by process id. Pool blocks live until the fixture is destroyed.
 */
#include "post_fixture.h"

#include <unistd.h>

#include <fstream>

#include "data/dataset_refs.h"
#include "qor/gcb.h"
#include "qor_test.h"

namespace posttest {

void* HeapPool::allocate(HKPool* p, int64_t size, uint32_t flags) {
  void* b = (flags & HK_ALLOC_ZERO) ? std::calloc(1, (size_t)size) : std::malloc((size_t)size);
  // The cast works because pool is the first member of HeapPool; keep it there.
  reinterpret_cast<HeapPool*>(p)->blocks.push_back(b);
  return b;
}

HeapPool::~HeapPool() {
  for (void* b : blocks) std::free(b);
}

// Arrays get n + 1 slots, leaving one for a residual variance beyond the n counted parameters,
// even when n is 0.
PostFixture::PostFixture(int32_t n) : theta(n + 1, 1.0), lower(n + 1, -1.7976931348623157e308),
                                      upper(n + 1, 1.7976931348623157e308), held(n + 1, 0) {
  qortest::session();  // the host services (the sweep among them) need the session
  ctx->workPool = &heap.pool;
  ctx->nCovParms = n;
  ctx->residualMethod = 0;
  // The context keeps raw pointers into these vectors, so a test may overwrite elements but must
  // not cause a reallocation.
  ctx->theta = theta.data();
  ctx->optLower = lower.data();
  ctx->optUpper = upper.data();
  ctx->parmHeld = held.data();
  ctx->singularTol = 1e-12;
  ctx->singcholTol = 1e-12;
  ctx->residVarMin = 1e-10;
  work.ctx = ctx.get();
  work.optCount = n;
  // The cast makes this floating-point division: n = 0 gives infinity, not an integer trap.
  work.clampBound = 5.643803094122264e+102 / ((double)n * n);
  work.convTol = 1e-6;
  work.posterior = Posterior;
}

void PostFixture::scratch(int32_t maxBlock) { nrvPostScratch(&work, work.optCount, maxBlock); }

std::string writeCsv(const std::string& name, const std::string& text) {
  std::string path = ::testing::TempDir() + "/post" + std::to_string(getpid()) + "_" + name + "_" + std::to_string(getpid()) + ".csv";
  std::ofstream(path) << text;
  return path;
}

QorDataSet* openCsv(const std::string& path) {
  qor::host::DataSetError e;
  QorDataSet* ds = qor::host::openInputDataSet("'" + path + "'", "", &e);
  // A failed open is recorded without stopping, so the caller still receives the null.
  EXPECT_NE(ds, nullptr) << e.text;
  return ds;
}

int64_t inStep(const std::function<void(QorDataSet* byRef)>& body) {
  std::string input = writeCsv("input", "y\n1\n2\n3\n");
  qortest::clearLog();
  int64_t rc = qortest::runInStep([&] { body(openCsv(input)); });
  qor::host::dataStepEnd(rc != 0);
  return rc;
}

}  // namespace posttest

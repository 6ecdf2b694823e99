// Shared set-up of the posterior-sampling tests: a context with a heap work
// pool, a work record with its evaluation areas, and CSV data sets.
#pragma once
#include <cstdlib>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "posterior/nrv_post_work.h"
#include "qor/hk_handle.h"
#include "state/nrv_context.h"

struct QorDataSet;

namespace posttest {

// A work pool of plain heap blocks, freed with the fixture.
struct HeapPool {
  HKPool pool;
  std::vector<void*> blocks;
  static void* allocate(HKPool* p, int64_t size, uint32_t flags);
  static void release(HKPool*, void*) {}
  static void destroy(HKPool*) {}
  HKPoolOps ops{destroy, allocate, release};
  HeapPool() { pool.ops = &ops; }
  ~HeapPool();
};

struct PostFixture {
  HeapPool heap;
  std::unique_ptr<NrvContext> ctx{new NrvContext()};
  NrvPostWork work{};
  std::vector<double> theta, lower, upper;
  std::vector<uint8_t> held;
  // n sampled parameters (residualMethod 0), tolerances as the fit sets them.
  explicit PostFixture(int32_t n);
  // The evaluation areas, for blocks up to maxBlock.
  void scratch(int32_t maxBlock);
};

std::string writeCsv(const std::string& name, const std::string& text);
QorDataSet* openCsv(const std::string& path);

// Runs body in a step (the input data set of one row as the BY reference);
// returns the step's return code.
int64_t inStep(const std::function<void(QorDataSet* byRef)>& body);

}  // namespace posttest

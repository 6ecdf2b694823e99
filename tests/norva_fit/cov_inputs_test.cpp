// The input data sets of the iteration start: LDATA= in its dense and
// element layouts, the Estimate data sets of POM and BDATA=, and their
// messages.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "data/dataset_refs.h"
#include "estimation/nrv_cov_inputs.h"
#include "qor/gcb.h"
#include "qor/hk_handle.h"
#include "qor/services.h"
#include "qor_test.h"
#include "state/nrv_context.h"

namespace {

// A work pool of plain heap blocks, freed with the test.
struct HeapPool {
  HKPool pool;
  std::vector<void*> blocks;
  static void* allocate(HKPool* p, int64_t size, uint32_t flags) {
    void* b = (flags & HK_ALLOC_ZERO) ? std::calloc(1, (size_t)size) : std::malloc((size_t)size);
    reinterpret_cast<HeapPool*>(p)->blocks.push_back(b);
    return b;
  }
  static void release(HKPool*, void*) {}
  static void destroy(HKPool*) {}
  HKPoolOps ops{destroy, allocate, release};
  HeapPool() { pool.ops = &ops; }
  ~HeapPool() {
    for (void* b : blocks) std::free(b);
  }
};

std::string writeFile(const std::string& name, const std::string& text) {
  std::string path = ::testing::TempDir() + "/" + name + "_" + std::to_string(getpid()) + ".csv";
  std::ofstream(path) << text;
  return path;
}

QorDataSet* open(const std::string& path) {
  qor::host::DataSetError e;
  QorDataSet* ds = qor::host::openInputDataSet("'" + path + "'", "", &e);
  EXPECT_NE(ds, nullptr) << e.text;
  return ds;
}

struct ReadResult {
  int64_t rc = -1;
  std::vector<double> values;
  int32_t error = -1;
  int32_t stepRc = 0;
};

// Runs one reader in a step over an input data set of three rows.
ReadResult readerInStep(const std::string& csv, bool lin, int32_t m, int32_t q, int32_t n = 0) {
  std::string input = writeFile("inputs_input", "y\n1\n2\n3\n");
  std::string aux = writeFile(lin ? "inputs_ldata" : "inputs_estimate", csv);
  HeapPool work;
  std::unique_ptr<NrvContext> ctx(new NrvContext());
  ctx->workPool = &work.pool;
  LevelizeSource source{};
  ReadResult r;
  qortest::clearLog();
  r.rc = qortest::runInStep([&] {
    ctx->stepPool = qorGcb()->sessionPool;
    source.dataSet = open(input);
    ctx->levelizer.source = &source;
    QorDataSet* ds = open(aux);
    if (lin) {
      double* mats = ReadLIN(ctx.get(), ds, m, q, &r.error);
      r.values.assign(mats, mats + (size_t)q * m * (m + 1) / 2);
    } else {
      r.values.assign(n, -1.0);
      ReadPB(ctx.get(), ds, "POM", n, r.values.data());
    }
  });
  qor::host::dataStepEnd(r.rc != 0);
  r.stepRc = ctx->stepReturnCode;
  return r;
}

}  // namespace

// LDATA=: the dense form uses columns 1..Row (a missing value right of the
// diagonal does not count); "Col" present selects the element form even
// beside Col1..Colm; observations out of range are skipped.
TEST(CovInputsTest, LdataLayouts) {
  struct Case {
    const char* name;
    std::string csv;
    std::vector<double> want;
  };
  const Case cases[] = {
      {"dense", "Parm,Row,Col1,Col2\n1,1,4,\n1,2,1,5\n2,2,7,8\n2,1,3,99\n", {4, 1, 5, 3, 7, 8}},
      {"element form beside numbered columns", "Parm,Row,Col,Value,Col1,Col2\n1,1,2,6,9,9\n2,2,2,3,9,9\n1,2,2,5,9,9\n",
       {0, 6, 5, 0, 0, 3}},
      {"out-of-range observations skipped", "Parm,Row,Col1,Col2\n0,1,9,9\n3,1,9,9\n1,3,9,9\n1,1,2,\n", {2, 0, 0, 0, 0, 0}},
  };
  for (const Case& c : cases) {
    ReadResult r = readerInStep(c.csv, true, 2, 2);
    EXPECT_EQ(r.rc, 0) << c.name;
    EXPECT_EQ(r.error, 0) << c.name;
    EXPECT_EQ(r.values, c.want) << c.name;
  }
}

// A missing value inside LDATA= refuses the data set without ending the step:
// message 337/155, the error flag, return code 108. A missing Row variable
// ends the step with 337/143.
TEST(CovInputsTest, LdataErrors) {
  ReadResult r = readerInStep("Parm,Row,Col1,Col2\n1,1,4,\n1,2,,5\n", true, 2, 1);
  // The body returns where the procedure would end with 108: the ERROR fails the step.
  EXPECT_EQ(r.rc, 1012);
  EXPECT_EQ(r.error, 1);
  EXPECT_EQ(r.stepRc, 108);
  const qor::host::LogEntry* e = qortest::findMessage(337, 155);
  ASSERT_NE(e, nullptr);
  EXPECT_EQ(e->args, (std::vector<std::string>{"LDATA="}));

  r = readerInStep("Parm,Col1,Col2\n1,4,\n", true, 2, 1);
  EXPECT_EQ(r.rc, 1012);
  e = qortest::findMessage(337, 143);
  ASSERT_NE(e, nullptr);
  EXPECT_EQ(e->args, (std::vector<std::string>{"2"}));

  // q m(m+1)/2 beyond 2^53 elements is refused before any allocation.
  r = readerInStep("Parm,Row,Col,Value\n1,1,1,1\n", true, 100000, 2000000);
  EXPECT_EQ(r.rc, 1012);
  EXPECT_NE(qortest::findMessage(337, 349), nullptr);
}

// Estimate data sets: the first n values; one too few logs 337/153, two too
// few 337/154 with the count; a missing Estimate variable 337/151.
TEST(CovInputsTest, EstimateDataSets) {
  ReadResult r = readerInStep("Estimate\n1.5\n2.5\n3.5\n4.5\n", false, 0, 0, 3);
  EXPECT_EQ(r.rc, 0);
  EXPECT_EQ(r.values, (std::vector<double>{1.5, 2.5, 3.5}));
  struct Case {
    std::string csv;
    int32_t number;
    std::vector<std::string> args;
  };
  const Case cases[] = {{"Estimate\n1\n2\n", 153, {"POM"}},
                        {"Estimate\n1\n", 154, {"POM", "2"}},
                        {"Est\n1\n2\n3\n", 151, {"POM"}},
                        {"Estimate\n1\n.\n3\n", 155, {"POM"}}};
  for (const Case& c : cases) {
    r = readerInStep(c.csv, false, 0, 0, 3);
    EXPECT_EQ(r.rc, 1012) << c.number;
    const qor::host::LogEntry* e = qortest::findMessage(337, c.number);
    ASSERT_NE(e, nullptr) << c.number;
    EXPECT_EQ(e->args, c.args);
  }
}

// Benchmark, not run by CI (run with --gtest_also_run_disabled_tests): the
// levelization pass over 10^6 generated rows with CLASS variables of 10, 100
// and 1000 levels (B character) and the effects A, B, C, A*B, serially and in
// worker threads at CPUCOUNT 1, 2 and 4.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <unistd.h>
#include <random>

#include "core/session_impl.h"
#include "data/dataset_refs.h"
#include "levelize_fixture.h"
#include "qor_test.h"

namespace {

using levtest::Levelization;

// The CSV is written once and scanned in four runs of the loop below. Opening the data set,
// building the model and fixing its descriptors all happen before the clock starts, so seconds
// covers the zlevrgi call alone.
TEST(LevelizeBenchmark, DISABLED_MillionRows) {
  // The process id in the name keeps two runs at the same time from writing to one file.
  const std::string path = ::testing::TempDir() + "/levelize_benchmark_" + std::to_string(getpid()) + ".csv";
  {
    FILE* f = std::fopen(path.c_str(), "w");
    std::fprintf(f, "A,B,C,y\n");
    // A fixed seed repeats the same draws, so timings from separate runs are comparable.
    std::mt19937 rng(5);
    // A level of C is expected about 1000 times in the million rows, so all 1000 levels turn up
    // and the exact counts checked below hold.
    for (int r = 0; r < 1000000; r++)
      std::fprintf(f, "%d,L%02d,%d,%d\n", (int)(rng() % 10), (int)(rng() % 100), (int)(rng() % 1000), r % 7);
    std::fclose(f);
  }
  // Both 0 and 1 set CPUCOUNT to 1, but only 0 leaves useThreads off; comparing those two shows
  // what threading itself costs.
  for (int cpus : {0, 1, 2, 4}) {
    qortest::session().impl()->systemOptions["CPUCOUNT"] = std::to_string(cpus > 0 ? cpus : 1);
    double seconds = 0;
    int32_t levels[3] = {};
    qortest::runInStep([&] {
      // A table with names and types but no rows: Build needs it only to resolve names and make
      // descriptors.
      levtest::Table shape;
      shape.columns.resize(4);
      const char* names[] = {"A", "B", "C", "y"};
      for (int i = 0; i < 4; i++) shape.columns[i].name = names[i];
      shape.columns[1].character = true;
      Levelization L;
      qor::host::DataSetError e;
      L.source.dataSet = qor::host::openInputDataSet("'" + path + "'", "", &e);
      ASSERT_NE(L.source.dataSet, nullptr) << e.text;
      ASSERT_EQ(xbynext(L.source.dataSet), 1);
      L.Build(shape, {"A", "B", "C"}, {}, {"y"}, {{"A"}, {"B"}, {"C"}, {"A", "B"}});
      QorVarDesc desc[4];
      for (int i = 0; i < 4; i++) {
        int32_t number = 0;
        ASSERT_EQ(xvfind(L.source.dataSet, names[i], 1, &number, 0), 0);
        ASSERT_EQ(xvname(L.source.dataSet, number, &desc[i]), 0);
      }
      // Build took its descriptors and B's width (the default 8) from shape. Both are replaced by
      // what the open data set reports, so the width matches the real column.
      for (int j = 0; j < 3; j++) {
        L.classVars[j].hostVar = &desc[j];
        L.classVars[j].formatWidth = desc[j].type == QOR_VAR_CHARACTER ? (int32_t)desc[j].length : 12;
      }
      L.responses[0].hostVar = &desc[3];
      // These callbacks would read shape, where IterNext ends at once because row 0 is not below a
      // row count of 0.
      L.h.iterInit = nullptr;
      L.h.iterNext = nullptr;
      L.h.fetchValues = nullptr;
      L.h.useThreads = cpus > 0 ? 1 : 0;
      L.source.pool = xmpoolc(0, 1024, 0);
      const auto start = std::chrono::steady_clock::now();
      ASSERT_EQ(zlevrgi(&L.h), 0);
      seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
      for (int j = 0; j < 3; j++) levels[j] = L.classVars[j].levelCount;
      // Effect 0 is the intercept, so A*B is effect 4, with 10 * 100 = 1000 level combinations.
      EXPECT_EQ(L.effects[4].levelCount, 1000);
      zlevtrm(&L.h, -17);
    });
    qor::host::dataStepEnd(false);
    // A failed ASSERT above leaves only the lambda; if that happens before the counts are copied,
    // levels still holds zeros and these checks fail too.
    EXPECT_EQ(levels[0], 10);
    EXPECT_EQ(levels[1], 100);
    EXPECT_EQ(levels[2], 1000);
    std::printf("levelization pass, %s: %.3f s\n",
                cpus == 0 ? "serial" : ("threaded, CPUCOUNT " + std::to_string(cpus)).c_str(), seconds);
  }
  std::remove(path.c_str());
}

}  // namespace

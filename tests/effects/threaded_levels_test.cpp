// Levels and effect levels in worker threads: the same levels, orders and
// effect levels as on the calling thread at every CPU count, and a failing
// worker (no node block, a floating-point fault) that makes the pass finish
// serially with the same results and the messages of the failure.
#include <gtest/gtest.h>

#include <cstdio>
#include <unistd.h>
#include <random>

#include "core/session_impl.h"
#include "data/dataset_refs.h"
#include "levelize_fixture.h"
#include "effects/levelize_internal.h"
#include "qor/effects/levelize_threads.h"
#include "qor_test.h"

namespace {

using levtest::Levelization;
using levtest::Table;

// 3000 rows: a numeric CLASS variable n (some missing, two levels in one row each), character ones a and b,
// a frequency and a continuous variable.
std::string WriteData() {
  const std::string path = ::testing::TempDir() + "/threaded_levels_" + std::to_string(getpid()) + ".csv";
  FILE* f = std::fopen(path.c_str(), "w");
  std::fprintf(f, "n,a,b,fr,x\n");
  std::mt19937 rng(11);
  const char* as[] = {"aa", "b", "cc", "d", "ee"};
  for (int r = 0; r < 3000; r++) {
    const int n = (int)(rng() % 40) - 7;
    const int a = (int)(rng() % 5);
    const int b = (int)(rng() % (a + 2));
    const double fr[] = {1, 2, 0.5, 2.7, 1};
    const double fv = fr[rng() % 5];
    // The first and the last row hold levels of n of their own: only the
    // first and the last range of rows meet them.
    if (r == 0 || r == 2999) std::fprintf(f, "%d,%s,q%d,%g,%d\n", r == 0 ? -70 : 99, as[a], b, fv, r % 17);
    else if (rng() % 97 == 0) std::fprintf(f, ".,%s,q%d,%g,%d\n", as[a], b, fv, r % 17);
    else std::fprintf(f, "%d,%s,q%d,%g,%d\n", n, as[a], b, fv, r % 17);
  }
  std::fclose(f);
  return path;
}

struct Result {
  std::vector<std::vector<std::string>> levels;
  std::vector<std::vector<int32_t>> effectLevels;
  int32_t status = 0;
  int32_t useThreads = -1;
};

// The levelization of the data set at path: CLASS n, a and b (n formatted
// to numericWidth bytes), continuous x, frequency fr, the effects n, a, a*b
// and n(a); the variables' records in desc.
void OpenData(Levelization& L, const std::string& path, QorVarDesc* desc, int32_t numericWidth, char order) {
  qor::host::DataSetError e;
  L.source.dataSet = qor::host::openInputDataSet("'" + path + "'", "", &e);
  ASSERT_NE(L.source.dataSet, nullptr) << e.text;
  ASSERT_EQ(xbynext(L.source.dataSet), 1);
  // The fixture builds the effects; the variables come from the data set.
  Table shape;
  shape.columns.resize(5);
  const char* names[] = {"n", "a", "b", "fr", "x"};
  for (int i = 0; i < 5; i++) shape.columns[i].name = names[i];
  shape.columns[1].character = shape.columns[2].character = true;
  L.Build(shape, {"n", "a", "b"}, {"x"}, {}, {{"n"}, {"a"}, {"a", "b"}, {"n", "(", "a"}});
  for (int i = 0; i < 5; i++) {
    int32_t number = 0;
    ASSERT_EQ(xvfind(L.source.dataSet, names[i], 1 + (i == 3), &number, 0), 0);
    ASSERT_EQ(xvname(L.source.dataSet, number, &desc[i]), 0);
  }
  for (int j = 0; j < 3; j++) {
    L.classVars[j].hostVar = &desc[j];
    L.classVars[j].formatWidth = desc[j].type == QOR_VAR_CHARACTER ? (int32_t)desc[j].length : numericWidth;
    L.classVars[j].orderCode = order;
  }
  L.contVars[0].hostVar = &desc[4];
  L.freqVar.hostVar = &desc[3];
  L.h.freqVar = &L.freqVar;
  L.h.iterInit = nullptr;
  L.h.iterNext = nullptr;
  L.h.fetchValues = nullptr;
}

Result Levelize(const std::string& path, int32_t cpus, char order, int32_t faultWhere, int32_t nodeFailure,
                int32_t faultKind, bool forceRawTrees = false) {
  qortest::session().impl()->systemOptions["CPUCOUNT"] = std::to_string(cpus);
  Result out;
  Table dummy;
  qortest::runInStep([&] {
    Levelization L;
    QorVarDesc desc[5];
    ASSERT_NO_FATAL_FAILURE(OpenData(L, path, desc, 12, order));
    LevelizeThreads threads{};
    if (cpus > 0) {
      threads.forceRawTrees = forceRawTrees ? 1 : 0;
      threads.injectedNodeFailure[faultWhere] = nodeFailure;
      threads.injectedFaultKind[faultWhere] = faultKind > 0 ? faultKind + 1 : 0;
      L.h.threads = &threads;
      L.h.useThreads = 1;
    }
    L.source.pool = xmpoolc(0, 1024, 0);
    ASSERT_EQ(zlevrgi(&L.h), 0);
    out.useThreads = L.h.useThreads;
    for (int j = 0; j < 3; j++) out.levels.push_back(L.Levels(j));
    for (const auto& eff : L.effects) {
      std::vector<int32_t> rows(eff.levelTable, eff.levelTable + (size_t)eff.levelCount * eff.classCount);
      rows.push_back(eff.levelCount);
      out.effectLevels.push_back(rows);
    }
    zlevtrm(&L.h, -17);
    out.status = L.model.status;
  });
  qor::host::dataStepEnd(false);
  return out;
}

TEST(ThreadedLevels, EveryCpuCountGivesTheSerialLevels) {
  const std::string path = WriteData();
  for (char order : std::string("MFDX")) {
    Result serial = Levelize(path, 0, order, 0, 0, 0);
    ASSERT_EQ(serial.levels.size(), 3u);
    EXPECT_GT(serial.levels[0].size(), 30u);
    for (int cpus : {1, 2, 4}) {
      Result threaded = Levelize(path, cpus, order, 0, 0, 0);
      EXPECT_EQ(threaded.useThreads, 1) << cpus;
      EXPECT_EQ(threaded.levels, serial.levels) << "order " << order << " cpus " << cpus;
      EXPECT_EQ(threaded.effectLevels, serial.effectLevels) << "order " << order << " cpus " << cpus;
      EXPECT_EQ(threaded.status, 0);
    }
  }
  // Raw trees kept on request: the effect levels still get workers of their own.
  Result serial = Levelize(path, 0, 'D', 0, 0, 0);
  Result forced = Levelize(path, 2, 'D', 0, 0, 0, true);
  EXPECT_EQ(forced.levels, serial.levels);
  EXPECT_EQ(forced.effectLevels, serial.effectLevels);
}

TEST(ThreadedLevels, FailingWorkersFinishSeriallyWithTheSameLevels) {
  const std::string path = WriteData();
  Result serial = Levelize(path, 0, 'D', 0, 0, 0);
  const struct {
    int32_t where;        // 0 level collection, 1 effect levels
    int32_t nodeFailure;  // the node block that cannot be had
    int32_t faultKind;    // the fault kind k, reported as 42 + k (11 as 52)
    int32_t message;
  } cases[] = {{0, 3, 0, 56}, {0, 0, 3, 45}, {0, 0, 11, 52}, {0, 0, 10, 55}, {1, 2, 0, 56}, {1, 0, 1, 43}};
  for (const auto& c : cases) {
    qortest::clearLog();
    Result r = Levelize(path, 2, 'D', c.where, c.nodeFailure, c.faultKind);
    EXPECT_EQ(r.levels, serial.levels) << c.message;
    EXPECT_EQ(r.effectLevels, serial.effectLevels) << c.message;
    EXPECT_NE(qortest::findMessage(174, 66), nullptr) << c.message;
    EXPECT_NE(qortest::findMessage(174, c.message), nullptr) << c.message;
    EXPECT_GE(r.status, 1012) << c.message;
  }
}

// The levels of a collection that finds them by ranges of observations on
// the threads while it reads: every level, its order, its smallest value
// (missing values among them), the effect levels and the level each
// observation keeps are those of the reading thread alone.
struct RangeResult {
  std::vector<std::vector<std::string>> levels;
  std::vector<std::vector<std::string>> values;  // each level's smallest unformatted value, as bytes
  std::vector<std::vector<int32_t>> effectLevels;
  std::vector<int32_t> keptLevels;  // of n, per observation
  bool operator==(const RangeResult& o) const {
    return levels == o.levels && values == o.values && effectLevels == o.effectLevels && keptLevels == o.keptLevels;
  }
};

RangeResult LevelizeByRanges(const std::string& path, int32_t threads, char order, int32_t nWidth, bool missingLevel,
                             bool keepRows) {
  RangeResult out;
  qortest::runInStep([&] {
    Levelization L;
    QorVarDesc desc[5];
    ASSERT_NO_FATAL_FAILURE(OpenData(L, path, desc, nWidth, order));
    L.classVars[0].missingIsLevel = missingLevel ? 1 : 0;
    L.h.collectThreads = threads;
    if (keepRows) L.model.flags2 |= QOR_LEV2_KEEP_ROW_LEVELS;
    L.source.pool = xmpoolc(0, 1024, 0);
    ASSERT_EQ(zlevrgi(&L.h), 0);
    for (int j = 0; j < 3; j++) {
      out.levels.push_back(L.Levels(j));
      std::vector<std::string> v;
      for (int32_t k = 0; k < L.classVars[j].levelCount; k++) {
        const LevelizeLevelValue& x = L.classVars[j].levelValues[k];
        v.push_back(desc[j].type == QOR_VAR_CHARACTER ? std::string(x.text, (size_t)x.length)
                                                      : std::string(reinterpret_cast<const char*>(&x.number), 8));
      }
      out.values.push_back(v);
    }
    for (const auto& eff : L.effects) {
      std::vector<int32_t> rows(eff.levelTable, eff.levelTable + (size_t)eff.levelCount * eff.classCount);
      rows.push_back(eff.levelCount);
      out.effectLevels.push_back(rows);
    }
    if (keepRows) {
      // Asked about another text, a kept observation answers its own level.
      L.h.iterInit(&L.h);
      while (L.h.iterNext(&L.h)) {
        ZlevRowKey key{};
        char text[16] = "zz";
        out.keptLevels.push_back(zlevRowLevel(&L.h, &L.classVars[0], &key, text));
      }
    }
    zlevtrm(&L.h, -17);
  });
  qor::host::dataStepEnd(false);
  return out;
}

TEST(ThreadedLevels, RangesOfObservationsGiveTheLevelsOfOneThread) {
  const std::string path = WriteData();
  const int64_t rangeRows = zlevRangeRows;
  // The effect levels by ranges of rows too (some 30 ranges, fewer with 2 threads).
  const int64_t effectRangeRows = zlevEffectRangeMinRows;
  zlevEffectRangeMinRows = 100;
  struct Case {
    char order;
    int32_t nWidth;  // 11 of n's 12 right-justified places: 10 to 19 are one level "1", 0 to 9 (and . with
                     // missing values a level) one blank level
    bool missingLevel, keepRows;
  } cases[] = {{'D', 12, false, true}, {'F', 11, false, false}, {'X', 11, true, true}, {'M', 12, true, false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(1, c.order) + " width " + std::to_string(c.nWidth) + (c.missingLevel ? " missing" : "") +
                 (c.keepRows ? " rows kept" : ""));
    const RangeResult one = LevelizeByRanges(path, 1, c.order, c.nWidth, c.missingLevel, c.keepRows);
    ASSERT_GT(one.levels[0].size(), c.nWidth == 11 ? 3u : 30u);
    if (c.keepRows) {
      ASSERT_EQ(one.keptLevels.size(), 3000u);
    }
    // Some 30 ranges, and 3 (few of which meet a missing value first).
    for (int64_t rows : {97, 1000}) {
      zlevRangeRows = rows;
      for (int32_t threads : {2, 8})
        EXPECT_TRUE(LevelizeByRanges(path, threads, c.order, c.nWidth, c.missingLevel, c.keepRows) == one)
            << threads << " threads, ranges of " << rows;
    }
    zlevRangeRows = rangeRows;
  }
  zlevEffectRangeMinRows = effectRangeRows;
}

}  // namespace

// The main road on the warpbreaks subset: levels of wool and tension, the
// full-indicator design rows and their crossproducts, and the sum-to-zero and
// reference-coded designs under fixed levels, against an independent package.
#include <gtest/gtest.h>

#include <fstream>
#include <map>
#include <sstream>

#include "core/session_impl.h"
#include "data/dataset_refs.h"
#include "levelize_fixture.h"
#include <cstdio>
#include <unistd.h>
#include "qor_test.h"

namespace {

using levtest::Levelization;
using levtest::Table;

// The subset without rows 2, 3, 11, 29 and 40, its weight 1 + (row mod 3) and the file rows.
Table Warpbreaks(std::vector<int>* fileRows) {
  auto csv = qortest::readCsvRows(qortest::sharedPath("data/warpbreaks.csv"));
  Table t;
  t.columns.resize(4);
  t.columns[0].name = "breaks";
  t.columns[1].name = "wool";
  t.columns[1].character = true;
  t.columns[1].length = 1;
  t.columns[2].name = "tension";
  t.columns[2].character = true;
  t.columns[2].length = 1;
  t.columns[3].name = "w";
  // Element 0 is the header line, so r is the 1-based data row, and the numbers used below stay
  // those of the file even after rows have been dropped.
  for (size_t r = 1; r < csv.size(); r++) {
    const int row = (int)r;
    if (row == 2 || row == 3 || row == 11 || row == 29 || row == 40) continue;
    t.columns[0].numbers.push_back(std::stod(csv[r][0]));
    t.columns[1].texts.push_back(csv[r][1]);
    t.columns[2].texts.push_back(csv[r][2]);
    // The weight follows the file row, not the position in the subset: file rows 1, 4, 5 and 6 get
    // 2, 2, 3 and 1.
    t.columns[3].numbers.push_back(1 + row % 3);
    fileRows->push_back(row);
    t.rows++;
  }
  return t;
}

struct Crossproducts {
  std::map<std::pair<std::string, int>, std::vector<double>> packed;  // (design, weighted) -> values
};
Crossproducts ReadCrossproducts() {
  Crossproducts c;
  auto csv = qortest::readCsvRows(qortest::sharedPath("reference/effects/warpbreaks_crossproducts.csv"));
  for (size_t r = 1; r < csv.size(); r++) {
    // The first line of a (design, weighted) pair creates its vector here, and later lines grow it
    // only as far as their own index k, so the lines may come in any order. With three values
    // held, k = 5 makes it six long.
    auto& v = c.packed[{csv[r][0], std::stoi(csv[r][1])}];
    const size_t k = std::stoul(csv[r][3]);
    if (v.size() <= k) v.resize(k + 1);
    v[k] = std::stod(csv[r][6]);
  }
  return c;
}

void ExpectPackedNear(const std::vector<double>& got, const std::vector<double>& want, const std::string& what) {
  ASSERT_EQ(got.size(), want.size()) << what;
  // The tolerance is absolute, 1e-12, for wanted values up to 1 in size and relative above that:
  // 5e-10 for a wanted 500.
  for (size_t k = 0; k < want.size(); k++)
    EXPECT_NEAR(got[k], want[k], 1e-12 * std::max(1.0, std::fabs(want[k]))) << what << " element " << k;
}

// Levelizes the subset with the given flags and codes; returns the design rows.
struct DesignRun {
  std::vector<std::vector<double>> rows;
  std::vector<double> xpx[2];  // unweighted, weighted: X'X with y appended
  std::vector<std::string> wool, tension;
  int32_t columns = 0;
  int32_t result = -1;
  bool threaded = false;
};

// The subset as a CSV file the host reads.
std::string WriteSubset(const Table& t) {
  // The process id in the name keeps test processes that run at the same time from writing over
  // each other's file.
  const std::string path = ::testing::TempDir() + "/warpbreaks_subset_" + std::to_string(getpid()) + ".csv";
  FILE* f = std::fopen(path.c_str(), "w");
  std::fprintf(f, "breaks,wool,tension,w\n");
  for (int r = 0; r < t.rows; r++)
    std::fprintf(f, "%g,%s,%s,%g\n", t.columns[0].numbers[r], t.columns[1].texts[r].c_str(),
                 t.columns[2].texts[r].c_str(), t.columns[3].numbers[r]);
  std::fclose(f);
  return path;
}

// Levelizes the table or its CSV copy, then runs over the observations again to collect the design
// rows and both crossproducts. A failed ASSERT leaves only the lambda, so the caller still gets a
// DesignRun, with columns at 0 if the failure came before the count was stored.
DesignRun Levelize(bool fixedLevels, int32_t code, int32_t useThreads, bool hostDataSet = false) {
  std::vector<int> fileRows;
  Table t = Warpbreaks(&fileRows);
  DesignRun out;
  const std::string path = hostDataSet ? WriteSubset(t) : "";
  qortest::runInStep([&] {
    Levelization L;
    L.Build(t, {"wool", "tension"}, {}, {"breaks"}, {{"wool"}, {"tension"}, {"wool", "tension"}});
    // The class variables and the response are given pointers into this array, so it stands
    // outside the if block and lives until the pass is over.
    QorVarDesc desc[3];
    if (hostDataSet) {
      // The default callbacks read the data set through host variable lists.
      qor::host::DataSetError e;
      L.source.dataSet = qor::host::openInputDataSet("'" + path + "'", "", &e);
      ASSERT_NE(L.source.dataSet, nullptr) << e.text;
      ASSERT_EQ(xbynext(L.source.dataSet), 1);
      const char* names[] = {"wool", "tension", "breaks"};
      for (int i = 0; i < 3; i++) {
        int32_t number = 0;
        ASSERT_EQ(xvfind(L.source.dataSet, names[i], (int64_t)std::strlen(names[i]), &number, 0), 0);
        ASSERT_EQ(xvname(L.source.dataSet, number, &desc[i]), 0);
      }
      L.classVars[0].hostVar = &desc[0];
      L.classVars[1].hostVar = &desc[1];
      L.responses[0].hostVar = &desc[2];
      // With these three cleared, zlevrgi has to put its own callbacks in the handle: the loop
      // further down calls iterInit and iterNext through it without setting them again.
      L.h.iterInit = nullptr;
      L.h.iterNext = nullptr;
      L.h.fetchValues = nullptr;
    }
    if (fixedLevels) L.model.flags |= QOR_LEV_FIXED_LEVELS;
    for (auto& v : L.classVars) v.paramCode = code;
    L.h.useThreads = useThreads;
    L.source.pool = xmpoolc(0, 1024, 0);
    out.result = zlevrgi(&L.h);
    ASSERT_EQ(out.result, 0);
    out.wool = L.Levels(0);
    out.tension = L.Levels(1);
    const int32_t n = L.model.columnCount;
    out.columns = n;
    // A packed triangle over n design columns plus y has (n + 1)(n + 2) / 2 elements: 91 for 12
    // columns, 28 for 6.
    for (auto& x : out.xpx) x.assign((size_t)(n + 1) * (n + 2) / 2, 0.0);
    L.h.iterInit(&L.h);
    int32_t obs = 0;
    while (L.h.iterNext(&L.h)) {
      double y = 0, w = 0;
      // This call has to come first for each observation: zlevrgx is given only the handle and an
      // output row, and zlevscp gets y and a weight but no design row, so both rely on what the
      // handle holds.
      const uint32_t status = zlevrgd(&L.h, &y, &w, nullptr);
      EXPECT_EQ(status, 0u);
      std::vector<double> row(n);
      EXPECT_EQ(zlevrgx(&L.h, nullptr, nullptr, row.data()), L.model.effectCount);
      out.rows.push_back(row);
      EXPECT_EQ(zlevscp(&L.h, out.xpx[0].data(), 1, &y, 1.0), 1);
      // The weight is not among the variables given to Build, so it is taken from the table by
      // position. This needs obs to advance once per observation and a host data set to deliver
      // its rows in table order.
      EXPECT_EQ(zlevscp(&L.h, out.xpx[1].data(), 1, &y, t.columns[3].numbers[obs]), 1);
      obs++;
    }
    out.threaded = L.h.useThreads == 1;
    zlevtrm(&L.h, -17);
  });
  if (hostDataSet) qor::host::dataStepEnd(false);
  return out;
}

TEST(WarpbreaksDesign, FullIndicatorRowsAndCrossproducts) {
  DesignRun run = Levelize(false, 0, 0);
  EXPECT_EQ(run.wool, (std::vector<std::string>{"A", "B"}));
  // The levels are in alphabetical order, which fixes the order of the design columns compared
  // below.
  EXPECT_EQ(run.tension, (std::vector<std::string>{"H", "L", "M"}));
  // The intercept, 2 wool, 3 tension and 6 wool by tension columns make 12.
  ASSERT_EQ(run.columns, 12);
  auto ref = qortest::readCsvRows(qortest::sharedPath("reference/effects/warpbreaks_design_full.csv"));
  ASSERT_EQ(run.rows.size() + 1, ref.size());
  for (size_t r = 0; r < run.rows.size(); r++)
    for (int c = 0; c < 12; c++) EXPECT_EQ(run.rows[r][c], std::stod(ref[r + 1][5 + c])) << "row " << r << " col " << c;
  Crossproducts cp = ReadCrossproducts();
  ExpectPackedNear(run.xpx[0], cp.packed[{"full", 0}], "full unweighted");
  ExpectPackedNear(run.xpx[1], cp.packed[{"full", 1}], "full weighted");
}

TEST(WarpbreaksDesign, TheHostDataSetThroughTheDefaultCallbacksGivesTheSameRows) {
  DesignRun fromTable = Levelize(false, 0, 0);
  DesignRun fromHost = Levelize(false, 0, 0, true);
  EXPECT_EQ(fromHost.wool, fromTable.wool);
  EXPECT_EQ(fromHost.tension, fromTable.tension);
  EXPECT_EQ(fromHost.rows, fromTable.rows);
  EXPECT_EQ(fromHost.xpx[0], fromTable.xpx[0]);
  // In worker threads at CPUCOUNT 2 the rows are the same.
  qortest::session().impl()->systemOptions["CPUCOUNT"] = "2";
  // The check of the threaded flag matters: without it the comparisons could pass on a run that
  // never used threads.
  DesignRun threaded = Levelize(false, 0, 1, true);
  EXPECT_TRUE(threaded.threaded);
  EXPECT_EQ(threaded.rows, fromTable.rows);
  EXPECT_EQ(threaded.xpx[1], fromTable.xpx[1]);
}

TEST(WarpbreaksDesign, SumToZeroAndReferenceCodedRows) {
  auto ref = qortest::readCsvRows(qortest::sharedPath("reference/effects/warpbreaks_design_coded.csv"));
  Crossproducts cp = ReadCrossproducts();
  const struct {
    int32_t code;
    const char* design;
    // Field of the reference file where the six columns of this coding start: 3 to 8 for sum, 9 to
    // 14 for ref.
    int firstField;
  } cases[] = {{0, "sum", 3}, {2, "ref", 9}};
  for (const auto& c : cases) {
    DesignRun run = Levelize(true, c.code, 0);
    // Each factor loses one column against the full indicators: 1 + 1 + 2 + 1 * 2 = 6.
    ASSERT_EQ(run.columns, 6) << c.design;
    ASSERT_EQ(run.rows.size() + 1, ref.size());
    for (size_t r = 0; r < run.rows.size(); r++)
      for (int k = 0; k < 6; k++)
        EXPECT_EQ(run.rows[r][k], std::stod(ref[r + 1][c.firstField + k])) << c.design << " row " << r << " col " << k;
    ExpectPackedNear(run.xpx[0], cp.packed[{c.design, 0}], std::string(c.design) + " unweighted");
    ExpectPackedNear(run.xpx[1], cp.packed[{c.design, 1}], std::string(c.design) + " weighted");
  }
}

}  // namespace

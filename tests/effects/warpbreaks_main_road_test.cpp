// The main road: the statements parsed by the host parser, the model built
// from them, the levelization pass over the warpbreaks subset through the
// default callbacks, and design rows and crossproducts against an
// independent package; the coded designs under fixed levels; the same rows
// in worker threads at CPUCOUNT 2.
#include <gtest/gtest.h>

#include <fstream>
#include <map>
#include <sstream>

#include "core/session_impl.h"
#include "effect_test_grammar.h"
#include "qor/effects/levelize.h"
#include "qor/effects/model_building.h"
#include "qor/services.h"
#include "qor_test.h"

namespace effects_warpbreaks_main_road_test {

namespace {

// The subset without rows 2, 3, 11, 29 and 40, with its weight 1 + (row mod 3).
const std::string& SubsetPath() {
  // The static initializer runs on the first call only, so the file is written once and every
  // later pass in this process reads the same one.
  static const std::string path = [] {
    auto csv = qortest::readCsvRows(qortest::sharedPath("data/warpbreaks.csv"));
    std::string text = "breaks,wool,tension,w\n";
    for (size_t r = 1; r < csv.size(); r++) {
      const int row = (int)r;
      if (row == 2 || row == 3 || row == 11 || row == 29 || row == 40) continue;
      // The fields are copied as text, so no value is rounded on the way. Only the weight is
      // computed, from the file row: row 7 gets 1 + 1 = 2.
      text += csv[r][0] + "," + csv[r][1] + "," + csv[r][2] + "," + std::to_string(1 + row % 3) + "\n";
    }
    return efftest::writeCsv("warpbreaks_subset", text);
  }();
  return path;
}

std::map<std::pair<std::string, int>, std::vector<double>> Crossproducts() {
  std::map<std::pair<std::string, int>, std::vector<double>> packed;
  auto csv = qortest::readCsvRows(qortest::sharedPath("reference/effects/warpbreaks_crossproducts.csv"));
  for (size_t r = 1; r < csv.size(); r++) {
    auto& v = packed[{csv[r][0], std::stoi(csv[r][1])}];
    const size_t k = std::stoul(csv[r][3]);
    if (v.size() <= k) v.resize(k + 1);
    v[k] = std::stod(csv[r][6]);
  }
  return packed;
}

struct Pass {
  std::vector<std::vector<double>> rows;
  std::vector<double> xpx[2];
  int32_t columns = 0;
  bool threaded = false;
};

// Parses a small program, builds the model from its statements, levelizes the data and then
// collects the design rows and crossproducts in a second run. The ASSERTs leave only the lambda,
// so after a failure before the column count is stored the caller sees columns = 0 and stops at
// its own check.
Pass LevelizeParsed(bool fixedLevels, int32_t code, int32_t useThreads) {
  Pass out;
  const std::string program = "proc effproc data='" + SubsetPath() +
                              "';\nclass wool tension;\nmodel breaks = wool tension wool*tension;\n";
  efftest::parseInStep(program, {}, [&](efftest::ParsedStep& r) {
    ASSERT_EQ(r.status, 0);
    QorDataSet* ds = static_cast<QorDataSet*>(r.dataSet());
    ASSERT_NE(ds, nullptr);
    LevelizeModel m{};
    m.formatWidthOption = -1;
    std::vector<OptionSlot> lists = efftest::modelLists(r);
    ASSERT_EQ(zlevmod(&m, ds, 0, 1, lists.data(), 2, 0, fixedLevels ? 1 : 0), 0);
    // The intercept counts as an effect beside wool, tension and wool*tension.
    ASSERT_EQ(m.effectCount, 4);
    // The coding can be set only here: zlevmod has to fill classVars first, and zlevrgi below
    // works from the finished model.
    for (int32_t j = 0; j < m.classCount; j++) m.classVars[j].paramCode = code;
    m.flags |= QOR_LEV_NO_NAMES;
    // No statement of the program names w, so the weight variable is looked up and bound by hand,
    // as is the response.
    int32_t breaks = 0, weight = 0;
    ASSERT_EQ(xvfind(ds, "breaks", 6, &breaks, 0), 0);
    ASSERT_EQ(xvfind(ds, "w", 1, &weight, 0), 0);
    QorVarDesc yDesc{}, wDesc{};
    xvname(ds, breaks, &yDesc);
    xvname(ds, weight, &wDesc);
    LevelizeClassVar y{}, w{};
    y.hostVar = &yDesc;
    w.hostVar = &wDesc;
    LevelizeSource source{};
    source.dataSet = ds;
    source.pool = xmpoolc(0, 1024, 0);
    // The handle holds only pointers to the source, the model and the y and w descriptions, all
    // locals of this lambda, so everything up to zlevtrm has to happen inside it.
    LevelizeHandle h{};
    h.source = &source;
    h.model = &m;
    h.responseCount = 1;
    h.responses = &y;
    h.weightVars = &w;
    h.useThreads = useThreads;
    ASSERT_EQ(xbynext(ds), 1);
    ASSERT_EQ(zlevrgi(&h), 0);
    out.threaded = h.useThreads == 1;
    const int32_t n = m.columnCount;
    out.columns = n;
    for (auto& x : out.xpx) x.assign((size_t)(n + 1) * (n + 2) / 2, 0.0);
    // The handle started out zeroed and no callback was set here, so iterInit and iterNext are
    // those zlevrgi put in.
    h.iterInit(&h);
    while (h.iterNext(&h)) {
      double yv = 0, wv = 0;
      // Reads the current observation with its response and weight; the row and crossproduct calls
      // below depend on it. The weight therefore comes from the data set itself, through
      // weightVars.
      EXPECT_EQ(zlevrgd(&h, &yv, &wv, nullptr), 0u);
      std::vector<double> row(n);
      zlevrgx(&h, nullptr, nullptr, row.data());
      out.rows.push_back(row);
      zlevscp(&h, out.xpx[0].data(), 1, &yv, 1.0);
      zlevscp(&h, out.xpx[1].data(), 1, &yv, wv);
    }
    zlevtrm(&h, -17);
  });
  return out;
}

void ExpectPackedNear(const std::vector<double>& got, const std::vector<double>& want, const std::string& what) {
  ASSERT_EQ(got.size(), want.size()) << what;
  for (size_t k = 0; k < want.size(); k++)
    EXPECT_NEAR(got[k], want[k], 1e-12 * std::max(1.0, std::fabs(want[k]))) << what << " element " << k;
}

TEST(MainRoad, ParsedWarpbreaksModelDesignsAndCrossproducts) {
  auto packed = Crossproducts();
  Pass full = LevelizeParsed(false, 0, 0);
  ASSERT_EQ(full.columns, 12);
  auto ref = qortest::readCsvRows(qortest::sharedPath("reference/effects/warpbreaks_design_full.csv"));
  ASSERT_EQ(full.rows.size() + 1, ref.size());
  for (size_t r = 0; r < full.rows.size(); r++)
    for (int c = 0; c < 12; c++) EXPECT_EQ(full.rows[r][c], std::stod(ref[r + 1][5 + c])) << r << "," << c;
  ExpectPackedNear(full.xpx[0], packed[{"full", 0}], "full");
  ExpectPackedNear(full.xpx[1], packed[{"full", 1}], "full weighted");
  auto coded = qortest::readCsvRows(qortest::sharedPath("reference/effects/warpbreaks_design_coded.csv"));
  const struct {
    int32_t code;
    const char* design;
    int first;
  } codings[] = {{0, "sum", 3}, {2, "ref", 9}};
  // Fixed levels give 1 + 1 + 2 + 2 = 6 columns under both codings; the sum columns are fields 3
  // to 8 of the reference and the ref columns 9 to 14.
  for (const auto& c : codings) {
    Pass p = LevelizeParsed(true, c.code, 0);
    ASSERT_EQ(p.columns, 6);
    for (size_t r = 0; r < p.rows.size(); r++)
      for (int k = 0; k < 6; k++) EXPECT_EQ(p.rows[r][k], std::stod(coded[r + 1][c.first + k])) << c.design;
    ExpectPackedNear(p.xpx[0], packed[{c.design, 0}], c.design);
    ExpectPackedNear(p.xpx[1], packed[{c.design, 1}], std::string(c.design) + " weighted");
  }
  qortest::session().impl()->systemOptions["CPUCOUNT"] = "2";
  Pass threaded = LevelizeParsed(false, 0, 1);
  EXPECT_TRUE(threaded.threaded);
  // Exact equality also checks the order of the observations: rows are compared by position, and
  // the sums are added up in the order they arrive.
  EXPECT_EQ(threaded.rows, full.rows);
  EXPECT_EQ(threaded.xpx[1], full.xpx[1]);
}

}  // namespace

}  // namespace effects_warpbreaks_main_road_test

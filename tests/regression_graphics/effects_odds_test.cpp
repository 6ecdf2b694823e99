// The effects display and the odds-ratio plot on built fixtures.
#include <cmath>

#include "zreg_fixture.h"

namespace {

using namespace zregtest;

// present lists the template variables a drawing must set, with their values; absent lists those
// that must not exist at all, which differs from being set to 0.
struct EffectsCase {
  int style, rows, limits;
  double viewMin;
  std::vector<std::pair<const char*, double>> present;
  std::vector<const char*> absent;
};

TEST_F(GraphTest, EffectsDisplay) {
  const double M = NAN;
  // limits acts as a set of bits: 1 gives _LIMITS, 2 gives _LIMITBARS, 3 gives both and 0 neither.
  // In the last two cases a missing viewMin makes _VIEWMIN fall back to yMin, -3, with no
  // _VIEWMINTICK, while 1.5 is used as given and _VIEWMINTICK is 0.
  const EffectsCase cases[] = {
      {8, 4, 1, M, {{"_ROWS", 1}, {"_ON_BARERR", 0}, {"_LIMITS", 1}}, {"_LIMITBARS"}},
      {9, 5, 2, M, {{"_ROWS", 2}, {"_ON_BARERR", 1}, {"_LIMITBARS", 1}}, {"_LIMITS"}},
      {8, 10, 3, M, {{"_ROWS", 2}, {"_LIMITS", 1}, {"_LIMITBARS", 1}}, {}},
      {9, 11, 0, M, {{"_ROWS", 3}}, {"_LIMITS", "_LIMITBARS", "_TRANSPARENCY"}},
      {10, 0, 0, M, {{"_VIEWMIN", -3}}, {"_VIEWMINTICK", "_ROWS"}},
      {10, 0, 0, 1.5, {{"_VIEWMIN", 1.5}, {"_VIEWMINTICK", 0}}, {}},
  };
  std::vector<std::string> contents;
  qortest::runInStep([&] {
    void* manager = NewManager();
    void* data = KeptTable(manager, "Effects", {1, 2});
    int k = 0;
    for (const EffectsCase& c : cases) {
      // Zeroed afresh for each case, so fields not assigned below are zero or null and nothing
      // carries over.
      ZregEffectsInfo e{};
      e.effectData = data;
      e.templateName = T("Graphics.EffectPlot");
      e.effectName = T("Effect" + std::to_string(k++));
      e.effectTitle = T("Title");
      e.style = c.style;
      e.rows = c.rows;
      e.limits = c.limits;
      e.yMin = -3;
      e.yMax = 3;
      e.viewMin = c.viewMin;
      e.viewMax = M;
      e.contentsEffect = T("A");
      e.contentsCross = T("B");
      e.contentsBy = T("C");
      ZREG_DisplayEffects(nullptr, manager, &e, T("Anvo.OSK"));
      contents.push_back(S(e.effectContentsLabel));
    }
  });
  ASSERT_EQ(doc().graphs.size(), 6u);
  for (size_t i = 0; i < 6; i++) {
    const auto& g = doc().graphs[i];
    EXPECT_EQ(g.templatePath, "Anvo.OSK.Graphics.EffectPlot");
    EXPECT_EQ(g.contentsLabel, "Title");  // the built label is kept for the next drawing only
    EXPECT_EQ(contents[i], "A*B|C");
    for (const auto& [k, v] : cases[i].present) EXPECT_EQ(Num(g.dynamic(k)), v) << i << " " << k;
    for (const char* k : cases[i].absent) EXPECT_EQ(g.dynamic(k), nullptr) << i << " " << k;
    EXPECT_EQ(Num(g.dynamic("_XOFFSET")), 0.05);
  }
  EXPECT_EQ(Txt(doc().graphs[0].dynamic("_STYLE")), "SIDEBYSIDE");
  EXPECT_EQ(Txt(doc().graphs[4].dynamic("_STYLE")), "BOX");
}

// An odds-ratio table of n rows (the last the common odds ratio when asked).
void* OddsTable(void* manager, int n) {
  // The null object under VEP_A_CREATED is a slot: the call puts the new table there, and it is
  // read back from c[2]. After that the order is fixed: columns are added, rows started and
  // emitted, then the table is registered and closed.
  ObjectMethodArg c[6] = {vepArgCounted(VEP_A_CONTEXT, "vep", 3), vepArgCounted(VEP_A_KIND, "data", 4),
                          vepArgObject(VEP_A_CREATED, nullptr), vepArgInt(VEP_A_DEFAULT, -1),
                          vepArgText(VEP_A_NAME, T("OddsRatios")), vepArgText(VEP_A_LABEL, T("Odds Ratios"))};
  wobmth(manager, nullptr, VEP_M_CREATE, 6, c);
  void* data = vepArgObjectOut(c[2]);
  // The columns are bound to these addresses, so a row is made by changing the variables and then
  // sending VEP_M_EMIT_ROW. Being static, they stay valid after the function returns. label holds
  // 12 characters and the terminator.
  static char label[13];
  static double est, lo, up, group;
  ObjectMethodArg cols[5][4] = {
      {vepArgText(VEP_A_NAME, T("ShortLabel")), vepArgAddress(VEP_A_BOUND, label),
       vepArgInt(VEP_A_COLUMN_TYPE, VEP_COL_FIXED_CHARS), vepArgInt(VEP_A_CHAR_LENGTH, 12)},
      {vepArgText(VEP_A_NAME, T("Estimate")), vepArgAddress(VEP_A_BOUND, &est), vepArgInt(VEP_A_COLUMN_TYPE, 5)},
      {vepArgText(VEP_A_NAME, T("Lower")), vepArgAddress(VEP_A_BOUND, &lo), vepArgInt(VEP_A_COLUMN_TYPE, 5)},
      {vepArgText(VEP_A_NAME, T("Upper")), vepArgAddress(VEP_A_BOUND, &up), vepArgInt(VEP_A_COLUMN_TYPE, 5)},
      {vepArgText(VEP_A_NAME, T("Group")), vepArgAddress(VEP_A_BOUND, &group), vepArgInt(VEP_A_COLUMN_TYPE, 5)}};
  wobmth(data, nullptr, VEP_M_ADD_COLUMN, 4, cols[0]);
  for (int k = 1; k < 5; k++) wobmth(data, nullptr, VEP_M_ADD_COLUMN, 3, cols[k]);
  wobmth(data, nullptr, VEP_M_START_ROWS, 0, nullptr);
  for (int i = 0; i < n; i++) {
    // x and a number padded to 11 fill the 12 characters exactly: x1 and ten blanks for the first
    // row.
    std::snprintf(label, sizeof label, "x%-11d", i + 1);
    // Estimates grow with the row, so a test can tell from a value which row it came from. Row i =
    // 3 has 1.3 with limits 0.65 and 2.6.
    est = 1 + 0.1 * i;
    lo = est / 2;
    up = est * 2;
    group = i % 2;
    wobmth(data, nullptr, VEP_M_EMIT_ROW, 0, nullptr);
  }
  // Static because its address is what the function returns. The next call clears it, so one table
  // can be in use at a time.
  static void* kept;
  kept = nullptr;
  ObjectMethodArg r[4] = {vepArgObject(0, nullptr), vepArgObject(0, data), vepArgText(VEP_A_TEMPLATE, T("Anvo.Tarnvel.OddsRatios")),
                          vepArgHandleSlot(VEP_A_OUTPUT_PATH, &kept)};
  wobmth(manager, nullptr, VEP_M_REGISTER, 4, r);
  wobmth(data, nullptr, VEP_M_CLOSE, 0, nullptr);
  ObjectMethodArg rel[1] = {vepArgObject(0, vepArgObjectOut(r[0]))};
  wobmth(manager, nullptr, VEP_M_RELEASE, 1, rel);
  return &kept;
}

// Without groups, a perPanel of 0 puts the whole table into one panel. A logBase of 0 asks for a
// linear axis. NaN for orMin or orMax leaves the value that opening set.
struct OrCase {
  const char* what;
  int count, perPanel, balance, logBase, clDisplay;
  double orMin, orMax, barSize;
  bool common;
  std::vector<size_t> panelRows;  // rows drawn per panel
  int sortOrder = 0;
  int groups = 0;
};

class OddsRatios : public GraphTest, public ::testing::WithParamInterface<OrCase> {};

TEST_P(OddsRatios, Panels) {
  const OrCase& c = GetParam();
  ASSERT_EQ(qortest::runInStep([&] {
              void* manager = NewManager();
              ZregOddsRatios* r = ZREG_OpenOddsRatios();
              ASSERT_NE(r, nullptr);
              // Defaults are checked here, before the case's own limits can replace them.
              EXPECT_EQ(r->refLine, 1.0);
              EXPECT_TRUE(std::isnan(r->orMin) && std::isnan(r->orMax));
              r->tableRef = static_cast<void**>(OddsTable(manager, c.count));
              r->orCount = c.count;
              r->productPath = T("Anvo.Tarnvel");
              r->outputManager = manager;
              r->perPanel = c.perPanel;
              r->balancePanels = c.balance;
              r->logBase = c.logBase;
              r->clDisplay = c.clDisplay;
              r->barSize = c.barSize;
              if (!std::isnan(c.orMin)) r->orMin = c.orMin;
              if (!std::isnan(c.orMax)) r->orMax = c.orMax;
              r->orTitle = T("Odds Ratios");
              r->lowerColumn = T("Lower");
              r->upperColumn = T("Upper");
              r->estimateColumn = T("Estimate");
              r->effectColumn = T("ShortLabel");
              if (c.common) r->commonOddsRatio = T("Common");
              r->sortOrder = c.sortOrder;
              if (c.groups) {
                r->groupPanels = c.groups;
                r->groupVar = T("Group");
              }
              ZREG_DisplayOddsRatios(r);
              ZREG_CloseOddsRatios(r);
            }),
            0);
  ASSERT_EQ(doc().graphs.size(), c.panelRows.size()) << c.what;
  for (size_t i = 0; i < c.panelRows.size(); i++) {
    const auto& g = doc().graphs[i];
    EXPECT_EQ(g.templatePath, "Anvo.Tarnvel.Graphics.ORPlot");
    ASSERT_EQ(g.dataTables.size(), 1u);
    EXPECT_EQ(doc().tables[(size_t)g.dataTables[0]].rows.size(), c.panelRows[i]) << c.what << " panel " << i;
    EXPECT_EQ(Txt(g.dynamic("_TYPE")), c.logBase ? "LOG" : "LINEAR");
    if (c.logBase == 10) {
      EXPECT_EQ(Txt(g.dynamic("_BASE")), "10");
    }
    if (c.logBase == 0) {
      EXPECT_EQ(g.dynamic("_BASE"), nullptr);
    }
    EXPECT_EQ(Num(g.dynamic("_ROWS")), c.common ? 2 : 1);
    EXPECT_EQ(Num(g.dynamic("_REFLINE")), 1.0);
    // Estimates 1 + 0.1 i in table order; descending when sorted so; a
    // common odds ratio (the table's last row) closes every panel.
    const auto& t = doc().tables[(size_t)g.dataTables[0]];
    const int e = t.columnIndex("Estimate");
    ASSERT_GE(e, 0);
    std::vector<double> got;
    for (const auto& row : t.rows) got.push_back(row[(size_t)e].number);
    // Panel i holds the rows of group value i. Groups alternate by row, so of seven rows group 0
    // has four and group 1 has three.
    if (c.groups) {
      const int gc = t.columnIndex("Group");
      for (const auto& row : t.rows) EXPECT_EQ(row[(size_t)gc].number, (double)i) << c.what;
    }
    // The common row is repeated at the end of the panels: 11 rows are ten ordinary ones, split 4,
    // 4 and 2, plus the common one in each panel, which makes 5, 5 and 3. It is taken off so that
    // the order check sees the ordinary rows.
    if (c.common && c.panelRows.size() > 1) {
      EXPECT_NEAR(got.back(), 1 + 0.1 * (c.count - 1), 1e-12) << c.what;
      got.pop_back();
    }
    for (size_t k = 1; k < got.size(); k++)
      EXPECT_TRUE(c.sortOrder == -1 ? got[k] < got[k - 1] : got[k] > got[k - 1]) << c.what << " panel " << i;
    // Sorting comes before the cut into panels, so the largest estimate opens the first: 1.9 for
    // ten rows. In the grouped case it is 1.6, from the seventh row, which belongs to group 0.
    if (c.sortOrder == -1 && i == 0) {
      EXPECT_NEAR(got[0], 1 + 0.1 * (c.count - 1), 1e-12);
    }
  }
  const auto& last = doc().graphs.back();
  // A last panel with a single row is marked 2, otherwise 1: {4, 4, 1} gives 2 and {4, 4, 2} gives
  // 1.
  EXPECT_EQ(Num(last.dynamic("_LASTPANEL")), c.panelRows.back() == 1 ? 2 : 1) << c.what;
  if (c.panelRows.size() > 1) {
    EXPECT_EQ(doc().graphs[0].groupPath, std::vector<std::string>{"OddsRatioPlot"});
  }
}

// Balancing spreads 9 rows as 3, 3, 3 where plain filling gives 4, 4, 1. The trailing numbers,
// where present, are sortOrder and then groups.
INSTANTIATE_TEST_SUITE_P(
    Cases, OddsRatios,
    ::testing::Values(OrCase{"ten in fours", 10, 4, 0, 10, 0, NAN, NAN, 0, false, {4, 4, 2}},
                      OrCase{"nine balanced", 9, 4, 1, 0, 0, NAN, NAN, 0, false, {3, 3, 3}},
                      OrCase{"nine in fours", 9, 4, 0, 0, 0, NAN, NAN, 0, false, {4, 4, 1}},
                      OrCase{"common odds ratio", 6, 0, 0, 1, 0, NAN, NAN, 0, true, {6}},
                      OrCase{"single", 1, 0, 0, 0, 0, NAN, NAN, 0, false, {1}},
                      OrCase{"common odds ratio in panels", 11, 4, 0, 0, 0, NAN, NAN, 0, true, {5, 5, 3}},
                      OrCase{"sorted descending", 7, 0, 0, 0, 0, NAN, NAN, 0, false, {7}, -1},
                      OrCase{"sorted in panels", 10, 4, 0, 0, 0, NAN, NAN, 0, false, {4, 4, 2}, -1},
                      OrCase{"group panels", 7, 0, 0, 0, 0, NAN, NAN, 0, false, {4, 3}, 0, 2},
                      OrCase{"sorted group panels", 7, 0, 0, 0, 0, NAN, NAN, 0, false, {4, 3}, -1, 2}),
    [](const ::testing::TestParamInfo<OrCase>& i) {
      std::string s = i.param.what;
      // Test names may hold letters, digits and underscores, so "ten in fours" becomes
      // ten_in_fours. The cast matters because isalnum is undefined for negative characters.
      for (char& ch : s)
        if (!std::isalnum((unsigned char)ch)) ch = '_';
      return s;
    });

// Offsets of a short last panel, automatic bar sizes and the axis limits.
TEST_F(GraphTest, OddsRatioOffsetsSizesAndLimits) {
  struct Case {
    int count, perPanel, clDisplay;
    double orMin, orMax;
  } cases[] = {{10, 4, 0, 0.5, 0.2}, {100, 0, 2, 0.2, 0.5}, {20, 0, 2, NAN, 3}, {3, 0, 2, NAN, NAN}};
  for (const Case& c : cases) {
    // Clears what the previous case left; otherwise the message looked up for the last case could
    // be an earlier one's.
    qor::host::resetOutput();
    qortest::clearLog();
    qortest::runInStep([&] {
      void* manager = NewManager();
      ZregOddsRatios* r = ZREG_OpenOddsRatios();
      r->tableRef = static_cast<void**>(OddsTable(manager, c.count));
      r->orCount = c.count;
      r->productPath = T("Anvo.Tarnvel");
      r->outputManager = manager;
      r->perPanel = c.perPanel;
      r->clDisplay = c.clDisplay;
      r->barSize = c.count == 3 ? 0 : -1;
      if (!std::isnan(c.orMin)) r->orMin = c.orMin;
      if (!std::isnan(c.orMax)) r->orMax = c.orMax;
      r->orTitle = T("Odds Ratios");
      ZREG_DisplayOddsRatios(r);
      ZREG_CloseOddsRatios(r);
    });
    const auto& g = doc().graphs.back();
    if (c.count == 10) {
      ASSERT_EQ(doc().graphs.size(), 3u);
      // A row takes 1/4 of a panel of four, and half a row, 1/8, is left at either end. The last
      // panel holds two rows, so the two empty places add 2/4 at the far end: 1/8 + 4/8 = 5/8.
      EXPECT_DOUBLE_EQ(Num(g.dynamic("_OFFSETMIN")), 1.0 / 8);
      EXPECT_DOUBLE_EQ(Num(g.dynamic("_OFFSETMAX")), 5.0 / 8);
      EXPECT_DOUBLE_EQ(Num(doc().graphs[0].dynamic("_OFFSETMAX")), 1.0 / 8);
      EXPECT_EQ(g.dynamic("_ORMIN"), nullptr);  // 0.5 to 0.2: no limits
      EXPECT_EQ(g.dynamic("_ORMAX"), nullptr);
      EXPECT_EQ(Txt(g.dynamic("_CLDISPLAY")), "LINE");
    } else if (c.count == 100) {
      // The automatic sizes expected below fit 7 * count / 386: 140/386 for 20 rows and 21/386 for
      // 3. For 100 rows that would be about 1.81, and the size expected is 0.75.
      EXPECT_EQ(Num(g.dynamic("_SIZE")), 0.75);
      EXPECT_EQ(Num(g.dynamic("_ORMIN")), 0.2);
      EXPECT_EQ(Num(g.dynamic("_ORMAX")), 0.5);
      EXPECT_DOUBLE_EQ(Num(g.dynamic("_OFFSETMIN")), 1.0 / 200);
      EXPECT_EQ(Txt(g.dynamic("_CLDISPLAY")), "BAR");
    } else if (c.count == 20) {
      EXPECT_DOUBLE_EQ(Num(g.dynamic("_SIZE")), 140.0 / 386);
      // One limit may be given alone: here the maximum is kept without a minimum. In the case of
      // ten rows both were dropped, as the minimum exceeds the maximum.
      EXPECT_EQ(g.dynamic("_ORMIN"), nullptr);
      EXPECT_EQ(Num(g.dynamic("_ORMAX")), 3.0);
    } else {
      EXPECT_NE(qortest::findMessage(981, 531), nullptr);  // bar size 0: automatic
      EXPECT_DOUBLE_EQ(Num(g.dynamic("_SIZE")), 21.0 / 386);
    }
  }
}

}  // namespace

namespace {

using namespace zregtest;

// The host's sorted copy and the copy module's refusals.
TEST_F(GraphTest, SortedCopyAndObservationCopier) {
  qortest::runInStep([] {
    void* manager = NewManager();
    void** table = static_cast<void**>(OddsTable(manager, 5));
    void* ds = nullptr;
    ObjectMethodArg a[3] = {vepArgText(VEP_A_OUTPUT_PATH, *table), vepArgText(VEP_A_STORAGE, T("")),
                            vepArgAddress(321, &ds)};
    ASSERT_EQ(wobmth(manager, nullptr, VEP_M_OPEN_AS_DATASET, 3, a), 0);
    QorDataSet* in = static_cast<QorDataSet*>(ds);
    QorDataSet* out = nullptr;
    // Both ends are included, so 2 to 3 makes two observations. The first copy below has to come
    // before the module is installed, since its refusal is what is tested.
    const int64_t range[2] = {2, 3};
    EXPECT_EQ(zcpyobs(in, "OUTSORT2", 1, range, &out), 1);  // not installed
    EXPECT_NE(wiinstl(459055, "QORZCPY ", 1), 0);           // only mode 2
    ASSERT_EQ(wiinstl(459055, "QORZCPY ", 2), 0);
    // Starts inside the table's five rows but ends beyond them, which gives 2, a status distinct
    // from the 1 above.
    const int64_t bad[2] = {4, 6};
    EXPECT_EQ(zcpyobs(in, "OUTSORT2", 1, bad, &out), 2);
    ASSERT_EQ(zcpyobs(in, "OUTSORT2", 1, range, &out), 0);
    int64_t n = 0;
    xoinfo(out, QOR_INFO_OBS_COUNT, &n);
    EXPECT_EQ(n, 2);
    const char* unknown[1] = {"Nope"};
    const int32_t down[1] = {1};
    EXPECT_EQ(zsortxo(in, "OUTSORTD", 1, unknown, down, &out), 1);
    const char* keys[1] = {"Estimate"};
    // The sorted copy keeps all five observations, unlike the range copy. ASSERT, as the count is
    // then read from the new data set.
    ASSERT_EQ(zsortxo(in, "OUTSORTD", 1, keys, down, &out), 0);
    xoinfo(out, QOR_INFO_OBS_COUNT, &n);
    EXPECT_EQ(n, 5);
  });
}

}  // namespace

// Lag effects on a generated panel: subjects, the subject x period design,
// each observation's lagged level and columns, against a direct computation
// of the panel; subject trees of several within variables, the role
// variable, and the failures of the design.
#include <gtest/gtest.h>

#include <functional>
#include <map>

#include "constructed_fixture.h"
#include "qor/effects/lag_designs.h"

namespace effects_lag_designs_test {

namespace {

using cetest::Components;
using cetest::Levelization;
using cetest::Table;

const double M = qorMissing();

// Subjects 1..4 over periods 1..5 with gaps (subject 2 in period 3, subject 4
// in period 1), one observation without a period, rows in a shuffled order.
// z cycles through hi, lo, mid; r is the role (1 here); y the response.
struct Panel {
  Table t;
  std::map<std::pair<int, int>, std::string> z;  // (id, period) -> z
  explicit Panel(bool generate = true) {
    t.columns.resize(6);
    const char* names[] = {"z", "id", "t", "y", "r", "b"};
    for (int i = 0; i < 6; i++) t.columns[i].name = names[i];
    t.columns[0].character = true;
    t.columns[0].length = 3;
    t.columns[5].character = true;
    t.columns[5].length = 2;
    const char* cycle[] = {"hi", "lo", "mid"};
    if (!generate) return;
    std::vector<std::pair<int, int>> cells;
    for (int id = 1; id <= 4; id++)
      for (int p = 1; p <= 5; p++)
        if (!(id == 2 && p == 3) && !(id == 4 && p == 1)) cells.push_back({id, p});
    for (size_t k = 0; k < cells.size(); k++) std::swap(cells[k], cells[(k * 7) % cells.size()]);
    for (const auto& c : cells) {
      const std::string v = cycle[(c.first + 2 * c.second) % 3];
      z[c] = v;
      Add(v, c.first, c.second, 1.0, 1.0);
    }
    Add("lo", 1, -1, 1.0, 1.0);  // no period
  }
  void Add(const std::string& zv, int id, int p, double y, double r, const std::string& b = "") {
    t.columns[0].texts.push_back(zv);
    t.columns[1].numbers.push_back(id);
    t.columns[2].numbers.push_back(p < 0 ? M : p);
    t.columns[3].numbers.push_back(y);
    t.columns[4].numbers.push_back(r);
    t.columns[5].texts.push_back(b);
    t.rows++;
  }
};

LagControl Lag(std::vector<int32_t>& within, int32_t lagged, int32_t period) {
  LagControl L{};
  L.lag = 1;
  L.withinCount = (int32_t)within.size();
  L.withinVars = within.data();
  L.laggedVar = lagged;
  L.periodVar = period;
  L.roleVar = -1;
  L.currentLevel = -1;
  return L;
}

// CLASS z, id, t (and b when asked), continuous r; one effect, the lag of z.
void WithLag(const Table& t, bool withB, LagControl& L, const std::function<void(Levelization&)>& prepare,
             const std::function<void(Levelization&, LevelizeEft&)>& body, int32_t* result = nullptr) {
  qortest::runInStep([&] {
    Levelization lev;
    std::vector<std::string> classes = {"z", "id", "t"};
    if (withB) classes.push_back("b");
    lev.Build(t, classes, {"r"}, {"y"}, {}, true);
    lev.model.flags |= QOR_LEV_NO_STANDARDIZE;
    lev.source.pool = xmpoolc(0, 1024, 0);
    LagControl* groups[1] = {&L};
    if (L.withinCount > 1 || L.roleVar >= 0) {
      lev.model.lagGroupCount = 1;
      lev.model.lagGroups = groups;
    }
    Components C;
    C.Add(QOR_EFT_LAG, "lagz", {}, {0}).lag = &L;
    C.Attach(lev, {{0}});
    if (prepare) prepare(lev);
    const int32_t r = zlevrgi(&lev.h);
    if (result) *result = r;
    if (r == 0) body(lev, C.array[0]);
    xmpoold(lev.source.pool);
  });
}

int LevelOf(const std::string& z) { return z == "hi" ? 0 : z == "lo" ? 1 : 2; }

TEST(LagDesigns, PanelDesignAndLaggedLevelsEqualADirectComputation) {
  Panel panel;
  std::vector<int32_t> within = {1};
  LagControl L = Lag(within, 0, 2);
  WithLag(panel.t, false, L, nullptr, [&](Levelization& lev, LevelizeEft& x) {
    EXPECT_EQ(lev.model.lagPresent, 1);
    EXPECT_EQ(x.levelCount, 3);
    ASSERT_EQ(L.periodCount, 5);
    // One within variable: its levels are the subjects, without a tree.
    ASSERT_EQ(L.subjects.count, 4);
    EXPECT_EQ(L.subjects.tree, nullptr);
    for (int id = 1; id <= 4; id++)
      for (int p = 1; p <= 5; p++) {
        auto it = panel.z.find({id, p});
        const int32_t want = it == panel.z.end() ? 0 : 1 + LevelOf(it->second);
        EXPECT_EQ(L.subjects.design[(id - 1) * 5 + (p - 1)], want) << id << " " << p;
      }
    for (int32_t r = 0; r < panel.t.rows; r++) {
      lev.row = r;
      double y = 0;
      const uint32_t status = zlevrgd(&lev.h, &y, nullptr, nullptr);
      const int id = (int)panel.t.columns[1].numbers[r];
      const double period = panel.t.columns[2].numbers[r];
      int32_t want;
      if (period != period) {
        want = -1;
      } else if (period == 1) {
        want = -2;  // the lag reaches before the first period
      } else {
        auto it = panel.z.find({id, (int)period - 1});
        want = it == panel.z.end() ? -1 : LevelOf(it->second);
      }
      EXPECT_EQ(L.currentLevel, want) << "row " << r;
      EXPECT_EQ((status & 0x22u) == 0x22u, want == -1) << "row " << r;
      std::vector<double> row(3, 7.0);
      zlevrgx(&lev.h, nullptr, nullptr, row.data());
      for (int32_t j = 0; j < 3; j++) {
        if (want == -1) EXPECT_TRUE(row[j] != row[j]) << r;
        else EXPECT_EQ(row[j], want == j ? 1.0 : 0.0) << r;
      }
    }
  });
  // Across BY groups the effect is sized but gets no design.
  LagControl A = Lag(within, 0, 2);
  WithLag(panel.t, false, A, [](Levelization& lev) { lev.model.flags |= QOR_LEV_ACROSS_BY; },
          [&](Levelization& lev, LevelizeEft& x) {
            EXPECT_EQ(lev.model.lagPresent, 0);
            EXPECT_EQ(x.levelCount, 3);
            EXPECT_EQ(A.subjects.design, nullptr);
          });
}

TEST(LagDesigns, SubjectsOfSeveralWithinVariablesAndTheRoleVariable) {
  // Keys (id, b): (2, b0), (1, b1), (1, b1) give subjects 0 = (1, b1) with two
  // observations and 1 = (2, b0) with one.
  Panel keys(false);
  keys.Add("hi", 2, 1, 1, 1, "b0");
  keys.Add("lo", 1, 1, 1, 1, "b1");
  keys.Add("mid", 1, 2, 1, 1, "b1");
  const Table& t = keys.t;
  std::vector<int32_t> within = {1, 3};
  LagControl L = Lag(within, 0, 2);
  WithLag(t, true, L, nullptr, [&](Levelization&, LevelizeEft&) {
    ASSERT_EQ(L.subjects.count, 2);
    std::vector<std::vector<int32_t>> nodes;
    TreNode* root = static_cast<TreNode*>(L.subjects.tree);
    for (void* p = ztreord(root); p; p = ztreord(root)) {
      const SubjectNode* n = static_cast<const SubjectNode*>(p);
      nodes.push_back({n->fields.index, n->fields.obsCount, n->levels[0], n->levels[1]});
    }
    EXPECT_EQ(nodes, (std::vector<std::vector<int32_t>>{{0, 2, 0, 1}, {1, 1, 1, 0}}));
    // Subject 0 in periods 1 and 2: lo then mid.
    EXPECT_EQ(L.subjects.design[0], 2);
    EXPECT_EQ(L.subjects.design[1], 3);
    EXPECT_EQ(L.subjects.design[2], 1);
  });
  // Role 0 observations, whose responses are missing, form their own subjects.
  Panel panel;
  panel.Add("hi", 3, 2, M, 0);
  panel.Add("lo", 5, 1, M, 0);
  std::vector<int32_t> one = {1};
  LagControl R = Lag(one, 0, 2);
  R.roleVar = 0;
  SubjectSet zero{};
  R.roleZeroSubjects = &zero;
  WithLag(panel.t, false, R, nullptr, [&](Levelization& lev, LevelizeEft&) {
    EXPECT_EQ(R.subjects.count, 4);
    ASSERT_EQ(zero.count, 2);
    EXPECT_EQ(zero.design[0 * 5 + 1], 1);  // id 3, period 2: hi
    EXPECT_EQ(zero.design[1 * 5 + 0], 2);  // id 5, period 1: lo
    EXPECT_EQ(lev.model.contVars[0].center, 0);
    EXPECT_EQ(lev.model.contVars[0].halfRange, 1);
    // The role-0 observation of subject 3 in period 2 finds no period 1 in its set.
    lev.row = panel.t.rows - 2;
    double y = 0;
    zlevrgd(&lev.h, &y, nullptr, nullptr);
    EXPECT_EQ(R.currentLevel, -1);
  });
}

TEST(LagDesigns, FailuresOfTheDesign) {
  struct Case {
    const char* what;
    int32_t message;
    std::vector<std::string> args;
  } cases[] = {
      {"two observations of a subject in one period", 77, {"lagz"}},
      {"no subjects", 82, {"lagz"}},
      {"role 0 with every response present", 92, {"lagz", "r"}},
  };
  for (const Case& c : cases) {
    Panel panel;
    std::vector<int32_t> within = {1};
    std::vector<int32_t> pair = {1, 3};
    LagControl L = Lag(within, 0, 2);
    SubjectSet zero{};
    std::function<void(Levelization&)> prepare;
    bool withB = false;
    if (c.message == 77) panel.Add("mid", 3, 4, 1, 1);
    if (c.message == 82) {
      // The second within variable never has a level.
      withB = true;
      L = Lag(pair, 0, 2);
      prepare = [](Levelization& lev) { lev.model.flags2 |= QOR_LEV2_KEEP_MISSING; };
    }
    if (c.message == 92) {
      panel.Add("hi", 3, 2, 1.0, 0);
      L.roleVar = 0;
      L.roleZeroSubjects = &zero;
    }
    qortest::clearLog();
    int32_t result = -1;
    WithLag(panel.t, withB, L, prepare, [](Levelization&, LevelizeEft&) {}, &result);
    EXPECT_EQ(result, ZLEV_CONSTRUCTED_FAILED) << c.what;
    const auto* m = qortest::findMessage(174, c.message);
    ASSERT_NE(m, nullptr) << c.what;
    EXPECT_EQ(m->args, c.args) << c.what;
  }
}

}  // namespace

}  // namespace effects_lag_designs_test

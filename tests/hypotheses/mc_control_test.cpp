// CONTROL values: the level they name in a class part, a multimember
// component and a collection, and the messages of values that name none.
#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "qor/effects/levelize_model.h"
#include "qor/hypotheses/mc_control.h"
#include "qor/parsed_statement.h"
#include "qor_test.h"

namespace hypotheses_mc_control_test {

namespace {

// A model with CLASS variables A (a1, a2; width 4) and B (x, y, z; width 3),
// the multimember effect M (m1, m2, m3), the collection C of A and B, and
// the effects A*B, M*A and C.
struct Model {
  std::vector<std::string> aTexts = {"a1  ", "a2  "}, bTexts = {"x  ", "y  ", "z  "};
  std::vector<char*> aPtr, bPtr;
  LevelizeClassVar vars[2]{};
  std::vector<std::string> names = {"m1", "m2", "m3"};
  std::vector<char*> namePtr;
  int32_t nameLengths[3] = {2, 2, 2};
  LevelizeEft efts[2]{};
  int32_t eftCollectionVars[2] = {0, 1};
  LevelizeModel model{};
  LevelizeEffect ab{}, ma{}, c{};
  int32_t abVars[2] = {0, 1}, maVars[1] = {0}, mEft[1] = {0}, cEft[1] = {1};
  std::vector<int32_t> abTable, maTable = {0, 1};

  Model() {
    for (auto& s : aTexts) aPtr.push_back(&s[0]);
    for (auto& s : bTexts) bPtr.push_back(&s[0]);
    for (auto& s : names) namePtr.push_back(&s[0]);
    vars[0].levelCount = 2;
    vars[0].formatWidth = 4;
    vars[0].levelTexts = aPtr.data();
    vars[1].levelCount = 3;
    vars[1].formatWidth = 3;
    vars[1].levelTexts = bPtr.data();
    model.classCount = 2;
    model.classVars = vars;
    efts[0].type = QOR_EFT_MULTIMEMBER;
    efts[0].levelCount = 3;
    efts[0].levelNames = namePtr.data();
    efts[0].levelNameLengths = nameLengths;
    efts[1].type = QOR_EFT_COLLECTION;
    efts[1].classCount = 2;
    efts[1].classVars = eftCollectionVars;
    efts[1].levelCount = 5;
    model.eftCount = 2;
    model.efts = efts;
    for (int a = 0; a < 2; a++)
      for (int b = 0; b < 3; b++) abTable.insert(abTable.end(), {a, b});
    Effect(&ab, "A*B", 2, abVars, 6, abTable.data(), 0, nullptr);
    Effect(&ma, "M*A", 1, maVars, 2, maTable.data(), 1, mEft);
    Effect(&c, "C", 0, nullptr, 1, nullptr, 1, cEft);
  }
  void Effect(LevelizeEffect* e, const char* name, int32_t classCount, int32_t* classVars, int32_t levels,
              int32_t* table, int32_t eftCount, int32_t* eft) {
    e->name = const_cast<char*>(name);
    e->classCount = classCount;
    e->classVars = classVars;
    e->levelCount = levels;
    e->levelTable = table;
    e->eftCount = eftCount;
    e->efts = eft;
    e->model = &model;
    e->eftTable = &model;
  }
};

// The values as the parser hands them: a list of texts. stepRc: the code the
// step ends with (1012 once an ERROR is logged, 4 after a WARNING, though the
// call returns).
int32_t Control(const LevelizeModel* m, const LevelizeEffect* e, std::vector<const char*> values,
                int64_t stepRc = 0) {
  OptionSlot slot;
  std::memset(&slot, 0, sizeof slot);
  slot.present = QOR_LIST_TEXTS;
  slot.isList = 1;
  slot.form = QOR_SLOT_LIST;
  slot.list.count = (int32_t)values.size();
  slot.list.capacity = slot.list.count;
  slot.items = values.data();
  int32_t r = -99;
  qortest::clearLog();
  EXPECT_EQ(qortest::runInStep([&] { r = zmccntl((int32_t)values.size() - 1, &slot, 1, m, e); }), stepRc);
  return r;
}

TEST(McControl, ValuesNameTheLevel) {
  Model m;
  EXPECT_EQ(zlevEfClValN(&m.ab), 2);
  EXPECT_EQ(zlevEfClValN(&m.ma), 2);
  EXPECT_EQ(zlevEfClValN(&m.c), 2);
  EXPECT_EQ(zlevEftClValN(&m.ma, 0), 1);
  EXPECT_EQ(zlevEftClValN(&m.ma, 1), 1);
  // The first list entry is skipped: values start at index 1.
  struct Case {
    const LevelizeEffect* effect;
    std::vector<const char*> values;
    int32_t level;
    int32_t message;  // 0: none
  };
  const Case cases[] = {
      {&m.ab, {"skip", "a2", "y"}, 4, 0},
      {&m.ab, {"skip", "  a2 ", " z  "}, 5, 0},         // blanks around the values do not matter
      {&m.ab, {"skip", "A2", "y"}, -1, 178},             // case does
      {&m.ab, {"skip", "a1"}, -1, 176},                  // too few
      {&m.ab, {"skip", "a1", "x", "extra"}, 0, 177},     // too many: the surplus is ignored
      {&m.ab, {"skip"}, 0, 0},                           // no values: the first level
      {&m.ma, {"skip", "m3", "a2"}, 5, 0},               // multimember slowest
      {&m.ma, {"skip", "m4", "a2"}, -1, 178},
      {&m.c, {"skip", "", "y"}, 3, 0},                   // the second variable follows all levels of the first
      {&m.c, {"skip", "a2", " "}, 1, 0},
      {&m.c, {"skip", "a2", "y"}, -1, 178},              // only one variable may be given
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.effect->name) + " " + std::to_string(c.values.size()));
    const bool error = c.message == 176 || c.message == 178;  // 177 is a warning
    EXPECT_EQ(Control(&m.model, c.effect, c.values, error ? 1012 : c.message ? 4 : 0), c.level);
    for (int32_t msg : {176, 177, 178, 100}) EXPECT_EQ(qortest::findMessage(183, msg) != nullptr, msg == c.message) << msg;
  }
}

TEST(McControl, OneValueThatNamesNoLevel) {
  Model m;
  LevelizeEffect a = m.ma;  // A alone: its class part
  a.name = const_cast<char*>("A");
  a.eftCount = 0;
  EXPECT_EQ(Control(&m.model, &a, {"skip", "a2"}), 1);
  for (const char* value : {"", "a3"}) {
    SCOPED_TRACE(value);
    EXPECT_EQ(Control(&m.model, &a, {"skip", value}, 1012), -1);
    const auto* e = qortest::findMessage(183, 100);
    ASSERT_NE(e, nullptr);
    // An empty value is shown as "' '" (three characters).
    const std::string shown = *value ? value : "' '";
    EXPECT_EQ(e->args, (std::vector<std::string>{shown, "A"}));
  }
}

}  // namespace

}  // namespace hypotheses_mc_control_test

// Display names: the parameter cursor over the oats split-plot model
// levelized from the data set as Norva levelizes it (names against the
// columns of the reference fits), the widest names and levels, overrides by
// parameter names and labels, the intercept-hiding option, single-string
// names and the bound on constructed-effect level texts.
#include <gtest/gtest.h>

#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "../effects/levelize_fixture.h"
#include "../output/vep_fixture.h"
#include "core/osk_model_state.h"
#include "data/dataset_refs.h"
#include "qor/runtime/osk_bridge.h"
#include "qor_test.h"
#include "tables/osk_table.h"

namespace {

using levtest::Levelization;

// The name slots of a model state over a levelized model.
struct NameState {
  OskModelState s{};
  std::vector<char> text, levels, eftLevels;
  std::vector<int32_t> widths;
  std::vector<double> values;
  explicit NameState(LevelizeModel* m, int32_t eftSlotWidth = 0) {
    s.levelizedModel = m;
    s.textBufferSize = zlmnameBufferLength(m);
    text.assign((size_t)s.textBufferSize + 1, 0);
    int32_t w = 1;
    for (int32_t k = 0; k < m->classCount; k++) w = std::max(w, m->classVars[k].formatWidth);
    s.nameWidth = w;
    s.eftSlotWidth = eftSlotWidth;
    s.levelNamesSize = m->classCount * w + 1 + m->eftCount * eftSlotWidth;
    levels.assign((size_t)s.levelNamesSize, '#');
    widths.assign((size_t)std::max(1, 2 * m->classCount), 0);
    values.assign((size_t)std::max(1, m->classCount), 0);
    s.textBuffer = text.data();
    s.levelNames = levels.data();
    s.eftLevelNames = eftSlotWidth ? levels.data() + m->classCount * w + 1 : nullptr;
    s.levelWidths = widths.data();
    s.widestLevelWidths = widths.data() + m->classCount;
    s.levelValues = values.data();
    s.responseIndex = -1;
  }
  std::string slot(int32_t k) const {
    return std::string(s.levelNames + (size_t)k * s.nameWidth, (size_t)s.levelWidths[k]);
  }
};

nlohmann::json Fits() {
  std::ifstream in(qortest::sharedPath("reference/osk/fits.json"));
  return nlohmann::json::parse(in);
}

// Runs body on the oats model (Variety nitro Variety*nitro) levelized from
// the data set through the host's variable lists, as the procedures do.
void WithOats(const std::function<void(Levelization&)>& body) {
  levtest::Table t;  // only the shapes: the data come from the data set
  auto column = [](const char* name, bool character, int32_t length) {
    levtest::Column c;
    c.name = name;
    c.character = character;
    c.length = length;
    return c;
  };
  t.columns = {column("Block", true, 3), column("Variety", true, 11), column("nitro", false, 8),
               column("yield", false, 8)};
  t.rows = 0;
  bool ran = false;
  qortest::runInStep([&] {
    levtest::Levelization L;
    L.Build(t, {"Block", "Variety", "nitro"}, {}, {"yield"}, {{"Variety"}, {"nitro"}, {"Variety", "nitro"}});
    qor::host::DataSetError e;
    L.source.dataSet = qor::host::openInputDataSet("'" + qortest::sharedPath("data/oats.csv") + "'", "", &e);
    ASSERT_NE(L.source.dataSet, nullptr) << e.text;
    ASSERT_EQ(xbynext(L.source.dataSet), 1);
    QorVarDesc desc[4];
    const char* names[] = {"Block", "Variety", "nitro", "yield"};
    for (int i = 0; i < 4; i++) {
      int32_t number = 0;
      ASSERT_EQ(xvfind(L.source.dataSet, names[i], (int64_t)std::strlen(names[i]), &number, 0), 0);
      ASSERT_EQ(xvname(L.source.dataSet, number, &desc[i]), 0);
    }
    for (int i = 0; i < 3; i++) L.classVars[(size_t)i].hostVar = &desc[i];
    L.responses[0].hostVar = &desc[3];
    L.h.iterInit = nullptr;
    L.h.iterNext = nullptr;
    L.h.fetchValues = nullptr;
    L.source.pool = xmpoolc(0, 1024, 0);
    ASSERT_EQ(zlevrgi(&L.h), 0);
    ASSERT_EQ(zlevLevelsAll(&L.h, 0, nullptr), 0);
    body(L);
    ran = true;
    zlevtrm(&L.h, -17);
  });
  qor::host::dataStepEnd(false);
  EXPECT_TRUE(ran);
}

// The display name with its levels, as the reference names the columns.
std::string ShownName(const NameState& n, int32_t length, const LevelizeEffect* e) {
  std::string s(n.s.textBuffer, (size_t)length);
  for (int32_t j = 0; j < e->classCount; j++) s += " " + n.slot(e->classVars[j]);
  return s;
}

TEST(OskDisplayNames, OatsParameterNamesAndWidths) {
  const auto fits = Fits()["models"]["oats_splitplot"];
  WithOats([&](Levelization& L) {
    LevelizeModel* m = &L.model;
    ASSERT_EQ(m->columnCount, 20);
    NameState n(m);
    const LevelizeModel* cm = nullptr;
    const LevelizeEffect* e = nullptr;
    int32_t level = 0, count = 0;
    for (int32_t p = 0; p < m->columnCount; p++) {
      const int32_t length = zlmnameParName(&n.s, p, &cm, &e, &level, &count);
      EXPECT_EQ(ShownName(n, length, e), fits["columns"][(size_t)p].get<std::string>()) << "parameter " << p;
      // The numeric level's raw value travels with its text.
      const int32_t nitro = 2;
      const bool hasNitro = std::string(e->name).find("nitro") != std::string::npos;
      if (hasNitro) {
        EXPECT_EQ(n.values[nitro], std::stod(n.slot(nitro))) << p;
      } else {
        EXPECT_TRUE(n.values[nitro] != n.values[nitro]) << p;  // missing
      }
    }
    OskContext ctx{};
    ctx.modelState = &n.s;
    EXPECT_EQ(zlmnameMaxName(&ctx), 13);  // "Variety*nitro"
    EXPECT_EQ(n.s.widestName, 13);
    EXPECT_EQ(n.s.widestLevelWidths[0], 0);   // Block is in no effect
    EXPECT_EQ(n.s.widestLevelWidths[1], 11);  // "Golden Rain"
    EXPECT_EQ(n.s.widestLevelWidths[2], 3);   // "0.2"
    EXPECT_EQ(n.s.widestOverrideName, 0);

    // Single-string names and class names of one Variety*nitro column.
    const LevelizeEffect* vn = &m->effects[3];
    std::vector<char> buf((size_t)zlmnameBufferLength(m));
    int32_t len = zlmnameEffectName(buf.data(), m, vn, 5, 0);
    EXPECT_EQ(std::string(buf.data(), (size_t)len), "Variety*nitro Marvellous 0.2");
    len = zlmnameClassName(buf.data(), m, vn, nullptr, 5);
    EXPECT_EQ(std::string(buf.data(), (size_t)len), "Variety Marvellous nitro 0.2");
    const int32_t onlyNitro[] = {0, 1};
    len = zlmnameClassName(buf.data(), m, vn, onlyNitro, 5);
    EXPECT_EQ(std::string(buf.data(), (size_t)len), "nitro 0.2");
    EXPECT_EQ(zlmnameClassName(buf.data(), m, &m->effects[0], nullptr, 0), -1);  // the intercept

    // One level of one variable.
    EXPECT_EQ(zlmnameClassval(&n.s, 1, 2), 7);
    EXPECT_EQ(n.slot(1), "Victory");
    EXPECT_EQ(zlmnameClassval(&n.s, 2, 3), 3);
    EXPECT_EQ(n.values[2], 0.6);
    EXPECT_EQ(zlmnameClassval(&n.s, 2, -1), 0);
    EXPECT_TRUE(n.values[2] != n.values[2]);
    EXPECT_EQ(std::string(n.s.levelNames + 2 * n.s.nameWidth, (size_t)n.s.nameWidth),
              std::string((size_t)n.s.nameWidth, ' '));
    EXPECT_EQ(zlmnameClassval(&n.s, 7, 0), 0);  // no such variable
  });
}

TEST(OskDisplayNames, OverridesByParameterNamesAndLabels) {
  WithOats([&](Levelization& L) {
    LevelizeModel* m = &L.model;
    std::vector<std::string> names(20), labels(20);
    std::vector<char*> nameList(20), labelList(20);
    for (int p = 0; p < 20; p++) {
      names[(size_t)p] = "P" + std::to_string(p);
      labels[(size_t)p] = "Label of parameter " + std::to_string(p);
      nameList[(size_t)p] = &names[(size_t)p][0];
      labelList[(size_t)p] = &labels[(size_t)p][0];
    }
    nameList[3] = nullptr;  // absent entry: the effect name stays
    names[4].clear();       // empty entry: length 0
    m->parmNames = nameList.data();
    NameState n(m);
    n.s.showNames = 1;
    const LevelizeModel* cm = nullptr;
    const LevelizeEffect* e = nullptr;
    int32_t level = 0, count = 0;
    std::vector<std::string> shown;
    std::vector<int32_t> lengths;
    for (int32_t p = 0; p < 20; p++) {
      lengths.push_back(zlmnameParName(&n.s, p, &cm, &e, &level, &count));
      shown.emplace_back(n.s.textBuffer, (size_t)lengths.back());
    }
    EXPECT_EQ(shown[0], "P0");
    EXPECT_EQ(shown[3], "Variety");
    EXPECT_EQ(lengths[4], 0);
    EXPECT_EQ(shown[19], "P19");
    // Labels win over names.
    m->parmLabels = labelList.data();
    n.s.showLabels = 1;
    EXPECT_EQ(std::string(n.s.textBuffer, (size_t)zlmnameParName(&n.s, 0, &cm, &e, &level, &count)),
              "Label of parameter 0");
    OskContext ctx{};
    ctx.modelState = &n.s;
    EXPECT_EQ(zlmnameMaxName(&ctx), 13);  // measured on the plain effect names
    EXPECT_EQ(n.s.widestOverrideName, 21);  // "Label of parameter 10"
    EXPECT_EQ(n.s.showLabels, 1);
    EXPECT_EQ(n.s.showNames, 1);
    // A flag without its list is cleared by the measurement.
    m->parmLabels = nullptr;
    n.s.widestOverrideName = 0;
    zlmnameMaxName(&ctx);
    EXPECT_EQ(n.s.showLabels, 0);
    EXPECT_EQ(n.s.widestOverrideName, 7);  // entry 3 is absent: its effect name "Variety" counts
    m->parmNames = nullptr;
  });
}

// A hand-built model: character A (levels a1, a2), numeric B whose formatted
// levels are "2" and "10" followed by blanks, and the effects Intercept, A
// and A*B (all four combinations).
struct SmallModel {
  QorVarDesc a{}, b{};
  LevelizeClassVar vars[2]{};
  std::vector<std::string> aTexts = {"a1  ", "a2  "}, bTexts = {"2   ", "10  "};
  std::vector<char*> aPtrs, bPtrs;
  LevelizeLevelValue aValues[2]{}, bValues[2]{};
  int32_t abVars[2] = {0, 1}, aVars[1] = {0};
  int32_t abTable[8] = {0, 0, 0, 1, 1, 0, 1, 1}, aTable[2] = {0, 1};
  LevelizeEffect effects[3]{};
  LevelizeModel m{};
  SmallModel() {
    a.type = QOR_VAR_CHARACTER;
    a.name = "A";
    a.nameLength = 1;
    b.type = QOR_VAR_NUMERIC;
    b.name = "B";
    b.nameLength = 1;
    for (auto& s : aTexts) aPtrs.push_back(&s[0]);
    for (auto& s : bTexts) bPtrs.push_back(&s[0]);
    vars[0].hostVar = &a;
    vars[0].levelCount = 2;
    vars[0].formatWidth = 4;
    vars[0].levelTexts = aPtrs.data();
    aValues[0].text = "a1";
    aValues[0].length = 2;
    aValues[1].text = "a";  // a raw text of one letter and two blanks below
    aValues[1].length = 1;
    vars[0].levelValues = aValues;
    vars[1].hostVar = &b;
    vars[1].levelCount = 2;
    vars[1].formatWidth = 4;
    vars[1].levelTexts = bPtrs.data();
    bValues[0].number = 2;
    bValues[1].number = 10;
    vars[1].levelValues = bValues;
    effects[0].name = const_cast<char*>("Intercept");
    effects[0].columnCount = 1;
    effects[0].levelCount = 1;
    effects[1].name = const_cast<char*>("A");
    effects[1].columnCount = 2;
    effects[1].levelCount = 2;
    effects[1].classCount = 1;
    effects[1].classVars = aVars;
    effects[1].levelTable = aTable;
    effects[2].name = const_cast<char*>("A*B");
    effects[2].columnCount = 4;
    effects[2].levelCount = 4;
    effects[2].classCount = 2;
    effects[2].classVars = abVars;
    effects[2].levelTable = abTable;
    m.columnCount = 7;
    m.classCount = 2;
    m.classVars = vars;
    m.effectCount = 3;
    m.effects = effects;
    m.maxEffectNameLength = 20;
  }
};

TEST(OskDisplayNames, SingleStringNamesKeepLeadingBlanksAndStripTrailingOnes) {
  SmallModel sm;
  std::vector<char> buf((size_t)zlmnameBufferLength(&sm.m));
  EXPECT_EQ(zlmnameEffectName(buf.data(), &sm.m, &sm.effects[2], 0, 0), 8);
  EXPECT_EQ(std::string(buf.data(), 8), "A*B a1 2");
  EXPECT_EQ(zlmnameClassName(buf.data(), &sm.m, &sm.effects[2], nullptr, 0), 8);
  EXPECT_EQ(std::string(buf.data(), 8), "A a1 B 2");
  // With the name omitted its positions stay blank.
  EXPECT_EQ(zlmnameEffectName(buf.data(), &sm.m, &sm.effects[2], 3, 1), 9);
  EXPECT_EQ(std::string(buf.data(), 9), "    a2 10");
  // A formatted level that begins with blanks keeps them.
  sm.bTexts[0] = " 2  ";
  EXPECT_EQ(zlmnameEffectName(buf.data(), &sm.m, &sm.effects[2], 0, 0), 9);
  EXPECT_EQ(std::string(buf.data(), 9), "A*B a1  2");
  NameState n(&sm.m);
  int32_t w[2] = {0, 0};
  double v[2] = {0, 0};
  zlmnameEffectNam1(&n.s, n.s.textBuffer, n.s.levelNames, w, v, &sm.m, &sm.effects[2], 0, 0);
  EXPECT_EQ(w[1], 2);
  EXPECT_EQ(std::string(n.s.levelNames + n.s.nameWidth, 2), " 2");
  EXPECT_EQ(v[1], 2);
  // A character level whose raw text is one letter has width 1.
  zlmnameEffectNam1(&n.s, n.s.textBuffer, n.s.levelNames, w, v, &sm.m, &sm.effects[2], 2, 0);
  EXPECT_EQ(w[0], 1);
  EXPECT_TRUE(v[0] != v[0]);  // a character level has no number
}

TEST(OskDisplayNames, InterceptHidingCountsTheInterceptOnlyWithFlag0x40) {
  SmallModel sm;
  sm.effects[2].name = const_cast<char*>("B");  // only short names besides the intercept
  sm.effects[2].classCount = 1;
  sm.effects[2].classVars = sm.abVars + 1;
  sm.effects[2].levelTable = sm.aTable;
  sm.effects[2].columnCount = 2;
  sm.m.columnCount = 5;
  NameState n(&sm.m);
  OskContext ctx{};
  ctx.modelState = &n.s;
  EXPECT_EQ(zlmnameMaxName(&ctx), 9);  // "Intercept"
  ctx.hideIntercept = 1;
  EXPECT_EQ(zlmnameMaxName(&ctx), 1);
  sm.m.flags |= QOR_LEV_NO_INTERCEPT;
  EXPECT_EQ(zlmnameMaxName(&ctx), 9);
}

TEST(OskDisplayNames, ParameterCursorPassesOverEffectsWithoutColumns) {
  SmallModel sm;
  sm.effects[1].columnCount = 0;  // takes one call of its own
  NameState n(&sm.m);
  const LevelizeModel* cm = nullptr;
  const LevelizeEffect* e = nullptr;
  int32_t level = 0, count = 0;
  std::vector<std::string> seen;
  for (int32_t p = 0; p < 6; p++) {
    int32_t len = zlmnameParName(&n.s, p, &cm, &e, &level, &count);
    seen.emplace_back(n.s.textBuffer, (size_t)len);
  }
  EXPECT_EQ(seen, (std::vector<std::string>{"Intercept", "A", "A*B", "A*B", "A*B", "A*B"}));
  EXPECT_EQ(level, 3);
  EXPECT_EQ(count, 4);
}

// A constructed effect whose level texts come from a restored store: a level
// text longer than the name buffer is cut, and the name ends in "...".
TEST(OskDisplayNames, OverlongConstructedEffectNameIsCutWithDots) {
  SmallModel sm;
  std::string longLevel(3000, 'x');
  std::string shortLevel = "s1";
  char* levelNames[] = {&longLevel[0], &shortLevel[0]};
  int32_t levelLengths[] = {(int32_t)longLevel.size(), (int32_t)shortLevel.size()};
  LevelizeEft eft{};
  eft.name = const_cast<char*>("spl");
  eft.nameLength = 3;
  eft.levelCount = 2;
  eft.levelNames = levelNames;
  eft.levelNameLengths = levelLengths;
  sm.m.eftCount = 1;
  sm.m.efts = &eft;
  int32_t efts[] = {0};
  // spl*A: the constructed component first, then A, per column.
  int32_t table[] = {0, 0, 0, 1, 1, 0, 1, 1};
  LevelizeEffect& e = sm.effects[2];
  e.name = const_cast<char*>("spl*A");
  e.eftCount = 1;
  e.efts = efts;
  e.classCount = 1;
  e.classVars = sm.aVars;
  e.columnTable = table;
  e.columnTableWidth = 2;
  e.columnCount = 4;
  const int32_t length = zlmnameBufferLength(&sm.m);
  std::vector<char> buf((size_t)length + 16, '#');
  EXPECT_EQ(zlmnameEffectName(buf.data(), &sm.m, &e, 0, 0), length);
  EXPECT_EQ(std::string(buf.data() + length - 3, 3), "...");
  EXPECT_EQ(std::string(buf.data(), 8), "spl*A xx");
  EXPECT_EQ(buf[(size_t)length], '#');  // nothing past the buffer
  // A short level fits as usual: "spl*A s1 a1".
  EXPECT_EQ(zlmnameEffectName(buf.data(), &sm.m, &e, 2, 0), 11);
  EXPECT_EQ(std::string(buf.data(), 11), "spl*A s1 a1");
  // The constructed-effect slot of the state takes the level within its width.
  NameState n(&sm.m, 4);
  zlmnameEffectNam1(&n.s, n.s.textBuffer, n.s.levelNames, n.s.levelWidths, n.s.levelValues, &sm.m, &e, 2, 0);
  EXPECT_EQ(std::string(n.s.eftLevelNames, 4), "s1  ");
  EXPECT_EQ(n.slot(0), "a1");
  zlmnameEffectNam1(&n.s, n.s.textBuffer, n.s.levelNames, n.s.levelWidths, n.s.levelValues, &sm.m, &e, 0, 0);
  EXPECT_EQ(std::string(n.s.eftLevelNames, 4), "xxxx");
}

}  // namespace

namespace {

// A parameter table as the statements build it: the Effect column over the
// display name and one column per classification variable over its slot.
TEST(OskDisplayNames, ParameterTableWithClassColumns) {
  qor::host::resetOutput();
  qortest::session().setListingStream(nullptr);
  WithOats([&](Levelization& L) {
    LevelizeModel* m = &L.model;
    NameState n(m);
    vept::Manager out;
    OskTable table{};
    table.outputObject = out.manager;
    n.s.table = &table;
    OskContext ctx{};
    ctx.modelState = &n.s;
    const int32_t widest = zlmnameMaxName(&ctx);
    double estimate = 0;
    zosktblSetUpTable(&table, nullptr, "Parameters", 10, "ParameterEstimates", 0);
    zosktblAddColumnS(&table, widest, n.s.textBuffer, 0, "Effect");
    zosktblAddColClass(&n.s, n.s.widestLevelWidths, n.s.levelNames, n.s.levelValues);
    zosktblAddColumnD(&table, &estimate, 0, "Estimate");
    zosktblAddMultinomial(&n.s);  // no multinomial response: nothing
    zosktblInit(&table);
    zosktblOut(&table, "Anvo.Norva.ParameterEstimates", nullptr);
    const LevelizeModel* cm = nullptr;
    const LevelizeEffect* e = nullptr;
    int32_t level = 0, count = 0;
    for (int32_t p = 0; p < m->columnCount; p++) {
      zlmnameParName(&n.s, p, &cm, &e, &level, &count);
      estimate = p;
      zosktblPut(&table);
    }
    zosktblClose(&table);
  });
  const auto* tab = qor::host::currentDocument().findTable("ParameterEstimates");
  ASSERT_NE(tab, nullptr);
  ASSERT_EQ(tab->columns.size(), 4u);  // Block has width 0: no column
  EXPECT_EQ(tab->columns[1].name, "Variety");
  EXPECT_EQ(tab->columns[1].templateColumn, "Var");
  EXPECT_EQ(tab->columns[1].charLength, 11);
  EXPECT_EQ(tab->columns[2].name, "nitro");
  EXPECT_EQ(tab->columns[2].templateColumn, "NumVar");
  ASSERT_EQ(tab->rows.size(), 20u);
  const auto fits = Fits()["models"]["oats_splitplot"];
  for (size_t p = 0; p < 20; p++) {
    std::string name = tab->rows[p][0].text;
    if (!tab->rows[p][1].text.empty()) name += " " + tab->rows[p][1].text;
    if (!tab->rows[p][2].missing()) name += " " + levtest::Best12(tab->rows[p][2].number);
    EXPECT_EQ(name, fits["columns"][p].get<std::string>()) << p;
    EXPECT_EQ(tab->rows[p][3].number, (double)p);
  }
}

// The print flags of the classification columns become their "prt"
// dynamics, and a multinomial response adds its category column over the
// response's level slot.
TEST(OskDisplayNames, ClassColumnPrintFlagsAndTheResponseCategory) {
  qor::host::resetOutput();
  qortest::session().setListingStream(nullptr);
  WithOats([&](Levelization& L) {
    LevelizeModel* m = &L.model;
    NameState n(m);
    vept::Manager out;
    OskTable table{};
    table.outputObject = out.manager;
    n.s.table = &table;
    n.s.responseIndex = 1;  // Variety as the response category
    const int32_t widths[] = {3, 11, 8}, prints[] = {1, 0, 1};
    zosktblSetUpTable(&table, nullptr, "Categories", 10, "Categories", 0);
    zosktblAddColClassPrt(&n.s, widths, prints, n.s.levelNames, n.s.levelValues);
    n.s.levelWidths[1] = 11;
    zosktblAddMultinomial(&n.s);
    zosktblInit(&table);
    zosktblOut(&table, "Anvo.Norva.Categories", nullptr);
    std::memcpy(n.s.levelNames + n.s.nameWidth, "Marvellous ", 11);
    n.s.levelValues[2] = 0.25;
    zosktblPut(&table);
    zosktblClose(&table);
  });
  const auto* tab = qor::host::currentDocument().findTable("Categories");
  ASSERT_NE(tab, nullptr);
  ASSERT_EQ(tab->columns.size(), 4u);
  const char* names[] = {"Block", "Variety", "nitro", "Variety"};
  const char* templates[] = {"Var", "Var", "NumVar", "VarID"};
  const int prt[] = {1, 0, 1, 1};
  for (size_t c = 0; c < 4; c++) {
    EXPECT_EQ(tab->columns[c].name, names[c]) << c;
    EXPECT_EQ(tab->columns[c].templateColumn, templates[c]) << c;
    ASSERT_NE(tab->columns[c].dynamic("prt"), nullptr) << c;
    EXPECT_EQ(tab->columns[c].dynamic("prt")->value.integer, prt[c]) << c;
  }
  ASSERT_EQ(tab->rows.size(), 1u);
  EXPECT_EQ(tab->rows[0][1].text, "Marvellous");
  EXPECT_EQ(tab->rows[0][2].number, 0.25);
  EXPECT_EQ(tab->rows[0][3].text, "Marvellous");
}

}  // namespace

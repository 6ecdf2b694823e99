// Names of effects, levels and smoothers, and the column description of a
// program symbol.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "names/tvl_names.h"
#include "names/tvl_smoother_name.h"
#include "qor/effects/levelize_model.h"
#include "qor/gcb.h"
#include "qor/services/compiler_types.h"
#include "qor_test.h"
#include "qor/effects/levelize_effect.h"
#include "random/tvl_random.h"

namespace {

// Builds the chained blocks that tvlsnam reads. Each block points at its effect, and each effect's
// name points into the string held in names, so the three vectors must live together and keep
// their size. A copied Smoother would still point into the one it was copied from.
struct Smoother {
  std::vector<std::string> names;
  std::vector<LevelizeEffect> effects;
  std::vector<TvlRandomEffect> blocks;
  Smoother(int32_t structure, std::vector<std::string> variables) : names(std::move(variables)) {
    // Both vectors get their full size before any address is taken, because a later reallocation
    // would leave blocks[k].effect dangling.
    effects.resize(names.size());
    blocks.resize(names.size());
    for (size_t k = 0; k < names.size(); k++) {
      effects[k] = LevelizeEffect{};
      effects[k].name = names[k].data();
      blocks[k] = TvlRandomEffect{};
      blocks[k].effect = &effects[k];
      blocks[k].structure = structure;
      // Each block repeats the total count. The test hands tvlsnam only a pointer to the first
      // block, with no separate number of variables.
      blocks[k].effectCount = (int32_t)names.size();
    }
  }
};

TEST(TarnvelNames, SmootherLabels) {
  struct Case {
    int32_t structure;
    std::vector<std::string> variables;
    int32_t size;
    const char* text;
  } cases[] = {
      {TVL_COV_RSMOOTH, {"x", "y", "z"}, 40, "RSmooth(x, y, z)"},
      {TVL_COV_PSPLINE, {"time"}, 40, "P-Spline(time)"},
      // The room runs out: the list ends with ",..." and the parenthesis.
      {TVL_COV_RSMOOTH, {"x", "y", "z"}, 16, "RSmooth(x,...)"},
      {TVL_COV_RSMOOTH, {"alpha", "beta", "gamma"}, 24, "RSmooth(alpha, beta,...)"},
  };
  // The third case shows the limit. "RSmooth(x, y, z)" has 16 characters and is still shortened in
  // a room of 16, while "RSmooth(x, y,...)" would take 17, so only x remains.
  for (const Case& c : cases) {
    Smoother s(c.structure, c.variables);
    std::string buffer((size_t)c.size, '#');
    const int32_t n = tvlsnam(&buffer[0], c.size, s.blocks.data());
    const std::string want = c.text;
    // The result is the text length plus one, also when the text fills the room: "RSmooth(alpha,
    // beta,...)" has exactly 24 characters in a buffer of 24, and 25 comes back.
    EXPECT_EQ(n, (int32_t)want.size() + 1) << want;
    EXPECT_EQ(buffer.substr(0, want.size()), want);
    EXPECT_EQ(buffer.find_first_not_of(' ', want.size()), std::string::npos) << "not blank-padded: " << buffer;
  }
}

}  // namespace

// Level names of a small hand-made model: CLASS a (numeric, levels 1 and 2)
// and g (character, stored f and m, formatted Female and Male); effects
// Intercept, a and a*g.
namespace {

// The model points into this object's own arrays, so it is valid only while the object lives, and
// a copy would still refer to the arrays of its source.
struct NamedModel {
  QorVarDesc descs[2] = {};
  char texts[4][8];
  char* levelTexts[2][2];
  LevelizeLevelValue values[2][2] = {};
  LevelizeClassVar vars[2] = {};
  int32_t aVars[1] = {0}, agVars[2] = {0, 1};
  // One row per effect level, one column per crossed variable, holding zero-based level indexes.
  // Level 2 of a*g is the pair at positions 4 and 5, (1, 0): second level of a, first level of g.
  int32_t aTable[2] = {0, 1}, agTable[8] = {0, 0, 0, 1, 1, 0, 1, 1};
  LevelizeEffect effects[3] = {};
  LevelizeModel model = {};
  NamedModel() {
    const char* shown[4] = {"1", "2", "Female", "Male"};
    for (int k = 0; k < 4; k++) {
      // The formatted texts are blank-padded to formatWidth and carry no terminating null, so
      // readers must go by the width.
      std::memset(texts[k], ' ', 8);
      std::memcpy(texts[k], shown[k], std::strlen(shown[k]));
    }
    descs[0].type = QOR_VAR_NUMERIC;
    descs[1].type = QOR_VAR_CHARACTER;
    descs[1].length = 4;
    for (int j = 0; j < 2; j++) {
      vars[j].hostVar = &descs[j];
      vars[j].levelCount = 2;
      vars[j].formatWidth = 8;
      // Variable j owns two consecutive rows of texts: 0 and 1 for a, 2 and 3 for g.
      levelTexts[j][0] = texts[2 * j];
      levelTexts[j][1] = texts[2 * j + 1];
      vars[j].levelTexts = levelTexts[j];
      vars[j].levelValues = values[j];
    }
    values[0][0].number = 1;
    values[0][1].number = 2;
    // Stored values are padded to the variable's length of 4, so a reported length of 1 for "f"
    // means the trailing blanks were not counted.
    values[1][0].text = "f   ";
    values[1][0].length = 4;
    values[1][1].text = "m   ";
    values[1][1].length = 4;
    const char* names[3] = {"Intercept", "a", "a*g"};
    for (int e = 0; e < 3; e++) effects[e].name = const_cast<char*>(names[e]);
    effects[0].levelCount = 1;
    effects[1].classCount = effects[1].crossedCount = 1;
    effects[1].classVars = effects[1].crossed = aVars;
    effects[1].levelCount = 2;
    effects[1].levelTable = aTable;
    effects[2].classCount = effects[2].crossedCount = 2;
    effects[2].classVars = effects[2].crossed = agVars;
    effects[2].levelCount = 4;
    effects[2].levelTable = agTable;
    model.classCount = 2;
    model.classVars = vars;
    model.effectCount = 3;
    model.effects = effects;
    // Sets the name width, which is larger than the longest name here. With the extra 200 it gives
    // the 220 characters that the tests expect to be filled.
    model.maxEffectNameLength = 20;
  }
};

// Output areas prefilled with '#' and -1, so that an untouched position can be told from one that
// was blanked or set to zero. The name has one character beyond the 220 as a guard.
struct Buffers {
  std::string name = std::string(221, '#');
  std::string slots = std::string(16, '#');
  int32_t lengths[2] = {-1, -1};
  const double* raw[2] = {nullptr, nullptr};
  // The slot width of 8 must match the width argument passed in the calls below.
  std::string slot(int j) const { return slots.substr((size_t)j * 8, 8); }
};

// Compares the address, not the number: a missing raw value is reported by pointing at the shared
// tvlMissingValue.
bool missing(const double* p) { return p == &tvlMissingValue; }

TEST(TarnvelNames, LevelTextsOfOneLevel) {
  NamedModel m;
  Buffers b;
  // a*g at level 2 (a = 2, g = f): the formatted number, the stored text.
  EXPECT_EQ(tvlnam1(&b.name[0], &b.slots[0], b.lengths, b.raw, &m.model, 2, 2, 8, 0), 3);
  EXPECT_EQ(b.name.substr(0, 220), "a*g" + std::string(217, ' '));
  EXPECT_EQ(b.name[220], '#');  // no more than the name width + 200
  EXPECT_EQ(b.slot(0), "2       ");
  EXPECT_EQ(b.slot(1), "f       ");
  EXPECT_EQ(b.lengths[0], 1);
  EXPECT_EQ(b.lengths[1], 1);
  // An assertion that ends the test, since the next line reads through the pointer as a real level
  // value.
  ASSERT_FALSE(missing(b.raw[0]));
  EXPECT_EQ(*b.raw[0], 2.0);
  EXPECT_TRUE(missing(b.raw[1]));
  // The box-plot form: character variables take their formatted level too.
  EXPECT_EQ(tvlnam2(&b.name[0], &b.slots[0], b.lengths, b.raw, &m.model, 2, 3, 8, 0), 3);
  // Level 3 is the row (1, 1), so g is at its second level and gives "Male" with length 4, where
  // the stored text would be "m".
  EXPECT_EQ(b.slot(1), "Male    ");
  EXPECT_EQ(b.lengths[1], 4);
  EXPECT_TRUE(missing(b.raw[1]));
  // Keeping: a's level refreshes, g's slot stays as it was.
  EXPECT_EQ(tvlnam1(&b.name[0], &b.slots[0], b.lengths, b.raw, &m.model, 1, 0, 8, 1), 1);
  EXPECT_EQ(b.slot(0), "1       ");
  EXPECT_EQ(b.slot(1), "Male    ");
  EXPECT_EQ(*b.raw[0], 1.0);
  // The name alone (level -1, and an effect without CLASS variables): every
  // slot empty, keep or not.
  for (int32_t keep : {0, 1}) {
    EXPECT_EQ(tvlnam1(&b.name[0], &b.slots[0], b.lengths, b.raw, &m.model, 2, -1, 8, keep), 3);
    EXPECT_EQ(b.slots, std::string(16, ' '));
    EXPECT_EQ(b.lengths[0] + b.lengths[1], 0);
    EXPECT_TRUE(missing(b.raw[0]) && missing(b.raw[1]));
  }
  // Level 0 is a valid level of Intercept, but the effect has no CLASS variables to fill a slot
  // from. The result is again the length of the effect name, 9.
  EXPECT_EQ(tvlnam1(&b.name[0], &b.slots[0], b.lengths, b.raw, &m.model, 0, 0, 8, 0), 9);
  EXPECT_EQ(b.name.substr(0, 10), "Intercept ");
  EXPECT_EQ(b.slots, std::string(16, ' '));
}

TEST(TarnvelNames, OneLineNames) {
  NamedModel m;
  struct Case {
    int32_t effect, level, suppress;
    const char* text;
  } cases[] = {
      {2, 1, 0, "a*g 1 Male"},
      {2, 2, 1, "2 Female"},
      {1, 1, 0, "a 2"},
      {0, 0, 0, "Intercept"},
      {2, -1, 0, "a*g"},
  };
  // Level 1 of a*g is the row (0, 1), hence "1 Male". Character levels appear formatted here,
  // unlike the stored text from tvlnam1, and a nonzero suppress drops the effect name along with
  // its separating blank.
  for (const Case& c : cases) {
    std::string buffer(220, '#');
    const int32_t n = tvlname(&buffer[0], &m.model, c.effect, c.level, c.suppress);
    // Here n is the text length itself, without the extra one that tvlsnam adds.
    EXPECT_EQ(buffer.substr(0, (size_t)n), c.text);
    EXPECT_EQ(buffer.find_first_not_of(' ', (size_t)n), std::string::npos) << c.text;
  }
}

TEST(TarnvelNames, ColumnDescriptionOfAProgramSymbol) {
  struct Case {
    char type;
    int32_t size;
    const char* format;
    int32_t width, decimals;
    const char* label;
    const char* name;
    int32_t wantWidth, wantDisplay;
    int64_t wantLength;
  } cases[] = {
      {'n', 8, "BEST12.", 0, 0, "Rate", "BEST", 12, 12, 8},
      {'n', 8, "DOLLAR10.2", 10, 2, "", "DOLLAR", 10, 10, 8},
      {'n', 8, "E", 0, 0, "", "E", 0, 0, 8},         // one character stays whole
      {'n', 8, "5.", 5, 0, "", "5", 5, 5, 8},          // the first character stays
      {'c', 6, "$CHAR", 6, 0, "", "$CHAR", 6, 0, 6},  // nothing removed: no display width
  };
  int64_t rc = qortest::runInStep([&] {
    MemPool* pool = qorGcb()->sessionPool;
    // A width of 0 in the attributes is filled from the digits in the format name, as "BEST12."
    // gives BEST and 12. The trailing digits and decimals are cut from the name, but never its
    // first character.
    for (const Case& c : cases) {
      CmpSymbolAttributes a = {};
      a.label = c.label;
      a.labelLength = (int32_t)std::strlen(c.label);
      a.formatName = c.format;
      a.formatNameLength = (int32_t)std::strlen(c.format);
      a.formatWidth = c.width;
      a.formatDecimals = c.decimals;
      CmpSymbol sym = {};
      sym.name = "rate";
      // The length here is that of the symbol's name; the length of the data is in size, and that
      // is what d.length must receive.
      sym.length = 4;
      sym.type = (uint8_t)c.type;
      sym.size = c.size;
      sym.variable = -1;
      sym.attributes = &a;
      QorVarDesc d;
      // The attributes come back as the same pointer, not as a copy.
      EXPECT_EQ(tvlsynm(&sym, &d, pool), &a);
      EXPECT_EQ(std::string(d.name), "rate");
      EXPECT_EQ(d.type, c.type == 'c' ? QOR_VAR_CHARACTER : QOR_VAR_NUMERIC);
      EXPECT_EQ(d.length, c.wantLength);
      EXPECT_EQ(std::string(d.formatName, (size_t)d.formatNameLength), c.name) << c.format;
      EXPECT_EQ(d.formatWidth, c.wantWidth) << c.format;
      EXPECT_EQ(d.formattedWidth, c.wantDisplay) << c.format;
      EXPECT_EQ(d.formatDecimals, c.decimals);
      // A null label and an empty one both count as no label.
      EXPECT_EQ(std::string(d.label ? d.label : ""), c.label);
      EXPECT_EQ(d.number, -1);
    }
    // Without attributes: the name, type and length, and null.
    CmpSymbol plain = {};
    plain.name = "total";
    plain.length = 5;
    plain.type = 'c';
    plain.size = 12;
    QorVarDesc d;
    EXPECT_EQ(tvlsynm(&plain, &d, pool), nullptr);
    EXPECT_EQ(std::string(d.name), "total");
    EXPECT_EQ(d.type, QOR_VAR_CHARACTER);
    EXPECT_EQ(d.length, 12);
    EXPECT_EQ(d.formatNameLength, 0);
  });
  // The expectations run inside the step, so its return code is checked separately.
  EXPECT_EQ(rc, 0);
}

}  // namespace

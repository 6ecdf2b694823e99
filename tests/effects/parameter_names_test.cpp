// Parameter names and labels: the pass on warpbreaks wool*tension in column
// order, the label style and numbered names, constructed-effect level names,
// the VALIDVARNAME rule and the naming-class prefixes.
#include <gtest/gtest.h>

#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "core/session_impl.h"
#include "warpbreaks_table.h"
#include "qor/effects/name_records.h"
#include "qor/effects/parameter_names.h"
#include "qor/effects/spline_control.h"
#include "qor_test.h"

namespace effects_parameter_names_test {

namespace {

using levtest::Levelization;
using levtest::Table;
using Names = std::vector<std::string>;

Table Warpbreaks() { return levtest::WarpbreaksTable(false); }

// Both lists hold one entry per design column, in the same order, so index c in names and labels
// means the same column.
struct Named {
  Names names, labels;
};

// The pass with names on; prepare sets the model's naming options.
Named Pass(const std::vector<std::vector<std::string>>& effects, const std::function<void(LevelizeModel&)>& prepare) {
  // The strings are copied into out inside the step, so the result does not depend on model memory
  // once the handle is terminated.
  Table t = Warpbreaks();
  Named out;
  qortest::runInStep([&] {
    Levelization L;
    L.Build(t, {"wool", "tension"}, {}, {"breaks"}, effects);
    // The flag has to be cleared and the options prepared after Build has set up the model and
    // before zlevrgi, the call whose names are checked below.
    L.model.flags &= (uint8_t)~QOR_LEV_NO_NAMES;
    if (prepare) prepare(L.model);
    L.source.pool = xmpoolc(0, 1024, 0);
    ASSERT_EQ(zlevrgi(&L.h), 0);
    ASSERT_NE(L.model.parmNames, nullptr);
    for (int32_t c = 0; c < L.model.columnCount; c++) {
      out.names.push_back(L.model.parmNames[c]);
      out.labels.push_back(L.model.parmLabels[c]);
    }
    zlevtrm(&L.h, -17);
  });
  return out;
}

// The columns count 1 + 2 + 3 + 6 + 2 = 14. In the crossing tension varies fastest, and levels run
// in sorted order H, L, M. The repeated wool effect would give woolA and woolB again, so its names
// get the suffix 2.
TEST(ParameterNames, WarpbreaksInColumnOrderDuplicatesMadeUnique) {
  Named n = Pass({{"wool"}, {"tension"}, {"wool", "tension"}, {"wool"}}, nullptr);
  EXPECT_EQ(n.names, (Names{"Intercept", "woolA", "woolB", "tensionH", "tensionL", "tensionM", "woolAtensionH",
                            "woolAtensionL", "woolAtensionM", "woolBtensionH", "woolBtensionL", "woolBtensionM",
                            "woolA2", "woolB2"}));
  EXPECT_EQ(n.labels[0], "Intercept");
  EXPECT_EQ(n.labels[1], "wool A");
  // Index 8 is the third crossed column: the intercept is 0, wool 1 and 2, tension 3 to 5, so the
  // crossing starts at 6 with A and H.
  EXPECT_EQ(n.labels[8], "wool A * tension M");
}

TEST(ParameterNames, LabelStyleAndNumberedNames) {
  // Level parts start at the width of the longest effect name.
  Named n = Pass({{"wool"}, {"wool", "tension"}}, [](LevelizeModel& m) { m.labelNaming = 1; });
  ASSERT_EQ(n.labels.size(), 9u);
  // The longest effect name, wool*tension, has 12 characters and one blank follows it. The 4
  // characters of wool are therefore padded with 9 blanks, which become 9 underscores in the name.
  EXPECT_EQ(n.labels[1], "wool         A");
  EXPECT_EQ(n.labels[3], "wool*tension A H");
  EXPECT_EQ(n.names[1], "wool_________A");
  Named right = Pass({{"wool"}}, [](LevelizeModel& m) { m.labelNaming = 2; });
  EXPECT_EQ(right.labels[2], "wool B");
  Named numbered = Pass({{"tension"}}, [](LevelizeModel& m) {
    m.labelNaming = 2;
    m.numberedNames = 1;
  });
  // The numbers count within an effect: the intercept is _X1 and the three tension levels start at
  // _X1 again, so numbered names can repeat across effects.
  EXPECT_EQ(numbered.names, (Names{"_X1", "_X1", "_X2", "_X3"}));
}

TEST(ParameterNames, ConstructedEffectLevelNames) {
  // The handle is filled by hand and no data are read; the naming routine gets just the
  // descriptors, level texts and counts set here.
  qortest::runInStep([] {
    LevelizeSource source{};
    source.pool = xmpoolc(0, 1024, 0);
    QorVarDesc d[4]{};
    const char* names[] = {"x", "c", "age", "dose"};
    for (int k = 0; k < 4; k++) {
      d[k].name = names[k];
      d[k].nameLength = (int32_t)std::strlen(names[k]);
      d[k].type = k == 1 ? QOR_VAR_CHARACTER : QOR_VAR_NUMERIC;
    }
    LevelizeClassVar cont[3]{}, cls[1]{};
    cont[0].hostVar = &d[0];
    cont[1].hostVar = &d[2];
    cont[2].hostVar = &d[3];
    char a[] = "a", b[] = "b";
    char* texts[] = {a, b};
    cls[0].hostVar = &d[1];
    cls[0].levelCount = 2;
    cls[0].levelTexts = texts;
    cls[0].formatWidth = 1;
    LevelizeModel m{};
    m.contVars = cont;
    m.contCount = 3;
    m.classVars = cls;
    m.classCount = 1;
    m.flags = QOR_LEV_FIXED_LEVELS;
    LevelizeHandle h{};
    h.source = &source;
    h.model = &m;
    // These are positions in cont and cls, not in d: 1 and 2 in spl mean age and dose, because
    // cont skips the CLASS variable c.
    int32_t x = 0, c = 0, spl[] = {1, 2};
    LevelizeEft collection{};
    collection.type = QOR_EFT_COLLECTION;
    collection.contCount = 1;
    collection.contVars = &x;
    collection.classCount = 1;
    collection.classVars = &c;
    // One name for x plus one for c. Under fixed levels the two levels of c give a single name,
    // that of the first level.
    collection.levelCount = 2;
    ASSERT_EQ(zlevEftVarParmLevName(&h, &collection), 0);
    ASSERT_NE(collection.levelNames, nullptr);
    EXPECT_EQ(std::string(collection.levelNames[0], (size_t)collection.levelNameLengths[0]), "x");
    EXPECT_EQ(std::string(collection.levelNames[1], (size_t)collection.levelNameLengths[1]), "c:a");
    SplineControl sc{};
    sc.columnsPerVariable = 4;
    LevelizeEft spline{};
    spline.type = QOR_EFT_SPLINE;
    spline.contCount = 2;
    spline.contVars = spl;
    // Two variables with 4 columns each; the names run through the columns of age before those of
    // dose.
    spline.levelCount = 8;
    spline.spline = &sc;
    zlevEftVarParmLevName(&h, &spline);
    Names got;
    for (int k = 0; k < 8; k++) got.push_back(std::string(spline.levelNames[k], (size_t)spline.levelNameLengths[k]));
    EXPECT_EQ(got, (Names{"age:1", "age:2", "age:3", "age:4", "dose:1", "dose:2", "dose:3", "dose:4"}));
    EXPECT_EQ(spline.maxLevelNameLength, 6);
    // Reference-orthogonal coding names levels by number: OREF1 .. OREF12.
    std::vector<std::string> twelve(12, "t");
    // These pointers refer to the strings in twelve, which must neither be resized nor go away
    // while the CLASS variable uses them. All the texts are equal, so the names checked below
    // can't come from them.
    std::vector<char*> tt;
    for (auto& s : twelve) tt.push_back(&s[0]);
    cls[0].levelTexts = tt.data();
    cls[0].levelCount = 12;
    cls[0].paramCode = 3;
    LevelizeEft lag{};
    lag.type = QOR_EFT_LAG;
    lag.classCount = 1;
    lag.classVars = &c;
    m.flags = 0;
    zlevEftVarParmLevName(&h, &lag);
    EXPECT_EQ(std::string(lag.levelNames[9], (size_t)lag.levelNameLengths[9]), "OREF10");
    EXPECT_EQ(std::string(lag.levelNames[11], (size_t)lag.levelNameLengths[11]), "OREF12");
    xmpoold(source.pool);
  });
}

// Reads a blank-padded field of width w that need not end in a zero byte.
std::string Field(const char* f, int32_t w) { return std::string(f, (size_t)qorNameTrimmed(f, w)); }

TEST(NameRecords, ValidVariableNames) {
  auto& options = qortest::session().impl()->systemOptions;
  qortest::runInStep([&] {
    const struct {
      const char* in;
      const char* v7;
    } cases[] = {{"1.5", "1D5"}, {"-2", "N2"}, {"+3", "P3"}, {"1E-5", "1EN5"}, {"E5", "E5"}, {"  a.b", "a.b"}};
    for (const auto& c : cases) {
      char buf[32];
      std::memset(buf, ' ', sizeof buf);
      std::memcpy(buf, c.in, std::strlen(c.in));
      zmzname(nullptr, buf, 32, 0);
      EXPECT_EQ(Field(buf, 32), c.v7) << c.in;
    }
    char host[40] = "1D5";
    // Unlike the padded buffer above, host is zero-terminated. The leading digit gets an
    // underscore in front, so 3 characters become 4, the length returned.
    EXPECT_EQ(zname(host, 40), 4);
    EXPECT_EQ(std::string(host, 4), "_1D5");
    char spaced[40] = "a b-c";
    zname(spaced, 40);
    EXPECT_EQ(std::string(spaced, 5), "a_b_c");
    char longer[41];
    std::memset(longer, 'x', 40);
    longer[40] = 0;
    EXPECT_EQ(zname(longer, 40), 32);
  });
  // The option belongs to the shared session, so it is changed between steps and set to V7 at the
  // end; otherwise later tests would run under the other rule.
  options["VALIDVARNAME"] = "any";
  qortest::runInStep([&] {
    char buf[32];
    std::memset(buf, ' ', sizeof buf);
    std::memcpy(buf, "1.5", 3);
    zmzname(nullptr, buf, 32, 0);
    EXPECT_EQ(Field(buf, 32), "1.5");
    char host[40] = "1.5 x";
    EXPECT_EQ(zname(host, 40), 5);
    EXPECT_EQ(std::string(host, 5), "1.5 x");
  });
  options["VALIDVARNAME"] = "V7";
}

TEST(NameRecords, ClassPrefixesAndAlignedLabels) {
  qortest::runInStep([] {
    MemPool* pool = xmpoolc(0, 1024, 0);
    NameClass* c = zmnalcl(2, pool);
    ASSERT_NE(c, nullptr);
    EXPECT_EQ(c[0].cprefix, -1);
    // A name of the full width keeps n - 2 characters in front of its levels.
    std::memset(c[0].name, 'n', 32);
    std::memcpy(c[0].label, "size", 4);
    c[0].numeric = 1;
    NameLevel l[2]{};
    const char* values[] = {"  10", " 200"};
    for (int k = 0; k < 2; k++) {
      // This blanks the whole record, pointers included, so next and owner must be assigned after
      // it.
      std::memset(&l[k], ' ', sizeof l[k]);
      l[k].next = k == 0 ? &l[1] : nullptr;
      l[k].owner = &c[0];
      std::memcpy(l[k].name, values[k], 4);
      std::memcpy(l[k].label, values[k], 4);
      std::memcpy(l[k].shortName, values[k], 4);
      std::memcpy(l[k].label2, values[k], 4);
    }
    c[0].levels = l;
    // cprefix 0: only the level's name.
    std::memcpy(c[1].name, "g", 1);
    std::memcpy(c[1].label, "g", 1);
    c[1].cprefix = 0;
    NameLevel g{};
    std::memset(&g, ' ', sizeof g);
    g.next = nullptr;
    g.owner = &c[1];
    std::memcpy(g.name, "lo", 2);
    std::memcpy(g.shortName, "lo", 2);
    std::memcpy(g.label, "lo", 2);
    std::memcpy(g.label2, "lo", 2);
    c[1].levels = &g;
    // The level chains, owners, numeric flag and cprefix must all be in place before this call,
    // which fills the prefixed names and rewrites the labels.
    zmnprcl(c, 2);
    // The blank both labels share is gone; the values stay aligned.
    EXPECT_EQ(Field(l[0].label, 256), "size  10");
    EXPECT_EQ(Field(l[1].label, 256), "size 200");
    EXPECT_EQ(Field(l[0].prefixed, 32), std::string(30, 'n') + "10");
    EXPECT_EQ(Field(g.prefixed, 32), "lo");
    // One level from each crossed variable. The 30 characters of prefix and 200 make 33, one over
    // the width of 32, so the last 0 and all of lo drop out of the name.
    NameLevel* entries[2] = {&l[1], &g};
    NameColumn col{};
    col.levels = entries;
    col.nways = 2;
    col.leading = 2;
    zmname(&col, 1);
    EXPECT_EQ(Field(col.name, 32), std::string(30, 'n') + "20");  // cut at the name width
    // The second label of 200 still has its own leading blank, which with the separating blank
    // gives two.
    EXPECT_EQ(Field(col.label, 256), "size  200 * g lo");  // second labels: not aligned
    xmpoold(pool);
  });
}

}  // namespace

}  // namespace effects_parameter_names_test

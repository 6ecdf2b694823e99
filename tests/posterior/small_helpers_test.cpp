// Small helpers of the post-fit service: generated names and labels, field
// moves, strided copies, format widths and statement-node names.
#include <cstring>
#include <string>

#include "core/catalog.h"
#include "qor/parsed_statement.h"
#include "qor/posterior/small_helpers.h"
#include "qor_test.h"

namespace {

// A text field over its own buffer, filled with '#' to show what is written.
struct Field {
  // Larger than the widest field used here (60 bytes), so filler remains behind a field's capacity
  // and a write past it shows up as a lost '#'.
  char bytes[64];
  // Points into bytes of this same object. A copied Field would still refer to the buffer of the
  // one it was copied from, so build fields in place and pass &x.f.
  TextField f;
  // The text goes in without its terminator and its length becomes the used count; it has to fit
  // in bytes.
  explicit Field(int64_t capacity, const char* text = "") {
    std::memset(bytes, '#', sizeof bytes);
    std::memcpy(bytes, text, std::strlen(text));
    f = TextField{capacity, (int64_t)std::strlen(text), bytes};
  }
  std::string used() const { return std::string(bytes, (size_t)f.used); }
  std::string all(size_t n) const { return std::string(bytes, n); }
};

TEST(SmallHelpers, PrefixNamesAndLabels) {
  qortest::runInStep([] {
    // A prefix overlays the start of the source name and does not lengthen it: "P_" over "HEIGHT"
    // leaves "P_IGHT", and the six characters of "AOV16_" cover it completely. Codes 0, 1 and 12
    // leave name and label as they are.
    struct Case {
      int32_t code;
      const char* name;
      const char* label;
    } cases[] = {
        {0, "HEIGHT", "Height (cm)"},
        {1, "HEIGHT", "Height (cm)"},
        {12, "HEIGHT", "Height (cm)"},
        {9, "P_IGHT", "Predicted: Height (cm)"},
        {43, "AOV16_", "Analysis-of-means decision: Height (cm)"},
    };
    for (const Case& c : cases) {
      Field srcName(16, "HEIGHT"), srcLabel(40, "Height (cm)"), name(16), label(48);
      EXPECT_EQ(zprefix(c.code, &srcName.f, &srcLabel.f, &name.f, &label.f), 0) << c.code;
      EXPECT_EQ(name.used(), c.name) << c.code;
      EXPECT_EQ(name.all(16), std::string(c.name) + std::string(10, ' ')) << c.code;
      EXPECT_EQ(label.used(), c.label) << c.code;
      // The label is blanked over its capacity, not past it.
      EXPECT_EQ(label.bytes[47], ' ');
      EXPECT_EQ(label.bytes[48], '#');
    }
    // Unknown codes write nothing.
    for (int32_t code : {-1, 50}) {
      Field srcName(16, "X"), srcLabel(16, "X"), name(16), label(16);
      EXPECT_EQ(zprefix(code, &srcName.f, &srcLabel.f, &name.f, &label.f), 1);
      EXPECT_EQ(name.all(16), std::string(16, '#'));
      EXPECT_EQ(label.all(16), std::string(16, '#'));
    }
    // Only the name, or only the label, when the other pair is incomplete.
    Field srcName(16, "WT"), name(16), label(16);
    // Without a source label the label pair is skipped, yet the call succeeds. "R_" covers both
    // characters of "WT".
    EXPECT_EQ(zprefix(7, &srcName.f, nullptr, &name.f, &label.f), 0);
    EXPECT_EQ(name.used(), "R_");
    EXPECT_EQ(label.all(4), "####");
  });
}

TEST(SmallHelpers, PrefixLevelsWarnAndCapacity) {
  qortest::runInStep([] {
    // The level is printed as a percentage, so 0.95 gives 95%, and both ends 0 and 1 are valid.
    // The four-character prefix leaves the last two letters of "WEIGHT".
    struct Case {
      int32_t code;
      double level;
      const char* label;
    } cases[] = {
        {37, 0.95, "Mean weight: lower 95% confidence limit"},
        {38, 0.0, "Mean weight: upper 0% confidence limit"},
        {37, 1.0, "Mean weight: lower 100% confidence limit"},
    };
    for (const Case& c : cases) {
      Field srcName(16, "WEIGHT"), srcLabel(40, "Mean weight"), name(16), label(60);
      EXPECT_EQ(zprefix(c.code, &srcName.f, &srcLabel.f, &name.f, &label.f, c.level), 0);
      EXPECT_EQ(label.used(), c.label);
      EXPECT_EQ(name.used(), c.code == 37 ? "PLC_HT" : "PUC_HT");
    }
    // A level outside [0, 1] is an internal error and the request is refused.
    for (double level : {-0.01, 1.5}) {
      // Emptied per level; otherwise the message logged for -0.01 would also satisfy the check for
      // 1.5.
      qortest::clearLog();
      Field srcName(16, "WEIGHT"), srcLabel(40, "Mean weight"), name(16), label(60);
      EXPECT_EQ(zprefix(38, &srcName.f, &srcLabel.f, &name.f, &label.f, level), 1);
      bool logged = false;
      for (const auto& e : qortest::logEntries())
        logged |= e.text.find("zprefix: confidence level < 0 or > 1") != std::string::npos;
      EXPECT_TRUE(logged);
      EXPECT_EQ(name.all(4), "####");
    }
    // Code 39: a fixed name and label, both outputs required.
    Field name(10), label(20);
    EXPECT_EQ(zprefix(39, nullptr, nullptr, &name.f, nullptr), 1);
    EXPECT_EQ(zprefix(39, nullptr, nullptr, &name.f, &label.f), 0);
    EXPECT_EQ(name.used(), "_WARN_");
    EXPECT_EQ(name.all(10), "_WARN_    ");
    EXPECT_EQ(label.used(), "Warnings");
    // A name field shorter than the source or the prefix: nothing past its capacity.
    Field srcName(32, "AVERYLONGNAME"), shortName(4), shortLabel(5), srcLabel(32, "Long");
    EXPECT_EQ(zprefix(41, &srcName.f, &srcLabel.f, &shortName.f, &shortLabel.f), 0);
    EXPECT_EQ(shortName.used(), "GRP_");
    EXPECT_EQ(shortName.bytes[4], '#');
    // These fields still hold the result of the call before, which must be replaced. "AOV16_" is
    // cut to the four bytes of capacity.
    EXPECT_EQ(zprefix(43, &srcName.f, &srcLabel.f, &shortName.f, &shortLabel.f), 0);
    EXPECT_EQ(shortName.used(), "AOV1");
    EXPECT_EQ(shortName.bytes[4], '#');
    EXPECT_EQ(shortLabel.used(), "Analy");
    EXPECT_EQ(shortLabel.bytes[5], '#');
  });
}

TEST(SmallHelpers, EveryPrefixHasItsLabel) {
  for (int32_t code = 0; code < QOR_PREFIX_CODES; ++code) {
    // Label texts sit in the catalog at 8000 plus the prefix code, so a new code needs an entry
    // there. "%.*s" takes the source label, which the fixed text of code 39 lacks, and "%g" takes
    // the level of codes 37 and 38.
    const qor::host::CatalogEntry* e = qor::host::findCatalogEntry(210, 8000 + code);
    ASSERT_NE(e, nullptr) << code;
    const std::string text = e->text;
    EXPECT_EQ(text.find("%.*s") != std::string::npos, code != 39) << code;
    EXPECT_EQ(text.find("%g") != std::string::npos, code == 37 || code == 38) << code;
  }
}

TEST(SmallHelpers, PrefixRecognition) {
  // Letter case does not matter, but the underscore does: "aov16_" counts and "AOV1" does not. A
  // prefix with nothing behind it, as in "NUM_", is enough.
  struct Case {
    const char* text;
    int32_t expected;
  } cases[] = {{"p_height", 1}, {"P", 0}, {"", 0}, {"rpt_x", 1}, {"HEIGHT", 0},
               {"_warn_x", 1},  {"AOV1", 0}, {"aov16_", 1}, {"NUM_", 1}};
  for (const Case& c : cases)
    EXPECT_EQ(zprefno(c.text, (int32_t)std::strlen(c.text)), c.expected) << c.text;
}

TEST(SmallHelpers, FieldMovesAndStridedCopies) {
  char f[8];
  std::memset(f, '#', sizeof f);
  vzmp("AB", 2, f, 5);
  EXPECT_EQ(std::string(f, 6), "AB   #");
  vzmp("ABCDEFG", 7, f, 3);
  EXPECT_EQ(std::string(f, 6), "ABC  #");
  vzmp("XYZ", 0, f, 5);
  EXPECT_EQ(std::string(f, 6), "     #");
  vzmp("XYZ", 3, f, 0);
  EXPECT_EQ(std::string(f, 6), "     #");
  char overlap[] = "ABCDEFGH";
  // "CDEF" has to reach its new place before bytes 4 and 5 are blanked, since those still hold its
  // "EF".
  vzmp(overlap + 2, 4, overlap, 6);
  EXPECT_EQ(std::string(overlap), "CDEF  GH");

  char name[] = "A.B.C..";
  // The new character comes before the old one in the arguments. Length 5 covers "A.B.C", so the
  // dots at 5 and 6 stay.
  wzstrnc(name, 5, '_', '.');
  EXPECT_EQ(std::string(name), "A_B_C..");
  wzstrnc(name, 0, '_', '.');
  wzstrnc(nullptr, 4, '_', '.');
  EXPECT_EQ(std::string(name), "A_B_C..");

  double m[3][4] = {};
  const double v[3] = {1, 2, 3};
  // A stride of 4 steps one row, so the three values go down column 2, to offsets 2, 6 and 10 of
  // the matrix.
  zvmovj1(&m[0][2], 4, v, 3);
  EXPECT_EQ(m[0][2], 1);
  EXPECT_EQ(m[1][2], 2);
  EXPECT_EQ(m[2][2], 3);
  EXPECT_EQ(m[1][1], 0);
  double back[4] = {9, 9, 9, 9};
  zvmov1j(back, &m[0][2], 4, 3);
  EXPECT_EQ(back[0], 1);
  EXPECT_EQ(back[2], 3);
  EXPECT_EQ(back[3], 9);
  zvmov1j(back, &m[0][2], 4, 0);
  zvmovj1(&m[0][0], 4, v, -1);
  EXPECT_EQ(m[0][0], 0);
}

TEST(SmallHelpers, FormatWidths) {
  qortest::runInStep([] {
    // "BEST" reports 99 where the others report decimals; its width is 12 when none is given, and
    // 40 is brought down to 32. An unknown name can still yield a width: "NOSUCH8." fails with 8.
    struct Case {
      const char* format;
      int32_t status;  // 0 known, otherwise non-zero
      int64_t figure;
      int16_t width;
    } cases[] = {
        {"BEST.", 0, 99, 12},     {"best8.", 0, 99, 8},  {"BEST40.", 0, 99, 32},
        {"8.2", 0, 2, 8},         {"F10.3", 0, 3, 10},   {"PERCENT.", 0, 0, 6},
        {"PERCENT8.1", 0, 1, 8},  {"DATETIME.", 0, 0, 16}, {"NOSUCH8.", 1, 0, 8},
        {"DOLLAR.", 1, 0, 0},
    };
    for (const Case& c : cases) {
      // -5 is not an expected result, so an output left unwritten shows, also for the failing
      // formats.
      int64_t figure = -5;
      int16_t width = -5;
      const int32_t status = zldfmt(c.format, &figure, &width);
      EXPECT_EQ(status != 0, c.status != 0) << c.format;
      EXPECT_EQ(figure, c.figure) << c.format;
      EXPECT_EQ(width, c.width) << c.format;
    }
  });
}

TEST(SmallHelpers, StatementNodeNames) {
  OptionSlot name{};
  name.present = 1;
  name.kind = 2;
  name.form = QOR_SLOT_NAME;
  name.items = const_cast<char*>("AGE");
  EXPECT_STREQ(zfname3(&name), "AGE");
  ParsedDataSetRef ref{"WORK.TRIAL", "", nullptr, 0, 0};
  OptionSlot ds{};
  ds.present = 1;
  ds.kind = 1;
  // The form decides how items is read: here as a ParsedDataSetRef whose first member is the name,
  // above as the characters themselves.
  ds.form = QOR_SLOT_DATASET;
  ds.items = &ref;
  EXPECT_STREQ(zfname3(&ds), "WORK.TRIAL");
  OptionSlot number{};
  number.present = 1;
  number.kind = 1;
  number.form = QOR_SLOT_NUMBER;
  EXPECT_EQ(zfname3(&number), nullptr);
  EXPECT_EQ(zfname3(nullptr), nullptr);
}

}  // namespace

// The service's table builder through the output layer: tables with their
// names, templates, labels and titles, typed columns read back row by row, BY
// columns from the BY area, notes, factoids, output groups, closing notes and
// ordinal suffixes.
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>

#include "../output/vep_fixture.h"
#include "core/osk_model_state.h"
#include "qor/dataset.h"
#include "qor/effects/levelize_model.h"
#include "qor/runtime/osk_bridge.h"
#include "store/osk_group_record.h"
#include "tables/osk_table.h"

namespace {

using qor::host::OutputTable;

// Each test gets a zeroed table bound to its own output manager. The tests follow one order:
// SetUpTable, the Add calls, Init, Out or Hide, one Put per row, Close, and only then read doc().
// Several tests reuse t for more than one table, so the title2, note and byContext fields they
// assign have to be reset by hand where the next table must not see them.
class OskTableTest : public vept::OutputTest {
 protected:
  // Owns the manager; t.outputObject only borrows its raw pointer, so out has to live through
  // every zosktbl call on t.
  std::unique_ptr<vept::Manager> out;
  OskTable t{};
  void SetUp() override {
    vept::OutputTest::SetUp();
    // Created here and not in a member initializer, so that the base SetUp has already run when
    // the manager is built.
    out = std::make_unique<vept::Manager>();
    t.outputObject = out->manager;
  }
  std::string column(const OutputTable& tab, int i) { return tab.columns[(size_t)i].name; }
};

// Columns are bound to the addresses of local variables, not to values. Put reads whatever the
// variables hold at that moment, so they must stay alive and be refilled before each row.
TEST_F(OskTableTest, TypedColumnsReadTheBoundVariablesAtEachRow) {
  // Exactly 10 bytes with no terminator: the column is told its length, and each memcpy below
  // fills the whole buffer, blanks included.
  char effect[10];
  int32_t count = 0;
  int64_t big = 0;
  double estimate = 0, lower = 0;
  // The template root as the model state builds it: "%k.%k" of the segments.
  t.templateRoot = veptxts("%k.%k", -1, veptxts("%*s", -1, 4, "Anvo"), veptxts("%*s", -1, 5, "Norva"));
  // With a text given, 17 is the length of "Coefficients of X". With a null text the same argument
  // picks a message, as the label test below shows.
  zosktblSetUpTable(&t, nullptr, "Coefficients of X", 17, "Coefs", 0);
  zosktblAddColumnS(&t, 10, effect, 209, "Effect");
  zosktblAddColumnI(&t, &count, 0, "Count", 0);
  zosktblAddColumnL(&t, &big, 209, "Big", 0);
  zosktblAddColumnD(&t, &estimate, 0, "Estimate");
  // The pair 0, 6 selects the slice of the label that becomes HeaderText: offset 0, six
  // characters, hence "Lower " with its blank kept in the check below.
  zosktblAddColumnDG(&t, &lower, "Lower limit 95 pct", 17, 0, 6, "Lower", "Col");
  zosktblInit(&t);
  // The path can come as a plain string in the second argument or, as here, as a text object in
  // the third; %k inserts the root, giving "Anvo.Norva.Coefs".
  zosktblOut(&t, nullptr, veptxts("%k.Coefs", -1, t.templateRoot));
  const char* names[] = {"Intercept ", "Variety   "};
  for (int r = 0; r < 2; r++) {
    std::memcpy(effect, names[r], 10);
    count = r + 3;
    // Row 0 holds 2^40 and row 1 holds 2^41. Neither fits in 32 bits, so a column that narrowed
    // the value would fail the check on row 1.
    big = (int64_t)1 << (40 + r);
    estimate = 1.5 * r;
    lower = -r;
    zosktblPut(&t);
  }
  zosktblClose(&t);

  const OutputTable* tab = doc().findTable("Coefs");
  ASSERT_NE(tab, nullptr);
  EXPECT_EQ(tab->templatePath, "Anvo.Norva.Coefs");
  EXPECT_EQ(tab->label, "Coefficients of X");
  ASSERT_NE(tab->dynamic("Title"), nullptr);
  EXPECT_EQ(tab->dynamic("Title")->value.text, "Coefficients of X");
  ASSERT_NE(tab->dynamic("FirstSpace"), nullptr);
  // FirstSpace is 1 for a table without a second title; the tests that set Title2 expect 0.
  EXPECT_EQ(tab->dynamic("FirstSpace")->value.integer, 1);
  ASSERT_EQ(tab->columns.size(), 5u);
  EXPECT_EQ(column(*tab, 0), "Effect");
  EXPECT_EQ(tab->columns[0].type, 6);
  EXPECT_EQ(tab->columns[0].charLength, 10);
  EXPECT_EQ(tab->columns[0].label, "Value");  // message 505/209
  EXPECT_EQ(tab->columns[1].type, 3);
  EXPECT_EQ(tab->columns[1].width, 4);        // default width of an int column
  EXPECT_EQ(tab->columns[1].format, "BEST");
  EXPECT_EQ(tab->columns[1].label, "");       // message 0: no label
  EXPECT_EQ(tab->columns[2].type, 4);
  EXPECT_EQ(tab->columns[2].width, 8);
  EXPECT_EQ(tab->columns[3].type, 5);
  EXPECT_EQ(tab->columns[3].label, "");
  EXPECT_EQ(tab->columns[4].templateColumn, "Col");
  ASSERT_NE(tab->columns[4].dynamic("HeaderText"), nullptr);
  EXPECT_EQ(tab->columns[4].dynamic("HeaderText")->value.text, "Lower ");
  ASSERT_EQ(tab->rows.size(), 2u);
  // Only the first seven characters are compared, so the check does not depend on whether the
  // trailing blanks of "Variety   " survive.
  EXPECT_EQ(tab->rows[1][0].text.substr(0, 7), "Variety");
  EXPECT_EQ(tab->rows[1][1].integer, 4);
  EXPECT_EQ(tab->rows[1][2].integer, (int64_t)1 << 41);
  EXPECT_EQ(tab->rows[1][3].number, 1.5);
  EXPECT_EQ(tab->rows[1][4].number, -1);
  EXPECT_TRUE(tab->complete);
}

// With neither label object nor text, the length argument alone decides. 0 gives the label
// "Results" and no title, 17 gives "Summary" as both label and title, and -17 gives the same label
// but leaves the title off.
TEST_F(OskTableTest, LabelsAndTitlesFollowTheLabelArgument) {
  struct Case {
    const char* name;
    int32_t length;
    bool title2;
    std::string label, title;
  } cases[] = {{"ByLength0", 0, false, "Results", ""},
               {"ByMinus17", -17, false, "Summary", ""},
               {"By17", 17, false, "Summary", "Summary"},
               {"WithTitle2", 17, true, "Summary", "Summary"}};
  for (const Case& c : cases) {
    // Assigned on every pass, because t is shared by all cases and a second title from one would
    // otherwise still be set for the next.
    t.title2 = c.title2 ? veptxt("Second", 6) : nullptr;
    double x = 1;
    zosktblSetUpTable(&t, nullptr, nullptr, c.length, c.name, 0);
    zosktblAddColumnD(&t, &x, 0, "X");
    zosktblInit(&t);
    zosktblOut(&t, "Anvo.Norva.X", nullptr);
    zosktblPut(&t);
    zosktblClose(&t);
    const OutputTable* tab = doc().findTable(c.name);
    ASSERT_NE(tab, nullptr) << c.name;
    EXPECT_EQ(tab->label, c.label) << c.name;
    const auto* title = tab->dynamic("Title");
    // A missing dynamic comes back as null and is compared as "", so this line does not tell an
    // absent title from an empty one.
    EXPECT_EQ(title ? title->value.text : "", c.title) << c.name;
    ASSERT_NE(tab->dynamic("FirstSpace"), nullptr);
    EXPECT_EQ(tab->dynamic("FirstSpace")->value.integer, c.title2 ? 0 : 1) << c.name;
    const auto* t2 = tab->dynamic("Title2");
    EXPECT_EQ(t2 ? t2->value.text : "", c.title2 ? "Second" : "") << c.name;
  }
  // A label object wins and also titles the table.
  t.title2 = nullptr;
  double x = 0;
  zosktblSetUpTable(&t, veptxt("Given", 5), "ignored", 7, "ByObject", 0);
  zosktblAddColumnD(&t, &x, 0, "X");
  zosktblInit(&t);
  zosktblOut(&t, "Anvo.Norva.X", nullptr);
  zosktblClose(&t);
  const OutputTable* tab = doc().findTable("ByObject");
  ASSERT_NE(tab, nullptr);
  EXPECT_EQ(tab->label, "Given");
  EXPECT_EQ(tab->dynamic("Title")->value.text, "Given");
}

// Two BY variables in the BY area: numeric X without a format, character C.
TEST_F(OskTableTest, ByVariablesBecomeTheLeftmostColumns) {
  // The descriptors give type, name and declared length. The column sizes checked below come from
  // the formatted slots of the BY area instead: C is declared 3 long but its column is 2.
  QorVarDesc x{}, c{};
  x.type = QOR_VAR_NUMERIC;
  x.length = 8;
  x.name = "X";
  x.nameLength = 1;
  x.number = 1;
  c.type = QOR_VAR_CHARACTER;
  c.length = 3;
  c.name = "C";
  c.nameLength = 1;
  c.number = 2;
  QorVarDesc* descs[] = {&x, &c};
  // Each BY variable has two slots, the raw value and then its formatted text. X has its double at
  // 0 and "2.5" at 8; C has its raw "ab " at 24 and its text at 32. The alignment keeps the slot
  // at 0 fit for a double.
  alignas(8) char buffer[41] = {};
  const double value = 2.5;
  std::memcpy(buffer, &value, 8);
  std::memcpy(buffer + 8, "2.5         ", 12);
  std::memcpy(buffer + 24, "ab ", 3);
  std::memcpy(buffer + 32, "ab ", 3);
  int64_t offsets[] = {0, 8, 24, 32};
  // Parallel to offsets, two entries per variable. The second of each pair is the length of the
  // formatted text: 3 for "2.5" and 2 for "ab", which become the column width and character
  // length.
  int32_t lengths[] = {8, 3, 3, 2};
  OskContext ctx{};
  ctx.byCount = 2;
  ctx.byBuffer = buffer;
  ctx.bySlotOffsets = offsets;
  ctx.bySlotLengths = lengths;
  ctx.byVarDescs = descs;
  // The table keeps a pointer to this local context, so ctx and the arrays it points to must
  // outlive the calls up to Close.
  t.byContext = &ctx;
  double est = 7;
  zosktblSetUpTable(&t, nullptr, nullptr, 17, "WithBy", 0);
  zosktblAddColumnD(&t, &est, 0, "Estimate");
  zosktblInit(&t);
  zosktblOut(&t, "Anvo.Norva.WithBy", nullptr);
  zosktblPut(&t);
  zosktblClose(&t);
  const OutputTable* tab = doc().findTable("WithBy");
  ASSERT_NE(tab, nullptr);
  // Only Estimate was added by a call; the two BY columns were put in front of it through
  // byContext.
  ASSERT_EQ(tab->columns.size(), 3u);
  EXPECT_EQ(tab->columns[0].templateColumn, "ByVar");
  EXPECT_EQ(tab->columns[0].label, "X");
  EXPECT_EQ(tab->columns[0].type, 5);
  EXPECT_EQ(tab->columns[0].width, 3);      // the formatted text "2.5"
  EXPECT_EQ(tab->columns[0].decimals, 99);  // no format
  EXPECT_EQ(tab->columns[1].templateColumn, "ByVar");
  EXPECT_EQ(tab->columns[1].type, 6);
  EXPECT_EQ(tab->columns[1].charLength, 2);  // "ab" without its trailing blank
  ASSERT_NE(tab->dynamic("printBy"), nullptr);
  EXPECT_EQ(tab->dynamic("printBy")->value.integer, 0);
  ASSERT_EQ(tab->rows.size(), 1u);
  EXPECT_EQ(tab->rows[0][0].number, 2.5);
  EXPECT_EQ(tab->rows[0][1].text, "ab");
  EXPECT_EQ(tab->rows[0][2].number, 7);
  ASSERT_NE(tab->columns[0].dynamic("prt"), nullptr);
  // The BY columns carry print flag 0, yet the row still holds their values.
  EXPECT_EQ(tab->columns[0].dynamic("prt")->value.integer, 0);
}

TEST_F(OskTableTest, NotesFactoidsAndGroups) {
  void* group = nullptr;
  // Stores a handle in group. Tables made before DeleteGroup is called on it get "LSMeans" in
  // their group path; "Outside", made afterwards, has an empty path.
  zosktblMakeGroup(&t, &group, "LSMeans", 209);
  ASSERT_NE(group, nullptr);
  // 22 is the length of the text. This note is passed with a last argument of 1 and is looked for
  // both in the document and in the log.
  zosktblPrintNote(&t, 22, "A note of the service.", 1);
  // With a null text, 17 selects the message "Summary", just as it does for a table label.
  zosktblPrintNote(&t, 17, nullptr, 0);
  zosktblPrintFactoid(&t, "Model Information", 17, "Data set WORK.OATS", 18);
  double x = 1;
  zosktblSetUpTable(&t, nullptr, nullptr, 17, "Inside", 0);
  zosktblAddColumnD(&t, &x, 0, "X");
  zosktblInit(&t);
  zosktblOut(&t, "Anvo.Norva.Inside", nullptr);
  zosktblPut(&t);
  zosktblClose(&t);
  zosktblDeleteGroup(&t, group);
  zosktblSetUpTable(&t, nullptr, nullptr, 17, "Outside", 0);
  zosktblAddColumnD(&t, &x, 0, "X");
  zosktblInit(&t);
  zosktblOut(&t, "Anvo.Norva.Outside", nullptr);
  zosktblClose(&t);

  ASSERT_EQ(doc().groups.size(), 1u);
  EXPECT_EQ(doc().groups[0].name, "LSMeans");
  EXPECT_EQ(doc().groups[0].label, "Value");
  // Has to be an ASSERT, since the lines below index the first two notes.
  ASSERT_GE(doc().notes.size(), 2u);
  // Searches for the text instead of comparing the whole note; the brackets in the failure message
  // make surrounding blanks visible.
  EXPECT_NE(doc().notes[0].text.find("A note of the service."), std::string::npos) << "[" << doc().notes[0].text << "]";
  EXPECT_EQ(doc().notes[1].text, "Summary");
  bool logged = false;
  for (const auto& e : qortest::logEntries()) logged = logged || e.text.find("A note of the service.") != std::string::npos;
  EXPECT_TRUE(logged);
  const OutputTable* f = doc().findTable("Model Information");
  ASSERT_NE(f, nullptr);
  EXPECT_EQ(f->kind, "factoid");
  EXPECT_EQ(f->templatePath, "Anvo.Tarnvel.Factoid");
  ASSERT_EQ(f->rows.size(), 1u);
  EXPECT_EQ(f->rows[0][0].text, "Value");
  EXPECT_EQ(f->rows[0][1].text, "Data set WORK.OATS");
  const OutputTable* inside = doc().findTable("Inside");
  const OutputTable* outside = doc().findTable("Outside");
  ASSERT_TRUE(inside && outside);
  ASSERT_EQ(inside->groupPath.size(), 1u);
  EXPECT_EQ(inside->groupPath[0], "LSMeans");
  EXPECT_TRUE(outside->groupPath.empty());
}

TEST_F(OskTableTest, ClosingNoteIsAttachedUnderTheTable) {
  double x = 1;
  t.note = veptxt("Degrees of freedom by Kenward-Roger.", 36);
  zosktblSetUpTable(&t, nullptr, nullptr, 17, "Noted", 0);
  zosktblAddColumnD(&t, &x, 0, "X");
  zosktblInit(&t);
  zosktblOut(&t, "Anvo.Norva.Noted", nullptr);
  zosktblPut(&t);
  zosktblClose(&t);
  // The note belongs to the reused table structure, so it is cleared before "Plain" is set up to
  // show that a table without one gets no footnote.
  t.note = nullptr;
  zosktblSetUpTable(&t, nullptr, nullptr, 17, "Plain", 0);
  zosktblAddColumnD(&t, &x, 0, "X");
  zosktblInit(&t);
  zosktblOut(&t, "Anvo.Norva.Plain", nullptr);
  zosktblClose(&t);
  const OutputTable* noted = doc().findTable("Noted");
  const OutputTable* plain = doc().findTable("Plain");
  ASSERT_TRUE(noted && plain);
  ASSERT_EQ(noted->footnotes.size(), 1u);
  EXPECT_EQ(noted->footnotes[0], "Degrees of freedom by Kenward-Roger.");
  EXPECT_TRUE(plain->footnotes.empty());
  // Close marks a table complete even if no row was put, as with "Plain".
  EXPECT_TRUE(noted->complete && plain->complete);
}

TEST_F(OskTableTest, HiddenTableAndRowCountsAndNullTable) {
  double x = 1;
  // The last argument is the row count, 3 here, and the loop below puts exactly three rows; the
  // tables set up with 0 put differing numbers of rows. Hide then stands in for Out, and the rows
  // are still recorded.
  zosktblSetUpTable(&t, nullptr, nullptr, 17, "Hidden", 3);
  zosktblAddColumnD(&t, &x, 0, "X");
  zosktblInit(&t);
  zosktblHide(&t, "Anvo.Norva.Hidden");
  for (int i = 0; i < 3; i++) zosktblPut(&t);
  zosktblClose(&t);
  const OutputTable* tab = doc().findTable("Hidden");
  ASSERT_NE(tab, nullptr);
  EXPECT_TRUE(tab->hidden);
  EXPECT_EQ(tab->rows.size(), 3u);
  EXPECT_TRUE(internalErrors().empty());
  // A null table does nothing.
  zosktblSetUpTable(nullptr, nullptr, nullptr, 17, "None", 0);
  zosktblAddColumnD(nullptr, &x, 0, "X");
  zosktblPut(nullptr);
  zosktblClose(nullptr);
  zosktblPrintNote(nullptr, 17, nullptr, 1);
  EXPECT_EQ(doc().findTable("None"), nullptr);
}

// A stored group's title and columns: a named label column, or one column
// per group variable.
TEST_F(OskTableTest, StoredGroupColumns) {
  QorVarDesc ch{}, num{}, gone{};
  ch.type = QOR_VAR_CHARACTER;
  ch.length = 8;
  ch.name = "Site";
  ch.nameLength = 4;
  ch.number = 1;
  num.type = QOR_VAR_NUMERIC;
  num.length = 8;
  num.name = "Dose";
  num.nameLength = 4;
  num.number = 2;
  gone.type = QOR_VAR_NUMERIC;  // variable number 0: not in the data, no column
  QorVarDesc* descs[] = {&ch, &num, &gone};
  // An empty value for the variable that is not in the data keeps values parallel to descs.
  // varCount counts it too, so three entries give two group columns, and X makes the third column
  // of the table.
  OskGroupValue site{}, dose{}, none{};
  site.text = "North   ";
  site.length = 8;
  dose.number = 0.5;
  OskGroupValue* values[] = {&site, &dose, &none};
  OskGroupRecord g{};
  g.title = "Group of the north site";
  g.titleLength = 23;
  // flag1 turns on the group's title as Title2, and flag2 turns on its columns; the tables below
  // switch them off one after the other.
  g.flag1 = 1;
  g.flag2 = 1;
  g.varCount = 3;
  g.varDescs = descs;
  g.varValues = values;
  double x = 3;
  zosktblSetUpTable(&t, nullptr, nullptr, 17, "ByVariables", 0);
  zosktblAddGroup(&t, &g);
  zosktblAddColumnD(&t, &x, 0, "X");
  zosktblInit(&t);
  zosktblOut(&t, "Anvo.Norva.ByVariables", nullptr);
  zosktblPut(&t);
  zosktblClose(&t);
  const OutputTable* tab = doc().findTable("ByVariables");
  ASSERT_NE(tab, nullptr);
  EXPECT_EQ(tab->dynamic("Title2")->value.text, "Group of the north site");
  EXPECT_EQ(tab->dynamic("FirstSpace")->value.integer, 0);
  ASSERT_EQ(tab->columns.size(), 3u);
  EXPECT_EQ(tab->columns[0].templateColumn, "Var");
  EXPECT_EQ(tab->columns[0].charLength, 8);
  EXPECT_EQ(tab->columns[1].templateColumn, "NumVar");
  EXPECT_EQ(tab->columns[1].width, 12);
  EXPECT_EQ(tab->rows[0][0].text, "North");
  EXPECT_EQ(tab->rows[0][1].number, 0.5);

  // A label column named by the group, or "_GROUP_" without a name.
  char entry[] = "Subset A";
  // Once an entry is set it takes the place of the variable columns: varCount is still 3, but the
  // table has one column. No column name was given, hence "_GROUP_".
  g.colEntry = entry;
  g.colEntryLength = 8;
  g.flag1 = 0;
  // No column is added by hand here, so the single column found below can only come from AddGroup.
  zosktblSetUpTable(&t, nullptr, nullptr, 17, "ByEntry", 0);
  zosktblAddGroup(&t, &g);
  zosktblInit(&t);
  zosktblOut(&t, "Anvo.Norva.ByEntry", nullptr);
  zosktblPut(&t);
  zosktblClose(&t);
  tab = doc().findTable("ByEntry");
  ASSERT_NE(tab, nullptr);
  EXPECT_EQ(tab->dynamic("Title2"), nullptr);
  ASSERT_EQ(tab->columns.size(), 1u);
  EXPECT_EQ(tab->columns[0].name, "_GROUP_");
  EXPECT_EQ(tab->columns[0].templateColumn, "ByVar");
  EXPECT_EQ(tab->rows[0][0].text, "Subset A");
  // Without the columns flag only the title is set.
  g.flag2 = 0;
  zosktblSetUpTable(&t, nullptr, nullptr, 17, "NoColumns", 0);
  zosktblAddGroup(&t, &g);
  zosktblInit(&t);
  zosktblOut(&t, "Anvo.Norva.NoColumns", nullptr);
  zosktblClose(&t);
  EXPECT_TRUE(doc().findTable("NoColumns")->columns.empty());
}

TEST_F(OskTableTest, GroupedColumnsDynamicsAndThePathOfTheOutput) {
  // Five characters plus the terminator. The column is bound with length 5, so the terminator is
  // not part of the value, and "a1   " reads back as "a1".
  char level[6] = "a1   ";
  int32_t n = 4;
  double p5 = 1, p95 = 2, mean = 3;
  zosktblSetUpTable(&t, nullptr, nullptr, 17, "Percentiles", 0);
  zosktblAddColumnSG(&t, 5, level, "Level of A", 10, "Level", "Var");
  // A null label falls back to message 209, "Value". The next column passes "Count" with its
  // length 5, and the one after that takes message 17, "Summary".
  zosktblAddColumnIG(&t, &n, nullptr, 209, 0, "N", "Col");
  zosktblAddColumnIG(&t, &n, "Count", 5, 0, "N2", "Col");
  zosktblAddColumnDGDI(&t, &mean, nullptr, 17, 0, "Mean", "Col", "digits", 3);
  // Offset 0 and length 3 cut "5th" out of "5th percentile"; the next column uses length 4 for
  // "95th".
  zosktblAddColumnDG(&t, &p5, "5th percentile", 14, 0, 3, "P5", "Quant");
  // Marks the end of a span of columns. "FirstQuant" receives the given text "P5", the name of the
  // first column, while "LastQuant" receives this column's own name, "P95".
  zosktblAddColumnDGSpan(&t, &p95, "95th percentile", 15, 0, 4, "P95", "Quant", "FirstQuant", veptxt("P5", 2),
                         "LastQuant");
  zosktblAddDynamicString(&t, "hdep", "yield", 5);
  zosktblAddDynamicSkey(&t, "Method", veptxt("REML", 4));
  zosktblSetContentsLabel(&t, veptxt("Percentiles of the draws", 24));
  zosktblInit(&t);
  zosktblOut(&t, "Anvo.Norva.Percentiles", nullptr);
  zosktblPut(&t);
  // Called while the table is still open; the result is left in t.pathText, which is read after
  // Close.
  zosktblGetPath(&t, 0);
  zosktblClose(&t);
  const OutputTable* tab = doc().findTable("Percentiles");
  ASSERT_NE(tab, nullptr);
  ASSERT_EQ(tab->columns.size(), 6u);
  EXPECT_EQ(tab->columns[0].label, "Level of A");
  EXPECT_EQ(tab->columns[0].templateColumn, "Var");
  EXPECT_EQ(tab->columns[0].charLength, 5);
  EXPECT_EQ(tab->columns[1].label, "Value");  // message 209 with its argument
  EXPECT_EQ(tab->columns[2].label, "Count");
  EXPECT_EQ(tab->columns[3].label, "Summary");
  ASSERT_NE(tab->columns[3].dynamic("digits"), nullptr);
  EXPECT_EQ(tab->columns[3].dynamic("digits")->value.integer, 3);
  EXPECT_EQ(tab->columns[4].dynamic("HeaderText")->value.text, "5th");
  EXPECT_EQ(tab->columns[5].dynamic("HeaderText")->value.text, "95th");
  EXPECT_EQ(tab->columns[5].dynamic("FirstQuant")->value.text, "P5");
  EXPECT_EQ(tab->columns[5].dynamic("LastQuant")->value.text, "P95");
  EXPECT_EQ(tab->dynamic("hdep")->value.text, "yield");
  EXPECT_EQ(tab->dynamic("Method")->value.text, "REML");
  EXPECT_EQ(tab->contentsLabel, "Percentiles of the draws");
  EXPECT_EQ(tab->rows[0][0].text, "a1");
  EXPECT_EQ(tab->rows[0][1].integer, 4);
  EXPECT_EQ(tab->rows[0][5].number, 2);
  ASSERT_NE(t.pathText, nullptr);
  EXPECT_NE(std::string(vepgstr(t.pathText)).find("Percentiles"), std::string::npos);
  EXPECT_TRUE(internalErrors().empty());
}

// One column per flagged constructed effect, named after it, over the
// effect's slot of the level names; the print flags become "prt".
TEST_F(OskTableTest, ConstructedEffectColumns) {
  char splineName[] = "spl", polyName[] = "pol";
  LevelizeEft efts[2] = {};
  efts[0].name = splineName;
  efts[0].nameLength = 3;
  efts[0].maxLevelNameLength = 5;
  efts[1].name = polyName;
  efts[1].nameLength = 3;
  efts[1].maxLevelNameLength = 4;
  LevelizeModel model{};
  model.eftCount = 2;
  model.efts = efts;
  // One slot of eftSlotWidth bytes per constructed effect, so effect k starts at slots + 6 * k,
  // plus one closing zero byte.
  char slots[2 * 6 + 1] = {};
  OskModelState s{};
  s.levelizedModel = &model;
  s.table = &t;
  s.eftLevelNames = slots;
  s.eftSlotWidth = 6;
  // Indexed by constructed effect: second skips "spl" and keeps "pol", and prints gives the print
  // flag under the same index.
  const int32_t both[] = {1, 1}, second[] = {0, 1}, prints[] = {0, 1};
  zosktblSetUpTable(&t, nullptr, "Splines", 7, "Splines", 0);
  // Takes the model state and not the table: it finds the table, the effects and the slots through
  // s, so s.table must be set first.
  zosktblAddColEft(&s, both);
  zosktblInit(&t);
  zosktblOut(&t, "Anvo.Norva.Splines", nullptr);
  std::memcpy(slots, "knot1 ", 6);
  // Effect 1 starts at byte 6. Its column is only 4 wide (maxLevelNameLength), so it reads "x^2 "
  // and shows "x^2".
  std::memcpy(slots + 6, "x^2  ", 5);
  zosktblPut(&t);
  zosktblClose(&t);
  OskTable u{};
  u.outputObject = out->manager;
  // Points the state at the second table, because the next columns are added through s and would
  // otherwise go to t.
  s.table = &u;
  zosktblSetUpTable(&u, nullptr, "Printed", 7, "Printed", 0);
  zosktblAddColEftPrt(&s, second, prints);
  zosktblInit(&u);
  zosktblOut(&u, "Anvo.Norva.Printed", nullptr);
  // The slots still hold the texts of the first table. The single column must show "x^2", which
  // proves that it is bound to slot 1 by effect index and not by its position among the columns.
  zosktblPut(&u);
  zosktblClose(&u);

  const OutputTable* tab = doc().findTable("Splines");
  ASSERT_NE(tab, nullptr);
  ASSERT_EQ(tab->columns.size(), 2u);
  EXPECT_EQ(column(*tab, 0), "spl");
  EXPECT_EQ(column(*tab, 1), "pol");
  EXPECT_EQ(tab->columns[0].charLength, 5);
  EXPECT_EQ(tab->columns[1].templateColumn, "Var");
  // Columns added without print flags get no "prt" dynamic at all, rather than one with a default
  // value.
  EXPECT_EQ(tab->columns[0].dynamic("prt"), nullptr);
  ASSERT_EQ(tab->rows.size(), 1u);
  EXPECT_EQ(tab->rows[0][0].text, "knot1");
  EXPECT_EQ(tab->rows[0][1].text, "x^2");
  const OutputTable* printed = doc().findTable("Printed");
  ASSERT_NE(printed, nullptr);
  ASSERT_EQ(printed->columns.size(), 1u);
  EXPECT_EQ(column(*printed, 0), "pol");
  ASSERT_NE(printed->columns[0].dynamic("prt"), nullptr);
  EXPECT_EQ(printed->columns[0].dynamic("prt")->value.integer, 1);
  EXPECT_EQ(printed->rows[0][0].text, "x^2");
  EXPECT_TRUE(internalErrors().empty());
}

// The last two digits decide before the last one: 11, 12 and 13 take "th", while 21 and 101 take
// "st". A fraction such as 2.5 takes "th" as well.
TEST_F(OskTableTest, OrdinalSuffixes) {
  struct {
    double value;
    const char* suffix;
  } cases[] = {{1, "st"},  {2, "nd"},  {3, "rd"},  {4, "th"},   {11, "th"}, {12, "th"}, {13, "th"},
               {21, "st"}, {22, "nd"}, {23, "rd"}, {2.5, "th"}, {50, "th"}, {100, "th"}, {101, "st"}};
  for (const auto& c : cases) {
    // Two characters for the suffix and a zero behind them, so that the string comparison finds an
    // end.
    char s[3] = {0, 0, 0};
    // The value comes back unchanged; the suffix is delivered through the buffer.
    EXPECT_EQ(zosktblSetSuffix(s, c.value), c.value);
    EXPECT_STREQ(s, c.suffix) << c.value;
  }
}

}  // namespace

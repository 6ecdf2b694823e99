// Detail tables of constructed effects, read back from the output layer's
// document model: spline knots and basis supports, truncated-power powers,
// polynomial details and scaling, level lists and lag designs.
#include <gtest/gtest.h>

#include <functional>

#include "constructed_fixture.h"
#include "output/document.h"
#include "output/output_state.h"
#include "qor/effects/eft_details.h"

namespace {

using cetest::Components;
using cetest::Levelization;
using cetest::Table;
using qor::host::OutputTable;

// The missing value does not compare equal to itself, which is why the tests check for it with x
// != x instead of EXPECT_EQ.
const double M = qorMissing();


const qor::host::Document& Doc() { return qor::host::currentDocument(); }

// An unknown column has index -1, which the cast turns into a huge position, so at() throws
// instead of reading a wrong cell. Number and Text behave the same way.
int32_t Int(const OutputTable* t, size_t row, const char* column) {
  return (int32_t)t->rows.at(row).at((size_t)t->columnIndex(column)).integer;
}
double Number(const OutputTable* t, size_t row, const char* column) {
  return t->rows.at(row).at((size_t)t->columnIndex(column)).number;
}
std::string Text(const OutputTable* t, size_t row, const char* column) {
  return t->rows.at(row).at((size_t)t->columnIndex(column)).text;
}
// The marker text keeps an absent dynamic apart from one whose value is empty.
std::string Dynamic(const OutputTable* t, const char* name) {
  const auto* d = t->dynamic(name);
  return d ? d->value.display() : std::string("<none>");
}

// Levelizes a model whose effects are the given constructed effects, then
// prints their details into a fresh document.
void PrintDetails(const Table& t, const std::vector<std::string>& classes, const std::vector<std::string>& conts,
                  const std::function<void(Levelization&, Components&)>& build) {
  // Starts from an empty document; otherwise findTable could return a table from an earlier test
  // or loop pass.
  qor::host::resetOutput();
  qortest::session().setListingStream(nullptr);  // the tests read the document
  qortest::runInStep([&] {
    Levelization L;
    L.Build(t, classes, conts, {"y"}, {}, true);
    L.model.flags |= QOR_LEV_NO_STANDARDIZE;
    L.source.pool = xmpoolc(0, 1024, 0);
    Components C;
    // The effects must be attached before zlevrgi levelizes the model, and the details are printed
    // after it, when knots, scales and lag subjects have been worked out from the data.
    build(L, C);
    ASSERT_EQ(zlevrgi(&L.h), 0);
    zlevPrintEftDetails(cetest::NewManager(), &L.model);
    // The pool is released last, after printing has finished with the model.
    xmpoold(L.source.pool);
  });
}

Table Numbers(const std::vector<double>& x) {
  Table t;
  t.columns.resize(2);
  t.columns[0].name = "x";
  t.columns[1].name = "y";
  t.columns[0].numbers = x;
  // The response is constant because these tests look at the constructed effects alone.
  t.columns[1].numbers.assign(x.size(), 1.0);
  t.rows = (int32_t)x.size();
  return t;
}

TEST(EftDetails, BSplineKnotsAndSupports) {
  // The knots follow from the data range 0 to 8: three interior knots at 2, 4 and 6, and for
  // degree 3 three boundary knots on each side at the same spacing, -4 to 0 and 8 to 12. That
  // makes 9 rows.
  SplineControl s = cetest::BSpline(3, 3);
  PrintDetails(Numbers({0, 4, 8}), {}, {"x"}, [&](Levelization& L, Components& C) {
    LevelizeEft& x = C.Add(QOR_EFT_SPLINE, "sp", {0});
    x.spline = &s;
    x.detailsRequested = 1;
    C.Attach(L, {{0}});
  });
  const OutputTable* k = Doc().findTable("SplineKnots");
  ASSERT_NE(k, nullptr);
  EXPECT_EQ(k->templatePath, "Anvo.RIZEDAZUV.SplineKnots");
  EXPECT_EQ(k->groupPath, (std::vector<std::string>{"ConstructedEffectInfo", "sp"}));
  EXPECT_EQ(k->contentsLabel, "Spline Knots");
  EXPECT_EQ(Dynamic(k, "Header"), "Knots for Spline Effect sp");
  ASSERT_EQ(k->rows.size(), 9u);
  for (size_t i = 0; i < 9; i++) {
    EXPECT_EQ(Int(k, i, "KnotNumber"), (int32_t)i + 1);
    // Rows 0 to 2 and 6 to 8 are the boundary knots, which leaves the interior ones at 3 to 5.
    EXPECT_EQ(Int(k, i, "Boundary"), (i < 3 || i >= 6) ? 1 : 0) << i;
  }
  EXPECT_EQ(Number(k, 4, "x"), 4.0);
  // The Scale column is left out for a spline that is not multiscale.
  EXPECT_EQ(k->columnIndex("Scale"), -1);
  const OutputTable* b = Doc().findTable("BSplineDetails");
  ASSERT_NE(b, nullptr);
  EXPECT_EQ(b->groupPath, (std::vector<std::string>{"ConstructedEffectInfo", "sp", "BasisDetails"}));
  ASSERT_EQ(b->rows.size(), 7u);
  // A cubic basis function spans five consecutive knots, as 2-6 does. The first and last would
  // reach past the nine knots and are cut to 1-4 and 6-9. There are 3 + 3 + 1 = 7 functions.
  const char* supports[] = {"1-4", "1-5", "2-6", "3-7", "4-8", "5-9", "6-9"};
  const int starts[] = {1, 1, 2, 3, 4, 5, 6}, ends[] = {4, 5, 6, 7, 8, 9, 9};
  for (size_t i = 0; i < 7; i++) {
    EXPECT_EQ(Text(b, i, "SupportingKnots"), supports[i]);
    EXPECT_EQ(Int(b, i, "StartKnot"), starts[i]);
    EXPECT_EQ(Int(b, i, "endKnot"), ends[i]);
    EXPECT_EQ(Text(b, i, "Variable"), "x");
  }
  // Left and Right are knot values, not numbers: function 1 runs from knot 1 at -4 to knot 4 at 2,
  // and function 7 ends at knot 9, which is 12.
  EXPECT_EQ(Number(b, 0, "Left"), -4.0);
  EXPECT_EQ(Number(b, 0, "Right"), 2.0);
  EXPECT_EQ(Number(b, 6, "Right"), 12.0);
  EXPECT_EQ(Doc().findTable("TPFSplineDetails"), nullptr);
}

TEST(EftDetails, TruncatedPowerColumns) {
  // The knot 1 is repeated on purpose, to show how the power drops. The array must outlive
  // PrintDetails, because the control just points to it.
  double list[] = {1, 1, 3};
  SplineControl s = cetest::TPF(2, 3, 2);
  s.knotMethod = QOR_KNOT_VALUES;
  s.knotList = list;
  PrintDetails(Numbers({0, 4}), {}, {"x"}, [&](Levelization& L, Components& C) {
    LevelizeEft& x = C.Add(QOR_EFT_SPLINE, "tp", {0});
    x.spline = &s;
    x.detailsRequested = 1;
    C.Attach(L, {{0}});
  });
  const OutputTable* k = Doc().findTable("SplineKnots");
  ASSERT_NE(k, nullptr);
  EXPECT_EQ(k->columnIndex("Boundary"), -1);
  const OutputTable* t = Doc().findTable("TPFSplineDetails");
  ASSERT_NE(t, nullptr);
  ASSERT_EQ(t->rows.size(), 6u);
  // Columns 1 to 3 are the polynomial part with powers 0, 1 and 2; the other three belong to the
  // knots. The first column at knot 1 has the full power 2 and its repetition power 1, while the
  // new knot 3 starts again at 2.
  const int columns[] = {1, 2, 3, 4, 5, 6}, powers[] = {0, 1, 2, 2, 1, 2};
  const double knots[] = {M, M, M, 1, 1, 3};
  for (size_t i = 0; i < 6; i++) {
    EXPECT_EQ(Int(t, i, "Column"), columns[i]);
    EXPECT_EQ(Int(t, i, "Power"), powers[i]) << i;
    const double k = Number(t, i, "BreakKnot");
    // Polynomial columns have no break knot and show a missing value.
    if (i < 3) EXPECT_TRUE(k != k) << i;
    else EXPECT_EQ(k, knots[i]) << i;
  }
}

TEST(EftDetails, PolynomialDetailsAndScaling) {
  // The same polynomial is printed without and with standardization, so the extra lines and the
  // scaling table can be tied to the form alone.
  for (uint8_t form : {QOR_STD_NONE, QOR_STD_BOTH}) {
    PolyControl pc{};
    // These arrays describe one degree with the two terms x and v: 2 terms, 2 in total, and the
    // terms starting with variable 0 and 1 begin at 0 and 1.
    int32_t perDegree[] = {2}, cumulative[] = {2}, vars[] = {0, 1}, starts[] = {0, 1};
    double centers[2], scales[2], standardized[2];
    pc.variableCount = 2;
    pc.degree = pc.powerLimit = 1;
    pc.termCount = 2;
    pc.termsPerDegree = perDegree;
    pc.cumulativeTerms = cumulative;
    pc.termVars = vars;
    pc.termStarts = starts;
    pc.standardizeForm = form;
    pc.standardizeMethod = QOR_STD_RANGE;
    // Without a form the three pointers stay null from the initialization of pc. With one, the
    // arrays are just storage that levelization fills.
    if (form) {
      pc.centers = centers;
      pc.scales = scales;
      pc.standardizedValues = standardized;
    }
    std::vector<double> columns(2);
    Table t = Numbers({1, 3});
    // The copy takes over the row count of x; its name and values are replaced at once, so v has
    // the same two rows.
    t.columns.push_back(t.columns[0]);
    t.columns[2].name = "v";
    t.columns[2].numbers = {10, 20};
    PrintDetails(t, {}, {"x", "v"}, [&](Levelization& L, Components& C) {
      LevelizeEft& p = C.Add(QOR_EFT_POLYNOMIAL, "p", {0, 1});
      p.poly = &pc;
      p.levelCount = p.columnCount = 2;
      p.columns = columns.data();
      p.detailsRequested = 1;
      C.Attach(L, {{0}});
    });
    const OutputTable* d = Doc().findTable("PolynomialDetails");
    ASSERT_NE(d, nullptr);
    EXPECT_EQ(d->kind, "factoid");
    std::vector<std::string> lines;
    for (const auto& r : d->rows) lines.push_back(r[0].text + "=" + r[1].text);
    const OutputTable* s = Doc().findTable("PolynomialScaling");
    // Without standardization the two closing lines and the scaling table are both absent, so
    // there is nothing more to compare in this pass.
    if (!form) {
      EXPECT_EQ(lines, (std::vector<std::string>{"Number of Variables=2", "Degree=1", "Number of Terms=2"}));
      EXPECT_EQ(s, nullptr);
      continue;
    }
    EXPECT_EQ(lines.size(), 5u);
    EXPECT_EQ(lines[3], "Standardization Method=Range");
    EXPECT_EQ(lines[4], "Standardization=Center and Scale");
    ASSERT_NE(s, nullptr);
    ASSERT_EQ(s->rows.size(), 2u);
    EXPECT_EQ(Text(s, 1, "Variable"), "v");
    EXPECT_EQ(Number(s, 1, "Minimum"), 10.0);
    // Range scaling uses the middle and half the width of the range: for 10 and 20 the center is
    // (10 + 20) / 2 = 15 and the scale (20 - 10) / 2 = 5.
    EXPECT_EQ(Number(s, 1, "Center"), 15.0);
    EXPECT_EQ(Number(s, 1, "Scale"), 5.0);
    EXPECT_EQ(s->columnIndex("nObs"), -1);
  }
}

TEST(EftDetails, LevelLists) {
  // The lengths are chosen around the limit of 253 characters: 300 cannot fit at all, while 248
  // fits together with the closing text of 4, giving 252.
  const std::string longName(300, 'n'), nearlyFull(248, 'm');
  std::vector<std::string> many;
  for (int k = 0; k < 60; k++) many.push_back("level" + std::to_string(k));
  // An empty values text means that the list is checked by its length, start and end instead of as
  // a whole.
  struct Case {
    const char* what;
    int32_t type;
    std::vector<std::string> names;
    char separator;
    std::string values;  // "<none>": no Values column
  } cases[] = {
      {"three one-letter levels", QOR_EFT_MULTIMEMBER, {"a", "b", "c"}, ' ', "a b c"},
      {"a first level of 300 characters", QOR_EFT_COLLECTION, {longName, "b"}, ' ', "<none>"},
      {"a long list", QOR_EFT_COLLECTION, many, ',', ""},
      {"a list with room for the closing text only", QOR_EFT_MULTIMEMBER, {nearlyFull, "abc", "def"}, ',',
       nearlyFull + ",..."},
  };
  for (const Case& c : cases) {
    qor::host::resetOutput();
    qortest::session().setListingStream(nullptr);
    qortest::runInStep([&] {
      // The model is filled by hand and printed without levelization, since level names and counts
      // are all these tables need.
      LevelizeModel m{};
      std::vector<char*> names;
      std::vector<int32_t> lengths;
      for (const auto& n : c.names) {
        // The pointers refer to the strings of the case table, which outlive the step.
        names.push_back(const_cast<char*>(n.data()));
        lengths.push_back((int32_t)n.size());
      }
      LevelizeEft x{};
      x.name = x.primaryName = const_cast<char*>("le");
      x.nameLength = x.primaryNameLength = 2;
      x.type = c.type;
      x.levelCount = (int32_t)names.size();
      x.levelNames = names.data();
      x.levelNameLengths = lengths.data();
      x.separator = c.separator;
      x.ownsData = x.detailsRequested = 1;
      m.eftCount = 1;
      m.efts = &x;
      zlevPrintEftDetails(cetest::NewManager(), &m);
    });
    // The two effect types differ in table name but share one template.
    const OutputTable* t = Doc().findTable(c.type == QOR_EFT_MULTIMEMBER ? "MMLevelInfo" : "CollectionLevelInfo");
    ASSERT_NE(t, nullptr) << c.what;
    EXPECT_EQ(t->templatePath, "Anvo.RIZEDAZUV.LevelInfo");
    ASSERT_EQ(t->rows.size(), 1u);
    EXPECT_EQ(Int(t, 0, "Levels"), (int32_t)c.names.size()) << c.what;
    // When even the first name is too long, the column is dropped altogether and the width dynamic
    // becomes 0; the level count is still printed.
    if (c.values == "<none>") {
      EXPECT_EQ(t->columnIndex("Values"), -1) << c.what;
      EXPECT_EQ(Dynamic(t, "WD"), "0");
      continue;
    }
    const std::string v = Text(t, 0, "Values");
    if (!c.values.empty()) {
      EXPECT_EQ(v, c.values);
      // The width follows the text up to a cap of 50: "a b c" gives 5, the text of 252 characters
      // gives 50.
      EXPECT_EQ(Dynamic(t, "WD"), std::to_string(std::min<size_t>(c.values.size(), 50)));
      continue;
    }
    // The long list: names while they fit, then the separator and "...", within 253.
    EXPECT_LE(v.size(), 253u);
    // Names have at most 7 characters plus a separator, so the list cannot stop far below the
    // limit.
    EXPECT_GE(v.size(), 245u);
    EXPECT_EQ(v.substr(v.size() - 4), ",...");
    EXPECT_EQ(v.substr(0, 14), "level0,level1,");
    EXPECT_EQ(Dynamic(t, "WD"), "50");
  }
}

TEST(EftDetails, LagTablesShowRoleOneThenRoleZeroSubjects) {
  // Subjects 1 and 2 over periods 1 and 2 (role 1), subject 3 with role 0.
  Table t;
  t.columns.resize(5);
  const char* names[] = {"z", "id", "t", "y", "r"};
  for (int i = 0; i < 5; i++) t.columns[i].name = names[i];
  t.columns[0].character = true;
  t.columns[0].length = 2;
  t.columns[0].texts = {"a", "b", "b", "a", "a"};
  t.columns[1].numbers = {1, 1, 2, 2, 3};
  t.columns[2].numbers = {1, 2, 1, 2, 2};
  // The response of subject 3 is missing, yet the subject must still appear in the lag design, as
  // one with role 0.
  t.columns[3].numbers = {1, 1, 1, 1, M};
  t.columns[4].numbers = {1, 1, 1, 1, 0};
  t.rows = 5;
  for (bool levelNumbers : {true, false}) {
    std::vector<int32_t> within = {1};
    LagControl L{};
    L.lag = 1;
    L.withinCount = 1;
    // Positions refer to the lists passed to PrintDetails: among the CLASS variables z is 0, id is
    // 1 and t is 2, while roleVar 0 is r in the continuous list.
    L.withinVars = within.data();
    L.laggedVar = 0;
    L.periodVar = 2;
    L.roleVar = 0;
    L.showLevelNumbers = levelNumbers;
    SubjectSet zero{};
    // The test supplies the storage for the subjects with role 0 and registers the control as a
    // lag group itself, before levelization runs.
    L.roleZeroSubjects = &zero;
    LagControl* groups[1] = {&L};
    PrintDetails(t, {"z", "id", "t"}, {"r"}, [&](Levelization& lev, Components& C) {
      lev.model.lagGroupCount = 1;
      lev.model.lagGroups = groups;
      LevelizeEft& x = C.Add(QOR_EFT_LAG, "lz", {}, {0});
      x.lag = &L;
      x.detailsRequested = 1;
      C.Attach(lev, {{0}});
    });
    const OutputTable* info = Doc().findTable("LagInfo");
    ASSERT_NE(info, nullptr);
    std::vector<std::string> lines;
    for (const auto& r : info->rows) lines.push_back(r[0].text + "=" + r[1].text);
    EXPECT_EQ(lines, (std::vector<std::string>{"Lag=1", "Period Variable=t", "Lagged Variable=z", "Role Variable=r",
                                               "Within-Subject Variable=id"}));
    const OutputTable* d = Doc().findTable(levelNumbers ? "LagDesignLevels" : "LagDesign");
    ASSERT_NE(d, nullptr);
    EXPECT_EQ(Dynamic(d, "PeriodVarLabel"), "t");
    EXPECT_EQ(Dynamic(d, "Header"), levelNumbers ? "Lag Design Levels of z" : "Lag Design of z");
    // One row per subject, not per observation: the five data rows collapse to three, with the
    // role 0 subject last.
    ASSERT_EQ(d->rows.size(), 3u);
    const int roles[] = {1, 1, 0};
    const char* controls[] = {"", "", "-"};
    for (size_t i = 0; i < 3; i++) {
      EXPECT_EQ(Int(d, i, "Role"), roles[i]);
      EXPECT_EQ(Text(d, i, "Control"), controls[i]);
    }
    const int period1 = d->columnIndex("Period1");
    ASSERT_GE(period1, 0);
    EXPECT_EQ(d->columns[(size_t)period1].templateColumn, levelNumbers ? "Period" : "PeriodCharVar");
    ASSERT_NE(d->columns[(size_t)period1].dynamic("spane"), nullptr);
    // The spanning header starts at the first period column and names the last one it covers, here
    // Period2.
    EXPECT_EQ(d->columns[(size_t)period1].dynamic("spane")->value.display(), "Period2");
    if (levelNumbers) {
      EXPECT_EQ(Number(d, 0, "Subject"), 1.0);
      // Levels are numbered in sorted order, a = 1 and b = 2. Subject 1 has a then b, subject 2
      // has b then a. Subject 3 was seen in period 2 alone, so its period 1 is missing.
      EXPECT_EQ(Number(d, 0, "Period1"), 1.0);  // a
      EXPECT_EQ(Number(d, 1, "Period2"), 1.0);  // subject 2 in period 2: a
      EXPECT_TRUE(Number(d, 2, "Period1") != Number(d, 2, "Period1"));
      EXPECT_EQ(Number(d, 2, "Period2"), 1.0);
    } else {
      // Without level numbers the row is identified by the value of id, and the cells show the
      // level texts; a period without an observation is blank instead of missing.
      EXPECT_EQ(Number(d, 2, "id"), 3.0);
      EXPECT_EQ(Text(d, 0, "Period2"), "b");
      EXPECT_EQ(Text(d, 2, "Period1"), "");
      EXPECT_EQ(d->columns[(size_t)period1].label, "1");
    }
  }
}

}  // namespace

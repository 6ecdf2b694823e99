// The listing, HTML and JSON renderings of a small fixed document.
#include <cmath>
#include <cstdio>
#include <sstream>
#include <unistd.h>

#include "vep_fixture.h"
#include "output/output_select.h"
#include "output/templates.h"

using namespace vept;
using namespace qor::host;

namespace {

class Renderings : public OutputTest {
 protected:
  // A Tests3-like table: text, int, double with missing values and a p-value format.
  static void writeTests3() {
    // The cells are bound by address and refilled before each emit, so they are static instead of
    // living in one call's frame.
    static char effect[8];
    static int32_t df;
    static double f, p;
    Manager m(337);
    void* t = m.table("Tests3", "Type 3 Tests");
    call(t, VEP_M_ADD_COLUMN, {vepArgInt(VEP_A_COLUMN_TYPE, 6), vepArgInt(VEP_A_CHAR_LENGTH, 8), bound(effect),
                               txt(VEP_A_LABEL, "Effect"), txt(VEP_A_NAME, "Effect")});
    call(t, VEP_M_ADD_COLUMN, {vepArgInt(VEP_A_COLUMN_TYPE, 3), bound(&df), txt(VEP_A_LABEL, "Num DF"),
                               vepArgInt(VEP_A_WIDTH, 8), txt(VEP_A_FORMAT, "BEST"), txt(VEP_A_NAME, "NumDF")});
    call(t, VEP_M_ADD_COLUMN, {vepArgInt(VEP_A_COLUMN_TYPE, 5), bound(&f), txt(VEP_A_LABEL, "F Value"),
                               vepArgInt(VEP_A_WIDTH, 7), vepArgInt(VEP_A_DECIMALS, 2), txt(VEP_A_NAME, "FValue")});
    // This column is given no width or format, yet the golden listing expects <.0001 and 0.4821,
    // so that look has to come from outside the column's own entries.
    call(t, VEP_M_ADD_COLUMN, {vepArgInt(VEP_A_COLUMN_TYPE, 5), bound(&p), txt(VEP_A_LABEL, "Pr > F"),
                               txt(VEP_A_NAME, "ProbF")});
    call(t, VEP_M_START_ROWS);
    void* inst = m.registerTable(t, "ANVO.NORVA.Tests3");  // templates ignore case
    // The effect texts are padded to exactly 8 characters, the bound length, because the copy
    // below takes 8 bytes without looking for a terminator. The third row leaves both F and p
    // missing to bring out the dots.
    struct Row {
      const char* e;
      int32_t df;
      double f, p;
    } rows[] = {{"A       ", 2, 12.3456, 0.00001}, {"B       ", 1, 0.5, 0.4821}, {"A*B     ", 2, qorMissing(), qorMissing()}};
    for (const Row& r : rows) {
      std::memcpy(effect, r.e, 8);
      df = r.df;
      f = r.f;
      p = r.p;
      call(t, VEP_M_EMIT_ROW);
    }
    call(t, VEP_M_CLOSE);
    m.release(inst);
  }
};

TEST_F(Renderings, GoldenListingWithTitleFormatsAndMissingValues) {
  qortest::runInStep([] { writeTests3(); });
  const OutputTable* t = doc().findTable("Tests3");
  ASSERT_NE(t, nullptr);
  ListingOptions o;
  o.lineSize = 80;
  // The title is longer than the label given to the table, so it is not taken from there. It is
  // centred over the table, not over the line: the columns span 31 characters and the title 29, so
  // one blank joins the indent of two. By the column's two decimals 12.3456 becomes 12.35 and 0.5
  // becomes 0.50, and a p-value of 0.00001 falls below the smallest one printed.
  const std::string expected =
      "\n"
      "   Type 3 Tests of Fixed Effects\n"
      "\n"
      "  Effect  Num DF  F Value  Pr > F\n"
      "  A            2    12.35  <.0001\n"
      "  B            1     0.50  0.4821\n"
      "  A*B          2        .       .\n";
  EXPECT_EQ(renderTableListing(*t, o), expected);
}

TEST_F(Renderings, DoubleColumnWithoutFormatAlignsItsDecimals) {
  // Built by hand without a manager or a step: the renderer needs nothing but the table itself.
  OutputTable t;
  OutputColumn c;
  c.name = "Estimate";
  c.type = 5;
  t.columns.push_back(c);
  // The column has no format, so the value needing the most decimals decides for all. 2.25 needs
  // two, which turns 1.5 into 1.50 and 10 into 10.00, while the dot of the missing value sits at
  // the right edge.
  for (double v : {1.5, 2.25, 10.0, qorMissing()}) {
    // The kind is left at its default, which the renderer treats as a number; text and integer
    // cells have to set it.
    OutputCell x;
    x.number = v;
    t.rows.push_back({x});
  }
  EXPECT_EQ(renderTableListing(t, ListingOptions()),
            "\n"
            "  Estimate\n"
            "      1.50\n"
            "      2.25\n"
            "     10.00\n"
            "         .\n");
}

TEST_F(Renderings, SecondTitleFootnoteAndClosingTitle) {
  qortest::runInStep([] {
    Manager m;
    static double v = 2;
    void* t = m.table("LSMeans", "LS-Means");
    // Dynamics travel as pairs, each name directly followed by its value, so the order of the
    // entries carries meaning.
    call(t, VEP_M_DYNAMIC, {txt(VEP_A_DYN_NAME, "Title"), txt(VEP_A_VALUE, "Least Squares Means"),
                            txt(VEP_A_DYN_NAME, "Title2"), txt(VEP_A_VALUE, "Dependent: y")});
    call(t, VEP_M_ADD_COLUMN, {vepArgInt(VEP_A_COLUMN_TYPE, 5), bound(&v), txt(VEP_A_NAME, "Estimate")});
    call(t, VEP_M_START_ROWS);
    void* inst = m.registerTable(t, "Anvo.OSK.LSMeans");
    call(t, VEP_M_EMIT_ROW);
    // The footnote arrives after the row but before the close, while the table still accepts
    // dynamics.
    call(t, VEP_M_DYNAMIC, {txt(VEP_A_DYN_NAME, "Footnote"), txt(VEP_A_VALUE, "Adjusted for a.")});
    call(t, VEP_M_CLOSE);
    // The closing title is an object of its own. It is attached by the same call that releases the
    // table instance, and the test gives up its own hold only after that.
    void* title = create(m.manager, VEP_M_CREATE,
                         {lit(VEP_A_CONTEXT, "template"), lit(VEP_A_KIND, "title"), vepArgObject(VEP_A_CREATED, nullptr),
                          vepArgInt(VEP_A_DEFAULT, -1), vepArgInt(VEP_A_NOTE_SETTING, 0),
                          txt(VEP_A_TEXT, "Closing note."), vepArgChar(VEP_A_ALIGN, 'l')});
    call(m.manager, VEP_M_RELEASE, {vepArgObject(0, inst), vepArgObject(VEP_A_ATTACH_TITLE, title)});
    vepClassOp(title, VEP_OP_RELEASE, 0, nullptr);
  });
  const OutputTable* t = doc().findTable("LSMeans");
  ASSERT_NE(t, nullptr);
  // Only the attached title is in this list; the Footnote dynamic is kept elsewhere, although the
  // listing prints both.
  EXPECT_EQ(t->footnotes, std::vector<std::string>({"Closing note."}));
  std::string s = renderTableListing(*t, ListingOptions());
  size_t a = s.find("Least Squares Means"), b = s.find("Dependent: y"), c = s.find("Estimate"),
         d = s.find("Adjusted for a."), e = s.find("Closing note.");
  // The position c is not tested here because npos is the largest size_t: if the column heading
  // were absent, c < d below would fail.
  ASSERT_TRUE(a != std::string::npos && b != std::string::npos && d != std::string::npos && e != std::string::npos) << s;
  EXPECT_TRUE(a < b && b < c && c < d && d < e) << s;
}

TEST_F(Renderings, WideTablesSplitIntoPanelsThatRepeatTheTextColumns) {
  OutputTable t;
  t.name = "Wide";
  OutputColumn id;
  id.name = "Parm";
  id.type = 6;
  t.columns.push_back(id);
  // A number such as 1234.5678 takes 9 characters and a gap of two, and Intercept takes as much.
  // On a line of 60 about four number columns fit beside the text column, so twelve need at least
  // three panels.
  for (int j = 0; j < 12; ++j) {
    OutputColumn c;
    c.name = "Col" + std::to_string(j + 1);
    c.type = 5;
    t.columns.push_back(c);
  }
  std::vector<OutputCell> row;
  OutputCell a;
  a.kind = OutputCell::Text;
  a.text = "Intercept";
  row.push_back(a);
  for (int j = 0; j < 12; ++j) {
    OutputCell c;
    c.number = 1234.5678 + j;
    row.push_back(c);
  }
  t.rows.push_back(row);
  ListingOptions o;
  o.lineSize = 60;
  std::string s = renderTableListing(t, o);
  size_t panels = 0;
  // The heading Parm is repeated at the top of each panel, so counting it counts the panels.
  for (size_t p = s.find("Parm"); p != std::string::npos; p = s.find("Parm", p + 1)) ++panels;
  EXPECT_GE(panels, 3u);
  // The length of a line is measured between newlines, so the newline itself does not count
  // towards the 60.
  for (size_t start = 0, nl; (nl = s.find('\n', start)) != std::string::npos; start = nl + 1)
    EXPECT_LE(nl - start, 60u) << s.substr(start, nl - start);
  // The last column must still be there, or a renderer that dropped what did not fit would pass
  // the width check.
  EXPECT_NE(s.find("Col12"), std::string::npos);
}

TEST_F(Renderings, JsonParsesBackIntoTheSameDocument) {
  qortest::runInStep([] {
    writeTests3();
    Manager m;
    // The quote, the backslash and the newline each need an escape in a JSON string.
    call(m.manager, VEP_M_NOTE, {vepArgChar(VEP_A_ALIGN, 'l'), txt(VEP_A_TEXT, "Quote \" and \\ and \n newline.")});
    static double x, y;
    void* d = m.table("Pts", "");
    call(d, VEP_M_ADD_COLUMN, {vepArgInt(VEP_A_COLUMN_TYPE, 5), bound(&x), txt(VEP_A_NAME, "X")});
    call(d, VEP_M_ADD_COLUMN, {vepArgInt(VEP_A_COLUMN_TYPE, 5), bound(&y), txt(VEP_A_NAME, "Y")});
    call(d, VEP_M_START_ROWS);
    void* kept = nullptr;
    void* inst = m.registerTable(d, "Anvo.Test.Phantom.Pts", true, &kept);
    // 0.1 and 1/3 have no exact binary form, so they survive only if enough digits are written.
    // The second row adds a very small number and a special missing value, whose letter must
    // survive as well.
    x = 0.1, y = 1.0 / 3;
    call(d, VEP_M_EMIT_ROW);
    x = 1e-300, y = qorMissingOf('Z');
    call(d, VEP_M_EMIT_ROW);
    call(d, VEP_M_CLOSE);
    m.release(inst);
    // The graph refers to its data through the slot filled at registration, so the table has to be
    // registered first. Its dynamics are again name and value pairs, one an integer and one a
    // double, so both kinds pass through the JSON.
    call(m.manager, VEP_M_GRAPH, {txt(VEP_A_NAME, "Scatter"), txt(VEP_A_TEMPLATE, "Anvo.Test.Graphics.ScatterPlot"),
                                  vepArgList(VEP_A_DATA_OBJECTS, 1, &kept), txt(VEP_A_DYN_NAME, "_NROWS"),
                                  vepArgInt(VEP_A_VALUE, 2), txt(VEP_A_DYN_NAME, "_ALPHA"),
                                  vepArgDouble(VEP_A_VALUE, 0.05)});
  });
  std::string json = renderJson(doc());
  Document back;
  std::string err;
  ASSERT_TRUE(parseJsonDocument(json, &back, &err)) << err;
  // Equal documents show that nothing compared was lost, and equal text on the second rendering
  // shows that the output is stable.
  EXPECT_TRUE(back == doc());
  EXPECT_EQ(renderJson(back), json);
  // Malformed input is refused with a message, not a crash.
  for (const char* bad : {"", "{", "[1,2", "{\"format\":\"other\"}", "{\"format\":\"qor-output\",\"graphs\":[{\"dataTables\":[7]}]}",
                          "{\"format\":\"qor-output\",\"items\":[[\"table\",3]]}",
                          "{\"format\":\"qor-output\",\"tables\":[{\"columns\":[{\"type\":5}],\"rows\":[[\"x\"]]}]}",
                          "[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]"}) {
    // A new document for each input keeps the results apart. The inputs cover empty and cut-off
    // text, another format name, references to tables that are not there, text in a number column
    // and very deep nesting.
    Document d;
    EXPECT_FALSE(parseJsonDocument(bad, &d, &err)) << bad;
  }
}

TEST_F(Renderings, HtmlHoldsTheTablesButNotThePhantomData) {
  qortest::runInStep([] {
    writeTests3();
    Manager m;
    void* d = m.table("HiddenData", "");
    call(d, VEP_M_CLOSE);
    // The table is registered as hidden after its close and without rows, so only its name could
    // give it away in the HTML.
    m.registerTable(d, "Anvo.Test.Phantom", true);
  });
  std::string html = renderHtml(doc());
  EXPECT_NE(html.find("<caption>Type 3 Tests of Fixed Effects</caption>"), std::string::npos);
  EXPECT_NE(html.find("<td>A*B</td>"), std::string::npos);  // markup characters are escaped where needed
  // The formatted p-value starts with a less-than sign, which would open a tag if it were written
  // as it stands.
  EXPECT_NE(html.find("<td class=\"n\">&lt;.0001</td>"), std::string::npos);
  EXPECT_EQ(html.find("HiddenData"), std::string::npos);
  char path[] = "/tmp/qor-vep-html-XXXXXX";
  int fd = mkstemp(path);
  ASSERT_GE(fd, 0);
  // Only the unique name is wanted; the writers below open the path themselves.
  close(fd);
  std::string err;
  EXPECT_TRUE(writeHtml(path, &err)) << err;
  // The JSON goes to the path that already holds the HTML. Any remainder of the longer or older
  // text would break the parse further down.
  EXPECT_TRUE(writeJson(path, &err)) << err;
  EXPECT_FALSE(writeJson("/nonexistent-dir/out.json", &err));
  // The message has to name the path, so that the user can tell which output failed.
  EXPECT_NE(err.find("/nonexistent-dir/out.json"), std::string::npos);
  std::FILE* f = std::fopen(path, "r");
  std::string back;
  char buf[4096];
  size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) back.append(buf, n);
  std::fclose(f);
  std::remove(path);
  Document d;
  EXPECT_TRUE(parseJsonDocument(back, &d, &err)) << err;
  EXPECT_TRUE(d == doc());
}

TEST_F(Renderings, PhantomClosedBeforeItsRegistrationIsNeverListed) {
  ListingCapture capture;
  qortest::runInStep([] {
    Manager m;
    static double x = 1;
    void* d = m.table("PhantomRows", "");
    call(d, VEP_M_ADD_COLUMN, {vepArgInt(VEP_A_COLUMN_TYPE, 5), bound(&x), txt(VEP_A_NAME, "X")});
    call(d, VEP_M_START_ROWS);
    call(d, VEP_M_EMIT_ROW);
    call(d, VEP_M_CLOSE);
    // When the table was closed nothing had yet said that it was hidden. The listing therefore has
    // to wait for the registration, or the rows would already be printed.
    m.release(m.registerTable(d, "Anvo.Test.Phantom.Rows", true));
    // A closed table that nobody registers still shows, at the manager's next call.
    void* plain = m.table("Plain", "Plain Table");
    call(plain, VEP_M_CLOSE);
    // The note is the manager's next call, so it pushes out the waiting table first; the order
    // check below depends on that.
    call(m.manager, VEP_M_NOTE, {txt(VEP_A_TEXT, "After the plain table.")});
  });
  std::string s = capture.text();
  EXPECT_EQ(s.find("PhantomRows"), std::string::npos);
  // This is how the heading of the only column would end its line, so rows printed without the
  // table's name are caught too.
  EXPECT_EQ(s.find("  X\n"), std::string::npos);
  size_t plain = s.find("Plain Table"), note = s.find("After the plain table.");
  ASSERT_NE(plain, std::string::npos) << s;
  EXPECT_LT(plain, note);
}

TEST_F(Renderings, SelectionAndExclusionOfTables) {
  ListingCapture capture;
  // The selection is set before the step, because the listing is written while the tables are
  // made. The name is given in lower case and still matches.
  selectTables({"tests3"});
  qortest::runInStep([] {
    writeTests3();
    Manager m;
    void* t = m.table("Dimensions", "Dimensions");
    call(t, VEP_M_CLOSE);
  });
  std::string s = capture.text();
  EXPECT_NE(s.find("Type 3 Tests"), std::string::npos);
  EXPECT_EQ(s.find("Dimensions"), std::string::npos);
  // The exclusion uses the template path, spelled in another case than at registration, and takes
  // effect although the same table was selected by name above.
  excludeTables({"Anvo.Norva.tests3"});
  EXPECT_FALSE(tableSelected(*doc().findTable("Tests3")));
}

}  // namespace

// The observation counts table keeps its count columns for data sets but
// prints only the label and N.
TEST(TemplateColumns, NObsCountColumnsAreKeptButNotPrinted) {
  OutputTable t;
  t.name = "NObs";
  t.templatePath = "Anvo.Norva.NObs";
  const char* names[] = {"Label", "N", "NObsRead", "SumFreqsRead", "NObsUsed", "SumFreqsUsed"};
  for (const char* n : names) {
    OutputColumn c;
    c.name = n;
    c.type = std::string(n) == "Label" ? 6 : 5;
    // Zero decimals make the counts print as whole numbers, as the check for 30 right after the
    // label expects.
    c.decimals = 0;
    t.columns.push_back(c);
  }
  auto cell = [](double v) {
    OutputCell x;
    x.number = v;
    return x;
  };
  OutputCell label;
  label.kind = OutputCell::Text;
  label.text = "Number of Observations Read";
  // The value 28 stands only in columns that are not printed, so its absence from the listing
  // proves that they are hidden, whatever their headings.
  t.rows.push_back({label, cell(30), cell(30), cell(30), cell(28), cell(28)});
  std::string listing = renderTableListing(t, ListingOptions());
  EXPECT_NE(listing.find("Number of Observations Read  30"), std::string::npos) << listing;
  EXPECT_EQ(listing.find("NObsUsed"), std::string::npos) << listing;
  EXPECT_EQ(listing.find("28"), std::string::npos) << listing;
  std::vector<ColumnLook> looks = tableLooks(t);
  // Hidden columns are flagged and not removed, so a look has the same index as its column.
  ASSERT_EQ(looks.size(), 6u);
  EXPECT_FALSE(looks[0].hidden || looks[1].hidden);
  EXPECT_TRUE(looks[2].hidden && looks[3].hidden && looks[4].hidden && looks[5].hidden);
}

// A fresh document and selection for each test.
class LongCells : public OutputTest {};

// A long list of values (a CLASS variable of thousands of levels) wraps at the
// line size in the listing; the document, JSON and HTML keep it whole.
TEST_F(LongCells, ValueListsWrapAtTheLineSizeInTheListingOnly) {
  OutputTable t;
  t.name = "ClassLevels";
  const char* names[] = {"Class", "Levels", "Values"};
  for (const char* n : names) {
    OutputColumn c;
    c.name = n;
    c.type = std::string(n) == "Levels" ? 3 : 6;
    t.columns.push_back(c);
  }
  auto text = [](const std::string& s) {
    OutputCell x;
    x.kind = OutputCell::Text;
    x.text = s;
    return x;
  };
  std::string values;
  // The separator goes before each number but the first, so the list has no blank at either end
  // and can be compared with the text joined again below.
  for (int k = 1; k <= 2972; k++) values += (k > 1 ? " " : "") + std::to_string(k);
  OutputCell levels;
  levels.kind = OutputCell::Integer;
  levels.integer = 2972;
  // A value with no blank to break at, and one that fits.
  std::string unbroken(150, 'x');
  // The copy keeps the integer kind and only the count changes.
  OutputCell two = levels;
  two.integer = 2;
  t.rows.push_back({text("s"), levels, text(values)});
  t.rows.push_back({text("d"), two, text(unbroken)});
  t.rows.push_back({text("dept"), two, text("1 2")});
  for (int lineSize : {64, 100, 256}) {
    ListingOptions o;
    o.lineSize = lineSize;
    std::string s = renderTableListing(t, o);
    std::istringstream lines(s);
    std::string joined, xs;
    int valuesLines = 0;
    for (std::string line; std::getline(lines, line);) {
      // The limit holds for every line, including the headings and the pieces of the unbroken
      // value.
      EXPECT_LE(line.size(), (size_t)lineSize) << line;
      std::istringstream words(line);
      std::vector<std::string> w;
      for (std::string x; words >> x;) w.push_back(x);
      // Blank lines and the heading line hold no values.
      if (w.empty() || w[0] == "Class") continue;
      if (w[0] == "dept") {
        EXPECT_EQ(w, (std::vector<std::string>{"dept", "2", "1", "2"})) << line;  // fits: one line
      }
      // The row's first line starts with its class and level count; the
      // further lines hold only the values.
      size_t from = w[0] == "s" || w[0] == "d" || w[0] == "dept" ? 2 : 0;
      // A line such as "s 2972 1 2 3" starts at its third word. A further line starts with a
      // value, so it is read from the first word.
      for (size_t k = from; k < w.size(); k++) {
        if (w[k][0] == 'x') {
          // These pieces were cut inside a word, so they are joined without a blank, unlike the
          // numbers below.
          xs += w[k];
        } else if (w[0] != "dept") {
          joined += (joined.empty() ? "" : " ") + w[k];
          // Adds one only at the first value of a line, so the lines are counted and not the
          // numbers.
          valuesLines += k == from;
        }
      }
    }
    EXPECT_EQ(joined, values) << lineSize;
    EXPECT_EQ(xs, unbroken) << lineSize;
    // The list has 13,752 characters, so even a line of 256 needs more than fifty lines.
    EXPECT_GT(valuesLines, 10) << lineSize;
  }
  Document d;
  d.tables.push_back(t);
  // The item refers to its table by index, so the table has to be in the document for it to mean
  // anything.
  d.items.push_back({DocItem::TableItem, 0});
  Document back;
  std::string err;
  ASSERT_TRUE(parseJsonDocument(renderJson(d), &back, &err)) << err;
  EXPECT_EQ(back.tables[0].rows[0][2].text, values);
  EXPECT_NE(renderHtml(d).find("<td>" + values + "</td>"), std::string::npos);
}

// A cell without a value (a numeric CLASS variable in the row of an effect
// without it) is blank in the listing and HTML and null in JSON.
TEST_F(LongCells, BlankCellsAreEmptyAndNull) {
  OutputTable t;
  t.name = "SolutionF";
  OutputColumn effect, age;
  effect.name = "Effect";
  effect.type = 6;
  age.name = "age";
  age.type = 5;
  age.templateColumn = "NumVar";
  t.columns = {effect, age};
  OutputCell name, none, level;
  name.kind = OutputCell::Text;
  name.text = "Intercept";
  // The number is missing as well as blank. The flag alone separates an empty cell from a missing
  // value, which prints as a dot.
  none.number = qorMissing();
  none.blank = true;
  level.number = 8;
  t.rows.push_back({name, none});
  // The same cell object is reused, since the row above already holds its own copy.
  name.text = "age";
  t.rows.push_back({name, level});
  Document d;
  d.tables.push_back(t);
  d.items.push_back({DocItem::TableItem, 0});
  std::string listing = renderTableListing(t, ListingOptions());
  // Nothing follows the effect on its line, not even blanks to fill the empty column.
  EXPECT_NE(listing.find("Intercept\n"), std::string::npos) << listing;
  // The other value is the whole number 8, so any dot would have to come from the blank cell.
  EXPECT_EQ(listing.find('.'), std::string::npos) << listing;
  std::string json = renderJson(d);
  EXPECT_NE(json.find("[\"Intercept\",null]"), std::string::npos) << json;
  Document back;
  std::string err;
  ASSERT_TRUE(parseJsonDocument(json, &back, &err)) << err;
  EXPECT_TRUE(back == d);
  EXPECT_TRUE(back.tables[0].rows[0][1].blank && back.tables[0].rows[0][1].missing());
  EXPECT_FALSE(back.tables[0].rows[1][1].blank);
  EXPECT_NE(renderHtml(d).find("<td>Intercept</td><td class=\"n\"></td>"), std::string::npos);
}

namespace {

// In JSON a cell is a number, a string or null, so that a column reads as
// one type; what a null number cell held is in the table's "missing" list.
TEST(JsonCells, MissingValuesAndInfinitiesAreNullWithTheirKindAside) {
  using qor::host::OutputCell;
  OutputTable t;
  t.name = "Est";
  OutputColumn level, est;
  level.name = "Level";
  level.type = 6;
  est.name = "Estimate";
  est.type = 5;
  t.columns = {level, est};
  // The side list needs an entry where null alone is ambiguous. A blank cell needs none, because a
  // null without an entry is read back as blank.
  struct Case {
    double value;
    bool blank;
    const char* kind;  // in the side list; null: none
  } cases[] = {{1.5, false, nullptr},         {qorMissing(), false, "."},   {qorMissingOf('A'), false, ".A"},
               {qorMissingOf('_'), false, "._"}, {qorMissingOf('I'), false, ".I"},
               {HUGE_VAL, false, "Infinity"}, {-HUGE_VAL, false, "-Infinity"},
               {qorMissing(), true, nullptr}};
  for (const Case& c : cases) {
    OutputCell name, v;
    name.kind = OutputCell::Text;
    // The first cell spells out the case, which makes each row of the expected JSON readable by
    // itself.
    name.text = c.kind ? c.kind : c.blank ? "blank" : "number";
    v.number = c.value;
    v.blank = c.blank;
    t.rows.push_back({name, v});
  }
  Document d;
  d.tables.push_back(t);
  d.items.push_back({DocItem::TableItem, 0});
  const std::string json = renderJson(d);
  // The search starts at the rows because the table has a key called missing of its own, and only
  // a cell written as an object would be wrong.
  const size_t rows = json.find("\"rows\":");
  ASSERT_NE(rows, std::string::npos);
  EXPECT_EQ(json.find("{\"missing\"", rows), std::string::npos) << json;
  EXPECT_EQ(json.find("{\"infinity\"", rows), std::string::npos) << json;
  EXPECT_NE(json.find("[\"number\",1.5],[\".\",null],[\".A\",null],[\"._\",null],[\".I\",null],"
                      "[\"Infinity\",null],[\"-Infinity\",null],[\"blank\",null]]"),
            std::string::npos)
      << json;
  // An entry is row, column and kind, counted from zero: [4,1,".I"] is the fifth row's Estimate.
  // Rows 0 and 7, the plain number and the blank, are not listed.
  EXPECT_NE(json.find("\"missing\":[[1,1,\".\"],[2,1,\".A\"],[3,1,\"._\"],[4,1,\".I\"],[5,1,\"Infinity\"],"
                      "[6,1,\"-Infinity\"]]"),
            std::string::npos)
      << json;
  Document back;
  std::string err;
  ASSERT_TRUE(parseJsonDocument(json, &back, &err)) << err;
  ASSERT_EQ(back.tables.size(), 1u);
  for (size_t i = 0; i < t.rows.size(); ++i) {
    const OutputCell& got = back.tables[0].rows[i][1];
    EXPECT_EQ(got.blank, cases[i].blank) << i;
    // Comparing the value with itself picks out the infinities, which can be tested for equality.
    // Missing values are NaN and go to the next branch, where their letters are compared.
    if (cases[i].kind && cases[i].value == cases[i].value) {
      EXPECT_EQ(got.number, cases[i].value) << i;
    } else if (cases[i].kind) {
      EXPECT_EQ(qorMissingLetter(got.number), qorMissingLetter(cases[i].value)) << i;
    }
  }
  EXPECT_TRUE(back == d);
}

}  // namespace

// Through the qor program: the column names of files written by other tools
// (V7 renaming, ANY with name literals), blank CLASS cells in the rows of
// effects without the variable, and long value lists wrapped in the listing.
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>

#include <nlohmann/json.hpp>

#include "output/document.h"
#include "output/renderers.h"
#include "output/templates.h"
#include "qor_test.h"

using qor::host::Document;
using qor::host::OutputCell;
using qor::host::OutputTable;

namespace {

using qortest::readFile;

struct QorRun {
  int exitCode = -1;
  std::string dir, log, listing, json;
  Document doc;
};

// Runs a program on the shared data sets; output data sets go to the run's directory.
QorRun runProgram(const std::string& program) {
  static int serial = 0;
  QorRun r;
  r.dir = ::testing::TempDir() + "/qor_names_" + std::to_string(getpid()) + "_" + std::to_string(serial++);
  mkdir(r.dir.c_str(), 0700);
  std::ofstream(r.dir + "/p.qor") << program;
  std::string cmd = std::string(QOR_BIN_DIR) + "/qor " + r.dir + "/p.qor --data " + qortest::sharedPath("data") +
                    " --out " + r.dir + " --log " + r.dir + "/p.log --listing " + r.dir + "/p.lst --json " + r.dir +
                    "/p.json >/dev/null 2>&1";
  int status = std::system(cmd.c_str());
  r.exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  r.log = readFile(r.dir + "/p.log");
  r.listing = readFile(r.dir + "/p.lst");
  r.json = readFile(r.dir + "/p.json");
  std::string error;
  EXPECT_TRUE(qor::host::parseJsonDocument(r.json, &r.doc, &error)) << error;
  return r;
}

const OutputCell* cell(const OutputTable& t, size_t row, const std::string& column) {
  int c = t.columnIndex(column);
  EXPECT_GE(c, 0) << t.name << " has no column " << column;
  return c < 0 || row >= t.rows.size() ? nullptr : &t.rows[row][(size_t)c];
}

size_t count(const std::string& s, const std::string& what) {
  size_t n = 0;
  for (size_t at = s.find(what); at != std::string::npos; at = s.find(what, at + 1)) n++;
  return n;
}

TEST(ColumnNames, IrisUnderV7AndUnderAnyFitsTheSameModel) {
  QorRun v7 = runProgram("proc norva data=iris; class Species; model Sepal_Length = Species / solution; run;\n");
  ASSERT_EQ(v7.exitCode, 0) << v7.log;
  // One note for the data set, naming the four renamings.
  EXPECT_EQ(count(v7.log, "NOTE: Column names of the data set WORK.IRIS were changed"), 1u) << v7.log;
  for (const char* from : {"Sepal.Length", "Sepal.Width", "Petal.Length", "Petal.Width"}) {
    std::string to = from;
    to[5] = '_';
    EXPECT_NE(v7.log.find("\"" + std::string(from) + "\" \xE2\x86\x92 \"" + to + "\""), std::string::npos) << v7.log;
  }
  EXPECT_EQ(v7.log.find("\"Species\" \xE2\x86\x92"), std::string::npos);

  QorRun any = runProgram(
      "options validvarname=any;\n"
      "proc norva data=iris; class Species; model 'Sepal.Length'n = Species / solution outp=pred; run;\n");
  ASSERT_EQ(any.exitCode, 0) << any.log;
  EXPECT_EQ(any.log.find("Column names of the data set"), std::string::npos) << any.log;

  // The solution is the species means against the last species (closed form).
  const OutputTable* s = v7.doc.findTable("SolutionF");
  ASSERT_NE(s, nullptr);
  ASSERT_EQ(s->rows.size(), 4u);
  const double means[3] = {5.006, 5.936, 6.588};
  EXPECT_NEAR(cell(*s, 0, "Estimate")->number, means[2], 1e-9);
  EXPECT_NEAR(cell(*s, 1, "Estimate")->number, means[0] - means[2], 1e-9);
  EXPECT_NEAR(cell(*s, 2, "Estimate")->number, means[1] - means[2], 1e-9);

  // Every table of the two runs holds the same cells, but for the response's name.
  ASSERT_EQ(v7.doc.tables.size(), any.doc.tables.size());
  for (size_t i = 0; i < v7.doc.tables.size(); i++) {
    const OutputTable& a = v7.doc.tables[i];
    const OutputTable& b = any.doc.tables[i];
    ASSERT_EQ(a.name, b.name);
    ASSERT_EQ(a.rows.size(), b.rows.size()) << a.name;
    for (size_t r = 0; r < a.rows.size(); r++)
      for (size_t c = 0; c < a.rows[r].size() && c < b.rows[r].size(); c++) {
        if (a.rows[r][c].text == "Sepal_Length" && b.rows[r][c].text == "Sepal.Length") continue;
        EXPECT_TRUE(a.rows[r][c] == b.rows[r][c]) << a.name << " row " << r << " column " << c;
      }
  }
  // The output data set writes the names as they are.
  std::vector<std::vector<std::string>> rows = qortest::readCsvRows(any.dir + "/pred.csv");
  ASSERT_FALSE(rows.empty());
  EXPECT_NE(std::find(rows[0].begin(), rows[0].end(), "Sepal.Length"), rows[0].end());
  EXPECT_NE(std::find(rows[0].begin(), rows[0].end(), "Petal.Width"), rows[0].end());
}

TEST(ColumnNames, NameLiteralsUnderV7AndKeywords) {
  // A name literal is a name wherever one is taken, also when it spells a
  // keyword; under V7 it names the renamed variable only by its new name.
  QorRun r = runProgram("proc norva data=iris; class 'Species'n; model 'Sepal_Length'n = 'Species'n; run;\n");
  EXPECT_EQ(r.exitCode, 0) << r.log;
  EXPECT_NE(r.doc.findTable("Tests3"), nullptr);
  QorRun bad = runProgram("proc norva data=iris; class Species; model 'Sepal.Length'n = Species; run;\n");
  EXPECT_EQ(bad.exitCode, 2) << bad.log;
  EXPECT_NE(bad.log.find("Sepal.Length"), std::string::npos) << bad.log;
}

TEST(ColumnNames, ClassColumnsAreBlankInRowsOfEffectsWithoutTheVariable) {
  QorRun r = runProgram(
      "proc norva data=orthodont; class Sex age;\n"
      "  model distance = Sex age / solution; lsmeans Sex age / diff; run;\n");
  ASSERT_EQ(r.exitCode, 0) << r.log;
  nlohmann::json raw = nlohmann::json::parse(r.json);
  struct Check {
    const char* table;
    const char* effect;
    const char* column;
  } checks[] = {{"SolutionF", "Intercept", "age"},
                {"SolutionF", "Sex", "age"},
                {"LSMeans", "Sex", "age"},
                {"Diffs", "Sex", "age"},
                {"Diffs", "Sex", "_age"}};
  for (const Check& c : checks) {
    const OutputTable* t = r.doc.findTable(c.table);
    ASSERT_NE(t, nullptr) << c.table;
    int col = t->columnIndex(c.column);
    ASSERT_GE(col, 0) << c.table << " " << c.column;
    size_t seen = 0, valued = 0;
    for (size_t row = 0; row < t->rows.size(); row++) {
      const OutputCell* e = cell(*t, row, "Effect");
      const OutputCell& v = t->rows[row][(size_t)col];
      if (e->text == "age") {
        // Rows of the variable's own effect show its level.
        EXPECT_FALSE(v.blank) << c.table;
        EXPECT_FALSE(v.missing()) << c.table;
        valued++;
      }
      if (e->text != c.effect) continue;
      seen++;
      EXPECT_TRUE(v.blank) << c.table << " row " << row;
      EXPECT_TRUE(v.missing()) << c.table;  // a reader of the value finds none
    }
    EXPECT_GT(seen, 0u) << c.table;
    EXPECT_GT(valued, 0u) << c.table;
    // JSON: null.
    size_t nulls = 0;
    for (const auto& jt : raw["tables"]) {
      if (jt["name"] != c.table) continue;
      for (const auto& row : jt["rows"]) {
        if (row[(size_t)t->columnIndex("Effect")] != c.effect) continue;
        EXPECT_TRUE(row[(size_t)col].is_null()) << c.table;
        nulls++;
      }
    }
    EXPECT_EQ(nulls, seen) << c.table;
    // Listing and HTML show a cell as formatCell gives it: nothing.
    std::vector<qor::host::ColumnLook> looks = qor::host::tableLooks(*t);
    for (size_t row = 0; row < t->rows.size(); row++) {
      if (cell(*t, row, "Effect")->text != c.effect) continue;
      EXPECT_EQ(qor::host::formatCell(t->columns[(size_t)col], looks[(size_t)col], t->rows[row][(size_t)col]), "")
          << c.table;
    }
  }
  // In the listing the intercept's row goes from its name to its estimate.
  std::string listing = qor::host::renderTableListing(*r.doc.findTable("SolutionF"), qor::host::ListingOptions());
  size_t at = listing.find("Intercept");
  ASSERT_NE(at, std::string::npos) << listing;
  std::istringstream words(listing.substr(at, listing.find('\n', at) - at));
  std::string name, estimate;
  words >> name >> estimate;
  EXPECT_NEAR(std::atof(estimate.c_str()), cell(*r.doc.findTable("SolutionF"), 0, "Estimate")->number, 1e-3)
      << listing;
}

TEST(ColumnNames, LongValueListsWrapInTheListingOnly) {
  QorRun r = runProgram(
      "options linesize=64;\n"
      "proc norva data=sleepstudy; class Subject; model Reaction = Days Subject; run;\n");
  ASSERT_EQ(r.exitCode, 0) << r.log;
  const OutputTable* levels = r.doc.findTable("ClassLevels");
  ASSERT_NE(levels, nullptr);
  const std::string values = cell(*levels, 0, "Values")->text;
  ASSERT_GT(values.size(), 64u);  // eighteen subjects do not fit the line
  // The listing wraps at the line size, and its pieces hold the whole list.
  std::istringstream lines(r.listing);
  std::string joined;
  bool inLevels = false;
  for (std::string line; std::getline(lines, line);) {
    EXPECT_LE(line.size(), 64u) << line;
    if (line.find("Class Level Information") != std::string::npos) inLevels = true;
    else if (inLevels && line.empty() && !joined.empty()) inLevels = false;
    if (!inLevels) continue;
    std::istringstream words(line);
    for (std::string w; words >> w;)
      if (w.size() == 3 && std::isdigit((unsigned char)w[0])) joined += (joined.empty() ? "" : " ") + w;
  }
  EXPECT_EQ(joined, values);
}

}  // namespace

// The WHERE statement of a procedure step through the qor program: the tables
// of a step with WHERE are those of the same step on the WHERE= option and on
// a CSV file holding only the selected rows; a clause that cannot be applied
// ends the step with its numbered error.
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include "cli_messages.h"
#include "output/document.h"
#include "output/renderers.h"
#include "qor_test.h"

namespace cli_where_statement_test {

namespace {

using qor::host::Document;
using qor::host::OutputTable;

std::string readFile(const std::string& path) {
  std::ifstream in(path);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// A new empty folder (a run's files are never those of an earlier run).
std::string newDirectory() {
  std::string pattern = ::testing::TempDir() + "/qor_where_XXXXXX";
  std::vector<char> b(pattern.begin(), pattern.end());
  b.push_back(0);
  EXPECT_NE(mkdtemp(b.data()), nullptr);
  return b.data();
}

struct QorRun {
  int exitCode = -1;
  std::string log;
  Document doc;
};

QorRun runProgram(const std::string& program, const std::string& dataDir) {
  QorRun r;
  std::string dir = newDirectory();
  std::ofstream(dir + "/p.qor") << program;
  std::string cmd = std::string(QOR_BIN_DIR) + "/qor " + dir + "/p.qor --data " + dataDir + " --out " + dir +
                    " --log " + dir + "/p.log --listing " + dir + "/p.lst --json " + dir + "/p.json >/dev/null 2>&1";
  int status = std::system(cmd.c_str());
  r.exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  r.log = readFile(dir + "/p.log");
  std::string json = readFile(dir + "/p.json"), error;
  if (!json.empty()) {
    EXPECT_TRUE(qor::host::parseJsonDocument(json, &r.doc, &error)) << error;
  }
  return r;
}

// The fields of a CSV line without commas inside quotes, quotes removed.
std::vector<std::string> fields(const std::string& line) {
  std::vector<std::string> out(1);
  for (char c : line) {
    if (c == ',') out.emplace_back();
    else if (c != '"' && c != '\r') out.back() += c;
  }
  return out;
}

// Copies a shared data set to a folder of its own, with only the rows keep
// selects (by the fields of the row, header names as keys); returns the folder.
std::string filteredCopy(const std::string& file,
                         const std::function<bool(const std::vector<std::string>&)>& keep) {
  std::string dir = newDirectory();
  std::ifstream in(qortest::sharedPath("data/" + file));
  std::ofstream out(dir + "/" + file);
  std::string line;
  std::getline(in, line);
  out << line << "\n";
  int kept = 0;
  while (std::getline(in, line))
    if (!line.empty() && keep(fields(line))) {
      out << line << "\n";
      kept++;
    }
  EXPECT_GT(kept, 0);
  return dir;
}

void expectSameTables(const Document& got, const Document& want, const std::string& what) {
  ASSERT_FALSE(want.tables.empty()) << what;
  ASSERT_EQ(got.tables.size(), want.tables.size()) << what;
  for (size_t i = 0; i < want.tables.size(); i++) {
    const OutputTable& a = got.tables[i];
    const OutputTable& b = want.tables[i];
    EXPECT_EQ(a.name, b.name) << what;
    EXPECT_TRUE(a.rows == b.rows) << what << ": table " << b.name << " differs";
  }
}

struct Case {
  const char* name;
  const char* file;
  const char* before;   // the step up to its WHERE
  const char* clause;
  const char* after;    // the rest of the step
  std::function<bool(const std::vector<std::string>&)> keep;
};

TEST(WhereStatement, StepTablesMatchTheOptionAndAFilteredFile) {
  const std::string data = qortest::sharedPath("data");
  const Case cases[] = {
      // sleepstudy: Reaction, Days, Subject
      {"norva", "sleepstudy.csv", "proc norva data=sleepstudy; class Subject; model Reaction = Days / solution;\n"
       "random intercept / subject=Subject;\n", "Days >= 2 and Subject not in (308, 309)", "run;\n",
       [](const std::vector<std::string>& f) { return std::stod(f[1]) >= 2 && f[2] != "308" && f[2] != "309"; }},
      // toothgrowth: len, supp, dose
      {"ktl", "toothgrowth.csv", "proc ktl data=toothgrowth; class supp dose; model len = supp dose;\n",
       "not (dose = 2 and supp = 'OJ') or len > 25", "run; quit;\n",
       [](const std::vector<std::string>& f) {
         return !(std::stod(f[2]) == 2 && f[1] == "OJ") || std::stod(f[0]) > 25;
       }},
      // mtcars: car, mpg, cyl, ...; the class levels show the selection.
      {"tarnvel", "mtcars.csv", "proc tarnvel data=mtcars; class cyl;\n", "cyl ^= 8 and mpg lt 30",
       "model mpg = cyl; run;\n",
       [](const std::vector<std::string>& f) { return std::stod(f[2]) != 8 && std::stod(f[1]) < 30; }},
  };
  for (const Case& c : cases) {
    std::string member = std::string(c.file).substr(0, std::string(c.file).find('.'));
    std::string plain = std::string(c.before) + c.after;
    QorRun statement = runProgram(std::string(c.before) + "where " + c.clause + ";\n" + c.after, data);
    QorRun option = runProgram(
        std::string(plain).replace(plain.find("data=" + member), 5 + member.size(),
                                   "data=" + member + "(where=(" + c.clause + "))"),
        data);
    QorRun filtered = runProgram(plain, filteredCopy(c.file, c.keep));
    QorRun all = runProgram(plain, data);
    // Tarnvel stops at a stage this release lacks: its tables come first.
    if (std::string(c.name) != "tarnvel") {
      EXPECT_EQ(statement.exitCode, 0) << c.name << "\n" << statement.log;
      EXPECT_EQ(filtered.exitCode, 0) << c.name << "\n" << filtered.log;
    }
    EXPECT_EQ(statement.exitCode, filtered.exitCode) << c.name << "\n" << statement.log;
    EXPECT_NE(statement.log.find(std::string("NOTE: The WHERE clause in effect: ") + c.clause), std::string::npos)
        << c.name << "\n" << statement.log;
    expectSameTables(statement.doc, filtered.doc, std::string(c.name) + " statement vs filtered file");
    expectSameTables(option.doc, filtered.doc, std::string(c.name) + " option vs filtered file");
    // The selection changes the tables: a WHERE that did nothing would not pass.
    ASSERT_EQ(all.doc.tables.size(), statement.doc.tables.size()) << c.name;
    bool differs = false;
    for (size_t i = 0; i < all.doc.tables.size(); i++) differs |= !(all.doc.tables[i].rows == statement.doc.tables[i].rows);
    EXPECT_TRUE(differs) << c.name;
  }
}

TEST(WhereStatement, TheLastOfSeveralStatementsHolds) {
  const std::string data = qortest::sharedPath("data");
  QorRun twice = runProgram(
      "proc ktl data=toothgrowth; class supp; where dose = 2; model len = supp; where dose < 1; run; quit;\n", data);
  QorRun once = runProgram("proc ktl data=toothgrowth(where=(dose < 1)); class supp; model len = supp; run; quit;\n",
                           data);
  EXPECT_EQ(twice.exitCode, 0) << twice.log;
  EXPECT_TRUE(logged(twice.log, 900, 56)) << twice.log;
  EXPECT_NE(twice.log.find("NOTE: The WHERE clause in effect: dose < 1"), std::string::npos) << twice.log;
  expectSameTables(twice.doc, once.doc, "two WHERE statements");
}

TEST(WhereStatement, RefusedClauseEndsTheStep) {
  const std::string data = qortest::sharedPath("data");
  const struct {
    const char* program;
    int number;
  } cases[] = {
      {"proc norva data=sleepstudy; class Subject; model Reaction = Days; where Days > ; run;\n", 50},
      {"proc norva data=sleepstudy; class Subject; model Reaction = Days; where Dayz > 1; run;\n", 28},
      {"proc ktl data=toothgrowth; class supp; model len = supp; where supp = 1; run; quit;\n", 51},
      {"proc ktl data=toothgrowth; class supp; model len = supp; where dose = 'x'; run; quit;\n", 52},
      {"proc tarnvel data=mtcars; class cyl; model mpg = cyl; where cyl in (4, 6; run;\n", 50},
      // Ktl runs at RUN: a later WHERE would change rows already analysed.
      {"proc ktl data=toothgrowth; class supp; model len = supp; run; where dose = 1; run; quit;\n", 54},
  };
  for (const auto& c : cases) {
    QorRun r = runProgram(c.program, data);
    EXPECT_EQ(r.exitCode, 2) << c.program << "\n" << r.log;
    EXPECT_TRUE(logged(r.log, 900, (uint32_t)c.number)) << c.program << "\n" << r.log;
    if (c.number != 54) {
      EXPECT_TRUE(r.doc.tables.empty()) << c.program << ": the step ran";
    }
  }
}

}  // namespace

}  // namespace cli_where_statement_test

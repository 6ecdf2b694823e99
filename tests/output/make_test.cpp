// Tables written to output data sets: MAKE (method 286) through the data
// layer, and the user's CSV copies of a table.
#include <dirent.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cmath>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <sstream>
#include <vector>

#include "vep_fixture.h"
#include "data/csv_reader.h"
#include "data/dataset_refs.h"
#include "output/output_select.h"

using namespace vept;
using namespace qor::host;

namespace {

// Only the directory is created; the file named in the result does not exist yet. The tests below
// rely on this, one checking that the path is absent until the run ends and another that its
// directory is empty. If mkdtemp fails, the path falls back to /tmp itself.
std::string scratchPath(const char* stem) {
  std::string dir = "/tmp/qor-vep-make-XXXXXX";
  std::vector<char> buf(dir.begin(), dir.end());
  // mkdtemp overwrites the six X characters in place, so it needs a writable buffer, and the bytes
  // copied from the string come without a terminator.
  buf.push_back(0);
  char* d = mkdtemp(buf.data());
  return std::string(d ? d : "/tmp") + "/" + stem + ".csv";
}

// A SolutionF-like table; one per BY group.
void solutionTable(Manager& m, int group) {
  // The columns are bound to the addresses of these cells, so they are static and keep their place
  // from one call to the next.
  static char effect[10];
  static double est, se;
  static int32_t df;
  void* t = m.table("SolutionF", "Solution for Fixed Effects");
  call(t, VEP_M_ADD_COLUMN, {vepArgInt(VEP_A_COLUMN_TYPE, 6), vepArgInt(VEP_A_CHAR_LENGTH, 10), bound(effect),
                             txt(VEP_A_NAME, "Effect")});
  call(t, VEP_M_ADD_COLUMN, {vepArgInt(VEP_A_COLUMN_TYPE, 5), bound(&est), txt(VEP_A_NAME, "Estimate")});
  call(t, VEP_M_ADD_COLUMN, {vepArgInt(VEP_A_COLUMN_TYPE, 5), bound(&se), txt(VEP_A_NAME, "StdErr")});
  call(t, VEP_M_ADD_COLUMN, {vepArgInt(VEP_A_COLUMN_TYPE, 3), bound(&df), txt(VEP_A_NAME, "DF")});
  call(t, VEP_M_START_ROWS);
  void* inst = m.registerTable(t, "Anvo.Norva.SolutionF");
  // Each literal is exactly 10 characters with its padding, the bound length, so the copy fills
  // the whole cell and carries no terminator.
  const char* effects[] = {"Intercept ", "Days      "};
  for (int r = 0; r < 2; ++r) {
    std::memcpy(effect, effects[r], 10);
    // The group changes every number, so rows out of order would show. Group 0 starts with
    // 251.405104848485, 6.632 and 17, group 1 with 502.81020969697, 7.632 and 18; the second row's
    // standard error is missing in both.
    est = 251.405104848485 * (group + 1) + r * 10.467285959596;
    se = r ? qorMissing() : 6.632 + group;
    df = 17 + group;
    call(t, VEP_M_EMIT_ROW);
  }
  call(t, VEP_M_CLOSE);
  m.release(inst);
}

class MakeData : public OutputTest {};

TEST_F(MakeData, TablesOfTheMakeNameAppendToTheDataSetAcrossByGroups) {
  std::string path = scratchPath("solf");
  int64_t rc = qortest::runInStep([&] {
    DataSetError e;
    QorDataSet* out = openOutputDataSet("'" + path + "'", "", &e);
    // A failed ASSERT inside the lambda returns from the lambda only, so the test body goes on to
    // the checks below.
    ASSERT_NE(out, nullptr) << e.text;
    Manager m(337);
    // The request is sent before either table exists and spells the name in lower case, so it also
    // shows that names match without case.
    ASSERT_EQ(call(m.manager, VEP_M_MAKE, {txt(VEP_A_NAME, "solutionf"), vepArgAddress(VEP_A_DATA_ITEM, out)}), 0);
    solutionTable(m, 0);
    solutionTable(m, 1);  // the next BY group
  });
  ASSERT_EQ(rc, 0);
  dataStepEnd(false);
  // Read back by the data layer's own CSV reader.
  qor::host::Table back;
  CsvError err;
  ASSERT_TRUE(readCsvFile(path, &back, &err)) << err.text;
  ASSERT_EQ(back.rows, 4);
  std::vector<const OutputTable*> tables = {doc().findTable("SolutionF", 0), doc().findTable("SolutionF", 1)};
  ASSERT_TRUE(tables[0] && tables[1]);
  const char* names[] = {"Effect", "Estimate", "StdErr", "DF"};
  for (int r = 0; r < 4; ++r) {
    // Rows are in table order, two per table: r = 3 is row 1 of the second table.
    const auto& row = tables[(size_t)r / 2]->rows[(size_t)r % 2];
    for (int c = 0; c < 4; ++c) {
      // Columns are found by name, so the check does not depend on their order in the file.
      int j = back.find(names[c]);
      ASSERT_GE(j, 0) << names[c];
      const auto& col = back.columns[(size_t)j];
      if (c == 0) {
        EXPECT_EQ(col.trimmedText(r), row[0].text);
      } else {
        // DF is an integer cell in the document but comes back from the CSV as a double.
        double want = row[(size_t)c].kind == OutputCell::Integer ? (double)row[(size_t)c].integer : row[(size_t)c].number;
        double got = col.numbers[(size_t)r];
        // A missing value is a NaN and unequal even to itself, so plain equality would fail on the
        // standard errors of rows 1 and 3.
        if (want != want) EXPECT_TRUE(got != got) << names[c] << " row " << r;
        else EXPECT_EQ(got, want) << names[c] << " row " << r;  // shortest round-trip text: exact
      }
    }
  }
  std::remove(path.c_str());
}

TEST_F(MakeData, TargetThatIsNotAnOutputDataSetIsAWarning) {
  int64_t rc = qortest::runInStep([] {
    Manager m(337);
    // Readable memory that holds ordinary doubles: the target is neither null nor a data set.
    static double junk[4] = {1, 2, 3, 4};
    ASSERT_EQ(call(m.manager, VEP_M_MAKE, {txt(VEP_A_NAME, "SolutionF"), vepArgAddress(VEP_A_DATA_ITEM, junk)}), 0);
    solutionTable(m, 0);
    solutionTable(m, 1);
  });
  EXPECT_EQ(rc, 4);  // the warning's code
  int warnings = 0;
  for (const auto& e : qortest::logEntries())
    if (e.kind == LogEntry::Warning && e.text.find("MAKE") != std::string::npos) ++warnings;
  EXPECT_EQ(warnings, 1);  // once, not per table
  // The unusable target costs only the copy; the second table still reaches the document.
  EXPECT_NE(doc().findTable("SolutionF", 1), nullptr);
}

TEST_F(MakeData, CsvCopyOfASelectedTable) {
  std::string path = scratchPath("copy");
  std::string err;
  ASSERT_TRUE(addTableCsvOutput("SolutionF", path, &err)) << err;
  qortest::runInStep([] {
    Manager m;
    solutionTable(m, 0);
    solutionTable(m, 1);
  });
  // The copy appears only when the run ends.
  EXPECT_NE(access(path.c_str(), F_OK), 0);
  // Zero means that no copy failed; the size limit test further down expects 2 from the same call.
  EXPECT_EQ(finishTableCsvOutputs(true), 0);
  std::ifstream in(path);
  std::stringstream ss;
  ss << in.rdbuf();
  // The whole file is held in one string because the next check uses rfind at position 0, which
  // matches only at the very start.
  std::string s = ss.str();
  // Two occurrences in one BY group: "Table" tells them apart.
  EXPECT_EQ(s.rfind("Table,Effect,Estimate,StdErr,DF\n1,Intercept,251.405104848485,6.632,17\n", 0), 0u) << s;
  EXPECT_NE(s.find("\n2,Intercept,"), std::string::npos) << s;
  size_t lines = 0;
  for (char c : s) lines += c == '\n';
  EXPECT_EQ(lines, 5u);  // one header, then four rows
  // A directory that does not exist is refused when the copy is requested, before any table is
  // written.
  EXPECT_FALSE(addTableCsvOutput("X", "/nonexistent-dir/x.csv", &err));
  std::remove(path.c_str());
}

// While it lives, writes to files past a size fail (EFBIG, the signal ignored).
struct FileSizeLimit {
  rlimit old{};
  void (*oldHandler)(int);
  // The signal is ignored before the limit drops, since its default action would end the process.
  // Only the soft limit is lowered, so the destructor can raise it again without privileges.
  explicit FileSizeLimit(rlim_t bytes) {
    getrlimit(RLIMIT_FSIZE, &old);
    oldHandler = signal(SIGXFSZ, SIG_IGN);
    rlimit now = old;
    now.rlim_cur = bytes;
    setrlimit(RLIMIT_FSIZE, &now);
  }
  // The limit goes back first, so the old handler never meets the lowered one.
  ~FileSizeLimit() {
    setrlimit(RLIMIT_FSIZE, &old);
    signal(SIGXFSZ, oldHandler);
  }
};

// Names starting with a dot are skipped, which covers the directory's own two entries. readdir
// promises no order, hence the sort. A directory that cannot be opened gives an empty list.
std::vector<std::string> filesIn(const std::string& dir) {
  std::vector<std::string> names;
  if (DIR* d = opendir(dir.c_str())) {
    while (dirent* e = readdir(d))
      if (e->d_name[0] != '.') names.push_back(e->d_name);
    closedir(d);
  }
  std::sort(names.begin(), names.end());
  return names;
}

// A file that cannot be examined gives -1, which fails any check for being longer than a limit.
off_t sizeOf(const std::string& path) {
  struct stat st;
  return stat(path.c_str(), &st) == 0 ? st.st_size : -1;
}

TEST_F(MakeData, WritesStoppedHalfwayLeaveNoFile) {
  std::string csv = scratchPath("half");
  std::string dir = csv.substr(0, csv.rfind('/'));
  const rlim_t limit = 1000;
  std::string err;
  ASSERT_TRUE(addTableCsvOutput("SolutionF", csv, &err)) << err;
  {
    FileSizeLimit cap(limit);
    qortest::runInStep([] {
      Manager m;
      // An Intercept line takes roughly 38 bytes, so 60 groups pass the 1000-byte limit well
      // before the copy is complete.
      for (int g = 0; g < 60; ++g) solutionTable(m, g);
    });
    EXPECT_EQ(finishTableCsvOutputs(true), 2);
    EXPECT_FALSE(writeHtml(dir + "/out.html", &err));
    EXPECT_FALSE(writeJson(dir + "/out.json", &err));
    EXPECT_NE(err.find("out.json"), std::string::npos) << err;
  }
  EXPECT_NE(qortest::findMessage(1, 120), nullptr);
  EXPECT_EQ(filesIn(dir), std::vector<std::string>{});
  // Without the limit the same files are written, and each is longer than it.
  ASSERT_TRUE(addTableCsvOutput("SolutionF", csv, &err)) << err;
  qortest::runInStep([] {
    Manager m;
    for (int g = 0; g < 60; ++g) solutionTable(m, g);
  });
  EXPECT_EQ(finishTableCsvOutputs(true), 0);
  EXPECT_TRUE(writeHtml(dir + "/out.html", &err)) << err;
  EXPECT_TRUE(writeJson(dir + "/out.json", &err)) << err;
  EXPECT_EQ(filesIn(dir), (std::vector<std::string>{"half.csv", "out.html", "out.json"}));
  for (const char* f : {"/half.csv", "/out.html", "/out.json"}) EXPECT_GT(sizeOf(dir + f), (off_t)limit) << f;
  for (const char* f : {"/half.csv", "/out.html", "/out.json"}) std::remove((dir + f).c_str());
  // rmdir removes only an empty directory, so the three files go first.
  rmdir(dir.c_str());
}

TEST_F(MakeData, TableOpenedAsDataSetWithOptions) {
  // Starting at -1 keeps a step that stops early from looking like a count.
  int64_t rows = -1;
  qortest::runInStep([&] {
    Manager m;
    solutionTable(m, 0);
    void* kept = nullptr;
    static double v;
    void* t = m.table("Odds", "");
    call(t, VEP_M_ADD_COLUMN, {vepArgInt(VEP_A_COLUMN_TYPE, 5), bound(&v), txt(VEP_A_NAME, "V")});
    call(t, VEP_M_START_ROWS);
    void* inst = m.registerTable(t, "Anvo.Test.Odds", true, &kept);
    for (int i = 1; i <= 5; ++i) {
      v = i;
      call(t, VEP_M_EMIT_ROW);
    }
    call(t, VEP_M_CLOSE);
    m.release(inst);
    QorDataSet* ds = nullptr;
    // Both options are row numbers: of the five rows, 2 to 4 remain, which makes 3. If obs were a
    // count, rows 2 to 5 would give 4.
    ASSERT_EQ(call(m.manager, VEP_M_OPEN_AS_DATASET, {vepArgText(VEP_A_OUTPUT_PATH, kept), txt(VEP_A_STORAGE, "firstobs=2 obs=4"),
                                                      vepArgAddress(321, &ds)}),
              0);
    ASSERT_NE(ds, nullptr);
    int64_t n = 0;
    ASSERT_EQ(xoinfo(ds, QOR_INFO_OBS_COUNT, &n), 0);
    rows = n;
  });
  EXPECT_EQ(rows, 3);
  dataStepEnd(false);
}

}  // namespace

namespace {

// A level name longer than any of the first group's cannot fit the variable
// the first table defined: the cut is reported, not silent.
void levelTable(Manager& m, const char* level) {
  static VepCountedText cell;
  void* t = m.table("Levels", "Levels");
  call(t, VEP_M_ADD_COLUMN, {vepArgInt(VEP_A_COLUMN_TYPE, 20), bound(&cell), txt(VEP_A_NAME, "Level")});
  call(t, VEP_M_START_ROWS);
  void* inst = m.registerTable(t, "Anvo.Norva.Levels");
  // The cell holds a length and a pointer to the caller's text, so both are set before the emit
  // and the text must live until then.
  cell.length = (int64_t)std::strlen(level);
  cell.text = level;
  call(t, VEP_M_EMIT_ROW);
  call(t, VEP_M_CLOSE);
  m.release(inst);
}

TEST_F(MakeData, ValuesCutByALaterGroupAreReported) {
  std::string path = scratchPath("levels");
  qortest::clearLog();
  int64_t rc = qortest::runInStep([&] {
    DataSetError e;
    QorDataSet* out = openOutputDataSet("'" + path + "'", "", &e);
    ASSERT_NE(out, nullptr) << e.text;
    Manager m(337);
    ASSERT_EQ(call(m.manager, VEP_M_MAKE, {txt(VEP_A_NAME, "Levels"), vepArgAddress(VEP_A_DATA_ITEM, out)}), 0);
    // The order matters: the two characters of the first level set the variable's length, and the
    // twelve of the second then exceed it.
    levelTable(m, "ab");
    levelTable(m, "abcdefghijkl");
  });
  ASSERT_EQ(rc, 4);  // the warning's code; the data set is kept
  dataStepEnd(false);
  int warnings = 0;
  for (const auto& e : qortest::logEntries())
    if (e.kind == LogEntry::Warning && e.text.find("Values of Level longer than") != std::string::npos) ++warnings;
  EXPECT_EQ(warnings, 1);
  std::remove(path.c_str());
}

}  // namespace

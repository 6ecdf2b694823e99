// Output data sets: bound puts, bit-identical round trip, file only at close,
// no file after a failed step, update in place, renamed variables.
#include <gtest/gtest.h>

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <random>

#include "data/csv_reader.h"
#include "data/libraries.h"
#include "data_test_util.h"
#include "qor/services.h"

using namespace qor::host;

namespace {

// Data sets are written through bound puts inside a step, and then the disk is checked and the
// file read back. declareOutput opens the target, xvputi starts a put group, xvputd binds a C
// variable to it, and each xyvput appends a row from the values those variables hold at that
// moment, so they must stay alive while rows are put. The file appears at xoclose or when the step
// ends without an error. All tests share one temporary directory, created on first use, and some
// compare its complete listing, so a test has to unlink what it wrote there.
std::string tempDir() {
  static std::string dir = [] {
    std::string t = testing::TempDir() + "qor_data_XXXXXX";
    std::vector<char> b(t.begin(), t.end());
    b.push_back(0);
    EXPECT_NE(mkdtemp(b.data()), nullptr);
    return std::string(b.data());
  }();
  return dir;
}

bool exists(const std::string& p) {
  struct stat st;
  return ::stat(p.c_str(), &st) == 0;
}

// Files in the directory (temporary files included).
std::vector<std::string> filesIn(const std::string& dir) {
  std::vector<std::string> out;
  // A directory that cannot be opened gives the same empty list as one without files. The order is
  // that of readdir, so a comparison with several names would need sorting.
  if (DIR* d = opendir(dir.c_str())) {
    while (dirent* e = readdir(d))
      if (e->d_name[0] != '.') out.push_back(e->d_name);
    closedir(d);
  }
  return out;
}

// xvnamei runs first because it initializes the whole descriptor and would undo later assignments.
// The name is kept by pointer with its length, so the caller's characters must outlive the
// descriptor; the callers pass literals. For a character variable the caller sets type and length
// afterwards.
QorVarDesc numericVar(const char* name) {
  QorVarDesc d;
  xvnamei(&d);
  d.name = name;
  d.nameLength = (int32_t)std::strlen(name);
  return d;
}

// The quotes mark the text as a physical path rather than a library reference. The request names
// the already opened data set as its target, and xoopen must hand back that same handle, not a
// second one.
QorDataSet* declareOutput(const std::string& path) {
  DataSetError e;
  QorDataSet* ds = openOutputDataSet("'" + path + "'", "", &e);
  EXPECT_NE(ds, nullptr) << e.text;
  QorOutputRequest req{};
  req.target = ds;
  QorDataSet* h = nullptr;
  EXPECT_EQ(xoopen(&h, &req), 0);
  EXPECT_EQ(h, ds);
  return ds;
}

}  // namespace

TEST(OutputDataSets, RoundTripIsBitIdenticalAndKeepsMissingKinds) {
  // Ordinary numbers of every magnitude, both zeros, subnormals, extremes, and each missing kind.
  std::vector<double> values = {0.0, -0.0, 1.0, -1.0, 0.1, 1.0 / 3.0, 1e308, -1.7976931348623157e308,
                                2.2250738585072014e-308, 5e-324, -4.9e-320, 123456789.123456789,
                                qorMissing(), qorMissingUnderscore()};
  for (char c = 'A'; c <= 'Z'; c++) values.push_back(qorMissingOf(c));
  // The fixed seed gives the same values on every run, so a failing index can be reproduced.
  std::mt19937_64 rng(20261216);
  while (values.size() < 2000) {
    // Random bit patterns reach exponents that a uniform distribution would hardly ever hit.
    // Infinities and NaNs are dropped; the list starts with 14 fixed values and 26 lettered
    // missing ones, so 1960 random numbers bring it to 2000.
    double d = qorBitsToDouble(rng());
    if (std::isfinite(d)) values.push_back(d);
  }
  const std::string path = tempDir() + "/roundtrip.csv";
  datatest::dataStep([&] {
    QorDataSet* out = declareOutput(path);
    QorPutGroup* g = nullptr;
    ASSERT_EQ(xvputi(out, 2, 33, &g), 0);
    double x = 0;
    char label[6];
    QorVarDesc dx = numericVar("x");
    ASSERT_EQ(xvputd(g, &dx, 0, &x, 0, 0, 0), 0u);
    QorVarDesc dl = numericVar("label");
    dl.type = QOR_VAR_CHARACTER;
    dl.length = 6;
    ASSERT_EQ(xvputd(g, &dl, 0, label, 0, 0, 0), 0u);
    xvpute(g);
    for (size_t i = 0; i < values.size(); i++) {
      x = values[i];
      std::snprintf(label, sizeof label, "r%04u", (unsigned)(i % 10000));
      // snprintf ends the five characters with a zero byte at index 5. The variable is a fixed
      // field of 6 bytes, so that byte is replaced by a blank; row 7 holds r0007 and one blank,
      // which trimmedText removes below.
      label[5] = ' ';
      ASSERT_EQ(xyvput(g, 0), 0);
      EXPECT_EQ(xoreadr(out)->obsNumber, (int64_t)i + 1);  // position of the appended row
    }
    EXPECT_FALSE(exists(path));  // nothing before the close
    ASSERT_EQ(xoclose(out, 0), 0);
    EXPECT_TRUE(exists(path));
  });
  EXPECT_EQ(filesIn(tempDir()), std::vector<std::string>{"roundtrip.csv"});  // no temporary left

  Table t;
  CsvError e;
  ASSERT_TRUE(readCsvFile(path, &t, &e)) << e.text;  // the file itself, not the session's copy
  ASSERT_EQ(t.rows, (int64_t)values.size());
  ASSERT_EQ(t.columns[0].type, 1);
  for (size_t i = 0; i < values.size(); i++) {
    // Bits are compared because == would accept 0.0 for -0.0 and is false for any NaN. The two
    // branches make the same check; they differ in the message, which leaves out the number for a
    // missing value.
    double v = t.columns[0].numbers[i];
    if (qorIsMissing(values[i]))
      EXPECT_EQ(qorDoubleBits(v), qorDoubleBits(values[i])) << i;
    else
      EXPECT_EQ(qorDoubleBits(v), qorDoubleBits(values[i])) << i << " " << values[i];
  }
  EXPECT_EQ(t.columns[1].trimmedText(7), "r0007");
  ::unlink(path.c_str());
}

TEST(OutputDataSets, FailedStepLeavesNoFile) {
  const std::string path = tempDir() + "/failed.csv";
  int64_t rc = datatest::dataStep([&] {
    QorDataSet* out = declareOutput(path);
    QorPutGroup* g = nullptr;
    xvputi(out, 1, 33, &g);
    double x = 1;
    QorVarDesc d = numericVar("x");
    xvputd(g, &d, 0, &x, 0, 0, 0);
    for (int i = 0; i < 100; i++) xyvput(g, 0);
    // Control leaves the body here with 100 rows put and the output still open. The nonzero code
    // reaches dataStepEnd as a failure, and both the target and the directory listing are then
    // checked, so a leftover temporary file would be noticed too.
    xexit(1012, 0);  // the step ends mid-write
  });
  EXPECT_EQ(rc, 1012);
  EXPECT_FALSE(exists(path));
  EXPECT_TRUE(filesIn(tempDir()).empty());

  // A step that ends normally without closing: the step's end closes it.
  datatest::dataStep([&] {
    // The same path is used again, which also shows that the failed step does not block a later
    // one.
    QorDataSet* out = declareOutput(path);
    QorPutGroup* g = nullptr;
    xvputi(out, 1, 33, &g);
    double x = 2;
    QorVarDesc d = numericVar("x");
    xvputd(g, &d, 0, &x, 0, 0, 0);
    xyvput(g, 0);
  });
  EXPECT_TRUE(exists(path));
  // The session reads back what it wrote.
  datatest::dataStep([&] {
    DataSetError e;
    QorDataSet* in = openInputDataSet("'" + path + "'", "", &e);
    ASSERT_NE(in, nullptr) << e.text;
    int64_t n = 0;
    xoinfo(in, QOR_INFO_OBS_COUNT, &n);
    EXPECT_EQ(n, 1);
  });
  ::unlink(path.c_str());
}

// A step that only warned keeps its data sets (a fit that stopped short
// writes its rows with missing statistics); an error code leaves none, the
// error codes below 1000 included.
TEST(OutputDataSets, WarningsKeepDataSetsErrorsDiscardThem) {
  const struct {
    int64_t code;
    bool kept;
  } cases[] = {{QOR_RC_WARNING, true},      {QOR_RC_ERROR_STEP_ENDED, false}, {QOR_RC_SERVICE_FAILURE, false},
               {QOR_RC_OUTPUT_FAILURE, false}, {QOR_RC_ERROR, false},          {QOR_RC_INVALID_REQUEST, false}};
  for (const auto& c : cases) {
    // The code is part of the name, so a file left behind points to its case. Each round unlinks
    // its file, kept or not, which is why the listing after the loop must be empty.
    const std::string path = tempDir() + "/ended_" + std::to_string(c.code) + ".csv";
    const int64_t rc = datatest::dataStep([&] {
      QorDataSet* out = declareOutput(path);
      QorPutGroup* g = nullptr;
      xvputi(out, 1, 33, &g);
      double x = 3;
      QorVarDesc d = numericVar("x");
      xvputd(g, &d, 0, &x, 0, 0, 0);
      xyvput(g, 0);
      xexit((int32_t)c.code, 0);
    });
    EXPECT_EQ(rc, c.code);
    EXPECT_EQ(exists(path), c.kept) << c.code;
    ::unlink(path.c_str());
  }
  EXPECT_TRUE(filesIn(tempDir()).empty());
}

TEST(OutputDataSets, RenamedOnCollisionCopiedVariablesAndUpdateInPlace) {
  const std::string path = tempDir() + "/update.csv";
  datatest::dataStep([&] {
    QorDataSet* in = datatest::openFixture("by_two.csv");
    QorDataSet* out = declareOutput(path);
    QorPutGroup* g = nullptr;
    ASSERT_EQ(xvputi(out, 3, 33, &g), 0);
    ASSERT_EQ(xvputcv(g, in, nullptr, 0, 0), 0);  // g, h, v from the input row
    double pred = 0;
    QorVarDesc d = numericVar("v");               // taken: renamed
    // The new name is written back into the descriptor: v is already taken by the copied input
    // variable, so d.name reads v2 after the call.
    EXPECT_EQ(xvputd(g, &d, 0, &pred, 0, 0, 0), (QorStatus)QOR_ST_VAR_RENAMED);
    EXPECT_EQ(std::string(d.name, d.nameLength), "v2");
    QorVarDesc strict = numericVar("v");
    QorPutGroup* g2 = nullptr;
    // The last option is 1 here instead of 33. With it, the same collision is an error rather than
    // a rename.
    ASSERT_EQ(xvputi(out, 1, 1, &g2), 0);
    EXPECT_TRUE(qorFailed(xvputd(g2, &strict, 0, &pred, 0, 0, 0)));  // no renaming asked
    xvpute(g);

    QorDataReader* r = xoreadr(in);
    ASSERT_NE(xbynext(in), 0);
    int64_t k = 0;
    // xybyget moves the input to its next row, and xyvput then takes g, h and v from that row and
    // pred from the local variable. The seven rows get 100 to 106.
    while (xybyget(r) == 0) {
      pred = 100 + (double)k++;
      xyvput(g, 0);
    }
    // A second pass rewrites the new variable in place, same order.
    QorDataReader* upd = nullptr;
    ASSERT_EQ(xoreopn(out, 0x14000008, &upd), 0);
    k = 0;
    // The loop needs both a zero status and a current row. Each xoupd stores pred's present value
    // in the row just reached, so the last of seven rows ends with -6, while its copied v is still
    // 7.
    while (upd->nextRow(upd) == 0 && upd->currentRow) {
      pred = -(double)k++;
      ASSERT_EQ(xoupd(upd), 0);
    }
    EXPECT_EQ(k, 7);
    ASSERT_EQ(xoclose(out, 0), 0);
  });
  Table t;
  CsvError e;
  ASSERT_TRUE(readCsvFile(path, &t, &e)) << e.text;
  ASSERT_EQ(t.columns.size(), 4u);
  EXPECT_EQ(t.columns[1].name, "h");
  EXPECT_EQ(t.columns[3].name, "v2");
  EXPECT_EQ(t.columns[1].trimmedText(2), "b");
  EXPECT_EQ(t.columns[2].numbers[6], 7);
  EXPECT_EQ(t.columns[3].numbers[6], -6);
  ::unlink(path.c_str());
}

TEST(DataSetReferences, NamesLibrariesAndPaths) {
  std::string err;
  // Three refusals: a name of eleven letters, a name that starts with a digit, and a directory
  // that does not exist.
  EXPECT_FALSE(defineLibrary("toolongname", tempDir(), &err));
  EXPECT_FALSE(defineLibrary("1lib", tempDir(), &err));
  EXPECT_FALSE(defineLibrary("nodir", tempDir() + "/absent", &err));
  ASSERT_TRUE(defineLibrary("mylib", tempDir(), &err)) << err;
  datatest::dataStep([&] {
    DataSetError e;
    for (const char* bad : {"a b", "lib.", ".x", "9abc", "mylib.x/y", "nolib.x", "'unterminated", "''"}) {
      EXPECT_EQ(openInputDataSet(bad, "", &e), nullptr) << bad;
      // A malformed reference or unknown library reports 20 or 21, distinct from the 29 expected
      // below for a valid reference whose file is absent.
      EXPECT_TRUE(e.number == 20 || e.number == 21) << bad << ": " << e.text;
    }
    EXPECT_EQ(openInputDataSet("mylib.absent", "", &e), nullptr);
    // The message names the file looked for and the library's directory.
    EXPECT_EQ(e.number, 29);
    EXPECT_NE(e.text.find("There is no file absent.csv in the directory "), std::string::npos) << e.text;
    EXPECT_NE(e.text.find(" of the library MYLIB."), std::string::npos) << e.text;
    QorDataSet* out = openOutputDataSet("MyLib.Result", "", &e);
    ASSERT_NE(out, nullptr) << e.text;
    QorOutputRequest req{};
    req.target = out;
    QorDataSet* h = nullptr;
    ASSERT_EQ(xoopen(&h, &req), 0);
    // Both fields are padded with blanks and not terminated, so the strings below are built with
    // explicit lengths: MYLIB takes 5 of 8 characters and 3 blanks follow.
    char lib[8], mem[32];
    xoinfo(out, QOR_INFO_LIBRARY, lib);
    xoinfo(out, QOR_INFO_MEMBER, mem);
    EXPECT_EQ(std::string(lib, 8), "MYLIB   ");
    EXPECT_EQ(std::string(mem, 6), "RESULT");
  });
  // The case of the reference does not matter: MyLib.Result is reported as MYLIB and RESULT, and
  // its file is result.csv in lower case. It can be checked only here, because the step's end
  // closes the output.
  EXPECT_TRUE(exists(tempDir() + "/result.csv"));
  datatest::dataStep([&] {
    DataSetError e;
    EXPECT_NE(openInputDataSet("mylib.result", "", &e), nullptr) << e.text;
    QorDataSet* last = openLastDataSet(&e);
    ASSERT_NE(last, nullptr) << e.text;
  });
  ::unlink((tempDir() + "/result.csv").c_str());
}

TEST(OutputDataSets, WorkDataSetsByNameStayOutOfTheOutputDirectory) {
  datatest::dataStep([&] {
    QorOutputRequest req{};
    // The request carries a name instead of a target, so xoopen itself creates the data set and
    // returns its handle in h.
    req.name = "OUTMERGE";
    req.nameLength = 8;
    QorDataSet* h = nullptr;
    ASSERT_EQ(xoopen(&h, &req), 0);
    ASSERT_NE(h, nullptr);
    QorPutGroup* g = nullptr;
    xvputi(h, 1, 33, &g);
    double x = 3.5;
    QorVarDesc d = numericVar("x");
    xvputd(g, &d, 0, &x, 0, 0, 0);
    xyvput(g, 0);
    int64_t pos = 0;
    ASSERT_EQ(xonote(xoreadr(h), 7, &pos), 0);
    EXPECT_EQ(pos, 1);  // the appended observation
  });
  // A name that is not valid is refused (and fails its step).
  datatest::dataStep([&] {
    QorOutputRequest req{};
    req.name = "bad name";
    req.nameLength = 8;
    QorDataSet* bad = nullptr;
    EXPECT_NE(xoopen(&bad, &req), 0);
  });
  EXPECT_FALSE(exists("outmerge.csv"));
  // A third step finds the data set by its name in lower case, so it outlives both the step that
  // wrote it and the failed step in between.
  datatest::dataStep([&] {
    DataSetError e;
    QorDataSet* in = openInputDataSet("outmerge", "", &e);
    ASSERT_NE(in, nullptr) << e.text;
    ASSERT_NE(xbynext(in), 0);
    QorDataReader* r = xoreadr(in);
    ASSERT_EQ(xybyget(r), 0);
    double v = 0;
    xvget1f(r, 1, &v);
    EXPECT_EQ(v, 3.5);
  });
}

TEST(OutputDataSets, LaterPassesUpdateTheRowsTheFirstPassAppended) {
  // Per BY group: pass 1 appends and keeps the first position, pass 2 goes back
  // there and rewrites its rows in place, in the same order.
  const std::string path = tempDir() + "/passes.csv";
  datatest::dataStep([&] {
    QorDataSet* in = datatest::openFixture("by_two.csv");
    DataSetError e;
    // The grouping must be set before the first xbynext, since the outer loop below runs once for
    // each value of g.
    ASSERT_EQ(setByVariables(in, {{"g", false}}, false, &e), 0);
    QorDataSet* out = declareOutput(path);
    QorPutGroup* g = nullptr;
    xvputi(out, 2, 33, &g);
    xvputcv(g, in, nullptr, 0, 0);
    double first = 0, second = 0;
    QorVarDesc d1 = numericVar("pass1"), d2 = numericVar("pass2");
    xvputd(g, &d1, 0, &first, 0, 0, 0);
    xvputd(g, &d2, 0, &second, 0, 0, 0);
    int64_t length = 0;
    xoinfo(out, QOR_INFO_OBS_LENGTH, &length);
    EXPECT_EQ(length, 8);
    // The read-back group gives the later pass the values the first pass wrote.
    QorReadGroup* back = nullptr;
    ASSERT_EQ(xvgeti(out, 1, &back), 0);
    // numericVar leaves the number alone; d1.number is available because xvputd has already bound
    // pass1. The variable first is thus both the source of puts and the destination of reads.
    ASSERT_EQ(xvgetd(back, d1.number, 0, &first, 8, 8, 0, 0), 0);
    QorDataReader* r = xoreadr(in);
    QorDataReader* w = xoreadr(out);
    while (xbynext(in)) {
      int64_t firstPosition = 0;
      // Pass 1 appends rows before their second value is known. Resetting it here keeps the
      // previous group's last result out of them.
      second = qorMissing();
      for (int pass = 1; pass <= 2; pass++) {
        if (pass == 2) {
          // Both sides go back together: the output to the group's first appended row, the input
          // to the start of the same group. If just one moved, the second pass would pair values
          // with the wrong rows.
          w->obsNumber = firstPosition;
          ASSERT_EQ(xopnt(w, 3), 0);
          xbyrwnd(in, 66);
        }
        double v;
        while (xybyget(r) == 0) {
          xvget1f(r, 3, &v);
          if (pass == 1) {
            first = v * 10;
            ASSERT_EQ(xyvput(g, 0), 0);
            int64_t pos = 0;
            ASSERT_EQ(xonote(w, 7, &pos), 0);
            // Positions count from 1, so zero can stand for nothing noted yet, and later rows of
            // the group leave the first position as it is.
            if (!firstPosition) firstPosition = pos;
          } else {
            second = v * 100;
            ASSERT_EQ(xybyget(w), 0);
            // first still holds the value of the group's last row from pass 1. Reading this row's
            // own pass1 back before xoupd keeps the update from storing that stale value in every
            // row.
            ASSERT_EQ(xyvget(back, nullptr), 0);
            ASSERT_EQ(xoupd(w), 0);
          }
        }
      }
    }
    w->obsNumber = 99;
    EXPECT_NE(xopnt(w, 3), 0);  // no such observation
  });
  Table t;
  CsvError e;
  ASSERT_TRUE(readCsvFile(path, &t, &e)) << e.text;
  ASSERT_EQ(t.rows, 7);
  // The input v runs from 1 to 7, so row 3 must hold 30 and 300. Columns 3 and 4 follow the copied
  // g, h and v.
  for (int64_t i = 0; i < 7; i++) {
    EXPECT_EQ(t.columns[3].numbers[i], 10.0 * (i + 1)) << i;
    EXPECT_EQ(t.columns[4].numbers[i], 100.0 * (i + 1)) << i;
  }
  ::unlink(path.c_str());
}

TEST(OutputDataSets, FormattedOutputOnRequest) {
  const std::string path = tempDir() + "/formatted.csv";
  datatest::dataStep([&] {
    DataSetError e;
    QorDataSet* out = openOutputDataSet("'" + path + "'", "(formatted=yes)", &e);
    ASSERT_NE(out, nullptr) << e.text;
    QorOutputRequest req{};
    req.target = out;
    QorDataSet* h = nullptr;
    ASSERT_EQ(xoopen(&h, &req), 0);
    QorPutGroup* g = nullptr;
    xvputi(out, 2, 33, &g);
    double p = 0, raw = 0;
    QorVarDesc dp = numericVar("p");
    // With no data set given, the format goes into the descriptor alone, so it has to be set
    // before xvputd binds the variable.
    ASSERT_EQ(xvfmt(nullptr, &dp, "8.3", 3), 0);
    xvputd(g, &dp, 0, &p, 0, 0, 0);
    QorVarDesc dr = numericVar("raw");
    xvputd(g, &dr, 0, &raw, 0, 0, 0);
    p = raw = 2.0 / 3.0;
    xyvput(g, 0);
    p = raw = qorMissingOf('B');
    xyvput(g, 0);
    // An unknown value for the option makes the open fail, and the output already open on the same
    // path is still written correctly.
    EXPECT_EQ(openOutputDataSet("'" + path + "'", "formatted=maybe", &e), nullptr);
  });
  std::FILE* f = std::fopen(path.c_str(), "rb");
  ASSERT_NE(f, nullptr);
  char buf[256] = {};
  size_t n = std::fread(buf, 1, sizeof buf - 1, f);
  std::fclose(f);
  // Formatting applies only to p, which has a format: 0.667 without the leading blanks of its 8
  // columns, beside raw with all its digits. A special missing value keeps its period in the file,
  // .B, in both columns. Binary mode above leaves the CR LF line ends visible.
  EXPECT_EQ(std::string(buf, n), "p,raw\r\n0.667,0.6666666666666666\r\n.B,.B\r\n");
  ::unlink(path.c_str());
}

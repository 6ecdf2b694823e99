// BY groups and readers through the data-set services.
#include <gtest/gtest.h>

#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "data_test_util.h"
#include "core/session_impl.h"
#include "qor/services.h"

using namespace qor::host;
using datatest::dataStep;
using datatest::openFixture;

namespace {

// A name that is not found records a failure and yields 0, and the test goes on, since EXPECT does
// not leave the function.
int32_t varnum(QorDataSet* ds, const char* name) {
  int32_t n = 0;
  EXPECT_EQ(xvfind(ds, name, (int64_t)std::strlen(name), &n, 0), 0) << name;
  return n;
}

// The values of numeric variable v in each BY group, read with xybyget.
std::vector<std::vector<double>> readGroups(QorDataSet* ds, const char* v) {
  // xbynext returns nonzero while there is another group, and xybyget returns 0 for each row until
  // the group ends. The entry is added before the rows are read, so a group that yields no row
  // would show as an empty vector instead of vanishing.
  std::vector<std::vector<double>> groups;
  QorDataReader* r = xoreadr(ds);
  int32_t n = varnum(ds, v);
  while (xbynext(ds)) {
    groups.emplace_back();
    while (xybyget(r) == 0) {
      double x;
      EXPECT_EQ(xvget1f(r, n, &x), 0);
      groups.back().push_back(x);
    }
  }
  return groups;
}

}  // namespace

// In this fixture v equals the observation number, so the expected lists double as row numbers.
// Rows 1 to 3 share one g and rows 4 to 7 the next, and h splits them into five groups.
TEST(ByGroups, TwoVariablesOneDescendingInOrder) {
  dataStep([] {
    QorDataSet* ds = openFixture("by_two.csv");
    DataSetError e;
    ASSERT_EQ(setByVariables(ds, {{"g", false}, {"h", true}}, false, &e), 0) << e.text;
    auto groups = readGroups(ds, "v");
    std::vector<std::vector<double>> expected = {{1, 2}, {3}, {4}, {5, 6}, {7}};
    EXPECT_EQ(groups, expected);
    EXPECT_EQ(xbynext(ds), 0);  // stays finished
    // The 4 is the room in the array, while count reports the BY variables there are. A descending
    // variable comes back with its number negated, so h, variable 2, is -2. The query still
    // answers after the last group.
    int32_t count = 0, numbers[4] = {};
    EXPECT_EQ(xbyvinf(ds, &count, numbers, 4), 0);
    EXPECT_EQ(count, 2);
    EXPECT_EQ(numbers[0], 1);
    EXPECT_EQ(numbers[1], -2);  // descending
  });
}

TEST(ByGroups, RewindRestartsTheCurrentGroupManyTimes) {
  dataStep([] {
    QorDataSet* ds = openFixture("by_two.csv");
    DataSetError e;
    ASSERT_EQ(setByVariables(ds, {{"g", false}, {"h", true}}, false, &e), 0);
    QorDataReader* r = xoreadr(ds);
    int32_t v = varnum(ds, "v");
    // Groups may be passed over unread: the first three calls step past {1, 2}, {3} and {4}.
    for (int k = 0; k < 4; k++) ASSERT_NE(xbynext(ds), 0);  // the group g=2, h=x
    char line[64];
    xbyline(ds, line, sizeof line);
    EXPECT_STREQ(line, "g=2 h=x");
    // Even passes read with xybyget and rewind through the data set; odd passes call nextRow
    // directly and rewind through the reader. Each fetch path therefore also starts from a rewind
    // made in the other form.
    for (int pass = 0; pass < 5; pass++) {
      // Alternate the two fetch paths and both rewind forms.
      std::vector<double> seen;
      std::vector<int64_t> obs;
      if (pass % 2 == 0) {
        while (xybyget(r) == 0) {
          double x;
          xvget1f(r, v, &x);
          seen.push_back(x);
          obs.push_back(r->obsNumber);
        }
      } else {
        r->request = QOR_REQ_READ | QOR_REQ_COUNT_ROWS;
        // On this path the caller handles the end of the group: a nonzero status or the NO_ROW
        // flag goes to xofprc, and the loop then stops on a null currentRow rather than on the
        // status.
        for (;;) {
          int32_t st = r->nextRow(r);
          if (st != 0 || (r->flags & QOR_READER_NO_ROW)) xofprc(r, 1, (QorStatus)st);
          if (!r->currentRow) break;
          double x;
          xvget1f(r, v, &x);
          seen.push_back(x);
          obs.push_back(r->obsNumber);
        }
        // Pass 3 must count 2 just as pass 1 does, so the count covers one reading of the group
        // and does not add up over rewinds.
        EXPECT_EQ(r->rowCount, 2);
      }
      EXPECT_EQ(seen, (std::vector<double>{5, 6})) << pass;
      EXPECT_EQ(obs, (std::vector<int64_t>{5, 6})) << pass;
      // The casts give both arms one type, as the service takes either handle. The last pass
      // rewinds too, so the next xbynext starts from a group that is rewound and unread, and must
      // still move on to {7}.
      EXPECT_EQ(xbyrwnd(pass % 2 ? (void*)r : (void*)ds, 66), 0);
    }
    ASSERT_NE(xbynext(ds), 0);  // the rewinds did not disturb the sequence
    ASSERT_EQ(xybyget(r), 0);
    double x;
    xvget1f(r, v, &x);
    EXPECT_EQ(x, 7);
  });
}

TEST(ByGroups, UnsortedDataNameTheObservation) {
  // groupsBefore counts the groups delivered before xbynext meets the break in order and returns
  // 0. In unsorted.csv these are {1, 2} and {3}. In by_two.csv, read as descending, it is just {1,
  // 2, 3}, because g rises at row 4. The message number depends on the direction.
  struct Case {
    const char* file;
    bool descending;
    size_t groupsBefore;
    int message;
    const char* text;
  } cases[] = {
      {"unsorted.csv", false, 2, 30, "observation 4 does not follow observation 3"},
      {"by_two.csv", true, 1, 31, "observation 4 does not follow observation 3"},
  };
  for (const Case& c : cases) {
    // Without this the second case could find entries logged by the first.
    qortest::clearLog();
    dataStep([&] {
      QorDataSet* ds = openFixture(c.file);
      DataSetError e;
      ASSERT_EQ(setByVariables(ds, {{"g", c.descending}}, false, &e), 0);
      EXPECT_EQ(readGroups(ds, "v").size(), c.groupsBefore) << c.file;
    });
    const LogEntry* m = qortest::findMessage(900, c.message);
    ASSERT_NE(m, nullptr) << c.file;
    EXPECT_EQ(m->kind, LogEntry::Error);
    EXPECT_NE(m->text.find(c.text), std::string::npos) << m->text;
  }
}

TEST(ByGroups, NotSortedAndNoByStatement) {
  dataStep([] {
    QorDataSet* ds = openFixture("unsorted.csv");
    DataSetError e;
    // With the third argument true, a group is a run of equal values and g may fall, so row 4
    // opens a group where the ordered reading ends in an error.
    ASSERT_EQ(setByVariables(ds, {{"g", false}}, true, &e), 0);
    EXPECT_EQ(readGroups(ds, "v"), (std::vector<std::vector<double>>{{1, 2}, {3}, {4}}));

    // Without BY variables the whole data set forms one group, which xbynext announces once, so
    // readGroups needs no separate path.
    QorDataSet* plain = openFixture("unsorted.csv");
    EXPECT_EQ(readGroups(plain, "v"), (std::vector<std::vector<double>>{{1, 2, 3, 4}}));

    // The handle itself stands for its primary reader.
    QorDataSet* direct = openFixture("unsorted.csv");
    ASSERT_NE(xbynext(direct), 0);
    QorDataReader* asReader = reinterpret_cast<QorDataReader*>(direct);
    // 1 + 2 + 3 + 4 = 10: every row arrives once although xoreadr was not called.
    double sum = 0, x;
    while (xybyget(asReader) == 0) {
      ASSERT_EQ(xvget1f(asReader, 2, &x), 0);
      sum += x;
    }
    EXPECT_EQ(sum, 10);

    QorDataSet* none = openFixture("by_two.csv");
    // An unknown BY name is refused when the list is set, before a group is asked for.
    EXPECT_NE(setByVariables(none, {{"nosuch", false}}, false, &e), 0);
    EXPECT_EQ(e.number, 27);
  });
}

TEST(ByGroups, SecondaryDataSetFollowsTheGroups) {
  dataStep([] {
    QorDataSet* in = openFixture("by_two.csv");
    QorDataSet* aux = openFixture("unsorted.csv");
    DataSetError e;
    ASSERT_EQ(setByVariables(in, {{"g", false}}, false, &e), 0);
    EXPECT_EQ(xbylist(in, aux), 0);
    QorDataSet* other = openFixture("missing.csv");
    EXPECT_EQ(xbylist(in, other), 2);  // no g there
    QorDataReader* ar = xoreadr(aux);
    int32_t v = varnum(aux, "v");
    std::vector<std::vector<double>> seen;
    // xbynext moves the first data set alone, so xbysync has to place aux on the matching group
    // before its rows are read. The groups of the first cover its rows 1 to 3 and 4 to 7; aux
    // answers with its rows 1 and 2, then row 4. Its row 3 has a g the first data set lacks and is
    // passed over.
    while (xbynext(in)) {
      EXPECT_EQ(xbysync(in, aux), 0);
      seen.emplace_back();
      while (xybyget(ar) == 0) {
        double x;
        xvget1f(ar, v, &x);
        seen.back().push_back(x);
      }
    }
    EXPECT_EQ(seen, (std::vector<std::vector<double>>{{1, 2}, {4}}));
  });
}

TEST(Readers, RowFilterOptions) {
  dataStep([] {
    // firstobs and obs are observation numbers of the data set, not positions among the rows that
    // pass the where. g = 2 holds on rows 4 to 7 and obs=6 drops row 7, leaving 4, 5 and 6.
    // Counted among passing rows, firstobs=2 would begin at row 5.
    QorDataSet* ds = openFixture("by_two.csv", "(where=(g = 2) firstobs=2 obs=6)");
    int64_t count = 0;
    xoinfo(ds, QOR_INFO_OBS_COUNT, &count);
    EXPECT_EQ(count, 3);
    QorDataReader* r = xoreadr(ds);
    ASSERT_NE(xbynext(ds), 0);
    std::vector<int64_t> obs;
    while (xybyget(r) == 0) obs.push_back(r->obsNumber);
    EXPECT_EQ(obs, (std::vector<int64_t>{4, 5, 6}));

    QorDataSet* text = openFixture("by_two.csv", "where=(h = 'x')");
    xoinfo(text, QOR_INFO_OBS_COUNT, &count);
    EXPECT_EQ(count, 2);

    for (const char* bad : {"where=(nosuch = 1)", "firstobs=0", "frobnicate=1", "where=(h = 1)"}) {
      // A fresh error for each option, so that a number left by the previous one cannot satisfy
      // the check.
      DataSetError e;
      EXPECT_EQ(openInputDataSet("'" + datatest::fixture("by_two.csv") + "'", bad, &e), nullptr) << bad;
      EXPECT_TRUE(e.number == 24 || e.number == 28 || e.number == 51) << bad << ": " << e.text;
    }
  });
}

TEST(Readers, VariablesDescriptorsAndBoundValues) {
  dataStep([] {
    QorDataSet* ds = openFixture("quoting.csv");
    // Starting from -1 shows that a failed search leaves the output as it was.
    int32_t n = -1;
    EXPECT_NE(xvfind(ds, "nosuch", 6, &n, 0), 0);
    EXPECT_EQ(n, -1);
    EXPECT_EQ(xvfind(ds, "NAME", 4, &n, 0), 0);  // names compare without case
    EXPECT_EQ(n, 2);
    QorVarDesc d;
    ASSERT_EQ(xvname(ds, 2, &d), 0);
    EXPECT_EQ(std::string(d.name, d.nameLength), "name");
    EXPECT_EQ(d.type, QOR_VAR_CHARACTER);
    // "Smith, John" takes 11 bytes, and so does the text with a line break in the next row: 5 + 2
    // + 4.
    EXPECT_EQ(d.length, 11);
    EXPECT_EQ(d.formatNameLength, 0);
    ASSERT_EQ(xvname(ds, 1, &d), 0);
    EXPECT_EQ(d.type, QOR_VAR_NUMERIC);
    EXPECT_EQ(d.length, 8);
    // The variable has no format of its own, so it is shown with BEST12., whose width sizes the
    // formatted buffer below.
    EXPECT_EQ(d.formattedWidth, 12);
    char shown[16];
    xfrshow(&d, shown, sizeof shown);
    EXPECT_STREQ(shown, "BEST12.");
    EXPECT_NE(xvname(ds, 4, &d), 0);
    int32_t vars = 0;
    xoinfo(ds, QOR_INFO_VAR_COUNT, &vars);
    EXPECT_EQ(vars, 3);

    // A read group: raw number, raw text and the formatted number.
    QorReadGroup* g = nullptr;
    ASSERT_EQ(xvgeti(ds, 3, &g), 0);
    double id = 0;
    char name[11], formatted[12];
    // The fifth argument picks the form: 8 delivers the raw value, 4 the formatted text. The sixth
    // is the size of the destination. xyvget writes to these addresses later, so the locals must
    // live as long as the group is read.
    ASSERT_EQ(xvgetd(g, 1, 0, &id, 8, 8, 0, 0), 0);
    ASSERT_EQ(xvgetd(g, 2, 0, name, 8, 11, 0, 0), 0);
    ASSERT_EQ(xvgetd(g, 1, 0, formatted, 4, 12, 0, 0), 0);
    // A refused item does not spoil the group: the three defined before it still load below.
    EXPECT_NE(xvgetd(g, 9, 0, &id, 8, 8, 0, 0), 0);
    xvgete(g);
    EXPECT_NE(xyvget(g, nullptr), 0);  // no current row yet
    ASSERT_NE(xbynext(ds), 0);
    QorDataReader* r = xoreadr(ds);
    ASSERT_EQ(xybyget(r), 0);
    // One call fills all three destinations. The text buffers have no room for a closing zero
    // byte, so the comparisons give the length.
    ASSERT_EQ(xyvget(g, nullptr), 0);
    EXPECT_EQ(id, 1);
    EXPECT_EQ(std::string(name, 11), "Smith, John");
    EXPECT_EQ(std::string(formatted, 12), "           1");
    char c[11];
    ASSERT_EQ(xvget1c(r, 2, c), 0);
    EXPECT_EQ(std::string(c, 11), "Smith, John");
    double x;
    EXPECT_NE(xvget1f(r, 2, &x), 0);  // character variable
    xvgett(g);
  });
}

TEST(Readers, UnknownHandlesAreRefused) {
  dataStep([] {
    // A block that no open call produced: the services have to recognise a real handle by
    // themselves. The size and alignment give them proper memory to look at.
    alignas(8) unsigned char junk[256] = {};
    auto* ds = reinterpret_cast<QorDataSet*>(junk);
    auto* r = reinterpret_cast<QorDataReader*>(junk);
    int32_t n = 0;
    double x;
    EXPECT_NE(xvfind(ds, "a", 1, &n, 0), 0);
    EXPECT_NE(xvfind(nullptr, "a", 1, &n, 0), 0);
    QorVarDesc d;
    EXPECT_NE(xvname(ds, 1, &d), 0);
    // Here 0 is the refusal, the same answer as at the end of the data, so a loop over groups does
    // not start on a bad handle. Most other services refuse with a nonzero status, and xoreadr
    // with null.
    EXPECT_EQ(xbynext(ds), 0);
    EXPECT_EQ(xbynext(nullptr), 0);
    EXPECT_NE(xybyget(r), 0);
    EXPECT_NE(xvget1f(r, 1, &x), 0);
    EXPECT_NE(xbyrwnd(junk, 66), 0);
    EXPECT_NE(xoclose(ds, 0), 0);
    EXPECT_EQ(xoreadr(ds), nullptr);
    QorPutGroup* g = nullptr;
    EXPECT_NE(xvputi(ds, 1, 33, &g), 0);
    EXPECT_NE(xoinfo(ds, QOR_INFO_OBS_COUNT, &x), 0);
    // A real data set with a bad variable number or item.
    QorDataSet* real = openFixture("by_two.csv");
    // Variables are numbered from 1 and this data set has three, so 0 and 4 lie just outside.
    EXPECT_NE(xvname(real, 0, &d), 0);
    EXPECT_NE(xvname(real, 4, &d), 0);
    EXPECT_NE(xoinfo(real, 12345, &x), 0);
    ASSERT_NE(xbynext(real), 0);
    QorDataReader* rr = xoreadr(real);
    EXPECT_NE(xvget1f(rr, 1, &x), 0);  // no current row yet
    ASSERT_EQ(xybyget(rr), 0);
    EXPECT_NE(xvget1f(rr, 0, &x), 0);
    EXPECT_NE(xvget1c(rr, 1, reinterpret_cast<char*>(junk)), 0);  // numeric variable
    EXPECT_NE(xvputi(real, 1, 33, &g), 0);  // an input data set takes no puts
  });
}

// Opening a file written by R: one note for the data set (catalog 900, 43)
// with every renaming, under V7; under ANY the names as written and no note.
TEST(ColumnNamesOnOpen, TheNoteListsEveryRenamingAndAnyKeepsTheNames) {
  const std::string iris = "'" + qortest::sharedPath("data/iris.csv") + "'";
  // A reference to the live options of the shared session: a rule set here governs the next open,
  // and would reach later tests if V7 were not put back at the end.
  std::map<std::string, std::string>& options = qortest::session().impl()->systemOptions;
  struct Case {
    const char* rule;
    const char* firstName;
    bool note;
  } cases[] = {{"V7", "Sepal_Length", true}, {"ANY", "Sepal.Length", false}, {"any", "Sepal.Length", false}};
  for (const Case& c : cases) {
    options["VALIDVARNAME"] = c.rule;
    qortest::clearLog();
    dataStep([&] {
      qor::host::DataSetError e;
      QorDataSet* ds = qor::host::openInputDataSet(iris, "", &e);
      ASSERT_NE(ds, nullptr) << e.text;
      int32_t number = 0;
      EXPECT_EQ(xvfind(ds, c.firstName, (int64_t)std::strlen(c.firstName), &number, 0), 0) << c.rule;
      EXPECT_EQ(number, 1) << c.rule;
    });
    size_t notes = 0;
    // Each match adds 1. Four renamed columns must still give a single note.
    for (const LogEntry& l : qortest::logEntries()) notes += l.catalog == 900 && l.number == 43;
    EXPECT_EQ(notes, c.note ? 1u : 0u) << c.rule;
    if (!c.note) continue;
    const LogEntry* m = qortest::findMessage(900, 43);
    EXPECT_EQ(m->kind, LogEntry::Note);
    ASSERT_EQ(m->args.size(), 2u);
    EXPECT_EQ(m->args[0], iris);  // the data set as the log names it
    // The three escaped bytes are a right arrow in UTF-8, and the pairs stand in column order.
    EXPECT_EQ(m->args[1],
              "\"Sepal.Length\" \xE2\x86\x92 \"Sepal_Length\", \"Sepal.Width\" \xE2\x86\x92 \"Sepal_Width\", "
              "\"Petal.Length\" \xE2\x86\x92 \"Petal_Length\", \"Petal.Width\" \xE2\x86\x92 \"Petal_Width\"");
  }
  options["VALIDVARNAME"] = "V7";
}

TEST(ByGroups, RangeReadersCutTheCurrentGroupAndGroupsReadTheirRows) {
  dataStep([] {
    QorDataSet* ds = openFixture("by_two.csv");
    DataSetError e;
    ASSERT_EQ(setByVariables(ds, {{"g", false}, {"h", true}}, false, &e), 0);
    for (int k = 0; k < 4; k++) ASSERT_NE(xbynext(ds), 0);  // g=2, h=x: the rows of v 5 and 6
    ASSERT_EQ(xogrows(ds), 2);
    const int32_t v = varnum(ds, "v");
    QorReadGroup* group = nullptr;
    double value = 0;
    ASSERT_EQ(xvgeti(ds, 0, &group), 0);
    ASSERT_EQ(xvgetd(group, v, 0, &value, 8, 8, 0, 0), 0);
    ASSERT_EQ(xvgete(group), 0);
    QorDataReader* first = nullptr;
    QorDataReader* second = nullptr;
    // Ranges count from 0 within the current group and stop before their second number: 0 to 1
    // holds v 5, and 1 to 2 holds v 6. A null pointer passed in yields a new reader.
    ASSERT_EQ(xorange(ds, 0, 1, &first), 0);
    ASSERT_EQ(xorange(ds, 1, 2, &second), 0);
    ASSERT_NE(first, second);
    // The primary reader stands on the group's first row; the group reads the
    // row of the reader it is bound to.
    QorDataReader* primary = xoreadr(ds);
    ASSERT_EQ(xybyget(primary), 0);
    ASSERT_EQ(xybyget(second), 0);
    // The number is the row's place in the data set, not in the range.
    EXPECT_EQ(second->obsNumber, 6);
    ASSERT_EQ(xvgetrd(group, second), 0);
    ASSERT_EQ(xyvget(group, nullptr), 0);
    EXPECT_EQ(value, 6);
    EXPECT_NE(xybyget(second), 0);  // its range is done
    // Null binds the group back to the primary reader, which still stands on v 5 because reading
    // the second range did not move it.
    ASSERT_EQ(xvgetrd(group, nullptr), 0);
    ASSERT_EQ(xyvget(group, nullptr), 0);
    EXPECT_EQ(value, 5);
    std::vector<double> seen;
    ASSERT_EQ(xvgetrd(group, first), 0);
    while (xybyget(first) == 0 && xyvget(group, nullptr) == 0) seen.push_back(value);
    EXPECT_EQ(seen, std::vector<double>{5});
    // A reader of an earlier range is set to the new one; ranges past the group are refused.
    QorDataReader* again = first;
    ASSERT_EQ(xorange(ds, 0, 2, &again), 0);
    EXPECT_EQ(again, first);
    int rows = 0;
    while (xybyget(again) == 0) rows++;
    EXPECT_EQ(rows, 2);
    QorDataReader* bad = nullptr;
    // The group has two rows, so an end of 3 is too far, 2 to 1 runs backwards and -1 lies before
    // the start. A refusal must leave the pointer null, since a reader passed in is taken for
    // reuse.
    EXPECT_NE(xorange(ds, 0, 3, &bad), 0);
    EXPECT_NE(xorange(ds, 2, 1, &bad), 0);
    EXPECT_NE(xorange(ds, -1, 1, &bad), 0);
    EXPECT_EQ(bad, nullptr);
  });
}

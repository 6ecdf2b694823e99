// The control records of stored spline and lag effects that do not fit the
// model they belong to, and a variable of a lag's own whose lengths could
// not size a table: each restore ends with 505/1102 naming the record, and
// the good stores restore.
#include <functional>

#include "store_fixture.h"

namespace osk_store_control_records_test {

namespace {

using oskstore::find;
using qor::host::ItemNode;

// Fits the three models once for the suite and keeps their stores as byte images. A test never
// edits an image itself: restoreEdited decodes a new tree on each call, so cases cannot affect one
// another and may run in any order.
class ControlRecords : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    dir_ = new std::string(oskstore::freshDir("controls"));
    // One program makes all three stores, so a single return code covers them. The store fits.sp
    // is read back below as sp.qis in dir_, and the other two follow the same pattern.
    ASSERT_EQ(oskstore::runHere(*dir_,
                                "proc tarnvel data=d.sleepstudy; effect tp = spline(Days / basis=tpf natural);"
                                " model Reaction = tp; store fits.sp; run;"
                                " proc tarnvel data=d.sleepstudy;"
                                " effect ms = spline(Days / knotmethod=multiscale(startlevel=1 endscale=2));"
                                " model Reaction = ms; store fits.ms; run;"
                                " proc tarnvel data=d.orthodont; class Subject Sex age;"
                                " effect ls = lag(Sex / period=age within=(Sex Subject));"
                                " model distance = age ls; store fits.lg; run;"),
              0);
    spline_ = new std::vector<uint8_t>(oskstore::readBytes(*dir_ + "/sp.qis"));
    pieces_ = new std::vector<uint8_t>(oskstore::readBytes(*dir_ + "/ms.qis"));
    lag_ = new std::vector<uint8_t>(oskstore::readBytes(*dir_ + "/lg.qis"));
  }
  static void TearDownTestSuite() {
    delete dir_;
    delete spline_;
    delete pieces_;
    delete lag_;
  }
  // Restores image changed by edit as FITS.BAD; the return code.
  static int64_t restoreEdited(const std::vector<uint8_t>& image, const std::function<void(ItemNode*)>& edit) {
    // Decoding again on each call gives edit a tree of its own, which leaves image as it was
    // fitted. The status check is an EXPECT because googletest's fatal assertions cannot be used
    // in a function that returns a value.
    oskstore::Store s = oskstore::decode(image);
    EXPECT_EQ(s.status, 0u);
    edit(s.root.get());
    // The tag of the decoded store goes back into the encoding, so the edit is the only intended
    // difference. Each call overwrites bad.qis, so the restore must follow the write directly.
    oskstore::writeBytes(*dir_ + "/bad.qis", qor::host::encodeItemStore(*s.root, s.tag));
    return oskstore::runHere(*dir_, "proc dru restore=fits.bad noinfo; show effects; run;");
  }
  static std::string* dir_;
  static std::vector<uint8_t>* spline_;
  static std::vector<uint8_t>* pieces_;  // a multiscale spline: one piece per scale
  static std::vector<uint8_t>* lag_;
};
std::string* ControlRecords::dir_ = nullptr;
std::vector<uint8_t>* ControlRecords::spline_ = nullptr;
std::vector<uint8_t>* ControlRecords::pieces_ = nullptr;
std::vector<uint8_t>* ControlRecords::lag_ = nullptr;

// Returns the record's own bytes by reference, so that a put through it changes the tree that is
// encoded afterwards. A path that is not found fails the test by name; the static empty vector
// exists only so that there is something to refer to in that case.
std::vector<uint8_t>& bytesOf(ItemNode* r, const std::string& path) {
  ItemNode* n = find(r, path);
  EXPECT_NE(n, nullptr) << path;
  static std::vector<uint8_t> none;
  return n ? n->bytes : none;
}

TEST_F(ControlRecords, WhatDoesNotFitTheModelIsRefused) {
  // The prefixes end in a slash so that a record name can be appended. The lambdas below capture
  // them by reference, which holds because the table is used only inside this test.
  const std::string sp = "Model/EftVars/tp.0/SplineControl/", lag = "Model/EftVars/ls.0/LagControl/";
  enum Store { kSpline, kPieces, kLag };
  const struct {
    const char* name;
    Store store;
    std::function<void(ItemNode*)> edit;
  } cases[] = {
      {"a knot set per variable", kSpline, [&](ItemNode* r) { oskstore::put<int32_t>(&bytesOf(r, sp + "KnotsForVar"), 0, 2); }},
      {"no knots", kSpline, [&](ItemNode* r) {
         // Takes the record out of its parent altogether, where the neighbouring cases keep the
         // record and change a number in it. An absent record and a wrong one are both expected to
         // end with the same message.
         auto& c = find(r, "Model/EftVars/tp.0/SplineControl")->children;
         for (size_t k = 0; k < c.size(); k++)
           if (c[k]->name == "KnotsForVar") c.erase(c.begin() + (long)k);
       }},
      {"a knot count past its record", kSpline, [&](ItemNode* r) { oskstore::put<int32_t>(&bytesOf(r, sp + "KnotsForVar"), 4, 1 << 28); }},
      {"a degree out of range", kSpline, [&](ItemNode* r) { oskstore::put<int32_t>(&bytesOf(r, sp + "Sizes"), 16, 1 << 20); }},
      {"columns the effect does not have", kSpline, [&](ItemNode* r) { oskstore::put<int32_t>(&bytesOf(r, sp + "Sizes"), 20, 99); }},
      {"an unknown basis", kSpline, [&](ItemNode* r) { bytesOf(r, sp + "Flags")[3] = 7; }},
      // "Sizes" of a constructed effect: its index, then the index again and ten fields.
      {"more variables than the spline has", kSpline, [&](ItemNode* r) {
         // Offsets count bytes and the fields are 4 bytes wide, so 28 is the eighth number. After
         // the two indexes that makes it the sixth of the ten fields.
         oskstore::put<int32_t>(&bytesOf(r, "Model/EftVars/tp.0/Sizes"), 28, 2);
       }},
      {"a piece count past the pieces", kPieces, [&](ItemNode* r) {
         // Byte 32 is the ninth number of Sizes, the seventh of the ten fields, one past the field
         // that the neighbouring case changes.
         oskstore::put<int32_t>(&bytesOf(r, "Model/EftVars/ms_S1.0/Sizes"), 32, 3);
       }},
      {"pieces that are not the scales", kPieces, [&](ItemNode* r) {
         oskstore::put<int32_t>(&bytesOf(r, "Model/EftVars/ms_S1.0/Sizes"), 28, 2);
       }},
      {"scales out of range", kPieces, [&](ItemNode* r) {
         // This Sizes lies under SplineControl and is not the Sizes of the effect, so the layout
         // noted above does not apply to its offsets.
         oskstore::put<int32_t>(&bytesOf(r, "Model/EftVars/ms_S1.0/SplineControl/Sizes"), 4, 40);
       }},
      {"a period count not the period's", kLag, [&](ItemNode* r) { oskstore::put<int32_t>(&bytesOf(r, lag + "Scalars"), 16, 9); }},
      {"a within variable past the CLASS list", kLag, [&](ItemNode* r) { oskstore::put<int32_t>(&bytesOf(r, lag + "Vectors"), 4, 50); }},
      {"a lagged level past the variable's", kLag, [&](ItemNode* r) { oskstore::put<int32_t>(&bytesOf(r, lag + "Subjects"), 8, 99); }},
      {"more subjects than the record holds", kLag, [&](ItemNode* r) { oskstore::put<int32_t>(&bytesOf(r, lag + "Subjects"), 0, 1 << 28); }},
      {"a subject twice", kLag, [&](ItemNode* r) {
         // Copies the 8 bytes at 8 to 15 over those at 24 to 31. The record keeps its length, so a
         // check of sizes alone would not notice the repeated subject.
         auto& b = bytesOf(r, lag + "withinTree");
         std::copy(b.begin() + 8, b.begin() + 16, b.begin() + 24);
       }},
      {"a within variable's display length out of range", kLag, [&](ItemNode* r) {
         // The edit is to the CLASS variable's own record, not to LagControl. Subject enters this
         // model only through within=, so the lengths of a variable that only the lag uses have to
         // be checked too.
         oskstore::put<int32_t>(&bytesOf(r, "Classvars/Subject.0/VarInfo"), 4 + 24, 1 << 24);
       }},
      {"no subjects", kLag, [&](ItemNode* r) {
         auto& c = find(r, "Model/EftVars/ls.0/LagControl")->children;
         for (size_t k = 0; k < c.size(); k++)
           if (c[k]->name == "Subjects") c.erase(c.begin() + (long)k);
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The store field picks the image that the edit was written for, since the paths of one model
    // do not exist in the others. A nonzero code alone could come from some other failure, so the
    // message is looked up as well.
    EXPECT_NE(restoreEdited(c.store == kLag ? *lag_ : c.store == kPieces ? *pieces_ : *spline_, c.edit), 0);
    EXPECT_NE(qortest::findMessage(505, 1102), nullptr);
  }
  for (const auto* image : {spline_, pieces_, lag_}) {
    // An edit that does nothing takes the same way through decode, encode and restore. Its success
    // shows that the refusals above come from the edits and not from rewriting the store.
    EXPECT_EQ(restoreEdited(*image, [](ItemNode*) {}), 0);
    // This can hold only if the messages of the refused restores are gone by now, so a run must
    // not see the log of an earlier one.
    EXPECT_EQ(qortest::findMessage(505, 1102), nullptr);
  }
}

// An effect crossing a constructed effect with a CLASS variable keeps its
// column table ("LevelsAll": per column the component's level, then the
// CLASS level, the CLASS level running fastest); a table whose levels do not
// exist is refused, and a store without the record (as written before)
// restores with the same parameter names.
TEST_F(ControlRecords, AnEffectWithComponentsKeepsItsColumnTable) {
  ASSERT_EQ(oskstore::runHere(*dir_,
                              "proc tarnvel data=d.toothgrowth; class supp; effect pd = poly(dose / degree=2);"
                              " model len = supp pd*supp; store fits.pc; run;"),
            0);
  const std::vector<uint8_t> image = oskstore::readBytes(*dir_ + "/pc.qis");
  oskstore::Store s = oskstore::decode(image);
  ASSERT_EQ(s.status, 0u);
  int tables = 0;
  // Only crossed effects carry the table. For a name without an asterisk the record must be
  // absent, not merely empty.
  for (const auto& e : find(s.root.get(), "Model/Effects")->children) {
    const ItemNode* all = find(e.get(), "LevelsAll");
    if (e->name.find('*') == std::string::npos) {
      EXPECT_EQ(all, nullptr) << e->name;
      continue;
    }
    ASSERT_NE(all, nullptr) << e->name;
    ASSERT_EQ(all->bytes.size(), 16u) << e->name;  // 2 columns of width 2
    // Read in pairs: column 0 is component level 0 with supp level 0, column 1 is component level
    // 0 with supp level 1. The levels count from zero.
    const int32_t want[4] = {0, 0, 0, 1};
    for (int k = 0; k < 4; k++) EXPECT_EQ(oskstore::at<int32_t>(all->bytes, 4 * (size_t)k), want[k]) << e->name << " " << k;
    tables++;
  }
  EXPECT_EQ(tables, 2);  // dose*supp and dose^2*supp
  const std::string name = "dose*supp.2";
  // Byte 12 is the last of the four numbers, the CLASS level of the second column. It becomes 5
  // where supp has only levels 0 and 1. restoreEdited works on its own copy, so the tree in s is
  // still unchanged for the steps below.
  EXPECT_NE(restoreEdited(image, [&](ItemNode* r) {
              for (auto& e : find(r, "Model/Effects")->children)
                if (e->name == name) oskstore::put<int32_t>(&find(e.get(), "LevelsAll")->bytes, 12, 5);
            }),
            0);
  EXPECT_NE(qortest::findMessage(505, 1102), nullptr);
  // Without the records the names come from the levels, as before: the same.
  for (auto& e : find(s.root.get(), "Model/Effects")->children) {
    auto& c = e->children;
    for (size_t k = 0; k < c.size(); k++)
      if (c[k]->name == "LevelsAll") c.erase(c.begin() + (long)k);
  }
  oskstore::writeBytes(*dir_ + "/old.qis", qor::host::encodeItemStore(*s.root, s.tag));
  const oskstore::Run now = oskstore::run(*dir_, "proc dru restore=fits.pc noinfo; show parms; run;");
  const oskstore::Run old = oskstore::run(*dir_, "proc dru restore=fits.old noinfo; show parms; run;");
  ASSERT_EQ(now.exitCode, 0) << now.log;
  ASSERT_EQ(old.exitCode, 0) << old.log;
  const auto rows = oskstore::rowsOf(now.doc, "ParameterEstimates");
  // One intercept, two levels of supp and two columns for each of the two crossed effects make 1 +
  // 2 + 2 + 2 = 7 rows. Row 3 is therefore the first column of dose*supp.
  ASSERT_EQ(rows.size(), 7u);
  EXPECT_EQ(rows[3][0], "dose*supp");
  EXPECT_EQ(rows[3][1], "OJ");
  // Whole rows are compared, so the estimates must agree as well as the names.
  EXPECT_EQ(oskstore::rowsOf(old.doc, "ParameterEstimates"), rows);
}

}  // namespace

}  // namespace osk_store_control_records_test

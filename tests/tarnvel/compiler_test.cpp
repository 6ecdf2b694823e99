// The host's programming-statement compiler: the step parse that keeps
// programming statements beside the grammar's statements, symbols, symbol
// lists, resolution against a data set and the fetch of observation values.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <string>
#include <vector>

#include "grammar/ktlgrm.h"
#include "qor/runtime/step_output.h"
#include "qor/runtime/step_output_context.h"
#include "qor/services.h"
#include "qor_test.h"

namespace {

// What the parse callbacks record during one test. It lives on the test's stack, and the callbacks
// reach it through g_seen.
struct Seen {
  std::vector<std::string> starts;  // first word of every statement, in order
  int options = 0;
  // Stays -1 when the option callback never runs, which no real count can equal.
  int statementsAtOption = -1;      // statements started when the option callback ran
  std::vector<std::string> namesAtStart;  // "WORD:name/tag ..." collected for the previous statement
};
// Both callbacks dereference this without a null check, so a test points it at its own Seen before
// calling cmppars and clears it at the end.
Seen* g_seen = nullptr;

// Saves how many statements had started when it was called, which fixes its place among the
// statement callbacks.
void* optionCallback(void*, void*, CmpContext* c) {
  g_seen->options++;
  g_seen->statementsAtOption = (int)g_seen->starts.size();
  EXPECT_NE(c, nullptr);
  return nullptr;
}

// Runs as a statement starts, when the context's list still holds the names of the statement
// before. Names are therefore stored under the word of the following statement: those of a MODEL
// followed by CLASS appear as "class:...".
int32_t statementCallback(CmpContext* c, QorToken* t) {
  std::string word(t->text, (size_t)t->length);
  g_seen->starts.push_back(word);
  std::string names;
  // The tag is read as exactly four characters, so MODEL shows up as "MODE".
  for (CmpNameEntry* e = c->collectedNames; e; e = e->next)
    names += std::string(e->name, (size_t)e->length) + "/" + std::string(e->tag, 4) + " ";
  // A statement that handed over no names leaves no entry, so namesAtStart can be shorter than
  // starts.
  if (!names.empty()) g_seen->namesAtStart.push_back(word + ":" + names);
  return 0;
}

// Four programming statements (k, big, the IF with its THEN part, label) between the grammar's own
// CLASS and MODEL.
std::string stepText() {
  return "KTL DATA='" + qortest::sharedPath("data/mtcars.csv") +
         "'; class cyl; k = wt * 2; big = 0; if hp > 100 then big = 1; label = 'heavy';"
         " model mpg = cyl; run;";
}

// Symbols belong to the context, so the step copies what it needs before cmppurg and the checks
// run on the copies afterwards. An ASSERT inside the lambda leaves just the lambda; the initial -1
// and null values then make the checks below fail.
TEST(Compiler, StepParseKeepsProgrammingStatementsAndRunsBothCallbacks) {
  Seen seen;
  g_seen = &seen;
  std::vector<std::string> keywords;
  int32_t parseRc = -1, programs = 0, status = -1;
  CmpSymbol *k = nullptr, *big = nullptr, *wt = nullptr, *hp = nullptr, *label = nullptr;
  char definition[64] = {};
  int64_t rc = qortest::session().runStep("KTL", [&] {
    xinit(nullptr);
    CmpContext context{};
    int32_t error = 0;
    int64_t need = 0;
    // The module has to be installed before cmpinit, which otherwise returns an error, as the test
    // without the module shows.
    ASSERT_EQ(wiinstl(QOR_CMP_MODULE_ID, "QORCMPA ", 1), 0);
    ASSERT_EQ(cmpinit(&context, &error, &need), 0);
    EXPECT_EQ(error, 0);
    CmpParseAnchor anchor{};
    parseRc = cmppars(ktlg(), &anchor, nullptr, optionCallback, nullptr, statementCallback, nullptr, &context);
    status = anchor.status;
    // Keywords are taken as five characters, which is why the procedure's name is expected with
    // two trailing blanks.
    for (ParsedStatement* s = anchor.first; s; s = s->next) keywords.push_back(std::string(s->keyword, 5));
    programs = context.programStatements;
    // Lookups ignore case: the program writes k and wt, and they are found as K and WT.
    k = cmpsyms("K", 1, &context);
    big = cmpsyms("big", 3, &context);
    wt = cmpsyms("WT", 2, &context);
    hp = cmpsyms("hp", 2, &context);
    label = cmpsyms("label", 5, &context);
    if (k) cmpsymc(&context, k, definition, sizeof definition);
    if (k) k = new CmpSymbol(*k);
    if (big) big = new CmpSymbol(*big);
    if (wt) wt = new CmpSymbol(*wt);
    if (hp) hp = new CmpSymbol(*hp);
    if (label) label = new CmpSymbol(*label);
    cmppurg(&context);
  }, stepText(), 1);
  EXPECT_EQ(rc, 0);
  EXPECT_EQ(parseRc, 0);
  EXPECT_EQ(status, 0);
  // The Ktl grammar keeps CLASS in the procedure statement's node.
  EXPECT_EQ(keywords, (std::vector<std::string>{"KTL  ", "MODEL"}));
  // Words come back in the case they were typed. The IF counts once, its THEN assignment does not
  // start a statement, and RUN is not reported.
  EXPECT_EQ(seen.starts, (std::vector<std::string>{"KTL", "class", "k", "big", "if", "label", "model"}));
  EXPECT_EQ(seen.options, 1);
  EXPECT_EQ(seen.statementsAtOption, 1);  // right after the procedure statement
  EXPECT_EQ(programs, 4);
  ASSERT_TRUE(k && big && wt && hp && label);
  EXPECT_TRUE(k->assigned);
  EXPECT_TRUE(big->assigned);
  EXPECT_FALSE(wt->assigned);
  EXPECT_TRUE(wt->used);
  EXPECT_TRUE(hp->used);
  EXPECT_EQ(label->type, 'c');
  EXPECT_EQ(k->type, 'n');
  // The definition is the text right of the equals sign, without the semicolon.
  EXPECT_STREQ(definition, "wt * 2");
  for (CmpSymbol* s : {k, big, wt, hp, label}) delete s;
  g_seen = nullptr;
}

// The first MODEL names just data-set variables, so nothing is recorded when the second one
// starts. The second names z and w, which are recorded when CLASS starts.
TEST(Compiler, ModelStatementHandsOverTheProgramSymbolsItNames) {
  Seen seen;
  g_seen = &seen;
  std::string text = "KTL DATA='" + qortest::sharedPath("data/mtcars.csv") +
                     "'; z = wt * 2; w = 1; model mpg = wt; model mpg = z cyl w; class cyl; run;";
  std::vector<std::string> afterParse;
  qortest::session().runStep("KTL", [&] {
    xinit(nullptr);
    CmpContext context{};
    int32_t error = 0;
    int64_t need = 0;
    ASSERT_EQ(wiinstl(QOR_CMP_MODULE_ID, "QORCMPA ", 1), 0);
    ASSERT_EQ(cmpinit(&context, &error, &need), 0);
    CmpParseAnchor anchor{};
    cmppars(ktlg(), &anchor, nullptr, nullptr, nullptr, statementCallback, nullptr, &context);
    for (CmpNameEntry* e = context.collectedNames; e; e = e->next) afterParse.push_back(e->name);
    cmppurg(&context);
  }, text, 1);
  // wt is a data-set variable: never handed over; z and w are the program's.
  EXPECT_EQ(seen.namesAtStart, std::vector<std::string>{"class:z/MODE w/MODE "});
  EXPECT_TRUE(afterParse.empty());  // the CLASS statement came after the last MODEL
  g_seen = nullptr;
}

TEST(Compiler, WithoutTheModuleTheContextReportsAnError) {
  int32_t error = 0, rc = 0;
  const char* why = nullptr;
  qortest::session().runStep("KTL", [&] {
    CmpContext context{};
    int64_t need = 0;
    EXPECT_NE(wiinstl(QOR_CMP_MODULE_ID, "QORCMPA ", 2), 0);  // only mode 1 installs it
    rc = cmpinit(&context, &error, &need);
    // Kept as a pointer and later just compared with null, since the context is gone once the
    // lambda returns.
    why = context.errorText;
  });
  EXPECT_NE(rc, 0);
  EXPECT_NE(error, 0);
  EXPECT_NE(why, nullptr);
}

// Follows symbols through their whole life: added or looked up, listed, resolved against the data
// set, fetched per observation, run unbound and purged. The starting values differ from the
// expected ones, so a step that stops early cannot pass.
TEST(Compiler, SymbolsListsResolutionAndObservationFetch) {
  const auto csv = qortest::readCsvRows(qortest::sharedPath("data/mtcars.csv"));
  ASSERT_GT(csv.size(), 30u);
  std::vector<double> hpSeen, wtSeen, response, counter;
  std::vector<std::string> carSeen;
  int32_t resolved = -1, vectorCount = -1, listAfterRemove = -1, removeAbsent = -1, wtNumber = 0, zNumber = 7;
  std::vector<int32_t> vectorNumbers;
  bool sameRecord = false, boundToCaller = false, removedInOrder = false;
  double unboundZ = -1;
  qortest::session().runStep("KTL", [&] {
    xinit(nullptr);
    CmpContext context{};
    int32_t error = 0;
    int64_t need = 0;
    ASSERT_EQ(wiinstl(QOR_CMP_MODULE_ID, "QORCMPA ", 1), 0);
    ASSERT_EQ(cmpinit(&context, &error, &need), 0);
    CmpParseAnchor anchor{};
    ASSERT_EQ(cmppars(ktlg(), &anchor, nullptr, nullptr, nullptr, nullptr, nullptr, &context), 0);
    QorDataSet* ds = static_cast<QorDataSet*>(qorStepOutput()->lookupDataSet);
    ASSERT_NE(ds, nullptr);

    double weight = 1;
    CmpSymbol* w = cmpsyma("__W__", 5, QOR_CMP_NUMERIC, 8, &weight, &context);
    // Adding a name that exists returns the existing record, and lookup matches it in the other
    // case.
    sameRecord = w && cmpsyms("__w__", 5, &context) == w && cmpsyma("__W__", 5, QOR_CMP_NUMERIC, 8, &weight, &context) == w;
    boundToCaller = w && w->value == &weight;
    CmpSymbol* hp = cmpsyma("hp", 2, QOR_CMP_NUMERIC, 8, nullptr, &context);
    CmpSymbol* wt = cmpsyma("wt", 2, QOR_CMP_NUMERIC, 8, nullptr, &context);
    // Added as numeric on purpose: resolution against the data set changes the type to character,
    // as checked below.
    CmpSymbol* car = cmpsyma("car", 3, QOR_CMP_NUMERIC, 8, nullptr, &context);
    CmpSymbol* z = cmpsyms("z", 1, &context);
    CmpSymbol* n = cmpsyma("_N_", 3, QOR_CMP_NUMERIC, 8, nullptr, &context);

    CmpSymbolList* list = nullptr;
    ASSERT_EQ(cmplsta(&list, 1, &context), 0);
    for (CmpSymbol* s : {hp, w, wt, z}) cmplst(list, s, &context);
    EXPECT_EQ(list->count, 4);
    EXPECT_EQ(cmplstx(list, w, &context), 0);
    removeAbsent = cmplstx(list, w, &context);
    listAfterRemove = list->count;
    // Removal closes the gap and keeps the order: {hp, w, wt, z} becomes {hp, wt, z}. Removing w
    // again returns 1 and changes nothing.
    removedInOrder = list->items[0] == hp && list->items[1] == wt && list->items[2] == z;
    EXPECT_EQ(context.memoryError, 0);

    resolved = cmprslv(ds, &context);
    wtNumber = wt->variable;
    zNumber = z->variable;
    EXPECT_EQ(car->type, 'c');  // a character variable of the data set
    CmpSymbol** vector = nullptr;
    EXPECT_EQ(cmppdv(ds, &vector, &vectorCount, &context), 0);
    // The vector is in order of variable number, not of adding: hp, wt, car were added, and car
    // (1), hp (5), wt (7) come out.
    for (int32_t i = 0; i < vectorCount; i++) vectorNumbers.push_back(vector[i]->variable);

    // The response list bound to an area of the caller's.
    CmpSymbolList* responses = nullptr;
    ASSERT_EQ(cmplsta(&responses, 1, &context), 0);
    cmplst(responses, wt, &context);
    double area[1] = {0};
    // From here each run also puts wt's value into area[0], which the loop compares with the
    // symbol's own value.
    EXPECT_EQ(cmplstg(responses, area, &context), 0);

    EXPECT_EQ(cmpruni(&context), 0);
    ASSERT_EQ(xbynext(ds), 1);
    QorDataReader* reader = xoreadr(ds);
    while (xoget(reader, 0) == 0) {
      // Starting at 9 shows that cmprun really writes r1.
      int32_t r1 = 9, r2 = 9;
      ASSERT_EQ(cmprun(0, 0, 0, 1, 1, 0, 1, 1, &r1, &r2, &context), 0);
      EXPECT_EQ(r1, 0);
      // Values are copied out in each pass because the next run replaces them.
      hpSeen.push_back(*static_cast<double*>(hp->value));
      wtSeen.push_back(*static_cast<double*>(wt->value));
      response.push_back(area[0]);
      counter.push_back(*static_cast<double*>(n->value));
      // Taken by the symbol's size, so the text may carry padding after the name.
      carSeen.push_back(std::string(static_cast<char*>(car->value), (size_t)car->size));
    }
    EXPECT_EQ(cmpfrun(&context), 3);  // no observation is current
    // Unbound, a run reads the symbols as they are left.
    EXPECT_EQ(cmppdv(nullptr, nullptr, nullptr, &context), 1);
    *static_cast<double*>(wt->value) = 2.5;
    *static_cast<double*>(hp->value) = 10;
    // z = hp / wt now uses the values stored just above: 10 / 2.5 = 4.
    EXPECT_EQ(cmpfrun(&context), 0);
    unboundZ = *static_cast<double*>(z->value);
    cmppurg(&context);
    EXPECT_EQ(cmpsyms("hp", 2, &context), nullptr);
  }, "KTL DATA='" + qortest::sharedPath("data/mtcars.csv") + "'; z = hp / wt; model mpg = wt; run;", 1);
  EXPECT_TRUE(sameRecord);
  EXPECT_TRUE(boundToCaller);
  EXPECT_EQ(unboundZ, 4);
  EXPECT_EQ(removeAbsent, 1);
  EXPECT_EQ(listAfterRemove, 3);
  EXPECT_TRUE(removedInOrder);
  EXPECT_EQ(resolved, 3);  // hp, wt and car; z, __W__ and _N_ are computed
  EXPECT_EQ(wtNumber, 7);
  EXPECT_LT(zNumber, 1);
  EXPECT_EQ(vectorNumbers, (std::vector<int32_t>{1, 5, 7}));
  // The first CSV row is the header, so observation i is row i + 1.
  ASSERT_EQ(hpSeen.size(), csv.size() - 1);
  for (size_t i = 0; i + 1 < csv.size(); i++) {
    // CSV columns count from 0 and variables from 1: column 4 is variable 5 (hp), column 6 is
    // variable 7 (wt).
    EXPECT_EQ(hpSeen[i], std::atof(csv[i + 1][4].c_str())) << i;
    EXPECT_EQ(wtSeen[i], std::atof(csv[i + 1][6].c_str())) << i;
    EXPECT_EQ(response[i], wtSeen[i]) << i;
    EXPECT_EQ(counter[i], (double)(i + 1));
    // Compares just the length of the CSV text, which leaves any padding out.
    EXPECT_EQ(carSeen[i].substr(0, csv[i + 1][0].size()), csv[i + 1][0]) << i;
  }
}

}  // namespace

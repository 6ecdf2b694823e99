// Levelization of BY groups and the model tables: the orthodont program end
// to end through the qor program against the reference subject levels, the
// ModelInfo rows, ClassLevels limits, subject and group counts, and the
// combinations the levelization refuses.
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <fstream>
#include <functional>
#include <map>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <vector>

#include "driver/nrv_driver.h"
#include "driver/nrv_stages.h"
#include "model/nrv_lev.h"
#include "norva_fixture.h"
#include "output/document.h"
#include "output/renderers.h"
#include "qor_test.h"
#include "state/nrv_context.h"

namespace {

using qortest::readFile;

using qor::host::Document;
using qor::host::OutputTable;

std::string cellText(const OutputTable& t, size_t row, const char* column) {
  int c = t.columnIndex(column);
  return c < 0 || row >= t.rows.size() ? std::string("<none>") : t.rows[row][(size_t)c].text;
}

// Stream extraction treats a run of blanks as one separator, so "u  v" gives {"u", "v"} and an
// empty or blank string gives an empty vector.
std::vector<std::string> words(const std::string& s) {
  std::vector<std::string> w;
  std::istringstream in(s);
  for (std::string x; in >> x;) w.push_back(x);
  return w;
}

// An entry counts when both catalog and number match. runStep clears the log first, so after it
// the count covers that one step, summed over its BY groups.
int countLogged(int catalog, int number) {
  int n = 0;
  for (const auto& e : qortest::logEntries()) n += e.catalog == catalog && e.number == number;
  return n;
}

// FA0 below full rank where the whole data set is one subject, by MIVQUE0,
// fitted after the levels of each BY group (the loadings, whose derivatives
// vanish at G = 0, are left at their start with a warning: return code 4).
const char kOrthodont[] =
    "by notsorted Sex; class Subject; model distance = age; random intercept age / type=fa0(1);";

// Runs the built program as a separate process, so the results are taken from the files it writes
// and not from this process's log and document. The reference lists the groups in the order in
// which the tables are expected.
TEST(Levelization, OrthodontThroughTheProgramMatchesTheReferenceSubjects) {
  // The process id in the name keeps the files of test processes running at the same time apart.
  std::string dir = ::testing::TempDir() + "/norva_lev_" + std::to_string(getpid());
  mkdir(dir.c_str(), 0700);
  // The stream is a temporary that is destroyed at the end of this statement, which flushes and
  // closes the file before the program reads it.
  std::ofstream(dir + "/orthodont.qor") << "proc norva data=orthodont method=mivque0;\n" << kOrthodont << "\nrun;\n";
  std::string cmd = std::string(QOR_BIN_DIR) + "/qor " + dir + "/orthodont.qor --data " QOR_SHARED_DIR "/data --log " +
                    dir + "/run.log --listing " + dir + "/run.lst --json " + dir + "/out.json >/dev/null 2>&1";
  // std::system returns a wait status and not the exit code. WEXITSTATUS has a meaning only once
  // WIFEXITED holds, hence the ASSERT before it.
  int status = std::system(cmd.c_str());
  ASSERT_TRUE(WIFEXITED(status));
  // The program's exit status for warnings is 1, while a step with the same statements run in this
  // process returns 4 (see ClassLevelsLimitsAndNoInfo).
  EXPECT_EQ(WEXITSTATUS(status), 1);  // warnings
  std::string log = readFile(dir + "/run.log");
  EXPECT_EQ(log.find("not available"), std::string::npos) << log;

  Document doc;
  std::string error;
  ASSERT_TRUE(qor::host::parseJsonDocument(readFile(dir + "/out.json"), &doc, &error)) << error;
  nlohmann::json ref = nlohmann::json::parse(readFile(QOR_SHARED_DIR "/reference/norva-data/orthodont_by_sex.json"));
  ASSERT_EQ(ref["groups"].size(), 2u);
  for (int g = 0; g < 2; g++) {
    const nlohmann::json& want = ref["groups"][g];
    // The second argument of findTable picks the nth table of that name, counted from 0. With one
    // table per BY group, table g belongs to group g.
    const OutputTable* info = doc.findTable("ModelInfo", g);
    ASSERT_NE(info, nullptr) << g;
    const OutputTable* levels = doc.findTable("ClassLevels", g);
    ASSERT_NE(levels, nullptr) << g;
    // Ties the table to its group: the BY line has to contain the Sex value that the reference
    // gives for the same position.
    EXPECT_NE(levels->byLine.find(want["Sex"].get<std::string>()), std::string::npos) << levels->byLine;
    ASSERT_EQ(levels->rows.size(), 1u);
    EXPECT_EQ(cellText(*levels, 0, "Class"), "Subject");
    EXPECT_EQ(levels->rows[0][(size_t)levels->columnIndex("Levels")].number, want["subject_count"].get<double>());
    // Compares the level names in order as well as in content, so the right subjects in another
    // order fail.
    EXPECT_EQ(words(cellText(*levels, 0, "Values")), want["subject_levels"].get<std::vector<std::string>>());
  }
  // Index 2 would be a third table. None may exist, as the data has two BY groups.
  EXPECT_EQ(doc.findTable("ClassLevels", 2), nullptr);
}

// Runs a Norva step in this process; the data stage is replaced by check,
// which sees the context of each levelized group.
int64_t runStep(const std::string& data, const std::string& statements,
                const std::function<void(NrvContext&)>& check = nullptr) {
  // The stage lambda below captures nothing, so it reaches the caller's check through this static
  // variable, which needs no capture. It is set again on every call, so a check from an earlier
  // step is not reused.
  static std::function<void(NrvContext&)> current;
  current = check;
  // A copy of the whole stage table, put back after the step. Without that, later steps would
  // still run the replaced data stage. With no check given, the table stays as it is and the step
  // runs its own data stage.
  NrvStages saved = nrvStages;
  if (check)
    nrvStages.data = [](NrvContext* c) -> int32_t {
      current(*c);
      return 1;
    };
  // Log and document are shared by the steps of this process. Clearing them before the run, and
  // not after it, leaves the results for the caller to inspect.
  qortest::clearLog();
  qor::host::currentDocument().clear();
  // The statements follow directly after the DATA= option, so text before their first semicolon
  // still belongs to the PROC statement: " method=ml; class a;" sets an option, while "; class a;"
  // ends the statement at once.
  int64_t rc = qortest::session().runStep("NORVA", [] { nrvmain(nullptr); },
                                          "NORVA DATA='" + data + "' " + statements, 1);
  nrvStages = saved;
  return rc;
}

// Maps each Descr cell to its Value cell. A missing table gives an empty map, and if a description
// occurred twice the later row would win.
std::map<std::string, std::string> modelInfo(int nth = 0) {
  std::map<std::string, std::string> rows;
  const OutputTable* t = qor::host::currentDocument().findTable("ModelInfo", nth);
  if (!t) return rows;
  for (size_t r = 0; r < t->rows.size(); r++) rows[cellText(*t, r, "Descr")] = cellText(*t, r, "Value");
  return rows;
}

TEST(Levelization, ModelInfoRows) {
  // Equal covariance structures are named once: two plain RANDOM statements give a single
  // "Variance Components" under the singular label, and different ones are joined under the plural
  // label. Subject effects are instead listed per statement, so the same subject in RANDOM and
  // REPEATED gives "b, b".
  struct Case {
    const char* statements;
    const char* label;
    const char* value;
  } const cases[] = {
      {"; class a; model y = a;", "Covariance Structure", "Diagonal"},
      {"; class a; model y = a;", "Degrees of Freedom Method", "Residual"},
      {"; class a b; model y = a; random a; random b;", "Covariance Structure", "Variance Components"},
      {"; class a b; model y = a; random a; random b / type=un;", "Covariance Structures",
       "Variance Components, Unstructured"},
      {"; class a b; model y = a; random a / type=un(1); repeated / type=un subject=b;", "Covariance Structure",
       "Banded Unstructured"},
      {"; class a b; model y = a; random int / subject=b;", "Subject Effect", "b"},
      {"; class a b; model y = a; random int / subject=b; repeated / subject=b;", "Subject Effects", "b, b"},
      {"; class a b; model y = a; random int / group=a;", "Group Effect", "a"},
      {"; class a; model y = a / ddfm=residual; random a;", "Degrees of Freedom Method", "Residual"},
      {"; class a; model y = a; random a;", "Degrees of Freedom Method", "Containment"},
      {"; class a; model y = a / ddfm=kr; random a;", "Fixed Effects SE Method", "Kenward-Roger"},
      {"; class a; model y = a; random a;", "Estimation Method", "REML"},
      {" method=ml; class a; model y = a; random a;", "Estimation Method", "ML"},
      {" method=type3; class a; model y = a; random a;", "Estimation Method", "Type 3"},
      {"; class a; weight wt; model y = a;", "Weight Variable", "wt"},
      {"; class a; model y = a;", "Dependent Variable", "y"},
  };
  for (const Case& c : cases) {
    runStep(nrvtest::dataPath(), c.statements);
    auto rows = modelInfo();
    ASSERT_FALSE(rows.empty()) << c.statements;
    // Indexing the map with an absent label yields an empty string, so a row that was not printed
    // shows up as a mismatch against the expected value.
    EXPECT_EQ(rows[c.label], c.value) << c.statements;
  }
  runStep(nrvtest::dataPath(), "; class a; model y = a;");
  // Uses count and not indexing, because these rows must be absent and not merely blank.
  EXPECT_EQ(modelInfo().count("Weight Variable"), 0u);
  EXPECT_EQ(modelInfo().count("Subject Effect"), 0u);
}

TEST(Levelization, ClassLevelsLimitsAndNoInfo) {
  const std::string data = QOR_SHARED_DIR "/data/orthodont.csv";
  EXPECT_EQ(runStep(data, std::string(" noclprint=3 method=mivque0; ") + kOrthodont), 4);
  // One reference serves the whole test: each runStep clears and refills this document. Table
  // pointers do not carry over in the same way, so they are looked up again after each step.
  const Document& doc = qor::host::currentDocument();
  for (int g = 0; g < 2; g++) {
    const OutputTable* t = doc.findTable("ClassLevels", g);
    ASSERT_NE(t, nullptr);
    EXPECT_EQ(cellText(*t, 0, "Values"), "not printed");
  }
  // One message for each of the two BY groups; its argument names the CLASS variable whose levels
  // were held back.
  EXPECT_EQ(countLogged(337, 194), 2);
  EXPECT_EQ(qortest::findMessage(337, 194)->args, (std::vector<std::string>{"Subject"}));

  // Within the limit the levels are listed; NOCLPRINT alone prints no table.
  runStep(nrvtest::dataPath(), " noclprint=3; class a b; model y = a;");
  const OutputTable* t = doc.findTable("ClassLevels");
  ASSERT_NE(t, nullptr);
  // Row 0 is a, with three levels, and row 1 is b, with two. With NOCLPRINT=3 a count equal to the
  // limit is already suppressed, so values are listed for fewer than three levels.
  EXPECT_EQ(cellText(*t, 0, "Values"), "not printed");
  EXPECT_EQ(cellText(*t, 1, "Values"), "0 1");
  runStep(nrvtest::dataPath(), " noclprint; class a; model y = a;");
  EXPECT_EQ(doc.findTable("ClassLevels"), nullptr);
  EXPECT_NE(doc.findTable("ModelInfo"), nullptr);

  runStep(data, std::string(" noinfo method=mivque0; ") + kOrthodont);
  EXPECT_EQ(doc.findTable("ModelInfo"), nullptr);
  // NOINFO removes the ModelInfo table alone; the level table of the second group is still
  // printed.
  EXPECT_NE(doc.findTable("ClassLevels", 1), nullptr);
}

TEST(Levelization, SubjectAndGroupCounts) {
  // The value -1 means not recorded. It stays in subjects and continuous when the model has no
  // SUBJECT= effect, which the last two cases expect, and in all four fields if the check never
  // ran.
  struct Seen {
    int32_t randomStructs = -1, covStructs = -1, subjects = -1, continuous = -1;
  };
  // Subjects of a continuous effect are runs of keys in data order: a change
  // of exactly the tolerance stays the same subject.
  std::string steps = ::testing::TempDir() + "/norva_steps_" + std::to_string(getpid()) + ".csv";
  // In row order x is 0, 0, 0.25, 0.25, 1, 0.25. With tolerance 0.25 the first step is no change,
  // leaving the runs {0, 0, 0.25, 0.25}, {1}, {0.25}: 3 subjects. With 0.2 it is a change, giving
  // 4, although x has three distinct values. As a CLASS variable b has 2 subjects, since levels
  // count there and not runs. The value 0.25 is exact in binary, so the comparison falls right on
  // the boundary.
  std::ofstream(steps) << "y,x,b\n1,0,1\n2,0,1\n3,0.25,2\n4,0.25,2\n5,1,1\n6,0.25,2\n";
  struct Case {
    bool steps;
    const char* statements;
    Seen want;
  } const cases[] = {
      {true, "; model y = / singular=0.25; random int / subject=x;", {1, 1, 3, 1}},
      {true, "; model y = / singular=0.2; random int / subject=x;", {1, 1, 4, 1}},
      {true, "; class b; model y = ; random int / subject=b;", {1, 1, 2, 0}},
      // GROUP= with three levels: three blocks of the one statement.
      {false, "; class a; model y = ; random int / group=a;", {3, 3, -1, -1}},
      {false, "; class a; model y = ; random a;", {1, 1, -1, -1}},
  };
  for (const Case& c : cases) {
    Seen seen;
    EXPECT_EQ(runStep(c.steps ? steps : nrvtest::dataPath(), c.statements,
                      [&](NrvContext& ctx) {
                        seen.randomStructs = ctx.nRandomStructs;
                        seen.covStructs = ctx.nCovStructs;
                        // Without SUBJECT= there may be no list or an empty one, so both are
                        // tested before element 0 is read.
                        if (ctx.randomSubjects && ctx.randomSubjects->count > 0) {
                          seen.subjects = ctx.randomSubjects->levelCount[0];
                          seen.continuous = ctx.randomSubjects->continuous[0];
                        }
                      }),
              0)
        << c.statements;
    EXPECT_EQ(seen.randomStructs, c.want.randomStructs) << c.statements;
    EXPECT_EQ(seen.covStructs, c.want.covStructs) << c.statements;
    EXPECT_EQ(seen.subjects, c.want.subjects) << c.statements;
    EXPECT_EQ(seen.continuous, c.want.continuous) << c.statements;
  }
}

// Calls LevelR a second time from inside the data stage, when the step has already built its
// models, so that the failing count can be set up by replacing the iterator alone.
TEST(Levelization, NoAcceptedObservationLeavesTheFixedModelBound) {
  // No observation reaches the subject count (here the reader delivers none):
  // the count fails, and the model bound before is bound again for the next group.
  int32_t result = 0;
  bool fixedBound = false;
  EXPECT_EQ(runStep(nrvtest::dataPath(), "; model y = ; random int / subject=x;",
                    [&](NrvContext& c) {
                      LevelizeModel* fixed = c.levelizer.model;
                      LevelizeIterFn next = c.levelizer.iterNext;
                      // A return of 0 ends the iteration at once, so LevelR sees no observation at
                      // all.
                      c.levelizer.iterNext = [](LevelizeHandle*) -> int32_t { return 0; };
                      double *subjectKeys = nullptr, *groupKeys = nullptr;
                      // Drops the messages logged so far, so the count of 1 checked at the end
                      // covers LevelR and what follows it.
                      qortest::clearLog();
                      result = LevelR(&c, c.randomModel, c.randomSubjects, c.randomGroups, &subjectKeys, &groupKeys);
                      // The real iterator goes back before the check returns, as the rest of the
                      // step continues with the same levelizer.
                      c.levelizer.iterNext = next;
                      // Compares pointers: the levelizer must refer to the very model object it
                      // held before the call, and not to the random model passed to LevelR.
                      fixedBound = c.levelizer.model == fixed;
                    }),
            4);  // the warning that the group is skipped
  EXPECT_EQ(result, -1);
  EXPECT_TRUE(fixedBound);
  EXPECT_EQ(countLogged(337, 191), 1);
}

TEST(Levelization, RefusedCombinationsAndEmptyGroups) {
  // Method of moments takes variance components without SUBJECT=.
  bool reached = false;
  // The accepted case comes first: reaching the data stage with residual method 3 shows that
  // METHOD=TYPE3 alone is not what the next step is refused for.
  EXPECT_EQ(runStep(nrvtest::dataPath(), " method=type3; class a b; model y = a; random b;",
                    [&](NrvContext& c) { reached = c.residualMethod == 3; }),
            0);
  EXPECT_TRUE(reached);
  // The refusal has to come before the data stage. The check therefore adds a failure if it is
  // called at all, and the return code and message are tested separately.
  EXPECT_EQ(runStep(nrvtest::dataPath(), " method=type3; class a b; model y = a; random int / subject=b;",
                    [](NrvContext&) { ADD_FAILURE() << "the group went on"; }),
            1012);
  const qor::host::LogEntry* e = qortest::findMessage(337, 761);
  ASSERT_NE(e, nullptr);
  EXPECT_EQ(e->args, (std::vector<std::string>{"3"}));

  // A BY group whose CLASS values are all missing is skipped; the next one is fitted.
  std::string path = ::testing::TempDir() + "/norva_missing_" + std::to_string(getpid()) + ".csv";
  // Both rows of group 1 have an empty k, so no CLASS level is left there; group 2 has u, v, u and
  // thus two levels.
  std::ofstream(path) << "g,k,y\n1,,1\n1,,2\n2,u,3\n2,v,4\n2,u,5\n";
  int groups = 0;
  EXPECT_EQ(runStep(path, "; by g; class k; model y = k;", [&](NrvContext& c) { groups = c.byGroupNumber; }), 4);
  // Holds the BY group number of the last call, not the number of calls. The value 2 shows that
  // the skipped group still takes up a number.
  EXPECT_EQ(groups, 2);
  EXPECT_EQ(countLogged(337, 191), 1);
  const Document& doc = qor::host::currentDocument();
  EXPECT_NE(doc.findTable("ModelInfo", 1), nullptr);  // printed for the skipped group too
  ASSERT_NE(doc.findTable("ClassLevels"), nullptr);
  // The skipped group prints no level table, so index 0 is the table of the second group, while
  // ModelInfo has one for each group.
  EXPECT_EQ(doc.findTable("ClassLevels", 1), nullptr);
  EXPECT_EQ(cellText(*doc.findTable("ClassLevels"), 0, "Values"), "u v");
}

TEST(Levelization, EffectModelsOfTheStatements) {
  EXPECT_EQ(nrvtest::readBack("; class a b c; model y = a; random a / subject=b; random c x / subject=b group=a; "
                              "repeated / type=ar(1) subject=b;",
                              [](NrvContext& c) {
                                ASSERT_NE(c.randomModel, nullptr);
                                std::vector<std::string> names;
                                for (int32_t e = 0; e < c.randomModel->effectCount; e++)
                                  names.push_back(c.randomModel->effects[e].name);
                                // Each RANDOM statement adds its own effects, then its SUBJECT=
                                // effect, then its GROUP= effect: a, b from the first and c, x, b,
                                // a from the second. Repeated names are not merged, because the
                                // lists below refer to effects by position.
                                EXPECT_EQ(names, (std::vector<std::string>{"a", "b", "c", "x", "b", "a"}));
                                const SubjectEffectList* s = c.randomSubjects;
                                ASSERT_EQ(s->count, 2);
                                // Entry i of these parallel arrays pairs a statement with the
                                // position of its effect in the model: statement 0 has its subject
                                // b at 1, statement 1 has its own b at 4.
                                EXPECT_EQ(s->statementIndex[0], 0);
                                EXPECT_EQ(s->statementIndex[1], 1);
                                EXPECT_EQ(s->effectIndex[0], 1);
                                EXPECT_EQ(s->effectIndex[1], 4);
                                const SubjectEffectList* g = c.randomGroups;
                                ASSERT_EQ(g->count, 1);
                                EXPECT_EQ(g->statementIndex[0], 1);
                                EXPECT_EQ(g->effectIndex[0], 5);
                                // Counts both RANDOM statements, though only the second has GROUP=
                                // and the list holds one entry. A statement without GROUP= forms a
                                // single block.
                                EXPECT_EQ(g->statementCount, 2);
                                EXPECT_EQ(g->blocksPerStatement[0], 1);
                                EXPECT_EQ(g->blocksPerStatement[1], 2);
                                ASSERT_NE(c.repeatedModel, nullptr);
                                // REPEATED names no effect of its own here, so the model starts
                                // with "Residual" and the subject effect follows it.
                                ASSERT_EQ(c.repeatedModel->effectCount, 2);
                                EXPECT_STREQ(c.repeatedModel->effects[0].name, "Residual");
                                EXPECT_STREQ(c.repeatedModel->effects[1].name, "b");
                                EXPECT_EQ(c.repeatedGroups->blocksPerStatement[0], 1);
                              }),
            0);
  // CLASS REF=: the statement-wide code, then the variables' own.
  EXPECT_EQ(nrvtest::readBack("; class a(ref=first) b g(ref='f') / ref=last; model y = a;",
                              [](NrvContext& c) {
                                const LevelizeModel* m = c.levelizer.model;
                                ASSERT_NE(m, nullptr);
                                ASSERT_EQ(m->classCount, 3);
                                // The codes are -1 for the first level, -2 for the last and -3 for
                                // a level given by its text, kept in refText without the quotes.
                                // Variable b has no REF= and takes the statement-wide -2, while a
                                // and g keep their own.
                                EXPECT_EQ(m->defaultRef, -2);
                                EXPECT_EQ(m->classVars[0].refLevel, -1);
                                EXPECT_EQ(m->classVars[1].refLevel, -2);
                                EXPECT_EQ(m->classVars[2].refLevel, -3);
                                ASSERT_NE(m->classVars[2].refText, nullptr);
                                EXPECT_STREQ(m->classVars[2].refText, "f");
                              }),
            0);
  // SUBJECT= takes a single effect, so the second name c makes the step fail with 2000, and the
  // message names the option.
  EXPECT_EQ(nrvtest::readBack("; class a b c; model y = a; random a / subject=b c;"), 2000);
  const qor::host::LogEntry* e = qortest::findMessage(337, 325);
  ASSERT_NE(e, nullptr);
  EXPECT_EQ(e->args, (std::vector<std::string>{"SUBJECT="}));
}

}  // namespace

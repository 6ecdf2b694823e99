// Levelization of Tarnvel BY groups on a two-group fixture: the values the
// levelizer reads through the procedure's callbacks, the binding of the
// program to another data set, the settings each group starts from, the
// subject nesting order and key, the default degrees-of-freedom method, and
// the parameter names of a levelized model.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstring>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "data/dataset_refs.h"
#include "state/tvl_subject_index.h"
#include "driver/tvl_driver.h"
#include "state/tvl_stages.h"
#include "levels/tvl_levels.h"
#include "names/tvl_names.h"
#include "qor/effects/levelize_model.h"
#include "qor/services.h"
#include "qor_test.h"
#include "state/tvl_state.h"
#include "statements_fixture.h"

namespace tarnvel_levelize_groups_test {

namespace {

// grp 1: a in {1, 2}; grp 2: a in {1, 2, 3}; g character; s subjects.
// k: one level in grp 1, two in grp 2; ym: missing throughout grp 1.
const char kRows[] =
    "grp,y,a,g,x,w,s,k,ym\n"
    "1,2.5,1,m,0.5,1,1,1,.\n"
    "1,3.5,2,f,1.5,2,1,1,.\n"
    "1,1.0,1,f,2.5,1,2,1,.\n"
    "1,4.0,2,m,3.5,2,2,1,.\n"
    "2,5.0,3,m,4.5,1,3,1,1\n"
    "2,6.0,1,f,5.5,2,3,2,2\n"
    "2,2.0,2,m,6.5,1,4,1,3\n"
    "2,7.0,3,f,7.5,2,4,2,4\n";

std::string writeCsv(const std::string& tag, const std::string& text) {
  const std::string path = ::testing::TempDir() + "/tvllev_" + tag + "_" + std::to_string(getpid()) + ".csv";
  std::ofstream(path) << text;
  return path;
}

const std::string& twoGroups() {
  static const std::string path = writeCsv("groups", kRows);
  return path;
}

// Parses text over the fixture, binds the program to the data and levelizes
// every BY group; each levelized group runs `group` with its number (from 1).
// Returns the step's return code.
int64_t levelize(const std::string& text, const std::function<void(TvlProcState&, int)>& group,
                 const std::function<void(TvlProcState&)>& before = nullptr) {
  return tvltest::readBackOn(twoGroups(), "; " + text, [&](TvlProcState& s) {
    if (before) before(s);
    if (tvlCompileStep(&s) == 0) {
      int g = 0;
      while (xbynext(s.inputData)) {
        ++g;
        if (tvllev(&s) == 0 && group) group(s, g);
      }
    }
    tvlexit(s.returnCode, 0, s.compilerContext);
  });
}

std::string trim(const char* text) {
  std::string t(text, 64);
  const size_t a = t.find_first_not_of(std::string(" \0", 2));
  if (a == std::string::npos) return "";
  return t.substr(a, t.find_last_not_of(std::string(" \0", 2)) - a + 1);
}

CmpContext* compiler(TvlProcState& s) { return static_cast<CmpContext*>(s.compilerContext); }

int32_t contIndex(const LevelizeModel* m, const char* name) {
  for (int32_t i = 0; i < m->contCount; i++)
    if (m->contVars[i].hostVar && std::strncmp(m->contVars[i].hostVar->name, name, std::strlen(name)) == 0) return i;
  return -1;
}

TEST(TarnvelLevelize, ValuesOfAnObservationByLetter) {
  std::vector<double> xs, as;
  std::vector<std::string> formatted, raw;
  std::vector<double> counter;
  int16_t fullRunAfter = 1;
  const int64_t rc = levelize(
      "by grp; class a g; model y = a g x;",
      [&](TvlProcState& s, int group) {
        LevelizeHandle* h = &s.levelizer;
        LevelizeModel* m = h->model;
        ASSERT_EQ(h->fetchValues, &TVLGetVals);
        ASSERT_EQ(h->iterInit, &TVLGetInit);
        CmpSymbol* n = cmpsyms("_N_", 3, compiler(s));
        ASSERT_NE(n, nullptr);
        ASSERT_EQ(TVLGetInit(h), 0);
        EXPECT_EQ(*static_cast<double*>(n->value), 0);
        const int32_t xi = contIndex(m, "x");
        ASSERT_GE(xi, 0);
        std::vector<double> z((size_t)m->contCount + 1), u((size_t)m->classCount + 1);
        std::vector<std::vector<char>> cText((size_t)m->classCount, std::vector<char>(64, 0));
        std::vector<char*> c;
        for (auto& t : cText) c.push_back(t.data());
        char gText[16] = {};
        LevelizeCharValue b[1] = {{gText, 15}};
        double skipped = -1;
        for (int obs = 0; obs < 2; obs++) {
          ASSERT_EQ(h->iterNext(h), 1);
          // q is not a letter of the fetch: it takes its pointer and nothing is written there.
          ASSERT_EQ(TVLGetVals(h, "zqucb", z.data(), &skipped, u.data(), c.data(), b), 1);
          xs.push_back(z[(size_t)xi]);
          as.push_back(u[0]);
          formatted.push_back(trim(c[0]) + trim(c[1]));
          raw.push_back(std::string(gText, 1));
          counter.push_back(*static_cast<double*>(n->value));
        }
        EXPECT_EQ(skipped, -1);
        if (group == 1) fullRunAfter = s.fullRun;
      },
      [](TvlProcState& s) { cmpsyma("_N_", 3, QOR_CMP_NUMERIC, 8, nullptr, compiler(s)); });
  EXPECT_EQ(rc, 0) << ::testing::PrintToString(tvltest::loggedNumbers());
  // The first two observations of each group.
  EXPECT_EQ(xs, (std::vector<double>{0.5, 1.5, 4.5, 5.5}));
  EXPECT_EQ(as, (std::vector<double>{1, 2, 3, 1}));
  EXPECT_EQ(formatted, (std::vector<std::string>{"1m", "2f", "3m", "1f"}));
  EXPECT_EQ(raw, (std::vector<std::string>{"m", "f", "m", "f"}));
  // The program ran for every observation fetched, counting from the pass start.
  EXPECT_EQ(counter, (std::vector<double>{1, 2, 1, 2}));
  EXPECT_EQ(fullRunAfter, 0);
}

// A fetch after the levelization takes the observation's values from the
// copy of the rows the passes keep, unless it asks for CLASS values, which
// the copy does not keep: then the row is read. Both give the same values,
// the weight and frequency too, with or without WEIGHT and FREQ.
TEST(TarnvelLevelize, KeptObservationsGiveWhatTheRowsGive) {
  for (const char* statement : {"", "weight w;", "freq w;"}) {
    std::vector<double> kept, read, numeric;
    const int64_t rc = levelize(std::string("by grp; class a g; ") + statement + " model y = a g x;",
                                [&](TvlProcState& s, int) {
                                  LevelizeHandle* h = &s.levelizer;
                                  const size_t nz = (size_t)h->model->contCount;
                                  std::vector<double> z(nz + 1), u((size_t)h->model->classCount + 1);
                                  ASSERT_EQ(TVLGetInit(h), 0);
                                  for (int obs = 0; obs < 4; obs++) {
                                    double w = -1, f = -1;
                                    ASSERT_EQ(TVLGetNext(h), 1);
                                    ASSERT_EQ(TVLGetVals(h, "zwf", z.data(), &w, &f), 1);
                                    kept.insert(kept.end(), z.begin(), z.begin() + (long)nz);
                                    kept.insert(kept.end(), {w, f});
                                    w = f = -1;
                                    ASSERT_EQ(TVLGetVals(h, "zwfu", z.data(), &w, &f, u.data()), 1);
                                    read.insert(read.end(), z.begin(), z.begin() + (long)nz);
                                    read.insert(read.end(), {w, f});
                                    numeric.push_back(u[0]);
                                  }
                                });
    EXPECT_EQ(rc, 0) << statement << ::testing::PrintToString(tvltest::loggedNumbers());
    EXPECT_EQ(kept, read) << statement;
    // a of the first four rows of each group.
    EXPECT_EQ(numeric, (std::vector<double>{1, 2, 1, 2, 3, 1, 2, 3})) << statement;
  }
}

TEST(TarnvelLevelize, ProgramInputsBoundToAnotherDataSet) {
  const std::string full = writeCsv("full", "a,g,x,w,y\n1,m,0.5,1,2\n2,f,1.5,1,3\n");
  const std::string noWeight = writeCsv("noweight", "x,g,a\n0.5,m,1\n");
  const std::string noX = writeCsv("nox", "a,g,w\n1,m,1\n");
  const std::string charX = writeCsv("charx", "a,g,x,w\n1,m,high,1\n");
  struct Case {
    std::string path;
    int32_t result;
    bool weightKept;
    bool missingLogged;
  } cases[] = {{full, 0, true, false}, {noWeight, 0, false, false}, {noX, 1, true, true}, {charX, 1, true, false}};
  std::vector<int32_t> results;
  std::vector<bool> weights, messages;
  std::vector<std::string> missingArgs;
  std::vector<int32_t> boundNumbers;
  levelize(
      "class a g; model y = a x;",
      [&](TvlProcState& s, int) {
        LevelizeHandle* h = &s.levelizer;
        LevelizeModel* m = h->model;
        QorVarDesc weightDesc = {};
        weightDesc.name = "w";
        weightDesc.nameLength = 1;
        weightDesc.number = 6;
        LevelizeClassVar weight = {};
        weight.hostVar = &weightDesc;
        // The program reads x and w; the model's x is bound with it.
        cmpsyma("x", 1, QOR_CMP_NUMERIC, 8, nullptr, compiler(s));
        cmpsyma("w", 1, QOR_CMP_NUMERIC, 8, nullptr, compiler(s));
        ASSERT_EQ(CheckOMData(h, s.inputData), 0);
        const int32_t xi = contIndex(m, "x");
        ASSERT_GE(xi, 0);
        QorVarDesc* inputX = m->contVars[xi].hostVar;
        for (const Case& c : cases) {
          qor::host::DataSetError e;
          QorDataSet* other = qor::host::openInputDataSet("'" + c.path + "'", "", &e);
          ASSERT_NE(other, nullptr) << c.path;
          h->weightVars = &weight;
          h->weightCount = 1;
          m->contVars[xi].hostVar = inputX;
          qortest::clearLog();
          results.push_back(CheckOMData(h, other));
          weights.push_back(h->weightVars != nullptr);
          messages.push_back(tvltest::logged(183, 110));
          if (tvltest::logged(183, 110)) missingArgs = tvltest::loggedArgs(183, 110);
          if (results.back() == 0) boundNumbers.push_back(m->contVars[xi].hostVar->number);
        }
        h->weightVars = nullptr;
        h->weightCount = 0;
        m->contVars[xi].hostVar = inputX;
        EXPECT_EQ(CheckOMData(h, s.inputData), 0);
      });
  ASSERT_EQ(results.size(), 4u);
  for (size_t k = 0; k < 4; k++) {
    EXPECT_EQ(results[k], cases[k].result) << cases[k].path;
    EXPECT_EQ(weights[k], cases[k].weightKept) << cases[k].path;
    EXPECT_EQ(messages[k], cases[k].missingLogged) << cases[k].path;
  }
  ASSERT_FALSE(missingArgs.empty());
  EXPECT_NE(missingArgs.back().find('x'), std::string::npos) << ::testing::PrintToString(missingArgs);
  // The model reads x where the other data sets hold it: column 3 and 1.
  EXPECT_EQ(boundNumbers, (std::vector<int32_t>{3, 1}));
}

// Each group levelizes the fixed, G-side, subject and group models on its own
// rows: grp 1 has a in {1, 2}, grp 2 a in {1, 2, 3}; two subjects and both
// values of g in each.
TEST(TarnvelLevelize, EveryModelOfEachGroup) {
  struct Seen {
    int32_t fixedColumns, gSideColumns, subjects, groups;
    bool rSide;
  };
  std::vector<Seen> seen;
  // Levels of the model's last effect (the SUBJECT= or GROUP= effect).
  auto levels = [](const LevelizeModel* m) {
    return m && m->effectCount > 0 ? m->effects[m->effectCount - 1].levelCount : -1;
  };
  const int64_t rc = levelize(
      "by grp; class a g s; model y = a x; random intercept x / subject=s group=g; "
      "random _residual_ / subject=s type=ar(1);",
      [&](TvlProcState& s, int) {
        seen.push_back({s.levelizer.model ? s.levelizer.model->columnCount : -1,
                        s.gSideModel ? s.gSideModel->columnCount : -1, levels(s.subjectModel),
                        levels(s.groupModel), s.rSideModel != nullptr});
      });
  EXPECT_EQ(rc, 0) << ::testing::PrintToString(tvltest::loggedNumbers());
  ASSERT_EQ(seen.size(), 2u);
  for (int g = 0; g < 2; g++) {
    EXPECT_EQ(seen[(size_t)g].fixedColumns, g == 0 ? 4 : 5) << g;  // intercept, a, x
    EXPECT_EQ(seen[(size_t)g].gSideColumns, 2) << g;                // intercept, x
    EXPECT_EQ(seen[(size_t)g].subjects, 2) << g;
    EXPECT_EQ(seen[(size_t)g].groups, 2) << g;
    EXPECT_TRUE(seen[(size_t)g].rSide) << g;
  }
}

TEST(TarnvelLevelize, GroupsThatCannotBeFitted) {
  struct Case {
    const char* text;
    std::vector<int> levelized;  // the groups that go on
    int64_t rc;
    int32_t catalog, number;
  } cases[] = {
      {"by grp; class a; model a = x / dist=binary;", {1}, 108, 839, 25},  // three levels in grp 2
      {"class a; model a = x / dist=binary;", {}, 1008, 839, 25},
      {"by grp; class k; model k = x / dist=multinomial;", {2}, 108, 839, 38},  // one level in grp 1
      {"by grp; class ym; model y = ym;", {2}, 108, 839, 10},                    // no usable observation in grp 1
      {"by grp; class a(ref='3'); model y = a;", {2}, 112, 172, 394},            // grp 1 lacks a = 3
      {"class a(ref='4'); model y = a;", {}, 1012, 172, 394},                    // without BY: 1012
  };
  for (const Case& c : cases) {
    std::vector<int> levelized;
    const int64_t rc = levelize(c.text, [&](TvlProcState&, int g) { levelized.push_back(g); });
    EXPECT_EQ(levelized, c.levelized) << c.text;
    EXPECT_EQ(rc, c.rc) << c.text << ::testing::PrintToString(tvltest::loggedNumbers());
    EXPECT_TRUE(tvltest::logged(c.catalog, c.number)) << c.text << ::testing::PrintToString(tvltest::loggedNumbers());
  }
}

TEST(TarnvelLevelize, DataSetCheckOnlyWithASliceStatement) {
  for (const char* slice : {"", "slice a;"}) {
    void* check = &check;
    levelize(std::string("class a g; model y = a g; ") + slice,
             [&](TvlProcState& s, int) { check = s.levelizer.marginsCheck; });
    EXPECT_EQ(check, *slice ? reinterpret_cast<void*>(&CheckOMData) : nullptr) << slice;
  }
}

TEST(TarnvelLevelize, LaterGroupsStartFromTheFirstGroupsSettings) {
  struct Seen {
    int16_t centering, scoringFlag;
    int32_t scoring, scaleParameter;
  };
  for (const char* by : {"by grp; ", ""}) {
    std::vector<Seen> seen;
    levelize(std::string(by) + "class a; model y = a x / dist=gamma;", [&](TvlProcState& s, int) {
      seen.push_back({s.centering, s.scoringFlag, s.scoring, s.scaleParameter});
      // What a fit might change.
      s.centering = 7;
      s.scoringFlag = 7;
      s.scoring = 77;
      s.scaleParameter = 7;
    });
    if (*by) {
      ASSERT_EQ(seen.size(), 2u);
      EXPECT_EQ(seen[1].centering, seen[0].centering);
      EXPECT_EQ(seen[1].scoringFlag, seen[0].scoringFlag);
      EXPECT_EQ(seen[1].scoring, seen[0].scoring);
      EXPECT_EQ(seen[1].scaleParameter, seen[0].scaleParameter);
      EXPECT_NE(seen[0].scoring, 77);
    } else {
      EXPECT_EQ(seen.size(), 1u);
    }
  }
}

TEST(TarnvelLevelize, SubjectNestingOrderAndKey) {
  struct Case {
    const char* random;
    int32_t primary;
    int16_t byKey;
    std::vector<int32_t> effectMap, keyMap;
    int32_t keyLength;
    int32_t ddfm;
  } cases[] = {
      // A, A*B: A outermost; the key is a, then g.
      {"random intercept / subject=a; random intercept / subject=a*g;", 0, 1, {0, 1, 0, 1}, {0, 1, 0, 1}, 2, 0},
      {"random intercept / subject=a*g; random intercept / subject=a;", 1, 1, {1, 0, 1, 0}, {0, 1, 0, 1}, 2, 0},
      {"random intercept / subject=a;", 0, 1, {0, 0}, {0, -1, 0}, 1, 0},
      // Subjects that do not nest: no key.
      {"random intercept / subject=a; random intercept / subject=g;", -1, 0, {}, {}, 0, 0},
      // A continuous subject alone keeps its subject but forms no key.
      {"random intercept / subject=x;", 0, 0, {}, {}, 0, 0},
  };
  for (const Case& c : cases) {
    TvlSubjectIndex seen = {};
    std::vector<int32_t> effectMap, keyMap;
    int32_t ddfm = -9;
    levelize(std::string("class a g; model y = x; ") + c.random, [&](TvlProcState& s, int) {
      ASSERT_NE(s.subjectIndex, nullptr);
      seen = *s.subjectIndex;
      if (seen.effectMap && seen.keyMap) effectMap.assign(seen.effectMap, seen.effectMap + 2 * seen.effectCount);
      if (seen.keyMap) keyMap.assign(seen.keyMap, seen.keyMap + seen.keyMapCount + seen.keyLength);
      ddfm = s.ddfMethod;
    });
    EXPECT_EQ(seen.orderInitialised, 1) << c.random;
    EXPECT_EQ(seen.primary, c.primary) << c.random;
    EXPECT_EQ(seen.savedPrimary, c.primary) << c.random;
    EXPECT_EQ(seen.byKey, c.byKey) << c.random;
    EXPECT_EQ(effectMap, c.effectMap) << c.random;
    EXPECT_EQ(keyMap, c.keyMap) << c.random;
    EXPECT_EQ(seen.keyLength, c.keyLength) << c.random;
    EXPECT_EQ(ddfm, c.ddfm) << c.random;
  }
}

TEST(TarnvelLevelize, DefaultDegreesOfFreedomMethod) {
  struct Case {
    int32_t given, method;
    bool gSide, primary;
    int32_t want;
  } cases[] = {
      {-1, TVL_METHOD_NONE, false, false, 2},  // no random effects: RESIDUAL
      {-1, TVL_METHOD_PL, false, true, 1},     // R side only: BETWITHIN
      {-1, TVL_METHOD_PL, false, false, 0},    // ... without a processing subject: CONTAIN
      {-1, TVL_METHOD_PL, true, true, 0},      // G side: CONTAIN
      {-1, TVL_METHOD_LAPLACE, true, false, 0},
      {1, TVL_METHOD_NONE, false, false, 2},   // BETWITHIN given, no subject
      {1, TVL_METHOD_QUAD, true, false, 0},
      {1, TVL_METHOD_PL, true, true, 1},       // kept with a subject
      {5, TVL_METHOD_PL, true, false, 5},      // given codes stay
      {3, TVL_METHOD_NONE, false, false, 3},
  };
  for (const Case& c : cases)
    EXPECT_EQ(tvlDefaultDdfm(c.given, c.method, c.gSide, c.primary), c.want)
        << c.given << " " << c.method << " " << c.gSide << " " << c.primary;
}

TEST(TarnvelLevelize, ParameterNamesInColumnOrder) {
  std::vector<std::string> names, levels;
  std::vector<int32_t> effects, starts;
  int32_t width = 0, fixedWidth = 0, aWidth = 0, gWidth = 0;
  levelize("class a g; model y = a a*g x;", [&](TvlProcState& s, int group) {
    if (group != 1) return;
    LevelizeModel* model = nullptr;
    int32_t effect = -1, start = -1, level = -1, count = -1;
    for (int64_t col = 0; col <= s.xColumns; col++) {
      const int32_t n = tvlnamp(&s, col, &model, &effect, &start, &level, &count);
      names.push_back(std::string(s.nameText, (size_t)n));
      std::string text;
      for (int32_t j = 0; j < s.classVarCount; j++)
        text += std::string(s.levelText + (int64_t)j * s.slotWidth, (size_t)s.levelTextLength[j]) + "|";
      levels.push_back(text);
      effects.push_back(effect);
      starts.push_back(start);
    }
    width = tvlnamx(&s);
    fixedWidth = s.fixedNameWidth;
    aWidth = s.widths[1][0];
    gWidth = s.widths[1][1];
  });
  // Intercept, a (1, 2, 3), a*g (6 columns), x, then the scale row.
  const std::vector<std::string> wantNames = {"Intercept", "a", "a", "a", "a*g", "a*g", "a*g",
                                              "a*g",       "a*g", "a*g", "x", "Scale"};
  ASSERT_EQ(names.size(), wantNames.size()) << ::testing::PrintToString(names);
  for (size_t k = 0; k < names.size(); k++) EXPECT_EQ(names[k].substr(0, wantNames[k].size()), wantNames[k]) << k;
  EXPECT_EQ(levels[0], "||");
  EXPECT_EQ(levels[1], "1||");
  EXPECT_EQ(levels[3], "3||");
  EXPECT_EQ(levels[4], "1|f|");
  EXPECT_EQ(levels[9], "3|m|");
  EXPECT_EQ(levels[10], "||");
  EXPECT_EQ(levels[11], "||");
  // The effect changes exactly where a new effect starts.
  EXPECT_EQ(effects[1], effects[3]);
  EXPECT_NE(effects[3], effects[4]);
  EXPECT_EQ(starts[4], 4);
  EXPECT_EQ(starts[10], 10);
  EXPECT_EQ(width, 9);  // "Intercept"
  EXPECT_EQ(fixedWidth, 9);
  EXPECT_EQ(aWidth, 1);
  EXPECT_EQ(gWidth, 1);
}

}  // namespace

namespace {

TEST(TarnvelHandOver, TrialsAndOffsetDescribedForTheService) {
  std::string trials, offset;
  bool none = false;
  tvltest::readBack("; model k/n = x / offset=w dist=binomial;", [&](TvlProcState& s) {
    MemPool* pool = tvlDescribeTrialsAndOffset(&s);
    ASSERT_NE(pool, nullptr);
    ASSERT_NE(s.trialsDesc, nullptr);
    ASSERT_NE(s.offsetDesc, nullptr);
    trials.assign(s.trialsDesc->name, (size_t)s.trialsDesc->nameLength);
    offset.assign(s.offsetDesc->name, (size_t)s.offsetDesc->nameLength);
    xmpoold(pool);
    s.trialsDesc = s.offsetDesc = nullptr;
  });
  tvltest::readBack("; model y = x;", [&](TvlProcState& s) {
    none = tvlDescribeTrialsAndOffset(&s) == nullptr && !s.trialsDesc && !s.offsetDesc;
  });
  EXPECT_EQ(trials, "n");
  EXPECT_EQ(offset, "w");
  EXPECT_TRUE(none);
}

}  // namespace

}  // namespace tarnvel_levelize_groups_test

// An EFFECT= effect whose levels cannot form deletion sets: a variable that
// is not in CLASS, a continuous variable crossed with a CLASS one, the
// intercept, or a levelization that reported a failure. The analysis is
// refused with one error per BY group, and the rest of the step is the step
// without INFLUENCE.
#include <cstdio>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "driver/nrv_stages.h"
#include "influence/nrv_influence.h"
#include "influence_fixture.h"
#include "qor/effects/levelize_model.h"
#include "qor_test.h"
#include "state/nrv_context.h"

using namespace infltest;
using qor::host::currentDocument;

namespace {

// What the analysis returned and whether the levelizer's model came back.
struct Watch {
  int calls = 0;
  int status = -1;
  bool modelRestored = true;
  int32_t effectStatus = 0;  // written into the effect model before the analysis
};
Watch gWatch;

int16_t WatchedInf(NrvContext* c) {
  const LevelizeModel* before = c->levelizer.model;
  if (gWatch.effectStatus && c->influenceReq && c->influenceReq->effectModel)
    c->influenceReq->effectModel->status = gWatch.effectStatus;
  const int16_t s = nrvinf(c);
  gWatch.calls++;
  gWatch.status = s;
  if (c->levelizer.model != before) gWatch.modelRestored = false;
  return s;
}

int64_t RunWatched(const std::string& data, const std::string& statements, int32_t effectStatus = 0) {
  gWatch = Watch{};
  gWatch.effectStatus = effectStatus;
  NrvStages saved = nrvStages;
  nrvStages.inf = WatchedInf;
  const int64_t rc = runProcedure(data, statements);
  nrvStages = saved;
  return rc;
}

int CountMessages(int32_t catalog, int32_t number) {
  int n = 0;
  for (const auto& e : qortest::logEntries())
    if (e.catalog == catalog && e.number == number) n++;
  return n;
}

struct Case {
  const char* data;
  const char* statements;  // %s is where the INFLUENCE option goes
  const char* influence;
  int groups;              // BY groups, one refusal each
  int32_t effectStatus;    // a failure the levelization of the effect reported
};

std::string Statements(const Case& k, bool withInfluence) {
  char text[400];
  std::snprintf(text, sizeof text, k.statements, withInfluence ? k.influence : "");
  return text;
}

}  // namespace

TEST(EffectLevels, EffectWithoutLevelsIsRefused) {
  const Case cases[] = {
      // Block read as a continuous variable: one "level" holding all 72 records.
      {"oats.csv", "class Variety nitro; model yield = Variety nitro / %s;", "influence(effect=Block)", 1, 0},
      {"toothgrowth.csv", "class supp; model len = supp dose / %s;", "influence(effect=supp*dose)", 1, 0},
      {"toothgrowth.csv", "class supp; model len = supp / %s;", "influence(effect=intercept)", 1, 0},
      // Held and refitted parameters of a mixed model.
      {"sleepstudy.csv", "class Subject; model Reaction = Days / solution %s; random intercept / subject=Subject;",
       "influence(effect=Days)", 1, 0},
      {"sleepstudy.csv", "class Subject; model Reaction = Days / solution %s; random intercept / subject=Subject;",
       "influence(effect=Days iter=3)", 1, 0},
      // Every BY group refuses and the levelizer's model is the fit's again
      // for the next group.
      {"oats.csv", "by Block; class Variety; model yield = Variety nitro / %s;", "influence(effect=nitro)", 6, 0},
      // A CLASS effect whose levelization reported a failure.
      {"oats.csv", "class Block Variety nitro; model yield = Variety nitro / %s;", "influence(effect=Block)", 1, 112},
      {"sleepstudy.csv", "class Subject; model Reaction = Days / %s; random intercept / subject=Subject;",
       "influence(effect=Subject iter=2)", 1, 112},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(Statements(k, true));
    ASSERT_EQ(runProcedure(k.data, Statements(k, false)), 0);
    const std::vector<qor::host::OutputTable> plain = currentDocument().tables;
    ASSERT_FALSE(plain.empty());

    // The analysis returns 0; its ERROR makes the step end with 1012.
    ASSERT_EQ(RunWatched(k.data, Statements(k, true), k.effectStatus), 1012);
    EXPECT_EQ(gWatch.calls, k.groups);
    EXPECT_EQ(gWatch.status, 0);
    EXPECT_TRUE(gWatch.modelRestored);
    EXPECT_EQ(CountMessages(337, 950), k.groups);
    const auto* refusal = qortest::findMessage(337, 950);
    ASSERT_NE(refusal, nullptr);
    EXPECT_EQ(refusal->kind, qor::host::LogEntry::Error);
    EXPECT_TRUE(refusal->args.empty());
    EXPECT_EQ(currentDocument().findTable("Influence"), nullptr);
    // Every other table as the step without INFLUENCE prints it.
    ASSERT_EQ(currentDocument().tables.size(), plain.size());
    for (size_t t = 0; t < plain.size(); t++)
      EXPECT_TRUE(currentDocument().tables[t] == plain[t]) << plain[t].name;
  }
  // The same effects with CLASS variables only form their deletion sets.
  ASSERT_EQ(RunWatched("oats.csv", "class Block Variety nitro; model yield = Variety nitro / influence(effect=Block);"), 0);
  EXPECT_EQ(qortest::findMessage(337, 950), nullptr);
  const auto* t = currentDocument().findTable("Influence");
  ASSERT_NE(t, nullptr);
  EXPECT_EQ(t->rows.size(), 6u);
  ASSERT_EQ(RunWatched("toothgrowth.csv", "class supp dose; model len = supp dose / influence(effect=supp*dose);"), 0);
  EXPECT_EQ(qortest::findMessage(337, 950), nullptr);
  t = currentDocument().findTable("Influence");
  ASSERT_NE(t, nullptr);
  EXPECT_EQ(t->rows.size(), 6u);
}

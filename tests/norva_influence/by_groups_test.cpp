// The influence analysis of one BY group leaves the next group's output
// alone: every table but the Influence tables is the step without INFLUENCE,
// group by group, and every group gets its own Influence table.
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "influence_fixture.h"
#include "qor_test.h"

using namespace infltest;
using qor::host::currentDocument;

TEST(InfluenceByGroups, LaterGroupsPrintTheirTables) {
  struct Case {
    const char* model;
    const char* influence;
    const char* rest;
  } cases[] = {
      {"by Block; class Variety; model yield = Variety nitro / solution", " influence", ""},
      {"by Block; class Variety; model yield = Variety nitro / solution", " influence(effect=Variety)", ""},
      {"by Block; class Variety nitro; model yield = Variety / solution", " influence(iter=3)", "; random nitro"},
  };
  for (const Case& k : cases) {
    const std::string plainText = std::string(k.model) + k.rest + ";";
    const std::string withText = std::string(k.model) + k.influence + k.rest + ";";
    SCOPED_TRACE(withText);
    ASSERT_EQ(runProcedure("oats.csv", plainText), 0);
    const std::vector<qor::host::OutputTable> plain = currentDocument().tables;
    int covParms = 0;
    for (const auto& t : plain) covParms += t.name == "CovParms";
    EXPECT_EQ(covParms, 6);

    ASSERT_EQ(runProcedure("oats.csv", withText), 0);
    std::vector<const qor::host::OutputTable*> others;
    int influence = 0;
    for (const auto& t : currentDocument().tables) {
      if (t.name == "Influence") influence++;
      else others.push_back(&t);
    }
    EXPECT_EQ(influence, 6);
    ASSERT_EQ(others.size(), plain.size());
    for (size_t t = 0; t < plain.size(); t++) EXPECT_TRUE(*others[t] == plain[t]) << plain[t].name << " " << t;
  }
}

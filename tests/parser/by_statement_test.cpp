// A BY statement reaches the data layer: the input's groups follow it.
#include <fstream>
#include <string>

#include "parser_fixture.h"
#include <unistd.h>

#include "qor/parsed_statement.h"
#include "qor/runtime/step_output_context.h"
#include "qor/services.h"
#include "qor_test.h"

namespace {

// Writes the CSV text to a temporary file, runs a step that reads it with the given BY text, and
// counts the groups xbynext delivers. The step's status is returned and the count goes to *groups,
// capped at 100 so a faulty loop still ends.
int64_t groupsOf(const std::string& csv, const std::string& by, int* groups) {
  std::string path = ::testing::TempDir() + "/by_statement_" + std::to_string(getpid()) + ".csv";
  // The unnamed stream closes at the end of this statement, so the file is complete before the
  // step opens it.
  std::ofstream(path) << csv;
  GrammarRecord g{};
  testgGrammarFill(&g);
  *groups = 0;
  std::string text = "TESTPROC DATA='" + path + "'; " + by;
  return qortest::session().runStep(
      "TESTPROC",
      [&] {
        StatementProcessor* sp = xsstmti(&g, nullptr, nullptr, nullptr, nullptr);
        StepOutputContext soc{};
        if (xsproc(sp, &soc, 0, nullptr, nullptr, nullptr) != 0) xexit(2000, 0);
        auto* proc = static_cast<ParsedStatement*>(soc.firstStatement);
        ASSERT_NE(proc, nullptr);
        auto* input = static_cast<QorDataSet*>(proc->slots[11].ref);
        ASSERT_NE(input, nullptr);
        while (xbynext(input) && *groups < 100) ++*groups;
      },
      text, 1);
}

TEST(ByStatement, GroupsFollowTheStatement) {
  const std::string sorted = "g,h,y\n1,9,1\n1,9,2\n1,8,3\n2,9,4\n2,7,5\n";
  int groups = 0;
  qortest::clearLog();
  EXPECT_EQ(groupsOf(sorted, "", &groups), 0);
  for (const auto& e : qortest::logEntries()) ADD_FAILURE() << e.text;
  EXPECT_EQ(groups, 1);  // no BY statement: one group
  EXPECT_EQ(groupsOf(sorted, "BY g;", &groups), 0);
  EXPECT_EQ(groups, 2);
  EXPECT_EQ(groupsOf(sorted, "BY g DESCENDING h;", &groups), 0);
  // The pairs (1,9), (1,8), (2,9) and (2,7) make four groups; the first covers two rows.
  EXPECT_EQ(groups, 4);
  // Not sorted by y descending: the data layer reports it and stops.
  qortest::clearLog();
  groupsOf(sorted, "BY DESCENDING y;", &groups);
  // y rises from the first row to the second, so the order already fails there.
  EXPECT_LE(groups, 1);
  EXPECT_NE(qortest::findMessage(900, 31), nullptr);
}

}  // namespace

// The check of one model variable against the scoring data's variable of
// the same name: another type ends the statement (1008) for every variable;
// for CLASS variables, whose levels are matched by their formatted text, a
// format the data give and the model lacks, or two formats that differ, is
// a warning (4) naming both, in the message for the sizes the formats carry.
// Continuous variables are checked by type only.
#include <cstring>
#include <string>
#include <vector>

#include "qor/dataset.h"
#include "qor_test.h"
#include "scoring/score_request.h"
#include "scoring_fixture.h"

namespace osk_scoring_format_agreement_test {

struct Format {
  const char* name;  // "" for none
  int32_t width;
  int32_t decimals;
};

QorVarDesc variable(int32_t type, const Format& f) {
  QorVarDesc d{};
  d.type = type;
  d.name = "dose";
  d.nameLength = 4;
  const int32_t n = (int32_t)std::strlen(f.name);
  std::memset(d.formatName, ' ', sizeof d.formatName);
  std::memcpy(d.formatName, f.name, (size_t)n);
  d.formatNameLength = (int16_t)n;
  d.formatWidth = f.width;
  d.formatDecimals = f.decimals;
  return d;
}

TEST(FormatAgreement, TypeAndFormatOfAScoringVariable) {
  const Format none{"", 0, 0}, best{"BEST", 0, 0}, upcase{"$UPCASE", 0, 0}, f82{"F", 8, 2}, f83{"F", 8, 3};
  const int32_t N = QOR_VAR_NUMERIC, C = QOR_VAR_CHARACTER;
  const struct {
    const char* name;
    int32_t modelType, dataType;
    Format model, data;
    bool typeOnly;
    int64_t result;
    int32_t catalog, message;  // 0: nothing logged
    std::vector<std::string> args;
  } cases[] = {
      {"other type", N, C, none, none, false, 1008, 183, 291, {"dose"}},
      {"other type, continuous", C, N, none, none, true, 1008, 183, 291, {"dose"}},
      {"continuous: formats not compared", N, N, best, f82, true, 0, 0, 0, {}},
      {"no formats", N, N, none, none, false, 0, 0, 0, {}},
      {"the same format", N, N, f82, f82, false, 0, 0, 0, {}},
      {"data only", N, N, none, best, false, 4, 183, 288, {"BEST", "dose"}},
      {"both unsized", C, C, upcase, Format{"$CHAR", 0, 0}, false, 4, 183, 289, {"$CHAR", "dose", "$UPCASE"}},
      {"data sized", N, N, best, f82, false, 4, 505, 882, {"F", "8", "2", "dose", "BEST"}},
      {"model sized", N, N, f82, best, false, 4, 505, 883, {"BEST", "dose", "F", "8", "2"}},
      {"both sized", N, N, f82, f83, false, 4, 505, 884, {"F", "8", "3", "dose", "F", "8", "2"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    qortest::clearLog();
    int32_t result = -1;
    qortest::runInStep([&] {
      const QorVarDesc model = variable(c.modelType, c.model);
      QorVarDesc data = variable(c.dataType, c.data);
      result = CompareNameStr(&model, &data, nullptr, c.typeOnly);
    });
    EXPECT_EQ(result, c.result);
    std::vector<const qor::host::LogEntry*> said;
    for (const auto& e : qortest::logEntries())
      if (e.catalog == 183 || e.catalog == 505) said.push_back(&e);
    if (c.message == 0) {
      EXPECT_TRUE(said.empty()) << said.front()->text;
      continue;
    }
    ASSERT_EQ(said.size(), 1u);
    EXPECT_EQ(said[0]->catalog, c.catalog);
    EXPECT_EQ(said[0]->number, c.message);
    for (const std::string& a : c.args)
      EXPECT_NE(said[0]->text.find(a), std::string::npos) << a << " in " << said[0]->text;
  }
}

}  // namespace osk_scoring_format_agreement_test

// The reference category of a generalized logit: REF= on the response (and
// REF= on its CLASS entry) chooses it. Against another reference the model
// is the same one reparameterized: each logit against the new reference is
// the difference of two logits against the old.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <map>
#include <string>
#include <vector>

#include "fit_program.h"
#include "output/document.h"
#include "table_cells.h"

namespace tarnvel_fit_response_reference_test {

// (effect, category) -> estimate, and the categories in profile order.
struct Fit {
  std::map<std::pair<std::string, std::string>, double> estimate;
  std::vector<std::string> profile;
  double m2ll = 0;
};

Fit fit(const std::string& classStatement, const std::string& responseOptions) {
  int status = -1;
  const qor::host::Document doc = tarnvelfit::runProgram(
      "response_reference", "proc tarnvel data=iris nothreads; " + classStatement + " model Species" +
                                responseOptions + " = Sepal_Length / dist=multinomial link=glogit s; run;",
      &status);
  EXPECT_EQ(status, 0) << classStatement << responseOptions;
  Fit f;
  if (const qor::host::OutputTable* t = doc.findTable("ParameterEstimates")) {
    const int effect = t->columnIndex("Effect"), category = t->columnIndex("VarID");
    for (size_t r = 0; r < t->rows.size() && effect >= 0 && category >= 0; r++)
      f.estimate[{t->rows[r][(size_t)effect].text, t->rows[r][(size_t)category].text}] =
          qortest::cellNumber(*t, r, "Estimate");
  }
  if (const qor::host::OutputTable* t = doc.findTable("ResponseProfile")) {
    const int c = t->columnIndex("Species");
    for (size_t r = 0; r < t->rows.size() && c >= 0; r++) f.profile.push_back(t->rows[r][(size_t)c].text);
  }
  f.m2ll = qortest::cellNumber(doc, "FitStatistics", 0, "Value");
  return f;
}

TEST(TarnvelResponseReference, RefChoosesTheGeneralizedLogitsReferenceCategory) {
  const Fit last = fit("class Species;", "");
  ASSERT_EQ(last.estimate.size(), 4u);
  const struct {
    const char* classStatement;
    const char* options;
    const char* reference;
  } cases[] = {
      {"class Species;", "(ref='setosa')", "setosa"},
      {"class Species;", "(ref=first)", "setosa"},
      {"class Species;", "(ref='versicolor')", "versicolor"},
      // The CLASS entry's REF= names the response's reference as well (it
      // took the level that moved into the first position before).
      {"class Species(ref=first);", "", "setosa"},
  };
  const char* const kCategories[] = {"setosa", "versicolor", "virginica"};
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.classStatement) + c.options);
    const Fit f = fit(c.classStatement, c.options);
    ASSERT_EQ(f.profile.size(), 3u);
    EXPECT_EQ(f.profile.back(), c.reference);
    EXPECT_NEAR(f.m2ll, last.m2ll, 1e-8 * last.m2ll);
    ASSERT_EQ(f.estimate.size(), 4u);
    // logit(k against ref) = logit(k against virginica) - logit(ref against virginica).
    for (const char* effect : {"Intercept", "Sepal_Length"})
      for (const char* k : kCategories) {
        if (std::string(k) == c.reference) continue;
        auto old = [&](const char* category) {
          return std::string(category) == "virginica" ? 0.0 : last.estimate.at({effect, category});
        };
        const double want = old(k) - old(c.reference);
        const auto got = f.estimate.find({effect, k});
        ASSERT_NE(got, f.estimate.end()) << effect << " " << k;
        EXPECT_NEAR(got->second, want, 1e-5 * std::max(1.0, std::fabs(want))) << effect << " " << k;
      }
  }
}

// A binary response: REF= names the level that is not the event.
TEST(TarnvelResponseReference, RefOfABinaryResponseMakesTheOtherLevelTheEvent) {
  auto slope = [](const std::string& options) {
    int status = -1;
    const qor::host::Document doc = tarnvelfit::runProgram(
        "binary_reference",
        "proc tarnvel data=mtcars nothreads; class am; model am" + options + " = mpg / dist=binary s; run;", &status);
    EXPECT_EQ(status, 0) << options;
    return qortest::cellNumber(doc, "ParameterEstimates", 1, "Estimate");
  };
  const double firstIsEvent = slope(""), lastIsEvent = slope("(event='1')");
  ASSERT_NEAR(firstIsEvent, -lastIsEvent, 1e-9);
  ASSERT_GT(std::fabs(firstIsEvent), 0.1);
  const struct {
    const char* options;
    double want;
  } cases[] = {{"(ref='1')", firstIsEvent}, {"(ref='0')", lastIsEvent}, {"(ref=first)", lastIsEvent},
               {"(descending ref='1')", firstIsEvent}};
  for (const auto& c : cases) EXPECT_NEAR(slope(c.options), c.want, 1e-9) << c.options;
}

}  // namespace tarnvel_fit_response_reference_test

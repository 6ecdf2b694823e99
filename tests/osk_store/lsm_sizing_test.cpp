// The work areas of the LS-means statements sized from the model: level texts
// far wider than the defaults, a long effect name and a crossed effect (whose
// model name is shortened, so that the statement finds it by its variables)
// come through every table whole (the address sanitizer run checks that no
// area is overrun on the way).
#include <cstring>
#include <fstream>
#include <set>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/catalog.h"
#include "store_fixture.h"

namespace {

const std::string kLevels[3] = {std::string(60, 'a') + "1", std::string(45, 'b') + " level two",
                                "c" + std::string(70, 'x')};

std::set<std::string> textsOf(const nlohmann::json& doc, const std::string& table) {
  std::set<std::string> out;
  for (const auto& t : doc["tables"]) {
    if (t["name"] != table) continue;
    for (const auto& r : t["rows"])
      for (const auto& c : r)
        if (c.is_string()) {
          std::string s = c.get<std::string>();
          while (!s.empty() && s.back() == ' ') s.pop_back();
          while (!s.empty() && s.front() == ' ') s.erase(0, 1);
          out.insert(s);
        }
  }
  return out;
}

TEST(LsmSizing, WideLevelsAndLongNamesComeThroughEveryTableWhole) {
  const std::string dir = oskstore::freshDir("sizing");
  {
    std::ofstream f(dir + "/wide.csv");
    f << "treatment_of_plot,block,yield\n";
    for (int r = 0; r < 36; r++)
      f << '"' << kLevels[r % 3] << "\",B" << (r / 3) % 4 << "," << 10 + (r % 3) + 0.25 * ((r * 7) % 5) << "\n";
  }
  const std::string effect = "treatment_of_plot";
  ASSERT_EQ(oskstore::run(dir, "proc norva data=fits.wide; class " + effect + " block; model yield = " + effect +
                                   " block " + effect + "*block; store fits.w; run;")
                .exitCode,
            0);
  const oskstore::Run r = oskstore::run(
      dir, "proc dru restore=fits.w noinfo;\nlsmeans " + effect + " / diff=all adjust=tukey lines cl e;\nslice " +
               effect + "*block / sliceby=block diff;\nlsmestimate " + effect + " 'first-last' 1 0 -1 / elsm;\nrun;");
  ASSERT_EQ(r.exitCode, 0) << r.log;
  for (const char* table : {"LSMeans", "Diffs", "LSMLines", "Coef"}) {
    SCOPED_TRACE(table);
    const std::set<std::string> texts = textsOf(r.doc, table);
    for (const std::string& level : kLevels) EXPECT_EQ(texts.count(level), 1u) << level;
  }
  EXPECT_EQ(textsOf(r.doc, "LSMEstimates").count(effect), 1u);
  EXPECT_EQ(textsOf(r.doc, "SliceDiffs").count(kLevels[2]), 1u);
}

}  // namespace

namespace {

// Against the average, the second level of every difference is the label of
// the average, whole, even where the levels are narrower than it.
TEST(LsmSizing, TheAverageLabelIsNotCutToTheLevelWidth) {
  const std::string dir = oskstore::freshDir("anom");
  ASSERT_EQ(oskstore::run(dir, "proc norva data=warpbreaks; class wool tension; model breaks = wool tension; "
                               "store fits.wb; run;")
                .exitCode,
            0);
  const oskstore::Run r = oskstore::run(dir, "proc dru restore=fits.wb noinfo; lsmeans wool / diff=anom; run;");
  ASSERT_EQ(r.exitCode, 0) << r.log;
  const qor::host::CatalogEntry* average = qor::host::findCatalogEntry(505, 318);
  ASSERT_NE(average, nullptr);
  ASSERT_GT(std::strlen(average->text), 1u);  // wider than the levels A and B
  int rows = 0;
  for (const auto& t : r.doc["tables"]) {
    if (t["name"] != "Diffs") continue;
    int second = -1, compared = -1;
    for (size_t i = 0; i < t["columns"].size(); i++) {
      if (t["columns"][i]["name"] == "_wool") second = (int)i;
      if (t["columns"][i]["name"] == "AnomDiff") compared = (int)i;
    }
    ASSERT_GE(second, 0);
    ASSERT_GE(compared, 0);
    for (const auto& row : t["rows"]) {
      EXPECT_EQ(row[second].get<std::string>(), average->text);
      EXPECT_EQ(row[compared].get<std::string>(), average->text);
      rows++;
    }
  }
  EXPECT_EQ(rows, 2);
}

}  // namespace

// EFFECTPLOT on stored models with an offset: a Poisson fit with the log link
// of warpbreaks (breaks = tension, weight w = 1) is stored, and a copy of the
// store holds w as the model's offset. Restored, the model has no
// observations, so only rates per unit of offset can be drawn: RATE gives the
// one-way Poisson cell means (the fit's own closed form), without RATE the
// statement ends with 505/614, and RATE on a normal fit ends with 505/616.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <map>
#include <string>
#include <vector>

#include "core/catalog.h"
#include "effectplot_fixture.h"

namespace osk_effectplot_effectplot_offset_test {

using namespace effectplot;

// A catalog text without arguments, as the log shows it.
std::string message(uint32_t number) {
  const qor::host::CatalogEntry* e = qor::host::findCatalogEntry(505, number);
  return e && e->text ? e->text : "?";
}

// dir/model.qis with the "Weightvar" item of dir/n.qis (the normal fit's
// weight w) added as its "Offsetvar", as dir/to.qis.
void weightAsOffset(const std::string& dir, const std::string& model, const std::string& to) {
  oskstore::Store s = oskstore::decode(oskstore::readBytes(dir + "/" + model + ".qis"));
  oskstore::Store n = oskstore::decode(oskstore::readBytes(dir + "/n.qis"));
  ASSERT_EQ(s.status, 0u);
  ASSERT_EQ(n.status, 0u);
  auto& items = n.root->children;
  auto weight = std::find_if(items.begin(), items.end(), [](const auto& c) { return c->name == "Weightvar"; });
  ASSERT_NE(weight, items.end());
  std::unique_ptr<qor::host::ItemNode> role = std::move(*weight);
  items.erase(weight);
  role->name = "Offsetvar";
  if (model == "n") s = std::move(n);
  s.root->children.push_back(std::move(role));
  oskstore::writeBytes(dir + "/" + to + ".qis", qor::host::encodeItemStore(*s.root, s.tag));
}

TEST(EffectPlotOffset, RestoredOffsetModelDrawsRatesOnly) {
  const std::string dir = oskstore::freshDir("effectplot_offset");
  // warpbreaks with a weight of 1.
  const auto rows = qortest::readCsvRows(qortest::sharedPath("data/warpbreaks.csv"));
  std::ofstream csv(dir + "/wb.csv");
  std::map<std::string, std::pair<double, int>> cells;
  for (size_t i = 0; i < rows.size(); i++) {
    std::string last = rows[i][2];
    while (!last.empty() && (last.back() == '\r' || last.back() == '\n')) last.pop_back();
    csv << rows[i][0] << "," << rows[i][1] << "," << last << "," << (i == 0 ? "w" : "1") << "\n";
    if (i > 0) {
      cells[last].first += std::atof(rows[i][0].c_str());
      cells[last].second++;
    }
  }
  csv.close();
  ASSERT_EQ(rows[0][0], "breaks");
  ASSERT_EQ(cells.size(), 3u);
  PlotRun fit = run(dir,
                    "libname dd '" + dir + "'; libname fits '" + dir + "';\n"
                    "proc tarnvel data=dd.wb; class tension; model breaks = tension / dist=poisson link=log;\n"
                    "  weight w; store fits.p; run;\n"
                    "proc norva data=dd.wb; class tension; model breaks = tension; weight w; store fits.n; run;");
  ASSERT_EQ(fit.exitCode, 0) << fit.log;
  weightAsOffset(dir, "p", "po");
  weightAsOffset(dir, "n", "no");
  const std::string fits = "libname fits '" + dir + "';\n";
  PlotRun rate = run(dir, fits + "proc dru restore=fits.po noinfo; effectplot interaction(x=tension) / rate ilink; run;");
  ASSERT_EQ(rate.exitCode, 0) << rate.log;
  const std::vector<Plot> ps = plots(rate.doc);
  ASSERT_EQ(ps.size(), 1u) << rate.log;
  const std::vector<std::string> x = texts(ps[0].table, "_XCLAS");
  const std::vector<double> pred = numbers(ps[0].table, "_PREDICTED");
  ASSERT_EQ(x.size(), 3u);
  for (size_t k = 0; k < 3; k++) {
    ASSERT_EQ(cells.count(x[k]), 1u) << x[k];
    const double mean = cells[x[k]].first / cells[x[k]].second;
    // The fit converges to a relative 1e-5 of the cell mean.
    EXPECT_TRUE(near(pred[k], mean, 1e-5)) << x[k] << " " << pred[k] << " " << mean;
  }
  EXPECT_EQ(dynamic(ps[0].graph, "_doOffset"), "0");
  // Without RATE a restored offset model has nothing to draw.
  PlotRun data = run(dir, fits + "proc dru restore=fits.po noinfo; effectplot interaction(x=tension); run;");
  EXPECT_NE(data.exitCode, 0);
  EXPECT_TRUE(plots(data.doc).empty());
  EXPECT_NE(data.log.find(message(614)), std::string::npos) << data.log;
  // Rates need a Poisson fit with the log link.
  PlotRun normal = run(dir, fits + "proc dru restore=fits.no noinfo; effectplot interaction(x=tension) / rate; run;");
  EXPECT_NE(normal.exitCode, 0);
  EXPECT_NE(normal.log.find(message(616)), std::string::npos) << normal.log;
}

}  // namespace osk_effectplot_effectplot_offset_test

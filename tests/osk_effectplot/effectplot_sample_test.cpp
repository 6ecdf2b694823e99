// EFFECTPLOT on a restored model that carries a posterior sample: a Norva fit
// of toothgrowth is stored with 30 draws of its columns (Intercept, OJ, VC,
// dose; one draw incomplete), and the FIT over dose must show at each grid
// point the mean of the line over the 29 complete draws with their 2.5% and
// 97.5% percentiles as limits (the next order statistic: n p is not whole),
// computed here from the draws.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "core/catalog.h"
#include "effectplot_fixture.h"

namespace osk_effectplot_effectplot_sample_test {

using namespace effectplot;

TEST(EffectPlotSample, FitLineIsTheMeanOfTheSampledLines) {
  const std::string dir = oskstore::freshDir("effectplot_sample");
  const std::string fits = "libname fits '" + dir + "';\n";
  PlotRun fit = run(dir, fits + "proc norva data=toothgrowth; class supp; model len = supp dose; store fits.tg; run;");
  ASSERT_EQ(fit.exitCode, 0) << fit.log;
  std::mt19937 gen(11);
  std::normal_distribution<double> z(0, 1);
  std::vector<std::vector<double>> draws;
  for (int i = 0; i < 30; i++) draws.push_back({9.3 + z(gen), 3.7 + 0.5 * z(gen), 0, 9.8 + 0.8 * z(gen)});
  draws[3][3] = std::nan("");
  oskstore::storeWithSample(dir, "tg", "tgs", draws);
  PlotRun r = run(dir, fits + "proc dru restore=fits.tgs noinfo; effectplot fit(x=dose) / clm; run;");
  ASSERT_EQ(r.exitCode, 0) << r.log;
  const std::vector<Plot> ps = plots(r.doc);
  ASSERT_EQ(ps.size(), 1u) << r.log;
  const std::vector<double> x = numbers(ps[0].table, "_XCONT1"), pred = numbers(ps[0].table, "_PREDICTED"),
                            lclm = numbers(ps[0].table, "_LCLM"), uclm = numbers(ps[0].table, "_UCLM");
  ASSERT_EQ(x.size(), 200u);
  for (size_t k = 0; k < x.size(); k += 13) {
    // The supplement is held at its reference level, VC.
    std::vector<double> v;
    for (const auto& d : draws)
      if (!std::isnan(d[3])) v.push_back(d[0] + d[2] + d[3] * x[k]);
    ASSERT_EQ(v.size(), 29u);
    double sum = 0;
    for (double e : v) sum += e;
    std::sort(v.begin(), v.end());
    // 29 x 0.025 = 0.725 and 29 x 0.975 = 28.275: the 1st and the 29th value.
    EXPECT_NEAR(pred[k], sum / 29, 1e-12) << k;
    EXPECT_NEAR(lclm[k], v.front(), 1e-12) << k;
    EXPECT_NEAR(uclm[k], v.back(), 1e-12) << k;
  }
  // The band is labelled as percentiles of the sample.
  const qor::host::CatalogEntry* e = qor::host::findCatalogEntry(505, 604);
  ASSERT_TRUE(e && e->text);
  std::string label = e->text;
  label.replace(label.find("%g%%"), 4, "95%");
  EXPECT_EQ(dynamic(ps[0].graph, "_CONFLABEL"), label);
}

}  // namespace osk_effectplot_effectplot_sample_test

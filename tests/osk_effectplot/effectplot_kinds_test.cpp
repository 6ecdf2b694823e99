// What the plot kinds compute beside the predictions: the cluster widths of
// grouped interaction and box plots and the Pearson residuals of mosaic cells.
#include <gtest/gtest.h>

#include <cmath>

#include "effectplot/effectplot.h"
#include "qor/status.h"

namespace {

TEST(EffectPlotKinds, ClusterWidthsOfInteractionAndBoxPlots) {
  EffectPlotRequest automatic{};
  const struct {
    int32_t xLevels, panelCols, groups;
    double width;
  } interaction[] = {{4, 1, 3, 0.3}, {40, 1, 3, 0.9}, {1, 1, 2, 0.1}, {4, 2, 3, 0.6}};
  for (const auto& c : interaction)
    EXPECT_NEAR(efpInteractionClusterWidth(&automatic, c.xLevels, c.panelCols, c.groups, c.groups, true), c.width,
                1e-12)
        << c.xLevels << " " << c.groups;
  EXPECT_NEAR(efpBoxClusterWidth(&automatic, 3, 3, true), 0.6, 1e-12);
  EXPECT_NEAR(efpBoxClusterWidth(&automatic, 2, 2, true), 0.5, 1e-12);
  EffectPlotRequest given{};
  given.clusterWidth = 0.95;
  EXPECT_EQ(efpBoxClusterWidth(&given, 3, 3, true), 0.95);
  EXPECT_EQ(efpInteractionClusterWidth(&given, 4, 1, 3, 3, true), 0.95);
  // Width -3: only with limits of the mean and groups not joined.
  EffectPlotRequest limits{};
  limits.clusterWidth = -3;
  EXPECT_LT(efpBoxClusterWidth(&limits, 3, 3, false), 0);
  EXPECT_NEAR(efpBoxClusterWidth(&limits, 3, 3, true), 0.6, 1e-12);
  limits.connectMode = 1;
  EXPECT_LT(efpInteractionClusterWidth(&limits, 4, 1, 3, 3, true), 0);
}

TEST(EffectPlotKinds, PearsonResidualOfMosaicCells) {
  EXPECT_DOUBLE_EQ(efpPearsonResidual(9, 4), 2.5);
  EXPECT_DOUBLE_EQ(efpPearsonResidual(1, 4), -1.5);
  EXPECT_EQ(efpPearsonResidual(0, 0), 0.0);
  EXPECT_TRUE(qorIsMissing(efpPearsonResidual(3, 0)));
}

}  // namespace

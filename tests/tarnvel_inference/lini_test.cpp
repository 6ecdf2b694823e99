// The inference record of a state: the df method of each DDFM code, the
// maximum df, and the df-support record's areas.
#include <gtest/gtest.h>

#include <memory>
#include <vector>

#include "inference/tvl_effect_df.h"
#include "inference/tvl_inference.h"
#include "inference/tvl_krsat.h"
#include "state/tvl_parm_block.h"
#include "state/tvl_state.h"

namespace lini_test {

TEST(TvlLini, MethodMaximumDfAndTheDfSupportAreas) {
  std::unique_ptr<TvlProcState> owned(new TvlProcState());
  TvlProcState* s = owned.get();
  std::vector<double> covB(10), beta(4), asy(3), block(40), dense(16), gradient(3);
  std::vector<char> status(8);
  std::vector<double*> first(2);
  s->xColumns = 4;
  s->q = 2;
  s->covB = covB.data();
  s->fixedSolution = beta.data();
  s->asyCov = asy.data();
  s->usedFreqSum = 30;
  s->singular = 1e-12;
  const struct {
    int32_t ddfm, method;
  } methods[] = {{-1, 0}, {0, 0}, {1, 0}, {2, 0}, {3, 0}, {4, 2}, {5, 1}, {6, 1}};
  for (const auto& c : methods) {
    s->ddfMethod = c.ddfm;
    TvlInference r;
    ASSERT_EQ(tvllini(s, &r), 0);
    EXPECT_EQ(r.dfMethod, c.method) << c.ddfm;
    EXPECT_EQ(r.maxDf, 30);
    EXPECT_EQ(r.covDerivatives, nullptr);
  }
  TvlInference r;
  tvllini(s, &r);
  EXPECT_EQ(r.fixedCount, 4);
  EXPECT_EQ(r.fixedRandomCount, 6);
  EXPECT_EQ(r.solution, beta.data());
  EXPECT_EQ(r.solutionCov, covB.data());
  EXPECT_EQ(r.covParmCov, asy.data());
  EXPECT_EQ(r.tolerance, 1e-12);
  EXPECT_EQ(r.statusCapacity, 7);
  // The df record gives the maximum df once the state uses it.
  TvlEffectDf df{};
  df.residualDf = 26;
  df.sweepStatus = status.data();
  s->effectDf = &df;
  tvllini(s, &r);
  EXPECT_EQ(r.maxDf, 30);
  EXPECT_EQ(r.sweepStatus, status.data());
  s->useEffectDf = 1;
  s->inferenceTol = 1e-8;
  tvllini(s, &r);
  EXPECT_EQ(r.maxDf, 26);
  EXPECT_EQ(r.tolerance, 1e-8);
  // The df-support record: derivatives, the unadjusted covariance and the
  // second work area behind it.
  TvlKrSatInfo kr{};
  kr.dimension = 4;
  kr.parmCount = 2;
  kr.first = first.data();
  kr.block = block.data();
  kr.denseWork = dense.data();
  TvlParmBlock pb{};
  pb.gradient = gradient.data();
  s->parmBlock = &pb;
  s->dfRecord = &kr;
  s->ddfMethod = 5;
  tvllini(s, &r);
  EXPECT_EQ(r.covDerivatives, first.data());
  EXPECT_EQ(r.covParmCount, 2);
  EXPECT_EQ(r.modelCov, block.data());
  EXPECT_EQ(r.krAreaSize, 10);
  EXPECT_EQ(r.packedWork, block.data() + 10);
  EXPECT_EQ(r.denseWork, dense.data());
  EXPECT_EQ(r.gradientWork, gradient.data());
}

}  // namespace lini_test

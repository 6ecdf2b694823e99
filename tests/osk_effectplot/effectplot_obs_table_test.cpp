// The observation table of an effect plot on a levelized model with its data,
// as a procedure module hands it to the service: one row per observation with
// its values, prediction and residual, the jitter within its width, and the
// columns the fit table shares.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <string>
#include <vector>

#include "../regression_graphics/zreg_levelize.h"
#include "core/osk_model_state.h"
#include "core/osk_service.h"
#include "effectplot/effectplot.h"
#include "qor/parsed_statement.h"
#include "qor/posterior/stream_variates.h"

namespace {

class EffectPlotObservations : public zregtest::GraphTest {};

std::vector<std::string> columnNames(const qor::host::OutputTable& t) {
  std::vector<std::string> v;
  for (const auto& c : t.columns) v.push_back(c.name);
  return v;
}

TEST_F(EffectPlotObservations, OneRowPerObservationWithItsPredictionAndJitterWithinItsWidth) {
  zregtest::WithFit({"toothgrowth", "supp", "len = supp dose", "", "", false}, [&](zregtest::Fitted& f) {
    OskContext b{};
    OskStores stores{};
    OskFitStats fit{};
    OskModelState ms{};
    for (double& s : fit.stats) s = qorMissing();
    stores.fitStats = &fit;
    stores.model = f.h;
    b.stores = &stores;
    b.modelState = &ms;
    b.alpha = qorMissing();
    b.distribution = b.link = 1;
    b.seed = 12345;
    std::vector<int16_t> available(OSK_MARK_COUNT, 0);
    std::vector<double> beta = {10, 3.7, 0, 9.76};
    available[OSK_MARK_PARMS] = 1;
    ms.available = available.data();
    ms.estimates = beta.data();
    ms.parameterCount = 4;
    // fit(x=dose) / obs noclm jitter(x=0.1)
    ParsedStatement s{};
    std::vector<OptionSlot> slots(60);
    for (OptionSlot& o : slots) std::memset(&o, 0, sizeof o);
    s.slots = slots.data();
    s.slotCount = 60;
    auto flag = [&](int k) { s.flags[k / 8] |= (uint8_t)(0x80 >> (k % 8)); };
    auto number = [&](int k, double v) {
      slots[(size_t)k + 2].present = slots[(size_t)k + 2].kind = 1;
      slots[(size_t)k + 2].value = v;
    };
    number(0, 1);
    flag(19);
    flag(4);
    flag(21);
    number(36, 0.1);
    number(16, 3);
    ZregGraph* g = ZREG_registerVepGraph(zregtest::T("Anvo.DRU"));
    g->setterOps->setClassManager(g, f.manager);
    g->setterOps->setRegi(g, f.h);
    EffectPlotRequest r{};
    EffectPlotVars v{};
    v.request = &r;
    v.levelize = f.h;
    v.model = f.h->model;
    v.graph = g;
    v.pool = g->pool;
    v.dist = v.link = 1;
    v.responseClass = -1;
    v.allLevelCoding = 1;
    std::vector<double> design(8), coef(8), category(4), responses(4, qorMissing());
    v.predWork.designRow = design.data();
    v.predWork.coefRow = coef.data();
    v.predWork.categoryValues = category.data();
    v.predWork.responseValues = responses.data();
    ASSERT_EQ(efpParseStatement(&b, &s, g, &v), 0);
    EXPECT_EQ(r.obsMode, 1);
    EXPECT_EQ(r.jitterX, 0.1);
    ASSERT_NE(v.jitterStream, nullptr);
    ASSERT_EQ(SetPlotType(&b, g, &v, &s), EFP_FIT);
    int32_t counter = 0;
    ASSERT_EQ(SetLevel(&v, v.roles, v.levelIdx, &counter, RoleFixed), 1);
    double count = 0;
    ASSERT_EQ(FillObsTable(&b, g, &v, 0, &count), 0);
    EXPECT_EQ(count, 60);
    zrndfre(static_cast<RandStream*>(v.jitterStream));
    const qor::host::OutputTable* obs = doc().findTable("PhantomObs");
    ASSERT_NE(obs, nullptr);
    EXPECT_EQ(columnNames(*obs),
              (std::vector<std::string>{"_XCONT1", "_PREDICTED", "_RESPONSE_NUM", "_PREDICTED_OBS", "_X_OBS1",
                                        "_X_OBS1_JITTER", "_OBSNUM", "_Y_OBS", "_YVAR_OBS_VALUE", "_RESIDUAL"}));
    ASSERT_EQ(obs->rows.size(), 60u);
    const int x = obs->columnIndex("_X_OBS1"), jx = obs->columnIndex("_X_OBS1_JITTER");
    const int y = obs->columnIndex("_Y_OBS"), p = obs->columnIndex("_PREDICTED_OBS"), e = obs->columnIndex("_RESIDUAL");
    const int n = obs->columnIndex("_OBSNUM");
    bool moved = false;
    for (size_t i = 0; i < obs->rows.size(); i++) {
      const auto& row = obs->rows[i];
      EXPECT_EQ(row[(size_t)n].number, (double)(i + 1));
      // Every observation is predicted at its own dose and supplement (rows 31 to 60 are OJ).
      EXPECT_NEAR(row[(size_t)p].number, 10 + (i >= 30 ? 3.7 : 0) + 9.76 * row[(size_t)x].number, 1e-12) << i;
      EXPECT_NEAR(row[(size_t)e].number, row[(size_t)y].number - row[(size_t)p].number, 1e-12) << i;
      const double d = row[(size_t)jx].number - row[(size_t)x].number;
      EXPECT_LE(std::fabs(d), 0.1) << i;
      moved = moved || d != 0;
    }
    EXPECT_TRUE(moved);
  });
}

// Two EFFECTPLOT statements with jitter: the first seeds its stream from the
// bridge's seed, the second from the integer part of 10^9 times the first
// stream's next uniform variate.
TEST_F(EffectPlotObservations, SuccessiveStatementsChainTheirJitterStreams) {
  zregtest::WithFit({"toothgrowth", "supp", "len = supp dose", "", "", false}, [&](zregtest::Fitted& f) {
    OskContext b{};
    OskStores stores{};
    OskFitStats fit{};
    OskModelState ms{};
    OskTemplatePath path{};
    for (double& s : fit.stats) s = qorMissing();
    stores.fitStats = &fit;
    stores.model = f.h;
    b.stores = &stores;
    b.modelState = &ms;
    b.templatePath = &path;
    path.outputObject = f.manager;
    std::memcpy(path.family, "Anvo", 4);
    path.familyLength = 4;
    std::memcpy(path.procedure, "DRU", 3);
    path.procedureLength = 3;
    b.alpha = qorMissing();
    b.distribution = b.link = 1;
    const int64_t seed0 = 4711;
    b.seed = b.initialSeed = seed0;
    std::vector<int16_t> available(OSK_MARK_COUNT, 0);
    std::vector<double> beta = {10, 3.7, 0, 9.76};
    available[OSK_MARK_PARMS] = 1;
    ms.available = available.data();
    ms.estimates = beta.data();
    ms.parameterCount = 4;
    ms.responseIndex = -1;
    ms.pool = xmpoolc(0, 1024, 0);
    // effectplot fit(x=dose) / obs noclm jitter(x=0.1)
    ParsedStatement s{};
    std::vector<OptionSlot> slots(60);
    for (OptionSlot& o : slots) std::memset(&o, 0, sizeof o);
    s.slots = slots.data();
    s.slotCount = 60;
    for (int k : {19, 4, 21}) s.flags[k / 8] |= (uint8_t)(0x80 >> (k % 8));
    for (auto kv : {std::make_pair(0, 1.0), std::make_pair(36, 0.1), std::make_pair(16, 3.0)}) {
      slots[(size_t)kv.first + 2].present = slots[(size_t)kv.first + 2].kind = 1;
      slots[(size_t)kv.first + 2].value = kv.second;
    }
    EXPECT_EQ(zlmefpl(&b, &s), 0);
    const int64_t seed1 = b.seed;
    EXPECT_EQ(zlmefpl(&b, &s), 0);
    // The offsets each table shows, against a stream of the expected seed.
    std::vector<const qor::host::OutputTable*> tables;
    for (const auto& t : doc().tables)
      if (t.name == "PhantomObs") tables.push_back(&t);
    ASSERT_EQ(tables.size(), 2u);
    const int64_t seeds[2] = {seed0, seed1};
    for (int k = 0; k < 2; k++) {
      RandStream* stream = zrndalo((uint64_t)seeds[k]);
      ASSERT_NE(stream, nullptr);
      const auto& t = *tables[(size_t)k];
      const int x = t.columnIndex("_X_OBS1"), jx = t.columnIndex("_X_OBS1_JITTER");
      ASSERT_EQ(t.rows.size(), 60u);
      for (const auto& row : t.rows) {
        double d;
        do {
          d = 0.5 * 0.1 * zrndnor(stream);
        } while (std::fabs(d) > 0.1);
        EXPECT_NEAR(row[(size_t)jx].number - row[(size_t)x].number, d, 1e-12) << k;
      }
      if (k == 0) {
        EXPECT_EQ(seed1, (int64_t)(zrndmt(stream) * 1000000000.0));
      }
      zrndfre(stream);
    }
    xmpoold(ms.pool);
  });
}

}  // namespace

// The observation table of an effect plot on a levelized model with its data,
// as a procedure module hands it to the service: one row per observation with
// its values, prediction and residual, the jitter within its width, and the
// columns the fit table shares.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <fstream>
#include <tuple>
#include <vector>

#include <nlohmann/json.hpp>

#include "../osk_store/store_fixture.h"
#include "../regression_graphics/zreg_levelize.h"
#include "core/osk_model_state.h"
#include "core/osk_service.h"
#include "effectplot/effectplot.h"
#include "qor/effects/parsed_effect.h"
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

// The service records of a whole statement: the bridge with its template
// path, the model state with the estimates (and a covariance when given).
struct Service {
  OskContext b{};
  OskStores stores{};
  OskFitStats fit{};
  OskModelState ms{};
  OskTemplatePath path{};
  std::vector<int16_t> available = std::vector<int16_t>(OSK_MARK_COUNT, 0);
  std::vector<double> beta, cov;
  ParsedStatement s{};
  std::vector<OptionSlot> slots = std::vector<OptionSlot>(60);
  Service(zregtest::Fitted& f, std::vector<double> estimates) : beta(std::move(estimates)) {
    for (double& x : fit.stats) x = qorMissing();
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
    available[OSK_MARK_PARMS] = 1;
    ms.available = available.data();
    ms.estimates = beta.data();
    ms.parameterCount = (int64_t)beta.size();
    ms.responseIndex = -1;
    ms.pool = xmpoolc(0, 1024, 0);
    for (OptionSlot& o : slots) std::memset(&o, 0, sizeof o);
    s.slots = slots.data();
    s.slotCount = 60;
  }
  ~Service() { xmpoold(ms.pool); }
  void covariance(const std::vector<std::vector<double>>& c) {
    for (size_t i = 0; i < c.size(); i++)
      for (size_t j = 0; j <= i; j++) cov.push_back(c[i][j]);
    ms.covariance = cov.data();
    available[OSK_MARK_COV] = 1;
  }
  void flag(int k) { s.flags[k / 8] |= (uint8_t)(0x80 >> (k % 8)); }
  // An effect list of one variable in option slot k.
  std::vector<std::unique_ptr<EffectSpec>> specs;
  std::vector<std::unique_ptr<EffectSpec*>> lists;
  std::vector<std::string> names = std::vector<std::string>(60);
  void effect(int k, const std::string& name) {
    names[(size_t)k] = name;
    specs.push_back(std::make_unique<EffectSpec>());
    specs.back()->name = (char*)names[(size_t)k].c_str();
    specs.back()->nameLength = (int32_t)name.size();
    lists.push_back(std::make_unique<EffectSpec*>(specs.back().get()));
    OptionSlot& o = slots[(size_t)k + 2];
    o.present = QOR_LIST_EFFECTS;
    o.kind = o.isList = 1;
    o.list.count = 1;
    o.items = lists.back().get();
  }
  void number(int k, double v) {
    slots[(size_t)k + 2].present = slots[(size_t)k + 2].kind = 1;
    slots[(size_t)k + 2].value = v;
  }
};

// Binomial observations on the link scale: proportions 0 and 1 have no link
// value and are drawn just outside [-20, 20], with a note of where.
TEST_F(EffectPlotObservations, BinomialObservationsOnTheLinkScaleAreClippedAtTheEdges) {
  zregtest::WithFit({"cbpp", "period", "incidence = period", "", "", false}, [&](zregtest::Fitted& f) {
    Service sv(f, {-3.05, 1.78, 0.61, 0.48, 0});
    sv.b.distribution = 3;
    sv.b.link = 2;
    // effectplot interaction(x=period) / obs noclm
    for (int k : {19, 4}) sv.flag(k);
    sv.number(0, 6);
    EXPECT_EQ(zlmefpl(&sv.b, &sv.s), 0);
    const qor::host::OutputTable* obs = doc().findTable("PhantomObs");
    ASSERT_NE(obs, nullptr);
    const int y = obs->columnIndex("_Y_OBS"), v = obs->columnIndex("_YVAR_OBS_VALUE");
    ASSERT_GE(y, 0);
    // A legend row per period ahead of the 56 observations.
    ASSERT_EQ(obs->rows.size(), 60u);
    const int number = obs->columnIndex("_OBSNUM"), x = obs->columnIndex("_XCLAS_OBS");
    ASSERT_GE(number, 0);
    ASSERT_GE(x, 0);
    for (size_t i = 0; i < 4; i++) {
      EXPECT_TRUE(std::isnan(obs->rows[i][(size_t)number].number)) << i;
      EXPECT_TRUE(std::isnan(obs->rows[i][(size_t)y].number)) << i;
      EXPECT_EQ(obs->rows[i][(size_t)x].text.substr(0, 1), std::to_string(i + 1)) << i;
    }
    for (size_t i = 4; i < obs->rows.size(); i++) {
      const auto& row = obs->rows[i];
      const double events = row[(size_t)v].number;
      EXPECT_DOUBLE_EQ(row[(size_t)y].number, events == 0 ? -20.8 : 20.8) << events;
    }
    const qor::host::LogEntry* note = qortest::findMessage(505, 586);
    ASSERT_NE(note, nullptr);
    EXPECT_NE(note->text.find("-20.8 and 20.8"), std::string::npos) << note->text;
  });
}

// A binomial range on the link scale whose long side is more than four times
// its short side has the short side widened to a quarter of the long one:
// predictions from -1 to 100 give the range -25 to 100, so the observations
// are clipped at -25 - 2.5 and 100 + 2.5 (not at -20 - 2.4).
TEST_F(EffectPlotObservations, BinomialRangeKeepsAQuarterOnItsShortSide) {
  zregtest::WithFit({"cbpp", "period", "incidence = period", "", "", false}, [&](zregtest::Fitted& f) {
    Service sv(f, {-1, 101, 0, 0, 0});
    sv.b.distribution = 3;
    sv.b.link = 2;
    // effectplot interaction(x=period) / obs noclm
    for (int k : {19, 4}) sv.flag(k);
    sv.number(0, 6);
    EXPECT_EQ(zlmefpl(&sv.b, &sv.s), 0);
    const qor::host::LogEntry* note = qortest::findMessage(505, 586);
    ASSERT_NE(note, nullptr);
    EXPECT_NE(note->text.find("-27.5 and 102.5"), std::string::npos) << note->text;
  });
}

// JITTER without amounts: 2% of the X half-range and 1% of the range of the
// observed responses (wider here than the predictions' 14.64).
TEST_F(EffectPlotObservations, JitterWithoutAmountsScalesWithTheAxes) {
  zregtest::WithFit({"toothgrowth", "supp", "len = supp dose", "", "", false}, [&](zregtest::Fitted& f) {
    Service sv(f, {10, 3.7, 0, 9.76});
    for (int k : {19, 4, 21}) sv.flag(k);
    sv.number(0, 1);
    sv.number(16, 3);
    EXPECT_EQ(zlmefpl(&sv.b, &sv.s), 0);
    const qor::host::OutputTable* obs = doc().findTable("PhantomObs");
    ASSERT_NE(obs, nullptr);
    const int x = obs->columnIndex("_X_OBS1"), jx = obs->columnIndex("_X_OBS1_JITTER");
    const int y = obs->columnIndex("_Y_OBS"), jy = obs->columnIndex("_Y_OBS_JITTER");
    ASSERT_TRUE(jx >= 0 && jy >= 0);
    // X: 2% of dose's half-range; Y: 1% of the observed len, 4.2 to 33.9.
    const double wx = 2 * 0.01 * 0.75, wy = 0.01 * (33.9 - 4.2);
    double largestX = 0, largestY = 0;
    for (const auto& row : obs->rows) {
      largestX = std::fmax(largestX, std::fabs(row[(size_t)jx].number - row[(size_t)x].number));
      largestY = std::fmax(largestY, std::fabs(row[(size_t)jy].number - row[(size_t)y].number));
    }
    EXPECT_LE(largestX, wx + 1e-12);
    EXPECT_GT(largestX, wx / 10);
    EXPECT_LE(largestY, wy + 1e-12);
    EXPECT_GT(largestY, wy / 10);
  });
}

// A Poisson fit with the log link of toothgrowth's len with dose as its
// offset. Drawn as rates (RATE), each observation and its response value
// lose their own offset: len exp(-dose) on the mean scale, log(len) - dose
// and len - dose on the link scale, and the prediction at the observation is
// the rate exp(x'b). Without RATE the predictions carry the offset.
TEST_F(EffectPlotObservations, OffsetObservationsDrawnAsRates) {
  const struct {
    bool rate;
    double scale;  // ILINK (1) or NOILINK (2)
  } cases[] = {{true, 1}, {true, 2}, {false, 1}};
  for (const auto& c : cases) {
    doc().clear();
    zregtest::WithFit({"toothgrowth", "supp", "len = supp dose", "", "", false}, [&](zregtest::Fitted& f) {
      Service sv(f, {1, 0.5, 0, 0.2});
      sv.b.distribution = 2;
      sv.b.link = 4;
      // effectplot fit(x=dose) / obs noclm [rate] ilink|noilink
      for (int k : {19, 4}) sv.flag(k);
      if (c.rate) sv.flag(22);
      sv.number(0, 1);
      sv.number(26, c.scale);
      EXPECT_EQ(zlmefpl(&sv.b, &sv.s), 0) << c.rate;
      const qor::host::OutputTable* obs = doc().findTable("PhantomObs");
      ASSERT_NE(obs, nullptr) << c.rate;
      const int x = obs->columnIndex("_X_OBS1"), y = obs->columnIndex("_Y_OBS");
      const int value = obs->columnIndex("_YVAR_OBS_VALUE"), pred = obs->columnIndex("_PREDICTED_OBS");
      ASSERT_TRUE(x >= 0 && y >= 0 && value >= 0 && pred >= 0);
      const auto rows = qortest::readCsvRows(qortest::sharedPath("data/toothgrowth.csv"));
      ASSERT_EQ(obs->rows.size(), rows.size() - 1);
      for (size_t i = 0; i < obs->rows.size(); i++) {
        const auto& row = obs->rows[i];
        const double len = std::atof(rows[i + 1][0].c_str()), dose = row[(size_t)x].number;
        const double eta = 1 + (i >= 30 ? 0.5 : 0) + 0.2 * dose;
        if (!c.rate) {
          EXPECT_NEAR(row[(size_t)pred].number, std::exp(eta + dose), 1e-12) << i;
          continue;
        }
        if (c.scale == 1) {
          EXPECT_NEAR(row[(size_t)y].number, len * std::exp(-dose), 1e-12) << i;
          EXPECT_NEAR(row[(size_t)value].number, len * std::exp(-dose), 1e-12) << i;
          EXPECT_NEAR(row[(size_t)pred].number, std::exp(eta), 1e-12) << i;
        } else {
          EXPECT_NEAR(row[(size_t)y].number, std::log(len) - dose, 1e-12) << i;
          EXPECT_NEAR(row[(size_t)value].number, len - dose, 1e-12) << i;
          EXPECT_NEAR(row[(size_t)pred].number, eta, 1e-12) << i;
        }
      }
      // The fit is drawn for rates only.
      EXPECT_EQ(doc().findTable("PhantomFit") != nullptr, c.rate);
    }, "dose");
  }
}

// A grouped box plot with clusters has a row for every group and X cell.
TEST_F(EffectPlotObservations, GroupedBoxPlotHasARowPerCellAndTheObservations) {
  zregtest::WithFit({"warpbreaks", "wool tension", "breaks = wool tension wool*tension", "", "", false},
                    [&](zregtest::Fitted& f) {
                      std::vector<double> beta(12, 0.0);
                      beta[0] = 28;
                      Service sv(f, beta);
                      // effectplot box(x=tension sliceby=wool) / noclm
                      sv.flag(4);
                      sv.number(0, 4);
                      sv.effect(1, "tension");
                      sv.effect(2, "wool");
                      EXPECT_EQ(zlmefpl(&sv.b, &sv.s), 0);
                      const qor::host::OutputTable* fit = doc().findTable("PhantomFit");
                      const qor::host::OutputTable* obs = doc().findTable("PhantomObs");
                      ASSERT_TRUE(fit && obs);
                      EXPECT_EQ(fit->rows.size(), 6u);
                      // Clustered groups: a legend row per wool and tension ahead of the 54 observations.
                      ASSERT_EQ(obs->rows.size(), 60u);
                      const int group = obs->columnIndex("_GROUP"), x = obs->columnIndex("_XCLAS_OBS"),
                                number = obs->columnIndex("_OBSNUM");
                      ASSERT_TRUE(group >= 0 && x >= 0 && number >= 0);
                      const char* cells[6][2] = {{"A", "H"}, {"A", "L"}, {"A", "M"}, {"B", "H"}, {"B", "L"}, {"B", "M"}};
                      for (size_t i = 0; i < 6; i++) {
                        EXPECT_EQ(obs->rows[i][(size_t)group].text.substr(0, 1), cells[i][0]) << i;
                        EXPECT_EQ(obs->rows[i][(size_t)x].text.substr(0, 1), cells[i][1]) << i;
                        EXPECT_TRUE(std::isnan(obs->rows[i][(size_t)number].number)) << i;
                      }
                      EXPECT_FALSE(std::isnan(obs->rows[6][(size_t)number].number));
                      ASSERT_EQ(doc().graphs.size(), 1u);
                      const qor::host::OutputGraph& g = doc().graphs[0];
                      EXPECT_EQ(g.templatePath, "Anvo.DRU.Graphics.BoxFitPlot");
                      EXPECT_EQ(zregtest::Txt(g.dynamic("_XVAR")), "_XCLAS");
                      EXPECT_EQ(zregtest::Txt(g.dynamic("_CLUSTER")), "CLUSTER");
                      EXPECT_NEAR(zregtest::Num(g.dynamic("_CLUSTERWIDTH")), 0.5, 1e-12);
                      EXPECT_EQ(zregtest::Num(g.dynamic("_NOCONNECT")), 1);
                    });
}

// NPANELPOS=: the BOX plot is paneled by the observations' X classes and
// goes to the host with its own fixed list of dynamic variables.
TEST_F(EffectPlotObservations, BoxPanelGoesToTheHostPaneledByTheXClasses) {
  zregtest::WithFit({"warpbreaks", "wool tension", "breaks = wool tension wool*tension", "", "", false},
                    [&](zregtest::Fitted& f) {
                      std::vector<double> beta(12, 0.0);
                      beta[0] = 28;
                      Service sv(f, beta);
                      // effectplot box(x=tension) / noclm npanelpos=2 boxwidth=0.4
                      sv.flag(4);
                      sv.number(0, 4);
                      sv.number(22, 2);
                      sv.number(51, 0.4);
                      sv.effect(1, "tension");
                      EXPECT_EQ(zlmefpl(&sv.b, &sv.s), 0);
                      ASSERT_EQ(doc().graphs.size(), 1u);
                      const qor::host::OutputGraph& g = doc().graphs[0];
                      EXPECT_TRUE(g.paneled);
                      EXPECT_EQ(g.panelVariable, "_XCLAS_OBS");
                      EXPECT_EQ(g.panelSize, 2);
                      EXPECT_EQ(g.templatePath, "Anvo.DRU.Graphics.BoxFitPlot");
                      EXPECT_EQ(g.dynamics.size(), 27u);
                      EXPECT_EQ(zregtest::Txt(g.dynamic("_XVAR")), "_XCLAS");
                      EXPECT_EQ(zregtest::Txt(g.dynamic("_YVAR_OBS")), "_Y_OBS");
                      EXPECT_EQ(zregtest::Txt(g.dynamic("_YVAR")), "_PREDICTED");
                      EXPECT_EQ(zregtest::Txt(g.dynamic("_RESPONSENAME")), "breaks");
                      EXPECT_EQ(zregtest::Num(g.dynamic("_doGroup")), 0);
                      EXPECT_NEAR(zregtest::Num(g.dynamic("_TRANSPARENCY")), 0.5, 1e-12);
                      EXPECT_NEAR(zregtest::Num(g.dynamic("_BOXWIDTH")), 0.4, 1e-12);
                      EXPECT_TRUE(g.dynamic("_KNUJF") || g.dynamic("_OVERALLF"));
                    });
}

// Two EFFECTPLOT statements with jitter: the first seeds its stream from the
// bridge's seed, the second from the integer part of 10^9 times the first
// stream's next uniform variate.
TEST_F(EffectPlotObservations, SuccessiveStatementsChainTheirJitterStreams) {
  zregtest::WithFit({"toothgrowth", "supp", "len = supp dose", "", "", false}, [&](zregtest::Fitted& f) {
    Service sv(f, {10, 3.7, 0, 9.76});
    const int64_t seed0 = 4711;
    sv.b.seed = sv.b.initialSeed = seed0;
    // effectplot fit(x=dose) / obs noclm jitter(x=0.1)
    for (int k : {19, 4, 21}) sv.flag(k);
    sv.number(0, 1);
    sv.number(36, 0.1);
    sv.number(16, 3);
    EXPECT_EQ(zlmefpl(&sv.b, &sv.s), 0);
    const int64_t seed1 = sv.b.seed;
    EXPECT_EQ(zlmefpl(&sv.b, &sv.s), 0);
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
  });
}

// A least-squares fit draws both kinds of limits, t-based, labelled with the
// confidence level; the observations and the fit share one panel.
TEST_F(EffectPlotObservations, LeastSquaresSliceFitWithBothLimitsAndTheirTexts) {
  std::ifstream in(qortest::sharedPath("reference/osk-post/effectplot.json"));
  const nlohmann::json ref = nlohmann::json::parse(in, nullptr, false)["slicefit_toothgrowth"];
  const nlohmann::json& oj = ref["groups"][0];
  const nlohmann::json& vc = ref["groups"][1];
  zregtest::WithFit({"toothgrowth", "supp", "len = supp dose", "", "", false}, [&](zregtest::Fitted& f) {
    const double aO = oj["a"], aV = vc["a"], b = vc["b"];
    Service sv(f, {aV, aO - aV, 0, b});
    const double v0 = vc["cov"][0][0], c03 = vc["cov"][0][1], v3 = vc["cov"][1][1];
    const double vO = oj["cov"][0][0], cO3 = oj["cov"][0][1];
    sv.covariance({{v0, -v0, 0, c03}, {-v0, vO + v0, 0, cO3 - c03}, {0, 0, 0, 0}, {c03, cO3 - c03, 0, v3}});
    sv.b.fixedLinearModel = 1;
    sv.fit.stats[1] = ref["mse"];
    sv.fit.stats[4] = ref["error_df"];
    // effectplot slicefit(x=dose sliceby=supp) / clm cli obs
    for (int k : {2, 3, 19}) sv.flag(k);
    sv.number(0, 3);
    EXPECT_EQ(zlmefpl(&sv.b, &sv.s), 0);
    ASSERT_EQ(doc().graphs.size(), 1u);
    const qor::host::OutputGraph& g = doc().graphs[0];
    EXPECT_EQ(zregtest::Txt(g.dynamic("_PREDLABEL")), "95% Prediction Limits");
    EXPECT_EQ(zregtest::Txt(g.dynamic("_CONFLABEL")), "95% Confidence Limits");
    EXPECT_EQ(zregtest::Txt(g.dynamic("_TITLE2")), "95% Confidence and Prediction Limits");
    ASSERT_EQ(g.dataTables.size(), 2u);
    const qor::host::OutputTable* fitTable = doc().findTable("PhantomFit");
    const qor::host::OutputTable* obsTable = doc().findTable("PhantomObs");
    ASSERT_TRUE(fitTable && obsTable);
    // A legend row per group ahead of the 60 observations.
    EXPECT_EQ(obsTable->rows.size(), 62u);
    // One column set in both: the fit table's observation columns are empty.
    EXPECT_EQ(columnNames(*fitTable),
              (std::vector<std::string>{"_XCONT1", "_GROUP", "_INDEX", "_PREDICTED", "_LCL", "_UCL", "_LCLM", "_UCLM",
                                        "_RESPONSE_NUM", "_PREDICTED_OBS", "_X_OBS1", "_OBSNUM", "_Y_OBS",
                                        "_YVAR_OBS_VALUE", "_RESIDUAL"}));
    EXPECT_EQ(columnNames(*obsTable), columnNames(*fitTable));
    const int lcl = fitTable->columnIndex("_LCL"), uclm = fitTable->columnIndex("_UCLM");
    ASSERT_GE(lcl, 0);
    ASSERT_GE(uclm, 0);
    ASSERT_EQ(fitTable->rows.size(), 400u);
    for (size_t k = 0; k < 200; k += 50) {
      EXPECT_NEAR(fitTable->rows[k][(size_t)lcl].number, oj["lcl_t"][k].get<double>(), 1e-8) << k;
      EXPECT_NEAR(fitTable->rows[k][(size_t)uclm].number, oj["uclm_t"][k].get<double>(), 1e-8) << k;
    }
  });
}

// EXTEND=-1 with the data at hand: each group's line runs over the X range
// of that group's observations (mtcars: wt 1.513-3.19, 2.62-3.46 and
// 3.17-5.424 for 4, 6 and 8 cylinders), not over the model's range.
TEST_F(EffectPlotObservations, DataRangePerCellBoundsEachGroupsLine) {
  zregtest::WithFit({"mtcars", "cyl", "mpg = cyl wt", "", "", false}, [&](zregtest::Fitted& f) {
    Service sv(f, {34.0, -4.3, -1.5, 0, -3.2});
    // effectplot slicefit(x=wt sliceby=cyl) / noclm extend=-1
    sv.flag(4);
    sv.number(0, 3);
    sv.number(20, -1);
    sv.effect(1, "wt");
    sv.effect(2, "cyl");
    EXPECT_EQ(zlmefpl(&sv.b, &sv.s), 0);
    const qor::host::OutputTable* fit = doc().findTable("PhantomFit");
    ASSERT_TRUE(fit);
    const int x = fit->columnIndex("_XCONT1"), group = fit->columnIndex("_GROUP");
    ASSERT_GE(x, 0);
    ASSERT_GE(group, 0);
    std::map<std::string, std::pair<double, double>> span;
    for (const auto& row : fit->rows) {
      std::string g = row[(size_t)group].text;
      while (!g.empty() && g.back() == ' ') g.pop_back();
      while (!g.empty() && g.front() == ' ') g.erase(g.begin());
      const double v = row[(size_t)x].number;
      auto it = span.emplace(g, std::make_pair(v, v)).first;
      it->second.first = std::min(it->second.first, v);
      it->second.second = std::max(it->second.second, v);
    }
    const std::map<std::string, std::pair<double, double>> want = {
        {"4", {1.513, 3.19}}, {"6", {2.62, 3.46}}, {"8", {3.17, 5.424}}};
    ASSERT_EQ(span.size(), want.size());
    for (const auto& [g, range] : want) {
      ASSERT_TRUE(span.count(g)) << g;
      EXPECT_NEAR(span[g].first, range.first, 1e-12) << g;
      EXPECT_NEAR(span[g].second, range.second, 1e-12) << g;
    }
  });
}

// A three-category generalized-logit response (r = 1, 2, 3; 3 the
// reference) with the linear predictors -x and 1 - x/2 of categories 1 and 2:
// on x > 0 the probabilities of 1 and 2 fall and that of 3 rises. The
// categories are the groups of the plot, and their observations are placed
// by the arrangement asked for.
struct Categories {
  std::string dir = oskstore::freshDir("effectplot_categories");
  std::string data = dir + "/cat.csv";
  Categories() {
    std::ofstream(data) << "y,x,g,r\n0,1,A,1\n0,2,B,1\n0,4,A,1\n0,1.5,B,1\n0,3,B,2\n0,6,A,2\n0,7,B,2\n0,2.5,B,2\n"
                           "0,5,A,3\n0,8,B,3\n0,10,A,3\n0,9,A,3\n";
  }
  static double probability(int category, double x) {
    const double a = std::exp(-x), b = std::exp(1 - 0.5 * x);
    return (category == 1 ? a : category == 2 ? b : 1.0) / (1 + a + b);
  }
  // The service on the fit with r its response; coefficient j of category c
  // at 2 j + c.
  static void asResponse(zregtest::Fitted& f, Service& sv) {
    LevelizeModel* m = f.h->model;
    int32_t r = -1;
    for (int32_t j = 0; j < m->classCount; j++)
      if (m->classVars[j].hostVar && std::string(m->classVars[j].hostVar->name, m->classVars[j].hostVar->nameLength) == "r")
        r = j;
    ASSERT_GE(r, 0);
    f.h->responses[0].hostVar = m->classVars[r].hostVar;
    sv.ms.responseIndex = r;
    sv.ms.responseLevels = 3;
    sv.ms.responseLayout = OSK_RESPONSE_GENERALIZED_LOGIT;
    sv.b.distribution = 4;
    sv.b.link = 2;
    sv.beta.assign(2 * (size_t)m->columnCount, 0.0);
    sv.beta[2 * (size_t)(m->columnCount - 1)] = -1.0;      // x in category 1
    sv.beta[1] = 1.0;                                        // intercept of category 2
    sv.beta[2 * (size_t)(m->columnCount - 1) + 1] = -0.5;  // x in category 2
    sv.ms.estimates = sv.beta.data();
    sv.ms.parameterCount = (int64_t)sv.beta.size();
  }
  // The placed y of each observation with its category, the group it is
  // drawn in (legend rows left out).
  static std::vector<std::tuple<int, double, double>> placed(const qor::host::OutputTable& obs) {
    std::vector<std::tuple<int, double, double>> out;
    const int y = obs.columnIndex("_Y_OBS"), group = obs.columnIndex("_GROUP"), n = obs.columnIndex("_OBSNUM");
    const int x = obs.columnIndex("_X_OBS1");
    if (y < 0 || group < 0 || n < 0) return out;
    for (const auto& row : obs.rows)
      if (!std::isnan(row[(size_t)n].number))
        out.emplace_back(std::stoi(row[(size_t)group].text), x >= 0 ? row[(size_t)x].number : NAN,
                         row[(size_t)y].number);
    return out;
  }
};

// Categories spread over the probability axis (the view [0, 1] of the mean
// scale; the categories become the groups of the interaction plot): mode 1
// evenly, mode 2 up from the bottom and mode 3 down from the top by an offset
// (3% by default), an offset too large for the three categories capped at
// one half.
TEST_F(EffectPlotObservations, CategoriesSpreadOverTheProbabilityAxis) {
  Categories c;
  const struct {
    int mode;
    double offset;  // 0: not given
    double at[3];
  } cases[] = {
      {1, 0, {0, 0.5, 1}},
      {2, 0, {0, 0.03, 0.06}},
      {3, 0, {0.94, 0.97, 1}},
      {2, 0.9, {0, 0.5, 1}},
  };
  for (const auto& cs : cases) {
    doc().clear();
    zregtest::WithFit({c.data, "g r", "y = r g x", "", "", false}, [&](zregtest::Fitted& f) {
      Service sv(f, {});
      Categories::asResponse(f, sv);
      // effectplot interaction(x=g) / obs noclm ilink
      for (int k : {19, 4}) sv.flag(k);
      sv.number(0, 6);
      sv.effect(1, "g");
      sv.number(16, 3);
      sv.number(26, 1);
      sv.number(30, cs.mode);
      if (cs.offset > 0) sv.number(31, cs.offset);
      EXPECT_EQ(zlmefpl(&sv.b, &sv.s), 0);
      const qor::host::OutputTable* obs = doc().findTable("PhantomObs");
      ASSERT_NE(obs, nullptr);
      const auto rows = Categories::placed(*obs);
      ASSERT_EQ(rows.size(), 12u);
      for (const auto& [category, x, y] : rows)
        EXPECT_NEAR(y, cs.at[category - 1], 1e-12) << "mode " << cs.mode << " category " << category << " " << x;
    });
  }
}

// The categories as panels (SLICEBY= names the groups) of a generalized
// logit on the link scale: one panel per category but the reference, each
// with every observation, those of its own category at the top of the range
// (the largest linear predictor, 1 - 1/2), those of the reference at the
// bottom (-10, category 1 at x = 10) and the others midway.
TEST_F(EffectPlotObservations, CategoryPanelsPlaceEachCategoryAtTopBottomOrMiddle) {
  Categories c;
  zregtest::WithFit({c.data, "g r", "y = r g x", "", "", false}, [&](zregtest::Fitted& f) {
    Service sv(f, {});
    Categories::asResponse(f, sv);
    // effectplot slicefit(x=x sliceby=g) / obs noclm noilink
    for (int k : {19, 4}) sv.flag(k);
    sv.number(0, 3);
    sv.effect(1, "x");
    sv.effect(2, "g");
    sv.number(26, 2);
    EXPECT_EQ(zlmefpl(&sv.b, &sv.s), 0);
    const double top = 0.5, bottom = -10;
    for (int panel = 1; panel <= 3; panel++) {
      const qor::host::OutputTable* obs = doc().findTable("PhantomObs", panel - 1);
      if (panel == 3) {
        EXPECT_EQ(obs, nullptr);
        break;
      }
      ASSERT_NE(obs, nullptr) << panel;
      const int y = obs->columnIndex("_Y_OBS"), n = obs->columnIndex("_OBSNUM");
      ASSERT_TRUE(y >= 0 && n >= 0);
      std::vector<double> at;
      for (const auto& row : obs->rows)
        if (!std::isnan(row[(size_t)n].number)) at.push_back(row[(size_t)y].number);
      ASSERT_EQ(at.size(), 12u) << panel;
      // The observations in data order: four of category 1, four of 2, four of 3.
      for (size_t i = 0; i < 12; i++) {
        const int category = 1 + (int)i / 4;
        const double want = category == 3 ? bottom : category == panel ? top : (top + bottom) / 2;
        EXPECT_NEAR(at[i], want, 1e-12) << "panel " << panel << " observation " << i + 1;
      }
    }
  });
}

// Modes 4 to 7 place a category's observations at its own curve: the
// smallest, the largest and the middle of the category's predictions, and
// the prediction at the first plotted point (with EXTEND=-1 each category's
// curve runs over its own observed x, so that point is its smallest x). The
// curves are monotone, so the extremes are at the ends of each category's
// observed x range: 1 to 4, 2.5 to 7 and 5 to 10. On the link scale the
// reference category has no curve: mode 0 puts the others at their own
// prediction and the reference at the top of the range (the largest linear
// predictor drawn, 1 - 2.5/2), and mode 4 puts the reference there too.
TEST_F(EffectPlotObservations, CategoriesPlacedAtTheirOwnCurve) {
  Categories c;
  const std::map<int, std::pair<double, double>> span = {{1, {1, 4}}, {2, {2.5, 7}}, {3, {5, 10}}};
  auto ends = [&](int k) {
    const double a = Categories::probability(k, span.at(k).first), b = Categories::probability(k, span.at(k).second);
    return std::make_pair(std::fmin(a, b), std::fmax(a, b));
  };
  auto eta = [](int k, double x) { return k == 1 ? -x : 1 - 0.5 * x; };
  const double top = 1 - 0.5 * 2.5;
  const struct {
    int mode;
    bool meanScale;
    std::function<double(int, double)> want;
  } cases[] = {
      {4, true, [&](int k, double) { return ends(k).first; }},
      {5, true, [&](int k, double) { return ends(k).second; }},
      {6, true, [&](int k, double) { return (ends(k).first + ends(k).second) / 2; }},
      {7, true, [&](int k, double) { return Categories::probability(k, span.at(k).first); }},
      {0, false, [&](int k, double x) { return k == 3 ? top : eta(k, x); }},
      {4, false, [&](int k, double) { return k == 3 ? top : eta(k, span.at(k).second); }},
  };
  for (const auto& cs : cases) {
    doc().clear();
    zregtest::WithFit({c.data, "g r", "y = r g x", "", "", false}, [&](zregtest::Fitted& f) {
      Service sv(f, {});
      Categories::asResponse(f, sv);
      // effectplot slicefit(x=x) / obs noclm extend=-1, ILINK or NOILINK
      for (int k : {19, 4}) sv.flag(k);
      sv.number(0, 3);
      sv.number(20, -1);
      sv.effect(1, "x");
      sv.number(26, cs.meanScale ? 1 : 2);
      sv.number(30, cs.mode);
      EXPECT_EQ(zlmefpl(&sv.b, &sv.s), 0);
      const qor::host::OutputTable* obs = doc().findTable("PhantomObs");
      ASSERT_NE(obs, nullptr);
      const auto rows = Categories::placed(*obs);
      ASSERT_EQ(rows.size(), 12u) << cs.mode;
      for (const auto& [category, x, y] : rows)
        EXPECT_NEAR(y, cs.want(category, x), 1e-12) << "mode " << cs.mode << " category " << category << " x " << x;
    });
  }
}

}  // namespace

// Per-observation statistics against R (hatvalues, rstandard, rstudent,
// cooks.distance, dffits, covratio, predict intervals), the closure of the
// requests, and the guards that leave a statistic missing.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <cmath>
#include <cstring>
#include <fstream>

#include "qor/regression_graphics/zreg.h"
#include "qor/status.h"
#include "qor_test.h"

namespace regression_graphics_obs_stat_test {

namespace {

using nlohmann::json;

const json& Reference() {
  static const json j = [] {
    std::ifstream in(qortest::sharedPath("reference/ktl/regression_graphics.json"));
    return json::parse(in);
  }();
  return j;
}

double Num(const json& v) { return v.is_null() ? qorMissing() : v.get<double>(); }

void ExpectClose(double got, const json& want, const std::string& what) {
  if (want.is_null()) {
    EXPECT_TRUE(std::isnan(got)) << what << " should be missing, is " << got;
    return;
  }
  const double w = want.get<double>();
  EXPECT_NEAR(got, w, 1e-9 * std::max(1.0, std::fabs(w))) << what;
}

const char* const kResults[ZOB_RESULT_COUNT] = {
    "residual", "leverage", "oneMinusLeverage", "stdp",  "lclm",    "uclm",     "stdi",     "lcl",         "ucl",
    "press",    "cooksD",   "stdr",             "student", "rstudent", "dffits", "covratio", "rstudentProb"};

void RequestAll(ObsStatRecord* r) {
  r->requested[0] = 0xff;
  r->requested[1] = 0xff;
  r->requested[2] = 0x80;
}

void Feed(ObsStatRecord* r, const json& o) {
  zobinit(2, r, Num(o["hatQuad"]), Num(o["weight"]), Num(o["frequency"]));
  zobinit(3, r, Num(o["observed"]), Num(o["predicted"]), Num(o["mse"]));
  zobstat(r);
}

TEST(ObsStat, EveryReferenceObservation) {
  int rows = 0;
  for (const auto& [name, c] : Reference().items()) {
    if (!c.contains("obs")) continue;
    ObsStatRecord r{};
    RequestAll(&r);
    zobinit(0, &r);
    const json& f = c["fitvalues"];
    zobinit(1, &r, Num(f["tQuantile"]), Num(f["errorDf"]), Num(f["parmCount"]));
    for (const json& o : c["obs"]) {
      Feed(&r, o);
      const double* res = &r.residual;
      for (int k = 0; k < ZOB_RESULT_COUNT; k++)
        ExpectClose(res[k], o[kResults[k]], name + " obs " + std::to_string(o["observation"].get<int>()) + " " +
                                                kResults[k]);
      rows++;
    }
    if (c.contains("outside")) {
      const json& o = c["outside"];
      Feed(&r, o);
      for (const char* k : {"leverage", "stdp", "stdi", "stdr", "student", "press", "cooksD", "rstudent", "dffits",
                            "covratio"}) {
        const double* res = &r.residual;
        int idx = 0;
        while (std::strcmp(kResults[idx], k)) idx++;
        ExpectClose(res[idx], o[k], name + " outside " + k);
      }
      EXPECT_TRUE(std::isnan(r.rstudentProb));
    }
  }
  EXPECT_EQ(rows, 60 + 32 + 54);
}

// Requests as code lists; the closure as the bytes it leaves.
TEST(ObsStat, ClosureOfTheRequests) {
  struct Case {
    std::vector<int> codes;
    uint8_t b0, b1, b2;
  } cases[] = {
      {{}, 0xc0, 0x00, 0},
      {{ZOB_STDP}, 0xf2, 0x10, 0},                 // 0 1 2 3 6 11
      {{ZOB_UCL}, 0xcc, 0x90, 0},                  // 0 1 4 5 8 11
      {{ZOB_COOKD}, 0xc1, 0x78, 0},                // 0 1 7 9 10 11 12
      {{ZOB_RSTUDENT}, 0xc0, 0x16, 0},             // 0 1 11 13 14: no p-value
      {{ZOB_RSTUDENT_PROB}, 0xc0, 0x16, 0x80},     // the p-value brings 13 and 14
      {{ZOB_COVRATIO}, 0xc0, 0x11, 0},             // 0 1 11 15
  };
  for (const Case& c : cases) {
    ObsStatRecord r{};
    for (int k : c.codes) r.requested[k / 8] |= (uint8_t)(0x80 >> (k % 8));
    zobinit(0, &r);
    EXPECT_EQ(r.requested[0], c.b0) << c.codes.size();
    EXPECT_EQ(r.requested[1], c.b1);
    EXPECT_EQ(r.requested[2], c.b2);
  }
}

// One observation with h = 0.2, r = 2, s2 = 4, df 10, p 3, t 2; the guards
// remove what cannot be formed.
TEST(ObsStat, GuardsLeaveStatisticsMissing) {
  const double M = qorMissing();
  struct Case {
    const char* what;
    int only;  // -1: all codes, else the single code requested before the closure
    double x, w, freq, obs, pred, mse, df;
    // Expected presence of: leverage stdp lclm stdi press stdr student cooksD rstudent covratio prob
    const char* present;
  } cases[] = {
      {"complete", -1, 0.2, 1, 1, 12, 10, 4, 10, "11111111111"},
      {"missing predicted", -1, 0.2, 1, 1, 12, M, 4, 10, "00000000000"},
      {"missing observed", -1, 0.2, 1, 1, M, 10, 4, 10, "11110000000"},
      {"weight 0", -1, 0.2, 0, 1, 12, 10, 4, 10, "11100000000"},
      {"negative weight", -1, 0.2, -1, 1, 12, 10, 4, 10, "01100000000"},
      {"mse 0", -1, 0.2, 1, 1, 12, 10, 0, 10, "11111000000"},
      {"outside the fit", -1, 0.2, 1, M, 12, 10, 4, 10, "11110110000"},
      {"frequency 0 is outside", -1, 0.2, 1, 0, 12, 10, 4, 10, "11110110000"},
      {"leverage 1 - 1e-13", -1, 1 - 1e-13, 1, 1, 12, 10, 4, 10, "11110000000"},
      {"df 1", -1, 0.2, 1, 1, 12, 10, 4, 1, "11111111000"},
      {"covratio only", ZOB_COVRATIO, 0.2, 1, 1, 12, 10, 4, 10, "10000000010"},
      {"rstudent without p-value", ZOB_RSTUDENT, 0.2, 1, 1, 12, 10, 4, 10, "10000000100"},
  };
  for (const Case& c : cases) {
    ObsStatRecord r{};
    if (c.only < 0) RequestAll(&r);
    else r.requested[c.only / 8] |= (uint8_t)(0x80 >> (c.only % 8));
    zobinit(0, &r);
    zobinit(1, &r, 2.0, c.df, 3.0);
    zobinit(2, &r, c.x, c.w, c.freq);
    zobinit(3, &r, c.obs, c.pred, c.mse);
    zobstat(&r);
    const double got[] = {r.leverage, r.stdp, r.lclm, r.stdi, r.press, r.stdr,
                          r.student, r.cooksD, r.rstudent, r.covratio, r.rstudentProb};
    for (int k = 0; k < 11; k++)
      EXPECT_EQ(!std::isnan(got[k]), c.present[k] == '1') << c.what << " statistic " << k << " = " << got[k];
  }
  // Values of the complete case, by the textbook formulas.
  ObsStatRecord r{};
  RequestAll(&r);
  zobinit(0, &r);
  zobinit(1, &r, 2.0, 10.0, 3.0);
  zobinit(2, &r, 0.2, 1.0, 1.0);
  zobinit(3, &r, 12.0, 10.0, 4.0);
  zobstat(&r);
  const double s2i = (4.0 * 10 - 4.0 / 0.8) / 9;
  EXPECT_DOUBLE_EQ(r.stdp, std::sqrt(0.8));
  EXPECT_DOUBLE_EQ(r.stdi, std::sqrt(1.2 * 4));
  EXPECT_DOUBLE_EQ(r.press, 2.5);
  EXPECT_DOUBLE_EQ(r.cooksD, 2.5 * 2.5 * 0.2 / 12);
  EXPECT_DOUBLE_EQ(r.rstudent, 2 * std::sqrt(1 / (s2i * 0.8)));
  EXPECT_DOUBLE_EQ(r.covratio, std::pow(s2i / 4, 3) / 0.8);
  // Weight 0: leverage 0 and 1 - h = 1; the mean limits are still there.
  zobinit(2, &r, 0.2, 0.0, 1.0);
  zobstat(&r);
  EXPECT_EQ(r.leverage, 0.0);
  EXPECT_EQ(r.oneMinusLeverage, 1.0);
  // mse 0: limits equal the prediction.
  zobinit(2, &r, 0.2, 1.0, 1.0);
  zobinit(3, &r, 12.0, 10.0, 0.0);
  zobstat(&r);
  EXPECT_EQ(r.lclm, 10.0);
  EXPECT_EQ(r.ucl, 10.0);
  // Outside the fit with weight 4: stdr = sqrt(s2 (1/w + x)), equal to stdi.
  zobinit(2, &r, 0.05, 4.0, M);
  zobinit(3, &r, 12.0, 10.0, 4.0);
  zobstat(&r);
  EXPECT_DOUBLE_EQ(r.stdr, std::sqrt(4 * (0.25 + 0.05)));
  EXPECT_DOUBLE_EQ(r.stdr, r.stdi);
  EXPECT_DOUBLE_EQ(r.student, 2 / r.stdr);
}

// df 2.7 gives the p-value with 1 degree of freedom; a deleted variance just
// below the floor gives no deleted statistics, at the floor it does.
TEST(ObsStat, DeletedStatisticsAtTheirEdges) {
  ObsStatRecord r{};
  RequestAll(&r);
  zobinit(0, &r);
  zobinit(1, &r, 2.0, 2.7, 2.0);
  zobinit(2, &r, 0.5, 1.0, 1.0);
  zobinit(3, &r, 11.0, 10.0, 1.0);
  zobstat(&r);
  // s2(i) = (2.7 - 1/0.5)/1.7; rstudent = 1 sqrt(1/(s2i 0.5)); t with 1 df: p = 1 - 2 atan(|t|)/pi
  const double s2i = (2.7 - 2.0) / 1.7;
  const double t = std::sqrt(1.0 / (s2i * 0.5));
  EXPECT_NEAR(r.rstudent, t, 1e-14);
  EXPECT_NEAR(r.rstudentProb, 1.0 - 2.0 * std::atan(t) / M_PI, 1e-12);

  // s2 df - r^2/q = floor (df - 1): choose s2 so that s2i sits on either side.
  const double floor = 0x1.9000000000003p-47;
  for (int side = 0; side < 2; side++) {
    const double s2i2 = side ? floor : std::nextafter(floor, 0.0);
    // r = 0 makes s2i = s2 df / (df - 1); df = 2 gives s2 = s2i / 2.
    ObsStatRecord q{};
    RequestAll(&q);
    zobinit(0, &q);
    zobinit(1, &q, 2.0, 2.0, 1.0);
    zobinit(2, &q, 0.5, 1.0, 1.0);
    zobinit(3, &q, 10.0, 10.0, s2i2 / 2);
    zobstat(&q);
    EXPECT_EQ(std::isnan(q.rstudent), side == 0) << side;
    EXPECT_EQ(std::isnan(q.covratio), side == 0) << side;
  }
}

}  // namespace

}  // namespace regression_graphics_obs_stat_test

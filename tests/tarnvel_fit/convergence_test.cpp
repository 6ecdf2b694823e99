// How a fit ended: the status and reason of bridge runs and of the method
// drivers' own loops, the change measure, the bounds check and the
// information criteria.
#include <gtest/gtest.h>

#include <cmath>
#include <string>

#include "iterations/tvl_convergence.h"
#include "state/tvl_parm_block.h"
#include "tables_fixture.h"

namespace tarnvel_fit_convergence_test {

namespace {

using namespace tvlout;

struct Ended {
  size_t tables;
  std::string reason;
  double status;
  int32_t result;
};

// One bridge run's end in a step of its own.
Ended bridgeEnd(StateFixture& f, const TvlRunReport& r, int32_t rc) {
  f.s->convergenceReason = nullptr;
  Ended e{};
  qor::host::resetOutput();
  qortest::session().setListingStream(nullptr);
  f.s->tableBuilders[0] = nullptr;
  qortest::runInStep([&] { e.result = tvlcfc(f.s, &r, rc); });
  const auto& doc = qor::host::currentDocument();
  e.tables = doc.tables.size();
  if (const auto* t = table("ConvergenceStatus")) {
    e.reason = text(*t, 0, "Reason");
    e.status = number(*t, 0, "Status");
  }
  return e;
}

std::string filled(int32_t number, const std::string& arg = "") {
  std::string t = catalogText(number);
  const size_t at = t.find('%');
  if (at != std::string::npos) t.replace(at, t.find_first_of("sdg", at) - at + 1, arg);
  return t;
}

TEST(TarnvelConvergence, BridgeCodesGiveTheirStatusAndReason) {
  StateFixture f;
  TvlRunReport r{};
  r.fromRun = 1;
  r.technique = 10;
  r.iteration = -1;
  // A stopped run: one table, status 3, and the fit is usable.
  Ended e = bridgeEnd(f, r, 123456);
  EXPECT_EQ(e.tables, 1u);
  EXPECT_EQ(e.status, 3);
  EXPECT_EQ(e.reason, catalogText(697));
  EXPECT_EQ(e.result, 0);
  // A non-finite objective.
  e = bridgeEnd(f, r, -32);
  EXPECT_EQ(e.status, 2);
  EXPECT_EQ(e.reason, catalogText(358));
  EXPECT_EQ(e.result, 7);
  // -3 without a bridge text: the reason of 364 inside 361 (no iteration yet).
  e = bridgeEnd(f, r, -3);
  EXPECT_EQ(e.status, 2);
  EXPECT_EQ(e.reason, filled(361, catalogText(364)));
  // And inside 360 once an iteration ran.
  r.iteration = 4;
  e = bridgeEnd(f, r, -8);
  EXPECT_EQ(e.reason, "The optimization failed in iteration 4: " + catalogText(369) + ".");
  // A bridge text is copied; on a positive code it means not converged.
  static const char kText[] = "the bridge's own words";
  r.message = kText;
  r.messageLength = (int64_t)sizeof kText - 1;
  e = bridgeEnd(f, r, 2);
  EXPECT_EQ(e.status, 1);
  EXPECT_EQ(e.reason, kText);
  EXPECT_EQ(e.result, 7);
  e = bridgeEnd(f, r, -5);
  EXPECT_EQ(e.status, 2);
  EXPECT_EQ(e.reason, kText);
  // Technique 1 converges without a table.
  r.message = nullptr;
  r.messageLength = 0;
  r.technique = 1;
  e = bridgeEnd(f, r, 0);
  EXPECT_EQ(e.tables, 0u);
  EXPECT_EQ(e.result, 0);
  // A driver that set the status itself: its table, and the driver's code.
  r.fromRun = 0;
  f.s->convergenceStatus = 1;
  e = bridgeEnd(f, r, -8);
  EXPECT_EQ(e.tables, 1u);
  EXPECT_EQ(e.result, 7);
}

TEST(TarnvelConvergence, MessageClassPrefixesAreRemovedOnlyWhenTextFollows) {
  const char* prefixes[] = {"ERROR", "WARNING", "NOTE"};
  struct Case {
    std::string text, want;
  } cases[] = {
      {"WARNING: the step is too small", "the step is too small"},
      {"NOTE: x", "x"},
      {"NOTE:", "NOTE:"},  // shorter than the prefix and two characters
      {"Nothing to remove", "Nothing to remove"},
  };
  for (const Case& c : cases) {
    std::string t = c.text;
    const int64_t n = tvlStripPrefix(&t[0], (int64_t)t.size(), prefixes, 3);
    EXPECT_EQ(t.substr(0, (size_t)n), c.want) << c.text;
  }
}

TEST(TarnvelConvergence, DriverLoopsReportTheirOwnEnd) {
  StateFixture f;
  TvlParmBlock pb{};
  f.s->parmBlock = &pb;
  TvlRunReport r{};
  struct Case {
    int32_t technique, converged, rc, code;
    int16_t linear;
    double objective;
    int32_t wantStatus, wantRc, wantMessage;
  } cases[] = {
      {10, 0, 2, 0, 0, 10, 1, -8, 104},         // the outer limit
      {10, 0, 123456, 0, 0, 10, 3, -8, 697},    // stopped inside the last run
      {10, 0, 1234567, 0, 0, 10, 3, 1234567, 697},
      {1, 0, 2, 0, 1, 10, 0, 2, 694},           // no iterations, linear model
      {1, 0, 2, 0, 0, 10, 0, 0, 695},
      {10, 1, 5, 0, 1, 10, 0, 0, 105},
      {10, 1, 5, 0, 0, 10, 0, 0, 102},
      {10, 1, 5, 0, 0, kTvlFailedObjective, 2, -32, 175},
      {10, 1, 5, 20, 0, 10, 2, -32, 175},
  };
  for (const Case& c : cases) {
    r.technique = c.technique;
    f.s->linearModel = c.linear;
    f.s->method = TVL_METHOD_PL;
    pb.objective = c.objective;
    pb.change = 0;
    f.s->pconv = 1e-8;
    int32_t rc = c.rc;
    f.s->convergenceReason = nullptr;
    qortest::runInStep([&] { tvlcnt(f.s, 3, c.converged, &rc, c.code, &r); });
    EXPECT_EQ(f.s->convergenceStatus, c.wantStatus) << c.wantMessage;
    EXPECT_EQ(rc, c.wantRc) << c.wantMessage;
    if (!c.converged) {
      EXPECT_EQ(pb.iterTotal, 2);
    }
  }
}

TEST(TarnvelConvergence, ChangeMeasureAndBoundsCheck) {
  const double before[] = {1.0, 100.0, 1e-9}, after[] = {1.1, 101.0, 3e-9};
  int16_t absolute = 0;
  // Relative change over the elements above the threshold: max(0.1/1.05, 1/100.5).
  EXPECT_NEAR(tvlcpp(1e-6, before, after, 3, &absolute), 0.1 / 1.05, 1e-15);
  EXPECT_EQ(absolute, 0);
  // Everything below the threshold: the absolute change, and the flag stays set.
  const double small0[] = {1e-9, 2e-9}, small1[] = {3e-9, 2.5e-9};
  EXPECT_DOUBLE_EQ(tvlcpp(1e-6, small0, small1, 2, &absolute), 2e-9);
  EXPECT_EQ(absolute, 1);
  EXPECT_DOUBLE_EQ(tvlcpp(1e-6, before, after, 3, &absolute), 1.0);
  EXPECT_EQ(tvlcpp(1e-6, before, after, 0, &absolute), 0.0);
  // A point on its bound is inside.
  const double lower[] = {0, 0}, upper[] = {1, 1}, on[] = {0, 1}, out[] = {0, 1.0000001};
  EXPECT_EQ(tvlbdv(on, lower, upper, 2), 0);
  EXPECT_EQ(tvlbdv(out, lower, upper, 2), 17);
}

TEST(TarnvelConvergence, InformationCriteria) {
  double c[8];
  // k = 5, n = 56 for AICC and 15 for the others.
  tvlCriteria(100.0, 5, 56, 15, c);
  EXPECT_DOUBLE_EQ(c[1], 110.0);
  EXPECT_DOUBLE_EQ(c[2], 100.0 + 2.0 * 5 * 56 / 50);
  EXPECT_DOUBLE_EQ(c[3], 100.0 + 5 * std::log(15.0));
  EXPECT_DOUBLE_EQ(c[4], 100.0 + 5 * (std::log(15.0) + 1));
  EXPECT_DOUBLE_EQ(c[5], 100.0 + 10 * std::log(std::log(15.0)));
  // n < k + 2: the AICC fallback; n = 1: HQIC is the objective.
  tvlCriteria(100.0, 3, 4, 1, c);
  EXPECT_DOUBLE_EQ(c[2], 100.0 + 2.0 * 3 * 5);
  EXPECT_DOUBLE_EQ(c[5], 100.0);
  // A parameter on its bound (within the tolerance) is not counted.
  const double v[] = {0.0, 1e-9, 0.5, 1.0 - 1e-9}, lo[] = {0, 0, 0, -1}, hi[] = {1, 1, 1, 1};
  EXPECT_EQ(tvlInsideBounds(v, lo, hi, 4, 1e-8), 1);
}

}  // namespace

}  // namespace tarnvel_fit_convergence_test

// Set-up of a posterior-summary request, the driver, the percentile rules and
// the HPD intervals.
#include <malloc.h>

#include <cstring>

#include "core/session.h"
#include "posterior_refs.h"
#include "qor/posterior/mcmc_summary.h"
#include "request_args.h"

namespace {

using nlohmann::json;
using posterior_test::RequestArgs;

// Sets up and returns the code; the request is freed unless kept.
int32_t SetUpOnly(const RequestArgs& a, McmcSummary** keep = nullptr) {
  // A null pointer asks the set-up to allocate the record. With keep, ownership passes to the
  // caller, who must call zmcmfre; a refused set-up may hand back null, which zmcmfre accepts.
  McmcSummary* r = nullptr;
  const int32_t rc = a.setUp(&r);
  if (keep)
    *keep = r;
  else
    zmcmfre(r);
  return rc;
}

// Lines written as plain text carry a negative catalog number, which sets them apart from numbered
// messages. The result points at the log entry itself, so use it before the log is cleared.
const qor::host::LogEntry* LiteralLine(const std::string& text) {
  for (const auto& e : qortest::logEntries())
    if (e.catalog < 0 && e.text.find(text) != std::string::npos) return &e;
  return nullptr;
}

int CountMessages(int32_t number) {
  int n = 0;
  for (const auto& e : qortest::logEntries()) n += e.catalog == 943 && e.number == number;
  return n;
}

// Pins the size of the record and the place of its gelman member, so that a field added, removed
// or resized shows up here.
TEST(PosteriorRequest, RecordLayout) {
  EXPECT_EQ(sizeof(McmcSummary), 160u);
  EXPECT_EQ(offsetof(McmcSummary, gelman), 144u);
}

TEST(PosteriorRequest, ListArgumentsThatDisagreeGive1012) {
  int32_t lag = 3;
  double p = 0.5;
  struct Case {
    const char* text;
    RequestArgs a;
  };
  // Each entry is assigned whole first and then altered, so everything it does not name stays at
  // the RequestArgs defaults. The acor and ess cases switch their block on; the percentile and HPD
  // blocks are on by default.
  std::vector<Case> cases(7);
  cases[0] = {"Non-NULL AC_LAGS pointer and AC_LEN == 0", {}};
  cases[0].a.acor = 1, cases[0].a.acLags = &lag;
  cases[1] = {"NULL AC_LAGS pointer and AC_LEN > 0", {}};
  cases[1].a.acor = 1, cases[1].a.acLen = 2;
  cases[2] = {"NULL PERC pointer and QLEN > 0", {}};
  cases[2].a.qlen = 1;
  cases[3] = {"Non-NULL PERC pointer and QLEN == 0", {}};
  cases[3].a.perc = &p;
  cases[4] = {"NULL EQTALPHA pointer and EQT_LEN > 0", {}};
  cases[4].a.eqtLen = 1;
  cases[5] = {"Non-NULL HPDALPHA pointer and HPD_LEN == 0", {}};
  cases[5].a.hpdAlpha = &p;
  cases[6] = {"cannot have negative MINESS", {}};
  cases[6].a.ess = 1, cases[6].a.minEss = -1;
  for (auto& c : cases) {
    // Without draws the set-up would have another reason to refuse, with 3000 instead of 1012.
    c.a.ndraws = 10;
    qortest::clearLog();
    // Starting from -1 makes a step body that never ran fail the comparison below.
    int32_t rc = -1;
    qortest::runInStep([&] { rc = SetUpOnly(c.a); });
    EXPECT_EQ(rc, 1012) << c.text;
    const auto* line = LiteralLine(c.text);
    ASSERT_NE(line, nullptr) << c.text;
    EXPECT_EQ(line->kind, qor::host::LogEntry::Error) << c.text;
  }
  // Each check applies only when its block is asked for.
  RequestArgs quiet;
  quiet.ndraws = 10;
  // A length without a list and a negative minimum, both refused above, pass here because acor and
  // ess are off; mcse being on does not bring the check back.
  quiet.acLen = 2;
  quiet.minEss = -1;
  quiet.mcse = 1;
  int32_t rc = -1;
  qortest::runInStep([&] { rc = SetUpOnly(quiet); });
  EXPECT_EQ(rc, 0);
}

TEST(PosteriorRequest, OptionsOutOfRangeGive3000WithTheirMessage) {
  struct Case {
    int32_t number;
    // A pointer to member lets one loop set a different option in each case. Several values sit
    // exactly on 0 or 1, which shows that these ends are refused too.
    double RequestArgs::*field;
    double value;
  };
  const std::vector<Case> cases = {
      {5950, &RequestArgs::gewFrac1, 1.5}, {5951, &RequestArgs::gewFrac2, 0},   {5994, &RequestArgs::gewAlpha, 1},
      {5953, &RequestArgs::hwSAlpha, -1},  {5954, &RequestArgs::hwHAlpha, 2},   {5955, &RequestArgs::hwEps, 0},
      {5990, &RequestArgs::rlQ, 1},        {5991, &RequestArgs::rlR, -0.1},     {5992, &RequestArgs::rlS, 1},
      {5993, &RequestArgs::rlEps, 0}};
  for (const auto& c : cases) {
    RequestArgs a;
    a.ndraws = 100;
    // All diagnostics are switched on, so each option is in use and gets checked. The other
    // options stay NaN, which selects their defaults, and the altered one is the only cause for
    // refusal.
    a.all();
    a.*(c.field) = c.value;
    qortest::clearLog();
    int32_t rc = -1;
    qortest::runInStep([&] { rc = SetUpOnly(a); });
    EXPECT_EQ(rc, 3000) << c.number;
    const auto* m = qortest::findMessage(943, c.number);
    ASSERT_NE(m, nullptr) << c.number;
    // Messages 5950 and 5951 carry a fixed text argument, compared in full; for the others only
    // the number of arguments is checked.
    if (c.number == 5950 || c.number == 5951)
      EXPECT_EQ(m->args, std::vector<std::string>{c.number == 5950 ? "0.1" : "0.5"});
    else
      EXPECT_EQ(m->args.size(), 1u) << c.number;
  }
  // The sum of the fractions is checked against 1 with a margin at set-up.
  RequestArgs a;
  a.ndraws = 100;
  a.geweke = 1;
  // Both fractions are valid alone, and only their sum of 1.1 is refused. The message names the
  // two given values first, then 0.1 and 0.5.
  a.gewFrac1 = 0.6, a.gewFrac2 = 0.5;
  qortest::clearLog();
  int32_t rc = -1;
  qortest::runInStep([&] { rc = SetUpOnly(a); });
  EXPECT_EQ(rc, 3000);
  ASSERT_NE(qortest::findMessage(943, 5952), nullptr);
  EXPECT_EQ(qortest::findMessage(943, 5952)->args, (std::vector<std::string>{"0.6", "0.5", "0.1", "0.5"}));
}

// Levels outside (0, 1), negative lags, a negative ESS lag and no draws are
// refused before anything is allocated.
TEST(PosteriorRequest, RangeChecksBeforeAllocation) {
  // The bad lag stands second, so a check that stopped at the first entry would miss it. The two
  // levels lie on either side of the open interval, one beyond 1 and one exactly at 0.
  int32_t badLag[2] = {2, -1};
  double badLevel[1] = {1.5}, zeroLevel[1] = {0};
  std::vector<std::pair<const char*, RequestArgs>> cases(5);
  cases[0].first = "HPDALPHA levels";
  cases[0].second.hpdAlpha = badLevel, cases[0].second.hpdLen = 1;
  cases[1].first = "EQTALPHA levels";
  cases[1].second.eqtAlpha = zeroLevel, cases[1].second.eqtLen = 1;
  cases[2].first = "negative lag";
  cases[2].second.acor = 1, cases[2].second.acLags = badLag, cases[2].second.acLen = 2;
  cases[3].first = "ESS_MAXLAG";
  cases[3].second.ess = 1, cases[3].second.essMaxLag = -5;
  cases[4].first = "NDRAWS";
  for (auto& [text, a] : cases) {
    // The NDRAWS case keeps the default of 0 draws, which is the very fault it tests.
    if (std::strcmp(text, "NDRAWS") != 0) a.ndraws = 50;
    McmcSummary* r = nullptr;
    int32_t rc = -1;
    qortest::clearLog();
    qortest::runInStep([&] { rc = a.setUp(&r); });
    EXPECT_EQ(rc, 3000) << text;
    // The pointer is still null after a refusal, so the caller has nothing to free.
    EXPECT_EQ(r, nullptr) << text;
    EXPECT_NE(LiteralLine(text), nullptr) << text;
  }
}

TEST(PosteriorRequest, DefaultsAndListsFromTheSetUp) {
  qortest::runInStep([] {
    // Percentiles sorted and de-duplicated in the caller's list.
    double perc[4] = {0.5, 0.25, 0.5, 0.75};
    RequestArgs a;
    a.ndraws = 20;
    a.perc = perc, a.qlen = 4;
    a.acor = 1;
    McmcSummary* r = nullptr;
    ASSERT_EQ(a.setUp(&r), 0);
    // The set-up rewrites the caller's array: 0.5, 0.25, 0.5, 0.75 becomes 0.25, 0.5, 0.75 with a
    // count of 3. What the fourth slot holds is not checked, and code that goes on using the list
    // must take the new count.
    EXPECT_EQ(perc[0], 0.25);
    EXPECT_EQ(perc[1], 0.5);
    EXPECT_EQ(perc[2], 0.75);
    EXPECT_EQ(r->percentiles->percentileCount, 3);
    EXPECT_EQ(r->percentiles->levelCount, 1);
    EXPECT_EQ(r->percentiles->levels[0], 0.05);
    EXPECT_EQ(r->hpd->levels[0], 0.05);
    // With 20 draws the largest lag is n - 1 = 19, and three of the default lags remain, the last
    // of them 10.
    EXPECT_EQ(r->autocorr->maxLag, 19);
    EXPECT_EQ(r->autocorr->lagCount, 3);
    EXPECT_EQ(r->autocorr->lags[2], 10);
    EXPECT_EQ(r->setUp, 1);
    zmcmfre(r);
    // No list at all: the five default percentiles; n = 500 all five lags up to 500.
    RequestArgs d;
    d.ndraws = 500;
    d.acor = 1;
    d.ess = 1;
    d.pctlDef = 9;
    // r must go back to null after a free: a pointer that is not null is taken as the caller's own
    // record, and here it would lead to released memory.
    r = nullptr;
    ASSERT_EQ(d.setUp(&r), 0);
    EXPECT_EQ(r->percentiles->percentileCount, 5);
    EXPECT_EQ(r->percentiles->percentiles[0], 0.025);
    // An unknown percentile definition, 9, is replaced by 5 and does not fail the set-up.
    EXPECT_EQ(r->percentiles->definition, 5);
    // Two bounds apply to the same 500 draws: the autocorrelations may reach lag 500, while the
    // ESS block stops at 499.
    EXPECT_EQ(r->autocorr->maxLag, 500);
    EXPECT_EQ(r->autocorr->lagCount, 5);
    EXPECT_EQ(r->ess->maxLag, 499);  // the ESS bound: n > 500
    EXPECT_EQ(r->ess->minimum, 1000);
    zmcmfre(r);
    d.ndraws = 501;
    d.geweke = 7;
    r = nullptr;
    ASSERT_EQ(d.setUp(&r), 0);
    EXPECT_EQ(r->ess->maxLag, 500);
    // A switch is stored as 0 or 1, so the 7 passed in reads back as 1.
    EXPECT_EQ(r->geweke->on, 1);
    EXPECT_EQ(r->geweke->alpha, 0.05);
    EXPECT_EQ(r->geweke->firstFraction, 0.1);
    zmcmfre(r);
    // MINESS -1 without ESS but with MCSE: the ESS block keeps -1.
    RequestArgs m;
    m.ndraws = 30;
    // The same minimum of -1 with ess on is refused with 1012; here it is stored unchanged in a
    // block that is switched off.
    m.mcse = 1, m.minEss = -1;
    r = nullptr;
    ASSERT_EQ(m.setUp(&r), 0);
    EXPECT_EQ(r->ess->minimum, -1);
    EXPECT_EQ(r->ess->on, 0);
    zmcmfre(r);
    // Heidelberger-Welch start points below n/2.
    RequestArgs h;
    h.ndraws = 101;
    h.heidel = 1;
    r = nullptr;
    ASSERT_EQ(h.setUp(&r), 0);
    EXPECT_EQ(r->heidel->startCount, 5);
    EXPECT_NE(r->work2, nullptr);
    EXPECT_NE(r->work3, nullptr);
    zmcmfre(r);
  });
}

TEST(PosteriorRequest, CallerRecordKeepsItsBlocksAndFreeReleasesThePool) {
  qortest::runInStep([] {
    McmcSummary own;
    // The record is zeroed before it is offered, so that no stray bytes in it look like pointers
    // or settings.
    std::memset(&own, 0, sizeof own);
    McmcSummary* r = &own;
    RequestArgs a;
    a.ndraws = 40;
    a.all();
    ASSERT_EQ(a.setUp(&r), 0);
    // The set-up fills the record it was given and only attaches a pool. zmcmfre then releases
    // that pool; own itself lives on the stack.
    EXPECT_EQ(r, &own);
    ASSERT_NE(own.pool, nullptr);
    zmcmfre(r);
    zmcmfre(nullptr);
    // Set-up and release many times: the pools go back (a leak would keep
    // about 2 MB per request here).
    const size_t before = mallinfo2().uordblks;
    std::vector<double> x(20000, 1.5);
    for (int i = 0; i < 100; i++) {
      McmcSummary* q = nullptr;
      RequestArgs b;
      b.draws = x.data();
      b.ndraws = 20000;
      b.all();
      ASSERT_EQ(b.setUp(&q), 0);
      zmcmfre(q);
    }
    EXPECT_LT(mallinfo2().uordblks, before + (size_t)(8 << 20));
  });
}

TEST(PosteriorRequest, ReferencePercentileDefinitionsAndLevels) {
  const json ref = posterior_test::reference("summaries.json");
  qortest::runInStep([&] {
    for (auto it = ref["definitions"].begin(); it != ref["definitions"].end(); ++it) {
      std::vector<double> x = posterior_test::chain(it.key()), kept;
      // Missing draws are dropped first, so the number of draws passed in is the n of the
      // percentile rules.
      for (double v : x)
        if (!std::isnan(v)) kept.push_back(v);
      std::vector<double> probs = it.value()["probabilities"].get<std::vector<double>>();
      for (int def = 1; def <= 5; def++) {
        RequestArgs a;
        a.draws = kept.data();
        a.ndraws = (int64_t)kept.size();
        // The set-up sorts this list and removes repeats in place, so the reference must hold its
        // probabilities in ascending order without repeats; otherwise want[i] and results[i] would
        // belong to different percentiles.
        a.perc = probs.data(), a.qlen = (int32_t)probs.size();
        a.pctlDef = def;
        McmcSummary* r = nullptr;
        ASSERT_EQ(a.setUp(&r), 0);
        ASSERT_EQ(zmcmsum(r), 0);
        const json& want = it.value()[std::to_string(def)];
        for (size_t i = 0; i < probs.size(); i++)
          posterior_test::expectNear(want[i], r->percentiles->results[i], 1e-14,
                                     it.key() + " def " + std::to_string(def) + " p " + std::to_string(probs[i]));
        zmcmfre(r);
      }
    }
    for (auto it = ref["levels"].begin(); it != ref["levels"].end(); ++it) {
      std::vector<double> x = posterior_test::chain(it.key());
      // Both lists are out of order on purpose, to exercise the ordering of levels.
      std::vector<double> eqt = {0.1, 0.05}, hpd = {0.5, 0.05, 0.1};
      RequestArgs a;
      a.draws = x.data();
      a.ndraws = (int64_t)x.size();
      a.eqtAlpha = eqt.data(), a.eqtLen = 2;
      a.hpdAlpha = hpd.data(), a.hpdLen = 3;
      McmcSummary* r = nullptr;
      ASSERT_EQ(a.setUp(&r), 0);
      // Codes up to 4 are let through, and the intervals are compared even then.
      ASSERT_LE(zmcmsum(r), 4);
      const json& w = it.value();
      for (int k = 0; k < 2; k++)
        for (int e = 0; e < 2; e++)
          posterior_test::expectNear(w["eqtail"][k][e], r->percentiles->limits[2 * k + e], 1e-14, it.key() + " eqt");
      for (int k = 0; k < 3; k++)
        for (int e = 0; e < 2; e++)
          posterior_test::expectNear(w["hpd"][k][e], r->hpd->limits[2 * k + e], 1e-14, it.key() + " hpd");
      // Shows that levels are sorted: 0.1, 0.05 becomes 0.05, 0.1, so index 2, the lower
      // probability of the second level, is 0.1 / 2 = 0.05. In the given order it would be 0.025.
      EXPECT_EQ(r->percentiles->probabilityPairs[2], 0.05);
      zmcmfre(r);
    }
    for (const json& c : ref["hand_cases"]) {
      std::vector<double> x = c["draws"].get<std::vector<double>>();
      double p = c["p"].get<double>();
      RequestArgs a;
      a.draws = x.data();
      a.ndraws = (int64_t)x.size();
      a.perc = &p, a.qlen = 1;
      a.pctlDef = c["definition"].get<int32_t>();
      McmcSummary* r = nullptr;
      ASSERT_EQ(a.setUp(&r), 0);
      ASSERT_EQ(zmcmsum(r), 0);
      // Exact equality, since these small cases have results that can be written down by hand.
      EXPECT_EQ(r->percentiles->results[0], c["value"].get<double>()) << c.dump();
      zmcmfre(r);
    }
  });
}

// Edge cases of the position rule and of the interval bookkeeping.
TEST(PosteriorRequest, PositionRuleAndIntervals) {
  // zunifct writes two positions counted from 0 and returns the weight between them.
  double lo, up;
  // n p = 4 * 0.5 = 2 is whole, so definition 5 averages ranks 2 and 3, which are positions 1 and
  // 2 with weight 0.5.
  EXPECT_EQ(zunifct(5, &lo, &up, 4, 0.5), 0.5);
  EXPECT_EQ(lo, 1);
  EXPECT_EQ(up, 2);
  EXPECT_EQ(zunifct(5, &lo, &up, 4, 0), 0.5);  // percentile 0: both clamp to 0
  EXPECT_EQ(lo, 0);
  EXPECT_EQ(up, 0);
  EXPECT_EQ(zunifct(2, &lo, &up, 5, 0.5), 0);  // n p = 2.5: rank 2
  EXPECT_EQ(lo, 1);
  EXPECT_EQ(up, 1);
  // Definition 6 is outside the usual 1 to 5. It brackets n p = 3 from both sides, with lo less
  // than 1e-11 below, and does not settle on a whole position.
  EXPECT_EQ(zunifct(6, &lo, &up, 10, 0.3), 0.5);
  EXPECT_NEAR(lo, 3, 1e-11);
  EXPECT_LT(lo, 3);
  EXPECT_GT(up, 3);

  qortest::runInStep([] {
    // An interval at 0.05 and a percentile at 0.025 receive the same value.
    std::vector<double> x(100);
    // 37 and 100 share no factor, so this runs through 0 to 99 once each in shuffled order: 0, 37,
    // 74, 11 and so on. After sorting, each value equals its position, and a result shows directly
    // which rank was taken.
    for (int i = 0; i < 100; i++) x[i] = (i * 37) % 100;
    double p[2] = {0.025, 0.5};
    RequestArgs a;
    a.draws = x.data();
    a.ndraws = 100;
    a.perc = p, a.qlen = 2;
    McmcSummary* r = nullptr;
    ASSERT_EQ(a.setUp(&r), 0);
    ASSERT_EQ(zmcmsum(r), 0);
    // An interval at 0.05 has its lower end at 0.05 / 2 = 0.025, the same probability as the first
    // percentile.
    EXPECT_EQ(r->percentiles->results[0], r->percentiles->limits[0]);
    EXPECT_EQ(r->percentiles->results[0], 2);  // n p = 2.5, weight 1: rank 3, x(2)
    // HPD at 0.05 with n = 100: 5 candidates of 95 apart; uniform spacing: the first.
    EXPECT_EQ(r->hpd->limits[0], 0);
    // The candidates run from 0 to 95 up to 4 to 99 and are equally wide, so the tie must go to
    // the lowest.
    EXPECT_EQ(r->hpd->limits[1], 95);
    EXPECT_EQ(r->stats->mean, 49.5);
    zmcmfre(r);
    // n = 10: a single candidate, the minimum and the maximum.
    RequestArgs b;
    b.draws = x.data();
    // Only the first ten values are used: 0, 37, 74, 11, 48, 85, 22, 59, 96, 33.
    b.ndraws = 10;
    r = nullptr;
    ASSERT_EQ(b.setUp(&r), 0);
    ASSERT_EQ(zmcmsum(r), 0);
    EXPECT_EQ(r->hpd->limits[0], 0);
    EXPECT_EQ(r->hpd->limits[1], 96);
    zmcmfre(r);
  });
}

TEST(PosteriorRequest, MissingDrawsAndRepeatedDriverCalls) {
  qortest::clearLog();
  qortest::runInStep([] {
    std::vector<double> x = posterior_test::chain("gaps");
    RequestArgs a;
    a.ndraws = (int64_t)x.size();
    // No draws were passed, so the request supplies its own buffer in r->draws, which the test
    // fills before each driver call.
    McmcSummary* r = nullptr;
    ASSERT_EQ(a.setUp(&r), 0);
    char name[] = "gaps";
    // The label only points at name, so the array has to stay alive as long as the request is
    // used.
    r->label->text = name;
    r->label->length = 4;
    // Three quantities one after the other in the same request.
    for (int round = 0; round < 3; round++) {
      // Scaling by 1, 2 and 3 makes leftovers from an earlier round visible: the third mean must
      // be near 5.96, not 1.99. All draws are written again before each call.
      for (size_t i = 0; i < x.size(); i++) r->draws[i] = std::isnan(x[i]) ? qorMissing() : x[i] * (round + 1);
      ASSERT_EQ(zmcmsum(r), 0);
      EXPECT_EQ(r->drawsUsed, 3955);
      EXPECT_EQ(r->drawsGiven, 4000);
      EXPECT_NEAR(r->stats->mean, 1.9864 * (round + 1), 0.2 * (round + 1));
    }
    const auto* m = qortest::findMessage(943, 5110);
    ASSERT_NE(m, nullptr);
    EXPECT_EQ(m->args, (std::vector<std::string>{"gaps", "45", "3955"}));
    // The log is not cleared between rounds, so three driver calls leave three messages.
    EXPECT_EQ(CountMessages(5110), 3);
    // Nothing present: 5111 and 4, the results stay missing.
    for (size_t i = 0; i < x.size(); i++) r->draws[i] = qorMissing();
    // The request still holds results of the last round here, so they must be overwritten with
    // missing values, not just left alone.
    EXPECT_EQ(zmcmsum(r), 4);
    EXPECT_TRUE(std::isnan(r->stats->mean));
    EXPECT_TRUE(std::isnan(r->percentiles->results[0]));
    EXPECT_TRUE(std::isnan(r->hpd->limits[0]));
    ASSERT_NE(qortest::findMessage(943, 5111), nullptr);
    EXPECT_EQ(qortest::findMessage(943, 5111)->args, std::vector<std::string>{"gaps"});
    zmcmfre(r);
    // Unlabelled requests write neither message.
    qortest::clearLog();
    RequestArgs u;
    u.ndraws = 3;
    r = nullptr;
    ASSERT_EQ(u.setUp(&r), 0);
    r->draws[0] = 1, r->draws[1] = qorMissing(), r->draws[2] = 3;
    EXPECT_EQ(zmcmsum(r), 0);
    EXPECT_EQ(r->drawsUsed, 2);
    EXPECT_EQ(qortest::findMessage(943, 5110), nullptr);
    // One present draw: the draw and deviation 0.
    r->draws[0] = qorMissing(), r->draws[1] = 7, r->draws[2] = qorMissing();
    EXPECT_EQ(zmcmsum(r), 0);
    EXPECT_EQ(r->stats->mean, 7);
    // With one draw the divisor n - 1 would be 0; the deviation is set to 0 and does not become
    // NaN.
    EXPECT_EQ(r->stats->stddev, 0);
    EXPECT_EQ(r->percentiles->results[2], 7);
    zmcmfre(r);
  });
}

// A huge spread: the overflow guard works on |mean - x(i)|, from either side.
TEST(PosteriorRequest, SpreadGuardBothSides) {
  McmcStats b{nullptr, 1, 0, 0, 0};
  // The largest squared deviation is about 4e207, which still fits a double, so the NaN has to
  // come from the guard and not from arithmetic overflow. The far point lies once below the mean
  // and once above it, which tests both signs of the difference.
  const double below[3] = {0, 0, -1e104}, above[3] = {0, 0, 1e104}, fine[3] = {1, 2, 3};
  for (const double* x : {below, above}) {
    zmcmcst(x, 3, &b);
    EXPECT_TRUE(std::isnan(b.variance));
    EXPECT_TRUE(std::isnan(b.stddev));
  }
  EXPECT_EQ(zmcmcst(fine, 3, &b), 0);
  // Squared deviations 1, 0 and 1 over n - 1 = 2 give 1. The record has just held NaN, so this
  // also shows that an earlier refusal does not stick.
  EXPECT_EQ(b.variance, 1);
}

// The evaluator's direct use: one level on its own storage. A selection that
// fails (here: no draw at all) leaves the results missing and is a warning,
// not success.
TEST(PosteriorRequest, DirectPercentilesAndSelectionFailure) {
  // One level needs two of everything else, a slot for its lower and one for its upper
  // probability.
  double level = 0.1, limits[2], pairs[2], probs[2], w[2], lp[2], up[2], lv[2], uv[2];
  char kinds[2];
  // Zeroing the block leaves the percentile count at 0, so the evaluator handles the interval
  // alone.
  McmcPercentiles b{};
  b.on = 1;
  b.levels = &level;
  b.levelCount = 1;
  b.definition = 5;
  b.limits = limits;
  b.probabilityPairs = pairs;
  b.probabilities = probs;
  b.kinds = kinds;
  b.weights = w;
  b.lowerPositions = lp;
  b.upperPositions = up;
  b.lowerValues = lv;
  b.upperValues = uv;
  std::vector<double> x(20), work(20);
  // Values run downwards from 19 to 0, so an evaluator that took positions without ordering would
  // swap the two ends.
  for (int i = 0; i < 20; i++) x[i] = 19 - i;
  ASSERT_EQ(zmcmqua(x.data(), 20, work.data(), &b), 0);
  EXPECT_EQ(limits[0], 0.5);  // n p = 1: ranks 1 and 2 averaged
  // n p = 20 * 0.95 = 19, so ranks 19 and 20, holding 18 and 19, are averaged.
  EXPECT_EQ(limits[1], 18.5);
  EXPECT_EQ(pairs[0], 0.05);
  EXPECT_EQ(pairs[1], 0.95);
  // Runs after the good call on purpose: limits still holds 0.5 and 18.5, and the failure must
  // replace both with NaN.
  EXPECT_EQ(zmcmqua(x.data(), 0, work.data(), &b), 4);
  EXPECT_TRUE(std::isnan(limits[0]));
  EXPECT_TRUE(std::isnan(limits[1]));
}

}  // namespace

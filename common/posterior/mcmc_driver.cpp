// The posterior-summary driver: presets every result, drops missing draws and
// runs the result routines in their fixed order.
#include <cmath>

#include "qor/posterior/mcmc_summary.h"
#include "qor/services.h"

namespace {

// Presets come first, so that an early return leaves missing values behind. With setUp at 1 the
// missing draws are then squeezed out in place, and the routines run in turn with work1 as shared
// scratch. Their order carries data: zmcmhpd sorts the draws already lying in work1, zmcmmcse
// reads what zmcmcst and zmcmess stored, and zmcmhei and zmcmgew pass flags through warn. The
// largest return code goes back to the caller.
void Fill(double* v, int64_t n, double value) {
  if (!v) return;
  for (int64_t i = 0; i < n; i++) v[i] = value;
}

void PresetResults(McmcSummary* r) {
  const double mv = qorMissing();
  McmcStats* st = r->stats;
  st->mean = st->stddev = mv;
  McmcPercentiles* pc = r->percentiles;
  Fill(pc->results, pc->percentileCount, mv);
  Fill(pc->limits, 2 * (int64_t)pc->levelCount, mv);
  Fill(r->hpd->limits, 2 * (int64_t)r->hpd->levelCount, mv);
  McmcAutocorr* ac = r->autocorr;
  Fill(ac->results, ac->lagCount, mv);
  // One test covers the three arrays, which run from lag 0 to maxLag and so hold maxLag + 1
  // entries.
  if (ac->autocorr) {
    Fill(ac->autocorr, ac->maxLag + 1, mv);
    Fill(ac->stderrs, ac->maxLag + 1, mv);
    Fill(ac->autocov, ac->maxLag + 1, mv);
  }
  McmcEss* es = r->ess;
  es->ess = es->time = es->efficiency = mv;
  if (es->autocorr) {
    Fill(es->autocorr, es->maxLag + 1, mv);
    Fill(es->stderrs, es->maxLag + 1, mv);
    Fill(es->autocov, es->maxLag + 1, mv);
  }
  es->meetsMinimum = 0;
  r->mcse->mcse = r->mcse->ratio = mv;
  McmcGeweke* gw = r->geweke;
  gw->z = gw->pvalue = mv;
  gw->pass = 0;
  McmcRaftery* rl = r->raftery;
  rl->burnin = rl->total = rl->dependence = mv;
  rl->enoughDraws = 0;
  McmcHeidel* hw = r->heidel;
  hw->discarded = hw->statistic = hw->pvalue = hw->relativeHalfwidth = hw->halfwidth = hw->mean = mv;
  hw->stationarity = hw->halfwidthResult = 0;
}

inline int32_t Larger(int32_t a, int32_t b) { return a > b ? a : b; }

}  // namespace

extern "C" {

int32_t zmcmsum(McmcSummary* r) {
  r->drawsUsed = r->drawsGiven;
  PresetResults(r);
  McmcWarnState* warn = r->warn;
  warn->spectralQuiet = 1;
  // These are cleared for each call, whereas fewDraws, shortWindow and rafteryCount carry over, so
  // their messages are not repeated while the caller keeps the same warn block.
  warn->reserved = 0;
  warn->spectralMissing = 0;
  // Eight is the shortest stretch zmcmsp0 accepts; the flag makes both spectral tests skip it.
  if (!warn->fewDraws && (r->geweke->on || r->heidel->on) && r->drawsGiven < 8) {
    xpmlog(943, 5972, 8);
    warn->fewDraws = 1;
  }
  if (r->setUp == 1) {
    int64_t kept = 0;
    for (int64_t i = 0; i < r->drawsGiven; i++)
      if (!std::isnan(r->draws[i])) r->work1[kept++] = r->draws[i];
    if (kept == 0) {
      if (r->label->length > 0) xpmlog(943, 5111, r->label->length, r->label->text);
      return 4;
    }
    if (kept < r->drawsGiven) {
      if (r->label->length > 0)
        xpmlog(943, 5110, r->label->length, r->label->text, (double)(r->drawsGiven - kept), (double)kept);
      // Closes the gaps in the caller's array and keeps the order, on which the autocorrelations
      // depend: with 3 of 1000 missing, the first 997 entries are valid and the rest are stale.
      for (int64_t i = 0; i < kept; i++) r->draws[i] = r->work1[i];
    }
    r->drawsUsed = kept;
  }
  const int64_t n = r->drawsUsed;
  // A Geweke window that would hold no draw at all.
  McmcGeweke* gw = r->geweke;
  if (gw->on && !warn->shortWindow && !warn->fewDraws) {
    const double nd = (double)n;
    // Rounds as zmcmgew does, so both agree on the window: 8 draws at 0.05 give floor(0.9) = 0, an
    // empty one.
    const int64_t first = (int64_t)std::floor(gw->firstFraction * nd + 0.5);
    const int64_t last = n - (int64_t)std::floor((1 - gw->lastFraction) * nd + 0.5);
    if (first < 1 || last < 1) {
      xpmlog(943, 5973, (int32_t)((first < 1 ? gw->firstFraction : gw->lastFraction) * 100));
      warn->shortWindow = 1;
    }
  }
  double* x = r->draws;
  double* w = r->work1;
  // A warning does not stop the sequence; later routines still run, and the worst code is kept.
  int32_t code = 0;
  code = Larger(code, zmcmcst(x, n, r->stats));
  code = Larger(code, zmcmqua(x, n, w, r->percentiles));
  code = Larger(code, zmcmhpd(x, n, w, r->hpd));
  // zmcmhpd leaves work1 sorted, so the routines from here on that need the draws in order take
  // them from x.
  code = Larger(code, zmcmacor(x, n, w, r->autocorr));
  code = Larger(code, zmcmess(x, n, w, r->ess, r->stats));
  code = Larger(code, zmcmmcse(x, n, w, r->mcse, r->stats, r->ess));
  code = Larger(code, zmcmhei(x, n, w, r->work2, r->work3, r->heidel, warn));
  code = Larger(code, zmcmgew(x, n, w, gw, warn));
  code = Larger(code, zmcmraf(x, n, w, r->raftery));
  if (r->raftery->on && r->raftery->status == 1 && warn->rafteryCount == 0) {
    xpmlog(943, 5959, (double)n, std::floor(r->raftery->nmin));
    warn->rafteryCount++;
  }
  code = Larger(code, zmcmgel(r->gelman));
  return code;
}

}  // extern "C"

// Set-up and release of a posterior-summary request: options checked and
// defaulted, a private pool sized for the request, the result blocks and
// their lists allocated in it.
#include <cmath>
#include <cstring>

#include "qor/posterior/mcmc_summary.h"
#include "qor/posterior/sorting.h"
#include "qor/runtime/pool_handlers.h"
#include "qor/services.h"

namespace {

// Defaults run in ascending order and are kept only while strictly below the largest lag: 20 draws
// give a largest lag of 19, so 1, 2 and 10 stay.
const int32_t kDefaultLags[5] = {1, 2, 10, 25, 50};
const double kDefaultPercentiles[5] = {0.025, 0.25, 0.5, 0.75, 0.975};

// NaN is the caller's mark for "use the default"; any other value passes through unchanged and
// must still face its range check.
inline double OrDefault(double value, double fallback) { return std::isnan(value) ? fallback : value; }
// Both ends are excluded, and NaN fails the comparisons, so it is rejected too.
inline bool InUnit(double v) { return v > 0 && v < 1; }

// Failure is sticky: after one failed request the later ones return null without touching the
// pool. A group of arrays can therefore be requested in a row and checked once through failed,
// provided nothing is written to them before that check. The memory belongs to the pool.
struct Allocator {
  MemPool* pool;
  bool failed;
  void* get(int64_t bytes) {
    if (failed) return nullptr;
    // The 8-byte minimum lets a zero-length array still ask for real space, so a null result means
    // failure and not emptiness. One draw with the default Geweke fractions gives such a length, a
    // window of 0.
    void* p = vmalcp_handler(pool, bytes < 8 ? 8 : bytes, QOR_ALLOC_ZERO);
    if (!p) failed = true;
    return p;
  }
  double* doubles(int64_t n) { return (double*)get(n * (int64_t)sizeof(double)); }
  template <class T>
  T* block(McmcLabel* label, int16_t on) {
    T* b = (T*)get(sizeof(T));
    if (b) {
      b->label = label;
      // The block exists even when its option is off, so readers test this flag and not the
      // pointer.
      b->on = on;
    }
    return b;
  }
};

}  // namespace

extern "C" {

// Returns 0 on success, 3000 for a value out of range, 1012 for an argument that contradicts
// another or a negative MINESS, and 1016 when memory runs out. The caller's lag, percentile and
// level arrays are worked on in place, so they may come back reordered; the request keeps its own
// copies.
int32_t zmcmssc(McmcSummary** request, const double* draws, int64_t ndraws, int32_t stats, int32_t mcse,
                int32_t acor, double gewAlpha, double gewFrac1, double gewFrac2, double hwSAlpha, double hwEps,
                double hwHAlpha, double rlQ, double rlR, int64_t essMaxLag, int32_t* acLags, int32_t acLen,
                int32_t pctl, double* perc, int32_t qlen, double* eqtAlpha, int32_t eqtLen, int32_t pctlDef,
                int32_t hpd, double* hpdAlpha, int32_t hpdLen, int32_t ess, int32_t minEss, int32_t geweke,
                int32_t heidel, int32_t raftery, double rlS, double rlEps, int32_t gelman) {
  const int64_t n = ndraws;
  if (n < 1) {
    xpslog("%1z zmcmssc: NDRAWS must be at least 1.");
    return 3000;
  }
  // Autocorrelation lags.
  int64_t acMaxLag = 0;
  int32_t lagCount = 0;
  int32_t defaultLags[5];
  const int32_t* lagList = nullptr;
  if (acor) {
    if (acLags) {
      if (acLen == 0) {
        xpslog("%1z zmcmssc: cannot have Non-NULL AC_LAGS pointer and AC_LEN == 0.");
        return 1012;
      }
      // Lag 0 is allowed. Negatives must go before the sort, because the largest lag plus one
      // becomes an array length.
      for (int32_t i = 0; i < acLen; i++)
        if (acLags[i] < 0) {
          xpslog("%1z zmcmssc: AC_LAGS cannot hold a negative lag.");
          return 3000;
        }
      // Shell sort with the gap halved each pass. {10, 1, 10, 2} is left alone at gap 2 and
      // becomes {1, 2, 10, 10} at gap 1.
      for (int32_t gap = acLen / 2; gap > 0; gap /= 2)
        for (int32_t i = gap; i < acLen; i++)
          for (int32_t j = i - gap; j >= 0 && acLags[j] > acLags[j + gap]; j -= gap) {
            int32_t t = acLags[j];
            acLags[j] = acLags[j + gap];
            acLags[j + gap] = t;
          }
      // Dropping duplicates relies on the sorted order, since each lag is compared only with the
      // last one kept. {1, 2, 10, 10} leaves a count of 3, and the last kept entry, 10, is the
      // largest lag.
      lagCount = 1;
      for (int32_t i = 1; i < acLen; i++)
        if (acLags[i] > acLags[lagCount - 1]) acLags[lagCount++] = acLags[i];
      acMaxLag = acLags[lagCount - 1];
      lagList = acLags;
    } else {
      if (acLen > 0) {
        xpslog("%1z zmcmssc: cannot have NULL AC_LAGS pointer and AC_LEN > 0. ");
        return 1012;
      }
      acMaxLag = n >= 500 ? 500 : n - 1;
      for (int32_t i = 0; i < 5; i++)
        if (kDefaultLags[i] < acMaxLag) defaultLags[lagCount++] = kDefaultLags[i];
      lagList = defaultLags;
    }
  }
  // Percentiles and equal-tail levels.
  double defaultLevel = 0.05;
  // These defaults also stand when the option is off, so the pool estimate below then includes a
  // few doubles that are not requested.
  const double* percList = kDefaultPercentiles;
  int32_t percCount = 5;
  const double* eqtList = &defaultLevel;
  int32_t eqtCount = 1;
  if (pctl) {
    if (!perc && qlen > 0) {
      xpslog("%1z zmcmssc: cannot have NULL PERC pointer and QLEN > 0. ");
      return 1012;
    }
    if (perc && qlen == 0) {
      xpslog("%1z zmcmssc: cannot have Non-NULL PERC pointer and QLEN == 0.");
      return 1012;
    }
    if (!eqtAlpha && eqtLen > 0) {
      xpslog("%1z zmcmssc: cannot have NULL EQTALPHA pointer and EQT_LEN > 0. ");
      return 1012;
    }
    if (eqtAlpha && eqtLen == 0) {
      xpslog("%1z zmcmssc: cannot have Non-NULL EQTALPHA pointer and EQT_LEN == 0.");
      return 1012;
    }
    if (perc) {
      percCount = qlen;
      // The count goes in by address, so the sizes below must use percCount and not qlen.
      sortuniqued(perc, &percCount);
      percList = perc;
    }
    if (eqtAlpha) {
      // Levels are checked before the sort, which keeps NaN out of its comparisons.
      for (int32_t i = 0; i < eqtLen; i++)
        if (!InUnit(eqtAlpha[i])) {
          xpslog("%1z zmcmssc: EQTALPHA levels must lie between 0 and 1.");
          return 3000;
        }
      eqtCount = eqtLen;
      sortuniqued(eqtAlpha, &eqtCount);
      eqtList = eqtAlpha;
    }
  }
  // HPD levels.
  const double* hpdList = &defaultLevel;
  int32_t hpdCount = 1;
  int64_t candidates = 1;
  if (hpd) {
    if (hpdAlpha && hpdLen == 0) {
      xpslog("%1z zmcmssc: cannot have Non-NULL HPDALPHA pointer and HPD_LEN == 0.");
      return 1012;
    }
    if (!hpdAlpha && hpdLen > 0) {
      xpslog("%1z zmcmssc: cannot have NULL HPDALPHA pointer and HPD_LEN > 0. ");
      return 1012;
    }
    if (hpdAlpha) {
      for (int32_t i = 0; i < hpdLen; i++)
        if (!InUnit(hpdAlpha[i])) {
          xpslog("%1z zmcmssc: HPDALPHA levels must lie between 0 and 1.");
          return 3000;
        }
      hpdCount = hpdLen;
      sortuniqued(hpdAlpha, &hpdCount);
      hpdList = hpdAlpha;
    }
    // The candidate arrays are shared by all levels, so the largest need decides: level 0.05 on
    // 1010 draws gives 50.5, rounded up to 51. The starting value of 1 keeps the length positive.
    for (int32_t i = 0; i < hpdCount; i++) {
      int64_t c = (int64_t)std::ceil(hpdList[i] * (double)n);
      if (c > candidates) candidates = c;
    }
  }
  // ESS lag and minimum.
  if (essMaxLag < 0) {
    xpslog("%1z zmcmssc: ESS_MAXLAG cannot be negative.");
    return 3000;
  }
  // Zero asks for a default. The standard error option needs this lag as well, because it uses the
  // ESS arrays; a single draw gives lag 0 and arrays of one element.
  if ((ess || mcse) && essMaxLag == 0) essMaxLag = n > 500 ? 500 : n - 1;
  if (ess && minEss < 0) {
    xpslog("%1z zmcmssc: cannot have negative MINESS.");
    return 1012;
  }
  // Geweke windows.
  int64_t window = 0;
  if (geweke) {
    gewFrac1 = OrDefault(gewFrac1, 0.1);
    gewFrac2 = OrDefault(gewFrac2, 0.5);
    if (!InUnit(gewFrac1)) {
      xpmlog(943, 5950, 0.1);
      return 3000;
    }
    if (!InUnit(gewFrac2)) {
      xpmlog(943, 5951, 0.5);
      return 3000;
    }
    // The bound is the next double above 1, so two fractions meant to add up to exactly 1 still
    // pass if their sum rounds up by one step.
    if (gewFrac1 + gewFrac2 > 1.0000000000000002) {
      xpmlog(943, 5952, gewFrac1, gewFrac2, 0.1, 0.5);
      return 3000;
    }
    // The length of the closing window is what remains after the rounded leading part. With 1001
    // draws and fractions 0.1 and 0.5 this gives 1001 - 501 = 500, the opening window gives 100,
    // and the buffers are sized for 500.
    const int64_t last = n - (int64_t)std::floor((1 - gewFrac2) * (double)n + 0.5);
    const int64_t first = (int64_t)std::floor(gewFrac1 * (double)n + 0.5);
    window = last > first ? last : first;
  }
  // Heidelberger-Welch start points: 0, n/10, ... below n/2.
  int64_t startCount = 0;
  // For 100 draws the starts are 0, 10, 20, 30 and 40, a count of 5. Counting by repeated addition
  // also includes a start whose rounded sum falls just under n/2.
  if (heidel)
    for (double s = 0; s < (double)n / 2; s += (double)n / 10) startCount++;

  // The pool, sized for everything below.
  const int64_t e = (int64_t)percCount + 2 * (int64_t)eqtCount;
  // An estimate that leans high: with heidel at 1 it allows for five arrays of n doubles, while
  // four are taken below. A new array should be added here as well.
  int64_t hint = (int64_t)sizeof(McmcSummary) + 2048 + 8 * (3 + (heidel || raftery) + heidel) * n +
                 8 * (7 * e + 3 * candidates + 2 * hpdCount + 5 * (acMaxLag + 1) + 5 * (essMaxLag + 1) +
                      2 * window + startCount);
  MemPool* pool = xmpoolc(hint, 1024, 2);
  if (!pool) {
    xpmlog(943, 5987);
    return 1016;
  }
  // A caller may supply its own request structure; otherwise it is placed in the pool and shares
  // the pool's lifetime.
  if (!*request) {
    *request = (McmcSummary*)vmalcp_handler(pool, sizeof(McmcSummary), QOR_ALLOC_ZERO);
    if (!*request) {
      xpmlog(943, 5987);
      // No request exists yet to carry the pool pointer, so the pool has to be released here.
      // Later failures leave it attached to the request, where zmcmfre can reach it.
      xmpoold(pool);
      return 1016;
    }
  }
  McmcSummary* r = *request;
  r->pool = pool;
  Allocator a{pool, false};
  r->draws = a.doubles(n);
  // The draws are copied so that later work cannot disturb the caller's array; a null pointer just
  // leaves the buffer as allocated.
  if (r->draws && draws) std::memcpy(r->draws, draws, sizeof(double) * n);
  r->drawsUsed = r->drawsGiven = n;
  r->work1 = a.doubles(n);
  if (heidel || raftery) r->work2 = a.doubles(n);
  if (heidel) r->work3 = a.doubles(n);
  r->label = (McmcLabel*)a.get(sizeof(McmcLabel));
  r->warn = (McmcWarnState*)a.get(sizeof(McmcWarnState));
  // The label must be known to exist before the blocks store its address.
  if (a.failed) return 1016;
  McmcLabel* label = r->label;

  McmcStats* st = r->stats = a.block<McmcStats>(label, (int16_t)stats);
  if (!st) return 1016;
  // Results start as missing, so a statistic that is not computed cannot be mistaken for a true
  // zero.
  st->mean = st->variance = st->stddev = qorMissing();

  McmcPercentiles* pc = r->percentiles = a.block<McmcPercentiles>(label, (int16_t)pctl);
  if (!pc) return 1016;
  if (pctl) {
    pc->percentileCount = percCount;
    pc->levelCount = eqtCount;
    // Only definitions 1 to 5 are accepted here; anything else, such as 0 or 6, silently becomes
    // 5.
    pc->definition = pctlDef >= 1 && pctlDef <= 5 ? pctlDef : 5;
    pc->percentiles = a.doubles(percCount);
    pc->levels = a.doubles(eqtCount);
    pc->results = a.doubles(percCount);
    pc->limits = a.doubles(2 * eqtCount);
    pc->probabilityPairs = a.doubles(2 * eqtCount);
    pc->probabilities = a.doubles(e);
    pc->kinds = (char*)a.get(e);
    pc->weights = a.doubles(e);
    pc->lowerPositions = a.doubles(e);
    pc->upperPositions = a.doubles(e);
    pc->lowerValues = a.doubles(e);
    pc->upperValues = a.doubles(e);
    // The copies below write through these pointers, so the check cannot move after them.
    if (a.failed) return 1016;
    std::memcpy(pc->percentiles, percList, sizeof(double) * percCount);
    std::memcpy(pc->levels, eqtList, sizeof(double) * eqtCount);
  }

  McmcHpd* hb = r->hpd = a.block<McmcHpd>(label, (int16_t)hpd);
  if (!hb) return 1016;
  if (hpd) {
    hb->levelCount = hpdCount;
    hb->levels = a.doubles(hpdCount);
    hb->limits = a.doubles(2 * hpdCount);
    hb->candidateLower = a.doubles(candidates);
    hb->candidateUpper = a.doubles(candidates);
    hb->widths = a.doubles(candidates);
    if (a.failed) return 1016;
    std::memcpy(hb->levels, hpdList, sizeof(double) * hpdCount);
  }

  McmcAutocorr* ac = r->autocorr = a.block<McmcAutocorr>(label, (int16_t)acor);
  if (!ac) return 1016;
  if (acor) {
    ac->maxLag = acMaxLag;
    ac->lagCount = lagCount;
    ac->lags = (int32_t*)a.get(sizeof(int32_t) * (lagCount > 0 ? lagCount : 1));
    ac->results = a.doubles(lagCount > 0 ? lagCount : 1);
    ac->autocov = a.doubles(acMaxLag + 1);
    ac->pairs = (int64_t*)a.get(sizeof(int64_t) * (acMaxLag + 1));
    ac->autocorr = a.doubles(acMaxLag + 1);
    ac->stderrs = a.doubles(acMaxLag + 1);
    if (a.failed) return 1016;
    // With default lags, one or two draws leave no lag below the maximum, so there may be nothing
    // to copy.
    if (lagCount > 0) std::memcpy(ac->lags, lagList, sizeof(int32_t) * lagCount);
  }

  McmcEss* es = r->ess = a.block<McmcEss>(label, (int16_t)ess);
  if (!es) return 1016;
  // The arrays are set up for the standard error option too, while the block's on flag reflects
  // only ess.
  if (ess || mcse) {
    es->minimum = minEss == 0 ? 1000 : minEss;
    es->meetsMinimum = 0;
    es->ess = es->time = es->efficiency = qorMissing();
    es->mean = es->variance = qorMissing();
    es->maxLag = essMaxLag;
    es->autocov = a.doubles(essMaxLag + 1);
    es->pairs = (int64_t*)a.get(sizeof(int64_t) * (essMaxLag + 1));
    es->autocorr = a.doubles(essMaxLag + 1);
    es->stderrs = a.doubles(essMaxLag + 1);
    if (a.failed) return 1016;
  }

  McmcMcse* mc = r->mcse = a.block<McmcMcse>(label, (int16_t)mcse);
  if (!mc) return 1016;
  mc->mcse = mc->stddev = mc->ratio = qorMissing();

  McmcGeweke* gw = r->geweke = a.block<McmcGeweke>(label, (int16_t)(geweke > 1 ? 1 : geweke));
  if (!gw) return 1016;
  gw->z = gw->pvalue = qorMissing();
  if (geweke) {
    gw->alpha = OrDefault(gewAlpha, 0.05);
    // This check runs after the pool is attached, so a 3000 from here on still leaves a request
    // that has to be released.
    if (!InUnit(gw->alpha)) {
      xpmlog(943, 5994, gw->alpha);
      return 3000;
    }
    gw->firstFraction = gewFrac1;
    gw->lastFraction = gewFrac2;
    gw->windowCopy = a.doubles(window);
    gw->spectralWork = a.doubles(window);
    gw->windowStarts = (int64_t*)a.get(2 * sizeof(int64_t));
    gw->windowEnds = (int64_t*)a.get(2 * sizeof(int64_t));
    gw->windowMeans = a.doubles(2);
    gw->meanVariances = a.doubles(2);
    if (a.failed) return 1016;
  }

  McmcHeidel* hw = r->heidel = a.block<McmcHeidel>(label, (int16_t)(heidel > 1 ? 1 : heidel));
  if (!hw) return 1016;
  // Set even when the option is off, because the 0 of cleared memory could be read as a result.
  hw->stationarity = hw->halfwidthResult = -1;
  if (heidel) {
    hw->stationarityLevel = OrDefault(hwSAlpha, 0.05);
    if (!InUnit(hw->stationarityLevel)) {
      xpmlog(943, 5953, hw->stationarityLevel);
      return 3000;
    }
    hw->halfwidthLevel = OrDefault(hwHAlpha, 0.05);
    if (!InUnit(hw->halfwidthLevel)) {
      xpmlog(943, 5954, hw->halfwidthLevel);
      return 3000;
    }
    hw->epsilon = OrDefault(hwEps, 0.1);
    if (!(hw->epsilon > 0)) {
      xpmlog(943, 5955, hw->epsilon);
      return 3000;
    }
    hw->startCount = startCount;
    hw->starts = a.doubles(startCount);
    if (a.failed) return 1016;
  }

  McmcRaftery* rl = r->raftery = a.block<McmcRaftery>(label, (int16_t)(raftery > 1 ? 1 : raftery));
  if (!rl) return 1016;
  rl->status = 0;
  if (raftery) {
    rl->q = OrDefault(rlQ, 0.025);
    if (!InUnit(rl->q)) {
      xpmlog(943, 5990, rl->q);
      return 3000;
    }
    rl->r = OrDefault(rlR, 0.005);
    // r is a margin of accuracy around the quantile and not a probability, so it only has to be
    // positive, unlike q, s and epsilon.
    if (!(rl->r > 0)) {
      xpmlog(943, 5991, rl->r);
      return 3000;
    }
    rl->s = OrDefault(rlS, 0.95);
    if (!InUnit(rl->s)) {
      xpmlog(943, 5992, rl->s);
      return 3000;
    }
    rl->epsilon = OrDefault(rlEps, 0.001);
    if (!InUnit(rl->epsilon)) {
      xpmlog(943, 5993, rl->epsilon);
      return 3000;
    }
  }

  r->gelman = a.block<McmcGelman>(label, (int16_t)gelman);
  if (!r->gelman) return 1016;
  // Raised last, so an early return does not mark the request as ready.
  r->setUp = 1;
  return 0;
}

// Releasing the pool ends every block and array at once, and also the request itself if zmcmssc
// allocated it, so the caller's pointer must not be used afterwards.
void zmcmfre(McmcSummary* request) {
  if (request) xmpoold(request->pool);
}

}  // extern "C"

// A posterior-summary request: which summaries and convergence diagnostics are
// wanted for one chain of draws of a scalar quantity, the draws, and every
// result. zmcmssc sets it up in a private pool, zmcmsum computes it (as often
// as wanted, one quantity after the other), zmcmfre releases the pool.
//
// Other names used for these fields elsewhere in the system:
//   McmcSummary   pool "private pool"; drawsUsed "number of draws used";
//                 drawsGiven "chain length", "number of draws"; work1 "first
//                 work array"; stats .. gelman "result blocks"; setUp "set-up
//                 flag"
//   McmcWarnState spectralQuiet "quiet flag"
#pragma once
#include <cstddef>
#include <cstdint>

#include "qor/mempool.h"

struct McmcLabel {
  char* text;
  int32_t length;
};

// Flags that keep certain warnings to one per request.
struct McmcWarnState {
  int32_t spectralQuiet;     // set by every driver call: the spectral routine writes nothing
  int32_t shortWindow;       // a Geweke window was too short (5973, 5977, 5978); never cleared
  int32_t rafteryCount;      // times 5959 was written
  int32_t fewDraws;          // fewer than 8 draws (5972) or a short stationarity stretch (5989)
  int32_t spectralFit;       // the spectral fit failed in the current diagnostic
  int32_t reserved;          // cleared, never set
  int32_t spectralMissing;   // the spectral routine met missing values (5974)
};

struct McmcStats {
  McmcLabel* label;
  int16_t on;
  double mean;
  double variance;
  double stddev;
};

struct McmcPercentiles {
  McmcLabel* label;
  int16_t on;
  double* levels;          // levelCount, ascending
  double* percentiles;     // percentileCount, ascending
  int32_t percentileCount;
  int32_t levelCount;
  int32_t definition;      // 1 to 5
  double* results;         // percentileCount
  double* limits;          // 2 x levelCount: lower, upper per level
  double* probabilityPairs;  // 2 x levelCount: level/2, 1 - level/2
  // Work lists of percentileCount + 2 x levelCount entries.
  double* probabilities;
  char* kinds;             // 'E' interval end, 'Q' percentile
  double* weights;
  double* lowerPositions;
  double* upperPositions;
  double* lowerValues;
  double* upperValues;
};

struct McmcHpd {
  McmcLabel* label;
  int16_t on;
  double* levels;
  int32_t levelCount;
  double* limits;          // 2 x levelCount
  double* candidateLower;  // C entries each
  double* candidateUpper;
  double* widths;
};

struct McmcAutocorr {
  McmcLabel* label;
  int16_t on;
  int64_t maxLag;          // L
  int32_t lagCount;
  int32_t* lags;
  double* results;         // lagCount
  double* autocov;         // L + 1 each
  int64_t* pairs;
  double* autocorr;
  double* stderrs;
};

struct McmcEss {
  McmcLabel* label;
  int16_t on;
  int32_t minimum;
  int64_t maxLag;
  int32_t meetsMinimum;
  double ess;
  double time;             // n / ESS
  double efficiency;       // ESS / n
  double mean;
  double variance;
  double* autocov;         // maxLag + 1 each
  int64_t* pairs;
  double* autocorr;
  double* stderrs;
};

struct McmcMcse {
  McmcLabel* label;
  int16_t on;
  double mcse;
  double stddev;
  double ratio;
};

struct McmcGeweke {
  McmcLabel* label;
  int16_t on;
  double alpha;
  double firstFraction;
  double lastFraction;
  int32_t pass;
  double z;
  double pvalue;
  double* windowCopy;      // W each
  double* spectralWork;
  int64_t* windowStarts;   // 2 each
  int64_t* windowEnds;
  double* windowMeans;
  double* meanVariances;
};

struct McmcHeidel {
  McmcLabel* label;
  int16_t on;
  double stationarityLevel;
  double epsilon;
  double halfwidthLevel;
  int32_t stationarity;    // 1 passed, 0 failed, -1 not requested
  double discarded;
  double statistic;
  double probability;
  double pvalue;
  int32_t halfwidthResult; // 1 passed, 0 failed, -1 not computed
  double relativeHalfwidth;
  double halfwidth;
  double mean;
  double* starts;          // startCount
  int64_t startCount;
};

struct McmcRaftery {
  McmcLabel* label;
  int16_t on;
  double q;
  double r;
  double s;
  double epsilon;
  double status;           // 0 computed, 1 too few draws, 2 sort failed, 4 no transitions
  int32_t enoughDraws;
  double burnin;
  double total;
  double nmin;
  double dependence;
};

struct McmcGelman {
  McmcLabel* label;
  int16_t on;
  int64_t drawsPerChain;
  int64_t chainCount;
  double* sums;            // in: chain sums; out: chain means
  double* sumsOfSquares;   // in: chain sums of squares; out: chain variances
  double alpha;
  double factor;
  double corrected;
  double upper;
};

struct McmcSummary {
  MemPool* pool;
  McmcLabel* label;
  McmcWarnState* warn;
  double* draws;
  int64_t drawsUsed;
  int64_t drawsGiven;
  double* work1;
  double* work2;
  double* work3;
  McmcStats* stats;
  McmcPercentiles* percentiles;
  McmcHpd* hpd;
  McmcAutocorr* autocorr;
  McmcEss* ess;
  McmcMcse* mcse;
  McmcGeweke* geweke;
  McmcHeidel* heidel;
  McmcRaftery* raftery;
  McmcGelman* gelman;
  int16_t setUp;
};

// The Osk statements copy a stored template of this record: its layout is fixed.
static_assert(offsetof(McmcSummary, label) == 8, "request layout");
static_assert(offsetof(McmcSummary, drawsUsed) == 32, "request layout");
static_assert(offsetof(McmcSummary, work1) == 48, "request layout");
static_assert(offsetof(McmcSummary, stats) == 72, "request layout");
static_assert(offsetof(McmcSummary, gelman) == 144, "request layout");
static_assert(offsetof(McmcSummary, setUp) == 152, "request layout");
static_assert(sizeof(McmcSummary) == 160, "request size");

extern "C" {

// Sets up *request (allocated in the request's pool when *request is null).
// 0; 1012 inconsistent list argument or negative MINESS; 3000 option out of
// range; 1016 memory.
int32_t zmcmssc(McmcSummary** request, const double* draws, int64_t ndraws, int32_t stats, int32_t mcse,
                int32_t acor, double gewAlpha, double gewFrac1, double gewFrac2, double hwSAlpha, double hwEps,
                double hwHAlpha, double rlQ, double rlR, int64_t essMaxLag, int32_t* acLags, int32_t acLen,
                int32_t pctl, double* perc, int32_t qlen, double* eqtAlpha, int32_t eqtLen, int32_t pctlDef,
                int32_t hpd, double* hpdAlpha, int32_t hpdLen, int32_t ess, int32_t minEss, int32_t geweke,
                int32_t heidel, int32_t raftery, double rlS, double rlEps, int32_t gelman);
void zmcmfre(McmcSummary* request);

// The driver: the largest code of its parts; 4 when no draw is present.
int32_t zmcmsum(McmcSummary* request);

int32_t zmcmcst(const double* draws, int64_t n, McmcStats* block);
int32_t zmcmqua(const double* draws, int64_t n, double* work, McmcPercentiles* block);
double zunifct(int32_t definition, double* lower, double* upper, double n, double p);
int32_t zmcmhpd(const double* draws, int64_t n, double* work, McmcHpd* block);

int32_t zmcmacor(const double* draws, int64_t n, double* work, McmcAutocorr* block);
int32_t zmcmess(const double* draws, int64_t n, double* work, McmcEss* block, const McmcStats* stats);
int32_t zmcmmcse(const double* draws, int64_t n, double* work, McmcMcse* block, const McmcStats* stats,
                 McmcEss* ess);

int32_t zmcmgew(const double* draws, int64_t n, double* work, McmcGeweke* block, McmcWarnState* warn);
int32_t zmcmhei(const double* draws, int64_t n, double* work, double* work2, double* work3, McmcHeidel* block,
                McmcWarnState* warn);
void zcumsum(const double* values, double* out, int64_t n);
int32_t zmcmraf(const double* draws, int64_t n, double* work, McmcRaftery* block);
int32_t zmcmgel(McmcGelman* block);
int32_t zqf(double* out, double p, double df1, double df2);

}  // extern "C"

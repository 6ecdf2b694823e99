// The noncentral t distribution (cumulative probability, log tails, log
// density and quantiles) and quantiles of a sorted frequency list with their
// confidence limits under normality and distribution-free.
#pragma once
#include <cstdint>

// The request record of zlogtnc.
struct NctRequest {
  int32_t flags;          // 1 probability, 2 log density, 4 quantile of p, 8 quantile of upper q
  double x;               // argument; the quantile for flags 4 and 8
  double df;
  double delta;
  double logCdf;
  double logUpper;
  double logDensity;
  double p;
  double pTolerance;      // on the log odds; at least 8.881784197001256e-16
  double q;
  int32_t smallerTail;
  int32_t reflected;
  double absX, xSquared, halfDf, xSquaredOverDf, scaledX, logGammaHalfDf, halfDfMinusOne;
  double raiseFactor;
  double lowerFactor;
  void* summation;
  int32_t summationSetting;
  int32_t momentsReady;
  double mean;
  double sd;
  double absTolerance;    // at least 1.053671212772351e-8
  double relTolerance;    // at least 1.053671212772351e-8
  int32_t allowSmallDf;   // nu down to 0.01 instead of 0.5
};

// One distinct value of an ascending frequency list.
struct FreqNode {
  FreqNode* next;
  FreqNode* previous;     // filled in by zuniqnt
  int64_t count;
  double* weight;
  double value;
};

struct FreqSummary {
  double n;
  double mean;
  double sd;
  double totalWeight;     // definition 6
};

struct QuantileLimitsRequest {
  int32_t wantMode;
  int32_t dfLimits;       // 0 none, 1 lower, 2 upper, 3 ranks only, 4 two-sided, 5 with the extreme-rank fallback
  int32_t normalLimits;   // 0 none, 1 lower, 2 upper, 3 both
  int64_t count;
  const int64_t* order;   // or null
  const double* probabilities;
  double dfAlpha;
  double normalAlpha;
  FreqNode* lastNode;
  int64_t distinct;
  int64_t modeCount;
  int64_t maxFrequency;
  double* quantiles;
  double* normalLower;
  double* normalUpper;
  double* dfLower;
  double* dfUpper;
  double* dfLowerRank;
  double* dfUpperRank;
  double* dfCoverage;     // percent
  double mode;
};

extern "C" {

int32_t zplbtnc(double* out, double t, double nu, double delta);
int32_t zqtnc(double* out, double p, double nu, double delta);
int32_t zuniqnc(double* out, double p, double nu, double delta);
int32_t zlogtnc(NctRequest* request);
int32_t zldntnc(double x, double nu, double delta, double* out);
// Ranks (1-based) of the order statistics around the p-quantile of n values
// covering it with probability 1 - alpha. 0; 1 coverage short (best ranks);
// 2 bad arguments; 3 incomplete beta failure.
int32_t zdfciqt(int64_t n, double alpha, double p, int32_t type, double* lowerRank, double* upperRank,
                double* coverage);
int32_t zuniqnt(int32_t definition, const FreqSummary* summary, FreqNode* first, QuantileLimitsRequest* request);

}  // extern "C"

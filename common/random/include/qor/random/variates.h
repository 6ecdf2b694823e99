// Variates of twenty distributions drawn from a random stream, one at a time
// (get_one) or into the stream's buffer (fill).
#pragma once
#include <cstdint>

#include "qor/random/rand_stream.h"

struct VariateGen;

// The normal (polar, one value held), Cauchy, gamma, beta and Poisson variates
// on any stream, with their set-up cached in it; GetOneVariate* of the same
// distributions draw them from the generator's own stream.
double StreamNormal(RandStream* s);
double StreamCauchy(RandStream* s);
double StreamGamma(RandStream* s, double shape);
double StreamBeta(RandStream* s, double a, double b);
double StreamPoisson(RandStream* s, double lambda);

struct VariateOneTable {
  double (*BERNOULLI)(VariateGen* g, double p);
  double (*BETA)(VariateGen* g, double a, double b);
  double (*BINOMIAL)(VariateGen* g, int64_t n, double p);
  double (*CAUCHY)(VariateGen* g);
  double (*CHISQUARE)(VariateGen* g, double df);
  double (*ERLANG)(VariateGen* g, int32_t k);
  double (*EXPONENTIAL)(VariateGen* g);
  double (*F)(VariateGen* g, double a, double b);
  double (*GAMMA)(VariateGen* g, double shape);
  double (*GEOMETRIC)(VariateGen* g, double p);
  double (*HYPERGEOMETRIC)(VariateGen* g, int64_t population, int64_t successes, int64_t sample);
  double (*LOGNORMAL)(VariateGen* g);
  double (*NEGBINOMIAL)(VariateGen* g, double p, double k);
  double (*NORMAL)(VariateGen* g);
  double (*POISSON)(VariateGen* g, double lambda);
  double (*TABLE)(VariateGen* g, int64_t count, const double* probabilities);
  double (*T)(VariateGen* g, double df);
  double (*TRIANGLE)(VariateGen* g, double c);
  double (*UNIFORM)(VariateGen* g);
  double (*WEIBULL)(VariateGen* g, double shape, double scale);
};

// Each writes buffer_count values into buffer: 0, or 1 without writing when
// there is no buffer or the count is below 1.
struct VariateFillTable {
  int32_t (*BERNOULLI)(VariateGen* g, double p);
  int32_t (*BETA)(VariateGen* g, double a, double b);
  int32_t (*BINOMIAL)(VariateGen* g, int64_t n, double p);
  int32_t (*CAUCHY)(VariateGen* g);
  int32_t (*CHISQUARE)(VariateGen* g, double df);
  int32_t (*ERLANG)(VariateGen* g, int32_t k);
  int32_t (*EXPONENTIAL)(VariateGen* g);
  int32_t (*F)(VariateGen* g, double a, double b);
  int32_t (*GAMMA)(VariateGen* g, double shape);
  int32_t (*GEOMETRIC)(VariateGen* g, double p);
  int32_t (*HYPERGEOMETRIC)(VariateGen* g, int64_t population, int64_t successes, int64_t sample);
  int32_t (*LOGNORMAL)(VariateGen* g);
  int32_t (*NEGBINOMIAL)(VariateGen* g, double p, double k);
  int32_t (*NORMAL)(VariateGen* g);
  int32_t (*POISSON)(VariateGen* g, double lambda);
  int32_t (*TABLE)(VariateGen* g, int64_t count, const double* probabilities);
  int32_t (*T)(VariateGen* g, double df);
  int32_t (*TRIANGLE)(VariateGen* g, double c);
  int32_t (*UNIFORM)(VariateGen* g);
  int32_t (*WEIBULL)(VariateGen* g, double shape, double scale);
};

struct VariateGen {
  RandStream stream;
  VariateOneTable get_one;
  VariateFillTable fill;
};

// Binds the embedded descriptor and state, initialises the stream and fills
// both tables; 0 when the stream is ready, else 1.
int32_t zmrsrnd(VariateGen* g);
uint32_t zmrsReset32(uint64_t seed, VariateGen* g);
void zmrsCloneState32(const VariateGen* source, VariateGen* target);
int32_t zmrsetp(void);

double GetOneVariateBERNOULLI(VariateGen* g, double p);
double GetOneVariateBETA(VariateGen* g, double a, double b);
double GetOneVariateBINOMIAL(VariateGen* g, int64_t n, double p);
double GetOneVariateCAUCHY(VariateGen* g);
double GetOneVariateCHISQUARE(VariateGen* g, double df);
double GetOneVariateERLANG(VariateGen* g, int32_t k);
double GetOneVariateEXPONENTIAL(VariateGen* g);
double GetOneVariateF(VariateGen* g, double a, double b);
double GetOneVariateGAMMA(VariateGen* g, double shape);
double GetOneVariateGEOMETRIC(VariateGen* g, double p);
double GetOneVariateHYPERGEOMETRIC(VariateGen* g, int64_t population, int64_t successes, int64_t sample);
double GetOneVariateLOGNORMAL(VariateGen* g);
double GetOneVariateNEGBINOMIAL(VariateGen* g, double p, double k);
double GetOneVariateNORMAL(VariateGen* g);
double GetOneVariatePOISSON(VariateGen* g, double lambda);
double GetOneVariateTABLE(VariateGen* g, int64_t count, const double* probabilities);
double GetOneVariateT(VariateGen* g, double df);
double GetOneVariateTRIANGLE(VariateGen* g, double c);
double GetOneVariateUNIFORM(VariateGen* g);
double GetOneVariateWEIBULL(VariateGen* g, double shape, double scale);

// The multinomial rows of the Laplace and quadrature evaluations: an
// observation's log probability of its category at given random effects,
// with its derivatives in the parameters and the random effects, from the
// category probabilities (cumulative links and generalized logits).
//
// The fixed effects of the point: a cumulative model has its C - 1
// thresholds first, then the slopes of the non-singular design columns
// after the first (the first column carries the thresholds); a generalized
// logit has one block of the non-singular columns per category but the
// reference one, block after block, as the fit without random effects lays
// them out. A generalized logit's random effects come in C - 1 blocks of
// q / (C - 1), one per category but the reference one, or, with GROUP= the
// response, in C blocks, one per category (the reference one's without
// data); an observation's random-effect row is the block of its loaded row
// that belongs to its category (the first block for the reference category
// when it has none).
#pragma once
#include <cstdint>
#include <vector>

struct TvlProcState;

// The fixed effects in the point of a multinomial model with random
// effects; -1 when the model cannot be evaluated (fewer than two categories,
// no design, a generalized logit whose q is not a multiple of C - 1).
int32_t tvlLapMultinomialCount(TvlProcState* s);

// Observation o of the cache at the random effects u (q values) and the
// work's fixed effects: its weighted log probability; NaN when a linear
// predictor overflows or the category's probability is below the
// singularity tolerance. With parmOut (m values) and effectOut (q values)
// its first derivatives are added to them.
double GradParmUMult(TvlProcState* s, int64_t o, const double* u, double* parmOut, double* effectOut);

// The subject's conditional log likelihood at the random effects u: the sum
// of its observations' weighted log probabilities, NaN when one fails.
double tvlMultiCondLogLik(TvlProcState* s, int64_t subject, const double* u);

// The subject's terms of the EBE objective at its current EBE: *f minus the
// log likelihood, g minus its gradient in u, the packed H minus its
// Hessian in u (all added to). 0, or 31 when an observation fails.
int32_t tvlMultiFunctionalRows(TvlProcState* s, int64_t subject, double* f, double* g, double* H);

// The subject's derivatives of the conditional log likelihood at its EBE
// (zeroed first): gradL (m) dl/dtheta, gradU (q) dl/du, cross (m rows of q)
// d2l/dtheta du, blocks ((m + q) packed q matrices) d3l/dt du du' for every
// parameter and then every random effect t. No ridge, no Pearson term. 0,
// or 31 when an observation fails.
int32_t MultiFunctionalDer(TvlProcState* s, int64_t subject, double* gradL, double* gradU, double* cross,
                           double* blocks);

// The random-effect row (q values) of a generalized logit's category k
// for an observation of category c whose row z holds its effects in c's
// block: those values in k's block (none for the reference category, which
// has no predictor); false for a cumulative model, whose one row serves
// every category.
bool tvlMultiCategoryZ(TvlProcState* s, const double* z, int32_t c, int32_t k, double* out);

// The positions of the point's fixed effects in the layout of the fixed
// solution over every design column (at: one per fixed effect of the
// point); its order. Without a multinomial response the non-singular
// columns of p; a cumulative model's thresholds, then its columns after
// the first (C - 2 + j for column j); a generalized logit's blocks of p.
int64_t tvlLapFixedLayout(TvlProcState* s, int64_t* at);
// The point's fixed effects of a multinomial model from the fit without
// random effects (its thresholds summed from their increments); the count.
int32_t tvlLapMultinomialStart(TvlProcState* s, double* point);

// The one-sided derivative of subject i's -log L in a free variance
// component at 0 whose effects the point leaves out (dG its packed G
// derivative), from the derivatives of the log likelihood with every Z
// column; NaN when an observation fails.
double tvlMultiNullVarianceGradient(TvlProcState* s, int64_t i, const double* dGDiag);
// The other way: the fit without random effects' parameters (the
// thresholds' increments where it moves those) from the point's fixed
// effects; the count.
int32_t tvlLapMultinomialFixedPoint(TvlProcState* s, const double* point, double* fixed);
// A generalized logit whose G-side statement has GROUP= the response: the
// covariance parameters of the reference category's block, which no
// observation informs, marked held in covParmMask. The count newly held.
int32_t tvlLapHoldReferenceBlock(TvlProcState* s);
// Whether covariance parameter k is one of those the fit holds so (after
// the set-up of the response): it is no parameter of the model, and COVTEST
// neither holds, constrains nor counts it.
bool tvlLapReferenceBlockParm(const TvlProcState* s, int32_t k);

// The C - 1 linear predictors of one cached observation (the cumulative
// model's cutpoints, or the generalized logit's categories but the
// reference one, in order) at given random effects and the work's fixed
// effects, each with its coefficients over the joint vector (the m
// parameters of the point, then the q random effects).
struct TvlMultiPredictors {
  int32_t count = 0;        // C - 1
  int32_t category = 0;     // the observed category
  int64_t width = 0;        // m + q
  double offset = 0;        // in every predictor (the reference one's value)
  std::vector<double> eta;  // count
  std::vector<double> rows; // count x width
};
// Observation o's predictors at u; false when its response is not a
// category or the model cannot be evaluated.
bool tvlMultiPredictorRows(TvlProcState* s, int64_t o, const double* u, TvlMultiPredictors* out);
// The cumulative link's F and its first three derivatives at eta; false
// when they overflow.
bool tvlMultiCumulativeCdf(int32_t link, double eta, double* F);

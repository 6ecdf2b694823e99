// Link functions of the post-fit statements (mean from the linear predictor,
// the link of a mean and the derivative of the mean), the widening of the
// model's columns for multinomial responses, a packed Cholesky routine and a
// comparison of texts without their surrounding blanks.
#pragma once
#include <cstdint>

struct LevelizeModel;

// Link codes (`link` of the context).
enum : int32_t {
  OSK_LINK_IDENTITY = 1, OSK_LINK_LOGIT = 2, OSK_LINK_PROBIT = 3, OSK_LINK_LOG = 4, OSK_LINK_CLOGLOG = 5,
  OSK_LINK_LOGLOG = 6, OSK_LINK_RECIPROCAL = 7, OSK_LINK_POWER_MINUS2 = 8, OSK_LINK_POWER = 9,
  OSK_LINK_CUM_PROBIT = 10, OSK_LINK_CUM_LOGIT = 11, OSK_LINK_CUM_CLOGLOG = 12, OSK_LINK_CUM_LOGLOG = 13,
  OSK_LINK_GLOGIT = 14,
};

// Exponents above the first bound overflow, below the second underflow to 0.
const double OSK_EXP_UPPER = 709.782712893384;
const double OSK_EXP_LOWER = -708.3964185;

// The host's largest and most negative values (its infinite limits).
double oskHostLargest();
double oskHostMostNegative();

double zlmutilMeanFromLink(int32_t link, double eta, double lambda, double tol);
double zlmutilLinkFromMean(int32_t link, double mu, double lambda, double tol);
double zlmutilDermu(int32_t link, double mu, double lambda, double tol);

// What zlmutilAdjustMulti changes and zlmutilResetMulti puts back.
struct OskMultiSave {
  uint8_t flags;
  uint8_t flags2;
};
// k: one less than the number of response levels; layout: 1 cumulative,
// 2 generalized logit. Adjust returns the parameter count before the change,
// reset the count after it.
int32_t zlmutilAdjustMulti(LevelizeModel* model, int32_t k, int32_t layout, OskMultiSave* save);
int32_t zlmutilResetMulti(LevelizeModel* model, int32_t k, int32_t layout, const OskMultiSave* save);

// Cholesky of a packed symmetric matrix (in place or on a copy); returns the
// pivots above tol; logDet (or null) receives 2 sum log L_kk over them.
int32_t zlmutilchol(double* packed, int32_t n, double* diag, double* logDet, int32_t inPlace, double tol);

// Compares two texts without their leading and trailing blanks (shorter one
// blank-padded): 0 when equal, else negative or positive at the first difference.
int32_t zlmutilstrjscmp(const char* a, int32_t lengthA, const char* b, int32_t lengthB);

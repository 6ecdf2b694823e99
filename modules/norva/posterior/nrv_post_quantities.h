// The per-sample statistics of the sample data set: the model's tests,
// slices and contrasts as quadratic forms of the drawn effects, and its
// estimates, LS-means and differences as linear forms.
#pragma once
#include <cstdint>
#include <string>
#include <vector>

struct NrvContext;

enum NrvPostQuantityKind : int32_t {
  nrvQType1,
  nrvQType2,
  nrvQType3,
  nrvQSlice,
  nrvQContrast,
  nrvQEstimate,
  nrvQLsmean,
  nrvQDiff,
  nrvQKinds
};

// One value of a sample: (L b)' W (L b) / rows for the tests, l'b for the
// linear forms. L has rows x cols coefficients, row after row.
struct NrvPostQuantity {
  int32_t kind;
  int32_t rows;
  int32_t cols;
  const double* L;
  std::vector<double> W;  // packed rows x rows, (L L')^- (tests only)
};

struct NrvPostQuantities {
  std::vector<NrvPostQuantity> items;  // in the order of the data set's variables
  int32_t counts[nrvQKinds] = {0};
};

// The quantities the fit kept for the sampler, over p fixed columns, with
// their W prepared once.
void nrvPostCollectQuantities(NrvContext* ctx, int32_t p, NrvPostQuantities* q);
// Variable names: t1f1.., t2f1.., t3f1.., slf1.., con1.., est1.., lsm1.., dif1..
void nrvPostQuantityNames(const NrvPostQuantities& q, std::vector<std::string>* names);
// The values at the effect vector b of length bLen into out; a form with more
// columns than b has (a random-effect part that is not drawn) is missing.
void nrvPostEvaluateQuantities(const NrvPostQuantities& q, const double* b, int32_t bLen, double* out);

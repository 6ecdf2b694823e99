// The RANDOM statement: expected mean squares of the hypotheses of a fit with
// some effects random, the quadratic forms of the fixed effects in them, and
// the tests against error terms synthesized from those expectations.
#pragma once
#include <cstdint>
#include <string>
#include <vector>

struct KtlContext;

// The work of one RANDOM statement.
struct KtlEmsWork {
  KtlContext* ctx;
  int32_t n;                      // model effects 1..n
  int32_t first;                  // the first effect in the coefficients (0 the intercept)
  int32_t p;                      // design columns
  std::vector<int32_t> kept;      // the swept columns
  // The step's work area ("abase") holds G, packed upper over the kept
  // columns, then the rows of one hypothesis: row i is the entries i..R-1 of
  // row i of L G L' followed by the p coefficients of L. Both row-pointer
  // arrays are offset by -i, so that [i][j] is element (i, j) for j >= i.
  std::vector<double*> G;         // r row pointers
  std::vector<double*> rows;      // R row pointers; after compc rows[i] + R is L*_i
  std::vector<double> gather, product;  // r each: L_i over the kept columns, L_i G
  std::vector<uint8_t> random;    // per effect 0..n
  int32_t R;                      // rows of the hypothesis last given to compc
  std::vector<char> columnLabels; // 13 characters per design column, made on first use
};

// Makes the step's work area hold G and the rows of any hypothesis of up to
// `rows` rows, growing it when it is smaller (it lives for the step and is
// reused by every statement and BY group), and sets the row pointers of G.
void ktlEmsWorkArea(KtlEmsWork* w, int32_t rows);
// The coefficient row (n + 1 doubles) of a hypothesis of R dense rows L:
// the variance coefficients of the random effects, 1 for the fixed effects
// that enter the quadratic form. Returns the largest diagonal element of Q
// over those fixed effects' columns (0 when none or when L has rank 0).
double compc(KtlEmsWork* w, const double* L, int32_t R, double tolerance, double* coef);
// The text of the expected mean square of a coefficient row.
std::string emsout(const KtlEmsWork* w, const double* coef);
// A coefficient as the text shows it: the best fit in six characters, empty for 1.
std::string ktlEmsCoefficient(double value);

// The weights of an error term: c B over the random effects, classified into
// a code (0 the residual, k > 0 effect k alone, < 0 a combination numbered in
// order of first appearance among earlier hypotheses).
struct KtlErrorTerm {
  std::vector<double> x;          // per random effect
  int32_t code;
  int32_t fixed;                  // fixed effects in the hypothesis' expectation
  bool defined;                   // false for a contrast without degrees of freedom
};
int32_t ktlClassifyErrorTerm(const std::vector<KtlErrorTerm>& earlier, const std::vector<double>& x,
                             const std::vector<int32_t>& randomEffects, int32_t* nextCode);
// The mean square and Satterthwaite degrees of freedom of a synthesized term:
// MS = sum x_b MS_b + x_err MSE, DF = MS^2 / (sum (x_b MS_b)^2 / df_b + (x_err MSE)^2 / DFE);
// with no random term DF is DFE.
void ktlSynthesizedError(const std::vector<double>& x, const std::vector<double>& ms, const std::vector<double>& df,
                         double xErr, double mse, double dfe, double* msE, double* dfE);

// The REPEATED statement: the repeated factors, their transformations of the
// dependent variables, the within-subject effects they define, and the
// pieces of the analysis that several tables share. Symmetric matrices are
// packed, lower triangle by rows.
#pragma once
#include <cstdint>
#include <string>
#include <vector>

#include "qor/parsed_statement.h"

struct KtlContext;

// Transformation codes, in the order of the statement's keywords.
enum : int32_t {
  KTL_REP_POLYNOMIAL = 0, KTL_REP_PROFILE = 1, KTL_REP_CONTRAST = 2, KTL_REP_HELMERT = 3, KTL_REP_MEAN = 4,
  KTL_REP_IDENTITY = 5,
};

struct RepeatedFactor {
  std::string name;
  int32_t code;
  int32_t reference;          // 1-based level, 0 the last level
  int32_t levels;             // k
  int32_t rows;               // k for IDENTITY, else k - 1
  int32_t stride;             // product of the earlier factors' level counts
  std::vector<double> values; // the k level values
  std::vector<double> T;      // rows x k
  std::string prefix;         // the name part of the transformed names followed by "_"
};

// The options of a parsed REPEATED statement.
bool ktlRepSummary(const ParsedStatement* s);
bool ktlRepPrintH(const ParsedStatement* s);
bool ktlRepPrintE(const ParsedStatement* s);
bool ktlRepPrintM(const ParsedStatement* s);
bool ktlRepPrintRV(const ParsedStatement* s);
bool ktlRepNoM(const ParsedStatement* s);
bool ktlRepNoU(const ParsedStatement* s);
bool ktlRepCanonical(const ParsedStatement* s);
bool ktlRepMean(const ParsedStatement* s);
bool ktlRepExact(const ParsedStatement* s);
int32_t ktlRepHType(const ParsedStatement* s);
int32_t ktlRepEType(const ParsedStatement* s);
// -1 absent, 0 HF, 1 HFL, 2 CM.
int32_t ktlRepEpsilonCode(const ParsedStatement* s);
void ktlRepSetHType(ParsedStatement* s, int32_t type);

// The factor matrix T of f from its code, levels, reference and values; false
// when two POLYNOMIAL level values are closer than 0.0001.
bool ktlRepFactorMatrix(RepeatedFactor* f);
// The raw transformation of the within-subject effect `mask` (bit i: factor i):
// p rows over the product of the level counts.
std::vector<double> ktlRepEffectMatrix(const std::vector<RepeatedFactor>& factors, uint32_t mask, int32_t* p);
// The within-subject effects in analysis order: by size, then by mask; those
// without every IDENTITY factor are left out.
std::vector<uint32_t> ktlRepEffectOrder(const std::vector<RepeatedFactor>& factors);
// The effect label (factor names joined by "*", cut under a common cap to
// width) and the names of its transformed variables; the factors' prefixes
// are set.
std::string ktlRepEffectLabel(const std::vector<RepeatedFactor>& factors, uint32_t mask, int32_t width);
std::vector<std::string> ktlrnam(std::vector<RepeatedFactor>* factors, uint32_t mask, int32_t width);

// Decimal digits of n (1 for 0; one more when negative).
int32_t ktlidig(int64_t n);
// The suffix message (200 to 203) of ordinal r.
int32_t ktlOrdinalMessage(int32_t r);
// The transformation legends of the factors of `mask`.
std::vector<std::string> ktlrleg(const std::vector<RepeatedFactor>& factors, uint32_t mask);
// The legends joined: ";" between them, with a leading ";" when two or more.
std::string ktlRepJoinLegends(const std::vector<std::string>& legends);
// 1'A1 / n of a packed n x n matrix, 0 below the relative round-off bound.
double SymAvg(const double* A, int32_t n);
// The same for the hypothesis SSCP of effect e under type t.
double Get4SS(KtlContext* ctx, int32_t type, int32_t effect);

// Greenhouse-Geisser epsilon of a packed p x p matrix: tr(A)^2 / (p tr(A^2)).
double ktlRepGGEpsilon(const double* A, int32_t p);
// The Huynh-Feldt-type epsilon (code 0 HF, 1 HFL, 2 CM) unclamped, from the
// GG epsilon, the subject count N, p and nu; *used gets the clamped value.
double ktlRepHFEpsilon(int32_t code, double gg, double N, int32_t p, double nu, double* used);
// Mauchly's criterion of a packed p x p matrix with its chi-square on nu
// error degrees of freedom; returns the degrees of freedom.
struct KtlSphericityRow {
  double df, mauchly, chisq, p;
};
KtlSphericityRow ktlRepSphericity(const double* A, int32_t p, double nu);

// The level table of the factors over the dependent variables.
void ktlrlev(KtlContext* ctx, const std::vector<RepeatedFactor>& factors, const std::vector<std::string>& depNames);

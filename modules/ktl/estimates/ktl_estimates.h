// The parameter estimates of a fit: the fit kept for them, the parameter
// names of the design columns and the expected-value texts of ALIASING.
#pragma once
#include <cstdint>
#include <string>
#include <vector>

struct KtlContext;

// Keeps the design block and the solutions of the swept matrix before the
// Type II sweeps change it (fitDesign, fitSolution).
void ktlKeepFit(KtlContext* ctx);

// The parameter name of every design column ("wool A", "wool*tension A H",
// "Intercept", "dose") and the width of the name column.
std::vector<std::string> ktlParameterNames(KtlContext* ctx, int32_t* width);

// Counted-text cell of a table: a length and the characters.
struct KtlTextCell {
  int64_t length;
  char* text;
};

// The expected value of the estimate of column c, from its alias row (one
// coefficient per design column): the terms whose coefficient exceeds the
// tolerance, joined with their signs. Without a buffer only the length is
// counted. Returns 1 when a term did not fit in 32767 characters.
int32_t MakeAlias(KtlContext* ctx, KtlTextCell* cell, const double* aliasRow, const std::vector<std::string>& names);

// The multivariate tests of the MANOVA statement: the request that carries
// the hypothesis and error SSCP matrices of one test, the four statistics with
// their F approximations, the characteristic roots of H relative to E + H,
// the partial correlations of an error matrix and the canonical analysis.
// Symmetric matrices are packed, lower triangle by rows.
#pragma once
#include <cstdint>

#include "qor/parsed_statement.h"

struct KtlContext;

// Request flags.
enum : uint8_t {
  KTL_MT_WITHIN = 0x80,      // within-subject mode (REPEATED): legends in the labels
  KTL_MT_SUMMARY = 0x40,     // keep the hypothesis diagonals for the summary tables
  KTL_MT_MULTIVARIATE = 0x20,
  KTL_MT_PRINT_H = 0x10,
  KTL_MT_ROOTS = 0x08,       // print the characteristic roots and vectors
  KTL_MT_CANONICAL = 0x04,
  KTL_MT_TRANSFORMED = 0x02, // H already holds M H M'
};

// One multivariate test: filled by the statement, consumed by ktlrma.
struct MultTestRequest {
  uint8_t flags;
  int32_t p;                 // order of the matrices
  double* H;                 // hypothesis SSCP (overwritten)
  int32_t q;                 // hypothesis degrees of freedom
  const double* M;           // p rows of nd coefficients, or null
  int32_t nd;                // dependents (the columns of M)
  double* scratch;           // packed p: transformed H; the untouched H for the canonical analysis
  double* E;                 // error SSCP
  double errorDf;
  char hypothesisHeader[500];
  char errorHeader[500];
  const char* hypothesisName;
  const char* names;         // p names of nameLength characters, blank-padded
  int32_t nameLength;
  const char* legend;        // transformation legend of within-subject effects; empty for MANOVA
  int32_t legendCount;       // the legends joined in it
  double* T;                 // packed work: E + H, then its Cholesky factor
  double* V;                 // p x p: vector i in row i
  double* theta;             // p roots of (E+H)^-1 H
  double* work;              // 9p doubles; afterwards the roots of E^-1 H
  char* canNames;            // p names of 8 characters
  double* totalCov;          // total covariance (canonical analysis)
  int32_t exact;
  // The hypothesis diagonals kept for the summary tables: a record of p per
  // test, appended from summary[summaryCount * p].
  double* summary;
  int32_t summaryCount, summaryCapacity;
};

// The four statistics of one hypothesis.
struct MultStatRow {
  double value, F, numDf, denDf, probF;
};
struct MultStatExact {
  double F, numDf, denDf, p;
};
struct MultStatResult {
  double S, M, N;
  MultStatRow approx[4];     // Wilks, Pillai, Hotelling-Lawley, Roy
  MultStatExact exact[4];
};

// The F approximation ('W', 'P', 'H', 'R'), the adjusted Pillai ('2') or an
// exact probability ('1', '3', '4') of one statistic; returns the probability.
double zmultf(char code, int32_t q, int32_t p, double statistic, double T, double* F, double* numdf,
              double* dendf);
// The statistics of the roots theta (largest first) of p variables with r
// singular pivots; false with *error = 1 when p - r exceeds nu.
bool zmulcom(const double* theta, int32_t p, int32_t q, int32_t r, int32_t* error, int32_t exact, double nu,
             MultStatResult* out);

// Reduces A to L^-1 A L^-T with B = LL' (B overwritten by L, A by the
// result); pivots below tol times their original diagonal are singular and
// zeroed. Returns the number of singular pivots; work holds 3n doubles.
int32_t zmred1(int32_t n, double* A, double* B, double* work, double tol);
// Roots theta of H x = theta T x, largest first, and min(n, nvec) vectors x
// with x'Tx = 1. Returns the singular pivots of T, or an eigen code <= -30.
int32_t zcanht(int32_t n, double* H, double* T, double* theta, int32_t nvec, double* V, double tol,
               double* work);

// R = M S M' (m rows of nd) with round-off on the diagonal cleared; W holds nd.
void ktlrmqf(const double* S, const double* M, int32_t nd, int32_t m, double* R, double* W);
// Gram-Schmidt orthonormalisation of the r rows of length n of M in place.
void zorth(double* M, int32_t r, int32_t n, double* work);
void GetDiag(const double* S, int32_t n, double* out);
// Canonical structure: out[k f + l] the correlations of canonical variable k
// with variable l under S, then the e canonical and f variable standard
// deviations. Returns 1 when a variance was not positive.
int32_t struc(const MultTestRequest* req, const double* S, int32_t e, double* out);

// Requests of ktlrmss.
enum : int32_t { KTL_RMSS_CONTRAST = 67, KTL_RMSS_ERROR = 69, KTL_RMSS_EFFECT = 72 };
// One SSCP matrix of a test: request 67 (subject: the 1-based CONTRAST
// number) or 72 into H, 69 into T; effect -1 is the residual. The type is
// read and replaced by the type used; returns the error df for 69.
double ktlrmss(KtlContext* ctx, int32_t request, int32_t subject, int32_t* type, MultTestRequest* req);

// The tests of one hypothesis.
void ktlrma(KtlContext* ctx, MultTestRequest* req);
// The canonical analysis of one hypothesis (r singular pivots).
void ktlcan(KtlContext* ctx, MultTestRequest* req, int32_t r);
// The two-sided p-value of a partial correlation r on df degrees of freedom
// (missing for r = 0, df = 0 or a failed t probability; 0 for |r| = 1).
double ktlPartialCorrProb(double r, double df);
// The PartialCorr table of an error matrix of order e.
void ktlpcor(KtlContext* ctx, const double* E, double* scratch, double* sd, int32_t e, int32_t transformed,
             const char* names, double dfe, int32_t width);

// A matrix table; a second layer (its columns prefixed) is optional.
struct KtlMatrixLayer {
  const double* data;
  const char* storage;       // "sp", "sb", "sf", "rb", "rf"
  const char* columnPrefix;  // the second layer's column-name prefix, or null
};
void ktlMatrixTable(KtlContext* ctx, const char* name, int32_t labelId, const char* templatePath, int32_t rows,
                    int32_t cols, const char* rowNames, int32_t rowWidth, const char* colNames, int32_t colWidth,
                    const KtlMatrixLayer* layers, int32_t layerCount, const char* header, const char* cornerLabel,
                    const char* dynName, const char* dynValue, const char* labelText = nullptr);
// An output group labelled by a text; close it with ktltgcls.
void* ktlManGroup(KtlContext* ctx, const char* name, const char* label);
// Title line `line` set to a message of catalog 172, or with message 0 the
// titles cleared from that line on.
void ktlManTitle(KtlContext* ctx, int32_t line, int32_t messageId);
// Title line `line` set to a text.
void ktlManTitleText(KtlContext* ctx, int32_t line, const char* text);

// The options of a parsed MANOVA statement.
bool ktlManPrintH(const ParsedStatement* s);
bool ktlManPrintE(const ParsedStatement* s);
bool ktlManCanonical(const ParsedStatement* s);
void ktlManDropCanonical(ParsedStatement* s);
bool ktlManOrth(const ParsedStatement* s);
bool ktlManSummary(const ParsedStatement* s);
bool ktlManAll(const ParsedStatement* s);
bool ktlManMatrixForm(const ParsedStatement* s);
bool ktlManExact(const ParsedStatement* s);
int32_t ktlManHType(const ParsedStatement* s);
int32_t ktlManEType(const ParsedStatement* s);
void ktlManSetHType(ParsedStatement* s, int32_t type);
void ktlManSetEType(ParsedStatement* s, int32_t type);

// Statistics of packed symmetric matrices for the covariance of the
// estimates: the sandwich with its small-sample correction, and the
// eigenvalue, determinant and norm summaries of one matrix or of a matrix
// compared with a reference (the CovBDetails table prints them side by side).
#pragma once
#include <cstdint>

struct TvlProcState;

// The summary of one matrix of order n. maxEigen, minEigen, det and
// pseudoDet are missing until eigenvalues are available; the cmp* fields are
// set in the record of the compared matrix only.
struct TvlMatStats {
  int32_t order;
  int32_t nonzeroEigen;      // |lambda| > tol
  int32_t zeroEigen;
  int32_t positiveEigen;     // lambda > tol
  int32_t negativeEigen;     // lambda < -tol
  int32_t pad;
  int64_t nonzeroElements;   // of the full n x n matrix
  double maxEigen;
  double minEigen;           // the smallest of the non-zero eigenvalues
  double logDet;             // missing once an eigenvalue is zero or negative
  double logPseudoDet;       // missing once an eigenvalue is negative
  double det;
  double pseudoDet;
  double trace;
  double rowSumNorm;
  double frobenius;
  double cmpTrace;           // trace of A^(-1/2) B A^(-1/2)
  double cmpDistance;        // Frobenius norm of A - B
  double cmpConcordance;     // 1 - h/g
};

// Eigenvalue, determinant and element statistics of M (packed, order n) from
// its n eigenvalues; the record's counts and extremes are added to.
void GetMatStats(const double* eigenvalues, const double* M, int64_t n, double tol, TvlMatStats* stats);

// B (packed) corrected in place: without the state's MBN request A B A,
// else c A B A + delta phi A. work: n x n doubles or null. 0, or 30 when the
// singular values of A B cannot be found (B unchanged).
int32_t tvlmbn(TvlProcState* state, const double* A, double* B, int64_t n, double* work, double nObs, double nSub);

// Statistics of A and of B, with the comparisons of B against A in B's
// record. work: n(n+1)/2 doubles or null. 0, or 30 when A's eigen
// decomposition fails.
int32_t tvlmsim(const double* A, const double* B, int64_t n, double* work, TvlMatStats* statsA, TvlMatStats* statsB,
                double tol);

// Statistics of M. 0, or 30 when the eigen decomposition fails (the four
// eigenvalue counts are then -1).
int32_t tvlmdig(const double* M, double* work, TvlMatStats* stats, int64_t n, double tol);

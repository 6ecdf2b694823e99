// Packed, triangular and dense matrix kernels built from the vector kernels.
// S, A, B: packed symmetric; L: packed lower triangle; dense row after row.
// Sizes are signed 32-bit; a size below 1 gives empty sums and loops. With a
// nonzero sign a kernel adds sign times its result instead of overwriting.
#pragma once
#include <cstdint>

extern "C" {

double zmxtr(const double* A, int32_t n);
double zmxins(const double* A, const double* B, int32_t n);
double zmxq1(const double* x, const double* S, int32_t n, int32_t s);
double zmxq2(const double* x, const double* A, int32_t n, int32_t s);
double zmxtq(const double* X, const double* S, int32_t n, int32_t m);
double zmxbi(const double* x, const double* y, const double* S, int32_t n);
double zmxbi1(const double* x, const double* y, const double* S, int32_t n, int32_t sx, int32_t sy);
double zmxin1(const double* x, const double* y, int32_t n, int32_t s);
double zmxin2(const double* x, const double* y, int32_t n, int32_t sx, int32_t sy);
double zqform(const double* S, int32_t n, const double* X, int32_t m, double* R, double* W, int32_t add);

void zmxrr(const double* A, const double* B, double* C, int32_t m, int32_t k, int32_t n);
void zmxsr(const double* S, const double* R, double* Out, int32_t n, int32_t m);
void zmxrs(const double* R, const double* S, double* Out, int32_t m, int32_t n);
void zmxss(const double* A, const double* B, double* C, int32_t n);
void zmxs2(const double* A, double* Out, int32_t n);
void zmxss1(const double* A, const double* B, double* Out, int32_t n);
void zmxsl(const double* S, const double* L, double* Out, int32_t n);
void zmxlr(const double* L, const double* X, double* Out, int32_t n, int32_t m);
void zmxrl(const double* R, const double* L, double* Out, int32_t m, int32_t n);
void zmxru(const double* R, const double* L, double* Out, int32_t m, int32_t n);
void zmxvs(const double* x, const double* S, double* out, int32_t s, int32_t n);
void zmxrsr(const double* R, const double* S, double* Out, int32_t m, int32_t n, int32_t sign);
void zmxrts(const double* P, const double* S, double* Out, int32_t k, int32_t n, double* w, int32_t sign);
void zmxrrt(const double* R, int32_t m, int32_t n, double* Out);
void zmxrtr(const double* R, int32_t m, int32_t n, double* Out);
void zmxout(const double* x, const double* y, double* M, int32_t n, int32_t m);
int32_t zmxsc1(const double* x, int32_t n, double* S);
int32_t zmxscp(const double* x, int32_t n, double* S, double w);

void zmxsss(const double* A, double* B, int32_t n, double* W);
void zmxlsu(const double* L, double* S, int32_t n, double* W);
void zmxusl(const double* L, double* S, int32_t n, double* W);
void zmxls1(const double* L, double* S, int32_t n, double* W, const int32_t* len);
void zmxus1(const double* L, double* S, int32_t n, double* W, const int32_t* len);
void zmxllt(double* L, int32_t n);
void zmxltl(double* L, int32_t n);

// Row and column of a packed position; returns the row.
int32_t zmxun(int64_t pos, int32_t* col, int32_t* row);
// dst (n x m) = transpose of src (m x n).
void hzmxrt(const double* src, double* dst, int32_t m, int32_t n);

}  // extern "C"

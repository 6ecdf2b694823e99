// Singular value decomposition A = U diag(w) V' (Golub-Reinsch), dense row
// after row with explicit strides.
#pragma once
#include <cstdint>

extern "C" {

// U in a and V in v (v may be null: U only; v == a: V only, in a). Status 0,
// -(k+1) when value k did not converge, 1 when the superdiagonal stayed large,
// 99 for bad arguments (n < 1, m < n, a, w or rv1 null, a missing or infinite
// element of a; nothing is touched then).
int32_t zsvd(int32_t m, int32_t n, double* a, double* v, double* w, double* rv1);

double zsvd1(int32_t withu, int32_t m, int32_t n, int32_t p, int32_t lda, int32_t ldb, int32_t ldv, double* a,
             double* b, double* v, double* w, double* rv1);
int32_t zsvd2(int32_t withu, int32_t m, int32_t n, int32_t p, int32_t lda, int32_t ldb, int32_t ldv, double* a,
              double* b, double* v, double* w, double* rv1, double anorm);
void zsvdsor(int32_t withu, int32_t m, int32_t n, int32_t lda, int32_t ldv, double* a, double* v, double* w);

}  // extern "C"

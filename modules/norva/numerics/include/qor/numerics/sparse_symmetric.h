// The zslu package: a direct solver for large sparse symmetric systems over
// caller-owned arrays. Indices and counts are signed 64-bit and 0-based; no
// routine allocates. Variable-length outputs take a capacity and report
// overflow by their result.
//
// Row-indexed storage of an n by n matrix: index[0..n] are row pointers
// (index[0] = n + 1), the off-diagonal entries of row i are index[index[i]] ..
// index[index[i+1]-1] (their column indices); values[0..n-1] hold the diagonal,
// values[k] for k > n the value of index position k. The general form appends a
// second half: values[k + nnz] is the mirrored element (index[k], i), with
// nnz = index[n] - index[0].
//
// Factor values (symmetric): position i < n holds 1/R(i,i) (0 for a dropped
// row), position k of row i holds R(i, F[k]); P A P' = R'R. Factor rows and all
// vectors handed to the factor routines are numbered by elimination step.
#pragma once
#include <cstdint>

extern "C" {

// ---- storage, ordering and symbolic factorization ----
int64_t zslucon(int32_t mode, int32_t kind, int64_t n, int64_t count, const int64_t* first,
                const int64_t* second, const double* values, int64_t* index, double* sa);
int64_t zslumdg(int64_t n, int64_t* capacity, const int64_t* index, int64_t* order, int64_t* position,
                int64_t* degree, int64_t* head, int64_t* entryNode, int64_t* entryNext, int32_t givenOrder);
// The same ordering where the lists grow while it runs. *listCapacity is the
// size of the two list arrays; when the room runs out, grow(context, used,
// least, entryNode, entryNext, listCapacity) replaces both arrays by ones of
// at least least entries that hold entries 0 to used unchanged, sets
// *listCapacity to their size and returns 0, and the ordering goes on where it
// stopped. A nonzero return of grow (or no grow function) ends the ordering
// with the verdict of zslumdg (1 or -(s+1)). On success *factorLength is the
// length the factor index array needs (zslumdg's capacity on success).
typedef int32_t (*ZsluListGrow)(void* context, int64_t used, int64_t least, int64_t** entryNode,
                                int64_t** entryNext, int64_t* listCapacity);
int64_t zslumdgGrowing(int64_t n, int64_t* listCapacity, int64_t* factorLength, const int64_t* index,
                       int64_t* order, int64_t* position, int64_t* degree, int64_t* head, int64_t** entryNode,
                       int64_t** entryNext, int32_t givenOrder, ZsluListGrow grow, void* context);
int64_t zslussf(int64_t n, int64_t* capacity, const int64_t* order, const int64_t* position,
                const int64_t* degree, const int64_t* head, const int64_t* entryNode, const int64_t* entryNext,
                int64_t* factorIndex);
int64_t zslusfp(int64_t n, int64_t* capacity, const int64_t* index, const int64_t* order, int64_t* position,
                int64_t* work, int64_t* factorIndex);

// ---- numeric factorizations ----
void zsluinu(int32_t kind, const double* maskIn, double* maskOut, int64_t n, const int64_t* index,
             const int64_t* F, const int64_t* position, const double* values, double* factorValues);
int64_t zslusn2(int32_t init, int64_t n, const int64_t* index, const int64_t* F, const int64_t* position,
                int64_t* cursor, double tol, const double* values, double* factorValues, double* work);
int64_t zslusnf(int32_t init, int64_t n, const int64_t* index, const int64_t* F, const int64_t* position,
                int64_t* cursor, double tol, const double* values, double* factorValues, double* work2,
                double* work1);
int64_t zslusn3(int32_t init, const double* maskIn, double* maskOut, int64_t n, const int64_t* index,
                const int64_t* F, double tol, const int64_t* position, int64_t* cursor, const double* values,
                double* factorValues, double* work);
int64_t zslusn4(int32_t init, int64_t n, const int64_t* index, const int64_t* F, const int64_t* position,
                const double* values, double tol, double* factorValues, char* signs);

// ---- solves (position: entry i = elimination step of matrix row i) ----
void zsluso2(int64_t n, int64_t* position, const int64_t* F, const double* factorValues, double* b);
void zslusos(int64_t n, int64_t* position, const int64_t* F, const double* factorValues, double* b);
void zsluso3(int64_t n, const double* maskOut, const int64_t* F, const double* factorValues, double* b);
void zsluso4(int64_t n, int64_t* position, const int64_t* F, const double* factorValues, double* b,
             const char* signs);

// ---- products, half solves, quadratic forms, residual (p: the order array) ----
void zslumli(int64_t n, int64_t* p, const int64_t* F, const double* factorValues, double* v);
void zslumui(int64_t n, int64_t* p, const int64_t* F, const double* factorValues, double* v);
void zslumuv(int64_t n, int64_t* p, const int64_t* F, const double* factorValues, double* v);
void zslumlv(int64_t n, int64_t* p, const int64_t* F, const double* factorValues, double* v);
void zslumul(const int64_t* map, int64_t n, const int64_t* index, const double* values, const double* x,
             double* y);
void zsluqaf(int64_t n, int64_t m, int64_t stride, const int64_t* index, const double* values, const double* X,
             double* out, double* work);
void zsluqa2(int64_t n, int64_t m, int64_t stride, int64_t* p, const int64_t* F, const double* factorValues,
             const double* X, double* out, double* work);
double zslures(int64_t n, const int64_t* index, const double* values, const double* x, const double* b,
               double* r);

// ---- adjoint and tangent sweeps over the factor pattern ----
void zslud2(int64_t first, const int64_t* F, const double* factorValues, double* Z, double tol);
void zslud4(int64_t first, const int64_t* F, const double* factorValues, double* Z, const char* signs,
            double tol);
void zsludd2(int64_t n, const int64_t* F, const double* factorValues, const double* Y, double* W, double* V,
             double tol);
void zsludd4(int64_t n, const int64_t* F, const double* factorValues, const double* Y, double* W, double* V,
             const char* signs, double tol);

}  // extern "C"

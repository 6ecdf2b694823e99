// The row-wise Cholesky factor of a large packed triangle in its own area,
// held meanwhile as panels of rows so that the work past the diagonal blocks
// is matrix products.
#pragma once
#include <cstdint>

// Doubles the packed triangle of order end needs for the panels, whatever
// rows came before: at least end(end+1)/2.
int64_t nrvRowPanelsArea(int64_t end);

// Rows [first, end) of the row-wise factor of the packed A (rows before
// first already factored, as zchol leaves them), A holding
// nrvRowPanelsArea(end) doubles: the pivot of row k counts when above
// tol * |diag[k]| (tol when diag[k] is 0), else its row is zero and later
// rows have a zero in its column. Returns the pivots that count; A is packed
// again on return. threads share the work on a split fixed by the order
// alone, so the result does not depend on them.
int32_t nrvFactorRowPanels(double* A, int64_t first, int64_t end, const double* diag, double tol, int32_t threads);

// The largest order the containment ranks factor through a square copy of
// the rows; past it, by panels (tests lower it to reach the panels on
// small designs).
extern int64_t nrvDfSquareOrderMax;

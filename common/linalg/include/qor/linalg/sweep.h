// The one-pivot sweep of a packed symmetric matrix.
//
// Sign convention (shared by the host sweep service zsweep, which calls this
// routine): with S the swept rows and T the others, the (S,S) block holds
// inv(A_SS), the (T,T) block the residual A_TT - A_TS inv(A_SS) A_ST, and an
// element (i, j), j < i, whose rows differ in status holds +c(i, j) when the
// larger index i is unswept and -c(j, i) when i is swept, c(t, s) being
// (A_TS inv(A_SS))(t, s). Sweeping a swept pivot again undoes it.
#pragma once
#include <cstdint>

// One byte per row: '0' not swept, '1' swept.
typedef char SweepStatus;

extern "C" {

// Sweeps pivot k when it passes the tolerance test (tol >= 0: pivot > tol;
// tol < 0: |pivot| > -tol); otherwise, or for k outside [0, n), nothing changes.
// work: n doubles of scratch.
void hkzsweep(double* A, int32_t k, int32_t n, SweepStatus* status, double* work, double tol);

// The same sweep of pivot k over the listed rows alone (ascending, the pivot
// row among them); the other rows are left as they were. The entries of the
// listed rows in the listed columns come out as the whole sweep gives them,
// bit for bit (the other columns of those rows do not).
void hkzsweepRows(double* A, int32_t k, int32_t n, SweepStatus* status, double* work, double tol,
                  const int32_t* rows, int32_t rowCount);

// The tolerance test of the sweep, shared by every sweep path.
int32_t zsweepPivotPasses(double pivot, double tol);

// Row update of the sweep: row i of A minus mult times old[0 .. i]. The
// threaded sweep uses the same routine so both paths give the same bits.
void zsweepRowUpdate(double* A, int32_t i, double mult, const double* old);

}  // extern "C"

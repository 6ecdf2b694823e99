// The active set of the gradient techniques: the rows held as equalities, an
// orthonormal basis of their null space (Householder QR of the rows), the
// Lagrange multipliers, and the blocking step of the inactive rows.
#pragma once
#include <cstdint>
#include <vector>

#include "nlo_engine.h"

namespace nlo {

struct ActiveSet {
  std::vector<int64_t> rows;  // indices into Engine::rows, independent
  std::vector<double> Q;      // n x n orthogonal, row-major; columns k.. span the null space
  std::vector<double> R;      // k x k upper triangle, row-major: A_W' = Q[:, :k] R
  int64_t n = 0;
  int64_t nz() const { return n - (int64_t)rows.size(); }
};

// The basis of the rows in s.rows.
void rebuild(const Engine& e, ActiveSet& s);
bool isActive(const ActiveSet& s, int64_t row);
// Adds a row when it is independent of the active ones (rebuilding the basis);
// false when it is not.
bool addRow(const Engine& e, ActiveSet& s, int64_t row);
void dropRow(const Engine& e, ActiveSet& s, int64_t position);

// vz = Z'v (nz values), v = Z vz (n values).
void toNull(const ActiveSet& s, const double* v, double* vz);
void fromNull(const ActiveSet& s, const double* vz, double* v);
// Z'HZ of a packed H, packed.
void reducedHessian(const ActiveSet& s, const double* H, double* Hz);
// The multipliers of the active rows: least squares of A_W' lambda = g.
void multipliers(const ActiveSet& s, const double* g, double* lambda);
// The active inequality whose multiplier is most negative (below -tol), as a
// position in s.rows; -1 when there is none.
int64_t rowToRelease(const Engine& e, const ActiveSet& s, const double* g, double tol);
// The largest step t <= tMax along p before an inactive row is reached; the
// row that blocks (-1 for none; a row reached at tMax itself blocks).
double blockingStep(const Engine& e, const ActiveSet& s, const double* x, const double* p, double tMax,
                    int64_t* blocking);
// The rows that hold with equality at x (all equalities, binding inequalities).
void activateBinding(const Engine& e, ActiveSet& s, const double* x);
// Puts x exactly on a bound row that became active.
void snapToRow(const Engine& e, int64_t row, double* x);

// Packed Cholesky in place (lower by rows); false when not positive definite.
bool choleskyPacked(double* L, int64_t m);
// Solves (L L') x = b in place.
void choleskySolve(const double* L, int64_t m, double* b);

}  // namespace nlo

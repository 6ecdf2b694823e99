// Fixtures of the sparse symmetric package tests: dense matrices with the
// patterns the package meets (grid Laplacians, random sparse SPD, crossed
// random-effect designs), conversion to the row-indexed storage, the ordering
// and structure as a caller builds them, and dense LAPACK references.
#pragma once
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <fstream>
#include <map>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "qor/numerics/sparse_symmetric.h"
#include "qor_test.h"

extern "C" {
void dpotrf_(const char* uplo, const int* n, double* a, const int* lda, int* info);
void dpotri_(const char* uplo, const int* n, double* a, const int* lda, int* info);
void dgesv_(const int* n, const int* nrhs, double* a, const int* lda, int* ipiv, double* b, const int* ldb,
            int* info);
}

namespace sparsetest {

// Dense n x n, element (i, j) at i*n + j.
struct Dense {
  int64_t n = 0;
  std::vector<double> a;
  explicit Dense(int64_t order = 0) : n(order), a((size_t)(order * order), 0.0) {}
  double& operator()(int64_t i, int64_t j) { return a[(size_t)(i * n + j)]; }
  double operator()(int64_t i, int64_t j) const { return a[(size_t)(i * n + j)]; }
};

// Row-indexed storage: upper triangle by rows (symmetric form) or with the second
// half of the general form.
struct Stored {
  int64_t n = 0;
  std::vector<int64_t> index;
  std::vector<double> values;
  int64_t nnz() const { return index[n] - index[0]; }
};

inline Stored toStored(const Dense& A, bool general = false) {
  Stored s;
  s.n = A.n;
  s.index.assign((size_t)A.n + 1, 0);
  std::vector<int64_t> cols;
  std::vector<double> up, low;
  for (int64_t i = 0; i < A.n; i++) {
    s.index[i] = A.n + 1 + (int64_t)cols.size();
    for (int64_t j = i + 1; j < A.n; j++)
      if (A(i, j) != 0.0 || A(j, i) != 0.0) {
        cols.push_back(j);
        up.push_back(A(i, j));
        low.push_back(A(j, i));
      }
  }
  s.index[A.n] = A.n + 1 + (int64_t)cols.size();
  s.index.insert(s.index.end(), cols.begin(), cols.end());
  s.values.assign((size_t)A.n + 1, 0.0);
  for (int64_t i = 0; i < A.n; i++) s.values[i] = A(i, i);
  s.values.insert(s.values.end(), up.begin(), up.end());
  if (general) s.values.insert(s.values.end(), low.begin(), low.end());
  return s;
}

// Order, position and factor structure as the Norva assembly builds them:
// the ordering with list room doubled as it runs out, then the symbolic factor.
struct Structure {
  std::vector<int64_t> order, position, F;
  int64_t listCapacity = 0;
};

inline int32_t growDoubled(void* context, int64_t, int64_t least, int64_t** node, int64_t** next,
                           int64_t* capacity) {
  auto* lists = static_cast<std::vector<int64_t>*>(context);
  int64_t cap = *capacity;
  while (cap < least) cap *= 2;
  lists[0].resize((size_t)cap);
  lists[1].resize((size_t)cap);
  *node = lists[0].data();
  *next = lists[1].data();
  *capacity = cap;
  return 0;
}

inline Structure analyse(const Stored& s, const std::vector<int64_t>* given = nullptr) {
  const int64_t n = s.n;
  Structure st;
  st.order.assign((size_t)std::max<int64_t>(n, 1), 0);
  st.position.assign(st.order.size(), 0);
  if (given) st.order = *given;
  std::vector<int64_t> degree(st.order.size()), head(st.order.size());
  int64_t cap = 2 * (int64_t)s.index.size(), c = 0;
  std::vector<int64_t> lists[2] = {std::vector<int64_t>((size_t)cap), std::vector<int64_t>((size_t)cap)};
  int64_t *node = lists[0].data(), *next = lists[1].data();
  EXPECT_EQ(zslumdgGrowing(n, &cap, &c, s.index.data(), st.order.data(), st.position.data(), degree.data(),
                           head.data(), &node, &next, given ? 1 : 0, growDoubled, lists),
            0);
  st.listCapacity = cap;
  if (n < 1) c = 1;
  st.F.assign((size_t)c, 0);
  EXPECT_EQ(zslussf(n, &c, st.order.data(), st.position.data(), degree.data(), head.data(), node, next,
                    st.F.data()),
            0);
  st.F.resize((size_t)c);
  return st;
}

// P A P' with the order array: (s, t) = A(order[s], order[t]).
inline Dense permuted(const Dense& A, const std::vector<int64_t>& order) {
  Dense B(A.n);
  for (int64_t s = 0; s < A.n; s++)
    for (int64_t t = 0; t < A.n; t++) B(s, t) = A(order[s], order[t]);
  return B;
}

// Dense Cholesky A = R'R (R upper, row-major in the result); false if not SPD.
inline bool denseCholesky(const Dense& A, Dense& R) {
  R = A;
  int n = (int)A.n, info = 0;
  // Row-major upper = column-major lower.
  dpotrf_("L", &n, R.a.data(), &n, &info);
  for (int64_t i = 0; i < A.n; i++)
    for (int64_t j = 0; j < i; j++) R(i, j) = 0.0;
  return info == 0;
}

inline double denseLogDet(const Dense& A) {
  Dense R;
  if (!denseCholesky(A, R)) return NAN;
  double s = 0;
  for (int64_t i = 0; i < A.n; i++) s += 2.0 * std::log(R(i, i));
  return s;
}

inline Dense denseInverse(const Dense& A) {
  Dense X(A.n);
  for (int64_t i = 0; i < A.n; i++) X(i, i) = 1.0;
  Dense M = A;
  int n = (int)A.n, info = 0;
  std::vector<int> piv((size_t)n);
  dgesv_(&n, &n, M.a.data(), &n, piv.data(), X.a.data(), &n, &info);
  // Column-major solve of A' X' = I: A symmetric here or the caller transposes.
  Dense T(A.n);
  for (int64_t i = 0; i < A.n; i++)
    for (int64_t j = 0; j < A.n; j++) T(i, j) = X(j, i);
  return T;
}

inline std::vector<double> multiply(const Dense& A, const std::vector<double>& x) {
  std::vector<double> y((size_t)A.n, 0.0);
  for (int64_t i = 0; i < A.n; i++) {
    long double s = 0;
    for (int64_t j = 0; j < A.n; j++) s += (long double)A(i, j) * x[j];
    y[i] = (double)s;
  }
  return y;
}

inline double infNorm(const std::vector<double>& x) {
  double m = 0;
  for (double v : x) m = std::max(m, std::fabs(v));
  return m;
}
inline double infNorm(const Dense& A) {
  double m = 0;
  for (int64_t i = 0; i < A.n; i++) {
    double s = 0;
    for (int64_t j = 0; j < A.n; j++) s += std::fabs(A(i, j));
    m = std::max(m, s);
  }
  return m;
}

inline std::vector<double> randomVector(std::mt19937_64& g, size_t n) {
  std::uniform_real_distribution<double> u(-1.0, 1.0);
  std::vector<double> v(n);
  for (auto& x : v) x = u(g);
  return v;
}

// ---- fixture matrices ----

// The 5-point Dirichlet Laplacian of an m x m grid.
inline Dense laplacian(int64_t m) {
  Dense A(m * m);
  for (int64_t r = 0; r < m; r++)
    for (int64_t c = 0; c < m; c++) {
      const int64_t i = r * m + c;
      A(i, i) = 4.0;
      if (c + 1 < m) A(i, i + 1) = A(i + 1, i) = -1.0;
      if (r + 1 < m) A(i, i + m) = A(i + m, i) = -1.0;
    }
  return A;
}

// The same Laplacian straight into the row-indexed storage (large grids).
inline Stored laplacianStored(int64_t m) {
  Stored s;
  s.n = m * m;
  s.index.assign((size_t)s.n + 1, 0);
  std::vector<int64_t> cols;
  for (int64_t i = 0; i < s.n; i++) {
    s.index[i] = s.n + 1 + (int64_t)cols.size();
    if ((i % m) + 1 < m) cols.push_back(i + 1);
    if (i + m < s.n) cols.push_back(i + m);
  }
  s.index[s.n] = s.n + 1 + (int64_t)cols.size();
  s.index.insert(s.index.end(), cols.begin(), cols.end());
  s.values.assign((size_t)s.n, 4.0);
  s.values.push_back(0.0);
  s.values.insert(s.values.end(), cols.size(), -1.0);
  return s;
}

// Symmetric random pattern of the given density; with dominant, a diagonally
// dominant SPD matrix with random off-diagonal values.
inline Dense randomSparse(int64_t n, double density, uint64_t seed, bool dominant = true) {
  std::mt19937_64 g(seed);
  std::uniform_real_distribution<double> u(0.0, 1.0), v(-1.0, 1.0);
  Dense A(n);
  for (int64_t i = 0; i < n; i++)
    for (int64_t j = i + 1; j < n; j++)
      if (u(g) < density) A(i, j) = A(j, i) = v(g);
  if (dominant)
    for (int64_t i = 0; i < n; i++) {
      double s = 0;
      for (int64_t j = 0; j < n; j++) s += std::fabs(A(i, j));
      A(i, i) = s + 0.5 + u(g);
    }
  return A;
}

inline std::vector<std::vector<std::string>> readCsv(const std::string& path) {
  std::vector<std::vector<std::string>> rows;
  std::ifstream in(path);
  std::string line;
  while (std::getline(in, line)) {
    std::vector<std::string> f;
    std::string cell;
    std::stringstream ss(line);
    while (std::getline(ss, cell, ',')) {
      cell.erase(std::remove(cell.begin(), cell.end(), '"'), cell.end());
      f.push_back(cell);
    }
    rows.push_back(f);
  }
  return rows;
}

// M = Z'Z + I for penicillin: Z = [plate indicators (sorted) | sample indicators].
inline Dense penicillin(std::vector<std::string>* levels = nullptr) {
  auto rows = readCsv(qortest::sharedPath("data/penicillin.csv"));
  std::map<std::string, int> plates, samples;
  for (size_t r = 1; r < rows.size(); r++) {
    plates[rows[r][1]] = 0;
    samples[rows[r][2]] = 0;
  }
  int k = 0;
  for (auto& p : plates) p.second = k++;
  for (auto& p : samples) p.second = k++;
  Dense M(k);
  for (int i = 0; i < k; i++) M(i, i) = 1.0;
  for (size_t r = 1; r < rows.size(); r++) {
    const int a = plates[rows[r][1]], b = samples[rows[r][2]];
    M(a, a) += 1;
    M(b, b) += 1;
    M(a, b) += 1;
    M(b, a) += 1;
  }
  if (levels) {
    levels->assign((size_t)k, "");
    for (auto& p : plates) (*levels)[p.second] = p.first;
    for (auto& p : samples) (*levels)[p.second] = p.first;
  }
  return M;
}

inline double referenceScalar(const std::string& item, const std::string& quantity) {
  for (auto& r : readCsv(qortest::sharedPath("reference/numerics/numerics_scalars.csv")))
    if (r.size() >= 4 && r[0] == item && r[1] == quantity && r[3] == "reference") return std::stod(r[2]);
  ADD_FAILURE() << "no reference value " << item << "/" << quantity;
  return NAN;
}

// Numeric factorization with zslusn2 over a structure.
struct Factor {
  std::vector<double> fv;
  int64_t result = 0;
};
inline Factor choleskyFactor(const Stored& s, const Structure& st, double tol = 1e-12) {
  Factor f;
  f.fv.assign(st.F.size(), 0.0);
  std::vector<int64_t> cursor((size_t)s.n + 1);
  std::vector<double> work((size_t)s.n + 1);
  f.result = zslusn2(1, s.n, s.index.data(), st.F.data(), st.position.data(), cursor.data(), tol,
                     s.values.data(), f.fv.data(), work.data());
  return f;
}

// R (upper, dense, in step numbering) from the stored factor values: diagonal
// 1/fv (0 for a dropped row), row entries as stored.
inline Dense factorMatrix(int64_t n, const std::vector<int64_t>& F, const std::vector<double>& fv) {
  Dense R(n);
  for (int64_t i = 0; i < n; i++) {
    R(i, i) = fv[i] != 0.0 ? 1.0 / fv[i] : 0.0;
    for (int64_t k = F[i]; k < F[i + 1]; k++) R(i, F[k]) = fv[k];
  }
  return R;
}

inline double relativeFrobenius(const Dense& X, const Dense& Y) {
  double d = 0, s = 0;
  for (size_t i = 0; i < X.a.size(); i++) {
    d += (X.a[i] - Y.a[i]) * (X.a[i] - Y.a[i]);
    s += Y.a[i] * Y.a[i];
  }
  return std::sqrt(d / s);
}

}  // namespace sparsetest

// The dense reference computations of fit_dense.h (a file of their own so
// that the sanitizer build can compile them optimized).
#include "fit_dense.h"

#include <cmath>
#include <fstream>
#include <map>
#include <sstream>
#include <utility>

namespace fitdense {

Mat mul(const Mat& A, const Mat& B) {
  Mat C(A.rows, B.cols);
  for (int i = 0; i < A.rows; ++i)
    for (int k = 0; k < A.cols; ++k) {
      double x = A(i, k);
      // Skipping zeros saves a whole inner loop for each one, which pays off with sparse indicator
      // matrices.
      if (x == 0) continue;
      for (int j = 0; j < B.cols; ++j) C(i, j) += x * B(k, j);
    }
  return C;
}

Mat transpose(const Mat& A) {
  Mat T(A.cols, A.rows);
  for (int i = 0; i < A.rows; ++i)
    for (int j = 0; j < A.cols; ++j) T(j, i) = A(i, j);
  return T;
}

// Returns A + s B, so s = -1 subtracts. The sum runs over the flat storage, so both matrices must
// have the same shape.
Mat add(const Mat& A, const Mat& B, double s) {
  Mat C = A;
  for (size_t i = 0; i < C.a.size(); ++i) C.a[i] += s * B.a[i];
  return C;
}

Mat scale(const Mat& A, double s) {
  Mat C = A;
  for (double& x : C.a) x *= s;
  return C;
}

Mat identity(int n) {
  Mat I(n, n);
  for (int i = 0; i < n; ++i) I(i, i) = 1.0;
  return I;
}

Mat hcat(const Mat& A, const Mat& B) {
  // Lets a caller grow a matrix from an empty Mat, whose row count need not match B's.
  if (A.cols == 0) return B;
  Mat C(A.rows, A.cols + B.cols);
  for (int i = 0; i < A.rows; ++i) {
    for (int j = 0; j < A.cols; ++j) C(i, j) = A(i, j);
    for (int j = 0; j < B.cols; ++j) C(i, A.cols + j) = B(i, j);
  }
  return C;
}

double trace(const Mat& A) {
  double t = 0;
  for (int i = 0; i < A.rows; ++i) t += A(i, i);
  return t;
}

// Computes tr(AB) from the diagonal terms alone, without forming the product. B must have the
// shape of A'.
double traceProduct(const Mat& A, const Mat& B) {
  double t = 0;
  for (int i = 0; i < A.rows; ++i)
    for (int k = 0; k < A.cols; ++k) t += A(i, k) * B(k, i);
  return t;
}

// Orthonormal basis of the column span by modified Gram-Schmidt: each column loses its components
// along the vectors already kept, and what remains is normalized. Dependent columns add nothing,
// so the number of columns returned is the numerical rank.
Mat basis(const Mat& A) {
  std::vector<std::vector<double>> q;
  for (int j = 0; j < A.cols; ++j) {
    std::vector<double> v(A.rows);
    double n0 = 0;
    for (int i = 0; i < A.rows; ++i) {
      v[i] = A(i, j);
      n0 += v[i] * v[i];
    }
    for (auto& u : q) {
      double d = 0;
      for (int i = 0; i < A.rows; ++i) d += u[i] * v[i];
      for (int i = 0; i < A.rows; ++i) v[i] -= d * u[i];
    }
    double n = 0;
    for (double x : v) n += x * x;
    // Both sides are squared lengths, so a column counts as dependent when its remainder is at
    // most 1e-10 of its length. A column of length 100 has n0 = 1e4 and is dropped at a remainder
    // of 1e-8 or less. The floor of 1 also drops columns that are tiny from the start.
    if (n <= 1e-20 * (n0 > 1 ? n0 : 1)) continue;
    n = std::sqrt(n);
    for (double& x : v) x /= n;
    q.push_back(v);
  }
  Mat Q(A.rows, (int)q.size());
  for (int j = 0; j < Q.cols; ++j)
    for (int i = 0; i < A.rows; ++i) Q(i, j) = q[j][i];
  return Q;
}

// QQ' depends on the span of A and not on its particular columns, so A may be rank deficient.
Mat projection(const Mat& A) {
  Mat Q = basis(A);
  return mul(Q, transpose(Q));
}

int rank(const Mat& A) { return basis(A).cols; }

// Keeps a column when it raises the rank of those kept so far, so column order decides which of a
// dependent set survives: with an intercept followed by two indicators that sum to it, the second
// indicator is dropped.
Mat independentColumns(const Mat& A) {
  Mat kept;
  int r = 0;
  for (int j = 0; j < A.cols; ++j) {
    Mat col(A.rows, 1);
    for (int i = 0; i < A.rows; ++i) col(i, 0) = A(i, j);
    Mat trial = hcat(kept, col);
    int rt = rank(trial);
    if (rt > r) {
      kept = trial;
      r = rt;
    }
  }
  return kept;
}

Mat inverse(Mat A) {
  int n = A.rows;
  Mat I = identity(n);
  for (int c = 0; c < n; ++c) {
    int p = c;
    for (int r = c + 1; r < n; ++r)
      if (std::fabs(A(r, c)) > std::fabs(A(p, c))) p = r;
    if (p != c)
      for (int j = 0; j < n; ++j) {
        std::swap(A(c, j), A(p, j));
        std::swap(I(c, j), I(p, j));
      }
    // Copied first, because the loop overwrites A(c, c) while the rest of the row still needs the
    // divisor.
    double d = A(c, c);
    for (int j = 0; j < n; ++j) {
      A(c, j) /= d;
      I(c, j) /= d;
    }
    for (int r = 0; r < n; ++r) {
      if (r == c) continue;
      double m = A(r, c);
      if (m == 0) continue;
      for (int j = 0; j < n; ++j) {
        A(r, j) -= m * A(c, j);
        I(r, j) -= m * I(c, j);
      }
    }
  }
  return I;
}

// Cholesky in place on the lower triangle of the copy, returning NAN at a pivot that is not
// positive, which callers can test for.
double logDetSpd(Mat A) {
  int n = A.rows;
  // Column of the first nonzero in each row, or the diagonal if there is none. Factoring creates
  // no nonzeros to the left of it, so those columns can be skipped: in a block-diagonal matrix, a
  // row of a block starting at column 4 never touches columns 0 to 3.
  std::vector<int> first(n);
  for (int i = 0; i < n; ++i) {
    int j = 0;
    while (j < i && A(i, j) == 0) ++j;
    first[i] = j;
  }
  double ld = 0;
  for (int j = 0; j < n; ++j) {
    double s = A(j, j);
    for (int k = first[j]; k < j; ++k) s -= A(j, k) * A(j, k);
    if (s <= 0) return NAN;
    double d = std::sqrt(s);
    A(j, j) = d;
    ld += 2 * std::log(d);
    for (int i = j + 1; i < n; ++i) {
      if (first[i] > j) continue;
      double t = A(i, j);
      // A product is zero unless both rows have started, hence the later of the two starts.
      for (int k = first[i] > first[j] ? first[i] : first[j]; k < j; ++k) t -= A(i, k) * A(j, k);
      A(i, j) = t / d;
    }
  }
  return ld;
}

double quad(const Mat& A, const std::vector<double>& y) {
  double s = 0;
  for (int i = 0; i < A.rows; ++i)
    for (int j = 0; j < A.cols; ++j) s += y[i] * A(i, j) * y[j];
  return s;
}

// Columns follow first appearance, not the map's sorted order: keys b, a, b give b column 0 and a
// column 1.
Mat indicators(const std::vector<std::string>& keys) {
  std::map<std::string, int> index;
  std::vector<std::string> order;
  for (const auto& k : keys)
    if (!index.count(k)) {
      index[k] = (int)order.size();
      order.push_back(k);
    }
  Mat Z((int)keys.size(), (int)order.size());
  for (size_t i = 0; i < keys.size(); ++i) Z((int)i, index[keys[i]]) = 1.0;
  return Z;
}

Mat ones(int n) {
  Mat X(n, 1);
  for (int i = 0; i < n; ++i) X(i, 0) = 1.0;
  return X;
}

// The first CSV row supplies the column names. A positive dropEvery leaves out data rows 0,
// dropEvery, 2 * dropEvery and so on, counted from zero after the header; t.rows counts the rows
// kept.
Table readTable(const std::string& name, int dropEvery) {
  auto rows = qortest::readCsvRows(qortest::sharedPath("data/" + name));
  Table t;
  for (size_t r = 1; r < rows.size(); ++r) {
    if (dropEvery > 0 && (r - 1) % dropEvery == 0) continue;
    for (size_t c = 0; c < rows[0].size(); ++c) t.text[rows[0][c]].push_back(rows[r][c]);
    ++t.rows;
  }
  return t;
}

// Gives an empty string when the file cannot be opened.
std::string readText(const std::string& path) {
  std::ifstream in(path);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Finds each quoted key after the previous one, then reads the number after the next colon. This
// matches text and not nesting, so the keys must be given in the order they occur. A key that is
// not found gives NAN.
double jsonNumber(const std::string& json, const std::vector<std::string>& keys) {
  size_t at = 0;
  for (const auto& k : keys) {
    at = json.find("\"" + k + "\"", at);
    if (at == std::string::npos) return NAN;
    at += k.size() + 2;
  }
  at = json.find(':', at);
  return std::stod(json.substr(at + 1));
}

// Omits the constant in log 2 pi. A V that is not positive definite makes logDetSpd return NAN,
// which carries through to the result.
double criterion(const std::vector<Mat>& Vs, const std::vector<double>& theta, const Mat& X,
                 const std::vector<double>& y, bool reml) {
  Mat V(X.rows, X.rows);
  for (size_t k = 0; k < Vs.size(); ++k) V = add(V, Vs[k], theta[k]);
  Mat Vi = inverse(V);
  Mat XtViX = mul(mul(transpose(X), Vi), X);
  Mat P = add(Vi, mul(mul(mul(Vi, X), inverse(XtViX)), mul(transpose(X), Vi)), -1.0);
  double f = logDetSpd(V) + quad(P, y);
  if (reml) f += logDetSpd(XtViX);
  return f;
}

Mat centralHessianStep(const std::function<double(const std::vector<double>&)>& f, std::vector<double> x,
                       double rel) {
  int n = (int)x.size();
  Mat H(n, n);
  std::vector<double> h(n);
  // The added 1e-2 keeps the step nonzero for a parameter at zero: rel = 1e-3 then gives h = 1e-5.
  for (int i = 0; i < n; ++i) h[i] = rel * (std::fabs(x[i]) + 1e-2);
  double f0 = f(x);
  for (int i = 0; i < n; ++i) {
    for (int j = 0; j <= i; ++j) {
      double v;
      if (i == j) {
        x[i] += h[i];
        double fp = f(x);
        x[i] -= 2 * h[i];
        double fm = f(x);
        x[i] += h[i];
        v = (fp - 2 * f0 + fm) / (h[i] * h[i]);
      } else {
        // Filled in the order ++, +-, -+, --, which fixes the signs in the mixed difference below.
        double s[4];
        int k = 0;
        for (int a : {1, -1})
          for (int b : {1, -1}) {
            x[i] += a * h[i];
            x[j] += b * h[j];
            s[k++] = f(x);
            x[i] -= a * h[i];
            x[j] -= b * h[j];
          }
        v = (s[0] - s[1] - s[2] + s[3]) / (4 * h[i] * h[j]);
      }
      H(i, j) = H(j, i) = v;
    }
  }
  return H;
}

Mat centralHessian(const std::function<double(const std::vector<double>&)>& f, const std::vector<double>& x,
                   double rel) {
  Mat a = centralHessianStep(f, x, rel), b = centralHessianStep(f, x, 2 * rel);
  // Richardson extrapolation: the error is about c h^2 at the single step and 4 c h^2 at the
  // double, so (4a - b) / 3 cancels it.
  return add(scale(a, 4.0 / 3.0), b, -1.0 / 3.0);
}

std::vector<double> centralGradient(const std::function<double(const std::vector<double>&)>& f,
                                    std::vector<double> x) {
  std::vector<double> g(x.size());
  for (size_t k = 0; k < x.size(); ++k) {
    const double h = 1e-5 * (std::fabs(x[k]) + 1e-2), x0 = x[k];
    x[k] = x0 + h;
    const double fp = f(x);
    x[k] = x0 - h;
    const double fm = f(x);
    // Restored from the saved value, so no rounding from the steps leaks into the next component.
    x[k] = x0;
    g[k] = (fp - fm) / (2 * h);
  }
  return g;
}

}  // namespace fitdense

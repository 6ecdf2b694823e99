// Dense checkers of the inference record: full p x p matrices, Jacobi
// eigenvectors and Gauss-Jordan inverses, independent of the packed kernels.
#pragma once
#include <cmath>
#include <cstdint>
#include <vector>

namespace tvlinf {

using Mat = std::vector<std::vector<double>>;

inline Mat zeros(int r, int c) { return Mat((size_t)r, std::vector<double>((size_t)c, 0.0)); }
// Shapes are not checked: b needs as many rows as a has columns and at least one row, since its
// width is read from b[0]. A vector is passed as a Mat of one row.
inline Mat mul(const Mat& a, const Mat& b) {
  Mat o = zeros((int)a.size(), (int)b[0].size());
  for (size_t i = 0; i < a.size(); ++i)
    for (size_t k = 0; k < b.size(); ++k)
      for (size_t j = 0; j < b[0].size(); ++j) o[i][j] += a[i][k] * b[k][j];
  return o;
}
inline Mat tr(const Mat& a) {
  Mat o = zeros((int)a[0].size(), (int)a.size());
  for (size_t i = 0; i < a.size(); ++i)
    for (size_t j = 0; j < a[0].size(); ++j) o[j][i] = a[i][j];
  return o;
}
inline double trace(const Mat& a) {
  double t = 0;
  for (size_t i = 0; i < a.size(); ++i) t += a[i][i];
  return t;
}
// Works on its own copy of a: the row operations that turn it into the identity turn o into the
// inverse. The matrix must be nonsingular.
inline Mat inverse(Mat a) {
  const int n = (int)a.size();
  Mat o = zeros(n, n);
  for (int i = 0; i < n; ++i) o[i][i] = 1;
  for (int c = 0; c < n; ++c) {
    // The largest remaining entry of the column becomes the pivot, so a zero on the diagonal, as
    // in {{0,1},{1,0}}, is swapped away before the division.
    int piv = c;
    for (int r = c + 1; r < n; ++r)
      if (std::fabs(a[r][c]) > std::fabs(a[piv][c])) piv = r;
    std::swap(a[c], a[piv]);
    std::swap(o[c], o[piv]);
    // Held in a copy because the loop overwrites a[c][c] with 1 at j == c, and later columns still
    // need the old divisor.
    const double d = a[c][c];
    for (int j = 0; j < n; ++j) a[c][j] /= d, o[c][j] /= d;
    for (int r = 0; r < n; ++r) {
      if (r == c) continue;
      const double f = a[r][c];
      for (int j = 0; j < n; ++j) a[r][j] -= f * a[c][j], o[r][j] -= f * o[c][j];
    }
  }
  return o;
}
// Lower triangle row by row: element (i, j) with j <= i lands at i(i+1)/2 + j, so (2, 1) is at
// index 4.
inline std::vector<double> packed(const Mat& a) {
  std::vector<double> p;
  for (size_t i = 0; i < a.size(); ++i)
    for (size_t j = 0; j <= i; ++j) p.push_back(a[i][j]);
  return p;
}
inline std::vector<double> rows(const Mat& a) {
  std::vector<double> v;
  for (auto& r : a) v.insert(v.end(), r.begin(), r.end());
  return v;
}
// Eigenvalues and eigenvectors (columns) of a symmetric matrix by Jacobi rotations.
inline void jacobi(Mat a, std::vector<double>* values, Mat* vectors) {
  const int n = (int)a.size();
  Mat v = zeros(n, n);
  for (int i = 0; i < n; ++i) v[i][i] = 1;
  for (int sweep = 0; sweep < 100; ++sweep) {
    double off = 0;
    for (int i = 0; i < n; ++i)
      for (int j = i + 1; j < n; ++j) off += a[i][j] * a[i][j];
    if (off < 1e-30) break;
    for (int p = 0; p < n; ++p)
      for (int q = p + 1; q < n; ++q) {
        // The rotation below divides by this element.
        if (std::fabs(a[p][q]) < 1e-300) continue;
        const double th = (a[q][q] - a[p][p]) / (2 * a[p][q]);
        // The smaller root of t*t + 2*th*t - 1 = 0, which keeps the rotation within 45 degrees.
        // Taking +1 at th = 0 matters: {{2,1},{1,2}} gives t = 1 and the diagonal 1, 3.
        const double t = (th >= 0 ? 1 : -1) / (std::fabs(th) + std::sqrt(th * th + 1));
        const double c = 1 / std::sqrt(t * t + 1), s = t * c;
        for (int k = 0; k < n; ++k) {
          const double akp = a[k][p], akq = a[k][q];
          a[k][p] = c * akp - s * akq;
          a[k][q] = s * akp + c * akq;
        }
        // The rows turn after the columns, on their results; both halves together keep a symmetric
        // and its eigenvalues unchanged.
        for (int k = 0; k < n; ++k) {
          const double apk = a[p][k], aqk = a[q][k];
          a[p][k] = c * apk - s * aqk;
          a[q][k] = s * apk + c * aqk;
        }
        // Only columns turn here, so column i of v stays paired with a[i][i]; the values come out
        // unsorted.
        for (int k = 0; k < n; ++k) {
          const double vkp = v[k][p], vkq = v[k][q];
          v[k][p] = c * vkp - s * vkq;
          v[k][q] = s * vkp + c * vkq;
        }
      }
  }
  values->assign((size_t)n, 0);
  for (int i = 0; i < n; ++i) (*values)[i] = a[i][i];
  *vectors = v;
}

// The Satterthwaite df of the rows of L (full-rank L C L'), unclamped.
inline double denseSatterthwaite(const Mat& L, const Mat& C, const std::vector<Mat>& D, const Mat& W) {
  const Mat V = mul(mul(L, C), tr(L));
  std::vector<double> ev;
  Mat E;
  jacobi(V, &ev, &E);
  // Rows of P are contrasts with uncorrelated estimates: P C P' is diagonal and holds ev.
  const Mat P = mul(tr(E), L);
  double S = 0;
  for (size_t i = 0; i < ev.size(); ++i) {
    std::vector<double> g;
    for (auto& Dj : D) g.push_back(mul(mul(Mat{P[i]}, Dj), tr(Mat{P[i]}))[0][0]);
    double v = 0;
    for (size_t a = 0; a < g.size(); ++a)
      for (size_t b = 0; b < g.size(); ++b) v += g[a] * W[a][b] * g[b];
    const double nu = 2 * ev[i] * ev[i] / v;
    // An F with nu denominator df has mean nu / (nu - 2) only above 2, so other rows add nothing.
    // Two rows with nu = 4 give S = 4 and the result 2 * 4 / (4 - 2) = 4.
    if (nu > 2) S += nu / (nu - 2);
  }
  const double r = (double)ev.size();
  return S > r ? 2 * S / (S - r) : 0;
}

// The Kenward-Roger df and F scale over Theta = L' (L Phi L')^-1 L in p-space.
inline void denseKenwardRoger(const Mat& L, const Mat& Phi, const std::vector<Mat>& D, const Mat& W, double* df,
                              double* scale) {
  // The inner inverse needs linearly independent rows in L.
  const Mat Th = mul(mul(tr(L), inverse(mul(mul(L, Phi), tr(L)))), L);
  double A1 = 0, A2 = 0;
  for (size_t i = 0; i < D.size(); ++i)
    for (size_t j = 0; j < D.size(); ++j) {
      A1 += W[i][j] * trace(mul(Th, D[i])) * trace(mul(Th, D[j]));
      A2 += W[i][j] * trace(mul(mul(mul(Th, D[i]), Th), D[j]));
    }
  const double l = (double)L.size();
  const double B = (A1 + 6 * A2) / (2 * l);
  // For a single row A1 equals A2, so g = -1. With both 0.2, B = 0.7, E = 1.25, Vs = 4.6875 and
  // rho = 1.5, which gives df 10 and scale 1, the Satterthwaite value 2 / A1.
  const double g = ((l + 1) * A1 - (l + 4) * A2) / ((l + 2) * A2);
  const double c1 = g / (3 * l + 2 * (1 - g)), c2 = (l - g) / (3 * l + 2 * (1 - g)),
               c3 = (l + 2 - g) / (3 * l + 2 * (1 - g));
  const double E = 1 / (1 - A2 / l);
  const double Vs = 2 * (1 + c1 * B) / (l * (1 - c2 * B) * (1 - c2 * B) * (1 - c3 * B));
  const double rho = Vs / (2 * E * E);
  *df = 4 + (l + 2) / (l * rho - 1);
  *scale = *df / (E * (*df - 2));
}

}  // namespace tvlinf

/*
 * Supplies dense matrix algebra and reference mixed models whose V is a weighted sum of known
 * matrices. The data set functions read a CSV file, fill X, y, Vk and theta, and call fit, which
 * computes all that depends on V. expectedInformationInverse and krAdjusted read those results and
 * so must come after fit. RecordFixture copies them into packed arrays of its own and points a
 * record at these. Full matrices are stored by rows, packed ones as the lower triangle by rows.
 */
#include "dense_mixed.h"

#include <cmath>
#include <cstring>
#include <map>
#include <stdexcept>

#include "qor/status.h"
#include "qor_test.h"

namespace inftest {

// A is n x k and B is k x m; the sizes are taken on trust from the caller and not compared with
// the vectors.
Mat matMul(const Mat& A, const Mat& B, int n, int k, int m) {
  Mat out((size_t)n * m, 0.0);
  for (int i = 0; i < n; ++i)
    for (int l = 0; l < k; ++l) {
      double a = A[(size_t)i * k + l];
      // Skipping zeros saves a whole pass over a row of B, which pays off for the many zeros
      // between subjects.
      if (a == 0.0) continue;
      for (int j = 0; j < m; ++j) out[(size_t)i * m + j] += a * B[(size_t)l * m + j];
    }
  return out;
}

// A is n x m and the result m x n.
Mat transpose(const Mat& A, int n, int m) {
  Mat out((size_t)n * m);
  for (int i = 0; i < n; ++i)
    for (int j = 0; j < m; ++j) out[(size_t)j * n + i] = A[(size_t)i * m + j];
  return out;
}

// Works on a copy of A and throws if a pivot is exactly 0.
Mat inverse(const Mat& A, int n) {
  // Gauss-Jordan with partial pivoting.
  Mat a = A, inv((size_t)n * n, 0.0);
  for (int i = 0; i < n; ++i) inv[(size_t)i * n + i] = 1.0;
  for (int c = 0; c < n; ++c) {
    int piv = c;
    for (int r = c + 1; r < n; ++r)
      if (std::fabs(a[(size_t)r * n + c]) > std::fabs(a[(size_t)piv * n + c])) piv = r;
    // Swapping the rows of inv along with those of a is enough: the steps that reduce a to the
    // identity turn inv into the inverse, with no permutation to undo.
    if (piv != c)
      for (int j = 0; j < n; ++j) {
        std::swap(a[(size_t)c * n + j], a[(size_t)piv * n + j]);
        std::swap(inv[(size_t)c * n + j], inv[(size_t)piv * n + j]);
      }
    double d = a[(size_t)c * n + c];
    if (d == 0.0) throw std::runtime_error("singular matrix");
    for (int j = 0; j < n; ++j) {
      a[(size_t)c * n + j] /= d;
      inv[(size_t)c * n + j] /= d;
    }
    // Rows above the pivot are cleared as well as those below, so no back substitution follows.
    for (int r = 0; r < n; ++r) {
      if (r == c) continue;
      double f = a[(size_t)r * n + c];
      if (f == 0.0) continue;
      for (int j = 0; j < n; ++j) {
        a[(size_t)r * n + j] -= f * a[(size_t)c * n + j];
        inv[(size_t)r * n + j] -= f * inv[(size_t)c * n + j];
      }
    }
  }
  return inv;
}

// Element (i, j) with j <= i lands at i (i + 1) / 2 + j, for example (2, 1) at 4. The upper
// triangle is ignored, so A has to be symmetric.
Mat pack(const Mat& A, int n) {
  Mat out;
  for (int i = 0; i < n; ++i)
    for (int j = 0; j <= i; ++j) out.push_back(A[(size_t)i * n + j]);
  return out;
}

Mat unpack(const Mat& P, int n) {
  Mat out((size_t)n * n);
  for (int i = 0; i < n; ++i)
    for (int j = 0; j <= i; ++j) out[(size_t)i * n + j] = out[(size_t)j * n + i] = P[(size_t)i * (i + 1) / 2 + j];
  return out;
}

double trace(const Mat& A, int n) {
  double s = 0;
  for (int i = 0; i < n; ++i) s += A[(size_t)i * n + i];
  return s;
}

// Needs n, p, X, y, Vk and theta set beforehand. The order inside is fixed too: V, its inverse, C,
// then P, D and Qpair, each built from the ones before.
void DenseMixed::fit() {
  q = (int)Vk.size();
  V.assign((size_t)n * n, 0.0);
  for (int k = 0; k < q; ++k)
    for (size_t e = 0; e < V.size(); ++e) V[e] += theta[k] * Vk[k][e];
  Vinv = inverse(V, n);
  Mat Xt = transpose(X, n, p);
  Mat XtVi = matMul(Xt, Vinv, p, n, n);
  C = inverse(matMul(XtVi, X, p, n, p), p);
  beta = matMul(C, matMul(XtVi, y, p, n, 1), p, p, 1);
  std::vector<Mat> A(q);  // X'V^-1 V_k (p x n)
  P.resize(q);
  D.resize(q);
  for (int k = 0; k < q; ++k) {
    A[k] = matMul(XtVi, Vk[k], p, n, n);
    P[k] = matMul(matMul(A[k], Vinv, p, n, n), X, p, n, p);
    // C P_k C, the derivative of C by theta_k.
    D[k] = matMul(matMul(C, P[k], p, p, p), C, p, p, p);
  }
  Qpair.assign((size_t)q * q, Mat());
  for (int k = 0; k < q; ++k) {
    Mat AkVi = matMul(A[k], Vinv, p, n, n);
    for (int l = 0; l < q; ++l) {
      // Qpair at k * q + l is X'V^-1 V_k V^-1 V_l V^-1 X.
      Mat VlViX = matMul(matMul(Vk[l], Vinv, n, n, n), X, n, n, p);
      Qpair[(size_t)k * q + l] = matMul(AkVi, VlViX, p, n, p);
    }
  }
}

// The REML information has the elements tr(P V_k P V_l) / 2, with P the projection formed here as
// Pm and not the member P. The inverse is returned packed, the form krAdjusted takes.
Mat DenseMixed::expectedInformationInverse() const {
  Mat Xt = transpose(X, n, p);
  Mat ViX = matMul(Vinv, X, n, n, p);
  Mat Pm = Vinv;
  Mat corr = matMul(matMul(ViX, C, n, p, p), transpose(ViX, n, p), n, p, n);
  for (size_t e = 0; e < Pm.size(); ++e) Pm[e] -= corr[e];
  std::vector<Mat> PV(q);
  for (int k = 0; k < q; ++k) PV[k] = matMul(Pm, Vk[k], n, n, n);
  Mat I((size_t)q * q);
  for (int k = 0; k < q; ++k)
    for (int l = 0; l < q; ++l) I[(size_t)k * q + l] = 0.5 * trace(matMul(PV[k], PV[l], n, n, n), n);
  return pack(inverse(I, q), q);
}

// V is linear in theta, so its second derivatives are 0 and the adjustment C + 2 C U C has no term
// for them.
Mat DenseMixed::krAdjusted(const Mat& Wpacked) const {
  Mat W = unpack(Wpacked, q);
  Mat U((size_t)p * p, 0.0);
  for (int i = 0; i < q; ++i)
    for (int j = 0; j < q; ++j) {
      Mat PCP = matMul(matMul(P[i], C, p, p, p), P[j], p, p, p);
      const Mat& Qij = Qpair[(size_t)i * q + j];
      for (size_t e = 0; e < U.size(); ++e) U[e] += W[(size_t)i * q + j] * (Qij[e] - PCP[e]);
    }
  Mat adj = matMul(matMul(C, U, p, p, p), C, p, p, p);
  Mat out = C;
  for (size_t e = 0; e < out.size(); ++e) out[e] += 2.0 * adj[e];
  return out;
}

std::string referencePath(const std::string& file) { return qortest::sharedPath("reference/inference/" + file); }

namespace {

DenseMixed machinesRows(const std::vector<double>& theta, bool unbalanced) {
  auto rows = qortest::readCsvRows(qortest::sharedPath("data/machines.csv"));
  DenseMixed m;
  std::vector<int> worker, cell;
  std::map<std::string, int> workers, cells;
  // Row 0 is the header. Dropping every seventh data row makes the cells unequal in size.
  for (size_t r = 1; r < rows.size(); ++r) {
    if (unbalanced && (r - 1) % 7 == 0) continue;  // rows 1, 8, 15, ...
    const std::string& w = rows[r][0];
    const std::string& mach = rows[r][1];
    // The numbers given to workers and cells are only compared for equality later, so their order
    // has no meaning.
    if (!workers.count(w)) workers[w] = (int)workers.size();
    if (!cells.count(w + ":" + mach)) cells[w + ":" + mach] = (int)cells.size();
    worker.push_back(workers[w]);
    cell.push_back(cells[w + ":" + mach]);
    // An intercept and indicators for B and C; any other machine is the baseline.
    m.X.push_back(1.0);
    m.X.push_back(mach == "B" ? 1.0 : 0.0);
    m.X.push_back(mach == "C" ? 1.0 : 0.0);
    m.y.push_back(std::stod(rows[r][2]));
  }
  m.n = (int)m.y.size();
  m.p = 3;
  Mat a((size_t)m.n * m.n, 0.0), b = a, e = a;
  for (int i = 0; i < m.n; ++i)
    for (int j = 0; j < m.n; ++j) {
      a[(size_t)i * m.n + j] = worker[i] == worker[j];
      b[(size_t)i * m.n + j] = cell[i] == cell[j];
      e[(size_t)i * m.n + j] = i == j;
    }
  // theta follows this order: variance between workers, between worker by machine cells, and
  // residual.
  m.Vk = {a, b, e};
  m.theta = theta;
  m.fit();
  return m;
}

}  // namespace

DenseMixed machinesUnbalanced(const std::vector<double>& theta) { return machinesRows(theta, true); }
DenseMixed machinesBalanced(const std::vector<double>& theta) { return machinesRows(theta, false); }

DenseMixed sleepstudyUnbalanced(const std::vector<double>& theta) {
  auto rows = qortest::readCsvRows(qortest::sharedPath("data/sleepstudy.csv"));
  DenseMixed m;
  std::vector<int> subject;
  std::vector<double> days;
  std::map<std::string, int> subjects;
  for (size_t r = 1; r < rows.size(); ++r) {
    // Columns 0, 1 and 2 of the file are the response, the days and the subject.
    if ((r - 1) % 5 == 0) continue;  // rows 1, 6, 11, ...
    const std::string& s = rows[r][2];
    if (!subjects.count(s)) subjects[s] = (int)subjects.size();
    subject.push_back(subjects[s]);
    days.push_back(std::stod(rows[r][1]));
    m.X.push_back(1.0);
    m.X.push_back(days.back());
    m.y.push_back(std::stod(rows[r][0]));
  }
  m.n = (int)m.y.size();
  m.p = 2;
  Mat a((size_t)m.n * m.n, 0.0), b = a, c = a, e = a;
  for (int i = 0; i < m.n; ++i)
    for (int j = 0; j < m.n; ++j) {
      bool same = subject[i] == subject[j];
      size_t k = (size_t)i * m.n + j;
      // Covariance of a random intercept and slope: theta weighs 1, d_i + d_j, d_i d_j and the
      // residual in turn. Days 2 and 3 of one subject give 1, 5 and 6.
      a[k] = same;
      b[k] = same ? days[i] + days[j] : 0.0;
      c[k] = same ? days[i] * days[j] : 0.0;
      e[k] = i == j;
    }
  m.Vk = {a, b, c, e};
  m.theta = theta;
  m.fit();
  return m;
}

// The record holds bare pointers into this object's vectors, so these must not be resized once the
// pointers are set. The output arrays have room for maxRows rows.
RecordFixture::RecordFixture(const DenseMixed& m, const Mat& Wpacked, const Mat& covDense, int maxRows) {
  qortest::session();  // the host's sweep service
  int p = m.p, q = m.q;
  cov = pack(covDense, p);
  base = pack(m.C, p);
  est = m.beta;
  asy = Wpacked;
  for (int k = 0; k < q; ++k) derivs.push_back(pack(m.D[k], p));
  for (auto& d : derivs) derivPtrs.push_back(d.data());
  size_t pp = (size_t)p * (p + 1) / 2;
  work.assign(pp * 2 + 64, 0.0);
  square.assign((size_t)p * p, 0.0);
  grad.assign((size_t)q, 0.0);
  sweepWork.assign((size_t)2 * maxRows, 0.0);
  estOut.assign((size_t)maxRows, 0.0);
  // The variances of the rows are a packed triangle: 3 rows need 6 elements.
  varOut.assign((size_t)maxRows * (maxRows + 1) / 2, 0.0);
  status.assign((size_t)maxRows, '0');
  rec.columnCount = p;
  rec.covMatrix = cov.data();
  rec.estimates = est.data();
  rec.covParmUsed = q;
  rec.asyCovMatrix = asy.data();
  rec.derivMatrices = derivPtrs.data();
  rec.krBaseCov = base.data();
  rec.krWork = work.data();
  rec.workCapacity = (int64_t)pp;
  rec.krWorkSquare = square.data();
  rec.krGradient = grad.data();
  rec.sweepStatus = status.data();
  rec.statusCapacity = maxRows;
  rec.sweepWork = sweepWork.data();
  rec.estimateOut = estOut.data();
  rec.varianceOut = varOut.data();
  rec.singularTol = 1.110223024625157e-12;
  rec.dfUpperBound = m.n - p;
  rec.alpha = 0.05;
  rec.denDf = qorMissing();
}

// Call it before the record is used, with rows no greater than the maxRows of the constructor. L
// is copied into lRows, so the caller's matrix may go away, and a single row asks for a t test.
void RecordFixture::setL(const Mat& L, int rows) {
  lRows = L;
  rec.lMatrix = lRows.data();
  rec.rowCount = rows;
  rec.numDf = rows;
  rec.tTest = rows == 1;
  rec.statScale = 0.0;
}

}  // namespace inftest

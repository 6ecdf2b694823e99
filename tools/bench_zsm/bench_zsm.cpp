// Timings of the sparse symmetric matrix package on grid Laplacians, a crossed
// design and logistic-model Hessians: zsmmd, zsmreorder, zsmsymbfact,
// zsmnumfact, one zsmsoldirect, zsminvdiag, zsmtraceinvAB (B the derivative of
// G^-1 in one variance), and zsmquad(Gdot, copy of G^-1) at order N q = 10^4;
// with the entries, fill, flops and a checked log determinant, and Norva's
// zslumdg + zslusn2 on the same matrices.
// Usage: bench_zsm [lap100 lap316 crossed glmm10k glmm100k quad]   (default: all)
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "core/session.h"
#include "qor/numerics/sparse_symmetric.h"
#include "qor/sparse/zsm.h"

namespace {

// A symmetric matrix with each off-diagonal pair held once, in the row of its smaller index; the
// diagonal is kept apart.
struct Upper {
  int64_t n = 0;
  std::vector<double> diag;
  std::vector<std::vector<std::pair<int64_t, double>>> rows;  // j > i
  std::vector<char> firstFactor;  // rows whose G^-1 derivative is nonzero
};

double seconds(std::chrono::steady_clock::time_point t0) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

// Five-point Laplacian on a g x g grid, point (r, c) having index r g + c. Only the right and
// lower neighbours are stored: for g = 3 the centre, index 4, holds 5 and 7, while its links to 1
// and 3 sit in those rows.
Upper laplacian(int64_t g) {
  Upper m;
  m.n = g * g;
  m.diag.assign((size_t)m.n, 4.0);
  m.rows.resize((size_t)m.n);
  // All rows are flagged, so B in run has a full diagonal for these matrices.
  m.firstFactor.assign((size_t)m.n, 1);
  for (int64_t r = 0; r < g; r++)
    for (int64_t c = 0; c < g; c++) {
      const int64_t i = r * g + c;
      if (c + 1 < g) m.rows[i].push_back({i + 1, -1.0});
      if (r + 1 < g) m.rows[i].push_back({i + g, -1.0});
    }
  return m;
}

// Sums the logs of the known eigenvalues, 4 - 2 cos(j pi/(g+1)) - 2 cos(k pi/(g+1)). For g = 2
// they are 2, 4, 4 and 6, so the determinant is 192 and the result about 5.257.
double laplacianLogDet(int64_t g) {
  double s = 0;
  for (int64_t j = 1; j <= g; j++)
    for (int64_t k = 1; k <= g; k++)
      s += std::log(4.0 - 2.0 * std::cos(j * M_PI / (g + 1)) - 2.0 * std::cos(k * M_PI / (g + 1)));
  return s;
}

// Two crossed factors of a and b levels over obs observations: Z'WZ + G^-1,
// with W = 1 and G^-1 = I (logistic = false) or W = mu(1 - mu) of random
// linear predictors and G^-1 = diag(1/0.8, 1/0.3) by factor.
Upper crossed(int64_t a, int64_t b, int64_t obs, uint64_t seed, bool logistic) {
  Upper m;
  m.n = a + b;
  m.diag.assign((size_t)m.n, 0.0);
  m.rows.resize((size_t)m.n);
  m.firstFactor.assign((size_t)m.n, 0);
  std::mt19937_64 g(seed);
  std::normal_distribution<double> z(0.0, 1.0);
  // The effects are drawn before the observations and also when logistic is false, so the cells
  // drawn from one seed are the same in both modes.
  std::vector<double> ua((size_t)a), ub((size_t)b);
  for (auto& u : ua) u = std::sqrt(0.8) * z(g);
  for (auto& u : ub) u = std::sqrt(0.3) * z(g);
  // One ordered map per level of the first factor: repeated combinations of levels merge into one
  // entry, and the columns come out ascending.
  std::vector<std::map<int64_t, double>> cells((size_t)a);
  for (int64_t k = 0; k < obs; k++) {
    const int64_t i = (int64_t)(g() % (uint64_t)a), j = (int64_t)(g() % (uint64_t)b);
    double w = 1.0;
    if (logistic) {
      // The weight mu(1 - mu) follows from the intercept -0.5 and the two effects; with both
      // effects zero, mu is about 0.378 and w about 0.235.
      const double mu = 1.0 / (1.0 + std::exp(-(-0.5 + ua[i] + ub[j])));
      w = mu * (1 - mu);
    }
    // An observation touches two diagonal elements and one off-diagonal cell. The levels of the
    // second factor are numbered from a on, so its columns exceed every row index of the first.
    m.diag[i] += w;
    m.diag[a + j] += w;
    cells[i][a + j] += w;
  }
  for (int64_t i = 0; i < a; i++) {
    // Adding G^-1 also keeps the diagonal positive for a level that no observation hit.
    m.diag[i] += logistic ? 1 / 0.8 : 1.0;
    m.firstFactor[i] = 1;
    for (auto& c : cells[i]) m.rows[i].push_back(c);
  }
  for (int64_t j = 0; j < b; j++) m.diag[a + j] += logistic ? 1 / 0.3 : 1.0;
  return m;
}

// log det of [[Da, N], [N', Db]] with Da diagonal: the dense Schur complement.
extern "C" void dpotrf_(const char* uplo, const int* n, double* a, const int* lda, int* info);
// Uses log det = sum of log Da + log det(Db - N' Da^-1 N). With Da = 2, N = 1, Db = 3 this is log
// 2 + log 2.5 = log 5. The first a rows may have entries only in columns from a on. S is dense of
// order b, so the smaller factor belongs second.
double schurLogDet(const Upper& m, int64_t a) {
  const int64_t b = m.n - a;
  std::vector<double> S((size_t)(b * b), 0.0);
  double s = 0;
  for (int64_t i = 0; i < a; i++) s += std::log(m.diag[i]);
  for (int64_t j = 0; j < b; j++) S[j * b + j] = m.diag[a + j];
  // Each row i of N contributes an outer product divided by its diagonal element. Both triangles
  // of S are filled, so row or column order makes no difference to dpotrf.
  for (int64_t i = 0; i < a; i++)
    for (auto& p : m.rows[i])
      for (auto& q : m.rows[i]) S[(p.first - a) * b + (q.first - a)] -= p.second * q.second / m.diag[i];
  int nb = (int)b, info = 0;
  dpotrf_("L", &nb, S.data(), &nb, &info);
  // The Cholesky diagonal enters squared, hence the factor 2.
  for (int64_t j = 0; j < b; j++) s += 2.0 * std::log(S[j * b + j]);
  // A failed factorization gives NAN, which then shows in the printed difference.
  return info == 0 ? s : NAN;
}

// Reads zero-based "row,column,value" lines of an upper triangle. The first firstLevels rows are
// flagged as the first factor. Returns false when the file cannot be opened.
bool readUpper(const std::string& path, Upper* m, int64_t firstLevels) {
  std::ifstream in(path);
  if (!in) return false;
  std::string line;
  // The first line is taken as a header and dropped.
  std::getline(in, line);
  std::vector<std::tuple<int64_t, int64_t, double>> t;
  int64_t n = 0;
  while (std::getline(in, line)) {
    long long i, j;
    double v;
    // Lines that do not hold three numbers are passed over.
    if (std::sscanf(line.c_str(), "%lld,%lld,%lf", &i, &j, &v) != 3) continue;
    t.emplace_back(i, j, v);
    // The order is the largest column plus one; this suffices because no row index exceeds its
    // column in an upper triangle.
    if (j + 1 > n) n = j + 1;
  }
  m->n = n;
  m->diag.assign((size_t)n, 0.0);
  m->rows.assign((size_t)n, {});
  m->firstFactor.assign((size_t)n, 0);
  for (int64_t i = 0; i < n && i < firstLevels; i++) m->firstFactor[i] = 1;
  for (auto& e : t) {
    // Repeated diagonal entries add up, while off-diagonal ones are appended as separate entries.
    if (std::get<0>(e) == std::get<1>(e))
      m->diag[std::get<0>(e)] += std::get<2>(e);
    else
      m->rows[std::get<0>(e)].push_back({std::get<1>(e), std::get<2>(e)});
  }
  return true;
}

// Norva's ordering and LL' factor on the same matrix.
void norva(const Upper& u) {
  const int64_t n = u.n;
  // Row pointers and columns share one array: index[0..n] point into it and the columns start at n
  // + 1. With n = 3 and two entries in row 0, index[0] is 4 and index[1] is 6.
  std::vector<int64_t> index((size_t)n + 1);
  std::vector<int64_t> cols;
  std::vector<double> vals = u.diag;
  // An unused slot at position n, so that an off-diagonal value has the same position in vals as
  // its column has in index.
  vals.push_back(0.0);
  for (int64_t i = 0; i < n; i++) {
    index[i] = n + 1 + (int64_t)cols.size();
    for (auto& e : u.rows[i]) {
      cols.push_back(e.first);
      vals.push_back(e.second);
    }
  }
  index[n] = n + 1 + (int64_t)cols.size();
  // Appended only now because the pointers in front had to be complete; they already count the
  // offset n + 1.
  index.insert(index.end(), cols.begin(), cols.end());
  std::vector<int64_t> order(n), position(n), degree(n), head(n);
  // First guess for the work space of the ordering, which cannot be known beforehand.
  int64_t cap = 2 * (int64_t)index.size(), c;
  std::vector<int64_t> node, next;
  auto t0 = std::chrono::steady_clock::now();
  // Retries with doubled space until zslumdg returns 0. c goes in by address, so it is set again
  // before each try. The reported ordering time includes the failed tries.
  for (;;) {
    node.assign((size_t)cap, 0);
    next.assign((size_t)cap, 0);
    c = cap;
    if (zslumdg(n, &c, index.data(), order.data(), position.data(), degree.data(), head.data(), node.data(),
                next.data(), 0) == 0)
      break;
    cap *= 2;
  }
  const double tOrder = seconds(t0);
  std::vector<int64_t> F((size_t)c);
  zslussf(n, &c, order.data(), position.data(), degree.data(), head.data(), node.data(), next.data(), F.data());
  // Cuts the array to the count that zslussf leaves in c; fv then gets the same length.
  F.resize((size_t)c);
  std::vector<double> fv(F.size()), work((size_t)n);
  std::vector<int64_t> cursor((size_t)n);
  t0 = std::chrono::steady_clock::now();
  zslusn2(1, n, index.data(), F.data(), position.data(), cursor.data(), 1e-12, vals.data(), fv.data(), work.data());
  const double tNum = seconds(t0);
  double logdet = 0;
  // The first n values of fv are read as reciprocals of the Cholesky diagonal, hence the minus
  // sign: a diagonal of 2 is held as 0.5 and adds log 4.
  for (int64_t i = 0; i < n; i++) logdet -= 2.0 * std::log(fv[i]);
  std::printf("  Norva: zslumdg %.3f s, zslusn2 %.3f s, factor off-diagonal %lld, log determinant %.17g\n", tOrder,
              tNum, (long long)(F[n] - F[0]), logdet);
}

// Takes one matrix through assembly, ordering, factorization, solve and inverse, timing the stages
// separately. reference is the expected log determinant, and referenceName says in the output
// where it comes from.
void run(const char* name, const Upper& u, double reference, const char* referenceName, bool withNorva) {
  ZsmContext ctx;
  zsminit(&ctx, nullptr);
  ZsmMatrix a{}, b{};
  zsmnew(&ctx, &a, ZSM_SYMMETRIC, ZSM_AVL);
  auto t0 = std::chrono::steady_clock::now();
  zsmresize(&a, u.n, u.n);
  for (int64_t i = 0; i < u.n; i++) {
    zsmassign(&a, i, i, 1, u.diag[i]);
    for (auto& e : u.rows[i]) zsmassign(&a, i, e.first, 1, e.second);
  }
  zsmclose(&a, -1.0);
  const double tAssemble = seconds(t0);
  t0 = std::chrono::steady_clock::now();
  // The four stages depend on one another in this order; after a nonzero status the later ones are
  // skipped and only the status is printed.
  int rc = zsmmd(&a);
  const double tMd = seconds(t0);
  t0 = std::chrono::steady_clock::now();
  if (rc == 0) rc = zsmreorder(&a);
  const double tReorder = seconds(t0);
  t0 = std::chrono::steady_clock::now();
  if (rc == 0) rc = zsmsymbfact(&a);
  const double tSymb = seconds(t0);
  t0 = std::chrono::steady_clock::now();
  if (rc == 0) rc = zsmnumfact(&a);
  const double tNum = seconds(t0);
  if (rc != 0) {
    std::printf("%s: status %d\n", name, rc);
    return;
  }
  // The last row start of the factor is its count of off-diagonal entries.
  const int64_t n = u.n, fill = a.factorRowStart[n];
  double flops = 0;
  for (int64_t k = 0; k < n; k++) {
    // The 1 counts the diagonal: a row with 3 off-diagonal entries adds 16 to the flop count.
    const double cnt = (double)(a.factorRowStart[k + 1] - a.factorRowStart[k] + 1);
    flops += cnt * cnt;
  }
  std::vector<double> rhs((size_t)n, 1.0), x((size_t)n), d((size_t)n);
  t0 = std::chrono::steady_clock::now();
  zsmsoldirect(&a, rhs.data(), x.data(), 1);
  const double tSolve = seconds(t0);
  zsmnew(&ctx, &b, ZSM_SYMMETRIC, ZSM_AVL);
  zsmresize(&b, n, n);
  // B is diagonal and nonzero only in the flagged rows, so trace(A^-1 B) reduces to -1.5625 times
  // the sum of those inverse diagonal elements.
  for (int64_t i = 0; i < n; i++)
    if (u.firstFactor[i]) zsmassign(&b, i, i, 0, -1.5625);  // d(1/s)/ds at s = 0.8
  zsmclose(&b, -1.0);
  // Each of the two first computes the selected inverse of the factor (a
  // scaling by 1 drops it between them); a second trace reuses it.
  t0 = std::chrono::steady_clock::now();
  const double tr = zsmtraceinvAB(&a, &b, 0);
  const double tTrace = seconds(t0);
  zsmmults(&a, 1.0);
  t0 = std::chrono::steady_clock::now();
  zsminvdiag(&a, d.data());
  const double tInvDiag = seconds(t0);
  t0 = std::chrono::steady_clock::now();
  zsmtraceinvAB(&a, &b, 0);
  const double tTraceAgain = seconds(t0);
  // The same trace from zsminvdiag, as an independent check on tr in the printout.
  double trDiag = 0;
  for (int64_t i = 0; i < n; i++)
    if (u.firstFactor[i]) trDiag += -1.5625 * d[i];
  const double logdet = zsmlogdet(&a);
  // nStored includes the diagonal, so fill is the factor's off-diagonal count less nStored - n.
  // The 100 x 100 grid has 19,800 off-diagonal entries to subtract.
  std::printf("%s: n %lld, stored %lld, factor off-diagonal %lld (fill %lld), flops %.4g, rank %lld\n", name,
              (long long)n, (long long)a.nStored, (long long)fill, (long long)(fill - (a.nStored - n)), flops,
              (long long)a.rank);
  std::printf("  assemble+close %.3f s, zsmmd %.3f s, zsmreorder %.3f s, zsmsymbfact %.3f s, zsmnumfact %.3f s "
              "(%.2f GFLOP/s), zsmsoldirect %.4f s, zsminvdiag %.3f s, zsmtraceinvAB %.3f s (again %.4f s)\n",
              tAssemble, tMd, tReorder, tSymb, tNum, flops / tNum * 1e-9, tSolve, tInvDiag, tTrace, tTraceAgain);
  std::printf("  log determinant %.17g, %s %.17g, relative difference %.2e; trace %.12g (from the inverse diagonal "
              "%.12g)\n",
              logdet, referenceName, reference, std::fabs(logdet - reference) / std::fabs(reference), tr, trDiag);
  // Flushed here so that these figures appear before the ordering in norva, which can take far
  // longer.
  std::fflush(stdout);
  zsmdelete(&b);
  zsmdelete(&a);
  // Works from u alone, so a and b can be released first.
  if (withNorva) norva(u);
  std::fflush(stdout);
}

// C = G^-1 Gdot G^-1 at order N q = 10^4: 5000 subjects with a 2 x 2 G block.
void quadBench() {
  ZsmContext ctx;
  zsminit(&ctx, nullptr);
  const int64_t N = 5000, q = 2, n = N * q;
  ZsmMatrix gdot{}, ginv{}, c{};
  zsmnew(&ctx, &gdot, ZSM_SYMMETRIC, ZSM_AVL);
  // Stored as a general matrix, so both off-diagonal elements of a block are assigned below; the
  // symmetric gdot gets only the upper one.
  zsmnew(&ctx, &ginv, ZSM_GENERAL, ZSM_AVL);
  zsmnew(&ctx, &c, ZSM_SYMMETRIC, ZSM_AVL);
  zsmresize(&gdot, n, n);
  zsmresize(&ginv, n, n);
  // G = [[0.8, 0.2], [0.2, 0.3]]; the derivative in the covariance is [[0, 1], [1, 0]].
  const double det = 0.8 * 0.3 - 0.04, g00 = 0.3 / det, g01 = -0.2 / det, g11 = 0.8 / det;
  for (int64_t s = 0; s < N; s++) {
    const int64_t r = s * q;
    zsmassign(&gdot, r, r + 1, 0, 1.0);
    zsmassign(&ginv, r, r, 0, g00);
    zsmassign(&ginv, r, r + 1, 0, g01);
    zsmassign(&ginv, r + 1, r, 0, g01);
    zsmassign(&ginv, r + 1, r + 1, 0, g11);
  }
  zsmclose(&gdot, -1.0);
  auto t0 = std::chrono::steady_clock::now();
  // Only the product is timed, not the assembly of its factors.
  const int rc = zsmquad(&gdot, &ginv, &c, 0);
  const double t = seconds(t0);
  // Each block: G^-1 Gdot G^-1 = [[2 g00 g01, g00 g11 + g01^2], [., 2 g01 g11]].
  const double e00 = 2 * g00 * g01, e01 = g00 * g11 + g01 * g01, e11 = 2 * g01 * g11;
  // With det = 0.2 the inverse block is [[1.5, -1], [-1, 4]], so the expected elements are -3, 7
  // and -8. None is zero, which the relative errors below rely on.
  double worst = 0;
  for (int64_t s = 0; s < N; s++) {
    const int64_t r = s * q;
    worst = std::max(worst, std::fabs(zsmget(&c, r, r) - e00) / std::fabs(e00));
    worst = std::max(worst, std::fabs(zsmget(&c, r, r + 1) - e01) / std::fabs(e01));
    worst = std::max(worst, std::fabs(zsmget(&c, r + 1, r + 1) - e11) / std::fabs(e11));
  }
  std::printf("zsmquad(Gdot, copy of G^-1), N q = %lld: %.4f s, status %d, stored %lld, largest relative error %.2e\n",
              (long long)n, t, rc, (long long)c.nStored, worst);
  zsmdelete(&c);
  zsmdelete(&ginv);
  zsmdelete(&gdot);
}

}  // namespace

int main(int argc, char** argv) {
  qor::host::SessionOptions options;
  options.echoLog = false;
  qor::host::Session session(options);
  std::vector<std::string> cases;
  for (int i = 1; i < argc; i++) cases.push_back(argv[i]);
  // glmm30k is not in the default list and runs only when named.
  if (cases.empty()) cases = {"lap100", "lap316", "crossed", "glmm10k", "glmm100k", "quad"};
  session.runStep("BENCHZSM", [&]() {
    // Names are compared one by one, so an unknown name does nothing. A matrix is built only when
    // its case comes up.
    for (auto& c : cases) {
      if (c == "lap100") run("laplacian 100 x 100", laplacian(100), laplacianLogDet(100), "closed form", true);
      if (c == "lap316") run("laplacian 316 x 316", laplacian(316), laplacianLogDet(316), "closed form", false);  // zslumdg: 839 s
      if (c == "crossed") {
        // The first level count must be repeated as the second argument of schurLogDet, which
        // splits the matrix there.
        Upper u = crossed(20000, 500, 100000, 20500, false);
        run("crossed Z'Z + I, 20000 x 500 levels, 10^5 observations", u, schurLogDet(u, 20000), "Schur complement",
            true);
      }
      if (c == "glmm10k") {
        Upper u;
        // When the file cannot be read the case is skipped without output. The 10000 marks the
        // rows of the first factor.
        if (readUpper(std::string(QOR_SHARED_DIR) + "/reference/tarnvel-cov/sparse/glmm10k.csv", &u, 10000))
          run("glmm10k (reference)", u, 8235.234034569019, "reference", true);
      }
      if (c == "glmm100k") {
        Upper u = crossed(100000, 100, 500000, 100100, true);
        // The comparison with Norva is left out here unless BENCH_ZSM_NORVA is set, to whatever
        // value.
        run("logistic Hessian, 10^5 x 100 levels, 5 10^5 observations", u, schurLogDet(u, 100000),
            "Schur complement", std::getenv("BENCH_ZSM_NORVA") != nullptr);
      }
      if (c == "glmm30k") {
        Upper u = crossed(30000, 100, 150000, 30100, true);
        run("logistic Hessian, 3 10^4 x 100 levels", u, schurLogDet(u, 30000), "Schur complement", false);
      }
      if (c == "quad") quadBench();
    }
  });
  return 0;
}

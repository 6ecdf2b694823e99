// Timings of the sparse symmetric package: minimum-degree order, symbolic
// factor, numeric Cholesky and one solve, with the matrix and factor sizes, the
// flops (sum over columns of the squared column count) and the log determinant.
// Usage: bench_sparse [--list-capacity N] [--restart] [case ...]   cases: lap100 lap316
// crossed (default lap100 crossed); N replaces the driver's starting list capacity;
// --restart starts the ordering again after each failure instead of growing the lists.
#include <chrono>
#include <cmath>
#include <cstdio>
#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <random>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "core/session.h"
#include "qor/gcb.h"
#include "qor/numerics/la_dense.h"
#include "qor/numerics/la_env.h"
#include "qor/numerics/sparse_symmetric.h"
#include "qor/numerics/supernodal_cholesky.h"

namespace {

// Symmetric matrix in one pair of parallel arrays. index holds n + 1 row starts and then the
// column numbers; values holds the n diagonals, one unused slot and then the off-diagonals, so
// index[k] and values[k] describe the same entry. For n = 3 with entries (0,1) and (1,2), index is
// {4, 5, 6, 6, 1, 2} and values is {d0, d1, d2, 0, v01, v12}.
struct Matrix {
  int64_t n = 0;
  std::vector<int64_t> index;
  std::vector<double> values;
};

// Upper triangle by rows from per-row sorted maps.
Matrix build(int64_t n, const std::vector<double>& diagonal, const std::vector<std::vector<std::pair<int64_t, double>>>& rows) {
  Matrix m;
  m.n = n;
  m.index.assign((size_t)n + 1, 0);
  std::vector<int64_t> cols;
  std::vector<double> vals;
  for (int64_t i = 0; i < n; i++) {
    // Row starts count from the beginning of index itself, hence the offset n + 1; an empty row
    // gets the same start as its successor.
    m.index[i] = n + 1 + (int64_t)cols.size();
    for (auto& e : rows[i]) {
      cols.push_back(e.first);
      vals.push_back(e.second);
    }
  }
  m.index[n] = n + 1 + (int64_t)cols.size();
  m.index.insert(m.index.end(), cols.begin(), cols.end());
  m.values = diagonal;
  // Fills the slot opposite index[n]; without it each off-diagonal value would sit one place
  // before its column number.
  m.values.push_back(0.0);
  m.values.insert(m.values.end(), vals.begin(), vals.end());
  return m;
}

// Five-point grid matrix of order g * g. Only the right and lower neighbours are stored, in
// ascending column order, which makes 2 * g * (g - 1) off-diagonals: 19800 for g = 100. Border
// points keep the diagonal 4 although they have fewer neighbours, and this makes the matrix
// positive definite.
Matrix laplacian(int64_t g) {
  const int64_t n = g * g;
  std::vector<double> d((size_t)n, 4.0);
  std::vector<std::vector<std::pair<int64_t, double>>> rows((size_t)n);
  for (int64_t r = 0; r < g; r++)
    for (int64_t c = 0; c < g; c++) {
      const int64_t i = r * g + c;
      if (c + 1 < g) rows[i].push_back({i + 1, -1.0});
      if (r + 1 < g) rows[i].push_back({i + g, -1.0});
    }
  return build(n, d, rows);
}

extern "C" void dpotrf_(const char* uplo, const int* n, double* a, const int* lda, int* info);

// log det of M = [[Da, N], [N', Db]] with Da diagonal: sum log Da + log det of the
// 500 x 500 Schur complement Db - N' Da^-1 N (dense).
double crossedLogDet(const Matrix& m, int64_t a) {
  const int64_t n = m.n, b = n - a;
  std::vector<double> S((size_t)(b * b), 0.0);
  double s = 0;
  for (int64_t i = 0; i < a; i++) s += std::log(m.values[i]);
  for (int64_t j = 0; j < b; j++) S[j * b + j] = m.values[a + j];
  // Each row i of N subtracts its outer product divided by Da[i], so only pairs of columns that
  // occur in the same row are touched. This needs every stored column of the first a rows to be at
  // least a, as crossed() guarantees. Both triangles are filled, so row or column storage makes no
  // difference to dpotrf_.
  for (int64_t i = 0; i < a; i++)
    for (int64_t k = m.index[i]; k < m.index[i + 1]; k++)
      for (int64_t l = m.index[i]; l < m.index[i + 1]; l++)
        S[(m.index[k] - a) * b + (m.index[l] - a)] -= m.values[k] * m.values[l] / m.values[i];
  int nb = (int)b, info = 0;
  dpotrf_("L", &nb, S.data(), &nb, &info);
  // The determinant is the squared product of the Cholesky diagonal, hence the factor 2. If the
  // factorization failed, the sum is discarded and NAN returned.
  for (int64_t j = 0; j < b; j++) s += 2.0 * std::log(S[j * b + j]);
  return info == 0 ? s : NAN;
}

// M = Z'Z + I for 10^5 observations in uniformly random cells of factors with
// 20000 and 500 levels.
Matrix crossed() {
  const int64_t a = 20000, b = 500, n = a + b;
  std::mt19937_64 g(20500);
  std::vector<double> d((size_t)n, 1.0);
  std::vector<std::vector<std::pair<int64_t, double>>> rows((size_t)n);
  std::vector<std::map<int64_t, double>> cells((size_t)a);
  for (int k = 0; k < 100000; k++) {
    const int64_t i = (int64_t)(g() % a), j = a + (int64_t)(g() % b);
    d[i] += 1;
    d[j] += 1;
    cells[i][j] += 1;
  }
  for (int64_t i = 0; i < a; i++)
    for (auto& c : cells[i]) rows[i].push_back(c);
  return build(n, d, rows);
}

double seconds(std::chrono::steady_clock::time_point t0) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

// Shared by the environments of denseRates() and supernodal(), so main creates it before calling
// either.
HKPool* gPool = nullptr;
int64_t gStartCapacity = 0;  // --list-capacity N
// supernodal() looks the rates up by position, so the thread counts and their order must be the
// same in both functions.
std::vector<double> gDenseRate;  // GFLOP/s of the dense engine at T = 1, 2, 4, 8

// The dense engine (LAPACK storage) on a random SPD matrix of order 2000.
void denseRates() {
  const int n = 2000;
  std::mt19937_64 g(1);
  std::uniform_real_distribution<double> u(-1.0, 1.0);
  std::vector<double> A((size_t)n * n);
  // Off-diagonals are at most 0.5 in size, so a row's sum to at most 1999 * 0.5 = 999.5, below the
  // diagonal 2000; this dominance makes A positive definite.
  for (int j = 0; j < n; j++)
    for (int i = j; i < n; i++) A[(size_t)j * n + i] = A[(size_t)i * n + j] = i == j ? n : u(g) * 0.5;
  for (int T : {1, 2, 4, 8}) {
    int st = 0;
    LinearAlgebraEnv* env = LA_CreateLAEnv(gPool, nullptr, &st);
    LA_SetIntParam(env, 0, T);
    const int nb = LA_GetOptimalBlockSizeDenseChol(n, 0, env);
    std::vector<double> M = A;
    auto t0 = std::chrono::steady_clock::now();
    st = LA_ParallelDenseCholesky(n, 0, nb, n, M.data(), nullptr, env);
    const double t = seconds(t0);
    // Counts n^3 / 3 operations, about 2.67e9 for n = 2000, so a run of 1 s would be 2.67 GFLOP/s.
    gDenseRate.push_back((double)n * n * n / 3 / t * 1e-9);
    std::printf("dense engine order %d T=%d: %.3f s, %.2f GFLOP/s (status %d)\n", n, T, t, gDenseRate.back(), st);
    LA_FreeLAEnv(&env);
  }
}

// Symbolic analysis and numeric phase of the supernodal Cholesky on the same order.
void supernodal(const Matrix& m, const std::vector<int64_t>& position, const std::vector<int64_t>& F,
                double flops, double reference) {
  // Rewrites the matrix in elimination order as a lower triangle by columns. position maps an
  // original index to its place in the order.
  const int64_t n = m.n;
  std::vector<std::vector<std::pair<int32_t, double>>> columns((size_t)n);
  for (int64_t i = 0; i < n; i++) {
    const int64_t p = position[i];
    columns[p].push_back({(int32_t)p, m.values[i]});
    for (int64_t k = m.index[i]; k < m.index[i + 1]; k++) {
      const int64_t q = position[m.index[k]];
      // The smaller position is the column and the larger the row, whichever side the entry was
      // stored on: original indices at positions 7 and 3 give column 3, row 7.
      columns[p < q ? p : q].push_back({(int32_t)(p < q ? q : p), m.values[k]});
    }
  }
  std::vector<int32_t> start{0}, rows;
  std::vector<double> values;
  for (auto& c : columns) {
    // Rows within a column become ascending, which also puts the diagonal first, since the other
    // rows of a column are larger.
    std::sort(c.begin(), c.end());
    for (auto& e : c) {
      rows.push_back(e.first);
      values.push_back(e.second);
    }
    start.push_back((int32_t)rows.size());
  }
  SupernodalInputMatrix input{start.data(), rows.data(), values.data()};
  // Filled at T = 1 and compared with later factors, so 1 must stay the first thread count.
  std::vector<double> serial;
  for (int T : {1, 2, 4, 8}) {
    int st = 0;
    LinearAlgebraEnv* env = LA_CreateLAEnv(gPool, nullptr, &st);
    LA_SetIntParam(env, 0, T);
    SupernodalCholFactor* f = nullptr;
    SupernodalCholArena* area = nullptr;
    auto t0 = std::chrono::steady_clock::now();
    InitMemoryAndStructsCholesky(env, (int32_t)n, (int64_t)rows.size(), &f, &area);
    st = SupernodalSymbolicAnalysis(env, f, area, n, F.data(), 64);
    const double tSym = seconds(t0);
    t0 = std::chrono::steady_clock::now();
    // A failed symbolic analysis skips the numeric phase and passes its status on, so rc is the
    // first failure.
    const int rc = st ? st : NumericCholParallel(env, f, &input);
    const double tNum = seconds(t0);
    int32_t rank = 0;
    double logdet = NAN;
    if (rc == 0) LA_GetLRankLogDeterminant(f, &rank, nullptr, &logdet);
    // Every thread count must give the serial factor's bits.
    const char* same = "-";
    if (rc == 0) {
      const size_t size = (size_t)f->valueStart[f->supernodeCount];
      if (T == 1) serial.assign(f->values, f->values + size);
      // memcmp is stricter than ==: it also tells 0.0 from -0.0, and equal NaN bits match.
      same = serial.size() == size && std::memcmp(serial.data(), f->values, sizeof(double) * size) == 0 ? "yes" : "NO";
    }
    const long long updates = f && st == 0 ? (long long)f->updateKeyStart[f->statusEntryCount] : 0;
    std::printf("  supernodal T=%d (b 64, %d supernodes, %lld block updates): symbolic %.3f s, numeric %.3f s, %.2f GFLOP/s "
                "(dense engine %.2f), status %d, rank %d, log determinant %.17g (rel. diff %.2e), bits of T=1: %s\n",
                T, f ? f->supernodeCount : 0, updates, tSym, tNum, flops / tNum * 1e-9,
                gDenseRate.size() > 0 ? gDenseRate[T == 1 ? 0 : T == 2 ? 1 : T == 4 ? 2 : 3] : NAN, rc, rank,
                logdet, std::fabs(logdet - reference) / std::fabs(reference), same);
    std::fflush(stdout);
    LA_CleanUpCholesky(env, &f, &area);
    LA_FreeLAEnv(&env);
  }
}

bool gRestart = false;  // --restart: the ordering started again after each failure

struct ListArrays {
  std::vector<int64_t> node, next;
  int growths = 0;
};

// Callback of zslumdgGrowing. Doubles the capacity until it reaches least: 1000 with least 2500
// becomes 4000. resize may move the storage, so the new pointers go back to the caller; links
// survive the move because next holds indices, not addresses. The capacity must be positive on
// entry, or doubling would never end.
int32_t growLists(void* context, int64_t used, int64_t least, int64_t** node, int64_t** next, int64_t* capacity) {
  ListArrays* lists = static_cast<ListArrays*>(context);
  int64_t cap = *capacity;
  while (cap < least) cap *= 2;
  (void)used;  // the vectors keep every entry
  lists->node.resize((size_t)cap);
  lists->next.resize((size_t)cap);
  *node = lists->node.data();
  *next = lists->next.data();
  *capacity = cap;
  lists->growths++;
  return 0;
}

// Orders the matrix, builds the factor structure, factors and solves, each step using the arrays
// of the one before, then hands the same order and structure to supernodal(). A NaN reference
// means that there is no independent log determinant to compare with.
void run(const char* name, const Matrix& m, double reference) {
  const int64_t n = m.n;
  std::vector<int64_t> order(n), position(n), degree(n), head(n);
  // The driver's start (twice the index length), doubled each time the lists
  // run out, unless a starting capacity was given.
  int64_t cap = gStartCapacity > 0 ? gStartCapacity : 2 * (int64_t)m.index.size();
  std::vector<int64_t> node, next;
  auto t0 = std::chrono::steady_clock::now();
  int64_t c;
  if (gRestart) {
    // Each failure starts the ordering again with doubled lists.
    for (;;) {
      node.assign((size_t)cap, 0);
      next.assign((size_t)cap, 0);
      // c enters as the list capacity and is overwritten by the call, so each attempt sets it
      // anew; after success it gives the length to allocate for F.
      c = cap;
      const auto ta = std::chrono::steady_clock::now();
      const int64_t rc = zslumdg(n, &c, m.index.data(), order.data(), position.data(), degree.data(), head.data(),
                                 node.data(), next.data(), 0);
      std::printf("  zslumdg attempt with list capacity %lld: result %lld, %.3f s\n", (long long)cap,
                  (long long)rc, seconds(ta));
      std::fflush(stdout);
      if (rc == 0) break;
      cap *= 2;
    }
  } else {
    // As the driver: the lists double in place and the ordering goes on.
    ListArrays lists;
    lists.node.assign((size_t)cap, 0);
    lists.next.assign((size_t)cap, 0);
    int64_t* nodes = lists.node.data();
    int64_t* nexts = lists.next.data();
    const int64_t rc = zslumdgGrowing(n, &cap, &c, m.index.data(), order.data(), position.data(), degree.data(),
                                      head.data(), &nodes, &nexts, 0, growLists, &lists);
    std::printf("  zslumdgGrowing: result %lld, %d growths\n", (long long)rc, lists.growths);
    // Moves the buffers without copying, so the code below reads node and next whichever way the
    // ordering ran.
    node.swap(lists.node);
    next.swap(lists.next);
  }
  const double tOrder = seconds(t0);
  std::vector<int64_t> F((size_t)c);
  t0 = std::chrono::steady_clock::now();
  zslussf(n, &c, order.data(), position.data(), degree.data(), head.data(), node.data(), next.data(), F.data());
  const double tSymbolic = seconds(t0);
  // zslussf has replaced c by the length really used; fv takes its size from F, so the trimming
  // must come first.
  F.resize((size_t)c);
  {
    // A digest of the order, the elimination lists and the factor structure,
    // to compare two builds of the ordering.
    uint64_t h = 1469598103934665603ull;
    // The multiplication after each xor makes the digest depend on the order of the values, not
    // just on which ones occur.
    auto mix = [&h](int64_t v) { h = (h ^ (uint64_t)v) * 1099511628211ull; };
    for (int64_t v : order) mix(v);
    for (int64_t v : degree) mix(v);
    for (int64_t v : head) mix(v);
    // Follows each list from its head; index 0 ends a list. Walking the links leaves unused slots
    // out of the digest.
    for (int64_t i = 0; i < n; i++)
      for (int64_t e = head[i]; e != 0; e = next[e]) mix(node[e]);
    for (int64_t v : F) mix(v);
    std::printf("  order, lists and factor structure digest %016llx\n", (unsigned long long)h);
  }
  std::vector<double> fv(F.size()), work((size_t)n);
  std::vector<int64_t> cursor((size_t)n);
  t0 = std::chrono::steady_clock::now();
  const int64_t result = zslusn2(1, n, m.index.data(), F.data(), position.data(), cursor.data(), 1e-12,
                                 m.values.data(), fv.data(), work.data());
  const double tNumeric = seconds(t0);
  std::vector<double> b((size_t)n, 1.0);
  t0 = std::chrono::steady_clock::now();
  zsluso2(n, position.data(), F.data(), fv.data(), b.data());
  const double tSolve = seconds(t0);
  double logdet = 0, flops = 0;
  for (int64_t i = 0; i < n; i++) {
    // fv starts with the reciprocals of the Cholesky diagonal, so the logarithms are subtracted: a
    // pivot of 2 is stored as 0.5 and adds 2 * log 2 = 1.386.
    logdet -= 2.0 * std::log(fv[i]);
    // Off-diagonals of column i plus its diagonal; 3 off-diagonals count as 4 * 4 = 16 flops.
    const double count = (double)(F[i + 1] - F[i] + 1);
    flops += count * count;
  }
  std::printf("%s: n %lld, stored off-diagonal %lld, factor off-diagonal %lld, flops %.4g, result %lld\n", name,
              (long long)n, (long long)(m.index[n] - m.index[0]), (long long)(F[n] - F[0]), flops,
              (long long)result);
  std::printf("  zslumdg %.3f s (list capacity %lld), zslussf %.3f s, zslusn2 %.3f s (%.3f GFLOP/s), zsluso2 %.4f s\n",
              tOrder, (long long)cap, tSymbolic, tNumeric, flops / tNumeric * 1e-9, tSolve);
  if (std::isnan(reference))
    std::printf("  log determinant %.17g\n", logdet);
  else
    std::printf("  log determinant %.17g, independent %.17g, relative difference %.2e\n", logdet, reference,
                std::fabs(logdet - reference) / std::fabs(reference));
  std::fflush(stdout);
  supernodal(m, position, F, flops, reference);
}

// Sums the logarithms of the known eigenvalues of the grid matrix, with no factorization involved.
// For g = 1 both cosines are 0 and the result is log 4, matching the 1 x 1 matrix {4}.
double laplacianLogDet(int64_t g) {
  double s = 0;
  for (int64_t j = 1; j <= g; j++)
    for (int64_t k = 1; k <= g; k++)
      s += std::log(4.0 - 2.0 * std::cos(j * M_PI / (g + 1)) - 2.0 * std::cos(k * M_PI / (g + 1)));
  return s;
}

}  // namespace

int main(int argc, char** argv) {
  qor::host::SessionOptions options;
  options.echoLog = false;
  qor::host::Session session(options);
  static const HKChar coreCount[] = U"host.cpucorecount";
  int64_t cores = 8;
  // Set before the pool is created, with 8 cores to match the largest thread count used here. 17
  // is the length of the name without its terminator, and 8 the size of the value in bytes.
  hkNameValueSet(Exported_HKHandle, coreCount, 17, 1, HKNV_INT64, &cores, 8, 0, 0);
  gPool = hkPoolCreate(Exported_HKHandle, nullptr, 0, "bench pool");
  denseRates();
  std::vector<std::string> cases;
  for (int i = 1; i < argc; i++) {
    // A capacity that atoll can't read becomes 0, which run() takes as the default start. Other
    // words are kept as case names, and names that match no case are passed over silently.
    if (std::strcmp(argv[i], "--list-capacity") == 0 && i + 1 < argc)
      gStartCapacity = std::atoll(argv[++i]);
    else if (std::strcmp(argv[i], "--restart") == 0)
      gRestart = true;
    else
      cases.push_back(argv[i]);
  }
  if (cases.empty()) cases = {"lap100", "crossed"};
  for (auto& c : cases) {
    if (c == "lap100") run("laplacian 100x100", laplacian(100), laplacianLogDet(100));
    if (c == "lap316") run("laplacian 316x316", laplacian(316), laplacianLogDet(316));
    if (c == "crossed") {
      Matrix m = crossed();
      // 20000 must equal the first factor's level count in crossed(), since it marks where the
      // diagonal block ends.
      run("crossed 20000 x 500", m, crossedLogDet(m, 20000));
    }
  }
  return 0;
}

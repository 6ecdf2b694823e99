// Reads a symmetric matrix (upper triangle, header i,j,value, 0-based, every
// diagonal present), a right-hand side (header b) and optionally a second
// symmetric matrix B, runs the package on them and prints one JSON object:
// n, stored, status, rank, logdet, posdef, pivots, perm (n <= 1000), x, quad,
// diag_inverse, trace_inv_B, pcg_status, pcg_x. Missing values print as null.
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "core/session.h"
#include "qor/sparse/zsm.h"

namespace {

struct Triplet {
  int64_t i, j;
  double v;
};

// The order n comes from the data, as the largest column index plus one: entries 0,0 then 0,2 then
// 2,2 give n = 3. On false, out may already hold the entries read before the bad line.
bool readTriplets(const std::string& path, std::vector<Triplet>* out, int64_t* n) {
  std::ifstream in(path);
  if (!in) return false;
  std::string line;
  std::getline(in, line);
  *n = 0;
  while (std::getline(in, line)) {
    if (line.empty()) continue;
    Triplet t;
    if (std::sscanf(line.c_str(), "%lld,%lld,%lf", (long long*)&t.i, (long long*)&t.j, &t.v) != 3) return false;
    // Once j >= i >= 0 holds, j is the larger index of the entry, so the update of n below can
    // ignore i.
    if (t.i < 0 || t.j < t.i) return false;
    out->push_back(t);
    if (t.j + 1 > *n) *n = t.j + 1;
  }
  return true;
}

bool readVector(const std::string& path, std::vector<double>* out) {
  std::ifstream in(path);
  if (!in) return false;
  std::string line;
  std::getline(in, line);
  while (std::getline(in, line))
    if (!line.empty()) out->push_back(std::strtod(line.c_str(), nullptr));
  return true;
}

void number(std::string* s, double d) {
  // JSON has no literal for NaN or infinity, so both become null.
  if (std::isnan(d) || std::isinf(d)) {
    *s += "null";
    return;
  }
  char buf[40];
  // Seventeen significant digits let a reader recover exactly the same double.
  std::snprintf(buf, sizeof buf, "%.17g", d);
  *s += buf;
}

// An invalid array becomes a single null; a valid one keeps its length, with null only at the
// elements that are not finite.
void array(std::string* s, const std::vector<double>& v, bool valid) {
  if (!valid) {
    *s += "null";
    return;
  }
  *s += "[";
  for (size_t k = 0; k < v.size(); k++) {
    if (k) *s += ",";
    number(s, v[k]);
  }
  *s += "]";
}

bool anyMissing(const std::vector<double>& v) {
  for (double d : v)
    if (std::isnan(d)) return true;
  return false;
}

// The first nonzero code is kept and returned, and every later package call is skipped once rc is
// set.
int build(ZsmContext* ctx, ZsmMatrix* m, const std::vector<Triplet>& t, int64_t n) {
  int rc = zsmnew(ctx, m, ZSM_SYMMETRIC, ZSM_AVL);
  if (rc == 0) rc = zsmresize(m, n, n);
  for (const Triplet& e : t)
    if (rc == 0) rc = zsmassign(m, e.i, e.j, 1, e.v);
  if (rc == 0) rc = zsmclose(m, std::nan(""));
  return rc;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3 || argc > 4) {
    std::fprintf(stderr, "usage: zsm_check MATRIX.csv RHS.csv [B.csv]\n");
    return 2;
  }
  std::vector<Triplet> at, bt;
  std::vector<double> b;
  int64_t n = 0, nb = 0;
  // B is read only when a third file is given; otherwise nb stays 0 and passes the order check
  // below.
  if (!readTriplets(argv[1], &at, &n) || !readVector(argv[2], &b) || (argc == 4 && !readTriplets(argv[3], &bt, &nb))) {
    std::fprintf(stderr, "zsm_check: cannot read the input files\n");
    return 2;
  }
  // B may have a smaller order than the matrix, since it is built with n as well: nb = 3 with n =
  // 5 gives a 5 by 5 B.
  if ((int64_t)b.size() != n || nb > n) {
    std::fprintf(stderr, "zsm_check: the right-hand side or B does not match the order %lld\n", (long long)n);
    return 2;
  }
  qor::host::SessionOptions options;
  options.echoLog = false;
  qor::host::Session session(options);
  std::string out;
  int exitCode = 0;
  session.runStep("ZSMCHECK", [&]() {
    ZsmContext ctx;
    zsminit(&ctx, nullptr);
    // Zeroed at the start because mb reaches zsmdelete even when no B was given and build never
    // ran on it.
    ZsmMatrix a{}, clone{}, mb{};
    if (build(&ctx, &a, at, n) != 0) {
      exitCode = 1;
      return;
    }
    zsmnew(&ctx, &clone, ZSM_SYMMETRIC, ZSM_AVL);
    // The copy must be taken before zsmfact is run on a; the pcg solve at the end works from this
    // copy.
    zsmclone(&a, &clone, 0);
    // A nonzero status does not end the step. It is printed, and the later results depend on their
    // own return codes.
    const int status = zsmfact(&a, 0);
    out = "{\"n\":" + std::to_string(n) + ",\"stored\":" + std::to_string(at.size()) +
          ",\"status\":" + std::to_string(status) + ",\"rank\":" + std::to_string(zsmrank(&a)) + ",\"logdet\":";
    number(&out, zsmlogdet(&a));
    out += ",\"posdef\":" + std::to_string(a.posDef);
    std::string piv((size_t)n, '0');
    const int prc = zsmpivot(&a, &piv[0]);
    out += ",\"pivots\":" + (prc == 0 ? "\"" + piv + "\"" : std::string("null"));
    if (n <= 1000) {
      out += ",\"perm\":";
      if (a.perm && a.stage >= ZSM_STAGE_ORDERED) {
        out += "[";
        for (int64_t k = 0; k < n; k++) out += (k ? "," : "") + std::to_string(a.perm[k]);
        out += "]";
      } else {
        out += "null";
      }
    }
    std::vector<double> x((size_t)n);
    const int xrc = zsmsoldirect(&a, b.data(), x.data(), 1);
    out += ",\"x\":";
    // One NaN in x turns the whole array into null, whereas pcg_x is written element by element
    // whatever pcg_status says.
    array(&out, x, xrc == 0 && !anyMissing(x));
    double quad = std::nan("");
    const int qrc = zsminvquadv(&a, b.data(), &quad, 1, ZSM_BY_COLUMNS);
    out += ",\"quad\":";
    number(&out, qrc == 0 ? quad : std::nan(""));
    std::vector<double> d((size_t)n);
    const int drc = zsminvdiag(&a, d.data());
    out += ",\"diag_inverse\":";
    array(&out, d, drc == 0);
    out += ",\"trace_inv_B\":";
    if (argc == 4 && build(&ctx, &mb, bt, n) == 0)
      number(&out, zsmtraceinvAB(&a, &mb, 0));
    else
      out += "null";
    std::vector<double> px((size_t)n);
    const int pcg = zsmsolpccg(&clone, b.data(), px.data(), 1, 0, 1e-10);
    out += ",\"pcg_status\":" + std::to_string(pcg) + ",\"pcg_x\":";
    array(&out, px, true);
    out += "}";
    zsmdelete(&mb);
    zsmdelete(&clone);
    zsmdelete(&a);
  });
  // An empty out also counts as failure, so a step that produced no text cannot exit with 0.
  if (exitCode != 0 || out.empty()) {
    std::fprintf(stderr, "zsm_check: the matrix could not be built\n");
    return 1;
  }
  std::printf("%s\n", out.c_str());
  return 0;
}

// Reads covariance-structure cases (the columns case, code, keyword, dim,
// order, has_variance, fa_specifics, kron_a, kron_b, coord_count, parms,
// coords, ldata, lear_range), builds each block record and prints one JSON
// object keyed by case: the parameter names the parameter set-up gives, the
// parameter count it counts, the U x U elements, the first derivatives
// d1[k][i][j] and the second derivatives d2[k][l][i][j].
// tvl_cov_check STRUCTURES.csv
#include <cmath>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "core/session.h"
#include "covariance/tvl_cov.h"
#include "covariance/tvl_cov_blocks.h"
#include "qor/distributions/bessel_k_matern.h"
#include "qor/effects/levelize_effect.h"
#include "qor/gcb.h"
#include "qor/hk_handle.h"
#include "state/tvl_state.h"

namespace {

// The fields of one CSV line; quoted fields may hold commas.
std::vector<std::string> csvFields(const std::string& line) {
  std::vector<std::string> out;
  std::string cur;
  bool quoted = false;
  for (size_t k = 0; k < line.size(); k++) {
    const char c = line[k];
    if (quoted) {
      if (c == '"' && k + 1 < line.size() && line[k + 1] == '"') {
        cur += '"';
        k++;
      } else if (c == '"') {
        quoted = false;
      } else {
        cur += c;
      }
    } else if (c == '"') {
      quoted = true;
    } else if (c == ',') {
      out.push_back(cur);
      cur.clear();
    } else if (c != '\r') {
      cur += c;
    }
  }
  out.push_back(cur);
  return out;
}

std::vector<std::string> split(const std::string& text, const std::string& by) {
  std::vector<std::string> out;
  if (text.empty()) return out;
  size_t at = 0;
  for (;;) {
    const size_t next = text.find(by, at);
    out.push_back(text.substr(at, next == std::string::npos ? std::string::npos : next - at));
    if (next == std::string::npos) break;
    at = next + by.size();
  }
  return out;
}

std::vector<double> numbers(const std::string& text) {
  std::vector<double> out;
  std::istringstream in(text);
  double v;
  while (in >> v) out.push_back(v);
  return out;
}

void number(std::string* out, double v) {
  if (std::isnan(v) || std::isinf(v)) {
    *out += "null";
    return;
  }
  char buf[32];
  std::snprintf(buf, sizeof buf, "%.17g", v);
  *out += buf;
}

void quoted(std::string* out, const char* text) {
  *out += '"';
  for (const char* c = text; *c; c++) {
    if (*c == '"' || *c == '\\') *out += '\\';
    *out += *c;
  }
  *out += '"';
}

std::string trimmed(const char* name) {
  std::string t = name ? name : "";
  while (!t.empty() && t.back() == ' ') t.pop_back();
  return t;
}

struct Case {
  std::map<std::string, std::string> field;
  int get(const char* k) const { return std::atoi(field.at(k).c_str()); }
};

// One case as a JSON member.
std::string runCase(TvlProcState* s, const Case& c) {
  TvlRandomEffect b{};
  LevelizeEffect effect{};
  char effectName[] = "A";
  effect.name = effectName;
  b.effect = &effect;
  b.structure = c.get("code");
  b.dim = c.get("dim");
  b.order = c.get("order");
  b.hasVariance = (int16_t)c.get("has_variance");
  b.faVariant = c.get("fa_specifics");
  b.kronDimA = c.get("kron_a");
  b.kronDimB = c.get("kron_b");
  b.coordinateCount = c.get("coord_count");
  b.groupIndex = b.subjectIndex = -1;
  b.firstOfStatement = b.lastOfStatement = 1;
  b.effectCount = 1;
  b.groupLevels = b.subLevels = b.subjectLevels = 1;
  char coordX[] = "x", coordY[] = "y", coordZ[] = "z";
  char* coordNames[] = {coordX, coordY, coordZ};
  b.coordNames = coordNames;
  std::vector<double> theta;
  for (const std::string& item : split(c.field.at("parms"), "; ")) {
    const size_t eq = item.rfind('=');
    theta.push_back(std::atof(item.substr(eq + 1).c_str()));
  }
  std::vector<double> coords;
  for (const std::string& row : split(c.field.at("coords"), " | "))
    for (double v : numbers(row)) coords.push_back(v);
  b.coords = coords.empty() ? nullptr : coords.data();
  std::vector<double> lear = numbers(c.field.at("lear_range"));
  b.learRange = lear.empty() ? nullptr : lear.data();
  TvlLinData lin{};
  std::vector<double> matrices;
  for (const std::string& m : split(c.field.at("ldata"), " | "))
    for (double v : numbers(m)) matrices.push_back(v);
  if (!matrices.empty()) {
    lin.order = b.order;
    lin.matrixOrder = b.dim;
    lin.matrices = matrices.data();
    b.lin = &lin;
  }
  MaternRecord request{};
  MaternCache matern{};
  if (b.structure == TVL_COV_SP && b.order == TVL_SP_MAT) {
    matern.request = &request;
    b.matern = &matern;
  }
  const int32_t np = tvlParmsPerLevel(&b);
  b.parmCount = np;
  s->covParmVector = theta.data();
  // The names, as the parameter set-up gives them.
  TvlCovParm head{};
  std::string out = "\"" + c.field.at("case") + "\":{\"count\":" + std::to_string(np) + ",\"names\":[";
  for (int32_t j = 0; j < np; j++) {
    const TvlCovParm* p = AddNewCovParm(s, &head, &b, nullptr, nullptr, j, j, 0, 1);
    if (j) out += ",";
    quoted(&out, trimmed(p->name).c_str());
  }
  const int32_t U = b.dim, k = (int32_t)theta.size();
  const double* t = tvlBlockTheta(s, &b, 0);
  out += "],\"elements\":[";
  for (int32_t i = 0; i < U; i++) {
    out += i ? ",[" : "[";
    for (int32_t j = 0; j < U; j++) {
      if (j) out += ",";
      number(&out, tvlcov(s, &b, t, i, j, i, j, 0, 0));
    }
    out += "]";
  }
  out += "],\"d1\":[";
  for (int32_t a = 0; a < k; a++) {
    out += a ? ",[" : "[";
    for (int32_t i = 0; i < U; i++) {
      out += i ? ",[" : "[";
      for (int32_t j = 0; j < U; j++) {
        if (j) out += ",";
        number(&out, tvlcvd(s, &b, t, a, i, j, i, j, 0, 0));
      }
      out += "]";
    }
    out += "]";
  }
  out += "],\"d2\":[";
  for (int32_t a = 0; a < k; a++) {
    out += a ? ",[" : "[";
    for (int32_t l = 0; l < k; l++) {
      out += l ? ",[" : "[";
      for (int32_t i = 0; i < U; i++) {
        out += i ? ",[" : "[";
        for (int32_t j = 0; j < U; j++) {
          if (j) out += ",";
          number(&out, tvlcvdd(s, &b, t, a, l, i, j, i, j, 0, 0));
        }
        out += "]";
      }
      out += "]";
    }
    out += "]";
  }
  out += "]}";
  return out;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: tvl_cov_check STRUCTURES.csv\n");
    return 2;
  }
  std::ifstream in(argv[1]);
  if (!in) {
    std::fprintf(stderr, "tvl_cov_check: cannot read %s\n", argv[1]);
    return 2;
  }
  std::string line;
  std::getline(in, line);
  const std::vector<std::string> header = csvFields(line);
  std::vector<Case> cases;
  while (std::getline(in, line)) {
    if (line.empty()) continue;
    const std::vector<std::string> f = csvFields(line);
    if (f.size() != header.size()) {
      std::fprintf(stderr, "tvl_cov_check: a line has %zu fields, the header %zu\n", f.size(), header.size());
      return 2;
    }
    Case c;
    for (size_t k = 0; k < f.size(); k++) c.field[header[k]] = f[k];
    for (const char* need : {"case", "code", "dim", "order", "has_variance", "fa_specifics", "kron_a", "kron_b",
                             "coord_count", "parms", "coords", "ldata", "lear_range"})
      if (!c.field.count(need)) {
        std::fprintf(stderr, "tvl_cov_check: no column %s\n", need);
        return 2;
      }
    cases.push_back(c);
  }
  qor::host::SessionOptions options;
  options.echoLog = false;
  qor::host::Session session(options);
  std::string out = "{";
  int exitCode = 0;
  session.runStep("TVLCOVCHECK", [&]() {
    TvlProcState s{};
    s.epsTol = 1e-12;
    s.floorTol = 1e-10;
    const uint32_t poolOptions[4] = {1, 0, 0, 0};
    s.workPool = hkPoolCreate(Exported_HKHandle, poolOptions, 0, "tvl_cov_check");
    if (!s.workPool) {
      exitCode = 1;
      return;
    }
    for (size_t k = 0; k < cases.size(); k++) {
      if (k) out += ",";
      out += runCase(&s, cases[k]);
    }
    s.workPool->ops->destroy(s.workPool);
  });
  out += "}";
  if (exitCode) return exitCode;
  std::printf("%s\n", out.c_str());
  return 0;
}

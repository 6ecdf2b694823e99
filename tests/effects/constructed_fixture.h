// Constructed effects on hand-filled records over an in-memory table: the
// iris data, effects made of constructed components, spline controls, and
// the reference files of the independent package.
#pragma once
#include <cmath>
#include <deque>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "levelize_fixture.h"
#include "qor/effects/lag_control.h"
#include "qor/effects/poly_control.h"
#include "qor/effects/spline_control.h"
#include "qor/runtime/object_methods.h"
#include "qor/vep.h"
#include "qor_test.h"

namespace cetest {

using levtest::Levelization;
using levtest::Table;

inline std::string ReadText(const std::string& path) {
  std::ifstream in(path);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// The number after the last of the keys, each looked for after the one before.
inline double JsonNumber(const std::string& json, const std::vector<std::string>& keys) {
  size_t at = 0;
  for (const auto& k : keys) {
    at = json.find("\"" + k + "\"", at);
    if (at == std::string::npos) return NAN;
    at += k.size() + 2;
  }
  at = json.find(':', at);
  return std::stod(json.substr(at + 1));
}

// The values of one set of the knot file, in index order.
inline std::vector<double> KnotSet(const std::string& set) {
  std::vector<double> v;
  for (const auto& r : qortest::readCsvRows(qortest::sharedPath("reference/effects/iris_spline_knots.csv")))
    if (r.size() == 3 && r[0] == set) v.push_back(std::stod(r[2]));
  return v;
}

// Columns of the basis file by name, one vector per data row.
struct Bases {
  std::vector<std::string> header;
  std::vector<std::vector<double>> rows;
  Bases() {
    auto csv = qortest::readCsvRows(qortest::sharedPath("reference/effects/iris_spline_bases.csv"));
    header = csv[0];
    for (size_t r = 1; r < csv.size(); r++) {
      std::vector<double> v;
      for (const auto& f : csv[r]) v.push_back(f.empty() ? NAN : std::stod(f));
      rows.push_back(v);
    }
  }
  int Column(const std::string& n) const {
    for (size_t i = 0; i < header.size(); i++)
      if (header[i] == n) return (int)i;
    return -1;
  }
};

// Iris: x = Petal.Length, y = Sepal.Length, pw = Petal.Width, the frequency
// f = 1 + (row mod 3), the weight w = 1 + (row mod 2) / 2 and the species.
inline Table Iris() {
  auto csv = qortest::readCsvRows(qortest::sharedPath("data/iris.csv"));
  Table t;
  t.columns.resize(6);
  const char* names[] = {"x", "y", "pw", "f", "w", "species"};
  for (int i = 0; i < 6; i++) t.columns[i].name = names[i];
  t.columns[5].character = true;
  t.columns[5].length = 10;
  for (size_t r = 1; r < csv.size(); r++) {
    if (csv[r].size() < 5) continue;
    const int row = (int)r;
    t.columns[0].numbers.push_back(std::stod(csv[r][2]));
    t.columns[1].numbers.push_back(std::stod(csv[r][0]));
    t.columns[2].numbers.push_back(std::stod(csv[r][3]));
    t.columns[3].numbers.push_back(1 + row % 3);
    t.columns[4].numbers.push_back(1 + (row % 2) / 2.0);
    t.columns[5].texts.push_back(csv[r][4]);
    t.rows++;
  }
  return t;
}

inline SplineControl BSpline(int32_t degree, int32_t knots) {
  SplineControl s{};
  s.knotMethod = QOR_KNOT_EQUAL;
  s.basis = QOR_BASIS_BSPLINE;
  s.polynomialPart = 2;
  s.degree = degree;
  s.knotCount = knots;
  s.lowerBound = qorMissing();
  s.upperBound = qorMissing();
  return s;
}

inline SplineControl TPF(int32_t degree, int32_t knots, int32_t polynomialPart) {
  SplineControl s = BSpline(degree, knots);
  s.basis = QOR_BASIS_TPF;
  s.polynomialPart = (uint8_t)polynomialPart;
  return s;
}

// Constructed effects and the model effects made of them, added to a built
// levelization (after its own effects). Keep the object alive with it.
struct Components {
  std::deque<LevelizeEft> efts;
  std::deque<std::vector<int32_t>> lists;
  std::deque<std::string> names;

  int32_t* List(const std::vector<int32_t>& v) {
    lists.push_back(v);
    return lists.back().empty() ? nullptr : lists.back().data();
  }
  // A constructed effect of a type over continuous and CLASS positions.
  LevelizeEft& Add(int32_t type, const std::string& name, const std::vector<int32_t>& cont,
                   const std::vector<int32_t>& cls = {}) {
    LevelizeEft x{};
    names.push_back(name);
    x.name = names.back().data();
    x.nameLength = (int32_t)name.size();
    x.primaryName = x.name;
    x.primaryNameLength = x.nameLength;
    x.type = type;
    x.contCount = (int32_t)cont.size();
    x.contVars = List(cont);
    x.classCount = (int32_t)cls.size();
    x.classVars = List(cls);
    x.variableCount = x.contCount;
    x.ownsData = 1;
    x.separator = ' ';
    efts.push_back(x);
    return efts.back();
  }
  std::vector<LevelizeEft> array;  // the model's efts
  // Effects, each a list of component indexes (and optional CLASS and continuous parts).
  void Attach(Levelization& L, const std::vector<std::vector<int32_t>>& effects,
              const std::vector<std::vector<int32_t>>& classParts = {}) {
    array.assign(efts.begin(), efts.end());
    for (size_t k = 0; k < effects.size(); k++) {
      names.push_back("E" + std::to_string(k));
      LevelizeEffect e = L.Effect(k < classParts.size() ? classParts[k] : std::vector<int32_t>{}, {}, {},
                                  names.back());
      e.eftCount = (int32_t)effects[k].size();
      e.efts = List(effects[k]);
      e.eftTable = &L.model;
      e.model = &L.model;
      L.effects.push_back(e);
    }
    for (auto& e : L.effects) e.model = &L.model;
    L.model.effects = L.effects.data();
    L.model.effectCount = (int32_t)L.effects.size();
    L.effectValues.assign(L.effects.size(), LevelizeEffectValue{});
    L.model.effectValues = L.effectValues.data();
    L.model.eftCount = (int32_t)array.size();
    L.model.efts = array.data();
  }
};

// An output manager of the step, as the procedures make theirs.
inline void* NewManager() {
  void* block[4] = {};
  xobinit(block, 0);
  ObjectMethodArg a[4] = {vepArgCounted(VEP_A_CONTEXT, "vep", 3), vepArgCounted(VEP_A_KIND, "manager", 7),
                          vepArgObject(VEP_A_CREATED, nullptr), vepArgInt(VEP_A_CATALOG, 0)};
  wobmth(block[0], nullptr, VEP_M_CREATE, 4, a);
  return vepArgObjectOut(a[2]);
}

// Residual sum of squares of y on the columns of X (rows), by Householder QR.
inline double LeastSquaresSse(std::vector<std::vector<double>> X, std::vector<double> y) {
  const size_t n = X.size(), p = X.empty() ? 0 : X[0].size();
  std::vector<double> yy = y;
  for (size_t j = 0; j < p; j++) {
    double norm = 0;
    for (size_t i = j; i < n; i++) norm += X[i][j] * X[i][j];
    norm = std::sqrt(norm);
    if (norm == 0) continue;
    const double alpha = X[j][j] > 0 ? -norm : norm;
    std::vector<double> v(n, 0.0);
    for (size_t i = j; i < n; i++) v[i] = X[i][j];
    v[j] -= alpha;
    double vv = 0;
    for (size_t i = j; i < n; i++) vv += v[i] * v[i];
    if (vv == 0) continue;
    for (size_t k = j; k < p; k++) {
      double s = 0;
      for (size_t i = j; i < n; i++) s += v[i] * X[i][k];
      for (size_t i = j; i < n; i++) X[i][k] -= 2 * s / vv * v[i];
    }
    double s = 0;
    for (size_t i = j; i < n; i++) s += v[i] * yy[i];
    for (size_t i = j; i < n; i++) yy[i] -= 2 * s / vv * v[i];
  }
  double sse = 0;
  for (size_t i = p; i < n; i++) sse += yy[i] * yy[i];
  return sse;
}

}  // namespace cetest

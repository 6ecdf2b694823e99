// A levelized least-squares fit of a data set of ../shared/data for the
// hypothesis tests: the design of a model of CLASS and continuous effects,
// X'X, the in-order sweep (G, b, s^2, H = G X'X) and the reference files read
// as keyed rows.
#pragma once
#include <cmath>
#include <fstream>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <unistd.h>
#include <vector>

#include "../effects/levelize_fixture.h"
#include "data/dataset_refs.h"
#include "qor/linalg/vector_kernels.h"
#include "qor/services.h"
#include "qor_test.h"

namespace hyptest {

// One reference model: its data file, CLASS (and character) variables,
// covariates, response and effects.
struct Model {
  const char* id;
  const char* file;
  std::vector<std::string> character, classes, cont;
  std::string response;
  std::vector<std::vector<std::string>> terms;
};

// The reference models of ../shared/reference/hypotheses (dots in names become underscores).
inline const std::vector<Model>& ReferenceModels() {
  static const std::vector<Model> models = {
      {"M0", "oats.csv", {"Block", "Variety"}, {"Block", "Variety", "nitro"}, {}, "yield",
       {{"Block"}, {"Variety"}, {"nitro"}, {"Variety", "nitro"}}},
      {"M1", "warpbreaks_unbalanced.csv", {"wool", "tension"}, {"wool", "tension"}, {}, "breaks",
       {{"wool"}, {"tension"}, {"wool", "tension"}}},
      {"M2", "oats_unbalanced.csv", {"Block", "Variety"}, {"Block", "Variety", "nitro"}, {}, "yield",
       {{"Block"}, {"Variety"}, {"nitro"}, {"Variety", "nitro"}}},
      {"M3", "iris.csv", {"Species"}, {"Species"}, {"Sepal_Width"}, "Sepal_Length",
       {{"Species"}, {"Sepal_Width"}, {"Species", "Sepal_Width"}}},
      {"M4", "iris.csv", {"Species"}, {"Species"}, {"Sepal_Width"}, "Sepal_Length", {{"Species"}, {"Sepal_Width"}}},
      {"Ma", "warpbreaks_unbalanced.csv", {"wool", "tension"}, {"wool", "tension"}, {}, "breaks",
       {{"wool"}, {"tension"}}},
      {"Me", "warpbreaks_emptycell.csv", {"wool", "tension"}, {"wool", "tension"}, {}, "breaks",
       {{"wool"}, {"tension"}, {"wool", "tension"}}},
  };
  return models;
}

// Our effect name for a reference one (":" crosses; dots become underscores).
inline std::string OurName(std::string n) {
  for (auto& c : n) {
    if (c == ':') c = '*';
    if (c == '.') c = '_';
  }
  return n;
}

// Reference rows as maps from the header's field names.
inline std::vector<std::map<std::string, std::string>> ReadReference(const std::string& relative) {
  auto csv = qortest::readCsvRows(qortest::sharedPath(relative));
  std::vector<std::map<std::string, std::string>> out;
  for (size_t r = 1; r < csv.size(); r++) {
    std::map<std::string, std::string> m;
    for (size_t c = 0; c < csv[0].size() && c < csv[r].size(); c++) m[csv[0][c]] = csv[r][c];
    out.push_back(m);
  }
  return out;
}

// The columns of a CSV file, the named ones as character columns.
inline levtest::Table LoadTable(const std::string& file, const std::vector<std::string>& characterColumns,
                                const std::vector<std::string>& keep = {}) {
  auto csv = qortest::readCsvRows(qortest::sharedPath("data/" + file));
  levtest::Table t;
  std::vector<int> use;
  for (size_t c = 0; c < csv[0].size(); c++) {
    const std::string& n = csv[0][c];
    if (!keep.empty() && std::find(keep.begin(), keep.end(), n) == keep.end()) continue;
    levtest::Column col;
    col.name = n;
    for (auto& ch : col.name)
      if (ch == '.') ch = '_';  // the host's variable names have no dots
    col.character = std::find(characterColumns.begin(), characterColumns.end(), n) != characterColumns.end();
    t.columns.push_back(col);
    use.push_back((int)c);
  }
  for (size_t r = 1; r < csv.size(); r++) {
    if (csv[r].size() < csv[0].size()) continue;
    for (size_t k = 0; k < use.size(); k++) {
      levtest::Column& col = t.columns[k];
      const std::string& v = csv[r][use[k]];
      if (col.character) {
        col.texts.push_back(v);
        col.length = std::max<int32_t>(col.length, (int32_t)v.size());
      } else {
        col.numbers.push_back(std::stod(v));
      }
    }
    t.rows++;
  }
  for (auto& col : t.columns)
    if (col.character) {
      int32_t w = 1;
      for (auto& s : col.texts) w = std::max<int32_t>(w, (int32_t)s.size());
      col.length = w;
    }
  return t;
}

// One levelized fit; construct and use it inside a step.
struct Fit {
  levtest::Table table;
  levtest::Levelization L;
  int32_t p = 0;
  int32_t n = 0;             // observations used
  std::vector<double> xpx;   // packed X'X of the p columns
  std::vector<double> G;     // p x p generalized inverse from the in-order sweep
  std::vector<double> H;     // G X'X
  std::vector<double> b;
  std::vector<int32_t> swept;
  int32_t rank = 0;
  double sse = 0, s2 = 0;
  std::vector<std::vector<double>> rows;  // design rows
  // The levelization's pool and work arrays go with the fit (inside the step).
  ~Fit() {
    if (L.source.pool) zlevtrm(&L.h, -17);
  }
  // With a host data set the handle reads it through the default callbacks.
  std::string hostFile;
  QorDataSet* ds = nullptr;
  std::deque<QorVarDesc> descs;

  QorVarDesc* HostDesc(QorDataSet* d, const std::string& name) {
    int32_t number = 0;
    if (xvfind(d, name.data(), (int64_t)name.size(), &number, 0) != 0) return nullptr;
    descs.emplace_back();
    xvname(d, number, &descs.back());
    return &descs.back();
  }
  // The table as a CSV file of this process, opened as a host data set.
  QorDataSet* OpenCopy() {
    const std::string path = ::testing::TempDir() + "/hyp_" + hostFile + "_" + std::to_string(getpid()) + ".csv";
    FILE* fp = std::fopen(path.c_str(), "w");
    for (size_t c = 0; c < table.columns.size(); c++) std::fprintf(fp, "%s%s", c ? "," : "", table.columns[c].name.c_str());
    std::fprintf(fp, "\n");
    for (int32_t r = 0; r < table.rows; r++) {
      for (size_t c = 0; c < table.columns.size(); c++) {
        const levtest::Column& col = table.columns[c];
        if (col.character) std::fprintf(fp, "%s%s", c ? "," : "", col.texts[r].c_str());
        else std::fprintf(fp, "%s%.17g", c ? "," : "", col.numbers[r]);
      }
      std::fprintf(fp, "\n");
    }
    std::fclose(fp);
    qor::host::DataSetError e;
    QorDataSet* d = qor::host::openInputDataSet("'" + path + "'", "", &e);
    if (d) xbynext(d);
    return d;
  }
  QorDataSet* Open(const std::string& file) {
    qor::host::DataSetError e;
    QorDataSet* d = qor::host::openInputDataSet("'" + qortest::sharedPath("data/" + file) + "'", "", &e);
    if (d) xbynext(d);
    return d;
  }

  void Run(const std::vector<std::string>& classNames, const std::vector<std::string>& contNames,
           const std::string& response, const std::vector<std::vector<std::string>>& terms) {
    L.Build(table, classNames, contNames, {response}, terms);
    L.model.flags |= QOR_LEV_NO_STANDARDIZE;
    L.source.pool = xmpoolc(0, 1024, 0);
    if (!hostFile.empty()) {
      ds = OpenCopy();
      ASSERT_NE(ds, nullptr);
      L.source.dataSet = ds;
      for (size_t j = 0; j < classNames.size(); j++) L.classVars[j].hostVar = HostDesc(ds, classNames[j]);
      for (size_t i = 0; i < contNames.size(); i++) L.contVars[i].hostVar = HostDesc(ds, contNames[i]);
      L.responses[0].hostVar = HostDesc(ds, response);
      L.h.iterInit = nullptr;
      L.h.iterNext = nullptr;
      L.h.fetchValues = nullptr;
    }
    ASSERT_EQ(zlevrgi(&L.h), 0);
    p = L.model.columnCount;
    std::vector<double> P((size_t)(p + 1) * (p + 2) / 2, 0.0);
    L.h.iterInit(&L.h);
    while (L.h.iterNext(&L.h)) {
      double y = 0;
      if (zlevrgd(&L.h, &y, nullptr, nullptr) != 0) continue;
      std::vector<double> row(p);
      zlevrgx(&L.h, nullptr, nullptr, row.data());
      rows.push_back(row);
      zlevscp(&L.h, P.data(), 1, &y, 1.0);
      n++;
    }
    xpx.assign(P.begin(), P.begin() + (size_t)p * (p + 1) / 2);
    std::vector<char> state((size_t)p + 1, '0');
    std::vector<double> work((size_t)p + 1);
    swept.assign(p, 0);
    for (int32_t c = 0; c < p; c++) {
      const double d = P[zisub(c, c)];
      const double before = d;
      zsweep(P.data(), c, p + 1, state.data(), work.data(), 1e-9 * std::max(1.0, std::fabs(xpx[zisub(c, c)])));
      swept[c] = state[c] == '1';
      (void)before;
      rank += swept[c];
    }
    G.assign((size_t)p * p, 0.0);
    b.assign(p, 0.0);
    for (int32_t i = 0; i < p; i++) {
      if (!swept[i]) continue;
      b[i] = P[zisub(p, i)];
      for (int32_t j = 0; j < p; j++)
        if (swept[j]) G[(size_t)i * p + j] = P[zisub(i, j)];
    }
    sse = P[zisub(p, p)];
    s2 = sse / (n - rank);
    H.assign((size_t)p * p, 0.0);
    for (int32_t i = 0; i < p; i++)
      for (int32_t j = 0; j < p; j++) {
        double s = 0;
        for (int32_t k = 0; k < p; k++) s += G[(size_t)i * p + k] * xpx[zisub(k, j)];
        H[(size_t)i * p + j] = s;
      }
  }

  // Lb and L G L' of a row set of p columns.
  std::vector<double> Estimates(const double* L, int32_t rowsN) const {
    std::vector<double> e(rowsN, 0.0);
    for (int32_t r = 0; r < rowsN; r++)
      for (int32_t c = 0; c < p; c++) e[r] += L[(size_t)r * p + c] * b[c];
    return e;
  }
  std::vector<double> Covariance(const double* L, int32_t rowsN) const {
    std::vector<double> LG((size_t)rowsN * p, 0.0), V((size_t)rowsN * rowsN, 0.0);
    for (int32_t r = 0; r < rowsN; r++)
      for (int32_t j = 0; j < p; j++) {
        double s = 0;
        for (int32_t k = 0; k < p; k++) s += L[(size_t)r * p + k] * G[(size_t)k * p + j];
        LG[(size_t)r * p + j] = s;
      }
    for (int32_t r = 0; r < rowsN; r++)
      for (int32_t q = 0; q < rowsN; q++) {
        double s = 0;
        for (int32_t j = 0; j < p; j++) s += LG[(size_t)r * p + j] * L[(size_t)q * p + j];
        V[(size_t)r * rowsN + q] = s;
      }
    return V;
  }
  // (Lb)' (L G L')^-1 (Lb) by a Cholesky solve (the rows are independent).
  double SumOfSquares(const double* L, int32_t rowsN) const {
    std::vector<double> e = Estimates(L, rowsN), V = Covariance(L, rowsN);
    const int32_t m = rowsN;
    for (int32_t j = 0; j < m; j++) {
      double d = V[(size_t)j * m + j];
      for (int32_t k = 0; k < j; k++) d -= V[(size_t)j * m + k] * V[(size_t)j * m + k];
      d = std::sqrt(d);
      V[(size_t)j * m + j] = d;
      for (int32_t i = j + 1; i < m; i++) {
        double s = V[(size_t)i * m + j];
        for (int32_t k = 0; k < j; k++) s -= V[(size_t)i * m + k] * V[(size_t)j * m + k];
        V[(size_t)i * m + j] = s / d;
      }
    }
    double ss = 0;
    for (int32_t i = 0; i < m; i++) {
      double s = e[i];
      for (int32_t k = 0; k < i; k++) s -= V[(size_t)i * m + k] * e[k];
      e[i] = s / V[(size_t)i * m + i];
      ss += e[i] * e[i];
    }
    return ss;
  }

  int32_t Effect(const std::string& name) const {
    for (int32_t e = 0; e < L.model.effectCount; e++)
      if (name == L.model.effects[e].name) return e;
    return -1;
  }
  // Level index of CLASS variable j with the text.
  int32_t LevelOf(int32_t j, const std::string& text) const {
    for (int32_t k = 0; k < L.classVars[j].levelCount; k++)
      if (L.Level(j, k) == text) return k;
    return -1;
  }
};

}  // namespace hyptest

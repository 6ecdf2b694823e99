// The group's crossproducts and their sweep on the machines data (Machine
// fixed, Worker and Worker*Machine random, one subject): rows built through
// the levelization of the step, accumulated, and swept. The matrix, the fixed
// sweep and the method-of-moments forms are held against R's crossprod(),
// lm(), anova() and the traces of the projections.
#include <cmath>
#include <functional>
#include <map>
#include <nlohmann/json.hpp>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "crossprod/nrv_accumulate.h"
#include "crossprod/nrv_rwav.h"
#include "driver/nrv_driver.h"
#include "driver/nrv_stages.h"
#include "output/document.h"
#include "qor/effects/levelize.h"
#include "qor/effects/levelize_model.h"
#include "qor_test.h"
#include "state/nrv_context.h"

namespace {

inline int64_t T(int64_t n) { return n * (n + 1) / 2; }

nlohmann::json Reference() {
  std::ifstream in(QOR_SHARED_DIR "/reference/norva-data/machines_data_pass.json");
  std::stringstream ss;
  ss << in.rdbuf();
  return nlohmann::json::parse(ss.str());
}

// The weights of machines_weights.csv in data order.
std::vector<double> Weights() {
  std::vector<double> w;
  const auto rows = qortest::readCsvRows(QOR_SHARED_DIR "/reference/norva-data/machines_weights.csv");
  for (size_t r = 1; r < rows.size(); r++) w.push_back(std::stod(rows[r][4]));
  return w;
}

// R's packed crossproducts, weighted or not.
std::vector<double> ReferenceCrossprod(bool weighted) {
  std::vector<double> v(T(29), std::nan(""));
  for (const auto& f : qortest::readCsvRows(QOR_SHARED_DIR "/reference/norva-data/machines_crossproducts.csv")) {
    if (f[0] != (weighted ? "1" : "0")) continue;
    v[(size_t)std::stoi(f[1])] = std::stod(f[4]);
  }
  return v;
}

// What one group of the step leaves for the checks.
struct Pass {
  std::vector<double> crossprod;  // before the sweep
  std::vector<double> swept;
  std::string status;
  NrvRwavResult r{};
  std::vector<double> momDf, momQuad;
  std::vector<std::string> effects;  // names, fixed then random
  int32_t p = 0, q = 0;
  // What nrvrwav left in the context on a second copy of the matrix.
  int32_t residDf = -1, errorDf = -1;
  double residualSsX = 0, logDetX = 0, errorSS = 0, totalSs = 0;
  std::vector<double> sourceDf, emsCoef;
  std::string statusInContext;
};

// Runs a Norva step on machines.csv whose data stage reads every observation
// through the levelization (fixed row, then the random model's row),
// accumulates w v v' and sweeps the result.
Pass RunMachines(const std::string& method, const std::vector<double>* weights, bool buffered = false) {
  static Pass pass;
  static const std::vector<double>* w;
  static bool useBuffer;
  pass = Pass{};
  w = weights;
  useBuffer = buffered;
  NrvStages saved = nrvStages;
  nrvStages.data = [](NrvContext* c) -> int32_t {
    LevelizeHandle* h = &c->levelizer;
    LevelizeModel* fixed = h->model;
    LevelizeModel* random = c->randomModel;
    const int32_t p = fixed->columnCount, q = random->columnCount, m = p + q + 1;
    c->nFixedColumns = p;
    c->nColsZ = q;
    c->mmeyPackedSize = T(m);
    std::vector<double> cross((size_t)T(m), 0.0), v((size_t)m), record((size_t)m);
    c->crossprod = cross.data();
    c->valueRow = v.data();
    c->bySubject = 0;
    c->nObsUsed = 0;
    // The column counts of the blocks, as the data pass sets them.
    for (int32_t b = 0; b < c->nCovStructs; b++)
      c->covStructs[b].nColumns = c->covStructs[b].dim * c->covStructs[b].blockSubjects;
    NrvCrossBuffer* buffer = useBuffer ? nrvCrossBufferNew(c) : nullptr;
    if (useBuffer) {
      EXPECT_NE(buffer, nullptr);
    }
    h->iterInit(h);
    size_t obs = 0;
    while (h->iterNext(h)) {
      double y = 0;
      h->model = fixed;
      if (zlevrgd(h, &y, nullptr, nullptr) != 0) continue;
      zlevrgx(h, nullptr, nullptr, record.data());
      h->model = random;
      zlevrgd(h, nullptr, nullptr, nullptr);
      zlevrgx(h, nullptr, nullptr, record.data() + p);
      h->model = fixed;
      record[(size_t)(p + q)] = y;
      nrvAccumulateBuffered(c, buffer, record.data(), w ? (*w)[obs] : 1.0, nullptr, nullptr, 0);
      obs++;
      c->nObsUsed++;
    }
    nrvCrossBufferFlush(c, buffer);
    h->model = fixed;
    pass.crossprod = cross;
    pass.p = p;
    pass.q = q;
    for (int32_t e = 0; e < fixed->effectCount; e++) pass.effects.push_back(fixed->effects[e].name);
    for (int32_t e = 0; e < random->effectCount; e++) pass.effects.push_back(random->effects[e].name);
    std::vector<char> status((size_t)m, 'x');
    std::vector<double> second = cross;
    nrvrwavSweep(c, cross.data(), c->groupPool, status.data(), &pass.r);
    c->sweepStatus = nullptr;
    nrvrwav(c, second.data(), c->groupPool);
    pass.residDf = c->residDf;
    pass.errorDf = c->errorDf;
    pass.residualSsX = c->residualSsX;
    pass.logDetX = c->logDetX;
    pass.errorSS = c->errorSS;
    pass.totalSs = c->totalSs;
    pass.statusInContext.assign(c->sweepStatus, c->sweepStatus + p);
    if (c->sourceDf) pass.sourceDf.assign(c->sourceDf, c->sourceDf + pass.r.nEffects);
    if (c->emsCoef) pass.emsCoef.assign(c->emsCoef, c->emsCoef + pass.r.nEffects * (pass.r.nEffects + 1));
    pass.swept = cross;
    pass.status.assign(status.begin(), status.begin() + p);
    const int32_t E = pass.r.nEffects;
    if (pass.r.momDf) pass.momDf.assign(pass.r.momDf, pass.r.momDf + E);
    if (pass.r.momQuadForms) pass.momQuad.assign(pass.r.momQuadForms, pass.r.momQuadForms + E * (E + 1));
    c->crossprod = nullptr;
    c->valueRow = nullptr;
    return 1;
  };
  qortest::clearLog();
  qor::host::currentDocument().clear();
  qortest::session().runStep("NORVA", [] { nrvmain(nullptr); },
                             "NORVA DATA='" QOR_SHARED_DIR "/data/machines.csv' " + method +
                                 "; class Worker Machine; model score = Machine; random Worker Worker*Machine;",
                             1);
  nrvStages = saved;
  return pass;
}

void ExpectRelative(double got, double want, double tol, const std::string& what) {
  EXPECT_NEAR(got, want, tol * std::max(1.0, std::fabs(want))) << what;
}

TEST(CrossproductSweep, MachinesMatrixEqualsTheReferenceUnweightedAndWeighted) {
  const std::vector<double> w = Weights();
  ASSERT_EQ(w.size(), 54u);
  for (int run = 0; run < 4; run++) {
    const bool weighted = run & 1, buffered = run & 2;
    Pass a = RunMachines("", weighted ? &w : nullptr, buffered);
    ASSERT_EQ(a.p, 4);
    ASSERT_EQ(a.q, 24);
    const std::vector<double> want = ReferenceCrossprod(weighted);
    ASSERT_EQ(a.crossprod.size(), want.size());
    for (size_t k = 0; k < want.size(); k++)
      EXPECT_NEAR(a.crossprod[k], want[k], 1e-12 * std::fabs(want[k])) << "weighted " << weighted << " buffered " << buffered << " k " << k;

    // The fixed sweep: Machine_C is aliased by the intercept and the other levels.
    const nlohmann::json ref = weighted ? Reference()["sweep_fixed"]["weighted"] : Reference()["sweep_fixed"];
    EXPECT_EQ(a.status, "1110");
    EXPECT_EQ(a.r.residualDfX, ref["residualDfX"].get<int>());
    ExpectRelative(a.r.residualSsX, ref["residualSsX"].get<double>(), 1e-10, "residualSsX");
    ExpectRelative(a.r.logDetX, ref["logDetX"].get<double>(), 1e-12, "logDetX");
    // The aliased pivot's row and column are cleared; REML never sweeps Z.
    for (int32_t j = 0; j <= 3; j++) EXPECT_EQ(a.swept[(size_t)(T(3) + j)], 0.0) << j;
    for (int32_t k = 4; k < 29; k++) EXPECT_EQ(a.swept[(size_t)(T(k) + 3)], 0.0) << k;
    EXPECT_EQ(a.momDf.size(), 0u);
  }
}

// Effect names as R's tables call them.
std::map<std::string, int> EffectIndex(const Pass& a) {
  std::map<std::string, int> ix;
  for (size_t e = 0; e < a.effects.size(); e++) ix[a.effects[e]] = (int)e;
  return ix;
}

TEST(CrossproductSweep, Type1FormsEqualRsSequentialAnova) {
  Pass a = RunMachines("method=type1", nullptr);
  ASSERT_EQ(a.effects.size(), 4u) << a.effects.size();
  const nlohmann::json ref = Reference();
  std::map<std::string, int> ix = EffectIndex(a);
  ASSERT_EQ(ix.count("Intercept") + ix.count("Machine") + ix.count("Worker") + ix.count("Worker*Machine"), 4u);
  const int E = 4;
  for (const auto& row : ref["mom_type1"]) {
    const std::string name = row["effect"];
    if (name == "Residual") continue;
    const int e = ix.at(name);
    EXPECT_EQ(a.momDf[(size_t)e], row["df"].get<double>()) << name;
    ExpectRelative(a.momQuad[(size_t)(e * (E + 1) + E)], row["ss"].get<double>(), 1e-9, name);
  }
  for (const auto& row : ref["mom_traces"]) {
    if (!row["later"].get<bool>()) continue;
    const int k = ix.at(row["effect"].get<std::string>()), j = ix.at(row["random_effect"].get<std::string>());
    EXPECT_NEAR(a.momQuad[(size_t)(k * (E + 1) + j)], row["trace"].get<double>(), 1e-9)
        << row["effect"] << " / " << row["random_effect"];
  }
  EXPECT_EQ(a.r.residualDfXZ, ref["residualDfXZ"].get<int>());
  ExpectRelative(a.r.residualSsXZ, ref["residualSsXZ"].get<double>(), 1e-8, "residualSsXZ");
  ExpectRelative(a.r.totalSs, ref["sweep_fixed"]["totalSs"].get<double>(), 1e-14, "totalSs");
  // The X results are those of the likelihood path; the matrix keeps its X sweeps only.
  EXPECT_EQ(a.r.residualDfX, 51);
  EXPECT_EQ(a.status, "1110");
  // The context's fields hold the same results.
  EXPECT_EQ(a.residDf, 51);
  EXPECT_EQ(a.errorDf, 36);
  EXPECT_EQ(a.statusInContext, "1110");
  EXPECT_EQ(a.residualSsX, a.r.residualSsX);
  EXPECT_EQ(a.logDetX, a.r.logDetX);
  EXPECT_EQ(a.errorSS, a.r.residualSsXZ);
  EXPECT_EQ(a.totalSs, a.r.totalSs);
  EXPECT_EQ(a.sourceDf, a.momDf);
  EXPECT_EQ(a.emsCoef, a.momQuad);
}

TEST(CrossproductSweep, Type2AndType3AgreeWithType1OnBalancedData) {
  const nlohmann::json ref = Reference();
  for (const char* method : {"method=type2", "method=type3"}) {
    Pass a = RunMachines(method, nullptr);
    ASSERT_EQ(a.effects.size(), 4u) << method;
    std::map<std::string, int> ix = EffectIndex(a);
    const int E = 4;
    const nlohmann::json& rows = ref[std::string(method).substr(7)];
    for (const auto& row : rows) {
      const int e = ix.at(row["effect"].get<std::string>());
      EXPECT_EQ(a.momDf[(size_t)e], row["df"].get<double>()) << method << " " << row["effect"];
      ExpectRelative(a.momQuad[(size_t)(e * (E + 1) + E)], row["ss"].get<double>(), 1e-8,
                     std::string(method) + " " + row["effect"].get<std::string>());
    }
    EXPECT_EQ(a.r.residualDfXZ, 36) << method;
  }
}

}  // namespace

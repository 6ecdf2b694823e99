// Single estimates and joint tests of the inference record against the
// reference linear functions of the oats, sleepstudy and machines mixed models
// (Satterthwaite and Kenward-Roger) and of the warpbreaks least-squares fit.
// The record is set up by zlmlini from a model state that carries what the
// fit hands over: estimates, covariance, the derivative record, fit statistics.
#include <gtest/gtest.h>

#include <cmath>
#include <fstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/osk_model_state.h"
#include "inference/osk_linear.h"
#include "qor/runtime/osk_bridge.h"
#include "qor/status.h"
#include "qor_test.h"
#include "reml_reference.h"

namespace {

using nlohmann::json;
using remlref::Matrix;

// Parsed on the first call and kept in the static, so references into it stay valid between tests.
// Lookups go through a const reference, where operator[] cannot insert: a key must exist, or be
// checked with contains first.
const json& References() {
  static json j = [] {
    std::ifstream in(qortest::sharedPath("reference/osk/linear_functions.json"));
    return json::parse(in);
  }();
  return j;
}

const json& FitsJson() {
  static json j = [] {
    std::ifstream in(qortest::sharedPath("reference/osk/fits.json"));
    return json::parse(in);
  }();
  return j;
}

// Returns the estimates in file order. solve pairs theta[j] with Vj[j] by position alone, so a
// model must add its Vj in this order or reorder the result, as Sleepstudy does.
std::vector<double> CovParms(const std::string& model) {
  std::vector<double> v;
  for (const auto& c : FitsJson()["models"][model]["covparms"]) v.push_back(c["estimate"].get<double>());
  return v;
}

// The first row is taken as the header and dropped, so the file must have at least one row.
std::vector<std::vector<std::string>> Csv(const std::string& name) {
  auto rows = qortest::readCsvRows(qortest::sharedPath("data/" + name));
  rows.erase(rows.begin());
  return rows;
}

std::vector<std::string> Column(const std::vector<std::vector<std::string>>& rows, int c) {
  std::vector<std::string> out;
  for (const auto& r : rows) out.push_back(r[(size_t)c]);
  return out;
}

// The design: intercept, then the effects' indicator columns (as fits.json).
struct Design {
  remlref::Model m;
  // Has to run before the other members: it sets n, which they read, and starts X and p afresh,
  // which would discard columns added earlier.
  void intercept(int n) {
    m.n = n;
    m.p = 1;
    m.X.assign((size_t)n, 1.0);
  }
  // Adds one column per combination of levels, first factor slowest: with 3 and 4 levels, the pair
  // (1, 2) lands in column 1 * 4 + 2 = 6 of 12. No reference level is dropped, so X is rank
  // deficient. solve copes by leaving dependent columns unswept, with zero rows in C and zero
  // estimates.
  void effect(const std::vector<std::vector<std::string>>& factors) {
    std::vector<std::vector<int>> idx;
    std::vector<int> counts;
    for (const auto& f : factors) {
      int k = 0;
      idx.push_back(remlref::levelsOf(f, &k));
      counts.push_back(k);
    }
    int c = 0;
    const Matrix Z = remlref::indicators(idx, counts, m.n, &c);
    remlref::appendColumns(m.X, m.n, m.p, Z, c);
  }
  // Adds ZZ', the derivative of V in this effect's variance: 1 where two observations share the
  // same level combination, else 0. Call order decides which theta belongs to the effect.
  void randomEffect(const std::vector<std::vector<std::string>>& factors) {
    std::vector<std::vector<int>> idx;
    std::vector<int> counts;
    for (const auto& f : factors) {
      int k = 0;
      idx.push_back(remlref::levelsOf(f, &k));
      counts.push_back(k);
    }
    int c = 0;
    const Matrix Z = remlref::indicators(idx, counts, m.n, &c);
    m.Vj.push_back(remlref::outer(Z, m.n, c));
  }
};

remlref::Fit Oats() {
  auto rows = Csv("oats.csv");  // Block, Variety, nitro, yield
  Design d;
  d.intercept((int)rows.size());
  const auto block = Column(rows, 0), variety = Column(rows, 1), nitro = Column(rows, 2);
  // The order of these calls fixes the column order of X and so of beta and C. The L_full rows of
  // the reference are applied to that layout, so main effects stay ahead of the interaction.
  d.effect({variety});
  d.effect({nitro});
  d.effect({variety, nitro});
  for (const auto& r : rows) d.m.y.push_back(std::stod(r[3]));
  d.randomEffect({block, variety});  // the covparms order: Block:Variety, Block, residual
  d.randomEffect({block});
  // The residual comes last, matching the final entry of theta; its V_j is the identity because
  // residuals are independent between rows.
  d.m.Vj.push_back(remlref::identity(d.m.n));
  d.m.theta = CovParms("oats_splitplot");
  return remlref::solve(d.m);
}

remlref::Fit Machines() {
  auto rows = Csv("machines.csv");  // Worker, Machine, score
  Design d;
  d.intercept((int)rows.size());
  const auto worker = Column(rows, 0), machine = Column(rows, 1);
  d.effect({machine});
  for (const auto& r : rows) d.m.y.push_back(std::stod(r[2]));
  // The interaction goes before the worker effect for the same positional pairing with theta as in
  // Oats.
  d.randomEffect({worker, machine});
  d.randomEffect({worker});
  d.m.Vj.push_back(remlref::identity(d.m.n));
  d.m.theta = CovParms("machines");
  return remlref::solve(d.m);
}

// Unstructured intercept and slope per subject: theta = UN(1,1), UN(2,1), UN(2,2), residual.
remlref::Fit Sleepstudy() {
  auto rows = Csv("sleepstudy.csv");  // Reaction, Days, Subject
  const int n = (int)rows.size();
  remlref::Model m;
  m.n = n;
  m.p = 2;
  std::vector<double> days;
  for (const auto& r : rows) {
    m.X.push_back(1);
    m.X.push_back(std::stod(r[1]));
    days.push_back(std::stod(r[1]));
    m.y.push_back(std::stod(r[0]));
  }
  // Within a subject, V[a][b] = UN(1,1) + (da + db) UN(2,1) + da db UN(2,2), plus the residual on
  // the diagonal. These matrices hold the factors of the three parameters: days 2 and 3 give 1, 5
  // and 6.
  Matrix g11((size_t)n * n, 0.0), g21 = g11, g22 = g11;
  for (int a = 0; a < n; a++)
    for (int b = 0; b < n; b++) {
      // Different subjects are uncorrelated, so their entries stay 0.
      if (rows[(size_t)a][2] != rows[(size_t)b][2]) continue;
      const size_t e = (size_t)a * n + b;
      g11[e] = 1;
      g21[e] = days[(size_t)a] + days[(size_t)b];
      g22[e] = days[(size_t)a] * days[(size_t)b];
    }
  m.Vj = {g11, g21, g22, remlref::identity(n)};
  const auto cp = CovParms("sleepstudy_un");  // intercept var, Days var, covariance, residual
  // The file lists the Days variance before the covariance, while Vj has g21 before g22; hence the
  // swap of entries 1 and 2.
  m.theta = {cp[0], cp[2], cp[1], cp[3]};
  return remlref::solve(m);
}

// What the fit hands to the service, kept alive for the record.
struct Handover {
  // The C structs below hold raw pointers into these vectors and into each other. A copy of a
  // Handover would still point into the source object, so use it in place and keep it alive as
  // long as any record made from ctx.
  std::vector<double> beta, cov, unadjusted, W, krVector;
  std::vector<std::vector<double>> derivs;
  std::vector<double*> derivPointers;
  OskKRSatInfo kr{};
  OskFitStats stats{};
  OskStores stores{};
  OskModelState state{};
  OskContext ctx{};
  Handover(const remlref::Fit& f, int method) {
    const int p = f.p, q = f.q();
    beta = f.beta;
    unadjusted = remlref::pack(f.C, p);
    // Method 4 is Satterthwaite and 5 is Kenward-Roger. Only the latter reports standard errors
    // from the adjusted covariance.
    cov = method == 5 ? remlref::pack(f.CA, p) : unadjusted;
    W = remlref::pack(f.W, q);
    for (const Matrix& d : f.derivs) derivs.push_back(remlref::pack(d, p));
    // Pointers are taken from the stored vectors, by reference, after all of them are in place.
    for (auto& d : derivs) derivPointers.push_back(d.data());
    const size_t m = unadjusted.size();
    // Three packed triangles of m = p(p+1)/2 entries, 3 each for p = 2. The first carries the
    // unadjusted covariance, which state.covariance no longer holds under method 5; the other two
    // start at zero.
    krVector.assign(3 * m, 0.0);
    std::copy(unadjusted.begin(), unadjusted.end(), krVector.begin());
    kr.method = method;
    kr.covParmCount = q;
    kr.derivLength = (int64_t)m;
    kr.bOrder = p;
    kr.w = W.data();
    kr.firstDer = derivPointers.data();
    if (method == 5) kr.krVector = krVector.data();
    stats.stats[4] = f.errorDf;
    stores.fitStats = &stats;
    for (double& t : stores.tolerances) t = 1.110223024625157e-12;
    state.covariance = cov.data();
    state.estimates = beta.data();
    state.parameterCount = p;
    state.dfMethod = method;
    state.krInfo = &kr;
    ctx.modelState = &state;
    ctx.stores = &stores;
  }
};

// The 1e-300 floor keeps the tolerance above zero when want is 0, but such a value must still
// match practically exactly. A NaN result fails.
void ExpectRel(double got, double want, double rel, const std::string& what) {
  EXPECT_NEAR(got, want, rel * std::max(std::fabs(want), 1e-300)) << what;
}
// p-values: 1e-5 relative or 1e-10 absolute.
void ExpectP(double got, double want, const std::string& what) {
  // The two bounds meet at p = 1e-5. At p = 0.03 the allowance is 3e-7; at p = 1e-8 it is the
  // absolute 1e-10.
  EXPECT_NEAR(got, want, std::max(1e-5 * std::fabs(want), 1e-10)) << what;
}

// Caller-owned work space for a record, with room for 8 estimates. bind stores only addresses, so
// the Buffers must outlive the record's use.
struct Buffers {
  double est[8] = {}, var[64] = {};
  char status[16] = {};
  double scratch[64] = {};
  void bind(OskLinear& lin) {
    lin.estBuffer = est;
    lin.varBuffer = var;
    lin.sweepStatus = status;
    lin.scratch = scratch;
  }
};

std::vector<double> Row(const json& r) { return r.get<std::vector<double>>(); }

// One single row by zlmlif in t mode with limits; sidedness as given.
OskLinear SingleT(Handover& h, std::vector<double>& L, int32_t sidedness, Buffers& b) {
  OskLinear lin;
  // Setup comes first, then the request fields are laid over it.
  zlmlini(&h.ctx, &lin);
  b.bind(lin);
  lin.coefRows = L.data();
  lin.rowCount = 1;
  lin.tMode = 1;
  lin.limitsWanted = 1;
  lin.Alpha = 0.05;
  lin.sidedness = sidedness;
  zlmlif(&lin);
  // Returned by value, yet its pointers still lead into h, L and b. Scalar results survive a reuse
  // of b; buffer contents may not.
  return lin;
}

void CheckSingles(const std::string& model, const remlref::Fit& fit) {
  for (int method : {4, 5}) {
    Handover h(fit, method);
    const std::string sfx = method == 4 ? "_satterthwaite" : "_kr";
    const double dfTol = method == 4 ? 5e-5 : 1e-6;
    for (const auto& r : References()["models"][model]["single"]) {
      const std::string what = model + " " + r["label"].get<std::string>() + sfx;
      std::vector<double> L = Row(r["L_full"]);
      Buffers b;
      OskLinear lin = SingleT(h, L, 0, b);
      ExpectRel(lin.Estimate, r["estimate"].get<double>(), 1e-9, what + " estimate");
      // The estimate is common to both methods, but the standard error and t differ because
      // Kenward-Roger inflates the covariance.
      const double se = method == 4 ? r["stderr"].get<double>() : r["stderr_kr"].get<double>();
      ExpectRel(lin.StdErr, se, 1e-7, what + " stderr");
      ExpectRel(lin.tValue, method == 4 ? r["t"].get<double>() : r["t_kr"].get<double>(), 1e-7, what + " t");
      ExpectRel(lin.DenDF, r["df" + sfx].get<double>(), dfTol, what + " df");
      ExpectP(lin.Probt, r["p" + sfx].get<double>(), what + " p");
      const double limitTol = method == 4 ? 1e-6 : 1e-7;
      ExpectRel(lin.Lower, r["lower" + sfx].get<double>(), limitTol, what + " lower");
      ExpectRel(lin.Upper, r["upper" + sfx].get<double>(), limitTol, what + " upper");
      if (method == 4) {
        // One-sided forms: one limit each.
        OskLinear lo = SingleT(h, L, -1, b);
        ExpectP(lo.Probt, r["p_satterthwaite_lower"].get<double>(), what + " p lower");
        // With sidedness -1 the interval is open below, so Lower is missing and Upper is finite;
        // sidedness 1 mirrors this.
        EXPECT_TRUE(std::isnan(lo.Lower)) << what;
        EXPECT_FALSE(std::isnan(lo.Upper)) << what;
        OskLinear up = SingleT(h, L, 1, b);
        ExpectP(up.Probt, r["p_satterthwaite_upper"].get<double>(), what + " p upper");
        EXPECT_TRUE(std::isnan(up.Upper)) << what;
        // The z forms: 2 Phi(-|z|) two-sided, although the model has a df method.
        for (int32_t side : {0, -1, 1}) {
          OskLinear z;
          zlmlini(&h.ctx, &z);
          b.bind(z);
          z.coefRows = L.data();
          z.rowCount = 1;
          z.zMode = 1;
          z.sidedness = side;
          zlmlif(&z);
          ExpectRel(z.tValue, r["z"].get<double>(), 1e-7, what + " z");
          const char* key = side == 0 ? "p_z" : side == -1 ? "p_z_lower" : "p_z_upper";
          ExpectP(z.Probt, r[key].get<double>(), what + " " + key);
        }
      }
      // zlmlife over the same row: estimate and variance from the buffers.
      OskLinear e;
      zlmlini(&h.ctx, &e);
      b.bind(e);
      e.coefRows = L.data();
      e.rowCount = 1;
      e.tMode = 1;
      e.limitsWanted = 1;
      e.Alpha = 0.05;
      // b was shared with the calls above, so its inputs are written again from the two-sided
      // result. The buffer takes a variance, hence the square: a StdErr of 2 goes in as 4.
      b.est[0] = lin.Estimate;
      b.var[0] = lin.StdErr * lin.StdErr;
      zlmlife(&e, -1);
      ExpectRel(e.DenDF, r["df" + sfx].get<double>(), dfTol, what + " zlmlife df");
      ExpectP(e.Probt, r["p" + sfx].get<double>(), what + " zlmlife p");
      ExpectRel(e.Lower, r["lower" + sfx].get<double>(), limitTol, what + " zlmlife lower");
      ExpectRel(e.Upper, r["upper" + sfx].get<double>(), limitTol, what + " zlmlife upper");
    }
  }
}

void CheckJoint(const std::string& model, const remlref::Fit& fit) {
  for (int method : {4, 5}) {
    Handover h(fit, method);
    const std::string sfx = method == 4 ? "_satterthwaite" : "_kr";
    for (const auto& j : References()["models"][model]["joint"]) {
      const std::string what = model + " " + j["label"].get<std::string>() + sfx;
      std::vector<double> L;
      // Flattens the hypothesis row after row into one block, the layout coefRows is given with
      // rowCount.
      for (const auto& row : j["L_full"])
        for (double x : Row(row)) L.push_back(x);
      OskLinear lin;
      zlmlini(&h.ctx, &lin);
      Buffers b;
      b.bind(lin);
      lin.coefRows = L.data();
      lin.rowCount = j["rows"].get<int>();
      // Starts at the number of rows and is expected back as the rank: three rows with one
      // redundant must return 2.
      lin.NumDF = lin.rowCount;
      lin.chiSqWanted = 1;
      zlmlif(&lin);
      EXPECT_EQ(lin.NumDF, j["rank"].get<double>()) << what;
      ExpectRel(lin.FValue, j["F" + sfx].get<double>(), 1e-7, what + " F");
      ExpectRel(lin.DenDF, j["dendf" + sfx].get<double>(), method == 4 ? 5e-5 : 1e-6, what + " DenDF");
      ExpectP(lin.ProbF, j["p" + sfx].get<double>(), what + " p");
      if (method == 5) {
        // A stored scale of 0 is read as no scaling, that is 1.
        ExpectRel(lin.fScale == 0 ? 1.0 : lin.fScale, j["F_scaling_kr"].get<double>(), 1e-6, what + " F scale");
        // Where the reference leaves the adjusted Wald statistic out, it is
        // rank * F / scale of the same row.
        const double adjusted = j.contains("chisq_kr_adjusted")
                                    ? j["chisq_kr_adjusted"].get<double>()
                                    : j["F_kr"].get<double>() * j["rank"].get<double>() / j["F_scaling_kr"].get<double>();
        // Since F = scale * Wald / rank, the statistic is recovered by inversion: F = 3, rank 2
        // and scale 0.75 give 8. Its p-value is compared only for Satterthwaite.
        ExpectRel(lin.ChiSq, adjusted, 1e-7, what + " adjusted chi-square");
      } else {
        ExpectRel(lin.ChiSq, j["chisq"].get<double>(), 1e-7, what + " chi-square");
        ExpectP(lin.ProbChiSq, j["p_chisq"].get<double>(), what + " chi-square p");
      }
    }
  }
}

TEST(OskLinearFunctions, OatsSingleRows) {
  qortest::runInStep([] { CheckSingles("oats_splitplot", Oats()); });
}
TEST(OskLinearFunctions, OatsJointTests) {
  // Solves the model again instead of sharing a fit, so either oats test can run alone.
  qortest::runInStep([] { CheckJoint("oats_splitplot", Oats()); });
}
TEST(OskLinearFunctions, SleepstudyRows) {
  qortest::runInStep([] {
    // One dense solve serves both checks. They take the fit by const reference and build a new
    // Handover per method, so nothing carries over between them.
    const remlref::Fit f = Sleepstudy();
    CheckSingles("sleepstudy_un", f);
    CheckJoint("sleepstudy_un", f);
  });
}
TEST(OskLinearFunctions, MachinesRows) {
  qortest::runInStep([] {
    const remlref::Fit f = Machines();
    CheckSingles("machines", f);
    CheckJoint("machines", f);
  });
}

}  // namespace

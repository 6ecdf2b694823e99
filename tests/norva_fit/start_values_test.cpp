// Default starting values, the MIVQUE0 equations and the move of a start
// into the parameter space.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "estimation/nrv_mivque.h"
#include "estimation/nrv_start_values.h"
#include "fit_dense.h"
#include "qor_test.h"
#include "state/nrv_context.h"

using namespace fitdense;

namespace {

// Builds a structure from zeroed memory, so a field that no caller sets reads as 0 or null. The
// entry and effect indices and faKind start at -1 instead, because 0 is a meaningful value there:
// the FA0 row below sets faKind to 0.
NrvCovStruct shape(int code, int dim, int order, int hasVar, int nParms, int offset = 0) {
  NrvCovStruct cs;
  std::memset(&cs, 0, sizeof cs);
  cs.code = code;
  cs.dim = dim;
  cs.order = order;
  cs.hasVariance = (int16_t)hasVar;
  cs.nParms = nParms;
  cs.parmOffset = offset;
  cs.groupEntry = cs.groupEffect = cs.subjectEntry = -1;
  cs.faKind = -1;
  return cs;
}

// None of the expected defaults is negative, so an element that still holds this value was not
// written.
const double kUnset = -7.0;  // marks elements a rule must not touch

}  // namespace

// The defaults of one structure by code; elements past the structure's own
// keep their value.
TEST(StartValuesTest, ThetaInitByStructureCode) {
  struct Row {
    const char* name;
    NrvCovStruct cs;
    // Each row lists one element more than nParms, so the last one catches a write past the
    // structure's own parameters.
    std::vector<double> want;
  };
  // faKind selects the layout. With 0 and order 2 the three elements start at 1, 0, 1; with 3,
  // order 1 and dimension 3 there are three diagonals at 1 followed by three zeros.
  NrvCovStruct fa0 = shape(NRV_COV_FA, 2, 2, 0, 3);
  fa0.faKind = 0;
  NrvCovStruct fa1 = shape(NRV_COV_FA, 3, 1, 0, 6);
  fa1.faKind = 3;
  // The parameters are the packed triangle of the 2 by 2 factor followed by that of the 3 by 3
  // factor, 3 + 6 = 9. The diagonals alone get 1: elements 0 and 2, then 3, 5 and 8.
  NrvCovStruct kron = shape(NRV_COV_UN_UN, 6, 1, 0, 9);
  kron.dimA = 2;
  kron.dimB = 3;
  NrvCovStruct lear = shape(NRV_COV_SP, 4, NRV_SP_LEAR, 1, 3);
  // The third SP(LEAR) parameter starts at the width of this interval, 4.0 - 0.5 = 3.5. The row
  // below copies just the pointer, so the array has to live as long as the rows do.
  double range[2] = {0.5, 4.0};
  lear.learWork = range;
  // An untouched element keeps the caller's value: in UN(3) those are the off-diagonals 1, 3 and
  // 4, in AR(1) the correlation. TOEP(9) over 3 rows has no lag beyond 2, so two zeros are
  // expected although nParms is 3.
  const Row rows[] = {
      {"VC", shape(NRV_COV_VC, 1, 1, 0, 1), {1, kUnset}},
      {"CS with variance", shape(NRV_COV_CS, 3, 1, 1, 2), {1, 0, kUnset}},
      {"CS without", shape(NRV_COV_CS, 3, 1, 0, 1), {0, kUnset}},
      {"UN(3)", shape(NRV_COV_UN, 3, NRV_UNBANDED, 0, 6), {1, kUnset, 1, kUnset, kUnset, 1, kUnset}},
      {"AR(1) with variance", shape(NRV_COV_AR1, 4, 1, 1, 2), {1, kUnset, kUnset}},
      {"SP(LEAR)", lear, {1, kUnset, 3.5, kUnset}},
      {"ARH(1)", shape(NRV_COV_ARH1, 3, 1, 0, 4), {1, 1, 1, 0, kUnset}},
      {"TOEP(2) with variance", shape(NRV_COV_TOEP, 4, 2, 1, 2), {1, 0, kUnset}},
      {"TOEP(9) over 3 rows", shape(NRV_COV_TOEP, 3, 9, 0, 3), {0, 0, kUnset, kUnset}},
      {"FA0(2)", fa0, {1, 0, 1, kUnset}},
      {"FA1 with 3 diagonals", fa1, {1, 1, 1, 0, 0, 0, kUnset}},
      {"LIN(2)", shape(NRV_COV_LIN, 3, 2, 0, 2), {1, 1, kUnset}},
      {"HF", shape(NRV_COV_HF, 3, 1, 0, 4), {1, 1, 1, 1, kUnset}},
      {"TOEPH(2)", shape(NRV_COV_TOEPH, 3, 2, 0, 4), {1, 1, 1, 0, kUnset}},
      {"ARMAH", shape(NRV_COV_ARMAH11, 2, 1, 0, 4), {1, 1, 0, 0, kUnset}},
      {"ANTE(1)", shape(NRV_COV_ANTE1, 3, 1, 0, 5), {1, 1, 1, 0, 0, kUnset}},
      {"UNR", shape(NRV_COV_UNR, 3, NRV_UNBANDED, 0, 6), {1, 1, 1, 0, 0, 0, kUnset}},
      {"UN@UN", kron, {1, kUnset, 1, 1, kUnset, 1, kUnset, kUnset, 1, kUnset}},
      {"code 12", shape(12, 2, 1, 0, 1), {kUnset, kUnset}},
  };
  for (const Row& r : rows) {
    std::vector<double> theta(r.want.size(), kUnset);
    // The return value is 0 even for code 12, where nothing is written.
    EXPECT_EQ(ThetaInit(&r.cs, theta.data()), 0);
    // Exact comparison works because 0, 1, 3.5 and -7 all have exact binary representations.
    for (size_t i = 0; i < theta.size(); ++i) EXPECT_EQ(theta[i], r.want[i]) << r.name << " element " << i;
  }
}

// nrvset: profiled residual variance leaves zeros except the spatial
// defaults and the residual variance 1; SPARSE starts every parameter at
// 0.001; without profiling the residual-side blocks that share the effect
// of the residual block get their defaults and a RANDOM block does not.
TEST(StartValuesTest, WholeVectorDefaults) {
  // The last argument lays the blocks end to end: element 0, elements 1 to 3, elements 4 to 6. The
  // residual variance follows at element 7, so theta needs nCovParms + 1 = 8 elements.
  NrvCovStruct s[3];
  s[0] = shape(NRV_COV_VC, 1, 1, 0, 1, 0);                 // RANDOM
  s[1] = shape(NRV_COV_SP, 4, NRV_SP_EXPA, 1, 3, 1);       // two ranges
  s[1].nCoords = 2;
  s[1].residualSide = 1;
  s[2] = shape(NRV_COV_SP, 4, NRV_SP_MATERN, 1, 3, 4);
  s[2].residualSide = 1;
  // Both residual-side blocks point at this one list and so share effect 3, while s[0] keeps a
  // null list.
  int32_t effA[1] = {3};
  s[1].effects = effA;
  s[1].nEffects = 1;
  s[2].effects = effA;
  s[2].nEffects = 1;
  NrvStartInput in{};
  in.structs = s;
  in.nStructs = 3;
  in.nCovParms = 7;
  in.profileMode = 2;
  in.maxSubjBlockRows = 4;
  std::vector<double> theta(8, kUnset);
  EXPECT_EQ(nrvSetDefaults(&in, theta.data()), 0);
  // Elements 2 and 3 are the two ranges of s[1], and element 6 is the last parameter of s[2]. The
  // vector came in filled with kUnset, so the zeros show that the call writes every element.
  const std::vector<double> profiled = {0, 0, 141.9565425786768 / 3, 141.9565425786768 / 3, 0, 0, 0.5, 1};
  for (int i = 0; i < 8; ++i) EXPECT_DOUBLE_EQ(theta[i], profiled[i]) << i;

  // profileMode is still 2 here, so the sparse rule overrides the spatial defaults as well.
  in.sparseMme = 1;
  nrvSetDefaults(&in, theta.data());
  for (int i = 0; i < 7; ++i) EXPECT_DOUBLE_EQ(theta[i], 0.001) << i;
  EXPECT_DOUBLE_EQ(theta[7], 1.0);

  in.sparseMme = 0;
  in.profileMode = 1;
  // Elements 0 to 6 still hold 0.001 from the sparse call, so the 0 expected at element 0 shows
  // that the vector is cleared before the defaults go in.
  nrvSetDefaults(&in, theta.data());
  EXPECT_DOUBLE_EQ(theta[0], 0.0);  // RANDOM: no default
  EXPECT_DOUBLE_EQ(theta[1], 1.0);  // both residual-side variances
  EXPECT_DOUBLE_EQ(theta[4], 1.0);
  EXPECT_DOUBLE_EQ(theta[6], 0.5);
}

// MIVQUE0 on unbalanced machines: the equations formed from the pieces
// tr(M V_i), tr(M V_i M V_j), y'M V_i M y, y'My and N - r (profiled) or with
// the residual as a third parameter give the dense solve of the reference;
// a repeated component makes the system singular: its estimate is 0.
TEST(StartValuesTest, MivqueEquationsSolveToDenseReference) {
  Table t = readTable("machines.csv", 7);
  Mat X = hcat(ones(t.rows), indicators(t.text.at("Machine")));
  std::vector<double> y = t.num("score");
  // M = I - P, with P the projection onto the columns of X, is symmetric and idempotent. Hence
  // trace(M) is N - r and y'My is the residual sum of squares of the fixed-effects fit.
  Mat M = add(identity(t.rows), projection(X), -1.0);
  Mat Zw = indicators(t.text.at("Worker")), Zwm = indicators(t.cross("Worker", "Machine"));
  std::vector<Mat> Vs = {mul(Zw, transpose(Zw)), mul(Zwm, transpose(Zwm)), identity(t.rows)};
  std::string json = readText(qortest::sharedPath("reference/inference/moments.json"));
  const double want[3] = {jsonNumber(json, {"machines_u", "mivque0", "Worker"}),
                          jsonNumber(json, {"machines_u", "mivque0", "Worker*Machine"}),
                          jsonNumber(json, {"machines_u", "mivque0", "Residual"})};

  // Forms the pieces for the first n matrices of v with the signs the solver expects: the
  // first-order traces are positive, the quadratic forms and second-order traces negated. h1 is a
  // lower triangle packed by rows: (0,0), (1,0), (1,1) and so on.
  auto pieces = [&](const std::vector<Mat>& v, int n, std::vector<double>* g1, std::vector<double>* g2,
                    std::vector<double>* h1) {
    for (int i = 0; i < n; ++i) {
      Mat MVi = mul(M, v[i]);
      g1->push_back(trace(MVi));
      g2->push_back(-quad(mul(MVi, M), y));
      for (int j = 0; j <= i; ++j) h1->push_back(-traceProduct(MVi, mul(M, v[j])));
    }
  };
  for (int profiled = 1; profiled >= 0; --profiled) {
    int n = profiled ? 2 : 3;
    std::vector<double> g1, g2, h1;
    pieces(Vs, n, &g1, &g2, &h1);
    NrvMivqueEquations eq{};
    eq.n = n;
    eq.profiled = profiled;
    eq.grad1 = g1.data();
    eq.grad2 = g2.data();
    eq.hess1 = h1.data();
    eq.residualQuadForm = quad(M, y);
    eq.effectiveN = trace(M);
    eq.singularTol = 1.110223024625157e-12;
    // Both forms have three unknowns and give l = 4: 2 + 2 when profiled, 3 + 1 when not. The
    // packed triangle h then holds 4 * 5 / 2 = 10 elements.
    int l = n + (profiled ? 2 : 1);
    std::vector<double> h((size_t)l * (l + 1) / 2), sol(l), work(4 * l);
    std::vector<char> status(l);
    int32_t swept = -1;
    qortest::runInStep([&] { swept = nrvMivqueSolve(&eq, h.data(), sol.data(), status.data(), work.data(), 1); });
    EXPECT_EQ(swept, 3);
    // The tolerance is relative to the reference, which therefore has to be positive.
    for (int k = 0; k < 3; ++k) EXPECT_NEAR(sol[k], want[k], 1e-9 * want[k]) << "profiled " << profiled << " " << k;
  }
  {
    // Components 0 and 1 are identical, so once the first is swept the pivot of the second
    // vanishes. Two of the three unknowns are swept, and the skipped one must come back as exactly
    // 0.
    std::vector<Mat> twice = {Vs[0], Vs[0], Vs[2]};
    std::vector<double> g1, g2, h1;
    pieces(twice, 3, &g1, &g2, &h1);
    NrvMivqueEquations eq{};
    eq.n = 3;
    eq.grad1 = g1.data();
    eq.grad2 = g2.data();
    eq.hess1 = h1.data();
    eq.singularTol = 1.110223024625157e-12;
    std::vector<double> h(10), sol(4), work(16);
    std::vector<char> status(4);
    int32_t swept = -1;
    qortest::runInStep([&] { swept = nrvMivqueSolve(&eq, h.data(), sol.data(), status.data(), work.data(), 1); });
    EXPECT_EQ(swept, 2);
    EXPECT_EQ(sol[1], 0.0);
    EXPECT_TRUE(std::isfinite(sol[0]) && std::isfinite(sol[2]));
  }
}

// The MIVQUE0 state on a state record: the pieces of unbalanced machines
// give the profiled start (ratios to the residual variance), the residual
// variance kept aside; under METHOD=MIVQUE0 without iterations the residual
// variance becomes an explicit parameter; a negative component moves to 0.
TEST(StartValuesTest, MivqueStateOnTheRecord) {
  Table t = readTable("machines.csv", 7);
  Mat X = hcat(ones(t.rows), indicators(t.text.at("Machine")));
  std::vector<double> y = t.num("score");
  Mat M = add(identity(t.rows), projection(X), -1.0);
  Mat Zw = indicators(t.text.at("Worker")), Zwm = indicators(t.cross("Worker", "Machine"));
  std::vector<Mat> Vs = {mul(Zw, transpose(Zw)), mul(Zwm, transpose(Zwm))};
  std::vector<double> g1, g2, h1;
  for (int i = 0; i < 2; ++i) {
    Mat MVi = mul(M, Vs[i]);
    g1.push_back(trace(MVi));
    g2.push_back(-quad(mul(MVi, M), y));
    for (int j = 0; j <= i; ++j) h1.push_back(-traceProduct(MVi, mul(M, Vs[j])));
  }
  std::string json = readText(qortest::sharedPath("reference/inference/moments.json"));
  const double w = jsonNumber(json, {"machines_u", "mivque0", "Worker"});
  const double wm = jsonNumber(json, {"machines_u", "mivque0", "Worker*Machine"});
  const double e = jsonNumber(json, {"machines_u", "mivque0", "Residual"});

  // Both rounds read the same g1, g2 and h1, so the second also relies on the first leaving them
  // unchanged.
  for (int iterate = 1; iterate >= 0; --iterate) {
    std::unique_ptr<NrvContext> ctx(new NrvContext());
    // theta holds the two components and then the residual variance. The work arrays are sized for
    // l = 2 + 2 = 4, as in the profiled solve above: 10 for the triangle, 16 for work, 4 for the
    // status.
    std::vector<double> theta = {0, 0, 1}, prev(3), hess(10), work(16), lower = {0, 0}, upper = {1e300, 1e300};
    std::vector<char> status(4);
    NrvCovStruct cs[2] = {shape(NRV_COV_VC, 1, 1, 0, 1, 0), shape(NRV_COV_VC, 1, 1, 0, 1, 1)};
    ctx->theta = theta.data();
    ctx->thetaPrev = prev.data();
    ctx->hessian = hess.data();
    ctx->sweepStatus = status.data();
    ctx->mivqueWork = work.data();
    ctx->optLower = lower.data();
    ctx->optUpper = upper.data();
    ctx->covStructs = cs;
    ctx->nCovStructs = 2;
    ctx->nCovParms = 2;
    ctx->nCovParmsAll = 3;
    ctx->residualMethod = 2;
    ctx->grad1 = g1.data();
    ctx->grad2 = g2.data();
    ctx->hess1 = h1.data();
    ctx->p2 = quad(M, y);
    ctx->nObsUsed = t.rows;
    // The trace is a whole number only up to rounding error, so it is rounded; a plain cast could
    // truncate to one less.
    ctx->residDf = (int32_t)std::lround(trace(M));
    ctx->singularTol = ctx->singresTol = ctx->residVarMin = 1.110223024625157e-12;
    ctx->iterate = (int16_t)iterate;
    ctx->mivque0 = (int16_t)!iterate;
    // Both flags go in set, and the checks below expect the call to clear them.
    ctx->mivque0Pending = ctx->mivque0Pieces = 1;
    int32_t rc = -1;
    qortest::runInStep([&] { rc = nrvmvq(ctx.get()); });
    EXPECT_EQ(rc, 0);
    EXPECT_NEAR(ctx->residualVariance, e, 1e-9 * e);
    // The components are stored as ratios to the residual variance in both rounds, also when
    // residualMethod changes to 3.
    EXPECT_NEAR(theta[0], w / e, 1e-9 * w / e);
    EXPECT_NEAR(theta[1], wm / e, 1e-9 * wm / e);
    EXPECT_EQ(ctx->nstar, ctx->residDf);
    EXPECT_EQ(ctx->mivque0Pending, 0);
    EXPECT_EQ(ctx->mivque0Pieces, 0);
    EXPECT_EQ(ctx->residualMethod, iterate ? 2 : 3);
  }
  {  // a negative MIVQUE0 component of a G-side VC starts at 0
    std::unique_ptr<NrvContext> ctx(new NrvContext());
    // one component: A = 1, rhs = -2 with the residual equation N = 10, y'My = 30
    std::vector<double> theta = {0, 1}, prev(2), hess(6), work(12), lower = {0}, upper = {1e300};
    // With these signs the equations are s + e = -2 and s + 10e = 30. Subtracting gives e = 32 /
    // 9, about 3.56, and s about -5.56, so the component lies below its lower bound of 0.
    double gr1[1] = {1}, gr2[1] = {2}, he1[1] = {-1};
    std::vector<char> status(3);
    NrvCovStruct cs = shape(NRV_COV_VC, 1, 1, 0, 1, 0);
    ctx->theta = theta.data();
    ctx->thetaPrev = prev.data();
    ctx->hessian = hess.data();
    ctx->sweepStatus = status.data();
    ctx->mivqueWork = work.data();
    ctx->optLower = lower.data();
    ctx->optUpper = upper.data();
    ctx->covStructs = &cs;
    ctx->nCovStructs = 1;
    ctx->nCovParms = 1;
    ctx->nCovParmsAll = 2;
    ctx->residualMethod = 2;
    ctx->grad1 = gr1;
    ctx->grad2 = gr2;
    ctx->hess1 = he1;
    ctx->p2 = 30;
    ctx->residDf = 10;
    ctx->singularTol = ctx->singresTol = ctx->residVarMin = 1.110223024625157e-12;
    ctx->iterate = 1;
    qortest::runInStep([&] { nrvmvq(ctx.get()); });
    EXPECT_EQ(theta[0], 0.0);
    // After the component is moved to 0, just the sign of the residual variance is checked, not
    // its value.
    EXPECT_GT(ctx->residualVariance, 0.0);
  }
}

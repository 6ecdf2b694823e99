/*
 * Drives the fit's iteration control without data: the pass table is swapped for fakes that log a
 * letter, fail on demand or answer from a script, and a context is set up by hand around arrays
 * the fixture owns. Stepping the state machine calls into that table, and the fakes write the
 * programmed objective and derivatives back into the same context. Some fakes can forward to the
 * real routine instead, so that one piece is exercised while the rest stays scripted. The fakes
 * need a live ScriptedPasses, which must outlast each run that uses them.
 */
#include "fit_fixture.h"

#include <cfloat>
#include <cstdlib>
#include <cstring>

#include "estimation/nrv_estimation.h"
#include "estimation/nrv_fit_state.h"
#include "qor_test.h"

namespace fittest {
namespace {

// Passes are plain functions that receive only the context, so the script and the counts are
// globals. Hence one ScriptedPasses at a time: a second would replace the first's script, and its
// destructor would clear the pointer for both.
Script* gScript = nullptr;
int gCalls[128];

// Counts the call and tells whether the script makes it fail.
bool Called(char letter) {
  gScript->calls.push_back(letter);
  // Counted before the comparison: with failPass 'l' and failAt 2, the first nrvl succeeds and the
  // second fails.
  int n = ++gCalls[(unsigned char)letter];
  return gScript->failPass == letter && gScript->failAt == n;
}

void LeaveDerivatives(NrvContext* ctx) {
  int32_t c = ctx->nCovParms;
  // All six arrays are cleared because the callback receives only two of them and may set just
  // some entries; values of an earlier call would otherwise remain.
  std::fill(ctx->gradTrace, ctx->gradTrace + c, 0.0);
  std::fill(ctx->gradQuad, ctx->gradQuad + c, 0.0);
  std::fill(ctx->gradReml, ctx->gradReml + c, 0.0);
  int64_t H = nrvPacked(c);
  std::fill(ctx->hessTrace, ctx->hessTrace + H, 0.0);
  std::fill(ctx->hessQuad, ctx->hessQuad + H, 0.0);
  std::fill(ctx->hessReml, ctx->hessReml + H, 0.0);
  if (gScript->derivatives) gScript->derivatives(ctx->theta, ctx->gradTrace, ctx->hessTrace);
}

int32_t W(NrvContext*) { return Called('w'); }
int32_t Wd(NrvContext* ctx) {
  if (Called('W')) return 1;
  if (ctx->currentSubject == 0) LeaveDerivatives(ctx);
  return 0;
}
int32_t Q(NrvContext*) { return Called('q'); }
int32_t Qd(NrvContext* ctx) {
  if (Called('Q')) return 1;
  // In form 2 the arrays are left alone, so derivatives already stored by nrvwd survive this pass.
  if (ctx->currentSubject == 0 && ctx->fitForm != 2) LeaveDerivatives(ctx);
  return 0;
}
int32_t Qwd(NrvContext*) { return Called('x'); }
int32_t L(NrvContext* ctx) {
  if (Called('l')) return 1;
  ctx->objective = gScript->objective ? gScript->objective(ctx->theta) : 0.0;
  return 0;
}
int32_t Load(NrvContext*) { return Called('L'); }
int32_t D(NrvContext* ctx) {
  if (Called('d')) return 1;
  return gScript->realD ? nrvd(ctx) : 0;
}
int32_t Mvq(NrvContext* ctx) {
  if (Called('m')) return 1;
  ctx->mivque0Pending = 0;
  ctx->mivque0Pieces = 0;
  return 0;
}
int32_t Aov(NrvContext*) { return Called('a'); }
int32_t Step(NrvContext* ctx) {
  if (Called('s')) return 1;
  return gScript->realStep ? nrvstep(ctx) : 0;
}
// Uses a list up from the front: {2, 5} answers 2, then 5, then the fallback.
int Next(std::vector<int>& codes, int fallback) {
  if (codes.empty()) return fallback;
  int v = codes.front();
  codes.erase(codes.begin());
  return v;
}
int32_t Nrp(NrvContext* ctx) {
  Called('n');
  // Tested at each call, so scripted answers come first: with {3} and realNrp set, the first call
  // answers 3 and the second runs nrvnrp.
  if (gScript->nrpCodes.empty() && gScript->realNrp) return nrvnrp(ctx);
  // As the optimizer run does, a success leaves estimates.
  int code = Next(gScript->nrpCodes, 0);
  if (code == 0) ctx->outmMode = 1;
  return code;
}
int C(void* ctx) {
  Called('c');
  if (gScript->cCodes.empty() && gScript->realC) return nrvc(ctx);
  // As the test does, a scripted answer other than a halving counts an iteration.
  int code = Next(gScript->cCodes, 0);
  if (code != 100) static_cast<NrvContext*>(ctx)->iteration += 1;
  return code;
}
int Newrap(void* ctx, OptimizerWork* w, OptimizerControl* oc, double* ridge, OptimizerObjectiveFn f,
           OptimizerDerivativesFn gh, OptimizerTestFn t) {
  Called('o');
  if (gScript->optimizerCodes.empty() && gScript->realOptimizer) return znewrap(ctx, w, oc, ridge, f, gh, t);
  return Next(gScript->optimizerCodes, 0);
}

// Filled by position, so the order must follow the members of NrvFitPasses; many share a
// signature, and swapping two of those would still compile.
const NrvFitPasses kScripted = {W, Wd, Q, Qd, Qwd, L, Load, D, Mvq, Aov, Step, Nrp, C, Newrap};

void* Allocate(HKPool* p, int64_t size, uint32_t) {
  void* b = std::calloc(1, (size_t)(size > 0 ? size : 1));
  // The word after the pool's first pointer is the live set, so TrackedPool must keep `live`
  // directly behind `pool`.
  reinterpret_cast<std::set<void*>*>(reinterpret_cast<void**>(p)[1])->insert(b);
  return b;
}
void Free(HKPool* p, void* b) {
  reinterpret_cast<std::set<void*>*>(reinterpret_cast<void**>(p)[1])->erase(b);
  std::free(b);
}
// Frees nothing: blocks still in the live set are released by the fixture's destructor.
void Destroy(HKPool*) {}
const HKPoolOps kOps = {Destroy, Allocate, Free};

}  // namespace

ScriptedPasses::ScriptedPasses() {
  gScript = new Script();
  std::memset(gCalls, 0, sizeof gCalls);
  nrvFitPasses = kScripted;
}
ScriptedPasses::~ScriptedPasses() {
  nrvFitPasses = nrvDefaultFitPasses();
  delete gScript;
  gScript = nullptr;
}
Script& ScriptedPasses::script() { return *gScript; }

FitFixture::FitFixture(int32_t c, int32_t profileMode) {
  // The convergence test reports each iteration to the host's status line.
  qortest::session();
  ctx_ = static_cast<NrvContext*>(std::calloc(1, sizeof(NrvContext)));
  int32_t all = c + 1, order = c + 3;
  theta_.assign(all + 1, 0.0);
  thetaPrev_.assign(all + 1, 0.0);
  hessian_.assign(nrvPacked(order), 0.0);
  lower_.assign(all, -DBL_MAX);
  upper_.assign(all, DBL_MAX);
  optWork_.assign(5 * all + nrvPacked(all) + 8, 0.0);
  for (auto& g : grad_) g.assign(all, 0.0);
  for (auto& h : hess_) h.assign(nrvPacked(all), 0.0);
  mivqueWork_.assign(2 * order, 0.0);
  activeBounds_.assign(all, -1);
  scaleKind_.assign(all, 1);
  held_.assign(all, 0);
  sweepStatus_.assign(order + 1, '0');
  // add returns pointers into this vector; up to 32 structures it does not reallocate, so earlier
  // pointers stay valid.
  structs_.reserve(32);
  pool_.pool.ops = &kOps;
  pool_.live = &live_;

  NrvContext* x = ctx_;
  x->nCovParms = c;
  x->nCovParmsAll = all;
  x->residualMethod = profileMode;
  x->theta = theta_.data();
  x->thetaPrev = thetaPrev_.data();
  x->hessian = hessian_.data();
  // The gradient has no memory of its own: it follows the packed triangle of order c (c + 1 in
  // mode 3) as the border row of the Hessian.
  x->gradient = hessian_.data() + nrvPacked(profileMode == 3 ? c + 1 : c);
  x->lowerBounds = lower_.data();
  x->upperBounds = upper_.data();
  x->optWork = optWork_.data();
  x->gradTrace = grad_[0].data();
  x->gradQuad = grad_[1].data();
  x->gradReml = grad_[2].data();
  x->hessTrace = hess_[0].data();
  x->hessQuad = hess_[1].data();
  x->hessReml = hess_[2].data();
  x->mivqueWork = mivqueWork_.data();
  x->activeBounds = activeBounds_.data();
  x->profileScale = scaleKind_.data();
  x->parmHeld = held_.data();
  x->sweepStatus = sweepStatus_.data();
  x->workPool = &pool_.pool;
  x->nSubjects = 1;
  x->fitForm = 1;
  x->maxIter = 50;
  x->maxSubIter = 10;
  x->convTol = 1e-8;
  x->convCriterion = 2;
  x->singularTol = 1.110223024625157e-12;
  x->singcholTol = 1.110223024625157e-12;
  x->residVarMin = 1.110223024625157e-12;
  x->singresTol = 1.110223024625157e-12;
  x->oldObjective = 1e15;
  x->needGradient = 1;
  x->needHessian = 1;
  x->scoringMaxIter = -1;
  x->nstar = 10;
  x->iterate = 1;
}

FitFixture::~FitFixture() {
  for (void* b : live_) std::free(b);
  std::free(ctx_);
}

NrvCovStruct* FitFixture::add(int32_t code, int32_t dim, int32_t nParms, int32_t order, int32_t hasVariance) {
  int32_t offset = 0;
  // Parameters are laid out in order of adding: after structures with 2 and 1 parameters, the next
  // starts at offset 3.
  for (const NrvCovStruct& s : structs_) offset += s.nParms;
  NrvCovStruct s;
  std::memset(&s, 0, sizeof s);
  s.code = code;
  s.dim = dim;
  s.nParms = nParms;
  s.order = order;
  s.hasVariance = (int16_t)hasVariance;
  s.parmOffset = offset;
  s.faKind = code == 14 ? dim : 0;
  structs_.push_back(s);
  ctx_->covStructs = structs_.data();
  ctx_->nCovStructs = (int32_t)structs_.size();
  return &structs_.back();
}

std::vector<int32_t> FitFixture::run(int32_t start, int limit) {
  std::vector<int32_t> states;
  ctx_->iterState = start;
  // The limit ends a machine that never reaches state 0. The final 0 is not recorded, and a
  // reload's result is ignored.
  while (ctx_->iterState != 0 && limit-- > 0) {
    states.push_back(ctx_->iterState);
    if (ctx_->iterState < 0) nrvFitPasses.load(ctx_);
    ctx_->iterState = nrvseq(ctx_);
  }
  return states;
}

}  // namespace fittest

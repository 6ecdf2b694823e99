// The TEST statement: options, the hypothesis sets the statement needs, and
// its tables in type order.
#include <cstring>

#include "core/osk_model_state.h"
#include "core/osk_service.h"
#include "estimate/osk_estimate.h"
#include "fixedtests/test_statement.h"
#include "inference/osk_linear.h"
#include "lsm/lsm_statement.h"
#include "qor/effects/levelize_model.h"
#include "qor/effects/parsed_effect.h"
#include "qor/gcb.h"
#include "qor/parsed_statement.h"
#include "qor/runtime/pool_handlers.h"
#include "qor/services.h"
#include "qor/status.h"
#include "tables/osk_table.h"

namespace {

OskModelState* stateOf(OskContext* b) { return static_cast<OskModelState*>(b->modelState); }

// Flags, slot and lists of the statement.
enum : int32_t { kFlagE = 1, kFlagE1 = 2, kFlagE2 = 3, kFlagE3 = 4, kFlagIntercept = 5, kFlagChiSq = 6 };
// These slot numbers go to the zlmestList calls and the flag numbers to qorStatementBit, so the
// shared values 2, 3 and 4 do not clash.
enum : int32_t { kEffects = 2, kTypes = 3, kDdf = 4 };

void flagged(OskContext* b, int32_t number) {
  xpmlog(505, number);
  b->byWarning = 1;
}

bool hasIntercept(const LevelizeModel* m) { return !(m->flags & QOR_LEV_NO_INTERCEPT); }

// Decodes the options into the request; false when no listed effect is in the model.
bool readOptions(OskContext* b, TestRequest* r) {
  OskModelState* ms = stateOf(b);
  const LevelizeModel* m = ms->levelizedModel;
  const ParsedStatement* s = r->node;
  r->wantAllL = qorStatementBit(s, kFlagE);
  r->wantL1 = qorStatementBit(s, kFlagE1);
  r->wantL2 = qorStatementBit(s, kFlagE2);
  r->wantL3 = qorStatementBit(s, kFlagE3);
  r->showL1 = r->wantAllL || r->wantL1;
  r->showL2 = r->wantAllL || r->wantL2;
  r->showL3 = r->wantAllL || r->wantL3;
  for (int32_t i = 0; i < zlmestListCount(s, kTypes); i++) {
    const double v = zlmestListNumber(s, kTypes, i);
    // Only exact 1, 2 and 3 are taken. A value such as 4 is warned about and skipped, the rest of
    // the list is still read, and a list with nothing valid falls through to the type 3 default
    // below.
    if (v == 1) r->type1 = 1;
    else if (v == 2) r->type2 = 1;
    else if (v == 3) r->type3 = 1;
    else {
      flagged(b, 387);
      oskRaise(b, QOR_RC_WARNING);
    }
  }
  if (!r->type1 && !r->type2 && !r->type3) r->type3 = 1;
  r->intercept = qorStatementBit(s, kFlagIntercept);
  if (r->intercept && (!hasIntercept(m) || b->hideIntercept)) {
    flagged(b, 390);
    r->intercept = 0;
  }
  r->chiSquare = b->asymptotic || qorStatementBit(s, kFlagChiSq) ? 1 : 0;
  const int32_t E = m->effectCount;
  // At least one double is requested, so a model without effects does not ask for zero bytes.
  r->ddf = static_cast<double*>(oskAlloc(b, r->pool, 8 * (E > 0 ? E : 1), 8196));
  for (int32_t e = 0; e < E; e++) r->ddf[e] = qorMissing();
  r->effectCount = zlmestListCount(s, kEffects);
  if (r->effectCount > 0) {
    r->effects = static_cast<const EffectSpec**>(const_cast<void*>(zlmestList(s, kEffects)->items));
    r->matched = static_cast<int32_t*>(oskAlloc(b, r->pool, 4 * r->effectCount, 8196));
  }
  bool any = false;
  for (int32_t i = 0; i < r->effectCount; i++) {
    r->matched[i] = oskEffectOf(m, r->effects[i]);
    if (r->matched[i] >= 0) {
      any = true;
      continue;
    }
    const char* name = r->effects[i] && r->effects[i]->name ? r->effects[i]->name : "";
    xpmlog(505, 74, (int32_t)std::strlen(name), name, 4, "TEST");
    b->byWarning = 1;
  }
  // DDF= values: to the listed effects, else to the model's effects from the
  // first one tested. They stay in the model state for later statements.
  const int32_t values = zlmestListCount(s, kDdf);
  // With no effects listed and the intercept not tested, the values start at effect 1. For
  // Intercept, A, B and DDF=10,20, A gets 10 and B 20; when the intercept is tested, it gets 10
  // and A gets 20.
  const int32_t first = r->effectCount == 0 && hasIntercept(m) && !r->intercept ? 1 : 0;
  for (int32_t i = 0; i < values; i++) {
    // Values pair with listed effects by position, even where an effect did not match. For a list
    // X, A with X not in the model and DDF=5,8, the 5 is dropped and A gets 8. Values beyond the
    // list are dropped too.
    const int32_t e = r->effectCount > 0 ? (i < r->effectCount ? r->matched[i] : -1) : first + i;
    if (r->effectCount == 0 && e >= E) break;
    if (e < 0) continue;
    const double v = zlmestListNumber(s, kDdf, i);
    // A value of 0 or less counts as not given (and takes back a kept one).
    if (qorIsMissing(v)) continue;
    // "Not given" is missing in the request but 0 in the cache, which oskTestKeepDdf tests for.
    // Only a positive value reaches dfs.
    r->ddf[e] = v > 0 ? v : qorMissing();
    oskTestCache(b)->givenDdf[e] = v > 0 ? v : 0;
    if (v > 0) oskSummary(ms)->dfs[e] = v;
  }
  return r->effectCount == 0 || any;
}

}  // namespace

void oskTestKeepDdf(OskContext* b) {
  OskModelState* ms = stateOf(b);
  // The cache is read directly and not through oskTestCache, which would make one. Without a cache
  // there are no kept values to restore.
  if (!ms || !ms->testCache || !ms->summary) return;
  const OskTestCache* c = static_cast<const OskTestCache*>(ms->testCache);
  for (int32_t e = 0; e < ms->levelizedModel->effectCount; e++)
    if (c->givenDdf[e] != 0) oskSummary(ms)->dfs[e] = c->givenDdf[e];
}

extern "C" int32_t zlmtest(OskContext* b, ParsedStatement* node) {
  OskModelState* ms = stateOf(b);
  OskTestCache* c = oskTestCache(b);
  // An earlier statement may have ruled out all three types. This exit and the next come before
  // the pool exists, so they need no clean-up.
  if (c->unavailable[0] && c->unavailable[1] && c->unavailable[2]) return OSK_NOT_FOR_MODEL;
  TestRequest request{};
  TestRequest* r = &request;
  r->node = node;
  const LevelizeModel* m = ms->levelizedModel;
  if (ms->responseLayout == OSK_RESPONSE_CUMULATIVE && !hasIntercept(m)) {
    xpmlog(505, 275, 4, "TEST");
    b->byWarning = 1;
    return OSK_NOT_FOR_MODEL;
  }
  if (oskCreatePool(&r->pool) != 0) return OSK_NOT_FOR_MODEL;
  int32_t rc = 0;
  OskTable* t = ms->table;
  // Every exit after the pool is made must go through here. It takes back the title and note lent
  // to the shared table and frees the request's arrays. The cache is checked again because
  // oskTestHypotheses may just have ruled out the last type, which then overrides the given
  // status.
  auto finish = [&](int32_t status) {
    if (t) {
      t->title2 = nullptr;
      t->note = nullptr;
    }
    oskDestroyPool(&r->pool);
    if (c->unavailable[0] && c->unavailable[1] && c->unavailable[2]) return (int32_t)OSK_NOT_FOR_MODEL;
    return status;
  };
  r->linear = static_cast<OskLinear*>(b->linear);
  zlmlini(b, r->linear);
  if (ms->widestName == 0) zlmnameMaxName(b);
  if (ms->statementCounts[4] == 1 && zlmcont(b) != 0) return finish(OSK_NOT_FOR_MODEL);
  if (b->templatePath && t) {
    t->title2 = static_cast<VepText*>(b->templatePath->title2);
    t->note = static_cast<VepText*>(b->templatePath->note);
  }
  // The options must be read first, since they decide which hypothesis sets are built. The sets in
  // turn must precede the printing, which relies on the unavailable marks.
  if (!readOptions(b, r)) return finish(OSK_SKIP_GROUP);
  oskTestHypotheses(b, r);
  if (!c->unavailable[0]) {
    if (r->showL1) PrintTestL(b, r, 4);
    if (r->type1) PrintTests(b, r, 1);
  }
  if (!c->unavailable[1]) {
    if (r->showL2) PrintTestL(b, r, 5);
    if (r->type2) PrintTests(b, r, 2);
  }
  if (!c->unavailable[2]) {
    if (r->showL3) PrintTestL(b, r, 6);
    if (r->type3) PrintTests(b, r, 3);
  }
  return finish(rc);
}

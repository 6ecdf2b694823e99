// SCORE input matching: the model's variables found by name in the scoring
// data set, checked for type and (CLASS variables) format, and put in place of
// the model's own descriptors while the statement reads; then put back.
#include <cstring>
#include <initializer_list>

#include "core/osk_service.h"
#include "qor/effects/lag_control.h"
#include "qor/effects/levelize_eft.h"
#include "qor/effects/levelize_handle.h"
#include "qor/runtime/pool_handlers.h"
#include "qor/services.h"
#include "scoring/score_request.h"

namespace {

// Looks up the model's variables in DATA= by name and swaps their descriptors into the
// levelization handle for one call. CheckData drives it: it points the reader at the new data set,
// saves the model's descriptors and calls SetNamePtrs, which finds and checks the variables the
// effects use and replaces the host variables only when all of them matched. LoadNamePtrs puts the
// saved ones back, so it depends on CheckData having saved them. The new descriptors come from the
// request's pool and must be out of the handle before that pool is destroyed.
bool hasFormat(const QorVarDesc* d) { return d->formatNameLength != 0 || d->formatLength2 != 0; }

// The length is held to 0..32 and trailing blanks are dropped, so "DOLLAR  " with a length of 8
// and "DOLLAR" with 6 count as the same name.
int32_t formatNameLength(const QorVarDesc* d) {
  int32_t n = d->formatNameLength > 0 ? d->formatNameLength : 0;
  if (n > 32) n = 32;
  while (n > 0 && d->formatName[n - 1] == ' ') n--;
  return n;
}

// The descriptor of the variable of DATA= named like model, from the call's
// pool; null when DATA= has none.
QorVarDesc* findInData(ScoreRequest* r, const QorVarDesc* model) {
  if (!model || !model->name) return nullptr;
  int32_t number = 0;
  // A failed lookup and a number of 0 both mean not found. A failed allocation below also gives
  // null, so callers treat it as an absent variable.
  if (xvfind(r->data, model->name, model->nameLength, &number, 0) != 0 || number <= 0) return nullptr;
  QorVarDesc* d = static_cast<QorVarDesc*>(vmalcp_handler(r->pool, sizeof(QorVarDesc), 0x3006));
  if (!d) return nullptr;
  xvnamei(d);
  if (xvname(r->data, number, d) != 0) return nullptr;
  d->number = number;
  return d;
}

// One variable of the model: 0 matched (or absent: *found false), else the
// check's result.
int32_t matchOne(ScoreRequest* r, LevelizeClassVar* v, bool typeOnly, QorVarDesc** match, bool* found) {
  *found = false;
  QorVarDesc* d = findInData(r, v->hostVar);
  if (!d) return 0;
  const int32_t rc = CompareNameStr(v->hostVar, d, r->data, typeOnly);
  if (rc != 0) return rc;
  *found = true;
  *match = d;
  return 0;
}

}  // namespace

// Returns 0 to go on, 4 for a format conflict and 1008 for a type conflict, after logging the
// reason. It can write to data, which takes over the model's format when it has none, so callers
// pass a descriptor of their own.
int32_t CompareNameStr(const QorVarDesc* model, QorVarDesc* data, QorDataSet* ds, bool typeOnly) {
  if (model->type != data->type) {
    xpmlog(183, 291, model->nameLength, model->name);
    return 1008;
  }
  if (typeOnly) return 0;
  const bool mf = hasFormat(model), df = hasFormat(data);
  if (!mf && !df) return 0;
  const int32_t mn = formatNameLength(model), dn = formatNameLength(data);
  // A missing format in DATA= is no conflict: the model's is adopted, and a refusal by xvfmt is
  // only logged.
  if (mf && !df) {
    if (xvfmt(ds, data, model->formatName, mn) == 0) {
      data->formatWidth = model->formatWidth;
      data->formatDecimals = model->formatDecimals;
    } else {
      xpmlog(183, 292, model->nameLength, model->name, mn, model->formatName);
    }
    std::memcpy(data->formatName, model->formatName, sizeof data->formatName);
    data->formatNameLength = model->formatNameLength;
    data->formatLength2 = model->formatLength2;
    data->formattedWidth = model->formattedWidth;
    return 0;
  }
  if (!mf && df) {
    xpmlog(183, 288, dn, data->formatName, data->nameLength, data->name);
    return 4;
  }
  // The lengths are compared before the bytes, so memcmp runs only when both names have mn
  // characters.
  if (model->formatDecimals == data->formatDecimals && model->formatWidth == data->formatWidth &&
      model->formattedWidth == data->formattedWidth && model->formatLength2 == data->formatLength2 && mn == dn &&
      std::memcmp(model->formatName, data->formatName, (size_t)mn) == 0)
    return 0;
  // This only selects the message; the result is 4 in every branch. A format of 8.2 counts as
  // sized, while 8.0 does not and is reported by name alone.
  const bool modelSized = model->formatWidth >= 1 && model->formatDecimals >= 1;
  const bool dataSized = data->formatWidth >= 1 && data->formatDecimals >= 1;
  if (modelSized && dataSized)
    xpmlog(505, 884, dn, data->formatName, data->formatWidth, data->formatDecimals, data->nameLength, data->name, mn,
           model->formatName, model->formatWidth, model->formatDecimals);
  else if (modelSized)
    xpmlog(505, 883, dn, data->formatName, data->nameLength, data->name, mn, model->formatName, model->formatWidth,
           model->formatDecimals);
  else if (dataSized)
    xpmlog(505, 882, dn, data->formatName, data->formatWidth, data->formatDecimals, data->nameLength, data->name, mn,
           model->formatName);
  else
    xpmlog(183, 289, dn, data->formatName, data->nameLength, data->name, mn, model->formatName);
  return 4;
}

// Works in two phases: everything is matched into classMatch and contMatch first, then the host
// variables are replaced. An early return, with a check's code or -1 for an absent variable,
// therefore leaves the model's descriptors in place.
int32_t SetNamePtrs(LevelizeHandle* h, ScoreRequest* r, int32_t responseIndex) {
  if (!r->data) return 1;
  LevelizeModel* m = h->model;
  for (int32_t j = 0; j < m->classCount; j++) r->classMatch[j] = nullptr;
  for (int32_t j = 0; j < m->contCount; j++) r->contMatch[j] = nullptr;
  int64_t visits = 0, finds = 0;
  // The variables of a list: CLASS or continuous positions of the model.
  auto matchList = [&](const int32_t* list, int32_t count, bool continuous) {
    for (int32_t k = 0; list && k < count; k++) {
      const int32_t j = list[k];
      bool found = false;
      // Continuous variables need only the same type; CLASS variables must agree in format as
      // well.
      const int32_t rc = continuous ? matchOne(r, &m->contVars[j], true, &r->contMatch[j], &found)
                                    : matchOne(r, &m->classVars[j], false, &r->classMatch[j], &found);
      if (rc != 0) return rc;
      // These count uses, not variables: one named by two effects adds 2 to both totals, so only
      // their equality means anything.
      visits++;
      finds += found;
    }
    return 0;
  };
  for (int32_t e = 0; e < m->effectCount; e++) {
    const LevelizeEffect& x = m->effects[e];
    int32_t rc = matchList(x.classVars, x.classCount, false);
    if (rc == 0) rc = matchList(x.contVars, x.contCount, true);
    // The constructed effects it contains compute their columns from theirs.
    for (int32_t k = 0; rc == 0 && k < x.eftCount && m->efts; k++) {
      const LevelizeEft& c = m->efts[x.efts[k]];
      rc = matchList(c.classVars, c.classCount, false);
      if (rc == 0) rc = matchList(c.contVars, c.contCount, true);
      // A lag effect finds its subject and period from variables of its own.
      if (rc == 0 && c.lag) {
        const LagControl* L = c.lag;
        rc = matchList(L->withinVars, L->withinCount, false);
        if (rc == 0) rc = matchList(&L->periodVar, 1, false);
        if (rc == 0) rc = matchList(&L->laggedVar, 1, false);
        // A negative position means the lag effect has no such variable. It is the one lag
        // variable looked up among the continuous ones.
        if (rc == 0 && L->roleVar >= 0) rc = matchList(&L->roleVar, 1, true);
      }
    }
    if (rc != 0) return rc;
  }
  // Tested after the walk, so a type or format conflict in a later effect takes precedence over an
  // absent variable.
  if (finds < visits) return -1;
  // The response is optional: absent or failing its check, it is left out.
  if (responseIndex >= 0 && responseIndex < m->classCount) {
    bool found = false;
    QorVarDesc* d = nullptr;
    if (matchOne(r, &m->classVars[responseIndex], false, &d, &found) == 0 && found)
      r->classMatch[responseIndex] = d;
  }
  // Variables that no effect uses were not matched and get a null host variable here, as does an
  // absent response.
  for (int32_t j = 0; j < m->classCount; j++) m->classVars[j].hostVar = r->classMatch[j];
  for (int32_t j = 0; j < m->contCount; j++) m->contVars[j].hostVar = r->contMatch[j];
  r->namesReplaced = 1;
  return 0;
}

// Needs the arrays CheckData filled. They start out zeroed, so a call before that would clear the
// host variables instead of restoring them.
int32_t LoadNamePtrs(LevelizeHandle* h, ScoreRequest* r) {
  LevelizeModel* m = h->model;
  for (int32_t j = 0; j < m->classCount; j++) m->classVars[j].hostVar = r->classSaved[j];
  for (int32_t j = 0; j < m->contCount; j++) m->contVars[j].hostVar = r->contSaved[j];
  r->namesReplaced = 0;
  return 0;
}

// A failure of SetNamePtrs is returned with matchFailed set; a 1008 from a role or response
// variable leaves matchFailed at 0. The caller relies on that difference to choose between rows
// with missing statistics and no rows.
int32_t CheckData(OskContext* b, ScoreRequest* r, int32_t responseIndex, bool restoring) {
  LevelizeHandle* h = static_cast<LevelizeHandle*>(b->stores->model);
  QorDataSet* target = restoring ? r->modelData : r->data;
  if (!target || !h || !h->source) return 1;
  // Release the reader's lists so that the next read uses the target.
  for (int mode = 0; mode < 2; mode++) {
    if (h->source->lists[mode]) xvgett(h->source->lists[mode]);
    h->source->lists[mode] = nullptr;
    h->source->bufferObs[mode] = 0;
    h->source->listDataSet[mode] = nullptr;
  }
  h->source->dataSet = target;
  r->matchFailed = r->matchPartial = 0;
  if (restoring) return 0;
  LevelizeModel* m = h->model;
  // Must come before SetNamePtrs, which overwrites these pointers.
  for (int32_t j = 0; j < m->classCount; j++) r->classSaved[j] = m->classVars[j].hostVar;
  for (int32_t j = 0; j < m->contCount; j++) r->contSaved[j] = m->contVars[j].hostVar;
  const int32_t rc = SetNamePtrs(h, r, responseIndex);
  if (rc != 0) {
    r->matchFailed = 1;
    return rc;
  }
  // Role variables: found ones read DATA=, absent ones are left out for the call.
  auto role = [&](LevelizeClassVar*& v) -> int32_t {
    if (!v || !v->hostVar) return 0;
    QorVarDesc* d = findInData(r, v->hostVar);
    if (!d) {
      v = nullptr;
      return 0;
    }
    if (CompareNameStr(v->hostVar, d, r->data, true) != 0) return 1008;
    // The role gets a copy because setting hostVar through v would alter the record that the
    // caller's saved handle still points to.
    LevelizeClassVar* copy = static_cast<LevelizeClassVar*>(vmalcp_handler(r->pool, sizeof(LevelizeClassVar), 0x3006));
    if (!copy) return 1008;
    *copy = *v;
    copy->hostVar = d;
    v = copy;
    return 0;
  };
  for (LevelizeClassVar** v : {&h->weightVars, &h->freqVar, &h->auxA, &h->auxB, &h->auxC})
    if (role(*v) != 0) return 1008;
  if (!h->weightVars) h->weightCount = 0;
  // Responses: the present ones keep their order.
  if (h->responseCount > 0 && h->responses) {
    // With responses Y1, Y2 and Y3 and no Y2 in DATA=, kept holds Y1 and Y3 and the count becomes
    // 2. The model's own array is not touched.
    LevelizeClassVar* kept =
        static_cast<LevelizeClassVar*>(vmalcp_handler(r->pool, sizeof(LevelizeClassVar) * h->responseCount, 0x3006));
    int32_t n = 0;
    for (int32_t i = 0; i < h->responseCount && kept; i++) {
      QorVarDesc* d = findInData(r, h->responses[i].hostVar);
      if (!d) continue;
      if (CompareNameStr(h->responses[i].hostVar, d, r->data, true) != 0) return 1008;
      kept[n] = h->responses[i];
      kept[n].hostVar = d;
      n++;
    }
    h->responses = kept;
    h->responseCount = kept ? n : 0;
  }
  return 0;
}

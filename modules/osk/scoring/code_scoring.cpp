// The predicted values of the scoring program: the intercept added to the
// linear predictor, the inverse link, the output variables and, on request,
// residuals and errors.
#include <cstdio>
#include <cstring>

#include "core/osk_model_state.h"
#include "core/osk_service.h"
#include "qor/effects/levelize_handle.h"
#include "qor/runtime/osk_bridge.h"
#include "qor/services.h"
#include "qor/status.h"
#include "scoring/code_destination.h"
#include "store/osk_zi_record.h"

namespace {

OskModelState* stateOf(OskContext* b) { return static_cast<OskModelState*>(b->modelState); }

// The two branches ensure that exp is only taken of a value that is not positive, so it cannot
// overflow. For 800 the else branch gives 1 / (1 + exp(-800)), which is 1; for -2 the first gives
// 0.1353 / 1.1353 = 0.119. The target may be _LP0 itself because the calculation works on the copy
// in _TEMP.
void logistic(CodeDestination* d, const char* target) {
  codeOut(d, "_TEMP = _LP0;");
  codeOut(d, "if (_TEMP < 0) then do;");
  codeOut(d, "   _TEMP = exp(_TEMP);");
  codeOut(d, "   %s = _TEMP / (1 + _TEMP);", target);
  codeOut(d, "end;");
  codeOut(d, "else %s = 1 / (1 + exp(-_TEMP));", target);
  d->tempUsed = 1;
}

// Replaces the linear predictor in _LP0 by the mean, in place. A link code without a case writes
// nothing, so _LP0 then serves as the mean unchanged.
void inverseLink(OskContext* b, CodeDestination* d) {
  switch (b->link) {
    case 2:
    case 11: logistic(d, "_LP0"); break;
    case 3:
    case 10: codeOut(d, "_LP0 = probnorm(_LP0);"); break;
    case 4: codeOut(d, "_LP0 = exp(_LP0);"); break;
    case 5:
    case 12: codeOut(d, "_LP0 = 1 - exp(-exp(_LP0));"); break;
    case 6:
    case 13: codeOut(d, "_LP0 = exp(-exp(-_LP0));"); break;
    case 7:
      // The reciprocal is taken only at a distance from zero; closer values become missing instead
      // of causing a division by zero.
      codeOut(d, "if abs(_LP0) > 1E-10 then _LP0 = 1  / _LP0;");
      codeOut(d, "else _LP0 = .;");
      break;
    case 8:
      // The square root needs a positive argument, so zero, negative and tiny values give a
      // missing mean.
      codeOut(d, "if _LP0 > 1E-20 then _LP0 = 1  / sqrt(_LP0);");
      codeOut(d, "else _LP0 = .;");
      break;
    case 9:
      // Power 0 stands for the log link, since 1 / 0 has no value. Otherwise the inverse is the
      // root: with power 2, a predictor of 9 gives 3.
      if (b->linkPower == 0) codeOut(d, "_LP0 = exp(_LP0);");
      else codeOut(d, "_LP0 = _LP0 ** (1 / %-*.*f);", d->width, d->precision, b->linkPower);
      break;
    default: break;
  }
}

// The unformatted value of a CLASS response level as program text.
void levelValue(CodeDestination* d, const LevelizeClassVar* v, int32_t level) {
  const LevelizeLevelValue* x = v->levelValues ? v->levelValues + level : nullptr;
  if (v->hostVar && v->hostVar->type == QOR_VAR_CHARACTER) {
    // A character value is quoted with its own length, and an absent one becomes an empty literal.
    // An absent numeric value is written as a missing value further down.
    if (x && x->text) zcodqs(d, x->text, (int32_t)x->length, 0);
    else codePut(d, "''");
  } else if (x) {
    codePut(d, "%-*.*f", d->width, d->precision, x->number);
  } else {
    codePut(d, ".");
  }
}

// The CLASS response variable: the model's CLASS variable of the response,
// else the response record of the handle.
const LevelizeClassVar* classResponse(OskContext* b) {
  OskModelState* ms = stateOf(b);
  const LevelizeModel* m = ms->levelizedModel;
  // This choice must agree with the one made in the response section, because levelOrder holds
  // indexes into that variable's levels.
  if (m && ms->responseIndex >= 0 && ms->responseIndex < m->classCount) return &m->classVars[ms->responseIndex];
  LevelizeHandle* h = static_cast<LevelizeHandle*>(b->stores->model);
  return h && h->responseCount > 0 ? &h->responses[0] : nullptr;
}

// The predicted category of a CLASS response, its formatted and unformatted
// value, and on request the error (the negative log probability of the
// observed category) and the residual indicators. Records 0 to m - 1 are the
// categories in the response level order, record m the response.
void ClassTarget(OskContext* b, CodeRun* run, int32_t m) {
  CodeDestination* d = run->dest;
  const LevelizeClassVar* v = classResponse(b);
  const bool text = v && v->hostVar && v->hostVar->type == QOR_VAR_CHARACTER;
  const int32_t levels = v ? v->levelCount : 0;
  PrefixedName& Y = d->names[m];
  // Writes a statement for the record under another prefix and then restores the character that
  // was there. The format must take exactly one length and name pair.
  auto named = [&](PrefixedName& r, char prefix, const char* format) {
    const char was = r.text[0];
    r.text[0] = prefix;
    codeOut(d, format, (int)r.length, r.text);
    r.text[0] = was;
  };
  // Leaves the assignment open after the equals sign so the caller can append the value and the
  // semicolon.
  auto start = [&](PrefixedName& r, char prefix) {
    const char was = r.text[0];
    r.text[0] = prefix;
    codePut(d, "%w%*v%w = ", (int)r.length, r.text);
    r.text[0] = was;
  };
  codeOut(d, "select( _IY );");
  zcodind(d, 3);
  for (int32_t i = 1; i <= levels; i++) {
    // _IY counts from 1 while levelOrder is indexed from 0. With order 1, 2, 0, _IY = 3 selects
    // stored level 0, the reference. Without an order the levels are used as stored.
    const int32_t level = d->levelOrder ? d->levelOrder[i - 1] : i - 1;
    codePut(d, "when (%i) ", i);
    codeOut(d, "do;");
    zcodind(d, 3);
    start(Y, 'I');
    zcodqs(d, v->levelTexts[level], v->formatWidth, 1);
    codeOut(d, ";");
    start(Y, 'U');
    levelValue(d, v, level);
    codeOut(d, ";");
    zcodind(d, -3);
    codeOut(d, "end;");
  }
  codePut(d, "otherwise ");
  codeOut(d, "do;");
  zcodind(d, 3);
  named(Y, 'I', "%w%*v%w = '';");
  // The missing value has to match the variable's type: an empty string for character, a period
  // for numeric.
  named(Y, 'U', text ? "%w%*v%w = '';" : "%w%*v%w = .;");
  zcodind(d, -3);
  codeOut(d, "end;");
  zcodind(d, -3);
  codeOut(d, "end;");
  if (!d->impute) {
    // The label stands directly before the _OSK_BAD test, so a jump to it passes over the
    // prediction and lands where the outputs are set to missing. With imputation the label is
    // written earlier, before the category assignments.
    if (d->labelNeeded) codeOut(d, "%w%*v%w:", d->skipLength, d->skipLabel);
    codePut(d, "if _OSK_BAD = 1");
    codeOut(d, " then do;");
    zcodind(d, 3);
    named(Y, 'I', "%w%*v%w = '';");
    named(Y, 'U', text ? "%w%*v%w = '';" : "%w%*v%w = .;");
    for (int32_t k = 0; k < m; k++) named(d->names[k], 'P', "%w%*v%w = .;");
    if (d->residual)
      for (int32_t k = 0; k < m; k++) named(d->names[k], 'R', "%w%*v%w = .;");
    if (d->error) named(Y, 'E', "%w%*v%w = .;");
    zcodind(d, -3);
    codeOut(d, "end;");
  }
  if (!d->residual && !d->error) return;
  if (!d->impute) {
    // This else belongs to the _OSK_BAD block just closed, so no statement may be written between
    // the two.
    codeOut(d, "else do;");
    zcodind(d, 3);
  }
  // _Y is missing when the observed value matched no level; there is then nothing to compare the
  // prediction with.
  codePut(d, "if (_Y = .)");
  codeOut(d, " then do;");
  zcodind(d, 3);
  if (d->error) named(Y, 'E', "%w%*v%w = .;");
  if (d->residual)
    for (int32_t k = 0; k < m; k++) named(d->names[k], 'R', "%w%*v%w = .;");
  zcodind(d, -3);
  codeOut(d, "end;");
  codeOut(d, "else do;");
  zcodind(d, 3);
  if (d->error) {
    codeOut(d, "drop _PY;");
    codeOut(d, "select( _Y );");
    zcodind(d, 3);
    // _Y and the _P variables both count from 0 in the response level order, so _PY becomes the
    // probability of the observed category.
    for (int32_t k = 0; k < m; k++) codeOut(d, "when (%i)  _PY = _P%i;", k, k);
    zcodind(d, -3);
    codeOut(d, "end;");
    // Below 1e-10 the logarithm is replaced by its tangent at that point. Both forms give about
    // 23.03 at 1e-10, so the error is continuous, and a probability of 0 gives a finite 24.03.
    named(Y, 'E', "if (_PY < 1e-10) then %w%*v%w  = 1 + 10*LOG(10) - 1E10*_PY; ");
    named(Y, 'E', "else %w%*v%w = -LOG(_PY);");
  }
  if (d->residual) {
    // Each residual is the indicator of the observed category minus its probability. All are first
    // set to the negative probability, then the select adds 1 to the observed one. With
    // probabilities 0.2, 0.5, 0.3 and _Y = 1 they are -0.2, 0.5 and -0.3.
    for (int32_t k = 0; k < m; k++) {
      PrefixedName& r = d->names[k];
      r.text[0] = 'R';
      codeOut(d, "%w%*v%w = - _P%i;", (int)r.length, r.text, k);
      r.text[0] = 'P';
    }
    codeOut(d, "select( _Y );");
    zcodind(d, 3);
    for (int32_t k = 0; k < m; k++) {
      PrefixedName& r = d->names[k];
      r.text[0] = 'R';
      codeOut(d, "when (%i)  %w%*v%w = %w%*v%w + 1;", k, (int)r.length, r.text, (int)r.length, r.text);
      r.text[0] = 'P';
    }
    zcodind(d, -3);
    codeOut(d, "end;");
  }
  zcodind(d, -3);
  codeOut(d, "end;");
  // Closes the else block that was opened only without imputation; the two conditions must stay
  // the same.
  if (!d->impute) {
    zcodind(d, -3);
    codeOut(d, "end;");
  }
}

// The category assignments of a CLASS response: each probability to its
// record, the most probable category (a later one replaces the current only
// when it is more probable by more than 1e-8, so ties go to the first), then
// the predicted category.
void classCategories(OskContext* b, CodeRun* run, int32_t m) {
  CodeDestination* d = run->dest;
  // The names are written with the prefix left in the records, so each must be back at P when this
  // runs.
  codeOut(d, "%w%*v%w = _P0;", (int)d->names[0].length, d->names[0].text);
  codeOut(d, "_MAXP = _P0;");
  codeOut(d, "_IY = 1;");
  for (int32_t i = 1; i < m; i++) {
    codeOut(d, "%w%*v%w = _P%i;", (int)d->names[i].length, d->names[i].text, i);
    codeOut(d, "if (_P%i >  _MAXP + %g) then do;", i, 1e-08);
    codeOut(d, "   _MAXP = _P%i;", i);
    // The stored index is one more than the probability's number, because _IY counts from 1 for
    // the select in ClassTarget.
    codeOut(d, "   _IY = %i;", i + 1);
    codeOut(d, "end;");
  }
  ClassTarget(b, run, m);
}

// The generalized logit: n - 1 linear predictors against the last category,
// each exponentiated after the largest (the last category's 0 included) is
// taken off, so no value overflows.
void generalizedLogit(OskContext* b, CodeRun* run, int32_t n, bool intercept) {
  CodeDestination* d = run->dest;
  OskModelState* ms = stateOf(b);
  codePut(d, "drop _LPMAX _MAXP _IY");
  for (int32_t i = 0; i < n; i++) codePut(d, " _P%i", i);
  codeOut(d, ";");
  // The starting value 0 is the linear predictor of the last category, which has no _LP variable
  // of its own.
  codeOut(d, "_LPMAX= 0;");
  for (int32_t i = 0; i < n - 1; i++) {
    // Each predictor has its own intercept, estimates[i], and it must be added before the maximum
    // is taken.
    if (intercept) codeOut(d, "_LP%i = %*.*f + _LP%i;", i, d->width, d->precision, ms->estimates[i], i);
    codeOut(d, "if _LPMAX < _LP%i then _LPMAX = _LP%i;", i, i);
  }
  for (int32_t i = 0; i < n - 1; i++) codeOut(d, "_LP%i = exp(_LP%i - _LPMAX);", i, i);
  // From here _LPMAX no longer holds the maximum but the last category's scaled term, exp(0 -
  // maximum).
  codeOut(d, "_LPMAX = exp(-_LPMAX);");
  // The last probability first holds 1 over the sum of all terms. For predictors 1 and 2 the
  // scaled terms are 0.368, 1 and 0.135 with sum 1.503, which gives the probabilities 0.245, 0.665
  // and 0.090.
  codePut(d, "_P%i = 1 / (_LPMAX", n - 1);
  for (int32_t i = 0; i < n - 1; i++) codePut(d, "%w + _LP%i", i);
  codeOut(d, ");");
  for (int32_t i = 0; i < n - 1; i++) codeOut(d, "_P%i = _LP%i * _P%i;", i, i, n - 1);
  // This comes last because the other categories still need the reciprocal of the sum kept in this
  // variable.
  codeOut(d, "_P%i = _LPMAX * _P%i;", n - 1, n - 1);
  // With imputation the label precedes the category assignments, so an observation that jumps here
  // still passes through them.
  if (d->impute) codeOut(d, "%*v:", d->skipLength, d->skipLabel);
  classCategories(b, run, n);
}

// The binomial response: event and non-event probabilities, and with an
// events/trials pair the residual and error of the observed proportion.
void binomialOutputs(OskContext* b, CodeRun* run) {
  CodeDestination* d = run->dest;
  LevelizeHandle* h = static_cast<LevelizeHandle*>(b->stores->model);
  codeOut(d, "%w%*v%w = _P0;", (int)d->names[0].length, d->names[0].text);
  codeOut(d, "%w%*v%w = _P1;", (int)d->names[1].length, d->names[1].text);
  const QorVarDesc* y = h && h->responseCount > 0 ? h->responses[0].hostVar : nullptr;
  // The trials variable comes from auxA; without it the response itself is used as the observed
  // value.
  const QorVarDesc* trials = h && h->auxA ? h->auxA->hostVar : nullptr;
  if ((d->residual || d->error) && y) {
    if (!trials) {
      codeOut(d, "if missing(%w%*v%w) then do;", y->nameLength, y->name);
      if (d->residual) codeOut(d, "   Residual = .;");
      if (d->error) codeOut(d, "   Error = .;");
      codeOut(d, "end;");
      codeOut(d, "else do;");
      if (d->residual) codeOut(d, "   Residual = %w%*v%w  - _P0;", y->nameLength, y->name);
      // The negative log likelihood of the observed response.
      if (d->error)
        codeOut(d, "   Error = -(%w%*v%w * log(_P0) + (1 - %w%*v%w) * log(_P1));", y->nameLength, y->name,
                y->nameLength, y->name);
      codeOut(d, "end;");
    } else {
      // Zero trials are treated like a missing value, since the proportion below divides by them.
      codeOut(d, "if missing(%w%*v%w) or missing(%w%*v%w) or %w%*v%w=0 then do;", y->nameLength, y->name,
              trials->nameLength, trials->name, trials->nameLength, trials->name);
      if (d->residual) codeOut(d, "   Residual = .;");
      if (d->error) codeOut(d, "   Error = .;");
      codeOut(d, "end;");
      codeOut(d, "else do;");
      // For 3 events in 4 trials _TEMP is 0.75. With _P0 = 0.5 the residual is 0.25 and the error
      // is -log(0.5) = 0.693.
      codeOut(d, "   _TEMP= %w%*v%w / %w%*v%w;", y->nameLength, y->name, trials->nameLength, trials->name);
      if (d->residual) codeOut(d, "   Residual = _TEMP - _P0;");
      if (d->error) codeOut(d, "   Error = -(_TEMP * log(_P0) + (1 - _TEMP) * log(_P1));");
      codeOut(d, "end;");
      d->tempUsed = 1;
    }
  }
  if (!d->impute && d->labelNeeded) codeOut(d, "%*v:", d->skipLength, d->skipLabel);
  // This test is written with imputation too. It follows the residual and error statements, so for
  // a bad observation it overrides whatever they assigned.
  codeOut(d, "if _OSK_BAD=1");
  codeOut(d, " then do;");
  zcodind(d, 3);
  codeOut(d, "%w%*v%w = .;", (int)d->names[0].length, d->names[0].text);
  codeOut(d, "%w%*v%w = .;", (int)d->names[1].length, d->names[1].text);
  if (d->residual) codeOut(d, "Residual = .;");
  if (d->error) codeOut(d, "Error = .;");
  zcodind(d, -3);
  codeOut(d, "end;");
}

// Binomial, binary and cumulative responses: the probability at each
// threshold (or of the linear predictor without one), then the category
// probabilities as differences of the cumulative ones.
void categorical(OskContext* b, CodeRun* run, int32_t n, bool intercept) {
  CodeDestination* d = run->dest;
  OskModelState* ms = stateOf(b);
  const int32_t dist = b->distribution;
  // The binomial case has two probabilities, event and non-event, whatever n is.
  const int32_t m = dist == 3 ? 2 : n;
  // k is the number of thresholds: n - 1 for a cumulative layout, otherwise one for the intercept
  // or none at all.
  const int32_t k = dist != 3 && ms->responseLayout == OSK_RESPONSE_CUMULATIVE ? n - 1 : intercept ? 1 : 0;
  codePut(d, dist == 3 ? "drop" : "drop _MAXP _IY");
  for (int32_t i = 0; i < m; i++) codePut(d, "%w _P%i", i);
  codeOut(d, ";");
  const int32_t w = d->width, p = d->precision;
  // Without a threshold the inverse link is applied to _LP0 alone and yields _P0.
  if (k == 0) {
    switch (b->link) {
      case 2:
      case 11: logistic(d, "_P0"); break;
      case 3:
      case 10: codeOut(d, "_P0 = probnorm(_LP0);"); break;
      case 5:
      case 12: codeOut(d, "_P0 = 1 - exp(-exp((_LP0)));"); break;
      case 6:
      case 13: codeOut(d, "_P0 = exp(-exp(-(_LP0)));"); break;
      default: break;
    }
  }
  for (int32_t i = 0; i < k; i++) {
    // The thresholds are the leading estimates. Each is added to the same _LP0, which is left
    // unchanged, so _Pi holds the cumulative probability up to category i.
    const double t = ms->estimates[i];
    switch (b->link) {
      case 2:
      case 11: {
        char target[16];
        // The steps repeat those of logistic, because here the argument is the threshold plus _LP0
        // and not _LP0 alone.
        std::snprintf(target, sizeof target, "_P%d", (int)i);
        codeOut(d, "_TEMP = %-*.*f  + _LP0;", w, p, t);
        codeOut(d, "if (_TEMP < 0) then do;");
        codeOut(d, "   _TEMP = exp(_TEMP);");
        codeOut(d, "   %s = _TEMP / (1 + _TEMP);", target);
        codeOut(d, "end;");
        codeOut(d, "else %s = 1 / (1 + exp(-_TEMP));", target);
        d->tempUsed = 1;
        break;
      }
      case 3:
      case 10: codeOut(d, "_P%i = probnorm((%-*.*f) + _LP0);", i, w, p, t); break;
      case 5:
      case 12: codeOut(d, "_P%i = 1 - exp(-exp(((%-*.*f) + _LP0)));", i, w, p, t); break;
      case 6:
      case 13: codeOut(d, "_P%i = exp(-exp(-((%-*.*f) + _LP0)));", i, w, p, t); break;
      default: break;
    }
  }
  if (m > 1) {
    // The last category is taken first, while _P of m - 2 is still cumulative.
    codeOut(d, "_P%i = 1.0 - _P%i;", m - 1, m - 2);
    // Runs downwards so that the probability subtracted is still a cumulative one. Cumulative
    // values 0.2, 0.5, 0.9 give 0.1 for the last category, then 0.4 and 0.3, and _P0 stays 0.2.
    // With two categories the loop writes nothing.
    for (int32_t j = m - 2; j >= 1; j--) codeOut(d, "_P%i = _P%i - _P%i;", j, j, j - 1);
  }
  if (d->impute) codeOut(d, "%*v:", d->skipLength, d->skipLabel);
  if (dist == 3) binomialOutputs(b, run);
  else classCategories(b, run, m);
}

// The zero-inflation probability from its own linear predictor; the mean is
// the count mean times the probability of no inflation.
void zeroInflation(OskContext* b, CodeDestination* d) {
  const OskZiRecord* zi = static_cast<const OskZiRecord*>(b->stores->ziRecord);
  // Without a zero-inflation record the logit form is used, as it is for link codes other than 5
  // and 3.
  switch (zi ? zi->linkCode : 2) {
    case 5: codeOut(d, "pZero = 1 - exp(-exp(_zLP0));"); break;
    case 3: codeOut(d, "pZero = probnorm(_zLP0);"); break;
    default:
      // The logistic is worked out in pZero itself, with the same split by sign to avoid overflow,
      // so _TEMP is not touched.
      codeOut(d, "pZero = _zLP0;");
      codeOut(d, "if (pZero < 0) then do;");
      codeOut(d, "   pZero = exp(pZero);");
      codeOut(d, "   pZero = pZero / (1 + pZero);");
      codeOut(d, "end;");
      codeOut(d, "else pZero = 1 / (1 + exp(-pZero));");
      break;
  }
  // _LP0 must already be the count mean here, so this runs after inverseLink. A mean of 4 with
  // pZero = 0.25 becomes 3.
  codeOut(d, "_LP0 = _LP0 * (1-pZero);");
}

}  // namespace

// Needs the names made by Response. Categorical distributions branch off to their own output code;
// the others are finished here with a single mean in _LP0. Returns 0, or OSK_SKIP_GROUP when a
// CLASS response has too few name records.
int32_t Scoring(OskContext* b, CodeRun* run) {
  CodeDestination* d = run->dest;
  OskModelState* ms = stateOf(b);
  const LevelizeModel* m = ms->levelizedModel;
  const bool intercept = !(m->flags & QOR_LEV_NO_INTERCEPT);
  codeFlush(d);
  codeOut(d, "*** Predicted values;");
  const int32_t dist = b->distribution;
  if (dist == 3 || dist == 4 || dist == 11) {
    // Two levels are assumed when the model state gives no positive count.
    const int32_t n = ms->responseLevels > 0 ? ms->responseLevels : 2;
    // A CLASS response needs a name record per category and one for itself.
    if (dist != 3 && d->nameCount < n + 1) return OSK_SKIP_GROUP;
    if (b->link == 14) generalizedLogit(b, run, n, intercept);
    else categorical(b, run, n, intercept);
    return 0;
  }
  // hideIntercept suppresses the addition only for these single-mean distributions; the
  // categorical code does not look at it.
  if (intercept && !b->hideIntercept)
    codeOut(d, "_LP0 = _LP0 + %*.*f;", d->width, d->precision, ms->estimates[0]);
  inverseLink(b, d);
  if (b->ziModel) zeroInflation(b, d);
  // Unlike in the categorical code, the label has the same place with and without imputation:
  // after the mean is computed and before the outputs are assigned.
  if (d->labelNeeded) codeOut(d, "%w%*v%w:", d->skipLength, d->skipLabel);
  PrefixedName& P = d->names[0];
  // Puts the prefix back to P after each statement, so the record is always left as the predicted
  // variable's name.
  auto named = [&](char prefix, const char* format) {
    P.text[0] = prefix;
    codeOut(d, format, (int)P.length, P.text);
    P.text[0] = 'P';
  };
  if (!d->impute) {
    codeOut(d, "if _OSK_BAD=1 then do;");
    zcodind(d, 3);
    named('P', "%w%*v%w = .;");
    if (d->residual) named('R', "%w%*v%w = .;");
    if (d->error) named('E', "%w%*v%w = .;");
    zcodind(d, -3);
    codeOut(d, "end;");
    // All output assignments go into this else block, so they cannot overwrite the missing values
    // of a bad observation. With imputation they are written without the test.
    codeOut(d, "else do;");
    zcodind(d, 3);
  }
  named('P', "%w%*v%w = _LP0;");
  if (d->residual || d->error) {
    codeOut(d, "drop _R;");
    codeOut(d, "if (_Y = .) then do;");
    zcodind(d, 3);
    if (d->error) named('E', "%w%*v%w = .;");
    if (d->residual) named('R', "%w%*v%w = .;");
    zcodind(d, -3);
    codeOut(d, "end;");
    codeOut(d, "else do;");
    zcodind(d, 3);
    // _LP0 is the mean by now, zero inflation included, so _R is the observed value minus the
    // predicted one.
    codeOut(d, "_R = _Y - _LP0;");
    if (d->error) {
      if (b->distribution == 2) {
        // This is the Poisson deviance term. Its logarithm is undefined at _Y = 0, where the limit
        // 2 * _LP0 is used. For _Y = 2 and a mean of 1 the general form gives 2 * (1.386 + 1 - 2)
        // = 0.773.
        named('E', "if _Y=0 then %w%*v%w = 2*_LP0;");
        codeOut(d, "else do;");
        zcodind(d, 3);
        named('E', "%w%*v%w = 2*(_Y*log(_Y/_LP0)+_LP0-_Y);");
        zcodind(d, -3);
        codeOut(d, "end;");
      } else {
        // The other distributions use the squared residual as error.
        named('E', "%w%*v%w = _R*_R;");
      }
    }
    if (d->residual) named('R', "%w%*v%w = _R;");
    zcodind(d, -3);
    codeOut(d, "end;");
  }
  if (!d->impute) {
    zcodind(d, -3);
    codeOut(d, "end;");
  }
  return 0;
}

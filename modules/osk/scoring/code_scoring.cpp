// The predicted values of the scoring program: the intercept added to the
// linear predictor, the inverse link, the output variables and, on request,
// residuals and errors.
#include <cstring>

#include "core/osk_model_state.h"
#include "core/osk_service.h"
#include "qor/effects/levelize_handle.h"
#include "qor/runtime/osk_bridge.h"
#include "qor/services.h"
#include "scoring/code_destination.h"

namespace {

OskModelState* stateOf(OskContext* b) { return static_cast<OskModelState*>(b->modelState); }

void logistic(CodeDestination* d, const char* target) {
  codeOut(d, "_TEMP = _LP0;");
  codeOut(d, "if (_TEMP < 0) then do;");
  codeOut(d, "   _TEMP = exp(_TEMP);");
  codeOut(d, "   %s = _TEMP / (1 + _TEMP);", target);
  codeOut(d, "end;");
  codeOut(d, "else %s = 1 / (1 + exp(-_TEMP));", target);
  d->tempUsed = 1;
}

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
      codeOut(d, "if abs(_LP0) > 1E-10 then _LP0 = 1  / _LP0;");
      codeOut(d, "else _LP0 = .;");
      break;
    case 8:
      codeOut(d, "if _LP0 > 1E-20 then _LP0 = 1  / sqrt(_LP0);");
      codeOut(d, "else _LP0 = .;");
      break;
    case 9:
      if (b->linkPower == 0) codeOut(d, "_LP0 = exp(_LP0);");
      else codeOut(d, "_LP0 = _LP0 ** (1 / %-*.*f);", d->width, d->precision, b->linkPower);
      break;
    default: break;
  }
}

// The binomial response: event and non-event probabilities, and with an
// events/trials pair the residual and error of the observed proportion.
void binomial(OskContext* b, CodeRun* run, bool intercept) {
  CodeDestination* d = run->dest;
  OskModelState* ms = stateOf(b);
  LevelizeHandle* h = static_cast<LevelizeHandle*>(b->stores->model);
  codeOut(d, "drop %w _P0%w _P1;");
  if (intercept) codeOut(d, "_LP0 = _LP0 + %*.*f;", d->width, d->precision, ms->estimates[0]);
  switch (b->link) {
    case 3: codeOut(d, "_P0 = probnorm(_LP0);"); break;
    case 5: codeOut(d, "_P0 = 1 - exp(-exp((_LP0)));"); break;
    case 6: codeOut(d, "_P0 = exp(-exp(-(_LP0)));"); break;
    default: logistic(d, "_P0"); break;
  }
  codeOut(d, "_P1 = 1.0 - _P0;");
  if (d->impute) codeOut(d, "%*v:", d->skipLength, d->skipLabel);
  codeOut(d, "%w%*v%w = _P0;", (int)d->names[0].length, d->names[0].text);
  codeOut(d, "%w%*v%w = _P1;", (int)d->names[1].length, d->names[1].text);
  const QorVarDesc* y = h && h->responseCount > 0 ? h->responses[0].hostVar : nullptr;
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
      codeOut(d, "if missing(%w%*v%w) or missing(%w%*v%w) or %w%*v%w=0 then do;", y->nameLength, y->name,
              trials->nameLength, trials->name, trials->nameLength, trials->name);
      if (d->residual) codeOut(d, "   Residual = .;");
      if (d->error) codeOut(d, "   Error = .;");
      codeOut(d, "end;");
      codeOut(d, "else do;");
      codeOut(d, "   _TEMP= %w%*v%w / %w%*v%w;", y->nameLength, y->name, trials->nameLength, trials->name);
      if (d->residual) codeOut(d, "   Residual = _TEMP - _P0;");
      if (d->error) codeOut(d, "   Error = -(_TEMP * log(_P0) + (1 - _TEMP) * log(_P1));");
      codeOut(d, "end;");
      d->tempUsed = 1;
    }
  }
  if (!d->impute && d->labelNeeded) codeOut(d, "%*v:", d->skipLength, d->skipLabel);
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

}  // namespace

int32_t Scoring(OskContext* b, CodeRun* run) {
  CodeDestination* d = run->dest;
  OskModelState* ms = stateOf(b);
  const LevelizeModel* m = ms->levelizedModel;
  const bool intercept = !(m->flags & QOR_LEV_NO_INTERCEPT);
  codeFlush(d);
  codeOut(d, "*** Predicted values;");
  if (b->distribution == 3) {
    binomial(b, run, intercept);
    return 0;
  }
  if (intercept && !b->hideIntercept)
    codeOut(d, "_LP0 = _LP0 + %*.*f;", d->width, d->precision, ms->estimates[0]);
  inverseLink(b, d);
  if (d->labelNeeded) codeOut(d, "%w%*v%w:", d->skipLength, d->skipLabel);
  PrefixedName& P = d->names[0];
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
    codeOut(d, "_R = _Y - _LP0;");
    if (d->error) {
      if (b->distribution == 2) {
        named('E', "if _Y=0 then %w%*v%w = 2*_LP0;");
        codeOut(d, "else do;");
        zcodind(d, 3);
        named('E', "%w%*v%w = 2*(_Y*log(_Y/_LP0)+_LP0-_Y);");
        zcodind(d, -3);
        codeOut(d, "end;");
      } else {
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

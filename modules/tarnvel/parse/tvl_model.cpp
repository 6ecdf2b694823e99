// The MODEL statement: table requests, tolerances, the response with its
// options, the distribution and the link.
#include <cmath>
#include <cstring>

#include "inference/tvl_krsat.h"
#include "state/tvl_requests.h"
#include "state/tvl_step.h"
#include "parse/tvlprs.h"
#include "qor/dataset.h"
#include "qor/services.h"
#include "random/tvl_random.h"
#include "state/tvl_state.h"
#include "statements/tvl_slots.h"

namespace {

bool laplaceOrQuad(const TvlProcState* s) { return s->method == TVL_METHOD_LAPLACE || s->method == TVL_METHOD_QUAD; }
// Falls back to an empty label while likeControl is null, so the notes that print it still get a
// valid string.
const char* methodLabel(const TvlProcState* s) { return s->likeControl ? s->likeControl->label : ""; }

// Supplies the link for a model without LINK=. Only distribution 6 and the default case write
// power; the others leave the caller's value, so it must be set beforehand.
int32_t defaultLink(int32_t dist, double* power) {
  switch (dist) {
    case 2: case 5: case 7: case 8: case 9: return 4;
    case 3: case 4: case 12: return 2;
    case 6: *power = -2; return 8;
    case 14: return 11;
    case 15: return 15;
    default: *power = 1; return 1;
  }
}

// Writes index only on a match, so the caller presets it to -1.
bool isClassVariable(const TvlProcState* s, int32_t number, int32_t* index) {
  const ParsedStatement* proc = s->procStatement;
  for (int32_t i = 0; i < tvlCount(proc, TVL_P_CLASS); i++)
    if ((int32_t)tvlItem(proc, TVL_P_CLASS, i) == number) {
      *index = i;
      return true;
    }
  return false;
}

// The symbol of a variable that the programming statements compute.
const CmpSymbol* computedSymbol(const TvlProcState* s, int32_t number) {
  return cmpsymk(number, static_cast<CmpContext*>(s->compilerContext));
}

// A computed symbol is looked up before the data set, so its type decides even if the data set has
// the variable too. A variable found in neither place counts as not numeric.
bool numericVariable(const TvlProcState* s, QorDataSet* ds, int32_t number) {
  if (const CmpSymbol* sym = computedSymbol(s, number)) return sym->type == 'n';
  QorVarDesc d;
  std::memset(&d, 0, sizeof d);
  return xvname(ds, number, &d) == 0 && d.type == QOR_VAR_NUMERIC;
}

}  // namespace

// Turns the parsed statement into request flags and step settings. tvlReadFamily relies on several
// of them (eventsTrials, haveOffset, noint, optionApplied) and may clear the centring chosen here,
// so this has to run first.
void tvlReadModel(TvlProcState* s, ParsedStatement* m) {
  TvlRequestFlags* q = s->requests;
  // ALPHA= alone asks for limits, and limits in turn ask for the solution table.
  q->clLimits = tvlBit(m, TVL_MB_CL) || tvlHas(m, TVL_M_ALPHA);
  q->solution = tvlBit(m, TVL_MB_SOLUTION) || q->clLimits;
  q->covb = tvlBit(m, TVL_MB_COVB);
  s->covbDetails = q->covbDetails = tvlBit(m, TVL_MB_COVB_DETAILS);
  q->covbi = tvlBit(m, TVL_MB_COVBI);
  q->corrb = tvlBit(m, TVL_MB_CORRB);
  q->intercept = tvlBit(m, TVL_MB_INTERCEPT);
  q->chisq = tvlBit(m, TVL_MB_CHISQ);
  const bool e = tvlBit(m, TVL_MB_E);
  q->e1 = e || tvlBit(m, TVL_MB_E1);
  q->e2 = e || tvlBit(m, TVL_MB_E2);
  q->e3 = e || tvlBit(m, TVL_MB_E3);
  for (int32_t i = 0; i < tvlCount(m, TVL_M_HTYPE); i++) {
    int32_t h = (int32_t)tvlItem(m, TVL_M_HTYPE, i);
    if (h == 1) q->htype1 = 1;
    if (h == 2) q->htype2 = 1;
    if (h == 3) q->htype3 = 1;
  }
  // Type 3 is the default only when no type from 1 to 3 was listed: HTYPE=1 gives type 1 tests
  // alone.
  if (!q->htype1 && !q->htype2 && !q->htype3) q->htype3 = 1;
  // Tests whether the list was given, not the htype flags, because type 3 may have been switched
  // on just above by default.
  q->eOrHtype = q->e1 || q->e2 || q->e3 || tvlListGiven(m, TVL_M_HTYPE);
  s->noint = tvlBit(m, TVL_MB_NOINT);
  s->lweight = (int32_t)tvlNum(m, TVL_M_LWEIGHT, 1);
  s->obsWeight = tvlCount(m, TVL_M_OBSWEIGHT) > 0 ? 1 : 0;
  s->ddfCount = tvlCount(m, TVL_M_DDF);
  if (s->ddfCount > 0) {
    s->ddfValues = tvlNew<double>(s->ddfCount);
    // Builds a NaN from its bits, 0xFFF0FE0000000000: the exponent is all ones and the byte 0xFE
    // makes the fraction nonzero. A negative DDF= entry is stored as this missing value, so
    // DDF=4,-1 becomes 4 and missing.
    uint64_t bits = 0xFFF0000000000000ull | ((uint64_t)(uint8_t)(-2) << 40);
    double missing;
    std::memcpy(&missing, &bits, sizeof missing);
    for (int32_t i = 0; i < s->ddfCount; i++) {
      double v = tvlItem(m, TVL_M_DDF, i);
      s->ddfValues[i] = v < 0 ? missing : v;
    }
  }
  s->ddfMethod = tvlHas(m, TVL_M_DDFM) ? (int32_t)tvlNum(m, TVL_M_DDFM, -1) : -1;
  // An absent DDFM= gives -1 and so no record. The first-order switch below is written into the
  // record's first integer, so it repeats the test that allocates it.
  if (s->ddfMethod > 3) s->dfRecord = tvlStepAlloc((int64_t)sizeof(TvlKrSatInfo));
  if (s->ddfMethod > 3 && tvlBit(m, TVL_MB_KR_FIRSTORDER)) static_cast<int32_t*>(s->dfRecord)[0] = 1;
  // STDCOEF and the centring of the fixed-effect columns.
  s->stdCoef = tvlBit(m, TVL_MB_STDCOEF);
  if (s->stdCoef && laplaceOrQuad(s)) {
    xpmlog(839, 869, methodLabel(s));
    tvlStop(s, 3000);
  }
  // STDCOEF or CENTER wins over NOCENTER, and with none of the three the columns are centred. The
  // empirical type 4 check comes afterwards because it overrides this result.
  if (laplaceOrQuad(s)) s->centering = 0;
  else s->centering = s->stdCoef || tvlBit(m, TVL_MB_CENTER) || !tvlBit(m, TVL_MB_NOCENTER);
  if (s->empiricalType == 4 && s->centering) {
    xpmlog(839, 548);
    s->centering = 0;
  }
  s->zeta = tvlNum(m, TVL_M_ZETA, 1e-8);
  s->tolerances->zeta = s->zeta;
  s->alpha = 0.05;
  if (tvlHas(m, TVL_M_ALPHA)) {
    const double a = tvlNum(m, TVL_M_ALPHA, 0.05);
    // A missing ALPHA= takes 0.05 silently, while a value outside the open interval, 0 and 1
    // included, is logged first.
    if (std::isnan(a)) s->alpha = 0.05;
    else if (!(a > 0 && a < 1)) {
      xpmlog(839, 757, "MODEL");
      s->alpha = 0.05;
    } else {
      s->alpha = a;
    }
  }
  if (tvlHas(m, TVL_M_REFLINP)) s->reflinp = tvlNum(m, TVL_M_REFLINP, 0);
  s->tDf = tvlNum(m, TVL_M_TDF, 3);
  // OFFSET= and events/trials.
  s->haveOffset = tvlCount(m, TVL_M_OFFSET) > 0;
  s->eventsTrials = tvlBit(m, TVL_MB_EVENTS_TRIALS);
  // Response options.
  TvlResponseInfo* r = s->responseInfo;
  if (tvlHas(m, TVL_M_RESP_ORDER)) {
    r->orderGiven = 1;
    r->order = (int32_t)tvlNum(m, TVL_M_RESP_ORDER, -2);
  }
  r->descending = tvlBit(m, TVL_MB_DESCENDING);
  if (tvlHas(m, TVL_M_RESP_EVENT)) r->event = (int32_t)tvlNum(m, TVL_M_RESP_EVENT, -2);
  if (tvlHas(m, TVL_M_RESP_REF)) r->reference = (int32_t)tvlNum(m, TVL_M_RESP_REF, -2);
  // Fills a fixed field of 80 characters with blanks and copies the text over them, cutting longer
  // text. "yes" gives length 3 and 77 blanks. There is no terminating zero, so readers must use
  // the length.
  auto padded = [](char* to, int32_t* length, const char* text) {
    std::memset(to, ' ', 80);
    *length = text ? (int32_t)std::strlen(text) : 0;
    if (*length > 80) *length = 80;
    if (text) std::memcpy(to, text, (size_t)*length);
  };
  // The code -3 marks a level given as text; other codes leave the text field untouched.
  if (r->event == -3) padded(r->eventText, &r->eventLength, tvlText(m, TVL_M_RESP_EVENT_TEXT));
  if (r->reference == -3) padded(r->referenceText, &r->referenceLength, tvlText(m, TVL_M_RESP_REF_TEXT));
  r->optionApplied = r->orderGiven || r->descending || tvlHas(m, TVL_M_RESP_EVENT) || tvlHas(m, TVL_M_RESP_REF);
}

// Settles distribution, link and response kind in a fixed order, as each step reads what the
// earlier ones decided. Code 17 stands for a distribution not yet chosen and survives only when
// the program assigns the variance.
void tvlReadFamily(TvlProcState* s, ParsedStatement* m) {
  TvlUserProgramFlags* prog = s->userProgramFlags;
  TvlResponseInfo* r = s->responseInfo;
  QorDataSet* ds = s->inputData;
  const bool distGiven = tvlHas(m, TVL_M_DIST);
  const bool linkGiven = tvlHas(m, TVL_M_LINK);
  int32_t dist = distGiven ? (int32_t)tvlNum(m, TVL_M_DIST, 17) : 17;
  char distName[64];
  // The response: one variable, or events/trials.
  const int32_t responses = tvlCount(m, TVL_M_RESPONSE);
  if (responses == 0) {
    xpmlog(839, 14);
    tvlStop(s, 3000);
  }
  if (responses != (s->eventsTrials ? 2 : 1)) {
    xpmlog(839, 2);
    tvlStop(s, 3000);
  }
  r->variable = (int32_t)tvlItem(m, TVL_M_RESPONSE, 0);
  QorVarDesc desc;
  std::memset(&desc, 0, sizeof desc);
  // As in numericVariable, a computed symbol takes precedence over a data set variable.
  if (const CmpSymbol* sym = computedSymbol(s, r->variable)) {
    desc.name = sym->name;
    desc.nameLength = sym->length;
    desc.type = sym->type == 'c' ? QOR_VAR_CHARACTER : QOR_VAR_NUMERIC;
  } else if (xvname(ds, r->variable, &desc) != 0) {
    desc.name = nullptr;
  }
  if (desc.name) {
    r->nameLength = desc.nameLength < 63 ? desc.nameLength : 63;
    std::memcpy(r->name, desc.name, (size_t)r->nameLength);
  }
  r->character = desc.type == QOR_VAR_CHARACTER;
  int32_t classIndex = -1;
  const bool responseIsClass = isClassVariable(s, r->variable, &classIndex);
  r->classIndex = responseIsClass ? classIndex : -1;
  if (s->eventsTrials) {
    r->trialsVariable = (int32_t)tvlItem(m, TVL_M_RESPONSE, 1);
    if (r->character || !numericVariable(s, ds, r->trialsVariable)) {
      xpmlog(839, 5);
      tvlStop(s, 3000);
    }
    if (s->haveOffset && (int32_t)tvlItem(m, TVL_M_OFFSET, 0) == r->trialsVariable) {
      xpmlog(839, 37);
      tvlStop(s, 3000);
    }
  }
  if (s->haveOffset && (int32_t)tvlItem(m, TVL_M_OFFSET, 0) == r->variable) {
    xpmlog(839, 36);
    tvlStop(s, 3000);
  }

  // 1 to 6: the distribution.
  if (prog->assignsLogl) {
    if (distGiven || linkGiven) {
      xpmlog(839, 82);
      tvlRaise(s, 4);
    }
    dist = 16;
  } else if (dist == 15) {
    if (prog->assignsVariance) {
      xpmlog(839, 31);
      tvlStop(s, 3000);
    }
  } else {
    if (responseIsClass && dist != 4 && dist != 14 && dist != 17) {
      xpmlog(839, 691, tvlDistributionName(dist, distName, sizeof distName));
      tvlStop(s, 3000);
    }
    // Outside Laplace and quadrature a given DIST= is kept and just noted. With those methods and
    // random effects, the distribution has to be 1: an open choice is set to 1 and another one
    // stops the step.
    if (prog->assignsVariance) {
      if (!laplaceOrQuad(s)) {
        if (dist != 17) {
          xpmlog(839, 507);
          tvlRaise(s, 4);
        }
      } else if (s->modelType != 0 || tvlfst("RANDOM", nullptr) > 0) {
        if (dist == 17) {
          xpmlog(839, 879, methodLabel(s));
          dist = 1;
        } else if (dist != 1) {
          xpmlog(839, 878, tvlDistributionName(dist, distName, sizeof distName));
          tvlStop(s, 3000);
        }
      }
    }
    // Two response variables imply distribution 3. This comes before the general default, which
    // would otherwise turn 17 into 1 or 14.
    if (s->eventsTrials) {
      if (dist == 17) dist = 3;
      if (dist != 3) {
        xpmlog(839, 50, tvlDistributionName(dist, distName, sizeof distName));
        tvlStop(s, 3000);
      }
    }
    // A character or CLASS response defaults to 14, a plain numeric one to 1.
    if (dist == 17 && !prog->assignsVariance) dist = r->character || responseIsClass ? 14 : 1;
  }
  s->distCode = dist;

  // 7 and 8: the link.
  int32_t link = linkGiven ? (int32_t)tvlNum(m, TVL_M_LINK, 0) : 0;
  double power = 1;
  if (prog->assignsMu) {
    if (linkGiven) {
      xpmlog(839, 9);
      tvlRaise(s, 4);
    }
    link = 16;
  } else if (link == 9) {
    power = tvlNum(m, TVL_M_POWER, 1);
    // An exponent of practically zero would make the power link constant, so link 4 takes its
    // place.
    if (std::fabs(power) < s->singular) link = 4;
  } else if (!linkGiven) {
    if (dist == 15) {
      xpmlog(839, 45);
      link = 15;
    } else if (dist != 16 && dist != 17) {
      link = defaultLink(dist, &power);
    } else if (dist == 16) {
      link = 1;
    }
  }
  // Link 0 is accepted only with a variance program, where the distribution can still be 17 and no
  // default link applies.
  if (link == 0 && !prog->assignsVariance) {
    xpmlog(839, 8);
    tvlStop(s, 2000);
  }
  if (link == 14 && dist != 14) {
    xpmlog(839, 54, tvlDistributionName(dist, distName, sizeof distName));
    tvlStop(s, 3000);
  }
  s->linkCode = link;
  // An explicit LINK= of code 8 never passes through defaultLink, so its exponent -2 is set here
  // for both routes.
  s->linkPower = link == 8 ? -2 : power;

  // 9 and 10: multinomial models.
  if (dist == 14) {
    // Must precede the assignment of s->fastQuad further down, which copies this flag.
    if (link == 14 && s->likeControl && s->likeControl->fastQuad) {
      xpmlog(839, 414);
      s->likeControl->fastQuad = 0;
    }
    s->centering = 0;
    s->stdCoef = 0;
    // Links 10 to 13 give a cumulative model. Link 14 is stored as linkCode 4, while the local
    // link keeps 14 for the generalized logit test below; later readers of linkCode cannot tell
    // the two apart.
    if (link >= 10 && link <= 13) {
      s->cumulative = 1;
    } else if (link == 14) {
      s->cumulative = 0;
      s->linkCode = 4;
    } else {
      xpmlog(839, 554);
      tvlStop(s, 3000);
    }
  }
  s->fastQuad = s->method == TVL_METHOD_QUAD && s->likeControl && s->likeControl->fastQuad;
  // 11. Scoring.
  s->scoringAvailable = dist >= 1 && dist <= 15 && dist != 10 && dist != 13 && !(dist == 9 && s->censorSymbol);
  // 12 and 13.
  if (dist == 14) {
    if (s->noint) {
      xpmlog(839, 52);
      tvlStop(s, 3000);
    }
    if (s->requests->lsmeans || s->requests->lsmestimate) {
      xpmlog(839, 658);
      tvlStop(s, 3000);
    }
  }
  const bool generalizedLogit = dist == 14 && link == 14;
  if (s->scoringFlag || s->expHessian) {
    if (laplaceOrQuad(s)) {
      xpmlog(839, 876, methodLabel(s));
      tvlStop(s, 3000);
    }
    // The rules are tried in order and the first that applies decides. Under scoringFlag it is an
    // error; with expHessian alone it is a warning and the expected Hessian is dropped.
    // Distribution 16 thus logs 60 or 61.
    struct Rule { bool applies; int32_t error, warning; } rules[] = {
        {generalizedLogit, 57, 58}, {dist == 16, 60, 61}, {s->censorSymbol != nullptr, 62, 63},
        {!s->scoringAvailable && dist != 17, 64, 65}};
    for (const Rule& rule : rules) {
      if (!rule.applies) continue;
      if (s->scoringFlag) {
        xpmlog(839, rule.error);
        tvlStop(s, 3000);
      }
      xpmlog(839, rule.warning);
      tvlRaise(s, 4);
      s->expHessian = 0;
      break;
    }
  }
  // 14. The response's kind and its options.
  if (r->character && dist != 4 && dist != 14 && dist != 17) {
    xpmlog(839, 48, tvlDistributionName(dist, distName, sizeof distName));
    tvlStop(s, 1012);
  }
  const bool categorical = r->character || dist == 4 || dist == 14 || dist == 15;
  s->levelledResponse = categorical;
  // A response with levels that is missing from CLASS is flagged to be handled as a class
  // variable.
  if (categorical && !responseIsClass) s->responseAsClass = 1;
  r->kind = generalizedLogit ? 1 : s->cumulative ? 2 : 3;
  // Order, event and reference options need response levels, so for other responses they are noted
  // as having no use.
  if (r->optionApplied && !categorical) {
    xpmlog(839, 40);
    tvlRaise(s, 4);
  }
  if (r->event != -2 && dist == 14) xpmlog(839, 579);
  if (r->reference != -2 && s->cumulative) xpmlog(839, 584);
}

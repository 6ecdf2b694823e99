// The procedure-option callback, the statement-start callback and the
// end-of-task handler of the statement parse.
#include <cctype>
#include <cmath>
#include <cstring>
#include <strings.h>

#include "state/tvl_requests.h"
#include "state/tvl_step.h"
#include "state/tvl_exit.h"
#include "names/tvl_names.h"
#include "parse/tvlprs.h"
#include "qor/effects/effect_parser.h"
#include "qor/runtime/perform_settings.h"
#include "qor/runtime/step_output.h"
#include "qor/services.h"
#include "state/tvl_state.h"
#include "statements/tvl_slots.h"

namespace {

const double kTol = 1.110223024625157e-12;
// The name and description hooks below get no state argument, so they reach the step through this
// pointer. While it is null, before tvlSetStepState and after TVLEndofTask, they know data set
// variables only.
TvlProcState* gState = nullptr;

// The word must be given in capitals, since just the token is upper-cased. Equal length is
// required, so MODELS does not pass for MODEL; a null token gives false.
bool wordIs(const QorToken* t, const char* word) {
  int32_t n = (int32_t)std::strlen(word);
  if (!t || !t->text || t->length != n) return false;
  for (int32_t i = 0; i < n; i++)
    if (toupper((unsigned char)t->text[i]) != word[i]) return false;
  return true;
}
bool wordStarts(const QorToken* t, const char* prefix) {
  int32_t n = (int32_t)std::strlen(prefix);
  if (!t || !t->text || t->length < n) return false;
  for (int32_t i = 0; i < n; i++)
    if (toupper((unsigned char)t->text[i]) != prefix[i]) return false;
  return true;
}

double missingNumber() {
  double m;
  // The uint8_t cast turns -2 into 0xFE without sign extension, so the pattern is
  // 0xFFF0FE0000000000. Its exponent bits are all ones and its fraction is not zero, which makes
  // it a NaN: it compares unequal even to itself and has to be tested with isnan.
  uint64_t bits = 0xFFF0000000000000ull | ((uint64_t)(uint8_t)(-2) << 40);
  std::memcpy(&m, &bits, sizeof m);
  return m;
}

// The tag is cut or blank-padded to four characters and zero-terminated, so an empty tag gives
// four blanks.
void setTag(TvlProcState* s, const char* tag) {
  std::memset(s->statementTag, ' ', 4);
  std::memcpy(s->statementTag, tag, std::strlen(tag) < 4 ? std::strlen(tag) : 4);
  s->statementTag[4] = 0;
}

[[noreturn]] void needModel(TvlProcState* s, const QorToken* t) {
  char word[33] = {};
  int n = t && t->length < 32 ? t->length : 32;
  for (int i = 0; i < n; i++) word[i] = (char)toupper((unsigned char)t->text[i]);
  xpmlog(839, 28, word);
  tvlStop(s, 2000);
}

// Fills the control record that Laplace and quadrature share, then adds the quadrature record when
// quad is set. EMPIRICAL may clear fastQuad again later in tvlgeto, and CheckModelType drops the
// whole record if the method does not stay one of the two.
void readLaplace(TvlProcState* s, const ParsedStatement* p, bool quad) {
  LaplaceControl* c = tvlNew<LaplaceControl>();
  std::strcpy(c->label, quad ? "QUAD" : "LAPLACE");
  c->ebSubStepTol = tvlNum(p, TVL_P_EBSSTOL, 1e-8);
  c->ebTol = tvlNum(p, TVL_P_EBTOL, kTol);
  c->ebStepFraction = tvlNum(p, TVL_P_EBSSFRAC, 0.8);
  c->ridge = tvlNum(p, TVL_P_RIDGE, 1e-6);
  c->ebSubSteps = (int32_t)tvlNum(p, TVL_P_EBSUBSTEP, 20);
  c->ebSteps = (int32_t)tvlNum(p, TVL_P_EBSTEP, 50);
  // DENSE counts for Laplace alone here; methodChecks later sets dense to 1 whenever it does not
  // set up the sparse context.
  c->dense = !quad && tvlBit(p, TVL_PB_DENSE);
  c->ebDetails = tvlBit(p, TVL_PB_EBDETAILS);
  c->singularG = tvlBit(p, TVL_PB_SINGG);
  // Quadrature ignores NODROPGR. CheckModelType clears this value again unless the model is a
  // generalized logit.
  c->dropGroups = quad || !tvlBit(p, TVL_PB_NODROPGR);
  c->predVar = tvlBit(p, TVL_PB_PREDVAR);
  c->fastQuad = quad && tvlBit(p, TVL_PB_FASTQUAD);
  s->likeControl = c;
  if (!quad) return;
  TvlQuadRecord* q = tvlNew<TvlQuadRecord>();
  q->work[0] = 3;
  q->tolerance = tvlNum(p, TVL_P_QTOL, 1e-4);
  q->factor = (int32_t)tvlNum(p, TVL_P_QFAC, 10);
  q->maxPoints = (int32_t)tvlNum(p, TVL_P_QMAX, 31);
  q->minPoints = (int32_t)tvlNum(p, TVL_P_QMIN, 1);
  q->points = (int32_t)tvlNum(p, TVL_P_QPOINTS, 0);
  q->initPl = (int32_t)tvlNum(p, TVL_P_INITPL, 0);
  q->check = tvlBit(p, TVL_PB_QCHECK);
  c->quad = q;
  // Equal bounds are refused too: a minimum of 31 with the default maximum of 31 stops the step.
  if (q->minPoints >= q->maxPoints) {
    xpmlog(839, 764);
    tvlStop(s, 3000);
  }
  if (q->tolerance < 1.110223024625157e-15) {
    xpmlog(839, 761);
    tvlStop(s, 3000);
  }
  if (q->initPl > 0) q->pointBuffer = tvlNew<double>(q->initPl);
}

void readThreads(TvlProcState* s, const ParsedStatement* p) {
  bool use;
  // NOTHREADS wins over everything else. THREAD is cancelled by its own suboption or by a count of
  // zero, and without either option ztestthread decides.
  if (tvlBit(p, TVL_PB_NOTHREADS)) {
    use = false;
  } else if (tvlBit(p, TVL_PB_THREAD)) {
    use = !tvlBit(p, TVL_PB_THREAD_NOTHREADS) && !(tvlHas(p, TVL_P_NTHREADS) && tvlNum(p, TVL_P_NTHREADS, 0) == 0);
  } else {
    use = ztestthread("tarnvel", 7) != 0;
  }
  if (!use) return;
  uint8_t available = 0;
  int32_t cpus = 1;
  zquerythreads(&available, &cpus);
  if (!available) return;
  TvlThreadBuffers* t = tvlNew<TvlThreadBuffers>();
  // Without NTHREADS the count is two per processor: 4 processors give 8 buffers, and a reported 0
  // counts as 1 and gives 2.
  t->count = tvlHas(p, TVL_P_NTHREADS) ? (int32_t)tvlNum(p, TVL_P_NTHREADS, 1) : 2 * (cpus > 0 ? cpus : 1);
  t->countAsked = tvlHas(p, TVL_P_NTHREADS) ? 1 : 0;
  t->records = tvlNew<TvlThreadBuffer>(t->count);
  t->jobBuffers = tvlNew<void*>(t->count);
  // The job pointers point into the records array, so that array must not move while they are in
  // use.
  for (int32_t i = 0; i < t->count; i++) t->jobBuffers[i] = &t->records[i];
  t->currentIndex = -1;
  s->threads = t;
  s->cpuCount = cpus;
  s->bufferSize = (int32_t)tvlNum(p, TVL_P_BUFSIZE, 0);
  s->threadsInUse = 1;
}

// A name of a MODEL or RANDOM effect: a variable of the data set, or else a
// symbol of the programming statements, which may stand before or after the
// statement: a name the program has not met yet becomes its symbol here, and
// the checks after the parse refuse it when no statement assigns it.
int32_t effectNameLookup(const char* name, int32_t length) {
  int32_t number = 0;
  const StatementParseState* st = xspstate();
  QorDataSet* ds = st ? static_cast<QorDataSet*>(st->inputDataSet) : nullptr;
  // The data set is asked first, so its variable hides a program symbol of the same name.
  if (ds && xvfind(ds, name, length, &number, 0) == 0 && number > 0) return number;
  CmpContext* c = gState ? static_cast<CmpContext*>(gState->compilerContext) : nullptr;
  if (!c) return 0;
  const CmpSymbol* sym = cmpsyms(name, length, c);
  if (!sym) {
    // The name of an EFFECT statement is the effect parser's own.
    const EffectParseContext* e = st ? static_cast<const EffectParseContext*>(st->effectContext) : nullptr;
    // Both length and letters must agree, so a mere prefix of an EFFECT name still becomes a
    // symbol.
    for (int32_t j = 0; e && j < e->effectNameCount; j++)
      if ((int32_t)std::strlen(e->effectNames[j]) == length && strncasecmp(e->effectNames[j], name, (size_t)length) == 0)
        return 0;
    sym = cmpsyma(name, length, QOR_CMP_NUMERIC, 8, nullptr, c);
  }
  return sym ? cmpsymn(sym, c) : 0;
}

// Looks the name up without adding it, so asking does not create the symbol; without a compiler
// context the answer is false.
bool builtinAssigned(const TvlProcState* s, const char* name) {
  CmpContext* c = static_cast<CmpContext*>(s->compilerContext);
  const CmpSymbol* sym = c ? cmpsyms(name, -1, c) : nullptr;
  return sym && sym->assigned;
}

// The description of a variable of an effect, computed ones included.
int32_t effectVariableInfo(int32_t number, QorVarDesc* d) {
  CmpContext* c = gState ? static_cast<CmpContext*>(gState->compilerContext) : nullptr;
  // Symbols are tried before the data set, so the two kinds of number that effectNameLookup hands
  // out must not overlap.
  if (const CmpSymbol* sym = c ? cmpsymk(number, c) : nullptr) {
    tvlsynm(sym, d, qorGcb()->sessionPool);
    d->number = number;
    return 0;
  }
  const StatementParseState* st = xspstate();
  QorDataSet* ds = st ? static_cast<QorDataSet*>(st->inputDataSet) : nullptr;
  return ds ? xvname(ds, number, d) : 1;
}

// The two hooks belong together: the lookup can hand out numbers of computed variables, which the
// data set cannot describe.
EffectParseContext* effectContext(int32_t width) {
  EffectParseContext* e = zefprsi(width, 1);
  if (e) {
    e->nameLookupHook = effectNameLookup;
    e->variableInfoHook = effectVariableInfo;
  }
  return e;
}

}  // namespace

void tvlSetStepState(TvlProcState* s) { gState = s; }
TvlProcState* tvlStepState() { return gState; }

// Turns the parsed procedure options into step state, in an order that matters: the method comes
// first because the Laplace control, REML, profiling and EMPIRICAL depend on it, and SINGULAR
// comes before SINGCHOL. s->requests and s->tolerances must exist already. The statement is kept
// in s and read again by the later checks, so it has to outlive this call.
void* tvlgeto(TvlProcState* s, const ParsedStatement* p) {
  if (!s || !p) return nullptr;
  s->procStatement = const_cast<ParsedStatement*>(p);
  // 1. The method, the REML flag and the initial fit.
  const int32_t written = tvlHas(p, TVL_P_METHOD) ? (int32_t)tvlNum(p, TVL_P_METHOD, 1) : -2;
  s->methodOption = written;
  const int32_t m = written == -2 ? 1 : written;
  // Codes 1 to 4 are variants of one pseudo-likelihood method. Code 3, for example, gives
  // TVL_METHOD_PL here and variant 3 in pseudoLikeVariant below.
  s->method = m >= 1 && m <= 4 ? TVL_METHOD_PL : m;
  const bool lq = s->method == TVL_METHOD_LAPLACE || s->method == TVL_METHOD_QUAD;
  s->reml = lq ? 0 : !tvlBit(p, TVL_PB_NOREML);
  // The composite method takes the initial fit even under NOINITKTL, pseudo-likelihood skips it
  // unless INITKTL asks for it, and the remaining methods take it by default.
  if (s->method == TVL_METHOD_COMPOSITE) s->noInitialFit = 0;
  else if (tvlBit(p, TVL_PB_NOINITKTL)) s->noInitialFit = 1;
  else if (s->method == TVL_METHOD_PL) s->noInitialFit = tvlBit(p, TVL_PB_INITKTL) ? 0 : 1;
  else s->noInitialFit = 0;
  // 2. The Laplace and quadrature control.
  if (lq) readLaplace(s, p, s->method == TVL_METHOD_QUAD);
  // 3. Switches, the pseudo-likelihood variant, the composite record.
  s->nobsDetail = tvlBit(p, TVL_PB_NOBSDETAIL);
  s->noFit = tvlBit(p, TVL_PB_NOFIT);
  s->chol = tvlBit(p, TVL_PB_CHOL);
  if (m >= 1 && m <= 4) {
    // NOREML moves variant 1 to 2 and 3 to 4. Variants 2 and 4 are not REML, so writing one of
    // them clears s->reml even without NOREML.
    int32_t v = m;
    if (tvlBit(p, TVL_PB_NOREML) && v == 1) v = 2;
    if (tvlBit(p, TVL_PB_NOREML) && v == 3) v = 4;
    s->pseudoLikeVariant = v;
    if (v == 2 || v == 4) s->reml = 0;
  }
  if (s->method == TVL_METHOD_COMPOSITE) {
    s->composite = tvlNew<TvlCompositeRec>();
    s->composite->covType = (int32_t)tvlNum(p, TVL_P_COVTYPE, 2);
    s->composite->maxNDiff = (int32_t)tvlNum(p, TVL_P_MAXNDIFF, 2147483647);
    s->composite->maxDist = tvlNum(p, TVL_P_MAXDIST, 1.7976931348623157e+308);
  }
  // 4. Threads.
  readThreads(s, p);
  // 5. Output data-set requests.
  if (tvlBit(p, TVL_PB_SUBGRADIENT)) {
    TvlSubGradientRequest* g = tvlNew<TvlSubGradientRequest>();
    g->data = static_cast<QorDataSet*>(tvlRef(p, TVL_P_SUBGRADIENT));
    s->subjectGradient = g;
  }
  if (tvlBit(p, TVL_PB_OUTDESIGN)) {
    TvlOutDesignRequest* d = tvlNew<TvlOutDesignRequest>();
    d->data = static_cast<QorDataSet*>(tvlRef(p, TVL_P_OUTDESIGN));
    d->x = tvlBit(p, TVL_PB_OUTDESIGN_X);
    d->z = tvlBit(p, TVL_PB_OUTDESIGN_Z);
    if (!d->x && !d->z) d->x = d->z = 1;
    d->noMiss = tvlBit(p, TVL_PB_OD_NOMISS);
    d->noVar = tvlBit(p, TVL_PB_OD_NOVAR);
    d->names = tvlBit(p, TVL_PB_OD_NAMES);
    d->xPrefix = tvlText(p, TVL_P_OUTDESIGN_X);
    d->zPrefix = tvlText(p, TVL_P_OUTDESIGN_Z);
    s->outdesign = d;
  }
  // 6. Profiling and table requests.
  s->profile = tvlBit(p, TVL_PB_PROFILE);
  // Laplace and quadrature force this on; CheckModelType goes back to the plain option when the
  // method is no longer one of them.
  s->noProfile = lq || tvlBit(p, TVL_PB_NOPROFILE);
  s->noItPrint = tvlBit(p, TVL_PB_NOITPRINT);
  s->itDetails = tvlBit(p, TVL_PB_ITDETAILS);
  s->requests->gradient = tvlBit(p, TVL_PB_GRADIENT);
  s->requests->hessian = tvlBit(p, TVL_PB_HESSIAN);
  s->requests->asycov = tvlBit(p, TVL_PB_ASYCOV);
  s->requests->asycorr = tvlBit(p, TVL_PB_ASYCORR);
  if (s->method == TVL_METHOD_COMPOSITE && (s->requests->asycov || s->requests->asycorr)) {
    xpmlog(839, 544);
    s->requests->asycov = s->requests->asycorr = 0;
  }
  if (tvlBit(p, TVL_PB_NOBOUND)) s->noBound = 1;
  s->vdirect = tvlBit(p, TVL_PB_VDIRECT);
  // FORCEQ keeps the Q transform where the W transform would serve.
  s->transformOption = tvlBit(p, TVL_PB_FORCEQ) ? 0 : 1;
  s->hessFidi = tvlBit(p, TVL_PB_HESSFIDI);
  s->secondOrder = tvlBit(p, TVL_PB_SECONDORDER);
  // 7. Numeric options.
  s->noclprintValue = tvlBit(p, TVL_PB_NOCLPRINT) ? (int32_t)tvlNum(p, TVL_P_NOCLPRINT, 0) : 2147483647;
  const double initIter = tvlNum(p, TVL_P_INITITER, 4);
  // Negative counts fall back to 4, zero is kept, and a fraction is cut: 2.7 gives 2.
  s->initIter = initIter < 0 ? 4 : (int32_t)initIter;
  // MAXOPT=MISSING names the default: no limit of its own.
  s->maxOpt = tvlHas(p, TVL_P_MAXOPT) && !tvlBit(p, TVL_PB_MAXOPT_MISSING) ? tvlNum(p, TVL_P_MAXOPT, 0) : missingNumber();
  s->pconv = tvlNum(p, TVL_P_PCONV, 1.110223024625157e-08);
  s->absPconv = tvlHas(p, TVL_P_ABSPCONV) ? tvlNum(p, TVL_P_ABSPCONV, 0) : missingNumber();
  s->sparsity = tvlNum(p, TVL_P_SPARSITY, 0.5);
  s->cf = tvlNum(p, TVL_P_CF, 0.5);
  s->fdigits = tvlHas(p, TVL_P_FDIGITS) ? tvlNum(p, TVL_P_FDIGITS, 0) : missingNumber();
  s->noOptScale = tvlNum(p, TVL_P_NOOPTSCALE, 0);
  s->osDebug = (int32_t)tvlNum(p, TVL_P_OSDEBUG, 0);
  const double singular = tvlNum(p, TVL_P_SINGULAR, kTol);
  // A smaller or zero SINGULAR is raised to this floor. The value has to be final before SINGCHOL
  // is read, which may fall back on it.
  s->singular = singular < 1.110223024625157e-16 ? 1.110223024625157e-16 : singular;
  if (!tvlHas(p, TVL_P_SINGCHOL)) s->singchol = kTol;
  else {
    // A missing SINGCHOL value follows s->singular, while leaving the option out gives the fixed
    // default.
    double v = tvlNum(p, TVL_P_SINGCHOL, kTol);
    s->singchol = std::isnan(v) ? s->singular : v;
  }
  s->singres = tvlNum(p, TVL_P_SINGRES, kTol);
  s->tolerances->singular = s->singular;
  s->tolerances->singchol = s->singchol;
  s->tolerances->singres = s->singres;
  // The covariance code's tolerances: SINGULAR= for singular elements and
  // the floor of scale parameters, SINGCHOL= relative to Cholesky pivots.
  s->epsTol = s->floorTol = s->singular;
  s->cholTol = s->singchol;
  s->modelLevOption = -1;
  const double namelen = tvlNum(p, TVL_P_NAMELEN, 20);
  s->nameLength = (int32_t)namelen;
  // The parser width does not drop below 20 although nameLength may: 12 gives nameLength 12 and a
  // limit of 20, 32 gives 32 for both.
  s->effectNameLimit = namelen > 20 ? (int32_t)namelen : 20;
  // 8. Listing switches.
  const int lists[7] = {TVL_PB_LIST, TVL_PB_LISTALL, TVL_PB_LISTCODE, TVL_PB_LISTDEP, TVL_PB_XREF, TVL_PB_LISTDER,
                        TVL_PB_LISTSYM};
  for (int i = 0; i < 7; i++) s->listFlags[i] = tvlBit(p, lists[i]);
  s->logNote = tvlBit(p, TVL_PB_LOGNOTE);
  // 9. Orders, information criteria, scoring, odds ratios.
  s->orderCode = (int32_t)tvlNum(p, TVL_P_ORDER, 2);
  s->icCode = tvlHas(p, TVL_P_IC) ? (int32_t)tvlNum(p, TVL_P_IC, -1) : -1;
  s->scoring = tvlHas(p, TVL_P_SCORING) ? (int32_t)tvlNum(p, TVL_P_SCORING, -1) : -1;
  s->scoringFlag = tvlHas(p, TVL_P_SCORING);
  s->expHessian = tvlBit(p, TVL_PB_EXPHESSIAN);
  s->scoreMod = tvlBit(p, TVL_PB_SCOREMOD) && (s->scoringFlag || s->expHessian);
  s->oddsRatioOption = tvlBit(p, TVL_PB_ODDSRATIO);
  s->oddsRatioPlot = tvlBit(p, TVL_PB_ORPLOT);
  // 10. EMPIRICAL.
  s->empirical = tvlBit(p, TVL_PB_EMPIRICAL);
  s->empiricalType = s->empirical ? (int32_t)tvlNum(p, TVL_P_EMPTYPE, 0) : -1;
  // Needs the control record of step 2; fast quadrature gives way to EMPIRICAL with a message and
  // the step goes on.
  if (s->empirical && s->likeControl && s->likeControl->fastQuad) {
    xpmlog(839, 513);
    s->likeControl->fastQuad = 0;
  }
  s->empiricalNow = tvlBit(p, TVL_PB_EMPIRICALNOW);
  const double firo = tvlNum(p, TVL_P_FIROEEQ, 0.75);
  // Capped just below 1, so that one minus the value stays positive; there is no lower bound here.
  s->firoeeq = firo > 0.9999999999988898 ? 0.9999999999988898 : firo;
  if (s->empiricalType == 5) {
    TvlMbnRequest* mbn = tvlNew<TvlMbnRequest>();
    const double d = tvlNum(p, TVL_P_MBN_D, 2);
    const double r = tvlNum(p, TVL_P_MBN_R, 1);
    // Out-of-range values are pulled in without a message: a D of 0.5 becomes 1 and an R of 3
    // becomes 1. The sample factor is on unless NODF stands alone, as DF wins over it.
    mbn->deltaBound = d < 1 ? 1 : d;
    mbn->phiFloor = r < 0 ? 0 : r > 1 ? 1 : r;
    mbn->sampleFactor = tvlBit(p, TVL_PB_MBN_DF) || !tvlBit(p, TVL_PB_MBN_NODF);
    s->mbnSettings = mbn;
  }
  // 11. The fit criterion of a program likelihood (dropped later when the
  // statements assign _LOGL_).
  if (!tvlBit(p, TVL_PB_NOC1)) {
    TvlFitCriterion* f = tvlNew<TvlFitCriterion>();
    const bool fn = tvlBit(p, TVL_PB_C1_FUNCTION), gr = tvlBit(p, TVL_PB_C1_GRADIENT), he = tvlBit(p, TVL_PB_C1_HESSIAN);
    f->switches[0] = 1;
    // The highest derivative named decides: FUNCTION alone gives 1,0,0, GRADIENT gives 1,1,0, and
    // HESSIAN or no suboption gives 1,1,1.
    f->switches[1] = fn && !gr && !he ? 0 : 1;
    f->switches[2] = (fn && !gr && !he) || (gr && !he) ? 0 : 1;
    f->extra = tvlBit(p, TVL_PB_NOSILENT) && !tvlBit(p, TVL_PB_SILENT) ? 0 : 1;
    f->code = (int32_t)tvlNum(p, TVL_P_C1_TURN, 43);
    // A given EPS also becomes the step-wide tiny tolerance; otherwise the criterion takes over
    // the existing one.
    if (tvlHas(p, TVL_P_C1_EPS)) {
      f->value = tvlNum(p, TVL_P_C1_EPS, 1e-13);
      s->tolerances->tiny = f->value;
    } else {
      f->value = s->tolerances->tiny;
    }
    s->fitCriterion = f;
  }
  // The flag that guards the composite-method check is always clear here:
  // no option of this grammar sets it, so that check is left out.
  return s;
}

// Prepares the effect parser for MODEL and RANDOM, enforces that MODEL comes before the statements
// that need it, and tracks the built-ins the program assigns. Refusals go through tvlStop, so the
// return value is 0 on each path.
int32_t tvlstps(TvlProcState* s, const QorToken* t) {
  if (!s) return 0;
  StepOutputContext* out = qorStepOutput();
  if (out && out->parseError) tvlStop(s, 1012);
  const int32_t width = s->effectNameLimit > 20 ? s->effectNameLimit : 20;
  if (wordIs(t, "MODEL")) {
    s->modelEffectContext = effectContext(width);
    s->modelSeen = 1;
    s->modelLookupDataSet = out ? out->lookupDataSet : nullptr;
    setTag(s, "MODE");
    return 0;
  }
  if (wordIs(t, "RANDOM")) {
    if (!s->modelSeen) needModel(s, t);
    if (out && s->modelLookupDataSet) out->lookupDataSet = s->modelLookupDataSet;
    // The new context is not stored in s, so modelEffectContext stays that of MODEL and can be put
    // back for the statements below.
    effectContext(width);
    setTag(s, "RAND");
    return 0;
  }
  if (wordStarts(t, "CONTRAST") || wordStarts(t, "LSMEAN") || wordIs(t, "SLICE") || wordStarts(t, "LSMEST") ||
      wordIs(t, "ESTIMATE")) {
    if (!s->modelSeen) needModel(s, t);
    setTag(s, "");
    if (StatementParseState* st = xspstate()) st->effectContext = s->modelEffectContext;
    return 0;
  }
  if (wordIs(t, "EFFECT") && s->modelSeen) {
    xpmlog(839, 1280, "EFFECT");
    tvlStop(s, 3000);
  }
  // Programming statements by their first token.
  if (s->userProgramFlags) {
    TvlUserProgramFlags* f = s->userProgramFlags;
    // The target of an assignment is plain from the first token, so its flag is set without the
    // symbol table; another first word, such as IF, leaves the search to tvlNoteAssignedBuiltins.
    if (wordIs(t, "_MU_")) {
      if (f->assignsVariance || builtinAssigned(s, "_VARIANCE_")) {
        xpmlog(839, 84);
        tvlStop(s, 3000);
      }
      f->assignsMu = 1;
    } else if (wordIs(t, "_VARIANCE_")) {
      f->assignsVariance = 1;
    } else if (wordIs(t, "_LOGL_")) {
      f->assignsLogl = 1;
    } else {
      tvlNoteAssignedBuiltins(s);
    }
  }
  setTag(s, "");
  return 0;
}

// The built-ins that the statements read so far assign inside others (after
// THEN, ELSE, DO ...); _MU_ after _VARIANCE_ is refused as above.
void tvlNoteAssignedBuiltins(TvlProcState* s) {
  TvlUserProgramFlags* f = s->userProgramFlags;
  if (!f) return;
  if (builtinAssigned(s, "_LOGL_")) f->assignsLogl = 1;
  // Once _MU_ is noted, a later _VARIANCE_ is accepted by the second branch. If both turn up new
  // in one call, the step stops, since the assigned marks do not tell their order.
  if (!f->assignsMu && builtinAssigned(s, "_MU_")) {
    if (f->assignsVariance || builtinAssigned(s, "_VARIANCE_")) {
      xpmlog(839, 84);
      tvlStop(s, 3000);
    }
    f->assignsMu = 1;
  } else if (!f->assignsVariance && builtinAssigned(s, "_VARIANCE_")) {
    f->assignsVariance = 1;
  }
}

// The purged flag keeps the state from being purged twice, and gState is cleared so that no hook
// reaches a purged state.
void TVLEndofTask() {
  TvlProcState* s = gState;
  if (!s || s->purged) return;
  tvlpurg(s);
  gState = nullptr;
}

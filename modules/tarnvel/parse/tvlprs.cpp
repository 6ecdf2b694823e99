// The statement parse of a Tarnvel step and the read-back of the statements
// into the state, in the parser's fixed order of work.
#include "parse/tvlprs.h"

#include <cmath>
#include <cstring>
#include <strings.h>

#include "state/tvl_stages.h"
#include "levels/tvl_levels.h"
#include "parse/tvl_inert_options.h"
#include "state/tvl_requests.h"
#include "parse/tvl_requests.h"
#include "state/tvl_step.h"
#include "qor/dataset.h"
#include "qor/effects/effect_parser.h"
#include "qor/effects/model_building.h"
#include "qor/runtime/perform_settings.h"
#include "qor/runtime/step_output.h"
#include "qor/runtime/step_parse.h"
#include "qor/services.h"
#include "random/tvl_random.h"
#include "state/tvl_state.h"
#include "statements/tvl_slots.h"
#include "statements/tvlg.h"

namespace {

// 2 to the 53rd power, up to which a double holds every whole number exactly. It bounds the seeds,
// and its square root bounds the response.
const double kTwo53 = 9007199254740992.0;

// The parse's scan record: its first word is the effect-name length, as the
// effect parser expects of every scan record.
struct TvlScan {
  int32_t effectNameLength;
  int32_t procedureRead;
  TokenAnchor* anchor;
  TvlProcState* state;
};

// The cast holds only while tvlParseStatements has its own record installed, so this is for the
// parse callbacks alone.
TvlScan* currentScan() {
  StepOutputContext* out = qorStepOutput();
  return out ? static_cast<TvlScan*>(out->scanRecord) : nullptr;
}

// After each statement: the procedure statement's options once.
int32_t tvlAfterStatement(StatementProcessor*, ParsedStatement*) {
  StepOutputContext* out = qorStepOutput();
  TvlScan* scan = currentScan();
  if (!scan) return 0;
  if (out->parseError) tvlStop(scan->state, 2000);
  if (!scan->procedureRead) {
    // Set before the options are read, so that later statements pass this block by. The
    // effect-name limit can come from those options, which is why it reaches the effect parser
    // here, ahead of the statements that hold effects.
    scan->procedureRead = 1;
    tvlgeto(scan->state, tvlFirstStatement());
    scan->effectNameLength = scan->state->effectNameLimit;
    zefprsi(scan->effectNameLength, 1);
  }
  return 0;
}
int32_t tvlBefore(StatementProcessor*, QorToken* t, ParsedStatement*) {
  TvlScan* scan = currentScan();
  return scan ? tvlstps(scan->state, t) : 0;
}

// The step's information request failed: the data layer's message names
// the data set.
[[noreturn]] void dataSetUnreadable(TvlProcState* s, const ParsedStatement* proc) {
  const OptionSlot* o = qorStatementSlot(proc, TVL_P_DATA);
  const ParsedDataSetRef* ref = o ? static_cast<const ParsedDataSetRef*>(o->items) : nullptr;
  xpmlog(900, 9, ref && ref->name ? ref->name : "", "its description is not available");
  tvlStop(s, 2000);
}

// A seed of a simulating statement: checked; returns whether it was read.
bool readSeed(TvlProcState* s, double v, int64_t* kept) {
  // Tested while still a double, because converting a value too large for int64_t is undefined.
  // The limit itself is refused too, and a refused seed ends the step, so a return is always true.
  if (v >= kTwo53) {
    xpmlog(839, 646, kTwo53);
    tvlStop(s, 3000);
  }
  int64_t seed = (int64_t)v;
  // Looks at v and not at the converted seed: -0.5 converts to 0 but still has to become -1.
  if (v < 0) {
    xpmlog(839, 647);
    seed = -1;
  }
  // A later seed that differs replaces the earlier one with a message and return code 4: after 5,
  // a 7 is reported and kept. Seeds -3 and -8 both became -1 and so agree. A kept 0 counts as no
  // earlier seed.
  if (*kept != 0 && seed != *kept) {
    xpmlog(839, 648, (long long)seed);
    tvlRaise(s, 4);
  }
  *kept = seed;
  return true;
}

bool simulates(const ParsedStatement* st) { return (int32_t)tvlNum(st, TVL_S_ADJUST, 0) == TVL_ADJ_SIMULATE; }
bool constrainedJoint(const ParsedStatement* st) {
  return tvlBit(st, TVL_EB_JOINT) && (tvlBit(st, TVL_EB_LOWER) || tvlBit(st, TVL_EB_UPPER) || tvlBit(st, TVL_EB_BOUNDS));
}
void alphaNote(const ParsedStatement* st, int slot, const char* name) {
  if (!tvlHas(st, slot)) return;
  double a = tvlNum(st, slot, 0.05);
  // Written as a negated range so that a NaN, which fails both comparisons, gets the message as
  // well. The return code is not touched and the parse goes on.
  if (!(a > 0 && a < 1)) xpmlog(839, 757, name);
}
void nsampNote(const ParsedStatement* st, const char* name) {
  // Only an explicit 0 gets the message; the default of 1 keeps an absent value quiet.
  if (simulates(st) && tvlHas(st, TVL_S_SIM_NSAMP) && tvlNum(st, TVL_S_SIM_NSAMP, 1) == 0) xpmlog(839, 759, name);
}
bool adjustWithoutRow(const ParsedStatement* st) {
  return tvlHas(st, TVL_S_ADJUST) && (int32_t)tvlNum(st, TVL_S_ADJUST, 0) != 0 &&
         (int32_t)tvlNum(st, TVL_S_ADJDFE, 0) != TVL_ADJDFE_ROW && !tvlBit(st, TVL_SB_STEPDOWN);
}

// Two passes over the statement list: the first counts and sizes the array, the second fills it in
// statement order. With no such statement the result is null, so readPostFit tests the pointer
// before every loop over it.
TvlLsmRequest* requestOf(const char* word, int32_t* count) {
  *count = tvlfst(word, nullptr);
  if (*count == 0) return nullptr;
  TvlLsmRequest* r = tvlNew<TvlLsmRequest>();
  r->statements = tvlNew<ParsedStatement*>(*count);
  for (ParsedStatement* st = tvlFirstStatement(); st; st = st->next)
    if (tvlKeyword(st, word)) r->statements[r->count++] = st;
  return r;
}

// Post-fit statements: requests, notes and the simulation seed.
void readPostFit(TvlProcState* s) {
  TvlRequestFlags* q = s->requests;
  int32_t n = 0;
  s->lsmRequest = requestOf("LSMEANS", &n);
  s->counts.lsmeans = n;
  q->lsmeans = n > 0;
  s->lsmestRequest = requestOf("LSMESTIMATE", &n);
  s->counts.lsmestimate = n;
  q->lsmestimate = n > 0;
  s->counts.contrast = tvlfst("CONTRAST", nullptr);
  s->counts.estimate = tvlfst("ESTIMATE", nullptr);
  q->contrastOrEstimate = s->counts.contrast + s->counts.estimate > 0;
  // Starts at 1 and is cleared by the first LSMEANS or LSMESTIMATE without BYLEVEL, so it also
  // stays 1 when the step has neither statement.
  s->allByLevel = 1;
  static const char* const kListNames[4] = {"LSMEANS / SLICE=", "LSMEANS / PLOT=MEANPLOT(PLOTBY=)",
                                            "LSMEANS / PLOT=MEANPLOT(SLICEBY=)", "LSMEANS / SLICEDIFf="};
  for (int32_t i = 0; s->lsmRequest && i < s->lsmRequest->count; i++) {
    ParsedStatement* st = s->lsmRequest->statements[i];
    // The member numbers of tvlConstructedInList index kListNames, so both must keep the same
    // order; member 3 is SLICEDIFF=.
    for (int32_t member = 0; member < 4; member++)
      if (tvlConstructedInList(st, member)) {
        xpmlog(839, 783, kListNames[member]);
        tvlStop(s, 3000);
      }
    nsampNote(st, "LSMEANS");
    alphaNote(st, TVL_L_ALPHA, "LSMEANS");
    if (!tvlBit(st, TVL_LB_BYLEVEL)) s->allByLevel = 0;
    if (tvlBit(st, TVL_LB_AT)) s->lsmRequest->hasAt = 1;
    if (adjustWithoutRow(st)) s->adjustNoteLsm = 1;
  }
  for (int32_t i = 0; s->lsmestRequest && i < s->lsmestRequest->count; i++) {
    ParsedStatement* st = s->lsmestRequest->statements[i];
    nsampNote(st, "LSMESTIMATE");
    alphaNote(st, TVL_E_ALPHA, "LSMESTIMATE");
    if (!tvlBit(st, TVL_EB_BYLEVEL)) s->allByLevel = 0;
    if (tvlBit(st, TVL_EB_AT)) s->lsmestRequest->hasAt = 1;
    if (adjustWithoutRow(st)) s->adjustNoteLsm = 1;
  }
  for (ParsedStatement* st = tvlFirstStatement(); st; st = st->next) {
    if (!tvlKeyword(st, "ESTIMATE") && !tvlKeyword(st, "CONTRAST")) continue;
    if (tvlBit(st, TVL_TB_RANDOM_PART)) s->randomContrast = 1;
    // CONTRAST takes part only in the random-part flag above; the simulation, alpha and adjustment
    // checks are for ESTIMATE.
    if (!tvlKeyword(st, "ESTIMATE")) continue;
    nsampNote(st, "ESTIMATE");
    alphaNote(st, TVL_T_ALPHA, "ESTIMATE");
    if (adjustWithoutRow(st)) s->adjustNoteEstimate = 1;
  }

  // The seed: LSMEANS first, then LSMESTIMATE, then the first ESTIMATE.
  int64_t seed = 0;
  bool accepted = false, lsmSim = false, jointSim = false, estimateSim = false;
  for (int32_t i = 0; s->lsmRequest && i < s->lsmRequest->count; i++) {
    ParsedStatement* st = s->lsmRequest->statements[i];
    if (!simulates(st)) continue;
    lsmSim = true;
    // The call stands left of the or, so each simulating LSMEANS with a seed is read and checked
    // against the one before, even after a seed was accepted.
    if (tvlHas(st, TVL_S_SIM_SEED)) accepted = readSeed(s, tvlNum(st, TVL_S_SIM_SEED, 0), &seed) || accepted;
  }
  if (accepted) zranms(&seed, 1);
  // Remembers whether LSMEANS supplied the seed, since accepted may change in the next loop. If it
  // did, LSMESTIMATE seeds are not read at all; if not, they are still compared with one another.
  bool lsmAccepted = accepted;
  for (int32_t i = 0; s->lsmestRequest && i < s->lsmestRequest->count; i++) {
    ParsedStatement* st = s->lsmestRequest->statements[i];
    if (simulates(st)) {
      lsmSim = true;
      if (!lsmAccepted) {
        // The seed among the simulation options goes before the statement's own one, which is read
        // only when the first is absent.
        if (tvlHas(st, TVL_S_SIM_SEED)) accepted = readSeed(s, tvlNum(st, TVL_S_SIM_SEED, 0), &seed) || accepted;
        else if (tvlHas(st, TVL_E_SEED)) accepted = readSeed(s, tvlNum(st, TVL_E_SEED, 0), &seed) || accepted;
      }
    }
    if (constrainedJoint(st)) {
      jointSim = true;
      // Reached with a seed already accepted when the same statement also simulates; the test
      // keeps it from being read twice.
      if (!accepted && tvlHas(st, TVL_E_SEED)) accepted = readSeed(s, tvlNum(st, TVL_E_SEED, 0), &seed);
    }
  }
  if (accepted && !lsmAccepted) zranms(&seed, 1);
  // Ends at the first ESTIMATE that gives a seed and does not run at all when one was accepted
  // above. In that case estimateSim stays false, which does no harm because the test below needs
  // accepted to be false.
  for (ParsedStatement* st = tvlFirstStatement(); st && !accepted; st = st->next) {
    if (!tvlKeyword(st, "ESTIMATE") || !simulates(st)) continue;
    estimateSim = true;
    if (tvlHas(st, TVL_S_SIM_SEED)) {
      accepted = readSeed(s, tvlNum(st, TVL_S_SIM_SEED, 0), &seed);
      zranms(&seed, 1);
    }
  }
  // Something simulates but no seed was given, so the generator is started from 0. The seed goes
  // by address, and both the message and the state take what it holds after the call. ESTIMATE
  // alone gets no message.
  if (!accepted && (lsmSim || jointSim || estimateSim)) {
    seed = 0;
    zranms(&seed, 1);
    if (lsmSim || jointSim)
      xpmlog(839, 649,
             lsmSim && jointSim ? "constrained joint tests and ADJUST=SIMULATE"
                                : lsmSim ? "ADJUST=SIMULATE" : "constrained joint tests",
             (long long)seed);
  }
  s->randomSeed = seed;
}

// NLOPTIONS: the technique code and the ignored SOCKET= option.
void readNloptions(TvlProcState* s) {
  ParsedStatement* nlo = nullptr;
  s->technique = -1;
  // With several NLOPTIONS statements the last one is used, as tvlfst hands back its last match.
  // Without one the technique stays -1.
  if (tvlfst("NLOPTIONS", &nlo) == 0) return;
  s->nloptionsStatement = nlo;
  if (tvlHas(nlo, TVL_N_TECHNIQUE)) {
    s->technique = (int32_t)tvlNum(nlo, TVL_N_TECHNIQUE, -1);
    if (s->technique == 8) xpmlog(839, 415);
    s->userProgramFlags->optimization[0] = 1;
  }
  // No connection is ever made: the value is read and dropped.
  if (tvlBit(nlo, TVL_NB_SOCKET)) {
    xpmlog(839, 416, "SOCKET=");
    tvlRaise(s, 4);
  }
}

// The variables the statements name that the program computes must be
// assigned by it (the observation counter _N_ aside): a response 839/13,
// any other 839/16.
void computedVariablesAssigned(TvlProcState* s) {
  // Goes through every variable list of every statement and ends the step at the first name that
  // the compiler knows but the program does not assign. Names without a compiler symbol are passed
  // over. With no MODEL statement, model stays null and no name is treated as the response; tvlprs
  // reports the absence later.
  CmpContext* c = static_cast<CmpContext*>(s->compilerContext);
  ParsedStatement* model = nullptr;
  tvlfst("MODEL", &model);
  for (ParsedStatement* st = tvlFirstStatement(); st; st = st->next)
    for (int32_t k = 0; k < st->slotCount; k++) {
      const OptionSlot& l = st->slots[k];
      if (!l.isList || l.present != QOR_LIST_VARIABLES || !l.items) continue;
      for (int32_t i = 0; i < l.list.count; i++) {
        const CmpSymbol* sym = cmpsymk(static_cast<const int32_t*>(l.items)[i], c);
        if (!sym || sym->assigned || (sym->length == 3 && strncasecmp(sym->name, "_N_", 3) == 0)) continue;
        if (st == model && k == TVL_M_RESPONSE) xpmlog(839, 13, sym->name);
        else xpmlog(839, 16, sym->length, sym->name);
        tvlStop(s, 3000);
      }
    }
}

}  // namespace

// The compiler's parse calls these: the procedure options once, and every
// statement's start.
void* tvlOptionsRead(void*, void*, CmpContext*) {
  tvlAfterStatement(nullptr, nullptr);
  return nullptr;
}
int32_t tvlStatementStart(CmpContext*, QorToken* t) { return tvlBefore(nullptr, t, nullptr); }

// The compiler context of the step, which keeps the programming statements.
CmpContext* tvlCompilerContext(TvlProcState* s) {
  CmpContext* c = tvlNew<CmpContext>();
  std::memset(c, 0, sizeof *c);
  c->owner = s;
  s->compilerContext = c;
  wiinstl(QOR_CMP_MODULE_ID, "QORCMPA ", 1);
  // Two kinds of failure are told apart: an error code or a compiler error stops with 1016, while
  // an error text left by an otherwise successful start stops with 1012.
  const int32_t rc = cmpinit(c, &s->compilerError, &s->compilerMemory);
  if (s->compilerError || rc != 0) {
    xpmlog(839, 712, c->errorText ? c->errorText : "");
    tvlStop(s, 1016);
  }
  if (c->errorText && c->errorText[0]) {
    xpmlog(839, 712, c->errorText);
    tvlStop(s, 1012);
  }
  return c;
}

ParsedStatement* tvlParseStatements(TvlProcState* s) {
  StepOutputContext* out = qorStepOutput();
  GrammarRecord* grammar = tvlg();
  CmpContext* compiler = tvlCompilerContext(s);
  TvlScan* scan = tvlNew<TvlScan>();
  scan->state = s;
  // The callbacks find their state through this pointer, so the record is installed before cmppars
  // and the earlier one put back right after it.
  void* previous = out->scanRecord;
  out->scanRecord = scan;
  scan->anchor = xtanch(nullptr);
  xttkid(scan->anchor, "=", 1);
  zefprsf(xspstate());
  CmpParseAnchor anchor = {};
  cmppars(grammar, &anchor, nullptr, tvlOptionsRead, nullptr, tvlStatementStart, nullptr, compiler);
  out->scanRecord = previous;
  // A refused programming statement (a file, code or a jump) has its message.
  if (compiler->compileError == 3000) tvlStop(s, 3000);
  ParsedStatement* first = tvlFirstStatement();
  if (anchor.status || out->parseError || !first) tvlStop(s, 2000);
  // Covers a parse in which the option callback never ran, so that the procedure options are read
  // in either case.
  if (!scan->procedureRead) tvlgeto(s, first);
  return first;
}

int32_t tvlprs(TvlProcState* s, void* /*hostArguments*/) {
  // 1. Records of the step and the end-of-task handler.
  tvlSetStepState(s);
  // Registered after the state is set, because the handler finds the state through
  // tvlSetStepState's record.
  xytexit(TVLEndofTask, nullptr, nullptr, nullptr, nullptr);
  s->requests = tvlNew<TvlRequestFlags>();
  s->userProgramFlags = tvlNew<TvlUserProgramFlags>();
  s->tolerances = tvlNew<TvlTolerances>();
  s->tolerances->tiny = 1e-13;
  s->tolerances->huge = 1.3407807929943e+154;
  s->tolerances->lowest = -1e20;
  s->responseInfo = tvlNew<TvlResponseInfo>();
  s->responseInfo->classIndex = -1;
  s->responseInfo->limits[0] = std::sqrt(kTwo53);
  s->responseInfo->limits[1] = -std::sqrt(kTwo53);
  s->responseInfo->order = -2;
  s->responseInfo->event = -2;
  s->responseInfo->reference = -2;
  // Five bytes: four blanks and the terminating null.
  std::memcpy(s->statementTag, "    ", 5);
  // These defaults must stand before the parse, because the option callback runs during it and
  // overwrites them. Set later, they would wipe out what the user wrote.
  s->method = TVL_METHOD_PL;
  s->methodOption = -2;
  s->ddfMethod = -1;
  s->empiricalType = -1;
  s->technique = -1;
  s->scoring = -1;
  s->icCode = -1;
  s->orderCode = 2;
  s->noclprintValue = 2147483647;
  s->calcMu = 1;
  s->remlFac = 1;
  s->linkPower = 1;
  s->tDf = 3;
  s->alpha = 0.05;
  s->zeta = 1e-8;
  s->maxFreq = 1;
  s->denseG = 1;
  s->centering = 1;
  s->effectNameLimit = 20;
  s->nameLength = 20;
  s->modelLevOption = -1;
  const double kTol = 1.110223024625157e-12;
  s->singular = s->singchol = s->singres = kTol;
  s->sparsity = 0.5;
  s->cf = 0.5;
  s->firoeeq = 0.75;
  // Byte -2 is 0xFE, and shifted by 40 bits it gives 0xFFF0FE0000000000, a NaN with that byte in
  // its payload. The bits are copied with memcpy because a numeric conversion would lose the
  // pattern.
  uint64_t missingBits = 0xFFF0000000000000ull | ((uint64_t)(uint8_t)(-2) << 40);
  std::memcpy(&s->reflinp, &missingBits, sizeof s->reflinp);

  // 2 to 4. The host parse; the procedure statement's options are read by
  // the option callback as soon as it is parsed.
  ParsedStatement* proc = tvlParseStatements(s);

  // 6. Built-in symbols the program assigns (the last statements included).
  tvlNoteAssignedBuiltins(s);
  tvlNoteInertOptions(proc);
  computedVariablesAssigned(s);
  // Relies on tvlNoteAssignedBuiltins having run just above, which marks the built-in symbols the
  // program assigns.
  if (s->userProgramFlags->assignsLogl) s->fitCriterion = nullptr;

  // 7. The input data set.
  QorDataSet* ds = static_cast<QorDataSet*>(tvlRef(proc, TVL_P_DATA));
  if (!ds) {
    xpmlog(839, 1);
    tvlStop(s, 1008);
  }
  s->inputData = ds;
  int32_t open = 0;
  if (xoinfo(ds, QOR_INFO_OPEN, &open) != 0) dataSetUnreadable(s, proc);
  int64_t recordLength = 0;
  if (xoinfo(ds, QOR_INFO_OBS_LENGTH, &recordLength) != 0) dataSetUnreadable(s, proc);
  s->levelizer.source = tvlNew<LevelizeSource>();
  s->levelizer.source->dataSet = ds;
  // CLASS, BY, ID, WEIGHT and FREQ store into the procedure statement's node.
  const bool listStatements = tvlListGiven(proc, TVL_P_BY) || tvlListGiven(proc, TVL_P_CLASS) ||
                              tvlListGiven(proc, TVL_P_ID) || tvlListGiven(proc, TVL_P_WEIGHT) ||
                              tvlListGiven(proc, TVL_P_FREQ);
  // An empty next link alone does not prove that the procedure statement stands by itself. A step
  // with only a BY statement passes here and ends later for want of a MODEL statement, with its
  // own message.
  if (!proc->next && !listStatements) {
    xpmlog(839, 4);
    tvlStop(s, 2000);
  }
  s->byVarCount = tvlCount(proc, TVL_P_BY);
  if (s->byVarCount > 0) {
    s->byVarList = qorStatementSlot(proc, TVL_P_BY)->items;
    xffile(ds, 70, s->byVarList, s->byVarCount);
    // Room for a whole state record, made only when there are BY variables.
    s->perGroupSave = tvlStepAlloc(sizeof(TvlProcState));
  }
  s->classVarCount = tvlCount(proc, TVL_P_CLASS);
  s->idSymbolCount = tvlCount(proc, TVL_P_ID);
  // 8. WEIGHT and FREQ.
  s->haveWeight = tvlCount(proc, TVL_P_WEIGHT) > 0;
  s->haveFreq = tvlCount(proc, TVL_P_FREQ) > 0;
  // 11. NLOPTIONS.
  readNloptions(s);
  // 12. Post-fit statements and the seed.
  readPostFit(s);
  // 13 and 14. MODEL, the response, distribution and link.
  ParsedStatement* model = nullptr;
  const int32_t models = tvlfst("MODEL", &model);
  if (models == 0) {
    xpmlog(839, 2);
    tvlStop(s, 3000);
  }
  if (models > 1) {
    xpmlog(839, 12, "MODEL");
    tvlStop(s, 3000);
  }
  s->modelStatement = model;
  tvlReadModel(s, model);
  tvlReadFamily(s, model);
  // 16. The MODEL statement's model.
  {
    LevelizeModel* fixed = tvlNew<LevelizeModel>();
    // -1 stands for TRUNCATE not given, which keeps it apart from a value of 0.
    fixed->formatWidthOption = tvlBit(proc, TVL_PB_TRUNCATE) ? (int32_t)tvlNum(proc, TVL_P_TRUNCATE, 0) : -1;
    OptionSlot lists[4];
    std::memset(lists, 0, sizeof lists);
    // Slots 1 and 2 of the procedure statement keep their numbers, and slot 3 takes the MODEL
    // effects; entry 0 stays zeroed. The slots are copied but their items are still shared with
    // the statements.
    for (int k = 1; k <= 2; k++)
      if (const OptionSlot* o = qorStatementSlot(proc, k)) lists[k] = *o;
    if (const OptionSlot* o = qorStatementSlot(model, TVL_M_EFFECTS)) lists[3] = *o;
    // A categorical response that is no CLASS variable is levelled as the
    // last classification variable.
    if (s->responseAsClass) {
      const int32_t n = lists[2].isList ? lists[2].list.count : 0;
      // A new array, so that the procedure statement's own CLASS list stays as written. With two
      // CLASS variables n is 2, the response goes to index 2, the count becomes 3 and classIndex
      // becomes 2. Without a CLASS list the slot is still all zero, which is why its flags and
      // form are set as well. The class count in the state is not raised here.
      int32_t* items = tvlNew<int32_t>(n + 1);
      if (n > 0) std::memcpy(items, lists[2].items, 4 * (size_t)n);
      items[n] = s->responseInfo->variable;
      lists[2].present = lists[2].isList = 1;
      lists[2].form = QOR_SLOT_LIST;
      lists[2].list.count = lists[2].list.capacity = n + 1;
      lists[2].items = items;
      s->responseInfo->classIndex = n;
    }
    int32_t rc = zlevmod(fixed, ds, 1, 2, lists, 3, s->noint, 0);
    if (rc != 0) tvlStop(s, 1012);
    // Needs the finished model from zlevmod, as does the effect count taken below.
    tvlNameComputedVariables(s, fixed);
    s->levelizer.model = fixed;
    s->effectCount = fixed->effectCount;
  }
  // 17 to 30.
  tvlChecksAfterModel(s);
  // 33. METHOD= as written is not kept beyond the parse.
  s->methodOption = -2;
  return 0;
}

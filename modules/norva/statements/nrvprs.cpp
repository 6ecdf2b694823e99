// Read-back of the Norva statements: parse the step, check that it can run,
// and copy every option into the state record with its default.
#include "statements/nrvprs.h"

#include <algorithm>
#include <cmath>
#include <cstring>

#include "qor/dataset.h"
#include "qor/effects/character_continuous.h"
#include "qor/effects/effect_parser.h"
#include "qor/effects/model_building.h"
#include "qor/runtime/pool_handlers.h"
#include "qor/runtime/step_output.h"
#include "qor/runtime/step_parse.h"
#include "qor/runtime/perform_settings.h"
#include "qor/services.h"
#include "tables/nrv_table_helpers.h"
#include "state/nrv_context.h"
#include "influence/nrv_influence.h"
#include "statements/nrv_inert_options.h"
#include "state/nrv_plots.h"
#include "statements/nrv_reffects.h"
#include "statements/nrv_random.h"
#include "statements/nrvgrm.h"
#include "statements/nrvparse.h"
#include "statements/stmt_access.h"

namespace {

// Fallback for the MODEL tolerances in slots 2, 8 and 12 when the statement gives no number.
const double kDefaultTol = 1.110223024625157e-12;
// 2 to the 53rd power: from here on a double no longer holds every whole number exactly. It bounds
// the seeds and also stands in as the lifted limit of maxFunc.
const double kTwo53 = 9007199254740992.0;

// Zero-filled memory from the session pool. Callers use the result without a null test and count
// on fields they don't set being 0 or null.
void* stepAlloc(int64_t size) {
  void* p = vmalcp_handler(qorGcb()->sessionPool, size, 0x3006);
  if (!p) qorOutOfMemory();
  std::memset(p, 0, (size_t)size);
  return p;
}

// A seed option: checked, negative seeds become -1.
int64_t readSeed(const ParsedStatement* s, int slot) {
  // An absent seed reads as 0. A value of 2 to the 53rd or more ends the step, -3 is reported and
  // becomes -1, and 12.7 is cut to 12.
  double v = nrvNum(s, slot, 0.0);
  if (v >= kTwo53) {
    xpmlog(337, 431);
    xexit(QOR_RC_INVALID_REQUEST, 0);
  }
  if (v < 0) {
    xpmlog(337, 430);
    return -1;
  }
  return (int64_t)v;
}

// Fills desc as a side effect, also when the answer is false: readModel takes the name for its
// message from it. Clearing it first leaves a null name rather than stale bytes when the look-up
// fails.
bool isNumericVar(QorDataSet* ds, int32_t number, QorVarDesc* desc) {
  std::memset(desc, 0, sizeof *desc);
  return xvname(ds, number, desc) == 0 && desc->type == QOR_VAR_NUMERIC;
}

// Copies the options of the procedure statement with their defaults. It has to run before the
// MODEL statement is read, because buildFixedModel takes truncateLength from here and the df
// choice takes empirical and sparseOption.
void readProcedure(NrvContext* ctx, const ParsedStatement* p) {
  // One code is split into several fields. Code 2 gives estMethod 0 with mivque0 set and no
  // iteration; code 4 gives estMethod 4, typeMethod 2 and no iteration; codes 0 and 1 are the ones
  // that iterate.
  int method = (int)nrvNum(p, 4, 0);
  ctx->methodOption = method;
  ctx->estMethod = method == 2 ? 0 : method;
  ctx->typeMethod = method >= 3 ? method - 2 : 0;
  ctx->mivque0 = method == 2;
  ctx->iterate = method <= 1;
  // Whether each limit was given has to be known apart from its value, since the defaults 50 and
  // 150 hold together only when neither is given.
  bool haveMaxIter = nrvHas(p, 5), haveMaxFunc = nrvHas(p, 15);
  ctx->maxIter = (int32_t)nrvNum(p, 5, 50);
  ctx->maxFunc = (int64_t)nrvNum(p, 15, 150);
  // When just one of the two limits is given, the other is raised out of reach so that it can't
  // stop the iterations first. A function limit of 500 alone leaves maxIter at 2147483647.
  if (!haveMaxIter && haveMaxFunc) ctx->maxIter = 2147483647;
  if (haveMaxIter && !haveMaxFunc) ctx->maxFunc = (int64_t)kTwo53;
  // Comes after the limits are settled, so it overrides even an iteration count given by the user.
  if (ctx->mivque0) ctx->maxIter = 1;
  ctx->maxSubIter = (int32_t)nrvNum(p, 6, 10);
  ctx->convCriterion = (int32_t)nrvNum(p, 7, 2);
  ctx->convTol = nrvNum(p, 8, 1e-8);
  // RIDGE= of 0 or less is the optimizer's smallest first ridge.
  ctx->ridgeOption = nrvHas(p, 17) ? std::max(1e-8, nrvNum(p, 17, 0.0)) : 0;
  ctx->stepOption = nrvNum(p, 9, 0.0);
  ctx->clOption = (int32_t)nrvNum(p, 19, 0);
  ctx->covTestOption = (int32_t)nrvNum(p, 20, 0);
  ctx->alpha = 0.05;
  // A value outside the open interval 0 to 1 falls back to 0.05 without a message. Giving the
  // option at all, valid or not, also turns on clOption 1 unless slot 19 sets it explicitly.
  if (nrvHas(p, 12)) {
    double a = nrvNum(p, 12, 0.05);
    ctx->alpha = a > 0 && a < 1 ? a : 0.05;
    if (!nrvHas(p, 19)) ctx->clOption = 1;
  }
  ctx->levelOrder = (int32_t)nrvNum(p, 13, 2);
  ctx->technique = (int32_t)nrvNum(p, 14, 0);
  ctx->threadedSweepMin = (int32_t)nrvNum(p, 44, 500);
  ctx->threadedCholMin = (int32_t)nrvNum(p, 49, 0);
  // Uses technique, so it must stay below the line that reads it: any technique other than 0
  // suppresses the iteration table.
  ctx->printIterations = !nrvBit(p, 8) && ctx->technique == 0;
  // The type methods run unbounded whether or not bit 3 is set; typeMethod was derived from the
  // method code above.
  ctx->noBound = nrvBit(p, 3) || ctx->typeMethod != 0;
  ctx->seqOption = nrvBit(p, 4);
  ctx->printAsyCov = nrvBit(p, 5);
  ctx->printDerivatives = nrvBit(p, 6);
  ctx->printOther = nrvBit(p, 7);
  ctx->printPLik = nrvBit(p, 9);
  ctx->iterDetails = nrvBit(p, 11);
  ctx->printMmeq = nrvBit(p, 12);
  ctx->printMmeqSol = nrvBit(p, 13);
  // nrvReadBack tests this later: the value 1 keeps the residual df from being forced on a step
  // without RANDOM and REPEATED.
  ctx->residualMethod = nrvBit(p, 15) ? 1 : 2;
  ctx->printAll = nrvBit(p, 16);
  ctx->absoluteConv = nrvBit(p, 17);
  ctx->rationalOption = nrvBit(p, 18);
  ctx->ordinaryOption = nrvBit(p, 19);
  ctx->empirical = nrvBit(p, 20);
  ctx->printAsyCorr = nrvBit(p, 21);
  ctx->printModelInfo = !nrvBit(p, 22);
  ctx->logNote = nrvBit(p, 23);
  ctx->printIC = nrvBit(p, 27);
  ctx->printRatio = nrvBit(p, 28);
  ctx->anovaF = nrvBit(p, 30);
  ctx->sparseOption = nrvBit(p, 31);
  ctx->anovaFr = nrvBit(p, 54);
  ctx->allowTypeUn = nrvBit(p, 55);
  ctx->ranksOption = nrvBit(p, 56);
  // Three states: 0 prints the levels, 1 suppresses them, and 2 suppresses them subject to the
  // limit in slot 22, which is stored on the next line.
  ctx->noClassPrint = nrvBit(p, 26) ? (nrvHas(p, 22) ? 2 : 1) : 0;
  ctx->noClassPrintLimit = (int32_t)nrvNum(p, 22, 0);
  // -1 marks the option as not given, which differs from a given length of 0.
  ctx->truncateLength = nrvBit(p, 32) ? (int32_t)nrvNum(p, 23, 0) : -1;
}

// Element i of a list slot of numbers or codes.
int32_t listInt(const ParsedStatement* s, int slot, int32_t i) {
  // The slot must exist and i must be below its list count; callers take i from nrvListCount.
  const OptionSlot* o = qorStatementSlot(s, slot);
  // Number lists are stored as doubles and the other lists as 32-bit integers, so the kind has to
  // be looked at before the items are cast.
  if (o->present == QOR_LIST_NUMBERS) return (int32_t)static_cast<const double*>(o->items)[i];
  return static_cast<const int32_t*>(o->items)[i];
}

// The fixed-effects model: the CLASS and continuous variables of the step's
// lists (slots 1 and 2 of the procedure statement) and the MODEL effects.
void buildFixedModel(NrvContext* ctx, const ParsedStatement* m, QorDataSet* ds) {
  // Returning here leaves levelizer.model as it was, which is why checkLsmeansEffects tests it for
  // null.
  StatementParseState* st = xspstate();
  if (!st || !st->callback) return;  // no effect lists were parsed
  LevelizeModel* fixed = static_cast<LevelizeModel*>(stepAlloc(sizeof(LevelizeModel)));
  fixed->formatWidthOption = ctx->truncateLength;
  const ParsedStatement* proc = nrvFirstStatement();
  // Gathers slots of two statements into one array under their own slot numbers: 1 and 2 come from
  // the procedure statement, 5 from MODEL. Places without a slot stay zero, which reads as not
  // present.
  OptionSlot lists[6];
  std::memset(lists, 0, sizeof lists);
  for (int k = 1; k <= 2; k++)
    if (const OptionSlot* o = qorStatementSlot(proc, k)) lists[k] = *o;
  if (const OptionSlot* o = qorStatementSlot(m, 5)) lists[5] = *o;
  int32_t rc = zlevmod(fixed, ds, 1, 2, lists, 5, nrvBit(m, 1), 0);
  if (rc != 0) xexit(rc, 0);
  // Published right after it is built, since the later readers of MODEL, INFLUENCE and LSMEANS
  // options reach the model through the levelizer.
  ctx->levelizer.model = fixed;
  // CLASS REF=: the statement-wide code for every variable, then the codes
  // of single variables (-1 first, -2 last, -3 the quoted formatted value).
  if (nrvListCount(proc, 48) > 0) {
    // Written to every variable first, so that the codes of single variables below can override
    // it.
    fixed->defaultRef = listInt(proc, 48, 0);
    for (int32_t i = 0; i < fixed->classCount; i++) fixed->classVars[i].refLevel = fixed->defaultRef;
  }
  // Slots 45 and 46 run in parallel, variable position and code; an entry without its partner is
  // ignored.
  const int32_t refs = std::min(nrvListCount(proc, 45), nrvListCount(proc, 46));
  const OptionSlot* texts = qorStatementSlot(proc, 47);
  // Slot 47 holds texts only for the codes that need one, so it has its own counter. With the
  // codes -1, -3, -2, -3 the second variable takes text 0 and the fourth takes text 1.
  int32_t nextText = 0;
  for (int32_t k = 0; k < refs; k++) {
    // Positions count from 1 in the statement and from 0 in classVars. A position outside the
    // class variables is passed over.
    int32_t at = listInt(proc, 45, k) - 1;
    if (at < 0 || at >= fixed->classCount) continue;
    LevelizeClassVar* v = &fixed->classVars[at];
    v->refLevel = listInt(proc, 46, k);
    if (v->refLevel == QOR_REF_TEXT && texts && texts->isList && nextText < texts->list.count)
      v->refText = const_cast<char*>(static_cast<const char* const*>(texts->items)[nextText++]);
  }
  // Starts from the model's own width and is raised by any wider CLASS variable, so it ends as the
  // largest of them.
  ctx->maxFormatWidth = fixed->maxFormatWidth;
  for (int32_t i = 0; i < fixed->classCount; i++)
    if (fixed->classVars[i].formatWidth > ctx->maxFormatWidth) ctx->maxFormatWidth = fixed->classVars[i].formatWidth;
  fixed->flags |= QOR_LEV_NO_NAMES | QOR_LEV_NO_STANDARDIZE;
}

// The INFLUENCE option of MODEL: the option record of the step, or none when
// EFFECT= comes with SIZE= (refused).
void readInfluence(NrvContext* ctx, ParsedStatement* m) {
  // On a refusal the request flag is cleared and influenceReq is left alone. Otherwise the record
  // is filled completely before ctx gets the pointer.
  const bool effect = nrvListCount(m, 17) > 0;
  const double size = nrvNum(m, 20, 0.0);
  if (effect && size > 0) {
    xpmlog(337, 945);
    ctx->influenceRequested = 0;
    return;
  }
  InfluenceOptions* o = static_cast<InfluenceOptions*>(stepAlloc(sizeof(InfluenceOptions)));
  o->zeroTol = 1.110223024625157e-13;
  o->parmNameWidth = 128;
  o->iterations = (int32_t)nrvNum(m, 19, 0.0);
  // The size is cut to a whole number before the mode is derived from it: 3.7 gives tuples of 3,
  // while 0.5 gives size 0 and no tuple mode.
  o->tupleSize = size > 0 ? (int32_t)size : 0;
  o->tupleMode = o->tupleSize > 0;
  o->keepOption = (int32_t)nrvNum(m, 21, 0.0);
  // Slot 21 given without a usable size implies tuples of one observation.
  if (nrvHas(m, 21) && !o->tupleMode) {
    o->tupleSize = 1;
    o->tupleMode = 1;
  }
  o->showEstimates = nrvBit(m, 41);
  o->useDataObsIds = nrvBit(m, 46);
  o->selectCount = nrvListCount(m, 18);
  o->selectValues = const_cast<double*>(nrvNumbers(m, 18));
  // nrvNumbers gives null for a list that does not hold numbers. The count then has to drop to 0
  // too, so that nobody walks a null array.
  if (!o->selectValues) o->selectCount = 0;
  if (effect) {
    o->effectCount = nrvListCount(m, 17);
    // Resolves the list against ctx->levelizer, so the fixed model has to be built before this
    // runs.
    o->effectModel = LEffects(nrvNewEffectModel(), &ctx->levelizer, m, 17);
    // Only the first effect of the list is used.
    if (o->effectModel->effectCount > 1) o->effectModel->effectCount = 1;
    o->effectSpec = o->effectModel;
  }
  // Single observations are deleted only when neither tuples nor an effect define what is left
  // out.
  o->obsDeletion = !o->tupleMode && !effect;
  ctx->influenceReq = o;
}

// A variable outside CLASS enters its effects as a numeric column, which a
// character variable cannot give.
void checkContinuousEffects(const LevelizeModel* m) {
  // A null result means that no character variable is used this way.
  const QorVarDesc* d = zlevCharacterContinuous(m);
  if (!d) return;
  // Names come with a length. At most 64 bytes go into a zeroed buffer of 65, so the message
  // always gets a terminated string.
  char name[65] = {};
  if (d->name) std::memcpy(name, d->name, (size_t)(d->nameLength < 64 ? d->nameLength : 64));
  xpmlog(337, 1420, name);
  xexit(QOR_RC_SYNTAX, 0);
}

// LS-means are means over the levels of CLASS effects: an effect of the
// model with a continuous variable has none.
void checkLsmeansEffects(const NrvContext* ctx, const ParsedStatement* s) {
  // Needs the model that readModel built. Without a model or an effect list there is nothing to
  // check.
  const LevelizeModel* m = ctx->levelizer.model;
  const OptionSlot* o = qorStatementSlot(s, 1);
  if (!m || !o || !o->present || !o->isList) return;
  EffectSpec* const* effects = static_cast<EffectSpec* const*>(o->items);
  for (int32_t k = 0; k < o->list.count && effects; k++) {
    int32_t first = -1, count = 0;
    // An effect with no match in the fixed model is passed over here, and of several matches the
    // first one decides.
    if (!effects[k] || !zlevMatchKTLEfToEf(effects[k], m, nullptr, &first, &count) || count < 1) continue;
    const LevelizeEffect* e = &m->effects[first];
    if (e->contCount == 0) continue;
    xpmlog(337, 1422, e->name ? e->name : "");
    xexit(QOR_RC_SYNTAX, 0);
  }
}

// MODEL options; returns the DDFM code given (-1 none).
int readModel(NrvContext* ctx, ParsedStatement* m, QorDataSet* ds) {
  // Response variables first, then the fixed model, then the options. INFLUENCE and the test flags
  // depend on the fixed model and on the flags set above them, so the order matters.
  const OptionSlot* resp = qorStatementSlot(m, 4);
  int32_t n = resp && resp->isList ? resp->list.count : 0;
  ctx->levelizer.responseCount = n;
  // One entry for each response. Only hostVar is filled here; the other fields stay zero from the
  // allocation.
  ctx->levelizer.responses =
      n ? static_cast<LevelizeClassVar*>(stepAlloc((int64_t)sizeof(LevelizeClassVar) * n)) : nullptr;
  for (int32_t i = 0; i < n; i++) {
    QorVarDesc* d = static_cast<QorVarDesc*>(stepAlloc(sizeof(QorVarDesc)));
    // The descriptor is allocated for each response because the entry keeps pointing at it after
    // the loop.
    if (!isNumericVar(ds, static_cast<const int32_t*>(resp->items)[i], d)) {
      char name[65] = {};
      if (d->name) std::memcpy(name, d->name, (size_t)(d->nameLength < 64 ? d->nameLength : 64));
      xpmlog(337, 304, name);
      xexit(QOR_RC_SYNTAX, 0);
    }
    ctx->levelizer.responses[i].hostVar = d;
  }
  // Must come before readInfluence, which resolves its effect list through the levelizer.
  buildFixedModel(ctx, m, ds);
  const OptionSlot* effects = qorStatementSlot(m, 5);
  // False only when bit 1 is set and no effect is listed. Everything that tests or prints fixed
  // effects is then switched off below.
  bool haveFixed = nrvBit(m, 1) == 0 || (effects && effects->isList && effects->list.count > 0);
  // Bit 2 asks for all three types at once; bits 4, 5 and 6 ask for types 1, 2 and 3 singly.
  ctx->printE1 = haveFixed && (nrvBit(m, 2) || nrvBit(m, 4));
  ctx->printE2 = haveFixed && (nrvBit(m, 2) || nrvBit(m, 5));
  ctx->printE3 = haveFixed && (nrvBit(m, 2) || nrvBit(m, 6));
  ctx->printCovB = nrvBit(m, 8);
  ctx->printCovBI = nrvBit(m, 9);
  ctx->printCorrB = nrvBit(m, 10);
  // Also set when there are no fixed effects, so later conditions can rely on noTests alone.
  ctx->noTests = nrvBit(m, 12) || !haveFixed;
  ctx->modelCL = nrvBit(m, 17);
  ctx->modelChisq = nrvBit(m, 19);
  ctx->printIntercept = nrvBit(m, 20);
  ctx->vciry = nrvBit(m, 24);
  ctx->vciy = nrvBit(m, 25);
  ctx->vir = nrvBit(m, 26);
  ctx->viy = nrvBit(m, 27);
  ctx->vdiag = nrvBit(m, 28);
  ctx->fullX = nrvBit(m, 36);
  ctx->residualOption = nrvBit(m, 38);
  ctx->lComponents = nrvBit(m, 39) && haveFixed && !ctx->noTests;
  ctx->influenceRequested = nrvBit(m, 40);
  if (ctx->influenceRequested) readInfluence(ctx, m);
  ctx->uniqueNames = !nrvBit(m, 43);
  ctx->modelAlpha = 0.05;
  // Giving the level turns on the confidence limits even when the value is rejected; a rejected
  // value is reported and 0.05 stays. This has to precede printSolution, which reads modelCL.
  if (nrvHas(m, 1)) {
    double a = nrvNum(m, 1, 0.05);
    ctx->modelCL = 1;
    if (a > 0 && a < 1) ctx->modelAlpha = a;
    else xpmlog(337, 916, "MODEL");
  }
  ctx->printSolution = nrvBit(m, 13) || ctx->modelCL;
  // The solution's standard errors and df, and the CovB tables, need the
  // fixed-effects covariance and its df whether or not tests are asked for.
  ctx->fixedCovRequest = ctx->printSolution || ctx->printCovB || ctx->printCovBI || ctx->printCorrB;
  ctx->singularTol = nrvNum(m, 2, kDefaultTol);
  ctx->zetaTol = nrvNum(m, 3, 1e-8);
  ctx->singcholTol = nrvNum(m, 8, kDefaultTol);
  ctx->singresTol = nrvNum(m, 12, kDefaultTol);
  // The floor of variances is the same SINGRES= tolerance under its other name.
  ctx->residVarMin = ctx->singresTol;
  const OptionSlot* ht = qorStatementSlot(m, 9);
  if (ht && ht->isList && ht->list.count > 0) {
    for (int32_t i = 0; i < ht->list.count; i++) {
      // A list of 1 and 3 sets htype1 and htype3. Values other than 1, 2 and 3 have no effect, and
      // the default of type 3 applies only when the list is missing or empty.
      int t = (int)static_cast<const double*>(ht->items)[i];
      if (t == 1) ctx->htype1 = 1;
      if (t == 2) ctx->htype2 = 1;
      if (t == 3) ctx->htype3 = 1;
    }
  } else {
    ctx->htype3 = 1;
  }
  // Comes last so that it clears both the requested types and the default.
  if (!haveFixed || ctx->noTests) ctx->htype1 = ctx->htype2 = ctx->htype3 = 0;
  const OptionSlot* mr = qorStatementSlot(m, 10);
  if (mr && mr->isList && mr->list.count > 0) {
    ctx->haveModRes = 1;
    // Only the pointer is kept, as for ddfValues below. The items stay in the parsed statement,
    // which must live as long as they are read.
    ctx->modResVars = mr->items;
  }
  const OptionSlot* ddf = qorStatementSlot(m, 11);
  if (ddf && ddf->isList) {
    ctx->ddfCount = ddf->list.count;
    ctx->ddfValues = static_cast<double*>(ddf->items);
  }
  if (nrvHas(m, 14)) {
    ctx->outpData = static_cast<QorDataSet*>(qorStatementSlot(m, 14)->ref);
    ctx->haveOutp = 1;
  }
  if (nrvHas(m, 15)) {
    ctx->outpmData = static_cast<QorDataSet*>(qorStatementSlot(m, 15)->ref);
    ctx->haveOutpm = 1;
  }
  // 0 is a valid code, so a missing option needs the separate value -1.
  return nrvHas(m, 13) ? (int)nrvNum(m, 13, 0) : -1;
}

}  // namespace

int32_t nrvNumCPUS() {
  // The session's CPUCOUNT= (its OPTIONS statement) bounds every procedure's
  // threads; the machine's count where the session has none.
  double option = 0;
  // The bounds keep the cast within 32 bits and reject counts below 1; a failed look-up or a
  // rejected value falls through to the host option. 8 is the length of the option name.
  if (xyrngef("CPUCOUNT", 8, 0, 0, 0, &option, 0, 0) == 0 && option >= 1 && option < 2e9) return (int32_t)option;
  int64_t cpus = 0, size = 8;
  static const HKChar kCpuCount[] = U"host.cpucount";
  // Without a handle, on a failed look-up or with a count below 1 the answer is 1, so callers
  // always get at least one thread.
  HKHandle* h = Exported_HKHandle;
  if (!h || hkNameValueGet(h, kCpuCount, (int64_t)(sizeof kCpuCount / 4 - 1), HKNV_INT64, &cpus, &size) != 0 ||
      cpus < 1)
    return 1;
  // The host gives a 64-bit count; it is capped, since a plain cast could turn negative.
  return cpus > 0x7FFFFFFF ? 0x7FFFFFFF : (int32_t)cpus;
}

int32_t nrvprs(NrvContext* ctx) {
  // Sets up output, grammar and scan record, runs the parse, then hands the statements to
  // nrvReadBack. The scan record and the parse context are set only for the duration of the parse.
  StepOutputContext* out = qorStepOutput();
  // The output manager exists before anything is parsed: every table, note
  // and MAKE request of the step goes under it.
  ctx->tableRec = static_cast<NrvTableRec*>(stepAlloc(sizeof(NrvTableRec)));
  ctx->tableRec->hostBlock = vmalcp_handler(qorGcb()->sessionPool, 32, 0x3004);
  if (!ctx->tableRec->hostBlock) qorOutOfMemory();
  std::memset(ctx->tableRec->hostBlock, 0, 32);
  // The table record has to be zeroed and its host block in place before the output manager starts
  // on it.
  if (xobinit(ctx->tableRec, 0) != 0) xexit(QOR_RC_OUTPUT_FAILURE, 0);
  nrvtvep(ctx->tableRec);
  GrammarRecord* grammar = nrvgrm();
  NrvParseHelp* help = static_cast<NrvParseHelp*>(stepAlloc(sizeof(NrvParseHelp)));
  help->ctx = ctx;
  ctx->currentStatementName = static_cast<char*>(stepAlloc(6));
  // Six blanks with no terminating zero: a fixed-width field, not a C string.
  std::memset(ctx->currentStatementName, ' ', 6);
  // The step's own scan record is set aside here and put back after zxlpars, before parse errors
  // are acted on.
  void* previousScan = out->scanRecord;
  out->scanRecord = help;
  help->anchor = xtanch(nullptr);
  xttkid(help->anchor, "=", 1);
  help->savedWord = out->savedWord;
  nrvSetParseContext(ctx);

  // Entries left zero have no callback. Entry 1 has nrvchk run before and nrvnamAfter run after.
  ParserCallbackEntry table[QOR_PARSER_CALLBACKS] = {};
  table[1].after = nrvnamAfter;
  table[1].before = nrvchk;
  StatementProcessor* sp = xsstmti(grammar, nrvtok, nullptr, nullptr, nrvnam);
  zefprsf(xspstate());
  if (!sp) xexit(QOR_RC_ERROR, 0);
  help->processor = sp;
  ctx->oskContext = zxlpars(ctx, sp, table, nullptr);
  out->scanRecord = previousScan;
  nrvSetParseContext(nullptr);
  // Ends the step before any statement is read, so nrvReadBack does not see a parse that was
  // flagged as failed.
  if (out->parseError) xexit(QOR_RC_SYNTAX, 0);
  // Without the service its statements are not run: say so for each of them.
  if (ctx->oskContext && !ctx->oskContext->ops) {
    // One message for each such statement; the others are left out of it and the step goes on.
    for (ParsedStatement* s = nrvFirstStatement(); s; s = s->next)
      if (qorIsPostfitStatement(s)) {
        // The keyword may end in a blank or a zero, so it is copied up to either, at most 32
        // characters, leaving room for the terminator.
        char word[33];
        int n = 0;
        while (n < 32 && s->keyword[n] != ' ' && s->keyword[n]) {
          word[n] = s->keyword[n];
          n++;
        }
        word[n] = 0;
        xpmlog(1, 201, word);
        // Raises the return code to 4 but never lowers a higher one.
        if (ctx->stepReturnCode < 4) ctx->stepReturnCode = 4;
      }
  }
  return nrvReadBack(ctx, nrvFirstStatement());
}

// Reads the statements in order of dependence: procedure, MODEL, RANDOM and REPEATED, then the
// rest. The df method is settled in between, because its default depends on which statements were
// found.
int32_t nrvReadBack(NrvContext* ctx, ParsedStatement* first) {
  ParsedStatement* proc = first;
  if (!proc) xexit(QOR_RC_SYNTAX, 0);
  // A missing input data set ends the step, since every variable number in the statements is
  // resolved against it.
  QorDataSet* ds = nrvHas(proc, 11) ? static_cast<QorDataSet*>(qorStatementSlot(proc, 11)->ref) : nullptr;
  if (!ds) {
    xpmlog(337, 300);
    xexit(QOR_RC_SYNTAX, 0);
  }
  ctx->levelizer.source = static_cast<LevelizeSource*>(stepAlloc(sizeof(LevelizeSource)));
  ctx->levelizer.source->dataSet = ds;
  xvallvr(ds, &ctx->dataSetVarInfo);
  xvsele(ds);
  readProcedure(ctx, proc);
  nrvNoteInertOptions(first);

  // A procedure statement with nothing after it gets its own message, ahead of the one for a
  // missing MODEL.
  if (!proc->next) {
    xpmlog(337, 301);
    xexit(QOR_RC_SYNTAX, 0);
  }
  ParsedStatement* model = nullptr;
  // With several MODEL statements nrvfst hands back the last one; that one is read and the message
  // below reports the repetition.
  int models = nrvfst("MODEL", &model);
  if (models == 0) {
    xpmlog(337, 302);
    xexit(QOR_RC_SYNTAX, 0);
  }
  if (models > 1) xpmlog(337, 303, "MODEL");
  int ddfm = readModel(ctx, model, ds);

  // Denominator degrees of freedom given on MODEL.
  if (ddfm >= 0) {
    // Stored even when the next tests refuse it. They set ddfm to -1, and the default choice
    // further down then replaces the stored method. For example, code 2 with EMPIRICAL stores 2,
    // logs a message and ends with a default.
    ctx->ddfMethod = ddfm;
    if (ddfm == 2 && ctx->empirical) {
      xpmlog(337, 311, "EMPIRICAL");
      ddfm = -1;
    } else if ((ddfm == 4 || ddfm == 5) && ctx->empirical) {
      xpmlog(337, 312, "EMPIRICAL");
      ddfm = -1;
    }
  }
  // Cleared before the df record is considered, so a refused request does not allocate one.
  if ((ctx->anovaF || ctx->anovaFr) && ctx->empirical) {
    xpmlog(337, 313, "EMPIRICAL");
    ctx->anovaF = ctx->anovaFr = 0;
  }
  if (ddfm == 2 || ddfm == 4 || ddfm == 5 || ctx->anovaF || ctx->anovaFr) {
    ctx->dfRecord = static_cast<NrvDfRecord*>(stepAlloc(sizeof(NrvDfRecord)));
    ctx->dfRecord->firstOrder = nrvBit(model, 44);
    if (ctx->anovaFr) xpmlog(337, 427);
  }
  // Set when nothing names a method. The choice then waits for nrvReadRandomRepeatedParms: 0 with
  // RANDOM statements, 1 without.
  bool ddfmOpen = false;
  // The first match wins: bit 34 of MODEL or the sparse option gives 3, then bit 33 gives 0, then
  // bit 25 of the procedure statement gives 1.
  if (ddfm < 0) {
    if (nrvBit(model, 34) || ctx->sparseOption) ctx->ddfMethod = 3;
    else if (nrvBit(model, 33)) ctx->ddfMethod = 0;
    else if (nrvBit(proc, 25)) ctx->ddfMethod = 1;
    else ddfmOpen = true;
  }

  // Builds what the next lines check, and supplies the statement counts for the df default.
  nrvReadRandomRepeatedParms(ctx, proc, model);
  checkContinuousEffects(ctx->levelizer.model);
  checkContinuousEffects(ctx->randomModel);
  checkContinuousEffects(ctx->repeatedModel);
  // Without RANDOM and REPEATED statements the residual df are used whatever was asked.
  if (ctx->randomStatementCount == 0 && !ctx->haveRepeated && ctx->residualMethod != 1) ctx->ddfMethod = 3;
  else if (ddfmOpen) ctx->ddfMethod = ctx->randomStatementCount > 0 ? 0 : 1;

  // PERFORMANCE.
  ParsedStatement* perf = nullptr;
  int perfs = nrvfst("PERFORMANCE", &perf);
  if (perfs > 1) xpmlog(337, 303, "PERFORMANCE");
  int threads = 0;
  if (perf) {
    ctx->noThreads = nrvBit(perf, 2);
    if (nrvHas(perf, 2)) threads = (int)nrvNum(perf, 2, 0);
    // Read after slot 2, so slot 1 wins when both are given. A result of 0 leaves the number to
    // nrvNumCPUS.
    if (nrvHas(perf, 1)) threads = (int)nrvNum(perf, 1, 0);
  }
  // NOTHREADS: every stage runs on the reading thread.
  ctx->threadCount = ctx->noThreads ? 1 : (!perf || threads == 0) ? nrvNumCPUS() : threads;
  // Later code can test anovaF alone to cover both options. A request dropped because of EMPIRICAL
  // stays dropped, since both flags were cleared.
  if (ctx->anovaFr) ctx->anovaF = 1;

  // BY and ID.
  const OptionSlot* by = qorStatementSlot(proc, 0);
  if (by && by->isList && by->list.count > 0) {
    ctx->byVarCount = by->list.count;
    ctx->byVars = static_cast<int32_t*>(by->items);
    xffile(ds, 70, ctx->byVars, ctx->byVarCount);
  }
  if (nrvBit(proc, 14)) {
    const OptionSlot* id = qorStatementSlot(proc, 3);
    // haveId can be set with a count of 0, when the bit is on but no list came with it; users of
    // idVars must go by the count.
    ctx->haveId = 1;
    ctx->idVarCount = id && id->isList ? id->list.count : 0;
    ctx->idVars = id ? static_cast<int32_t*>(id->items) : nullptr;
    if (ctx->idVarCount) xffile(ds, 70, ctx->idVars, ctx->idVarCount);
  }
  ctx->utObsRecordLength = 8;

  // WEIGHT.
  const OptionSlot* w = qorStatementSlot(proc, 18);
  if (w && w->isList && w->list.count > 0) {
    // Holds the number of variables listed, but only the first is checked and used, hence
    // weightCount 1.
    ctx->haveWeight = (int16_t)w->list.count;
    QorVarDesc* d = static_cast<QorVarDesc*>(stepAlloc(sizeof(QorVarDesc)));
    if (!isNumericVar(ds, static_cast<const int32_t*>(w->items)[0], d)) {
      xpmlog(337, 307, "WEIGHT");
      xexit(QOR_RC_SYNTAX, 0);
    }
    ctx->levelizer.weightVars = static_cast<LevelizeClassVar*>(stepAlloc(sizeof(LevelizeClassVar)));
    ctx->levelizer.weightVars->hostVar = d;
    ctx->levelizer.weightCount = 1;
  }

  // CONTRAST, ESTIMATE, LSMEANS, PRIOR, MAKE.
  bool seedGiven = false, seedSet = false, adjustNoRow = false, makeNoted = false;
  // Starts at the procedure statement, whose keyword matches none of the branches. The order of
  // statements matters for the seeds, where the last one given stays.
  for (ParsedStatement* s = first; s; s = s->next) {
    if (nrvKeyword(s, "CONTRAST") || nrvKeyword(s, "ESTIMATE")) {
      ctx->haveContrast = 1;
      if (nrvBit(s, 2)) ctx->contrastRandom = 1;
      if (nrvKeyword(s, "ESTIMATE") && nrvHas(s, 16)) {
        double a = nrvNum(s, 16, 0.05);
        // Only reports the value. The negated form also catches a missing value, for which both
        // comparisons are false.
        if (!(a > 0 && a < 1)) xpmlog(337, 916, "ESTIMATE");
      }
      // Coefficients divided by 0 (or by a missing value) mean nothing.
      if (nrvKeyword(s, "ESTIMATE") && nrvHas(s, 9)) {
        const double d = nrvNum(s, 9, 1.0);
        // A NaN is unequal to itself, so d == d fails for it.
        if (!(d == d) || d == 0.0) {
          xpmlog(337, 1421, "DIVISOR=");
          xexit(QOR_RC_SYNTAX, 0);
        }
      }
    } else if (nrvKeyword(s, "LSMEAN")) {
      ctx->haveLsmeans = 1;
      // Relies on the fixed model from readModel; an effect with a continuous variable ends the
      // step.
      checkLsmeansEffects(ctx, s);
      if (nrvHas(s, 5)) {
        double a = nrvNum(s, 5, 0.05);
        if (!(a > 0 && a < 1)) xpmlog(337, 916, "LSMEANS");
      }
      const OptionSlot* adj = qorStatementSlot(s, 8);
      if (adj && adj->isList && adj->list.count > 0) {
        // Remembered for one message after the loop, which also depends on the df method.
        if (!nrvBit(s, 22)) adjustNoRow = true;
        // Only the code -5 takes a seed, from slot 15; it is looked for in the first element of
        // the list.
        if (static_cast<const int32_t*>(adj->items)[0] == -5) {
          int64_t seed = readSeed(s, 15);
          // A later seed that differs is reported and then replaces the earlier one: 11 followed
          // by 22 leaves 22 with one message, while 11 twice gives none.
          if (seedSet && seed != ctx->simSeed) xpmlog(337, 237, (long long)seed);
          ctx->simSeed = seed;
          seedSet = seedGiven = true;
        }
      }
      if (nrvBit(s, 7) && !nrvBit(s, 5)) {
        const OptionSlot* v = qorStatementSlot(s, 17);
        const OptionSlot* x = qorStatementSlot(s, 18);
        int nv = v && v->isList ? v->list.count : 0, nx = x && x->isList ? x->list.count : 0;
        // The request is honoured only when both lists have the same number of elements.
        if (nv == nx) ctx->lsmAt = 1;
      }
    } else if (nrvKeyword(s, "PRIOR")) {
      ctx->havePrior = 1;
      ctx->priorSeed = readSeed(s, 5);
      zranms(&ctx->priorSeed, 1);
    } else if (nrvKeyword(s, "MAKE")) {
      // One note for the step, however many MAKE statements there are.
      if (!makeNoted) xpmlog(337, 40);
      makeNoted = true;
      const OptionSlot* name = qorStatementSlot(s, 1);
      const OptionSlot* out = qorStatementSlot(s, 2);
      if (ctx->tableRec && name && name->items && out) {
        const char* text = static_cast<const char*>(name->items);
        nrvtdat(ctx->tableRec, text, (int64_t)std::strlen(text), out->ref);
      }
    }
  }
  if (adjustNoRow && (ctx->ddfMethod == 2 || ctx->ddfMethod == 4 || ctx->ddfMethod == 5)) xpmlog(337, 100);
  // Done after the loop so that the seeds are compared as given. zranms works through the pointer,
  // and a seed that comes back different is reported.
  if (seedGiven) {
    int64_t given = ctx->simSeed;
    zranms(&ctx->simSeed, 1);
    if (ctx->simSeed != given) xpmlog(337, 236, (long long)ctx->simSeed);
  } else {
    ctx->simSeed = 0;
  }

  nrvReadPlots(ctx, proc, model);

  // The read-back leaves the working data and pools unset, so a null here means not yet created.
  ctx->utData = ctx->utRaw = ctx->utObs = nullptr;
  ctx->workPool = ctx->workPool2 = nullptr;
  return 0;
}

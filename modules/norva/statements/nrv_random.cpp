// Read-back of PARMS, RANDOM and REPEATED: options, print subject lists,
// auxiliary data sets and the residual-variance handling.
#include "statements/nrv_random.h"

#include <cstring>

#include "qor/runtime/pool_handlers.h"
#include "qor/services.h"
#include "state/nrv_context.h"
#include "statements/nrv_reffects.h"
#include "statements/nrvparse.h"
#include "statements/stmt_access.h"

namespace {

// The zero fill is relied on: ldataSets entries stay null for statements without LDATA=, and the
// slots of a synthesized REPEATED read as not present.
void* stepAlloc(int64_t size) {
  void* p = vmalcp_handler(qorGcb()->sessionPool, size, 0x3006);
  if (!p) qorOutOfMemory();
  std::memset(p, 0, (size_t)size);
  return p;
}

// Gives null for a missing slot, an option not written, or a slot that holds a list. The reference
// is cast unchecked, so pass only slots that hold a data set.
QorDataSet* dataSetOf(const ParsedStatement* s, int slot) {
  const OptionSlot* o = qorStatementSlot(s, slot);
  return o && o->present && !o->isList ? static_cast<QorDataSet*>(o->ref) : nullptr;
}

// An auxiliary data set must hold the BY variables of the input.
void checkByVars(NrvContext* ctx, QorDataSet* aux, const char* what) {
  QorDataSet* input = nrvInputDataSet(&ctx->levelizer);
  // A null aux passes, so callers hand over optional data sets without testing them first. A
  // nonzero result from xbylist ends the step.
  if (aux && xbylist(input, aux) != 0) {
    xpmlog(337, 310, what);
    xexit(QOR_RC_ERROR, 0);
  }
}

// Effects parsed into a list slot; -1 when the effect-list parser is not there to count them.
int32_t effectCount(const ParsedStatement* s, int slot) {
  StatementParseState* st = xspstate();
  // Kept apart from 0, because readRandom rejects a statement only when the count is exactly 0.
  if (!st || !st->callback) return -1;
  return nrvListCount(s, slot);
}

// Must run before the RANDOM and REPEATED statements are read, since it can set residualMethod,
// which both of them test.
void readParms(NrvContext* ctx, const ParsedStatement* p, bool haveRepeated) {
  ctx->iterate = nrvBit(p, 1) ? 0 : 1;
  ctx->pNumDer = nrvBit(p, 5);
  ctx->logDetH = nrvBit(p, 7);
  if (nrvBit(p, 9)) ctx->noBound = 1;
  QorDataSet* pdata = dataSetOf(p, 3);
  checkByVars(ctx, pdata, "PARMSDATA=");
  ctx->covParmsConstrained = (int16_t)nrvListCount(p, 5);
  // The count is taken only when there is an array, so a nonzero count never goes with a null
  // pointer.
  ctx->lowerBoundCount = nrvNumbers(p, 6) ? nrvListCount(p, 6) : 0;
  // The pointer is stored as nrvNumbers returns it, with no copy made here.
  ctx->lowerBoundValues = const_cast<double*>(nrvNumbers(p, 6));
  ctx->upperBoundCount = nrvNumbers(p, 7) ? nrvListCount(p, 7) : 0;
  ctx->upperBoundValues = const_cast<double*>(nrvNumbers(p, 7));
  // With neither a value list nor PARMSDATA= there is nothing to hold fixed, so iteration is
  // turned back on even if bit 1 had turned it off.
  if (nrvListCount(p, 1) == 0 && !pdata) ctx->iterate = 1;
  // Constraints or bounds without bit 3 and without a REPEATED statement select method 1. That
  // later makes nrvReadRandomRepeatedParms synthesize a REPEATED statement.
  if ((ctx->covParmsConstrained || ctx->lowerBoundCount || ctx->upperBoundCount) && !nrvBit(p, 3) && !haveRepeated)
    ctx->residualMethod = 1;
  // Stands last so that its iterate = 1 overrides whatever the options above chose.
  if (ctx->typeMethod) {
    xpmlog(337, 161);
    ctx->typeMethod = 0;
    ctx->estMethod = 0;
    ctx->iterate = 1;
  }
}

// The effect models are built only when the effect lists were parsed.
bool modelsBuilt(NrvContext* ctx) { return ctx->levelizer.model != nullptr; }

// Runs once per RANDOM statement with j counting from 1. Print flags are or-ed together, so an
// option on one statement holds for all of them.
void readRandom(NrvContext* ctx, ParsedStatement* s, int j) {
  if (effectCount(s, 1) == 0) {
    xpmlog(337, 324, "RANDOM");
    xexit(QOR_RC_SYNTAX, 0);
  }
  if (modelsBuilt(ctx)) {
    // Only the first statement creates the model; later ones append their effects to it.
    if (j == 1) ctx->randomModel = nrvNewEffectModel();
    REffects(ctx->randomModel, &ctx->levelizer, "RANDOM", s, ctx->randomSubjects, ctx->randomGroups, j);
  }
  ctx->printRandomSolution |= nrvBit(s, 1);
  ctx->printRatios |= nrvBit(s, 2);
  ctx->randomCL |= nrvBit(s, 3);
  ctx->printGMatrix |= nrvBit(s, 5);
  ctx->printGC |= nrvBit(s, 6);
  ctx->printGCI |= nrvBit(s, 7);
  ctx->printGCIU |= nrvBit(s, 8);
  ctx->printGCorr |= nrvBit(s, 9);
  ctx->printGI |= nrvBit(s, 10);
  ctx->printGIU |= nrvBit(s, 11);
  ctx->printV |= nrvBit(s, 13);
  ctx->printVC |= nrvBit(s, 14);
  ctx->printVCI |= nrvBit(s, 15);
  ctx->printVCorr |= nrvBit(s, 16);
  ctx->printVI |= nrvBit(s, 17);
  ctx->noFullZ |= nrvBit(s, 18);
  // The first statement can only turn the local variance on and later ones can only turn it off.
  // With bit 4 on the first statement the value is left as it was. readRepeated overwrites the
  // result if it runs.
  if (j == 1 && ctx->residualMethod == 2 && !nrvBit(s, 4)) ctx->localVariance = 1;
  else if (j > 1 && nrvBit(s, 4)) ctx->localVariance = 0;
  // For these five options the bit number and the slot number of the subject list are the same. A
  // bit without numbers still calls SortList, which then adds the first subject.
  if (nrvBit(s, 13)) SortList(s, 13, &ctx->vPrintSubjects);
  if (nrvBit(s, 14)) SortList(s, 14, &ctx->vcPrintSubjects);
  if (nrvBit(s, 15)) SortList(s, 15, &ctx->vciPrintSubjects);
  if (nrvBit(s, 16)) SortList(s, 16, &ctx->vcorrPrintSubjects);
  if (nrvBit(s, 17)) SortList(s, 17, &ctx->viPrintSubjects);
  // Giving alpha also asks for the limits. Both ends are excluded: 0 or 1 brings the message and
  // falls back to 0.05, while 0.1 is taken as it is.
  if (nrvHas(s, 9)) {
    double a = nrvNum(s, 9, 0.05);
    ctx->randomCL = 1;
    if (a > 0 && a < 1) {
      ctx->randomAlpha = a;
    } else {
      xpmlog(337, 916, "RANDOM");
      ctx->randomAlpha = 0.05;
    }
  }
  // Limits are printed with the solution, so this follows the alpha handling, which may have just
  // set randomCL.
  if (ctx->randomCL) ctx->printRandomSolution = 1;
  QorDataSet* g = dataSetOf(s, 10);
  QorDataSet* b = dataSetOf(s, 11);
  QorDataSet* l = dataSetOf(s, 12);
  checkByVars(ctx, g, "GDATA=");
  checkByVars(ctx, b, "BDATA=");
  checkByVars(ctx, l, "LDATA=");
  // The first statement that names a GDATA= or BDATA= wins; later ones are checked for BY
  // variables but not stored.
  if (g && !ctx->gdata) ctx->gdata = g;
  if (b && !ctx->bdata) ctx->bdata = b;
  // Each RANDOM statement's LIN(q) reads its own LDATA= (by statement index).
  if (l) {
    // Allocated at the first LDATA= with one pointer per RANDOM statement. With three statements
    // and LDATA= only on the second, entry 1 is set and entries 0 and 2 stay null.
    if (!ctx->ldataSets) ctx->ldataSets = static_cast<void**>(stepAlloc(8 * (int64_t)nrvfst("RANDOM", nullptr)));
    ctx->ldataSets[j - 1] = l;
    if (!ctx->randomLdata) ctx->randomLdata = l;
  }
}

// Also reads the synthesized statement, so each option has to have a meaning when it is absent.
void readRepeated(NrvContext* ctx, ParsedStatement* s) {
  if (modelsBuilt(ctx)) {
    ctx->repeatedModel = nrvNewEffectModel();
    REffects(ctx->repeatedModel, &ctx->levelizer, "REPEATED", s, ctx->repeatedSubjects, ctx->repeatedGroups, 1);
  }
  // Only the statement's own LOCAL options give its structure a variance of
  // its own: the one the RANDOM statements set would stand beside the
  // profiled residual variance, and the two cannot be told apart.
  ctx->localVariance = nrvBit(s, 1) || nrvBit(s, 2) || nrvBit(s, 3) ? 1 : 0;
  // If bits 2 and 3 are both set, bit 2 decides and the mode is 1.
  ctx->weightMode = nrvBit(s, 2) ? 1 : nrvBit(s, 3) ? 2 : 0;
  // Here bit and slot numbers differ, unlike in RANDOM: entry k pairs bit kPrint[k] with subject
  // list slot 11 + k, so bit 4 uses slot 11 and bit 8 uses slot 15. The three arrays must keep the
  // same order.
  static const int kPrint[5] = {4, 5, 6, 7, 8};
  int16_t* flags[5] = {&ctx->printR, &ctx->printRC, &ctx->printRCI, &ctx->printRCorr, &ctx->printRI};
  void** lists[5] = {&ctx->rPrintSubjects, &ctx->rcPrintSubjects, &ctx->rciPrintSubjects,
                     &ctx->rcorrPrintSubjects, &ctx->riPrintSubjects};
  for (int k = 0; k < 5; k++)
    if (nrvBit(s, kPrint[k])) {
      *flags[k] = 1;
      SortList(s, 11 + k, lists[k]);
    }
  ctx->printRCIR = nrvBit(s, 9);
  ctx->printRCIY = nrvBit(s, 10);
  ctx->printRIR = nrvBit(s, 11);
  ctx->printRIY = nrvBit(s, 12);
  ctx->printRDiag = nrvBit(s, 13);
  ctx->localVar = nrvBit(s, 14);
  ctx->hlmOption = nrvBit(s, 15);
  ctx->hlpsOption = nrvBit(s, 16);
  // Bit 20 is refused with a message when a PARMS statement exists; otherwise it also switches
  // iteration off.
  if (nrvBit(s, 20)) {
    if (nrvfst("PARMS", nullptr) > 0) {
      xpmlog(337, 165);
      ctx->sscp = 0;
    } else {
      ctx->sscp = 1;
      ctx->iterate = 0;
    }
  }
  if ((ctx->printRCIR || ctx->printRCIY || ctx->printRIR || ctx->printRIY) && !ctx->haveOutpm) ctx->haveOutp = 1;
  if (nrvListCount(s, 16) > 0) ctx->extraResidual = 1;
  if (modelsBuilt(ctx)) {
    // Tests whether the list was given, not its length: a list given but empty reaches LEffects,
    // which ends the step with a syntax error.
    if (nrvListGiven(s, 16)) ctx->localAddModel = LEffects(nrvNewEffectModel(), &ctx->levelizer, s, 16);
    if (nrvListGiven(s, 18)) ctx->localExpModel = LEffects(nrvNewEffectModel(), &ctx->levelizer, s, 18);
    if (nrvListGiven(s, 20)) ctx->localQuadModel = LEffects(nrvNewEffectModel(), &ctx->levelizer, s, 20);
  }
  if (nrvBit(s, 19)) {
    ctx->localPom = 1;
    ctx->pomData = dataSetOf(s, 25);
    checkByVars(ctx, ctx->pomData, "POM");
  }
  // A plain LOCAL: LOCALW and NONLOCALW give the local part as LOCAL does.
  if ((nrvBit(s, 1) || nrvBit(s, 2) || nrvBit(s, 3)) && nrvListCount(s, 18) == 0) {
    if (ctx->residualMethod >= 2 && ctx->ddfMethod == 5) {
      xpmlog(337, 1193);
      xexit(QOR_RC_ERROR, 0);
    }
    // Method 2 needs only the flag. Otherwise slot 0 asks LEffects for a model that shares the
    // fixed model's variables but has no effects of its own.
    if (ctx->residualMethod == 2) ctx->extraResidual = 1;
    else if (modelsBuilt(ctx) && !ctx->localExpModel)
      ctx->localExpModel = LEffects(nrvNewEffectModel(), &ctx->levelizer, s, 0);
  }
  ctx->repeatedLdata = dataSetOf(s, 22);
  checkByVars(ctx, ctx->repeatedLdata, "LDATA=");
  ctx->pomDerStep = nrvNum(s, 23, 0.001);
  ctx->pomTol = nrvNum(s, 24, 1e-8);
  // Without a SUBJECT= or GROUP= list the request cannot go on. A synthesized REPEATED has
  // neither, so it ends here too.
  if (ctx->anovaF && !nrvListGiven(s, 2) && !nrvListGiven(s, 3)) {
    xpmlog(337, 429);
    xexit(QOR_RC_INVALID_REQUEST, 0);
  }
}

// A REPEATED statement without effects or options, read like a written one.
ParsedStatement* synthesizedRepeated(ParsedStatement* proc) {
  ParsedStatement* r = static_cast<ParsedStatement*>(stepAlloc(sizeof(ParsedStatement)));
  std::memset(r->keyword, ' ', sizeof r->keyword);
  std::memcpy(r->keyword, "REPEATED", 8);
  r->slotCount = 35;
  r->slots = static_cast<OptionSlot*>(stepAlloc(35 * (int64_t)sizeof(OptionSlot)));
  // Appended at the end, so walks along the list from proc find it like a written statement. proc
  // must not be null.
  ParsedStatement* last = proc;
  while (last->next) last = last->next;
  last->next = r;
  return r;
}

}  // namespace

// Builds a new list by insertion into the old one. With old subjects 0, 3 and the numbers 2, 3,
// the values become 1 and 2 and the result is 4, 0, 1, 2, 3, the leading 4 being the count. Equal
// subjects are all kept.
void SortList(const ParsedStatement* s, int slot, void** list) {
  int32_t* old = static_cast<int32_t*>(*list);
  int32_t oldCount = old ? old[0] : 0;
  int32_t n = nrvListCount(s, slot);
  const double* values = nrvNumbers(s, slot);
  // An option without numbers still adds one entry, so room for at least one is needed.
  int32_t grow = n > 0 ? n : 1;
  int32_t* fresh = static_cast<int32_t*>(stepAlloc(4 * (int64_t)(1 + oldCount + grow)));
  int32_t count = 0;
  int32_t* items = fresh + 1;
  if (n == 0) {
    items[count++] = 0;  // the first subject goes in front
    for (int32_t i = 0; i < oldCount; i++) items[count++] = old[1 + i];
  } else {
    for (int32_t i = 0; i < oldCount; i++) items[count++] = old[1 + i];
    for (int32_t k = 0; k < n; k++) {
      int32_t v = (int32_t)values[k] - 1;
      int32_t at = count;
      while (at > 0 && items[at - 1] > v) {
        items[at] = items[at - 1];
        at--;
      }
      items[at] = v;
      count++;
    }
  }
  fresh[0] = count;
  // Freed only now, because the loops above copy from it.
  if (old) vmfree_handler(qorGcb()->sessionPool, old, 0, 4);
  *list = fresh;
}

// Reads PARMS, then RANDOM, then REPEATED. The order matters: PARMS and GDATA= can set
// residualMethod to 1, and that decides whether a missing REPEATED is synthesized.
void nrvReadRandomRepeatedParms(NrvContext* ctx, ParsedStatement* proc, ParsedStatement*) {
  ctx->randomSubjects = nrvNewEffectList();
  ctx->randomGroups = nrvNewEffectList();
  ctx->repeatedSubjects = nrvNewEffectList();
  ctx->repeatedGroups = nrvNewEffectList();
  ctx->ldataSets = nullptr;
  ParsedStatement* parms = nullptr;
  bool haveRepeated = nrvfst("REPEATED", nullptr) > 0;
  if (nrvfst("PARMS", &parms) > 0) readParms(ctx, parms, haveRepeated);

  int randoms = nrvfst("RANDOM", nullptr);
  if (randoms > 0 && ctx->anovaF) {
    xpmlog(337, 428);
    xexit(QOR_RC_INVALID_REQUEST, 0);
  }
  int j = 0;
  for (ParsedStatement* s = proc; s; s = s->next)
    if (nrvKeyword(s, "RANDOM")) readRandom(ctx, s, ++j);
  ctx->randomStatementCount = j;
  if (j == 0) {
    ctx->nRandomStructs = 0;
    ctx->gdata = ctx->bdata = ctx->randomLdata = nullptr;
    ctx->ldataSets = nullptr;
  }
  if (ctx->gdata) ctx->residualMethod = 1;

  ParsedStatement* rep = nullptr;
  int reps = nrvfst("REPEATED", &rep);
  // No residual structure is wanted here. Without RANDOM statements as well, a single variance
  // remains, and nothing is iterated.
  if (reps == 0 && ctx->residualMethod != 1) {
    ctx->fitForm = 1;
    if (j == 0) {
      ctx->localVariance = 1;
      ctx->iterate = 0;
      ctx->ddfMethod = 3;
    }
  } else {
    if (reps == 0) rep = synthesizedRepeated(proc);
    // nrvfst leaves the last match in rep, so after the message the last REPEATED is the one read.
    if (reps > 1) xpmlog(337, 303, "REPEATED");
    ctx->haveRepeated = 1;
    ctx->fitForm = j > 0 ? 2 : 0;
    readRepeated(ctx, rep);
  }
  // Saved last, when PARMS, GDATA= and REPEATED have all had their say.
  ctx->residualMethodOption = ctx->residualMethod;
  ctx->extraResidualOption = ctx->extraResidual;
}

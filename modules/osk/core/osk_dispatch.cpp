// Statement dispatch: the seed of the step, the posterior-sample count, and
// the walk over the parsed statements meant for the service, in source order
// or grouped by kind, with the graphics check and the minimum objects of each
// statement before its routine runs.
#include <cmath>
#include <cstring>

#include "core/osk_service.h"
#include "fixedtests/test_statement.h"
#include "qor/gcb.h"
#include "qor/parsed_statement.h"
#include "qor/effects/levelize_model.h"
#include "qor/runtime/byte_strings.h"
#include "qor/runtime/numeric_buffers.h"
#include "qor/runtime/object_methods.h"
#include "qor/runtime/step_output.h"
#include "qor/runtime/perform_settings.h"
#include "qor/runtime/step_parse.h"
#include "qor/services.h"
#include "qor/status.h"
#include "qor/vep.h"

namespace {

typedef int32_t (*StatementRoutine)(OskContext*, ParsedStatement*);

// The two slots follow neither the kind code nor each other: LSMEstimates is kind 3 but uses
// disabled flag 4 and counter 2. Row 0 holds -1 in both, so kind 0 has to be filtered out before
// indexing.
struct KindInfo {
  const char* group;     // output group, or null
  int32_t label;         // its catalog 505 label
  StatementRoutine routine;
  int32_t disabledSlot;  // position among the model state's disabled flags
  int32_t counterSlot;   // position among its counters
};

// Indexed by kind code.
const KindInfo kKinds[10] = {
    {nullptr, 0, nullptr, -1, -1},
    {"Tests", 240, zlmtest, 0, 4},
    {"LSMeans", 238, zlmlsm, 1, 1},
    {"LSMEstimates", 239, zlmlsme, 4, 2},
    {"Slices", 260, zlmlsm, 5, 3},
    {nullptr, 0, zlmscor, 7, 7},
    {"Estimates", 227, zlmest, 2, 0},
    {"EffectPlots", 277, zlmefpl, 3, 5},
    {"Code", 900, zlmcode, 8, 8},
    {"Contents", 320, zlmprt, 6, 6},
};

struct NameEntry {
  const char* word;
  int32_t length;
  int32_t kind;
};
const NameEntry kNodeNames[] = {{"TEST", 4, 1},       {"LSMEANS", 7, 2},  {"LSMEAN", 6, 2}, {"SHOW", 4, 9},
                                {"SCORE", 5, 5},      {"ESTIMATE", 8, 6}, {"LSMESTIMATE", 11, 3},
                                {"SLICE", 5, 4},      {"EFFECTPLOT", 10, 7}, {"CODE", 4, 8}};
// The order of DoThisStatement's match.
const NameEntry kByName[] = {{"LSMEANS", 7, 2}, {"SHOW", 4, 9},         {"SCORE", 5, 5},
                             {"SLICE", 5, 4},   {"ESTIMATE", 8, 6},     {"TEST", 4, 1},
                             {"LSMESTIMATE", 11, 3}, {"EFFECTPLOT", 10, 7}, {"CODE", 4, 8}};

OskModelState* stateOf(OskContext* b) { return static_cast<OskModelState*>(b->modelState); }

ParsedStatement* firstStatement() {
  Gcb* g = qorGcb();
  return g && g->task ? static_cast<ParsedStatement*>(g->task->statementList) : nullptr;
}

const OptionSlot* slotOf(const ParsedStatement* s, int32_t k) { return qorStatementSlot(s, k); }

bool hasValue(const OptionSlot* o) { return o && o->present && o->kind != 0; }

// Whether a statement asks for plots: the PLOTS flag of the LS-means
// statements (flag 22) and of the estimate statements (flag 30).
bool asksForPlots(const ParsedStatement* s, int32_t kind) {
  if (kind == OSK_STM_EFFECTPLOT) return true;
  if (kind == OSK_STM_LSMEANS || kind == OSK_STM_SLICE) return oskNodeFlag(s, 22);
  if (kind == OSK_STM_ESTIMATE || kind == OSK_STM_LSMESTIMATE) return oskNodeFlag(s, 30);
  return false;
}

int32_t adjustmentCode(const ParsedStatement* s, int32_t slot) {
  const OptionSlot* o = slotOf(s, slot);
  if (o && o->present && o->isList && o->list.count > 0 && o->items) return static_cast<const int32_t*>(o->items)[0];
  return 0;
}

// The seed a statement asks for: 1 with an explicit seed in *seed, 2 random
// numbers without a seed, 0 none.
int32_t seedOf(const ParsedStatement* s, int32_t kind, int64_t* seed) {
  auto explicitSeed = [&](int32_t k) -> int32_t {
    const OptionSlot* o = slotOf(s, k);
    if (!o || !o->present) return 0;
    // Below 2^53 the double converts to int64 without overflow, and a fraction is cut off, so 12.7
    // becomes 12. A NaN fails the comparison and falls through to 2, as does an option given
    // without a value.
    if (hasValue(o) && std::fabs(o->value) < 9007199254740992.0) {
      *seed = (int64_t)o->value;
      return 1;
    }
    return 2;
  };
  switch (kind) {
    case OSK_STM_LSMEANS:
    case OSK_STM_SLICE:
    case OSK_STM_ESTIMATE:
    case OSK_STM_LSMESTIMATE: {
      int32_t r = explicitSeed(5);
      if (r) return r;
      // The adjustment method list: 11 of the LS-means statements, 21 of the estimate statements.
      const bool lsm = kind == OSK_STM_LSMEANS || kind == OSK_STM_SLICE;
      // With adjustment -5 the result is 1 or 2: its own seed option decides, and an absent one
      // turns 0 into 2.
      if (adjustmentCode(s, lsm ? 11 : 21) == -5) {
        r = explicitSeed(lsm ? 17 : 28);
        return r ? r : 2;
      }
      return 0;
    }
    case OSK_STM_EFFECTPLOT: {
      const int32_t r = explicitSeed(40);
      if (r) return r;
      return (slotOf(s, 38) && slotOf(s, 38)->present) || (slotOf(s, 39) && slotOf(s, 39)->present) ? 2 : 0;
    }
    default: return 0;
  }
}

void settleSeed(OskContext* b) {
  if (b->seed > 0) {
    if (b->initialSeed == 0) b->initialSeed = b->seed;
    return;
  }
  OskModelState* ms = stateOf(b);
  bool wanted = false, given = false;
  int64_t seed = 0;
  // The first explicit seed in source order ends the search; a statement that merely needs random
  // numbers lets it go on, since a later one may still name a seed.
  for (ParsedStatement* s = firstStatement(); s && !given; s = s->next) {
    if (!qorIsPostfitStatement(s)) continue;
    int32_t kind = 0;
    for (const NameEntry& n : kNodeNames)
      if (qorKeywordIs(s, n.word)) kind = n.kind;
    // kind is tested first because row 0 of kKinds has slot -1. Statements of a disabled kind have
    // no say in the seed.
    if (kind == 0 || (ms && ms->disabled[kKinds[kind].disabledSlot])) continue;
    const int32_t r = seedOf(s, kind, &seed);
    if (r == 1) given = true;
    if (r) wanted = true;
  }
  if (!wanted) return;
  // Without an explicit seed the one kept from an earlier call is reused, else 0. zranms gets the
  // address, so the value stored and logged is whatever it leaves there.
  if (!given) seed = b->initialSeed > 0 ? b->initialSeed : 0;
  zranms(&seed, 1);
  b->seed = seed;
  xpmlog(505, 268, (long long)seed);
  b->byWarning = 1;
  b->initialSeed = b->seed;
}

// Fetches the whole posterior sample once to count its rows and the usable ones. It reads the
// model state unchecked, so zlmsetp must have succeeded first.
int32_t countSample(OskContext* b) {
  OskModelState* ms = stateOf(b);
  ms->sampleRows = ms->usableSampleRows = 0;
  OskStores* st = b->stores;
  if (!st->sampleFetch) return 0;
  if (st->outputStore) return zoskisWriteParmSample(b) == 0 ? 0 : OSK_FAILED;
  const int64_t p = ms->parameterCount;
  double* row = p > 0 ? static_cast<double*>(oskAlloc(b, ms->pool, 8 * p, 8196)) : nullptr;
  for (int64_t i = 0; st->sampleFetch(st->callbackData, i, row); i++) {
    ms->sampleRows++;
    // A row is usable when wzmisn finds nothing missing in it; a model with no parameters has no
    // row buffer, and each fetched row counts.
    if (!row || !wzmisn(row, (int32_t)p)) ms->usableSampleRows++;
  }
  if (ms->usableSampleRows == 0) {
    xpmlog(505, 278);
    b->byWarning = 1;
    return OSK_FAILED;
  }
  return 0;
}

bool refused(OskContext* b, int32_t kind) { return (b->refusedStatements >> kind) & 1; }

void logRefused(OskContext* b, ParsedStatement* s) {
  int32_t n = 0;
  while (n < 32 && s->keyword[n] != ' ' && s->keyword[n]) n++;
  xpmlog(505, 881, n, s->keyword);
  oskRaise(b, QOR_RC_WARNING);
}

// A null result means no group: there is no output object, or the kind, such as SCORE, has no
// group name. closeGroup accepts null.
void* openGroup(OskContext* b, int32_t kind) {
  void* root = b->templatePath ? b->templatePath->outputObject : nullptr;
  if (!root || !kKinds[kind].group) return nullptr;
  VepText* label = vepmsg(505, kKinds[kind].label);
  const char* name = kKinds[kind].group;
  ObjectMethodArg a[] = {vepArgObject(VEP_A_CREATED, nullptr),
                         vepArgCounted(VEP_A_NAME, name, (int64_t)std::strlen(name)), vepArgText(VEP_A_LABEL, label)};
  const int32_t st = wobmth(root, nullptr, VEP_M_OPEN_GROUP, 3, a);
  if (st < 0) zvepexit((QorStatus)st);
  return vepArgObjectOut(a[0]);
}

void closeGroup(void* group) {
  if (!group) return;
  const int32_t st = vepClassOp(group, VEP_OP_RELEASE, 0, nullptr);
  if (st < 0) zvepexit((QorStatus)st);
}

// Picks how a missing object is treated. With BY groups the next group may have it, so the kind
// stays enabled; without them the answer cannot change, and OSK_NOT_FOR_MODEL leads the caller to
// disable the kind.
int32_t skipRule(OskContext* b) {
  const OskStoreView* in = static_cast<const OskStoreView*>(b->stores->inputStore);
  return b->groupRecord || (in && in->byVarCount > 0) ? OSK_SKIP_GROUP : OSK_NOT_FOR_MODEL;
}

int32_t runRoutine(OskContext* b, ParsedStatement* s, int32_t kind) {
  const int32_t rc = kKinds[kind].routine(b, s);
  if (rc == OSK_NOT_FOR_MODEL) stateOf(b)->disabled[kKinds[kind].disabledSlot] = 1;
  return rc;
}

}  // namespace

bool oskNodeFlag(const ParsedStatement* node, int32_t n) { return qorStatementBit(node, n); }

bool oskNodeByteBit(const ParsedStatement* node, int32_t byte, int32_t bit) {
  // Converts a bit counted from the low end of its byte to a flag number counted from the high
  // end: byte 2, bit 1 gives 16 + 7 - 1 = 22.
  return qorStatementBit(node, 8 * byte + 7 - bit);
}

// Returns the kind of a statement that should run. 0 covers an unknown keyword, a disabled kind
// and an unsuitable parameterization alike.
int32_t StatementType(OskContext* b, ParsedStatement* node, int32_t count, int16_t** disabled) {
  OskModelState* ms = stateOf(b);
  std::memset(ms->nameBuffer, ' ', 20);
  int32_t kind = 0, length = 0;
  for (const NameEntry& n : kNodeNames)
    if (qorKeywordIs(node, n.word)) {
      kind = n.kind;
      length = n.length;
      break;
    }
  if (kind == 0) return 0;
  // Counter and flag address are given before the checks below, so a statement that ends up with 0
  // may still have been counted.
  if (count) ms->statementCounts[kKinds[kind].counterSlot]++;
  if (disabled) *disabled = &ms->disabled[kKinds[kind].disabledSlot];
  if (!qorIsPostfitStatement(node)) return 0;
  if ((kind == OSK_STM_TEST || kind == OSK_STM_LSMEANS || kind == OSK_STM_LSMESTIMATE || kind == OSK_STM_SLICE) &&
      !ms->defaultParameterization) {
    // The note is logged once per model state; further statements of these kinds return 0
    // silently. zoskstm raises the warning again from this flag at its end.
    if (!ms->parmNoteGiven) {
      const OskTemplatePath* t = b->templatePath;
      const bool queltano = t && t->procedureLength == 8 && wzbcup(t->procedure, "QUELTANO", 8) == 0;
      xpmlog(505, queltano ? 736 : 97);
      oskRaise(b, QOR_RC_WARNING);
      ms->parmNoteGiven = 1;
      ms->statementRefused = 1;
    }
    return 0;
  }
  if (ms->disabled[kKinds[kind].disabledSlot]) return 0;
  std::memcpy(ms->nameBuffer, node->keyword, (size_t)length);
  return kind;
}

// A result of 1 tells the caller to skip the statement. f1, f2 and f3 belong to the caller and
// remember which message has been logged.
int32_t CheckGraphics(OskContext* b, ParsedStatement* node, int32_t kind, int16_t* f1, int16_t* f2, int16_t* f3) {
  const OskTemplatePath* t = b->templatePath;
  if (t && t->outputObject) {
    ObjectMethodArg q = vepArgFlag(VEP_A_GRAPHICS, 0);
    // The status is checked before the answer because q starts out as 0, which would read as
    // graphics off if the query failed.
    if (vepClassOp(t->outputObject, VEP_OP_GET, 1, &q) >= 0 && (int32_t)(q.word2 & 0xFFFFFFFFu) == 0)
      b->graphicsOff = 1;
  }
  if (t && t->procedureLength == 3 && wzbcup(t->procedure, "DRU", 3) == 0)
    return b->noGraphicsHere && kind != OSK_STM_SCORE && kind != OSK_STM_CODE ? 1 : 0;
  const bool plots = asksForPlots(node, kind);
  // Here SCORE and CODE still run. The other kinds are skipped, a TEST or an LSMEANS without plots
  // with no message.
  if (b->noGraphicsHere) {
    if (kind == OSK_STM_SCORE || kind == OSK_STM_CODE) return 0;
    if (kind == OSK_STM_EFFECTPLOT) {
      if (!*f3) xpmlog(505, 624);
      *f3 = 1;
    } else if (plots) {
      if (!*f2) xpmlog(210, 1102);
      *f2 = 1;
    }
    return 1;
  }
  // From here on the statement runs in any case. graphicsWanted is cleared when exactly one of
  // graphicsOff and graphicsUnsupported is set; the other two combinations return before that.
  if (b->graphicsOff) {
    if (b->graphicsUnsupported) return 0;
    if (plots) {
      if (!*f1) {
        xpmlog(210, 1104);
        oskRaise(b, QOR_RC_WARNING);
      }
      *f1 = 1;
    }
  } else {
    if (!b->graphicsUnsupported) return 0;
    if (plots) {
      if (!*f1) xpmlog(505, 632);
      *f1 = 1;
    }
  }
  b->graphicsWanted = 0;
  return 0;
}

int32_t GetMinObjects(OskContext* b, int32_t kind) {
  OskModelState* ms = stateOf(b);
  const OskStoreView* in = static_cast<const OskStoreView*>(b->stores->inputStore);
  const OskStoreView* current = static_cast<const OskStoreView*>(b->currentStore);
  auto missing = [&](int32_t number) {
    if (in && !b->quietObjects) {
      xpmlog(505, number, current ? current->nameLength : 0, current && current->name ? current->name : "");
      b->byWarning = 1;
      oskRaise(b, QOR_RC_WARNING);
    }
  };
  bool step3 = kind == OSK_STM_SCORE || kind == OSK_STM_SHOW;
  if (kind == OSK_STM_TEST || kind == OSK_STM_LSMEANS || kind == OSK_STM_LSMESTIMATE || kind == OSK_STM_SLICE ||
      kind == OSK_STM_ESTIMATE) {
    if (zlmload(b, 12, 1) == 0 && ms->summary) oskSummary(ms)->residualDf = b->stores->fitStats->stats[4];
    if (b->stores->sampleFetch) {
      if (kind == OSK_STM_TEST) {
        xpmlog(505, 726, "TEST");
        return OSK_NOT_FOR_MODEL;
      }
    } else {
      // Both loads run before either is judged, so one pass can report both missing objects.
      const bool parms = zlmload(b, 3, 1) == 0;
      const bool cov = zlmload(b, 6, 1) == 0;
      if (!parms || !cov) {
        if (!parms) missing(70);
        if (!cov) missing(71);
        return skipRule(b);
      }
    }
    step3 = true;
  } else if (kind == OSK_STM_EFFECTPLOT || kind == OSK_STM_CODE) {
    if (zlmload(b, 3, 1) != 0) {
      missing(70);
      return skipRule(b);
    }
    zlmload(b, 12, 1);
    step3 = true;
  }
  if (!step3) return 0;
  const bool dfs = zlmload(b, 18, 1) == 0;
  if (b->ddfMethod == 3 && dfs) {
    const OskObjectEntry* e = oskEntryOf(b, 18);
    const LevelizeModel* m = oskLevelizedModel(b);
    // The entry may already point at the summary's own array; copying would then be a memcpy onto
    // itself, which is undefined.
    if (e && e->data && ms->summary && e->data != oskSummary(ms)->dfs && m)
      std::memcpy(oskSummary(ms)->dfs, e->data, 8 * (size_t)m->effectCount);
    oskTestKeepDdf(b);
    return 0;
  }
  const bool kr = zlmload(b, 21, 1) == 0;
  if (b->ddfMethod == 4 || b->ddfMethod == 5) {
    // Method 4 accepts whatever krSatInfo is there, while method 5 wants one of method 5. Method 5
    // with a record of method 4 is skipped with message 385; without object 21 the message is 384.
    if (kr && b->stores->krSatInfo && (b->ddfMethod == 4 || b->stores->krSatInfo->method == 5)) {
      ms->dfMethod = b->ddfMethod;
      return 0;
    }
    if (!b->quietObjects) {
      xpmlog(505, kr ? 385 : 384);
      b->byWarning = 1;
      oskRaise(b, QOR_RC_WARNING);
    }
    return skipRule(b);
  }
  const LevelizeModel* m = oskLevelizedModel(b);
  if (ms->summary && m) {
    // Method 1 puts the largest double into each effect, other methods the residual value. Method
    // 3 also arrives here when object 18 could not be loaded.
    const double df = b->ddfMethod == 1 ? qorGcb()->largestDouble : oskSummary(ms)->residualDf;
    for (int32_t e = 0; e < m->effectCount; e++) oskSummary(ms)->dfs[e] = df;
  }
  oskTestKeepDdf(b);
  return 0;
}

int32_t DoThisStatement(OskContext* b, OskModelState* ms, const char* name) {
  std::memset(ms->nameBuffer, ' ', 20);
  ms->nameLength = 0;
  const int32_t given = name ? (int32_t)std::strlen(name) : 0;
  const NameEntry* match = nullptr;
  for (const NameEntry& n : kByName) {
    // Comparing over the shorter length admits abbreviations, and table order decides between
    // them: E finds ESTIMATE before EFFECTPLOT, LSME finds LSMEANS, and LSMES is the shortest form
    // that reaches LSMESTIMATE.
    const int32_t len = given < n.length ? given : n.length;
    if (wzbcup(name ? name : "", n.word, len) == 0) {
      match = &n;
      break;
    }
  }
  if (!match) return 9;
  ms->nameLength = match->length;
  std::memcpy(ms->nameBuffer, match->word, (size_t)match->length);
  const int32_t kind = match->kind;
  ms->statementCounts[kKinds[kind].counterSlot] = 0;
  int16_t f1 = 0, f2 = 0, f3 = 0;
  void* group = nullptr;
  bool opened = false;
  int32_t rc = 0;
  for (ParsedStatement* s = firstStatement(); s; s = s->next) {
    if (StatementType(b, s, 0, nullptr) != kind) continue;
    if (refused(b, kind)) {
      logRefused(b, s);
      continue;
    }
    if (CheckGraphics(b, s, kind, &f1, &f2, &f3)) continue;
    ms->statementCounts[kKinds[kind].counterSlot]++;
    rc = GetMinObjects(b, kind);
    if (rc != 0) {
      if (rc == OSK_NOT_FOR_MODEL) {
        ms->disabled[kKinds[kind].disabledSlot] = 1;
        break;
      }
      continue;
    }
    // Opening at the first statement that will run avoids an empty group. opened is kept apart
    // from group because openGroup can return null and should not be asked again.
    if (!opened) {
      group = openGroup(b, kind);
      opened = true;
    }
    rc = runRoutine(b, s, kind);
    if (rc == OSK_NOT_FOR_MODEL) break;
  }
  closeGroup(group);
  return rc;
}

extern "C" int32_t zoskstm(OskContext* b, const char* name) {
  if (!b || !b->stores || !b->stores->model) return 7;
  int32_t rc = zlmsetp(b, 0);
  // Fetched after zlmsetp, which creates the state on first use; after an early failure it can
  // still be null, hence the later tests.
  OskModelState* ms = stateOf(b);
  if (rc == 0) {
    settleSeed(b);
    rc = countSample(b);
  }
  if (rc == 0) {
    if (name) {
      rc = DoThisStatement(b, ms, name);
    } else if (b->groupByStatement) {
      static const char* const kOrder[9] = {"SHOW",     "TEST",  "LSMEANS",    "SLICE", "LSMESTIMATE",
                                            "ESTIMATE", "SCORE", "EFFECTPLOT", "CODE"};
      uint32_t worst = 0;
      for (const char* word : kOrder) {
        // As unsigned, a negative result outranks each positive one: -1 compares as 4294967295 and
        // is -1 again after the cast back.
        const uint32_t r = (uint32_t)DoThisStatement(b, ms, word);
        if (r > worst) worst = r;
      }
      rc = (int32_t)worst;
    } else {
      std::memset(ms->statementCounts, 0, sizeof ms->statementCounts);
      // The three flags live for the whole walk, so a graphics message appears at most once here,
      // against once per kind in the grouped order.
      int16_t f1 = 0, f2 = 0, f3 = 0;
      for (ParsedStatement* s = firstStatement(); s; s = s->next) {
        const int32_t kind = StatementType(b, s, 1, nullptr);
        if (kind == 0) continue;
        if (refused(b, kind)) {
          logRefused(b, s);
          continue;
        }
        if (CheckGraphics(b, s, kind, &f1, &f2, &f3)) continue;
        rc = GetMinObjects(b, kind);
        if (rc == 0) rc = runRoutine(b, s, kind);
        else if (rc == OSK_NOT_FOR_MODEL) ms->disabled[kKinds[kind].disabledSlot] = 1;
      }
    }
  }
  if (ms && ms->parmNoteGiven) oskRaise(b, QOR_RC_WARNING);
  // A named call keeps the statement pool for the next one, since zlmsetp builds it only when it
  // is absent.
  if (!name && ms) zlmfrep(b);
  oskExitOnStoreError(b);
  return rc;
}

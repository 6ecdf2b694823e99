// The OUTPUT statement's data set: every observation of the input with all
// of its variables and the requested statistics of each dependent. The first
// pass of a BY group appends the observations; a later pass (another
// missing-value pattern of the dependents) rereads them from the first
// position of the BY group and updates them in place, so that the values
// the earlier passes wrote survive.
#include <algorithm>
#include <cmath>
#include <cstring>
#include <vector>

#include "driver/ktl_driver.h"
#include "state/ktl_stages.h"
#include "fit/ktl_fit.h"
#include "output/ktl_predict.h"
#include "pass/ktl_pass.h"
#include "qor/distributions/chisq_f_t.h"
#include "qor/regression_graphics/zreg.h"
#include "qor/services.h"
#include "qor/status.h"
#include "state/ktl_context.h"

// One OUTPUT statement's state for the step.
struct KtlOutputState {
  // Identifies the owner of the state: ktlout builds a new one when it is called with another
  // statement.
  const ParsedStatement* statement;
  QorDataSet* out;
  QorPutGroup* writer;
  // Null until a BY group with several passes needs it, then kept for the later groups.
  QorReadGroup* readBack;
  int64_t firstPosition;          // 1-based observation number, 0 none
  uint8_t flags[16];              // the ObsStatRecord requests after the closure
  double* slots[ZOB_RSTUDENT_PROB];  // per statistic code one double per dependent, or null
  int32_t entryCount;
  int32_t* entryCode;
  int32_t* entryNames;            // names of each entry
  int32_t* entryFirst;            // index of its first name
  const char* const* names;
  int32_t byGroup;                // the BY group whose first position is saved
};

namespace {

enum : int32_t { OUT_BIT_95 = 1 };

// Same bit order as in the requests of ObsStatRecord, highest bit first: code 3 is 0x10 of byte 0.
bool has(const uint8_t* flags, int32_t code) { return (flags[code >> 3] & (0x80u >> (code & 7))) != 0; }

// The result field of the ObsStatRecord for a statistic code.
double resultOf(const ObsStatRecord& r, int32_t code) {
  // Any code not listed returns covratio, so callers must pass only codes that have a result field
  // here.
  switch (code) {
    case ZOB_PREDICTED: return r.predicted;
    case ZOB_RESIDUAL: return r.residual;
    case ZOB_LCLM: return r.lclm;
    case ZOB_UCLM: return r.uclm;
    case ZOB_LCL: return r.lcl;
    case ZOB_UCL: return r.ucl;
    case ZOB_STDP: return r.stdp;
    case ZOB_STDR: return r.stdr;
    case ZOB_STDI: return r.stdi;
    case ZOB_STUDENT: return r.student;
    case ZOB_COOKD: return r.cooksD;
    case ZOB_H: return r.leverage;
    case ZOB_PRESS: return r.press;
    case ZOB_RSTUDENT: return r.rstudent;
    case ZOB_DFFITS: return r.dffits;
    default: return r.covratio;
  }
}

// A failing host call: its code in the log and the end of the step, so that
// no later pass writes onto the wrong observations.
[[noreturn]] void hostFailure(int32_t rc) {
  xprrlog(0, (QorStatus)rc);
  xexit(QOR_RC_ERROR, 0);
}

void defineNumber(QorPutGroup* g, const char* name, const double* value) {
  QorVarDesc d;
  xvnamei(&d);
  const size_t n = std::strlen(name);
  std::memset(d.nameBuffer, ' ', sizeof d.nameBuffer);
  std::memcpy(d.nameBuffer, name, std::min<size_t>(n, sizeof d.nameBuffer));
  d.name = name;
  d.nameLength = (int32_t)n;
  d.type = QOR_VAR_NUMERIC;
  d.length = 8;
  // The writer gets the address of the value once, and ktlout then changes the number behind it
  // for each observation. The slot must therefore stay where it is for the whole step. A renamed
  // variable is accepted; any other nonzero status ends the step.
  const QorStatus st = xvputd(g, &d, 0, value, 0, 0, 0);
  if (st != 0 && st != QOR_ST_VAR_RENAMED) hostFailure((int32_t)st);
}

KtlOutputState* setUp(KtlContext* ctx, const ParsedStatement* s, QorDataSet* target) {
  // The entry counters, the name counts and the unused slots are never set here, so this code
  // relies on ktlStepAlloc returning zeroed memory.
  KtlOutputState* st = static_cast<KtlOutputState*>(ktlStepAlloc(sizeof(KtlOutputState)));
  st->statement = s;
  // The keyword entries (32-bit codes): minus the code, then one 0 per name.
  const OptionSlot* codes = qorStatementSlot(s, 2);
  const OptionSlot* names = qorStatementSlot(s, 3);
  const int32_t items = codes && codes->isList ? codes->list.count : 0;
  const int32_t* values = codes ? static_cast<const int32_t*>(codes->items) : nullptr;
  st->names = names && names->isList ? static_cast<const char* const*>(names->items) : nullptr;
  st->entryCode = static_cast<int32_t*>(ktlStepAlloc(4 * (int64_t)(items + 1)));
  st->entryNames = static_cast<int32_t*>(ktlStepAlloc(4 * (int64_t)(items + 1)));
  st->entryFirst = static_cast<int32_t*>(ktlStepAlloc(4 * (int64_t)(items + 1)));
  int32_t nameIndex = 0;
  for (int32_t i = 0; i < items; i++) {
    // A negative value opens an entry and each other value adds a name to it. The list -3, 0, 0,
    // -5, 0 gives code 2 with two names from index 0 and code 4 with one name from index 2. Values
    // ahead of the first entry are ignored.
    if (values[i] < 0) {
      st->entryCode[st->entryCount] = -values[i] - 1;
      st->entryFirst[st->entryCount] = nameIndex;
      st->entryCount++;
    } else if (st->entryCount > 0) {
      st->entryNames[st->entryCount - 1]++;
      nameIndex++;
    }
  }
  ObsStatRecord r;
  std::memset(&r, 0, sizeof r);
  for (int32_t e = 0; e < st->entryCount; e++) {
    const int32_t c = st->entryCode[e];
    if (c >= 0 && c < ZOB_RSTUDENT_PROB) r.requested[c >> 3] |= (uint8_t)(0x80u >> (c & 7));
  }
  // Adds to the named statistics those they are computed from. The flags, and thus the slots,
  // cover this larger set, although only named statistics become variables. ktlout reads the slot
  // of the predicted value untested, so the set has to include it.
  zobinit(0, &r);
  std::memcpy(st->flags, r.requested, sizeof st->flags);
  const int32_t deps = std::max(ctx->pass.dependentCount, 1);
  int32_t set = 0;
  for (int32_t c = 0; c < ZOB_RSTUDENT_PROB; c++) set += has(st->flags, c);
  // One block serves all slots, each with one double per dependent: with 3 dependents the second
  // requested code starts at element 3.
  double* block = static_cast<double*>(ktlStepAlloc(8 * (int64_t)set * deps));
  for (int32_t c = 0, k = 0; c < ZOB_RSTUDENT_PROB; c++)
    if (has(st->flags, c)) st->slots[c] = block + (int64_t)deps * k++;
  // The output variables: those of the input, then the named statistics.
  QorOutputRequest req{};
  req.target = target;
  QorDataSet* h = target;
  int32_t rc = xoopen(&h, &req);
  if (rc != 0 || !h) hostFailure(rc ? rc : 1);
  st->out = h;
  QorPutGroup* g = nullptr;
  // The count allows for the input's variables as one item and for each named statistic.
  rc = xvputi(h, 1 + nameIndex, 1, &g);
  if (rc != 0 || !g) hostFailure(rc ? rc : 1);
  rc = xvputcv(g, ctx->pass.dataSet, nullptr, 0, 0);
  if (rc != 0) hostFailure(rc);
  for (int32_t e = 0; e < st->entryCount; e++) {
    const int32_t c = st->entryCode[e];
    // Names beyond the number of dependents define no variable.
    const int32_t n = std::min(st->entryNames[e], ctx->pass.dependentCount);
    for (int32_t k = 0; k < n; k++) defineNumber(g, st->names[st->entryFirst[e] + k], &st->slots[c][k]);
  }
  xvpute(g);
  st->writer = g;
  return st;
}

// After the first pass of a BY group with more passes: the group that reads
// the statistics of an observation back.
void readBackGroup(KtlOutputState* st, int32_t dependents) {
  QorDataReader* reader = nullptr;
  int32_t rc = xoreopn(st->out, 1, &reader);
  if (rc != 0) hostFailure(rc);
  QorReadGroup* g = nullptr;
  rc = xvgeti(st->out, (int64_t)st->entryCount * dependents, &g);
  if (rc != 0 || !g) hostFailure(rc ? rc : 1);
  for (int32_t e = 0; e < st->entryCount; e++) {
    const int32_t c = st->entryCode[e];
    const int32_t n = std::min(st->entryNames[e], dependents);
    for (int32_t k = 0; k < n; k++) {
      const char* name = st->names[st->entryFirst[e] + k];
      int32_t number = 0;
      // The variables are looked up by name, since their numbers in the output depend on how many
      // the input brought along. A name that is not found ends the step.
      if (xvfind(st->out, name, (int64_t)std::strlen(name), &number, 0) != 0) {
        xpmlog(172, 19, name);
        xexit(QOR_RC_ERROR, 0);
      }
      rc = xvgetd(g, number, 0, &st->slots[c][k], 8, 8, 0, 0);
      if (rc != 0) hostFailure(rc);
    }
  }
  xvgete(g);
  st->readBack = g;
}

}  // namespace

// Called once per pass. The first pass of a BY group appends one output observation for each input
// record; a later pass reads both in step, restores the stored statistics, replaces those of its
// own dependents and updates the observation.
void ktlout(ParsedStatement* s) {
  KtlContext* ctx = ktlContext();
  ZktPass* pass = &ctx->pass;
  const OptionSlot* alphaSlot = qorStatementSlot(s, 4);
  const double alpha = alphaSlot && alphaSlot->present && !alphaSlot->isList ? alphaSlot->value : ctx->alpha;
  // The limits named for 95 percent need an alpha of exactly 0.05; otherwise the statement ends
  // with a message before any output is opened.
  if (qorStatementBit(s, OUT_BIT_95) && alpha != 0.05) {
    xpmlog(212, 600);
    return;
  }
  const OptionSlot* outSlot = qorStatementSlot(s, 1);
  QorDataSet* target = outSlot && outSlot->present ? static_cast<QorDataSet*>(outSlot->ref) : nullptr;
  if (!target) {
    xpmlog(172, 37);
    return;
  }
  KtlOutputState* st = ctx->outputState;
  if (!st || st->statement != s) st = ctx->outputState = setUp(ctx, s, target);
  const int32_t nd = pass->dependentCount;
  // Without a usable fit the observations are still written, with missing statistics, and always
  // by appending.
  const bool fitted = ctx->analysisStatus != -99 && pass->patternCount > 0 && ctx->fitSolution;
  const bool firstPass = pass->currentPattern <= 1 || !fitted;
  const bool severalPasses = fitted && pass->patternCount > 1;
  const KtlPattern* pattern = fitted ? &pass->patterns[pass->currentPattern - 1] : nullptr;
  const double missing = qorMissing();
  // The fit of the pass: retained columns, error mean squares.
  int32_t m = 0;
  std::vector<double> mse;
  if (fitted) {
    m = ktlprdi();
    // Indexed within the pattern, unlike the slots. An error sum slightly below zero from rounding
    // counts as 0, and without error degrees of freedom the values stay missing.
    mse.assign((size_t)pattern->count, missing);
    for (int32_t k = 0; k < pattern->count; k++)
      if (ctx->errorDf > 0) mse[(size_t)k] = std::max(ctx->errorSSCP[ktlLower(k, k)], 0.0) / ctx->errorDf;
  }
  std::vector<double> row((size_t)std::max(m, 1));
  QorDataReader* outReader = xoreadr(st->out);
  if (!firstPass) {
    if (!st->readBack) readBackGroup(st, nd);
    // The position must be set before xopnt, which goes back to the first observation of this BY
    // group.
    outReader->obsNumber = st->firstPosition;
    const int32_t rc = xopnt(outReader, 3);
    if (rc != 0) hostFailure(rc);
  }
  double t = missing;
  // Keeps the probability 1 - alpha / 2 strictly between 0 and 1; outside that range t stays
  // missing.
  if (fitted && ctx->errorDf > 0 && alpha > 0 && alpha < 2) {
    double q = 0;
    if (zqt(&q, 1 - alpha / 2, ctx->errorDf) == 0) t = q;
  }
  ObsStatRecord r;
  std::memset(&r, 0, sizeof r);
  // The flags already hold the completed requests, so stage 0 of zobinit is not repeated here.
  std::memcpy(r.requested, st->flags, sizeof r.requested);
  zobinit(1, &r, t, ctx->errorDf, (double)m);
  KtlObservation obs{};
  std::vector<double> y((size_t)nd + 1);
  std::vector<uint8_t> usable((size_t)nd + 1);
  obs.y = y.data();
  obs.usable = usable.data();
  bool appended = false;
  zktReadStart(ctx);
  while (zktReadNext(ctx, &obs)) {
    if (firstPass) {
      // Cleared for each record, so that an unusable observation does not carry the statistics of
      // the one before it.
      for (double* slot : st->slots)
        if (slot) std::fill(slot, slot + nd, missing);
    } else {
      // Exactly one output observation is read per input record. This pairing holds because the
      // first pass appends a row for every record, usable or not.
      int32_t rc = xoget(outReader, QOR_REQ_READ);
      if (rc == 0) rc = xyvget(st->readBack, nullptr);
      if (rc != 0) hostFailure(rc);
    }
    if (fitted && obs.status != KTL_OBS_UNUSABLE) {
      const double h = ktlpred(has(st->flags, ZOB_H), st->slots[ZOB_PREDICTED], -1, row.data());
      // A missing or negative weight is passed on as missing, while a weight of 0 stays valid.
      const bool weightValid = !pass->haveWeight || (obs.weight == obs.weight && obs.weight >= 0);
      zobinit(2, &r, h, weightValid ? obs.weight : missing, obs.frequency > 0 ? obs.frequency : missing);
      bool anyMissing = false;
      if (pass->completeCases)
        for (int32_t k = 0; k < pattern->count; k++) anyMissing = anyMissing || !(obs.y[pattern->dependents[k]] == obs.y[pattern->dependents[k]]);
      for (int32_t k = 0; k < pattern->count; k++) {
        // k counts within the pattern and picks the mean square; j is the MODEL dependent and
        // picks the response and the slot element. Only elements j of this pattern change, so
        // those of other passes are kept.
        const int32_t j = pattern->dependents[k];
        zobinit(3, &r, obs.y[j], st->slots[ZOB_PREDICTED][j], mse[(size_t)k]);
        zobstat(&r);
        // These are stored whether or not the response is present, so an observation without one
        // still gets its prediction errors and limits.
        static const int32_t kAlways[] = {ZOB_RESIDUAL, ZOB_H, ZOB_STDP, ZOB_LCLM, ZOB_UCLM, ZOB_STDI, ZOB_LCL, ZOB_UCL};
        for (int32_t c : kAlways)
          if (st->slots[c]) st->slots[c][j] = resultOf(r, c);
        if (obs.y[j] == obs.y[j] && !(pass->completeCases && anyMissing)) {
          static const int32_t kObserved[] = {ZOB_STDR, ZOB_STUDENT, ZOB_COOKD, ZOB_PRESS, ZOB_RSTUDENT, ZOB_DFFITS, ZOB_COVRATIO};
          for (int32_t c : kObserved)
            if (st->slots[c]) st->slots[c][j] = resultOf(r, c);
        } else if (st->slots[ZOB_RESIDUAL] && pass->completeCases && anyMissing) {
          // Under complete cases one missing response removes the residuals of all dependents:
          // with y1 = 4 and y2 missing, y1 loses its residual but keeps its prediction and limits.
          st->slots[ZOB_RESIDUAL][j] = missing;
        }
      }
    }
    if (firstPass) {
      int32_t rc = xyvput(st->writer, 0);
      if (rc != 0) hostFailure(rc);
      // The position is taken right after the first append, while the output stands on that
      // observation, and only if later passes will return to it.
      if (severalPasses && !appended) {
        int64_t position = 0;
        rc = xonote(outReader, 7, &position);
        if (rc != 0 || position <= 0) {
          xpmlog(172, 18);
          xexit(QOR_RC_ERROR, 0);
        }
        st->firstPosition = position;
      }
      appended = true;
    } else {
      const int32_t rc = xoupd(outReader);
      if (rc != 0) hostFailure(rc);
    }
  }
  // Prepared once the first pass has appended its rows; a group made for an earlier BY group is
  // reused.
  if (firstPass && severalPasses && !st->readBack) readBackGroup(st, nd);
}

// The statement dispatcher of a run group: the set-up of the analysis, the
// levelization of a BY group, the fit of a pattern, and the later statements
// in the order in which they stand; the performance settings and tables.
#include <cmath>
#include <cstdio>
#include <cstring>

#include "driver/ktl_driver.h"
#include "state/ktl_stages.h"
#include "export/ktl_outstat.h"
#include "fit/ktl_fit.h"
#include "hypotheses/ktl_hypotheses.h"
#include "pass/ktl_pass.h"
#include "qor/runtime/perform_settings.h"
#include "qor/services.h"
#include "state/ktl_context.h"
#include "tables/ktl_output.h"
#include "tables/ktl_tables.h"

namespace {

// Compares exactly three characters, case included, so "MEANS" matches "MEA"; a null statement
// matches nothing.
bool starts(const ParsedStatement* s, const char* word) { return s && std::strncmp(s->keyword, word, 3) == 0; }

// The slot must hold a single number: a list or another form gives the absent value too.
double slotValue(const ParsedStatement* s, int k, double absent) {
  const OptionSlot* o = qorStatementSlot(s, k);
  return o && o->present && !o->isList && o->form == QOR_SLOT_NUMBER ? o->value : absent;
}

// The label of a CONTRAST or ESTIMATE statement.
const char* statementLabel(const ParsedStatement* s) {
  const OptionSlot* o = qorStatementSlot(s, 5);
  return o && o->present && o->items ? static_cast<const char*>(o->items) : "";
}

// Table requests of one call.
struct Pending {
  // Bits for ktltabl, gathered across statements: 0x40 after the fit, 0x20 for a contrast, 0x10
  // for an estimate, 0x08 for a test.
  uint8_t bits;
  int32_t firstContrast, lastContrast, firstEstimate, lastEstimate, firstTest, lastTest;
};

// Statements that print for themselves call this first, so tables asked for earlier come out
// before theirs. For a fit followed by CONTRAST, MEANS and TEST, 0x60 is printed before the means
// and 0x08 at the end of ktlpars. When tables are not allowed the bits stay set.
void printPending(KtlContext* ctx, Pending* p, bool allowed) {
  if (p->bits && allowed) {
    ktltabl(ctx, p->bits);
    p->bits = 0;
  }
}

// A statement that needs the MODEL statement, or that ANOVA mode refuses.
bool refused(KtlContext* ctx, bool needModel, int32_t anovaMessage) {
  // A message number of 0 means that ANOVA mode accepts the statement. This test comes first, so
  // in ANOVA mode its message is given even when the model is missing too.
  if (anovaMessage && (ctx->procFlags & KTL_PROC_ANOVA)) {
    xpmlog(172, anovaMessage);
  } else if (needModel && !ctx->model) {
    xpmlog(172, 39);
  } else {
    return false;
  }
  if (!ctx->interactive) ktlterm(QOR_RC_SYNTAX);
  return true;
}

void dispatch(KtlContext* ctx, ParsedStatement* s, Pending* p, bool allowed, ParsedStatement** output,
              bool* meansNoted) {
  if (starts(s, "CON")) {
    if (refused(ctx, true, 40)) return;
    ctx->contrastCount++;
    // On failure ktlss gets the negated code, -1 here and -2 for ESTIMATE, and no table bit is
    // set.
    if (ktlcon(s) != 0) {
      ktlss(-1);
      xpmlog(172, 41, statementLabel(s));
      return;
    }
    if (ctx->procFlags & KTL_PROC_DEBUG) xpslog("return from ktlcon");
    ktlss(1);
    p->bits |= 0x20;
  } else if (starts(s, "EST")) {
    if (refused(ctx, true, 42)) return;
    ctx->estimateCount++;
    if (ktlcon(s) != 0) {
      ktlss(-2);
      xpmlog(172, 43, statementLabel(s));
      return;
    }
    if (ctx->procFlags & KTL_PROC_DEBUG) xpslog("return from ktlcon");
    ktlss(2);
    p->bits |= 0x10;
  } else if (starts(s, "MAN")) {
    if (refused(ctx, true, 0)) return;
    printPending(ctx, p, allowed);
    ktlman(s);
  } else if (starts(s, "TES")) {
    if (refused(ctx, true, 0)) return;
    ctx->testCount++;
    ktlAddTest(ctx, s);
    p->bits |= 0x08;
  } else if (starts(s, "REP")) {
    if (refused(ctx, true, 0)) return;
    printPending(ctx, p, allowed);
    ktlrep(s);
  } else if (starts(s, "OUT")) {
    // ANOVA mode, absorption and a missing model are tested in that order, and the first that
    // applies gives the only message. An accepted statement is just noted here; ktlpars writes the
    // data set after its loop.
    if (refused(ctx, false, 44)) return;
    if (ctx->pass.absorbCount > 0) {
      xpmlog(172, 45);
      return;
    }
    if (refused(ctx, true, 0)) return;
    *output = s;
  } else if (starts(s, "MEA")) {
    if (refused(ctx, true, 0)) return;
    printPending(ctx, p, allowed);
    // meansNoted lives in ktlpars, so message 249 appears at most once per call, however many
    // MEANS statements follow.
    if (!(ctx->procFlags & KTL_PROC_ANOVA) && ctx->pass.lastEffect > 1 && !*meansNoted) {
      xpmlog(172, 249);
      *meansNoted = true;
    }
    ktlpmn(ktlmean(s));
  } else if (starts(s, "LSM")) {
    if (refused(ctx, false, 46)) return;
    if (ctx->pass.absorbCount > 0) {
      xpmlog(172, 47);
      return;
    }
    if (refused(ctx, true, 0)) return;
    printPending(ctx, p, allowed);
    ktllsm(s);
  } else if (starts(s, "RAN")) {
    if (refused(ctx, true, 48)) return;
    printPending(ctx, p, allowed);
    ktlrand(s);
  }
}

// Steps of the model block. Returns false when the list ends here.
bool setUp(KtlContext* ctx, ParsedStatement* first, int32_t mode) {
  ktlReadPerformance(ctx, first);
  int64_t available = 0;
  wmrlmem(&available, 0, 0);
  ctx->perf.memoryLimit = ktlMemoryLimit(available);
  ktlinit(ctx);
  if (ctx->perf.loadMode == -1) ctx->perf.loadMode = 2;
  if (!(ctx->procFlags & KTL_PROC_NOPRINT) && (ctx->perf.details || ctx->perf.allDetails)) ktlperfprint(ctx);
  if (!ctx->perf.force && ctx->perf.threadCount == 1) ctx->perf.threadsOn = 0;
  if (ctx->procFlags & KTL_PROC_DEBUG) xpslog("return from ktlinit");
  // Set-up mode leaves before xbynext, so it does not move to a BY group.
  if (mode == KTL_RUN_SETUP) return false;
  return ctx->pass.dataSet && xbynext(ctx->pass.dataSet) != 0;
}

// Levelization of the BY group; false when nothing is left to analyse here.
bool levelize(KtlContext* ctx, ParsedStatement* from) {
  ctx->keepTypeRows = 0;
  // Looks ahead through the later statements because their needs must be known before zlvknt
  // levelizes the data: MAN and REP statements ask for complete cases.
  for (ParsedStatement* s = from; s; s = s->next) {
    if (starts(s, "MAN") || starts(s, "REP")) ctx->pass.completeCases = 1;
    if (starts(s, "RAN")) ctx->keepTypeRows = 1;
  }
  ctx->perf.largestLevThreads = ctx->perf.largestAccumThreads = ctx->perf.largestSweepThreads = 0;
  void* group = (ctx->procFlags & KTL_PROC_NOPRINT) ? nullptr : ktltgrp(ctx->tables, "Data", 345, -1);
  int32_t status = zlvknt(ctx);
  ctx->timing.levelization += ctx->pass.levelizationTime;
  ktltgcls(ctx->tables, group);
  if (ctx->perf.levelizeOnly) xexit(0, 0);
  // Status 0 to 2 goes on; anything else ends the step, -1 with a message of its own first.
  if (status < 0 || status > 2) {
    if (status == -1) xpmlog(172, 284, 32767);
    xexit(999, 347);
  }
  ctx->gateValue = 0;
  if (ctx->procFlags & KTL_PROC_DEBUG) xpslog("return from ktllev npass = %d", ctx->pass.patternCount);
  if (ktlOutstatRequested(ctx)) ktlsout(-1);
  if (ctx->pass.patternCount == 0) {
    ctx->modelPending = 0;
    ctx->pass.currentPattern = 1;
    // ktlpars sees -99 and skips the remaining statements, apart from noting an OUTPUT statement.
    ctx->analysisStatus = -99;
    ctx->lastGroupEmpty = 1;
    return false;
  }
  ctx->lastGroupEmpty = 0;
  if (ctx->pass.patternCount == 1) zktpsli(&ctx->pass);
  return true;
}

void analyse(KtlContext* ctx) {
  zktbldi(ctx);
  if (ctx->procFlags & KTL_PROC_ANOVA) {
    // ANOVA mode ends with ktlanov; ktlxpx, ktlestl and ktlss do not run for it.
    ktlanov(ctx);
    if (ctx->procFlags & KTL_PROC_DEBUG) xpslog("return from ktlanov");
    return;
  }
  const ParsedStatement* m = ctx->model;
  bool design = ktlFlag(m, 3) || ktlFlag(m, 5) || ktlFlag(m, 6) || ktlFlag(m, 7) || ktlFlag(m, 8) ||
                ktlFlag(m, 13) || ktlFlag(m, 18) || ktlFlag(m, 19);
  // The group stays open across ktlxpx, ktlestl and ktlss, so it encloses whatever they print. It
  // is null when no design option is set or printing is off.
  void* group = design && !(ctx->procFlags & KTL_PROC_NOPRINT) ? ktltgrp(ctx->tables, "Design", 346, -1) : nullptr;
  const bool debug = (ctx->procFlags & KTL_PROC_DEBUG) != 0;
  ktlxpx(ctx);
  if (debug) xpslog("return from ktlxpx");
  ktlestl();
  if (debug) xpslog("return from ktlestl");
  ktlss(0);
  if (debug) xpslog("return from ktlss");
  ktltgcls(ctx->tables, group);
  if (ctx->osk && ctx->osk->ops) ktlconv(1);
}

}  // namespace

// Half of what is available, at most 2^42: 8000 gives 4000. An input of 1 would halve to 0 and so
// stays 1; zero or less gives 65536.
int64_t ktlMemoryLimit(int64_t available) {
  const int64_t kMax = 4398046511104LL;  // 2^42 kilobytes
  if (available <= 0) return 65536;
  int64_t half = available / 2;
  if (half <= 0) half = available;
  return half > kMax ? kMax : half;
}

void chktyp(KtlContext* ctx, double* type) {
  int t = (int)*type;
  // The type must be 1 to 4 and have its bit in ssTypeBits. With bits for types 1 and 3 only, a 2
  // is replaced by the default while a 3 is kept.
  if (t < 1 || t > 4 || !(ctx->ssTypeBits & ktlSsBit(t))) *type = ctx->defaultSsType;
}

void ktlReadPerformance(KtlContext* ctx, ParsedStatement* first) {
  zperform(first, &ctx->perform);
  if (ctx->osk) ctx->osk->callerPerformance = &ctx->perform;
  KtlPerfSettings& s = ctx->perf;
  const ParsedStatement* p = ctx->perform.perform;
  s.hostCpuCount = ctx->perform.hostCpuCount;
  s.threadCount = ctx->perform.cpuCount > 0 ? ctx->perform.cpuCount : 1;
  s.threadsOn = ctx->perform.threads;
  s.ssCutoff = (int32_t)slotValue(p, 4, 50);
  s.sweepCutoff = (int32_t)slotValue(p, 2, 250);
  s.orthoCutoff = (int32_t)slotValue(p, 3, 300);
  // Needs threadCount from above: with 8 threads and no number in slot 5, the count is 8.
  s.bufferCount = (int32_t)slotValue(p, 5, s.threadCount);
  s.recordsPerBuffer = (int32_t)slotValue(p, 6, 10000);
  s.force = ktlFlag(p, 11);
  s.details = ktlFlag(p, 7);
  s.timing = s.details && !ktlFlag(p, 8);
  s.status = ktlFlag(p, 9);
  s.allDetails = ktlFlag(p, 10);
  s.threadLevelize = ktlFlag(p, 12) && s.threadsOn;
  s.levelizeOnly = ktlFlag(p, 13);
  s.accumMode = (uint8_t)slotValue(p, 8, 2);
  // Must follow the line that reads slot 8: without threads the mode is 1, whatever the slot says.
  if (!s.threadsOn) s.accumMode = 1;
  s.minRecordsPerThread = (int32_t)slotValue(p, 9, 7000);
  s.loadMode = (int32_t)slotValue(p, 7, 2);
}

// Works through the list beginning at from. Returns the last statement reached, or null when from
// is null, when set-up ends the list, or when levelization leaves the fits to later calls.
ParsedStatement* ktlpars(ParsedStatement* from, int32_t mode) {
  KtlContext* ctx = ktlContext();
  if (!from) return nullptr;
  ParsedStatement* head = ktlFirstStatement();
  if (from == head) ctx->modelPending = 0;
  Pending pending{};
  const OptionSlot* outstat = qorStatementSlot(head, 15);
  // Flag 20 of the model holds back the tables, unless slot 15 of the first statement is present.
  bool allowed = !ktlFlag(ctx->model, 20) || (outstat && outstat->present);
  ParsedStatement* output = nullptr;
  bool meansNoted = false;
  ParsedStatement* last = from;
  for (ParsedStatement* s = from; s; s = s->next) {
    last = s;
    if (ctx->analysisStatus == -99) {
      // A BY group without usable observations still writes its
      // observations, with missing statistics, to the OUTPUT data set.
      if (starts(s, "OUT") && ctx->model && !(ctx->procFlags & KTL_PROC_ANOVA) && ctx->pass.absorbCount == 0)
        output = s;
      continue;
    }
    bool modelBlock;
    if (mode == KTL_RUN_LEVELIZE || mode == KTL_RUN_ANALYSIS) {
      // In these modes only the first statement starts the block; a MODEL statement later in the
      // list does not set ctx->model again.
      modelBlock = s == head;
    } else if (std::strncmp(s->keyword, "MOD", 3) == 0) {
      ctx->model = s;
      ctx->modelPending = 1;
      modelBlock = true;
    } else {
      modelBlock = ctx->modelPending != 0;
    }
    if (!modelBlock) {
      if (mode != KTL_RUN_SETUP && s != head) dispatch(ctx, s, &pending, allowed, &output, &meansNoted);
      continue;
    }
    if (mode == KTL_RUN_INTERACTIVE || mode == KTL_RUN_SETUP) {
      if (!setUp(ctx, head, mode)) return nullptr;
      // Worked out again because ctx->model may have been set after the first calculation above.
      allowed = !ktlFlag(ctx->model, 20) || (outstat && outstat->present);
    }
    if (mode != KTL_RUN_ANALYSIS) {
      // Goes on rather than returning, so the loop can still find an OUTPUT statement for the
      // empty group.
      if (!levelize(ctx, s)) continue;
      // Several patterns are not fitted in this call; KTL_RUN_ANALYSIS is the mode that reaches
      // the fit without levelizing again.
      if (mode == KTL_RUN_LEVELIZE || ctx->pass.patternCount > 1) return nullptr;
    }
    analyse(ctx);
    pending.bits |= 0x40;
    ctx->modelPending = 0;
  }
  if (pending.bits && allowed) ktltabl(ctx, pending.bits);
  if (output) ktlout(output);
  return last;
}

void ktlperfprint(KtlContext* ctx) {
  KtlTableRec* rec = ctx->tables;
  const KtlPerfSettings& s = ctx->perf;
  char label[64], value[64];
  ktltsu(rec, "PerfSettings", 500);
  // The columns are tied to these buffers and ktltput sends what they hold at that moment, so both
  // must live until ktltcls.
  ktltas(rec, 40, label, "Label1");
  ktltas(rec, 40, value, "cValue1");
  ktltini(rec);
  ktltout(rec, "Common.Factoid");
  auto row = [&](int32_t labelId, const char* text) {
    std::snprintf(label, sizeof label, "%-40s", vepgstr(vepmsg(172, labelId)));
    std::snprintf(value, sizeof value, "%-40s", text);
    ktltput(rec);
  };
  auto yesNo = [](bool on) { return vepgstr(vepmsg(172, on ? 502 : 503)); };
  char n[32];
  row(501, yesNo(s.threadsOn));
  std::snprintf(n, sizeof n, "%d", s.threadCount);
  // Equal counts share one row. With 4 threads on 8 processors there are two rows, 509 with 4 and
  // 510 with 8.
  if (s.hostCpuCount == s.threadCount) {
    row(504, n);
  } else {
    row(509, n);
    std::snprintf(n, sizeof n, "%d", s.hostCpuCount);
    row(510, n);
  }
  row(511, yesNo(s.threadLevelize));
  row(514, s.accumMode == 0 ? yesNo(true) : s.accumMode == 1 ? yesNo(false) : vepgstr(vepmsg(172, 456)));
  // The buffer settings are left out when neither levelization nor accumulation is threaded.
  if (s.threadLevelize || s.accumMode != 1) {
    std::snprintf(n, sizeof n, "%d", s.bufferCount);
    row(512, n);
    std::snprintf(n, sizeof n, "%d", s.recordsPerBuffer);
    row(513, n);
    std::snprintf(n, sizeof n, "%d", s.loadMode);
    row(515, n);
    if (s.accumMode == 2) {
      std::snprintf(n, sizeof n, "%d", s.minRecordsPerThread);
      row(457, n);
    }
  }
  if (s.allDetails) {
    std::snprintf(n, sizeof n, "%d", s.sweepCutoff);
    row(505, n);
    std::snprintf(n, sizeof n, "%d", s.orthoCutoff);
    row(506, n);
    std::snprintf(n, sizeof n, "%d", s.ssCutoff);
    row(507, n);
    row(508, yesNo(s.force));
  }
  ktltcls(rec);
}

void ktltimesprint(KtlContext* ctx) {
  KtlTableRec* rec = ctx->tables;
  const KtlTiming& t = ctx->timing;
  char section[26];
  int32_t threads = 0;
  double time = 0;
  ktltsu(rec, "ScalableTiming", 520);
  ktltas(rec, 25, section, "CodeSection");
  ktltai(rec, &threads, "Threads");
  ktltad(rec, &time, "time");
  ktltini(rec);
  ktltout(rec, "ANVO.KTL.ScalableTiming");
  auto row = [&](const char* text, int32_t n, double seconds) {
    std::snprintf(section, sizeof section, "%-25s", text);
    threads = n;
    time = seconds;
    ktltput(rec);
  };
  const int32_t tc = ctx->perf.threadCount;
  if (t.sweep > 0) row(vepgstr(vepmsg(172, 521)), tc, t.sweep);
  if (t.estimable > 0) row(vepgstr(vepmsg(172, 522)), tc, t.estimable);
  if (t.hypothesis > 0) row(vepgstr(vepmsg(172, 523)), tc, t.hypothesis);
  if (t.levelization > 0) row("Levelization", ctx->perf.largestLevThreads, t.levelization);
  if (t.accumulation > 0) row("Accumulation", ctx->perf.largestAccumThreads, t.accumulation);
  // What the named sections leave of the elapsed time: 10 elapsed with 2 of sweep and 5 of
  // accumulation leaves 3. A negative rest is shown as 0, and this row, unlike the others, is
  // always printed.
  double rest = zdattim() - t.start - t.sweep - t.estimable - t.hypothesis - t.levelization - t.accumulation;
  row(vepgstr(vepmsg(172, 524)), ctx->perf.largestSweepThreads, rest > 0 ? rest : 0);
  ktltcls(rec);
}

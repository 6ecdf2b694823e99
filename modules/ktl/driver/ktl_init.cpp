// The procedure options and the MODEL options of a step into the state
// record: flags, PLOTS requests, the output manager, the variable lists, the
// sums-of-squares kinds, and the combinations the procedure refuses.
#include <algorithm>
#include <cstring>

#include "driver/ktl_driver.h"
#include "state/ktl_stages.h"
#include "pass/ktl_pass.h"
#include "qor/dataset.h"
#include "qor/services.h"
#include "state/ktl_context.h"
#include "tables/ktl_tables.h"

namespace {

// An absent slot or one that holds a single value counts as an empty list.
int32_t listCount(const ParsedStatement* s, int k) {
  const OptionSlot* o = qorStatementSlot(s, k);
  return o && o->present && o->isList ? o->list.count : 0;
}
// The fallback is returned when the slot is absent, holds a list or is not in number form, so a
// caller cannot tell these cases apart.
double slotValue(const ParsedStatement* s, int k, double absent) {
  const OptionSlot* o = qorStatementSlot(s, k);
  return o && o->present && !o->isList && o->form == QOR_SLOT_NUMBER ? o->value : absent;
}
bool slotGiven(const ParsedStatement* s, int k) {
  const OptionSlot* o = qorStatementSlot(s, k);
  return o && o->present;
}

// Does not return, so code after a check may take the condition as met. The second argument tells
// the refusals apart in the call to xexit.
[[noreturn]] void refuse(int32_t message, int32_t second) {
  xpmlog(172, message);
  xexit(QOR_RC_SYNTAX, second);
}

void readPlots(KtlContext* ctx, const ParsedStatement* p) {
  KtlPlots& q = ctx->plots;
  std::memset(&q, 0, sizeof q);
  auto f = [&](int n) { return ktlFlag(p, n) ? 1 : 0; };
  q.forceAnova = f(15);
  q.all = f(41);
  q.none = f(42);
  q.diff = f(43);
  q.contour = f(44);
  q.control = f(45);
  q.mean = f(46);
  q.box = f(47);
  q.fit = f(48);
  q.interaction = f(49);
  q.diffAbs = f(50);
  q.diffNoAbs = f(51);
  q.lines = f(52);
  q.noLines = f(53);
  q.cl = f(54);
  q.clBand = f(55);
  // A confidence band replaces plain limits: with both requested only clBand remains.
  if (q.clBand) q.cl = 0;
  q.connect = f(56);
  q.flag57 = f(57);
  q.ascending = f(58);
  q.descending = f(82);
  q.unpack = f(59);
  // The general unpack request turns on both the diagnostics and the unpacked residuals, so it
  // must be read before these two lines.
  q.diagnostics = f(60) || q.unpack;
  q.residualUnpack = f(61) || q.unpack;
  q.diagnosticLabels = f(62);
  q.idPresent = f(37);
  q.nested = f(63);
  q.outline = f(64);
  q.panelGiven = f(65);
  q.ancovaCli = f(66);
  q.labelOutliers = f(67);
  q.clusterGiven = f(68);
  q.diagnosticsUnpack = f(69);
  q.ancova = f(70);
  q.fitNoCli = f(71);
  q.intBoxes = f(72);
  q.anom = f(73);
  q.ancovaClm = f(74);
  q.intClm = f(75);
  q.residuals = f(76);
  q.noObs = f(77);
  q.fitNoClm = f(78);
  q.contourResiduals = f(79);
  q.gradient = f(80);
  q.panelCount = (int32_t)slotValue(p, 19, 0);
  // Zero only when nested is given without any of the six requests named here. No options at all
  // gives 1, through !q.nested.
  q.layout = q.panelGiven || q.box || q.fit || q.ancovaCli || q.labelOutliers || q.clusterGiven || !q.nested;
  const double points = slotValue(p, 18, 5000);
  // -1 lifts the limit. pointLimit then becomes the largest double, so a plain comparison with a
  // point count still works; without the option it is 5000.
  q.noPointLimit = points == -1 ? 1 : 0;
  q.pointLimit = points == -1 ? 1.7976931348623157e308 : points;
  // -1 stands for a scale that was not given.
  q.wScale = slotValue(p, 24, -1);
  q.hScale = slotValue(p, 25, -1);
  q.boxWidth = slotValue(p, 26, 0.8);
  q.clusterWidth = slotValue(p, 27, 0.8);
  // Comes last so that it overrides the single flags read above. It sets eight requests, and
  // clearRequests resets the same eight; keep the two lists in step.
  if (q.all) q.outline = q.diagnosticLabels = q.diff = q.contour = q.control = q.mean = q.box = q.fit = 1;
}

// True when a particular plot was named. Callers use it to log a message only if a request is
// really being dropped or contradicted.
bool specificPlot(const KtlPlots& q) {
  return q.diff || q.contour || q.control || q.mean || q.box || q.fit || q.interaction || q.ancovaCli ||
         q.labelOutliers || q.clusterGiven;
}
void clearRequests(KtlPlots& q) { q.outline = q.diagnosticLabels = q.diff = q.contour = q.control = q.mean = q.box = q.fit = 0; }

// d.name is copied by length; the extra cleared byte from ktlStepAlloc ends the string.
char* copyName(const QorVarDesc& d) {
  char* s = static_cast<char*>(ktlStepAlloc(d.nameLength + 1));
  std::memcpy(s, d.name, (size_t)d.nameLength);
  return s;
}

// The source-kind texts of the tables, read once.
void readSourceKinds(KtlContext* ctx) {
  // The order fixes the index in ctx->sourceKinds: message 128 goes to 0 and 134 to 6. A message
  // without text becomes an empty string, never a null pointer.
  static const int32_t kIds[7] = {128, 55, 56, 59, 60, 133, 134};
  for (int i = 0; i < 7; i++) {
    const char* text = vepgstr(vepmsg(172, kIds[i]));
    size_t n = text ? std::strlen(text) : 0;
    char* copy = static_cast<char*>(ktlStepAlloc((int64_t)n + 1));
    if (n) std::memcpy(copy, text, n);
    ctx->sourceKinds[i] = copy;
  }
}

}  // namespace

// Runs after the MODEL statement is known, and reads options from two places: p is the procedure
// statement, m the MODEL statement. The flags are rebuilt from zero, so nothing carries over from
// an earlier call.
void ktlinit(KtlContext* ctx) {
  ParsedStatement* p = ktlFirstStatement();
  const ParsedStatement* m = ctx->model;
  ctx->procFlags = 0;
  if (ktlFlag(p, 2)) ctx->procFlags |= KTL_PROC_ANOVA;
  if (ktlFlag(p, 3)) ctx->procFlags |= KTL_PROC_DEBUG;
  if (ktlFlag(p, 4)) ctx->procFlags |= KTL_PROC_MULTIPASS;
  if (ktlFlag(p, 5)) ctx->procFlags |= KTL_PROC_MANOVA;
  if (ktlFlag(p, 6)) ctx->procFlags |= KTL_PROC_NOPRINT;
  readPlots(ctx, p);
  KtlPlots& q = ctx->plots;
  if (ctx->procFlags & KTL_PROC_DEBUG)
    xpslog("plots: all=%d none=%d mean=%d cl=%d clband=%d maxpoints=%.17g", q.all, q.none, q.mean, q.cl, q.clBand,
           q.pointLimit);
  // NOPRINT skips the template and graphics setup altogether. Message 1102 appears only when some
  // plot option was given.
  if (ctx->procFlags & KTL_PROC_NOPRINT) {
    if (q.all || q.none || specificPlot(q)) xpmlog(210, 1102);
    clearRequests(q);
  } else {
    ktltvep(ctx->tables, (ctx->procFlags & KTL_PROC_ANOVA) ? 20 : 12);
    // Without graphics the requests are cleared, with message 1104 if there were any. When
    // graphics are on, none combined with other requests is only reported and the requests stay
    // set.
    if (!ktltgraphics(ctx->tables)) {
      if (specificPlot(q) || q.all) xpmlog(210, 1104);
      clearRequests(q);
    } else if (q.none && (q.all || specificPlot(q))) {
      xpmlog(210, 1100);
    }
  }
  if (listCount(m, 2) == 0 && ktlFlag(m, 2)) {
    ParsedStatement* mm = const_cast<ParsedStatement*>(m);
    // The bit is cleared in the parsed statement itself, because pass->noInt is read from the same
    // statement further down.
    mm->flags[0] &= (uint8_t)~0x40;
    xpmlog(172, 404);
  }
  ZktPass* pass = &ctx->pass;
  const OptionSlot* data = qorStatementSlot(p, 11);
  pass->dataSet = data && data->present ? static_cast<QorDataSet*>(data->ref) : nullptr;
  pass->noPrint = (ctx->procFlags & KTL_PROC_NOPRINT) != 0;
  pass->completeCases = (ctx->procFlags & KTL_PROC_MANOVA) != 0;
  pass->multipass = (ctx->procFlags & KTL_PROC_MULTIPASS) != 0;
  // -1 means no truncation was asked for; the option without a number gives 0.
  pass->truncate = ktlFlag(p, 7) ? (int32_t)slotValue(p, 17, 0) : -1;
  pass->noInt = ktlFlag(m, 2);
  if (pass->noInt && m) const_cast<ParsedStatement*>(m)->flags[2] &= (uint8_t)~0x08;
  ctx->aliasing = ktlFlag(m, 22);
  ctx->singular = slotValue(m, 4, 1.110223024625157e-09);
  ctx->zeta = slotValue(m, 5, 1e-8);

  // Checks of the statement combinations.
  if (listCount(p, 5) > 1) refuse(9, 202);
  if (listCount(p, 6) > 1) refuse(10, 203);
  // For ANOVA a WEIGHT variable is only reported and the step goes on. A list in slot 1, or MODEL
  // effects without any CLASS variable, ends it.
  if (ctx->procFlags & KTL_PROC_ANOVA) {
    if (listCount(p, 6) > 0) xpmlog(172, 117);
    if (listCount(p, 1) > 0) refuse(114, 204);
    if (listCount(p, 2) == 0 && listCount(m, 2) > 0) refuse(115, 205);
  }
  if (!pass->dataSet) {
    xpmlog(900, 26);
    xexit(QOR_RC_SYNTAX, 0);
  }
  int32_t readable = 0;
  // readable starts at 0, so both a failed call and any answer other than 1 count as unreadable.
  if (xoinfo(pass->dataSet, QOR_INFO_READABLE, &readable) != 0 || readable != 1) {
    // A data set that cannot be read: say which, and end the step.
    char name[64] = {};
    xoinfo(pass->dataSet, QOR_INFO_MEMBER, name);
    // The member name is padded with blanks to 32 characters. "SALES" and 27 blanks are cut to n =
    // 5; a full 32 still leaves room for the terminator in the 64-byte buffer.
    int n = 32;
    while (n > 0 && name[n - 1] == ' ') n--;
    name[n] = 0;
    xpmlog(172, 13, name);
    xexit(QOR_RC_HOST_CALL, 206);
  }
  // The pass fields and tolerances above are set before this call. The effects, dependents and the
  // FREQ and WEIGHT variables are read only after it.
  zktinit(ctx);
  // The column is as wide as the longest effect name but at least 9: names of 5 and 14 characters
  // give 14.
  ctx->effectNameWidth = 9;
  for (int32_t e = 0; e < pass->effectCount; e++) {
    const char* name = pass->model->effects[e].name;
    int32_t len = name ? (int32_t)std::strlen(name) : 0;
    if (len > ctx->effectNameWidth) ctx->effectNameWidth = len;
    if ((ctx->procFlags & KTL_PROC_DEBUG) && name) xpslog("%s", name);
  }
  // The names of the dependents, the FREQ and the WEIGHT variable.
  ctx->depWidth = 8;
  for (int32_t i = 0; i < pass->dependentCount; i++) {
    int32_t len = (int32_t)std::strlen(pass->dependentNames[i]);
    if (len > ctx->depWidth) ctx->depWidth = len;
  }
  // The levelizer's FREQ pointer is followed only when haveFreq is set; WEIGHT works the same way
  // below. Both columns are at least 8 wide.
  if (pass->haveFreq) {
    ctx->freqName = copyName(*pass->levelizer.freqVar->hostVar);
    ctx->freqWidth = std::max<int32_t>(8, (int32_t)std::strlen(ctx->freqName));
  }
  if (pass->haveWeight) {
    ctx->weightName = copyName(*pass->levelizer.weightVars->hostVar);
    ctx->weightWidth = std::max<int32_t>(8, (int32_t)std::strlen(ctx->weightName));
  }
  // Sums-of-squares kinds: I with SS1 or E1, II with SS2 or E2, ...; Types I
  // and III without a request.
  uint8_t bits = 0;
  for (int k = 1; k <= 4; k++)
    if (ktlFlag(m, 8 + k) || ktlFlag(m, 4 + k)) bits |= ktlSsBit(k);
  if (!bits) bits = ktlSsBit(1) | ktlSsBit(3);
  ctx->ssTypeBits = bits;
  if (ctx->procFlags & KTL_PROC_ANOVA) {
    // ANOVA has a fixed kind of its own, whatever bits were collected above.
    ctx->defaultSsType = 6;
  } else {
    ctx->defaultSsType = 1;
    for (int k = 4; k >= 1; k--)
      if (bits & ktlSsBit(k)) {
        ctx->defaultSsType = k;
        break;
      }
  }
  if (ctx->procFlags & KTL_PROC_DEBUG) xpslog("Default ss type set to %d", ctx->defaultSsType);
  readSourceKinds(ctx);
  (void)slotGiven;
}

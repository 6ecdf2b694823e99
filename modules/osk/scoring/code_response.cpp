// The response section of the scoring program: the names and labels of the
// output variables (stems made by the naming bridge, two characters left for
// the prefix), the response copied for residuals and errors, and the flag of
// an observation that cannot be scored.
#include <cstdio>
#include <cstring>

#include "core/osk_model_state.h"
#include "core/osk_service.h"
#include "qor/effects/levelize_class_var.h"
#include "qor/effects/levelize_model.h"
#include "qor/effects/levelize_handle.h"
#include "qor/runtime/osk_bridge.h"
#include "qor/runtime/pool_handlers.h"
#include "qor/services.h"
#include "scoring/code_destination.h"

namespace {

// A name record from a stem (its first character is switched for the prefix).
PrefixedName makeName(MemPool* pool, const char* text, int32_t length) {
  // The record starts with a null text and length 0, and it is returned that way when the
  // allocation fails, so a caller can test text to detect the failure.
  PrefixedName n{32, 0, nullptr};
  n.text = static_cast<char*>(vmalcp_handler(pool, 33, 0x3006));
  if (!n.text) return n;
  // The text buffer holds 33 bytes, so a longer stem is cut to 32 characters and the terminating
  // zero still fits at index 32.
  if (length > 32) length = 32;
  std::memcpy(n.text, text, (size_t)length);
  n.text[length] = 0;
  n.length = length;
  return n;
}

// The label of prefix code 8000 + code from catalog 210, with the source.
void labelOf(CodeDestination* d, const PrefixedName& name, int32_t code, const char* source, int32_t length) {
  char label[257];
  // The catalog entry is 8000 plus the code, so code 9 picks entry 8009. Trailing blanks are then
  // stripped, and an all-blank label ends with length 0.
  int64_t n = xpmstr(label, 256, 210, 8000 + code, length, source);
  while (n > 0 && label[n - 1] == ' ') n--;
  zcodlab(d, &name, label, (int32_t)n);
}

// The CLASS response (distributions 4 and 11): the response level order with
// the reference level last, one name record per level in that order and one
// for the response, the predicted category's formatted (I_) and unformatted
// (U_) variables and, for residuals and errors, the index _Y of the observed
// level in that order.
int32_t classResponse(OskContext* b, CodeRun* run) {
  CodeDestination* d = run->dest;
  OskModelState* ms = static_cast<OskModelState*>(b->modelState);
  const LevelizeModel* m = ms->levelizedModel;
  LevelizeHandle* h = static_cast<LevelizeHandle*>(b->stores->model);
  // The model's CLASS variable is used when responseIndex lies within its table, else the first
  // response of the handle. With neither, v is null and the test below ends the section.
  const LevelizeClassVar* v = m && ms->responseIndex >= 0 && ms->responseIndex < m->classCount
                                  ? &m->classVars[ms->responseIndex]
                                  : h && h->responseCount > 0 ? &h->responses[0] : nullptr;
  NameBridge* bridge = d->bridge;
  // Both counts fall back to 0 for a null v, so they can be read here before v is tested.
  const int32_t n = v ? v->levelCount : 0;
  const int32_t w = v ? v->formatWidth : 0;
  if (!v || !v->hostVar || n < 1 || !v->levelTexts || !bridge || !bridge->makeNames || !bridge->makeNamesReady ||
      !bridge->request) {
    xpmlog(505, 922);
    return 1;
  }
  // For a cumulative layout, or a refLevel outside 0 to n - 1, the last level acts as reference
  // and the stored order stays unchanged.
  const QorVarDesc* y = v->hostVar;
  // The reference level goes last.
  const int32_t ref = ms->responseLayout == OSK_RESPONSE_CUMULATIVE || v->refLevel < 0 || v->refLevel >= n
                          ? n - 1
                          : v->refLevel;
  d->levelOrder = static_cast<int32_t*>(vmalcp_handler(run->pool, sizeof(int32_t) * (size_t)n, 0x3006));
  // One record more than there are levels: 0 to n - 1 are for the categories and n is for the
  // response.
  d->names = static_cast<PrefixedName*>(vmalcp_handler(run->pool, sizeof(PrefixedName) * (size_t)(n + 1), 0x3006));
  // The added byte keeps the size above zero when the format width is 0.
  char* texts = static_cast<char*>(vmalcp_handler(run->pool, (size_t)n * (size_t)w + 1, 0x3006));
  BridgeName** slots = static_cast<BridgeName**>(vmalcp_handler(run->pool, sizeof(BridgeName*) * (size_t)(2 * n + 2), 0x3006));
  if (!d->levelOrder || !d->names || !texts || !slots) return 1;
  int32_t at = 0;
  // The other levels keep their relative order and the reference is appended. With n = 4 and ref =
  // 1 the order becomes 0, 2, 3, 1.
  for (int32_t k = 0; k < n; k++)
    if (k != ref) d->levelOrder[at++] = k;
  d->levelOrder[at] = ref;
  // The level texts are packed as fixed fields of w bytes without terminators, so each source text
  // must supply at least w bytes.
  for (int32_t k = 0; k < n; k++) std::memcpy(texts + (size_t)k * (size_t)w, v->levelTexts[k], (size_t)w);
  // The slots are cleared first so that a name the bridge did not deliver can be recognised as
  // null after the call.
  for (int32_t k = 0; k < 2 * n + 2; k++) slots[k] = nullptr;
  NameBridgeRequest* r = static_cast<NameBridgeRequest*>(bridge->request);
  BridgeName source{0, y->nameLength, y->name, {0, 0, 0, 0}};
  r->kind = 2;
  r->flag = 1;
  r->source = &source;
  r->levelTexts = texts;
  r->levelCount = n;
  r->levelWidth = w;
  // One array serves all four results. For n = 3, slot 0 is the response label, 1 to 3 the level
  // labels, 4 to 6 the stems and 7 the response stem, which uses the 2 * n + 2 = 8 slots exactly.
  r->responseLabel = slots;
  r->levelLabels = slots + 1;
  r->stems = slots + 1 + n;
  r->responseStem = slots + 1 + 2 * n;
  r->labels = nullptr;
  const int32_t made = bridge->makeNames(bridge, 0);
  // A zero return is not enough: the response stem and label and each level's stem and label must
  // also be present, because they are dereferenced below without further tests.
  bool complete = made == 0 && *r->responseStem && *r->responseLabel;
  for (int32_t k = 0; k < n && complete; k++) complete = r->stems[k] && r->levelLabels[k];
  // The level table is taken out of the request again, on success and on failure, so a later call
  // does not pick up this response's levels.
  r->levelTexts = nullptr;
  r->levelCount = 0;
  if (!complete) {
    xpmlog(505, 922);
    return 1;
  }
  PrefixedName& Y = d->names[n];
  const BridgeName* ys = *r->responseStem;
  const BridgeName* yl = *r->responseLabel;
  // The stem is copied because its first character is overwritten repeatedly below, and the
  // bridge's own text must stay as it was.
  Y = makeName(run->pool, ys->text, (int32_t)ys->length);
  if (!Y.text) return 1;
  Y.text[0] = 'I';
  codeOut(d, "length %w%*v%w $ %i;", (int)Y.length, Y.text, w);
  labelOf(d, Y, 10, yl->text, (int32_t)yl->length);
  Y.text[0] = 'U';
  // Only a character response gets a length statement for its U variable, taken from the host
  // variable's length.
  if (y->type == QOR_VAR_CHARACTER) codeOut(d, "length %*v $ %i;", (int)Y.length, Y.text, (int32_t)y->length);
  labelOf(d, Y, 28, yl->text, (int32_t)yl->length);
  char format[64];
  const int32_t fn = codeFormatText(y, y->formattedWidth, format, sizeof format);
  // A format statement is written only if the host variable has a format name, width or decimals
  // of its own.
  if (y->formatNameLength > 0 || y->formatWidth > 0 || y->formatDecimals > 0)
    codeOut(d, "format %w%*v%w %*s;", (int)Y.length, Y.text, fn, format);
  if (d->residual || d->error) {
    Y.text[0] = 'F';
    codeOut(d, "*** Generate indices for %w%*v;", y->nameLength, y->name);
    codeOut(d, "drop _Y;");
    labelOf(d, Y, 11, yl->text, (int32_t)yl->length);
    codeOut(d, "length %w%*v%w $ %i;", (int)Y.length, Y.text, w);
    const int32_t wn = codeFormatText(y, w, format, sizeof format);
    // The F variable receives the observed value formatted to width w, trimmed and left-aligned,
    // so that it can be compared with the quoted level texts.
    codeOut(d, "%*v = %wleft(trim(put (%w%*v%w, %*s)));", (int)Y.length, Y.text, y->nameLength, y->name, wn, format);
    // _Y is the position in levelOrder, not the stored level number. With order 1, 2, 0 an
    // observed level 0 gives _Y = 2, which matches the numbering of the _P variables in the
    // scoring step.
    for (int32_t j = 0; j < n; j++) {
      codePut(d, j == 0 ? "if %w%*v%w = " : "else if %w%*v%w = ", (int)Y.length, Y.text);
      zcodqs(d, v->levelTexts[d->levelOrder[j]], w, 1);
      codeOut(d, " then _Y = %i;", j);
    }
    // A value that matches no level leaves _Y missing, and ClassTarget then sets the residuals and
    // the error to missing.
    codeOut(d, "else _Y = .;");
  }
  Y.text[0] = 'I';
  codeFlush(d);
  // Record k takes the stem and label of level levelOrder[k], so names[k] belongs to the
  // probability _Pk.
  for (int32_t k = 0; k < n; k++) {
    const BridgeName* stem = r->stems[d->levelOrder[k]];
    d->names[k] = makeName(run->pool, stem->text, (int32_t)stem->length);
    if (!d->names[k].text) return 1;
    d->names[k].text[0] = 'P';
    const BridgeName* label = r->levelLabels[d->levelOrder[k]];
    labelOf(d, d->names[k], 9, label->text, (int32_t)label->length);
  }
  codeFlush(d);
  if (d->residual) {
    for (int32_t k = 0; k < n; k++) {
      const BridgeName* label = r->levelLabels[d->levelOrder[k]];
      // The P and R variables share one record. The prefix goes back to P at once because the
      // scoring step writes names[k] as the predicted probability.
      d->names[k].text[0] = 'R';
      labelOf(d, d->names[k], 7, label->text, (int32_t)label->length);
      d->names[k].text[0] = 'P';
    }
    codeFlush(d);
  }
  if (d->error) {
    Y.text[0] = 'E';
    labelOf(d, Y, 8, yl->text, (int32_t)yl->length);
    Y.text[0] = 'I';
    codeFlush(d);
  }
  // The count is set only after all names exist; Scoring compares it with the number of categories
  // before it uses the records.
  d->nameCount = n + 1;
  return 0;
}

}  // namespace

// Must run before Scoring, which relies on the names, level order and skip label set here. It
// returns 0 on success and 1 when memory, the response or the bridge's names are unavailable.
int32_t Response(OskContext* b, CodeRun* run) {
  CodeDestination* d = run->dest;
  LevelizeHandle* h = static_cast<LevelizeHandle*>(b->stores->model);
  // The skip label: the prefix without blanks, the BY group, the second index
  // and the response.
  char prefix[17];
  // At most 16 characters are kept and no terminator is added, so the text is printed below with
  // its explicit length pn.
  int32_t pn = 0;
  for (int32_t i = 0; i < 16; i++)
    if (d->prefix[i] != ' ' && d->prefix[i]) prefix[pn++] = d->prefix[i];
  // For prefix "M1", BY index 3 and dependent index 0 the label is M1SKIP_300. A BY index of 0 or
  // less is written as 0.
  d->skipLength = (int16_t)std::snprintf(d->skipLabel, sizeof d->skipLabel, "%.*sSKIP_%d%d%d", pn, prefix,
                                         run->byIndex > 0 ? run->byIndex : 0, 0, b->dependentIndex);
  if (d->impute) {
    codeOut(d, "length _WARN_ $%i;", 4);
    PrefixedName warn = makeName(run->pool, "_WARN_", 6);
    zcodlab(d, &warn, "Warning", 7);
    codeOut(d, "_WARN_ = '';");
    codeOut(d, "drop _OSK_IMPUTE;");
    codeOut(d, "_OSK_IMPUTE = 0;");
  }
  const int32_t dist = b->distribution;
  const QorVarDesc* y = h && h->responseCount > 0 ? h->responses[0].hostVar : nullptr;
  if (dist == 4 || dist == 11) {
    if (classResponse(b, run) != 0) return 1;
  } else if (!(d->names = static_cast<PrefixedName*>(vmalcp_handler(run->pool, sizeof(PrefixedName) * 3, 0x3006)))) {
    return 1;
  } else if (dist == 3) {
    // The binomial names are fixed and do not come from the bridge. Record 0 is the event and
    // record 1 the non-event, in the order of _P0 and _P1.
    d->names[0] = makeName(run->pool, "P_EVENT", 7);
    d->names[1] = makeName(run->pool, "P_NONEVENT", 10);
    d->nameCount = 2;
    zcodlab(d, &d->names[0], "Predicted: Event", 16);
    zcodlab(d, &d->names[1], "Predicted: NonEvent", 19);
  } else if (!y) {
    xpmlog(505, 926);
    return 1;
  } else {
    if (b->ziModel) codeOut(d, "label %w%*v%w = 'Zero Inflation Probability';", 5, "pZero");
    NameBridge* bridge = d->bridge;
    if (!bridge || !bridge->makeNames || !bridge->makeNamesReady || !bridge->request) return 1;
    NameBridgeRequest* r = static_cast<NameBridgeRequest*>(bridge->request);
    BridgeName source{0, y->nameLength, y->name, {0, 0, 0, 0}};
    // Null slots again show whether the bridge delivered a stem and a label; only the first of
    // each pair is read.
    BridgeName* out[2] = {nullptr, nullptr};
    BridgeName* labels[2] = {nullptr, nullptr};
    r->kind = 2;
    r->flag = 1;
    r->source = &source;
    r->levelTexts = nullptr;
    r->stems = out;
    r->labels = labels;
    if (bridge->makeNames(bridge, 0) != 0 || !out[0] || !labels[0]) return 1;
    d->names[0] = makeName(run->pool, out[0]->text, (int32_t)out[0]->length);
    d->nameCount = 1;
    const char* ls = labels[0]->text;
    const int32_t ll = (int32_t)labels[0]->length;
    // One record serves the P, R and E variables by switching its first character, and P is put
    // back at the end as the state Scoring expects.
    d->names[0].text[0] = 'P';
    labelOf(d, d->names[0], 9, ls, ll);
    if (d->residual) {
      d->names[0].text[0] = 'R';
      labelOf(d, d->names[0], 7, ls, ll);
    }
    if (d->error) {
      d->names[0].text[0] = 'E';
      labelOf(d, d->names[0], 8, ls, ll);
    }
    d->names[0].text[0] = 'P';
    if (d->residual || d->error) {
      codeOut(d, "drop _Y;");
      // Here _Y holds the observed value itself, whereas for a CLASS response it is a level index.
      codeOut(d, "_Y = %w%*v%w ;", y->nameLength, y->name);
    }
  }
  codeOut(d, "drop _OSK_BAD;");
  // The flag is cleared for each observation; the blocks written by Scoring set the outputs to
  // missing when it is 1.
  codeOut(d, "_OSK_BAD=0;");
  codeFlush(d);
  return 0;
}

// The response section of the scoring program: the names and labels of the
// output variables (stems made by the naming bridge, two characters left for
// the prefix), the response copied for residuals and errors, and the flag of
// an observation that cannot be scored.
#include <cstdio>
#include <cstring>

#include "core/osk_model_state.h"
#include "core/osk_service.h"
#include "qor/effects/levelize_handle.h"
#include "qor/runtime/osk_bridge.h"
#include "qor/runtime/pool_handlers.h"
#include "qor/services.h"
#include "scoring/code_destination.h"

namespace {

// A name record from a stem (its first character is switched for the prefix).
PrefixedName makeName(MemPool* pool, const char* text, int32_t length) {
  PrefixedName n{32, 0, nullptr};
  n.text = static_cast<char*>(vmalcp_handler(pool, 33, 0x3006));
  if (!n.text) return n;
  if (length > 32) length = 32;
  std::memcpy(n.text, text, (size_t)length);
  n.text[length] = 0;
  n.length = length;
  return n;
}

// The label of prefix code 8000 + code from catalog 210, with the source.
void labelOf(CodeDestination* d, const PrefixedName& name, int32_t code, const char* source, int32_t length) {
  char label[257];
  int64_t n = xpmstr(label, 256, 210, 8000 + code, length, source);
  while (n > 0 && label[n - 1] == ' ') n--;
  zcodlab(d, &name, label, (int32_t)n);
}

}  // namespace

int32_t Response(OskContext* b, CodeRun* run) {
  CodeDestination* d = run->dest;
  LevelizeHandle* h = static_cast<LevelizeHandle*>(b->stores->model);
  // The skip label: the prefix without blanks, the BY group, the second index
  // and the response.
  char prefix[17];
  int32_t pn = 0;
  for (int32_t i = 0; i < 16; i++)
    if (d->prefix[i] != ' ' && d->prefix[i]) prefix[pn++] = d->prefix[i];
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
  if (dist == 4 || dist == 11) {
    xpmlog(505, 922);
    return 1;
  }
  const QorVarDesc* y = h && h->responseCount > 0 ? h->responses[0].hostVar : nullptr;
  d->names = static_cast<PrefixedName*>(vmalcp_handler(run->pool, sizeof(PrefixedName) * 3, 0x3006));
  if (!d->names) return 1;
  if (dist == 3) {
    d->names[0] = makeName(run->pool, "P_EVENT", 7);
    d->names[1] = makeName(run->pool, "P_NONEVENT", 10);
    d->nameCount = 2;
    zcodlab(d, &d->names[0], "Predicted: Event", 16);
    zcodlab(d, &d->names[1], "Predicted: NonEvent", 19);
  } else if (!y) {
    xpmlog(505, 926);
    return 1;
  } else {
    NameBridge* bridge = d->bridge;
    if (!bridge || !bridge->makeNames || !bridge->makeNamesReady || !bridge->request) return 1;
    NameBridgeRequest* r = static_cast<NameBridgeRequest*>(bridge->request);
    BridgeName source{0, y->nameLength, y->name, {0, 0, 0, 0}};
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
      codeOut(d, "_Y = %w%*v%w ;", y->nameLength, y->name);
    }
  }
  codeOut(d, "drop _OSK_BAD;");
  codeOut(d, "_OSK_BAD=0;");
  codeFlush(d);
  return 0;
}

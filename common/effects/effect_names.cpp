// Display names of parsed effects, fitted into the context's name limit, and
// the parser's debug listing.
#include <cstring>

#include "effect_parse_internal.h"
#include "qor/gcb.h"
#include "qor/runtime/pool_handlers.h"
#include "qor/services.h"

using namespace qor::effects;

namespace {

// Bounds the array of parts that FillEffName keeps on its stack. A term counted above this gets
// the fixed long name.
constexpr int kMaxParts = 16;
const char kLongName[] = "LONGNAME EFFECT";

struct Part {
  const char* text;
  int32_t bytes;
  int64_t width;
  int64_t allotted;
  int64_t fitBytes;
  // text may point into this buffer, so a Part has to stay where it was filled while its text is
  // in use.
  char own[33];
};

// Yields null when a link of the service chain or a needed operation is absent. A non-null result
// has to be given back through ops->release on every path.
HKStringWidth* stringWidthService() {
  Gcb* g = qorGcb();
  HKNlsService* nls = g && g->hk ? g->hk->nls : nullptr;
  if (!nls || !nls->ops || !nls->ops->stringWidth || !nls->ops->sessionEncoding) return nullptr;
  return nls->ops->stringWidth(nls, nls->ops->sessionEncoding(nls));
}

void setLongName(EffectSpec* e) {
  xpmlog(174, 10);
  char* b = static_cast<char*>(vmalcp_handler(sessionPool(), 16, 0x3006));
  std::memcpy(b, kLongName, 15);
  e->name = b;
  e->nameLength = 15;
}

}  // namespace

// Measures the parts in display columns, shrinks them to the limit, converts columns to bytes and
// joins the pieces. Without a context or width service, or when measuring or fitting fails, the
// effect keeps the name it had.
void FillEffName(EffectSpec* e) {
  StatementParseState* st = xspstate();
  EffectParseContext* c = st ? static_cast<EffectParseContext*>(st->effectContext) : nullptr;
  if (!c) return;
  HKStringWidth* sw = stringWidthService();
  if (!sw) return;
  // Entries of nestvVars weigh double here but are not turned into parts below, so n cannot exceed
  // this count.
  int32_t count = e->contVars.count + e->crossVars.count + e->nestVars.count + 2 * e->nestvVars.count;
  if (count > kMaxParts) {
    sw->ops->release(sw);
    setLongName(e);
    return;
  }
  Part parts[kMaxParts];
  int32_t n = 0;
  const EffectIndexList* lists[3] = {&e->contVars, &e->crossVars, &e->nestVars};
  const int32_t types[3] = {QOR_EFLIST_CONT, QOR_EFLIST_CROSS, QOR_EFLIST_NEST};
  for (int li = 0; li < 3; li++)
    for (int32_t k = 0; k < lists[li]->count; k++) {
      Part& p = parts[n++];
      p.bytes = entryName(c, st, lists[li]->items[k], types[li], p.own, &p.text);
      if (sw->ops->width(sw, p.text, p.bytes, &p.width) != 0) {
        sw->ops->release(sw);
        return;
      }
      p.allotted = p.width;
    }
  int32_t nestParts = e->nestVars.count;
  int64_t total = 0, widest = 0;
  for (int32_t k = 0; k < n; k++) {
    total += parts[k].width + 1;
    if (parts[k].width > widest) widest = parts[k].width;
  }
  // Each part was counted with one following separator. Nested parts use the last one for the
  // closing bracket; otherwise it is dropped: A*B takes 3 columns, A(B) takes 4.
  if (nestParts == 0 && n > 0) total -= 1;
  const int64_t limit = c->nameLimit;
  // The widest parts lose one column each in turn, the earlier parts first.
  while (total > limit && widest >= 2) {
    // Widths 10 and 8 with limit 15 start at total 19. The first part drops to 8 (total 17), then
    // both go to 7, giving 7 + 1 + 7 = 15. No part shrinks below one column.
    widest--;
    for (int32_t k = 0; k < n && total > limit; k++)
      if (parts[k].allotted > widest) {
        parts[k].allotted = widest;
        total--;
      }
  }
  bool failed = false;
  for (int32_t k = 0; k < n; k++)
    if (sw->ops->fit(sw, parts[k].text, parts[k].bytes, parts[k].allotted, &parts[k].fitBytes) != 0) failed = true;
  sw->ops->release(sw);
  if (failed) return;
  // Still too wide with the parts cut as far as the loop allows, so the fixed name stands in.
  if (total > limit) {
    setLongName(e);
    return;
  }
  int64_t size = (int64_t)MaxCharWidth() * (limit + 1 > 25 ? limit + 1 : 25);
  if (!e->name) e->name = static_cast<char*>(vmalcp_handler(sessionPool(), size, 0x3006));
  if (n == 0) {
    std::memcpy(e->name, "Intercept", 10);
    e->nameLength = 9;
    return;
  }
  char* buffer = static_cast<char*>(vmalcp_handler(sessionPool(), size + 1, 0x3004));
  std::memset(buffer, ' ', (size_t)size);
  int64_t at = 0;
  for (int32_t k = 0; k < n; k++) {
    // The star written after the last main part becomes the opening bracket, and the final star
    // becomes the closing one: A*B*C* turns into A*B(C).
    if (k == n - nestParts && nestParts > 0) buffer[at - 1] = '(';
    std::memcpy(buffer + at, parts[k].text, (size_t)parts[k].fitBytes);
    at += parts[k].fitBytes;
    buffer[at++] = '*';
  }
  if (nestParts > 0) buffer[at - 1] = ')';
  else at--;
  buffer[at] = 0;
  std::memcpy(e->name, buffer, (size_t)at + 1);
  e->nameLength = (int32_t)at;
  vmfree_handler(sessionPool(), buffer, -1, 4);
}

void PrintEffect(const EffectSpec* e) {
  xps("%n%5sEffect %s: ", "", e->name && e->nameLength > 0 ? e->name : "");
  const char* labels[3] = {" Cont  vars:", " Cross vars:", " Nest  vars:"};
  const EffectIndexList* lists[3] = {&e->contVars, &e->crossVars, &e->nestVars};
  for (int i = 0; i < 3; i++) {
    if (lists[i]->count == 0) continue;
    xps("%n%s", labels[i]);
    for (int32_t k = 0; k < lists[i]->count; k++) xps("%5d", lists[i]->items[k]);
  }
}

namespace qor::effects {

void debugAddEffHeader(const EffectSpec* term, EffectSpec* const* head, EffectSpec** const* tail) {
  xps("%nADDEFF: Current effect ptr = *efa    = %12p", static_cast<const void*>(term));
  xps("%nADDEFF: Head ptr           = *efhead = %12p", static_cast<const void*>(*head));
  xps("%nADDEFF: Tail ptr           = *eftail = %12p", static_cast<const void*>(*tail));
  xps("%nADDEFF: Search the effect chain:");
}

void debugLine(const char* text) { xps("%n%5s%s", "", text); }

void debugName(const EffectSpec* e) { xps("%n%-50s", e->name ? e->name : ""); }

EffectSpec* searchChain(EffectSpec* head, const EffectSpec* term, bool debug, double* passed) {
  double n = 0;
  for (EffectSpec* e = head; e; e = e->next) {
    if (debug) PrintEffect(e);
    // EqualEffects answers 0 for equal terms. A match on the third effect leaves *passed at 2.
    if (EqualEffects(e, term, 0, nullptr) == 0) {
      *passed = n;
      return e;
    }
    n += 1;
  }
  *passed = n;
  return nullptr;
}

}  // namespace qor::effects

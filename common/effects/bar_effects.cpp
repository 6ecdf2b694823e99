// Bar groups A|B|C @n: every product of the group's terms, without
// duplicates, impossible products and products above the limit.
#include <cstring>

#include "effect_parse_internal.h"
#include "qor/runtime/pool_handlers.h"
#include "qor/services.h"

using namespace qor::effects;

namespace {

// tail points into the object itself while the chain is empty, so a copied LocalChain would append
// through the original's head. last is null until a term is accepted.
struct LocalChain {
  EffectSpec* head = nullptr;
  EffectSpec** tail = &head;
  EffectSpec* last = nullptr;
  double count = 0;
};

// Adds a term to the local chain: -1 (term released, status set), 0 (an equal
// effect is there, or the term has more variables than the limit) or 1.
int32_t AddEffToChain(StatementParseState* st, EffectParseContext* c, EffectSpec* term, LocalChain* l) {
  bool debug = st->debug != 0;
  if (debug) debugAddEffHeader(term, &l->head, &l->tail);
  double passed = 0;
  EffectSpec* f = searchChain(l->head, term, debug, &passed);
  l->count = 1 + passed;
  if (!f) checkCountLimit(l->count);
  if (c->needEffectStatement && term->contVars.count > 0 && term->kind == 0 && !stepHasEffectStatement(st)) {
    xpmlog(174, 3);
    // With -1 the term is already gone and the pending bar list is dropped, so the caller must
    // return without touching either. An earlier nonzero status is kept.
    releaseTerm(term);
    c->barHead = nullptr;
    c->barTail = &c->barHead;
    if (st->status == 0) st->status = 2000;
    return -1;
  }
  if (f) {
    if (debug) {
      debugLine("Duplicate");
      PrintEffect(f);
    }
    // On 0 the term still belongs to the caller, which must release it once it is no longer
    // needed.
    return 0;
  }
  // A limit of 0 means no limit. With a limit of 2, a term whose count is 3 is refused.
  if (c->barLimit != 0 && termEntryCount(term) > c->barLimit) return 0;
  term->next = nullptr;
  *l->tail = term;
  l->tail = &term->next;
  l->last = term;
  l->count += 1;
  if (debug) {
    debugLine("    New effect -- add it to the effect chain");
    PrintEffect(term);
  }
  return 1;
}

// Gives the copy its own array, so inserting into a product leaves the source effect unchanged.
// The full capacity is allocated, but only the used entries are copied.
void copyList(EffectIndexList* to, const EffectIndexList& from) {
  to->count = from.count;
  to->capacity = from.capacity;
  to->items = nullptr;
  if (from.capacity > 0) {
    to->items = static_cast<int32_t*>(vmalcp_handler(sessionPool(), 4 * (int64_t)from.capacity, 0x3006));
    std::memcpy(to->items, from.items, 4 * (size_t)from.count);
  }
}

// Some CLASS position is both crossed and nesting (both lists are sorted).
bool crossedAndNested(const EffectSpec* p) {
  int32_t i = 0, j = 0;
  while (i < p->crossVars.count && j < p->nestVars.count) {
    int32_t a = p->crossVars.items[i], b = p->nestVars.items[j];
    // Merge walk over both lists: crossed {1, 4} against nested {2, 4} advances to 4 on both sides
    // and returns true. Equal negative entries are not a match.
    if (a == b && a >= 0) return true;
    if (a < b) i++;
    else j++;
  }
  return false;
}

// Copies e completely and then inserts the entries of t, so neither factor is altered and the
// caller owns the result.
EffectSpec* product(EffectParseContext* c, const EffectSpec* e, const EffectSpec* t) {
  EffectSpec* p = zefNewEffect(c);
  copyList(&p->contVars, e->contVars);
  copyList(&p->crossVars, e->crossVars);
  copyList(&p->nestVars, e->nestVars);
  copyList(&p->nestvVars, e->nestvVars);
  p->kind = e->kind;
  for (int32_t k = 0; k < t->contVars.count; k++) InsertElemInList(t->contVars.items[k], p, QOR_EFLIST_CONT, nullptr);
  for (int32_t k = 0; k < t->crossVars.count; k++) InsertElemInList(t->crossVars.items[k], p, QOR_EFLIST_CROSS, nullptr);
  for (int32_t k = 0; k < t->nestVars.count; k++) InsertElemInList(t->nestVars.items[k], p, QOR_EFLIST_NEST, nullptr);
  return p;
}

// The keyword is a blank-padded field of 32 characters, so its length is passed beside the
// pointer. An all-blank field gives 0.
int32_t keywordLength(const ParsedStatement* s) {
  int32_t n = 32;
  while (n > 0 && s->keyword[n - 1] == ' ') n--;
  return n;
}

}  // namespace

// Works in two phases: build all products in a local chain, then hand each one to the statement.
// For A|B|C the chain grows from A to A, B, A*B and then to A, B, A*B, C, A*C, B*C, A*B*C,
// provided nothing is refused.
int32_t AddBarEffects() {
  StatementParseState* st = xspstate();
  EffectParseContext* c = static_cast<EffectParseContext*>(st->effectContext);
  if (!c->barHead) {
    xebug("AddBarEffects: barhead is null");
    xexit(1012, 0);
  }
  LocalChain local;
  EffectSpec* t = c->barHead;
  c->barHead = t->next;
  t->next = nullptr;
  int32_t r = AddEffToChain(st, c, t, &local);
  if (r < 0) return -1;
  if (r == 0) releaseTerm(t);
  while (c->barHead) {
    t = c->barHead;
    c->barHead = t->next;
    t->next = nullptr;
    // Remembered before t is appended, because t and its products join the same chain being
    // walked. Stopping at this node crosses t only with the earlier terms.
    EffectSpec* last = local.last;
    r = AddEffToChain(st, c, t, &local);
    if (r < 0) return -1;
    for (EffectSpec* e = last ? local.head : nullptr; e; e = e->next) {
      EffectSpec* p = product(c, e, t);
      if (crossedAndNested(p)) {
        if (st->debug) {
          debugLine("CrossEffects: discarded effect");
          PrintEffect(p);
        }
        releaseTerm(p);
      } else {
        int32_t rp = AddEffToChain(st, c, p, &local);
        if (rp < 0) return -1;
        if (rp == 0) releaseTerm(p);
      }
      if (e == last) break;
    }
    // Even a refused t is needed as a factor in the loop above, so its release waits until here.
    if (r == 0) releaseTerm(t);
  }
  c->barHead = nullptr;
  c->barTail = &c->barHead;

  // Every local effect goes to the statement, as a single term would.
  EffectSpec* next = nullptr;
  for (EffectSpec* e = local.head; e; e = next) {
    // Must be read first, because e is either released below or relinked with a null next.
    next = e->next;
    bool debug = st->debug != 0;
    if (debug) debugAddEffHeader(e, &c->chainHead, &c->chainTail);
    double passed = 0;
    EffectSpec* f = searchChain(c->chainHead, e, debug, &passed);
    c->chainCount = 1 + passed;
    if (!f) {
      checkCountLimit(c->chainCount);
      // This mode accepts only effects already in the statement chain. A new one with entries is
      // an error, and the option list is cut back to its saved length before returning.
      if (c->mode == QOR_EFFECT_MODE_EXISTING && termEntryCount(e) > 0) {
        xpmlog(174, 2, keywordLength(st->current), st->current->keyword);
        OptionSlot* l = stepList(st, c->defaultList);
        if (l && l->isList && l->list.count > c->savedListCount) l->list.count = c->savedListCount;
        releaseTerm(e);
        if (st->status == 0) st->status = 2000;
        return -1;
      }
    }
    if (c->needEffectStatement && e->contVars.count > 0 && e->kind == 0 && !stepHasEffectStatement(st)) {
      xpmlog(174, 3);
      releaseTerm(e);
      if (st->status == 0) st->status = 2000;
      return -1;
    }
    if (f) {
      if (debug) {
        debugLine("Duplicate");
        PrintEffect(f);
      }
      // The statement refers to the stored equal effect. The local e was never linked into that
      // chain, so it can be released after AddEffToList.
      c->current = f;
    } else {
      e->next = nullptr;
      *c->chainTail = e;
      c->chainTail = &e->next;
      c->chainCount += 1;
      c->current = e;
      FillEffName(e);
    }
    AddEffToList(st->current, st->effectSlot, c->current);
    if (f) releaseTerm(e);
    if (st->status != 0) return -1;
    if (debug) debugName(c->current);
  }
  return 0;
}

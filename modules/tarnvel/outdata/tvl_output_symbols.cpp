// The program symbols the OUTPUT data set carries: ID entries that are
// computed symbols, or data-set variables the programming statements assign;
// under SYMBOLS every other symbol the statements assign; under DERIVATIVES
// the derivative symbols of the mean, the variance and the log likelihood,
// renamed to valid variable names. Each is a variable bound to the symbol's
// value, which the program run of the observation leaves current.
#include <algorithm>
#include <cstring>

#include "outdata/tvl_output_symbols.h"
#include "names/tvl_names.h"
#include "parse/tvl_requests.h"
#include "state/tvl_step.h"
#include "qor/dataset.h"
#include "qor/gcb.h"
#include "qor/runtime/pool_handlers.h"
#include "qor/services.h"
#include "qor/services/compiler_types.h"
#include "qor/status.h"
#include "state/tvl_state.h"
#include "statements/tvl_slots.h"

namespace {

bool sameName(const CmpSymbol* a, const CmpSymbol* b) {
  return a->length == b->length && a->type == b->type && std::memcmp(a->name, b->name, (size_t)a->length) == 0;
}

bool named(const CmpSymbol* s, const char* name) {
  const size_t n = std::strlen(name);
  return (size_t)s->length == n && std::memcmp(s->name, name, n) == 0;
}

// Symbols the procedure keeps for itself, and those the compiler makes.
bool internal(const CmpSymbol* s) {
  static const char* const kOwn[] = {"_CALCMU_", "_REMLFAC_", "__res__", "__Y__", "__F__", "__W__"};
  for (const char* n : kOwn)
    if (named(s, n)) return true;
  if (s->derivativeKind != 0 || (s->length >= 2 && s->name[0] == '_' && s->name[1] == '_')) return true;
  // The generated ones (derivatives) have names no variable can have.
  for (int32_t k = 0; k < s->length; k++) {
    const char c = s->name[k];
    if (!(c == '_' || (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'))) return true;
  }
  return false;
}

void addList(std::vector<TvlOutSymbol>& out, const TvlDerivative* d, int32_t first, int32_t count) {
  const CmpSymbolList* l = d ? d->record.list : nullptr;
  for (int32_t k = first; l && k < l->count && k < first + count; k++)
    if (l->items[k]) out.push_back({l->items[k], 0, 1});
}

}  // namespace

bool tvlIdStatementGiven(const TvlProcState* s) { return s->procStatement && tvlBit(s->procStatement, TVL_PB_ID); }

std::vector<TvlOutIdEntry> tvlOutIdEntries(TvlProcState* s) {
  std::vector<TvlOutIdEntry> out;
  CmpContext* c = static_cast<CmpContext*>(s->compilerContext);
  const int32_t n = s->procStatement ? tvlCount(s->procStatement, TVL_P_ID) : 0;
  for (int32_t k = 0; k < n; k++) {
    const int32_t v = (int32_t)tvlItem(s->procStatement, TVL_P_ID, k);
    TvlOutIdEntry e{v, nullptr, 0};
    if (qorCmpIsComputedCode(v)) {
      e.symbol = c ? cmpsymk(v, c) : nullptr;
      if (!e.symbol) continue;
      e.number = 0;
    } else if (v > 0 && c && s->inputData) {
      // A data-set variable the statements assign is written as modified.
      QorVarDesc d;
      std::memset(&d, 0, sizeof d);
      if (xvname(s->inputData, v, &d) == 0 && d.name)
        if (CmpSymbol* sym = cmpsyms(d.name, d.nameLength, c); sym && sym->assigned) {
          e.symbol = sym;
          e.modified = 1;
        }
    } else if (v <= 0) {
      continue;
    }
    out.push_back(e);
  }
  return out;
}

std::vector<TvlOutSymbol> tvlOutSymbols(TvlProcState* s, const TvlOutputRequest* o,
                                        const std::vector<TvlOutIdEntry>& ids) {
  std::vector<TvlOutSymbol> out;
  CmpContext* c = static_cast<CmpContext*>(s->compilerContext);
  if (!c) return out;
  if (o->symbols)
    for (int32_t k = 0;; k++) {
      CmpSymbol* sym = cmpsymk(QOR_CMP_COMPUTED_BASE - k, c);
      if (!sym) break;
      if (sym->variable > 0 || !sym->assigned || internal(sym)) continue;
      bool listed = false;
      for (const TvlOutIdEntry& e : ids) listed = listed || (e.symbol && sameName(e.symbol, sym));
      if (!listed) out.push_back({sym, 0, 0});
    }
  if (o->derivatives) {
    // d mean / d first variable; the first derivatives of the variance;
    // those of the log likelihood when they were generated, first and second.
    addList(out, s->dMu[0], 0, 1);
    const CmpSymbolList* v = s->dVariance[0] ? s->dVariance[0]->record.list : nullptr;
    addList(out, s->dVariance[0], 0, v ? v->count : 0);
    for (int32_t order = 0; order < 2; order++) {
      const CmpSymbolList* l = s->dLogl[order] ? s->dLogl[order]->record.list : nullptr;
      addList(out, s->dLogl[order], 0, l ? l->count : 0);
    }
  }
  return out;
}

extern "C" void ConvertDerName(QorVarDesc* d, MemPool* pool) {
  if (!d || !d->name || d->nameLength <= 0) return;
  const int32_t n = d->nameLength;
  char* old = const_cast<char*>(d->name);
  for (int32_t k = 0; k < n; k++)
    if (old[k] == '@') old[k] = 'd';
  int32_t pairs = 0;
  for (int32_t k = 0; k + 1 < n; k++)
    if (old[k] == '/' && old[k + 1] == 'd') pairs++;
  const int32_t length = n + pairs;
  char* name = static_cast<char*>(vmalcp_handler(pool, length + 1, 0x3006));
  if (!name) return;
  std::memset(name, ' ', (size_t)length);
  name[length] = 0;
  int32_t at = 0;
  for (int32_t k = 0; k < n; k++) {
    if (old[k] == '/' && k + 1 < n && old[k + 1] == 'd') {
      std::memcpy(name + at, "wrt", 3);
      at += 3;
      k++;
      continue;
    }
    name[at++] = old[k];
  }
  vmfree_handler(pool, old, -1, 4);
  d->name = name;
  d->nameLength = length;
  std::memset(d->nameBuffer, ' ', sizeof d->nameBuffer);
  std::memcpy(d->nameBuffer, name, (size_t)std::min<int32_t>(length, (int32_t)sizeof d->nameBuffer));
}

uint32_t AddSymToOutFile(CmpSymbol* sym, QorVarDesc* d, QorPutGroup* group, char* labelText, int64_t labelLength,
                         int32_t messageNumber) {
  if (!d->label && labelText && labelLength > 0 && messageNumber > 0) {
    const int64_t n = xpmstr(labelText, labelLength, 839, messageNumber, (int)sym->length, sym->name);
    d->label = labelText;
    d->labelLength = (int32_t)std::max<int64_t>(0, std::min<int64_t>(n, labelLength - 1));
  }
  if (sym->type != 'c') {
    d->type = QOR_VAR_NUMERIC;
    d->length = 8;
    return (uint32_t)xvputd(group, d, 0, sym->value, 0, 0, 0);
  }
  if (d->length <= 0) d->length = sym->size;
  if (d->displayLength <= 0) d->displayLength = d->length;
  return (uint32_t)xvputd(group, d, 0, sym->value, 0, 0, 0);
}

uint32_t tvlOutPutSymbol(QorPutGroup* group, const TvlOutSymbol& e) {
  MemPool* pool = qorGcb()->sessionPool;
  QorVarDesc d;
  tvlsynm(e.symbol, &d, pool);
  if (e.derivative) ConvertDerName(&d, pool);
  d.number = 0;
  char* label = e.modified ? static_cast<char*>(vmalcp_handler(pool, 512, 0x3006)) : nullptr;
  return AddSymToOutFile(e.symbol, &d, group, label, label ? 512 : 0, e.modified ? 309 : 0);
}

// Term labels of polynomial constructed effects: x^2*y in the power form,
// x*x*y in the expanded form, s_x^2*s_y when the variables are standardized.
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "qor/effects/effect_statements.h"
#include "qor/gcb.h"
#include "qor/runtime/pool_handlers.h"

namespace {

char* poolCopy(const std::string& s) {
  Gcb* g = qorGcb();
  char* p = static_cast<char*>(vmalcp_handler(g ? g->sessionPool : nullptr, (int64_t)s.size() + 1, 0x3006));
  std::memcpy(p, s.data(), s.size());
  p[s.size()] = 0;
  return p;
}

// The label of one term given as k continuous-variable positions.
std::string termLabel(const LevelizeModel* m, const PolyControl* pc, const int32_t* vars, int32_t k) {
  std::string out;
  // Standardized values alone do not bring the prefix: it must also be non-empty and not switched
  // off.
  const bool prefixed = pc->standardizedValues && !pc->noPrefix && pc->prefixLength > 0;
  for (int32_t i = 0; i < k;) {
    // Counts how often the same variable follows itself. Positions x, x, y give x^2*y, but x, y, x
    // stays x*y*x because only neighbours are joined. In the expanded form the run stays at 1, so
    // every factor is written out.
    int32_t run = 1;
    if (!pc->expandedForm)
      while (i + run < k && vars[i + run] == vars[i]) run++;
    if (!out.empty() && !pc->noProductText) out.append(pc->productText, (size_t)pc->productTextLength);
    if (prefixed) out.append(pc->prefix, (size_t)pc->prefixLength);
    const QorVarDesc* d = m->contVars[vars[i]].hostVar;
    out.append(d->name, (size_t)d->nameLength);
    if (run > 1) {
      out.append(pc->powerText, (size_t)pc->powerTextLength);
      out += std::to_string(run);
    }
    i += run;
  }
  return out;
}

}  // namespace

// A piece is one term and gets an effect name; a whole polynomial gets one level name per term.
// Whatever is already set is kept.
void zlevPolyLabel(LevelizeModel* m, LevelizeEft* e, const char* name, int32_t nameLength) {
  if (e->type != QOR_EFT_POLYNOMIAL || !e->poly) return;
  const PolyControl* pc = e->poly;
  if (e->isPiece) {
    if (e->name) return;
    std::string label = termLabel(m, pc, e->contVars, e->contCount);
    // For an effect p and the term x*y this gives p_x*y.
    if (pc->namePrefix) label = std::string(name, (size_t)nameLength) + "_" + label;
    e->name = poolCopy(label);
    e->nameLength = (int32_t)label.size();
    return;
  }
  if (e->levelNames) return;
  Gcb* g = qorGcb();
  MemPool* pool = g ? g->sessionPool : nullptr;
  // The spare entry keeps the request above zero bytes when there are no terms.
  e->levelNames = static_cast<char**>(vmalcp_handler(pool, 8 * (int64_t)pc->termCount + 8, 0x3006));
  e->levelNameLengths = static_cast<int32_t*>(vmalcp_handler(pool, 4 * (int64_t)pc->termCount + 4, 0x3006));
  e->maxLevelNameLength = 0;
  // t numbers the terms while at walks termVars, where a term of degree k takes k entries. With 2
  // terms of degree 1 and 3 of degree 2, the terms start at 0, 1, 2, 4 and 6.
  int32_t t = 0, at = 0;
  for (int32_t k = 1; k <= pc->degree; k++)
    for (int32_t j = 0; j < pc->termsPerDegree[k - 1]; j++, t++, at += k) {
      // Term variables are positions in the statement's list; labels need the model's.
      std::vector<int32_t> vars((size_t)k);
      for (int32_t i = 0; i < k; i++) vars[(size_t)i] = e->contVars[pc->termVars[at + i]];
      std::string label = termLabel(m, pc, vars.data(), k);
      e->levelNames[t] = poolCopy(label);
      e->levelNameLengths[t] = (int32_t)label.size();
      if (e->levelNameLengths[t] > e->maxLevelNameLength) e->maxLevelNameLength = e->levelNameLengths[t];
    }
}

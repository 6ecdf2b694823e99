// The grammar record of the Norva statements: a step-lifetime copy of the
// generated header with the addresses of the fifteen tables.
#include "statements/nrvgrm.h"

#include <cstring>

#include "qor/runtime/pool_handlers.h"
#include "qor/services.h"

extern const QorGrammarCounts nrvGrammarCounts;
void nrvGrammarFill(GrammarRecord* r);

GrammarRecord* nrvgrm() {
  Gcb* g = qorGcb();
  GrammarRecord* r = static_cast<GrammarRecord*>(vmalcp_handler(g->task->taskPool, sizeof(GrammarRecord), 0x2004));
  if (!r) qorOutOfMemory();
  nrvGrammarFill(r);
  // A character set with other code points would need the symbol table fixed.
  if ((wztxdotr(r->delcost, r->symmap, r->symtbl, r->symndx, r->inscost, r->insndx) & 0xFFFF) != 0)
    xsfixsym(QOR_TOKEN_CLASS_COUNT, r->terminalCount, nrvGrammarCounts.symtbl, &r);
  return r;
}

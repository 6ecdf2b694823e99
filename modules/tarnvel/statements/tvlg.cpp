// The grammar record of the Tarnvel statements: a step-lifetime copy of the
// generated header with the addresses of the fifteen tables.
#include "statements/tvlg.h"

#include "qor/runtime/pool_handlers.h"
#include "qor/services.h"

extern const QorGrammarCounts tvlGrammarCounts;
void tvlGrammarFill(GrammarRecord* r);

GrammarRecord* tvlg() {
  Gcb* g = qorGcb();
  MemPool* pool = g->task && g->task->taskPool ? g->task->taskPool : g->sessionPool;
  GrammarRecord* r = static_cast<GrammarRecord*>(vmalcp_handler(pool, sizeof(GrammarRecord), 0x2004));
  if (!r) qorOutOfMemory();
  tvlGrammarFill(r);
  // A character set with other code points would need the symbol table fixed.
  if ((wztxdotr(r->delcost, r->symmap, r->symtbl, r->symndx, r->inscost, r->insndx) & 0xFFFF) != 0)
    xsfixsym(QOR_TOKEN_CLASS_COUNT, r->terminalCount, tvlGrammarCounts.symtbl, &r);
  return r;
}

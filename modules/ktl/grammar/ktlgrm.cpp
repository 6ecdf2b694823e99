// The grammar records of the Ktl and ANOVA statements.
#include "grammar/ktlgrm.h"

#include "qor/runtime/pool_handlers.h"
#include "qor/services.h"

extern const QorGrammarCounts ktlGrammarCounts;
extern const QorGrammarCounts anvGrammarCounts;
void ktlGrammarFill(GrammarRecord* r);
void anvGrammarFill(GrammarRecord* r);

namespace {

GrammarRecord* build(void (*fill)(GrammarRecord*), const QorGrammarCounts& counts) {
  Gcb* g = qorGcb();
  GrammarRecord* r = static_cast<GrammarRecord*>(vmalcp_handler(g->task->taskPool, sizeof(GrammarRecord), 0x2004));
  if (!r) xexit(QOR_RC_NO_MEMORY, 0);
  fill(r);
  // A character set with other code points needs the symbol table fixed.
  if ((wztxdotr(r->delcost, r->symmap, r->symtbl, r->symndx, r->inscost, r->insndx) & 0xFFFF) != 0)
    xsfixsym(QOR_TOKEN_CLASS_COUNT, r->terminalCount, counts.symtbl, &r);
  return r;
}

}  // namespace

GrammarRecord* ktlg() { return build(ktlGrammarFill, ktlGrammarCounts); }
GrammarRecord* ktlang() { return build(anvGrammarFill, anvGrammarCounts); }

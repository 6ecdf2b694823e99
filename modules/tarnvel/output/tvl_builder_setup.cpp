/*
 * Hands out the procedure's two table builders, each created in session-pool memory on first
 * request and then reused from its slot in the state.
 */
#include "tables/tvl_builder_setup.h"

#include <cstring>

#include "state/tvl_exit.h"
#include "tables/tvl_table_builder.h"
#include "qor/runtime/pool_handlers.h"
#include "qor/services.h"
#include "state/tvl_state.h"

namespace {

TvlTableBuilder* builder(TvlProcState* s, int k) {
  if (s->tableBuilders[k]) return s->tableBuilders[k];
  MemPool* pool = qorGcb()->sessionPool;
  TvlTableBuilder* b = static_cast<TvlTableBuilder*>(vmalcp_handler(pool, sizeof(TvlTableBuilder), 0x3006));
  // Skipped when the first allocation fails, so one test below covers both.
  void* root = b ? vmalcp_handler(pool, 32, 0x3006) : nullptr;
  if (!b || !root) tvlexit(QOR_RC_NO_MEMORY, 0, s->compilerContext);
  b->root = root;
  b->proc = s;
  if (xobinit(root, 0) != 0) tvlexit(QOR_RC_OUTPUT_FAILURE, 0, s->compilerContext);
  tvltvep(b);
  // Stored last, so the early return above finds only builders that went through the whole setup.
  s->tableBuilders[k] = b;
  return b;
}

}  // namespace

TvlTableBuilder* tvlMainBuilder(TvlProcState* s) { return builder(s, 0); }
TvlTableBuilder* tvlSecondBuilder(TvlProcState* s) { return builder(s, 1); }

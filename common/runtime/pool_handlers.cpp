// Pool handlers: the flags arrive as 32-bit values and go to the pool sign-extended.
#include "qor/runtime/pool_handlers.h"

#include "qor/services.h"

extern "C" {

void* vmalcp_handler(MemPool* pool, int64_t size, int32_t flags) {
  return pool->allocate(pool, size, (int64_t)flags);
}

void* vmalloc_handler(MemPool* pool, int64_t size, int32_t flags) {
  return pool->allocate(pool, size, (int64_t)flags);
}

int64_t vmfree_handler(MemPool* pool, void* block, int64_t size, int32_t flags) {
  return pool->free(pool, block, size, (int64_t)flags);
}
}

void qorOutOfMemory() {
  xmemmsg(nullptr);
  xexit(QOR_RC_NO_MEMORY, 0);
}

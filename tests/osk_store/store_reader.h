// A service entry of this test program with a store of the session as its
// input and current store, every object kind selected.
#pragma once
#include <cstdio>
#include <cstring>

#include "core/osk_service.h"
#include "qor_test.h"
#include "store/osk_store.h"

namespace oskstore {

// A zeroed handle of the service pool for the store of that name.
inline OskStoreHandle* newStoreHandle(OskContext* b, const char* storeName, char* buffer, int32_t size) {
  OskStoreHandle* h = static_cast<OskStoreHandle*>(oskAlloc(b, static_cast<MemPool*>(b->servicePool), sizeof *h, 0));
  std::memset(h, 0, sizeof *h);
  std::snprintf(h->storeName, sizeof h->storeName, "%s", storeName);
  h->nameLength = (int32_t)std::strlen(h->storeName);
  h->name = h->storeName;
  h->textBuffer = buffer;
  h->textBufferSize = size;
  for (int32_t k = 1; k <= 27; k++) oskKindSet(h->kindMask, k, true);
  return h;
}

struct Reader {
  OskContext b{};
  OskStoreHandle* in = nullptr;
  char buffer[1024];
  explicit Reader(const char* storeName) {
    EXPECT_EQ(oskEntry(&b), 0);
    in = newStoreHandle(&b, storeName, buffer, sizeof buffer);
    b.stores->inputStore = in;
    b.currentStore = in;
  }
  ~Reader() { oskTerminate(&b, 0); }
};

}  // namespace oskstore

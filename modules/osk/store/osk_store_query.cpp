// Questions about a store (is an object there, how many elements) and the
// positioning of the output store on the BY groups of the data.
#include <cstdio>
#include <cstring>

#include "qor/status.h"
#include "store/osk_store.h"

int32_t ReadWriteObject(OskContext* b, OskStoreHandle* h, OskParmBlock* block, int32_t mode, MemPool* pool);

extern "C" int32_t zoskisQuery(OskContext* b, OskParmBlock* block) {
  if (!block) return 2;
  block->count = 0;
  block->present = 0;
  block->item = nullptr;
  OskStoreHandle* h = oskReadHandle(b);
  if (!h) return 2;
  // A store being written answers from what is written so far.
  if (h->openMode != 1 && h->openMode != 8) {
    const QorStatus s = zoskisOpen(h, 1);
    if (s != 0) {
      oskStoreFailed(h, s);
      return 2;
    }
  }
  switch (block->kind) {
    case 27: {
      void* item = nullptr;
      if (oskOpenItem(h->store, &item, "CreatedBy", 16, 1) == 0) {
        block->present = 1;
        xysclos(item, 0);
      }
      return 0;
    }
    case 3: case 4: case 5: case 6: case 7: case 8: case 9: case 11: case 13: case 14: case 15: case 16: case 18:
    case 22: case 24: case 25: {
      const int32_t op = block->op;
      block->op = 3;
      const int32_t quiet = h->quiet;
      h->quiet = 1;
      ReadWriteObject(b, h, block, 1, nullptr);
      h->quiet = (uint8_t)quiet;
      block->op = op;
      return 0;
    }
    default: return 0;
  }
}

// The input store follows its own stored BY groups, one per call: the first
// call takes the group the store was opened on, each further call the next
// "By.%d"; hasGroupItem says whether there was one.
int32_t syncInput(OskStoreHandle* in) {
  if (in->openMode != 1) return 0;
  const int32_t next = in->auxIndex < 1 ? 1 : in->auxIndex + 1;
  in->auxIndex = next;
  if (in->byVarCount <= 0) {
    in->hasGroupItem = next == 1 ? 1 : 0;
    return 0;
  }
  if (next != in->byGroup) {
    if (in->modelItem) xysclos(in->modelItem, 1);
    in->modelItem = nullptr;
    in->byGroup = next;
    in->quiet = 1;
    const QorStatus s = zoskisOpen(in, 1);
    in->quiet = 0;
    if (s != 0) {
      in->hasGroupItem = 0;
      return 0;
    }
  }
  in->hasGroupItem = 1;
  char line[256];
  int32_t n = 0;
  void* item = nullptr;
  if (oskOpenItem(in->groupItem, &item, "Byline", 16, 1) == 0) {
    const int64_t length = oskReadCheckedCount(item, 1);
    n = length < 0 ? 0 : (int32_t)(length < (int64_t)sizeof line ? length : (int64_t)sizeof line);
    if (n > 0 && xysread(item, "*b", n, line) != 0) n = 0;
    xysclos(item, 0);
  }
  xpmlog(505, 1105, next, n, line);
  return 0;
}

extern "C" int32_t zoskisbysync(OskContext* b) {
  if (OskStoreHandle* in = oskInputHandle(b)) {
    const int32_t rc = syncInput(in);
    if (rc != 0 || !oskOutputHandle(b)) return rc;
  }
  OskStoreHandle* out = oskOutputHandle(b);
  if (!out || out->byVarCount <= 0) return 0;
  // Each BY group of the data gets its own group item in the output store.
  out->byGroup = out->byGroup < 1 ? 1 : out->byGroup + 1;
  out->modelWritten = 0;
  QorStatus s = zoskisOpen(out, 8);
  if (s == 0 && out->dataSet) {
    char line[256];
    int64_t n = xbyline(out->dataSet, line, sizeof line);
    if (n < 0) n = 0;
    if (n > (int64_t)sizeof line) n = sizeof line;
    s = oskWriteBytesRecord(out->groupItem, "Byline", line, (int32_t)n);
  }
  out->hasGroupItem = s == 0 ? 1 : 0;
  if (s != 0) {
    oskStoreFailed(out, s);
    return OSK_FAILED;
  }
  return 0;
}

// Questions about a store (is an object there, how many elements) and the
// positioning of the output store on the BY groups of the data.
#include <cstdio>
#include <cstring>

#include "qor/services/store_types.h"
#include "qor/status.h"
#include "store/osk_store.h"

// Answers presence and count questions about a store and moves the input and output stores from
// one BY group to the next. A query clears its answer fields, opens the store for reading unless
// it is already open in mode 1 or 8, and lets the kind in the parameter block choose which items
// are looked up. Positioning keeps its place in the store handle itself, so calls must come once
// per group and in order. The input store is advanced before the output store.
int32_t ReadWriteObject(OskContext* b, OskStoreHandle* h, OskParmBlock* block, int32_t mode, MemPool* pool);

extern "C" int32_t zoskisQuery(OskContext* b, OskParmBlock* block) {
  if (!block) return 2;
  // The answer is cleared before anything can fail, so a return of 0 with present still 0 means
  // the object is not there. A return of 2 means the question could not be answered.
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
      // The caller's op and the handle's quiet setting are borrowed for this one call and put back
      // afterwards, so the block can be reused for a real read or write. The call's return value
      // is dropped: whatever the caller learns is what the call leaves in the block.
      block->op = 3;
      const int32_t quiet = h->quiet;
      h->quiet = 1;
      ReadWriteObject(b, h, block, 1, nullptr);
      h->quiet = (uint8_t)quiet;
      block->op = op;
      return 0;
    }
    case 1: case -8: case -4: case -7: case -9: {
      // Counting kinds: the entries of "Classvars" or "Effects" at their pass level.
      const bool classes = block->kind == 1 || block->kind == -8;
      void* dir = nullptr;
      void* pass = nullptr;
      // Only the effect kinds need the model item; the CLASS variable kinds look under the group
      // item. If either is absent the answer stays at count 0 with return code 0.
      const bool model = !classes && oskOpenModel(h, 1) == 0;
      if (classes ? oskOpenItem(h->groupItem, &dir, "Classvars", 4, 1) != 0
                  : (!model || oskOpenItem(h->modelItem, &dir, "Effects", 4, 1) != 0))
        return 0;
      // Without a pass level the directory itself is walked. pass then equals dir, which is why
      // the close below compares the two: dir must not be closed twice.
      if (zoskisHandlePass(h, dir, &pass, 1) != 0 || !pass) pass = dir;
      OskDirEntry entry;
      int64_t count = 0;
      while (oskNextEntry(pass, &entry) == 0) {
        // Kind -9 adds up the column counts of the effects, the other kinds count entries. Three
        // effects with 1, 3 and 0 columns give 4 for kind -9 and 3 for kind -4.
        if (block->kind != -9) {
          count++;
          continue;
        }
        void* effect = nullptr;
        void* sizes = nullptr;
        int32_t index = 0, v[10] = {};
        char c1 = 0, c2 = 0;
        // The effect's index precedes the other sizes in the record, so it is read first although
        // it is not used. An effect whose sizes do not read adds nothing to the sum and does not
        // end the walk.
        if (oskOpenItem(pass, &effect, entry.name, 4, 1) == 0 && oskOpenItem(effect, &sizes, "Sizes", 16, 1) == 0 &&
            xysread(sizes, "i", &index) == 0 &&
            xysread(sizes, "iiiiiiiiiicc", &v[0], &v[1], &v[2], &v[3], &v[4], &v[5], &v[6], &v[7], &v[8], &v[9],
                    &c1, &c2) == 0 && v[1] > 0)
          count += v[1];
        if (sizes) xysclos(sizes, 0);
        if (effect) xysclos(effect, 0);
      }
      if (pass != dir) xysclos(pass, 1);
      xysclos(dir, 1);
      block->count = count;
      block->present = count > 0 ? 1 : 0;
      return 0;
    }
    case -6: case -5: case -1: {
      if (oskOpenModel(h, 1) != 0) return 0;
      void* item = nullptr;
      if (oskOpenItem(h->modelItem, &item, "ZLEVMOD", 16, 1) != 0) return 0;
      int32_t v[14];
      uint8_t options[9] = {};
      char c1 = 0, c2 = 0;
      // The fourteen integers stand before the option bytes and have to be read to reach them. A
      // failed read matters to kinds -5 and -1 only, because kind -6 asks just whether the item
      // opens.
      const bool read = xysread(item, "14i", v) == 0 && xysread(item, "9ccc", options, &c1, &c2) == 0;
      xysclos(item, 0);
      if (block->kind == -6) {
        block->present = 1;
        return 0;
      }
      if (!read) return 2;
      if (block->kind == -5) {
        block->present = (options[0] & 0x40) == 0 ? 1 : 0;
        return 0;
      }
      // The default parameterization: no option says otherwise, no CLASS variable either.
      bool plain = (options[0] & 0x10) == 0;
      void* dir = nullptr;
      void* pass = nullptr;
      if (plain && oskOpenItem(h->groupItem, &dir, "Classvars", 4, 1) == 0) {
        if (zoskisHandlePass(h, dir, &pass, 1) != 0 || !pass) pass = dir;
        OskDirEntry entry;
        while (plain && oskNextEntry(pass, &entry) == 0) {
          void* var = nullptr;
          void* info = nullptr;
          OskVarInfo record;
          int32_t length = 0;
          // One variable with a nonzero paramCode, or one whose record does not read at the
          // expected length, settles the answer and ends the loop. With codes 0, 2, 0 the third
          // variable is not looked at and present becomes 0.
          plain = oskOpenItem(pass, &var, entry.name, 4, 1) == 0 && oskOpenItem(var, &info, "VarInfo", 16, 1) == 0 &&
                  xysread(info, "i", &length) == 0 && length == kOskVarInfoBytes &&
                  xysread(info, "112b", &record) == 0 && record.paramCode == 0;
          if (info) xysclos(info, 0);
          if (var) xysclos(var, 0);
        }
        if (pass != dir) xysclos(pass, 1);
        xysclos(dir, 1);
      }
      block->present = plain ? 1 : 0;
      return 0;
    }
    case -2: case -3: {
      // A name is at most 32 bytes, which leaves the last of the 33 zeroed bytes as its
      // terminator. An empty or longer name is answered as not present.
      if (!block->name || block->nameLength <= 0 || block->nameLength > 32) return 0;
      char name[33] = {};
      std::memcpy(name, block->name, (size_t)block->nameLength);
      void* item = nullptr;
      // Kind -2 looks for a record (16) of that name in the group, kind -3 for a directory (4).
      if (oskOpenItem(h->groupItem, &item, name, block->kind == -2 ? 16 : 4, 1) == 0) {
        block->present = 1;
        xysclos(item, 0);
      }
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
  // auxIndex counts the calls. For a store opened on group 1, the first call gives 1 and keeps the
  // open group; the second gives 2, which differs from byGroup and reopens the store there.
  const int32_t next = in->auxIndex < 1 ? 1 : in->auxIndex + 1;
  in->auxIndex = next;
  // A store without BY variables acts as a single group: present on the first call, absent on
  // later ones.
  if (in->byVarCount <= 0) {
    in->hasGroupItem = next == 1 ? 1 : 0;
    return 0;
  }
  if (next != in->byGroup) {
    // The model item belongs to the group being left, so it is closed and cleared before the
    // handle moves on.
    if (in->modelItem) xysclos(in->modelItem, 1);
    in->modelItem = nullptr;
    in->byGroup = next;
    in->quiet = 1;
    const QorStatus s = zoskisOpen(in, 1);
    in->quiet = 0;
    // Failing to open the next group is how the end of the groups shows. It is reported through
    // hasGroupItem, not as an error.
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
    // The length is cut to the buffer, and n stays 0 when the text is missing or does not read.
    // The text has no terminator, so n must go with it to the message.
    n = length < 0 ? 0 : (int32_t)(length < (int64_t)sizeof line ? length : (int64_t)sizeof line);
    if (n > 0 && xysread(item, "*b", n, line) != 0) n = 0;
    xysclos(item, 0);
  }
  xpmlog(505, 1105, next, n, line);
  return 0;
}

extern "C" int32_t zoskisbysync(OskContext* b) {
  if (OskStoreHandle* in = oskInputHandle(b)) {
    // Running out of input groups still returns 0, so callers have to look at hasGroupItem to
    // notice it.
    const int32_t rc = syncInput(in);
    if (rc != 0 || !oskOutputHandle(b)) return rc;
  }
  OskStoreHandle* out = oskOutputHandle(b);
  if (!out || out->byVarCount <= 0) return 0;
  // Each BY group of the data gets its own group item in the output store.
  out->byGroup = out->byGroup < 1 ? 1 : out->byGroup + 1;
  // The flag describes one group, so a model written for the previous group must not count for the
  // new one.
  out->modelWritten = 0;
  QorStatus s = zoskisOpen(out, 8);
  if (s == 0 && out->dataSet) {
    char line[256];
    // The length is forced into 0 to 256 before it is used as the write size: -1 becomes 0 and 300
    // becomes 256.
    int64_t n = xbyline(out->dataSet, line, sizeof line);
    if (n < 0) n = 0;
    if (n > (int64_t)sizeof line) n = sizeof line;
    s = oskWriteBytesRecord(out->groupItem, "Byline", line, (int32_t)n);
    if (s == 0 && out->byVars) s = oskWriteByValues(b, out);
  }
  out->hasGroupItem = s == 0 ? 1 : 0;
  if (s != 0) {
    oskStoreFailed(out, s);
    return OSK_FAILED;
  }
  return 0;
}

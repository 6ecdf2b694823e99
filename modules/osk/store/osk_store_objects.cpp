// Fitted-model objects in the store: one record item per array kind ("ll" the
// element width and count, then the bytes), placed under "Model", the
// "Group%d" and "FitInfo" levels and "Pass%d"; the whole-record kinds go to the
// variable lists and the model records.
#include <cstdio>
#include <cstring>

#include "qor/effects/levelize_handle.h"
#include "qor/effects/levelize_model.h"
#include "qor/status.h"
#include "store/osk_store.h"

namespace {

// Moves fitted arrays between caller blocks and store items. zoskisWrite and zoskisRead open the
// store in the needed mode, send named blocks to an item directly under the group item, and
// dispatch the others by kind. Array kinds go through ReadWriteObject, which walks down the levels
// and then calls writeObjectItem or ReadNThings. The handle carries state between these steps: the
// open model and FitInfo levels, the record index that the pass step sets for the item open after
// it, and the mask of kinds read so far.
const char* itemNameOf(int32_t kind) {
  switch (kind) {
    case 3: return "Parameters";
    case 4: return "LowerBounds";
    case 5: return "UpperBounds";
    case 6: return "Covariance";
    case 7: return "XpX";
    case 8: return "XpXY";
    case 9: return "Hermite";
    case 11: return "SweepDf";
    case 13: return "EffectMeans";
    case 14: return "ContMeans";
    case 15: return "ContMeansNM";
    case 16: return "XpXI";
    case 18: return "DenDF";
    case 22: return "Hessian";
    case 24: return "XpXChol";
    case 25: return "YMean";
    default: return nullptr;
  }
}

// Kinds 13 to 15 sit directly under the model or group level, without the FitInfo level between.
bool underFitInfo(int32_t kind) { return kind != 13 && kind != 14 && kind != 15; }
// These kinds are opened with the handle's record index, so zoskisHandlePass has to run before the
// item is opened.
bool indexedKind(int32_t kind) { return kind == 3 || kind == 4 || kind == 5 || kind == 6 || kind == 8; }
// The element width a kind is stored with.
int64_t widthOfKind(int32_t kind) { return kind == 11 ? 1 : 8; }

// Writes the two records of an object item.
QorStatus writeObjectItem(OskStoreHandle* h, void* item, const OskParmBlock* block) {
  QorStatus s = xyswrit(item, "ll", (int64_t)block->width, (int64_t)block->count);
  // An empty object consists of the header record alone. Otherwise the format counts bytes: width
  // 8 and count 10 give "80b".
  if (s == 0 && block->count > 0) {
    std::snprintf(h->textBuffer, (size_t)h->textBufferSize, "%lldb", (long long)(block->width * block->count));
    s = xyswrit(item, h->textBuffer, block->data);
  }
  return s;
}

}  // namespace

// Opens the model level once and keeps it in the handle; later calls return 0 at once, whatever
// their mode.
QorStatus oskOpenModel(OskStoreHandle* h, int32_t mode) {
  if (h->modelItem) return 0;
  return oskOpenItem(h->groupItem, &h->modelItem, "Model", 4, mode == 1 ? 1 : 8, &h->modelIndex);
}

// Steps into the numbered group level, or hands back the parent itself when the group number is 0.
int32_t zoskisHandleGroup(OskStoreHandle* h, void* parent, void** item, int32_t mode) {
  *item = parent;
  if (h->groupNumber == 0) return 0;
  char name[24];
  std::snprintf(name, sizeof name, "Group%d", h->groupNumber);
  void* g = nullptr;
  const QorStatus s = oskOpenItem(parent, &g, name, 4, mode);
  // When reading, a group that cannot be opened is no error: *item still holds the parent, and the
  // search goes on there.
  if (s != 0) return mode == 1 ? 0 : (int32_t)s;
  *item = g;
  return 0;
}

// Steps into the numbered pass level. With pass number 0 the parent is handed back and the record
// index keeps its earlier value.
int32_t zoskisHandlePass(OskStoreHandle* h, void* parent, void** item, int32_t mode) {
  *item = parent;
  if (h->passNumber == 0) return 0;
  QorStatus s;
  // Writing stores the pass count in "NPass" under the group item before the pass level is opened,
  // and a failure there ends the step.
  if (mode == 2 || mode == 8) {
    void* np = nullptr;
    if ((s = oskOpenItem(h->groupItem, &np, "NPass", 16, 2)) != 0) return (int32_t)s;
    s = xyswrit(np, "i", h->passCount);
    const QorStatus c = xysclos(np, 0);
    if (s != 0 || c != 0) return (int32_t)(s ? s : c);
    h->recordIndex = -1;
  } else {
    h->recordIndex = h->readRecordIndex;
  }
  char name[24];
  std::snprintf(name, sizeof name, "Pass%d", h->passNumber);
  void* p = nullptr;
  s = oskOpenItem(parent, &p, name, 4, mode);
  if (s == 0) *item = p;
  return (int32_t)s;
}

// Reads the two records of an object item into the block. A stored width
// other than the kind's, or a count the item cannot hold, is refused before
// anything is allocated.
int32_t ReadNThings(OskContext* b, OskStoreHandle* h, void* item, OskParmBlock* block, MemPool* pool) {
  block->item = nullptr;
  int64_t width = 0, stored = 0;
  const QorStatus s = xysread(item, "ll", &width, &stored);
  if (s != 0 && block->op != 3) zoskioexit(s);
  if (s == 0) {
    const int64_t expected = widthOfKind(block->kind);
    // Past this test the width is 1 or 8, so the division below has a nonzero divisor.
    if (width != expected) {
      xpmlog(505, 1100, h->nameLength, h->storeName, (long long)width, (long long)expected);
      if (h->returnCode < QOR_RC_ERROR) h->returnCode = QOR_RC_ERROR;
      block->present = 0;
      return 1;
    }
    // Dividing the bytes left avoids the overflow that multiplying an unchecked count could cause:
    // with 80 bytes left and width 8, a count of 11 is refused.
    if (stored < 0 || stored > oskRecordLeft(item) / width) {
      xpmlog(505, 1101, h->nameLength, h->storeName, (long long)stored, (long long)width);
      if (h->returnCode < QOR_RC_ERROR) h->returnCode = QOR_RC_ERROR;
      block->present = 0;
      return 1;
    }
  }
  // Op 3 asks only for the size: the block gets the count and whether anything is present, no data
  // is read, and an unreadable header counts as zero elements.
  if (block->op == 3) {
    block->count = s == 0 ? stored : 0;
    block->present = s == 0 && stored >= 1 ? 1 : 0;
    return 0;
  }
  // Asking for fewer elements than stored is allowed and reads the leading ones; asking for 12 of
  // 10 fails with the count reset to 0.
  if (block->count != 0 && block->count > stored) {
    block->count = 0;
    return 1;
  }
  // A caller's buffer holds the count it asks for: with none asked, only an
  // empty object fits it.
  if (block->count == 0 && block->data && stored > 0) return 1;
  if (block->count == 0) block->count = stored;
  block->width = width;
  const int64_t bytes = width * block->count;
  if ((double)bytes > 8827055269646172.0) {
    xpmlog(505, 21, (double)bytes / 1024.0 / 1024.0);
    xexit(QOR_RC_NO_MEMORY, 0);
  }
  if (!block->data) {
    // Tracks a buffer allocated here, null for an empty object; a caller's own buffer leaves the
    // field unchanged.
    h->lastPayload = nullptr;
    if (bytes > 0) {
      block->data = oskAlloc(b, pool, bytes, 8196);
      h->lastPayload = block->data;
    }
  }
  if (bytes > 0) {
    std::snprintf(h->textBuffer, (size_t)h->textBufferSize, "%lldb", (long long)bytes);
    const QorStatus r = xysread(item, h->textBuffer, block->data);
    if (r != 0) {
      xprrlog(0, r);
      return 1;
    }
  }
  block->item = item;
  return 0;
}

// Returns 0 on success, otherwise 2 when reading and 5 when writing. A write with no elements or
// no data succeeds without creating an item.
int32_t ReadWriteObject(OskContext* b, OskStoreHandle* h, OskParmBlock* block, int32_t mode, MemPool* pool) {
  const int32_t fail = mode == 1 ? 2 : 5;
  const int32_t kind = block->kind;
  const char* itemName = itemNameOf(kind);
  if (!itemName) return fail;
  if (mode == 8 && (block->count == 0 || !block->data)) return 0;
  QorStatus s = oskOpenModel(h, mode);
  if (s != 0) {
    if (mode == 1 && s == QOR_ST_ITEM_NOT_FOUND) return fail;
    oskStoreFailed(h, s);
    return fail;
  }
  void* level = nullptr;
  void* pass = nullptr;
  int32_t rc = 0;
  bool ungrouped = false;
  // Walks from the model level to the pass level, leaving the pass's parent in level. It is a
  // lambda because a read may need the walk twice, with and without the group.
  auto reach = [&](bool grouped) -> QorStatus {
    void* parent = h->modelItem;
    if (grouped) {
      const int32_t g = zoskisHandleGroup(h, h->modelItem, &parent, mode);
      if (g != 0) return (QorStatus)g;
    }
    if (underFitInfo(kind)) {
      // The FitInfo level kept from an earlier call may belong to another group, so it is closed
      // and opened again under the current parent.
      if (h->fitInfoItem) xysclos(h->fitInfoItem, 1);
      h->fitInfoItem = nullptr;
      QorStatus f = oskOpenItem(parent, &h->fitInfoItem, "FitInfo", 4, mode);
      if (f != 0) return f;
      parent = h->fitInfoItem;
    }
    level = parent;
    return (QorStatus)zoskisHandlePass(h, parent, &pass, mode);
  };
  s = reach(true);
  void* item = nullptr;
  if (s == 0)
    s = oskOpenItem(pass, &item, itemName, 16, mode == 1 ? 1 : 2, indexedKind(kind) ? &h->recordIndex : nullptr);
  if (mode == 1 && s == QOR_ST_ITEM_NOT_FOUND && h->groupNumber != 0) {
    // Not in the group: the ungrouped model's object serves.
    ungrouped = true;
    // The group number is cleared just for the second walk and put back before anything else can
    // use it.
    const int32_t saved = h->groupNumber;
    h->groupNumber = 0;
    s = reach(false);
    h->groupNumber = saved;
    if (s == 0) s = oskOpenItem(pass, &item, itemName, 16, 1);
  }
  if (s != 0) {
    // An object missing on a read is reported by the return code alone and is not recorded as a
    // store failure.
    if (!(mode == 1 && s == QOR_ST_ITEM_NOT_FOUND)) oskStoreFailed(h, s);
    rc = fail;
  } else if (mode == 8) {
    s = writeObjectItem(h, item, block);
    const QorStatus c = xysclos(item, 0);
    if (s == 0) s = c;
    if (s != 0) {
      oskStoreFailed(h, s);
      rc = fail;
    } else {
      block->item = item;
    }
  } else {
    // The mark is cleared before the read and set again only after the data has arrived, so
    // neither a failed read nor a size query leaves the kind marked as read.
    oskKindSet(h->readMask, kind, false);
    if (ReadNThings(b, h, item, block, pool) != 0) {
      rc = fail;
    } else if (block->op != 3) {
      oskKindSet(h->readMask, kind, true);
      OskGroupRecord* g = static_cast<OskGroupRecord*>(b->groupRecord);
      // An object found through the ungrouped fallback does not count as the group's own, so it
      // gets no mark.
      if (!ungrouped && g && kind >= 0 && kind < OSK_KIND_COUNT) g->kindMarks[kind] = '1';
    }
    xysclos(item, 0);
  }
  // With pass number 0, pass equals its parent level, which must not be closed here; the model and
  // FitInfo levels stay open in the handle.
  if (pass && pass != level && pass != h->modelItem) xysclos(pass, 1);
  return rc;
}

extern "C" int32_t zoskisWrite(OskContext* b, OskParmBlock* block) {
  OskStoreHandle* h = oskOutputHandle(b);
  if (!h || !block) return 0;
  if (block->width == 0) block->width = 8;
  block->item = nullptr;
  if (h->openMode != 8) {
    const QorStatus s = zoskisOpen(h, 8);
    if (s != 0) {
      oskStoreFailed(h, s);
      return qorFailed(s) ? 5 : 0;
    }
  }
  int32_t rc = 0;
  if (block->name && block->nameLength > 0) {
    char name[40];
    // Item names are cut to 32 characters, here and in zoskisRead alike, so a longer name still
    // finds its item.
    std::snprintf(name, sizeof name, "%.*s", block->nameLength < 32 ? block->nameLength : 32, block->name);
    void* item = nullptr;
    QorStatus s = oskOpenItem(h->groupItem, &item, name, block->asDirectory ? 4 : 16, 2);
    if (s == 0 && !block->asDirectory) s = writeObjectItem(h, item, block);
    if (item) {
      const QorStatus c = xysclos(item, 0);
      if (s == 0) s = c;
    }
    if (s != 0) {
      oskStoreFailed(h, s);
      rc = 5;
    } else {
      block->item = item;
    }
  } else if (oskKindSelected(h->kindMask, block->kind)) {
    // A kind that the mask does not select skips this branch and the call returns 0.
    LevelizeModel* m = oskLevelizedModel(b);
    switch (block->kind) {
      case 1: rc = ReadWriteClassVars(b, h, h->groupItem, m, 8); break;
      case 2: rc = oskWriteModelRecords(b, h, m); break;
      case 10: rc = ReadWriteContVars(b, h, h->store, m, 8); break;
      case 17: rc = WriteDepVars(b, h) == 0 ? 0 : 5; break;
      case 12: case 19: case 20: case 21: case 23: break;
      default: {
        const int32_t op = block->op;
        // The caller's op is replaced for the duration of the call and restored afterwards.
        block->op = 1;
        rc = ReadWriteObject(b, h, block, 8, nullptr);
        block->op = op;
      }
    }
  }
  oskRaise(b, h->returnCode);
  return rc == 0 ? 0 : 5;
}

extern "C" int32_t zoskisRead(OskContext* b, OskParmBlock* block) {
  OskStoreHandle* h = static_cast<OskStoreHandle*>(b->currentStore);
  if (!h || !block) return 2;
  if (h->openMode != 1) {
    const QorStatus s = zoskisOpen(h, 1);
    if (s != 0) {
      oskStoreFailed(h, s);
      return qorFailed(s) ? 2 : 0;
    }
  }
  MemPool* pool = static_cast<MemPool*>(b->objectPool);
  // Starts as failure, so a kind that is not selected or lies above 25 returns 2.
  int32_t rc = 2;
  if (block->name && block->nameLength > 0) {
    if (block->asDirectory) return 0;
    char name[40];
    std::snprintf(name, sizeof name, "%.*s", block->nameLength < 32 ? block->nameLength : 32, block->name);
    void* item = nullptr;
    const QorStatus s = oskOpenItem(h->groupItem, &item, name, 16, 1);
    if (s != 0) {
      oskStoreFailed(h, s);
    } else {
      rc = ReadNThings(b, h, item, block, pool) == 0 ? 0 : 2;
      xysclos(item, 0);
    }
  } else if (oskKindSelected(h->kindMask, block->kind) && block->kind <= 25) {
    switch (block->kind) {
      case 1:
        oskKindSet(h->readMask, 1, false);
        rc = ReadWriteClassVars(b, h, h->groupItem, oskLevelizedModel(b), 1);
        if (rc == 0) oskKindSet(h->readMask, 1, true);
        break;
      case 10:
        oskKindSet(h->readMask, 10, false);
        rc = ReadWriteContVars(b, h, h->store, oskLevelizedModel(b), 1);
        if (rc == 0) oskKindSet(h->readMask, 10, true);
        break;
      case 2: {
        // The stored model must be the current one; its effects take the stored layout.
        oskKindSet(h->readMask, 2, false);
        const LevelizeHandle* descriptor = static_cast<const LevelizeHandle*>(b->stores->model);
        // Without a current model there is nothing to compare: the call succeeds but kind 2 stays
        // unmarked.
        if (!descriptor || !descriptor->model) {
          rc = 0;
          break;
        }
        if (zoskisModCompare(descriptor, h) != 1) xexit(QOR_RC_ERROR, 0);
        oskKindSet(h->readMask, 2, true);
        rc = 0;
        break;
      }
      case 12: case 17: case 19: case 20: case 21: case 23: rc = 2; break;
      default: {
        const int32_t op = block->op;
        // A size query keeps op 3; any other op becomes 2 for the call, and the caller's value is
        // put back after it.
        block->op = op == 3 ? 3 : 2;
        rc = ReadWriteObject(b, h, block, 1, pool);
        block->op = op;
      }
    }
  }
  oskRaise(b, h->returnCode);
  return rc;
}

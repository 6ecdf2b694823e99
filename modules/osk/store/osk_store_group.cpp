// The description of a stored group of fitted objects ("Group%d" under the
// group item): flags, title and label, and either a named column entry or the
// group's variables with their values. Reading starts a new group record
// (NewGroup) and fills it; a failed read leaves no group record behind.
#include <cstdio>
#include <cstring>

#include "qor/dataset.h"
#include "qor/effects/levelize_class_var.h"
#include "qor/services/store_types.h"
#include "qor/status.h"
#include "store/osk_group_record.h"
#include "store/osk_store.h"

namespace {

// Writes the context's current group to a store directory and rebuilds it from one, both through
// zoskisReadWriteGroup, where mode 8 writes and mode 1 reads. writeGroup and readGroup share the
// item names and record layouts, so a change on one side needs the same change on the other.
// Whatever is read (strings, variable descriptions, values) is allocated from the context's group
// pool and is not freed piece by piece. The helpers here hand back a status or flag, and the entry
// point turns it into the handle's return code and raises that on the context.
MemPool* groupPool(OskContext* b) { return static_cast<MemPool*>(b->groupPool); }

// A counted text record ("*c" and "*b" store a count and the bytes alike).
QorStatus writeCounted(void* parent, const char* name, const char* text, int32_t n) {
  return oskWriteBytesRecord(parent, name, text, n);
}

// A counted text of the record into a new NUL-terminated string of the group
// pool; false when the stored length does not fit the record.
bool readCounted(OskContext* b, void* item, char** text, int32_t* length) {
  const int64_t n = oskReadCheckedCount(item, 1);
  // The range is tested before n sizes the allocation or is narrowed to int32_t, so a damaged
  // length gets no further than this line.
  if (n < 0 || n > kOskGroupTextLimit) return false;
  char* t = static_cast<char*>(oskAlloc(b, groupPool(b), n + 1, 8196));
  // An empty text skips the read and still yields an allocated string holding just the NUL.
  if (n > 0 && xysread(item, "*c", (int32_t)n, t) != 0) return false;
  t[n] = 0;
  *text = t;
  *length = (int32_t)n;
  return true;
}

// Opens the record name under parent and reads its counted text; 0 absent,
// 1 read, -1 damaged.
int32_t readNamedText(OskContext* b, void* parent, const char* name, char** text, int32_t* length) {
  void* item = nullptr;
  if (oskOpenItem(parent, &item, name, 16, 1) != 0) return 0;
  // The item is closed whether or not the read worked, so callers have nothing to close after a
  // -1.
  const bool ok = readCounted(b, item, text, length);
  xysclos(item, 0);
  return ok ? 1 : -1;
}

QorStatus writeGroup(OskContext* b, OskStoreHandle* h, void* dir, const OskGroupRecord* g) {
  void* item = nullptr;
  QorStatus s = 0;
  if (oskOpenItem(dir, &item, "Flags", 16, 2) == 0) {
    s = xyswrit(item, "cc", (int)(uint8_t)g->flag1, (int)(uint8_t)g->flag2);
    const QorStatus c = xysclos(item, 0);
    // A close can fail after a good write. The first failure is the one kept, here and at the
    // later closes.
    if (s == 0) s = c;
  }
  if (s == 0 && g->titleLength > 0 && g->title) s = writeCounted(dir, "Title", g->title, g->titleLength);
  if (s == 0 && g->labelLength > 0 && g->label) s = writeCounted(dir, "Label", g->label, g->labelLength);
  if (s != 0) return s;
  // A column entry takes precedence: the function returns without a "Variables" directory, and on
  // reading its absence is what leads to "ColName" and "ColEntry".
  if (g->colEntry && g->colEntryLength > 0) {
    // strnlen stops at the array's size, so a name filling all of colName needs no NUL.
    s = writeCounted(dir, "ColName", g->colName, (int32_t)strnlen(g->colName, sizeof g->colName));
    if (s == 0) s = writeCounted(dir, "ColEntry", g->colEntry, g->colEntryLength);
    return s;
  }
  if (g->varCount <= 0 || !g->varDescs) return 0;
  void* vars = nullptr;
  if ((s = oskOpenItem(dir, &vars, "Variables", 4, 2)) != 0) return s;
  for (int32_t i = 0; s == 0 && i < g->varCount; i++) {
    QorVarDesc* d = g->varDescs[i];
    if (!d) continue;
    char name[40];
    // The item is named by at most 32 bytes of the variable's name, the same bound readVariables
    // puts on an entry.
    std::snprintf(name, sizeof name, "%.*s", d->nameLength < 32 ? d->nameLength : 32, d->name);
    void* var = nullptr;
    if ((s = oskOpenItem(vars, &var, name, 4, 2)) != 0) break;
    LevelizeClassVar v;
    std::memset(&v, 0, sizeof v);
    // v is a zeroed carrier for the host variable, because zoskisReadWriteVarInfo takes a
    // LevelizeClassVar. The index i goes along as the position to store.
    v.hostVar = d;
    OskVarInfo info;
    zoskisReadWriteVarInfo(b, h, &info, &v, 8, i);
    // A group variable has no levels or statistics of its own here, so these fields are stored as
    // zero whatever the call above put in them.
    info.levelCount = info.levelWidth = info.optionCode = info.paramCode = 0;
    info.classDefault = info.refLevel = info.setting = 0;
    info.mean = info.stdDev = 0;
    s = oskWriteBytesRecord(var, "VarInfo", &info, kOskVarInfoBytes);
    if (s == 0 && d->labelLength > 0 && d->label) s = writeCounted(var, "Label", d->label, d->labelLength);
    // varValues may be null as a whole or for one variable. Either way no "True" item is written,
    // and the reader then leaves that value null.
    const OskGroupValue* value = g->varValues ? g->varValues[i] : nullptr;
    if (s == 0 && value) {
      if (d->type == QOR_VAR_NUMERIC) {
        if ((s = oskOpenItem(var, &item, "True", 16, 2)) == 0) {
          s = xyswrit(item, "d", value->number);
          const QorStatus c = xysclos(item, 0);
          if (s == 0) s = c;
        }
      } else {
        s = writeCounted(var, "True", value->text ? value->text : "", value->text ? value->length : 0);
      }
    }
    const QorStatus c = xysclos(var, 1);
    if (s == 0) s = c;
  }
  const QorStatus c = xysclos(vars, 1);
  return s != 0 ? s : c;
}

// The stored variables of the group, each at its stored position; false on
// anything the store cannot mean (a position outside the count, two at one
// position, a record of another size, a text past its record).
bool readVariables(OskContext* b, OskStoreHandle* h, void* vars, OskGroupRecord* g) {
  OskDirEntry entry;
  for (int32_t k = 0; k < g->varCount; k++) {
    if (oskNextEntry(vars, &entry) != 0) return false;
    // An entry with an empty or overlong name fails the whole read, before any of its bytes are
    // copied.
    if (entry.storedLength == 0 || entry.storedLength > 32) return false;
    const char* name = entry.name;
    const int32_t n = entry.length;
    void* var = nullptr;
    if (oskOpenItem(vars, &var, name, 4, 1) != 0) continue;
    bool ok = false;
    void* item = nullptr;
    OskVarInfo info;
    if (oskOpenItem(var, &item, "VarInfo", 16, 1) == 0) {
      // The count must equal the record size before "112b" fills info, so a record of another size
      // never reaches the struct.
      ok = oskReadCheckedCount(item, 1) == kOskVarInfoBytes && xysread(item, "112b", &info) == 0;
      xysclos(item, 0);
    }
    const int32_t at = ok ? info.position : -1;
    // With varCount 3, positions 0 to 2 are accepted and 3 is refused. A second variable claiming
    // position 1 is refused because varDescs[1] is already set, which relies on the slots being
    // null in a new group.
    ok = ok && at >= 0 && at < g->varCount && !g->varDescs[at] &&
         (info.type == QOR_VAR_NUMERIC || info.type == QOR_VAR_CHARACTER);
    QorVarDesc* d = nullptr;
    if (ok) {
      d = static_cast<QorVarDesc*>(oskAlloc(b, groupPool(b), sizeof(QorVarDesc), 8198));
      std::memset(d, 0, sizeof *d);
      char* copy = static_cast<char*>(oskAlloc(b, groupPool(b), n + 1, 8196));
      std::memcpy(copy, name, (size_t)n + 1);
      d->name = copy;
      d->nameLength = n;
      // nameBuffer holds the name padded with blanks and without a NUL, unlike the terminated copy
      // in d->name.
      std::memset(d->nameBuffer, ' ', sizeof d->nameBuffer);
      std::memcpy(d->nameBuffer, name, n);
      LevelizeClassVar v;
      std::memset(&v, 0, sizeof v);
      v.hostVar = d;
      // Mode 1 carries info over into d through v.hostVar. d was zeroed above and its type decides
      // how "True" is read, so this call has to come first.
      zoskisReadWriteVarInfo(b, h, &info, &v, 1, 0);
      char* label = nullptr;
      int32_t labelLength = 0;
      const int32_t r = readNamedText(b, var, "Label", &label, &labelLength);
      if (r < 0) ok = false;
      if (r > 0) {
        d->label = label;
        d->labelLength = labelLength;
      }
    }
    OskGroupValue* value = nullptr;
    if (ok && oskOpenItem(var, &item, "True", 16, 1) == 0) {
      value = static_cast<OskGroupValue*>(oskAlloc(b, groupPool(b), sizeof(OskGroupValue), 8198));
      std::memset(value, 0, sizeof *value);
      if (d->type == QOR_VAR_NUMERIC) {
        // A numeric value must be exactly the 8 bytes of one double; a shorter or longer record
        // counts as damage.
        ok = oskRecordLeft(item) == 8 && xysread(item, "d", &value->number) == 0;
      } else {
        char* text = nullptr;
        ok = readCounted(b, item, &text, &value->length);
        value->text = text;
      }
      xysclos(item, 0);
    }
    xysclos(var, 1);
    if (!ok) return false;
    // The slots are filled only after the whole variable has been read, so a damaged one is never
    // linked into the group.
    g->varDescs[at] = d;
    g->varValues[at] = value;
  }
  return true;
}

int32_t readGroup(OskContext* b, OskStoreHandle* h, void* dir) {
  // The number of stored variables sizes the new record.
  int64_t count = 0;
  void* vars = nullptr;
  // No "Variables" directory is a normal case: count stays 0 and the column entry is looked for
  // further down.
  if (oskOpenItem(dir, &vars, "Variables", 4, 1) == 0) {
    if (xysrems(vars, &count) != 0 || count < 0 || count > kOskGroupVarLimit) {
      xysclos(vars, 1);
      return 1;
    }
  }
  // NewGroup sets up b->groupRecord, so the pointer is tested after the call and fetched from the
  // context again below.
  if (!b->ops || !b->ops->NewGroup || b->ops->NewGroup(b, (int32_t)count) != 0 || !b->groupRecord) {
    if (vars) xysclos(vars, 1);
    return 1;
  }
  OskGroupRecord* g = static_cast<OskGroupRecord*>(b->groupRecord);
  bool ok = true;
  void* item = nullptr;
  if (oskOpenItem(dir, &item, "Flags", 16, 1) == 0) {
    char f1 = 0, f2 = 0;
    ok = xysread(item, "cc", &f1, &f2) == 0;
    // Going through uint8_t keeps the flag non-negative where char is signed: a stored byte 255
    // becomes 255, not -1.
    g->flag1 = (int16_t)(uint8_t)f1;
    g->flag2 = (int16_t)(uint8_t)f2;
    xysclos(item, 0);
  }
  char* title = nullptr;
  char* label = nullptr;
  int32_t titleLength = 0, labelLength = 0;
  // ok is overwritten from r on the next line, so an earlier failure is passed on as r = -1.
  // Damaged flags thus skip the title, the label and all that follows.
  int32_t r = ok ? readNamedText(b, dir, "Title", &title, &titleLength) : -1;
  ok = r >= 0;
  if (r > 0) {
    g->title = title;
    g->titleLength = titleLength;
  }
  r = ok ? readNamedText(b, dir, "Label", &label, &labelLength) : -1;
  ok = r >= 0;
  if (r > 0) {
    g->label = label;
    g->labelLength = labelLength;
  }
  if (ok && count > 0) ok = readVariables(b, h, vars, g);
  if (ok && count == 0) {
    // The column name keeps at most 31 bytes and its NUL.
    char* text = nullptr;
    int32_t n = 0;
    r = readNamedText(b, dir, "ColName", &text, &n);
    ok = r >= 0;
    if (r > 0) {
      const int32_t keep = n < (int32_t)sizeof g->colName - 1 ? n : (int32_t)sizeof g->colName - 1;
      std::memcpy(g->colName, text, (size_t)keep);
      g->colName[keep] = 0;
    }
    r = ok ? readNamedText(b, dir, "ColEntry", &text, &n) : -1;
    ok = r >= 0;
    if (r > 0) {
      g->colEntry = text;
      g->colEntryLength = n;
    }
  }
  if (vars) xysclos(vars, 1);
  if (!ok) {
    // Nothing half read stays: the record and its pool go.
    b->ops->NewGroup(b, -1);
    return 1;
  }
  return 0;
}

}  // namespace

// Returns 0 on success, 2 for a failed read and 5 for a failed write; a null argument or unknown
// mode gives the same codes.
int32_t zoskisReadWriteGroup(OskContext* b, OskStoreHandle* h, int32_t mode) {
  if (!b || !h || (mode != 1 && mode != 8)) return mode == 8 ? 5 : 2;
  const int32_t failure = mode == 8 ? 5 : 2;
  // Having no group to write is a success and leaves the store unopened and groupNumber unchanged.
  if (mode == 8 && !b->groupRecord) return 0;
  if (h->openMode != mode) {
    const QorStatus s = zoskisOpen(h, mode);
    if (s != 0) {
      oskStoreFailed(h, s);
      oskRaise(b, h->returnCode);
      return failure;
    }
  }
  // The number advances before the directory is requested and is not taken back if the write then
  // fails.
  if (mode == 8) h->groupNumber++;
  void* dir = nullptr;
  int32_t rc = zoskisHandleGroup(h, h->groupItem, &dir, mode == 8 ? 2 : 1);
  if (rc != 0) {
    oskStoreFailed(h, (QorStatus)rc);
    oskRaise(b, h->returnCode);
    return failure;
  }
  if (mode == 8) {
    const QorStatus s = writeGroup(b, h, dir, static_cast<const OskGroupRecord*>(b->groupRecord));
    if (s != 0) {
      oskStoreFailed(h, s);
      rc = failure;
    }
  } else if (readGroup(b, h, dir) != 0) {
    xpmlog(505, 1102, h->nameLength, h->storeName, "Group");
    // The return code is only ever raised to the error level here; a more severe one already set
    // stays.
    if (h->returnCode < QOR_RC_ERROR) h->returnCode = QOR_RC_ERROR;
    rc = failure;
  }
  // zoskisHandleGroup can hand back groupItem itself, which belongs to the handle and must stay
  // open.
  if (dir && dir != h->groupItem) xysclos(dir, 1);
  oskRaise(b, h->returnCode);
  return rc;
}

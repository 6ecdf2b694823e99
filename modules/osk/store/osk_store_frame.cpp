// The store frame: the handle built from the STORE option or a name, the
// opening, positioning and closing of a store, the top-level records written
// at creation, and the failure convention of every store routine.
#include <cctype>
#include <cstdio>
#include <cstring>
#include <exception>

#include "qor/dataset.h"
#include "qor/effects/levelize_handle.h"
#include "qor/effects/levelize_model.h"
#include "qor/gcb.h"
#include "qor/parsed_statement.h"
#include "qor/runtime/step_parse.h"
#include "qor/status.h"
#include "store/osk_store.h"

// All six bytes go into a new store. On opening for reading, zoskisOpen compares only the third
// and fourth, 0x00 and 0x05.
const uint8_t kOskStoreTypeTag[6] = {0xF0, 0x0D, 0x00, 0x05, 0x7A, 0x6C};

namespace {

constexpr int32_t kStoreSlot = 1;     // the member name of the STORE statement
constexpr int32_t kLabelSlot = 5;     // its LABEL= text
constexpr int32_t kLabelBit = 3;
constexpr int32_t kTextBufferBytes = 1024;

ParsedStatement* statementList() {
  Gcb* g = qorGcb();
  return g && g->task ? static_cast<ParsedStatement*>(g->task->statementList) : nullptr;
}

// The text of a store option's member slot: a one-element text list.
const char* optionMemberText(const ParsedStatement* s) {
  const OptionSlot* o = qorStatementSlot(s, kStoreSlot);
  // A null result means that the slot gives no store name; isStoreOption then rejects the
  // statement.
  if (!o || !o->present || !o->items) return nullptr;
  if (o->isList) return o->list.count > 0 ? static_cast<const char* const*>(o->items)[0] : nullptr;
  return static_cast<const char*>(o->items);
}

// The procedure's input data set: the first data-set slot of its statement.
QorDataSet* procedureDataSet() {
  // The search ends at the first procedure statement, whether or not it has a data set; later ones
  // are not looked at.
  for (ParsedStatement* s = statementList(); s; s = s->next) {
    if (!s->isProcedure) continue;
    for (int32_t k = 0; k < s->slotCount; k++)
      if (s->slots[k].present && s->slots[k].form == QOR_SLOT_DATASET && s->slots[k].ref)
        return static_cast<QorDataSet*>(s->slots[k].ref);
    return nullptr;
  }
  return nullptr;
}

// Only the leading characters of the keyword are compared, so longer keywords with these
// beginnings pass too, provided that their slot holds a member name.
bool isStoreOption(const ParsedStatement* s) {
  return (std::strncmp(s->keyword, "ITEMSTORE", 9) == 0 || std::strncmp(s->keyword, "STORE", 5) == 0) &&
         optionMemberText(s) != nullptr;
}

// "CreatedDS" and, for a data set with BY variables, "ByVars".
void writeDataSetRecords(OskContext* b, OskStoreHandle* h) {
  char lib[9] = {}, member[33] = {};
  if (xoinfo(h->dataSet, QOR_INFO_LIBRARY, lib) != 0 || xoinfo(h->dataSet, QOR_INFO_MEMBER, member) != 0) return;
  // Both names may be padded with blanks or zeros, which are cut off: "WORK" in 8 bytes and "A" in
  // 32 give "WORK.A " with one closing blank. The longest text, 8 + 1 + 32 + 1 characters, fits
  // the buffer.
  int32_t nl = 8, nm = 32;
  while (nl > 0 && (lib[nl - 1] == ' ' || lib[nl - 1] == 0)) nl--;
  while (nm > 0 && (member[nm - 1] == ' ' || member[nm - 1] == 0)) nm--;
  char text[48];
  const int32_t n = std::snprintf(text, sizeof text, "%.*s.%.*s ", nl, lib, nm, member);
  QorStatus s = oskWriteBytesRecord(h->store, "CreatedDS", text, n);
  if (s != 0) oskStoreFailed(h, s);
  int32_t count = 0;
  int32_t numbers[64];
  if (xbyvinf(h->dataSet, &count, numbers, 64) != 0 || count <= 0) return;
  // numbers has 64 elements, so a larger count is cut before anything is copied from it.
  if (count > 64) count = 64;
  h->byVarCount = count;
  h->byVars = static_cast<int32_t*>(oskAlloc(b, static_cast<MemPool*>(b->servicePool), 4 * (int64_t)count, 8196));
  std::memcpy(h->byVars, numbers, 4 * (size_t)count);
  void* byVars = nullptr;
  if ((s = oskOpenItem(h->store, &byVars, "ByVars", 4, 2)) != 0) {
    oskStoreFailed(h, s);
    return;
  }
  for (int32_t i = 0; i < count; i++) {
    QorVarDesc desc;
    std::memset(&desc, 0, sizeof desc);
    // The lookup uses the absolute value, so -3 finds variable 3, while the copy in h->byVars
    // keeps the sign. A variable that is not found is skipped and the others keep their positions.
    if (xvname(h->dataSet, numbers[i] < 0 ? -numbers[i] : numbers[i], &desc) != 0) continue;
    char vname[33] = {};
    std::snprintf(vname, sizeof vname, "%.*s", desc.nameLength, desc.name);
    void* dir = nullptr;
    if ((s = oskOpenItem(byVars, &dir, vname, 4, 2)) != 0) break;
    void* pos = nullptr;
    if ((s = oskOpenItem(dir, &pos, "Position", 16, 2)) == 0) {
      s = xyswrit(pos, "i", i);
      xysclos(pos, 0);
    }
    OskVarInfo info;
    // The record is written as raw bytes, so the structure is zeroed first; parts that are not
    // filled are then stored as zeros.
    std::memset(&info, 0, sizeof info);
    LevelizeClassVar var;
    std::memset(&var, 0, sizeof var);
    var.hostVar = &desc;
    zoskisReadWriteVarInfo(b, h, &info, &var, 8, i);
    if (s == 0) s = oskWriteBytesRecord(dir, "VarInfo", &info, kOskVarInfoBytes);
    if (s == 0 && desc.labelLength > 0 && desc.label) {
      void* label = nullptr;
      if ((s = oskOpenItem(dir, &label, "Label", 16, 2)) == 0) {
        s = xyswrit(label, "*c", desc.labelLength, desc.label);
        xysclos(label, 0);
      }
    }
    xysclos(dir, 0);
    // The check comes after dir is closed, so a failed variable ends the loop without leaving its
    // directory open.
    if (s != 0) break;
  }
  if (s != 0) oskStoreFailed(h, s);
  xysclos(byVars, 1);
}

// "Program": the line count, the longest line, then each line: every
// statement with a blank before its keyword, and the step's closing "run;"
// (the store is made while the step is read, before its end is seen).
QorStatus writeProgram(OskStoreHandle* h, const StatementTextNode* first) {
  static const char kRun[] = "run;";
  const int32_t runLength = (int32_t)sizeof kRun - 1;
  // The starting values already count the closing "run;": one line of 4 characters.
  int32_t lines = 1, longest = runLength;
  for (const StatementTextNode* t = first; t; t = t->next) {
    lines++;
    // The added blank counts towards the length: "data a;" has 7 characters and is stored as 8.
    const int32_t n = t->length + (t->text[0] == ' ' ? 0 : 1);
    if (n > longest) longest = n;
  }
  void* item = nullptr;
  QorStatus s = oskOpenItem(h->store, &item, "Program", 16, 2);
  if (s != 0) return s;
  // The two totals stand before the lines, which is why the statements are walked once beforehand.
  s = xyswrit(item, "ii", lines, longest);
  for (const StatementTextNode* t = first; t && s == 0; t = t->next) {
    if (t->text[0] == ' ') {
      s = xyswrit(item, "*b", t->length, t->text);
    } else {
      char format[32];
      // The format writes the count, the blank and the text in one call: length 7 gives "i1b7b"
      // with a count of 8. This is the same count-then-bytes layout that "*b" produces for the
      // other lines.
      std::snprintf(format, sizeof format, "i1b%db", t->length);
      s = xyswrit(item, format, t->length + 1, " ", t->text);
    }
  }
  if (s == 0) s = xyswrit(item, "*b", runLength, kRun);
  // A failed close counts as a failed write, but an earlier error takes precedence.
  const QorStatus c = xysclos(item, 0);
  return s != 0 ? s : c;
}

// A step that ends inside the store's creation (a refused library, a second
// store option) ends before the caller holds the service: the service is
// then ended by an end-of-task handler of its own.
OskContext* gCreating = nullptr;

extern "C" void oskStoreCreationEnd(void) {
  OskContext* b = gCreating;
  // The pointer is cleared before the service is ended, so a second call finds nothing to do.
  gCreating = nullptr;
  if (b) oskTerminate(b, 1);
}

struct CreationGuard {
  // Steps may share an address, so the handler goes with every creation.
  explicit CreationGuard(OskContext* b) {
    xytexit(oskStoreCreationEnd, nullptr, nullptr, nullptr, nullptr);
    gCreating = b;
  }
  // The step's end unwinds through here: the handler still has the service.
  ~CreationGuard() {
    // On a normal return the pointer is cleared and the registered handler becomes a no-op. While
    // an exception is unwinding it is kept, so that the handler can still end the service.
    if (std::uncaught_exceptions() == 0) gCreating = nullptr;
  }
};

}  // namespace

// The result is always 2, so a reader can assign it directly to its return code. The error is
// recorded only on the handle; passing it on with oskRaise is left to the caller.
int32_t oskStoreDamaged(OskStoreHandle* h, const char* what) {
  xpmlog(505, 1102, h->nameLength, h->storeName, what);
  if (h->returnCode < QOR_RC_ERROR) h->returnCode = QOR_RC_ERROR;
  return 2;
}

// Strips a final dot and number: for "age.12" the digits end at k = 4, the character before is a
// dot, and the result is 3. "x12" has no dot before its digits and keeps its full length.
int32_t oskEntryBaseLength(const char* name, int32_t n) {
  int32_t k = n;
  while (k > 0 && name[k - 1] >= '0' && name[k - 1] <= '9') k--;
  return k > 0 && k < n && name[k - 1] == '.' ? k - 1 : n;
}

// The name length is a 16-bit value at byte 2, copied with memcpy because the byte buffer need not
// be aligned for it. A name of 40 characters gives storedLength 40 but length 32, and the name is
// cut to match. Any nonzero status, the end of the directory included, ends the callers' loops.
QorStatus oskNextEntry(void* dir, OskDirEntry* e) {
  const QorStatus s = xysread(dir, "D", e->bytes);
  if (s != 0) return s;
  uint16_t n = 0;
  std::memcpy(&n, e->bytes + 2, 2);
  e->storedLength = n;
  e->length = n > 32 ? 32 : n;
  std::memset(e->name, 0, sizeof e->name);
  std::memcpy(e->name, e->bytes + QOR_ITEM_ENTRY_NAME, (size_t)e->length);
  return 0;
}

// Logs the status and keeps the worst code so far on the handle, without ending the step. For a
// quiet handle it neither logs nor records anything.
void oskStoreFailed(OskStoreHandle* h, QorStatus status) {
  if (!h || status == 0 || h->quiet) return;
  xprrlog(0, status);
  const int32_t code = qorFailed(status) ? QOR_RC_ERROR : QOR_RC_WARNING;
  if (h->returnCode < code) h->returnCode = code;
}

// Unlike oskStoreFailed this ends the step, except for a status that matches both masked tests;
// then it returns, and the caller carries on.
void zoskioexit(QorStatus status) {
  xprrlog(0, status);
  if ((status & 0x3FF800u) == 0x1F800u && (status & 0x7FFu) == 0x35u) return;
  xexit(1020, 0);
}

// The current store comes first, then the input store, and the output store only when there is
// neither.
OskStoreHandle* oskReadHandle(OskContext* b) {
  if (b->currentStore) return static_cast<OskStoreHandle*>(b->currentStore);
  if (OskStoreHandle* in = oskInputHandle(b)) return in;
  return oskOutputHandle(b);
}

// The item is null after a failure, so callers can use it to decide whether to close. A null
// parent gives an error status instead of a call, which lets opens be chained.
QorStatus oskOpenItem(void* parent, void** item, const char* name, int32_t kind, int32_t mode, int32_t* index) {
  *item = nullptr;
  if (!parent) return QOR_ST_ITEM_REQUEST;
  return xysopen(parent, item, name, (int32_t)std::strlen(name), index, kind, mode, nullptr);
}

QorStatus oskWriteBytesRecord(void* parent, const char* name, const void* bytes, int32_t length) {
  void* item = nullptr;
  QorStatus s = oskOpenItem(parent, &item, name, 16, 2);
  if (s != 0) return s;
  s = xyswrit(item, "*b", length, bytes);
  const QorStatus c = xysclos(item, 0);
  return s != 0 ? s : c;
}

// A failed query counts as nothing left, so a check that expects data fails.
int64_t oskRecordLeft(void* record) {
  int64_t left = 0;
  return xysrems(record, &left) == 0 ? left : 0;
}

// Checks a stored count against the bytes that remain before anyone allocates for it. With width 8
// and 40 bytes left, a count of 6 is refused because 6 > 5. A width of 0 skips this check, and -1
// reports an unusable count.
int64_t oskReadCheckedCount(void* record, int64_t width) {
  int32_t n = 0;
  if (xysread(record, "i", &n) != 0 || n < 0) return -1;
  if (width > 0 && (int64_t)n > oskRecordLeft(record) / width) return -1;
  return n;
}

OskStoreHandle* GrabTheStore(OskContext* b, const ParsedStatement* option, int32_t, const char* name) {
  MemPool* pool = static_cast<MemPool*>(b->servicePool);
  OskStoreHandle* h = static_cast<OskStoreHandle*>(oskAlloc(b, pool, sizeof(OskStoreHandle), 8198));
  std::memset(h, 0, sizeof *h);
  if (!oskNameTheStore(h, option, kStoreSlot, kLabelSlot, kLabelBit, name)) return nullptr;
  // Every kind is saved unless the option lists them.
  for (int32_t k = 1; k <= 27; k++) oskKindSet(h->kindMask, k, true);
  // zoskisOpen enters a "By.n" directory only for a positive group number, so -1 keeps the handle
  // at the top level.
  h->byGroup = -1;
  h->auxIndex = -1;
  h->readRecordIndex = 1;
  const QorStatus s = zoskisOpen(h, 2);
  if (s != 0) {
    xprrlog(0, s);
    return nullptr;
  }
  return h;
}

// Mode 2 creates the store, mode 1 opens it for reading, and other modes open it for update. A
// store that is already open is closed first, except when it is being written and is wanted for
// writing again; then only the group and model are positioned anew.
QorStatus zoskisOpen(OskStoreHandle* h, int32_t mode) {
  QorStatus s;
  if (h->store) {
    // A store being written stays open: it is written out once, complete.
    if (mode == 8 && h->openMode == 8) {
      if (h->modelItem) xysclos(h->modelItem, 1);
      h->modelItem = nullptr;
      h->fitInfoItem = nullptr;
      // At the top level groupItem is the store itself, and closing it here would close the whole
      // store.
      if (h->groupItem != h->store) xysclos(h->groupItem, 1);
      h->groupItem = h->store;
      goto position;
    }
    s = xysclos(h->store, 1);
    if (s != 0) zoskioexit(s);
    // These items were opened beneath the store, so their pointers are dropped together with it.
    h->store = h->groupItem = h->classVarsItem = h->auxItem = h->modelItem = h->fullModelItem = nullptr;
    h->fitInfoItem = nullptr;
  }
  if (mode == 2) {
    QorStoreAttributes attr;
    std::memset(&attr, 0, sizeof attr);
    attr.typeTag = kOskStoreTypeTag;
    attr.typeTagLength = 6;
    attr.createValue = 32767;
    // A store that cannot be created is the caller's failure to report: the
    // step then ends through the service's own termination.
    s = xysopen(nullptr, &h->store, h->storeName, h->nameLength, nullptr, 1, QOR_ITEM_CREATE_STORE, &attr);
    if (s != 0) {
      h->store = nullptr;
      return s;
    }
    // A new store counts as open for writing, so a later request for mode 8 does not have to
    // create or open it again.
    h->openMode = 8;
    h->groupItem = h->store;
    h->byGroup = h->modelIndex = h->auxIndex = -1;
    return 0;
  }
  if (mode == 1) {
    QorStoreAttributes attr;
    std::memset(&attr, 0, sizeof attr);
    s = xysopen(nullptr, &h->store, h->storeName, h->nameLength, nullptr, 1, 1, &attr);
    if (s == QOR_ST_ITEM_NOT_FOUND) {
      xpmlog(505, 371, h->nameLength, h->storeName);
      return s;
    }
    if (s != 0) {
      xprrlog(0, s);
      return s;
    }
    // The tag tells whether this is a store of the expected type. If it is not, the store is
    // closed before the step ends.
    if (!attr.typeTag || attr.typeTagLength < 6 || attr.typeTag[2] != 0 || attr.typeTag[3] != 5) {
      xysclos(h->store, 0);
      h->store = nullptr;
      xpmlog(505, 20, h->nameLength, h->storeName);
      xexit(3000, 0);
    }
    h->openMode = 1;
    h->modelItem = nullptr;
    h->groupItem = h->store;
    h->modelIndex = 1;
    if (h->byGroup > 0) {
      char by[24];
      std::snprintf(by, sizeof by, "By.%d", h->byGroup);
      if ((s = oskOpenItem(h->store, &h->groupItem, by, 4, 1)) != 0 ||
          (s = oskOpenItem(h->groupItem, &h->modelItem, "Model", 4, 1, &h->modelIndex)) != 0) {
        // After a failed open groupItem would be null; it falls back to the store, so the handle
        // stays usable at the top level.
        if (!h->groupItem) h->groupItem = h->store;
        if (!h->quiet) xprrlog(0, s);
        return s;
      }
    }
    return 0;
  }
  s = xysopen(nullptr, &h->store, h->storeName, h->nameLength, nullptr, 1, 8, nullptr);
  if (s != 0) zoskioexit(s);
  h->openMode = 8;
  h->groupItem = h->store;
// Both a fresh open for update and a store kept open arrive here, with groupItem set to the store.
position:
  h->modelItem = nullptr;
  h->modelIndex = 1;
  if (h->byGroup > 0) {
    char by[24];
    std::snprintf(by, sizeof by, "By.%d", h->byGroup);
    if ((s = oskOpenItem(h->store, &h->groupItem, by, 4, 8)) != 0) {
      h->groupItem = h->store;
      xprrlog(0, s);
      return s;
    }
  }
  s = oskOpenItem(h->groupItem, &h->modelItem, "Model", 4, 8, &h->modelIndex);
  // Index 1 is tried first. When the answer is QOR_ST_ITEM_NO_INDEX, the open is repeated with -1,
  // and only the second result is logged.
  if (s == QOR_ST_ITEM_NO_INDEX) {
    h->modelIndex = -1;
    s = oskOpenItem(h->groupItem, &h->modelItem, "Model", 4, 8, &h->modelIndex);
  }
  if (s != 0) xprrlog(0, s);
  return s;
}

// A close that fails (a store that cannot be written out) is logged and
// given back: the closes run while the step ends, so they never end it.
extern "C" int32_t zoskisClose(OskContext* b, void* store, int32_t mode) {
  OskStoreHandle* h = static_cast<OskStoreHandle*>(store);
  if (!h || !h->store) return 0;
  const QorStatus s = xysclos(h->store, mode == 4 ? 5 : 1);
  // The pointers are cleared even when the close failed, so a second call returns 0 at once.
  h->store = h->groupItem = h->modelItem = h->fullModelItem = nullptr;
  h->fitInfoItem = h->classVarsItem = h->auxItem = nullptr;
  h->openMode = 0;
  if (s == 0) return 0;
  xprrlog(0, s);
  if (h->returnCode < QOR_RC_ERROR) h->returnCode = QOR_RC_ERROR;
  if (b) oskRaise(b, QOR_RC_ERROR);
  return 1;
}

// Returns 0 on success or when no store is asked for, 1 when input and output are the same store,
// and 6 on failure. Without a STORE option, the largest slot number together with a text creates a
// store named by that text.
extern "C" int32_t zoskisInit(OskContext* b, int32_t slot, const char* text) {
  OskStores* st = b->stores;
  if (!st) return 6;
  CreationGuard guard(b);
  st->outputStore = nullptr;
  OskStoreHandle* out = nullptr;
  for (ParsedStatement* s = statementList(); s; s = s->next) {
    if (!isStoreOption(s)) continue;
    // Only one store option is allowed. A second one ends the step when text is given and
    // otherwise returns 6.
    if (out) {
      xpmlog(505, 58);
      if (!text) return 6;
      xexit(QOR_RC_ERROR, 0);
    }
    out = GrabTheStore(b, s, kStoreSlot, nullptr);
    if (!out) {
      if (!text) return 6;
      xexit(QOR_RC_ERROR, 0);
    }
  }
  if (!out) {
    if (slot != 2147483647 || !text) return 0;
    out = GrabTheStore(b, nullptr, 0, text);
    if (!out) return 6;
  }
  st->outputStore = out;
  // The input store, when there is one, must not be the store written.
  if (OskStoreHandle* in = oskInputHandle(b)) {
    if (in->nameLength == out->nameLength && std::memcmp(in->storeName, out->storeName, (size_t)in->nameLength) == 0) {
      xpmlog(505, 1, out->nameLength, out->storeName);
      // GrabTheStore has already created the output, so it is closed here, and outputStore is
      // reset so that later writers find no store.
      zoskisClose(b, out, 4);
      st->outputStore = nullptr;
      return 1;
    }
  }
  const LevelizeHandle* lh = static_cast<const LevelizeHandle*>(st->model);
  out->dataSet = lh && lh->source ? lh->source->dataSet : nullptr;
  // The data set of the model's source comes first; the procedure's own is used only for a
  // negative slot. With neither, no data set records are written.
  if (!out->dataSet && slot < 0) out->dataSet = procedureDataSet();
  out->textBuffer = static_cast<char*>(oskAlloc(b, static_cast<MemPool*>(b->servicePool), kTextBufferBytes, 8196));
  out->textBufferSize = kTextBufferBytes;
  QorStatus s = 0;
  const StatementTextNode* program = static_cast<const StatementTextNode*>(b->tokenScanner);
  if (program && program->length > 0) {
    // "PROC" and the first word of the program's first line (which starts with a blank).
    char proc[48] = "PROC";
    int32_t n = 4, i = 0;
    if (program->text[0] != ' ') proc[n++] = ' ';
    // The first character is copied before any test, because it can be the leading blank that
    // would otherwise end the loop. " reg data=a;" gives "PROC REG". The limit of 44 keeps the
    // result inside proc.
    do {
      proc[n++] = (char)std::toupper((unsigned char)program->text[i++]);
    } while (i < program->length && n < 44 && program->text[i] != ' ' && program->text[i] != ';');
    s = oskWriteBytesRecord(out->store, "CreatedBy", proc, n);
  } else if (text) {
    s = oskWriteBytesRecord(out->store, "CreatedBy", text, (int32_t)std::strlen(text));
  }
  if (s == 0 && out->sourceLabel)
    s = oskWriteBytesRecord(out->store, "SourceLabel", out->sourceLabel, (int32_t)std::strlen(out->sourceLabel));
  if (s == 0 && program) s = writeProgram(out, program);
  if (s != 0) oskStoreFailed(out, s);
  if (s == 0 && out->dataSet) writeDataSetRecords(b, out);
  oskRaise(b, out->returnCode);
  // writeDataSetRecords reports its errors only through the handle, so the result is taken from
  // the return code and not from s.
  return out->returnCode >= QOR_RC_ERROR ? 6 : 0;
}

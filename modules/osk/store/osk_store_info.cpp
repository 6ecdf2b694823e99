// The listing of what a store holds (tables "InStoreInfo" and "OutStoreInfo"):
// one line per fact, read straight from the store's items.
#include <cmath>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <vector>

#include "qor/services/store_types.h"
#include "qor/status.h"
#include "store/osk_store.h"
#include "tables/osk_table.h"

namespace {

// Gathers facts about a store as a linked list of description and value pairs, then prints the
// list as a two-column table. zoskisInfo creates a memory pool, reads the store's items in a fixed
// order and appends each fact through InfoList, so the order of its calls is the order of the
// printed lines. An item that is absent or unreadable generally costs only its own line.
// zoskisPrint measures the finished list for column widths, puts out one row per entry and then
// destroys the pool, which ends the life of the whole list.
struct OskStoreInfoEntry {
  char* description;
  char* value;
  int32_t descriptionLength;
  int32_t valueLength;
  OskStoreInfoEntry* next;
};

// Longest value, in bytes, built from class levels or BY variables before it is cut with "...".
constexpr int32_t kValueLimit = 100;

// Takes n bytes, so the source needs no NUL; n = 0 gives an empty string.
char* copyText(OskContext* b, MemPool* pool, const char* text, int32_t n) {
  char* c = static_cast<char*>(oskAlloc(b, pool, n + 1, 8196));
  if (n > 0) std::memcpy(c, text, (size_t)n);
  c[n] = 0;
  return c;
}

// Builds the list at its tail so that entries keep the order they were added in. Every entry and
// text comes from pool, so the list needs no cleanup of its own.
struct InfoList {
  OskContext* b;
  OskStoreHandle* h;
  MemPool* pool;
  OskStoreInfoEntry* head = nullptr;
  OskStoreInfoEntry* tail = nullptr;

  OskStoreInfoEntry* add(const char* description, int32_t dn, const char* value, int32_t vn) {
    OskStoreInfoEntry* e = static_cast<OskStoreInfoEntry*>(oskAlloc(b, pool, sizeof(OskStoreInfoEntry), 8198));
    std::memset(e, 0, sizeof *e);
    // Both texts are copied, which lets callers reuse one local buffer for line after line.
    e->description = copyText(b, pool, description, dn);
    e->descriptionLength = dn;
    e->value = copyText(b, pool, value, vn);
    e->valueLength = vn;
    if (tail) tail->next = e;
    else head = e;
    tail = e;
    return e;
  }
  // A line whose description is catalog message number (no arguments).
  void addMessage(int32_t number, const char* value, int32_t vn) {
    char d[256];
    // One byte of d is held back because trimmed writes a NUL just past the text.
    const int32_t dn = trimmed(d, (int32_t)xpmstr(d, sizeof d - 1, 505, number));
    add(d, dn, value, vn);
  }
  // Drops trailing blanks and NULs and returns the new length: 7 bytes of "Label" plus two blanks
  // give 5. A negative n counts as 0. The buffer must have room for a byte at text[n].
  static int32_t trimmed(char* text, int32_t n) {
    if (n < 0) n = 0;
    while (n > 0 && (text[n - 1] == ' ' || text[n - 1] == 0)) n--;
    text[n] = 0;
    return n;
  }
};

// Reads a counted text ("i" then "*b") of a record into buffer; its length or -1.
int32_t readCounted(void* parent, const char* name, char* buffer, int32_t size) {
  void* item = nullptr;
  if (oskOpenItem(parent, &item, name, 16, 1) != 0) return -1;
  int32_t n = (int32_t)oskReadCheckedCount(item, 1);
  int32_t got = -1;
  if (n >= 0) {
    // A text too long for the buffer is cut, not refused: with size 1024, at most 1023 bytes are
    // kept and the last is left for the NUL.
    const int32_t keep = n < size - 1 ? n : size - 1;
    if (xysread(item, "*b", keep, buffer) == 0) {
      buffer[keep] = 0;
      got = keep;
    }
  }
  xysclos(item, 0);
  return got;
}

// "ddMONyyyy:hh:mm:ss" of a host date-time.
int32_t dateTimeText(double value, char* out, int32_t size) {
  static const char* kMonths[] = {"JAN", "FEB", "MAR", "APR", "MAY", "JUN", "JUL", "AUG", "SEP", "OCT", "NOV", "DEC"};
  // The item's own date-time: one past some 30,000 years either way is no date.
  if (!(value > -1e12 && value < 1e12)) return 0;
  // Shifts the value to the time_t scale: 315619200 becomes 0 and prints as 01JAN1970:00:00:00,
  // while 0 prints as 01JAN1960:00:00:00. The range test above is phrased so that a NaN fails it
  // too and is never converted to an integer.
  const std::time_t t = (std::time_t)(value - 315619200.0);
  std::tm tm;
  if (!gmtime_r(&t, &tm)) return 0;
  return std::snprintf(out, (size_t)size, "%02d%s%04d:%02d:%02d:%02d", tm.tm_mday, kMonths[tm.tm_mon],
                       tm.tm_year + 1900, tm.tm_hour, tm.tm_min, tm.tm_sec);
}

// Adds one line for each class variable and, where its levels can be read, a second line listing
// them. A variable with a damaged "VarInfo" is skipped and the walk goes on.
void classVariables(InfoList& list, OskStoreHandle* h) {
  void* classVars = nullptr;
  if (oskOpenItem(h->groupItem, &classVars, "Classvars", 4, 1) != 0) return;
  void* pass = nullptr;
  if (zoskisHandlePass(h, classVars, &pass, 1) != 0) {
    xysclos(classVars, 1);
    return;
  }
  OskDirEntry entry;
  char text[512];
  char levelsLabel[256];
  int32_t indent = 0;
  {
    const char* raw = nullptr;
    int64_t rawLength = 0;
    // The length of message 31's text sets how far the levels line is indented; if it cannot be
    // read, indent stays 0.
    if (wkread(505, 31, &raw, &rawLength) == 0) indent = (int32_t)rawLength;
  }
  while (oskNextEntry(pass, &entry) == 0) {
    const char* name = entry.name;
    const int32_t n = entry.length;
    void* var = nullptr;
    if (oskOpenItem(pass, &var, name, 4, 1) != 0) continue;
    OskVarInfo info;
    void* item = nullptr;
    bool ok = false;
    if (oskOpenItem(var, &item, "VarInfo", 16, 1) == 0) {
      int32_t count = 0;
      ok = xysread(item, "i", &count) == 0 && count == kOskVarInfoBytes && xysread(item, "112b", &info) == 0;
      xysclos(item, 0);
    }
    if (!ok) {
      xysclos(var, 0);
      continue;
    }
    // The entry's name without its position suffix.
    int32_t shown = n;
    while (shown > 0 && name[shown - 1] != '.') shown--;
    // Cuts at the last dot: for "X1.3" the loop stops at 3, so 2 bytes, "X1", are shown. A name
    // without a dot is shown whole.
    shown = shown > 0 ? shown - 1 : n;
    char d[256];
    const int32_t dn = InfoList::trimmed(d, (int32_t)xpmstr(d, sizeof d - 1, 505, 11, shown, name));
    const int32_t vn = InfoList::trimmed(text, (int32_t)xpmstr(text, sizeof text - 1, 505, 31, info.levelCount,
                                                              shown, name));
    list.add(d, dn, text, vn);
    // The levels, each without trailing blanks, up to the listing's width.
    if (oskOpenItem(var, &item, "Levels", 16, 1) == 0) {
      int32_t levels = 0;
      const int32_t w = info.levelWidth;
      // Dividing the bytes left by the width avoids an overflowing product. Ten levels of width 8
      // need 80 bytes; with 79 left, 79 / 8 is 9 and the record is passed over.
      if (xysread(item, "i", &levels) == 0 && levels >= 0 && w > 0 && w <= 32767 &&
          (int64_t)levels <= oskRecordLeft(item) / w) {
        char format[24];
        std::snprintf(format, sizeof format, "%db", w);
        // The spare bytes take the "...", which may be added when used is already at the limit.
        char value[kValueLimit + 8];
        int32_t used = 0;
        std::vector<char> level((size_t)w + 1);
        for (int32_t k = 0; k < levels; k++) {
          if (xysread(item, format, level.data()) != 0) break;
          int32_t ln = w;
          while (ln > 0 && (level[(size_t)ln - 1] == ' ' || level[(size_t)ln - 1] == 0)) ln--;
          int32_t lead = 0;
          while (lead < ln && level[(size_t)lead] == ' ') lead++;
          // A level of nothing but blanks has length 0 and adds just the separating blank.
          const int32_t len = ln - lead;
          // The extra 1 is the blank after the level. With 95 bytes used, a level of 4 still fits
          // and brings used to 100; one of 5 would make 101, so "..." is written and the listing
          // ends.
          if (used + len + 1 > kValueLimit) {
            std::memcpy(value + used, "...", 3);
            used += 3;
            break;
          }
          std::memcpy(value + used, level.data() + lead, (size_t)len);
          used += len;
          value[used++] = ' ';
        }
        const int32_t ln = InfoList::trimmed(levelsLabel, (int32_t)xpmstr(levelsLabel, sizeof levelsLabel - 1, 505, 32));
        char desc[300];
        // An indent of 10 gives 7 leading blanks; 3 or less gives none.
        const int32_t pad = indent > 3 ? indent - 3 : 0;
        std::memset(desc, ' ', (size_t)pad);
        std::memcpy(desc + pad, levelsLabel, (size_t)ln);
        list.add(desc, pad + ln, value, used);
      }
      xysclos(item, 0);
    }
    xysclos(var, 0);
  }
  // The pass may be the "Classvars" item itself, which must be closed only once.
  if (pass != classVars) xysclos(pass, 1);
  xysclos(classVars, 1);
}

void modelFacts(InfoList& list, OskStoreHandle* h) {
  if (oskOpenModel(h, 1) != 0) return;
  void* names = nullptr;
  if (oskOpenItem(h->modelItem, &names, "Names", 16, 1) == 0) {
    int32_t count = 0;
    char value[1024];
    int32_t used = 0;
    bool ok = xysread(names, "i", &count) == 0 && count >= 0;
    char name[256];
    for (int32_t i = 0; ok && i < count; i++) {
      const int64_t n = oskReadCheckedCount(names, 1);
      // The limit of 255 keeps the name inside its buffer. No NUL is added, so the code below
      // works with n alone.
      if (n < 0 || n > 255 || xysread(names, "*c", (int32_t)n, name) != 0) {
        ok = false;
        break;
      }
      // The intercept is left out of the list of effects; the match is exact in length and case.
      if (n == 9 && std::memcmp(name, "Intercept", 9) == 0) continue;
      // Counts the separating blank and keeps room for "...": with 1015 bytes used, a 5-byte name
      // gives 1021, over the 1020 that value allows. The handle's textBufferSize may cut the list
      // sooner.
      if (used + n + 1 > h->textBufferSize - 3 || used + n + 1 > (int64_t)sizeof value - 4) {
        std::memcpy(value + used, "...", 3);
        used += 3;
        break;
      }
      if (used > 0) value[used++] = ' ';
      std::memcpy(value + used, name, (size_t)n);
      used += (int32_t)n;
    }
    xysclos(names, 0);
    if (ok) list.addMessage(34, value, used);
    // The design columns: the sum of the effects' column counts.
    void* effects = nullptr;
    int64_t columns = 0;
    // Damage in "Names" sets ok to false, which drops the column total along with the list of
    // names.
    if (ok && oskOpenItem(h->modelItem, &effects, "Effects", 4, 1) == 0) {
      void* pass = nullptr;
      if (zoskisHandlePass(h, effects, &pass, 1) == 0) {
        OskDirEntry entry;
        while (oskNextEntry(pass, &entry) == 0) {
          void* dir = nullptr;
          void* sizes = nullptr;
          if (oskOpenItem(pass, &dir, entry.name, 4, 1) != 0) continue;
          if (oskOpenItem(dir, &sizes, "Sizes", 16, 1) == 0) {
            int32_t index = 0, v[10] = {};
            char c1 = 0, c2 = 0;
            // The second of the ten integers is the effect's column count. An effect whose sizes
            // cannot be read, or whose count is not positive, adds nothing to the total.
            if (xysread(sizes, "i", &index) == 0 &&
                xysread(sizes, "iiiiiiiiiicc", &v[0], &v[1], &v[2], &v[3], &v[4], &v[5], &v[6], &v[7], &v[8], &v[9],
                        &c1, &c2) == 0 && v[1] > 0)
              columns += v[1];
            xysclos(sizes, 0);
          }
          xysclos(dir, 0);
        }
        if (pass != effects) xysclos(pass, 1);
      }
      xysclos(effects, 1);
      char text[32];
      // snprintf fills text while the arguments are evaluated, before addMessage copies from it;
      // its return value is the length.
      list.addMessage(35, text, std::snprintf(text, sizeof text, "%lld", (long long)columns));
    }
  }
  xysclos(h->modelItem, 1);
  // Clearing the pointer after the close keeps the handle from holding a closed item.
  h->modelItem = nullptr;
}

void fitFacts(InfoList& list, OskContext* b) {
  OskFitStats stats;
  zoskisInitFitStat(&stats);
  void* saved = b->currentStore;
  // The calls below take only the context, so the listed store is made current if there is none.
  // The saved pointer is put back at the end, and an early return added in between would have to
  // do the same.
  if (!b->currentStore) b->currentStore = list.h;
  zoskisReadWriteFitStats(b, &stats, 1);
  const struct {
    int32_t message, statistic;
  } shown[] = {{36, 1}, {37, 2}, {38, 3}, {39, 4}, {40, 5}, {42, 13}, {41, 6}};
  for (const auto& s : shown) {
    // The table numbers statistics from 1, so statistic 13 is read from stats[12].
    const double v = stats.stats[s.statistic - 1];
    // Only a NaN differs from itself; such a statistic gets no line.
    if (!(v == v)) continue;
    char text[32];
    // "%-6g" pads on the right to at least six characters, so 12.5 is stored with two trailing
    // blanks and length 6.
    list.addMessage(s.message, text, std::snprintf(text, sizeof text, "%-6g", v));
  }
  const struct {
    int32_t message, kind;
  } kinds[] = {{12, 3}, {13, 4}, {1103, 5}, {14, 6}, {33, 7}, {873, 24}};
  for (const auto& k : kinds) {
    OskParmBlock q;
    // The block is reset for each kind so that present and count cannot carry over from the query
    // before.
    std::memset(&q, 0, sizeof q);
    q.op = 3;
    q.kind = k.kind;
    zoskisQuery(b, &q);
    if (!q.present) continue;
    char text[64];
    list.addMessage(k.message, text, std::snprintf(text, sizeof text, "%lld", (long long)q.count));
  }
  b->currentStore = saved;
}

}  // namespace

// Returns 0, or 3 when the pool or the store cannot be opened. Once *poolOut is set the caller
// owns the pool, even if 3 is returned, and must destroy it after its last use of the list.
int32_t zoskisInfo(OskContext* b, OskStoreHandle* h, OskStoreInfoEntry** head, MemPool** poolOut) {
  MemPool* pool = nullptr;
  if (oskCreatePool(&pool) != 0) return 3;
  *poolOut = pool;
  InfoList list{b, h, pool};
  // A store open in either mode is used as it stands; otherwise it is opened for reading.
  if (h->openMode != 1 && h->openMode != 8 && zoskisOpen(h, 1) != 0) {
    *head = nullptr;
    return 3;
  }
  list.addMessage(8, h->storeName, h->nameLength);
  char text[1024];
  int32_t n = readCounted(h->store, "CreatedDS", text, sizeof text);
  if (n >= 0) list.addMessage(30, text, InfoList::trimmed(text, n));
  n = readCounted(h->store, "CreatedBy", text, sizeof text);
  if (n >= 0) list.addMessage(9, text, n);
  // The LABEL text the store was written with.
  n = readCounted(h->store, "SourceLabel", text, sizeof text);
  // An empty label gets no line, whereas an empty "CreatedDS" or "CreatedBy" still does.
  if (n > 0) list.addMessage(15, text, InfoList::trimmed(text, n));
  // The creation time: the first "CreatedBy" or "CreatedDS" of the listing.
  OskDirEntry entry;
  while (oskNextEntry(h->store, &entry) == 0) {
    const int32_t len = entry.storedLength;
    const char* nm = entry.name;
    if ((len == 9 && std::memcmp(nm, "CreatedBy", 9) == 0) || (len == 9 && std::memcmp(nm, "CreatedDS", 9) == 0)) {
      double when = 0;
      // memcpy is used because a double at this offset in the entry's bytes need not be aligned.
      std::memcpy(&when, entry.bytes + 16, 8);
      const int32_t tn = dateTimeText(when, text, sizeof text);
      if (tn > 0) list.addMessage(10, text, tn);
      break;
    }
  }
  void* byVars = nullptr;
  if (oskOpenItem(h->store, &byVars, "ByVars", 4, 1) == 0) {
    int32_t used = 0;
    while (oskNextEntry(byVars, &entry) == 0) {
      const int32_t len = entry.length;
      // Same budget as for class levels: each name needs its length plus one blank, and the first
      // that would pass 100 bytes is replaced by "...".
      if (used + len + 1 > kValueLimit) {
        std::memcpy(text + used, "...", 3);
        used += 3;
        break;
      }
      std::memcpy(text + used, entry.name, (size_t)len);
      used += len;
      text[used++] = ' ';
    }
    xysclos(byVars, 1);
    if (used > 0) list.addMessage(56, text, used);
  }
  classVariables(list, h);
  modelFacts(list, h);
  fitFacts(list, b);
  *head = list.head;
  return 0;
}

int32_t zoskisPrint(OskContext* b, OskStoreHandle* h) {
  OskTemplatePath* path = b->templatePath;
  // Returns 4 when there is nowhere to print, or when h is neither the input nor the output store,
  // since the table's name and title depend on which it is.
  if (!path || !path->outputObject || (h != oskInputHandle(b) && h != oskOutputHandle(b))) return 4;
  OskStoreInfoEntry* head = nullptr;
  MemPool* pool = nullptr;
  const int32_t rc = zoskisInfo(b, h, &head, &pool);
  if (rc == 0 && head) {
    // Widths start at 1, so a column is never zero wide even if all its texts are empty.
    int32_t L = 1, V = 1;
    for (OskStoreInfoEntry* e = head; e; e = e->next) {
      if (e->descriptionLength > L) L = e->descriptionLength;
      if (e->valueLength > V) V = e->valueLength;
    }
    // One buffer serves both columns, each with a byte for its NUL: L = 20 and V = 30 take 52
    // bytes, with value starting at 21.
    char* row = static_cast<char*>(oskAlloc(b, pool, L + V + 2, 8196));
    char* description = row;
    char* value = row + L + 1;
    const bool input = h == oskInputHandle(b);
    OskTable table;
    std::memset(&table, 0, sizeof table);
    table.outputObject = path->outputObject;
    table.templateRoot = veptxts("%.*s.%.*s", -1, path->familyLength, path->family, path->procedureLength,
                                 path->procedure);
    OskTable* t = &table;
    VepText* title = vepmsg(505, input ? 64 : 65);
    zosktblSetUpTable(t, title, nullptr, 0, input ? "InStoreInfo" : "OutStoreInfo", 0);
    // The columns are tied to these two buffers. zosktblPut is given no data of its own, so each
    // row must be in place before it is called.
    zosktblAddColumnS(t, L, description, 66, "Descr");
    zosktblAddColumnS(t, V, value, 67, "Value");
    zosktblInit(t);
    zosktblAddDynamicSkey(t, "Title", title);
    zosktblAddScalarInt(t, "leftwidth", L < 41 ? L : 41);
    zosktblAddScalarInt(t, "rightwidth", V < 41 ? V : 41);
    zosktblOut(t, "Anvo.OSK.StoreInfo", nullptr);
    for (OskStoreInfoEntry* e = head; e; e = e->next) {
      // Blanking the full width first clears what a longer text in the previous row left behind.
      std::memset(description, ' ', (size_t)L);
      std::memset(value, ' ', (size_t)V);
      std::memcpy(description, e->description, (size_t)e->descriptionLength);
      description[e->descriptionLength] = 0;
      std::memcpy(value, e->value, (size_t)e->valueLength);
      value[e->valueLength] = 0;
      zosktblPut(t);
    }
    zosktblClose(t);
  }
  // The row buffer and the entries live in this pool, so it goes only after the table is closed.
  oskDestroyPool(&pool);
  return 0;
}

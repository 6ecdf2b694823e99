// The listing of the program stored with a model: the "Program" table, one
// row per stored line, "proc" in front of the first, the statements indented,
// and lines wider than the listing broken at characters that suit program text.
#include <cctype>
#include <cstring>

#include "core/osk_service.h"
#include "qor/gcb.h"
#include "qor/parsed_statement.h"
#include "qor/runtime/pool_handlers.h"
#include "qor/services.h"
#include "qor/status.h"
#include "show/show_request.h"
#include "store/osk_store.h"
#include "tables/osk_table.h"

namespace {

// The listing's width is kept where a row slot can hold it and breaking
// leaves room behind the continuation indent.
constexpr int32_t kNarrowest = 16;
constexpr int32_t kWidest = 1024;

// A request outside 16 to 1024 is pulled to the nearer end, so 10 becomes 16 and 2000 becomes
// 1024. BreakLine needs the floor: a continuation indent can reach 5 and its dots take three
// columns.
int32_t boundedWidth(int32_t w) { return w < kNarrowest ? kNarrowest : w > kWidest ? kWidest : w; }

// The widest WIDTH= of the step's SHOW statements, 60 without one.
int32_t stepListingWidth() {
  Gcb* g = qorGcb();
  int32_t widest = 0;
  for (const ParsedStatement* s = g && g->task ? static_cast<const ParsedStatement*>(g->task->statementList) : nullptr;
       s; s = s->next) {
    if (std::strncmp(s->keyword, "SHOW", 4) != 0) continue;
    const OptionSlot* o = qorStatementSlot(s, SHOW_SLOT_WIDTH);
    // Starting from 0 leaves out zero and negative widths, and the upper bound keeps the cast
    // within int32_t. WIDTH=80 and WIDTH=120 in one step give 120; zlmprg applies the listing's
    // limits afterwards.
    if (o && o->present && !o->isList && o->value > widest && o->value < 2147483647.0) widest = (int32_t)o->value;
  }
  return widest > 0 ? widest : 60;
}

// Whether a SHOW statement of the step names PROGRAM itself: a store without
// a program is then reported, as it is not for ALL.
bool stepNamesProgram() {
  Gcb* g = qorGcb();
  for (const ParsedStatement* s = g && g->task ? static_cast<const ParsedStatement*>(g->task->statementList) : nullptr;
       s; s = s->next)
    if (std::strncmp(s->keyword, "SHOW", 4) == 0 && showFlag(s, 1, SHOW_B1_PROGRAM)) return true;
  return false;
}

// Each string is an order of preference: when a character gives no usable break, the one behind it
// is tried, and '-' ends the search.
const char* kBreaks[3] = {"(= )-", "/(= )-", "/,(= )-"};

char nextBreak(int32_t type, char c) {
  // For type 2 a '/' is followed by ',' and then '('. A character that is not in the list gives
  // '-', so the search in BreakLine comes to an end.
  const char* list = kBreaks[type < 0 || type > 2 ? 0 : type];
  const char* at = std::strchr(list, c);
  return at && at[1] ? at[1] : '-';
}

bool startsWith(const char* text, int32_t length, const char* word) {
  const int32_t n = (int32_t)std::strlen(word);
  if (length < n) return false;
  for (int32_t i = 0; i < n; i++)
    if (std::toupper((unsigned char)text[i]) != word[i]) return false;
  return true;
}

}  // namespace

int32_t BreakLine(OskTable* t, char* slot, const char* text, int32_t length, int32_t width, char first,
                  int32_t type, int32_t indent, int32_t) {
  int32_t current = 0;
  char c = first;
  // text and length are the part still to list, and current is its starting column: 0 for the
  // first piece, indent for later ones. Each pass either moves c on towards '-' or lists at least
  // one character, so the loop ends. c is kept between pieces: once '/' is given up, it is not
  // tried again.
  while (length + current >= width) {
    if (c == '-') {
      std::memset(slot, ' ', (size_t)width);
      int32_t n = (length < width ? length : width) - current;
      if (n > 0) std::memcpy(slot + current, text, (size_t)n);
      // No break character is left, so the listing of this line ends here, with dots over the last
      // three columns when text runs past the width.
      if (width < length + current) std::memcpy(slot + width - 3, "...", 3);
      zosktblPut(t);
      return 0;
    }
    const void* hit = std::memchr(text, c, (size_t)length);
    const int32_t at = hit ? (int32_t)(static_cast<const char*>(hit) - text) : -1;
    if (at < 0 || at >= width - current) {
      c = nextBreak(type, c);
      continue;
    }
    // The piece ends behind the last c that fits. With width 16, indent 2 and blanks at 4 and 11
    // of a 20-character text, characters 0 to 11 make the first row and the other 8 follow from
    // column 2.
    const int32_t limit = width - current < length ? width - current : length;
    int32_t last = at;
    for (int32_t i = at + 1; i < limit; i++)
      if (text[i] == c) last = i;
    std::memset(slot, ' ', (size_t)width);
    std::memcpy(slot + current, text, (size_t)last + 1);
    zosktblPut(t);
    text += last + 1;
    length -= last + 1;
    current = indent;
  }
  if (length > 0) {
    std::memset(slot, ' ', (size_t)width);
    std::memcpy(slot + current, text, (size_t)length);
    zosktblPut(t);
  }
  return 0;
}

// A store without a program and a damaged record both return 0; the first gives at most a message,
// the second raises the error status. A table or request made here lives in the local pool and is
// gone on return.
extern "C" int32_t zlmprg(OskContext* b, OskTable* table, ShowRequest* request) {
  OskStoreHandle* in = oskInputHandle(b);
  if (!in) return 0;
  MemPool* pool = nullptr;
  if (oskCreatePool(&pool) != 0) return OSK_NO_POOL;
  int32_t result = 0;
  if (!request) {
    request = static_cast<ShowRequest*>(oskAlloc(b, pool, sizeof(ShowRequest), 8198));
    request->all = stepNamesProgram() ? 0 : 1;
    request->listingWidth = stepListingWidth();
  }
  const int32_t width = boundedWidth(request->listingWidth);
  if (!table) {
    table = static_cast<OskTable*>(oskAlloc(b, pool, sizeof(OskTable), 8198));
    const OskTemplatePath* path = b->templatePath;
    if (path && path->outputObject && path->familyLength > 0 && path->procedureLength > 0) {
      table->outputObject = path->outputObject;
      table->templateRoot = veptxts("%k.%k", -1, veptxts("%*s", -1, path->familyLength, path->family),
                                    veptxts("%*s", -1, path->procedureLength, path->procedure));
      if (in->byVarCount > 0) table->byContext = b;
    }
  }
  void* item = nullptr;
  bool open = false, tableOpen = false;
  int32_t lines = 0, longest = 0;
  char* slot = nullptr;
  char* copy = nullptr;
  int64_t copySize = 0;
  if (in->openMode != 1 && zoskisOpen(in, 1) != 0) {
    result = OSK_FAILED;
  } else if (xysopen(in->store, &item, "Program", 7, nullptr, 16, 1, nullptr) != 0 || !item) {
    item = nullptr;
    if (!request->all) {
      xpmlog(505, 429, in->nameLength, in->name ? in->name : in->storeName);
      b->byWarning = 1;
    }
  } else {
    open = true;
    int64_t left = 0;
    bool damaged = true;
    // Each line takes at least the 4 bytes of its length, so 40 bytes left allow 10 lines at most.
    // Checking both numbers against the bytes left keeps a wrong header from asking for a huge
    // buffer.
    if (xysread(item, "ii", &lines, &longest) == 0 && xysrems(item, &left) == 0 && lines >= 0 && longest >= 0 &&
        longest <= left && lines <= left / 4) {
      // The row slot holds the widest row and the longest recorded line.
      const int64_t slotSize = (longest + 4 > width ? longest + 4 : width) + 1;
      slot = static_cast<char*>(oskAlloc(b, pool, slotSize, 8198));
      zosktblSetUpTable(table, nullptr, nullptr, 419, "Program", 0);
      zosktblAddColumnS(table, width, slot, 66, "Descr");
      zosktblInit(table);
      if (table->tableObject)
        zosktblOut(table, nullptr, veptxts("%k.%k", -1, table->templateRoot, veptxt("StoreInfo", 9)));
      tableOpen = true;
      damaged = false;
      for (int32_t i = 0; i < lines && !damaged; i++) {
        int32_t t = 0;
        if (xysread(item, "i", &t) != 0 || t < 0 || xysrems(item, &left) != 0 || t > left) {
          damaged = true;
          break;
        }
        const int32_t prefix = i == 0 ? 4 : i == lines - 1 ? 0 : 2;
        const int64_t h = (int64_t)prefix + t;
        // Every line is read whole behind its prefix; a line longer than the
        // recorded longest one is broken like any other.
        if (h + 1 > copySize) {
          // The old buffer stays in the pool and its text is not carried over, since each line is
          // read afresh.
          copySize = h + 1 > 1024 ? h + 1 : 1024;
          copy = static_cast<char*>(oskAlloc(b, pool, copySize, 8196));
        }
        std::memset(copy, ' ', (size_t)prefix);
        if (i == 0) std::memcpy(copy, "proc", 4);
        if (t > 0 && xysread(item, "*b", t, copy + prefix) != 0) {
          damaged = true;
          break;
        }
        copy[h] = 0;
        // BreakLine would also break a line exactly as wide as the listing, so lines that fit are
        // put whole here.
        if (h <= width) {
          std::memset(slot, ' ', (size_t)width);
          std::memcpy(slot, copy, (size_t)h);
          zosktblPut(table);
          continue;
        }
        const char* text = copy + prefix;
        int32_t type = 1, indent = 0;
        char first = '/';
        if (i == 0 || i == lines - 1) {
          type = 0;
          first = '(';
          indent = i == 0 ? 5 : 0;
        } else {
          if (startsWith(text, t, " ESTIMATE") || startsWith(text, t, " LSMESTIMATE") ||
              startsWith(text, t, " CONTRAST"))
            type = 2;
          // k is the length of the first word behind a leading blank: " MODEL y=x" has its next
          // blank at 6, which gives 5, and " BY a" gives 2. Without a second blank it stays 0.
          int32_t k = 0;
          for (int32_t j = 1; j < t; j++)
            if (text[j] == ' ') {
              k = j - 1;
              break;
            }
          indent = k < 5 ? k : 5;
        }
        BreakLine(table, slot, copy, (int32_t)h, width, first, type, indent, 0);
      }
    }
    // A record that does not hold what it declares: the rows listed stay.
    if (damaged) {
      xpmlog(505, 1102, in->nameLength, in->storeName, "Program");
      oskRaise(b, QOR_RC_ERROR);
    }
  }
  // The table's column reads slot, which is pool memory, so the table is closed before the pool
  // goes.
  if (tableOpen) zosktblClose(table);
  if (open) xysclos(item, 1);
  oskDestroyPool(&pool);
  return result;
}

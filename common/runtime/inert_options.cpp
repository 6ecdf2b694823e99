// The note for options that are accepted and have no effect.
#include "qor/runtime/inert_options.h"

#include "qor/services.h"

namespace {

// The index of a table entry is a bit number when its kind is QOR_INERT_BIT and an option slot
// number for the other kinds.
bool gives(const ParsedStatement* s, const QorInertOption& o) {
  if (o.kind == QOR_INERT_BIT) return qorStatementBit(s, o.index);
  const OptionSlot* slot = qorStatementSlot(s, o.index);
  return slot && slot->present;
}

}  // namespace

int32_t qorNoteInertOptions(const ParsedStatement* first, const QorInertOption* table, int32_t count) {
  int32_t logged = 0;
  for (int32_t k = 0; k < count; k++) {
    for (const ParsedStatement* s = first; s; s = s->next) {
      if (!qorKeywordIs(s, table[k].statement) || !gives(s, table[k])) continue;
      xpmlog(1, 18, table[k].name);
      logged++;
      // One note per table entry is enough, so the scan ends at the first statement that gives the
      // option.
      break;
    }
  }
  return logged;
}

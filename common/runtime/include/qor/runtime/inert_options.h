// Options a grammar accepts that no stage of the procedure acts on: each one
// a statement gives is named once in the log, so that it is never taken in
// silence. tools/option_fields.py reads these tables.
#pragma once
#include <cstdint>

#include "qor/parsed_statement.h"

enum : uint8_t { QOR_INERT_BIT = 0, QOR_INERT_SLOT = 1 };

struct QorInertOption {
  const char* statement;  // the statement's keyword (the procedure's name for its own statement)
  uint8_t kind;           // QOR_INERT_BIT or QOR_INERT_SLOT
  int16_t index;          // the option bit or value slot the grammar sets
  const char* name;       // the option as the note names it
};

// Logs "The option X has no effect in this release." for every entry of the
// table that a statement of the step gives, once per entry; the count logged.
int32_t qorNoteInertOptions(const ParsedStatement* first, const QorInertOption* table, int32_t count);

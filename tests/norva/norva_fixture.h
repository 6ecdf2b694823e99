// Shared fixture of the Norva tests: a small CSV data set, a step that parses
// and reads back Norva statements, a dump of statement nodes, and the slot
// table of every statement the grammar builds.
#pragma once
#include <functional>
#include <string>
#include <vector>

#include "qor/parsed_statement.h"
#include "state/nrv_context.h"

namespace nrvtest {

// Path of a CSV file written once: numeric y a b c x wt, character g name.
std::string dataPath(bool withResid = false);

// Runs one Norva step over text (the procedure statement's options first,
// e.g. "method=ml; class a; model y = a;") with data=<dataPath>. After the
// read-back, check runs inside the step with the context. Returns the step's
// return code. parseOnly stops after the parse and hands the nodes to check.
int64_t readBack(const std::string& text, const std::function<void(NrvContext&)>& check = nullptr,
                 bool withResid = false);
int64_t parseOnly(const std::string& text, const std::function<void(ParsedStatement*)>& check);

// "s4=1 s6=-999 s5=[1,2] b2 b23" of the statement: present value slots,
// list slots, then set bits.
std::string dump(const ParsedStatement* s);
// The first statement whose keyword begins with word.
ParsedStatement* find(ParsedStatement* first, const char* word);

// The catalog numbers logged since the last clear, as "cat/num".
std::vector<std::string> loggedNumbers();
bool logged(int catalog, int number);
int countLogged(int catalog, int number);

// Slots that each statement's node carries (a number or a list, never both).
struct SlotUse {
  const char* statement;
  int slot;
  const char* content;
};
extern const std::vector<SlotUse> kSlotTable;

}  // namespace nrvtest

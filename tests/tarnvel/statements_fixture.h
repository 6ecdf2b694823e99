// Shared fixture of the Tarnvel statement tests: a small CSV data set, a step
// that parses and reads back Tarnvel statements, the messages it logged, and
// the slot table of every statement the grammar builds.
#pragma once
#include <functional>
#include <string>
#include <vector>

#include "qor/parsed_statement.h"
#include "state/tvl_state.h"

namespace tvltest {

// Path of a CSV file written once: numeric y a b c x w n k (events k of n),
// s (subjects), character g.
std::string dataPath();

// Runs one Tarnvel step over text (the procedure statement's options first,
// e.g. "method=laplace; class a; model y = a;") with data=<dataPath>. After
// the read-back, check runs inside the step with the state. Returns the
// step's return code.
int64_t readBack(const std::string& text, const std::function<void(TvlProcState&)>& check = nullptr);
// The same over another CSV file.
int64_t readBackOn(const std::string& path, const std::string& text,
                   const std::function<void(TvlProcState&)>& check = nullptr);

// The catalog numbers logged since the last read-back, as "cat/num".
std::vector<std::string> loggedNumbers();
bool logged(int catalog, int number);
int countLogged(int catalog, int number);
// The arguments of the first logged message with that number.
std::vector<std::string> loggedArgs(int catalog, int number);

// Where each statement's options go: a slot (a number, text or list) or a
// flag, with an option text that fills it.
struct SlotUse {
  const char* node;       // keyword of the node that holds it
  const char* statement;  // the statement as written, without the procedure statement
  const char* option;     // what the entry is
  int slot;               // -1 when the entry is a flag
  int flag;               // -1 when the entry is a slot
};
extern const std::vector<SlotUse> kSlotTable;

}  // namespace tvltest

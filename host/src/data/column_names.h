// Variable names from the header row of a CSV file. Files written by other
// tools have names with dots, blanks, leading digits or no name at all: under
// VALIDVARNAME=V7 they become valid names, under VALIDVARNAME=ANY they are
// kept as written (and programs write them as name literals, 'Sepal.Length'n).
#pragma once
#include <string>
#include <vector>

namespace qor::host {

constexpr size_t kMaxNameLength = 32;  // bytes of a variable name

struct ColumnRenaming {
  int column = 0;    // 1-based
  std::string from;  // as written in the file (blanks around it removed)
  std::string to;
};

struct HeaderNameError {
  int number = 0;          // data catalog: 4 (not usable as a name), 200 (a repeat)
  int column = 0;          // the column at fault
  int firstColumn = 0;     // 200: the column it repeats
};

// True when the session's VALIDVARNAME is ANY.
bool anyNamesInForce();

// A name made valid under V7: every run of characters outside ASCII letters,
// digits and "_" becomes one "_", a leading digit gets a "_" before it, and
// the name is cut to the name limit.
std::string validVariableName(const std::string& name);

// Under VALIDVARNAME=ANY: a name of at most the name limit, valid UTF-8 without
// control characters.
bool isAnyVariableName(const std::string& name);

// Turns the header's names into the variable names (in place): an empty name
// becomes VAR<column>, the others follow the rule in force (anyNames), and a
// name that conversion makes equal to another (compared without case) gets
// the first free numeric suffix. Two columns written with the same name are
// an error, as is (under ANY) a name that cannot be one. Every change is
// listed in renamed.
bool nameHeaderColumns(std::vector<std::string>* names, bool anyNames, std::vector<ColumnRenaming>* renamed,
                       HeaderNameError* error);

// The renamings as the log lists them: "Sepal.Length" -> "Sepal_Length", ...
std::string renamingList(const std::vector<ColumnRenaming>& renamed);

}  // namespace qor::host

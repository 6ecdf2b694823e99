// Messages of the host's own catalog (1): the program reader, the command line
// and the files the run writes.
#pragma once
#include <string>

namespace qor::host {

constexpr int kHostCatalog = 1;

// The text of a host message with its arguments (no severity prefix).
std::string hostMessageText(int number, ...);
// Logs a host message with its severity prefix (to standard error when no
// session is running); returns the severity letter of the catalog entry.
char logHostMessage(int number, ...);

}  // namespace qor::host

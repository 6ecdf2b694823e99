// Messages of the host's data-set layer (catalog 900).
#pragma once
#include <string>

namespace qor::host {

constexpr int kDataCatalog = 900;

// The text of a catalog-900 message with its arguments (no severity prefix).
std::string dataMessageText(int number, ...);
// Logs a catalog-900 message with its severity prefix; returns the number.
int logDataMessage(int number, ...);

// Logs an error whose text is already formatted (a DataSetError's).
void logDataError(int number, const std::string& text);

}  // namespace qor::host

// Message catalogs compiled into the host.
#pragma once
#include <cstddef>
#include <cstdint>

namespace qor::host {

struct CatalogEntry {
  uint32_t catalog;
  uint32_t number;
  char severity;  // N note, W warning, E error, I plain info, L label
  const char* text;
};

extern const CatalogEntry kCatalogEntries[];
extern const size_t kCatalogEntryCount;

// The entry, or null when the catalog has no such number. Sorted table, binary search.
const CatalogEntry* findCatalogEntry(uint32_t catalog, uint32_t number);

// Tests put a text of their own in place of an entry's (an empty one to see
// how the system takes it); a null text removes the stand-in. Not for
// concurrent use: a test sets it before the step it runs.
void setCatalogStandIn(uint32_t catalog, uint32_t number, const char* text);

// Catalog of the status texts; the number is the status word.
constexpr uint32_t kStatusCatalog = 65535;

}  // namespace qor::host

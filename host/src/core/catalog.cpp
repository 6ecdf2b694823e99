#include "core/catalog.h"

namespace qor::host {

const CatalogEntry* findCatalogEntry(uint32_t catalog, uint32_t number) {
  size_t lo = 0, hi = kCatalogEntryCount;
  while (lo < hi) {
    size_t mid = (lo + hi) / 2;
    const CatalogEntry& e = kCatalogEntries[mid];
    if (e.catalog < catalog || (e.catalog == catalog && e.number < number))
      lo = mid + 1;
    else
      hi = mid;
  }
  if (lo < kCatalogEntryCount && kCatalogEntries[lo].catalog == catalog &&
      kCatalogEntries[lo].number == number)
    return &kCatalogEntries[lo];
  return nullptr;
}

}  // namespace qor::host

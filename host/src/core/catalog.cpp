/*
 * Finds a message entry by catalog and number, looking first at the replacement texts set at run
 * time and then in the compiled table. A replacement hides the compiled entry until it is removed.
 */
#include "core/catalog.h"

#include <list>
#include <string>

namespace qor::host {

namespace {

struct StandIn {
  CatalogEntry entry;
  std::string text;
};
// A list keeps every entry where it is while others come and go.
std::list<StandIn>& standIns() {
  static std::list<StandIn> list;
  return list;
}

const CatalogEntry* findCompiled(uint32_t catalog, uint32_t number) {
  size_t lo = 0, hi = kCatalogEntryCount;
  // Order is by catalog, then number. With entries (1,5), (1,9), (2,1), a search for (1,9) ends
  // with lo at 1; one for (1,7) ends there too, and the test after the loop turns it down.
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

}  // namespace

const CatalogEntry* findCatalogEntry(uint32_t catalog, uint32_t number) {
  for (const StandIn& s : standIns())
    if (s.entry.catalog == catalog && s.entry.number == number) return &s.entry;
  return findCompiled(catalog, number);
}

void setCatalogStandIn(uint32_t catalog, uint32_t number, const char* text) {
  std::list<StandIn>& list = standIns();
  for (auto it = list.begin(); it != list.end(); ++it)
    if (it->entry.catalog == catalog && it->entry.number == number) {
      list.erase(it);
      break;
    }
  if (!text) return;
  const CatalogEntry* compiled = findCompiled(catalog, number);
  list.push_back({{catalog, number, compiled ? compiled->severity : 'L', nullptr}, text});
  // Set only once the string is in its list node, since moving a short string changes where its
  // characters lie.
  list.back().entry.text = list.back().text.c_str();
}

}  // namespace qor::host

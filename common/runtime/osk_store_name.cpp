#include <cctype>
#include <cstring>

#include "qor/parsed_statement.h"
#include "qor/runtime/osk_store_handle.h"
#include "qor/services.h"

namespace {

bool validName(const char* s, size_t n, size_t maxLength) {
  if (n == 0 || n > maxLength) return false;
  if (!(std::isalpha((unsigned char)s[0]) || s[0] == '_')) return false;
  for (size_t i = 1; i < n; i++)
    if (!(std::isalnum((unsigned char)s[i]) || s[i] == '_')) return false;
  return true;
}

bool startsWith(const char* s, size_t n, const char* prefix) {
  const size_t k = std::strlen(prefix);
  if (n < k) return false;
  for (size_t i = 0; i < k; i++)
    if (std::toupper((unsigned char)s[i]) != prefix[i]) return false;
  return true;
}

// The member names the system keeps for itself.
bool reservedMember(const char* s, size_t n) {
  return (n >= 7 && (startsWith(s, n, "PROFILE") || startsWith(s, n, "TEMPLAT"))) ||
         (n == 7 && startsWith(s, n, "REGSTRY"));
}

// The text of an option's member slot: a one-element text list.
const char* memberText(const ParsedStatement* s, int32_t slot) {
  const OptionSlot* o = qorStatementSlot(s, slot);
  if (!o || !o->present || !o->items) return nullptr;
  if (o->isList) return o->list.count > 0 ? static_cast<const char* const*>(o->items)[0] : nullptr;
  return static_cast<const char*>(o->items);
}

}  // namespace

bool oskNameTheStore(OskStoreHandle* h, const ParsedStatement* option, int32_t memberSlot, int32_t labelSlot,
                     int32_t labelBit, const char* name) {
  std::memset(h->libraryName, ' ', 8);
  const char* member = name;
  if (option) {
    if (labelSlot >= 0 && qorStatementBit(option, labelBit)) {
      const OptionSlot* label = qorStatementSlot(option, labelSlot);
      if (label && label->present && label->items) h->sourceLabel = static_cast<const char*>(label->items);
    }
    const char* text = memberText(option, memberSlot);
    if (!text) text = "";
    const char* dot = std::strchr(text, '.');
    member = dot ? dot + 1 : text;
    const size_t libLength = dot ? (size_t)(dot - text) : 0;
    if (libLength > 0 && !validName(text, libLength, 8)) {
      xpmlog(505, 7, (int32_t)std::strlen(text), text);
      return false;
    }
    for (size_t i = 0; i < libLength; i++) h->libraryName[i] = (char)std::toupper((unsigned char)text[i]);
    if (std::memcmp(h->libraryName, "QORHELP ", 8) == 0) {
      xpmlog(505, 6);
      xexit(3000, 0);
    }
  }
  // A plain name only: no separator, "..", absolute path or overlong name reaches the file system.
  const size_t memberLength = member ? std::strlen(member) : 0;
  if (!member || !validName(member, memberLength, 32) || reservedMember(member, memberLength)) {
    xpmlog(505, 7, (int32_t)memberLength, member ? member : "");
    return false;
  }
  if (std::memcmp(h->libraryName, "        ", 8) == 0) std::memcpy(h->libraryName, "WORK    ", 8);
  h->memberLength = (int16_t)memberLength;
  for (size_t i = 0; i < memberLength; i++) h->memberName[i] = (char)std::toupper((unsigned char)member[i]);
  int32_t lib = 8;
  while (lib > 0 && h->libraryName[lib - 1] == ' ') lib--;
  std::memset(h->storeName, 0, sizeof h->storeName);
  std::memcpy(h->storeName, h->libraryName, (size_t)lib);
  h->storeName[lib] = '.';
  std::memcpy(h->storeName + lib + 1, h->memberName, memberLength);
  h->nameLength = lib + 1 + (int32_t)memberLength;
  h->name = h->storeName;
  return true;
}

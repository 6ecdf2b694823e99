// Log lines of the qor program matched against the host's catalogs.
#pragma once
#include <gtest/gtest.h>

#include <cctype>
#include <cstring>
#include <regex>
#include <string>

#include "core/catalog.h"

// A catalog text as a pattern: its directives stand for any argument.
inline std::regex messagePattern(uint32_t catalog, uint32_t number) {
  const qor::host::CatalogEntry* e = qor::host::findCatalogEntry(catalog, number);
  EXPECT_NE(e, nullptr) << catalog << "/" << number;
  std::string text = e ? e->text : "?", re;
  for (size_t i = 0; i < text.size(); i++) {
    char c = text[i];
    if (c == '%' && i + 1 < text.size() && text[i + 1] == '%') {
      re += '%';
      i++;
    } else if (c == '%') {
      while (i + 1 < text.size() && !std::isalpha((unsigned char)text[i + 1])) i++;
      while (i + 1 < text.size() && (text[i + 1] == 'l' || text[i + 1] == 'h')) i++;
      i++;
      re += ".*";
    } else {
      if (std::strchr("\\^$.|?*+()[]{}", c)) re += '\\';
      re += c;
    }
  }
  return std::regex(re);
}

inline bool logged(const std::string& log, uint32_t catalog, uint32_t number) {
  return std::regex_search(log, messagePattern(catalog, number));
}


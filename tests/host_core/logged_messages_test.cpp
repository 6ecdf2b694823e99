// Every message the sources log by its numbers has a text in the catalogs
// compiled into the host: a missing one shows as "message N/M has no text"
// where the user needed the reason (three such were found at once).
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <utility>

#include "core/catalog.h"

namespace {

namespace fs = std::filesystem;

std::string readAll(const fs::path& p) {
  std::ifstream in(p);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

TEST(LoggedMessages, EveryMessageLoggedByNumberHasAText) {
  std::set<std::pair<long, long>> texts;
  for (size_t i = 0; i < qor::host::kCatalogEntryCount; i++)
    texts.insert({(long)qor::host::kCatalogEntries[i].catalog, (long)qor::host::kCatalogEntries[i].number});
  // xpmlog(catalog, number, ...) with the catalog written out or as the
  // file's kCatalog constant.
  auto skipSpace = [](const std::string& t, size_t i) {
    while (i < t.size() && (t[i] == ' ' || t[i] == '\n')) i++;
    return i;
  };
  auto digits = [](const std::string& t, size_t i) {
    size_t e = i;
    while (e < t.size() && t[e] >= '0' && t[e] <= '9') e++;
    return e;
  };
  size_t calls = 0;
  for (const char* root : {"modules", "common", "host/src"}) {
    for (const auto& entry : fs::recursive_directory_iterator(fs::path(QOR_SOURCE_DIR) / root)) {
      const std::string ext = entry.path().extension().string();
      if (ext != ".cpp" && ext != ".h") continue;
      const std::string src = readAll(entry.path());
      long fileCatalog = -1;
      const size_t k = src.find("kCatalog = ");
      if (k != std::string::npos && digits(src, k + 11) > k + 11) fileCatalog = std::stol(src.substr(k + 11));
      for (size_t at = src.find("xpmlog("); at != std::string::npos; at = src.find("xpmlog(", at + 1)) {
        size_t i = skipSpace(src, at + 7), e = digits(src, i);
        long catalog = -1;
        if (e > i) catalog = std::stol(src.substr(i, e - i));
        else if (src.compare(i, 8, "kCatalog") == 0) catalog = fileCatalog, e = i + 8;
        if (catalog < 0) continue;  // a variable, or a constant from a header
        i = skipSpace(src, e);
        if (i >= src.size() || src[i] != ',') continue;
        i = skipSpace(src, i + 1);
        e = digits(src, i);
        if (e == i) continue;
        const size_t after = skipSpace(src, e);
        if (after >= src.size() || (src[after] != ',' && src[after] != ')')) continue;
        calls++;
        const long number = std::stol(src.substr(i, e - i));
        EXPECT_TRUE(texts.count({catalog, number}))
            << catalog << "/" << number << " logged in " << entry.path().lexically_relative(QOR_SOURCE_DIR).string();
      }
    }
  }
  EXPECT_GT(calls, 1000u);  // the scan found the modules' calls
}

}  // namespace

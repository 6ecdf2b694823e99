// Compiles the message catalog texts into a C++ table for the host.
// Input files are named <catalog>_<topic>.txt; each line is
//   NUMBER SEVERITY TEXT
// with NUMBER decimal or 0x-hex, SEVERITY one of N W E I L, and TEXT in the
// host's print-format dialect. '#' starts a comment line.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <map>
#include <sstream>
#include <string>
#include <utility>

static std::string escape(const std::string& s) {
  std::string o;
  for (unsigned char c : s) {
    if (c == '\\' || c == '"') {
      o += '\\';
      o += (char)c;
    } else if (c < 0x20 || c >= 0x7F) {
      char b[8];
      std::snprintf(b, sizeof b, "\\%03o", c);
      o += b;
    } else {
      o += (char)c;
    }
  }
  return o;
}

int main(int argc, char** argv) {
  if (argc < 2) {
    std::cerr << "usage: qor_catalogc OUTPUT.cpp CATALOG.txt...\n";
    return 2;
  }
  std::map<std::pair<uint32_t, uint32_t>, std::pair<char, std::string>> entries;
  int errors = 0;
  for (int a = 2; a < argc; a++) {
    std::string path = argv[a];
    std::string base = path.substr(path.find_last_of('/') + 1);
    size_t digits = 0;
    while (digits < base.size() && isdigit((unsigned char)base[digits])) digits++;
    if (digits == 0) {
      std::cerr << path << ": file name must start with the catalog number\n";
      errors++;
      continue;
    }
    uint32_t catalog = (uint32_t)std::stoul(base.substr(0, digits));
    std::ifstream in(path);
    std::string line;
    int lineNo = 0;
    while (std::getline(in, line)) {
      lineNo++;
      if (!line.empty() && line.back() == '\r') line.pop_back();
      size_t i = line.find_first_not_of(" \t");
      if (i == std::string::npos || line[i] == '#') continue;
      std::istringstream ls(line.substr(i));
      std::string num, sev;
      ls >> num >> sev;
      std::string text;
      std::getline(ls, text);
      if (!text.empty() && text[0] == ' ') text.erase(0, 1);
      char* end = nullptr;
      unsigned long n = std::strtoul(num.c_str(), &end, 0);
      if (!end || *end || sev.size() != 1 || std::string("NWEIL").find(sev[0]) == std::string::npos) {
        std::cerr << path << ":" << lineNo << ": expected NUMBER SEVERITY TEXT\n";
        errors++;
        continue;
      }
      auto key = std::make_pair(catalog, (uint32_t)n);
      if (entries.count(key)) {
        std::cerr << path << ":" << lineNo << ": message " << catalog << "/" << n << " defined twice\n";
        errors++;
        continue;
      }
      entries[key] = {sev[0], text};
    }
  }
  if (errors) return 1;
  std::ofstream out(argv[1]);
  out << "// Generated from host/catalogs by qor_catalogc. Do not edit.\n"
      << "#include \"core/catalog.h\"\n\nnamespace qor::host {\n\nconst CatalogEntry kCatalogEntries[] = {\n";
  for (auto& [k, v] : entries)
    out << "    {" << k.first << "u, " << k.second << "u, '" << v.first << "', \"" << escape(v.second) << "\"},\n";
  out << "    {0u, 0u, 0, nullptr}};\n\nconst size_t kCatalogEntryCount = " << entries.size() << ";\n\n}  // namespace qor::host\n";
  return out.good() ? 0 : 1;
}

// Build-time generator of the character-class and case tables: reads the
// Unicode character database (UnicodeData.txt, DerivedAge.txt) and writes the
// tables as C++ source. Only characters assigned by Unicode 9.0 are used, with
// their 9.0 general categories, so the tables are the same on every machine
// whatever newer data it carries.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <algorithm>
#include <numeric>
#include <sstream>
#include <string>
#include <vector>

namespace {

constexpr uint32_t kLimit = 0x110000;
constexpr int kMaxMajor = 9, kMaxMinor = 0;

struct Char {
  std::string gc;
  uint32_t upper = 0, lower = 0, title = 0;
  bool assigned = false;
};

std::vector<Char> chars(kLimit);
std::vector<int> ages(kLimit, 9999);  // major * 100 + minor

uint32_t hex(const std::string& s) { return s.empty() ? 0 : (uint32_t)std::stoul(s, nullptr, 16); }

std::vector<std::string> split(const std::string& line, char sep) {
  std::vector<std::string> out;
  std::string field;
  std::istringstream in(line);
  while (std::getline(in, field, sep)) out.push_back(field);
  if (!line.empty() && line.back() == sep) out.push_back("");
  return out;
}

std::string trim(const std::string& s) {
  size_t a = s.find_first_not_of(" \t"), b = s.find_last_not_of(" \t\r");
  return a == std::string::npos ? "" : s.substr(a, b - a + 1);
}

bool readAges(const char* path) {
  std::ifstream in(path);
  if (!in) return false;
  std::string line;
  while (std::getline(in, line)) {
    line = trim(line.substr(0, line.find('#')));
    if (line.empty()) continue;
    auto f = split(line, ';');
    std::string range = trim(f[0]), age = trim(f[1]);
    uint32_t lo, hi;
    size_t dots = range.find("..");
    if (dots == std::string::npos) lo = hi = hex(range);
    else lo = hex(range.substr(0, dots)), hi = hex(range.substr(dots + 2));
    int major = std::atoi(age.c_str()), minor = std::atoi(age.substr(age.find('.') + 1).c_str());
    for (uint32_t c = lo; c <= hi && c < kLimit; ++c) ages[c] = major * 100 + minor;
  }
  return true;
}

bool inVersion(uint32_t c) { return c < kLimit && ages[c] <= kMaxMajor * 100 + kMaxMinor; }

bool readData(const char* path) {
  std::ifstream in(path);
  if (!in) return false;
  std::string line;
  uint32_t first = 0;
  while (std::getline(in, line)) {
    auto f = split(line, ';');
    if (f.size() < 15) continue;
    uint32_t c = hex(f[0]);
    const std::string& name = f[1];
    if (name.size() > 6 && name.compare(name.size() - 6, 6, "First>") == 0) {
      first = c;
      continue;
    }
    uint32_t lo = c;
    if (name.size() > 5 && name.compare(name.size() - 5, 5, "Last>") == 0) lo = first;
    for (uint32_t x = lo; x <= c; ++x) {
      chars[x].gc = f[2];
      chars[x].assigned = true;
      if (x == c) {
        chars[x].upper = hex(f[12]);
        chars[x].lower = hex(f[13]);
        chars[x].title = hex(f[14]);
      }
    }
  }
  return true;
}

// General categories that changed after 9.0 for characters that 9.0 had.
void restoreVersionCategories() {
  // Georgian Mkhedruli became lower case with the Mtavruli capitals (11.0).
  for (uint32_t c = 0x10D0; c <= 0x10FA; ++c)
    if (chars[c].gc == "Ll") chars[c].gc = "Lo";
  for (uint32_t c = 0x10FD; c <= 0x10FF; ++c)
    if (chars[c].gc == "Ll") chars[c].gc = "Lo";
}

uint32_t categoryBit(const std::string& gc) {
  static const std::map<std::string, uint32_t> bits = {
      {"Lu", 0x1},       {"Ll", 0x2},       {"Lt", 0x4},        {"Mn", 0x8},        {"Mc", 0x10},
      {"Me", 0x20},      {"Nd", 0x40},      {"Nl", 0x80},       {"No", 0x100},      {"Zs", 0x200},
      {"Zl", 0x400},     {"Zp", 0x800},     {"Cc", 0x1000},     {"Cf", 0x2000},     {"Co", 0x4000},
      {"Cs", 0x8000},    {"Cn", 0x10000},   {"Lm", 0x20000},    {"Lo", 0x40000},    {"Pc", 0x80000},
      {"Pd", 0x100000},  {"Ps", 0x200000},  {"Pe", 0x400000},   {"Pi", 0x800000},   {"Pf", 0x1000000},
      {"Po", 0x2000000}, {"Sm", 0x4000000}, {"Sc", 0x8000000},  {"Sk", 0x10000000}, {"So", 0x20000000}};
  auto it = bits.find(gc);
  return it == bits.end() ? 0x10000 : it->second;
}

uint32_t maskOf(uint32_t c) {
  if (!inVersion(c) || !chars[c].assigned) return 0x10000;  // Cn
  return categoryBit(chars[c].gc);
}

typedef std::vector<std::pair<uint32_t, uint32_t>> Ranges;

// Surrogates are not characters: no range table holds them.
Ranges rangesOf(uint32_t mask) {
  Ranges out;
  bool open = false;
  uint32_t start = 0;
  for (uint32_t c = 0; c <= kLimit; ++c) {
    bool in = c < kLimit && !(c >= 0xD800 && c <= 0xDFFF) && (maskOf(c) & mask) && chars[c].assigned &&
              inVersion(c);
    if (in && !open) start = c, open = true;
    if (!in && open) out.push_back({start, c - 1}), open = false;
  }
  return out;
}

void writeRanges(std::FILE* f, const char* name, const Ranges& r) {
  std::fprintf(f, "extern const HKCharRange %s[] = {\n", name);
  for (size_t i = 0; i < r.size(); ++i)
    std::fprintf(f, "    {0x%04X, 0x%04X},%s", r[i].first, r[i].second, (i % 4 == 3) ? "\n" : "");
  std::fprintf(f, "\n};\nextern const int32_t %sCount = %zu;\n\n", name, r.size());
}

// The mappings of the tables: both ends assigned by 9.0.
uint32_t mapped(uint32_t c, uint32_t to) { return (to && inVersion(c) && inVersion(to)) ? to : c; }

// Exception lists: characters whose shift does not fit a signed byte and that
// the tables map (everything else that does not fit stays unmapped).
const uint32_t kLowerExceptions[][2] = {
    {0x0181, 0x0253}, {0x0186, 0x0254}, {0x018A, 0x0257}, {0x018E, 0x0258}, {0x018F, 0x0259},
    {0x0190, 0x025B}, {0x0193, 0x0260}, {0x0194, 0x0263}, {0x0196, 0x0269}, {0x0197, 0x0268},
    {0x019C, 0x026F}, {0x019D, 0x0272}, {0x01A9, 0x0283}, {0x01AE, 0x0288}, {0x01B1, 0x028A},
    {0x01B2, 0x028B}, {0x01B7, 0x0292}, {0x1FF8, 0x1F78}, {0x1FF9, 0x1F79}};

int shiftOf(uint32_t c, bool lower) {
  for (const auto& e : kLowerExceptions) {
    if (lower && e[0] == c) return -128;
    if (!lower && e[1] == c) return -128;
  }
  if (!lower && c == 0x017F) return -128;
  uint32_t to = lower ? mapped(c, chars[c].lower) : mapped(c, chars[c].upper);
  int64_t d = (int64_t)to - (int64_t)c;
  if (d < -127 || d > 127) return 0;
  return (int)d;
}

// Case-equivalence classes (below 0x10000) by union of the simple mappings.
std::vector<uint32_t> parent(0x10000);
uint32_t findRoot(uint32_t x) {
  while (parent[x] != x) x = parent[x] = parent[parent[x]];
  return x;
}
void unite(uint32_t a, uint32_t b) {
  if (a >= 0x10000 || b >= 0x10000) return;
  parent[findRoot(a)] = findRoot(b);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 4) {
    std::fprintf(stderr, "usage: %s UnicodeData.txt DerivedAge.txt output.cpp\n", argv[0]);
    return 2;
  }
  if (!readData(argv[1]) || !readAges(argv[2])) {
    std::fprintf(stderr, "unicode_tables: cannot read %s or %s\n", argv[1], argv[2]);
    return 1;
  }
  restoreVersionCategories();
  std::FILE* f = std::fopen(argv[3], "w");
  if (!f) return 1;
  std::fprintf(f, "// Generated by tools/unicode_tables from the Unicode character database. Do not edit.\n");
  std::fprintf(f, "#include \"qor/runtime/unicode_tables.h\"\n\n");

  // Case shift tables with one block index.
  std::vector<int> blockStart(512, -1);
  std::vector<int> lowerShift, upperShift;
  for (uint32_t b = 0; b < 512; ++b) {
    std::vector<int> lo(128), up(128);
    bool any = false;
    for (uint32_t k = 0; k < 128; ++k) {
      uint32_t c = b * 128 + k;
      lo[k] = shiftOf(c, true);
      up[k] = shiftOf(c, false);
      any = any || lo[k] || up[k];
    }
    if (!any) continue;
    blockStart[b] = (int)lowerShift.size();
    lowerShift.insert(lowerShift.end(), lo.begin(), lo.end());
    upperShift.insert(upperShift.end(), up.begin(), up.end());
  }
  std::fprintf(f, "extern const int16_t qorCaseBlockIndex[512] = {");
  for (int i = 0; i < 512; ++i) std::fprintf(f, "%s%d,", i % 16 ? " " : "\n    ", blockStart[i]);
  std::fprintf(f, "\n};\n");
  for (int pass = 0; pass < 2; ++pass) {
    const std::vector<int>& t = pass ? upperShift : lowerShift;
    std::fprintf(f, "extern const int8_t %s[%zu] = {", pass ? "qorUpperShift" : "qorLowerShift", t.size());
    for (size_t i = 0; i < t.size(); ++i) std::fprintf(f, "%s%d,", i % 16 ? " " : "\n    ", t[i]);
    std::fprintf(f, "\n};\n");
  }
  std::fprintf(f, "extern const int32_t qorCaseShiftBlocks = %zu;\n", lowerShift.size() / 128);
  std::fprintf(f, "extern const uint32_t qorLowerExceptions[][2] = {\n");
  for (const auto& e : kLowerExceptions) std::fprintf(f, "    {0x%04X, 0x%04X},\n", e[0], e[1]);
  std::fprintf(f, "    {0, 0}};\nextern const uint32_t qorUpperExceptions[][2] = {\n");
  for (const auto& e : kLowerExceptions) std::fprintf(f, "    {0x%04X, 0x%04X},\n", e[1], e[0]);
  std::fprintf(f, "    {0x017F, 0x0053},\n    {0, 0}};\n\n");

  // Minimum and maximum of each case-equivalence class.
  std::iota(parent.begin(), parent.end(), 0u);
  for (uint32_t c = 0; c < 0x10000; ++c) {
    if (!inVersion(c)) continue;
    unite(c, mapped(c, chars[c].upper));
    unite(c, mapped(c, chars[c].lower));
    unite(c, mapped(c, chars[c].title));
  }
  std::vector<uint32_t> lowest(0x10000, 0xFFFFFFFF), highest(0x10000, 0);
  for (uint32_t c = 0; c < 0x10000; ++c) {
    uint32_t r = findRoot(c);
    if (c < lowest[r]) lowest[r] = c;
    if (c > highest[r]) highest[r] = c;
  }
  for (int pass = 0; pass < 2; ++pass) {
    std::vector<int> index(512, -1);
    std::vector<int64_t> shifts;
    for (uint32_t b = 0; b < 512; ++b) {
      std::vector<int64_t> s(128);
      bool any = false;
      for (uint32_t k = 0; k < 128; ++k) {
        uint32_t c = b * 128 + k, r = findRoot(c);
        s[k] = (int64_t)(pass ? highest[r] : lowest[r]) - (int64_t)c;
        any = any || s[k];
      }
      if (!any) continue;
      index[b] = (int)shifts.size();
      shifts.insert(shifts.end(), s.begin(), s.end());
    }
    const char* nm = pass ? "qorMax" : "qorMin";
    std::fprintf(f, "extern const int32_t %sBlockIndex[512] = {", nm);
    for (int i = 0; i < 512; ++i) std::fprintf(f, "%s%d,", i % 16 ? " " : "\n    ", index[i]);
    std::fprintf(f, "\n};\nextern const int32_t %sShift[%zu] = {", nm, shifts.size());
    for (size_t i = 0; i < shifts.size(); ++i)
      std::fprintf(f, "%s%lld,", i % 16 ? " " : "\n    ", (long long)shifts[i]);
    std::fprintf(f, "\n};\n");
  }

  // ASCII class masks.
  std::fprintf(f, "\nextern const uint32_t qorAsciiClass[128] = {");
  for (uint32_t c = 0; c < 128; ++c) {
    uint32_t m = maskOf(c);
    if (c >= 0x09 && c <= 0x0D) m |= 0x800;
    if ((c >= 'A' && c <= 'F') || (c >= 'a' && c <= 'f')) m |= 0x40000000;
    std::fprintf(f, "%s0x%08X,", c % 8 ? " " : "\n    ", m);
  }
  std::fprintf(f, "\n};\n\n");

  Ranges digit = rangesOf(0x40);
  writeRanges(f, "qorDigitRanges", digit);
  writeRanges(f, "qorLowerRanges", rangesOf(0x2));
  writeRanges(f, "qorUpperRanges", rangesOf(0x1));
  writeRanges(f, "qorAlphaRanges", rangesOf(0x60007));
  writeRanges(f, "qorPrintRanges", rangesOf(0x3FFE03FF));
  writeRanges(f, "qorGraphRanges", rangesOf(0xFFFE81FF));
  writeRanges(f, "qorPunctRanges", rangesOf(0x3F80000));
  writeRanges(f, "qorCntrlRanges", rangesOf(0x3C00));
  Ranges xdigit = digit;
  for (auto r : {std::make_pair(0x41u, 0x46u), std::make_pair(0x61u, 0x66u), std::make_pair(0xFF21u, 0xFF26u),
                 std::make_pair(0xFF41u, 0xFF46u)})
    xdigit.push_back(r);
  std::sort(xdigit.begin(), xdigit.end());
  writeRanges(f, "qorXdigitRanges", xdigit);
  std::fclose(f);
  return 0;
}

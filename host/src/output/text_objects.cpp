// Text and name objects, and the veptxt family of services.
#include "output/text_objects.h"

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <memory>
#include <mutex>
#include <vector>

#include "core/catalog.h"
#include "core/host_services.h"
#include "core/print_format.h"
#include "output/output_state.h"

struct VepText {
  uint64_t magic;
  bool isName;
  std::string text;
};

namespace qor::host {

namespace {
constexpr uint64_t kTextMagic = 0x5645505445585431ull;  // "VEPTEXT1"

// Text objects are made by the thousand for every table (names, labels,
// dynamics) and live until the output layer is reset: they sit in blocks
// that never move, so that making one is no allocation of its own and
// telling whether a pointer is one is a search over the few blocks.
struct TextBlock {
  std::unique_ptr<VepText[]> texts;
  size_t capacity = 0;
  size_t used = 0;
};
struct TextStore {
  std::mutex lock;
  std::vector<TextBlock> blocks;  // in the order made; the last one takes new texts
  std::vector<std::pair<uintptr_t, size_t>> byAddress;  // block start, block index
};
TextStore& store() {
  static TextStore* s = new TextStore;  // never destroyed: used from exit paths
  return *s;
}

constexpr size_t kFirstBlock = 256, kLargestBlock = 65536;

struct RendererInstall {
  RendererInstall() { setTextObjectRenderer(&renderTextObject); }
} gInstallRenderer;
}  // namespace

VepText* makeTextObject(const std::string& text, bool isName) {
  TextStore& s = store();
  std::lock_guard<std::mutex> g(s.lock);
  if (s.blocks.empty() || s.blocks.back().used == s.blocks.back().capacity) {
    TextBlock b;
    b.capacity = s.blocks.empty() ? kFirstBlock : std::min(kLargestBlock, 2 * s.blocks.back().capacity);
    b.texts.reset(new VepText[b.capacity]);
    const std::pair<uintptr_t, size_t> key{reinterpret_cast<uintptr_t>(b.texts.get()), s.blocks.size()};
    s.byAddress.insert(std::upper_bound(s.byAddress.begin(), s.byAddress.end(), key), key);
    s.blocks.push_back(std::move(b));
  }
  TextBlock& b = s.blocks.back();
  VepText* p = &b.texts[b.used++];
  p->magic = kTextMagic;
  p->isName = isName;
  p->text = text;
  return p;
}

bool isTextObject(const void* p) {
  if (!p) return false;
  const uintptr_t a = reinterpret_cast<uintptr_t>(p);
  TextStore& s = store();
  std::lock_guard<std::mutex> g(s.lock);
  auto it = std::upper_bound(s.byAddress.begin(), s.byAddress.end(), std::pair<uintptr_t, size_t>{a, SIZE_MAX});
  if (it == s.byAddress.begin()) return false;
  --it;
  const TextBlock& b = s.blocks[it->second];
  const uintptr_t offset = a - it->first;
  return offset < b.used * sizeof(VepText) && offset % sizeof(VepText) == 0;
}

std::string renderTextObject(const void* textObject) {
  if (!textObject) return std::string();
  if (isTextObject(textObject)) return static_cast<const VepText*>(textObject)->text;
  // Output handles may stand where a text is expected (784 read back).
  std::string path;
  if (outputPathOfHandle(textObject, &path)) return path;
  return "<?text>";
}

void releaseTextObjects() {
  TextStore& s = store();
  std::lock_guard<std::mutex> g(s.lock);
  s.blocks.clear();
  s.byAddress.clear();
}

// The text of a catalog entry: the manager's catalog for catalog 0, then host catalog 0.
std::string catalogText(int32_t catalog, int32_t number, bool* found) {
  const CatalogEntry* e = nullptr;
  if (catalog == 0) {
    int32_t managerCatalog = currentManagerCatalog();
    if (managerCatalog > 0) e = findCatalogEntry((uint32_t)managerCatalog, (uint32_t)number);
    if (!e) e = findCatalogEntry(0, (uint32_t)number);
  } else {
    e = findCatalogEntry((uint32_t)catalog, (uint32_t)number);
  }
  if (found) *found = e != nullptr;
  if (!e) return std::string();
  return e->text;
}

namespace {
std::string missingMessageText(int32_t catalog, int32_t number) {
  // A visible stand-in keeps the table readable when a catalog text is absent.
  return "[message " + std::to_string(catalog) + "/" + std::to_string(number) + "]";
}

std::string formatCounted(const char* format, int64_t length, va_list ap) {
  if (!format) return std::string();
  std::string f = length < 0 ? std::string(format) : std::string(format, (size_t)length);
  FormatOutput out;
  formatDialect(out, f.c_str(), ap);
  return out.text;
}
}  // namespace

}  // namespace qor::host

using namespace qor::host;

VepText* qorh_veptxt(const char* text, int64_t length) {
  if (!text) return makeTextObject(std::string());
  size_t n = length < 0 ? std::strlen(text) : (size_t)length;
  return makeTextObject(std::string(text, n));
}

VepText* qorh_veptxts(const char* format, int64_t formatLength, va_list ap) {
  return makeTextObject(formatCounted(format, formatLength, ap));
}

VepText* qorh_vepmsg(int32_t catalog, int32_t number) {
  bool found = false;
  std::string t = catalogText(catalog, number, &found);
  if (!found) return makeTextObject(missingMessageText(catalog, number));
  // Without arguments the text stands as written, but for "%%".
  std::string r;
  for (size_t i = 0; i < t.size(); ++i) {
    r += t[i];
    if (t[i] == '%' && i + 1 < t.size() && t[i + 1] == '%') ++i;
  }
  return makeTextObject(r);
}

VepText* qorh_vepmsgs(int32_t catalog, int32_t number, va_list ap) {
  bool found = false;
  std::string t = catalogText(catalog, number, &found);
  if (!found) return makeTextObject(missingMessageText(catalog, number));
  FormatOutput out;
  formatDialect(out, t.c_str(), ap);
  return makeTextObject(out.text);
}

VepText* qorh_vepznam(const char* text, int64_t length) {
  if (!text) return makeTextObject(std::string(), true);
  size_t n = length < 0 ? std::strlen(text) : (size_t)length;
  return makeTextObject(std::string(text, n), true);
}

VepText* qorh_vepznms(const char* format, int64_t formatLength, va_list ap) {
  return makeTextObject(formatCounted(format, formatLength, ap), true);
}

const char* qorh_vepgstr(VepText* text) {
  if (!isTextObject(text)) return "";
  return text->text.c_str();
}

int64_t qorh_vepslen(VepText* text) {
  if (!isTextObject(text)) return 0;
  return (int64_t)text->text.size();
}

int64_t qorh_vepsfmt(char* buffer, int64_t size, VepText* text) {
  if (!buffer || size <= 0) return 0;
  std::string t = renderTextObject(text);
  int64_t n = (int64_t)t.size() < size ? (int64_t)t.size() : size;
  std::memcpy(buffer, t.data(), (size_t)n);
  // Blank-padded field, as the module buffers are.
  if (n < size) std::memset(buffer + n, ' ', (size_t)(size - n));
  return n;
}

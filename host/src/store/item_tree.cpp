/*
 * Converts an item tree to its file image and back. Encoding writes the header with empty length
 * and checksum fields, appends the items recursively and lets sealItemStore fill those fields in
 * last. Decoding goes the other way: magic, version, lengths and checksum are tested before the
 * first item is parsed, and each item must then fit inside the content of its parent. The header
 * offsets are written as plain numbers in several functions, so a change of layout has to be made
 * in all of them.
 */
#include "store/item_tree.h"

#include <cstring>
#include <ctime>

#include "qor/services/store_types.h"

namespace qor::host {

namespace {

constexpr char kMagic[8] = {'Q', 'O', 'R', 'I', 'T', 'E', 'M', 'S'};
constexpr size_t kHeaderBytes = 40;
// Must stay a multiple of 8: checksumOf reads whole words and blanks the one that starts here.
constexpr size_t kChecksumAt = 32;
// Kind, name length, index, creation date-time and content length, 24 bytes together. It is also
// the least space an item can take.
constexpr size_t kItemHeadBytes = 2 + 2 + 4 + 8 + 8;

void put(std::vector<uint8_t>* out, const void* p, size_t n) {
  const uint8_t* b = static_cast<const uint8_t*>(p);
  out->insert(out->end(), b, b + n);
}
template <typename T>
void putValue(std::vector<uint8_t>* out, T v) {
  uint8_t b[sizeof(T)];
  std::memcpy(b, &v, sizeof v);  // the build is little-endian
  put(out, b, sizeof b);
}
template <typename T>
T getValue(const uint8_t* p) {
  T v;
  std::memcpy(&v, p, sizeof v);
  return v;
}

// A 64-bit checksum of the header (checksum field as zero) and the body, taken
// eight bytes at a time (FNV-1a's step over words, a final mix).
uint64_t checksumOf(const std::vector<uint8_t>& image) {
  uint64_t h = 1469598103934665603ull;
  const uint8_t* p = image.data();
  const size_t n = image.size();
  size_t i = 0;
  for (; i + 8 <= n; i += 8) {
    uint64_t w;
    std::memcpy(&w, p + i, 8);
    // Blanking the stored checksum lets sealing and checking get the same result whatever the
    // field holds.
    if (i == kChecksumAt) w = 0;
    h = (h ^ w) * 1099511628211ull;
    h ^= h >> 29;
  }
  for (; i < n; i++) h = (h ^ p[i]) * 1099511628211ull;
  return h ^ (h >> 32);
}

void encodeItem(const ItemNode& n, std::vector<uint8_t>* out) {
  putValue<uint16_t>(out, (uint16_t)n.kind);
  putValue<uint16_t>(out, (uint16_t)n.name.size());
  putValue<int32_t>(out, n.index);
  putValue<double>(out, n.created);
  const size_t lengthAt = out->size();
  // The content length is not known yet, so a zero holds its place until the content is written.
  // The place is kept as an offset because the vector may move while it grows.
  putValue<uint64_t>(out, 0);
  put(out, n.name.data(), n.name.size());
  const size_t start = out->size();
  if (n.kind == QOR_ITEM_RECORD) {
    put(out, n.bytes.data(), n.bytes.size());
  } else {
    putValue<uint32_t>(out, (uint32_t)n.children.size());
    for (const auto& c : n.children) encodeItem(*c, out);
  }
  const uint64_t length = out->size() - start;
  std::memcpy(out->data() + lengthAt, &length, sizeof length);
}

// Decodes one item of [*at, end): every length is checked against what is left.
bool decodeItem(const std::vector<uint8_t>& image, size_t* at, size_t end, int depth, bool root,
                std::unique_ptr<ItemNode>* out) {
  // *at never passes end, so the unsigned subtraction cannot wrap. The depth limit bounds the
  // recursion on nested directories.
  if (depth > kItemDepthMax || end - *at < kItemHeadBytes) return false;
  const uint8_t* p = image.data() + *at;
  auto n = std::make_unique<ItemNode>();
  n->kind = getValue<uint16_t>(p);
  const size_t nameLength = getValue<uint16_t>(p + 2);
  n->index = getValue<int32_t>(p + 4);
  n->created = getValue<double>(p + 8);
  const uint64_t length = getValue<uint64_t>(p + 16);
  *at += kItemHeadBytes;
  // The store kind is allowed for the root and nowhere below it.
  if (root ? n->kind != QOR_ITEM_STORE : (n->kind != QOR_ITEM_DIRECTORY && n->kind != QOR_ITEM_RECORD)) return false;
  if (nameLength > kItemNameMax || nameLength > end - *at) return false;
  n->name.assign(reinterpret_cast<const char*>(image.data() + *at), nameLength);
  *at += nameLength;
  if (length > end - *at) return false;
  const size_t contentEnd = *at + (size_t)length;
  if (n->kind == QOR_ITEM_RECORD) {
    n->bytes.assign(image.begin() + (std::ptrdiff_t)*at, image.begin() + (std::ptrdiff_t)contentEnd);
    *at = contentEnd;
  } else {
    if (length < 4) return false;
    const uint32_t count = getValue<uint32_t>(image.data() + *at);
    *at += 4;
    // Each child needs at least 24 bytes, so 100 bytes of content can hold 4 children at most.
    // This keeps a false count from reserving a huge vector.
    if (count > (contentEnd - *at) / kItemHeadBytes) return false;
    n->children.reserve(count);
    for (uint32_t i = 0; i < count; i++) {
      std::unique_ptr<ItemNode> child;
      if (!decodeItem(image, at, contentEnd, depth + 1, false, &child)) return false;
      n->children.push_back(std::move(child));
    }
    // The children must use up the directory's content exactly; leftover bytes count as damage.
    if (*at != contentEnd) return false;
  }
  *out = std::move(n);
  return true;
}

}  // namespace

std::vector<uint8_t> encodeItemStore(const ItemNode& root, const std::vector<uint8_t>& tag) {
  std::vector<uint8_t> out;
  put(&out, kMagic, sizeof kMagic);
  putValue<uint32_t>(&out, kItemStoreVersion);
  // At most eight tag bytes are kept; a shorter tag is padded with zeros and its real length
  // stored.
  const uint32_t tagLength = (uint32_t)(tag.size() < 8 ? tag.size() : 8);
  putValue<uint32_t>(&out, tagLength);
  uint8_t tagBytes[8] = {};
  if (tagLength) std::memcpy(tagBytes, tag.data(), tagLength);
  put(&out, tagBytes, 8);
  putValue<uint64_t>(&out, 0);  // body length
  putValue<uint64_t>(&out, 0);  // checksum
  encodeItem(root, &out);
  sealItemStore(&out);
  return out;
}

void sealItemStore(std::vector<uint8_t>* image) {
  if (image->size() < kHeaderBytes) return;
  const uint64_t body = image->size() - kHeaderBytes;
  std::memcpy(image->data() + 24, &body, sizeof body);
  // The checksum covers the body length, so that field has to be written first. For a store named
  // AB without items the body is 24 + 2 + 4 = 30 bytes and the image 70.
  const uint64_t sum = checksumOf(*image);
  std::memcpy(image->data() + kChecksumAt, &sum, sizeof sum);
}

uint32_t decodeItemStore(const std::vector<uint8_t>& image, std::unique_ptr<ItemNode>* root,
                         std::vector<uint8_t>* tag) {
  if (image.size() < sizeof kMagic || std::memcmp(image.data(), kMagic, sizeof kMagic) != 0)
    return QOR_ST_STORE_NOT_STORE;
  if (image.size() < kHeaderBytes) return QOR_ST_STORE_DAMAGED;
  if (getValue<uint32_t>(image.data() + 8) != kItemStoreVersion) return QOR_ST_STORE_VERSION;
  const uint32_t tagLength = getValue<uint32_t>(image.data() + 12);
  const uint64_t body = getValue<uint64_t>(image.data() + 24);
  // The size was found to be at least 40 above, so this subtraction cannot wrap.
  if (tagLength > 8 || body != image.size() - kHeaderBytes) return QOR_ST_STORE_DAMAGED;
  if (getValue<uint64_t>(image.data() + kChecksumAt) != checksumOf(image)) return QOR_ST_STORE_DAMAGED;
  size_t at = kHeaderBytes;
  if (!decodeItem(image, &at, image.size(), 0, true, root) || at != image.size()) return QOR_ST_STORE_DAMAGED;
  tag->assign(image.begin() + 16, image.begin() + 16 + tagLength);
  return 0;
}

// 315619200 is the 3653 days from 1960 to 1970 times 86400 seconds.
double itemStoreNow() { return (double)std::time(nullptr) + 315619200.0; }

}  // namespace qor::host

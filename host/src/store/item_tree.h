// The item tree of a store and its file form.
//
// File: a 40-byte header ("QORITEMS", format version, type-tag length and
// eight tag bytes, body length, a checksum of header and body), then the root
// item. An item: kind (16-bit), name length (16-bit), index (32-bit), creation
// date-time (double), content length (64-bit), the name, the content. A record
// item's content is its bytes; a directory's is a 32-bit child count and the
// children. All little-endian.
#pragma once
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace qor::host {

struct ItemNode {
  int32_t kind = 0;          // 1 the store, 4 directory, 16 record
  std::string name;
  int32_t index = 0;
  double created = 0;
  std::vector<uint8_t> bytes;                      // record content
  std::vector<std::unique_ptr<ItemNode>> children;  // directory content
};

constexpr uint32_t kItemStoreVersion = 1;
constexpr size_t kItemNameMax = 32;
constexpr int kItemDepthMax = 64;

// The store's file image.
std::vector<uint8_t> encodeItemStore(const ItemNode& root, const std::vector<uint8_t>& tag);
// Sets the body length and the checksum of a file image of at least the
// header's length (for tools that change a store's bytes on purpose).
void sealItemStore(std::vector<uint8_t>* image);
// Reads and checks a file image; 0 or the failing status.
uint32_t decodeItemStore(const std::vector<uint8_t>& image, std::unique_ptr<ItemNode>* root,
                         std::vector<uint8_t>* tag);

// Now as a host date-time (seconds from 1 January 1960).
double itemStoreNow();

}  // namespace qor::host

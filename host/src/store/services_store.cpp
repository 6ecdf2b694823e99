// The item-store service: stores are read whole into a tree of items when they
// are opened, and written whole when a store opened for writing is closed
// complete. Writing goes to a temporary file beside the store, renamed into
// place; an incomplete close, a failure or the end of the step without a
// close removes it, so an older store of the name stays whole.
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <map>
#include <set>
#include <string>

#include "core/host_services.h"
#include "core/replacing_file.h"
#include "core/session.h"
#include "core/session_impl.h"
#include "data/libraries.h"
#include "data/table.h"
#include "store/item_tree.h"

namespace qor::host {

namespace {

// One store held in memory. It owns the tree that the open items point into and lives until its
// last root item ends.
struct OpenStore {
  std::string path;
  std::unique_ptr<ItemNode> root;
  std::vector<uint8_t> tag;
  bool writing = false;
  ReplacingFile file;  // writing: the temporary file, created at the open
  // Counts the root items only; items opened below a root depend on that root.
  int users = 0;
};

// The handle given to callers. Each open has its own read position, so two handles on one node
// read independently, while writes go to the shared node.
struct OpenItem {
  OpenStore* store = nullptr;
  ItemNode* node = nullptr;
  OpenItem* parent = nullptr;
  std::vector<OpenItem*> children;
  size_t readAt = 0;   // record: next byte; directory: next entry of a "D" read
  bool writable = false;
};

// Every handle not yet ended. Callers pass plain pointers, and liveItem looks them up here before
// any use.
std::set<OpenItem*>& liveItems() {
  static std::set<OpenItem*> live;
  return live;
}
// Stores open for writing, by path: a second write open shares the tree.
std::map<std::string, OpenStore*>& writingStores() {
  // The pointers do not own the stores; releaseStore removes the entry before it deletes the
  // store.
  static std::map<std::string, OpenStore*> stores;
  return stores;
}
// WORK stores written in this session (read back from the output directory).
std::set<std::string>& workStoresWritten() {
  static std::set<std::string> names;
  return names;
}

std::string upperOf(std::string s) {
  for (char& c : s) c = (char)std::toupper((unsigned char)c);
  return s;
}
std::string lowerOf(std::string s) {
  for (char& c : s) c = (char)std::tolower((unsigned char)c);
  return s;
}

// The file of a two-level store name; only valid names reach the file system,
// so no name can lead out of its library directory.
QorStatus storePath(const std::string& twoLevel, bool forWriting, std::string* path) {
  // A name without a dot belongs to WORK, and so does one whose library part is blank. MYLIB.Abc
  // becomes abc.qis in the directory of MYLIB.
  const size_t dot = twoLevel.find('.');
  std::string lib = dot == std::string::npos ? "WORK" : twoLevel.substr(0, dot);
  std::string member = dot == std::string::npos ? twoLevel : twoLevel.substr(dot + 1);
  while (!lib.empty() && lib.back() == ' ') lib.pop_back();
  if (lib.empty()) lib = "WORK";
  if (!isValidName(lib, 8) || !isValidName(member, 32)) return QOR_ST_STORE_NAME;
  std::string dir;
  const std::string key = upperOf(lib) + "." + upperOf(member);
  if (upperOf(lib) == "WORK") {
    Session* s = Session::current();
    // A WORK store opened for writing in this session is looked for in the output directory from
    // then on, any other one in the data directory. The key is in upper case, so the spelling of
    // the name does not matter.
    const bool written = workStoresWritten().count(key) != 0;
    dir = s ? (forWriting || written ? s->options().outDir : s->options().dataDir) : std::string(".");
    if (forWriting) workStoresWritten().insert(key);
  } else if (!libraryDirectory(lib, &dir)) {
    return QOR_ST_STORE_NAME;
  }
  if (dir.empty()) dir = ".";
  *path = dir + "/" + lowerOf(member) + ".qis";
  return 0;
}

// Reads the whole file and decodes it. A file that does not exist is reported as item not found,
// other failures of stat as a read error. An empty file reaches the decoder and is refused there
// as not a store.
QorStatus loadStore(const std::string& path, OpenStore* store) {
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) return (QorStatus)(errno == ENOENT ? QOR_ST_ITEM_NOT_FOUND : QOR_ST_STORE_READ);
  if (!S_ISREG(st.st_mode)) return QOR_ST_STORE_NOT_STORE;
  std::FILE* f = std::fopen(path.c_str(), "rb");
  if (!f) return QOR_ST_STORE_READ;
  std::vector<uint8_t> image((size_t)st.st_size);
  const size_t got = image.empty() ? 0 : std::fread(image.data(), 1, image.size(), f);
  const bool bad = std::ferror(f) != 0;
  std::fclose(f);
  // Fewer bytes than stat reported means the file could not be read whole, and a partial image is
  // not decoded.
  if (bad || got != image.size()) return QOR_ST_STORE_READ;
  return decodeItemStore(image, &store->root, &store->tag);
}

OpenItem* newItem(OpenStore* store, ItemNode* node, OpenItem* parent, bool writable) {
  OpenItem* it = new OpenItem;
  it->store = store;
  it->node = node;
  it->parent = parent;
  it->writable = writable;
  if (parent) parent->children.push_back(it);
  liveItems().insert(it);
  return it;
}

// Gives up one use of the store. The last one takes a store being written off the map and discards
// its temporary file; this also runs after a commit.
void releaseStore(OpenStore* store) {
  if (--store->users > 0) return;
  if (store->writing) {
    writingStores().erase(store->path);
    store->file.discard();
  }
  delete store;
}

// Ends an item and everything opened under it.
void endItem(OpenItem* it) {
  while (!it->children.empty()) endItem(it->children.back());
  // Leaving the parent's list here is what lets the loop above come to an end, as that loop waits
  // for the list to be empty.
  if (it->parent) {
    auto& c = it->parent->children;
    c.erase(std::remove(c.begin(), c.end(), it), c.end());
  }
  liveItems().erase(it);
  // Only root items were counted as users, so only they release the store.
  if (!it->parent) releaseStore(it->store);
  delete it;
}

// Returns the handle if it is still open, otherwise null. The pointer is only compared with the
// set and not followed, so a closed or foreign one can be tested.
OpenItem* liveItem(void* p) {
  OpenItem* it = static_cast<OpenItem*>(p);
  return p && liveItems().count(it) ? it : nullptr;
}

// ---- the value grammar ----------------------------------------------------------

size_t widthOf(char letter) {
  switch (letter) {
    case 'i': return 4;
    case 'l': case 'd': return 8;
    case 'c': case 'b': return 1;
    // Width 0 marks an unknown letter. D also lands here and is handled apart by the callers.
    default: return 0;
  }
}

// One element of a format: a letter with no count, a count N, or '*'.
struct FormatPart {
  char letter = 0;
  bool counted = false;  // "*"
  bool repeated = false; // a count N
  uint64_t count = 1;
};

// Next part of *f; false at the end, *bad on a malformed format.
bool nextPart(const char** f, FormatPart* part, bool* bad) {
  const char* s = *f;
  if (!*s) return false;
  *part = FormatPart();
  if (*s == '*') {
    part->counted = true;
    s++;
  } else if (*s >= '0' && *s <= '9') {
    part->repeated = true;
    uint64_t n = 0;
    while (*s >= '0' && *s <= '9') {
      // Stops before the next digit could overflow 64 bits.
      if (n > (UINT64_MAX - 9) / 10) {
        *bad = true;
        return false;
      }
      n = n * 10 + (uint64_t)(*s - '0');
      s++;
    }
    part->count = n;
  }
  part->letter = *s;
  // D takes neither a count nor a star, and b must have one of them. So 12c, *i and 4b are
  // accepted, while 2D and a lone b are malformed.
  if (!*s || (part->letter != 'D' && widthOf(part->letter) == 0) ||
      (part->letter == 'D' && (part->counted || part->repeated)) ||
      (part->letter == 'b' && !part->counted && !part->repeated)) {
    *bad = true;
    return false;
  }
  *f = s + 1;
  return true;
}

// Appends values to the end of a record, taking the arguments in the order of the format. Parts
// written before a failing one stay in the record.
QorStatus writeValues(OpenItem* it, const char* format, va_list ap) {
  if (it->node->kind != QOR_ITEM_RECORD || !it->writable) return QOR_ST_ITEM_REQUEST;
  std::vector<uint8_t>& out = it->node->bytes;
  FormatPart part;
  bool bad = false;
  while (nextPart(&format, &part, &bad)) {
    const size_t w = widthOf(part.letter);
    if (part.letter == 'D') return QOR_ST_ITEM_REQUEST;
    if (!part.counted && !part.repeated) {
      uint8_t b[8];
      if (part.letter == 'i') {
        int32_t v = va_arg(ap, int32_t);
        std::memcpy(b, &v, 4);
      } else if (part.letter == 'l') {
        int64_t v = va_arg(ap, int64_t);
        std::memcpy(b, &v, 8);
      } else if (part.letter == 'd') {
        double v = va_arg(ap, double);
        std::memcpy(b, &v, 8);
      } else {
        // A char passed through variable arguments arrives as an int, so it is fetched as one and
        // cut to its low byte.
        b[0] = (uint8_t)(va_arg(ap, int) & 0xFF);
      }
      out.insert(out.end(), b, b + w);
      continue;
    }
    uint64_t n = part.count;
    // A star takes its count from the arguments and stores it as four bytes before the data; a
    // count in the format is not stored. Writing *c with 3 and abc adds 7 bytes, while 3c adds 3.
    if (part.counted) {
      int32_t c = va_arg(ap, int32_t);
      if (c < 0) return QOR_ST_ITEM_REQUEST;
      n = (uint64_t)c;
      uint8_t b[4];
      std::memcpy(b, &c, 4);
      out.insert(out.end(), b, b + 4);
    }
    const uint8_t* p = va_arg(ap, const uint8_t*);
    // Dividing the limit instead of multiplying n keeps n * w from overflowing. w is not zero
    // here, since nextPart passes no letter of width 0 except D, which was refused above.
    if (n > ((uint64_t)1 << 46) / w) return QOR_ST_ITEM_REQUEST;
    if (n && !p) return QOR_ST_ITEM_REQUEST;
    if (n) out.insert(out.end(), p, p + n * w);
  }
  return bad ? (QorStatus)QOR_ST_ITEM_REQUEST : 0;
}

// A "D" read: the next entry of a directory.
QorStatus readEntry(OpenItem* it, uint8_t* entry) {
  if (it->node->kind == QOR_ITEM_RECORD || !entry) return QOR_ST_ITEM_REQUEST;
  if (it->readAt >= it->node->children.size()) return QOR_ST_ITEM_END_OF_LIST;
  const ItemNode& c = *it->node->children[it->readAt++];
  // Clears the entry first, so the gaps between the fields and the space behind a short name are
  // zero.
  std::memset(entry, 0, QOR_ITEM_ENTRY_BYTES);
  const uint16_t kind = (uint16_t)c.kind, length = (uint16_t)c.name.size();
  std::memcpy(entry, &kind, 2);
  std::memcpy(entry + 2, &length, 2);
  std::memcpy(entry + 8, &c.index, 4);
  std::memcpy(entry + 16, &c.created, 8);
  std::memcpy(entry + QOR_ITEM_ENTRY_NAME, c.name.data(), length);
  return 0;
}

// Reads values through pointer arguments, moving the position on after each part. Parts already
// read stay consumed when a later one fails.
QorStatus readValues(OpenItem* it, const char* format, va_list ap) {
  FormatPart part;
  bool bad = false;
  while (nextPart(&format, &part, &bad)) {
    if (part.letter == 'D') {
      QorStatus s = readEntry(it, va_arg(ap, uint8_t*));
      if (s != 0) return s;
      continue;
    }
    if (it->node->kind != QOR_ITEM_RECORD) return QOR_ST_ITEM_REQUEST;
    const std::vector<uint8_t>& in = it->node->bytes;
    const size_t left = in.size() - it->readAt;
    const size_t w = widthOf(part.letter);
    uint64_t n = part.count;
    // The count comes from the caller and not from the record. What was written with *c is read
    // back with i, which gives the stored count, and then *c with that count.
    if (part.counted) {
      int32_t c = va_arg(ap, int32_t);
      if (c < 0) return QOR_ST_ITEM_REQUEST;
      n = (uint64_t)c;
    }
    uint8_t* p = va_arg(ap, uint8_t*);
    // With 10 bytes left, 3i fails because only 10 / 4 = 2 whole values remain. The status tells a
    // counted request that is too large from a single value past the end.
    if (n > left / w) return (QorStatus)(part.counted || part.repeated ? QOR_ST_ITEM_TOO_LARGE : QOR_ST_ITEM_PAST_END);
    if (n && !p) return QOR_ST_ITEM_REQUEST;
    if (n) std::memcpy(p, in.data() + it->readAt, (size_t)(n * w));
    it->readAt += (size_t)(n * w);
  }
  return bad ? (QorStatus)QOR_ST_ITEM_REQUEST : 0;
}

// Opens the root item of a store. Reading loads a private copy of the file as it is on disk, even
// while the store is open for writing; write opens of one path share a single tree.
QorStatus openStore(void** item, const std::string& name, int32_t mode, QorStoreAttributes* attr) {
  std::string path;
  const bool writing = mode != QOR_ITEM_READ;
  QorStatus s = storePath(name, writing, &path);
  if (s != 0) return s;
  OpenStore* store = nullptr;
  if (writing) {
    auto found = writingStores().find(path);
    if (found != writingStores().end() && mode == QOR_ITEM_WRITE) {
      store = found->second;
    } else if (found != writingStores().end()) {
      return QOR_ST_ITEM_REQUEST;  // created twice at once
    } else {
      // Held by a unique_ptr until everything has succeeded, so a failed open leaves neither a
      // store nor a map entry behind.
      auto fresh = std::make_unique<OpenStore>();
      fresh->path = path;
      fresh->writing = true;
      if (mode == QOR_ITEM_WRITE) {
        s = loadStore(path, fresh.get());
        if (s != 0) return s;
      } else {
        fresh->root = std::make_unique<ItemNode>();
        fresh->root->kind = QOR_ITEM_STORE;
        fresh->root->name = upperOf(name);
        fresh->root->created = itemStoreNow();
        if (attr && attr->typeTag && attr->typeTagLength > 0)
          fresh->tag.assign(attr->typeTag, attr->typeTag + std::min(attr->typeTagLength, 8));
      }
      // The output file is opened now and not at the close, so a place that cannot be written to
      // is reported before the caller does any work.
      std::string error;
      if (!fresh->file.open(path, &error) || fresh->file.direct()) return QOR_ST_STORE_WRITE;
      store = fresh.release();
      writingStores()[path] = store;
    }
  } else {
    auto fresh = std::make_unique<OpenStore>();
    fresh->path = path;
    s = loadStore(path, fresh.get());
    if (s != 0) return s;
    store = fresh.release();
    if (attr) {
      // The tag is not copied for the caller: the pointer leads into the store and ends with it
      // when the root item is closed.
      attr->typeTag = store->tag.data();
      attr->typeTagLength = (int32_t)store->tag.size();
    }
  }
  // Matched by the releaseStore call in endItem.
  store->users++;
  *item = newItem(store, store->root.get(), nullptr, writing);
  return 0;
}

// Encodes the tree and replaces the store's file. Until this runs, written values exist only in
// memory.
QorStatus commitStore(OpenStore* store) {
  const std::vector<uint8_t> image = encodeItemStore(*store->root, store->tag);
  std::string error;
  if (!store->file.write(reinterpret_cast<const char*>(image.data()), image.size()) || !store->file.commit(&error))
    return QOR_ST_STORE_WRITE;
  return 0;
}

// Ends whatever a step left open. No commit happens on this path, so stores still being written
// are dropped with their temporary files.
void discardStepStores(bool) {
  // The roots are collected first because endItem erases from the live set, which must not change
  // while it is being walked. Ending a root takes its descendants along.
  std::vector<OpenItem*> roots;
  for (OpenItem* it : liveItems())
    if (!it->parent) roots.push_back(it);
  for (OpenItem* it : roots) endItem(it);
}
StepEndHookRegistrar gStoreStepEnd(&discardStepStores);

}  // namespace

}  // namespace qor::host

using namespace qor::host;

QorStatus qorh_xysopen(void* parentItem, void** item, const char* name, int32_t nameLength, int32_t* index,
                       int32_t kind, int32_t mode, void* attributes) {
  if (!item || !name || nameLength < 0) return QOR_ST_ITEM_REQUEST;
  *item = nullptr;
  const std::string n(name, (size_t)nameLength);
  if (kind == QOR_ITEM_STORE) {
    // A store is a root: it has no parent item and has a create mode of its own.
    if (parentItem || (mode != QOR_ITEM_READ && mode != QOR_ITEM_WRITE && mode != QOR_ITEM_CREATE_STORE))
      return QOR_ST_ITEM_REQUEST;
    return openStore(item, n, mode, static_cast<QorStoreAttributes*>(attributes));
  }
  OpenItem* parent = liveItem(parentItem);
  if (!parent || parent->node->kind == QOR_ITEM_RECORD) return QOR_ST_ITEM_REQUEST;
  if ((kind != QOR_ITEM_DIRECTORY && kind != QOR_ITEM_RECORD) || n.empty() || n.size() > kItemNameMax)
    return QOR_ST_ITEM_REQUEST;
  if (mode != QOR_ITEM_READ && mode != QOR_ITEM_CREATE && mode != QOR_ITEM_WRITE) return QOR_ST_ITEM_REQUEST;
  const bool writing = mode != QOR_ITEM_READ;
  if (writing && !parent->writable) return QOR_ST_ITEM_REQUEST;
  // Index -1 asks for the first free index of the name when writing, the first when reading.
  int32_t wanted = index ? *index : 0;
  ItemNode* found = nullptr;
  int32_t highest = 0;
  for (auto& c : parent->node->children) {
    if (c->name != n) continue;
    highest = std::max(highest, c->index);
    // When reading with -1, the first entry of the name in stored order is taken, not the one with
    // the lowest index.
    if (c->index == wanted || (wanted == -1 && !writing && !found)) found = c.get();
  }
  if (wanted == -1 && mode == QOR_ITEM_WRITE) found = nullptr;
  if (found && found->kind != kind) return QOR_ST_ITEM_REQUEST;
  if (!found) {
    if (!writing) return QOR_ST_ITEM_NOT_FOUND;
    // Write mode does not invent a positive index: it has to exist already. Index 0 and -1 may add
    // an item, and create mode may add any index.
    if (mode == QOR_ITEM_WRITE && index && wanted > 0) return QOR_ST_ITEM_NO_INDEX;
    auto node = std::make_unique<ItemNode>();
    node->kind = kind;
    node->name = n;
    // With indexes 1 and 3 present the new item gets 4; the first item of a name gets 1.
    node->index = wanted == -1 ? highest + 1 : wanted;
    node->created = itemStoreNow();
    // Taken before the move. The node itself stays in place when its unique_ptr goes into the
    // vector.
    found = node.get();
    parent->node->children.push_back(std::move(node));
  } else if (mode == QOR_ITEM_CREATE) {
    // Created again: the item holds what is written after.
    found->bytes.clear();
    found->children.clear();
    found->created = itemStoreNow();
  }
  // Reports the index really used, which a caller that passed -1 cannot know otherwise.
  if (index) *index = found->index;
  *item = newItem(parent->store, found, parent, writing);
  return 0;
}

QorStatus qorh_xyswrit(void* item, const char* format, va_list ap) {
  OpenItem* it = liveItem(item);
  if (!it || !format) return QOR_ST_ITEM_REQUEST;
  return writeValues(it, format, ap);
}

QorStatus qorh_xysread(void* item, const char* format, va_list ap) {
  OpenItem* it = liveItem(item);
  if (!it || !format) return QOR_ST_ITEM_REQUEST;
  return readValues(it, format, ap);
}

// Gives what is left for this handle: bytes in a record, entries in a directory.
QorStatus qorh_xysrems(void* item, int64_t* remaining) {
  OpenItem* it = liveItem(item);
  if (!it || !remaining) return QOR_ST_ITEM_REQUEST;
  *remaining = it->node->kind == QOR_ITEM_RECORD ? (int64_t)(it->node->bytes.size() - it->readAt)
                                                 : (int64_t)(it->node->children.size() - it->readAt);
  return 0;
}

// Ends the item and everything opened under it. Closing an item below the root writes nothing to
// disk, as its data is already in the shared tree.
QorStatus qorh_xysclos(void* item, int32_t mode) {
  OpenItem* it = liveItem(item);
  if (!it) return QOR_ST_ITEM_REQUEST;
  QorStatus s = 0;
  if (!it->parent && it->store->writing) {
    // With several write opens of one store only the last one to close commits, when the tree
    // holds the work of all. This must come before endItem, which may delete the store.
    if (mode == QOR_ITEM_CLOSE_COMPLETE && it->store->users == 1) s = commitStore(it->store);
    if (mode == QOR_ITEM_CLOSE_INCOMPLETE) it->store->file.discard();
  }
  // The handle ends even if the commit failed, so a failed close cannot be repeated.
  endItem(it);
  return s;
}

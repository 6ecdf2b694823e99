// The associative-array extension "hkeaa": byte-string keys to int32 values.
#include "qor/hkeaa.h"

#include <new>
#include <string>
#include <unordered_map>

#include "core/extensions.h"
#include "qor/hk_handle.h"

namespace qor::host {

namespace {

// Stores values under byte-string keys in a hash map and serves insert, find and destroy through a
// table of function pointers that CreateArray puts into each new array. The registrar ties the
// extension's name to LoadArrayExtension, and the extension object it returns creates the arrays.
// Each operation casts the base pointer back to Array, so it may be given only arrays made here.
// No lock is taken.
struct Array : HkeaaArray {
  std::unordered_map<std::string, int32_t> entries;
};

int32_t ArrayInsert(HkeaaArray* ha, const void* key, int64_t length, const int32_t* value) {
  if (!key || length < 0 || !value) return -1;
  Array* a = static_cast<Array*>(ha);
  try {
    // The key bytes are copied with their explicit length, so zero bytes count as part of the key.
    // A present key has its value overwritten and gives 1; a new key gives 0.
    auto placed = a->entries.insert_or_assign(std::string(static_cast<const char*>(key), (size_t)length), *value);
    return placed.second ? 0 : 1;
  } catch (const std::bad_alloc&) {
    return -1;
  }
}

int32_t ArrayFind(HkeaaArray* ha, const void* key, int64_t length, int32_t* value) {
  if (!key || length < 0) return 1;
  Array* a = static_cast<Array*>(ha);
  auto it = a->entries.find(std::string(static_cast<const char*>(key), (size_t)length));
  if (it == a->entries.end()) return 1;
  // A null value pointer turns the call into a plain membership test.
  if (value) *value = it->second;
  return 0;
}

void ArrayDestroy(HkeaaArray* ha) { delete static_cast<Array*>(ha); }

const HkeaaArrayOps kArrayOps = {ArrayInsert, ArrayFind, ArrayDestroy};

HkeaaArray* CreateArray(HkeaaExtension*, const HkeaaOptions* options) {
  Array* a = new (std::nothrow) Array;
  if (!a) return nullptr;
  a->ops = &kArrayOps;
  // The memory figure bounds the reservation: at most a tenth of it for the table.
  if (options && options->expectedEntries > 0) {
    // For example, 640 kilobytes give 655360 / 10 / 64 = 1024 entries at most, even if 5000 are
    // expected.
    int64_t cap = options->expectedEntries;
    if (options->memoryKilobytes > 0 && cap > options->memoryKilobytes * 1024 / 10 / 64)
      cap = options->memoryKilobytes * 1024 / 10 / 64;
    try {
      // Reserving is only a head start: when memory runs short here the array is still returned
      // and grows on demand.
      a->entries.reserve((size_t)cap);
    } catch (const std::bad_alloc&) {
    }
  }
  return a;
}

void ReleaseExtension(HkeaaExtension* x) { delete x; }

const HkeaaExtensionOps kExtensionOps = {{nullptr, nullptr}, ReleaseExtension, CreateArray};

void* LoadArrayExtension(HKHandle*, void*) {
  HkeaaExtension* x = new (std::nothrow) HkeaaExtension;
  if (!x) return nullptr;
  x->ops = &kExtensionOps;
  return x;
}

const ExtensionRegistrar kRegistrar("hkeaa", &LoadArrayExtension);

}  // namespace

}  // namespace qor::host

// Records and statuses of the item-store service.
#pragma once
#include <cstddef>
#include <cstdint>

// Item kinds and open modes.
enum : int32_t {
  QOR_ITEM_STORE = 1, QOR_ITEM_DIRECTORY = 4, QOR_ITEM_RECORD = 16,
  QOR_ITEM_READ = 1, QOR_ITEM_CREATE = 2, QOR_ITEM_WRITE = 8, QOR_ITEM_CREATE_STORE = 0x400002,
  QOR_ITEM_CLOSE = 0, QOR_ITEM_CLOSE_COMPLETE = 1, QOR_ITEM_CLOSE_INCOMPLETE = 5,
};

// Statuses of the service (facility 63).
enum : uint32_t {
  QOR_ST_ITEM_NOT_FOUND    = 0x8001F8A1u,  // no item (or store) of that name
  QOR_ST_ITEM_END_OF_LIST  = 0x0001F8AFu,  // a "D" read after the last entry
  QOR_ST_ITEM_NO_INDEX     = 0x8001F8EDu,  // no item of that name with that index
  QOR_ST_STORE_NOT_STORE   = 0x8001F8B0u,  // the file is not an item store
  QOR_ST_STORE_DAMAGED     = 0x8001F8B1u,  // damaged or truncated
  QOR_ST_STORE_VERSION     = 0x8001F8B2u,  // unknown format version
  QOR_ST_ITEM_PAST_END     = 0x8001F8B3u,  // a read past the end of an item
  QOR_ST_ITEM_TOO_LARGE    = 0x8001F8B4u,  // a declared size larger than the item
  QOR_ST_STORE_WRITE       = 0x8001F8B5u,  // the store cannot be written
  QOR_ST_STORE_READ        = 0x8001F8B6u,  // the store cannot be read
  QOR_ST_ITEM_REQUEST      = 0x8001F8B7u,  // a request the item does not allow
  QOR_ST_STORE_NAME        = 0x8001F8B8u,  // not a valid library or member name
};

// The store-attribute record of an open of a store (zeroed by the caller).
struct QorStoreAttributes {
  uint8_t reserved0[8];
  const uint8_t* typeTag;   // 8: set by a read open
  int32_t typeTagLength;    // 16
  uint8_t reserved1[60];
  int64_t createValue;      // 80: 32767 on creation
};
static_assert(offsetof(QorStoreAttributes, typeTag) == 8, "store attributes layout");
static_assert(offsetof(QorStoreAttributes, typeTagLength) == 16, "store attributes layout");
static_assert(offsetof(QorStoreAttributes, createValue) == 80, "store attributes layout");
static_assert(sizeof(QorStoreAttributes) == 88, "store attributes are 88 bytes");

// A directory entry filled by a "D" read.
enum : int32_t { QOR_ITEM_ENTRY_BYTES = 552, QOR_ITEM_ENTRY_NAME = 36 };

// The host-kernel handle: the host's second interface beside the service vectors.
// Modules reach it through Exported_HKHandle and the inline wrappers below; the
// operation table layout is ours, and new operations are appended at the end.
#pragma once
#include <cstdint>
#include "qor/hkchar.h"
#include "qor/status.h"

struct HKHandle;
struct HKPool;
struct HKJournal;
struct HKNlsService;
struct JournalSink;

// Named kernel pool: thread-safe allocate and free, destroy releases every block.
struct HKPoolOps {
  void (*destroy)(HKPool* pool);
  void* (*allocate)(HKPool* pool, int64_t size, uint32_t flags);  // 0x80000000 = zero-filled
  void (*free)(HKPool* pool, void* block);
};
struct HKPool {
  const HKPoolOps* ops;
};
enum : uint32_t { HK_ALLOC_ZERO = 0x80000000u };

// Journal severities.
enum { HKJ_DUMP = 0, HKJ_INFO = 1, HKJ_NOTE = 2, HKJ_WARNING = 3, HKJ_ERROR = 4 };

struct HKJournalOps {
  int (*hasContent)(HKJournal* j);
  QorStatus (*setSink)(HKJournal* j, uint32_t mode, int64_t reserved, JournalSink* sink);
  QorStatus (*flush)(HKJournal* j);
  // Adds one finished entry (wide text of count characters).
  QorStatus (*append)(HKJournal* j, int severity, const HKChar* text, int64_t count);
  void (*clear)(HKJournal* j);
};
struct HKJournal {
  const HKJournalOps* ops;
};

// National-language service (filled by the host's language layer; may be absent).
// Encodings: 1 UTF-8, 2 Latin-1.
enum { HK_ENC_UTF8 = 1, HK_ENC_LATIN1 = 2 };
struct HKTranscoder;
struct HKTranscoderOps {
  // Converts bytes of source into destination (capacity in bytes); 0x803FE807 when truncated.
  QorStatus (*convert)(HKTranscoder* t, const void* source, int64_t bytes, void* destination,
                       int64_t capacity, int64_t* written, int64_t reserved);
  void (*destroy)(HKTranscoder* t);
};
struct HKTranscoder {
  const HKTranscoderOps* ops;
};
// Display widths of texts of one encoding. width: columns of `bytes` bytes;
// fit: bytes of the longest whole-character prefix at most `columns` wide.
// Both return 0, or a negative status for input that is not text of the encoding.
struct HKStringWidth;
struct HKStringWidthOps {
  QorStatus (*width)(HKStringWidth* w, const char* text, int64_t bytes, int64_t* columns);
  QorStatus (*fit)(HKStringWidth* w, const char* text, int64_t bytes, int64_t columns,
                   int64_t* fitBytes);
  void (*release)(HKStringWidth* w);
};
struct HKStringWidth {
  const HKStringWidthOps* ops;
};
struct HKNlsOps {
  HKTranscoder* (*toWide)(HKNlsService* nls, int32_t encoding);    // encoding -> HKChar
  HKTranscoder* (*fromWide)(HKNlsService* nls, int32_t encoding);  // HKChar -> encoding
  QorStatus (*convertedSize)(HKNlsService* nls, int32_t encoding, const void* text, int64_t length,
                             int32_t target, int64_t* size);
  int32_t (*sessionEncoding)(HKNlsService* nls);
  HKChar (*toLower)(HKNlsService* nls, HKChar c);
  HKChar (*toUpper)(HKNlsService* nls, HKChar c);
  int (*classTest)(HKNlsService* nls, HKChar c, uint32_t mask);
  int (*maxCharWidth)(HKNlsService* nls, int32_t encoding);
  // The string-width service of an encoding (display columns of texts), or null.
  HKStringWidth* (*stringWidth)(HKNlsService* nls, int32_t encoding);
  // The session encoding's name as a wide text: at most `capacity` characters
  // into buffer (not terminated), their count in *length; 0 on success.
  QorStatus (*encodingName)(HKNlsService* nls, HKChar* buffer, int64_t capacity, int64_t* length);
};
struct HKNlsService {
  const HKNlsOps* ops;
  void* localeTables;  // the "hknlsudb" extension, when loaded
};

// Operation table. Threads, events, locks, extensions and the language service
// are filled in by the host's thread and language layers.
struct HKHandleOps {
  HKPool* (*poolCreate)(HKHandle* h, const uint32_t* options, int64_t reserved, const char* name);
  void* (*eventCreate)(HKHandle* h, const void* attributes, int64_t r1, int64_t r2);
  void* (*threadCreate)(HKHandle* h, const void* startRecord, int64_t r1, int64_t r2);
  void* (*threadCurrent)(HKHandle* h);
  void* (*lockCreate)(HKHandle* h, const void* params);
  void* (*extensionLoad)(HKHandle* h, const HKChar* name, int64_t length, int64_t reserved, void* handleWord);
  int (*nameValueExists)(HKHandle* h, const HKChar* name, int64_t length);
  QorStatus (*nameValueGet)(HKHandle* h, const HKChar* name, int64_t length, int type, void* value,
                            int64_t* size);
  QorStatus (*nameValueSet)(HKHandle* h, const HKChar* name, int64_t length, int mode, int type,
                            const void* value, int64_t size, int64_t r1, int64_t r2);
};

// Value types of the name/value store.
enum { HKNV_DOUBLE = 2, HKNV_INT64 = 3, HKNV_STRING = 4 };

struct HKHandle {
  const HKHandleOps* ops;
  HKJournal* journal;          // may be null
  HKNlsService* nls;           // may be null
  void* sessionEncoding;       // session-encoding record
  void* mainThreadContext;     // stands in when a thread has no context of its own
  void* hostPrivate;
};

inline HKPool* hkPoolCreate(HKHandle* h, const uint32_t* options, int64_t r, const char* name) {
  return h->ops->poolCreate(h, options, r, name);
}
inline void* hkEventCreate(HKHandle* h, const void* attributes, int64_t r1, int64_t r2) {
  return h->ops->eventCreate ? h->ops->eventCreate(h, attributes, r1, r2) : nullptr;
}
inline void* hkThreadCreate(HKHandle* h, const void* start, int64_t r1, int64_t r2) {
  return h->ops->threadCreate ? h->ops->threadCreate(h, start, r1, r2) : nullptr;
}
inline void* hkThreadCurrent(HKHandle* h) {
  return h->ops->threadCurrent ? h->ops->threadCurrent(h) : nullptr;
}
inline void* hkLockCreate(HKHandle* h, const void* params) {
  return h->ops->lockCreate ? h->ops->lockCreate(h, params) : nullptr;
}
inline void* hkExtensionLoad(HKHandle* h, const HKChar* name, int64_t length, int64_t r, void* word) {
  return h->ops->extensionLoad ? h->ops->extensionLoad(h, name, length, r, word) : nullptr;
}
inline int hkNameValueExists(HKHandle* h, const HKChar* name, int64_t length) {
  return h->ops->nameValueExists(h, name, length);
}
inline QorStatus hkNameValueGet(HKHandle* h, const HKChar* name, int64_t length, int type, void* value,
                                int64_t* size) {
  return h->ops->nameValueGet(h, name, length, type, value, size);
}
inline QorStatus hkNameValueSet(HKHandle* h, const HKChar* name, int64_t length, int mode, int type,
                                const void* value, int64_t size, int64_t r1, int64_t r2) {
  return h->ops->nameValueSet(h, name, length, mode, type, value, size, r1, r2);
}

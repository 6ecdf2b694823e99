// The session encoding and its transcoders, and typed access to the host's
// named options with uniform failure reporting to the host journal.
#pragma once
#include <cstdint>
#include "qor/hk_handle.h"
#include "qor/services/strings_types.h"

enum : uint32_t {
  QOR_ST_OPTION_NOT_INTEGER = 0x8C7FE8C8u,
  QOR_ST_OPTION_NOT_KEYWORD = 0x8C7FE8C9u,
  QOR_ST_LIMIT_RUN_OUT = 0x8C7FE8CAu,
};

// -2^53: hknrstol's answer for a text that is not an integer.
constexpr int64_t QOR_NOT_AN_INTEGER = -(int64_t)9007199254740992LL;

extern "C" {
int32_t zSessCei(void);
void* zLocaleh(void);
HKTranscoder* zSessToHKChar(void);
HKTranscoder* zSessFromHKChar(void);
int32_t zsknls(int32_t encoding);
int64_t zCharToHKChar(const char* bytes, HKChar* destination, int64_t n);

double hknrdget(const HKChar* name, int64_t length, double defaultValue);
int64_t hknrlget(const HKChar* name, int64_t length, int64_t defaultValue);
int64_t hknrtget(const HKChar* name, int64_t length, HKChar* destination, int64_t capacity);
int64_t hknrcget(const HKChar* name, int64_t length, char* destination, int64_t capacity);
QorStatus hknrdset(const HKChar* name, int64_t length, double value);
QorStatus hknrlset(const HKChar* name, int64_t length, int64_t value);
QorStatus hknrtset(const HKChar* name, int64_t length, const HKChar* text, int64_t textLength);
int64_t hknrstol(const HKChar* text);
int32_t hknrlimit(const HKChar* name, int64_t length, int64_t initial);
// Pairs (const HKChar* keyword, int value) follow, ended by a null keyword.
int32_t hknrlook(const HKChar* name, int64_t length, int32_t defaultValue, ...);
}

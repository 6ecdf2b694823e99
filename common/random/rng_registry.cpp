// Choosing a generator by name (with its aliases and the OSENV default) and
// binding a stream to it.
#include <cstring>

#include "qor/random/rand_stream.h"
#include "qor/random/rng_method.h"
#include "qor/runtime/host_chars.h"
#include "qor/runtime/named_options.h"
#include "rng_host.h"

using namespace qor_rng;

typedef void (*RngFiller)(RngMethod*, uint64_t);

namespace {

struct RegistryName {
  const HKChar* name;
  RngFiller fill;
};

// Accepted names by first letter, compared whole and without regard to case.
const RegistryName kNames[] = {
    {U"FRY2X32", zrnfFRY2X32},      {U"FRY2X64", zrnfFRY2X64},       {U"FRY4X64", zrnfFRY4X64},
    {U"HARD", zrnfRDRAND},          {U"HARDWARE", zrnfRDRAND},       {U"LCG31", zrnfLCG31},
    {U"MH3", zrnfMH3},              {U"MT", zrnfMT64},               {U"MT1998", zrnfMT1998},
    {U"MT2002", zrnfMT32},          {U"MT32", zrnfMT32},             {U"MT64", zrnfMT64},
    {U"MTHYBRID", zrnfMTHYBRID},    {U"PCG", zrnfPCG64I},            {U"PCG32I", zrnfPCG32I},
    {U"PCG64I", zrnfPCG64I},        {U"RDRAND", zrnfRDRAND},         {U"SUBKEY32", zrnfSUBKEY32},
    {U"SUBKEY64", zrnfSUBKEY64},    {U"TF", zrnfFRY4X64},            {U"TF2", zrnfFRY2X64},
    {U"TF4", zrnfFRY4X64},          {U"THREEFRY", zrnfFRY4X64},      {U"THREEFRY2X32", zrnfFRY2X32},
    {U"THREEFRY2X64", zrnfFRY2X64}, {U"THREEFRY4X64", zrnfFRY4X64},  {U"TRNG", zrnfRDRAND},
    {U"XOR64", zrnfXOR64},          {U"XOR128", zrnfXOR128},         {U"XOR1024", zrnfXOR1024},
    {U"XOR4096", zrnfXOR4096},      {U"XORGENS", zrnfXORGENS},
};

HKChar upperAscii(HKChar c) { return (c >= U'a' && c <= U'z') ? c - U'a' + U'A' : c; }

}  // namespace

uint32_t zrngmeth(const void* name, int64_t length, RngMethod* method, uint64_t streamFlags) {
  if (!method) return 0;
  HKChar requested[16] = {0};
  int64_t n = 0;
  bool tooLong = false;
  if (name && length != 0) {
    bool wide = (streamFlags & RAND_NAME_WIDE) != 0;
    const char* narrow = static_cast<const char*>(name);
    const HKChar* hk = static_cast<const HKChar*>(name);
    if (length < 0) length = wide ? qkStrTLen(hk) : qkStrLen(narrow);
    // One character per byte, not zCharToHKChar: the 15-character limit and the
    // returned name count the caller's bytes, and no session may exist yet.
    auto at = [&](int64_t i) -> HKChar { return wide ? hk[i] : (HKChar)(unsigned char)narrow[i]; };
    int64_t end = length;
    while (end > 0 && at(end - 1) == U' ') --end;
    int64_t start = 0;
    while (start < end && at(start) == U' ') ++start;
    n = end - start;
    if (n > 15) {
      tooLong = true;
    } else {
      for (int64_t i = 0; i < n; ++i) requested[i] = at(start + i);
      requested[n] = 0;
    }
  }
  if (!tooLong && n == 0) {
    n = hostOptionsReady() ? hknrtget(U"OSENV.QOR_RNG_METHOD", 0, requested, 16) : 0;
    if (n == 0) {
      zrnfMTHYBRID(method, streamFlags);
      return 0;
    }
  }
  if (!tooLong) {
    std::memcpy(method->wide_name, requested, sizeof requested);
    HKChar first = upperAscii(requested[0]);
    for (const RegistryName& r : kNames) {
      if (r.name[0] != first || !hkzseqn(requested, n, r.name, qkStrTLen(r.name))) continue;
      r.fill(method, streamFlags);
      if (r.fill == zrnfRDRAND && !IsRdRandAvailable()) {
        zrnfMTHYBRID(method, streamFlags);
        return RNG_ST_NO_RDRAND;
      }
      return 0;
    }
  }
  zrnfMTHYBRID(method, streamFlags);
  return RNG_ST_UNKNOWN_METHOD;
}

uint32_t zrand_method(const void* name, int64_t length, RandStream* stream) {
  if (!stream) return RNG_ST_NULL;
  if (!stream->method) {
    // A zero-filled stream owns its descriptor and its state area.
    stream->method = &stream->embedded_method;
    if (!stream->state) stream->state = stream->state_area;
  }
  RngMethod* m = stream->method;
  if (stream->requested_method == (const void*)m->name) return 0;
  stream->requested_method = m->name;
  if (name && length != 0) {
    stream->stream_flags |= RAND_REPORT_CHOICE;
    stream->stream_flags &= ~(uint64_t)RAND_CHOICE_REPORTED;
  }
  stream->status = zrngmeth(name, length, m, stream->stream_flags);
  stream->uniform = m->double_default;
  stream->state_size = m->blob_size ? (uint64_t)m->blob_size() : 0;
  std::memcpy(stream->method_name, m->wide_name, sizeof stream->method_name);
  stream->ready = 0;
  return stream->status;
}

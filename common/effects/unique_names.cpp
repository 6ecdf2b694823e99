// Unique parameter names: a repeated name gets the count of its repetitions
// as a suffix ("x", "x", "x" -> "x", "x2", "x3"), cut to fit the name limit.
#include <cmath>
#include <cstring>

#include "levelize_internal.h"
#include "qor/runtime/byte_strings.h"
#include "qor/runtime/level_tree.h"
#include "qor/runtime/pool_handlers.h"
#include "qor/services.h"

namespace {

struct NameEntry {
  TreNode links;
  int32_t counter;
  int32_t reserved;
  char text[8];  // W bytes blank-filled, then a terminating zero
};
const int32_t kTextOffset = (int32_t)offsetof(NameEntry, text);
// The text runs past the declared array into the rest of the allocation.
char* textOf(NameEntry* e) { return reinterpret_cast<char*>(e) + kTextOffset; }

int32_t Digits(int32_t c) { return (int32_t)std::floor(std::log10((double)c)) + 1; }

}  // namespace

extern "C" {

void zlevUniqueParmNames(LevelizeModel* m, MemPool* pool, int32_t nameLimit) {
  const int32_t n = m->columnCount;
  if (n < 1 || !m->parmNames) return;
  int32_t longest = 0;
  for (int32_t c = 0; c < n; c++) {
    const int32_t len = m->parmNames[c] ? wzstlen(m->parmNames[c]) : 0;
    if (len > longest) longest = len;
  }
  int32_t W = (int32_t)std::floor(std::log10((double)n + 1.0)) + longest + 1;
  if (nameLimit < W) W = nameLimit;
  if (W < 1) W = 1;
  // A refused request ends the step with the insufficient-memory message;
  // the scratch pool goes however the step ends.
  ZlevPrivatePool guard{xmpoolc(0, 1024, 0)};
  if (!guard.pool) qorOutOfMemory();
  MemPool* scratch = guard.pool;
  TreNode* root = nullptr;
  const int64_t entrySize = kTextOffset + W + 1;
  for (int32_t c = 0; c < n; c++) {
    NameEntry* entry = static_cast<NameEntry*>(vmalcp_handler(scratch, entrySize, 0x3006));
    if (!entry) qorOutOfMemory();
    entry->counter = 1;
    const char* name = m->parmNames[c] ? m->parmNames[c] : "";
    const int32_t oldLength = wzstlen(name);
    wzstmov(name, oldLength, textOf(entry), W);
    const int32_t cut = oldLength < W ? oldLength : W;
    textOf(entry)[cut] = 0;
    bool changed = false;
    if (c > 0) {
      // Blank-padded keys over W bytes: trailing blanks do not count.
      char* key = textOf(entry);
      auto pad = [&]() {
        const int32_t len = wzstlen(key);
        for (int32_t k = len; k < W; k++) key[k] = ' ';
      };
      for (;;) {
        pad();
        NameEntry* match = static_cast<NameEntry*>(ztrefdf(&root, entry, W, kTextOffset, nullptr));
        if (!match) break;
        const int32_t count = ++match->counter;
        entry->counter = count;
        const int32_t d = Digits(count);
        const int32_t at = d > W - cut ? W - d : cut;
        char digits[16];
        xpsstr(digits, sizeof digits, "%d", count);
        std::memcpy(key + at, digits, (size_t)d);
        for (int32_t k = at + d; k < W; k++) key[k] = ' ';
        key[at + d] = 0;
        changed = true;
      }
    }
    // The entry's text from here on is its name, blank-padded in the tree.
    {
      for (int32_t k = 0; k < W; k++)
        if (textOf(entry)[k] == 0)
          for (int32_t q = k; q < W; q++) textOf(entry)[q] = ' ';
      textOf(entry)[W] = 0;
    }
    const int32_t newLength = wzstrip(textOf(entry), W);
    if (changed) m->flags2 |= QOR_LEV2_NAMES_MADE_UNIQUE;
    if (changed || newLength != oldLength) {
      char* target = m->parmNames[c];
      if (!target || newLength > oldLength) {
        if (target) vmfree_handler(pool, target, -1, 4);
        target = static_cast<char*>(vmalcp_handler(pool, newLength + 1, 0x3006));
        if (!target) {
          m->parmNames[c] = nullptr;
          qorOutOfMemory();
        }
        m->parmNames[c] = target;
      }
      std::memcpy(target, textOf(entry), (size_t)newLength);
      target[newLength] = 0;
    }
    ztrebdf(&root, entry, W, kTextOffset, nullptr);
  }
}

}  // extern "C"

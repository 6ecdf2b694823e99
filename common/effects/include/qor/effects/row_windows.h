// Rows of a pass levelized ahead on the threads: the group's rows a window at
// a time, each window cut among the caller's ranges of rows (each with a
// reader and copies of the handle of its own), while the reading thread works
// through the window before. The caller keeps what each row yields in two
// window buffers of its own (0 and 1, window w in buffer w % 2) and takes the
// rows in order; a row's values are those the reading thread would have
// found, so the pass gives the bits of one thread.
#pragma once
#include <cstdint>
#include <cstring>

struct LevelizeRowWindows;

// Rows of one window.
enum : int64_t { ZLEV_WINDOW_ROWS = 32768 };

struct LevelizeWindowOps {
  void* owner;
  int32_t ranges;
  // Sets range k to rows first .. end - 1 of the group (reading thread, no
  // range being read); 0 ok.
  int32_t (*set)(void* owner, int32_t k, int64_t first, int64_t end);
  // Levelizes range k's rows (as last set) into window buffer `buffer`, row r
  // at slot r - base; on a thread of the puddle.
  void (*levelize)(void* owner, int32_t k, int32_t buffer, int64_t base);
};

// Null where the threads cannot be had (the caller then levelizes every row
// itself). The first window is started.
LevelizeRowWindows* zlevWindowsOpen(const LevelizeWindowOps& ops, int64_t rows, int32_t threads);
// Row l of the group, taken in order: 1 and the buffer and slot that hold it
// once its window is done, 0 where the reading thread levelizes it itself
// (a window whose ranges could not be set, and every row after it).
int32_t zlevWindowsTake(LevelizeRowWindows* w, int64_t l, int32_t* buffer, int64_t* slot);
// Waits for the window the threads hold, then frees w.
void zlevWindowsClose(LevelizeRowWindows* w);
// The pass ends early: the threads finish the window they hold and end
// (the caller's ranges may be closed after this), and w is freed.
void zlevWindowsAbandon(LevelizeRowWindows* w);

// n values of a row from one place to the other (none: neither place need
// exist), as the taking of a row ahead copies them.
template <class T>
inline void zlevCopyValues(T* to, const T* from, int64_t n) {
  if (n > 0) std::memcpy(to, from, sizeof(T) * (size_t)n);
}

// The rows of the data pass's second read levelized ahead on the threads: the
// group's rows a window at a time, each window cut among ranges of rows that
// each have a reader and a copy of the handle of their own, while the reading
// thread works through the window before. The reading thread takes each row's
// levels, values and effect values into the handle in place of levelizing the
// row itself; they are those it would have found, so nothing else changes.
#pragma once
#include <cstdint>

struct NrvContext;
struct LevelizeModel;
struct NrvLevelizedRows;

// Null where the reading thread levelizes the rows itself: NOTHREADS, one thread, a small
// group, or a handle or model whose rows the ranges cannot levelize alike.
// fixed: the model the second read levelizes each row with; random: the one it
// refreshes for the random-effect columns, or null.
NrvLevelizedRows* nrvLevelizedRowsOpen(NrvContext* c, LevelizeModel* fixed, LevelizeModel* random, int64_t rows);
// Row l of the group (rows are taken in order): what zlevrgd(h, y, w or null,
// null) with the fixed model leaves in the handle, the responses in y and the
// weight in *w; its status word.
uint32_t nrvLevelizedRowsTake(NrvLevelizedRows* x, int64_t l, double* y, double* w);
// Row l's effect values of the random model, as its refresh finds them.
void nrvLevelizedRowsRandom(NrvLevelizedRows* x, int64_t l);
void nrvLevelizedRowsClose(NrvLevelizedRows* x);
// The step ends in the middle of the pass: the threads finish the window they
// hold and end, and x is freed.
void nrvLevelizedRowsAbandon(NrvLevelizedRows* x);

// The data pass's rows levelized ahead on the step's threads: each window of
// rows is cut among ranges that read their rows with readers of their own,
// levelize every model of the pass for each row and read its roles, while
// the reading thread works through the window before. The reading thread
// takes each row's statuses, levels, values, effect values and roles in
// place of levelizing and reading the row itself; they are what it would
// have found, so every sum, record and table keeps its bits.
#pragma once
#include <cstdint>

struct TvlProcState;
struct TvlRowsAhead;

namespace tvl_data {
struct Roles;
}

// The models of a row, in the order the pass levelizes them.
enum TvlAheadModel { TVL_AHEAD_SUBJECT, TVL_AHEAD_GROUP, TVL_AHEAD_FIXED, TVL_AHEAD_GSIDE, TVL_AHEAD_RSIDE,
                     TVL_AHEAD_MODELS };

// Null where the reading thread levelizes the rows itself: one thread, a
// small group, programming statements (their runs are made on the reading
// thread), or models whose rows the ranges cannot levelize alike. roles: the
// pass's own binding (the ranges bind theirs alike).
TvlRowsAhead* tvlRowsAheadOpen(TvlProcState* s, const tvl_data::Roles& roles, int64_t rows);
// Row f of the group (rows taken in order): 1 when the ranges hold it, 0
// when the reading thread levelizes it itself.
int32_t tvlRowsAheadRow(TvlRowsAhead* x, int64_t f);
// For the row held: model k's status, with its levels and values put in the
// handle (its model set to it) and its effect values in the model, as its
// zlevrgd leaves them.
uint32_t tvlRowsAheadModel(TvlRowsAhead* x, int32_t k);
// For the row held: the roles' values, as readRoles leaves them.
void tvlRowsAheadRoles(TvlRowsAhead* x, tvl_data::Roles* roles);
// Waits for the window the threads hold, ends them and frees x (also where
// the step ends in the middle of the pass: the state's rowsAhead).
void tvlRowsAheadClose(TvlRowsAhead* x);

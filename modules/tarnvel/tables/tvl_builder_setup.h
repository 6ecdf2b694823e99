// The procedure's main table builder, made on first use when the statement
// parser has not made it.
#pragma once

struct TvlProcState;
struct TvlTableBuilder;

TvlTableBuilder* tvlMainBuilder(TvlProcState* state);
// The state's second builder (a table that stays open while others are
// made: the iteration history), made on first use.
TvlTableBuilder* tvlSecondBuilder(TvlProcState* state);

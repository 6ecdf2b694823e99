// The procedure's main table builder, made on first use when the statement
// parser has not made it.
#pragma once

struct TvlProcState;
struct TvlTableBuilder;

TvlTableBuilder* tvlMainBuilder(TvlProcState* state);

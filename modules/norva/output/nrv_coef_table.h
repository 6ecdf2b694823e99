// The Coef table of an L matrix.
#pragma once
#include <cstdint>

struct NrvContext;
struct LMatrix;

extern "C" {
// One Coef table: the rows of L over the fixed columns and, with M (its rows
// over the nColsMme - p random columns), over the random ones. format and
// argument make the table's label; *counter rises by one and is shown in the
// LMatrix column.
void nrvoutl(NrvContext* ctx, const LMatrix* L, const LMatrix* M, const char* format, const char* argument,
             int32_t* counter);
}

// Short names of the design columns for the matrix listings.
#pragma once
#include <cstdint>

struct KtlContext;

enum { KTL_COLUMN_NAME = 13 };

// Fills 13 blank-padded bytes per design column (names) and per effect its
// name width with one blank and the widest level per CLASS variable (widths,
// indexed by effect number). Names longer than 12 characters become
// generated names; the MatrixRepresentation table then tells what they stand
// for (not under NOPRINT).
void ktlname(KtlContext* ctx, char* names, int32_t* widths);
// The generated name of counter g: "Dummy" and its last three digits (8 bytes).
void ktlGeneratedName(int32_t g, bool classEffect, char* out);

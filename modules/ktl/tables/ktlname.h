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
// The parameter name of column c of effect e for the coefficient tables: the
// effect's name padded to the longest effect name of the model, then per
// CLASS variable a blank and the level without its surrounding blanks.
#include <string>
std::string ktlParmName(KtlContext* ctx, int32_t e, int32_t c);
// The widest level text of the model's effects: per effect the sum over its
// CLASS variables of their format width and one.
int32_t ktlLevelTextWidth(KtlContext* ctx);

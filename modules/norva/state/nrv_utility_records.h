// The three utility members of a BY group and their records.
//
// UTDATA, one record of recordWidth doubles per observation, in storage
// order: the X row (p), the random-effect row without SUBJECT= and GROUP=
// effects (q'), the responses, the residual index values (nRIndexValues),
// the coordinates of the RANDOM blocks (nGCoordValues) and of the residual
// blocks (nRCoordValues), then the weight (with a WEIGHT variable) and the
// MODRES= value (with MODRES=), in that order.
// UTRAW, one packed [X Z y]'W[X Z y] of mmeyPackedSize doubles per subject.
// UTOBS, one double per input observation: its storage position.
#pragma once
#include <cstdint>

struct NrvContext;
struct NrvCovStruct;

enum NrvUtilityMember { NRV_UT_DATA = 0, NRV_UT_RAW = 1, NRV_UT_OBS = 2 };

// Offsets of the sections of one UTDATA record.
struct NrvUtDataLayout {
  int32_t xOffset;         // 0
  int32_t zOffset;         // p
  int32_t responseOffset;  // p + q'
  int32_t indexOffset;     // behind the responses
  int32_t gCoordOffset;
  int32_t rCoordOffset;
  int32_t weightOffset;    // -1 without a WEIGHT variable
  int32_t modResOffset;    // -1 without MODRES=
  int32_t width;           // recordWidth
};

// The layout of the context's model; also stores recordWidth.
NrvUtDataLayout nrvUtDataLayout(NrvContext* ctx);

// Opens the member, or resets it when it is open already. A failing open
// ends the step with the host's status.
void nrvutOpen(NrvContext* ctx, NrvUtilityMember member);

// Opens or resets the member and writes `records` copies of record (bytes each),
// so that every position exists before records are written at their places.
void nrvutPrefill(NrvContext* ctx, NrvUtilityMember member, int64_t records, const void* record, int64_t bytes);

// Record k of bytes length: write it or read it. A failing point, write or
// read ends the step with the host's status.
void nrvutWrite(NrvContext* ctx, NrvUtilityMember member, int64_t k, const void* record, int64_t bytes);
void nrvutRead(NrvContext* ctx, NrvUtilityMember member, int64_t k, void* record, int64_t bytes);
// Record k of count doubles into a member that holds nothing from it on (just
// opened or reset, nothing written there yet): long runs of +0.0 are left as
// gaps, which read back as zeros, so they cost neither writing nor space.
void nrvutWriteFresh(NrvContext* ctx, NrvUtilityMember member, int64_t k, const double* record, int64_t count);
// A held UTRAW record 0 (rawRecordHeld) into its file.
void nrvutWriteHeldRecord(NrvContext* ctx);
// bytes of record k (recordBytes long) from offset on; a held UTRAW record 0
// is read from memory.
void nrvutReadPart(NrvContext* ctx, NrvUtilityMember member, int64_t k, int64_t recordBytes, int64_t offset,
                   void* part, int64_t bytes);

// The residual index values of one observation into out (nRIndexValues of
// them): per residual block with GROUP level 0, from its model's design row
// (rows: repeatedModel, local ADD, local EXP, local QUAD). Returns the count.
int32_t nrvResidualIndexValues(const NrvContext* ctx, const double* const rows[4], double* out);

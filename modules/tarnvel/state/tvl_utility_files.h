// The utility members of a Tarnvel step in the host library WORK: opened on
// first use, started anew (position -2) by every later BY group.
#pragma once
#include <cstdint>

struct TvlProcState;

// Opens the member (up to 8 characters) into *handle, or starts the one
// already open anew: 0, or 6 when the host refuses.
int32_t tvlutOpenMember(void** handle, const char* member);
// Opens UTDATA, or starts it anew: 0, or 6 when the host refuses.
int32_t tvlutOpenData(TvlProcState* s);
// Record k of UTDATA, bytes long: 0, or 6 on a failed position, write or read.
int32_t tvlutWriteData(TvlProcState* s, int64_t k, const void* record, int64_t bytes);
int32_t tvlutReadData(TvlProcState* s, int64_t k, void* record, int64_t bytes);
// UTOBS the same way; its records are cells long (64-bit integers).
int32_t tvlutOpenIndex(TvlProcState* s);
int32_t tvlutWriteIndex(TvlProcState* s, int64_t k, const int64_t* record, int64_t cells);
// Positions at record k, or reads the next record when k is negative.
int32_t tvlutReadIndex(TvlProcState* s, int64_t k, int64_t* record, int64_t cells);
// Records written one after another from a given one on, handed to the
// member a block at a time: a position and a write per record cost more than
// the record's own work in a pass over many observations.
struct TvlRecordRun {
  void* member;
  int64_t recordBytes;
  int64_t first;     // the record the block's first one is
  int64_t held;      // records in the block
  int64_t capacity;  // room for
  char* block;
};
// Starts a run at record `first` of the member (the UTDATA or UTOBS handle):
// 0, or 6 without a member or memory.
int32_t tvlutRunBegin(TvlProcState* s, TvlRecordRun* run, void* member, int64_t first, int64_t recordBytes);
// The next record: 0, or 6 when a block could not be written.
int32_t tvlutRunPut(TvlRecordRun* run, const void* record);
// Writes the records the run holds: 0, or 6 on a failed position or write.
int32_t tvlutRunEnd(TvlRecordRun* run);
// UTRMAT, started anew and positioned at its start: 0, or 6 when the host
// refuses.
int32_t tvlutOpenRMatrix(TvlProcState* s);

// Row ranges of a levelization: the rows of the BY group a handle reads, cut
// into consecutive ranges that are each read by a host reader of their own
// through a copy of the handle with per-row state of its own (CLASS levels,
// continuous values, formatted texts, effect values, fetch buffers). The
// level tables, the text lookups and the variable records stay shared and
// are only read, so the ranges can be levelized on threads of their own;
// zlevrgd on a range's handle gives each row what it gives on the handle.
#pragma once
#include <cstdint>

#include "qor/effects/levelize_handle.h"

struct LevelizeRange {
  LevelizeHandle handle;   // zlevrgd(&range->handle, ...) levelizes the current row
  LevelizeModel model;     // the handle's model with effect values of its own
  LevelizeSource source;   // the lists and buffers of the range's reader
  LevelizeClassVar aux[3]; // auxA, auxB, auxC: the fetch writes their values
  int64_t first, end;      // the rows of the group it reads (0-based)
};

struct LevelizeRanges {
  int32_t count;
  LevelizeRange* ranges;
  int64_t rows;            // of the group
  void* arrays;            // what the ranges own
};

// Rows below which a group is not cut, and the most ranges of one group.
enum : int32_t { ZLEV_RANGE_MIN_ROWS = 16384, ZLEV_RANGE_MOST = 32 };

extern "C" {
// 1 when zlevrgd of a model on a range's handle reads and writes nothing that
// other ranges share (no fixed levels, lags, constructed effects or usage record).
int32_t zlevRangeModelPossible(const LevelizeModel* m);
// 1 when the handle's rows can be levelized by ranges: the default fetch of
// its data set's BY group, fixed levels, lags, constructed effects, levels
// kept by row, usage records and row hooks all absent.
int32_t zlevRangesPossible(const LevelizeHandle* h);
// 1 when the handle's rows can be read by ranges (each range's values
// fetched by the caller; zlevrgd may need what zlevRangesPossible asks too).
int32_t zlevRangesReadable(const LevelizeHandle* h);
// The rows of the BY group the handle reads (its iterInit called).
int64_t zlevRangeGroupRows(const LevelizeHandle* h);
// How many ranges a group of rows is cut into: one per ZLEV_RANGE_MIN_ROWS
// rows, at most ZLEV_RANGE_MOST and at most as many as keep bytesPerRange
// (the caller's sums of one range) within 256 MB. It depends on the data
// only, so that every thread count cuts the rows, and adds them up, alike.
int32_t zlevRangeCount(int64_t rows, double bytesPerRange);
// Cuts the group's rows into count ranges of nearly equal size (on the
// calling thread, before any range is read); 0 ok, nonzero when they cannot
// be had (the handle then reads the rows itself).
int32_t zlevRangesOpen(LevelizeHandle* h, int32_t count, LevelizeRanges* out);
// zlevRangesOpen for ranges that are read (zlevRangesReadable) but not levelized.
int32_t zlevRangesOpenReading(LevelizeHandle* h, int32_t count, LevelizeRanges* out);
// Sets range k to rows first .. end - 1 of the group (on the calling thread,
// while no range is read); 0 ok.
int32_t zlevRangeSet(LevelizeRanges* ranges, int32_t k, int64_t first, int64_t end);
// A copy of another model of the handle (one it switches to for a row) with
// effect values of its own, for range k's handle; freed with the ranges.
LevelizeModel* zlevRangeModelCopy(LevelizeRanges* ranges, int32_t k, const LevelizeModel* m);
// The next row of a range: 1 when it is current, 0 when the range is done.
int32_t zlevRangeNext(LevelizeRange* r);
// The reader's observation number of the range's current row.
int64_t zlevRangeObservation(const LevelizeRange* r);
void zlevRangesClose(LevelizeRanges* ranges);
}

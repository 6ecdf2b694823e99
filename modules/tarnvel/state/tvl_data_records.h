// The records of the Tarnvel data pass: the status bits of one observation,
// the exclusion counters and the own levels of a response outside CLASS (the
// per-distribution summaries are in state/tvl_dist_table.h).
#pragma once
#include <cstdint>

struct TvlProcState;

// Status word of one observation read.
enum : int32_t {
  TVL_OBS_RESPONSE_MISSING = 0x01,
  TVL_OBS_WEIGHT = 0x02,
  TVL_OBS_DESIGN = 0x04,
  TVL_OBS_FREQ = 0x08,
  TVL_OBS_INVALID_RESPONSE = 0x10,
  TVL_OBS_SUBJECT = 0x20,
  TVL_OBS_REQUIRED = 0x40,
  TVL_OBS_USED = 0x80,
  TVL_OBS_SUBJECT_VALUE = 0x100,
};

// Observations excluded, reason by reason (an observation can count under
// several reasons). The NObs detail row of reason i is message 940 + i, its
// log note text 514 + i.
enum : int32_t { TVL_EXCLUSION_REASONS = 20 };
struct TvlExclusionCounts {
  int64_t count[TVL_EXCLUSION_REASONS];
};

// The response record's own levels, for a levelled response that is no
// CLASS variable: its distinct values in ascending order.
struct TvlResponseLevels {
  int32_t count;
  int32_t textWidth;
  double* values;
  char** texts;              // textWidth bytes each, blank-padded
};

// The flags of a summary made for code c (both 0 when the code has neither).
void tvlSummaryFlags(int32_t code, bool censored, int16_t* familyFlag, int16_t* scaleFlag);
// After-pass summaries and fit set-up of the group (rank and log determinant
// of the fixed crossproduct, the constants, the tables); 0 go on, 1 skip.
int32_t tvlDataSummaries(TvlProcState* s);
// The likelihood strategy and its sub-code of the group, from the method,
// the strategy options, the sub-subject mode and the subject structure; the
// sub-subject mode is switched off where the strategy does not use it.
void tvlLikeStrategy(TvlProcState* s);
// After the RANDOM set-up: a W transform the covariance model does not
// allow (R-side parameters, an optimized scale, no G side) becomes the Q
// transform.
void tvlKeepWTransform(TvlProcState* s);
// Rank and natural log determinant of the leading n x n block of a packed
// (lower, by rows) symmetric matrix, columns taken in order: a column whose
// pivot is not above tolerance times its diagonal is left out.
int32_t tvlPackedRankLogDet(const double* packed, int32_t n, double tolerance, double* logDet, double* work);

struct LevelizeModel;
// The cells of a model's effects in a UTDATA record: per effect its level
// and the product of its continuous values (two cells when it has both,
// else the one it has, 1 for neither); with levelsOnly one level per effect.
int32_t tvlEffectCells(const LevelizeModel* m, bool levelsOnly);
void tvlPutEffectCells(const LevelizeModel* m, bool levelsOnly, double* cell);
// Gives the cells back to the model's effect values.
void tvlGetEffectCells(LevelizeModel* m, bool levelsOnly, const double* cell);

// The response, trials, weight, frequency and offset of the input's current
// observation, as the data pass reads them (1, 1, 1 and 0 for a role the
// model does not have), for passes after the data pass.
struct TvlRoleReader;
struct TvlRoleValues {
  double response, trials, weight, freq, offset;
};
TvlRoleReader* tvlRoleReaderOpen(TvlProcState* s);
void tvlRoleReaderRead(TvlRoleReader* r, TvlRoleValues* out);

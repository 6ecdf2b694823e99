// The observation pass of a BY group: the model and its CLASS levels, the
// status of every observation, the missing-value patterns of the dependents,
// the level tables, and the reading of one pattern's observations.
#pragma once
#include <cstdint>
#include <vector>

struct KtlContext;
struct ZktPass;
struct LevelizeModel;
struct LevelizeRange;
struct LevelizeRanges;

// Observation status.
enum : int32_t {
  KTL_OBS_UNUSABLE = -1,    // a CLASS, ABSORB or continuous model value is missing
  KTL_OBS_NO_DEPENDENT = 0, // frequency or weight invalid, or no dependent usable
  KTL_OBS_ALL = 1,          // usable for every dependent
  KTL_OBS_SOME = 2,         // usable for the dependents present
};

// One observation as the pass reads it.
struct KtlObservation {
  int32_t status;
  double frequency;       // the counted frequency: a FREQ value truncated, 0 when invalid
  double weight;          // 1 without WEIGHT
  double* y;              // the dependents
  uint8_t* usable;        // per dependent
  const char* absorb;     // the formatted ABSORB values, one after the other
  uint8_t weightDropped;  // the WEIGHT value is zero or negative
  uint8_t freqDropped;    // the FREQ value is below 1 or above 2147483647
  uint8_t freqTruncated;  // the FREQ value was not an integer
};

// An observation with arrays of its own for the dependents' values and flags.
struct KtlObservationArrays {
  std::vector<double> y;
  std::vector<uint8_t> usable;
  KtlObservation obs{};
  explicit KtlObservationArrays(int32_t dependents) : y((size_t)dependents + 1), usable((size_t)dependents + 1) {
    obs.y = y.data();
    obs.usable = usable.data();
  }
};

// Builds the model, the variable lists and the pass record once per step.
void zktinit(KtlContext* ctx);
// Levelizes the current BY group, counts, forms the patterns and prints the
// level tables. 0 done, 1 no usable observation, 2 a REF= value matches no
// level, -1 too many levels.
int32_t zlvknt(KtlContext* ctx);
// Pattern iteration of the current BY group.
void zktpsli(ZktPass* pass);
int32_t zktpslc(ZktPass* pass);
void zktpsln(ZktPass* pass);
// The design of the current pattern (its dependents and sizes).
void zktbldi(KtlContext* ctx);
// Reading the BY group's observations again.
void zktReadStart(KtlContext* ctx);
bool zktReadNext(KtlContext* ctx, KtlObservation* obs);
// The BY group's rows by ranges of their own, each with its reader and its
// copy of the pass's handle (see qor/effects/row_ranges.h), where the pass
// can read them so (no ABSORB) and the group has rows enough for two ranges;
// false: read them with zktReadNext. bytesPerRange: the caller's sums of one
// range, which bound the number of ranges.
bool zktRangesOpen(KtlContext* ctx, double bytesPerRange, LevelizeRanges* ranges);
// The next observation of a range, as zktReadNext reads it (on any thread).
bool zktRangeNext(KtlContext* ctx, LevelizeRange* r, KtlObservation* obs);
// Calls work on each of count items, on up to `threads` threads of a puddle
// (on this thread when one is asked for or the puddle cannot be had); the
// threads used.
int32_t zktRunRanges(int32_t threads, int32_t count, void (*work)(void* item), void* const* items);
// Releases what a pattern's analysis holds.
void ktlEndPattern(KtlContext* ctx);
// Releases what the pass holds at the end of the step.
void ktlReleasePass(KtlContext* ctx);
// CLASS formatted widths are capped so that a level node with its key stays
// within 32767 bytes (172/81 names each capped variable).
enum { KTL_MAX_FORMAT_WIDTH = 32675 };
void ktlCapFormatWidths(LevelizeModel* model);
// The counted frequency of a FREQ value: truncated, 0 outside [1, 2^31 - 1].
double ktlCountedFrequency(double value);

// The comparison context of one MEANS effect and dependent, the method flags
// of the statement, and the computations of the comparison engine that do not
// write output: preparation of the context, the critical value of every
// single-step method, display precision, the ordering of the means, the
// homogeneous ranges of a lines display and their layout in line columns.
#pragma once
#include <cstdint>

// Method codes of the engine.
enum : int32_t {
  MC_DUNCAN = 2, MC_WALLER = 3, MC_SNK = 4, MC_T = 5, MC_SMM = 6, MC_SCHEFFE = 7, MC_TUKEY = 8, MC_BON = 9,
  MC_SIDAK = 10, MC_REGWF = 11, MC_REGWQ = 12, MC_GABRIEL = 15, MC_DUNNETT = 16, MC_DUNNETTU = 17,
  MC_DUNNETTL = 18,
};
// Comparison kinds: limits for differences, limits for means, lines.
enum : int32_t { MC_KIND_DIFFERENCES = 0, MC_KIND_MEANS = 1, MC_KIND_LINES = 2 };

// The four option bytes of the statement; flag f is bit 0x80 >> (f % 8) of byte f / 8.
struct MeansMethodFlags {
  uint8_t bytes[4];
};
enum : int32_t {
  MMF_CLM = 0, MMF_NOSORT, MMF_DUNCAN, MMF_WALLER, MMF_SNK, MMF_T, MMF_GT2, MMF_SCHEFFE,
  MMF_TUKEY, MMF_BON, MMF_SIDAK, MMF_REGWF, MMF_REGWQ, MMF_PERITZF, MMF_PERITZQ, MMF_GABRIEL,
  MMF_DUNNETT, MMF_DUNNETTU, MMF_DUNNETTL, MMF_HOVTEST, MMF_WELCH, MMF_LEVENE, MMF_BF, MMF_OBRIEN,
  MMF_MBF, MMF_BARTLETT, MMF_UNUSED, MMF_BF_SCALE, MMF_MBF_SCALE, MMF_BARTLETT_EXACT, MMF_PLOTS_NONE,
  MMF_LINESTABLE,
};
inline bool mmfTest(const MeansMethodFlags* f, int32_t flag) {
  return (f->bytes[flag / 8] & (0x80u >> (flag % 8))) != 0;
}
inline void mmfSet(MeansMethodFlags* f, int32_t flag, bool on) {
  const uint8_t bit = (uint8_t)(0x80u >> (flag % 8));
  f->bytes[flag / 8] = on ? (uint8_t)(f->bytes[flag / 8] | bit) : (uint8_t)(f->bytes[flag / 8] & ~bit);
}

struct MeansCompareContext {
  double alpha;
  double* level_nobs;         // per level: sum of frequencies
  double* level_size;         // per level: sum of weights; the size of a level for every method
  int32_t level_count;
  int32_t active_levels;      // levels of positive size: the k of every critical value
  int32_t control_two;        // positions of the controls of DUNNETT, DUNNETTU, DUNNETTL
  int32_t control_upper;
  int32_t control_lower;
  uint8_t equal_sizes;
  double crit_raw;            // the distribution quantile; missing when none was found
  double crit;                // the critical value in standard-error units
  double* level_mean;         // the most negative double for a level of size 0
  const char* effect_name;
  char** level_label;         // blank-padded, left-justified after zmceknt
  int32_t* level_label_len;
  int32_t label_width;
  double error_df;
  double mse;
  double se_unit;
  double msd;                 // crit times se_unit
  int32_t value_width;
  int32_t value_decimals;
  char* dependent_name;
  double kratio;
  double effect_f;
  double harmonic_size;
  double max_size;
  int32_t letter_index;
  uint8_t stepwise;
  double* stage_crit;         // per p = 2 .. k (entry p - 2): the stage criterion
  int32_t* line_end;
  int32_t size_class_count;
  double* size_class;         // distinct positive sizes, descending
  double* size_class_freq;
  int32_t noint;
  int32_t weights_differ;
};

// Derived fields of a filled context. The size-class arrays come from the
// session pool; 183/115 is logged when sums of weights differ from counts.
void zmceknt(MeansCompareContext* c);
// Critical value of a single-step method: 1 with crit_raw, crit and msd set,
// 0 when none was found (crit and msd untouched).
int32_t zmccrit(MeansCompareContext* c, int32_t kind, int32_t method);
// The values a failure report names: the distribution letter ("F", "M", "Q",
// "D"), the parameter and the level tried; false for Waller-Duncan and the
// multistage methods.
bool zmcFailureTerms(const MeansCompareContext* c, int32_t kind, int32_t method, char* letter,
                     int32_t* parameter, double* level);

// Display width and decimals of one value with s significant digits.
void zpsig(int32_t s, int32_t maxWidth, int32_t* width, int32_t* decimals, double x);
// One width and number of decimals for two magnitudes; returns the rounding unit.
double zpsig2(int32_t s, int32_t maxWidth, int32_t* width, int32_t* decimals, double* unit, double g, double h);
// Width of the integer digits of a vector of values (mode 6 only).
void zvbest(int32_t mode, const double* values, int32_t valueSize, int32_t stride, int32_t count, int32_t* width,
            int32_t* decimals, void* cache);
// Orders the levels by descending mean (counts, sizes and labels move along).
int32_t zmcsort(MeansCompareContext* c);

// The homogeneous ranges of the ordered means: line_end from the stage
// criteria (stepwise) or msd; regwf compares F values instead of ranges.
void zmcLineEnds(MeansCompareContext* c, bool regwf);

// The layout of the lines of one method.
enum { MC_LINE_COLUMNS = 60 };
struct LineRecord {
  int32_t column;  // grid position, then the display column
  int32_t first;
  int32_t last;
};
struct MeansLineLayout {
  int32_t k;
  int32_t lineCount;
  LineRecord lines[MC_LINE_COLUMNS];
  char* rows;             // 2k - 1 rows of 60 characters
  int32_t* rank;          // per position its rank by descending mean
  int32_t columnCount;    // occupied grid positions
  int32_t occupied[MC_LINE_COLUMNS];
};
// Lays out the lines of the context's line_end; 1 done, 0 when more than
// 60 lines are needed or none is free (the arrays are freed then). The
// letters advance letter_index. mcLayoutFree releases a finished layout.
int32_t zmcLayout(MeansCompareContext* c, MeansLineLayout* layout);
void zmcLayoutFree(MeansLineLayout* layout);
// The characters of the occupied positions of one text row.
void zmcLayoutRow(const MeansLineLayout* layout, int32_t row, char* out);
// The letter of line n (1-based) of a method.
char zmcLineLetter(int32_t index);

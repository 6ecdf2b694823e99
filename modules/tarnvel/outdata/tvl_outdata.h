// The per-observation output data sets of a fit: the OUTPUT statistics and
// the subject gradients. The statistics of one row live in a vector of 37
// slots (36 statistics, then the frequency); slot = 4 (kind - 1) + variant,
// variant bit 0 conditional, bit 1 mean scale.
//
// Aliases of the parser's record: presence = requested, code = kind,
// index = slot; a graph's column is the list index of its entry.
#pragma once
#include <cstdint>

struct TvlProcState;
struct TvlInference;
struct QorPutGroup;

enum : int32_t { TVL_OUT_SLOTS = 36, TVL_OUT_FREQ = 36, TVL_OUT_VECTOR = 37 };

// Slots of the statistics vector.
enum : int32_t {
  TVL_S_PRED_PA = 0, TVL_S_PRED = 1, TVL_S_PREDMU_PA = 2, TVL_S_PREDMU = 3,
  TVL_S_STDERR_PA = 4, TVL_S_STDERR = 5, TVL_S_STDERRMU_PA = 6, TVL_S_STDERRMU = 7,
  TVL_S_RESID_PA = 8, TVL_S_RESID = 9, TVL_S_RESIDMU_PA = 10, TVL_S_RESIDMU = 11,
  TVL_S_LCL_PA = 12, TVL_S_LCL = 13, TVL_S_LCLMU_PA = 14, TVL_S_LCLMU = 15,
  TVL_S_UCL_PA = 16, TVL_S_UCL = 17, TVL_S_UCLMU_PA = 18, TVL_S_UCLMU = 19,
  TVL_S_STUDENT_PA = 20, TVL_S_STUDENT = 21, TVL_S_STUDENTMU_PA = 22, TVL_S_STUDENTMU = 23,
  TVL_S_PEARSON_PA = 24, TVL_S_PEARSON = 25, TVL_S_PEARSONMU_PA = 26, TVL_S_PEARSONMU = 27,
  TVL_S_VAR_PA = 28, TVL_S_VAR = 29, TVL_S_VARDEP_PA = 30, TVL_S_VARDEP = 31,
  TVL_S_PSEUDO_PA = 32, TVL_S_PSEUDO = 33, TVL_S_RESPONSE_PA = 34, TVL_S_RESPONSE = 35
};

// The default variable name of a slot ("PredPA" ... "Variance_Dep").
const char* tvlOutSlotName(int32_t slot);

// What the pass knows of one row before its statistics are computed.
struct TvlOutRow {
  const double* x;         // the fixed-effect design row (xColumns values)
  const double* z;         // the random-effect row of the subject, or null
  int64_t subject;         // the row's subject (conditional variances)
  double etaM;             // x'b plus the offset
  double zGamma;           // z'u, missing when the random part cannot be formed
  double offset;           // 0 without an offset
  double y;                // the analysed response (a proportion for events/trials)
  int16_t lpValid;         // the linear predictor is available
  int16_t blupValid;       // the conditional statistics are available
  int16_t varValid;        // the observation's variances are available
  int16_t pad;
};

// The pass-wide settings of the statistics.
struct TvlOutPass {
  TvlProcState* s;
  TvlInference* record;    // single-estimate inference record
  const double* covariance;    // packed covariance of the fixed effects
  const char* mask;            // '0' marks an aliased column (compact covariance)
  double* packedX;             // work: the non-aliased design values
  const int16_t* requested;    // by slot
  double df;                   // residual df; missing: normal quantiles
  double alpha;
  double tolS, tolR;
  int16_t compact;             // the covariance holds the non-aliased columns only
  int16_t needLimits, needMeanLimits, needObsVariance;
  int16_t blupMode;            // conditional statistics are computed
  int16_t cpseudo;
  int16_t noMarginalVariance;  // the marginal variances are not formed (missing)
  int16_t pad;
  int64_t columns;             // values of a row's x and the covariance's order (0: the X columns)
  // [x z] C [x z]' of a row in BLUP mode (the fit's method provides it).
  double (*conditionalVariance)(TvlOutPass* pass, const TvlOutRow* row);
  void* methodWork;
  void* varianceWork;          // what conditionalVariance keeps besides methodWork
  void* unusedWork;            // the subjects of the rows the fit did not use
};

// x'Cx with the covariance of the fixed effects of the pass (x in the full
// design layout); missing without a covariance.
double tvlOutPredictionVariance(TvlOutPass* pass, const double* x);

// BLUP mode of a Laplace or quadrature fit: the subject and Z row of every
// used observation (its UTDATA record), and the conditional prediction
// variance with the cross block of the solutions. False when the fit left
// no solutions.
bool tvlOutLaplacePass(TvlOutPass* pass);
// The subject and Z row of every used observation of a Laplace or
// quadrature fit's cache (no solutions needed); false without the cache.
bool tvlOutLaplaceMap(TvlOutPass* pass);
// The row of UTDATA record r: its subject and random-effect row (and z'u
// when the fit left its solutions).
void tvlOutLaplaceRow(TvlOutPass* pass, int64_t record, TvlOutRow* row);

// The subject and position of every used observation of a linearized fit
// (the subject index's order); false without random effects.
bool tvlOutSubjectMap(TvlOutPass* pass);
// The Z row and z'u of the observation whose UTDATA record the loader has
// just read (the random-effect solutions of the fit).
void tvlOutSubjectRow(TvlOutPass* pass, int64_t record, TvlOutRow* row);

// BLUP mode of a linearized mixed model: the conditional prediction
// variance from the inverse of the mixed-model equations, re-formed subject
// by subject; false when a subject's V cannot be formed. Leaves G of set 2
// built for the marginal variances.
bool tvlOutLinearizedVariance(TvlOutPass* pass);

// The row's subject under the map of tvlOutSubjectMap or tvlOutLaplaceMap
// for UTDATA record r; -1 when the record has none.
int64_t tvlOutSubjectOf(const TvlOutPass* pass, int64_t record);

// The rows of observations a linearized fit did not use get their Z row
// from their own values (tvlOutUnusedRow) when the model allows it: one
// CLASS subject effect or none, plain G-side blocks, a plain residual. False
// otherwise; their variances then stay missing.
bool tvlOutUnusedSubjects(TvlOutPass* pass);
// The subject, Z row and z'u of the input's current observation, which the
// fit did not use: varValid with the Z row, blupValid for a subject of the
// fit with its solutions; subject -1 for another one.
void tvlOutUnusedRow(TvlOutPass* pass, TvlOutRow* row);

// Each subject's share of the gradient of a linearized mixed model's
// objective over its first m covariance parameters into out (subjects x m,
// missing for parameters the fit does not estimate): 0, or nonzero when a
// subject cannot be loaded or its V not be inverted.
int32_t tvlMixedSubjectGradients(TvlProcState* s, int32_t m, double* out);

// The design row of an observation the fit did not use, levelized from the
// input's current observation: false when a classification value has no
// level or a design value is missing.
bool tvlOutUnusedDesign(TvlProcState* s, double* x);

// Fills slots 0 to 35 of st for one row (they are missing on entry).
void tvlOutRowStatistics(TvlOutPass* pass, const TvlOutRow* row, double* st);

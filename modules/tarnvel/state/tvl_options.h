// The settings of a Tarnvel step that the statement parser fills and the
// later stages read: the estimation method, the fit criterion and
// tolerances of the generated programs, the option words of the
// computational, family-program and fit options, the composite-likelihood
// settings, the statement counts and the settings a BY group's fit may
// change. The state record (state/tvl_state.h) holds one of each.
//
// Other names of these records (fields of the state record):
//
//   alias                  record here
//   loglGuard / logLikGuard  TvlFitCriterion (fitCriterion)
//   numConsts              TvlTolerances (tolerances)
//   programFlags           TvlUserProgramFlags (userProgramFlags)
//   compOptions            TvlComputationalOptions (computationalOptions)
//   familyProgram          TvlFamilyProgram (familyProgramRec)
//   fitOptions             TvlFitOptions (fitOptionsRec)
#pragma once
#include <cstdint>

// The estimation method.
enum TvlMethodCode : int32_t {
  TVL_METHOD_NONE = -1,       // no random effects
  TVL_METHOD_LAPLACE = 0,
  TVL_METHOD_PL = 1,          // pseudo-likelihood
  TVL_METHOD_COMPOSITE = 5,
  TVL_METHOD_QUAD = 6,        // adaptive quadrature
};

// The fit criterion of the program-defined likelihood. Null in the state when
// the statements assign _LOGL_ or the option that disables it is given.
struct TvlFitCriterion {
  int16_t switches[3];   // on by default
  int16_t extra;
  int32_t code;          // 42, 43 (default) or 44
  int32_t pad;
  double value;
};

// The tolerances handed to the generated programs.
struct TvlTolerances {
  double tiny;           // 1e-13
  double huge;           // 1.3407807929943e+154
  double lowest;         // -1e20
  double singular;
  double singchol;
  double singres;
  double zeta;
};

// Flags of the user's programming statements.
struct TvlUserProgramFlags {
  int16_t assignsVariance;
  int16_t referencesVarianceOnly;  // references _VARIANCE_ without assigning it
  int16_t assignsMu;
  int16_t assignsLogl;
  int16_t optimization[4];         // further words for the optimization options
};

// Computational options read by the data pass and the fit set-up; zero by
// default.
struct TvlComputationalOptions {
  int16_t denseAllowed;
  int16_t changeFlags;   // subjects by key write change-flag blocks
  int16_t keep;
  int16_t flags[5];
};

// The family-program record: 16-bit flags read by the distribution summaries
// (the first and fifth decide the scale flag of a single-distribution
// summary, the sixth forces it); zero by default.
struct TvlFamilyProgram {
  int16_t flags[8];
};

// Fit options read by the fit set-up; zero by default.
struct TvlFitOptions {
  int16_t means;         // compute effect and covariate means
  int16_t storage;
  int16_t flags[6];
};

// The composite-likelihood settings.
struct TvlCompositeRec {
  int32_t covType;       // 1 FULL, 2 IND (default)
  int32_t maxNDiff;      // 2147483647
  double maxDist;        // 1.7976931348623157e+308
};

// The statement counts.
struct TvlStatementCounts {
  int32_t contrast;
  int32_t lsmeans;
  int32_t lsmestimate;
  int32_t estimate;
  int32_t covtest;
  int32_t pad;
};

// The settings the fit of a BY group may change, restored for every later
// group from the first group's values.
struct TvlSettingsSnapshot {
  int16_t singleObservation;
  int16_t centering;
  int16_t scoringFlag;           // SCORING= given
  int16_t expHessian;            // scoring or the expected Hessian
  int16_t fixedEffectsStart;
  int16_t pad;
  int32_t scoring;               // SCORING=
  int32_t randomRecordCount;
  int32_t rSideRecordCount;      // plain R-side blocks
  int32_t scaleParameter;
};

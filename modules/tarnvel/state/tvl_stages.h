// The stages of a Tarnvel step as the driver calls them, and the table
// through which it reaches them (the tests put recorders in its place).
// Stages built by later work are stand-ins (driver/tvl_standins.cpp).
#pragma once
#include <cstdint>

struct TvlProcState;
struct TvlRandomEffect;
struct TvlInference;

extern "C" {
// Levelization of a BY group: 0 go on, 1 the group cannot be fitted.
int32_t tvllev(TvlProcState* state);
// Data pass: 0 go on, 1 skip the group, 6 end the step.
int32_t tvldata(TvlProcState* state);
int32_t tvlmem(TvlProcState* state, int32_t mode);
// Fit without covariance parameters: -1 finished, -2 covariance parameters
// to be fitted (tvlnrv), other values a failed fit.
int32_t tvltarn(TvlProcState* state);
int32_t tvlmlik(TvlProcState* state);
// The linear predictor of a mean (start: the inversion's start for a
// programmed mean); missing when it cannot be found.
double tvletmu(TvlProcState* state, double start, double mean);
int32_t tvlstrt(TvlProcState* state);
int32_t tvlnrv(TvlProcState* state);
int32_t tvlcovt(TvlProcState* state);
void tvldss(TvlProcState* state, int32_t distCode);
// The distribution's scale parameters a pseudo-likelihood point carries
// behind the covariance parameters: the unprofiled "Residual" when no R-side
// parameter stands for it (0 or 1).
int32_t tvlOptimizedScaleCount(const TvlProcState* state);
// The pseudo-likelihood objective from the likelihood pieces (kind 2) and
// the profiled scale (kind 1); the pseudo-data scale (kind 3) is not built
// yet. Returns 0.
int32_t tvlcpt(TvlProcState* state, int32_t kind);
int32_t tvlcone(TvlProcState* state);
int32_t tvllsm(TvlProcState* state);
int32_t tvllsme(TvlProcState* state);
int32_t tvlo(TvlProcState* state, int32_t status);
int32_t tvloutd(TvlProcState* state);
int32_t tvlsubg(TvlProcState* state, int32_t reserved, int32_t status);
int32_t tvlgrph(TvlProcState* state);
// One descriptive or fit-result table: 0 ModelInfo, 1 ClassLevels.
int32_t tvloutm(TvlProcState* state, int32_t code);
void PrintModelInfo(TvlProcState* state);
void PrintNObs(TvlProcState* state);
int32_t FindCharacter(const char* text, int32_t length);
int32_t RandSet(TvlProcState* state);
int32_t tvlsmk(TvlProcState* state);
int32_t tvlrsz(TvlProcState* state, int64_t observation, TvlRandomEffect* block, int32_t cached);
void tvlthrf(TvlProcState* state);
// The compile step of the programming statements: 0 when the step can go on.
int32_t tvlCompileStep(TvlProcState* state);
}

// The driver's view of the stages.
struct TvlStages {
  int32_t (*prs)(TvlProcState*, void*);  // the statement parser: 0 after a complete parse
  int32_t (*nextGroup)(TvlProcState*);   // nonzero while a BY group follows
  int32_t (*lev)(TvlProcState*);
  int32_t (*data)(TvlProcState*);
  int32_t (*mem)(TvlProcState*, int32_t);
  int32_t (*tarn)(TvlProcState*);
  int32_t (*nrv)(TvlProcState*);
  int32_t (*lini)(TvlProcState*, TvlInference*);
  int32_t (*cone)(TvlProcState*);
  int32_t (*lsm)(TvlProcState*);
  int32_t (*lsme)(TvlProcState*);
  int32_t (*outd)(TvlProcState*);
  int32_t (*subg)(TvlProcState*, int32_t, int32_t);
  int32_t (*o)(TvlProcState*, int32_t);
  int32_t (*grph)(TvlProcState*);
  int32_t (*covt)(TvlProcState*);
  // The optimizer side the fit without random effects calls: the bridge
  // set-up (method, flag; 16 nothing to optimize), the objective bookkeeping
  // (kind 3: the overdispersion estimate), the covariance of the estimates,
  // the degrees of freedom and the tests of the fixed effects.
  int32_t (*optr)(TvlProcState*, int32_t, int32_t);
  int32_t (*cpt)(TvlProcState*, int32_t);
  int32_t (*covp)(TvlProcState*);
  int32_t (*df)(TvlProcState*);
  int32_t (*test)(TvlProcState*);
};
extern TvlStages tvlStages;
const TvlStages& tvlDefaultStages();

// The first stand-in reached in a step logs that its stage is not available
// (once per step), raises the return code to 1012 and returns 1.
int32_t tvlStageNotAvailable(TvlProcState* state, const char* stage);

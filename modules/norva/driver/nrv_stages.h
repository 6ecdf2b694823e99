// The stages the BY-group driver runs, and the services it calls that other
// parts of the procedure provide. The driver calls them through one table so
// that a test can watch the order of the calls.
#pragma once
#include <cstdint>

#include "qor/hk_handle.h"
#include "qor/numerics/la_env.h"
#include "covariance/nrv_threaded_chol.h"

struct NrvContext;
struct LInferenceRec;
typedef LinearAlgebraEnv LAEnv;

extern "C" {
// Levelization and model set-up of a BY group.
int32_t nrvlev(NrvContext* ctx);
// Data pass, work memory, its release, the subject reload.
int32_t nrvdata(NrvContext* ctx);
int32_t nrvmem(NrvContext* ctx);
int32_t nrvmemf(NrvContext* ctx);
int32_t nrvload(NrvContext* ctx);
// Estimation control and inference.
int32_t nrvint(NrvContext* ctx);
int32_t nrvseq(NrvContext* ctx);
int32_t nrvasy(NrvContext* ctx);
int32_t nrvdf(NrvContext* ctx);
int32_t nrvmmeq(NrvContext* ctx);
int32_t nrvss(NrvContext* ctx);
int32_t nrvcon(NrvContext* ctx);
int32_t nrvlsm(NrvContext* ctx);
int32_t nrvlini(NrvContext* ctx, LInferenceRec* rec);
// Predicted values and residuals (0 marginal, 1 conditional); influence.
int32_t nrvoutp(NrvContext* ctx, int32_t conditional);
int16_t nrvinf(NrvContext* ctx);
// Posterior sampling of the PRIOR statement.
int32_t nrvpost(NrvContext* ctx);
// The LA environment of a BY group comes from the numerics library (LA_CreateLAEnv,
// LA_FreeLAEnv); the threaded Cholesky set-up (nrvcholSetup) from the covariance code.
}

struct NrvStages {
  int32_t (*readBack)(NrvContext*);
  int32_t (*lev)(NrvContext*);
  int32_t (*data)(NrvContext*);
  int32_t (*mem)(NrvContext*);
  int32_t (*memf)(NrvContext*);
  int32_t (*load)(NrvContext*);
  int32_t (*init)(NrvContext*);
  int32_t (*seq)(NrvContext*);
  int32_t (*asy)(NrvContext*);
  int32_t (*df)(NrvContext*);
  int32_t (*mmeq)(NrvContext*);
  int32_t (*ss)(NrvContext*);
  int32_t (*con)(NrvContext*);
  int32_t (*lsm)(NrvContext*);
  int32_t (*lini)(NrvContext*, LInferenceRec*);
  int32_t (*outp)(NrvContext*, int32_t);
  int16_t (*inf)(NrvContext*);
  int32_t (*post)(NrvContext*);
  LAEnv* (*createLAEnv)(HKPool*, HKJournal*, int32_t*);
  void (*freeLAEnv)(LAEnv**);
  int (*cholSetup)(LAEnv*, int, double);
  // hkExtensionLoad of the threaded sweep
  void* (*loadExtension)(HKHandle*, const HKChar*, int64_t, int64_t, void*);
  // xbynext on the input data set
  int32_t (*nextGroup)(NrvContext*);
};

// The table the driver uses; the procedure's own stages by default.
extern NrvStages nrvStages;
const NrvStages& nrvDefaultStages();

// Logs once per step that a stage is not built, raises the step's return code
// to 1012 and answers 1: the BY group ends there.
int32_t nrvStageNotAvailable(NrvContext* ctx, const char* stage);

// Entries of the estimation stage that are not built yet. Each one that a fit
// reaches logs "stage not available" and ends the BY group (1012); the others
// are inert.
#include "driver/nrv_stages.h"
#include "estimation/nrv_estimation.h"
#include "state/nrv_context.h"

extern "C" {
int32_t nrvset(NrvContext*) { return 0; }
int32_t ThetaInit(const NrvCovStruct*, double*) { return 0; }
int32_t nrvmvq(NrvContext* ctx) { return nrvStageNotAvailable(ctx, "MIVQUE0"); }
int32_t nrvCovInputs(NrvContext*) { return 0; }
double* ReadLIN(NrvContext*, QorDataSet*, int32_t, int32_t, int32_t* error) {
  if (error) *error = 1;
  return nullptr;
}
void ReadPB(NrvContext*, QorDataSet*, const char*, int32_t, double*) {}
int32_t ThetaParms(NrvContext* ctx, ParsedStatement*) { return nrvStageNotAvailable(ctx, "PARMS"); }
int32_t ThetaUpdate(int32_t, double*, int32_t*, const int32_t*, const double*) { return 0; }
int32_t nrvaov(NrvContext* ctx) { return nrvStageNotAvailable(ctx, "moments"); }
}

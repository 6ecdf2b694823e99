// Entries of the estimation stage that are not built yet. Each one that a fit
// reaches logs "stage not available" and ends the BY group (1012); the others
// are inert.
#include "driver/nrv_stages.h"
#include "estimation/nrv_estimation.h"
#include "state/nrv_context.h"

extern "C" {
}

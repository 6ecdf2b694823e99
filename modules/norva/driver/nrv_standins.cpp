// Stages of the procedure that are not built yet. The first of them that a
// BY group reaches ends the group (the step then ends with 1012); the later
// ones are never reached and do nothing.
#include "driver/nrv_stages.h"
#include "state/nrv_context.h"

extern "C" {
}

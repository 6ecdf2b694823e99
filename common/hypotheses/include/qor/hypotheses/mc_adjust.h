// One multiple-comparison adjustment through the host extension "hkmclsm":
// the request goes in as a parameter block, the adjusted p-values and
// critical values come back into the request (copied into its result pool).
#pragma once
#include <cstdint>

#include "qor/hkmclsm.h"
#include "qor/hypotheses/mc_request.h"

void zmclsm(McRequest* request);

// The simulation callbacks installed in the extension's context.
int32_t SubsetReport(McContext* context);
int32_t TimingFunction(McContext* context, double elapsed, double done);

// The reports of a request: "Subsets" after prepare (when the request asks
// for them), and after a simulation "SimDetails" and "SimResults" under the
// output object, or the log summary without one.
void McWriteSubsets(McContext* context, McRequest* request);
void DoSimDetails(McContext* context, void* output);

// h:mm:ss of a number of seconds ("%ld:%2ld:%2ld" with blanks as zeros); false
// when the hours do not fit.
bool McFormatDuration(double seconds, char* out, int64_t size);

enum : int32_t { MC_CATALOG = 183, MC_MSG_NOT_STARTED = 190 };

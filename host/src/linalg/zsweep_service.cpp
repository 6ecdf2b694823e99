// The host sweep service: one implementation with the modules' sweep, so the
// range driver (through the service) and worker threads (calling hkzsweep
// directly) get the same bits. See qor/linalg/sweep.h for the sign convention.
#include "core/host_services.h"
#include "qor/linalg/sweep.h"

void qorh_zsweep(double* a, int32_t k, int32_t n, char* status, double* work, double tol) {
  hkzsweep(a, k, n, status, work, tol);
}

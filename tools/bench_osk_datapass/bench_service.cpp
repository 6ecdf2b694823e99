// The timing build of the post-fit service for the data-pass benchmark: its
// statement entry times the pass of the bordered X'X sequentially and with 4
// and 8 threads, and writes the seconds and the matrix to QOR_OSK_BENCH.
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <initializer_list>

#include "core/osk_service.h"
#include "qor/module_export.h"
#include "qor/module_image.h"

namespace {

// Filled by qoroskbr with the entry that timePasses replaces, so the step's own statements still
// run once the timing is done.
int32_t (*gRealStatements)(OskContext*, const char*) = nullptr;

// With QOR_OSK_BENCH unset or a nonzero zlmsetp nothing is timed, and control goes straight on to
// the saved entry.
int32_t timePasses(OskContext* b, const char* name) {
  const char* path = std::getenv("QOR_OSK_BENCH");
  std::FILE* out = path ? std::fopen(path, "w") : nullptr;
  if (out && zlmsetp(b, 0) == 0) {
    OskModelState* ms = static_cast<OskModelState*>(b->modelState);
    // Packed lower triangle of order p + 1: p = 61 gives 62 * 63 / 2 = 1953 values.
    const int64_t p = ms->parameterCount, np = (p + 1) * (p + 2) / 2;
    static OskCallerPerformance caller;
    for (int threads : {0, 4, 8}) {
      // Freed ahead of each round so that it does not start from objects the previous one left.
      for (int32_t kind : {7, 8, 13, 14, 15}) FreeObject(b, kind);
      b->performance = nullptr;
      b->callerPerformance = nullptr;
      if (threads > 0) {
        caller.threadCount = threads;
        caller.threaded = 1;
        b->callerPerformance = &caller;
        zlmsetPerformance(b);
      }
      const auto t0 = std::chrono::steady_clock::now();
      const int32_t rc = ReadFromData(b, 8);
      const double t = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
      std::fprintf(out, "pass %d %lld %d %.6f\n", threads, (long long)p, rc, t);
      // Hexadecimal floats keep every bit, so the reader's differences come from the passes and
      // not from printing.
      for (int64_t i = 0; i < np; i++) std::fprintf(out, "%a\n", ms->xpxBordered[i]);
    }
    // Cleared so that the real statements do not inherit the benchmark's thread settings.
    b->performance = nullptr;
    b->callerPerformance = nullptr;
    zlmfrep(b);
  }
  if (out) std::fclose(out);
  return gRealStatements ? gRealStatements(b, name) : 0;
}

}  // namespace

extern "C" QOR_EXPORT int qoroskbr(void* bridgeWord, void*) {
  OskContext* b = static_cast<OskContext*>(bridgeWord);
  const int rc = oskEntry(b);
  if (rc != 0) return rc;
  // Save before replacing; in the other order timePasses would call itself.
  gRealStatements = b->ops->zoskstm;
  b->ops->zoskstm = timePasses;
  return 0;
}

QOR_DEFINE_MODULE_IMAGE(QOROSKBR, "qoroskbr", qoroskbr, QOR_MODULE_SERVICE, 0x62656e31ull)

// The threaded-sweep extension "hkswp": sweeps pivots of one packed matrix in
// order on the threaded sweep pool, with the tolerance as given (no scaling by
// the diagonal, no zeroing of unswept rows) and a callback before each pivot.
#include "qor/hkswp.h"

#include <new>

#include "core/extensions.h"
#include "qor/linalg/sweep_pool.h"

namespace qor::host {

namespace {

struct Sweeper : HkswpSweeper {
  HkswpSettings settings;
  double* matrix = nullptr;
  char* status = nullptr;
  int32_t n = 0;
  bool poolReady = false;
  SweepPool pool;
};

void ReleasePool(Sweeper* s) {
  if (s->poolReady) zpsweept(&s->pool);
  s->poolReady = false;
}

QorStatus SweeperDescribe(HkswpSweeper* hs, int64_t, int64_t count, const HkswpBlock* blocks, int64_t, int64_t) {
  Sweeper* s = static_cast<Sweeper*>(hs);
  if (count != 1 || !blocks || !blocks->matrix || !blocks->status || blocks->n < 1 || blocks->n > INT32_MAX)
    return QOR_ST_INVALID_ARG;
  ReleasePool(s);
  s->matrix = blocks->matrix;
  s->status = blocks->status;
  s->n = (int32_t)blocks->n;
  zpsweepi(s->settings.threads, s->n, 0, 0, &s->pool);
  s->poolReady = true;
  return 0;
}

// One pivot: the callback sees it before it changes.
void SweepOne(Sweeper* s, int32_t k) {
  const double pivot = s->matrix[(int64_t)k * (k + 3) / 2];
  const double tol = s->settings.tolerance;
  if (!zsweepPivotPasses(pivot, tol)) return;
  if (s->settings.callback) s->settings.callback(s->settings.callbackData, k, s->status[k]);
  zpsweep(s->matrix, k, s->status, &s->pool, tol);
}

QorStatus SweeperPivot(HkswpSweeper* hs, int64_t, int64_t k) {
  Sweeper* s = static_cast<Sweeper*>(hs);
  if (!s->poolReady || k < 0 || k >= s->n) return QOR_ST_INVALID_ARG;
  SweepOne(s, (int32_t)k);
  return 0;
}

QorStatus SweeperRange(HkswpSweeper* hs, int64_t, int64_t first, int64_t last) {
  Sweeper* s = static_cast<Sweeper*>(hs);
  if (!s->poolReady || first < 0 || last >= s->n) return QOR_ST_INVALID_ARG;
  for (int64_t k = first; k <= last; k++) SweepOne(s, (int32_t)k);
  return 0;
}

void SweeperDestroy(HkswpSweeper* hs) {
  Sweeper* s = static_cast<Sweeper*>(hs);
  if (!s) return;
  ReleasePool(s);
  delete s;
}

const HkswpSweeperOps kSweeperOps = {
    {nullptr, nullptr, nullptr}, SweeperDescribe, SweeperPivot, SweeperRange, {}, SweeperDestroy};

HkswpSweeper* CreateSweeper(HkswpExtension*, int64_t, const HkswpSettings* settings) {
  if (!settings) return nullptr;
  Sweeper* s = new (std::nothrow) Sweeper;
  if (!s) return nullptr;
  s->ops = &kSweeperOps;
  s->settings = *settings;
  return s;
}

void ReleaseExtension(HkswpExtension* x) { delete x; }

const HkswpExtensionOps kExtensionOps = {{nullptr, nullptr}, ReleaseExtension, {}, CreateSweeper};

// The caller's word receives the host-kernel handle. The Norva driver passes
// the address of Exported_HKHandle itself, so nothing else may go there.
void* LoadSweepExtension(HKHandle*, void*) {
  HkswpExtension* x = new (std::nothrow) HkswpExtension;
  if (!x) return nullptr;
  x->ops = &kExtensionOps;
  return x;
}

const ExtensionRegistrar kRegistrar("hkswp", &LoadSweepExtension);

}  // namespace

}  // namespace qor::host

// Chi-bar-square statistic and its p-value by simulation, one optimizer problem
// and one buffer per worker.
#include "qor/distributions/chibar_square.h"

#include <cmath>
#include <cstring>

#include "qor/distributions/normal.h"
#include "qor/gcb.h"
#include "qor/hk_handle.h"
#include "qor/hkznlo.h"
#include "qor/linalg/crossproduct_threads.h"
#include "qor/linalg/factorizations.h"
#include "qor/linalg/matrix_kernels.h"
#include "qor/linalg/sweep.h"
#include "qor/linalg/vector_kernels.h"
#include "qor/random/variates.h"
#include "qor/status.h"

namespace {

// Computes a statistic T for an estimate vector and estimates its p-value by simulation. T is the
// quadratic form z'V^-z less the smallest value of (z - theta)'V^-(z - theta) over theta in a box.
// zcsi builds the matrices and workers, finds T, then evaluates the same statistic for random
// vectors and divides the number reaching T by the number counted. With several threads FillBuffer
// draws and ProcessBuffer evaluates; with one thread, or when the threaded run fails, RunSerially
// does both. Matrices and bounds are shared and stay fixed once built, while work vectors, counts
// and the optimizer problem belong to one worker.
const double kDblMax = 1.7976931348623157e308;
const double kTolFloor = 1.491668147e-154;
const double kTolDefault = 1.110223024625157e-12;
const double kRelZero = 1.110223024625157e-13;

struct ChiBarSquareWork;

// State of one worker, allocated from its own pool. z, theta, diff and scratch are four parts of
// one block; Vinv, L, lower, upper and estimate point at storage shared with the other workers, so
// they are read-only here. buffer and capacity are set on the threaded path alone.
struct ChiBarSquareWorker {
  int32_t index;
  int32_t capacity;       // B vectors in the buffer
  int32_t filled;         // vectors in the buffer now
  int32_t buffersFilled;
  int32_t k;
  double counted;         // simulated statistics counted
  double exceedances;
  double quadratic;       // z'V^-z of the current vector
  // ChibarObj overwrites this at each evaluation, so after a run it holds the last value
  // evaluated, which is what the statistic uses as the minimum.
  double minimum;         // the optimizer's last objective
  double observed;        // T
  const double* estimate;
  double* z;
  double* theta;
  double* diff;
  double* scratch;
  const double* Vinv;
  const double* L;
  const double* lower;
  const double* upper;
  double* buffer;         // capacity x k
  HKPool* pool;
  ChiBarSquareWork* work;
  HkznloProblem* problem;
};

// State shared by the whole run. It lives in the pool it points to, so that pool has to be
// destroyed last.
struct ChiBarSquareWork {
  const double* estimate;
  const double* covariance;
  double* lower;
  double* upper;
  int32_t k;
  int32_t threads;
  // Kept as a double and possibly fractional: both simulation loops go on while the count is below
  // N, so 12604.3 gives 12605 draws.
  double N;
  double drawn;
  double tolerance;
  HKPool* pool;
  // Null when there is one thread; code that walks the workers then uses first instead.
  ChiBarSquareWorker** workers;
  ChiBarSquareWorker* first;
  VariateGen* gen;
  HkznloExtension* ext;
  void* extWord;
};

// Zeroed memory matters here: CleanUp tests pointers that an early failure may have left unset,
// and the counts start from zero.
void* Allocate(HKPool* pool, int64_t bytes) { return pool->ops->allocate(pool, bytes, HK_ALLOC_ZERO); }

// The bounds are inclusive, and the negated test makes a NaN coordinate count as outside.
bool InsideBox(const ChiBarSquareWorker* w, const double* z) {
  for (int32_t i = 0; i < w->k; i++)
    if (!(z[i] >= w->lower[i] && z[i] <= w->upper[i])) return false;
  return true;
}

// Optimizer callback. theta is the optimizer's own x vector, so the trial point is read from the
// worker and nothing has to be copied in.
int32_t ChibarObj(HkznloProblem* p) {
  ChiBarSquareWorker* w = static_cast<ChiBarSquareWorker*>(p->userData);
  hzvaxpy(w->diff, w->z, w->theta, w->k, -1.0);
  const double v = zmxq1(w->diff, w->Vinv, w->k, 1);
  w->minimum = v;
  p->objective = v;
  p->lastObjective = v;
  p->functionCalls++;
  return 0;
}

// The gradient with respect to theta is -2 V^-(z - theta). ChibarObj runs first because it
// refreshes diff, which the matrix product then uses; this also adds one to the function count.
int32_t ChibarGrd(HkznloProblem* p) {
  ChiBarSquareWorker* w = static_cast<ChiBarSquareWorker*>(p->userData);
  ChibarObj(p);
  zmxsr(w->Vinv, w->diff, w->scratch, w->k, 1);
  zvscl11(p->gradient, w->scratch, w->k, -2.0);
  p->gradientCalls++;
  return 0;
}

// Return codes 1 to 10 count as success; zero, negative and larger codes are failures.
bool Converged(int32_t rc) { return rc >= 1 && rc <= 10; }

// The statistic of the vector in w->z, counted into the worker.
void SimulateOne(ChiBarSquareWorker* w) {
  HkznloProblem* p = w->problem;
  p->ops->reset(p);
  // Inside the box theta can equal z, so the minimum is 0 and the statistic is the whole quadratic
  // form; the optimizer is then not run.
  w->quadratic = zmxq1(w->z, w->Vinv, w->k, 1);
  double m = 0.0;
  if (!InsideBox(w, w->z)) {
    std::memcpy(w->theta, w->estimate, sizeof(double) * w->k);
    if (!Converged(p->ops->run(p))) return;  // skipped, not counted
    m = w->minimum;
  }
  double t = w->quadratic - m;
  // Removes rounding noise left by the subtraction. With a quadratic form of 10 and m smaller by
  // 5e-13, t / m is about 5e-14, under kRelZero, so t becomes exactly 0.
  if (m != 0.0 && std::fabs(t / m) < kRelZero) t = 0.0;
  if (t < 0.0) t = 0.0;
  w->counted += 1.0;
  const double T = w->observed;
  const double margin = kRelZero * std::fmax(std::fabs(t), std::fabs(T));
  // Ties count as exceedances, within a relative margin. With T = 4 the margin is about 4.4e-13,
  // so a t of 4 - 1e-13 still counts. This matters when T is 0, since simulated statistics set to
  // 0 must match it.
  if (std::fabs(t - T) <= margin || t - T > margin) w->exceedances += 1.0;
}

// Draws one simulated vector L e into out.
int32_t Draw(ChiBarSquareWork* work, double* out) {
  // The generator fills its buffer with k normals e, and multiplying by L gives them the
  // covariance of the estimates. There is one generator for the whole run, so calls must not
  // overlap.
  VariateGen* g = work->gen;
  if (g->fill.NORMAL(g) != 0) return 1;
  zmxlr(work->first->L, g->stream.buffer, out, work->k, 1);
  return 0;
}

// Fill step of the threaded run. It advances the shared generator and work->drawn without a lock,
// so two fills must never run at once. Status 0 means a full buffer, -1 that N draws are reached,
// perhaps with a partly filled buffer, and 1 that drawing failed.
void FillBuffer(void* buffer, int32_t* status) {
  ChiBarSquareWorker* w = static_cast<ChiBarSquareWorker*>(buffer);
  ChiBarSquareWork* work = w->work;
  *status = 0;
  w->filled = 0;
  for (int32_t slot = 0; slot < w->capacity; slot++) {
    if (work->drawn >= work->N) {
      *status = -1;
      break;
    }
    if (Draw(work, w->buffer + (int64_t)slot * w->k) != 0) {
      *status = 1;  // the pipeline stops; the caller falls back to the serial run
      break;
    }
    w->filled++;
    work->drawn += 1.0;
  }
  if (w->filled > 0) w->buffersFilled++;
}

// Works on the first filled slots, so a short last buffer is handled too. It writes to its own
// worker only, which lets different workers be processed at the same time.
int32_t ProcessBuffer(void* buffer) {
  ChiBarSquareWorker* w = static_cast<ChiBarSquareWorker*>(buffer);
  for (int32_t i = 0; i < w->filled; i++) {
    std::memcpy(w->z, w->buffer + (int64_t)i * w->k, sizeof(double) * w->k);
    SimulateOne(w);
  }
  return 0;
}

int32_t RunSerially(ChiBarSquareWork* work) {
  ChiBarSquareWorker* w = work->first;
  for (double n = 0; n < work->N; n += 1.0) {
    if (Draw(work, w->z) != 0) return 1;
    SimulateOne(w);
  }
  return 0;
}

// V^- by sweeping every pivot that passes its tolerance, the rows and columns of
// the others zeroed; L by the pivot-tolerant Cholesky rows.
void BuildMatrices(ChiBarSquareWork* work, double* Vinv, double* L, char* status, double* scratch) {
  // Matrices are packed lower triangles stored by rows: element (a, b) with a >= b sits at
  // a(a+1)/2 + b, and the diagonal of row l at l(l+3)/2, that is 0, 2, 5 and so on.
  const int32_t k = work->k;
  const int64_t packed = (int64_t)k * (k + 1) / 2;
  std::memcpy(Vinv, work->covariance, sizeof(double) * packed);
  std::memcpy(L, work->covariance, sizeof(double) * packed);
  for (int32_t l = 0; l < k; l++) status[l] = '0';
  for (int32_t l = 0; l < k; l++) {
    const double d = work->covariance[(int64_t)l * (l + 3) / 2];
    // The tolerance is relative to the original diagonal, taken from the covariance because Vinv
    // changes with each sweep. A zero diagonal falls back to the absolute tolerance.
    hkzsweep(Vinv, l, k, status, scratch, d != 0.0 ? work->tolerance * std::fabs(d) : work->tolerance);
  }
  for (int32_t i = 0; i < k; i++) {
    // A flag still at '0' marks a pivot that was not swept. Its row and column are cleared so that
    // this coordinate adds nothing to the quadratic form.
    if (status[i] != '0') continue;
    for (int32_t j = 0; j < k; j++) {
      const int32_t a = i > j ? i : j, b = i > j ? j : i;
      Vinv[(int64_t)a * (a + 1) / 2 + b] = 0.0;
    }
  }
  for (int32_t l = 0; l < k; l++) {
    const double d = work->covariance[(int64_t)l * (l + 3) / 2];
    zchol(l, L, d != 0.0 ? work->tolerance * std::fabs(d) : work->tolerance);
  }
}

// Releases whatever has been set up so far, from any stage. Problems go before the extension that
// made them, each worker's pool takes the worker with it, and the main pool goes last because work
// and the worker array are in it. The generator's seed is handed back to the request first.
void CleanUp(ChiBarSquareRequest* req, ChiBarSquareWork* work) {
  if (work->gen) req->seed = (double)work->gen->stream.seed;
  for (int32_t i = 0; i < work->threads; i++) {
    ChiBarSquareWorker* w = work->workers ? work->workers[i] : (i == 0 ? work->first : nullptr);
    if (!w) continue;
    if (w->problem) w->problem->ops->destroy(w->problem);
    w->pool->ops->destroy(w->pool);
  }
  if (work->ext) work->ext->ops->release(work->ext);
  work->pool->ops->destroy(work->pool);
  req->work = nullptr;
}

// The statistic is reset because a failure during simulation comes after T was stored in the
// request.
int32_t Fail(ChiBarSquareRequest* req, ChiBarSquareWork* work, int32_t code) {
  req->statistic = qorMissing();
  if (code == 2) req->pValue = qorMissing();
  CleanUp(req, work);
  return code;
}

}  // namespace

// Returns 0 on success, 2 for unusable input or a generator that cannot be set up, and 1 when
// memory, the extension, the optimizer or the simulation fails. Both results are set to missing at
// once, so early returns leave no stale values.
int32_t zcsi(ChiBarSquareRequest* req) {
  if (!req) return 2;
  req->statistic = qorMissing();
  req->pValue = qorMissing();
  if (req->k <= 0 || !req->covariance || !req->estimates) return 2;
  HKHandle* h = Exported_HKHandle;
  if (!h) return 1;
  uint32_t options = 0;
  HKPool* pool = hkPoolCreate(h, &options, 0, "zcsi pool");
  if (!pool) return 1;
  ChiBarSquareWork* work = static_cast<ChiBarSquareWork*>(Allocate(pool, sizeof(ChiBarSquareWork)));
  if (!work) {
    pool->ops->destroy(pool);
    return 1;
  }
  req->work = work;
  work->pool = pool;
  const int32_t k = req->k;
  work->k = k;
  work->threads = req->threads > 1 ? req->threads : 1;
  work->estimate = req->estimates;
  work->covariance = req->covariance;
  work->tolerance = req->tolerance >= kTolFloor ? req->tolerance : kTolDefault;
  const double alpha = (req->alpha > 0.0 && req->alpha < 1.0) ? req->alpha : 0.05;
  const double confidence = req->confidence > 0.0 ? req->confidence : 0.01;
  const double accuracy = req->accuracy > 0.0 ? req->accuracy : 0.005;

  if (req->simulations > 0.0) {
    work->N = req->simulations;
  } else {
    // Picks N so that the p-value's error at level alpha stays within accuracy with the wanted
    // confidence. The defaults give 0.21794 * 2.57583 / 0.005 = 112.28, whose square less 2 is
    // about 12604.3.
    const double r = std::sqrt(alpha * (1.0 - alpha)) * zprobit(1.0 - confidence / 2.0) / accuracy;
    work->N = r * r - 2.0;
  }
  // Also catches NaN. An accuracy of 0.5 with the other defaults gives N of about -0.74 and ends
  // here with code 2.
  if (!(work->N >= 2.0)) return Fail(req, work, 2);

  work->lower = static_cast<double*>(Allocate(pool, sizeof(double) * k));
  work->upper = static_cast<double*>(Allocate(pool, sizeof(double) * k));
  if (!work->lower || !work->upper) return Fail(req, work, 1);
  for (int32_t i = 0; i < k; i++) {
    // Without bounds from the caller the box is the nonnegative orthant.
    work->lower[i] = req->lower ? req->lower[i] : 0.0;
    work->upper[i] = req->upper ? req->upper[i] : kDblMax;
  }

  work->gen = static_cast<VariateGen*>(Allocate(pool, sizeof(VariateGen)));
  double* normals = static_cast<double*>(Allocate(pool, sizeof(double) * k));
  if (!work->gen || !normals) return Fail(req, work, 1);
  work->gen->stream.requested_seed = req->seed;
  work->gen->stream.buffer = normals;
  work->gen->stream.buffer_count = k;
  if (zmrsrnd(work->gen) != 0) return Fail(req, work, 2);

  static const HKChar kName[] = U"hkznlo";
  work->ext = static_cast<HkznloExtension*>(hkExtensionLoad(h, kName, 6, 0, &work->extWord));
  if (!work->ext) return Fail(req, work, 1);

  // Workers: each with its own pool, work vectors and optimizer problem.
  if (work->threads > 1) {
    work->workers = static_cast<ChiBarSquareWorker**>(Allocate(pool, sizeof(void*) * work->threads));
    if (!work->workers) return Fail(req, work, 1);
  }
  const int64_t packed = (int64_t)k * (k + 1) / 2;
  double* Vinv = static_cast<double*>(Allocate(pool, sizeof(double) * packed));
  double* L = static_cast<double*>(Allocate(pool, sizeof(double) * packed));
  char* sweepStatus = static_cast<char*>(Allocate(pool, k));
  double* sweepWork = static_cast<double*>(Allocate(pool, sizeof(double) * k));
  if (!Vinv || !L || !sweepStatus || !sweepWork) return Fail(req, work, 1);
  for (int32_t i = 0; i < work->threads; i++) {
    HKPool* wp = hkPoolCreate(h, &options, 0, "buffer pool");
    if (!wp) return Fail(req, work, 1);
    ChiBarSquareWorker* w = static_cast<ChiBarSquareWorker*>(Allocate(wp, sizeof(ChiBarSquareWorker)));
    if (!w) {
      wp->ops->destroy(wp);
      return Fail(req, work, 1);
    }
    w->pool = wp;
    // The worker is registered before its other allocations, so that Fail can find and release it
    // if one of them fails.
    if (work->workers) work->workers[i] = w;
    if (i == 0) work->first = w;
    w->index = i;
    w->k = k;
    w->work = work;
    w->estimate = req->estimates;
    w->lower = work->lower;
    w->upper = work->upper;
    double* block = static_cast<double*>(Allocate(wp, sizeof(double) * 4 * k));
    if (!block) return Fail(req, work, 1);
    w->z = block;
    w->theta = block + k;
    w->diff = block + 2 * k;
    w->scratch = block + 3 * k;
    // Built once, on the first pass; later workers share the result.
    if (i == 0) BuildMatrices(work, Vinv, L, sweepStatus, sweepWork);
    w->Vinv = Vinv;
    w->L = L;

    HkznloProblem* p = work->ext->ops->createProblem(work->ext);
    if (!p) return Fail(req, work, 1);
    w->problem = p;
    p->objectiveCallback = ChibarObj;
    p->gradientCallback = ChibarGrd;
    p->dimension = k;
    p->lower = work->lower;
    p->upper = work->upper;
    // Starting values are written to theta before a run, and the trial points appear there during
    // it.
    p->x = w->theta;
    p->userData = w;
    p->technique = HKZNLO_BOUNDED_QUADRATIC;
    p->useGradient = 1;
    p->exactQuadratic = 1;
    p->refinements = 1;
    p->options &= ~HKZNLO_TRACE;
    if (p->ops->init(p) != 0) return Fail(req, work, 1);
  }

  // Observed statistic.
  ChiBarSquareWorker* first = work->first;
  first->problem->functionCalls = 0;
  first->problem->gradientCalls = 0;
  std::memcpy(first->z, req->estimates, sizeof(double) * k);
  const double q = zmxq1(first->z, Vinv, k, 1);
  double T = q;
  if (!InsideBox(first, first->z)) {
    // The observed vector starts the optimizer at 0.1 in each coordinate, whereas simulated
    // vectors start at the estimates.
    for (int32_t i = 0; i < k; i++) first->theta[i] = 0.1;
    if (!Converged(first->problem->ops->run(first->problem))) return Fail(req, work, 1);
    const double m = first->minimum;
    T = q - m;
    if (m != 0.0 && std::fabs(T / m) < kRelZero) T = 0.0;
    if (T < 0.0) T = 0.0;
  }
  req->statistic = T;
  // T must reach all workers before any simulation, since SimulateOne compares against it.
  for (int32_t i = 0; i < work->threads; i++)
    (work->workers ? work->workers[i] : first)->observed = T;

  // Simulation.
  int64_t s0, us0, s1, us1;
  first->problem->ops->readTimer(first->problem, &s0, &us0);
  bool serial = work->threads == 1;
  if (!serial) {
    const double perWorker = work->N / work->threads;
    // Between 10 and 1000 vectors per buffer: N = 12604 on 4 threads would be 3151 each and is cut
    // to 1000, while N = 20 on 4 threads is raised from 5 to 10.
    const int32_t B = (int32_t)std::fmin(std::fmax(perWorker, 10.0), 1000.0);
    for (int32_t i = 0; i < work->threads; i++) {
      ChiBarSquareWorker* w = work->workers[i];
      w->capacity = B;
      w->buffer = static_cast<double*>(Allocate(w->pool, sizeof(double) * B * k));
      if (!w->buffer) return Fail(req, work, 1);
    }
    ZcthreadJob job{};
    job.bufferCount = work->threads;
    job.buffers = reinterpret_cast<void**>(work->workers);
    job.fill = FillBuffer;
    job.process = ProcessBuffer;
    if (zcthread(&job) != 0) {
      // Could not run in threads: start again on this thread, with no counts left
      // over from the workers' partial run.
      for (int32_t i = 0; i < work->threads; i++) {
        work->workers[i]->counted = 0.0;
        work->workers[i]->exceedances = 0.0;
      }
      serial = true;
    }
  }
  if (serial) {
    first->counted = 0.0;
    first->exceedances = 0.0;
    if (RunSerially(work) != 0) return Fail(req, work, 1);
  }
  first->problem->ops->readTimer(first->problem, &s1, &us1);
  req->elapsed = (double)(s1 - s0) + (double)(us1 - us0) * 1e-6;

  double counted = 0.0, exceed = 0.0;
  // After a fallback to the serial run the other workers hold zero counts, so the same sum serves
  // both paths.
  for (int32_t i = 0; i < work->threads; i++) {
    ChiBarSquareWorker* w = work->workers ? work->workers[i] : first;
    counted += w->counted;
    exceed += w->exceedances;
  }
  req->simulationsDone = counted;
  if (!(counted > 0.0)) {
    // Every simulated vector was skipped: there is no p-value to give.
    CleanUp(req, work);
    return 1;
  }
  // Vectors skipped because the optimizer failed are in neither count.
  req->pValue = exceed / counted;
  CleanUp(req, work);
  return 0;
}

// Builds default bounds. Positive tails gives [0, max], negative gives [-max, 0]. With tails at 0
// a bound of 2.5 gives [0, 2.5] and -1.5 gives [-1.5, 0]; a NaN or absent bound leaves the
// coordinate unrestricted.
void zcsiBox(int32_t k, int32_t tails, const double* bounds, int32_t count, double* lower, double* upper) {
  for (int32_t i = 0; i < k; i++) {
    lower[i] = tails > 0 ? 0 : -kDblMax;
    upper[i] = tails < 0 ? 0 : kDblMax;
    if (tails != 0 || !bounds || i >= count || std::isnan(bounds[i])) continue;
    lower[i] = bounds[i] > 0 ? 0 : bounds[i];
    upper[i] = bounds[i] > 0 ? bounds[i] : 0;
  }
}

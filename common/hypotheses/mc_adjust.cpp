// zmclsm: one adjustment request through the comparison extension. Each call
// loads the extension, builds the parameter block, creates one context, runs
// prepare and compute (or simulate), reads the results back and releases
// everything but the copied result arrays.
#include "qor/hypotheses/mc_adjust.h"

#include <cmath>
#include <cstdio>
#include <cstring>

#include "qor/gcb.h"
#include "qor/hk_handle.h"
#include "qor/mempool.h"
#include "qor/runtime/grid_format.h"
#include "qor/runtime/pool_handlers.h"
#include "qor/runtime/step_output.h"
#include "qor/services.h"
#include "qor/status.h"

namespace {

// Up to this size each whole number has an exact double, so counts can be printed as integers.
const double kBig = 9007199254740992.0;  // 2^53

bool IsFailure(uint32_t s) { return s == MC_FAILED || s == MC_FATAL; }

// The attribute is written through an untyped pointer, so out must have the type that belongs to
// id. Callers set a default first, because a context without the operation returns false and
// leaves out untouched.
template <class T>
bool Get(McContext* c, int32_t id, T* out) {
  if (!c->ops || !c->ops->getAttribute) return false;
  return c->ops->getAttribute(c, id, out, 0) == 0;
}

uint32_t Call(uint32_t (*op)(McContext*), McContext* c) { return op ? op(c) : 1u; }

void CopyJournal(McContext* c) {
  if (c->journal) jnltolog((void*)1, c->journal, 0);
}

// A copy of n doubles in the result pool; NULL for none.
double* CopyResults(MemPool* pool, const double* src, int32_t n) {
  // The source arrays are read from the context, which zmclsm destroys before it returns; the
  // caller can keep only a copy.
  if (!src || n <= 0) return nullptr;
  double* p = (double*)pool->allocate(pool, (int64_t)n * 8, 0x3004);
  if (!p) qorOutOfMemory();
  std::memcpy(p, src, (size_t)n * 8);
  return p;
}

void Unavailable(McRequest* r) {
  // Without the service there are no results: say so instead of leaving the
  // caller's zeroed p-values to be printed.
  xpmlog(MC_CATALOG, MC_MSG_NOT_STARTED);
  r->status = QOR_RC_ERROR;
  // Class -1 with a count of 0 is the same pair that zmclsm leaves after a run without a usable
  // correlation class.
  r->correlationClass = -1;
  r->comparisonCount = 0;
  r->adjustedP = nullptr;
  r->criticalValues = nullptr;
}

// Copies the pointers and not the arrays behind them, so the request's arrays must stay in place
// while the context uses the block.
void FillBlock(const McRequest* r, McParmBlock* b) {
  // The zeros matter later: zmclsm tests block.pool for NULL, and the encoding text and thread
  // fields stay empty unless their own steps fill them.
  std::memset(b, 0, sizeof *b);
  b->logDetails = r->logDetails;
  b->one = 1;
  b->estimateCount = r->estimateCount;
  b->simulationWord = r->simulationWord;
  b->method = r->method;
  b->family = r->family;
  b->familyWord = r->familyWord;
  b->stepdownRows = r->stepdownRows;
  b->stepdownRowWidth = r->stepdownRowWidth;
  b->equalWeights = r->equalWeights;
  b->sidedness = r->sidedness;
  b->extraQuantileCount = r->extraQuantileCount;
  b->stepdown[0] = r->stepdownType;
  // zmclsm reads this slot back from the context's block to decide whether to write the subsets.
  b->stepdown[1] = r->stepdownReport;
  b->stepdown[2] = r->stepdownLogical;
  b->stepdown[3] = r->stepdownOption1;
  b->stepdown[4] = r->stepdownOption2;
  b->stepdown[5] = r->stepdownMaxTime;
  b->controlLevel = r->controlLevel;
  b->simulationOption4 = r->simulationOption4;
  b->df = r->df;
  b->dfPerComparison = r->dfPerComparison;
  b->covariance = r->covariance;
  b->averageWeights = r->averageWeights;
  b->extraQuantiles = r->extraQuantiles;
  b->alpha = r->alpha;
  b->simulationOption5 = r->simulationOption5;
  b->seed = r->seed;
  b->accuracy = r->accuracy;
  b->eps = r->eps;
  b->sampleOption = r->sampleOption;
  b->details = r->details;
  b->controlVariates = r->controlVariates;
  b->simulationOption2 = r->simulationOption2;
  b->timeIncrement = r->timeIncrement;
  b->estimates = r->estimates;
  b->comparisonFlags = r->comparisonFlags;
  b->scale = r->scale;
  b->linear = r->linear;
  b->comparisons = r->comparisons;
  b->request = const_cast<McRequest*>(r);
}

// The host's character-encoding identifier for the extension's log texts.
void ReadEncoding(McParmBlock* b) {
  // Any failure gives -1, which keeps an unknown encoding apart from the zero that the cleared
  // block starts with.
  HKHandle* h = Exported_HKHandle;
  int64_t value = 0, size = 8;
  static const HKChar kName[] = U"HKNLS.VRU_SESSION_CEI";
  // The length leaves out the terminator.
  const int64_t len = (int64_t)(sizeof kName / sizeof kName[0]) - 1;
  if (!h || hkNameValueGet(h, kName, len, HKNV_INT64, &value, &size) != 0)
    b->encodingId = -1;
  else
    b->encodingId = (int32_t)value;
}

// The name the session's text service gives its encoding, for the
// extension's texts. The buffer has room for the terminator after a full
// 60-character text.
void ReadEncodingText(HKChar (&buffer)[61], McParmBlock* b) {
  // On each early return encodingText stays NULL. The buffer is the caller's because the block
  // keeps a pointer to it, so it must live as long as the block is in use.
  HKNlsService* nls = static_cast<HKNlsService*>(wztxgrlh(0));
  if (!nls || !nls->ops || !nls->ops->encodingName) return;
  int64_t length = 0;
  if (nls->ops->encodingName(nls, buffer, 60, &length) != 0 || length < 0 || length > 60) return;
  buffer[length] = 0;
  b->encodingText = buffer;
}

// True when the symbol _testthreadlsmsim can be read as a number that is neither missing nor zero.
// A missing anchor or a failed read counts as not forced.
bool ThreadingForced() {
  Gcb* g = qorGcb();
  void* anchor = g && g->task ? xalanch(g->task) : nullptr;
  if (!anchor) return false;
  double v = qorMissing();
  static const char kName[] = "_testthreadlsmsim";
  if (xjsymgn(anchor, kName, (int64_t)sizeof kName - 1, &v, 78, 0) != 0) return false;
  return !std::isnan(v) && v != 0.0;
}

// The pool passes to the block along with the grid record allocated in it; zmclsm destroys the
// pool, on the failed-context path as well.
void SetUpThreads(McRequest* r, McParmBlock* b) {
  HKHandle* h = Exported_HKHandle;
  const uint32_t options[3] = {1, 0, 0};
  HKPool* pool = hkPoolCreate(h, options, 0, nullptr);
  if (!pool) qorOutOfMemory();
  // Zero-filled, so that a failed fill leaves no stale counts.
  GridInfo* info = (GridInfo*)pool->ops->allocate(pool, sizeof(GridInfo), HK_ALLOC_ZERO);
  if (!info) qorOutOfMemory();
  // One worker is assumed when the grid query fails. A zero count is taken as 1, so 2 hosts, 0
  // links and 8 threads give 16 workers rather than none.
  int32_t workers = 1;
  Gcb* g = qorGcb();
  if (zgridinf(g ? g->task : nullptr, pool, info) == 0) {
    const uint32_t a = info->hostCount ? info->hostCount : 1, c = info->linkCount ? info->linkCount : 1,
                   t = info->threadCount ? info->threadCount : 1;
    workers = (int32_t)(a * c * t);
  }
  b->threaded = r->threaded;
  b->pool = pool;
  b->gridInfo = info;
  b->threadedMissing = qorMissing();
  b->workers = workers;
}

}  // namespace

// Writes hours:minutes:seconds with fractions of a second cut off: 3725.9 gives 1, 2 and 5, hence
// 1:02:05. On false, out is left unwritten.
bool McFormatDuration(double t, char* out, int64_t size) {
  // The negated comparison also turns away NaN, which a plain t < 0.0 would let through.
  if (!(t >= 0.0) || t / 3600.0 > kBig) return false;
  const long hours = (long)(t / 3600.0);
  const long minutes = (long)((t - hours * 3600.0) / 60.0);
  const long seconds = (long)(t - hours * 3600.0 - minutes * 60.0);
  std::snprintf(out, (size_t)size, "%ld:%2ld:%2ld", hours, minutes, seconds);
  // The two-wide fields are padded with blanks; they become zeros here.
  for (char* p = out; *p; p++)
    if (*p == ' ') *p = '0';
  return true;
}

// Called back by the extension during a simulation to log progress. It returns 0 on every path,
// even when the elapsed time cannot be formatted and nothing is logged.
int32_t TimingFunction(McContext* c, double elapsed, double done) {
  double N = 0.0;
  Get(c, MCA_SAMPLE_SIZE, &N);
  char spent[80], left[80];
  if (!McFormatDuration(elapsed, spent, sizeof spent)) return 0;
  // The remaining time needs samples done: none yet, no estimate.
  const bool haveLeft = done > 0.0 && McFormatDuration(elapsed * (N - done) / done, left, sizeof left);
  if (!haveLeft) std::strcpy(left, "unknown");
  if (N < kBig)
    xpmlog(MC_CATALOG, 174, (long long)done, (long long)N, spent, left);
  else
    xpmlog(MC_CATALOG, 64, spent, left, done, N);  // counts beyond exact integers
  return 0;
}

// Results and status go back through r, so callers must look at r->status. The result arrays
// belong to r->resultPool.
void zmclsm(McRequest* r) {
  HKHandle* h = Exported_HKHandle;
  void* word = nullptr;
  HkmclsmExtension* ext = h ? (HkmclsmExtension*)hkExtensionLoad(h, U"hkmclsm", 7, 0, &word) : nullptr;
  if (!ext) {
    Unavailable(r);
    return;
  }
  McParmBlock block;
  // Must come before the encoding and thread steps, since it clears the whole block.
  FillBlock(r, &block);
  if (r->logDetails) ReadEncoding(&block);
  HKChar encodingText[61];
  ReadEncodingText(encodingText, &block);
  // The symbol overrides the request itself, so r->threaded stays 1 after the call.
  if (ThreadingForced()) r->threaded = 1;
  if (r->threaded == 1) SetUpThreads(r, &block);

  McContext* c = ext->ops->createContext ? ext->ops->createContext(ext, &block, 0) : nullptr;
  if (!c) {
    // No context exists to release the thread pool, so it is destroyed here.
    if (block.pool) block.pool->ops->destroy(block.pool);
    Unavailable(r);
    if (ext->ops->release) ext->ops->release(ext);
    return;
  }
  // Method -5 is the one that runs simulate instead of compute, so only it gets the progress
  // callback.
  if (r->method == -5 && c->callbacks) {
    c->callbacks->timing = TimingFunction;
    if (r->stepdownReport) c->callbacks->subsets = SubsetReport;
  }
  bool fatal = false, failed = false;
  const McParmBlock* copy = nullptr;
  // prepare has to succeed before anything is computed. The journal is copied to the log after
  // each stage, so its messages appear even if that stage failed.
  uint32_t st = Call(c->ops ? c->ops->prepare : nullptr, c);
  CopyJournal(c);
  if (st == MC_OK || st == MC_NO_SIMULATION) {
    Get(c, MCA_BLOCK, &copy);
    if (copy && copy->stepdown[1]) McWriteSubsets(c, r);
    // The preset -1 means that a class which cannot be read skips the computation.
    int32_t cls = -1;
    Get(c, MCA_CORRELATION_CLASS, &cls);
    r->correlationClass = cls;
    // MC_NO_SIMULATION cancels the run for method -5 only; the other methods still compute.
    if (cls >= 0 && !(r->method == -5 && st == MC_NO_SIMULATION)) {
      uint32_t s2 = Call(r->method == -5 ? (c->ops ? c->ops->simulate : nullptr)
                                         : (c->ops ? c->ops->compute : nullptr),
                         c);
      CopyJournal(c);
      if (IsFailure(s2)) {
        failed = true;
        // Only noted here: the exit waits until the pool, context and extension have been
        // released.
        fatal = s2 == MC_FATAL;
      } else if (s2 == MC_OK && r->method == -5 && r->details) {
        DoSimDetails(c, r->outputObject);
      }
    }
  } else if (IsFailure(st)) {
    failed = true;
    fatal = st == MC_FATAL;
  }
  if (!failed) {
    int32_t severity = 0, notice = 0;
    Get(c, MCA_SEVERITY, &severity);
    Get(c, MCA_NOTICE, &notice);
    // Severities 0 to 2 become status 0, 3 becomes 4 and anything higher the error code.
    r->status = severity < 3 ? 0 : (severity == 3 ? 4 : (int32_t)QOR_RC_ERROR);
    if (severity < 4 && notice) xpmlog(172, 444);
    CopyJournal(c);
    // The chain stops at the first attribute that cannot be read, leaving the later ones
    // unrequested. comparisonCount must be set by now because it sizes the copies below.
    if (Get(c, MCA_CORRELATION_CLASS, &r->correlationClass) && Get(c, MCA_COMPARISON_COUNT, &r->comparisonCount) &&
        Get(c, MCA_FAMILY, &r->family) && Get(c, MCA_ROW_WIDTH, &r->stepdownRowWidth) &&
        Get(c, MCA_SIDEDNESS, &r->sidedness))
      Get(c, MCA_EXACT, &r->exact);
    // With a count of 0 CopyResults returns NULL, so no array is handed back for an unusable
    // class.
    if (r->correlationClass < 0) r->comparisonCount = 0;
    Get(c, MCA_SEED, &r->seed);
    Get(c, MCA_EPS, &r->eps);
    Get(c, MCA_ACCURACY, &r->accuracy);
    Get(c, MCA_SAMPLE_OPTION, &r->sampleOption);
    Get(c, MCA_SAMPLE_SIZE, &r->sampleSize);
    Get(c, MCA_SIM_OPTION5, &r->simulationOption5);
    Get(c, MCA_CONTROL_VARIATES, &r->controlVariates);
    // The copies then come from the session pool, and the caller finds it in the request.
    if (!r->resultPool) r->resultPool = qorGcb()->sessionPool;
    if (!copy) Get(c, MCA_BLOCK, &copy);
    // With separate degrees of freedom each comparison has its own critical value, so an array is
    // copied; otherwise a single number is enough.
    if (copy && copy->dfPerComparison) {
      const double* cv = nullptr;
      if (Get(c, MCA_CRITICAL_VALUES, &cv) && cv)
        r->criticalValues = CopyResults(r->resultPool, cv, r->comparisonCount);
    } else {
      Get(c, MCA_CRITICAL_VALUE, &r->criticalValue);
    }
    const double* p = nullptr;
    if (Get(c, MCA_ADJUSTED_P, &p)) r->adjustedP = CopyResults(r->resultPool, p, r->comparisonCount);
  } else {
    r->status = QOR_RC_ERROR;
  }
  if (block.pool) {
    const McParmBlock* b2 = nullptr;
    // The context's block may hold the same pool pointer. It is cleared while the context still
    // exists, so that destroying the context does not meet a pool that is already gone.
    if (Get(c, MCA_BLOCK, &b2) && b2 && b2->pool == block.pool) const_cast<McParmBlock*>(b2)->pool = nullptr;
    block.pool->ops->destroy(block.pool);
    block.pool = nullptr;
  }
  if (c->callbacks) {
    c->callbacks->subsets = nullptr;
    c->callbacks->timing = nullptr;
  }
  // The context goes before the extension that created it, since its operations are still needed
  // here.
  if (c->ops && c->ops->destroy) c->ops->destroy(&c);
  if (ext->ops->release) ext->ops->release(ext);
  // Comes last because the exit may not return, and nothing after it could be relied on to clean
  // up.
  if (fatal) xexit(QOR_RC_ERROR, 0);
}

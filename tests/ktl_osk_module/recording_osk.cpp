// A recording build of the post-fit service for the Ktl tests: the entry
// accepts the bridge and fills the operation table with routines that log
// each call ("osk: ...") with the option words the procedure set and the
// objects it registers (kind, copy mode, values), so the tests see what the
// procedure hands over and in which order. At each run of the post-fit
// statements it also asks the procedure's model handle for its fit.
#include <cstdio>
#include <cstring>
#include <string>

#include "qor/effects/levelize_fit.h"
#include "qor/effects/levelize_handle.h"

#include "qor/module_export.h"
#include "qor/module_image.h"
#include "qor/runtime/osk_bridge.h"
#include "qor/services.h"

namespace {

// The bridge receives the addresses of these objects, so they need static lifetime: the procedure
// keeps using them after the entry has returned.
OskOps gOps;
OskStores gStores;
OskFitStats gFitStats;
OskTemplatePath gPath;
// Only the address is used, as a non-null output store.
int gOutputStore;

// The text is passed as an argument, not as the format, so a percent sign in it is harmless. The
// tests find the lines by the prefix.
void note(const char* text) { xpslog("osk: %s", text); }

int32_t terminate(OskContext*, int32_t code) {
  char line[64];
  std::snprintf(line, sizeof line, "oskTerminate %d", code);
  note(line);
  return 0;
}
int32_t initStores(OskContext* b, int32_t mode, const char* creator) {
  char line[200];
  std::snprintf(line, sizeof line, "oskInitStores %d %s", mode, creator ? creator : "(none)");
  // The entry leaves this pointer null, so it is set only in steps that call for stores.
  b->stores->outputStore = &gOutputStore;
  note(line);
  return 0;
}
int32_t reset(OskContext* b) {
  char line[128];
  std::snprintf(line, sizeof line, "oskReset group=%d graphics=%d names=%d labels=%d", b->groupByStatement,
                b->graphicsWanted, b->useParmNames, b->useParmLabels);
  note(line);
  return 0;
}
int32_t newPass(OskContext*) {
  note("NewPass");
  return 0;
}

// Null until a model has been put into the stores; callers must check.
LevelizeHandle* model(OskContext* b) { return b->stores ? static_cast<LevelizeHandle*>(b->stores->model) : nullptr; }

// Seventeen significant digits let a double survive the trip through text, so the tests can
// compare exactly. At most 400 values are written, and a count of 0 never reads the pointer.
std::string numbers(const double* v, long count) {
  std::string s;
  char one[40];
  for (long i = 0; i < count && i < 400; i++) {
    std::snprintf(one, sizeof one, "%s%.17g", i ? " " : "", v[i]);
    s += one;
  }
  return s;
}

// The data comes without a length, so the kind decides its type and the model handle its size. The
// handle must therefore be in the stores before the first registration; without it p is 0 and the
// matrix kinds log no values.
int32_t reg(OskContext* b, int32_t kind, void* data, int32_t mode) {
  LevelizeHandle* h = model(b);
  const long p = h && h->model ? h->model->columnCount : 0;
  const double* v = static_cast<const double*>(data);
  std::string line = "zoskreg " + std::to_string(kind) + " mode=" + std::to_string(mode) + " ";
  switch (kind) {
    case 3: line += numbers(v, p); break;
    // Lower triangle packed by rows: 4 columns give 4 * 5 / 2 = 10 values, where the dense kind 9
    // gives 16.
    case 7: case 16: line += numbers(v, p * (p + 1) / 2); break;
    case 9: line += numbers(v, p * p); break;
    // Exactly p characters are taken, so no terminator is needed.
    case 11: line += std::string(static_cast<const char*>(data), (size_t)p); break;
    case 12: line += numbers(static_cast<const OskFitStats*>(data)->stats, 5); break;
    case 13: line += numbers(v, h && h->model ? h->model->effectCount : 0); break;
    case 14: case 15: line += numbers(v, h && h->model ? h->model->contCount : 0); break;
    case 25: line += numbers(v, 1); break;
    default: break;
  }
  note(line.c_str());
  return 0;
}

int32_t store(OskContext*) {
  note("zoskStore");
  return 0;
}

// The post-fit statements: the dependent and what the model handle answers.
int32_t statements(OskContext* b, const char*) {
  char line[160];
  // The values are read from the stores at call time, so each dependent's statistics must be in
  // place before its statements run.
  std::snprintf(line, sizeof line, "zoskstm dep=%d df=%.17g mse=%.17g pass=%d", b->dependentIndex,
                b->stores->fitStats->stats[4], b->stores->fitStats->stats[1], b->passCounter);
  note(line);
  LevelizeHandle* h = model(b);
  if (!h || !h->model) return 0;
  const LevelizeModel* m = h->model;
  const int32_t p = m->columnCount, dep = b->dependentIndex;
  std::string levels = "handle flags=" + std::to_string(m->flags) + " responses=" + std::to_string(h->responseCount);
  for (int32_t i = 0; i < m->classCount; i++) {
    const LevelizeClassVar& v = m->classVars[i];
    levels += " class";
    // Takes the full format width rather than stopping at a terminator, so shorter texts keep
    // their padding.
    for (int32_t l = 0; l < v.levelCount; l++) levels += " [" + std::string(v.levelTexts[l], (size_t)v.formatWidth) + "]";
  }
  for (int32_t k = 0; k < m->contCount; k++)
    levels += " cont " + numbers(&m->contVars[k].center, 1) + " " + numbers(&m->contVars[k].halfRange, 1);
  note(levels.c_str());
  const double* xpx = static_cast<const double*>(zlevfit(h, ZLEV_FIT_XPX));
  const double* swept = static_cast<const double*>(zlevfit(h, ZLEV_FIT_SWEPT));
  const double* beta = static_cast<const double*>(zlevfit(h, ZLEV_FIT_BETA, dep));
  const double* sse = static_cast<const double*>(zlevfit(h, ZLEV_FIT_SSE, dep));
  const double* sst = static_cast<const double*>(zlevfit(h, ZLEV_FIT_SST, dep));
  std::string fit = "zlevfit";
  // The first element of X'X is the number of observations when the first column is the intercept.
  if (xpx) fit += " n=" + numbers(xpx, 1);
  if (swept) {
    fit += " pivots=";
    // Row j of the packed triangle starts at j(j+1)/2, so its diagonal is j further: index 5 for j
    // = 2. A zero there marks a column left out of the sweep, as in 1110.
    for (int32_t j = 0; j < p; j++) fit += swept[(long)j * (j + 1) / 2 + j] != 0 ? '1' : '0';
  }
  if (sse) fit += " sse=" + numbers(sse, 1);
  if (sst) fit += " sst=" + numbers(sst, 1);
  if (beta) fit += " beta=" + numbers(beta, p);
  // The first parameter as a linear function: its estimate and variance factor.
  double* row = new double[(size_t)p]();
  row[0] = 1;
  // The matrix only points at the row, which is freed after the result has been logged. For an
  // intercept equal to the mean of 20 observations, the variance factor is 1/20 = 0.05.
  LMatrix L{h->model, 1, row};
  if (TestResult* t = static_cast<TestResult*>(zlevfit(h, ZLEV_FIT_TEST, &L, dep, "ev")))
    if (t->estimates && t->variance) fit += " first=" + numbers(t->estimates, 1) + " var=" + numbers(t->variance, 1);
  delete[] row;
  // Counted by walking the handle's own iterator, independently of n; stays 0 if the handle has no
  // iterator.
  int32_t count = 0;
  if (h->iterInit && h->iterNext)
    for (h->iterInit(h); h->iterNext(h);) count++;
  fit += " observations=" + std::to_string(count);
  note(fit.c_str());
  return 0;
}

}  // namespace

extern "C" QOR_EXPORT int qoroskbr(void* bridgeWord, void*) {
  OskContext* b = static_cast<OskContext*>(bridgeWord);
  // Clearing both tables leaves unset operations null and drops the output store and model of an
  // earlier step.
  std::memset(&gOps, 0, sizeof gOps);
  gOps.oskTerminate = terminate;
  gOps.oskInitStores = initStores;
  gOps.oskReset = reset;
  gOps.NewPass = newPass;
  gOps.zoskreg = reg;
  gOps.zoskStore = store;
  gOps.zoskstm = statements;
  std::memset(&gStores, 0, sizeof gStores);
  gStores.fitStats = &gFitStats;
  b->ops = &gOps;
  b->stores = &gStores;
  b->templatePath = &gPath;
  note("entry");
  return 0;
}

QOR_DEFINE_MODULE_IMAGE(QOROSKBR, "qoroskbr", qoroskbr, QOR_MODULE_SERVICE, 0x72656331ull)

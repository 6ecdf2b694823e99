// A probing build of the post-fit service for the service-core tests: the
// real service, whose statement entry first reads the fitted model back
// through the loader, runs the data pass sequentially and threaded, and
// writes what it found to the file named by QOR_OSK_PROBE ("tag count" and
// then one hexadecimal double per line).
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <initializer_list>
#include <string>
#include <vector>

#include "core/osk_service.h"
#include "inference/osk_linear.h"
#include "qor/effects/levelize_handle.h"
#include "qor/effects/levelize_model.h"
#include "qor/module_export.h"
#include "qor/module_image.h"

namespace {

int32_t (*gRealStatements)(OskContext*, const char*) = nullptr;
std::FILE* gOut = nullptr;

void dump(const std::string& tag, const double* v, int64_t n) {
  std::fprintf(gOut, "%s %lld\n", tag.c_str(), (long long)(v ? n : 0));
  for (int64_t i = 0; v && i < n; i++) std::fprintf(gOut, "%a\n", v[i]);
}

void dumpEntry(OskContext* b, int32_t kind) {
  const OskObjectEntry* e = oskEntryOf(b, kind);
  dump("reg" + std::to_string(kind), e ? e->data : nullptr, e ? e->count : 0);
}

int64_t packed(int64_t n) { return n * (n + 1) / 2; }

void dumpPass(OskContext* b, const std::string& label) {
  OskModelState* ms = static_cast<OskModelState*>(b->modelState);
  const LevelizeModel* m = ms->levelizedModel;
  const int64_t p = ms->parameterCount;
  dump(label + ".8", ms->xpxBordered, packed(p + 1));
  dump(label + ".13", ms->effectMeans, m->effectCount);
  dump(label + ".14", ms->contMeans, m->contCount);
  dump(label + ".15", ms->contMeans2, m->contCount);
  const double counts[4] = {ms->passCounts.recordsRead, ms->passCounts.rowsUsed, ms->passCounts.freqRead,
                            ms->passCounts.freqUsed};
  dump(label + ".counts", counts, 4);
}

// One pass of kind 8 with the given thread count (0: sequential), rows per
// buffer (0: automatic) and accumulator budget (0: the step's memory).
void pass(OskContext* b, int32_t threads, int64_t rows, int64_t accumulatorBudget, const std::string& label) {
  for (int32_t kind : {7, 8, 13, 14, 15}) FreeObject(b, kind);
  static OskCallerPerformance caller;
  b->performance = nullptr;
  b->callerPerformance = nullptr;
  if (threads > 0) {
    caller.threadCount = threads;
    caller.threaded = 1;
    b->callerPerformance = &caller;
    zlmsetPerformance(b);
    OskThreadArea* area = static_cast<OskThreadArea*>(b->performance);
    area->bufferRows = rows;
    area->accumulatorBudget = accumulatorBudget;
  }
  const int32_t rc = zlmload(b, 8, 1);
  const double r = rc;
  dump(label + ".rc", &r, 1);
  double fills = 0;
  if (OskThreadArea* area = static_cast<OskThreadArea*>(b->performance))
    for (int32_t i = 0; i < area->bufferCount; i++) fills += area->bufferRecords[i].fillCount;
  dump(label + ".fills", &fills, 1);
  dumpPass(b, label);
  b->performance = nullptr;
  b->callerPerformance = nullptr;
}

// The linear functions of the file named by QOR_OSK_PROBE_LINEAR, over the
// objects the statements' dispatch loads: "S p L" lines give one estimate
// with its t test and 95% limits, "J r p L" lines a joint F test.
void linearFunctions(OskContext* b) {
  const char* path = std::getenv("QOR_OSK_PROBE_LINEAR");
  std::FILE* in = path ? std::fopen(path, "r") : nullptr;
  if (!in) return;
  zlmsetp(b, 0);
  const double ready = GetMinObjects(b, OSK_STM_ESTIMATE);
  dump("linear.rc", &ready, 1);
  char form[2];
  int index = 0;
  while (std::fscanf(in, "%1s", form) == 1) {
    int rows = 1, p = 0;
    if (form[0] == 'J' && std::fscanf(in, "%d", &rows) != 1) break;
    if (std::fscanf(in, "%d", &p) != 1 || rows < 1 || p < 1) break;
    std::vector<double> L((size_t)rows * p);
    for (double& x : L)
      if (std::fscanf(in, "%lf", &x) != 1) x = 0;
    std::vector<double> est((size_t)rows), var((size_t)rows * (rows + 1) / 2);
    std::vector<char> sweep((size_t)rows, '0');
    OskLinear lin;
    zlmlini(b, &lin);
    lin.coefRows = L.data();
    lin.rowCount = rows;
    lin.estBuffer = est.data();
    lin.varBuffer = var.data();
    lin.sweepStatus = sweep.data();
    if (form[0] == 'J') {
      lin.NumDF = rows;
      lin.chiSqWanted = 1;
    } else {
      lin.tMode = 1;
      lin.limitsWanted = 1;
      lin.Alpha = 0.05;
    }
    zlmlif(&lin);
    const std::vector<double> out =
        form[0] == 'J' ? std::vector<double>{lin.NumDF, lin.FValue, lin.DenDF, lin.ProbF, lin.fScale}
                       : std::vector<double>{lin.Estimate, lin.StdErr, lin.DenDF, lin.tValue, lin.Probt, lin.Lower,
                                             lin.Upper};
    dump("linear" + std::to_string(index++), out.data(), (int64_t)out.size());
  }
  std::fclose(in);
  zlmfrep(b);
}

int32_t probeStatements(OskContext* b, const char* name) {
  const char* path = std::getenv("QOR_OSK_PROBE");
  gOut = path ? std::fopen(path, "w") : nullptr;
  if (gOut && zlmsetp(b, 0) == 0) {
    OskModelState* ms = static_cast<OskModelState*>(b->modelState);
    LevelizeHandle* h = static_cast<LevelizeHandle*>(b->stores->model);
    const int64_t p = ms->parameterCount;
    const double pp = (double)p;
    dump("p", &pp, 1);
    const LevelizeModel* lm = ms->levelizedModel;
    std::vector<double> widths = {(double)ms->nameWidth, (double)ms->levelNamesSize, (double)ms->textBufferSize,
                                  (double)lm->parmNameWidth};
    for (int32_t j = 0; j < lm->classCount; j++) widths.push_back(lm->classVars[j].formatWidth);
    dump("widths", widths.data(), (int64_t)widths.size());
    for (int32_t kind : {3, 6, 13, 14, 25}) dumpEntry(b, kind);
    for (int32_t kind : {3, 6, 13, 14, 25}) {
      const double rc = zlmload(b, kind, 1);
      dump("rc" + std::to_string(kind), &rc, 1);
    }
    dump("load3", ms->estimates, p);
    dump("load6", ms->covariance, packed(p));
    dump("load13", ms->effectMeans, ms->levelizedModel->effectCount);
    dump("load14", ms->contMeans, ms->levelizedModel->contCount);
    dump("load25", ms->responseMean, 1);
    // The statistics the writers own, marked to see that no pass writes them.
    OskFitStats* fs = b->stores->fitStats;
    const double mse = fs->stats[1], df = fs->stats[4];
    fs->stats[1] = -777.0;
    fs->stats[4] = -555.0;
    h->callerWord = 41;
    pass(b, 0, 0, 0, "seq");
    const double word = h->callerWord;
    dump("passmode", &word, 1);
    for (int32_t threads : {1, 2, 8}) {
      pass(b, threads, 0, 0, "t" + std::to_string(threads));
      pass(b, threads, 3, 0, "t" + std::to_string(threads) + "small");
      pass(b, threads, 100000, 0, "t" + std::to_string(threads) + "large");
    }
    pass(b, 2, 0, 8, "overbudget");
    // A writer's observation count (statistic 3) for other rows only sizes the buffers.
    const double observations = fs->stats[2];
    for (double wrong : {5.0, 100000.0}) {
      std::memset(&ms->passCounts, 0, sizeof ms->passCounts);
      fs->stats[2] = wrong;
      pass(b, 2, 0, 0, wrong < 10 ? "stat3low" : "stat3high");
    }
    fs->stats[2] = observations;
    const double marks[2] = {fs->stats[1], fs->stats[4]};
    dump("stats", marks, 2);
    fs->stats[1] = mse;
    fs->stats[4] = df;
    h->callerWord = 0;
    // X'X by its own pass, then the Hermite matrix from it.
    for (int32_t kind : {7, 8, 9, 16}) FreeObject(b, kind);
    const double rc7 = ReadFromData(b, 7);
    dump("rc7", &rc7, 1);
    dump("xpx7", ms->xpx, packed(p));
    ms->loaded[7] = 1;
    const double rc9 = zlmload(b, 9, 1);
    dump("rc9", &rc9, 1);
    dump("hermite", oskHermite(ms)->matrix, p * p);
    zlmfrep(b);
    // A later statement finds what the passes and derivations registered.
    zlmsetp(b, 0);
    const double again7 = zlmload(b, 7, 0), again9 = zlmload(b, 9, 0);
    dump("again.rc", std::vector<double>{again7, again9}.data(), 2);
    dump("again.7", ms->xpx, packed(p));
    dump("again.9", oskHermite(ms)->matrix, p * p);
    zlmfrep(b);
    linearFunctions(b);
  }
  if (gOut) std::fclose(gOut);
  gOut = nullptr;
  return gRealStatements ? gRealStatements(b, name) : 0;
}

}  // namespace

extern "C" QOR_EXPORT int qoroskbr(void* bridgeWord, void*) {
  OskContext* b = static_cast<OskContext*>(bridgeWord);
  const int rc = oskEntry(b);
  if (rc != 0) return rc;
  gRealStatements = b->ops->zoskstm;
  b->ops->zoskstm = probeStatements;
  return 0;
}

QOR_DEFINE_MODULE_IMAGE(QOROSKBR, "qoroskbr", qoroskbr, QOR_MODULE_SERVICE, 0x70726f31ull)

// The bridge's operation table and its entry: the records it hands to the
// caller, and the run that dispatches to the technique in use.
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <new>

#include "nlo_active_set.h"
#include "nlo_bridge_entry.h"
#include "nlo_options.h"
#include "qor/services.h"

namespace nlo {

namespace {

// Everything the bridge allocates for one caller, freed by terminate.
struct Bridge {
  NloOptions options;
  NloWork work;
  NloOutputBlock output;
  // The pointers in work lead into this engine's vectors, so the two must share one lifetime.
  Engine engine;
};

// Null for a null area and for one that opTerminate has emptied; the operations turn that into an
// error return before they touch a record.
Bridge* bridgeOf(NloBridgeArea* area) {
  return area && area->work ? static_cast<Bridge*>(area->work->engine) : nullptr;
}

void clearResults(NloBridgeArea* area) {
  NloStatus& st = area->output->status;
  st.noteFlag = 0;
  st.criterion[0] = 0;
  st.noteArgument[0] = 0;
  st.messageLength = 0;
  // The message is a blank-padded field whose used part is given by messageLength, so readers must
  // not look for a terminating null.
  std::memset(st.message, ' ', sizeof st.message);
  std::memset(&area->work->counters, 0, sizeof area->work->counters);
}

int32_t opTerminate(NloBridgeArea* area) {
  Bridge* b = bridgeOf(area);
  if (!b) return 1;
  // Options, work and output are members of the bridge and go with it, which is why the area's
  // pointers are cleared. A second terminate then finds no bridge and returns 1.
  delete b;
  area->work = nullptr;
  area->options = nullptr;
  area->output = nullptr;
  area->operations = nullptr;
  return 0;
}

int32_t opReset(NloBridgeArea* area) {
  if (!bridgeOf(area)) return 1;
  clearResults(area);
  return 0;
}

int32_t opApplyStatement(NloBridgeArea* area, const char* text, NloOptions* options) {
  if (!bridgeOf(area)) return 1;
  return applyStatement(text, options ? options : area->options);
}

int32_t opConfigure(NloBridgeArea* area, NloStatus* status, NloStatus*, NloOutputBlock*) {
  Bridge* b = bridgeOf(area);
  if (!b) return 1;
  NloStatus& st = area->output->status;
  // A caller may pass the bridge's own status record; there is then nothing to take over, and
  // memcpy must not be given overlapping ranges.
  if (status && status != &st) {
    st.flags = status->flags;
    st.runSwitch[0] = status->runSwitch[0];
    st.runSwitch[1] = status->runSwitch[1];
    st.outputManager = status->outputManager;
    st.templateRootLength = status->templateRootLength;
    std::memcpy(st.templateRoot, status->templateRoot, sizeof st.templateRoot);
    st.procNameLength = status->procNameLength;
    std::memcpy(st.procName, status->procName, sizeof st.procName);
  }
  NloOptions* o = area->options;
  if (o->parameterCount < 0) return 1;
  int32_t built = builtTechnique(o->technique);
  if (built == 0) {
    xpmlog(856, 204, o->technique);
    return 1;
  }
  // An open technique (-1) becomes QUANEW without a note; a named one that is replaced, such as
  // LEVMAR run as TRUREG, is logged. Each positive code that builtTechnique accepts also has a
  // name, so neither argument is null.
  if (o->technique > 0 && built != o->technique) xpmlog(856, 200, techniqueName(o->technique), techniqueName(built));
  // This switch has to precede settingsFor, whose defaults depend on the technique: QUANEW gets
  // 200 iterations where NMSIMP would get 1000.
  if (built == NLO_TECH_NMSIMP && o->constraintsPresent && o->constraintCount > 0) {
    xpmlog(856, 203, techniqueName(built), techniqueName(NLO_TECH_QUANEW));
    built = NLO_TECH_QUANEW;
  }
  Engine& e = b->engine;
  e.area = area;
  e.technique = built;
  e.settings = settingsFor(o, built);
  o->iterationSetting = e.settings.maxIter;
  const int64_t n = o->parameterCount;
  // Assigning can move a vector's storage, so the buffers are sized before work takes their
  // addresses. Any later resize needs the matching pointer set again.
  e.gradient.assign((size_t)n, 0.0);
  e.hessian.assign((size_t)(n * (n + 1) / 2), 0.0);
  e.inverse.assign((size_t)(n * (n + 1) / 2), 0.0);
  e.x.assign((size_t)n, 0.0);
  NloWork& w = *area->work;
  w.point.gradient = e.gradient.data();
  w.point.x = e.x.data();
  w.point.procState = o->procState;
  w.hessian.matrix = e.hessian.data();
  w.hessian.inverse = e.inverse.data();
  w.hessian.size = n * (n + 1) / 2;
  w.technique = built;
  return 0;
}

int32_t opRun(NloBridgeArea* area) {
  Bridge* b = bridgeOf(area);
  if (!b || b->engine.area != area) return NLO_RC_BAD_SETUP;
  Engine& e = b->engine;
  // The limits compare against these counters, so a second run on the same area must start from
  // zero.
  clearResults(area);
  e.started = std::chrono::steady_clock::now();
  Outcome o;
  try {
    o.code = prepareProblem(e);
    if (o.code == 0) {
      // The address is taken again in case the vector's storage has moved since opConfigure stored
      // it.
      area->work->point.x = e.x.data();
      switch (e.technique) {
        case NLO_TECH_NONE: o = runNone(e); break;
        case NLO_TECH_NRRIDG: o = runRidgeNewton(e); break;
        case NLO_TECH_NMSIMP: o = runSimplex(e); break;
        // TRUREG, NEWRAP and QUANEW share this routine, which branches on e.technique itself.
        default: o = runGradientMethod(e); break;
      }
    }
  } catch (const std::bad_alloc&) {
    // Whatever the interrupted technique left in the outcome is dropped, and the failure still
    // passes through recordOutcome so that the caller gets a message.
    o = Outcome();
    o.code = NLO_RC_BAD_SETUP;
  }
  recordOutcome(e, o);
  return o.code;
}

int32_t opCovariance(NloBridgeArea* area) {
  Bridge* b = bridgeOf(area);
  if (!b || b->engine.area != area) return 1;
  Engine& e = b->engine;
  try {
    if (prepareProblem(e) != 0) return 1;
    const int64_t n = e.n;
    double f;
    if (!objectiveAt(e, e.x.data(), &f)) return 1;
    std::vector<double> H((size_t)(n * (n + 1) / 2));
    if (!hessianAt(e, e.x.data(), f, H.data())) return 1;
    // The Hessian is delivered before the factorization below overwrites H. When H is not positive
    // definite the operation returns 1 with e.hessian already filled.
    std::copy(H.begin(), H.end(), e.hessian.begin());
    std::copy(e.x.begin(), e.x.end(), area->options->point);
    // Request 1 ends with the Hessian; e.inverse keeps its earlier contents.
    if (area->options->covRequest == 1) return 0;
    if (!choleskyPacked(H.data(), n)) return 1;
    std::vector<double> column((size_t)n);
    for (int64_t j = 0; j < n; j++) {
      std::fill(column.begin(), column.end(), 0.0);
      // Solving against unit vector j yields column j of the inverse, and symmetry lets the rows
      // from j down suffice. With n = 1 and H = 4 the stored value is 0.25.
      column[j] = 1;
      choleskySolve(H.data(), n, column.data());
      for (int64_t i = j; i < n; i++) e.inverse[packedIndex(i, j)] = column[i];
    }
  } catch (const std::bad_alloc&) {
    return 1;
  }
  return 0;
}

// The entries are matched by position, so their order must follow the members of NloOperations.
// opReset fills two slots.
const NloOperations kOperations = {opTerminate, opRun, opReset, opApplyStatement, opConfigure, opReset,
                                   nullptr,     nullptr, nullptr, nullptr,          opCovariance};

}  // namespace

Engine* engineOf(NloBridgeArea* area) {
  Bridge* b = bridgeOf(area);
  return b ? &b->engine : nullptr;
}

Outcome runNone(Engine& e) {
  Outcome o;
  double f;
  if (!objectiveAt(e, e.x.data(), &f)) {
    o.code = e.lastCallbackCode != 0 ? NLO_RC_OBJECTIVE_FAILED : NLO_RC_NOT_FINITE;
    return o;
  }
  // Without a gradient callback g stays zero and the reported maximum is 0, which spares this
  // technique the extra objective calls of finite differences.
  std::vector<double> g((size_t)e.n, 0.0);
  if (hasGradient(e) && !gradientAt(e, e.x.data(), f, g.data())) {
    o.code = NLO_RC_DERIVATIVE_FAILED;
    return o;
  }
  double big = 0;
  for (double v : g) big = std::max(big, std::fabs(v));
  if (reportIteration(e, e.x.data(), f, g.data(), big)) o.code = NLO_RC_STOPPED_BY_CALLER;
  return o;
}

void recordOutcome(Engine& e, const Outcome& o) {
  NloBridgeArea* a = e.area;
  NloStatus& st = a->output->status;
  // The copy is made only when e.x has the caller's length, since a run can fail before the two
  // agree.
  if (!e.x.empty() && (int64_t)e.x.size() == a->options->parameterCount)
    std::copy(e.x.begin(), e.x.end(), a->options->point);
  // Codes 1 to 99 report a criterion that was met, and negative codes are failures whose message
  // number is the code with its sign turned. A code of 0 writes neither.
  if (o.code > 0 && o.code < 100) {
    std::snprintf(st.criterion, sizeof st.criterion, "%s", o.criterion.c_str());
    if (o.atStart) {
      st.noteFlag = 1;
      std::snprintf(st.noteArgument, sizeof st.noteArgument, "%s", o.criterion.c_str());
    }
  }
  if (o.code < 0) {
    const int32_t number = -o.code;
    int64_t length;
    if (o.code == NLO_RC_MAXITER) length = xpmstr(st.message, sizeof st.message, 856, number, e.settings.maxIter);
    else if (o.code == NLO_RC_MAXFUNC) length = xpmstr(st.message, sizeof st.message, 856, number, e.settings.maxFunc);
    else if (o.code == NLO_RC_MAXTIME) length = xpmstr(st.message, sizeof st.message, 856, number, e.settings.maxTime);
    else length = xpmstr(st.message, sizeof st.message, 856, number);
    // The length is held between 0 and the field size, so readers can use it directly on the
    // message.
    st.messageLength = (int32_t)std::min<int64_t>(std::max<int64_t>(length, 0), (int64_t)sizeof st.message);
  }
}

}  // namespace nlo

extern "C" int32_t nloBridgeEntry(NloBridgeArea* area) {
  if (!area) return 1;
  nlo::Bridge* b = new (std::nothrow) nlo::Bridge();
  if (!b) return 1;
  // Only the plain records are zeroed bytewise. The engine holds vectors that its constructor has
  // set up, and memset would destroy their state.
  std::memset(&b->options, 0, sizeof b->options);
  std::memset(&b->work, 0, sizeof b->work);
  std::memset(&b->output, 0, sizeof b->output);
  // This must follow the zeroing: a limit or tolerance left at 0 would count as a value given by
  // the caller, not as open.
  nlo::defaultOptions(&b->options);
  // bridgeOf finds its way back through this pointer, so it too is set after work has been zeroed.
  b->work.engine = b;
  b->work.technique = NLO_TECH_QUANEW;
  b->engine.area = area;
  area->options = &b->options;
  area->work = &b->work;
  area->output = &b->output;
  area->operations = &nlo::kOperations;
  return 0;
}

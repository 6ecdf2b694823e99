// The multiple-comparison extension "hkmclsm": one context per adjustment
// request, holding a copy of the parameter block and the engine that forms the
// comparisons and adjusts them.
#include "qor/hkmclsm.h"

#include <cmath>
#include <cstring>
#include <new>

#include "core/extensions.h"
#include "extensions/mc_engine.h"
#include "qor/status.h"

namespace qor::host {

namespace {

using mc::Engine;

// Runs each multiple-comparison request as a context whose operations forward to an engine stored
// beside the public part. CreateContext copies the request, Prepare forms the comparisons, Compute
// or SimulateOp produces results, and GetAttribute reads them out. The engine carries the state
// between these calls: a negative correlationClass marks a family that could not be prepared, and
// computed marks an adjustment already done during Prepare.
struct Context {
  McContext base;  // first: the module sees a McContext
  Engine engine;
};

// The cast works only while base is the first member and for contexts made by CreateContext.
Engine* EngineOf(McContext* c) { return &reinterpret_cast<Context*>(c)->engine; }

// Callers spell out T because it fixes how many bytes are written. Copying bytewise puts no
// alignment demand on the destination.
template <class T>
uint32_t Put(void* destination, T value) {
  if (!destination) return MC_NO_ATTRIBUTE;
  std::memcpy(destination, &value, sizeof value);
  return MC_OK;
}

uint32_t GetAttribute(McContext* c, int32_t id, void* dst, int64_t) {
  if (!c) return MC_NO_ATTRIBUTE;
  Engine* e = EngineOf(c);
  const McParmBlock& b = e->block;
  // Until an adjustment has filled adjustedP, the result pointers are given as null and the
  // critical value as missing. Pointers handed out refer to the engine's own storage and die with
  // the context.
  const bool haveResults = !e->adjustedP.empty();
  switch (id) {
    case MCA_CORRELATION_CLASS: return Put<int32_t>(dst, e->correlationClass);
    case MCA_EXACT: return Put<int32_t>(dst, e->exact);
    case MCA_COMPARISON_COUNT: return Put<int32_t>(dst, e->correlationClass < 0 ? 0 : e->n);
    case MCA_FAMILY: return Put<int32_t>(dst, e->family);
    case MCA_ROW_WIDTH: return Put<int32_t>(dst, b.stepdownRowWidth);
    case MCA_SIDEDNESS: return Put<char>(dst, e->side);
    case MCA_SEED: return Put<double>(dst, b.seed);
    case MCA_EPS: return Put<double>(dst, b.eps);
    case MCA_ACCURACY: return Put<double>(dst, b.accuracy);
    case MCA_SAMPLE_OPTION: return Put<double>(dst, e->simulated ? e->sampleSize : b.sampleOption);
    case MCA_SAMPLE_SIZE: return Put<double>(dst, e->sampleSize);
    case MCA_SIM_OPTION5: return Put<int64_t>(dst, b.simulationOption5);
    case MCA_CONTROL_VARIATES: return Put<int32_t>(dst, b.controlVariates);
    case MCA_CRITICAL_VALUES:
      return Put<const double*>(dst, haveResults && e->n > 0 ? e->criticalValues.data() : nullptr);
    case MCA_CRITICAL_VALUE: return Put<double>(dst, haveResults ? e->criticalValue : qorMissing());
    case MCA_ADJUSTED_P: return Put<const double*>(dst, haveResults && e->n > 0 ? e->adjustedP.data() : nullptr);
    case MCA_BLOCK: return Put<const McParmBlock*>(dst, &e->block);
    case MCA_SIM_RESULT: return Put<const McSimResult*>(dst, e->simulated ? &e->sim : nullptr);
    case MCA_SUBSETS: return Put<const McSubsetRecord*>(dst, e->subsets.count > 0 ? &e->subsets : nullptr);
    case MCA_SEVERITY: return Put<int32_t>(dst, e->severity);
    case MCA_NOTICE: return Put<int32_t>(dst, e->notice);
    default: return MC_NO_ATTRIBUTE;
  }
}

void Destroy(McContext** c) {
  if (!c || !*c) return;
  // The memory was allocated as a Context, so it must be deleted as one for the engine's
  // destructor to run. Clearing the caller's pointer makes a second call do nothing.
  delete reinterpret_cast<Context*>(*c);
  *c = nullptr;
}

uint32_t Prepare(McContext* c) {
  Engine* e = EngineOf(c);
  // A family that cannot be formed is still reported as MC_OK here; Compute and SimulateOp then
  // return MC_FAILED, and the comparison count reads 0.
  if (!mc::PrepareFamily(e)) {
    e->correlationClass = -1;
    return MC_OK;
  }
  if (e->method == -5 && e->index.size() <= 1) {
    // Nothing to simulate: the own method gives the results.
    mc::ComputeAdjustment(e);
    return MC_NO_SIMULATION;
  }
  const int type = e->block.stepdown[0];
  if (e->method != -5 && (type == 1 || type == 2) && e->block.stepdown[1]) {
    // The subsets are reported after prepare: test them now, compute keeps it.
    e->computeStatus = mc::ComputeAdjustment(e);
    e->computed = true;
  }
  return MC_OK;
}

uint32_t Compute(McContext* c) {
  Engine* e = EngineOf(c);
  if (e->correlationClass < 0) return MC_FAILED;
  // Returns the status saved by Prepare instead of running the adjustment twice.
  if (e->computed) return e->computeStatus;
  return mc::ComputeAdjustment(e);
}

uint32_t SimulateOp(McContext* c) {
  Engine* e = EngineOf(c);
  if (e->correlationClass < 0 || e->index.empty()) return MC_FAILED;
  return mc::Simulate(e);
}

const McContextOps kContextOps = {GetAttribute, Destroy, Compute, SimulateOp, Prepare};

McContext* CreateContext(HkmclsmExtension*, McParmBlock* block, int64_t) {
  if (!block) return nullptr;
  Context* ctx = new (std::nothrow) Context;
  if (!ctx) return nullptr;
  // Has to come before the assignments below, which it would otherwise wipe.
  std::memset(&ctx->base, 0, sizeof ctx->base);
  ctx->engine.block = *block;
  ctx->engine.request = block->request;
  // Engine and base point at each other, so a Context must not be copied or moved after this.
  ctx->engine.context = &ctx->base;
  ctx->base.callbacks = &ctx->engine.callbacks;
  ctx->base.ops = &kContextOps;
  return &ctx->base;
}

void Release(HkmclsmExtension* x) { delete x; }

const HkmclsmExtensionOps kExtensionOps = {nullptr, nullptr, Release, {}, CreateContext};

void* LoadComparisonExtension(HKHandle*, void*) {
  HkmclsmExtension* x = new (std::nothrow) HkmclsmExtension;
  if (!x) return nullptr;
  x->ops = &kExtensionOps;
  return x;
}

const ExtensionRegistrar kRegistrar("hkmclsm", &LoadComparisonExtension);

}  // namespace

}  // namespace qor::host

/*
 * Keeps a constant table of the real routines and a writable copy of it; entries are positional,
 * matching NrvFitPasses' member order.
 */
#include "estimation/nrv_fit_passes.h"

#include "driver/nrv_stages.h"
#include "estimation/nrv_estimation.h"
#include "likelihood/nrv_likelihood.h"

namespace {
const NrvFitPasses kDefault = {nrvw, nrvwd, nrvq, nrvqd, nrvqwd, nrvl, nrvload,
                               nrvd, nrvmvq, nrvaov, nrvstep, nrvnrp, nrvc, znewrap};
}

NrvFitPasses nrvFitPasses = kDefault;
const NrvFitPasses& nrvDefaultFitPasses() { return kDefault; }

// The Norva options that are accepted and act on nothing: each one the step
// gives is named once in the log.
#include "statements/nrv_inert_options.h"

#include "qor/runtime/inert_options.h"

namespace {

const QorInertOption kInert[] = {
    {"NORVA", QOR_INERT_SLOT, 16, "MAXTIME="},
    {"NORVA", QOR_INERT_BIT, 29, "INFO"},
    {"MODEL", QOR_INERT_SLOT, 16, "DFP="},
    {"MODEL", QOR_INERT_BIT, 7, "E4"},
    {"RANDOM", QOR_INERT_BIT, 8, "GCIU"},
    {"RANDOM", QOR_INERT_BIT, 11, "GIU"},
    {"REPEATED", QOR_INERT_BIT, 14, "LOCALVAR"},
    {"REPEATED", QOR_INERT_SLOT, 23, "POMDER="},
    {"REPEATED", QOR_INERT_SLOT, 24, "POMTOL="},
    // The simulated adjustment of LSMESTIMATE runs on the statement's thread.
    {"LSMESTIMATE", QOR_INERT_BIT, 51, "THREADS"},
    {"LSMESTIMATE", QOR_INERT_BIT, 52, "NOTHREADS"},
    // PRIOR settings the sampler does not read.
    {"PRIOR", QOR_INERT_BIT, 6, "START=MODE"},
    {"PRIOR", QOR_INERT_BIT, 7, "NORESTART"},
    {"PRIOR", QOR_INERT_SLOT, 6, "RATIO="},
    {"PRIOR", QOR_INERT_SLOT, 11, "NCHAIN="},
    {"PRIOR", QOR_INERT_SLOT, 21, "MAXFUNC="},
    {"PRIOR", QOR_INERT_SLOT, 26, "CONV="},
};

}  // namespace

void nrvNoteInertOptions(const ParsedStatement* first) {
  qorNoteInertOptions(first, kInert, (int32_t)(sizeof kInert / sizeof kInert[0]));
}

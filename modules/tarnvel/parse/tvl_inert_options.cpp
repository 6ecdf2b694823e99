// The Tarnvel options that are accepted and act on nothing: each one the
// step gives is named once in the log.
#include "parse/tvl_inert_options.h"

#include "qor/runtime/inert_options.h"
#include "statements/tvl_slots.h"

namespace {

const QorInertOption kInert[] = {
    {"TARNVEL", QOR_INERT_SLOT, TVL_P_CF, "CF="},
    {"TARNVEL", QOR_INERT_SLOT, TVL_P_FDIGITS, "FDIGITS="},
    {"TARNVEL", QOR_INERT_BIT, TVL_PB_SCOREMOD, "SCOREMOD"},
    {"TARNVEL", QOR_INERT_BIT, TVL_PB_CHOL, "CHOL"},
    {"TARNVEL", QOR_INERT_SLOT, TVL_P_BUFSIZE, "BUFSIZE="},
    {"MODEL", QOR_INERT_BIT, TVL_MB_ITPRINT, "ITPRINT"},
    {"MODEL", QOR_INERT_BIT, TVL_MB_NOSCALE, "NOSCALE"},
    {"RANDOM", QOR_INERT_BIT, TVL_RB_NOFULLZ, "NOFULLZ"},
    {"TARNVEL", QOR_INERT_SLOT, TVL_P_COMPUTED, "COMPUTED="},
    // Switches of the optimization, the equations and the program listing
    // that this release does not act on.
    {"TARNVEL", QOR_INERT_BIT, TVL_PB_NOOPTSCALE, "NOOPTSCALE"},
    {"TARNVEL", QOR_INERT_BIT, TVL_PB_CHOLMMEQ, "CHOLMMEQ"},
    {"TARNVEL", QOR_INERT_BIT, TVL_PB_DUD, "DUD"},
    {"TARNVEL", QOR_INERT_BIT, TVL_PB_LEVELIZEONLY, "LEVELIZEONLY"},
    {"TARNVEL", QOR_INERT_BIT, TVL_PB_TRACE, "FLOW, TRACE, PRINT or PRINTALL"},
    {"MODEL", QOR_INERT_BIT, TVL_MB_RICC, "RICC"},
    {"PARMS", QOR_INERT_BIT, TVL_PAB_MIVQUE, "MIVQUE"},
    {"COVTEST", QOR_INERT_BIT, TVL_CB_NONOTE, "NONOTE"},
    // The joint test of an LSMESTIMATE statement is named by the statement's label.
    {"LSMESTIMATE", QOR_INERT_SLOT, 36, "LABEL= of JOINT"},
    // ADJUST=SIMULATE(REDRANK | NOREDRANK) of the statements that adjust.
    {"ESTIMATE", QOR_INERT_BIT, 101, "REDRANK"},
    {"ESTIMATE", QOR_INERT_BIT, 102, "NOREDRANK"},
    {"LSMEANS", QOR_INERT_BIT, 101, "REDRANK"},
    {"LSMEANS", QOR_INERT_BIT, 102, "NOREDRANK"},
    {"LSMESTIMATE", QOR_INERT_BIT, 101, "REDRANK"},
    {"LSMESTIMATE", QOR_INERT_BIT, 102, "NOREDRANK"},
    {"SLICE", QOR_INERT_BIT, 101, "REDRANK"},
    {"SLICE", QOR_INERT_BIT, 102, "NOREDRANK"},
    {"SLICE", QOR_INERT_BIT, 55, "ONEWAY"},
    {"SLICE", QOR_INERT_BIT, 56, "TWOWAY"},
};

}  // namespace

void tvlNoteInertOptions(const ParsedStatement* first) {
  qorNoteInertOptions(first, kInert, (int32_t)(sizeof kInert / sizeof kInert[0]));
}

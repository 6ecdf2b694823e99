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
};

}  // namespace

void tvlNoteInertOptions(const ParsedStatement* first) {
  qorNoteInertOptions(first, kInert, (int32_t)(sizeof kInert / sizeof kInert[0]));
}

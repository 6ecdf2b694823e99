// Stand-ins for the statement entries that later work builds. A statement
// entry says once per kind and step that the statement is not available and
// refuses the kind (5).
#include <cstring>

#include "core/osk_service.h"
#include "qor/parsed_statement.h"
#include "qor/services.h"
#include "qor/status.h"

namespace {

// The statements already reported in this step (the dispatch disables a kind
// only until the next BY group).
const OskContext* gStep = nullptr;
uint32_t gReported = 0;

int32_t notAvailable(OskContext* b, ParsedStatement* node, const char* word, int32_t kind) {
  if (gStep != b) oskStandInsReset(b);
  if (gReported & (1u << kind)) return OSK_NOT_FOR_MODEL;
  gReported |= 1u << kind;
  int32_t n = 0;
  const char* name = word;
  if (node) {
    name = node->keyword;
    while (n < 32 && name[n] != ' ' && name[n]) n++;
  } else {
    n = (int32_t)std::strlen(word);
  }
  xpmlog(505, 990, n, name);
  oskRaise(b, QOR_RC_WARNING);
  return OSK_NOT_FOR_MODEL;
}

}  // namespace

void oskStandInsReset(const OskContext* b) {
  gStep = b;
  gReported = 0;
}

int32_t oskStatementNotAvailable(OskContext* b, ParsedStatement* node, const char* word, int32_t kind) {
  return notAvailable(b, node, word, kind);
}


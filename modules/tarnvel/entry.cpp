// The procedure entry: the statements are read into the step's state; the
// stages after the statement parse are not built yet, so the step reports
// that and ends with an error code.
#include <cstring>

#include "parse/tvlprs.h"
#include "qor/module_export.h"
#include "qor/runtime/step_output.h"
#include "qor/services.h"
#include "state/tvl_state.h"

namespace {

// The part of the step that exists: the statement parse.
void tvlRunStatements(TvlProcState* s, void* hostArguments) { tvlprs(s, hostArguments); }

}  // namespace

extern "C" QOR_EXPORT void qortarnv(void* hostArguments) {
  xinit(hostArguments);
  TvlProcState state;
  std::memset(&state, 0, sizeof state);
  tvlRunStatements(&state, hostArguments);
  xpmlog(1, 200, "model-fitting");
  if (state.returnCode < 1012) state.returnCode = 1012;
  xexit(state.returnCode, 0);
}

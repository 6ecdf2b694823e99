// Compiles programming statements outside a procedure: a step with a compiler
// context whose statements come from a text (the Tarnvel grammar's
// punctuation), for the language, derivative and family tests.
#pragma once
#include <cmath>
#include <functional>
#include <string>

#include "compiler/compiler_program.h"
#include "qor/services.h"
#include "qor/status.h"
#include "qor/runtime/step_output.h"
#include "qor_test.h"
#include "statements/tvlg.h"

namespace programtest {

// Runs body in a step with a context holding the statements of text; kept is
// what keepProgramText returned.
// setup runs before the statements are kept (to bind symbols of a type).
inline void withProgram(const std::string& text, const std::function<void(CmpContext*, int32_t kept)>& body,
                        const std::function<void(CmpContext*)>& setup = nullptr) {
  qortest::session().clearLog();
  qortest::session().runStep("TARNVEL", [&] {
    xinit(nullptr);
    CmpContext context{};
    int32_t error = 0;
    int64_t need = 0;
    wiinstl(QOR_CMP_MODULE_ID, "QORCMPA ", 1);
    cmpinit(&context, &error, &need);
    if (setup) setup(&context);
    const int32_t kept = qor::host::compiler::keepProgramText(&context, tvlg(), text);
    body(&context, kept);
    cmppurg(&context);
  });
}

inline double number(CmpContext* c, const char* name) {
  CmpSymbol* s = cmpsyms(name, -1, c);
  if (!s || s->type != 'n') return std::nan("");
  return *static_cast<double*>(s->value);
}

inline std::string text(CmpContext* c, const char* name) {
  CmpSymbol* s = cmpsyms(name, -1, c);
  if (!s || s->type != 'c') return "<not character>";
  return std::string(static_cast<const char*>(s->value), (size_t)s->size);
}

}  // namespace programtest

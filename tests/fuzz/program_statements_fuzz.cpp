// Any bytes as programming statements: the compiler keeps, parses, checks,
// compiles and runs them with messages, never a crash, a hang or a stack
// overflow (runs stop at their statement budget).
#include <cstddef>
#include <cstdint>
#include <string>

#include "compiler/compiler_program.h"
#include "qor/runtime/step_output.h"
#include "qor/services.h"
#include "qor_test.h"
#include "statements/tvlg.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  qortest::session().runStep("TARNVEL", [&] {
    xinit(nullptr);
    CmpContext context{};
    int32_t error = 0;
    int64_t need = 0;
    wiinstl(QOR_CMP_MODULE_ID, "QORCMPA ", 1);
    cmpinit(&context, &error, &need);
    double x = 1.5;
    cmpsyma("x", 1, QOR_CMP_NUMERIC, 8, &x, &context);
    if (qor::host::compiler::keepProgramText(&context, tvlg(), text) > 0) {
      int32_t a = 0, b = 0, c = 0;
      cmpdfla(nullptr, 0, 0, 0, 1, &context);
      if (cmpchck(1, &a, &b, &c, &context) == 0 && cmpgen(&context) == 0) cmppxrc(cmpfrun(&context));
    }
    cmppurg(&context);
  });
  qortest::session().clearLog();
  return 0;
}

// Any bytes as programming statements: the compiler keeps, parses, checks,
// compiles and runs them with messages, never a crash, a hang or a stack
// overflow (runs stop at their statement budget).
#include <cstddef>
#include <cstdint>
#include <string>

#include "program_fixture.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  double x = 1.5;
  programtest::withProgram(
      text,
      [](CmpContext* context, int32_t kept) {
        if (kept <= 0) return;
        int32_t a = 0, b = 0, c = 0;
        cmpdfla(nullptr, 0, 0, 0, 1, context);
        if (cmpchck(1, &a, &b, &c, context) == 0 && cmpgen(context) == 0) cmppxrc(cmpfrun(context));
      },
      [&](CmpContext* context) { cmpsyma("x", 1, QOR_CMP_NUMERIC, 8, &x, context); });
  qortest::session().clearLog();
  return 0;
}

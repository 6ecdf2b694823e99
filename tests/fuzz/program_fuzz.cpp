// Any bytes as a program: the program reader, the global statements and the
// step boundaries run it to an end with messages, never a crash or a hang.
#include <cstddef>
#include <cstdint>
#include <string>

#include "core/program.h"
#include "qor_test.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  qor::host::Session& session = qortest::session();
  std::string text(reinterpret_cast<const char*>(data), size);
  qor::host::runProgram(session, text, "fuzz.qor");
  session.clearLog();
  return 0;
}

// Any bytes as the statements of a step: the tokenizer and the parser, over
// the test grammar, end every statement as parsed or failed, never crash.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "parser_fixture.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string text(reinterpret_cast<const char*>(data), size);
  parsertest::ParseRun run;
  run.parse(text);
  for (ParsedStatement* s : run.nodes())
    if (s->failed) std::abort();  // failed statements never reach the list
  return 0;
}

// Whole procedure programs drawn from a fuzzer's bytes: each byte picks the
// next statement, option or value from tables of the procedure's vocabulary.
#pragma once
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string>

#include "core/program.h"
#include "qor_test.h"

// Reads choices from the input; past its end every choice is 0.
struct Picker {
  const uint8_t* data;
  size_t size, at = 0;
  unsigned next() { return at < size ? data[at++] : 0u; }
  bool done() const { return at >= size; }
  template <size_t N>
  const char* of(const char* const (&table)[N]) { return table[next() % N]; }
};

// Runs the program that program draws from the input in the test session,
// whose log is cleared afterwards.
inline void runPickedProgram(std::string (*program)(Picker&), const uint8_t* data, size_t size, const char* name) {
  qor::host::Session& session = qortest::session();
  Picker pick{data, size};
  const std::string text = program(pick);
  qor::host::runProgram(session, text, name);
  session.clearLog();
}

// A directory of its own under /tmp holding fz.csv, whose rows write puts
// there; /tmp itself when none can be made.
inline std::string fuzzDataDirectory(const char* procedure, void (*write)(std::FILE*)) {
  std::string pattern = std::string("/tmp/qor-fuzz-") + procedure + "-XXXXXX";
  const char* made = mkdtemp(&pattern[0]);
  if (!made) return "/tmp";
  const std::string dir = made;
  if (std::FILE* f = std::fopen((dir + "/fz.csv").c_str(), "w")) {
    write(f);
    std::fclose(f);
  }
  return dir;
}

// What the program fuzzers share: the choices read from the input bytes, the
// data set written once into a directory of its own, and one run of a program.
#pragma once
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string>

#include "core/program.h"
#include "qor_test.h"

namespace fuzzing {

// Reads choices from the input; past its end every choice is 0.
struct Picker {
  const uint8_t* data;
  size_t size, at = 0;
  unsigned next() { return at < size ? data[at++] : 0u; }
  bool done() const { return at >= size; }
  template <size_t N>
  const char* of(const char* const (&table)[N]) { return table[next() % N]; }
};

// A directory made from the mkdtemp pattern, with fz.csv written by `rows`
// (after the header line) at the first call; the same directory afterwards.
inline std::string dataDirectory(const char* pattern, const char* header, void (*rows)(std::FILE*)) {
  static std::string dir;
  if (!dir.empty()) return dir;
  std::string name = pattern;
  const char* made = mkdtemp(&name[0]);
  if (!made) return dir = "/tmp";
  dir = made;
  std::FILE* f = std::fopen((dir + "/fz.csv").c_str(), "w");
  if (!f) return dir;
  std::fputs(header, f);
  rows(f);
  std::fclose(f);
  return dir;
}

// Whatever the program is, it ends with its messages and a return code.
inline void runProgram(const std::string& text, const char* fileName) {
  qor::host::Session& session = qortest::session();
  qor::host::runProgram(session, text, fileName);
  session.clearLog();
}

// The program that program draws from the input, run as above.
inline void runPickedProgram(std::string (*program)(Picker&), const uint8_t* data, size_t size,
                             const char* fileName) {
  Picker pick{data, size};
  runProgram(program(pick), fileName);
}

}  // namespace fuzzing

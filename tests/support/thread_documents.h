// The JSON documents of whole steps run by the qor program at several thread
// counts, on data drawn from one fixed sequence: the documents of one and of
// eight threads must be the same bytes.
#pragma once
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>

namespace qor_test {

// Uniform draws in [0, 1) of a fixed sequence.
struct UnitDraws {
  uint64_t state;
  double operator()() {
    state = state * 6364136223846793005ull + 1442695040888963407ull;
    return (double)(state >> 11) / 9007199254740992.0;
  }
};

// The JSON document of a program on dir's data (tag names its files); empty
// when the run fails (its log then goes to the test's message).
inline std::string JsonOfProgram(const std::string& dir, const std::string& program, const std::string& tag) {
  std::ofstream(dir + "/" + tag + ".qor") << program;
  const std::string out = dir + "/" + tag + ".json", log = dir + "/" + tag + ".log";
  const std::string cmd = std::string(QOR_BIN_DIR) + "/qor " + dir + "/" + tag + ".qor --data " + dir + " --log " +
                          log + " --json " + out + " >/dev/null 2>&1";
  const int status = std::system(cmd.c_str());
  auto read = [](const std::string& path) {
    std::ifstream in(path);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  };
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    ADD_FAILURE() << program << "\n" << read(log);
    return "";
  }
  return read(out);
}

}  // namespace qor_test

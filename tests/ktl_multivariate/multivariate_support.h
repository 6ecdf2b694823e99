// Shared helpers of the multivariate tests: the reference documents and the
// tables of a run.
#pragma once
#include <cmath>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "ktl_program.h"

namespace mvtest {

inline const nlohmann::json& reference(const std::string& file) {
  static std::map<std::string, nlohmann::json> loaded;  // nodes stay put
  const auto it = loaded.find(file);
  if (it != loaded.end()) return it->second;
  std::ifstream f(std::string(QOR_SHARED_DIR "/reference/ktl-multivariate/") + file);
  return loaded.emplace(file, nlohmann::json::parse(f)).first->second;
}

inline double num(const nlohmann::json& v) { return v.is_null() ? std::nan("") : v.get<double>(); }

// The tables of a run with a name, in document order.
inline std::vector<const qor::host::OutputTable*> tables(const ktltest::ProgramRun& run, const std::string& name) {
  std::vector<const qor::host::OutputTable*> out;
  for (const auto& t : run.doc.tables)
    if (t.name == name) out.push_back(&t);
  return out;
}

inline std::string trim(std::string s) {
  while (!s.empty() && s.back() == ' ') s.pop_back();
  while (!s.empty() && s.front() == ' ') s.erase(s.begin());
  return s;
}

}  // namespace mvtest

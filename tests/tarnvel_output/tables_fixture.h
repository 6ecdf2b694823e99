// A Tarnvel state for the table routines alone: the records the fit,
// covariance and inference steps fill are set by each test, the tables are
// built inside a step and read back from the session's document.
#pragma once
#include <cmath>
#include <cstdint>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "state/tvl_stages.h"
#include "output/document.h"
#include "output/output_state.h"
#include "qor/services.h"
#include "qor_test.h"
#include "state/tvl_state.h"

namespace tvlout {

struct StateFixture {
  std::unique_ptr<TvlProcState> owned{new TvlProcState()};
  TvlProcState* s = owned.get();
  std::vector<char> scratch = std::vector<char>(512, ' ');
  StateFixture() {
    s->scratchLength = 256;
    s->nameText = scratch.data();
    s->method = TVL_METHOD_NONE;
    s->objectiveFactor = 2;
  }
};

// Runs the dispatcher for each code on a fresh document; the step's return code.
inline int64_t runCodes(TvlProcState* s, std::initializer_list<int32_t> codes) {
  qor::host::resetOutput();
  qortest::session().setListingStream(nullptr);
  // The builder of an earlier step went with its output manager.
  s->tableBuilders[0] = nullptr;
  return qortest::runInStep([&] {
    for (int32_t c : codes) tvloutm(s, c);
  });
}

inline const qor::host::OutputTable* table(const std::string& name, int nth = 0) {
  return qor::host::currentDocument().findTable(name, nth);
}

inline const qor::host::OutputCell& at(const qor::host::OutputTable& t, size_t row, const std::string& column) {
  static const qor::host::OutputCell none{};
  const int c = t.columnIndex(column);
  if (c < 0 || row >= t.rows.size()) return none;
  return t.rows[row][(size_t)c];
}

inline std::string text(const qor::host::OutputTable& t, size_t row, const std::string& column) {
  std::string x = at(t, row, column).text;
  while (!x.empty() && x.back() == ' ') x.pop_back();
  return x;
}

inline double number(const qor::host::OutputTable& t, size_t row, const std::string& column) {
  const qor::host::OutputCell& c = at(t, row, column);
  return c.kind == qor::host::OutputCell::Integer ? (double)c.integer : c.number;
}

// The loaded catalog 839 text of a number, as the tables show it.
inline std::string catalogText(int32_t number) {
  qortest::session();  // the services answer once the session exists
  const char* t = nullptr;
  int64_t n = 0;
  if (wkread(839, number, &t, &n) != 0 || !t) return "<no 839/" + std::to_string(number) + ">";
  return std::string(t, (size_t)n);
}

// The Descr column of a table.
inline std::vector<std::string> descriptions(const qor::host::OutputTable& t) {
  std::vector<std::string> d;
  for (size_t r = 0; r < t.rows.size(); r++) d.push_back(text(t, r, "Descr"));
  return d;
}

}  // namespace tvlout

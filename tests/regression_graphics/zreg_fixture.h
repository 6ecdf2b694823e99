// Test support of the regression graph object: a fresh document per test,
// an output manager inside a step, kept data objects, and readers of the
// graphs and tables the document model holds.
#pragma once
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "output/document.h"
#include "output/output_state.h"
#include "qor/regression_graphics/zreg.h"
#include "qor/runtime/object_methods.h"
#include "qor/services.h"
#include "qor/vep.h"
#include "qor_test.h"

namespace zregtest {

inline VepText* T(const std::string& s) { return veptxt(s.data(), (int64_t)s.size()); }
inline std::string S(VepText* t) { return t ? std::string(vepgstr(t)) : std::string(); }

// A step's output manager, made as the procedures make theirs.
inline void* NewManager() {
  void* block[4] = {};
  xobinit(block, 0);
  ObjectMethodArg a[4] = {vepArgCounted(VEP_A_CONTEXT, "vep", 3), vepArgCounted(VEP_A_KIND, "manager", 7),
                          vepArgObject(VEP_A_CREATED, nullptr), vepArgInt(VEP_A_CATALOG, 981)};
  wobmth(block[0], nullptr, VEP_M_CREATE, 4, a);
  return vepArgObjectOut(a[2]);
}

// A kept data object of one numeric column with the given values.
inline void* KeptTable(void* manager, const std::string& name, const std::vector<double>& values) {
  ObjectMethodArg c[6] = {vepArgCounted(VEP_A_CONTEXT, "vep", 3), vepArgCounted(VEP_A_KIND, "data", 4),
                          vepArgObject(VEP_A_CREATED, nullptr), vepArgInt(VEP_A_DEFAULT, -1),
                          vepArgText(VEP_A_NAME, T(name)), vepArgText(VEP_A_LABEL, T(name))};
  wobmth(manager, nullptr, VEP_M_CREATE, 6, c);
  void* data = vepArgObjectOut(c[2]);
  static double cell;
  ObjectMethodArg col[3] = {vepArgText(VEP_A_NAME, T("V")), vepArgAddress(VEP_A_BOUND, &cell),
                            vepArgInt(VEP_A_COLUMN_TYPE, VEP_COL_DOUBLE)};
  wobmth(data, nullptr, VEP_M_ADD_COLUMN, 3, col);
  wobmth(data, nullptr, VEP_M_START_ROWS, 0, nullptr);
  for (double v : values) {
    cell = v;
    wobmth(data, nullptr, VEP_M_EMIT_ROW, 0, nullptr);
  }
  void* kept = nullptr;
  ObjectMethodArg r[5] = {vepArgObject(0, nullptr), vepArgObject(0, data), vepArgText(VEP_A_TEMPLATE, T("t.Phantom")),
                          vepArgFlag(VEP_A_HIDDEN, 1), vepArgHandleSlot(VEP_A_OUTPUT_PATH, &kept)};
  wobmth(manager, nullptr, VEP_M_REGISTER, 5, r);
  wobmth(data, nullptr, VEP_M_CLOSE, 0, nullptr);
  ObjectMethodArg rel[1] = {vepArgObject(0, vepArgObjectOut(r[0]))};
  wobmth(manager, nullptr, VEP_M_RELEASE, 1, rel);
  return kept;
}

// The texts of the name entries of a list, in order.
inline std::vector<std::string> ListNames(const ObjectMethodArg* list, int32_t count) {
  std::vector<std::string> v;
  for (int32_t i = 0; i + 1 < count; i += 2) v.push_back(S(reinterpret_cast<VepText*>(list[i].word1)));
  return v;
}

class GraphTest : public ::testing::Test {
 protected:
  void SetUp() override {
    qor::host::resetOutput();
    qortest::clearLog();
    qortest::session().setListingStream(nullptr);
  }
  qor::host::Document& doc() { return qor::host::currentDocument(); }
  // Every graph of the document as "name|template".
  std::vector<std::string> graphList() {
    std::vector<std::string> v;
    for (const auto& g : doc().graphs) v.push_back(g.name + "|" + g.templatePath);
    return v;
  }
  bool logged(const std::string& text) {
    for (const auto& e : qortest::logEntries())
      if (e.text.find(text) != std::string::npos) return true;
    return false;
  }
};

inline double Num(const qor::host::DynamicVar* d) {
  if (!d) return -12345.678;
  if (d->value.kind == qor::host::DynamicValue::Integer) return (double)d->value.integer;
  return d->value.number;
}
inline std::string Txt(const qor::host::DynamicVar* d) { return d ? d->value.text : std::string("<none>"); }

}  // namespace zregtest

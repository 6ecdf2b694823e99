// Drives the output layer the way the procedure modules do: through wobmth,
// the class operation and the text services.
#pragma once
#include <cstdio>
#include <string>
#include <vector>

#include "qor_test.h"
#include "qor/runtime/object_methods.h"
#include "qor/services.h"
#include "qor/vep.h"
#include "output/document.h"
#include "output/output_state.h"
#include "output/renderers.h"

namespace vept {

using Args = std::vector<ObjectMethodArg>;

inline int32_t call(void* object, uint32_t id, Args args = {}) {
  return wobmth(object, nullptr, id, (int32_t)args.size(), args.empty() ? nullptr : args.data());
}
// The same, handing the created object of the first type-12 entry back.
inline void* create(void* object, uint32_t id, Args args, int32_t* status = nullptr) {
  int32_t st = wobmth(object, nullptr, id, (int32_t)args.size(), args.data());
  if (status) *status = st;
  for (const ObjectMethodArg& a : args)
    if (a.type == VEP_T_OBJECT && (a.attribute == VEP_A_CREATED || a.attribute == 0)) return vepArgObjectOut(a);
  return nullptr;
}

inline ObjectMethodArg txt(uint16_t attr, const std::string& s) {
  return vepArgText(attr, veptxt(s.data(), (int64_t)s.size()));
}
inline ObjectMethodArg lit(uint16_t attr, const char* s) { return vepArgCounted(attr, s, (int64_t)std::strlen(s)); }

// A step's output manager as the Norva table helper makes it.
struct Manager {
  void* block[4] = {};
  void* root = nullptr;
  void* manager = nullptr;
  explicit Manager(int32_t catalog = 0) {
    xobinit(block, 0);
    root = block[0];
    manager = create(root, VEP_M_CREATE,
                     {lit(VEP_A_CONTEXT, "vep"), lit(VEP_A_KIND, "manager"), vepArgObject(VEP_A_CREATED, nullptr),
                      vepArgInt(VEP_A_CATALOG, catalog)});
  }
  // 147 "data" with name and label, as nrvtsu does.
  void* table(const std::string& name, const std::string& label) {
    return create(manager, VEP_M_CREATE,
                  {lit(VEP_A_CONTEXT, "vep"), lit(VEP_A_KIND, "data"), vepArgObject(VEP_A_CREATED, nullptr),
                   vepArgInt(VEP_A_DEFAULT, -1), txt(VEP_A_NAME, name), txt(VEP_A_LABEL, label)});
  }
  // 422 then the instance.
  void* registerTable(void* table, const std::string& templatePath, bool hidden = false, void** kept = nullptr) {
    Args a = {vepArgObject(0, nullptr), vepArgObject(0, table), txt(VEP_A_TEMPLATE, templatePath)};
    if (hidden) a.push_back(vepArgFlag(VEP_A_HIDDEN, 1));
    if (kept) a.push_back(vepArgHandleSlot(VEP_A_OUTPUT_PATH, kept));
    return create(manager, VEP_M_REGISTER, a);
  }
  void release(void* instance) { call(manager, VEP_M_RELEASE, {vepArgObject(0, instance)}); }
};

inline ObjectMethodArg bound(const void* p) { return vepArgAddress(VEP_A_BOUND, p); }

// Sends the listing to a scratch file while a test runs and reads it back.
struct ListingCapture {
  std::FILE* f;
  ListingCapture() : f(std::tmpfile()) { qortest::session().setListingStream(f); }
  ~ListingCapture() {
    qortest::session().setListingStream(nullptr);
    std::fclose(f);
  }
  std::string text() {
    std::fflush(f);
    std::rewind(f);
    std::string s;
    char buf[4096];
    size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) s.append(buf, n);
    return s;
  }
};

// A fresh document for each test.
class OutputTest : public ::testing::Test {
 protected:
  void SetUp() override {
    qor::host::resetOutput();
    qortest::clearLog();
    qortest::session().setListingStream(nullptr);  // tests read the document, not stdout
  }
  qor::host::Document& doc() { return qor::host::currentDocument(); }
  // The log lines of internal errors.
  std::vector<std::string> internalErrors() {
    std::vector<std::string> r;
    for (const auto& e : qortest::logEntries())
      if (e.kind == qor::host::LogEntry::InternalError) r.push_back(e.text);
    return r;
  }
};

}  // namespace vept

// Helpers shared by the data-set tests.
#pragma once
#include <string>

#include "data/dataset_refs.h"
#include "qor_test.h"

namespace datatest {

inline std::string fixture(const std::string& name) {
  return std::string(QOR_SOURCE_DIR) + "/tests/data/fixtures/" + name;
}

// Opens a fixture by its quoted physical name; fails the test when it cannot.
inline QorDataSet* openFixture(const std::string& name, const std::string& options = "") {
  qor::host::DataSetError e;
  QorDataSet* ds = qor::host::openInputDataSet("'" + fixture(name) + "'", options, &e);
  EXPECT_NE(ds, nullptr) << e.text;
  return ds;
}

// Runs body as one step and closes the step's data sets as the step runner does.
inline int64_t dataStep(const std::function<void()>& body) {
  int64_t rc = qortest::runInStep(body);
  qor::host::dataStepEnd(rc != 0);
  return rc;
}

}  // namespace datatest

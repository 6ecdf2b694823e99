// SHOW on a registered model in this process: the parameter-sample table of
// a model with a posterior sample (how many draws are listed with and
// without NDRAWS=, under which label, and the note when only the first 20
// are), and the row layouts of the Hessian, the Cholesky root and the
// Hermite matrix, with and without the intercept.
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "../output/vep_fixture.h"
#include "core/catalog.h"
#include "core/osk_service.h"
#include "qor/effects/levelize_effect.h"
#include "qor/effects/levelize_handle.h"
#include "qor/effects/levelize_model.h"
#include "qor/gcb.h"
#include "qor/parsed_statement.h"
#include "qor/runtime/step_parse.h"
#include "qor/services.h"
#include "qor_test.h"
#include "show/show_request.h"

namespace osk_show_show_sample_test {

namespace {

// Draws of the two parameters: row j is (j, -j).
struct Sample {
  int64_t rows;
  static int32_t fetch(void* data, int64_t row, double* buffer) {
    const Sample* s = static_cast<const Sample*>(data);
    if (row < 0 || row >= s->rows) return 0;
    buffer[0] = (double)row;
    buffer[1] = -(double)row;
    return 1;
  }
};

struct ShowNode {
  ParsedStatement node;
  std::vector<OptionSlot> slots;
  explicit ShowNode(int32_t draws) : slots(4) {
    std::memset(&node, 0, sizeof node);
    std::memset(node.keyword, ' ', sizeof node.keyword);
    std::memcpy(node.keyword, "SHOW", 4);
    node.flags[0] = SHOW_B0_PARMS;
    for (OptionSlot& s : slots) std::memset(&s, 0, sizeof s);
    slots[1].present = slots[1].kind = 1;
    slots[1].form = QOR_SLOT_NUMBER;
    slots[1].value = QOR_POSTFIT_MARK;
    if (draws > 0) {
      slots[2].present = slots[2].kind = 1;
      slots[2].form = QOR_SLOT_NUMBER;
      slots[2].value = draws;
    }
    node.slots = slots.data();
    node.slotCount = 4;
  }
};

// A model of one-column effects registered with the service, its tables
// going to the manager under "Anvo.DRU".
struct RegisteredModel {
  LevelizeEffect effects[3];
  LevelizeModel model;
  LevelizeHandle handle;
  OskContext b;
  RegisteredModel(int32_t columns, void* manager) {
    std::memset(effects, 0, sizeof effects);
    std::memset(&model, 0, sizeof model);
    std::memset(&handle, 0, sizeof handle);
    std::memset(&b, 0, sizeof b);
    model.columnCount = columns;
    model.effectCount = columns;
    model.effects = effects;
    handle.model = &model;
    EXPECT_EQ(oskEntry(&b), 0);
    b.stores->model = &handle;
    b.templatePath->outputObject = manager;
    std::memcpy(b.templatePath->family, "Anvo", 4);
    b.templatePath->familyLength = 4;
    std::memcpy(b.templatePath->procedure, "DRU", 3);
    b.templatePath->procedureLength = 3;
  }
};

struct Result {
  size_t rows = 0;
  std::string label;
  std::vector<int64_t> numbers;
  bool noted = false;
};

Result showParms(int64_t draws, int32_t ndraws) {
  Result r;
  qortest::clearLog();
  qortest::runInStep([&] {
    vept::Manager out;
    ShowNode show(ndraws);
    qorGcb()->task->statementList = &show.node;
    RegisteredModel rm(2, out.manager);
    OskContext& b = rm.b;
    Sample sample{draws};
    b.stores->sampleFetch = Sample::fetch;
    b.stores->callbackData = &sample;
    zoskstm(&b, nullptr);
    qorGcb()->task->statementList = nullptr;
    oskTerminate(&b, 1);
    // The document keeps the tables of earlier runs: this run's is the last.
    const qor::host::OutputTable* t = nullptr;
    for (const auto& table : qor::host::currentDocument().tables)
      if (table.name == "ParameterSample") t = &table;
    if (t) {
      r.rows = t->rows.size();
      r.label = t->label;
      const int c = t->columnIndex("Row");
      for (const auto& row : t->rows)
        if (c >= 0) r.numbers.push_back(row[(size_t)c].kind == qor::host::OutputCell::Integer
                                            ? row[(size_t)c].integer
                                            : (int64_t)row[(size_t)c].number);
    }
  });
  const qor::host::LogEntry* e = qortest::findMessage(505, 353);
  r.noted = e && e->args.size() == 1 && e->args[0] == "20";
  return r;
}

std::string catalogText(int number) {
  const qor::host::CatalogEntry* e = qor::host::findCatalogEntry(505, (uint32_t)number);
  return e && e->text ? e->text : "";
}

}  // namespace

TEST(ShowSample, DrawsListedWithAndWithoutNdraws) {
  struct Case {
    const char* what;
    int64_t draws;
    int32_t ndraws;
    size_t rows;
    bool noted;
    std::string label;
  };
  const std::string all = catalogText(354);
  const std::vector<Case> cases = {
      {"500 draws, no count", 500, 0, 20, true, "Parameter Sample: the First 20 of 500 Draws"},
      {"12 draws, no count", 12, 0, 12, false, all},
      {"a count above the draws", 12, 30, 12, false, all},
      {"a count below the draws", 12, 5, 5, false, "Parameter Sample: the First 5 of 12 Draws"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const Result r = showParms(c.draws, c.ndraws);
    EXPECT_EQ(r.rows, c.rows);
    EXPECT_EQ(r.label, c.label);
    EXPECT_EQ(r.noted, c.noted);
    ASSERT_EQ(r.numbers.size(), c.rows);
    for (size_t i = 0; i < r.numbers.size(); i++) EXPECT_EQ(r.numbers[i], (int64_t)i + 1);
  }
}

namespace {

// The rows of the last table of that name after SHOW with the given flag
// bytes on a three-parameter model with a Hessian, a Cholesky root and a
// Hermite matrix registered.
std::vector<std::vector<double>> matrixRows(const char* name, uint8_t byte1, bool hideIntercept,
                                            std::vector<int64_t>* numbers) {
  std::vector<std::vector<double>> rows;
  qortest::clearLog();
  qortest::runInStep([&] {
    vept::Manager out;
    ShowNode show(0);
    show.node.flags[0] = 0;
    show.node.flags[1] = byte1;
    qorGcb()->task->statementList = &show.node;
    RegisteredModel rm(3, out.manager);
    OskContext& b = rm.b;
    b.hideIntercept = hideIntercept ? 1 : 0;
    double packed[6] = {1, 2, 3, 4, 5, 6};
    double full[9] = {1, 2, 3, 4, 5, 6, 7, 8, 9};
    double estimates[3] = {1, 2, 3};
    double cov[6] = {1, 0, 1, 0, 0, 1};
    zoskreg(&b, OSK_PARAMETERS, estimates, 0);
    zoskreg(&b, OSK_COVARIANCE, cov, 0);
    zoskreg(&b, OSK_HESSIAN, packed, 0);
    zoskreg(&b, OSK_XPX_CHOL, packed, 0);
    zoskreg(&b, OSK_HERMITE, full, 0);
    zoskstm(&b, nullptr);
    qorGcb()->task->statementList = nullptr;
    oskTerminate(&b, 1);
    const qor::host::OutputTable* t = nullptr;
    for (const auto& table : qor::host::currentDocument().tables)
      if (table.name == name) t = &table;
    if (!t) return;
    std::vector<int> cols;
    for (int k = 1; t->columnIndex("Col" + std::to_string(k)) >= 0; k++) cols.push_back(t->columnIndex("Col" + std::to_string(k)));
    const int rowColumn = t->columnIndex("Row");
    for (const auto& row : t->rows) {
      std::vector<double> v;
      for (int c : cols) v.push_back(row[(size_t)c].number);
      rows.push_back(v);
      if (rowColumn >= 0)
        numbers->push_back(row[(size_t)rowColumn].kind == qor::host::OutputCell::Integer
                               ? row[(size_t)rowColumn].integer
                               : (int64_t)row[(size_t)rowColumn].number);
    }
  });
  return rows;
}

}  // namespace

TEST(ShowMatrices, RowsAreLaidOutByTheMatrixForm) {
  using Rows = std::vector<std::vector<double>>;
  struct Case {
    const char* name;
    uint8_t byte1;
    bool hide;
    Rows rows;
    std::vector<int64_t> numbers;
  };
  const std::vector<Case> cases = {
      // Packed symmetric by rows: (i, 0..i) then (l, i) for l > i.
      {"Hessian", SHOW_B1_HESSIAN, false, {{1, 2, 4}, {2, 3, 5}, {4, 5, 6}}, {1, 2, 3}},
      // The packed lower root L shown as L' row by row.
      {"XpXChol", SHOW_B1_CHOLESKY, false, {{1, 2, 4}, {0, 3, 5}, {0, 0, 6}}, {1, 2, 3}},
      // Full, by rows.
      {"Hermite", SHOW_B1_HERMITE, false, {{1, 2, 3}, {4, 5, 6}, {7, 8, 9}}, {1, 2, 3}},
      // Without the intercept: its row and column go, the rows still count from 1.
      {"XpXChol", SHOW_B1_CHOLESKY, true, {{3, 5}, {0, 6}}, {1, 2}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.name) + (c.hide ? " without the intercept" : ""));
    std::vector<int64_t> numbers;
    EXPECT_EQ(matrixRows(c.name, c.byte1, c.hide, &numbers), c.rows);
    EXPECT_EQ(numbers, c.numbers);
  }
}

}  // namespace osk_show_show_sample_test

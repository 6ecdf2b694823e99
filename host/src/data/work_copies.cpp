// Work data sets made from another data set's observations: the sorted copy
// (zsortxo) and the copy module's selection of observation ranges (zcpyobs).
#include <algorithm>
#include <cstring>
#include <numeric>

#include "core/host_services.h"
#include "core/session_impl.h"
#include "data/dataset_handle.h"

using namespace qor::host;

namespace {

// Looked for in the current step's installedModules; when it is not there, qorh_zcpyobs returns 1.
const int64_t kCopyModuleId = 459055;

// A work data set with the input's variables and the given logical rows.
QorDataSet* copyRows(QorDataSet* in, const char* name, const std::vector<int64_t>& logical) {
  DataSetError e;
  QorDataSet* out = openWorkDataSet(name, &e);
  if (!out) return nullptr;
  Table& t = *out->table;
  const Table& src = *in->table;
  for (const Column& c : src.columns) {
    Column d;
    d.name = c.name;
    d.label = c.label;
    d.type = c.type;
    d.length = c.length;
    d.format = c.format;
    d.hasFormat = c.hasFormat;
    t.columns.push_back(d);
  }
  for (int64_t l : logical) {
    // The list holds positions among the input's logical rows, counted from 0, while the columns
    // are indexed by physical row.
    const int64_t r = in->physicalRow(l);
    size_t k = 0;
    for (const Column& c : src.columns) {
      // The new columns were pushed in the input's order, so k pairs each one with its source.
      Column& d = t.columns[k++];
      if (c.type == 2) {
        const std::string_view v = c.value(r);
        d.appendText(v.data(), v.size());
      } else {
        d.numbers.push_back(c.numbers[(size_t)r]);
      }
    }
    t.rows++;
  }
  out->state = QorDataSet::Open;
  return out;
}

bool copyModuleInstalled() {
  StepState* s = currentStep();
  if (!s) return false;
  return std::find(s->installedModules.begin(), s->installedModules.end(), kCopyModuleId) !=
         s->installedModules.end();
}

}  // namespace

// Returns 0 with *output set, 1 when a key is null or names no column, and 2 for other bad
// arguments or when the work data set cannot be opened. With no keys the result is a plain copy in
// input order.
int32_t qorh_zsortxo(QorDataSet* input, const char* name, int32_t keyCount, const char* const* keys,
                     const int32_t* descending, QorDataSet** output) {
  QorDataSet* in = checkedDataSet(input);
  if (!in || !in->table || !name || !output || keyCount < 0 || (keyCount > 0 && !keys)) return 2;
  std::vector<int> columns;
  for (int32_t k = 0; k < keyCount; k++) {
    const int c = keys[k] ? in->table->find(keys[k], std::strlen(keys[k])) : -1;
    if (c < 0) return 1;
    columns.push_back(c);
  }
  std::vector<int64_t> order((size_t)in->logicalRows());
  std::iota(order.begin(), order.end(), 0);
  const Table& t = *in->table;
  // Only row numbers are sorted; the values are copied afterwards. For rows (1,5), (1,7), (0,9)
  // with the first key ascending and the second descending, order becomes 2, 1, 0. Rows equal in
  // all keys keep their input order, which is why the sort must be stable.
  std::stable_sort(order.begin(), order.end(), [&](int64_t a, int64_t b) {
    for (size_t k = 0; k < columns.size(); k++) {
      const Column& c = t.columns[(size_t)columns[k]];
      const int64_t ra = in->physicalRow(a), rb = in->physicalRow(b);
      int cmp = c.type == 2 ? c.value(ra).compare(c.value(rb)) : compareNumbers(c.numbers[(size_t)ra],
                                                                                 c.numbers[(size_t)rb]);
      if (descending && descending[k]) cmp = -cmp;
      if (cmp != 0) return cmp < 0;
    }
    return false;
  });
  QorDataSet* out = copyRows(in, name, order);
  if (!out) return 2;
  *output = out;
  return 0;
}

int32_t qorh_zcpyobs(QorDataSet* input, const char* name, int32_t rangeCount, const int64_t* ranges,
                     QorDataSet** output) {
  if (!copyModuleInstalled()) return 1;
  QorDataSet* in = checkedDataSet(input);
  if (!in || !in->table || !name || !output || rangeCount < 0 || (rangeCount > 0 && !ranges)) return 2;
  const int64_t n = in->logicalRows();
  std::vector<int64_t> rows;
  // Ranges are pairs of first and last observation, counted from 1 and inclusive. With 3-4 and
  // then 1-3, rows becomes 2, 3, 0, 1, 2: ranges may overlap and come in any order, and a repeated
  // observation is copied again. One bad range returns 2 before an output is opened.
  for (int32_t k = 0; k < rangeCount; k++) {
    const int64_t first = ranges[2 * k], last = ranges[2 * k + 1];
    if (first < 1 || last > n || first > last) return 2;
    for (int64_t r = first; r <= last; r++) rows.push_back(r - 1);
  }
  QorDataSet* out = copyRows(in, name, rows);
  if (!out) return 2;
  *output = out;
  return 0;
}

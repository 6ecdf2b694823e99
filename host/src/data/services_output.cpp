// Output data sets: definitions, bound puts, update in place, close.
#include <algorithm>
#include <cstring>
#include <exception>

#include "core/host_services.h"
#include "data/column_names.h"
#include "data/data_messages.h"
#include "data/dataset_handle.h"
#include "data/dataset_refs.h"
#include "data/formats.h"

using namespace qor::host;

namespace {

// Builds output tables in memory and writes them out as CSV files when they are closed. An open
// gives the handle an empty table, a put group gathers bindings from input columns or caller
// addresses to table columns, and a row put appends a row and runs the group's bindings over it.
// Bindings hold column indexes, so columns added later don't disturb them. The calls go in the
// order open, start a group, bind, put rows, close; until the close, a row already put can be
// rewritten through the data set's reader.
constexpr int64_t kUniqueNames = 0x20;  // rename a variable whose name is taken

// Besides a valid handle this demands the output flag, so an input data set comes back as null and
// can't be written through these calls.
QorDataSet* checkedOutput(QorDataSet* ds) {
  ds = checkedDataSet(ds);
  return ds && ds->output ? ds : nullptr;
}

// Adds a column, filling the rows already written with missing values.
int addColumn(QorDataSet* out, Column c) {
  Table& t = *out->table;
  // The new column must be as long as the others before it joins the table, because cells are
  // addressed by row number. With 3 rows already written, a numeric column starts with 3 missing
  // values.
  if (c.type == 1)
    c.numbers.assign((size_t)t.rows, qorMissing());
  else
    for (int64_t r = 0; r < t.rows; r++) c.appendText("", 0);
  t.columns.push_back(std::move(c));
  return (int)t.columns.size() - 1;
}

// Fills one cell from its binding. Each early return leaves the cell as it was: missing in a fresh
// row, the earlier value when xoupd rewrites a row.
void readBinding(const PutBinding& b, QorPutGroup* g, Column& c, int64_t row) {
  // 0 is a valid input column index, so a negative copyFrom is what marks a binding to a caller's
  // address.
  if (b.copyFrom >= 0) {
    QorDataSet* in = checkedDataSet(g->input);
    ReaderState* st = in ? readerState(&in->primary) : nullptr;
    if (!in || !st) return;
    int64_t logical = st->current;
    // After a BY group is read through no row is current; its BY values
    // are those of any of its rows.
    if (logical < 0 && !st->acrossGroups && st->groupStart < st->groupEnd &&
        std::find(in->byColumns.begin(), in->byColumns.end(), b.copyFrom) != in->byColumns.end())
      logical = st->groupStart;
    if (logical < 0) return;  // no current input row: stays missing
    // The reader counts logical rows, while cells are stored by physical row, so the number is
    // translated before the column is touched.
    int64_t r = in->physicalRow(logical);
    const Column& src = in->table->columns[b.copyFrom];
    if (c.type == 1) {
      c.numbers[row] = src.numbers[r];
    } else {
      std::string_view v = src.value(r);
      c.setText(row, v.data(), v.size());
    }
    return;
  }
  if (!b.address) return;
  // The caller's storage is read at every put, not when it is bound, so it must stay valid until
  // the last row is written. A character variable is read for its full column length; no
  // terminator is looked for.
  if (c.type == 1)
    std::memcpy(&c.numbers[row], b.address, 8);
  else
    c.setText(row, static_cast<const char*>(b.address), (size_t)c.length);
}

// Bindings run in the order they were made, so when two name the same column the later one wins.
void writeRow(QorPutGroup* g, int64_t row) {
  Table& t = *g->dataSet->table;
  for (const PutBinding& b : g->bindings) readBinding(b, g, t.columns[b.column], row);
}

}  // namespace

namespace qor::host {

// Only an Open data set has work to do here; a second close returns 0 without a message or a
// write. A failed step discards the table and still returns 0, whereas a file that can't be
// written returns 40.
int closeOutputDataSet(QorDataSet* ds, bool failed) {
  if (ds->state != QorDataSet::Open) return 0;
  if (failed) {
    ds->state = QorDataSet::Discarded;
    logDataMessage(41, ds->displayName.c_str());
    return 0;
  }
  std::string err;
  bool written;
  // An exception while writing joins the ordinary failure path, so the data set still leaves the
  // Open state and the message is still logged.
  try {
    written = writeCsvFile(*ds->table, ds->path, &err, ds->writeFormatted);
  } catch (const std::exception&) {
    written = false;
    err = "not enough memory";
  }
  if (!written) {
    ds->state = QorDataSet::Discarded;
    logDataMessage(40, ds->displayName.c_str(), err.c_str());
    return 40;
  }
  ds->state = QorDataSet::Closed;
  // xomsg may have logged the counts already; noted keeps them from appearing twice.
  if (!ds->noted)
    logDataMessage(42, ds->displayName.c_str(), (int)ds->table->rows, (int)ds->table->columns.size());
  rememberWrittenTable(ds);
  return 0;
}

}  // namespace qor::host

// The data set comes from the request's target, else from its name, else from what *handle already
// holds. In the last case *handle is an input too and must be set before the call.
static int32_t xoopenBody(QorDataSet** handle, const QorOutputRequest* request) {
  if (!handle) return 1;
  QorDataSet* ds = nullptr;
  if (request && request->target) {
    ds = checkedOutput(request->target);
  } else if (request && request->name && request->nameLength > 0) {
    std::string name(request->name, (size_t)request->nameLength);
    while (!name.empty() && name.back() == ' ') name.pop_back();
    DataSetError e;
    ds = openWorkDataSet(name, &e);
    if (!ds) logDataError(e.number, e.text);
  } else {
    ds = checkedOutput(*handle);
  }
  if (!ds) return 1;
  // Opening again replaces what an earlier open wrote.
  ds->table = std::make_shared<Table>();
  // The groups' column indexes belong to the table just replaced. Clearing the list destroys the
  // groups, so group pointers handed out before a reopen must not be used again.
  ds->putGroups.clear();
  ds->state = QorDataSet::Open;
  ds->noted = false;
  // A request without a label keeps the label of an earlier open, which is then copied to the new
  // table.
  if (request && request->label && request->labelLength > 0)
    ds->label.assign(request->label, (size_t)request->labelLength);
  ds->table->label = ds->label;
  initReader(ds, &ds->primary, &ds->primaryState, true);
  *handle = ds;
  return 0;
}

// The data set owns the group and the caller only borrows the pointer, which stays good until the
// data set is opened again or destroyed.
int32_t qorh_xvputi(QorDataSet* out, int64_t, int64_t options, QorPutGroup** group) {
  out = checkedOutput(out);
  if (!out || out->state != QorDataSet::Open || !group) return 1;
  auto g = std::make_unique<QorPutGroup>();
  g->dataSet = out;
  g->options = options;
  *group = g.get();
  out->putGroups.push_back(std::move(g));
  return 0;
}

// Binds input columns to output columns of the same name, creating those that don't exist yet with
// the input's attributes. Without a numbers array all input columns are bound, in their order.
static int32_t xvputcvBody(QorPutGroup* group, QorDataSet* input, const int32_t* numbers, int64_t count,
                     int64_t) {
  if (!group || group->ended) return 1;
  input = checkedDataSet(input);
  if (!input || !input->table) return 1;
  // A group has one input: readBinding takes the group's copied columns from the input set last.
  group->input = input;
  Table& t = *group->dataSet->table;
  int64_t n = numbers ? count : (int64_t)input->table->columns.size();
  for (int64_t i = 0; i < n; i++) {
    // Variable numbers count from 1 and column indexes from 0, so numbers {3, 1} bind columns 2
    // and 0.
    int src = numbers ? numbers[i] - 1 : (int)i;
    if (src < 0 || src >= (int)input->table->columns.size()) return 2;
    const Column& ic = input->table->columns[src];
    int col = t.find(ic.name);
    if (col < 0) {
      Column c;
      c.name = ic.name;
      c.label = ic.label;
      c.type = ic.type;
      c.length = ic.length;
      c.format = ic.format;
      c.hasFormat = ic.hasFormat;
      col = addColumn(group->dataSet, std::move(c));
    }
    PutBinding b;
    b.column = col;
    b.copyFrom = src;
    group->bindings.push_back(b);
  }
  return 0;
}

// Creates a new column from the descriptor and binds it to the caller's address. A name already
// taken is an error unless the group was started with kUniqueNames.
static QorStatus xvputdBody(QorPutGroup* group, QorVarDesc* desc, int64_t, const void* value, int64_t,
                      int64_t, int64_t) {
  if (!group || group->ended || !desc || !checkedOutput(group->dataSet)) return QOR_ST_INVALID_ARG;
  QorDataSet* out = group->dataSet;
  Table& t = *out->table;
  std::string name;
  if (desc->name && desc->nameLength > 0) {
    name.assign(desc->name, (size_t)desc->nameLength);
  } else {
    name.assign(desc->nameBuffer, sizeof desc->nameBuffer);
  }
  while (!name.empty() && name.back() == ' ') name.pop_back();
  // Under VALIDVARNAME=ANY the input's names (Sepal.Length) are written as they are.
  const bool validName = anyNamesInForce() ? isAnyVariableName(name) : isValidName(name);
  if (!validName || (desc->type != QOR_VAR_NUMERIC && desc->type != QOR_VAR_CHARACTER))
    return QOR_ST_INVALID_ARG;
  QorStatus status = 0;
  if (t.find(name) >= 0) {
    if (!(group->options & kUniqueNames)) return QOR_ST_INVALID_ARG;
    // Thirty characters leave room for a two-digit suffix within the limit of 32. "weight" becomes
    // "weight2", then "weight3"; at k = 100 a 30-character base would give 33, so it is cut to 29.
    std::string base = name.substr(0, 30);
    for (int k = 2;; k++) {
      std::string candidate = base + std::to_string(k);
      if (candidate.size() > 32) candidate = base.substr(0, 32 - std::to_string(k).size()) + std::to_string(k);
      if (t.find(candidate) < 0) {
        name = candidate;
        break;
      }
    }
    status = QOR_ST_VAR_RENAMED;
  }
  Column c;
  c.name = name;
  if (desc->label && desc->labelLength > 0) c.label.assign(desc->label, (size_t)desc->labelLength);
  c.type = desc->type;
  c.length = desc->type == QOR_VAR_NUMERIC ? 8 : (desc->length > 0 ? desc->length : 1);
  // A format may have no name, as in 8.2, so either length is enough to show that one is present.
  // A format that doesn't parse or is of the other type is dropped without an error.
  if (desc->formatNameLength > 0 || desc->formatLength2 > 0) {
    FormatSpec f;
    f.name.assign(desc->formatName, (size_t)std::max<int16_t>(desc->formatNameLength, 0));
    f.width = desc->formatWidth;
    f.hasWidth = desc->formatWidth > 0;
    f.decimals = desc->formatDecimals;
    f.hasDecimals = desc->formatDecimals > 0;
    std::string text = showFormat(f);
    FormatSpec parsed;
    if (parseFormat(text, &parsed) && parsed.character() == (c.type == QOR_VAR_CHARACTER)) {
      c.format = parsed;
      c.hasFormat = true;
    }
  }
  int col = addColumn(out, std::move(c));
  // The descriptor must point at the name stored in the column, since the local string ends with
  // this call.
  const Column& added = t.columns[col];
  if (status == QOR_ST_VAR_RENAMED) {
    // The caller reports the new name from its descriptor.
    desc->name = added.name.c_str();
    desc->nameLength = (int32_t)added.name.size();
    std::memset(desc->nameBuffer, ' ', sizeof desc->nameBuffer);
    std::memcpy(desc->nameBuffer, added.name.data(), added.name.size());
  }
  desc->number = col + 1;
  PutBinding b;
  b.column = col;
  b.address = value;
  group->bindings.push_back(b);
  return status;
}

int32_t qorh_xvpute(QorPutGroup* group) { return group ? 0 : 1; }

int32_t qorh_xvputt(QorPutGroup* group) {
  if (!group) return 1;
  group->ended = true;
  return 0;
}

// Appends first, so that the cells exist when the bindings are run. Columns this group doesn't
// bind stay missing.
static int32_t xyvputBody(QorPutGroup* group, int64_t) {
  if (!group || !checkedOutput(group->dataSet)) return 1;
  QorDataSet* out = group->dataSet;
  if (out->state != QorDataSet::Open) return 1;
  Table& t = *out->table;
  t.appendRow();
  writeRow(group, t.rows - 1);
  // The appended observation's position, for xonote and later update passes.
  ReaderState* st = readerState(&out->primary);
  // The reader's range grows with the table and the new row becomes current, so xoupd can rewrite
  // it at once. After the third put groupEnd is 3, current is 2 and obsNumber is 3.
  st->groupEnd = t.rows;
  st->current = t.rows - 1;
  out->primary.currentRow = &st->current;
  out->primary.obsNumber = t.rows;
  return 0;
}

static int32_t xoupdBody(QorDataReader* reader) {
  if (!reader) return 1;
  QorDataSet* out = checkedOutput(reader->dataSet);
  ReaderState* st = reader->hostPrivate ? readerState(reader) : nullptr;
  if (!out || out->state != QorDataSet::Open || !st || st->current < 0) return 1;
  // All groups of the data set are run, in the order they were started, not just the one that put
  // the row.
  for (auto& g : out->putGroups) writeRow(g.get(), st->current);
  return 0;
}

int32_t qorh_xomsg(QorDataSet* ds, int64_t) {
  ds = checkedOutput(ds);
  if (!ds || !ds->table) return 1;
  ds->noted = true;
  logDataMessage(42, ds->displayName.c_str(), (int)ds->table->rows, (int)ds->table->columns.size());
  return 0;
}

int32_t qorh_xoclose(QorDataSet* ds, int64_t) {
  ds = checkedOutput(ds);
  if (!ds) return 1;
  return closeOutputDataSet(ds, false);
}

int32_t qorh_xoopen(QorDataSet** handle, const QorOutputRequest* request) {
  try {
    return xoopenBody(handle, request);
  } catch (const std::exception&) {
    return 1;  // out of memory: a failure, never an exception into a module
  }
}

int32_t qorh_xvputcv(QorPutGroup* group, QorDataSet* input, const int32_t* numbers, int64_t count, int64_t r) {
  try {
    return xvputcvBody(group, input, numbers, count, r);
  } catch (const std::exception&) {
    return 1;  // out of memory: a failure, never an exception into a module
  }
}

QorStatus qorh_xvputd(QorPutGroup* group, QorVarDesc* desc, int64_t r1, const void* value, int64_t r2, int64_t r3, int64_t r4) {
  try {
    return xvputdBody(group, desc, r1, value, r2, r3, r4);
  } catch (const std::exception&) {
    return (QorStatus)QOR_ST_INVALID_ARG;  // out of memory: a failure, never an exception into a module
  }
}

int32_t qorh_xyvput(QorPutGroup* group, int64_t r) {
  try {
    return xyvputBody(group, r);
  } catch (const std::exception&) {
    return 1;  // out of memory: a failure, never an exception into a module
  }
}

int32_t qorh_xoupd(QorDataReader* reader) {
  try {
    return xoupdBody(reader);
  } catch (const std::exception&) {
    return 1;  // out of memory: a failure, never an exception into a module
  }
}

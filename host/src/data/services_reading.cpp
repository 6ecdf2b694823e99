// Readers: row fetch, positions, second readers, BY groups.
#include <algorithm>
#include <cstring>

#include "output/output_state.h"
#include "core/host_services.h"
#include "data/data_messages.h"
#include "data/dataset_handle.h"
#include "data/formats.h"

using namespace qor::host;

namespace qor::host {

// Moves readers over ranges of rows and splits a data set into BY groups. A reader's state holds
// the range, the next position and the current row, and fetch steps through it a row at a time.
// xbynext finds a run of neighbouring rows with equal keys and narrows the primary reader to it;
// xbysync narrows a second data set to the same key values. Ranges are half-open and in logical
// rows, which physicalRow turns into table rows. Since only neighbours are compared, the rows must
// arrive in BY order unless the data set is marked notSorted.
int compareNumbers(double a, double b) {
  int ia = qorMissingIndex(a), ib = qorMissingIndex(b);
  if (ia || ib) {
    // Missing values first, by kind: ._ < . < .A < .. < .Z.
    if (!ia) return 1;
    if (!ib) return -1;
    return ia < ib ? -1 : ia > ib ? 1 : 0;
  }
  return a < b ? -1 : a > b ? 1 : 0;
}

namespace {

// Both columns must have the type of the first. firstDifference compares a column with itself, and
// xbysync has the types checked by mapByColumns beforehand.
int compareCells(const Column& ca, int64_t ra, const Column& cb, int64_t rb) {
  if (ca.type == 1) return compareNumbers(ca.numbers[ra], cb.numbers[rb]);
  // Blank-padded comparison of the bytes.
  std::string_view a = ca.value(ra), b = cb.value(rb);
  // The shorter value counts as padded with blanks, so "ab" equals "ab  ". A tab is below a blank,
  // so "ab" followed by a tab sorts before "ab".
  size_t n = std::max(a.size(), b.size());
  for (size_t i = 0; i < n; i++) {
    // Without the unsigned cast, bytes above 127 would sort before the ASCII ones wherever char is
    // signed.
    unsigned char x = i < a.size() ? (unsigned char)a[i] : ' ';
    unsigned char y = i < b.size() ? (unsigned char)b[i] : ' ';
    if (x != y) return x < y ? -1 : 1;
  }
  return 0;
}

// Index of the first BY variable on which two logical rows differ, or -1.
int firstDifference(const QorDataSet* ds, int64_t a, int64_t b, int* order) {
  const Table& t = *ds->table;
  int64_t pa = ds->physicalRow(a), pb = ds->physicalRow(b);
  for (size_t k = 0; k < ds->byColumns.size(); k++) {
    const Column& c = t.columns[ds->byColumns[k]];
    // DESCENDING turns the sign, so a positive order means row a belongs after row b in either
    // direction. Values 5 then 7 give d = -1, and descending an order of 1.
    int d = compareCells(c, pa, c, pb);
    if (d) {
      *order = ds->byDescending[k] ? -d : d;
      return (int)k;
    }
  }
  *order = 0;
  return -1;
}

}  // namespace

// 0 means both rows are in the same BY group; a positive result means that row a sorts after row
// b.
int compareByKeys(const QorDataSet* ds, int64_t a, int64_t b) {
  int order;
  firstDifference(ds, a, b, &order);
  return order;
}

}  // namespace qor::host

namespace {


// Next row of the reader's range; 0 = a row is current, 1 = the range is done.
int32_t fetch(QorDataReader* r, bool countRow) {
  ReaderState* st = readerState(r);
  // position is the row to hand out next and current the one handed out last. For the range 3 to 5
  // the calls give rows 3 and 4, then 1.
  if (st->position < st->groupEnd) {
    st->current = st->position++;
    r->currentRow = &st->current;
    // The observation number comes from the physical row, so with a selection of rows the user
    // still sees the number the row has in the whole table.
    r->obsNumber = r->dataSet->physicalRow(st->current) + 1;
    r->flags &= ~QOR_READER_NO_ROW;
    if (countRow) r->rowCount++;
    return 0;
  }
  // position stays at the end, so further fetches keep returning 1 until the reader is
  // repositioned.
  st->current = -1;
  r->currentRow = nullptr;
  r->flags |= QOR_READER_NO_ROW;
  return 1;
}

std::string byVariableList(const QorDataSet* ds) {
  std::string s;
  for (size_t k = 0; k < ds->byColumns.size(); k++) {
    if (k) s += " ";
    if (ds->byDescending[k]) s += "DESCENDING ";
    s += ds->table->columns[ds->byColumns[k]].name;
  }
  return s;
}

// The columns of `other` with the names of the BY variables of `input`;
// 0 ok, 1 a type differs, 2 a variable is missing.
int mapByColumns(const QorDataSet* input, const QorDataSet* other, std::vector<int>* cols) {
  // On success cols runs parallel to the input's byColumns, which xbysync relies on when it pairs
  // them by index. On an error it may be partly filled.
  cols->clear();
  for (int c : input->byColumns) {
    const Column& ic = input->table->columns[c];
    int oc = other->table->find(ic.name);
    if (oc < 0) return 2;
    if (other->table->columns[oc].type != ic.type) return 1;
    cols->push_back(oc);
  }
  return 0;
}

}  // namespace

// The reader is part of the data set: the caller must not free it, and it lives no longer than the
// handle.
QorDataReader* qorh_xoreadr(QorDataSet* ds) {
  ds = checkedDataSet(ds);
  return ds ? &ds->primary : nullptr;
}

int32_t qorh_xybyget(QorDataReader* reader) {
  reader = checkedReader(reader);
  if (!reader) return -1;
  return fetch(reader, true);
}

// Unlike xybyget, the end of the range and a bad reader both return -1, and the row is counted
// only when the reader's request asks for it.
int32_t qorh_xoget(QorDataReader* reader, int32_t) {
  reader = checkedReader(reader);
  if (!reader) return -1;
  return fetch(reader, (reader->request & QOR_REQ_COUNT_ROWS) != 0) ? -1 : 0;
}

// Records a failing status in the reader. Mode 1 also drops the current row, so later value reads
// find no row; a status of 0 leaves an earlier error in place.
int32_t qorh_xofprc(QorDataReader* reader, int32_t mode, QorStatus status) {
  reader = checkedReader(reader);
  if (!reader) return -1;
  if (status == 0) return 0;
  reader->error = (int32_t)status;
  if (mode == 1) {
    reader->flags |= QOR_READER_NO_ROW;
    reader->currentRow = nullptr;
    if (ReaderState* st = readerState(reader)) st->current = -1;
  }
  return (int32_t)status;
}

int32_t qorh_xonote(QorDataReader* reader, int32_t, void* out) {
  reader = checkedReader(reader);
  if (!reader) return 1;
  ReaderState* st = readerState(reader);
  // With a row current, position is already one past it. After row 4 was fetched, 4 is saved and
  // not 5, so a replay starts with the noted row itself.
  st->saved = st->current >= 0 ? st->current : st->position;
  int64_t obs = reader->obsNumber;
  if (out) std::memcpy(out, &obs, 8);
  return 0;
}

// Positions the reader without loading a row; a fetch has to follow before values can be read.
int32_t qorh_xopnt(QorDataReader* reader, int32_t mode) {
  reader = checkedReader(reader);
  if (!reader) return 1;
  ReaderState* st = readerState(reader);
  switch (mode) {
    case 2:  // replay from the position noted last
      st->position = st->saved;
      st->current = -1;
      reader->currentRow = nullptr;
      return 0;
    case 3: {  // the observation whose number the caller put in obsNumber
      QorDataSet* ds = reader->dataSet;
      int64_t n = ds->logicalRows(), target = reader->obsNumber - 1, logical = -1;
      if (ds->output) {
        logical = target;
      } else {
        // rows lists the selected physical rows in ascending order, which the binary search needs.
        // With rows {0, 3, 7}, observation 4 is logical row 1, while observation 5 isn't selected
        // and returns 2.
        auto it = std::lower_bound(ds->rows.begin(), ds->rows.end(), target);
        if (it != ds->rows.end() && *it == target) logical = it - ds->rows.begin();
      }
      if (logical < 0 || logical >= n) return 2;
      // The reader leaves its BY group here and may run to the end of the data set. acrossGroups
      // tells readBinding not to take BY values from groupStart any more.
      st->groupStart = 0;
      st->groupEnd = n;
      st->acrossGroups = true;
      st->position = logical;
      st->current = -1;
      reader->currentRow = nullptr;
      return 0;
    }
    case 7:  // continue
      return 0;
    default:  // first observation, across BY groups
      setReaderRange(reader, 0, reader->dataSet->logicalRows());
      st->acrossGroups = true;
      return 0;
  }
}

// Opens a reader with a state of its own, so it moves independently of the primary one. The data
// set owns both parts, and the caller borrows the pointer.
int32_t qorh_xoreopn(QorDataSet* ds, int64_t, QorDataReader** reader) {
  ds = checkedDataSet(ds);
  if (!ds || !reader) return 1;
  auto r = std::make_unique<QorDataReader>();
  auto st = std::make_unique<ReaderState>();
  initReader(ds, r.get(), st.get(), true);
  *reader = r.get();
  ds->extraReaders.push_back(std::move(r));
  ds->extraStates.push_back(std::move(st));
  return 0;
}

// Counts the whole range of the primary reader, however many of its rows have been read.
int64_t qorh_xogrows(QorDataSet* ds) {
  ds = checkedDataSet(ds);
  if (!ds) return 0;
  const ReaderState& st = ds->primaryState;
  return st.groupEnd > st.groupStart ? st.groupEnd - st.groupStart : 0;
}

int32_t qorh_xorange(QorDataSet* ds, int64_t first, int64_t end, QorDataReader** reader) {
  ds = checkedDataSet(ds);
  if (!ds || !reader) return 1;
  const ReaderState& group = ds->primaryState;
  // first and end are offsets within the primary reader's range, with end excluded. In a range
  // from 10 to 16, first 2 and end 5 give rows 12, 13 and 14.
  if (first < 0 || end < first || group.groupStart + end > group.groupEnd) return 1;
  QorDataReader* r = nullptr;
  // *reader is compared with the data set's own range readers and not dereferenced, so a reader
  // from an earlier call is used again. The caller must start with null or such a reader.
  for (const auto& mine : ds->rangeReaders)
    if (mine.get() == *reader) r = mine.get();
  if (!r) {
    auto made = std::make_unique<QorDataReader>();
    auto st = std::make_unique<ReaderState>();
    initReader(ds, made.get(), st.get(), false);
    r = made.get();
    ds->rangeReaders.push_back(std::move(made));
    ds->rangeStates.push_back(std::move(st));
  }
  setReaderRange(r, group.groupStart + first, group.groupStart + end);
  r->flags = (r->flags | QOR_READER_USE_BYGET) & ~QOR_READER_NO_ROW;
  r->error = 0;
  *reader = r;
  return 0;
}

// BY groups.

int32_t qorh_xbynext(QorDataSet* ds) {
  // Returns 1 when a group is ready to read and 0 when there are no more or the order is broken.
  ds = checkedDataSet(ds);
  if (!ds || ds->byFinished) return 0;
  int64_t n = ds->logicalRows();
  int64_t start = ds->byStarted ? ds->groupEnd : 0;
  bool first = !ds->byStarted;
  ds->byStarted = true;
  // Without BY variables the first call returns 1 even for an empty data set; with them, an empty
  // data set gives no group at all.
  if (ds->byColumns.empty()) {
    // No BY statement: the whole data set is one group.
    if (!first) {
      ds->byFinished = true;
      return 0;
    }
    ds->groupStart = 0;
    ds->groupEnd = n;
    setReaderRange(&ds->primary, 0, n);
    qor::host::setByLine("");
    return 1;
  }
  if (start >= n) {
    ds->byFinished = true;
    return 0;
  }
  // Rows within a group are equal, so only the step from one group to the next can break the
  // order. With keys A, A, C, B the break shows when the group starting at B is sought.
  if (start > 0 && !ds->notSorted && compareByKeys(ds, start - 1, start) > 0) {
    // The variable that breaks the order names the message.
    int order;
    int k = firstDifference(ds, start - 1, start, &order);
    if (k < 0) k = 0;
    int number = ds->byDescending[k] ? 31 : 30;
    logDataMessage(number, ds->displayName.c_str(), byVariableList(ds).c_str(),
                   (int)(ds->physicalRow(start) + 1), (int)(ds->physicalRow(start - 1) + 1));
    // Ends the BY loop for good. The caller sees the same 0 as at a normal end, and the number in
    // primary.error tells the two apart.
    ds->byFinished = true;
    ds->primary.error = number;
    ds->primary.flags |= QOR_READER_NO_ROW;
    return 0;
  }
  int64_t end = start + 1;
  while (end < n && compareByKeys(ds, start, end) == 0) end++;
  ds->groupStart = start;
  ds->groupEnd = end;
  setReaderRange(&ds->primary, start, end);
  // Tables of this group carry its BY line.
  int64_t length = qorh_xbyline(ds, nullptr, 0);
  // The line is measured first and then written, with one byte more for the terminator, which the
  // resize removes. The group bounds must be set before this, because xbyline reads them.
  std::string line((size_t)length + 1, '\0');
  qorh_xbyline(ds, &line[0], length + 1);
  line.resize((size_t)length);
  qor::host::setByLine(line);
  return 1;
}

int32_t qorh_xbyrwnd(void* dsOrReader, int32_t) {
  QorDataSet* ds = dataSetOf(dsOrReader);
  if (!ds) return 1;
  // Both kinds of handle are accepted; the leading 8 bytes tell a data set, which stands for its
  // primary reader, from a reader.
  QorDataReader* r = *static_cast<uint64_t*>(dsOrReader) == kDataSetMagic
                         ? &ds->primary
                         : static_cast<QorDataReader*>(dsOrReader);
  ReaderState* st = readerState(r);
  if (!st) return 1;
  setReaderRange(r, st->groupStart, st->groupEnd);
  r->flags &= ~QOR_READER_NO_ROW;
  return 0;
}

// Returns 0 when the secondary has rows for the primary's current group, 1 when it has none, and 2
// when the data sets can't be matched.
int32_t qorh_xbysync(QorDataSet* primary, QorDataSet* secondary) {
  primary = checkedDataSet(primary);
  secondary = checkedDataSet(secondary);
  if (!primary || !secondary || !primary->table || !secondary->table) return 2;
  if (primary->byColumns.empty()) {
    setReaderRange(&secondary->primary, 0, secondary->logicalRows());
    secondary->groupStart = 0;
    secondary->groupEnd = secondary->logicalRows();
    return 0;
  }
  std::vector<int> cols;
  if (mapByColumns(primary, secondary, &cols) != 0) return 2;
  // The first row supplies the key for the whole group, so xbynext must have found a group before
  // this call.
  int64_t key = primary->physicalRow(primary->groupStart);
  auto matches = [&](int64_t logical) {
    int64_t r = secondary->physicalRow(logical);
    for (size_t k = 0; k < cols.size(); k++) {
      const Column& pc = primary->table->columns[primary->byColumns[k]];
      const Column& sc = secondary->table->columns[cols[k]];
      if (compareCells(pc, key, sc, r) != 0) return false;
    }
    return true;
  };
  int64_t n = secondary->logicalRows();
  // The search begins at row 0 each time, so it doesn't depend on where the last one ended. It
  // takes the first unbroken run of matching rows.
  int64_t s = 0;
  while (s < n && !matches(s)) s++;
  int64_t e = s;
  while (e < n && matches(e)) e++;
  // Without a match both bounds are n, an empty range, so the next fetch reports the end at once.
  secondary->groupStart = s;
  secondary->groupEnd = e;
  setReaderRange(&secondary->primary, s, e);
  return s < n ? 0 : 1;
}

int32_t qorh_xbylist(QorDataSet* input, QorDataSet* other) {
  input = checkedDataSet(input);
  other = checkedDataSet(other);
  if (!input || !other || !input->table || !other->table) return 2;
  std::vector<int> cols;
  return mapByColumns(input, other, &cols);
}

// A descending variable is given as a negative number: columns 0 and 3, the second descending,
// give 1 and -4. The count is the full one even when capacity is smaller.
int32_t qorh_xbyvinf(QorDataSet* ds, int32_t* count, int32_t* numbers, int32_t capacity) {
  ds = checkedDataSet(ds);
  if (!ds) return 1;
  if (count) *count = (int32_t)ds->byColumns.size();
  for (int32_t k = 0; numbers && k < capacity && k < (int32_t)ds->byColumns.size(); k++)
    numbers[k] = ds->byDescending[k] ? -(ds->byColumns[k] + 1) : ds->byColumns[k] + 1;
  return 0;
}

namespace {

// A BY value as the BY line shows it.
std::string formattedByValue(const Column& col, int64_t row) {
  if (col.type != 1) return col.trimmedText(row);
  std::string v = col.hasFormat ? formatNumber(col.format, col.numbers[row])
                                : formatNumber(defaultNumericFormat(), col.numbers[row]);
  // For a value of blanks only the search finds nothing, and the minimum turns that into an empty
  // string where substr would otherwise throw.
  return v.substr(std::min(v.find_first_not_of(' '), v.size()));
}

}  // namespace

// Builds text such as "sex=F age=12" from the first row of the group. The full length is returned
// even when the buffer cuts the text, so a call without a buffer measures it.
int64_t qorh_xbyline(QorDataSet* ds, char* buffer, int64_t capacity) {
  ds = checkedDataSet(ds);
  if (!ds || ds->byColumns.empty() || ds->groupStart >= ds->groupEnd) {
    if (buffer && capacity > 0) buffer[0] = 0;
    return 0;
  }
  int64_t row = ds->physicalRow(ds->groupStart);
  std::string s;
  for (int c : ds->byColumns) {
    const Column& col = ds->table->columns[c];
    if (!s.empty()) s += " ";
    s += col.name + "=" + formattedByValue(col, row);
  }
  if (buffer && capacity > 0) {
    int64_t n = std::min<int64_t>((int64_t)s.size(), capacity - 1);
    std::memcpy(buffer, s.data(), (size_t)n);
    buffer[n] = 0;
  }
  return (int64_t)s.size();
}

// k counts from 0 here, unlike variable numbers. Neither text gets a terminator, and the lengths
// report the bytes really copied: 0 for a null buffer, less than the value when it was cut.
int32_t qorh_xbyvalue(QorDataSet* ds, int32_t k, char* raw, int32_t rawCapacity, int32_t* rawLength, char* formatted,
                      int32_t formattedCapacity, int32_t* formattedLength) {
  if (rawLength) *rawLength = 0;
  if (formattedLength) *formattedLength = 0;
  ds = checkedDataSet(ds);
  if (!ds || k < 0 || k >= (int32_t)ds->byColumns.size() || ds->groupStart >= ds->groupEnd) return 1;
  const int64_t row = ds->physicalRow(ds->groupStart);
  const Column& col = ds->table->columns[ds->byColumns[(size_t)k]];
  std::string r;
  // A numeric raw value is handed over as the 8 bytes of the double, not as digits.
  if (col.type == 1) r.assign(reinterpret_cast<const char*>(&col.numbers[row]), 8);
  else r = col.trimmedText(row);
  const std::string f = formattedByValue(col, row);
  const int32_t nr = std::max(0, std::min(rawCapacity, (int32_t)r.size()));
  const int32_t nf = std::max(0, std::min(formattedCapacity, (int32_t)f.size()));
  if (raw && nr > 0) std::memcpy(raw, r.data(), (size_t)nr);
  if (formatted && nf > 0) std::memcpy(formatted, f.data(), (size_t)nf);
  if (rawLength) *rawLength = raw ? nr : 0;
  if (formattedLength) *formattedLength = formatted ? nf : 0;
  return 0;
}

int32_t qorh_xoweval(QorDataSet*, const void*) { return 1; }

// The host side of a data-set handle and its readers.
#pragma once
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "data/table.h"
#include "data/dataset_refs.h"
#include "data/formatted_cells.h"
#include "data/where_clause.h"
#include "qor/dataset.h"

namespace qor::host {

// Distinguishes a data-set handle from a reader (whose first word is a pointer).
constexpr uint64_t kDataSetMagic = 0x8051445345540001ull;

struct ReaderState {
  int64_t position = 0;    // next logical row to deliver
  int64_t groupStart = 0;  // logical rows of the group the reader walks
  int64_t groupEnd = 0;
  int64_t current = -1;    // logical row that is current, -1 none
  int64_t saved = 0;       // position saved for xopnt replay
  bool acrossGroups = false;  // second readers and output update readers
};

// Row filter of the data-set options.
struct RowFilter {
  int64_t firstObs = 1;
  int64_t obs = -1;        // last observation, -1 = all
  std::shared_ptr<WhereClause> where;      // WHERE= option
  std::shared_ptr<WhereClause> statement;  // WHERE statement of the step
  bool hasWhere() const { return where || statement; }
};

struct PutBinding {
  int column = -1;
  const void* address = nullptr;   // value read at every put
  int copyFrom = -1;               // or: input column copied from the input's current row
};

}  // namespace qor::host

struct QorReadGroup {
  QorDataSet* dataSet = nullptr;
  struct Binding {
    int column;
    void* dest;
    int64_t mode;   // 8 raw, 4 formatted
    int64_t size;
    std::unique_ptr<qor::host::FormattedCellCache> formatted;  // mode 4, made on the first read
    const qor::host::Column* source = nullptr;                  // the column in boundTable
  };
  std::vector<Binding> bindings;
  QorDataReader* reader = nullptr;  // the reader whose row is read; null: the primary
  // The table the sources point into (empty to find them again); held weakly,
  // so that its control block, which identifies it, is never another's.
  std::weak_ptr<qor::host::Table> boundTable;
  bool ended = false;
};

struct QorPutGroup {
  QorDataSet* dataSet = nullptr;
  QorDataSet* input = nullptr;     // source of copied variables (xvputcv)
  std::vector<qor::host::PutBinding> bindings;
  int64_t options = 0;
  bool ended = false;
};

struct QorDataSet {
  uint64_t magic = qor::host::kDataSetMagic;
  std::string library;     // upper case, "WORK" for one-level names
  std::string member;      // as written
  std::string path;        // file
  std::string displayName; // "LIB.MEMBER" for messages
  bool output = false;
  enum State { Declared, Open, Closed, Discarded } state = Declared;
  std::shared_ptr<qor::host::Table> table;
  qor::host::RowFilter filter;
  std::vector<int64_t> rows;  // physical row of each logical row (input, after the filter)

  // BY groups.
  std::vector<int> byColumns;
  std::vector<bool> byDescending;
  bool notSorted = false;
  bool byStarted = false;
  bool byFinished = false;
  int64_t groupStart = 0, groupEnd = 0;

  bool selectedAll = false;
  bool noted = false;  // the observation note was given (xomsg)
  bool writeFormatted = false;  // FORMATTED=YES: numbers with a format written formatted
  std::string label;

  QorDataReader primary{};
  qor::host::ReaderState primaryState;
  std::vector<std::unique_ptr<QorDataReader>> extraReaders;
  std::vector<std::unique_ptr<qor::host::ReaderState>> extraStates;
  // Readers over row ranges (xorange), kept for reuse.
  std::vector<std::unique_ptr<QorDataReader>> rangeReaders;
  std::vector<std::unique_ptr<qor::host::ReaderState>> rangeStates;
  std::vector<std::unique_ptr<QorReadGroup>> readGroups;
  std::vector<std::unique_ptr<QorPutGroup>> putGroups;

  int64_t logicalRows() const {
    return output ? (table ? table->rows : 0) : (int64_t)rows.size();
  }
  int64_t physicalRow(int64_t logical) const {
    return output ? logical : rows[(size_t)logical];
  }
};

namespace qor::host {

// The state behind a reader record.
inline ReaderState* readerState(QorDataReader* r) {
  return static_cast<ReaderState*>(r->hostPrivate);
}
// A data-set handle or a reader's data set; null for anything else.
QorDataSet* dataSetOf(void* dsOrReader);
// A data-set handle known to the host, or null.
QorDataSet* checkedDataSet(QorDataSet* ds);

// A reader known to the host; a data-set handle stands for its primary reader.
QorDataReader* checkedReader(QorDataReader* reader);
// Sets up a reader record over a data set.
void initReader(QorDataSet* ds, QorDataReader* reader, ReaderState* state, bool acrossGroups);
// Positions a reader at the start of [start, end).
void setReaderRange(QorDataReader* reader, int64_t start, int64_t end);
// Registers a handle of the current step; the registry owns it.
QorDataSet* registerDataSet(std::unique_ptr<QorDataSet> ds);

// Compares logical rows a and b of the data set by its BY variables: <0, 0, >0 in
// the BY order (a descending variable reversed).
int compareByKeys(const QorDataSet* ds, int64_t a, int64_t b);
// Order of two numeric values with missing values first (._ < . < .A < .. < .Z).
int compareNumbers(double a, double b);

// Writes a table as CSV to path via a temporary file renamed into place;
// formatted: numeric variables with a format are written as formatted.
bool writeCsvFile(const Table& table, const std::string& path, std::string* error,
                  bool formatted = false);

// An output data set of the session's scratch directory, for the work data
// sets a module creates by name ("OUTMERGE"); read back by its one-level name.
QorDataSet* openWorkDataSet(const std::string& name, DataSetError* error);
// Closes an output data set: writes it (or discards it when failed).
int closeOutputDataSet(QorDataSet* ds, bool failed);
// Records a table this session wrote (reading the unchanged file back keeps its types).
void rememberWrittenTable(QorDataSet* ds);

}  // namespace qor::host

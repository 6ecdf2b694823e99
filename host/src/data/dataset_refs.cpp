/*
 * Opens data sets by reference, keeps their handles for the running step and drops them when it
 * ends. An input reference is resolved to a path, its options are parsed, its table comes from the
 * cache of written tables or from the CSV reader, and the rows that pass the filters are listed
 * before the handle is registered. Readers then walk that list by logical row. One mutex guards
 * the registry, the cache and the scratch directory's name. Pointers handed out stay valid until
 * dataStepEnd.
 */
#include "data/dataset_refs.h"

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include <atomic>
#include <cctype>
#include <cstdlib>
#include <map>
#include <mutex>

#include "core/session.h"
#include "data/column_names.h"
#include "data/csv_reader.h"
#include "data/data_messages.h"
#include "data/dataset_handle.h"
#include "data/libraries.h"
#include "data/where_clause.h"

namespace qor::host {
namespace {

// Recursive because dataStepEnd holds it while closing output data sets, and functions here such
// as rememberWrittenTable take it themselves.
std::recursive_mutex gMutex;
// The vector holds owning pointers, so a handle keeps its address when the vector grows.
std::vector<std::unique_ptr<QorDataSet>> gHandles;  // handles of the running step
std::atomic<uint64_t> gGeneration{1};               // changes whenever a handle goes away

// Tables this session wrote, by file: a later step reading the same unchanged
// file gets the table with its types, labels and formats.
struct CachedTable {
  std::shared_ptr<Table> table;
  // Size and modification time of the file when its table was recorded. Both must still match for
  // the table to be used again.
  int64_t size = -1;
  int64_t mtimeNs = -1;
};
// The key is the path as spelled; another spelling of the same file finds nothing here and is read
// from disk.
std::map<std::string, CachedTable> gWritten;
std::map<std::string, std::string> gWrittenMembers;  // "LIB.MEMBER" -> path
std::string gLastPath, gLastDisplay;
std::string gWorkDir;  // scratch directory of the work data sets modules create

// Removes the scratch directory and what is in it when the program ends.
void removeWorkDir() {
  if (gWorkDir.empty()) return;
  if (DIR* d = ::opendir(gWorkDir.c_str())) {
    // rmdir needs an empty directory, so the files are unlinked first.
    while (dirent* e = ::readdir(d))
      if (std::strcmp(e->d_name, ".") && std::strcmp(e->d_name, ".."))
        ::unlink((gWorkDir + "/" + e->d_name).c_str());
    ::closedir(d);
  }
  ::rmdir(gWorkDir.c_str());
}

bool workDirectory(std::string* dir) {
  std::lock_guard<std::recursive_mutex> lock(gMutex);
  // The directory is made on first use. The exit handler is registered in the same branch, so it
  // is registered once and only when there is something to remove.
  if (gWorkDir.empty()) {
    const char* tmp = std::getenv("TMPDIR");
    std::string t = std::string(tmp && *tmp ? tmp : "/tmp") + "/qor-work-XXXXXX";
    // mkdtemp replaces the X characters in place, so it needs a writable buffer with its own
    // terminating zero.
    std::vector<char> b(t.begin(), t.end());
    b.push_back(0);
    if (!::mkdtemp(b.data())) return false;
    gWorkDir = b.data();
    std::atexit(removeWorkDir);
  }
  *dir = gWorkDir;
  return true;
}

std::string upper(std::string s) {
  // toupper is defined only for unsigned char values and EOF, so a byte above 127 must not reach
  // it as a negative number.
  for (char& c : s) c = (char)std::toupper((unsigned char)c);
  return s;
}
std::string lower(std::string s) {
  for (char& c : s) c = (char)std::tolower((unsigned char)c);
  return s;
}
std::string trim(const std::string& s) {
  size_t b = 0, e = s.size();
  while (b < e && std::isspace((unsigned char)s[b])) b++;
  while (e > b && std::isspace((unsigned char)s[e - 1])) e--;
  return s.substr(b, e - b);
}
// Accepts regular files only; a directory of that name counts as absent. Either result pointer may
// be null, and with both null this is a plain test for existence.
bool fileStat(const std::string& path, int64_t* size, int64_t* mtimeNs) {
  struct stat st;
  if (::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return false;
  if (size) *size = (int64_t)st.st_size;
  if (mtimeNs) *mtimeNs = (int64_t)st.st_mtim.tv_sec * 1000000000 + st.st_mtim.tv_nsec;
  return true;
}

void setError(DataSetError* error, int number, const std::string& text) {
  // A null error is allowed: setWhereStatement passes one to buildRows.
  if (!error) return;
  error->catalog = kDataCatalog;
  error->number = number;
  error->text = text;
}

// The result is always false, so that a caller can report the error and fail in one return
// statement.
bool whereError(const WhereError& we, DataSetError* error) {
  setError(error, we.number, dataMessageText(we.number, we.arg1.c_str(), we.arg2.c_str()));
  return false;
}

const SessionOptions* sessionOptions() {
  Session* s = Session::current();
  return s ? &s->options() : nullptr;
}

// Where a reference lives. forOutput picks the output directory for one-level names.
bool resolveReference(const std::string& refText, bool forOutput, QorDataSet* ds,
                      DataSetError* error) {
  std::string ref = trim(refText);
  if (ref.empty()) {
    setError(error, 20, dataMessageText(20, ref.c_str()));
    return false;
  }
  const SessionOptions* opt = sessionOptions();
  if (ref[0] == '\'' || ref[0] == '"') {
    // Quoted physical name: the user's own path, taken as written.
    char q = ref[0];
    std::string path;
    size_t i = 1;
    bool closed = false;
    while (i < ref.size()) {
      if (ref[i] == q) {
        // A doubled quote stands for one quote in the path: 'it''s.csv' gives it's.csv.
        if (i + 1 < ref.size() && ref[i + 1] == q) {
          path.push_back(q);
          i += 2;
          continue;
        }
        // The closing quote must be the last character, so 'a'b is refused. When the text ends
        // without a closing quote, closed stays false and the reference is refused too.
        closed = i + 1 == ref.size();
        break;
      }
      path.push_back(ref[i++]);
    }
    if (!closed || path.empty() || path.find('\0') != std::string::npos) {
      setError(error, 20, dataMessageText(20, ref.c_str()));
      return false;
    }
    // A relative path is taken from the program's directory, or from the current one when no
    // session or no program directory is known.
    if (path[0] != '/') {
      std::string base = opt ? opt->programDir : std::string(".");
      path = (base.empty() ? std::string(".") : base) + "/" + path;
    }
    ds->library = "";
    size_t slash = path.find_last_of('/');
    std::string base = path.substr(slash + 1);
    // Only the last extension is cut from the member name: /data/a.b.csv gives A.B, and a name
    // without a dot is kept whole.
    size_t dot = base.rfind('.');
    ds->member = upper(dot == std::string::npos ? base : base.substr(0, dot));
    ds->path = path;
    ds->displayName = "'" + path + "'";
    return true;
  }
  std::string lib, member;
  size_t dot = ref.find('.');
  if (dot == std::string::npos) {
    member = ref;
  } else {
    lib = ref.substr(0, dot);
    member = ref.substr(dot + 1);
    if (!isValidName(lib, 8)) {
      setError(error, 20, dataMessageText(20, ref.c_str()));
      return false;
    }
  }
  if (!isValidName(member)) {
    setError(error, 20, dataMessageText(20, ref.c_str()));
    return false;
  }
  // WORK.X and X are the same reference, so from here on an empty lib means WORK.
  if (upper(lib) == "WORK") lib.clear();
  std::string dir;
  if (lib.empty()) {
    ds->library = "WORK";
    if (forOutput) {
      dir = opt ? opt->outDir : std::string(".");
    } else {
      std::lock_guard<std::recursive_mutex> lock(gMutex);
      // A member this session wrote comes before a file of the same name in the data directory.
      // Setting the path here makes the search for a .csv file below be skipped.
      auto it = gWrittenMembers.find("WORK." + upper(member));
      if (it != gWrittenMembers.end()) {
        ds->path = it->second;
      }
      dir = opt ? opt->dataDir : std::string(".");
    }
  } else {
    ds->library = upper(lib);
    if (!libraryDirectory(lib, &dir)) {
      setError(error, 21, dataMessageText(21, upper(lib).c_str()));
      return false;
    }
  }
  if (dir.empty()) dir = ".";
  ds->member = upper(member);
  ds->displayName = ds->library + "." + ds->member;
  // For input, Sales is looked for as Sales.csv and then taken as sales.csv, whether or not that
  // exists; openInput reports a missing file. Output always uses the lower-case name.
  if (ds->path.empty()) {
    std::string exact = dir + "/" + member + ".csv";
    std::string low = dir + "/" + lower(member) + ".csv";
    if (forOutput)
      ds->path = low;
    else
      ds->path = fileStat(exact, nullptr, nullptr) ? exact : low;
  }
  return true;
}

bool parseInteger(const std::string& s, int64_t* v) {
  // Eighteen digits stay below the int64_t limit of about 9.2e18, so the sum cannot overflow. A
  // sign is refused, so OBS= cannot produce the -1 that means all rows.
  if (s.empty() || s.size() > 18) return false;
  int64_t x = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return false;
    x = x * 10 + (c - '0');
  }
  *v = x;
  return true;
}

// Data-set options: FIRSTOBS=n, OBS=n, WHERE=(clause), LABEL='text'.
bool parseOptions(const std::string& text, QorDataSet* ds, DataSetError* error) {
  std::string s = trim(text);
  // One outer pair of parentheses is optional: (OBS=5) and OBS=5 read the same.
  if (!s.empty() && s.front() == '(' && s.back() == ')') s = trim(s.substr(1, s.size() - 2));
  size_t i = 0;
  auto bad = [&](const std::string& what) {
    setError(error, 24, dataMessageText(24, what.c_str()));
    return false;
  };
  while (i < s.size()) {
    while (i < s.size() && std::isspace((unsigned char)s[i])) i++;
    if (i >= s.size()) break;
    size_t k = i;
    while (k < s.size() && (std::isalnum((unsigned char)s[k]) || s[k] == '_')) k++;
    std::string key = upper(s.substr(i, k - i));
    while (k < s.size() && std::isspace((unsigned char)s[k])) k++;
    // Blanks may stand on either side of the equals sign. When the name or the sign is missing,
    // the message shows everything from this option on.
    if (key.empty() || k >= s.size() || s[k] != '=') return bad(s.substr(i));
    k++;
    while (k < s.size() && std::isspace((unsigned char)s[k])) k++;
    std::string value;
    if (k < s.size() && s[k] == '(') {
      // Finds the parenthesis that matches the first one. Those inside quotes do not count, so
      // WHERE=(name=')' and (x>1)) yields name=')' and (x>1).
      int depth = 0;
      size_t e = k;
      char quote = 0;
      for (; e < s.size(); e++) {
        char c = s[e];
        if (quote) {
          if (c == quote) quote = 0;
        } else if (c == '\'' || c == '"') {
          quote = c;
        } else if (c == '(') {
          depth++;
        } else if (c == ')' && --depth == 0) {
          break;
        }
      }
      // The text ran out before the depth came back to 0, or inside an open quote.
      if (e >= s.size()) return bad(key);
      value = s.substr(k + 1, e - k - 1);
      k = e + 1;
    } else if (k < s.size() && (s[k] == '\'' || s[k] == '"')) {
      char q = s[k];
      size_t e = s.find(q, k + 1);
      if (e == std::string::npos) return bad(key);
      value = s.substr(k + 1, e - k - 1);
      k = e + 1;
    } else {
      // A bare value runs to the next white space.
      size_t e = k;
      while (e < s.size() && !std::isspace((unsigned char)s[e])) e++;
      value = s.substr(k, e - k);
      k = e;
    }
    i = k;
    if (key == "FIRSTOBS" || key == "OBS") {
      int64_t v;
      // Observations count from 1, so FIRSTOBS=0 is refused, while OBS=0 is accepted and selects
      // no rows.
      if (!parseInteger(value, &v) || (key == "FIRSTOBS" && v < 1)) return bad(key + "=" + value);
      if (key == "FIRSTOBS")
        ds->filter.firstObs = v;
      else
        ds->filter.obs = v;
    } else if (key == "WHERE") {
      auto clause = std::make_shared<WhereClause>();
      WhereError we;
      if (!clause->parse(value, &we)) return whereError(we, error);
      ds->filter.where = clause;
    } else if (key == "FORMATTED") {
      std::string v = upper(value);
      if (v != "YES" && v != "NO") return bad(key + "=" + value);
      ds->writeFormatted = v == "YES";
    } else if (key == "LABEL") {
      ds->label = value;
    } else {
      return bad(key);
    }
  }
  return true;
}

// Applies FIRSTOBS=, OBS=, WHERE= and the step's WHERE statement to the physical rows.
bool buildRows(QorDataSet* ds, DataSetError* error) {
  const Table& t = *ds->table;
  // A clause must be bound to this table before matches is called. Both are bound before the old
  // row list is cleared, so a failure leaves that list as it was.
  for (WhereClause* w : {ds->filter.where.get(), ds->filter.statement.get()}) {
    WhereError we;
    if (w && !w->bind(t, ds->displayName, &we)) return whereError(we, error);
  }
  const WhereClause* option = ds->filter.where.get();
  const WhereClause* statement = ds->filter.statement.get();
  // OBS= is the number of the last observation, not a count: FIRSTOBS=3 with OBS=5 gives first 2
  // and last 5, the physical rows 2, 3 and 4. The limits apply before the WHERE clauses, so rows
  // the clauses reject still use up the range.
  int64_t first = ds->filter.firstObs - 1;
  int64_t last = ds->filter.obs < 0 ? t.rows : std::min<int64_t>(ds->filter.obs, t.rows);
  ds->rows.clear();
  // Room for every row at once: a million rows no longer grow the list by
  // copies into fresh memory (room a filter leaves unused is never touched).
  if (last > first) ds->rows.reserve((size_t)(last - first));
  for (int64_t r = first; r < last; r++) {
    if (option && !option->matches(r)) continue;
    if (statement && !statement->matches(r)) continue;
    ds->rows.push_back(r);
  }
  return true;
}

// Returns 0 at the end of the range too; the caller learns of the end from the QOR_READER_NO_ROW
// flag and the null currentRow.
int32_t readerNextRowOp(QorDataReader* r) {
  ReaderState* st = readerState(r);
  if (st->position < st->groupEnd) {
    st->current = st->position++;
    // currentRow points into the reader's own state, so the state has to live as long as the
    // record.
    r->currentRow = &st->current;
    // The number is that of the row in the whole table, counted from 1. If the filter left
    // physical rows 4 and 9, logical row 1 is reported as observation 10.
    r->obsNumber = r->dataSet->physicalRow(st->current) + 1;
    r->flags &= ~QOR_READER_NO_ROW;
    if (r->request & QOR_REQ_COUNT_ROWS) r->rowCount++;
    return 0;
  }
  st->current = -1;
  r->currentRow = nullptr;
  r->flags |= QOR_READER_NO_ROW;
  return 0;
}

std::shared_ptr<Table> cachedTable(const std::string& path) {
  std::lock_guard<std::recursive_mutex> lock(gMutex);
  auto it = gWritten.find(path);
  if (it == gWritten.end()) return nullptr;
  int64_t size, mtime;
  // A file that is gone or has changed loses its entry, and the caller then reads it afresh.
  if (!fileStat(path, &size, &mtime) || size != it->second.size || mtime != it->second.mtimeNs) {
    gWritten.erase(it);
    return nullptr;
  }
  return it->second.table;
}

}  // namespace

QorDataSet* dataSetOf(void* p) {
  if (!p) return nullptr;
  // The first word is read before the registry is asked, so p must point to a data-set handle or a
  // reader record.
  if (*static_cast<uint64_t*>(p) == kDataSetMagic) return checkedDataSet(static_cast<QorDataSet*>(p));
  return checkedDataSet(static_cast<QorDataReader*>(p)->dataSet);
}

QorDataSet* checkedDataSet(QorDataSet* ds) {
  if (!ds) return nullptr;
  // Data passes check the same handle for every value: remember the last one
  // found until the set of handles changes.
  thread_local QorDataSet* lastFound = nullptr;
  // Starts at 0 while gGeneration starts at 1, so the first check on each thread searches the
  // list.
  thread_local uint64_t lastGeneration = 0;
  uint64_t generation = gGeneration.load(std::memory_order_acquire);
  // This path takes no lock. The pointer alone would not be enough: without the generation, a
  // handle destroyed at the end of a step would still be accepted.
  if (ds == lastFound && generation == lastGeneration) return ds;
  std::lock_guard<std::recursive_mutex> lock(gMutex);
  for (auto& h : gHandles) {
    if (h.get() == ds) {
      lastFound = ds;
      // A relaxed load is enough here, because dataStepEnd raises the generation under the same
      // mutex.
      lastGeneration = gGeneration.load(std::memory_order_relaxed);
      return ds;
    }
  }
  return nullptr;
}

QorDataReader* checkedReader(QorDataReader* r) {
  if (!r) return nullptr;
  if (*reinterpret_cast<uint64_t*>(r) == kDataSetMagic) {
    QorDataSet* ds = checkedDataSet(reinterpret_cast<QorDataSet*>(r));
    return ds ? &ds->primary : nullptr;
  }
  // A reader is accepted only when its data set is still registered and its state has been
  // attached by initReader.
  if (!checkedDataSet(r->dataSet) || !r->hostPrivate) return nullptr;
  return r;
}

void initReader(QorDataSet* ds, QorDataReader* reader, ReaderState* state, bool acrossGroups) {
  *reader = QorDataReader{};
  reader->dataSet = ds;
  reader->flags = QOR_READER_USE_BYGET;
  reader->request = QOR_REQ_READ;
  reader->nextRow = readerNextRowOp;
  // Must be set before setReaderRange, which reaches the state through this pointer.
  reader->hostPrivate = state;
  *state = ReaderState{};
  state->acrossGroups = acrossGroups;
  // The range comes from logicalRows(), so the row list of an input has to be built before its
  // readers are set up.
  setReaderRange(reader, 0, ds->logicalRows());
}

// end is exclusive. After this no row is current until nextRow is called.
void setReaderRange(QorDataReader* reader, int64_t start, int64_t end) {
  ReaderState* st = readerState(reader);
  st->groupStart = start;
  st->groupEnd = end;
  st->position = start;
  st->current = -1;
  reader->currentRow = nullptr;
  reader->rowCount = 0;
}

QorDataSet* registerDataSet(std::unique_ptr<QorDataSet> ds) {
  QorDataSet* p = ds.get();
  // The primary reader is set up before the handle enters the registry, so no other thread can
  // find it half ready. p stays valid after the move, since only the ownership changes hands.
  initReader(p, &p->primary, &p->primaryState, false);
  std::lock_guard<std::recursive_mutex> lock(gMutex);
  gHandles.push_back(std::move(ds));
  return p;
}

namespace {

// Says which file was looked for and where, as a CSV user thinks of it: the
// directory in full, and for a one-level name the option that sets it.
std::string missingFileText(const QorDataSet& ds) {
  size_t slash = ds.path.find_last_of('/');
  std::string dir = slash == std::string::npos ? std::string(".") : ds.path.substr(0, slash);
  std::string file = slash == std::string::npos ? ds.path : ds.path.substr(slash + 1);
  // A file directly under the root, such as /x.csv, leaves an empty directory part.
  if (dir.empty()) dir = "/";
  // realpath allocates the result here, hence the free. If it fails, the message shows the
  // directory as it was written.
  if (char* full = ::realpath(dir.c_str(), nullptr)) {
    dir = full;
    std::free(full);
  }
  std::string hint;
  if (ds.library == "WORK") hint = " (qor's option --data DIR sets the directory of one-level data-set names)";
  else if (!ds.library.empty()) hint = " of the library " + ds.library;
  return dataMessageText(29, file.c_str(), dir.c_str(), hint.c_str());
}

QorDataSet* openInput(const std::string& ref, const std::string& options, DataSetError* error) {
  // Until registerDataSet at the end the handle belongs to this function, so each early return
  // frees it and leaves the registry unchanged.
  auto ds = std::make_unique<QorDataSet>();
  if (!resolveReference(ref, false, ds.get(), error)) return nullptr;
  if (!parseOptions(options, ds.get(), error)) return nullptr;
  std::shared_ptr<Table> table = cachedTable(ds->path);
  if (!table) {
    if (!fileStat(ds->path, nullptr, nullptr)) {
      setError(error, 29, missingFileText(*ds));
      return nullptr;
    }
    auto t = std::make_shared<Table>();
    CsvError ce;
    CsvNaming naming;
    // The session's naming rule has to be set before the read, as the reader applies it to the
    // header.
    naming.anyNames = anyNamesInForce();
    if (!readCsvFile(ds->path, t.get(), &ce, &naming)) {
      setError(error, ce.number, ce.text);
      return nullptr;
    }
    if (!naming.renamed.empty())
      logDataMessage(43, ds->displayName.c_str(), renamingList(naming.renamed).c_str());
    table = t;
  }
  ds->table = table;
  ds->state = QorDataSet::Open;
  // Has to come before registerDataSet, which sets the primary reader's range from the finished
  // row list.
  if (!buildRows(ds.get(), error)) return nullptr;
  return registerDataSet(std::move(ds));
}

}  // namespace

QorDataSet* openInputDataSet(const std::string& ref, const std::string& options,
                             DataSetError* error) {
  // Running out of memory on a large file becomes message 11; unwinding has already freed the
  // unfinished handle.
  try {
    return openInput(ref, options, error);
  } catch (const std::bad_alloc&) {
    setError(error, 11, dataMessageText(11, trim(ref).c_str()));
    return nullptr;
  }
}

QorDataSet* openWorkDataSet(const std::string& name, DataSetError* error) {
  if (!isValidName(name)) {
    setError(error, 20, dataMessageText(20, name.c_str()));
    return nullptr;
  }
  auto ds = std::make_unique<QorDataSet>();
  std::string dir;
  if (!workDirectory(&dir)) {
    // errno is the one left by mkdtemp, the only step of workDirectory that reports failure.
    setError(error, 40, dataMessageText(40, name.c_str(), std::strerror(errno)));
    return nullptr;
  }
  ds->library = "WORK";
  ds->member = upper(name);
  ds->displayName = "WORK." + ds->member;
  // The file lies in the scratch directory, not the output directory. Once rememberWrittenTable
  // has recorded it, resolveReference finds it by its one-level name.
  ds->path = dir + "/" + lower(name) + ".csv";
  ds->output = true;
  ds->table = std::make_shared<Table>();
  return registerDataSet(std::move(ds));
}

QorDataSet* openOutputDataSet(const std::string& ref, const std::string& options,
                              DataSetError* error) {
  auto ds = std::make_unique<QorDataSet>();
  if (!resolveReference(ref, true, ds.get(), error)) return nullptr;
  if (!parseOptions(options, ds.get(), error)) return nullptr;
  // Options that select rows apply to input only. OBS=0 is caught as well, because the unset value
  // is -1; LABEL= and FORMATTED= pass.
  if (ds->filter.hasWhere() || ds->filter.firstObs != 1 || ds->filter.obs >= 0) {
    setError(error, 24, dataMessageText(24, trim(options).c_str()));
    return nullptr;
  }
  ds->output = true;
  ds->table = std::make_shared<Table>();
  return registerDataSet(std::move(ds));
}

QorDataSet* openLastDataSet(DataSetError* error) {
  std::string path;
  {
    // The lock covers only the copy of the path, so a long file read does not hold up other
    // threads.
    std::lock_guard<std::recursive_mutex> lock(gMutex);
    path = gLastPath;
  }
  if (path.empty()) {
    static const std::string kNoLastDataSet = dataMessageText(26);  // asked before every step without DATA=
    setError(error, 26, kNoLastDataSet);
    return nullptr;
  }
  return openInputDataSet("'" + path + "'", "", error);
}

int setWhereStatement(QorDataSet* input, const std::string& clause, bool replaces) {
  QorDataSet* ds = checkedDataSet(input);
  // Only an input whose table is loaded can be filtered. Each failure here returns the number of
  // the message it logs, and success returns 0.
  if (!ds || ds->output || !ds->table) return logDataMessage(53);
  auto parsed = std::make_shared<WhereClause>();
  WhereError we;
  if (!parsed->parse(clause, &we)) return logDataMessage(we.number, we.arg1.c_str(), we.arg2.c_str());
  // Parsing and binding finish before the filter is touched, so a faulty clause leaves the earlier
  // statement and rows in force.
  if (!parsed->bind(*ds->table, ds->displayName, &we))
    return logDataMessage(we.number, we.arg1.c_str(), we.arg2.c_str());
  ds->filter.statement = parsed;
  buildRows(ds, nullptr);  // the data set's own clause was bound when it was opened
  // The readers start over on the rows that are left.
  setReaderRange(&ds->primary, 0, ds->logicalRows());
  for (auto& r : ds->extraReaders) setReaderRange(r.get(), 0, ds->logicalRows());
  // Range readers get an empty range, since their old limits were logical rows of the previous
  // list; they need a new range before they deliver rows.
  for (auto& r : ds->rangeReaders) setReaderRange(r.get(), 0, 0);
  // Group limits are logical row numbers too, so the BY groups also start over.
  ds->byStarted = ds->byFinished = false;
  ds->groupStart = ds->groupEnd = 0;
  if (replaces) logDataMessage(56);
  std::string shown = ds->filter.where ? "(" + ds->filter.where->text() + ") and (" + parsed->text() + ")"
                                       : parsed->text();
  logDataMessage(55, shown.c_str());
  return 0;
}

int setByVariables(QorDataSet* input, const std::vector<ByVariable>& variables, bool notSorted,
                   DataSetError* error) {
  QorDataSet* ds = checkedDataSet(input);
  if (!ds || !ds->table) {
    setError(error, 25, dataMessageText(25, "?"));
    return 25;
  }
  // Columns are collected in local lists first, so an unknown name returns 27 with the earlier BY
  // variables still in place.
  std::vector<int> cols;
  std::vector<bool> desc;
  for (const ByVariable& v : variables) {
    int c = ds->table->find(v.name);
    if (c < 0) {
      setError(error, 27, dataMessageText(27, v.name.c_str(), ds->displayName.c_str()));
      return 27;
    }
    // Both lists grow together: entry i of desc belongs to entry i of cols.
    cols.push_back(c);
    desc.push_back(v.descending);
  }
  ds->byColumns = cols;
  ds->byDescending = desc;
  ds->notSorted = notSorted;
  ds->byStarted = ds->byFinished = false;
  return 0;
}

// Records a table the session wrote so that reading it back keeps its types.
void rememberWrittenTable(QorDataSet* ds) {
  std::lock_guard<std::recursive_mutex> lock(gMutex);
  CachedTable c;
  c.table = ds->table;
  // Has to run after the file is written, as the size and time taken here are what cachedTable
  // compares later. If the file cannot be examined, nothing is cached.
  if (fileStat(ds->path, &c.size, &c.mtimeNs)) gWritten[ds->path] = c;
  // Links the member name to its file, so that a later one-level input reference finds it wherever
  // it was written.
  if (ds->library == "WORK") gWrittenMembers["WORK." + ds->member] = ds->path;
  gLastPath = ds->path;
  gLastDisplay = ds->displayName;
}

bool dataStepEnd(bool failed) {
  // Declared outside the locked block, so that the handles are destroyed on return, after the
  // mutex has been released.
  std::vector<std::unique_ptr<QorDataSet>> handles;
  bool written = true;
  {
    std::lock_guard<std::recursive_mutex> lock(gMutex);
    // Outputs are closed while they are still registered, so checkedDataSet still knows them.
    // Inputs, and outputs that are not in the Open state, are dropped without being closed.
    for (auto& h : gHandles)
      if (h->output && h->state == QorDataSet::Open && closeOutputDataSet(h.get(), failed) != 0) written = false;
    handles.swap(gHandles);
    // Raised under the lock and before the handles are destroyed, so that every thread's
    // remembered handle in checkedDataSet stops matching first.
    gGeneration.fetch_add(1, std::memory_order_acq_rel);
  }
  return written;
}

}  // namespace qor::host

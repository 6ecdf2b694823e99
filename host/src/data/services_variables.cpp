// Variables and values of data sets: lookup, descriptors, bound reads, formats.
#include <cctype>
#include <cstring>
#include <memory>

#include "core/host_services.h"
#include "core/utf8.h"
#include "data/dataset_handle.h"
#include "data/formats.h"
#include "data/formatted_cells.h"

using namespace qor::host;

namespace {

// Finds variables, describes them to callers and reads their values from a reader's current row,
// as stored or formatted. Variable numbers count from 1, with columnOf turning a number into a
// column and rejecting those out of range. For repeated reads the caller starts a read group,
// binds destinations to it and then calls xyvget after each fetch. The later functions translate
// between format text, descriptor fields and format objects, whose routine turns one value into
// wide characters.
const Column* columnOf(QorDataSet* ds, int32_t number) {
  if (!ds || !ds->table || number < 1 || number > (int32_t)ds->table->columns.size()) return nullptr;
  return &ds->table->columns[number - 1];
}

// A format without a usable width falls back to the variable's length, so the result can serve as
// a buffer size.
int formattedWidth(const Column& c) {
  FormatSpec s = effectiveFormat(c);
  int w = formatEffectiveWidth(s);
  return w > 0 ? w : (int)c.length;
}

// The physical row current in a reader, or -1.
int64_t currentRow(QorDataReader* r) {
  if (!r) return -1;
  ReaderState* st = readerState(r);
  // A reader has no row before its first fetch, after the end of its range or after repositioning;
  // value reads then fail and don't reuse the last row.
  if (!st || st->current < 0 || !r->currentRow) return -1;
  return r->dataSet->physicalRow(st->current);
}


}  // namespace

namespace qor::host {
// The name and label pointers lead into the column itself. The descriptor is therefore good only
// while that column exists and keeps its strings.
void fillDescriptor(const Column& c, int32_t number, QorVarDesc* d) {
  std::memset(d, 0, sizeof *d);
  d->number = number;
  d->type = c.type;
  d->length = c.type == 1 ? 8 : c.length;
  d->formattedWidth = formattedWidth(c);
  d->displayLength = c.type == 1 ? d->formattedWidth : c.length;
  d->name = c.name.c_str();
  d->nameLength = (int32_t)c.name.size();
  d->label = c.label.c_str();
  d->labelLength = (int32_t)c.label.size();
  std::memset(d->nameBuffer, ' ', sizeof d->nameBuffer);
  // nameBuffer is padded with blanks and has no terminator when the name fills it; a longer name
  // is cut here but complete through name and nameLength.
  std::memcpy(d->nameBuffer, c.name.data(), std::min(c.name.size(), sizeof d->nameBuffer));
  // Without a format the length fields stay 0 from the memset, which is how xfrshow and xvputd
  // recognise a variable that has none.
  if (c.hasFormat) {
    std::memset(d->formatName, ' ', sizeof d->formatName);
    std::memcpy(d->formatName, c.format.name.data(),
                std::min(c.format.name.size(), sizeof d->formatName));
    d->formatNameLength = (int16_t)c.format.name.size();
    // This is the length of the whole format text. It tells a nameless format such as 8.2, whose
    // formatNameLength is 0, from no format.
    d->formatLength2 = (int16_t)showFormat(c.format).size();
    d->formatWidth = c.format.hasWidth ? c.format.width : 0;
    d->formatDecimals = c.format.decimals;
  }
}
}  // namespace qor::host

int32_t qorh_xvfind(QorDataSet* ds, const char* name, int64_t length, int32_t* number, int64_t) {
  ds = checkedDataSet(ds);
  if (!ds || !ds->table || !name || length < 0) return 1;
  int c = ds->table->find(name, (size_t)length);
  if (c < 0) return 1;
  if (number) *number = c + 1;
  return 0;
}

int32_t qorh_xvname(QorDataSet* ds, int32_t number, QorVarDesc* desc) {
  ds = checkedDataSet(ds);
  const Column* c = columnOf(ds, number);
  if (!c || !desc) return 1;
  fillDescriptor(*c, number, desc);
  return 0;
}

// Gives a new variable its starting values: numeric, 8 bytes, shown 12 wide, and with neither name
// nor format. Its number is 0, so xvfmt changes no column through it.
void qorh_xvnamei(QorVarDesc* desc) {
  if (!desc) return;
  std::memset(desc, 0, sizeof *desc);
  std::memset(desc->nameBuffer, ' ', sizeof desc->nameBuffer);
  desc->type = QOR_VAR_NUMERIC;
  desc->length = 8;
  desc->displayLength = 12;
  desc->formattedWidth = 12;
}

int32_t qorh_xvallvr(QorDataSet* ds, void*) {
  ds = checkedDataSet(ds);
  if (!ds) return 1;
  ds->selectedAll = true;
  return 0;
}

int32_t qorh_xvsele(QorDataSet* ds) { return checkedDataSet(ds) ? 0 : 1; }

// The group belongs to the data set and lives as long as the data set keeps it; the caller must
// not free it.
int32_t qorh_xvgeti(QorDataSet* ds, int64_t, QorReadGroup** group) {
  ds = checkedDataSet(ds);
  if (!ds || !group) return 1;
  auto g = std::make_unique<QorReadGroup>();
  g->dataSet = ds;
  *group = g.get();
  ds->readGroups.push_back(std::move(g));
  return 0;
}

// Only records where a value is to go; nothing is read until xyvget. Mode 8 asks for the stored
// value and mode 4 for the formatted text.
int32_t qorh_xvgetd(QorReadGroup* group, int32_t number, int64_t, void* dest, int64_t mode,
                    int64_t size, int64_t, int64_t) {
  if (!group || group->ended || !checkedDataSet(group->dataSet)) return 1;
  const Column* c = columnOf(group->dataSet, number);
  if (!c || (mode != 8 && mode != 4)) return 2;
  // A size of 0 or less means the natural one: 8 for a stored number, the column length for stored
  // text, the format's width for formatted text. A number formatted with 8.2 takes 8 bytes.
  if (size <= 0) size = mode == 8 ? (c->type == 1 ? 8 : c->length) : formattedWidth(*c);
  if (mode == 8 && c->type == 1 && size != 8) return 2;
  group->bindings.push_back({number - 1, dest, mode, size, nullptr, nullptr});
  // The new binding has no source column yet. Forgetting the table makes the next xyvget look the
  // columns up again.
  group->boundTable.reset();
  return 0;
}

int32_t qorh_xvgete(QorReadGroup* group) { return group ? 0 : 1; }

int32_t qorh_xyvget(QorReadGroup* group, void* buffer) {
  if (!group || group->ended || !checkedDataSet(group->dataSet)) return 1;
  QorDataSet* ds = group->dataSet;
  // Reads follow the primary reader unless xvgetrd gave the group another one.
  int64_t row = currentRow(group->reader ? group->reader : &ds->primary);
  if (row < 0) return 1;
  // The columns of the bindings, found once per table (a deque keeps its
  // elements where they are).
  const std::weak_ptr<Table>& bound = group->boundTable;
  // When neither side orders before the other, both share one owner and the columns found earlier
  // still hold. An empty boundTable, or a table that xvfmt has replaced by its own copy, fails
  // this test and has the sources looked up again.
  if (bound.owner_before(ds->table) || ds->table.owner_before(bound)) {
    for (QorReadGroup::Binding& b : group->bindings) b.source = &ds->table->columns[b.column];
    group->boundTable = ds->table;
  }
  for (QorReadGroup::Binding& b : group->bindings) {
    // With a buffer, dest is a byte offset and not an address: a binding made with 16 writes to
    // buffer + 16. This lets one set of bindings fill different records.
    char* dest = buffer ? static_cast<char*>(buffer) + reinterpret_cast<intptr_t>(b.dest)
                        : static_cast<char*>(b.dest);
    const Column& c = *b.source;
    if (b.mode == 8) {
      if (c.type == 1)
        std::memcpy(dest, &c.numbers[row], 8);
      else
        c.copyPadded(row, dest, b.size);
    } else {
      // The cache is made on the first formatted read and stays with its binding for the rows that
      // follow.
      if (!b.formatted) b.formatted = std::make_unique<FormattedCellCache>();
      b.formatted->copy(c, row, dest, b.size);
    }
  }
  return 0;
}

// A null reader returns the group to the primary one. A reader of another data set is refused,
// because its rows don't belong to the columns bound here.
int32_t qorh_xvgetrd(QorReadGroup* group, QorDataReader* reader) {
  if (!group || !checkedDataSet(group->dataSet)) return 1;
  if (reader && (checkedReader(reader) != reader || reader->dataSet != group->dataSet)) return 1;
  group->reader = reader;
  return 0;
}

int32_t qorh_xvgett(QorReadGroup* group) {
  if (!group) return 1;
  group->ended = true;
  return 0;
}

// Returns 1 when no row is current and 2 when the variable isn't numeric or can't be used.
int32_t qorh_xvget1f(QorDataReader* reader, int32_t number, double* dest) {
  reader = checkedReader(reader);
  int64_t row = currentRow(reader);
  if (row < 0) return 1;
  const Column* c = columnOf(reader->dataSet, number);
  if (!c || c->type != 1 || !dest) return 2;
  *dest = c->numbers[row];
  return 0;
}

// Writes the formatted text without a terminator and without reporting its length, so the caller
// must know the formatted width and provide that much room.
int32_t qorh_xvget1v(QorDataReader* reader, int32_t number, char* dest) {
  reader = checkedReader(reader);
  int64_t row = currentRow(reader);
  if (row < 0) return 1;
  const Column* c = columnOf(reader->dataSet, number);
  if (!c || !dest) return 2;
  std::string s = formattedCell(*c, row);
  std::memcpy(dest, s.data(), s.size());
  return 0;
}

// Writes the column's full length, padded with blanks and without a terminator.
int32_t qorh_xvget1c(QorDataReader* reader, int32_t number, char* dest) {
  reader = checkedReader(reader);
  int64_t row = currentRow(reader);
  if (row < 0) return 1;
  const Column* c = columnOf(reader->dataSet, number);
  if (!c || c->type != 2 || !dest) return 2;
  c->copyPadded(row, dest, c->length);
  return 0;
}

int32_t qorh_xffile(void* object, int32_t, const void* argument, int64_t count) {
  QorDataSet* ds = dataSetOf(object);
  if (!ds) return 0;  // a descriptor or library context: nothing to prepare
  if (!ds->table) return 1;
  if (count == 1 && argument && ds->table->find(static_cast<const char*>(argument),
                                                std::strlen(static_cast<const char*>(argument))) >= 0)
    return 0;
  // An argument not taken as a name is an array of variable numbers, checked one by one; the first
  // that isn't a column returns 2. Without an argument nothing is checked.
  const int32_t* numbers = static_cast<const int32_t*>(argument);
  for (int64_t i = 0; numbers && i < count; i++)
    if (!columnOf(ds, numbers[i])) return 2;
  return 0;
}

// How much is written to out depends on the item: 4 or 8 bytes, a blank-padded name, or a text
// structure. A null out is accepted and still returns 0.
int32_t qorh_xoinfo(QorDataSet* ds, int32_t item, void* out) {
  ds = checkedDataSet(ds);
  if (!ds) return 1;
  const Table* t = ds->table.get();
  auto put32 = [&](int32_t v) {
    if (out) std::memcpy(out, &v, 4);
    return 0;
  };
  auto put64 = [&](int64_t v) {
    if (out) std::memcpy(out, &v, 8);
    return 0;
  };
  auto padded = [&](const std::string& s, size_t n) {
    if (!out) return 0;
    char* p = static_cast<char*>(out);
    std::memset(p, ' ', n);
    std::memcpy(p, s.data(), std::min(s.size(), n));
    return 0;
  };
  switch (item) {
    case QOR_INFO_OPEN: return put32(1);
    case QOR_INFO_OBS_COUNT: return put64(ds->logicalRows());
    case QOR_INFO_OBS_LENGTH: {
      if (ds->output) return put64(8);  // a position is an int64 observation number
      // A numeric column counts 8 and a character column its length, so two numbers and a text of
      // 10 make 26.
      int64_t n = 0;
      if (t)
        for (const Column& c : t->columns) n += c.type == 1 ? 8 : c.length;
      return put64(n);
    }
    case QOR_INFO_LIBRARY: return padded(ds->library, 8);
    case QOR_INFO_MEMBER: return padded(ds->member, 32);
    case QOR_INFO_OUTPUT_BITS: return put32(ds->output ? 0x10000008 : 0);
    case QOR_INFO_HAS_OBS_NUMBERS: return put32(1);
    case QOR_INFO_SET_LABEL:
      // For this item out is an input: zero-terminated text that becomes the label of the handle
      // and of its table.
      if (out) ds->label = static_cast<const char*>(out);
      if (t && out) ds->table->label = ds->label;
      return 0;
    case QOR_INFO_READABLE: return put32(1);
    case QOR_INFO_MESSAGE_NAME:
      // The caller gets a pointer into the handle's own string, not a copy, so it must not be
      // freed or kept longer than the handle.
      if (out) *static_cast<QorInfoText*>(out) = {ds->displayName.c_str(), (int64_t)ds->displayName.size()};
      return 0;
    case QOR_INFO_VAR_COUNT: return put32(t ? (int32_t)t->columns.size() : 0);
    case QOR_INFO_MEMBER_TEXT:
      if (out) *static_cast<QorInfoText*>(out) = {ds->member.c_str(), (int64_t)ds->member.size()};
      return 0;
    default: return 2;
  }
}

// Formats.

int64_t qorh_xfrshow(const QorVarDesc* desc, char* buffer, int64_t capacity) {
  // Returns the full length of the text even when the buffer is too small, so the caller can
  // compare it with its capacity. The copy is cut to leave room for the terminator.
  if (!desc) return 0;
  std::string s;
  if (desc->formatNameLength > 0 || desc->formatLength2 > 0) {
    FormatSpec f;
    f.name.assign(desc->formatName, (size_t)std::max<int16_t>(desc->formatNameLength, 0));
    f.width = desc->formatWidth;
    f.hasWidth = desc->formatWidth > 0;
    f.decimals = desc->formatDecimals;
    f.hasDecimals = desc->formatDecimals > 0;
    s = showFormat(f);
  } else if (desc->type == QOR_VAR_CHARACTER) {
    // A character variable without a format is shown by its length: 10 gives "$10.".
    s = "$" + std::to_string(desc->length) + ".";
  } else {
    s = showFormat(defaultNumericFormat());
  }
  if (buffer && capacity > 0) {
    int64_t n = std::min<int64_t>((int64_t)s.size(), capacity - 1);
    std::memcpy(buffer, s.data(), (size_t)n);
    buffer[n] = 0;
  }
  return (int64_t)s.size();
}

int32_t qorh_xvfmt(QorDataSet* ds, QorVarDesc* desc, const char* format, int64_t length) {
  if (!desc || !format || length <= 0) return 1;
  FormatSpec f;
  if (!parseFormat(format, (size_t)length, &f)) return 2;
  // Checked before the descriptor is touched, so a format of the wrong type leaves it as it was.
  if (f.character() != (desc->type == QOR_VAR_CHARACTER)) return 3;
  std::memset(desc->formatName, ' ', sizeof desc->formatName);
  std::memcpy(desc->formatName, f.name.data(), std::min(f.name.size(), sizeof desc->formatName));
  desc->formatNameLength = (int16_t)f.name.size();
  desc->formatLength2 = (int16_t)showFormat(f).size();
  desc->formatWidth = f.hasWidth ? f.width : 0;
  desc->formatDecimals = f.decimals;
  desc->formattedWidth = formatEffectiveWidth(f) > 0 ? formatEffectiveWidth(f) : (int32_t)desc->length;
  // A variable of the data set itself takes the format too.
  ds = checkedDataSet(ds);
  // A number of 0, as xvnamei leaves it, matches no column: the format then goes into the
  // descriptor alone.
  if (ds && ds->table && desc->number >= 1 && desc->number <= (int32_t)ds->table->columns.size()) {
    // Tables read once are shared between handles: this handle gets its own copy.
    if (ds->table.use_count() > 1) ds->table = std::make_shared<Table>(*ds->table);
    // The column is taken after the copy above, since a reference from before it would change the
    // table other handles still use.
    Column& c = ds->table->columns[desc->number - 1];
    if (c.type == desc->type) {
      c.format = f;
      c.hasFormat = true;
    }
  }
  return 0;
}

int32_t qorh_zspltfm(const char* format, int64_t length, char* name, int32_t* nameLength,
                     int32_t* width, int32_t* decimals) {
  if (!format || length < 0) return 1;
  std::string n;
  int w = 0, d = 0;
  bool hw, hd;
  if (!splitFormat(format, (size_t)length, &n, &w, &d, &hw, &hd) || n.size() > 32) return 1;
  // Up to 32 bytes are copied without a terminator, so name needs that much room and nameLength
  // says how much of it counts.
  if (name) std::memcpy(name, n.data(), n.size());
  if (nameLength) *nameLength = (int32_t)n.size();
  if (width) *width = w;
  if (decimals) *decimals = d;
  return 0;
}

int32_t qorh_xfrname(void*, const char* name, int32_t nameLength, int32_t, int32_t* minWidth,
                     int32_t* maxWidth, int32_t* defaultWidth, int32_t* minDecimals,
                     int32_t* maxDecimals, int32_t* defaultDecimals, int64_t* firstFigure) {
  // A null name is accepted with length 0 and stands for the nameless format. An unknown name
  // returns 2 further down.
  if ((!name && nameLength != 0) || nameLength < 0 || nameLength > 32) return 1;
  std::string n(name ? name : "", (size_t)nameLength);
  // Names are looked up in upper case, so "best" is found as BEST and also passes the comparison
  // near the end.
  for (char& c : n) c = (char)std::toupper((unsigned char)c);
  FormatLimits lim;
  if (!formatLimits(n, &lim)) return 2;
  if (minWidth) *minWidth = lim.minWidth;
  if (maxWidth) *maxWidth = lim.maxWidth;
  if (defaultWidth) *defaultWidth = lim.defaultWidth;
  if (minDecimals) *minDecimals = lim.minDecimals;
  if (maxDecimals) *maxDecimals = lim.maxDecimals;
  if (defaultDecimals) *defaultDecimals = lim.defaultDecimals;
  // BEST chooses its own figures; the others show what their decimals say.
  if (firstFigure) *firstFigure = n == "BEST" ? 99 : 0;
  return 0;
}

namespace {

// The host's part of a format object, kept behind hostPrivate. The object owns it, and xfrdel
// frees both.
struct FormatInstance {
  FormatSpec fmtSpec;
  bool numeric;
};

int32_t formatRoutine(HostFormatObject* o) {
  const FormatInstance* fi = static_cast<const FormatInstance*>(o->hostPrivate);
  // Set before the checks, so a call that fails doesn't leave the length of an earlier result.
  o->outputLength = 0;
  if (!fi || !o->input || !o->output) return 1;
  // A copy, so that a width or decimals given for one call don't stay in the format for the next.
  FormatSpec fmtSpec = fi->fmtSpec;
  std::string text;
  if (fi->numeric) {
    if (o->inputSize != 8) return 2;
    double v;
    std::memcpy(&v, o->input, 8);
    if (o->width > 0) {
      fmtSpec.width = o->width;
      fmtSpec.hasWidth = true;
    }
    // 0 or less means no wish of the caller's own. With the format 8.2, a second of 3 shows three
    // decimals and a second of 0 keeps two.
    fmtSpec.decimals = o->second > 0 ? o->second : fmtSpec.decimals;
    text = formatNumber(fmtSpec, v);
    size_t b = text.find_first_not_of(' ');
    text = b == std::string::npos ? std::string() : text.substr(b);
  } else {
    std::string bytes;
    if (o->inputKind == QOR_FMT_KIND_HKCHAR)
      bytes = utf8FromWide(static_cast<const HKChar*>(o->input), (long)o->inputSize);
    else
      bytes.assign(static_cast<const char*>(o->input), (size_t)o->inputSize);
    // The width is applied to characters and not to bytes, so a letter that takes two bytes in
    // UTF-8 isn't split. Width 3 keeps three letters, accented or not.
    std::u32string w = wideFromUtf8(bytes);
    if (o->width > 0 && (int64_t)w.size() > o->width) w.resize((size_t)o->width);
    while (!w.empty() && w.back() == U' ') w.pop_back();
    int64_t n = std::min<int64_t>((int64_t)w.size(), o->outputCapacity);
    std::memcpy(o->output, w.data(), (size_t)n * sizeof(HKChar));
    o->outputLength = n;
    return 0;
  }
  int64_t n = std::min<int64_t>((int64_t)text.size(), o->outputCapacity);
  // Widens the text byte by byte; the unsigned cast keeps a byte above 127 from turning into a
  // huge character code.
  for (int64_t i = 0; i < n; i++) o->output[i] = (HKChar)(unsigned char)text[i];
  o->outputLength = n;
  return 0;
}

}  // namespace

int32_t qorh_xfrfilet(QorDataSet* ds, int32_t number, const char* format, int64_t length,
                      HostFormatObject** object) {
  if (!object) return 1;
  *object = nullptr;
  auto fi = std::make_unique<FormatInstance>();
  ds = checkedDataSet(ds);
  const Column* c = ds ? columnOf(ds, number) : nullptr;
  // A data set needs a valid variable number even when a format is given. Without a data set the
  // format text alone decides, and having neither returns 1.
  if (ds && !c) return 1;
  if (format && length > 0) {
    if (!parseFormat(format, (size_t)length, &fi->fmtSpec)) return 2;
    fi->numeric = !fi->fmtSpec.character();
    // An explicit format must fit the column's type: "$8." for a numeric variable returns 2.
    if (c && fi->numeric != (c->type == 1)) return 2;
  } else if (c) {
    fi->fmtSpec = effectiveFormat(*c);
    fi->numeric = c->type == 1;
  } else {
    return 1;
  }
  auto o = new HostFormatObject{};
  o->width = formatEffectiveWidth(fi->fmtSpec);
  // A format without a width takes the column's length, which formatRoutine then uses as the limit
  // for the text.
  if (o->width <= 0 && c) o->width = (int32_t)c->length;
  o->second = fi->fmtSpec.decimals;
  o->inputKind = fi->numeric ? QOR_FMT_KIND_BYTES : QOR_FMT_KIND_HKCHAR;
  o->outputKind = QOR_FMT_KIND_HKCHAR;
  o->routine = formatRoutine;
  o->release = qorh_xfrdel;
  // Ownership passes to the object here. On the early returns above, the unique_ptr still frees
  // the instance.
  o->hostPrivate = fi.release();
  *object = o;
  return 0;
}

// Frees the private part before the object that points to it. It must be called once per object,
// directly or through release; null is ignored.
void qorh_xfrdel(HostFormatObject* object) {
  if (!object) return;
  delete static_cast<FormatInstance*>(object->hostPrivate);
  delete object;
}

int32_t qorh_zvnamlen(void) { return 32; }

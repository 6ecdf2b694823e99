// Methods of tables, factoids and matrices: columns bound to module cells,
// rows read from those cells at each emit, dynamics, close.
#include <cmath>
#include <cstring>

#include "qor/dataset.h"
#include "qor/status.h"
#include "qor/vep.h"
#include "output/method_args.h"
#include "output/method_table.h"
#include "output/templates.h"
#include "output/text_objects.h"

namespace qor::host {

namespace {

// The node keeps an index into the current document's tables, so the table is looked up anew on
// each call. The index must already name an existing table when a method runs.
OutputTable& tableOf(VepNode* n) { return currentDocument().tables[(size_t)n->tableIndex]; }

// Bundles what the argument readers need to decode a value and to name the object kind and method
// in an error message.
MethodCall callOf(VepNode* n, uint32_t id, int64_t count, ObjectMethodArg* args) {
  return MethodCall{nodeKindName(n->kind), id, count, args};
}

// Reads name/value pairs (311 then 287) into a dynamics list; other entries go to other().
template <class Other>
QorStatus readPairs(const MethodCall& call, std::vector<DynamicVar>* dyn, Other other) {
  // The first nonzero status ends the walk, and pairs stored before it stay in the list. For
  // example, the arguments name A, value 1, name A, value 2 leave a single entry A with value 2.
  for (int64_t i = 0; i < call.count; ++i) {
    ObjectMethodArg& a = call.args[i];
    if (a.attribute == VEP_A_DYN_NAME) {
      DynamicVar v;
      if (QorStatus st = argText(call, a, &v.name)) return st;
      // A value belongs to a name only as the very next argument. A name without one is stored
      // with a default value, and a value found elsewhere goes to other().
      if (i + 1 < call.count && call.args[i + 1].attribute == VEP_A_VALUE) {
        ++i;
        if (QorStatus st = argDynamicValue(call, call.args[i], &v.value)) return st;
      }
      // A later value of the same name replaces the earlier one.
      bool replaced = false;
      // The entry keeps its place in the list and the name as first stored; just the value
      // changes.
      for (DynamicVar& d : *dyn)
        if (sameName(d.name, v.name)) {
          d.value = v.value;
          replaced = true;
        }
      if (!replaced) dyn->push_back(v);
      continue;
    }
    // The caller decides what a non-pair means: addColumn applies it as a column setting,
    // setDynamics rejects a stray value and accepts the rest.
    if (QorStatus st = other(a)) return st;
  }
  return 0;
}

// Reads at most n bytes, so the buffer needs no terminator. The four bytes "AB" and two blanks
// give "AB", and a buffer of blanks gives an empty string.
std::string trimRight(const char* p, size_t n) {
  size_t len = 0;
  while (len < n && p[len]) ++len;  // fixed buffers may end early with a NUL
  while (len > 0 && p[len - 1] == ' ') --len;
  return std::string(p, len);
}

// The columns of numeric CLASS variables in tables of effects (Solution,
// LSMeans, Diffs, ...).
bool holdsClassLevels(const OutputColumn& c) {
  // Tests the template column, not the column's own name. emitRow uses the answer to blank cells.
  return sameName(c.templateColumn, "NumVar") || sameName(c.templateColumn, "_NumVar");
}

// Copies the value out of module memory at the moment of the call. The bound address must
// therefore be valid at each emit, and later changes to the cell do not reach rows already stored.
// Values go through memcpy, so the address needs no particular alignment.
OutputCell readCell(const CellBinding& b) {
  OutputCell c;
  // An unbound column still gets a cell of the kind its type calls for, with a missing number.
  // addColumn relies on this to fill earlier rows.
  if (!b.address) {
    c.kind = b.type == VEP_COL_INT32 || b.type == VEP_COL_INT64 ? OutputCell::Integer
             : b.type == VEP_COL_DOUBLE                          ? OutputCell::Number
                                                                 : OutputCell::Text;
    c.number = qorMissing();
    return c;
  }
  switch (b.type) {
    case VEP_COL_INT32: {
      int32_t v;
      std::memcpy(&v, b.address, sizeof v);
      c.kind = OutputCell::Integer;
      c.integer = v;
      break;
    }
    case VEP_COL_INT64: {
      int64_t v;
      std::memcpy(&v, b.address, sizeof v);
      c.kind = OutputCell::Integer;
      c.integer = v;
      break;
    }
    case VEP_COL_DOUBLE:
      c.kind = OutputCell::Number;
      std::memcpy(&c.number, b.address, sizeof c.number);
      break;
    case VEP_COL_FIXED_CHARS:
      c.kind = OutputCell::Text;
      // A character length of zero or less reads no bytes and gives empty text.
      c.text = trimRight(static_cast<const char*>(b.address), (size_t)(b.charLength > 0 ? b.charLength : 0));
      break;
    // The cell holds a pointer and a length, not the characters. Both are read again for each row,
    // so the module may point to a different text, or change the length, between two emits.
    case VEP_COL_COUNTED: {
      VepCountedText ct;
      std::memcpy(&ct, b.address, sizeof ct);
      c.kind = OutputCell::Text;
      if (ct.text && ct.length > 0) c.text = trimRight(ct.text, (size_t)ct.length);
      break;
    }
    // The cell holds the address of a text object. It is rendered now, so the row keeps plain text
    // and no pointer into the module.
    case VEP_COL_TEXT: {
      const void* t;
      std::memcpy(&t, b.address, sizeof t);
      c.kind = OutputCell::Text;
      c.text = renderTextObject(t);
      break;
    }
    // A single character; a blank or NUL gives empty text.
    case VEP_COL_CHAR1:
      c.kind = OutputCell::Text;
      c.text = trimRight(static_cast<const char*>(b.address), 1);
      break;
    default:
      c.kind = OutputCell::Text;
      break;
  }
  return c;
}

// Column settings common to 338 (add) and 346 (set).
QorStatus applyColumnEntry(const MethodCall& call, const ObjectMethodArg& a, OutputColumn* col, CellBinding* b,
                           bool* typeGiven) {
  // Type and character length are kept twice: col describes the column in the document, while b is
  // what readCell goes by. A change to either setting must reach both, or cells would be read in a
  // form the column does not declare.
  int64_t v = 0;
  switch (a.attribute) {
    case VEP_A_COLUMN_TYPE:
      if (QorStatus st = argInt(call, a, &v)) return st;
      // Unknown types stop here, because readCell would turn them into empty text without an
      // error.
      if (v != VEP_COL_CHAR1 && v != VEP_COL_INT32 && v != VEP_COL_INT64 && v != VEP_COL_DOUBLE &&
          v != VEP_COL_FIXED_CHARS && v != VEP_COL_COUNTED && v != VEP_COL_TEXT)
        return internalError("Output method %u: column type %lld is not a column type.", call.method,
                             (long long)v);
      col->type = (int32_t)v;
      b->type = (int32_t)v;
      *typeGiven = true;
      return 0;
    case VEP_A_NAME:
      return argText(call, a, &col->name);
    case VEP_A_LABEL:
      // For 346, a label that is not one of the two text forms is passed over without an error,
      // and the present label stays.
      if (call.method == VEP_M_SET_COLUMN && a.type != VEP_T_TEXT && a.type != VEP_T_COUNTED) return 0;
      return argText(call, a, &col->label);
    case VEP_A_TEMPLATE:
      return argText(call, a, &col->templateColumn);
    case VEP_A_FORMAT:
      // 346 passes the column label as 340.
      if (call.method == VEP_M_SET_COLUMN) return argText(call, a, &col->label);
      return argText(call, a, &col->format);
    case VEP_A_CHAR_LENGTH:
      if (QorStatus st = argInt(call, a, &v)) return st;
      if (v < 0 || v > 1 << 20)
        return internalError("Output method %u: character length %lld is out of range.", call.method,
                             (long long)v);
      // This is the number of bytes readCell may read from a fixed buffer, so the module's buffer
      // must be at least that long. Values from 0 to 1048576 are accepted.
      col->charLength = (int32_t)v;
      b->charLength = (int32_t)v;
      return 0;
    case VEP_A_BOUND: {
      const void* p = nullptr;
      if (QorStatus st = argAddress(call, a, &p)) return st;
      // Nothing is read through the address yet; that happens in emitRow, once per row.
      b->address = p;
      return 0;
    }
    case VEP_A_WIDTH:
      if (QorStatus st = argInt(call, a, &v)) return st;
      col->width = (int32_t)v;
      return 0;
    case VEP_A_DECIMALS:
      if (QorStatus st = argInt(call, a, &v)) return st;
      col->decimals = (int32_t)v;
      return 0;
    case VEP_A_VARIABLE: {
      if (a.type != VEP_T_VARIABLE && a.type != VEP_T_ADDRESS)
        return internalError("Output method %u on a %s object: attribute %u has value type %u, expected 7.",
                             call.method, call.objectKind, (unsigned)a.attribute, (unsigned)a.type);
      const QorVarDesc* d = (const QorVarDesc*)(uintptr_t)a.word1;
      // A null descriptor changes nothing and is not an error.
      if (!d) return 0;
      // The descriptor supplies a type only while none was given, and it leaves typeGiven alone,
      // so a type that comes later in the same call still overwrites this one. setColumn starts
      // with the flag set, which keeps a variable from changing the type of an existing column.
      if (!*typeGiven) {
        bool numeric = d->type == QOR_VAR_NUMERIC;
        col->type = numeric ? VEP_COL_DOUBLE : VEP_COL_FIXED_CHARS;
        b->type = col->type;
        // A length given earlier is kept; the variable's length fills in just where it is still 0.
        if (!numeric && col->charLength == 0 && d->length > 0 && d->length < (1 << 20)) {
          col->charLength = (int32_t)d->length;
          b->charLength = col->charLength;
        }
      }
      // Label, name and format are taken from the variable only where they are still empty. An
      // explicit setting thus wins in either order: given before, it blocks the copy; given after,
      // it overwrites it.
      if (col->label.empty() && d->label && d->labelLength > 0)
        col->label.assign(d->label, (size_t)d->labelLength);
      // A column given by its variable alone is named after it.
      if (col->name.empty() && d->name && d->nameLength > 0) col->name.assign(d->name, (size_t)d->nameLength);
      // The name is copied by its length and counts only when that is 1 to 32.
      if (d->formatNameLength > 0 && d->formatNameLength <= 32 && col->format.empty())
        col->format.assign(d->formatName, (size_t)d->formatNameLength);
      // Width 0 and negative decimals mean "not set yet". The variable's own values are used only
      // when one of the two format lengths shows that it carries a format; with both at 0, a width
      // of 8 in the descriptor is ignored.
      if ((d->formatNameLength != 0 || d->formatLength2 != 0) && col->width == 0 && d->formatWidth > 0)
        col->width = d->formatWidth;
      if ((d->formatNameLength != 0 || d->formatLength2 != 0) && col->decimals < 0 && d->formatDecimals >= 0)
        col->decimals = d->formatDecimals;
      return 0;
    }
    default:
      // Settings the host keeps no use for (148, 337, 347, ...) are accepted.
      return 0;
  }
}

QorStatus addColumn(VepNode* n, uint32_t id, int64_t count, ObjectMethodArg* args) {
  MethodCall call = callOf(n, id, count, args);
  OutputColumn col;
  CellBinding b;
  bool typeGiven = false;
  // Settings are gathered in the local col and b, and name/value pairs in the column's own
  // dynamics. A bad argument therefore returns before the table or the node has changed.
  QorStatus st = readPairs(call, &col.dynamics, [&](const ObjectMethodArg& a) {
    return applyColumnEntry(call, a, &col, &b, &typeGiven);
  });
  if (st) return st;
  // The variable descriptor may come before the type; a given type wins.
  OutputTable& t = tableOf(n);
  // An unnamed column is named by its position: the third column becomes "Col3".
  if (col.name.empty()) col.name = "Col" + std::to_string(t.columns.size() + 1);
  // Columns and bindings run in parallel: entry j of one belongs to entry j of the other.
  // setColumn and emitRow index both with the same number, so the two pushes must stay together.
  t.columns.push_back(col);
  n->bindings.push_back(b);
  // Rows emitted before a late column get a missing cell.
  for (auto& row : t.rows) {
    // The type alone is enough here, as readCell stops at the null address. The added cell keeps
    // the earlier rows as long as the column list.
    CellBinding none;
    none.type = b.type;
    row.push_back(readCell(none));
  }
  return 0;
}

QorStatus setColumn(VepNode* n, uint32_t id, int64_t count, ObjectMethodArg* args) {
  MethodCall call = callOf(n, id, count, args);
  int64_t number = -1;
  // The number is looked up in a pass of its own, because settings may stand before it in the
  // argument list. If it is given twice, the last one counts. Without one, number stays -1 and is
  // rejected below.
  for (int64_t i = 0; i < count; ++i)
    if (args[i].attribute == VEP_A_COLUMN_NUMBER)
      if (QorStatus st = argInt(call, args[i], &number)) return st;
  OutputTable& t = tableOf(n);
  // Column numbers are 1-based, as method 330 reports them.
  if (number < 1 || number > (int64_t)t.columns.size())
    return internalError("Output method %u: column %lld does not exist (the table has %zu).", id,
                         (long long)number, t.columns.size());
  OutputColumn& col = t.columns[(size_t)number - 1];
  // Works on the live column and binding, so settings applied before a failing argument remain.
  // Binding a new address affects later rows only, since emitted cells hold copies.
  CellBinding& b = n->bindings[(size_t)number - 1];
  bool typeGiven = true;
  for (int64_t i = 0; i < count; ++i) {
    if (args[i].attribute == VEP_A_COLUMN_NUMBER) continue;
    if (QorStatus st = applyColumnEntry(call, args[i], &col, &b, &typeGiven)) return st;
  }
  return 0;
}

// Answers through the arguments themselves: the column count, which is also the 1-based number of
// the last column, is written to each one whatever its attribute. With no columns the answer is 0.
QorStatus lastColumn(VepNode* n, uint32_t id, int64_t count, ObjectMethodArg* args) {
  int64_t number = (int64_t)tableOf(n).columns.size();
  for (int64_t i = 0; i < count; ++i) {
    ObjectMethodArg& a = args[i];
    if (a.type == VEP_T_INT32 || a.type == VEP_T_INT64) {
      a.word1 = (uint64_t)number;
    } else if (a.type == VEP_T_ADDRESS || a.type == VEP_T_HANDLE_SLOT) {
      if (!a.word1) return internalError("Output method %u: null address for the column number.", id);
      // Through an address the answer is a 32-bit integer, so the caller's variable must have that
      // size; the integer form carries it in the argument's own word.
      int32_t v = (int32_t)number;
      std::memcpy((void*)(uintptr_t)a.word1, &v, sizeof v);
    } else {
      return internalError("Output method %u on a data object: attribute %u has value type %u, expected 3 or 17.",
                           id, (unsigned)a.attribute, (unsigned)a.type);
    }
  }
  return 0;
}

QorStatus startRows(VepNode* n, uint32_t, int64_t, ObjectMethodArg*) {
  n->rowsStarted = true;
  return 0;
}

QorStatus emitRow(VepNode* n, uint32_t id, int64_t count, ObjectMethodArg*) {
  // Row values come from the bound cells, so an argument here points to a call meant for another
  // method.
  if (count != 0) return internalError("Output method %u takes no arguments (%lld given).", id, (long long)count);
  if (n->closed) {
    OutputTable& t = tableOf(n);
    return internalError("Output method %u: table \"%s\" is already closed.", id, t.name.c_str());
  }
  OutputTable& t = tableOf(n);
  // One cell per binding, in column order. The module must have filled its bound variables before
  // this call.
  std::vector<OutputCell> row;
  row.reserve(n->bindings.size());
  for (size_t j = 0; j < n->bindings.size(); ++j) {
    row.push_back(readCell(n->bindings[j]));
    // A numeric CLASS variable's column is missing where the row's effect
    // does not hold the variable: that cell has no value.
    OutputCell& c = row.back();
    // Only the plain missing value "." is blanked. One with another letter keeps its value, as
    // does a missing number in a column that holds no class levels.
    if (c.kind == OutputCell::Number && qorIsMissing(c.number) && qorMissingLetter(c.number) == '.' &&
        j < t.columns.size() && holdsClassLevels(t.columns[j]))
      c.blank = true;
  }
  t.rows.push_back(std::move(row));
  return 0;
}

QorStatus setDynamics(VepNode* n, uint32_t id, int64_t count, ObjectMethodArg* args) {
  MethodCall call = callOf(n, id, count, args);
  OutputTable& t = tableOf(n);
  // readPairs takes a value that directly follows its name, so a 287 reaching this function has
  // none: name, value, value fails on the third argument. Other attributes are accepted and
  // ignored. These pairs belong to the whole table, unlike those addColumn stores with a column.
  return readPairs(call, &t.dynamics, [&](const ObjectMethodArg& a) -> QorStatus {
    if (a.attribute == VEP_A_VALUE)
      return internalError("Output method %u: value 287 without a name 311 before it.", id);
    return 0;
  });
}

QorStatus closeTable(VepNode* n, uint32_t, int64_t count, ObjectMethodArg* args) {
  // Set before the arguments are read, so emitRow refuses further rows even when handing back the
  // object fails.
  n->closed = true;
  tableOf(n).complete = true;
  for (int64_t i = 0; i < count; ++i)
    if (args[i].attribute == VEP_A_OUTPUT_PATH) {
      MethodCall call = callOf(n, VEP_M_CLOSE, count, args);
      // Gives the caller this node's handle. On failure the table is neither finished nor queued.
      if (QorStatus st = argPutObject(call, args[i], &n->handle)) return st;
    }
  // Factoids are never handed to the manager: they show at close. A closed
  // data table may still be registered (a phantom data object is registered
  // after its close), so it waits for the manager's next call.
  if (!n->registered) {
    // Without a manager there is no later call to wait for, so such a table is finished here too.
    // A registered node is left alone.
    if (n->kind == NodeKind::Factoid || !n->manager) finishTable(n);
    else n->manager->pendingFinish.push_back(n);
  }
  return 0;
}

// Factoid rows: label and value as two text columns, with the value's own format.
QorStatus factoidRow(VepNode* n, uint32_t id, int64_t count, ObjectMethodArg* args) {
  MethodCall call = callOf(n, id, count, args);
  OutputTable& t = tableOf(n);
  // The first row creates the two columns and later rows reuse them. They have no bindings,
  // because the cells are built right here from the arguments.
  if (t.columns.empty()) {
    OutputColumn label, value;
    label.name = "Label1";
    label.type = VEP_COL_FIXED_CHARS;
    value.name = "cValue1";
    value.type = VEP_COL_FIXED_CHARS;
    t.columns = {label, value};
  }
  std::string labelText;
  DynamicValue value;
  bool haveValue = false;
  // Width 0 and decimals -1 stand for "not given".
  int64_t width = 0, decimals = -1;
  std::string format;
  // The value is kept undecided until the loop ends, since its format, width or decimals may come
  // after it.
  for (int64_t i = 0; i < count; ++i) {
    ObjectMethodArg& a = args[i];
    QorStatus st = 0;
    switch (a.attribute) {
      case VEP_A_LABEL: st = argText(call, a, &labelText); break;
      case VEP_A_VALUE: st = argDynamicValue(call, a, &value); haveValue = true; break;
      case VEP_A_WIDTH: st = argInt(call, a, &width); break;
      case VEP_A_DECIMALS: st = argInt(call, a, &decimals); break;
      case VEP_A_FORMAT: st = argText(call, a, &format); break;
      default: break;
    }
    if (st) return st;
  }
  OutputCell lc, vc;
  lc.kind = OutputCell::Text;
  lc.text = labelText;
  vc.kind = OutputCell::Text;
  // Text is taken as it is and an integer is written in full, both without regard to format or
  // width. A number with width 8, decimals 2 and no format is formatted as BEST with 8 and 2;
  // without a width, 12 is used. With no value at all the cell stays empty.
  if (haveValue) {
    if (value.kind == DynamicValue::Text) vc.text = value.text;
    else if (value.kind == DynamicValue::Integer) vc.text = std::to_string(value.integer);
    else vc.text = formatNumber(value.number, format.empty() ? "BEST" : format, (int)(width > 0 ? width : 12),
                                (int)decimals);
    // Leading blanks of right-aligned numbers are not part of the fact.
    size_t p = vc.text.find_first_not_of(' ');
    // A value of nothing but blanks becomes empty text.
    vc.text = p == std::string::npos ? std::string() : vc.text.substr(p);
  }
  t.rows.push_back({lc, vc});
  return 0;
}

// Matrix objects: data attached by 462, the table made by 388.
// A further layer: data, storage, decimals and the column-name prefix.
QorStatus matrixLayer(VepNode* n, const MethodCall& call, uint32_t id, int64_t count, ObjectMethodArg* args) {
  VepNode::MatrixData& m = n->matrix;
  // The layer is filled locally and appended after the checks, so a rejected one leaves the matrix
  // as it was.
  VepNode::MatrixData::Layer layer;
  for (int64_t i = 0; i < count; ++i) {
    ObjectMethodArg& a = args[i];
    int64_t v = 0;
    QorStatus st = 0;
    switch (a.attribute) {
      case VEP_A_MATRIX_DATA: {
        const void* p = nullptr;
        st = argAddress(call, a, &p);
        layer.data = static_cast<const double*>(p);
        break;
      }
      case VEP_A_STORAGE: st = argText(call, a, &layer.storage); break;
      case VEP_A_MATRIX_DECIMALS: st = argInt(call, a, &v); layer.decimals = (int32_t)v; break;
      case VEP_A_COLUMN_LABELS: st = argText(call, a, &layer.prefix); break;
      default: break;
    }
    if (st) return st;
  }
  // A layer carries no dimensions of its own and takes those of the first matrix, which must
  // therefore come first.
  if (!m.data || !layer.data) return internalError("Output method %u: a matrix layer needs the first layer and its data.", id);
  // A storage name of two or more characters that starts with "s" must be square, "sf" included,
  // although matrixElement reads that one as full rows. A column count of 0 stands for "as many as
  // rows" and so passes.
  bool packed = layer.storage.size() >= 2 && layer.storage[0] == 's';
  if (packed && m.rows != (m.cols > 0 ? m.cols : m.rows))
    return internalError("Output method %u: packed storage \"%s\" needs a square matrix.", id, layer.storage.c_str());
  m.layers.push_back(layer);
  return 0;
}

QorStatus matrixData(VepNode* n, uint32_t id, int64_t count, ObjectMethodArg* args) {
  MethodCall call = callOf(n, id, count, args);
  VepNode::MatrixData& m = n->matrix;
  // This attribute, wherever it stands in the list, turns the whole call into a further layer. The
  // list is searched before anything is stored, because the same attributes would otherwise
  // overwrite the first matrix.
  for (int64_t i = 0; i < count; ++i)
    if (args[i].attribute == VEP_A_SECOND_RESULT) return matrixLayer(n, call, id, count, args);
  for (int64_t i = 0; i < count; ++i) {
    ObjectMethodArg& a = args[i];
    int64_t v = 0;
    QorStatus st = 0;
    switch (a.attribute) {
      case VEP_A_MATRIX_DATA: {
        const void* p = nullptr;
        st = argAddress(call, a, &p);
        m.data = static_cast<const double*>(p);
        break;
      }
      case VEP_A_MATRIX_ROWS: st = argInt(call, a, &v); m.rows = v; break;
      case VEP_A_MATRIX_COLUMNS: st = argInt(call, a, &v); m.cols = v; break;
      case VEP_A_STORAGE: st = argText(call, a, &m.storage); break;
      case VEP_A_MATRIX_DECIMALS: st = argInt(call, a, &v); m.decimals = (int32_t)v; break;
      case VEP_A_VALUE_LABEL: st = argText(call, a, &m.valueLabel); break;
      case VEP_A_ROW_LABELS:
      case VEP_A_COLUMN_LABELS: {
        std::vector<std::string>& labels = a.attribute == VEP_A_ROW_LABELS ? m.rowLabels : m.colLabels;
        if (a.type == VEP_T_LIST) {
          // For a list, word2 is the number of labels and word3 the address of an array of text
          // object pointers. The labels are rendered now and appended to those already there.
          const uint64_t* items = (const uint64_t*)(uintptr_t)a.word3;
          int64_t k = (int64_t)a.word2;
          if (k < 0 || (k > 0 && !items)) return internalError("Output method %u: bad label list.", id);
          for (int64_t j = 0; j < k; ++j) labels.push_back(renderTextObject((const void*)(uintptr_t)items[j]));
        } else {
          // A single text is not a label but a prefix; finishMatrix adds the 1-based number, so
          // "Row" gives Row1, Row2 and so on.
          std::string prefix;
          st = argText(call, a, &prefix);
          (a.attribute == VEP_A_ROW_LABELS ? m.rowPrefix : m.colPrefix) = prefix;
        }
        break;
      }
      default: break;
    }
    if (st) return st;
  }
  // Up to 16777216 rows and 65536 columns are accepted, which keeps the index products in
  // matrixElement within 2 to the power 40, well inside 64 bits.
  if (m.rows < 0 || m.cols < 0 || m.rows > (1 << 24) || m.cols > (1 << 16))
    return internalError("Output method %u: matrix of %lld x %lld.", id, (long long)m.rows, (long long)m.cols);
  bool packed = m.storage.size() >= 2 && m.storage[0] == 's';
  if (packed && m.rows != m.cols && m.cols != 0)
    return internalError("Output method %u: packed storage \"%s\" needs a square matrix.", id, m.storage.c_str());
  // Data may be absent when there are no rows; finishMatrix then makes a table with columns and no
  // rows.
  if (!m.data && m.rows > 0) return internalError("Output method %u: matrix data missing.", id);
  return 0;
}

// Maps the zero-based row i and column j to a place in the module's array. Storage names not
// tested here, an empty one included, are read as full by rows.
double matrixElement(const double* data, const std::string& s, int64_t rows, int64_t cols, int64_t i, int64_t j) {
  if (s == "sp" || s == "sb") {  // packed lower triangle by rows
    // Only the lower triangle is stored, so i and j are swapped when needed to make r the larger.
    // Elements (1, 3) and (3, 1) both use r = 3 and c = 1, which is place 3 * 4 / 2 + 1 = 7.
    int64_t r = i >= j ? i : j, c = i >= j ? j : i;
    return data[r * (r + 1) / 2 + c];
  }
  if (s == "sf") return data[i * cols + j];
  // In a matrix of 3 rows and 2 columns, element (0, 1) is at place 1 * 3 + 0 = 3 here, but at
  // place 1 when stored by rows.
  if (s == "rb") return data[j * rows + i];  // by columns
  return data[i * cols + j];                  // "rf": full, by rows
}

QorStatus finishMatrix(VepNode* n, uint32_t id, int64_t count, ObjectMethodArg* args) {
  MethodCall call = callOf(n, id, count, args);
  OutputTable& t = tableOf(n);
  std::string corner;
  for (int64_t i = 0; i < count; ++i) {
    ObjectMethodArg& a = args[i];
    QorStatus st = 0;
    switch (a.attribute) {
      case VEP_A_TEMPLATE: st = argText(call, a, &t.templatePath); break;
      case VEP_A_NAME: st = argText(call, a, &t.name); break;
      case VEP_A_LABEL: st = argText(call, a, &t.label); break;
      case VEP_A_CORNER_LABEL: st = argText(call, a, &corner); break;
      case VEP_A_HIDDEN: {
        // A matrix kept in the document only, not printed.
        int64_t v = 0;
        st = argInt(call, a, &v);
        // Only sets the flag; the table is still built and completed like a printed one.
        t.hidden = v != 0;
        break;
      }
      case VEP_A_TITLE_TEXT: {
        DynamicVar d;
        d.name = "Title";
        st = argText(call, a, &d.value.text);
        t.dynamics.push_back(d);
        break;
      }
      default: break;
    }
    if (st) return st;
  }
  const VepNode::MatrixData& m = n->matrix;
  int64_t cols = m.cols > 0 ? m.cols : m.rows;
  // Columns and rows are built afresh from the node's matrix, replacing whatever the table held.
  // The module's arrays are read in this call, so they must still be valid now, not just when they
  // were attached.
  t.columns.clear();
  t.rows.clear();
  // Row names take column 0, so matrix column j is table column j + 1.
  OutputColumn rc;
  rc.name = "RowName";
  rc.label = corner;
  rc.type = VEP_COL_FIXED_CHARS;
  t.columns.push_back(rc);
  for (int64_t j = 0; j < cols; ++j) {
    OutputColumn c;
    c.type = VEP_COL_DOUBLE;
    // Given labels come first and the prefix covers the rest: two labels, three columns and the
    // prefix "Col" make the third one "Col3".
    c.name = (size_t)j < m.colLabels.size() ? m.colLabels[(size_t)j] : m.colPrefix + std::to_string(j + 1);
    c.label = c.name;
    if (m.decimals >= 0) c.decimals = m.decimals;
    t.columns.push_back(c);
  }
  // The columns of each layer follow as a block. With 3 matrix columns and 2 layers the table has
  // 1 + 3 + 2 * 3 = 10 columns.
  for (const VepNode::MatrixData::Layer& layer : m.layers)
    for (int64_t j = 0; j < cols; ++j) {
      // Must be a copy, not a reference: the push_back below may move the vector's elements. It
      // starts from the first matrix's column, so prefix "P" on "Col2" gives "PCol2".
      OutputColumn c = t.columns[(size_t)j + 1];
      c.name = layer.prefix + c.name;
      c.label = c.name;
      // Negative decimals in a layer mean that it takes over those of the first matrix.
      c.decimals = layer.decimals >= 0 ? layer.decimals : c.decimals;
      t.columns.push_back(c);
    }
  for (int64_t i = 0; i < m.rows; ++i) {
    std::vector<OutputCell> row;
    OutputCell name;
    name.kind = OutputCell::Text;
    name.text = (size_t)i < m.rowLabels.size() ? m.rowLabels[(size_t)i] : m.rowPrefix + std::to_string(i + 1);
    row.push_back(name);
    for (int64_t j = 0; j < cols; ++j) {
      OutputCell c;
      c.kind = OutputCell::Number;
      c.number = matrixElement(m.data, m.storage, m.rows, m.cols, i, j);
      row.push_back(c);
    }
    // The cells must follow the order in which the columns were made above: the first matrix, then
    // layer by layer.
    for (const VepNode::MatrixData::Layer& layer : m.layers)
      for (int64_t j = 0; j < cols; ++j) {
        OutputCell c;
        c.kind = OutputCell::Number;
        // Each layer is read with its own storage but the shared dimensions, so a packed layer can
        // go with a full first matrix.
        c.number = matrixElement(layer.data, layer.storage, m.rows, m.cols, i, j);
        row.push_back(c);
      }
    t.rows.push_back(std::move(row));
  }
  // The method list of matrices has no close call, so this step also closes the table and, like
  // closeTable, finishes it at once without a manager or queues it for the manager's next call.
  n->closed = true;
  t.complete = true;
  if (!n->registered) {
    if (!n->manager) finishTable(n);
    else n->manager->pendingFinish.push_back(n);
  }
  return 0;
}

// The zero entry marks the end of each list, since the accessors below return a bare pointer
// without a count. New methods go before it.
const MethodSpec kTable[] = {
    {VEP_M_START_ROWS, &startRows}, {VEP_M_CLOSE, &closeTable},      {VEP_M_DYNAMIC, &setDynamics},
    {VEP_M_EMIT_ROW, &emitRow},     {VEP_M_LAST_COLUMN, &lastColumn}, {VEP_M_ADD_COLUMN, &addColumn},
    {VEP_M_SET_COLUMN, &setColumn}, {0, nullptr}};
// Shares close and dynamics with data tables but offers no column methods, because factoidRow
// makes the columns.
const MethodSpec kFactoid[] = {
    {VEP_M_FACTOID_ROW, &factoidRow}, {VEP_M_CLOSE, &closeTable}, {VEP_M_DYNAMIC, &setDynamics}, {0, nullptr}};
const MethodSpec kMatrix[] = {{VEP_M_MATRIX_DATA, &matrixData},
                              {VEP_M_FINISH_MATRIX, &finishMatrix},
                              {VEP_M_DYNAMIC, &setDynamics},
                              {0, nullptr}};

}  // namespace

// The lists are static constants: the pointers stay valid for the whole run and are not to be
// freed.
const MethodSpec* tableMethods() { return kTable; }
const MethodSpec* factoidMethods() { return kFactoid; }
const MethodSpec* matrixMethods() { return kMatrix; }

}  // namespace qor::host

// The Tarnvel table builder over the output layer's objects.
#include "tables/tvl_table_builder.h"

#include <cstring>

#include "qor/runtime/object_methods.h"
#include "qor/runtime/step_output.h"
#include "qor/services.h"
#include "qor/vep.h"

namespace {

// The manager is created with this catalog and tvlnote logs from it, so a note's id means the same
// message in both places.
const int32_t kCatalog = 839;

// The text goes in directly with its counted length, while named and message below wrap theirs in
// a VepText first.
ObjectMethodArg literal(uint16_t attribute, const char* text) {
  return vepArgCounted(attribute, text, (int64_t)std::strlen(text));
}
ObjectMethodArg named(uint16_t attribute, const char* text) { return vepArgText(attribute, veptxt(text, -1)); }
ObjectMethodArg message(uint16_t attribute, int32_t id) { return vepArgText(attribute, vepmsg(0, id)); }
// The number has two meanings: the length of the text when there is one, and otherwise a message
// id, with argument filled into that message. The argument is ignored when text is given.
VepText* groupedLabel(const char* text, int64_t lengthOrId, int64_t argument) {
  return text ? veptxt(text, lengthOrId) : vepmsgs(0, (int32_t)lengthOrId, argument);
}

// A negative status goes to zvepexit here, which is why the routines below return nothing and
// check nothing. Zero and positive statuses pass as success.
void call(void* object, uint32_t method, int32_t count, ObjectMethodArg* args) {
  const int32_t st = wobmth(object, nullptr, method, count, args);
  if (st < 0) zvepexit((QorStatus)st);
}
void classOp(void* object, int64_t op, int64_t count, ObjectMethodArg* args) {
  const int32_t st = vepClassOp(object, op, count, args);
  if (st < 0) zvepexit((QorStatus)st);
}

// count may be smaller than the caller's array, which lets a routine reserve room for optional
// arguments and pass only those it filled.
void column(TvlTableBuilder* b, int32_t count, ObjectMethodArg* args) { call(b->table, VEP_M_ADD_COLUMN, count, args); }

// The first argument is an output slot: it goes in null and comes back holding the instance that
// release needs later. The hidden flag stands last so that a count of 3 simply leaves it out.
void handOver(TvlTableBuilder* b, const char* templatePath, bool hidden) {
  ObjectMethodArg a[] = {
      vepArgObject(VEP_A_POSITIONAL, nullptr),
      vepArgObject(VEP_A_POSITIONAL, b->table),
      named(VEP_A_TEMPLATE, templatePath),
      vepArgFlag(VEP_A_HIDDEN, 1),
  };
  call(b->manager, VEP_M_REGISTER, hidden ? 4 : 3, a);
  b->instance = vepArgObjectOut(a[0]);
}

// The instance is cleared before the call, so a repeated release does nothing, and so does the
// release of a table that was closed without being handed over. The title is last in the array and
// is dropped by the count when null.
void release(TvlTableBuilder* b, void* title) {
  void* instance = b->instance;
  b->instance = nullptr;
  if (!instance) return;
  ObjectMethodArg a[] = {vepArgObject(VEP_A_POSITIONAL, instance), vepArgObject(VEP_A_ATTACH_TITLE, title)};
  call(b->manager, VEP_M_RELEASE, title ? 2 : 1, a);
}

}  // namespace

extern "C" {

// This has to run before the other routines, as it fills b->manager from b->root and they create,
// register and release their objects through the manager.
void tvltvep(TvlTableBuilder* b) {
  ObjectMethodArg create[] = {
      literal(VEP_A_CONTEXT, "vep"),
      literal(VEP_A_KIND, "manager"),
      vepArgObject(VEP_A_CREATED, nullptr),
      vepArgInt(VEP_A_CATALOG, kCatalog),
  };
  call(b->root, VEP_M_CREATE, 4, create);
  b->manager = vepArgObjectOut(create[2]);
  ObjectMethodArg defaults[] = {
      vepArgInt(VEP_A_LINE, 1),          vepArgFlag(VEP_A_MANAGER_FLAG, 1), vepArgInt(VEP_A_DEFAULT, -1),
      vepArgInt(VEP_A_MANAGER_SETTING, 1), message(VEP_A_TEXT, 3),
  };
  call(b->manager, VEP_M_HEADINGS, 5, defaults);
}

// The label argument selects one of four cases. Zero gives the text, or an empty label, without a
// title; a text with a length gives a titled label; a positive id gives a titled message; a
// negative id gives the same message untitled. So 253 sets the label and the Title dynamic from
// message 253, while -253 sets only the label.
void tvltsu(TvlTableBuilder* b, const char* labelText, int64_t labelLengthOrId, const char* name, int32_t option) {
  VepText* label;
  bool titled = false;
  if (labelLengthOrId == 0) {
    label = veptxt(labelText ? labelText : "", labelText ? -1 : 0);
  } else if (labelText) {
    label = veptxt(labelText, labelLengthOrId);
    titled = true;
  } else {
    label = vepmsg(0, (int32_t)(labelLengthOrId < 0 ? -labelLengthOrId : labelLengthOrId));
    titled = labelLengthOrId > 0;
  }
  ObjectMethodArg create[] = {
      literal(VEP_A_CONTEXT, "vep"),    literal(VEP_A_KIND, "data"), vepArgObject(VEP_A_CREATED, nullptr),
      vepArgInt(VEP_A_DEFAULT, -1),     named(VEP_A_NAME, name),     vepArgText(VEP_A_LABEL, label),
  };
  call(b->manager, VEP_M_CREATE, 6, create);
  // From here until the close, the column, dynamic and row routines act on this table. A builder
  // holds one table at a time, so a second tvltsu before tvltcls would lose the first.
  b->table = vepArgObjectOut(create[2]);
  if (titled) {
    // The label is made once more for the dynamic.
    VepText* again = labelText ? veptxt(labelText, labelLengthOrId) : vepmsg(0, (int32_t)labelLengthOrId);
    ObjectMethodArg title[] = {vepArgText(VEP_A_DYN_NAME, veptxt("Title", 5)), vepArgText(VEP_A_VALUE, again)};
    call(b->table, VEP_M_DYNAMIC, 2, title);
  }
  // An option of -1 declares the number of rows unknown and a positive one gives the count; 0,
  // which the table routines here pass, sets neither.
  if (option == -1) {
    ObjectMethodArg rows[] = {vepArgInt(VEP_A_ROWS_UNKNOWN, 1)};
    classOp(b->table, VEP_OP_SET, 1, rows);
  } else if (option > 0) {
    ObjectMethodArg rows[] = {vepArgInt(VEP_A_ROWS_GIVEN, 1), vepArgInt(VEP_A_ROW_COUNT, option)};
    classOp(b->table, VEP_OP_SET, 2, rows);
  }
}

// The column is bound to the address and not to the present text. The caller rewrites the width
// bytes there before each tvltput, and must keep the buffer alive until the table is closed.
void tvltas(TvlTableBuilder* b, int32_t width, char* address, int32_t labelId, const char* name) {
  ObjectMethodArg a[] = {
      vepArgInt(VEP_A_COLUMN_TYPE, VEP_COL_FIXED_CHARS), vepArgInt(VEP_A_CHAR_LENGTH, width),
      vepArgAddress(VEP_A_BOUND, address), message(VEP_A_LABEL, labelId), named(VEP_A_NAME, name),
  };
  column(b, 5, a);
}

// The label is the caller's own text, such as a response variable's name, and the group name goes
// in as the template attribute.
void tvltasg(TvlTableBuilder* b, int32_t width, char* address, const char* labelText, int64_t labelLength,
             const char* name, const char* group) {
  ObjectMethodArg a[] = {
      vepArgInt(VEP_A_COLUMN_TYPE, VEP_COL_FIXED_CHARS),     vepArgInt(VEP_A_CHAR_LENGTH, width),
      vepArgAddress(VEP_A_BOUND, address),                   vepArgText(VEP_A_LABEL, veptxt(labelText, labelLength)),
      named(VEP_A_NAME, name),                               named(VEP_A_TEMPLATE, group),
  };
  column(b, 6, a);
}

// A label id of 0 leaves the label out; the six slots are exactly enough for the case with a
// label.
void tvltai(TvlTableBuilder* b, int32_t* address, int32_t labelId, const char* name) {
  ObjectMethodArg a[6];
  int32_t n = 0;
  a[n++] = vepArgInt(VEP_A_COLUMN_TYPE, VEP_COL_INT32);
  a[n++] = vepArgAddress(VEP_A_BOUND, address);
  if (labelId != 0) a[n++] = message(VEP_A_LABEL, labelId);
  a[n++] = vepArgInt(VEP_A_WIDTH, 8);
  a[n++] = vepArgText(VEP_A_FORMAT, veptxt("BEST", 4));
  a[n++] = named(VEP_A_NAME, name);
  column(b, n, a);
}

// Unlike tvltai, this passes the label id on even when it is 0.
void tvltal(TvlTableBuilder* b, int64_t* address, int32_t labelId, const char* name) {
  ObjectMethodArg a[] = {
      vepArgInt(VEP_A_COLUMN_TYPE, VEP_COL_INT64), vepArgAddress(VEP_A_BOUND, address), message(VEP_A_LABEL, labelId),
      vepArgInt(VEP_A_WIDTH, 8), vepArgText(VEP_A_FORMAT, veptxt("BEST", 4)), named(VEP_A_NAME, name),
  };
  column(b, 6, a);
}

// No width or format is passed for a double, unlike the integer columns above.
void tvltad(TvlTableBuilder* b, double* address, int32_t labelId, const char* name) {
  ObjectMethodArg a[4];
  int32_t n = 0;
  a[n++] = vepArgInt(VEP_A_COLUMN_TYPE, VEP_COL_DOUBLE);
  a[n++] = vepArgAddress(VEP_A_BOUND, address);
  if (labelId != 0) a[n++] = message(VEP_A_LABEL, labelId);
  a[n++] = named(VEP_A_NAME, name);
  column(b, n, a);
}

void tvltaig(TvlTableBuilder* b, int32_t* address, const char* labelText, int64_t labelLengthOrId, int64_t argument,
             const char* name, const char* group) {
  ObjectMethodArg a[] = {
      vepArgInt(VEP_A_COLUMN_TYPE, VEP_COL_INT32), vepArgAddress(VEP_A_BOUND, address),
      vepArgText(VEP_A_LABEL, groupedLabel(labelText, labelLengthOrId, argument)),
      named(VEP_A_NAME, name), named(VEP_A_TEMPLATE, group),
  };
  column(b, 5, a);
}

// labelLengthOrId is read as in groupedLabel: TvlCategoryColumn passes a name with its length and
// 0 as the argument.
void tvltadg(TvlTableBuilder* b, double* address, const char* labelText, int64_t labelLengthOrId, int64_t argument,
             const char* name, const char* group) {
  ObjectMethodArg a[] = {
      vepArgInt(VEP_A_COLUMN_TYPE, VEP_COL_DOUBLE), vepArgAddress(VEP_A_BOUND, address),
      vepArgText(VEP_A_LABEL, groupedLabel(labelText, labelLengthOrId, argument)),
      named(VEP_A_NAME, name), named(VEP_A_TEMPLATE, group),
  };
  column(b, 5, a);
}

// The dynamic belongs to the open table, so this is valid only between tvltsu and the close.
void tvltsvi(TvlTableBuilder* b, const char* name, int32_t value) {
  ObjectMethodArg a[] = {named(VEP_A_DYN_NAME, name), vepArgInt(VEP_A_VALUE, value)};
  call(b->table, VEP_M_DYNAMIC, 2, a);
}

// The 3 is the length of the format string itself; the star takes the text's own length, which is
// why length comes before text.
void tvltds(TvlTableBuilder* b, const char* name, const char* text, int64_t length) {
  ObjectMethodArg a[] = {named(VEP_A_DYN_NAME, name), vepArgText(VEP_A_VALUE, veptxts("%*s", 3, (int)length, text))};
  call(b->table, VEP_M_DYNAMIC, 2, a);
}

void tvltsk(TvlTableBuilder* b, const char* name, VepText* text) {
  ObjectMethodArg a[] = {named(VEP_A_DYN_NAME, name), vepArgText(VEP_A_VALUE, text)};
  call(b->table, VEP_M_DYNAMIC, 2, a);
}

void tvltav(TvlTableBuilder* b, void* address, QorVarDesc* desc, int32_t width, const char* group,
            int32_t printFlag) {
  // Any positive flag becomes 1, and zero or a negative one becomes 0, so the prt dynamic holds
  // just these two values.
  const int32_t print = printFlag > 0 ? 1 : 0;
  // Either a format name or a nonzero formatLength2 counts as a format. The explicit width, and
  // for numbers the free decimals, are then left out so that they don't compete with the
  // variable's own format.
  const bool formatted = desc->formatNameLength != 0 || desc->formatLength2 != 0;
  // Ten slots are just enough for the longest case, an unformatted character variable; a further
  // argument there needs a larger array.
  ObjectMethodArg a[10];
  int32_t n = 0;
  a[n++] = vepArgAddress(VEP_A_BOUND, address);
  a[n++] = vepArgText(VEP_A_LABEL, veptxt(desc->label, desc->labelLength));
  if (desc->type == QOR_VAR_NUMERIC) {
    if (!formatted) a[n++] = vepArgInt(VEP_A_DECIMALS, VEP_DECIMALS_FREE);
    a[n++] = vepArgVariable(VEP_A_VARIABLE, desc);
    if (!formatted) a[n++] = vepArgInt(VEP_A_WIDTH, width);
    a[n++] = named(VEP_A_TEMPLATE, group);
    // A dynamic's name is directly followed by its value. The character branch passes two such
    // pairs, so the order of these entries matters.
    a[n++] = vepArgText(VEP_A_DYN_NAME, veptxt("prt", 3));
    a[n++] = vepArgInt(VEP_A_VALUE, print);
  } else {
    a[n++] = vepArgVariable(VEP_A_VARIABLE, desc);
    a[n++] = vepArgInt(VEP_A_CHAR_LENGTH, width);
    if (!formatted) a[n++] = vepArgInt(VEP_A_WIDTH, width);
    a[n++] = named(VEP_A_TEMPLATE, group);
    a[n++] = vepArgText(VEP_A_DYN_NAME, veptxt("prt", 3));
    a[n++] = vepArgInt(VEP_A_VALUE, print);
    a[n++] = vepArgText(VEP_A_DYN_NAME, veptxt("width", 5));
    // The width dynamic follows the format's width when there is one, while the character length
    // above stays the caller's width.
    a[n++] = vepArgInt(VEP_A_VALUE, formatted ? desc->formatWidth : width);
  }
  column(b, n, a);
}

// The table routines add all columns and dynamics first, then call this, then tvltout, and only
// then put rows.
void tvltini(TvlTableBuilder* b) { call(b->table, VEP_M_START_ROWS, 0, nullptr); }

void tvltout(TvlTableBuilder* b, const char* templatePath) { handOver(b, templatePath, false); }

void tvlthid(TvlTableBuilder* b, const char* templatePath) { handOver(b, templatePath, true); }

// This does the work of handOver and also passes the caller's kept slot as a handle argument. The
// instance is stored in the builder as well, so tvltcls releases it in the usual way.
void tvltoutk(TvlTableBuilder* b, const char* templatePath, void** kept) {
  ObjectMethodArg a[] = {
      vepArgObject(VEP_A_POSITIONAL, nullptr),
      vepArgObject(VEP_A_POSITIONAL, b->table),
      named(VEP_A_TEMPLATE, templatePath),
      vepArgHandleSlot(VEP_A_OUTPUT_PATH, kept),
  };
  call(b->manager, VEP_M_REGISTER, 4, a);
  b->instance = vepArgObjectOut(a[0]);
}

// No values are passed: the row is whatever the bound addresses hold at this moment, so every cell
// must be set or blanked beforehand.
void tvltput(TvlTableBuilder* b) { call(b->table, VEP_M_EMIT_ROW, 0, nullptr); }

void tvltcls(TvlTableBuilder* b) {
  // Only an open table is closed: a second close would fail in the output layer.
  if (!b || !b->table) return;
  void* table = b->table;
  // The pointer is cleared before the close, so another call stops at the check above.
  b->table = nullptr;
  call(table, VEP_M_CLOSE, 0, nullptr);
  release(b, nullptr);
}

// The order is fixed: the table is closed, the title object is created, the instance is released
// with the title attached, and only then is the title itself released. With a null title this does
// the same as tvltcls, and align is not used.
void tvltclsa(TvlTableBuilder* b, VepText* title, char align) {
  if (!b || !b->table) return;
  void* table = b->table;
  b->table = nullptr;
  call(table, VEP_M_CLOSE, 0, nullptr);
  void* object = nullptr;
  if (title) {
    ObjectMethodArg create[] = {
        literal(VEP_A_CONTEXT, "template"), literal(VEP_A_KIND, "title"), vepArgObject(VEP_A_CREATED, nullptr),
        vepArgInt(VEP_A_DEFAULT, -1),       vepArgInt(VEP_A_NOTE_SETTING, 0), vepArgText(VEP_A_TEXT, title),
        vepArgChar(VEP_A_ALIGN, align),
    };
    call(b->manager, VEP_M_CREATE, 7, create);
    object = vepArgObjectOut(create[2]);
  }
  release(b, object);
  if (object) classOp(object, VEP_OP_RELEASE, 0, nullptr);
}

void tvlvepg(TvlTableBuilder* b, void** group, const char* name, int32_t labelId) {
  ObjectMethodArg a[] = {
      vepArgObject(VEP_A_CREATED, nullptr), named(VEP_A_NAME, name), message(VEP_A_LABEL, labelId),
      vepArgFlag(VEP_A_GROUP_OPTION, 0),
  };
  call(b->manager, VEP_M_OPEN_GROUP, 4, a);
  // A caller that does not need the handle may pass null; the group is opened all the same.
  if (group) *group = vepArgObjectOut(a[0]);
}

void tvltdat(TvlTableBuilder* b, const char* name, int64_t nameLength, void* value) {
  ObjectMethodArg a[] = {vepArgText(VEP_A_NAME, veptxt(name, nameLength)), vepArgAddress(VEP_A_DATA_ITEM, value)};
  call(b->manager, VEP_M_MAKE, 2, a);
}

// The factoid is an object of its own, created, filled with one row and closed here, so b->table
// is not touched and an open table is not disturbed.
void tvltfct(TvlTableBuilder* b, const char* name, int64_t nameLength, const char* text, int64_t textLength) {
  ObjectMethodArg create[] = {
      literal(VEP_A_CONTEXT, "vep"),
      literal(VEP_A_KIND, "factoid"),
      vepArgObject(VEP_A_CREATED, nullptr),
      vepArgText(VEP_A_TEMPLATE, veptxt("Anvo.Tarnvel.Factoid", 20)),
      vepArgInt(VEP_A_DEFAULT, -1),
      vepArgText(VEP_A_NAME, veptxt(name, nameLength)),
  };
  call(b->manager, VEP_M_CREATE, 6, create);
  void* factoid = vepArgObjectOut(create[2]);
  ObjectMethodArg row[] = {message(VEP_A_LABEL, 209), vepArgText(VEP_A_VALUE, veptxt(text, textLength))};
  call(factoid, VEP_M_FACTOID_ROW, 2, row);
  call(factoid, VEP_M_CLOSE, 0, nullptr);
}

// With a text, lengthOrId is its length; without one it is a message id. A logSwitch of 0 writes
// the note to the output only. For a text the sign picks one of two log formats, while for a
// message any nonzero value logs it.
void tvlnote(TvlTableBuilder* b, int64_t lengthOrId, const char* text, int32_t logSwitch) {
  VepText* note = text ? veptxts("%*s", 3, (int)lengthOrId, text) : vepmsg(0, (int32_t)lengthOrId);
  ObjectMethodArg a[] = {vepArgInt(VEP_A_NOTE_SETTING, 1), vepArgChar(VEP_A_ALIGN, 'c'), vepArgText(VEP_A_TEXT, note)};
  call(b->manager, VEP_M_NOTE, 3, a);
  if (text) {
    if (logSwitch < 0) xpslog("%3z%*s", (int)lengthOrId, text);
    else if (logSwitch > 0) xpslog("%*s", (int)lengthOrId, text);
  } else if (logSwitch != 0) {
    xpmlog(kCatalog, (int32_t)lengthOrId);
  }
}

}  // extern "C"

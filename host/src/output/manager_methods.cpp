// Methods of the root, the output manager and groups: creating objects,
// groups, notes, template registration and release, headings, MAKE, and the
// class operation every object carries.
#include <cstring>

#include "qor/vep.h"
#include "core/session_impl.h"
#include "output/method_args.h"
#include "output/method_table.h"
#include "output/output_select.h"
#include "output/text_objects.h"

namespace qor::host {

namespace {

// Bundles the receiving object's kind with the call's id and entries, the context that the arg
// helpers (argText, argInt, argPutObject and so on) take as their first parameter.
MethodCall callOf(VepNode* n, uint32_t id, int64_t count, ObjectMethodArg* args) {
  return MethodCall{nodeKindName(n->kind), id, count, args};
}

// Empty when no step is running, so a table made outside a step carries an empty procedure name.
std::string stepProcedure() {
  StepState* s = currentStep();
  return s ? s->procName : std::string();
}

// Merges line by line: a manager heading replaces the global title at the same position, and an
// empty heading lets the global one show through. Globals {"A", "B"} with headings {"", "X"} give
// {"A", "X"}. Trailing empty lines are dropped, while empty lines between filled ones stay so that
// later lines keep their position.
std::vector<std::string> titlesFor(VepNode* manager) {
  std::vector<std::string> t = globalTitles();
  if (manager)
    for (size_t i = 0; i < manager->headings.size(); ++i) {
      if (manager->headings[i].empty()) continue;
      // Headings may reach past the global titles; the lines in between are filled with empty
      // strings.
      if (t.size() <= i) t.resize(i + 1);
      t[i] = manager->headings[i];
    }
  while (!t.empty() && t.back().empty()) t.pop_back();
  return t;
}

// Creates a node together with its table in the current document, and adds the item that fixes the
// table's place in the output order. Group path, titles and by-line are captured here, so later
// changes to headings or open groups do not alter a table that already exists.
VepNode* newTableNode(NodeKind kind, VepNode* parent, const char* docKind) {
  VepNode* n = newNode(kind);
  n->manager = managerOf(parent);
  n->groupPath = currentGroupPath(parent);
  Document& doc = currentDocument();
  OutputTable t;
  t.kind = docKind;
  t.procedure = stepProcedure();
  t.groupPath = n->groupPath;
  t.titles = titlesFor(n->manager);
  t.byLine = currentByLine();
  doc.tables.push_back(t);
  // Taken after the push, so it names the table just added. The node keeps an index and not a
  // pointer, because later tables are appended to the same container.
  n->tableIndex = (int)doc.tables.size() - 1;
  doc.items.push_back(DocItem{DocItem::TableItem, n->tableIndex});
  return n;
}

// Base-table entry for ids the output layer knows but the receiving kind of object does not
// implement; unknownMethod covers the ids that are not known at all.
QorStatus notForThisObject(VepNode* n, uint32_t id, int64_t, ObjectMethodArg*) {
  return internalError("Output method %u does not apply to a %s object.", id, nodeKindName(n->kind));
}

// Closing through a method call and releasing through the class operation share one path, so both
// have the same effect on an object.
QorStatus methodRelease(VepNode* n, uint32_t, int64_t count, ObjectMethodArg* args) {
  return runClassOperation(n, VEP_OP_RELEASE, count, args);
}

// Collects text and alignment, then files the note in the document under the group that is current
// for n. Only the first character of the alignment counts, and an empty one leaves the note's
// default. The note is shown at once, after it has its place in the document.
QorStatus writeNote(VepNode* n, uint32_t id, int64_t count, ObjectMethodArg* args) {
  MethodCall call = callOf(n, id, count, args);
  OutputNote note;
  bool haveText = false;
  for (int64_t i = 0; i < count; ++i) {
    ObjectMethodArg& a = args[i];
    QorStatus st = 0;
    if (a.attribute == VEP_A_TEXT) {
      st = argText(call, a, &note.text);
      haveText = true;
    } else if (a.attribute == VEP_A_ALIGN) {
      std::string s;
      st = argText(call, a, &s);
      if (!s.empty()) note.alignment = s[0];
    }
    if (st) return st;
  }
  // The test is whether a text entry was given, not whether it has content: an empty text still
  // makes a note.
  if (!haveText) return internalError("Output method %u: a note needs its text (attribute 577).", id);
  note.groupPath = currentGroupPath(n);
  Document& doc = currentDocument();
  doc.notes.push_back(note);
  doc.items.push_back(DocItem{DocItem::NoteItem, (int)doc.notes.size() - 1});
  showNote(doc.notes.back());
  return 0;
}

// 422: the first positional entry receives the instance, the second holds the object.
QorStatus registerObject(VepNode* n, uint32_t id, int64_t count, ObjectMethodArg* args) {
  MethodCall call = callOf(n, id, count, args);
  // Entries are only gathered in the loop and applied afterwards, so the template, hidden and
  // dynamic entries may come before or after the object they concern.
  std::vector<ObjectMethodArg*> positional;
  std::string templatePath;
  bool hidden = false;
  ObjectMethodArg* keptSlot = nullptr;
  std::vector<DynamicVar> registered;
  for (int64_t i = 0; i < count; ++i) {
    ObjectMethodArg& a = args[i];
    if (emptyEntry(a)) continue;
    QorStatus st = 0;
    if (a.attribute == VEP_A_POSITIONAL) {
      if (a.type != VEP_T_OBJECT) return internalError("Output method %u: positional entry of value type %u, expected 12.", id, (unsigned)a.type);
      positional.push_back(&a);
    } else if (a.attribute == VEP_A_TEMPLATE) {
      st = argText(call, a, &templatePath);
    } else if (a.attribute == VEP_A_HIDDEN) {
      int64_t v = 0;
      st = argInt(call, a, &v);
      hidden = v != 0;
    } else if (a.attribute == VEP_A_OUTPUT_PATH) {
      keptSlot = &a;
    } else if (a.attribute == VEP_A_DYN_NAME) {
      // Dynamics handed over with the registration ("Header" ...).
      DynamicVar v;
      st = argText(call, a, &v.name);
      // The value belongs to the name only when it is the very next entry; ++i consumes it so that
      // the loop does not meet it again. A name without a value following it is registered with
      // the value a new DynamicVar has.
      if (!st && i + 1 < count && args[i + 1].attribute == VEP_A_VALUE) st = argDynamicValue(call, args[++i], &v.value);
      if (!st) registered.push_back(v);
    }
    if (st) return st;
  }
  if (positional.empty()) return internalError("Output method %u: no object to register.", id);
  // With a single positional entry that entry is the object itself, and no instance handle is
  // written back.
  ObjectMethodArg* objectEntry = positional.size() >= 2 ? positional[1] : positional[0];
  VepNode* t = resolveNode((const void*)(uintptr_t)objectEntry->word1);
  // A node with a negative tableIndex has no table in the document, so there is nothing to apply
  // the registration to.
  if (!t || t->tableIndex < 0)
    return internalError("Output method %u: the object to register (%p) is not a table or data object.", id,
                         (void*)(uintptr_t)objectEntry->word1);
  OutputTable& table = currentDocument().tables[(size_t)t->tableIndex];
  // Without a template in this call the table keeps the path it was created with.
  if (!templatePath.empty()) table.templatePath = templatePath;
  // A dynamic already on the table is overwritten in place and keeps its position; a new name is
  // appended. When the same name comes twice in one call, the second finds the first already
  // stored and wins.
  for (const DynamicVar& v : registered) {
    bool replaced = false;
    for (DynamicVar& d : table.dynamics)
      if (sameName(d.name, v.name)) {
        d.value = v.value;
        replaced = true;
      }
    if (!replaced) table.dynamics.push_back(v);
  }
  // Registration can hide a table but not show it again: one hidden earlier, such as a data-set
  // view, stays hidden even if this call passes 0.
  table.hidden = table.hidden || hidden;
  // From here on, releasing the table object no longer finishes the table; runClassOperation
  // checks this flag, and releaseInstance does the finishing.
  t->registered = true;
  VepNode* inst = newNode(NodeKind::Instance);
  inst->manager = managerOf(n);
  inst->target = t;
  if (positional.size() >= 2)
    if (QorStatus st = argPutObject(call, *positional[0], &inst->handle)) return st;
  // A text-typed entry receives the address of the node's handle field in word1, whereas other
  // types are filled through argPutObject.
  if (keptSlot) {
    // The kept data: a handle graphs name as their data source.
    if (keptSlot->type == VEP_T_TEXT) keptSlot->word1 = (uint64_t)(uintptr_t)&t->handle;
    else if (QorStatus st = argPutObject(call, *keptSlot, &t->handle)) return st;
  }
  return 0;
}

// Ends the output of a registered table: gathers footnotes from the entries, adds them to the
// table, marks it complete and finishes it. Footnotes go in before finishTable runs, so they are
// part of the table by then.
QorStatus releaseInstance(VepNode* n, uint32_t id, int64_t count, ObjectMethodArg* args) {
  MethodCall call = callOf(n, id, count, args);
  VepNode* inst = nullptr;
  std::vector<std::string> footnotes;
  for (int64_t i = 0; i < count; ++i) {
    ObjectMethodArg& a = args[i];
    if (emptyEntry(a)) continue;
    if (a.attribute == VEP_A_POSITIONAL) {
      inst = resolveNode((const void*)(uintptr_t)a.word1);
    } else if (a.attribute == VEP_A_ATTACH_TITLE) {
      VepNode* title = resolveNode((const void*)(uintptr_t)a.word1);
      // A footnote can come as a title object, whose stored text is used, or as a text object,
      // which is rendered. An entry that is neither is passed over.
      if (title && title->kind == NodeKind::Title) footnotes.push_back(title->text);
      else if (a.type == VEP_T_TEXT) footnotes.push_back(renderTextObject((const void*)(uintptr_t)a.word1));
    }
  }
  (void)call;
  if (!inst) return internalError("Output method %u: no output instance to release.", id);
  // An instance leads to its table through target; a table object passed directly is accepted as
  // well.
  VepNode* t = inst->kind == NodeKind::Instance ? inst->target : inst;
  if (!t || t->tableIndex < 0) return internalError("Output method %u: %s is not an output instance.", id, nodeKindName(inst->kind));
  OutputTable& table = currentDocument().tables[(size_t)t->tableIndex];
  for (const std::string& f : footnotes) table.footnotes.push_back(f);
  table.complete = true;
  finishTable(t);
  return 0;
}

QorStatus endGroup(VepNode* n, uint32_t, int64_t, ObjectMethodArg*) {
  // On a group it ends that group; on the manager the effect is the host's:
  // page titles are taken afresh for the next table.
  if (n->kind == NodeKind::OutputGroup) return closeGroup(n);
  return 0;
}

QorStatus headings(VepNode* n, uint32_t id, int64_t count, ObjectMethodArg* args) {
  MethodCall call = callOf(n, id, count, args);
  VepNode* m = managerOf(n);
  if (!m) return internalError("Output method %u needs an output manager.", id);
  int64_t line = 1;
  for (int64_t i = 0; i < count; ++i) {
    ObjectMethodArg& a = args[i];
    if (emptyEntry(a)) continue;
    QorStatus st = 0;
    int64_t v = 0;
    switch (a.attribute) {
      case VEP_A_LINE:
        st = argInt(call, a, &v);
        if (!st && (v < 1 || v > 10)) return internalError("Output method %u: heading line %lld is not 1 to 10.", id, (long long)v);
        line = v;
        break;
      case VEP_A_RESET_FROM:
        st = argInt(call, a, &v);
        // Clears from line v to the end and keeps the first v - 1 lines: with five headings, v = 3
        // leaves two. A value below 1 or past the last heading changes nothing, and the current
        // line is not moved.
        if (!st && v >= 1 && (size_t)v <= m->headings.size()) m->headings.resize((size_t)v - 1);
        break;
      case VEP_A_TEXT: {
        std::string text;
        st = argText(call, a, &text);
        if (!st) {
          // A heading line replaces that line only; 442 clears from a line on.
          if (m->headings.size() < (size_t)line) m->headings.resize((size_t)line);
          m->headings[(size_t)line - 1] = text;
        }
        break;
      }
      default:
        break;
    }
    if (st) return st;
  }
  return 0;
}

// Decides where the next table goes. The flag is cleared first, so a call that does not name DS
// cancels an earlier one; createChild uses it up on the next table it makes.
QorStatus destination(VepNode* n, uint32_t id, int64_t count, ObjectMethodArg* args) {
  MethodCall call = callOf(n, id, count, args);
  VepNode* m = managerOf(n);
  if (!m) return internalError("Output method %u needs an output manager.", id);
  m->nextAsDataSet = false;
  for (int64_t i = 0; i < count; ++i) {
    std::string s;
    if (QorStatus st = argText(call, args[i], &s)) return st;
    if (sameName(s, "DS")) m->nextAsDataSet = true;
  }
  return 0;
}

// Only records the request on the manager. Table name and data set must both be present, in either
// order, before anything is stored, so a failed call leaves the list unchanged.
QorStatus makeRequest(VepNode* n, uint32_t id, int64_t count, ObjectMethodArg* args) {
  MethodCall call = callOf(n, id, count, args);
  VepNode* m = managerOf(n);
  if (!m) return internalError("Output method %u needs an output manager.", id);
  MakeRequest r;
  bool haveTarget = false;
  for (int64_t i = 0; i < count; ++i) {
    ObjectMethodArg& a = args[i];
    QorStatus st = 0;
    if (a.attribute == VEP_A_NAME) st = argText(call, a, &r.tableName);
    else if (a.attribute == VEP_A_DATA_ITEM) {
      const void* p = nullptr;
      st = argAddress(call, a, &p);
      r.descriptor = const_cast<void*>(p);
      haveTarget = true;
    }
    if (st) return st;
  }
  if (r.tableName.empty() || !haveTarget)
    return internalError("Output method %u: MAKE needs a table name (138) and a data set (307).", id);
  m->makes.push_back(r);
  return 0;
}

// Stands in the manager's table for both the opening and the closing of a data set; the id is
// passed on so that openTableAsDataSet can tell the two apart.
QorStatus datasetUnavailable(VepNode* n, uint32_t id, int64_t count, ObjectMethodArg* args) {
  return openTableAsDataSet(n, id, count, args);
}

// Copies text into a fixed-size buffer of the caller, padded with blanks and without a terminating
// zero. Eight bytes of room and a text of five give five bytes and three blanks, with 5 reported
// back; a text of twelve is cut to eight, with 8 reported.
QorStatus renderText(VepNode* n, uint32_t id, int64_t count, ObjectMethodArg* args) {
  MethodCall call = callOf(n, id, count, args);
  std::string text;
  char* buffer = nullptr;
  // Negative means no length was given, which the check after the loop rejects; a length of 0 is
  // accepted and writes nothing.
  int64_t size = -1;
  ObjectMethodArg* lengthEntry = nullptr;
  for (int64_t i = 0; i < count; ++i) {
    ObjectMethodArg& a = args[i];
    QorStatus st = 0;
    if (a.attribute == VEP_A_RENDER_TEXT) {
      st = argText(call, a, &text);
    } else if (a.attribute == VEP_A_BUFFER_LENGTH) {
      lengthEntry = &a;
      // A counted entry brings length and buffer address together, in word2 and word3. Otherwise
      // the length is a plain number and the buffer comes in an address entry of its own.
      if (a.type == VEP_T_COUNTED) {
        size = (int64_t)a.word2;
        buffer = (char*)(uintptr_t)a.word3;
      } else {
        st = argInt(call, a, &size);
      }
    } else if (a.type == VEP_T_ADDRESS) {
      buffer = (char*)(uintptr_t)a.word1;
    }
    if (st) return st;
  }
  if (!buffer || size < 0) return internalError("Output method %u: no buffer (646) to render the text into.", id);
  int64_t n2 = (int64_t)text.size() < size ? (int64_t)text.size() : size;
  std::memcpy(buffer, text.data(), (size_t)n2);
  if (n2 < size) std::memset(buffer + n2, ' ', (size_t)(size - n2));
  // The rendered length goes back in the length entry's first word.
  if (lengthEntry) lengthEntry->word1 = (uint64_t)n2;
  (void)n;
  return 0;
}

QorStatus formatStreamOp(VepNode*, uint32_t id, int64_t, ObjectMethodArg*) {
  // The host keeps no user formats: none is found, so none is written to a
  // store, and restoring one has nothing to do.
  if (id == VEP_M_FIND_FORMAT) return VEP_ST_NOT_USER_FORMAT;
  return 0;
}

// Ids that belong to the output layer, whichever object implements them. An id left out here is
// reported by the base table as unknown instead of as not applying to the object, so a new method
// needs an entry here besides the one in its object's table.
const uint32_t kKnownIds[] = {VEP_M_CLOSE_GROUP,   VEP_M_RESTORE_FORMATS, VEP_M_CREATE,         VEP_M_FACTOID_ROW,
                              VEP_M_MAKE,          VEP_M_START_ROWS,      VEP_M_CLOSE,          VEP_M_OPEN_GROUP,
                              VEP_M_DYNAMIC,       VEP_M_EMIT_ROW,        VEP_M_LAST_COLUMN,    VEP_M_ADD_COLUMN,
                              VEP_M_SET_COLUMN,    VEP_M_NOTE,            VEP_M_FINISH_MATRIX,  VEP_M_REGISTER,
                              VEP_M_RELEASE,       VEP_M_END_GROUP,       VEP_M_HEADINGS,       VEP_M_DESTINATION,
                              VEP_M_MATRIX_DATA,   VEP_M_CLOSE_DATASET,   VEP_M_RENDER_TEXT,    VEP_M_OPEN_AS_DATASET,
                              VEP_M_WRITE_FORMATS, VEP_M_CONTAINER,       VEP_M_GRAPH,          VEP_M_QUERY_FORMAT,
                              VEP_M_FIND_FORMAT,   VEP_M_PANEL_GRAPH};

QorStatus unknownMethod(VepNode* n, uint32_t id, int64_t, ObjectMethodArg*) {
  return internalError("Output method %u is not a method of the output layer (called on a %s object).", id,
                       nodeKindName(n->kind));
}

// Gives each id from 1 to kBaseMethodIds - 1 a handler, so a call that falls back to this table
// gets a clear error. Closing is the one method with a working default. Id 0 marks the end of a
// method table, which is why the count starts at 1.
std::vector<MethodSpec> buildBase() {
  std::vector<MethodSpec> v;
  for (uint32_t id = 1; id < kBaseMethodIds; ++id) {
    bool known = false;
    for (uint32_t k : kKnownIds) known = known || k == id;
    v.push_back({id, !known ? &unknownMethod : id == VEP_M_CLOSE_GROUP ? &methodRelease : &notForThisObject});
  }
  v.push_back({0, nullptr});
  return v;
}

const MethodSpec kRoot[] = {{VEP_M_CREATE, &createChild}, {0, nullptr}};
const MethodSpec kManager[] = {{VEP_M_CREATE, &createChild},
                               {VEP_M_MAKE, &makeRequest},
                               {VEP_M_OPEN_GROUP, &openGroup},
                               {VEP_M_NOTE, &writeNote},
                               {VEP_M_REGISTER, &registerObject},
                               {VEP_M_RELEASE, &releaseInstance},
                               {VEP_M_END_GROUP, &endGroup},
                               {VEP_M_HEADINGS, &headings},
                               {VEP_M_DESTINATION, &destination},
                               {VEP_M_CLOSE_DATASET, &datasetUnavailable},
                               {VEP_M_OPEN_AS_DATASET, &datasetUnavailable},
                               {VEP_M_CONTAINER, &createContainer},
                               {VEP_M_GRAPH, &createGraph},
                               {VEP_M_PANEL_GRAPH, &createGraph},
                               {0, nullptr}};
// Closing resolves to the same handler as in the base table, which ends in closeGroup for a group.
const MethodSpec kGroup[] = {{VEP_M_CLOSE_GROUP, &methodRelease}, {0, nullptr}};
const MethodSpec kRenderer[] = {{VEP_M_RENDER_TEXT, &renderText}, {0, nullptr}};
const MethodSpec kFormats[] = {{VEP_M_RESTORE_FORMATS, &formatStreamOp},
                               {VEP_M_WRITE_FORMATS, &formatStreamOp},
                               {VEP_M_QUERY_FORMAT, &formatStreamOp},
                               {VEP_M_FIND_FORMAT, &formatStreamOp},
                               {0, nullptr}};

}  // namespace

// Built on the first call and not changed afterwards, so the returned pointer stays valid for
// later callers.
const MethodSpec* baseMethods() {
  static std::vector<MethodSpec> v = buildBase();
  return v.data();
}
const MethodSpec* rootMethods() { return kRoot; }
const MethodSpec* managerMethods() { return kManager; }
const MethodSpec* groupMethods() { return kGroup; }
const MethodSpec* rendererMethods() { return kRenderer; }
const MethodSpec* formatStreamMethods() { return kFormats; }

// A manager answers with itself, other objects with the manager noted when they were made. The
// result can be null, for a null node or one without a manager, so callers that need one check it.
VepNode* managerOf(VepNode* n) {
  if (!n) return nullptr;
  if (n->kind == NodeKind::Manager) return n;
  return n->manager;
}

// For a manager this is the path of the innermost group still open, or empty when none is. A group
// answers with its own path, and other objects with the path they were given at creation.
std::vector<std::string> currentGroupPath(VepNode* n) {
  if (!n) return {};
  if (n->kind == NodeKind::OutputGroup) return n->groupPath;
  if (n->kind == NodeKind::Manager) {
    // Groups are appended as they open, so walking from the back meets the innermost one first.
    for (auto it = n->openGroups.rbegin(); it != n->openGroups.rend(); ++it)
      if (!(*it)->groupClosed) return (*it)->groupPath;
    return {};
  }
  return n->groupPath;
}

// Reads the entries first and only then picks the kind of object, so entry order does not matter
// and a bad entry fails the call before anything is created. Entries that do not concern the
// chosen kind are read but have no effect.
QorStatus createChild(VepNode* n, uint32_t id, int64_t count, ObjectMethodArg* args) {
  MethodCall call = callOf(n, id, count, args);
  std::string context, kind, name, label, templatePath, title, text, contents;
  int64_t catalog = 0, rows = 0;
  char align = 'c';
  std::vector<ObjectMethodArg*> outs;
  for (int64_t i = 0; i < count; ++i) {
    ObjectMethodArg& a = args[i];
    if (emptyEntry(a)) continue;
    QorStatus st = 0;
    switch (a.attribute) {
      case VEP_A_CONTEXT: st = argText(call, a, &context); break;
      case VEP_A_KIND: st = argText(call, a, &kind); break;
      // Both result attributes are collected, and at the end each receives the handle of the same
      // new object.
      case VEP_A_CREATED:
      case VEP_A_SECOND_RESULT: outs.push_back(&a); break;
      case VEP_A_CATALOG: st = argInt(call, a, &catalog); break;
      case VEP_A_NAME: st = argText(call, a, &name); break;
      case VEP_A_LABEL: st = argText(call, a, &label); break;
      case VEP_A_TEMPLATE: st = argText(call, a, &templatePath); break;
      case VEP_A_TITLE_TEXT: st = argText(call, a, &title); break;
      case VEP_A_CONTENTS_LABEL: st = argText(call, a, &contents); break;
      case VEP_A_ROW_COUNT: st = argInt(call, a, &rows); break;
      case VEP_A_TEXT: st = argText(call, a, &text); break;
      case VEP_A_ALIGN: {
        std::string s;
        st = argText(call, a, &s);
        if (!s.empty()) align = s[0];
        break;
      }
      default: break;
    }
    if (st) return st;
  }
  if (outs.empty()) return internalError("Output method %u: no entry (144) to receive the new object.", id);
  VepNode* created = nullptr;
  if (sameName(kind, "manager")) {
    created = newNode(NodeKind::Manager);
    // A manager points at itself, and from here on it is the current manager.
    created->manager = created;
    created->catalog = (int32_t)catalog;
    setCurrentManager(created);
  } else if (sameName(kind, "data") || sameName(kind, "factoid") || sameName(kind, "matrix")) {
    // The root can create managers but not tables, since a table takes its headings and group path
    // from a manager.
    if (n->kind == NodeKind::Root) return internalError("Output method %u: a %s object needs an output manager.", id, kind.c_str());
    NodeKind k = sameName(kind, "data") ? NodeKind::OutputTable : sameName(kind, "factoid") ? NodeKind::Factoid : NodeKind::Matrix;
    created = newTableNode(k, n, k == NodeKind::OutputTable ? "table" : k == NodeKind::Factoid ? "factoid" : "matrix");
    // Fetched after newTableNode has appended the table; a reference taken earlier could be
    // invalidated by that append.
    OutputTable& t = currentDocument().tables[(size_t)created->tableIndex];
    t.name = name;
    t.label = label;
    t.templatePath = templatePath;
    t.contentsLabel = contents;
    // The title is kept as a dynamic like those a caller sets, so a "Title" given at registration
    // replaces it. An empty title adds no dynamic.
    if (!title.empty()) t.dynamics.push_back(DynamicVar{"Title", DynamicValue{DynamicValue::Text, 0, 0, title}});
    created->expectedRows = rows;
    VepNode* m = managerOf(n);
    // The flag set by destination holds for one table only and is cleared as soon as it is used,
    // so the table after it prints normally again.
    if (m && m->nextAsDataSet) {
      t.hidden = true;  // a data-set view is not printed
      m->nextAsDataSet = false;
    }
  } else if (sameName(kind, "title")) {
    // A title lives outside the document: it has no table and no item, and its text reaches the
    // output when releaseInstance attaches it as a footnote.
    created = newNode(NodeKind::Title);
    created->manager = managerOf(n);
    created->text = text;
    created->align = align;
  } else if (sameName(kind, "Stream") && sameName(context, "Format")) {
    created = newNode(NodeKind::FormatStream);
    created->manager = managerOf(n);
  } else if (sameName(kind, "DOCUMENT") && sameName(context, "VEP")) {
    // The document object after a format restore: nothing to hold.
    created = newNode(NodeKind::Title);
    created->manager = managerOf(n);
  } else {
    return internalError("Output method %u: object kind \"%s\" in context \"%s\" is not known.", id, kind.c_str(),
                         context.c_str());
  }
  for (ObjectMethodArg* o : outs)
    if (QorStatus st = argPutObject(call, *o, &created->handle)) return st;
  return 0;
}

// Makes the group's node, its record in the document and its item in the output order, then puts
// it on the manager's stack of open groups, where currentGroupPath finds it for the tables and
// notes that follow.
QorStatus openGroup(VepNode* n, uint32_t id, int64_t count, ObjectMethodArg* args) {
  MethodCall call = callOf(n, id, count, args);
  VepNode* m = managerOf(n);
  if (!m) return internalError("Output method %u: an output group needs an output manager.", id);
  OutputGroup g;
  ObjectMethodArg* out = nullptr;
  for (int64_t i = 0; i < count; ++i) {
    ObjectMethodArg& a = args[i];
    QorStatus st = 0;
    if (a.attribute == VEP_A_CREATED) out = &a;
    else if (a.attribute == VEP_A_NAME) st = argText(call, a, &g.name);
    else if (a.attribute == VEP_A_LABEL) st = argText(call, a, &g.label);
    if (st) return st;
  }
  if (!out) return internalError("Output method %u: no entry (144) to receive the group.", id);
  VepNode* group = newNode(NodeKind::OutputGroup);
  group->manager = m;
  // Must be read before the group joins openGroups below; afterwards the manager's innermost group
  // would be this one, and it would become its own parent.
  g.parentPath = currentGroupPath(n);
  group->groupPath = g.parentPath;
  // An unnamed group appears as "Group" in the path, while its record keeps the empty name: inside
  // {"A"} it gets the path {"A", "Group"}.
  group->groupPath.push_back(g.name.empty() ? "Group" : g.name);
  Document& doc = currentDocument();
  doc.groups.push_back(g);
  group->groupIndex = (int)doc.groups.size() - 1;
  doc.items.push_back(DocItem{DocItem::GroupItem, group->groupIndex});
  m->openGroups.push_back(group);
  return argPutObject(call, *out, &group->handle);
}

// Closing twice is harmless, which the manager's release relies on.
QorStatus closeGroup(VepNode* group) {
  if (group->groupClosed) return 0;
  VepNode* m = group->manager;
  if (m) {
    // Groups opened inside it end with it.
    for (size_t i = 0; i < m->openGroups.size(); ++i)
      if (m->openGroups[i] == group) {
        // openGroups is ordered from outer to inner, so what follows the group was opened inside
        // it. With A, B and C open, closing B marks B and C as closed and leaves only A on the
        // list.
        for (size_t j = i; j < m->openGroups.size(); ++j) m->openGroups[j]->groupClosed = true;
        m->openGroups.resize(i);
        break;
      }
  }
  // Also reached for a group without a manager or no longer on its list, so the flag is set in
  // those cases too.
  group->groupClosed = true;
  return 0;
}

// Set, get and release for any kind of object. Set ignores attributes it has no use for, get fails
// on those it cannot read, and release succeeds even for objects with nothing to end.
QorStatus runClassOperation(VepNode* n, int64_t kind, int64_t count, ObjectMethodArg* args) {
  // Class operations have no method id, so one far above the method ids is made up for the arg
  // helpers: operation 5 becomes 1000005.
  MethodCall call{nodeKindName(n->kind), (uint32_t)(1000000 + kind), count, args};
  if (kind == VEP_OP_SET) {
    for (int64_t i = 0; i < count; ++i) {
      ObjectMethodArg& a = args[i];
      if (emptyEntry(a)) continue;
      QorStatus st = 0;
      int64_t v = 0;
      // Objects with a table are served first, then groups, where only the label can be changed.
      // For other objects the entries are accepted without effect.
      if (n->tableIndex >= 0) {
        OutputTable& t = currentDocument().tables[(size_t)n->tableIndex];
        switch (a.attribute) {
          case VEP_A_NAME: st = argText(call, a, &t.name); break;
          case VEP_A_LABEL: st = argText(call, a, &t.label); break;
          case VEP_A_CONTENTS_LABEL: st = argText(call, a, &t.contentsLabel); break;
          // An expected row count of -1 stands for "not known"; a zero here leaves the count as it
          // was.
          case VEP_A_ROWS_UNKNOWN: st = argInt(call, a, &v); if (v) n->expectedRows = -1; break;
          case VEP_A_ROW_COUNT: st = argInt(call, a, &v); n->expectedRows = v; break;
          // The value is read only so that an entry that cannot be converted still fails the call;
          // nothing is stored.
          case VEP_A_ROWS_GIVEN: st = argInt(call, a, &v); break;
          default: break;
        }
      } else if (n->kind == NodeKind::OutputGroup && n->groupIndex >= 0) {
        OutputGroup& g = currentDocument().groups[(size_t)n->groupIndex];
        if (a.attribute == VEP_A_LABEL) st = argText(call, a, &g.label);
      }
      if (st) return st;
    }
    return 0;
  }
  // Answers are written back into the caller's own entries: the graphics switch as 1 or 0 in
  // word2, the output path as a new text object.
  if (kind == VEP_OP_GET) {
    for (int64_t i = 0; i < count; ++i) {
      ObjectMethodArg& a = args[i];
      if (a.attribute == VEP_A_GRAPHICS) {
        a.word2 = graphicsEnabled() ? 1u : 0u;
      } else if (a.attribute == VEP_A_OUTPUT_PATH) {
        std::string path;
        if (!outputPathOfHandle(&n->handle, &path))
          return internalError("Output class operation 2: a %s object has no output path (784).", nodeKindName(n->kind));
        VepText* t = makeTextObject(path);
        // Slot and address entries name a place to store the object, so the result goes through
        // argPutObject; other types take the object's address in word1 itself.
        if (a.type == VEP_T_HANDLE_SLOT || a.type == VEP_T_ADDRESS) {
          if (QorStatus st = argPutObject(call, a, t)) return st;
        } else {
          a.word1 = (uint64_t)(uintptr_t)t;
        }
      } else {
        return internalError("Output class operation 2 on a %s object: attribute %u cannot be read.",
                             nodeKindName(n->kind), (unsigned)a.attribute);
      }
    }
    return 0;
  }
  if (kind == VEP_OP_RELEASE) {
    switch (n->kind) {
      case NodeKind::OutputGroup:
        return closeGroup(n);
      case NodeKind::Manager:
        if (!n->managerClosed) {
          n->managerClosed = true;
          // Loops over a copy because closeGroup shortens openGroups. The first, outermost group
          // closes the ones inside it too, and the remaining calls then return at once.
          for (VepNode* g : std::vector<VepNode*>(n->openGroups)) closeGroup(g);
        }
        return 0;
      case NodeKind::OutputTable:
      case NodeKind::Factoid:
      case NodeKind::Matrix:
        // A registered table is finished by the release of its instance, with its footnotes;
        // finishing it here as well would do so too early or twice.
        if (!n->registered) finishTable(n);
        return 0;
      default:
        return 0;
    }
  }
  return internalError("Output class operation %lld on a %s object is not known.", (long long)kind,
                       nodeKindName(n->kind));
}

}  // namespace qor::host

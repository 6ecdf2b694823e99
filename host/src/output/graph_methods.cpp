// Graph requests (2826, 4660) and containers of data objects (943).
#include "qor/vep.h"
#include "core/session_impl.h"
#include "data/dataset_handle.h"
#include "output/method_args.h"
#include "output/method_table.h"
#include "output/output_select.h"

namespace qor::host {

namespace {

// A data set named as a graph's data (an output table opened as a data set,
// a selection or a work data set): its rows become a hidden table of the
// document, which the graph then references.
bool isDataSet(const void* r) {
  // Small numbers such as counts can stand where a handle is expected, so values below 4096 are
  // ruled out before the address is read for its magic number.
  return (uintptr_t)r >= 4096 && *static_cast<const uint64_t*>(r) == kDataSetMagic;
}

// Copies the data set into a new table of the current document and returns that table's index. No
// DocItem is added for it, so a renderer that walks the items does not meet it; a graph reaches it
// through the index.
int dataSetTable(const QorDataSet* ds) {
  OutputTable t;
  t.kind = "table";
  t.name = ds->member;
  t.hidden = true;
  t.complete = true;
  const Table* src = ds->table.get();
  std::vector<int64_t> rows = ds->rows;
  // An empty row list on an output data set stands for the whole table, so the row numbers 0 to
  // rows - 1 are filled in. For other data sets an empty list stays empty and gives a table with
  // columns and no rows.
  if (rows.empty() && src && ds->output)
    for (int64_t r = 0; r < src->rows; r++) rows.push_back(r);
  if (src) {
    for (const Column& c : src->columns) {
      OutputColumn oc;
      oc.name = c.name;
      oc.label = c.label;
      // Source type 2 is text and becomes output type 6; everything else becomes 5, the type whose
      // cells are held as numbers. The cells below are filled by the same test, so the two must
      // change together.
      oc.type = c.type == 2 ? 6 : 5;
      oc.charLength = c.type == 2 ? (int32_t)c.length : 0;
      t.columns.push_back(oc);
    }
    for (int64_t r : rows) {
      std::vector<OutputCell> cells;
      for (const Column& c : src->columns) {
        OutputCell cell;
        if (c.type == 2) {
          cell.kind = OutputCell::Text;
          cell.text = c.trimmedText(r);
        } else {
          cell.number = c.numbers[(size_t)r];
        }
        cells.push_back(cell);
      }
      t.rows.push_back(cells);
    }
  }
  Document& doc = currentDocument();
  doc.tables.push_back(t);
  // The new table is the last one, so its index is the size less one. With three tables present
  // before the call, the result is 3.
  return (int)doc.tables.size() - 1;
}

// Data objects named in a list: handles, slots holding handles, or containers.
QorStatus collectData(uint32_t id, const ObjectMethodArg& a, std::vector<int>* tables) {
  // All four types pass the same check, but they are read differently below: a list takes its
  // count from word2 and its array address from word3, while the others carry one reference in
  // word1.
  if (a.type != VEP_T_LIST && a.type != VEP_T_ADDRESS && a.type != VEP_T_OBJECT && a.type != VEP_T_TEXT)
    return internalError("Output method %u: data objects (%u) of value type %u, expected 27.", id,
                         (unsigned)a.attribute, (unsigned)a.type);
  std::vector<const void*> refs;
  if (a.type == VEP_T_LIST) {
    int64_t n = (int64_t)a.word2;
    const uint64_t* items = (const uint64_t*)(uintptr_t)a.word3;
    // The count and address come from the caller, so they are checked before the array is read. An
    // empty list may have a null address; a list of 100000 items is still accepted.
    if (n < 0 || n > 100000 || (n > 0 && !items))
      return internalError("Output method %u: a list of %lld data objects at %p.", id, (long long)n, (void*)items);
    for (int64_t i = 0; i < n; ++i) refs.push_back((const void*)(uintptr_t)items[i]);
  } else {
    refs.push_back((const void*)(uintptr_t)a.word1);
  }
  for (const void* r : refs) {
    // Data sets are recognised before the reference is resolved as a node. Each mention builds a
    // table of its own, so naming one data set twice gives two tables.
    if (isDataSet(r)) {
      tables->push_back(dataSetTable(static_cast<const QorDataSet*>(r)));
      continue;
    }
    VepNode* node = resolveNode(r);
    // An instance stands for its target, followed one step. If the target is null, the test below
    // treats the reference like one that resolved to nothing.
    if (node && node->kind == NodeKind::Instance) node = node->target;
    if (!node) {
      // A path depth or other count in the list is not a data object.
      if ((uintptr_t)r < 4096) continue;
      return internalError("Output method %u: data object %p is not a kept data object.", id, r);
    }
    // A container adds the table indexes it holds at this moment, so later changes to it do not
    // reach the graph. A node without a table has a negative index and adds nothing, without an
    // error.
    if (node->kind == NodeKind::Container) {
      for (int t : node->members) tables->push_back(t);
    } else if (node->tableIndex >= 0) {
      tables->push_back(node->tableIndex);
    }
  }
  return 0;
}

// Declared ahead because the two readers call each other: an entry can hold a further list of
// entries.
QorStatus readGraphEntries(const MethodCall& call, OutputGraph* g, int depth);

// Reads the entry at *i into the graph. An entry that uses up its successor advances *i itself,
// and the loop in readGraphEntries then continues after the pair.
QorStatus readGraphEntry(const MethodCall& call, ObjectMethodArg* args, int64_t count, int64_t* i, OutputGraph* g,
                         int depth) {
  ObjectMethodArg& a = args[*i];
  // An empty entry is passed over before its attribute is looked at, so it leaves earlier settings
  // of the graph as they are.
  if (emptyEntry(a)) return 0;
  switch (a.attribute) {
    case VEP_A_NAME: return argText(call, a, &g->name);
    case VEP_A_LABEL: return argText(call, a, &g->label);
    case VEP_A_CONTENTS_LABEL: return argText(call, a, &g->contentsLabel);
    case VEP_A_TEMPLATE: return argText(call, a, &g->templatePath);
    case VEP_A_DATA_OBJECTS:
    // Both attributes add to the same list, so several such entries in one call accumulate in the
    // order given.
    case VEP_A_DATA_ITEM: return collectData(call.method, a, &g->dataTables);
    case VEP_A_PANEL_VARIABLE: return argText(call, a, &g->panelVariable);
    case VEP_A_PANEL_SIZE: return argInt(call, a, &g->panelSize);
    case VEP_A_APPEND_PATHS: {
      std::vector<int> t;
      return collectData(call.method, a, &t);
    }
    case VEP_A_APPEND_NAME:
    case VEP_A_APPEND_LABEL: {
      std::string s;
      if (QorStatus st = argText(call, a, &s)) return st;
      g->appendPaths.push_back(s);
      return 0;
    }
    case VEP_A_DYN_NAME: {
      DynamicVar v;
      if (QorStatus st = argText(call, a, &v.name)) return st;
      // The value must be the very next entry of the same list. A name that ends its list, or is
      // followed by something else, keeps the default value of DynamicVar.
      if (*i + 1 < count && args[*i + 1].attribute == VEP_A_VALUE) {
        // Stepping onto the value marks it as used. Otherwise the loop would meet it again as a
        // value without a name and fail the request.
        ++*i;
        if (QorStatus st = argDynamicValue(call, args[*i], &v.value)) return st;
      }
      // A repeated name replaces the earlier value but keeps its place in the list, so each name
      // occurs once. Setting X=1, Y=2, X=3 leaves X=3, Y=2.
      for (DynamicVar& d : g->dynamics)
        if (sameName(d.name, v.name)) {
          d.value = v.value;
          return 0;
        }
      g->dynamics.push_back(v);
      return 0;
    }
    case VEP_A_MORE_ENTRIES: {
      if (a.type != VEP_T_ENTRIES)
        return internalError("Output method %u: attribute 174 of value type %u, expected 28.", call.method,
                             (unsigned)a.type);
      // The caller's list has depth 0 and each inner list adds one, so lists down to depth 5 are
      // read and one inside those is refused. This also ends a list that contains itself.
      if (depth > 4) return internalError("Output method %u: entry lists nest too deeply.", call.method);
      int64_t n = (int64_t)a.word2;
      ObjectMethodArg* more = (ObjectMethodArg*)(uintptr_t)a.word3;
      if (n < 0 || n > 100000 || (n > 0 && !more))
        return internalError("Output method %u: a list of %lld entries at %p.", call.method, (long long)n, (void*)more);
      // The inner call keeps the object kind and method number, so errors from nested entries
      // report the same request.
      MethodCall inner{call.objectKind, call.method, n, more};
      return readGraphEntries(inner, g, depth + 1);
    }
    case VEP_A_VALUE:
      return internalError("Output method %u: value 287 without a name 311 before it.", call.method);
    // Attributes not handled here are ignored rather than refused.
    default:
      return 0;
  }
}

// Stops at the first entry that fails and returns its status; what earlier entries stored in *g
// stays there.
QorStatus readGraphEntries(const MethodCall& call, OutputGraph* g, int depth) {
  for (int64_t i = 0; i < call.count; ++i)
    if (QorStatus st = readGraphEntry(call, call.args, call.count, &i, g, depth)) return st;
  return 0;
}

}  // namespace

// Reads all entries into a local graph first, so a failing request adds no graph to the document.
// Tables already made from data sets do stay.
QorStatus createGraph(VepNode* n, uint32_t id, int64_t count, ObjectMethodArg* args) {
  MethodCall call{nodeKindName(n->kind), id, count, args};
  OutputGraph g;
  g.paneled = id == VEP_M_PANEL_GRAPH;
  if (QorStatus st = readGraphEntries(call, &g, 0)) return st;
  StepState* s = currentStep();
  g.procedure = s ? s->procName : std::string();
  g.groupPath = currentGroupPath(n);
  Document& doc = currentDocument();
  doc.graphs.push_back(g);
  // The graph is stored before its item, so the size less one is the index of this graph.
  doc.items.push_back(DocItem{DocItem::GraphItem, (int)doc.graphs.size() - 1});
  showGraph(doc.graphs.back());
  return 0;
}

// Gathers table indexes into a new container node and hands its handle back through one of the
// entries.
QorStatus createContainer(VepNode* n, uint32_t id, int64_t count, ObjectMethodArg* args) {
  MethodCall call{nodeKindName(n->kind), id, count, args};
  VepNode* c = newNode(NodeKind::Container);
  c->manager = managerOf(n);
  ObjectMethodArg* out = nullptr;
  for (int64_t i = 0; i < count; ++i) {
    ObjectMethodArg& a = args[i];
    QorStatus st = 0;
    // The receiving entry may stand anywhere in the list, so it is remembered here and filled
    // after the loop, once the other entries have been read without error. If there are several,
    // the last one is used.
    if (a.attribute == VEP_A_DATA_OBJECTS) st = collectData(id, a, &c->members);
    else if (a.attribute == VEP_A_OUTPUT_PATH) out = &a;
    else if (a.attribute == VEP_A_NAME) st = argText(call, a, &c->text);
    if (st) return st;
  }
  if (!out) return internalError("Output method %u: no entry (784) to receive the container.", id);
  if (out->type == VEP_T_TEXT) {
    // A text entry receives the address of the node's handle field directly in word1, without
    // going through argPutObject.
    out->word1 = (uint64_t)(uintptr_t)&c->handle;
    return 0;
  }
  return argPutObject(call, *out, &c->handle);
}

}  // namespace qor::host

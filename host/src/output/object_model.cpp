// Host classes of the output objects, the handle registry and the step's state.
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <unordered_map>

#include "qor/vep.h"
#include "core/host_services.h"
#include "core/print_format.h"
#include "core/session_impl.h"
#include "output/method_table.h"
#include "output/output_state.h"
#include "output/renderers.h"
#include "output/text_objects.h"

namespace qor::host {

namespace {
constexpr uint64_t kHandleMagic = 0x5645504f424a4543ull;  // "VEPOBJEC"

// The root object: usable both as an object (first word its class) and, for a
// caller that hands the block xobinit filled, as the class of that block.
struct RootObject {
  HostClass asClass;
  VepNode* node;
};

struct OutputState {
  std::mutex lock;
  std::vector<std::unique_ptr<VepNode>> nodes;
  std::unordered_map<const void*, VepNode*> byHandle;
  std::vector<std::unique_ptr<RootObject>> roots;
  VepNode* currentManager = nullptr;
  bool graphics = true;
  bool graphsShown = true;
  std::vector<std::string> titles;
  std::string byLine;
};
OutputState& state() {
  static OutputState* s = new OutputState;
  return *s;
}

// One method entry per id of a class, in hashed buckets.
struct ClassRecord {
  HostClass cls{};
  std::vector<HostMethodEntry*> buckets;
  std::vector<std::unique_ptr<HostMethodEntry>> entries;
  std::vector<std::unique_ptr<HostMethodDescriptor>> descriptors;
};

int32_t methodTrampoline(void* object, void* self, int64_t argument, int64_t count,
                         ObjectMethodArg* args, HostMethodEntry* entry) {
  (void)argument;
  MethodHandler handler = reinterpret_cast<MethodHandler>(self);
  uint32_t id = entry ? entry->id : (uint32_t)argument;
  VepNode* node = resolveNode(object);
  if (!node) {
    return (int32_t)internalError("Output method %u called on %p, which is not an output object.", id,
                                  object);
  }
  if (count < 0 || (count > 0 && !args)) {
    return (int32_t)internalError("Output method %u on a %s object: %lld arguments at %p.", id,
                                  nodeKindName(node->kind), (long long)count, (void*)args);
  }
  if (node->manager) {
    setCurrentManager(node->manager);
    // Any call but a registration shows the closed tables that were not registered.
    if (id != VEP_M_REGISTER) finishPending(node->manager);
  }
  return (int32_t)handler(node, id, count, args);
}

int32_t classOperation(void* object, void* self, int64_t kind, int64_t count, ObjectMethodArg* args) {
  (void)self;
  VepNode* node = resolveNode(object);
  if (!node) {
    return (int32_t)internalError("Output class operation %lld called on %p, which is not an output object.",
                                  (long long)kind, object);
  }
  if (count < 0 || (count > 0 && !args)) {
    return (int32_t)internalError("Output class operation %lld on a %s object: %lld arguments at %p.",
                                  (long long)kind, nodeKindName(node->kind), (long long)count, (void*)args);
  }
  return (int32_t)runClassOperation(node, kind, count, args);
}

void addMethod(ClassRecord& rec, uint32_t id, MethodHandler handler) {
  auto d = std::make_unique<HostMethodDescriptor>();
  d->routine = &methodTrampoline;
  d->argument = (int32_t)id;
  auto e = std::make_unique<HostMethodEntry>();
  e->self = reinterpret_cast<void*>(handler);
  e->method = d.get();
  e->id = id;
  size_t b = id & rec.cls.hashMask;
  e->next = rec.buckets[b];
  rec.buckets[b] = e.get();
  rec.descriptors.push_back(std::move(d));
  rec.entries.push_back(std::move(e));
}

ClassRecord* buildClass(const char* name, const HostClass* parent, const MethodSpec* specs, uint32_t mask = 31) {
  auto* rec = new ClassRecord;  // class records live for the process
  rec->cls.name = name;
  rec->cls.parent = parent;
  rec->cls.hashMask = mask;
  rec->buckets.assign((size_t)mask + 1, nullptr);
  rec->cls.operation = &classOperation;
  rec->cls.operationSelf = rec;
  for (const MethodSpec* s = specs; s && s->id; ++s) addMethod(*rec, s->id, s->handler);
  rec->cls.buckets = rec->buckets.data();
  return rec;
}

struct Classes {
  ClassRecord* base;
  ClassRecord* root;
  ClassRecord* manager;
  ClassRecord* group;
  ClassRecord* table;
  ClassRecord* factoid;
  ClassRecord* matrix;
  ClassRecord* plain;  // titles, instances, containers
  ClassRecord* renderer;
  ClassRecord* formats;
};
const Classes& classes() {
  static Classes c = [] {
    Classes k;
    // The base class answers every id below kBaseMethodIds, so that an id no
    // output object has is reported by number instead of passing unnoticed.
    k.base = buildClass("vep.object", nullptr, baseMethods(), kBaseMethodIds - 1);
    k.root = buildClass("vep.root", &k.base->cls, rootMethods());
    k.manager = buildClass("vep.manager", &k.base->cls, managerMethods());
    // A group takes the manager's methods; what it creates falls into the group.
    k.group = buildClass("vep.group", &k.manager->cls, groupMethods());
    k.table = buildClass("vep.data", &k.base->cls, tableMethods());
    k.factoid = buildClass("vep.factoid", &k.base->cls, factoidMethods());
    k.matrix = buildClass("vep.matrix", &k.table->cls, matrixMethods());
    k.plain = buildClass("vep.item", &k.base->cls, nullptr);
    k.renderer = buildClass("vep.textrender", &k.base->cls, rendererMethods());
    k.formats = buildClass("Format.Stream", &k.base->cls, formatStreamMethods());
    return k;
  }();
  return c;
}

void onStepEnd(bool failed) { endOutputStep(failed); }
StepEndHookRegistrar gStepEnd(&onStepEnd);

// The listing follows the LINESIZE and PAGESIZE options of the program.
void onStepStart() {
  Session::Impl* impl = currentImpl();
  if (!impl) return;
  auto number = [&](const char* name, long lo, long hi, int* out) {
    auto it = impl->systemOptions.find(name);
    if (it == impl->systemOptions.end()) return;
    char* end = nullptr;
    long v = std::strtol(it->second.c_str(), &end, 10);
    if (end != it->second.c_str() && v >= lo && v <= hi) *out = (int)v;
  };
  number("LINESIZE", 64, 256, &listingOptions().lineSize);
  number("PAGESIZE", 15, 32767, &listingOptions().pageSize);
}
StepStartHookRegistrar gStepStart(&onStepStart);
}  // namespace

const char* nodeKindName(NodeKind kind) {
  switch (kind) {
    case NodeKind::Root: return "root";
    case NodeKind::Manager: return "manager";
    case NodeKind::OutputTable: return "data";
    case NodeKind::Factoid: return "factoid";
    case NodeKind::Matrix: return "matrix";
    case NodeKind::OutputGroup: return "group";
    case NodeKind::Title: return "title";
    case NodeKind::Instance: return "instance";
    case NodeKind::Container: return "container";
    case NodeKind::TextRenderer: return "text renderer";
    case NodeKind::FormatStream: return "format stream";
  }
  return "unknown";
}

const HostClass* classOf(NodeKind kind) {
  const Classes& c = classes();
  switch (kind) {
    case NodeKind::Root: return &c.root->cls;
    case NodeKind::Manager: return &c.manager->cls;
    case NodeKind::OutputGroup: return &c.group->cls;
    case NodeKind::OutputTable: return &c.table->cls;
    case NodeKind::Factoid: return &c.factoid->cls;
    case NodeKind::Matrix: return &c.matrix->cls;
    case NodeKind::TextRenderer: return &c.renderer->cls;
    case NodeKind::FormatStream: return &c.formats->cls;
    default: return &c.plain->cls;
  }
}

VepNode* newNode(NodeKind kind) {
  auto n = std::make_unique<VepNode>();
  n->kind = kind;
  n->handle.cls = classOf(kind);
  n->handle.magic = kHandleMagic;
  n->handle.node = n.get();
  OutputState& s = state();
  std::lock_guard<std::mutex> g(s.lock);
  VepNode* p = n.get();
  s.byHandle[&p->handle] = p;
  s.nodes.push_back(std::move(n));
  return p;
}

void* newRootObject() {
  VepNode* node = newNode(NodeKind::Root);
  auto r = std::make_unique<RootObject>();
  r->asClass = *classOf(NodeKind::Root);
  // As an object its first word is the root class.
  r->asClass.name = reinterpret_cast<const char*>(classOf(NodeKind::Root));
  r->node = node;
  OutputState& s = state();
  std::lock_guard<std::mutex> g(s.lock);
  RootObject* p = r.get();
  s.byHandle[p] = node;
  s.roots.push_back(std::move(r));
  return p;
}

VepNode* resolveNode(const void* p) {
  if (!p) return nullptr;
  OutputState& s = state();
  std::lock_guard<std::mutex> g(s.lock);
  auto it = s.byHandle.find(p);
  if (it != s.byHandle.end()) return it->second;
  // A module block or slot whose first word holds one of our handles. Every
  // caller has its object's first word readable (wobmth reads it as the class).
  const void* inner = *static_cast<const void* const*>(p);
  it = s.byHandle.find(inner);
  return it != s.byHandle.end() ? it->second : nullptr;
}

int32_t currentManagerCatalog() {
  OutputState& s = state();
  return s.currentManager ? s.currentManager->catalog : 0;
}
void setCurrentManager(VepNode* manager) { state().currentManager = manager; }

bool graphicsEnabled() { return state().graphics; }
void setGraphicsEnabled(bool on) { state().graphics = on; }
bool graphsShown() { return state().graphics && state().graphsShown; }
void setGraphsShown(bool shown) { state().graphsShown = shown; }
std::vector<std::string>& globalTitles() { return state().titles; }
void setByLine(const std::string& text) { state().byLine = text; }
const std::string& currentByLine() { return state().byLine; }

bool outputPathOfHandle(const void* handle, std::string* path) {
  VepNode* n = resolveNode(handle);
  if (!n) return false;
  if (n->kind == NodeKind::Instance && n->target) n = n->target;
  if (n->tableIndex < 0) return false;
  const OutputTable& t = currentDocument().tables[(size_t)n->tableIndex];
  std::string p = t.procedure;
  for (const std::string& g : t.groupPath) p += (p.empty() ? "" : ".") + g;
  p += (p.empty() ? "" : ".") + t.name;
  *path = p;
  return true;
}

QorStatus internalError(const char* format, ...) {
  va_list ap;
  va_start(ap, format);
  std::string text;
  {
    va_list cp;
    va_copy(cp, ap);
    char buf[1024];
    std::vsnprintf(buf, sizeof buf, format, cp);
    va_end(cp);
    text = buf;
  }
  va_end(ap);
  if (Session::current()) {
    // Through the service so the log records it as the modules' internal errors.
    auto call = [](const char* f, ...) {
      va_list a;
      va_start(a, f);
      qorh_xebug(f, a);
      va_end(a);
    };
    call("%s", text.c_str());
  } else {
    std::fprintf(stderr, "ERROR: Internal error: %s\n", text.c_str());
  }
  return QOR_ST_INVALID_ARG;
}

void endOutputStep(bool failed) {
  (void)failed;
  OutputState& s = state();
  std::vector<VepNode*> open;
  {
    std::lock_guard<std::mutex> g(s.lock);
    for (auto& n : s.nodes)
      if (n->tableIndex >= 0 && !n->printed) open.push_back(n.get());
  }
  // Tables a step left open still show what they hold.
  for (VepNode* n : open) finishTable(n);
  finishMakeRequests();
  {
    std::lock_guard<std::mutex> g(s.lock);
    s.byHandle.clear();
    s.roots.clear();
    s.nodes.clear();
    s.currentManager = nullptr;
  }
  releaseTextObjects();
}

void resetOutput() {
  endOutputStep(false);
  currentDocument().clear();
  OutputState& s = state();
  s.titles.clear();
  s.byLine.clear();
  s.graphics = true;
  s.graphsShown = true;
  resetOutputSelection();
}

}  // namespace qor::host

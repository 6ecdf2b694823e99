#include "parser_fixture.h"

#include <cctype>
#include <cstring>
#include <map>
#include <memory>

#include "parser/statement_builder.h"

namespace parsertest {

using qor::host::parser::ParserDataHooks;
using qor::host::parser::ParserMessage;

// Borrowed pointers: fakeOpen owns the objects and adds one entry per successful open.
std::vector<FakeDataSet*> g_openedDataSets;

namespace {

void* heapAllocate(MemPool* p, int64_t size, int64_t flags) {
  void* b = (flags & QOR_ALLOC_ZERO) ? std::calloc(1, (size_t)size) : std::malloc((size_t)size);
  if (b) static_cast<HeapPool*>(p)->blocks.insert(b);
  return b;
}
// erase reports whether the block is in the set, so a pointer that is not there is ignored instead
// of reaching std::free.
int64_t heapFree(MemPool* p, void* b, int64_t, int64_t) {
  if (static_cast<HeapPool*>(p)->blocks.erase(b)) std::free(b);
  return 0;
}

const char* const kVars[] = {"y", "a", "b", "c", "x1", "x2", "x3", "sex", "name", "wt"};
// Parallel to kVars: 1 is numeric, 2 character. kVarCount has to match the length of both arrays.
const int kTypes[] = {1, 1, 1, 1, 1, 1, 1, 2, 2, 1};
const int kVarCount = 10;

void* fakeOpen(const char* name, const char* options, bool output, std::string* error) {
  std::string n = name;
  for (char& c : n) c = (char)tolower((unsigned char)c);
  if (n == "missing" || n == "work.missing") {
    *error = "no such data set";
    return nullptr;
  }
  static std::vector<std::unique_ptr<FakeDataSet>> all;  // handles live as long as the program
  all.push_back(std::make_unique<FakeDataSet>(FakeDataSet{name, options, output}));
  // The vector may move its unique_ptrs as it grows, but the objects stay put, so the handle
  // remains valid.
  g_openedDataSets.push_back(all.back().get());
  return all.back().get();
}
void* fakeInput(const char* name, const char* options, std::string* error) {
  return fakeOpen(name, options, false, error);
}
void* fakeOutput(const char* name, const char* options, std::string* error) {
  return fakeOpen(name, options, true, error);
}
void* fakeDefault(std::string* error) { return fakeOpen("_last_", "", false, error); }
// Variables are numbered from 1, and 0 means not found. The name comes with a length and is
// compared without regard to case: "X3" gives 7.
int32_t fakeFind(void*, const char* name, int32_t len) {
  std::string n(name, (size_t)len);
  for (char& c : n) c = (char)tolower((unsigned char)c);
  for (int i = 0; i < kVarCount; i++)
    if (n == kVars[i]) return i + 1;
  return 0;
}
int32_t fakeCount(void*) { return kVarCount; }
const char* fakeName(void*, int32_t v, int32_t* len) {
  if (v < 1 || v > kVarCount) return nullptr;
  *len = (int32_t)std::strlen(kVars[v - 1]);
  return kVars[v - 1];
}
int32_t fakeType(void*, int32_t v) { return v >= 1 && v <= kVarCount ? kTypes[v - 1] : 0; }

void recordEffect(StatementParseState* st, TokenRecord* tok, ParseActionRecord* act) {
  EffectRecorder* r = reinterpret_cast<EffectRecorder*>(st);  // state is the first member
  // Builds the log entry: event 1 on token a gives "1/a", event 7 with argument 3 gives "7:3", and
  // an event outside the two groups gives the bare number.
  std::string t = act->event == 1 || act->event == 2 || act->event == 12
                      ? "/" + std::string(tok->text, (size_t)tok->length) : "";
  r->events.push_back(std::to_string(act->event) + (act->event == 7 || act->event == 8 || act->event == 10
                                                        ? ":" + std::to_string(act->arg) : "") + t);
  if (act->event == r->failAtEvent) st->status = 2000;
  if (act->event == 4 && st->current && st->effectSlot >= 0 && st->effectSlot < st->current->slotCount) {
    // What the effect parser does: one EffectSpec pointer per term in the slot.
    OptionSlot* sl = &st->current->slots[st->effectSlot];
    // Capacity goes 0, 10, 20, 40. The outgrown array is not released here and stays with the
    // pool.
    if (sl->list.count == sl->list.capacity) {
      int32_t cap = sl->list.capacity ? sl->list.capacity * 2 : 10;
      void** items = static_cast<void**>(st->pool->allocate(st->pool, 8 * cap, QOR_ALLOC_ZERO));
      if (sl->items) std::memcpy(items, sl->items, 8 * (size_t)sl->list.count);
      sl->items = items;
      sl->list.capacity = cap;
    }
    // The pointer is a mere marker; dump prints "e" for it and does not follow it.
    static_cast<void**>(sl->items)[sl->list.count++] = st;
  }
}

std::string num(double v) {
  // NaN is unequal to itself, so it is caught here and printed as the missing value ".".
  if (v != v) return ".";
  char b[40];
  std::snprintf(b, sizeof b, "%g", v);
  return b;
}

}  // namespace

HeapPool::HeapPool() {
  allocate = &heapAllocate;
  free = &heapFree;
}
HeapPool::~HeapPool() {
  for (void* b : blocks) std::free(b);
}

ParserDataHooks fakeDataHooks() {
  ParserDataHooks h;
  h.openInput = &fakeInput;
  h.openOutput = &fakeOutput;
  h.openDefault = &fakeDefault;
  h.findVariable = &fakeFind;
  h.variableCount = &fakeCount;
  h.variableName = &fakeName;
  h.variableType = &fakeType;
  return h;
}

ParseRun::ParseRun() {
  testgGrammarFill(&grammar);
  std::string why;
  processor = qor::host::parser::makeProcessor(&grammar, &why);
  env.pool = &pool;
  // The lambda keeps this, and env holds pointers to pool and effects, so a ParseRun must not be
  // moved once built.
  env.report = [this](const ParserMessage& m) { messages.push_back(m); };
  env.data = fakeDataHooks();
  effects.state.callback = &recordEffect;
  effects.state.effectSlot = -1;
  env.state = &effects.state;
}

ParseRun& ParseRun::parse(const std::string& text, ParserCallbackEntry* callbacks, int firstLine) {
  anchor.load(text, firstLine, &processor->view);
  result = qor::host::parser::parseStep(processor.get(), &anchor, env, callbacks);
  return *this;
}

std::vector<ParsedStatement*> ParseRun::nodes() const {
  std::vector<ParsedStatement*> v;
  for (ParsedStatement* s = result.first; s; s = s->next) v.push_back(s);
  return v;
}

std::string ParseRun::messageText() const {
  std::string s;
  for (const ParserMessage& m : messages) {
    if (!s.empty()) s += "\n";
    s += std::to_string(m.number) + "@" + std::to_string(m.line) + ":" + std::to_string(m.column) + " " +
         m.text + "|" + m.detail;
  }
  return s;
}

std::string dump(const ParsedStatement* s) {
  // keyword is a field of 32 characters padded with blanks, so the length is given here and the
  // padding cut off below.
  std::string kw(s->keyword, 32);
  while (!kw.empty() && kw.back() == ' ') kw.pop_back();
  std::string out = kw;
  std::string bits;
  for (int b = 0; b < 320; b++)
    if (qorStatementBit(s, b)) bits += (bits.empty() ? "" : ",") + std::to_string(b);
  if (!bits.empty()) out += " bits=" + bits;
  for (int k = 0; k < s->slotCount; k++) {
    const OptionSlot& o = s->slots[k];
    if (!o.present) continue;
    out += " s" + std::to_string(k) + "=";
    switch (o.form) {
      case QOR_SLOT_NUMBER:
        out += num(o.value);
        break;
      case QOR_SLOT_NAME:
        out += "name:" + std::string(static_cast<const char*>(o.items));
        break;
      case QOR_SLOT_TEXT:
        // Text is taken by its count, while a name relies on its terminating NUL.
        out += "'" + std::string(static_cast<const char*>(o.items), (size_t)o.list.count) + "'";
        break;
      case QOR_SLOT_DATASET: {
        const ParsedDataSetRef* r = static_cast<const ParsedDataSetRef*>(o.items);
        out += std::string(r && r->output ? "out" : "ds") + "(" + (r ? r->name : "default") +
               (r && r->options[0] ? std::string(" ") + r->options : "") + ")";
        break;
      }
      case QOR_SLOT_LIST: {
        // Keyed by the kind of list in present; numbers get no prefix. at() throws on a kind that
        // is not listed, so a new kind must be added here.
        static const std::map<int, std::string> names = {{1, "codes"}, {3, "vars"}, {4, ""}, {5, "texts"}, {15, "effects"}};
        out += names.at(o.present) + "[";
        for (int i = 0; i < o.list.count; i++) {
          if (i) out += ",";
          if (o.present == QOR_LIST_CODES || o.present == QOR_LIST_VARIABLES)
            out += std::to_string(static_cast<const int32_t*>(o.items)[i]);
          else if (o.present == QOR_LIST_NUMBERS)
            out += num(static_cast<const double*>(o.items)[i]);
          else if (o.present == QOR_LIST_TEXTS)
            out += std::string("'") + static_cast<const char* const*>(o.items)[i] + "'";
          else
            out += "e";
        }
        out += "]";
        if (o.mark) out += "!";
        break;
      }
      default:
        out += "?";
    }
  }
  return out;
}

std::string dumpAll(const ParsedStatement* first) {
  std::string s;
  for (; first; first = first->next) s += (s.empty() ? "" : "\n") + dump(first);
  return s;
}

}  // namespace parsertest

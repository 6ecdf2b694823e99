// The compiler's symbol table, symbol lists, data vector and observation fetch.
#include <algorithm>
#include <cctype>
#include <cstring>

#include "compiler/compiler_program.h"
#include "core/host_messages.h"
#include "core/host_services.h"
#include "core/session_impl.h"

namespace qor::host::compiler {
namespace {

// The programs of the running step; whatever cmppurg has not released goes at
// the step's end.
struct Programs {
  // Owns the programs; the program pointer in a context only refers to one of these.
  std::vector<std::unique_ptr<CompilerProgram>> live;
  CmpContext* last = nullptr;
};
Programs g_programs;

void dropPrograms(bool) {
  for (auto& p : g_programs.live) {
    // Totals are logged first, while the counts still exist. The contexts belong to the caller and
    // lose their pointer before the programs are destroyed.
    if (p) reportProblemTotals(p.get());
    if (p && p->context) p->context->program = nullptr;
  }
  g_programs.live.clear();
  g_programs.last = nullptr;
}
StepEndHookRegistrar g_endHook(&dropPrograms);

std::string upper(const char* name, int32_t length) {
  std::string s(name, (size_t)length);
  // The cast matters because toupper is undefined for negative char values.
  for (char& c : s) c = (char)std::toupper((unsigned char)c);
  return s;
}

int32_t nameLength(const char* name, int32_t length) {
  if (!name) return 0;
  // A negative length means the name ends with a zero byte. Trailing blanks do not count: "AGE"
  // padded to 6 characters gives 3, and an all-blank name gives 0, which callers refuse.
  if (length < 0) length = (int32_t)std::strlen(name);
  while (length > 0 && name[length - 1] == ' ') length--;
  return length;
}

}  // namespace

CompilerProgram* programOf(CmpContext* context) {
  if (!context || !context->program) return nullptr;
  // The pointer is compared with the live programs and not followed, so a leftover value in a
  // context yields null.
  for (auto& p : g_programs.live)
    if (p.get() == context->program) return p.get();
  return nullptr;
}

CmpContext* lastContext() { return g_programs.last; }

bool installed() {
  StepState* s = currentStep();
  if (!s) return false;
  for (int64_t m : s->installedModules)
    if (m == QOR_CMP_MODULE_ID) return true;
  return false;
}

CompilerProgram* createProgram(CmpContext* context) {
  auto p = std::make_unique<CompilerProgram>();
  p->context = context;
  // Taken before the move, which empties p. The caller has to store the result in the context, or
  // programOf will not find it.
  CompilerProgram* raw = p.get();
  g_programs.live.push_back(std::move(p));
  g_programs.last = context;
  return raw;
}

void releaseProgram(CmpContext* context) {
  // Looked up before the context's pointer is cleared, since programOf needs it. The context
  // itself must not be null.
  CompilerProgram* p = programOf(context);
  context->program = nullptr;
  context->collectedNames = nullptr;
  context->collectedCount = 0;
  if (g_programs.last == context) g_programs.last = nullptr;
  if (!p) return;
  // Has to come before the erase, which destroys the program and its counts.
  reportProblemTotals(p);
  auto& v = g_programs.live;
  v.erase(std::remove_if(v.begin(), v.end(), [p](const std::unique_ptr<CompilerProgram>& q) { return q.get() == p; }),
          v.end());
}

}  // namespace qor::host::compiler

using namespace qor::host;
using namespace qor::host::compiler;

CompilerProgram::Symbol* CompilerProgram::find(const char* name, int32_t length) {
  auto it = byName.find(upper(name, length));
  return it == byName.end() ? nullptr : it->second;
}

CompilerProgram::Symbol* CompilerProgram::add(const char* name, int32_t length, uint8_t type) {
  // An existing symbol is returned as it is, and the requested type is ignored: adding "x" as
  // character after a numeric "X" gives the numeric one.
  if (Symbol* s = find(name, length)) return s;
  // A deque does not move its elements when it grows at the end, so pointers to earlier symbols
  // and their records stay valid.
  symbols.emplace_back();
  Symbol& s = symbols.back();
  // Equals the index in the deque, which qorh_cmpsymk relies on to find the symbol again.
  s.ordinal = (int32_t)symbols.size() - 1;
  s.name.assign(name, (size_t)length);
  // Points into the entry's own string, so that string must not change afterwards.
  s.record.name = s.name.c_str();
  s.record.length = length;
  s.record.type = type;
  s.record.variable = 0;
  if (type == 'c') {
    s.text.assign(8, ' ');
    s.record.size = 8;
    s.record.value = s.text.data();
  } else {
    s.record.size = 8;
    s.record.value = &s.number;
  }
  const std::string key = upper(name, length);
  byName[key] = &s;
  if (key == "_N_") counter = &s;
  return &s;
}

int32_t qorh_cmpinit(CmpContext* context, int32_t* errorWord, int64_t* memoryNeed) {
  if (errorWord) *errorWord = 0;
  if (memoryNeed) *memoryNeed = 0;
  if (!context) return 1;
  // Refused before anything is released, so a program the context already has stays in place.
  if (!installed()) {
    if (errorWord) *errorWord = 1;
    context->errorText = "The programming-statement compiler has not been made available.";
    return 1;
  }
  // Preparing a context again discards its earlier program, with its symbols, lists and
  // statements.
  releaseProgram(context);
  context->program = createProgram(context);
  context->memoryError = 0;
  context->compileError = 0;
  context->errorText = nullptr;
  context->programStatements = 0;
  return 0;
}

CmpSymbol* qorh_cmpsyms(const char* name, int32_t length, CmpContext* context) {
  CompilerProgram* p = programOf(context);
  length = nameLength(name, length);
  if (!p || length == 0) return nullptr;
  CompilerProgram::Symbol* s = p->find(name, length);
  return s ? &s->record : nullptr;
}

int32_t qorh_cmpsymn(const CmpSymbol* symbol, CmpContext* context) {
  CompilerProgram* p = programOf(context);
  if (!p || !symbol) return 0;
  CompilerProgram::Symbol* s = p->find(symbol->name, symbol->length);
  // The name alone is not enough: the record must be the very one in this table, so a symbol of
  // the same name from another program gives 0.
  if (!s || &s->record != symbol || s->ordinal >= QOR_CMP_COMPUTED_LIMIT) return 0;
  // Codes count down from the base: ordinal 0 gets the base itself and ordinal 3 the base minus 3.
  // qorh_cmpsymk reverses this.
  return QOR_CMP_COMPUTED_BASE - s->ordinal;
}

CmpSymbol* qorh_cmpsymk(int32_t code, CmpContext* context) {
  CompilerProgram* p = programOf(context);
  if (!p || !qorCmpIsComputedCode(code)) return nullptr;
  const size_t k = (size_t)(QOR_CMP_COMPUTED_BASE - code);
  return k < p->symbols.size() ? &p->symbols[k].record : nullptr;
}

CmpSymbol* qorh_cmpsyma(const char* name, int32_t length, int32_t type, int32_t size, void* storage,
                        CmpContext* context) {
  CompilerProgram* p = programOf(context);
  length = nameLength(name, length);
  if (!p || length == 0) return nullptr;
  CompilerProgram::Symbol* s = p->add(name, length, type == QOR_CMP_CHARACTER ? 'c' : 'n');
  if (storage) {
    // The symbol now reads and writes the caller's memory, which must stay valid as long as the
    // program uses it. A size of 0 or less keeps the present size.
    s->record.value = storage;
    if (size > 0) s->record.size = size;
  } else if (s->record.type == 'c' && size > 0 && size != s->record.size) {
    // A new size discards the old text and fills with blanks. The assignment can move the buffer,
    // so the record's pointer is set again.
    s->text.assign((size_t)size, ' ');
    s->record.value = s->text.data();
    s->record.size = size;
  }
  return &s->record;
}

int32_t qorh_cmplsta(CmpSymbolList** list, int32_t capacity, CmpContext* context) {
  CompilerProgram* p = programOf(context);
  if (!list) return 1;
  *list = nullptr;
  if (!p) {
    if (context) context->memoryError = 1;
    return 1;
  }
  auto l = std::make_unique<CompilerProgram::List>();
  // At least one place is reserved, so a capacity of 0 or less is accepted.
  l->items.reserve(capacity > 0 ? (size_t)capacity : 1);
  l->record.capacity = (int32_t)l->items.capacity();
  l->record.items = l->items.data();
  *list = &l->record;
  // The list's address is its key and its handle. It stays fixed because the List is on the heap,
  // and std::move is only a cast, so l can still be read for the key.
  p->lists[&l->record] = std::move(l);
  return 0;
}

namespace {
CompilerProgram::List* listOf(CompilerProgram* p, CmpSymbolList* list) {
  if (!p || !list) return nullptr;
  auto it = p->lists.find(list);
  return it == p->lists.end() ? nullptr : it->second.get();
}
// Copies the vector's state to the record the caller sees. It must follow every change of items,
// because growth can move the array and leave the old pointer dangling.
void publish(CompilerProgram::List* l) {
  l->record.count = (int32_t)l->items.size();
  l->record.capacity = (int32_t)l->items.capacity();
  l->record.items = l->items.data();
}
}  // namespace

int32_t qorh_cmplst(CmpSymbolList* list, CmpSymbol* symbol, CmpContext* context) {
  CompilerProgram::List* l = listOf(programOf(context), list);
  if (!l || !symbol) {
    if (context) context->memoryError = 1;
    return 1;
  }
  // Duplicates are kept, and qorh_cmplstx takes out just the first match.
  l->items.push_back(symbol);
  publish(l);
  return 0;
}

int32_t qorh_cmplstx(CmpSymbolList* list, CmpSymbol* symbol, CmpContext* context) {
  CompilerProgram::List* l = listOf(programOf(context), list);
  if (!l) return 1;
  auto it = std::find(l->items.begin(), l->items.end(), symbol);
  if (it == l->items.end()) return 1;
  l->items.erase(it);
  publish(l);
  return 0;
}

int32_t qorh_cmplstg(CmpSymbolList* list, double* area, CmpContext* context) {
  CompilerProgram::List* l = listOf(programOf(context), list);
  if (!l || !area) return 1;
  int32_t k = 0;
  for (CmpSymbol* s : l->items)
    if (s->type == 'n') {
      // The value is copied before the pointer moves, so it survives the change. Character symbols
      // take no place: numeric 1, character, numeric 3 fill area[0] and area[1] with 1 and 3. The
      // area needs one double per numeric item and must outlive the binding.
      area[k] = *static_cast<double*>(s->value);
      s->value = &area[k++];
      s->size = 8;
    }
  return 0;
}

int32_t qorh_cmprslv(QorDataSet* dataSet, CmpContext* context) {
  CompilerProgram* p = programOf(context);
  if (!p || !dataSet) return 0;
  int32_t found = 0;
  for (CompilerProgram::Symbol& s : p->symbols) {
    int32_t number = 0;
    if (qorh_xvfind(dataSet, s.record.name, s.record.length, &number, 0) != 0) {
      // A symbol found in an earlier data set but not in this one stops being a data set variable;
      // its type and storage stay.
      if (s.record.variable > 0) s.record.variable = 0;
      continue;
    }
    QorVarDesc desc;
    if (qorh_xvname(dataSet, number, &desc) != 0) continue;
    s.record.variable = number;
    found++;
    // Worked out before the text is assigned below, since that can move the buffer and spoil the
    // comparison. Storage from the caller keeps its address and size.
    const bool ownStorage = s.record.value == &s.number || s.record.value == s.text.data();
    if (desc.type == QOR_VAR_CHARACTER) {
      s.record.type = 'c';
      if (ownStorage) {
        s.text.assign((size_t)std::max<int64_t>(desc.length, 1), ' ');
        s.record.value = s.text.data();
        s.record.size = (int32_t)s.text.size();
      }
    } else {
      s.record.type = 'n';
      if (ownStorage) {
        s.record.value = &s.number;
        s.record.size = 8;
      }
    }
  }
  return found;
}

int32_t qorh_cmppdv(QorDataSet* dataSet, CmpSymbol*** area, int32_t* count, CmpContext* context) {
  CompilerProgram* p = programOf(context);
  if (area) *area = nullptr;
  if (count) *count = 0;
  if (!p) return 1;
  if (!dataSet) {
    // Unbound: runs read the symbols as the caller left them.
    p->dataSet = nullptr;
    // With an empty vector fetchObservation returns 0, so runs go on without a reader.
    p->dataVector.clear();
    return 1;
  }
  p->dataSet = dataSet;
  p->dataVector.clear();
  for (CompilerProgram::Symbol& s : p->symbols)
    if (s.record.variable > 0) p->dataVector.push_back(&s.record);
  // Ordered by variable number, not by when the symbols were added: variables 5, 2 and 9 are
  // fetched as 2, 5, 9.
  std::sort(p->dataVector.begin(), p->dataVector.end(),
            [](const CmpSymbol* a, const CmpSymbol* b) { return a->variable < b->variable; });
  // The caller gets the vector's own array, which the next call for this program rebuilds.
  if (area) *area = p->dataVector.data();
  if (count) *count = (int32_t)p->dataVector.size();
  return p->dataVector.empty() ? 1 : 0;
}

int32_t qorh_cmpsymc(CmpContext* context, CmpSymbol* symbol, char* buffer, int32_t size) {
  CompilerProgram* p = programOf(context);
  if (!p || !symbol || !buffer || size <= 0) return 0;
  CompilerProgram::Symbol* s = p->find(symbol->name, symbol->length);
  if (!s) return 0;
  // One byte is kept for the ending zero: with size 5, "a+b*c" is cut to "a+b*" and 4 is returned.
  const int32_t n = std::min<int32_t>(size - 1, (int32_t)s->definition.size());
  std::memcpy(buffer, s->definition.data(), (size_t)n);
  buffer[n] = 0;
  return n;
}

void qorh_cmppurg(CmpContext* context) {
  if (context) releaseProgram(context);
}

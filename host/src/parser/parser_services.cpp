// The parser and token services of the host.
#include <algorithm>
#include <cctype>
#include <cstdarg>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <vector>

#include "core/host_services.h"
#include "core/session_impl.h"
#include "data/data_messages.h"
#include "data/dataset_refs.h"
#include "parser/parser_hooks.h"
#include "parser/statement_processor.h"
#include "parser/variable_lists.h"
#include "qor/runtime/step_output_context.h"

namespace qor::host::parser {
namespace {

// Everything the parser keeps for the running step; dropped when it ends.
struct StepParserState {
  const StepState* step = nullptr;
  std::unique_ptr<TokenAnchor> anchor;
  // Owns the processors that qorh_xsstmti hands out as bare pointers; they last until this state
  // is dropped.
  std::vector<std::unique_ptr<StatementProcessor>> processors;
  StatementParseState* parseState = nullptr;  // in the session pool
  const uint8_t* pendingSymtbl = nullptr;     // spellings seen by wztxdotr
  const uint16_t* pendingSymndx = nullptr;
  // The step's variables cannot be looked up without its data set: said once.
  bool noDataSetLogged = false;
};
StepParserState g_state;
bool g_hooksOverridden = false;
ParserDataHooks g_hooks;

// Gives the state of the current step and clears whatever an earlier step left. The reset destroys
// the old anchor and processors, so pointers to them must not be kept from one step to the next.
StepParserState& stepState() {
  const StepState* step = currentStep();
  if (g_state.step != step) {
    g_state.anchor.reset();
    g_state.processors.clear();
    g_state.parseState = nullptr;
    g_state.pendingSymtbl = nullptr;
    g_state.pendingSymndx = nullptr;
    g_state.noDataSetLogged = false;
    g_state.step = step;
  }
  return g_state;
}

void dropStepState(bool) {
  g_state.anchor.reset();
  g_state.processors.clear();
  g_state.parseState = nullptr;
  g_state.pendingSymtbl = nullptr;
  g_state.pendingSymndx = nullptr;
  g_state.noDataSetLogged = false;
  g_state.step = nullptr;
}
StepEndHookRegistrar g_endHook(&dropStepState);

MemPool* sessionPool() {
  Session* s = Session::current();
  return s ? s->gcb()->sessionPool : nullptr;
}

void logVa(int32_t number, ...) {
  va_list ap;
  va_start(ap, number);
  qorh_xpmlog(PARSER_CATALOG, number, ap);
  va_end(ap);
}

void* openInput(const char* name, const char* options, std::string* error) {
  DataSetError e;
  QorDataSet* ds = openInputDataSet(name, options, &e);
  if (!ds) *error = e.text;
  return ds;
}
void* openOutput(const char* name, const char* options, std::string* error) {
  DataSetError e;
  QorDataSet* ds = openOutputDataSet(name, options, &e);
  if (!ds) *error = e.text;
  return ds;
}
void* openDefault(std::string* error) {
  DataSetError e;
  QorDataSet* ds = openLastDataSet(&e);
  if (!ds) *error = e.text;
  return ds;
}
int32_t findVariable(void* ds, const char* name, int32_t length) {
  int32_t n = 0;
  return qorh_xvfind(static_cast<QorDataSet*>(ds), name, length, &n, 0) == 0 ? n : 0;
}
// Counts by asking for descriptors 1, 2, 3 and so on until one is refused: with three variables
// the call for 4 fails and n is 3. The cost grows with the number of variables.
int32_t variableCount(void* ds) {
  QorVarDesc d;
  int32_t n = 0;
  while (qorh_xvname(static_cast<QorDataSet*>(ds), n + 1, &d) == 0) n++;
  return n;
}
const char* variableName(void* ds, int32_t number, int32_t* length) {
  QorVarDesc d;
  if (qorh_xvname(static_cast<QorDataSet*>(ds), number, &d) != 0) return nullptr;
  *length = d.nameLength;
  return d.name;
}
int32_t variableType(void* ds, int32_t number) {
  QorVarDesc d;
  return qorh_xvname(static_cast<QorDataSet*>(ds), number, &d) == 0 ? d.type : 0;
}

// The sign of a number holds the order: -3 is variable 3, descending. The numbers are all turned
// into names before setByVariables() is called, so one that is not found fails the call before the
// BY variables are touched.
int32_t attachBy(void* ds, const int32_t* variables, int32_t count, bool notSorted, std::string* error) {
  std::vector<ByVariable> by;
  for (int32_t i = 0; i < count; i++) {
    int32_t length = 0;
    const char* name = variableName(ds, variables[i] < 0 ? -variables[i] : variables[i], &length);
    if (!name) {
      *error = "BY variable number " + std::to_string(variables[i]) + " is not in the data set";
      return 1;
    }
    ByVariable v;
    v.name.assign(name, (size_t)length);
    v.descending = variables[i] < 0;
    by.push_back(v);
  }
  DataSetError e;
  if (setByVariables(static_cast<QorDataSet*>(ds), by, notSorted, &e) != 0) {
    *error = e.text;
    return 1;
  }
  return 0;
}

// A WHERE statement that cannot be applied ends the step here: going on would
// let the procedure read rows the statement was meant to leave out.
bool whereStatement(void* ds, const std::string& clause, bool replaces, bool afterRun) {
  if (afterRun) logDataMessage(54);
  else if (setWhereStatement(static_cast<QorDataSet*>(ds), clause, replaces) == 0) return true;
  qorh_xexit(QOR_RC_SYNTAX, 0);
  return false;
}

// Allocated zeroed at the first call and then the same block until the step's state is dropped. It
// is also hung on the step's task, so code that has only the step can reach it. Null without a
// session pool.
StatementParseState* parseState() {
  StepParserState& st = stepState();
  if (!st.parseState) {
    MemPool* pool = sessionPool();
    if (!pool) return nullptr;
    st.parseState = static_cast<StatementParseState*>(pool->allocate(pool, sizeof(StatementParseState), QOR_ALLOC_ZERO));
    StepState* step = currentStep();
    if (step && st.parseState) step->task.effectParseAnchor = st.parseState;
  }
  return st.parseState;
}

bool isStatementEnd(const QorToken& t) {
  return t.symbol == QOR_TK_ENDJB || (t.symbol == 0 && t.tokenClass == -1);
}

}  // namespace

void setDataHooks(const ParserDataHooks* hooks) {
  g_hooksOverridden = hooks != nullptr;
  if (hooks) g_hooks = *hooks;
}

ParserDataHooks hostDataHooks() {
  if (g_hooksOverridden) return g_hooks;
  ParserDataHooks h;
  h.openInput = &openInput;
  h.openOutput = &openOutput;
  h.openDefault = &openDefault;
  h.findVariable = &findVariable;
  h.variableCount = &variableCount;
  h.variableName = &variableName;
  h.variableType = &variableType;
  h.attachBy = &attachBy;
  h.whereStatement = &whereStatement;
  return h;
}

// A missing data set is reported once a step, since further names could raise it again and again.
// The arguments are positional: only a syntax error passes the hint, as a fifth one after the
// detail.
void logParserMessage(const ParserMessage& m) {
  if (m.number == MSG_NO_DATASET) {
    StepParserState& st = stepState();
    if (st.noDataSetLogged) return;
    st.noDataSetLogged = true;
  }
  if (m.number == MSG_TRACE) logVa(m.number, m.text.c_str());
  else if (m.number == MSG_SYNTAX) logVa(m.number, m.text.c_str(), m.line, m.column, m.detail.c_str(), m.hint.c_str());
  else logVa(m.number, m.text.c_str(), m.line, m.column, m.detail.c_str());
}

}  // namespace qor::host::parser

using namespace qor::host;
using namespace qor::host::parser;

// The step's state owns the processor and the caller gets a bare pointer, not to be deleted. An
// unusable grammar is logged and gives null.
StatementProcessor* qorh_xsstmti(const GrammarRecord* grammar, QorTokenRoutine tokenRoutine, void*, void*,
                                 QorNameRoutine nameRoutine) {
  std::string why;
  std::unique_ptr<StatementProcessor> sp = makeProcessor(grammar, &why);
  if (!sp) {
    ParserMessage m;
    m.number = MSG_BAD_GRAMMAR;
    m.detail = why;
    logParserMessage(m);
    return nullptr;
  }
  sp->tokenRoutine = tokenRoutine;
  sp->nameRoutine = nameRoutine;
  StatementProcessor* raw = sp.get();
  stepState().processors.push_back(std::move(sp));
  return raw;
}

// Parses the step's statements and publishes the list head in the step's task and, if given, in
// output, where parseError is also set when a statement failed. Without a processor, anchor or
// session pool nothing is parsed and the error code comes back; statements in error give the
// syntax code.
int32_t qorh_xsproc(StatementProcessor* processor, StepOutputContext* output, int32_t mode,
                    ParserCallbackEntry* callbacks, void*, void*) {
  if (!processor) return (int32_t)QOR_RC_ERROR;
  // An anchor set by qorh_xsctrak wins; otherwise the step's shared one is used, so parsing goes
  // on where that one stands.
  TokenAnchor* anchor = processor->anchor ? processor->anchor : qorh_xtanch(nullptr);
  MemPool* pool = sessionPool();
  if (!anchor || !pool) return (int32_t)QOR_RC_ERROR;
  ParseEnv env;
  env.pool = pool;
  env.report = &logParserMessage;
  env.data = hostDataHooks();
  env.state = parseState();
  env.defaultLookup = output ? output->lookupDataSet : nullptr;
  env.traceSyntax = (mode & 2) != 0;
  env.traceSemantics = (mode & 1) != 0;
  StepState* step = currentStep();
  if (step) env.failedStatements = &step->failedStatements;
  // Stores the list head as soon as parseStep() offers it, so that the task and output can have it
  // before the parse returns; both are written again below.
  StepParseResult r = parseStep(processor, anchor, env, callbacks, [&](ParsedStatement* first) {
    if (output) output->firstStatement = first;
    if (step) step->task.statementList = first;
  });
  if (output) {
    output->firstStatement = r.first;
    if (r.failedStatements) output->parseError = 1;
    if (env.defaultLookup) output->lookupDataSet = env.defaultLookup;
  }
  if (step) step->task.statementList = r.first;
  return r.failedStatements ? (int32_t)QOR_RC_SYNTAX : 0;
}

int32_t qorh_xsctok(StatementProcessor* processor, QorTokenRoutine routine) {
  if (!processor) return 1;
  processor->tokenRoutine = routine;
  return 0;
}
int32_t qorh_xscsem(StatementProcessor* processor, QorSemanticRoutine routine) {
  if (!processor) return 1;
  processor->semanticRoutine = routine;
  return 0;
}
// The anchor must stay alive while the processor uses it. Null makes qorh_xsproc go back to the
// step's own anchor.
int32_t qorh_xsctrak(StatementProcessor* processor, TokenAnchor* anchor) {
  if (!processor) return 1;
  processor->anchor = anchor;
  return 0;
}
int32_t qorh_xsdfsem(StatementProcessor* processor, int32_t action, QorToken* lastToken) {
  return defaultSemantic(processor, action, lastToken);
}
StatementParseState* qorh_xspstate(void) { return parseState(); }

// Makes the step's anchor at the first call and returns the same one afterwards, with its reading
// position. The text length is taken from the task when positive, else measured up to the null; a
// step without text gets an anchor over an empty string.
TokenAnchor* qorh_xtanch(void*) {
  StepParserState& st = stepState();
  if (!st.anchor) {
    st.anchor = std::make_unique<TokenAnchor>();
    StepState* step = currentStep();
    std::string text;
    int line = 1;
    if (step && step->task.stepText)
      text.assign(step->task.stepText, step->task.stepTextLength > 0 ? (size_t)step->task.stepTextLength
                                                                      : std::strlen(step->task.stepText));
    if (step && step->task.stepLine > 0) line = (int)step->task.stepLine;
    st.anchor->load(std::move(text), line, nullptr);
  }
  return st.anchor.get();
}

// Looks in the anchor's grammar first, then in that of the step's newest processor, then in the
// tables left by qorh_wztxdotr. 0 means not found. No case is changed here, so the caller must
// pass the spelling as the grammar has it.
int32_t qorh_xttkid(TokenAnchor* anchor, const char* text, int32_t length) {
  if (!text || length < 0) return 0;
  std::string_view sp(text, (size_t)length);
  if (anchor && anchor->grammar) return anchor->grammar->findTerminal(sp);
  StepParserState& st = stepState();
  if (!st.processors.empty()) return st.processors.back()->view.findTerminal(sp);
  // Before any processor: the spellings of the grammar whose tables were checked last.
  if (st.pendingSymtbl && st.pendingSymndx) {
    // symndx holds the offset of terminal t at t - 1; there stands a length byte and then the
    // characters, so 3 followed by RUN reads as RUN. The scan ends at "$$$", the last terminal,
    // which is compared first and so can itself be found.
    for (int t = 1; t < 65535; t++) {
      const uint8_t* p = st.pendingSymtbl + st.pendingSymndx[t - 1];
      std::string_view s((const char*)p + 1, p[0]);
      if (s == sp) return t;
      if (s == "$$$") break;
    }
  }
  return 0;
}

int32_t qorh_xttk(TokenAnchor* anchor, QorToken* token) {
  if (!anchor || !token) return 0;
  anchor->fetch(token);
  return token->symbol;
}

// Re-reads a name as a keyword. A keyword already in the token is kept; otherwise the first of
// keywordsFor() is taken, the exact spelling if there is one. Clearing isVariable makes
// StatementParser::resolve() try this keyword alone instead of also trying a name. A name with no
// matching keyword keeps its symbol.
int32_t qorh_xttklu(TokenAnchor* anchor, QorToken* token) {
  if (!anchor || !token) return 0;
  if (token->tokenClass == QOR_TK_NAMEX && anchor->grammar) {
    std::string up(token->text ? token->text : "", token->length);
    for (char& c : up) c = (char)toupper((unsigned char)c);
    const std::vector<int>* kw = anchor->grammar->keywordsFor(up);
    if (kw && !kw->empty()) {
      token->keyword = token->keyword > 0 ? token->keyword : (*kw)[0];
      token->symbol = token->keyword;
      token->isVariable = 0;
    }
  }
  if (anchor->current.offset == token->offset) anchor->current = *token;
  return token->symbol;
}

// Peeks without crossing the end of the statement, whereas qorh_ytokrla peeks with no such bound.
// Bad arguments also give the statement-end code.
int32_t qorh_xttkpk(TokenAnchor* anchor, int32_t ahead, QorToken* token) {
  if (!anchor || !token || ahead < 0) return QOR_TOKEN_STATEMENT_END;
  // Never look past the end of the statement.
  if (anchor->endWithin((size_t)ahead, token)) return QOR_TOKEN_STATEMENT_END;
  *token = anchor->peek((size_t)ahead);
  return token->symbol;
}

// Code 30 sets or clears the statement-end flag that qorh_xttkqsp reads. Code 32 with flag 1
// switches to the pushed text; with flag 0 it leaves that text or, when ordinary text is being
// read, skips the rest of the statement unless the current token already ends it. Anything else
// gives 1.
int32_t qorh_xttksp(TokenAnchor* anchor, int32_t code, int32_t flag) {
  if (!anchor) return 1;
  if (code == 30) {
    anchor->statementEnd = flag != 0;
    return 0;
  }
  if (code == 32 && flag == 1) {
    anchor->usePushed(true);
    return 0;
  }
  if (code == 32 && flag == 0) {
    if (anchor->readingPushed()) anchor->usePushed(false);
    else if (!isStatementEnd(anchor->current)) anchor->skipStatement();
    return 0;
  }
  return 1;
}

// Starts pushed text; qorh_xttpshb adds its lines, and qorh_xttksp with code 32 and flag 1 turns
// reading to it.
int32_t qorh_xttpshx(TokenAnchor* anchor) {
  if (!anchor) return 1;
  anchor->beginPush();
  return 0;
}

int32_t qorh_xttpshb(TokenAnchor* anchor, const char* line, int64_t length) {
  if (!anchor || !line || length < 0) return 1;
  return anchor->pushLine(line, (size_t)length) ? 0 : 1;
}

int32_t qorh_xttkqsp(TokenAnchor* anchor) { return anchor && anchor->statementEnd ? 1 : 0; }

// Gives up the tokens read ahead by going back to the offset of the first of them, so that their
// text is scanned afresh. With none ahead there is nothing to undo.
int32_t qorh_xttkrs(TokenAnchor* anchor) {
  if (!anchor) return 1;
  if (!anchor->ahead.empty()) anchor->rewindTo(anchor->ahead.front().offset);
  return 0;
}

// item counts from 0. A list slot answers only if it holds texts, and a single value only as item
// 0. *length is cleared first, so it is 0 whenever null comes back; the text stays the slot's.
const char* qorh_zparm(const OptionSlot* slot, int32_t item, int32_t* length) {
  if (length) *length = 0;
  if (!slot || !slot->present || !slot->items || item < 0) return nullptr;
  const char* text = nullptr;
  if (slot->isList) {
    if (slot->present != QOR_LIST_TEXTS || item >= slot->list.count) return nullptr;
    text = static_cast<const char* const*>(slot->items)[item];
  } else {
    if (item != 0) return nullptr;
    text = static_cast<const char*>(slot->items);
  }
  if (length && text) *length = (int32_t)std::strlen(text);
  return text;
}

int32_t qorh_zparmn(const OptionSlot* slot) {
  if (!slot || !slot->present) return 0;
  if (slot->isList) return slot->list.count;
  return slot->items ? 1 : 0;
}

void qorh_zstmtfr(ParsedStatement* node) {
  StepState* step = currentStep();
  if (!node || !step) return;
  // Unlink from the task's list; the session pool releases the memory.
  ParsedStatement** link = reinterpret_cast<ParsedStatement**>(&step->task.statementList);
  while (*link && *link != node) link = &(*link)->next;
  if (*link) *link = node->next;
  if (step->task.output && step->task.output->firstStatement == node) step->task.output->firstStatement = node->next;
  node->next = nullptr;
}

// Keeps only the pointers for qorh_xttkid, so the tables must stay in place as long as the step
// may use them.
int32_t qorh_wztxdotr(const uint8_t*, const uint16_t*, const uint8_t* symtbl, const uint16_t* symndx,
                      const uint8_t*, const uint16_t*) {
  StepParserState& st = stepState();
  st.pendingSymtbl = symtbl;
  st.pendingSymndx = symndx;
  return 0;
}

int32_t qorh_xsfixsym(int32_t, int32_t, int32_t, GrammarRecord**) { return 0; }

// Copies at most 32 bytes and adds no null, so the caller must go by the result: a 40-byte name
// gives 32 and sets *overflow to 1.
int32_t qorh_xtoknam(const TokenRecord* token, char* name, int32_t* overflow) {
  if (overflow) *overflow = 0;
  if (!token || !name || token->length <= 0 || !token->text) return 0;
  int32_t n = token->length;
  if (n > 32) {
    n = 32;
    if (overflow) *overflow = 1;
  }
  std::memcpy(name, token->text, (size_t)n);
  return n;
}

double qorh_xtoknum(const TokenRecord* token) {
  if (!token || !token->text || token->length <= 0) return 0;
  std::string s(token->text, (size_t)token->length);
  // A point not followed by a digit is a missing value, as in . alone or .A, while .5 goes on as a
  // number.
  if (s[0] == '.' && (s.size() == 1 || !isdigit((unsigned char)s[1]))) return qorMissingOf(s.size() > 1 ? s[1] : '.');
  char* end = nullptr;
  double v = std::strtod(s.c_str(), &end);
  return end && *end == 0 ? v : 0;
}

int32_t qorh_ytokrla(TokenAnchor* anchor, int32_t ahead, QorToken* token) {
  if (!anchor || !token || ahead < 0) return 0;
  *token = anchor->peek((size_t)ahead);
  return token->symbol;
}

// Appends a variable number to the slot numbered list in state->first and returns its index,
// counted from 0; -1 means bad arguments or no pool, -2 no room.
int32_t qorh_zaddvar(StatementParseState* state, int32_t list, int32_t variable) {
  MemPool* pool = sessionPool();
  if (!state || !state->first || list < 0 || list >= state->first->slotCount || !pool) return -1;
  OptionSlot* sl = &state->first->slots[list];
  if (!sl->isList) {
    std::memset(sl, 0, sizeof *sl);
    sl->isList = 1;
    sl->form = QOR_SLOT_LIST;
  }
  sl->present = QOR_LIST_VARIABLES;
  sl->kind = 11;
  // The capacity goes 0, 10, 20, 40: the 11th number moves 10 entries (40 bytes) to a new array of
  // 20, and the old array stays with the pool. The 1 << 29 bound keeps the doubling inside 32
  // bits.
  if (sl->list.count == sl->list.capacity) {
    if (sl->list.capacity >= (1 << 29)) return -2;
    int32_t cap = sl->list.capacity ? sl->list.capacity * 2 : 10;
    void* items = pool->allocate(pool, 4 * (int64_t)cap, QOR_ALLOC_ZERO);
    if (!items) return -2;
    if (sl->items) std::memcpy(items, sl->items, 4 * (size_t)sl->list.count);
    sl->items = items;
    sl->list.capacity = cap;
  }
  static_cast<int32_t*>(sl->items)[sl->list.count] = variable;
  return sl->list.count++;
}

// Expands a variable list into pool memory. *numbers takes one of two forms: variable numbers as
// int32 when expandVariableList() did the work, or a packed block of names when a numbered range
// has no input data set. On failure the result is -1, *numbers is null and *count is 0.
int32_t qorh_zaddlst(StatementParseState* state, int32_t kind, const char* first, int32_t firstLength,
                     const char* last, int32_t lastLength, int32_t** numbers, int32_t* count) {
  if (numbers) *numbers = nullptr;
  if (count) *count = 0;
  std::string a(first ? first : "", first && firstLength > 0 ? (size_t)firstLength : 0);
  std::string b(last ? last : "", last && lastLength > 0 ? (size_t)lastLength : 0);
  std::vector<int32_t> out;
  std::string missing;
  ParserMessage m;
  m.text = kind == LIST_PREFIX ? a + ":" : b.empty() ? a : a + "-" + b;
  if (kind == LIST_NUMBERED && (!state || !state->inputDataSet)) {
    // No data set: the names themselves, as a packed name list.
    std::vector<std::string> names;
    ListError e = numberedNames(a, b, &names);
    if (e == ListError::None) {
      MemPool* pool = sessionPool();
      // Block layout: the last index as 8 bytes at 0x18, then from 0x20 each name as a length byte
      // and its characters, hence the cut at 255. A1 to A3 take 32 + 3 * 3 = 41 bytes, with last
      // index 2.
      size_t bytes = 0x20;
      for (const std::string& n : names) bytes += 1 + std::min<size_t>(n.size(), 255);
      uint8_t* block = pool ? static_cast<uint8_t*>(pool->allocate(pool, (int64_t)bytes, QOR_ALLOC_ZERO)) : nullptr;
      if (!block) return -1;
      int64_t lastIndex = (int64_t)names.size() - 1;
      std::memcpy(block + 0x18, &lastIndex, sizeof lastIndex);
      uint8_t* p = block + 0x20;
      for (const std::string& n : names) {
        size_t len = std::min<size_t>(n.size(), 255);
        *p++ = (uint8_t)len;
        std::memcpy(p, n.data(), len);
        p += len;
      }
      if (numbers) *numbers = reinterpret_cast<int32_t*>(block);
      if (count) *count = (int32_t)names.size();
      return 0;
    }
    m.number = MSG_NUMBER_LIST;
    m.detail = e == ListError::TooLong ? "the range is too long"
                                       : "the names of a numbered range must differ only in their numbers";
    logParserMessage(m);
    return -1;
  }
  switch (expandVariableList(hostDataHooks(), state ? state->inputDataSet : nullptr, kind, a,
                             kind == LIST_PREFIX ? a : b, &out, &missing)) {
    case ListError::None: {
      MemPool* pool = sessionPool();
      // The 4 spare bytes keep the request above zero even for an empty list.
      int32_t* p = pool ? static_cast<int32_t*>(pool->allocate(pool, 4 * (int64_t)out.size() + 4, 0)) : nullptr;
      if (!p) return -1;
      std::copy(out.begin(), out.end(), p);
      if (numbers) *numbers = p;
      if (count) *count = (int32_t)out.size();
      return 0;
    }
    case ListError::NoDataSet:
      m.number = MSG_NO_DATASET;
      break;
    case ListError::NotFound:
      m.number = MSG_NO_VARIABLE;
      m.text = missing;
      break;
    case ListError::Empty:
      m.number = MSG_NO_VARIABLE;
      break;
    case ListError::BadRange:
      m.number = MSG_NUMBER_LIST;
      m.detail = "the names of a numbered range must differ only in their numbers";
      break;
    case ListError::TooLong:
      m.number = MSG_NUMBER_LIST;
      m.detail = "the range is too long";
      break;
  }
  logParserMessage(m);
  return -1;
}

// The step's statement parse through the compiler: the grammar's statements
// become parsed-statement nodes, programming statements are kept by the
// compiler with their symbols, and the procedure's two callbacks run.
#include <cctype>
#include <cstdlib>
#include <cstring>
#include <set>
#include <string>

#include "compiler/compiler_program.h"
#include "core/host_services.h"
#include "core/session.h"
#include "core/session_impl.h"
#include "parser/parser_hooks.h"
#include "parser/statement_processor.h"
#include "parser/statement_text.h"
#include "parser/tokenizer.h"
#include "compiler/program_parse.h"
#include "qor/runtime/step_output_context.h"

namespace qor::host::compiler {
namespace {

// Runs a step's statements through the grammar parser while diverting programming statements into
// the compiler's program. qorh_cmppars builds a Run, publishes it in g_run and hooks a
// ProgramReader into the statement processor; the reader claims a statement, converts its tokens
// and passes them to keepStatement, which stores the statement and registers its symbols. The
// statement callbacks find the Run through g_run, call the procedure's own callbacks and collect
// the names used by MODEL and RANDOM. keepProgramText is a second way in, which tokenizes a plain
// text and needs no Run. A refused statement leaves code 3000 in the context, which ends the parse
// at the next statement start.
std::string upper(const char* text, size_t length) {
  std::string s(text ? text : "", length);
  for (char& c : s) c = (char)std::toupper((unsigned char)c);
  return s;
}

bool isPunct(const QorToken& t, char c) {
  return t.tokenClass == 0 && t.length == 1 && t.text && t.text[0] == c;
}
// Either a statement terminator or the end of the input, which shows as symbol 0 with class -1.
bool isEnd(const QorToken& t) { return t.symbol == QOR_TK_ENDJB || (t.symbol == 0 && t.tokenClass == -1); }

// Words that open a statement of the programming language.
const std::set<std::string>& statementWords() {
  // The words are in upper case, so callers convert before looking up. ProgramReader::claims
  // consults them only after the grammar has had its chance.
  static const std::set<std::string> words = {
      "ABORT",   "ARRAY",      "ATTRIB",     "CALL",       "CMT",      "CONTINUE", "DECLARE", "DELETE",
      "DELETEFUNC", "DELETESUBR", "DELFUNC", "DELSUBR",   "DO",       "DROP",     "ELSE",    "END",
      "ENDFUNC", "ENDSUB",     "EXTERNC",    "FILE",       "FORMAT",   "FUNCTION", "FUNC",     "GO",      "GOTO",
      "IF",      "INC",        "INCLUDE",    "KEEP",       "LABEL",    "LEAVE",    "LENGTH",  "LINK",
      "LISTFUNC", "LISTSUBR",  "OUTARGS",    "OUTARG",     "POINTER",  "PUT",      "RETAIN",  "RETURN",
      "SELECT",  "WHEN",       "OTHERWISE",  "STATIC",     "STOP",     "STRUCT",   "SUBROUTINE", "SUB",
      "__PGSEGMENT__", "__PROCINSERT__"};
  return words;
}

// Words inside a statement that are the language's, not symbols.
const std::set<std::string>& languageWords() {
  // keepStatement skips these words when it looks for symbols, but only after the first token, so
  // an assignment such as min = 3 still makes MIN a symbol.
  static const std::set<std::string> words = {"IF", "THEN", "ELSE", "DO", "END", "TO", "BY", "WHILE",
                                              "UNTIL", "AND", "OR", "NOT", "EQ", "NE", "LT", "LE",
                                              "GT", "GE", "IN", "OF", "WHEN", "OTHERWISE", "SELECT",
                                              "RETURN", "GOTO", "GO", "LEAVE", "CONTINUE", "STOP",
                                              "ARRAY", "ABORT", "DELETE", "MIN", "MAX"};
  return words;
}

// One cmppars call: the procedure's callbacks and the context.
struct Run {
  CmpContext* context = nullptr;
  CompilerProgram* program = nullptr;
  CmpOptionCallback option = nullptr;
  CmpStatementCallback statement = nullptr;
  // Keeps the option callback to one call per parse; it starts out true when there is no callback.
  bool optionDone = false;
  int32_t insertAt = -1;  // generated text placed before the program: the next index
  parser::ParseEnv* env = nullptr;  // its lookup data set is the procedure's once known
};
// The parser's statement callbacks receive no pointer to the Run, so they find it here. It is null
// while no parse is active on the thread, and they then do nothing.
thread_local Run* g_run = nullptr;

ProgramToken programToken(const QorToken& k) {
  ProgramToken t;
  t.line = k.line;
  t.column = k.column;
  t.text.assign(k.text ? k.text : "", k.length > 0 ? (size_t)k.length : 0);
  // The many token classes shrink to the few kinds the program parser knows. Only numbers and
  // missing values carry a value over, and any class not named here counts as punctuation.
  switch (k.tokenClass) {
    case QOR_TK_NAMEX:
    case QOR_TK_COMPOUND:
    case QOR_TK_FMT:
    case QOR_TK_CATNAME:
      t.kind = ProgramToken::Name;
      break;
    case QOR_TK_VLITERAL: t.kind = ProgramToken::NameLiteral; break;
    case QOR_TK_QS: t.kind = ProgramToken::String; break;
    case QOR_TK_INT:
    case QOR_TK_NBR:
    case QOR_TK_DATE:
    case QOR_TK_TIME:
    case QOR_TK_DATETIME:
      t.kind = ProgramToken::Number;
      t.value = k.value;
      break;
    case QOR_TK_MISSING:
      t.kind = ProgramToken::Missing;
      t.value = k.value;
      break;
    default: t.kind = ProgramToken::Punct; break;
  }
  return t;
}

// The reading loops stop at the terminator without storing it, so a semicolon token is made here
// to close the list that keepStatement receives.
ProgramToken statementEnd(int32_t line) {
  ProgramToken t;
  t.kind = ProgramToken::Punct;
  t.text = ";";
  t.line = line;
  return t;
}

// A refused statement: its message, and the context carries the step's code.
bool refuse(CmpContext* c, const ProgramToken& head) {
  // A name literal or punctuation at the head is not a keyword and cannot be refused.
  if (head.kind != ProgramToken::Name) return false;
  const std::string w = upper(head.text.data(), head.text.size());
  if (!isRefusedStatement(w)) return false;
  compilerMessage(2, w.c_str());
  if (c) {
    // onStatementStart tests for exactly this code, so the two places must change together.
    c->compileError = 3000;
    c->errorText = "refused statement";
  }
  return true;
}

// Reads a programming statement and keeps it with its symbols.
class ProgramReader : public parser::ProgramStatementHook {
 public:
  explicit ProgramReader(Run* run) : run_(run) {}

  bool claims(const QorToken& head, const QorToken& second, bool grammarStarts) override {
    // An equals sign in second place outranks the grammar: model = 3 is an assignment even though
    // MODEL may open a grammar statement.
    if (isPunct(second, '=')) return true;
    if (grammarStarts) return false;
    // A bracket or brace after the first word means an array element, as in x[2] = 5, but only
    // when the grammar does not start a statement with that word.
    if (isPunct(second, '[') || isPunct(second, '{')) return true;
    return statementWords().count(upper(head.text, (size_t)head.length)) != 0;
  }

  void take(TokenAnchor& anchor) override {
    std::vector<QorToken> tokens;
    QorToken t;
    // After the loop t still holds the end token, whose offset bounds the statement's text and
    // definition below.
    for (;;) {
      anchor.fetch(&t);
      if (isEnd(t)) break;
      tokens.push_back(t);
    }
    // A lone terminator is dropped, which also makes front() and back() below valid.
    if (tokens.empty()) return;
    std::string text;
    if (!anchor.readingPushed()) {
      text = parser::statementText(anchor.text, tokens.front().offset, t.offset + t.rawLength, {});
    } else {
      // For pushed tokens the text is not cut from the anchor but rebuilt from the tokens with one
      // blank between them, as in "x = a + 1;".
      for (const QorToken& k : tokens) {
        if (!text.empty()) text += ' ';
        text.append(k.text ? k.text : "", (size_t)k.length);
      }
      text += ';';
    }
    std::vector<ProgramToken> program;
    program.reserve(tokens.size() + 1);
    for (const QorToken& k : tokens) program.push_back(programToken(k));
    program.push_back(statementEnd(tokens.back().line));
    // This comes before keepStatement, so a refused statement is neither stored nor counted.
    if (refuse(run_->context, program.front())) return;
    // An assignment's definition as written in the step.
    std::string definition;
    if (!anchor.readingPushed() && tokens.size() >= 3 && isPunct(tokens[1], '=')) {
      // The definition runs from just after the equals sign to the end token. In "y = a + b;" that
      // is offset 3 up to 9, which gives " a + b"; keepStatement trims the blank.
      const size_t from = (size_t)(tokens[1].offset + tokens[1].rawLength);
      const size_t to = (size_t)t.offset;
      if (to > from && to <= anchor.text.size()) definition.assign(anchor.text.substr(from, to - from));
    }
    // Without a definition a null pointer is passed, and keepStatement takes the part after the
    // equals sign in the text instead.
    keepStatement(run_->program, program, text, anchor.readingPushed() || run_->context->compilingGenerated,
                  run_->insertAt, definition.empty() ? nullptr : &definition);
    // Moving the index on keeps inserted statements in their own order: the first goes to 0, the
    // next to 1, and the program's statements follow.
    if (run_->insertAt >= 0) run_->insertAt++;
    run_->context->programStatements++;
  }

 private:
  Run* run_;
};

void clearNames(CmpContext* c) {
  // Only the list head and the count are reset; the entries remain in the program's names.
  c->collectedNames = nullptr;
  c->collectedCount = 0;
}

// The program symbols that a MODEL or RANDOM statement names and that are not
// variables of the procedure's data set.
void collectNames(Run* run, const ParsedStatement* node, const char* tag) {
  CmpContext* c = run->context;
  // The old list goes before the text is tested, so a statement without text leaves an empty list
  // and not that of an earlier statement.
  clearNames(c);
  if (!node->text) return;
  const std::string text(node->text, node->textLength > 0 ? (size_t)node->textLength : std::strlen(node->text));
  std::set<std::string> seen;
  // Entries are appended through the tail pointer, so the list keeps the order of first appearance
  // in the statement.
  CmpNameEntry** tail = &c->collectedNames;
  size_t i = 0;
  // Skip the keyword.
  while (i < text.size() && (std::isalnum((unsigned char)text[i]) || text[i] == '_')) i++;
  while (i < text.size()) {
    const char ch = text[i];
    if (ch == '\'' || ch == '"') {
      // Quoted text is skipped so that words in it are not taken for symbols; an unclosed quote
      // ends the scan.
      const size_t e = text.find(ch, i + 1);
      i = e == std::string::npos ? text.size() : e + 1;
      continue;
    }
    if (!(std::isalpha((unsigned char)ch) || ch == '_')) {
      i++;
      continue;
    }
    size_t j = i;
    while (j < text.size() && (std::isalnum((unsigned char)text[j]) || text[j] == '_')) j++;
    const std::string name = text.substr(i, j - i);
    i = j;
    CompilerProgram::Symbol* s = run->program->find(name.data(), (int32_t)name.size());
    // Words the program does not know, such as keywords and distribution names, drop out here, as
    // do repeats in any letter case.
    if (!s || !seen.insert(upper(name.data(), name.size())).second) continue;
    int32_t number = 0;
    void* lookup = run->env ? run->env->defaultLookup : nullptr;
    // A return of 0 means the name was found in the lookup data set. Without a lookup data set no
    // name is excluded this way.
    if (lookup && qorh_xvfind(static_cast<QorDataSet*>(lookup), name.data(), (int64_t)name.size(), &number, 0) == 0)
      continue;
    run->program->names.emplace_back();
    // The list links these entries by address, so names must be a container whose elements stay
    // put as it grows.
    CmpNameEntry& e = run->program->names.back();
    e.next = nullptr;
    e.name = s->record.name;
    e.length = s->record.length;
    // Exactly four bytes are copied, so callers pass four-character tags: MODE and RAND.
    std::memcpy(e.tag, tag, 4);
    *tail = &e;
    tail = &e.next;
    c->collectedCount++;
  }
}

int32_t onStatementStart(StatementProcessor*, QorToken* token, ParsedStatement*) {
  Run* run = g_run;
  if (!run) return 0;
  if (run->context->compileError == 3000) return -1;  // a refused statement ends the parse
  int32_t rc = run->statement ? run->statement(run->context, token) : 0;
  // The names are cleared only after the procedure's callback, which can therefore still read
  // those collected from the statement before.
  clearNames(run->context);
  return rc < 0 ? -1 : 0;
}

int32_t onStatementEnd(StatementProcessor*, QorToken*, ParsedStatement* node) {
  Run* run = g_run;
  if (!run || !node) return 0;
  if (node->isProcedure && !run->optionDone) {
    // Set before the call, so the flag holds even if the callback does not return.
    run->optionDone = true;
    if (run->option) run->option(nullptr, nullptr, run->context);
  }
  // Collecting happens at the end of the statement, when its node and text are available; the list
  // then lives until the next statement starts.
  if (qorKeywordIs(node, "MODEL")) collectNames(run, node, "MODE");
  else if (qorKeywordIs(node, "RANDOM")) collectNames(run, node, "RAND");
  return 0;
}

// A format as a FORMAT statement writes it: w.d, name w.d or $w. (a period in it).
bool isFormatToken(const ProgramToken& k) {
  return (k.kind == ProgramToken::Name || k.kind == ProgramToken::Number) && k.text.find('.') != std::string::npos;
}

void setFormat(CompilerProgram* p, CompilerProgram::Symbol* s, const std::string& text) {
  // The attribute record points into this stored string and the symbol points at the record, so
  // neither container may move or drop its elements while the symbol is in use.
  p->attributeTexts.push_back(text);
  p->attributeRecords.emplace_back();
  CmpSymbolAttributes& a = p->attributeRecords.back();
  // Existing attributes are copied first, so a new format changes only the format fields and keeps
  // the others.
  if (s->record.attributes) a = *s->record.attributes;
  a.formatName = p->attributeTexts.back().c_str();
  a.formatNameLength = (int32_t)text.size();
  a.formatWidth = 0;
  const size_t dot = text.find('.');
  // The caller must pass a text with a period. "8.2" gives 2 decimals; "best12." has nothing after
  // the period and gives 0. The width field stays 0, and any width remains part of the name text.
  a.formatDecimals = dot + 1 < text.size() ? std::atoi(text.c_str() + dot + 1) : 0;
  s->record.attributes = &a;
}

}  // namespace

// Stores one statement and registers the symbols it mentions, marking each as assigned or used
// from its place among the tokens. This is a first estimate made without a syntax tree. The tokens
// must include the closing semicolon, since the test for a character assignment counts it.
void keepStatement(CompilerProgram* p, const std::vector<ProgramToken>& tokens, const std::string& text,
                   bool generated, int32_t insertAt, const std::string* definition) {
  CompilerProgram::Statement st;
  st.text = text;
  st.tokens = tokens;
  st.generated = generated;
  // Both lookups test the index first, so looking one token ahead at the end of the statement just
  // gives false.
  auto punct = [&](size_t i, const char* s) {
    return i < tokens.size() && tokens[i].kind == ProgramToken::Punct && tokens[i].text == s;
  };
  auto nameToken = [&](size_t i) {
    return i < tokens.size() && (tokens[i].kind == ProgramToken::Name || tokens[i].kind == ProgramToken::NameLiteral);
  };
  const bool assignment = nameToken(0) && punct(1, "=");
  // An assignment inside the statement: after THEN, ELSE, OTHERWISE, DO, or
  // after the condition of WHEN (the syntax tree marks them all later).
  const bool when = nameToken(0) && upper(tokens[0].text.data(), tokens[0].text.size()) == "WHEN";
  // In "if a > 0 then b = 1;" b follows THEN and precedes an equals sign, so it counts as assigned
  // while a is only used. In "if a = 1" the word before a is IF, so that equals sign is a
  // comparison.
  auto opensAssignment = [&](size_t i) {
    if (i == 0 || !punct(i + 1, "=")) return false;
    const ProgramToken& b = tokens[i - 1];
    if (b.kind == ProgramToken::Name) {
      const std::string w = upper(b.text.data(), b.text.size());
      return w == "THEN" || w == "ELSE" || w == "OTHERWISE" || w == "DO";
    }
    return when && punct(i - 1, ")");
  };
  // FORMAT names, format, names, format ...: the formats are kept with the
  // symbols (the procedure formats the values it shows of them).
  const bool format = nameToken(0) && !assignment && upper(tokens[0].text.data(), tokens[0].text.size()) == "FORMAT";
  std::vector<CompilerProgram::Symbol*> unformatted;
  for (size_t i = 0; i < tokens.size(); i++) {
    const ProgramToken& k = tokens[i];
    if (format && i > 0 && isFormatToken(k)) {
      // A format applies to the names waiting since the last one: "format a b 8.2 c best5.;" gives
      // 8.2 to a and b, and best5. to c.
      for (CompilerProgram::Symbol* s : unformatted) setFormat(p, s, k.text);
      unformatted.clear();
      continue;
    }
    if (!nameToken(i) || k.text.empty()) continue;
    const std::string word = upper(k.text.data(), k.text.size());
    // Only in an assignment is the first word a symbol; in other statements it is the keyword.
    if (i == 0 && !assignment) continue;  // the statement's keyword
    if (i > 0 && k.kind == ProgramToken::Name && languageWords().count(word)) continue;
    const bool call = punct(i + 1, "(");
    // A name before a parenthesis is taken for a function unless the program already has a symbol
    // of that name, so what was read earlier matters.
    if (call && !p->find(k.text.data(), (int32_t)k.text.size())) continue;  // a function
    CompilerProgram::Symbol* s = p->add(k.text.data(), (int32_t)k.text.size(), 'n');
    if (assignment && i == 0) {
      s->record.assigned = 1;
      // Four tokens mean a name, an equals sign, one string and the semicolon. Such an assignment
      // makes the symbol character, unless it is a data set variable or character already: x =
      // 'abc'; gives it size 3.
      if (tokens.size() == 4 && tokens[2].kind == ProgramToken::String && s->record.variable <= 0 &&
          s->record.type != 'c') {
        s->record.type = 'c';
        s->text.assign((size_t)std::max<size_t>(tokens[2].text.size(), 1), ' ');
        // The value points into the symbol's own text, so that string must not be resized without
        // setting value and size again.
        s->record.value = s->text.data();
        s->record.size = (int32_t)s->text.size();
      }
      const size_t eq = text.find('=');
      s->definition = definition ? *definition : eq == std::string::npos ? text : text.substr(eq + 1);
      // Trailing semicolons and blanks are trimmed, then white space at both ends, so the
      // definition holds the bare expression.
      while (!s->definition.empty() && (s->definition.back() == ';' || s->definition.back() == ' '))
        s->definition.pop_back();
      while (!s->definition.empty() && std::isspace((unsigned char)s->definition.front())) s->definition.erase(0, 1);
      while (!s->definition.empty() && std::isspace((unsigned char)s->definition.back())) s->definition.pop_back();
      // Only a statement that is itself an assignment gets a target; one nested after THEN or DO
      // just marks its symbol as assigned.
      st.target = &s->record;
    } else if (opensAssignment(i)) {
      s->record.assigned = 1;
    } else {
      s->record.used = 1;
      if (format) unformatted.push_back(s);
    }
  }
  // An index outside the list, including the usual -1, means append.
  if (insertAt >= 0 && insertAt <= (int32_t)p->statements.size())
    p->statements.insert(p->statements.begin() + insertAt, std::move(st));
  else
    p->statements.push_back(std::move(st));
}

// Splits a text into statements and keeps each one, returning how many were kept, or -1 when the
// program or grammar is unusable or a statement is refused. Statements kept before a refusal stay
// in the program.
int32_t keepProgramText(CmpContext* context, const GrammarRecord* grammar, const std::string& text) {
  CompilerProgram* p = programOf(context);
  parser::GrammarView view;
  std::string why;
  if (!p || !grammar || !view.init(grammar, &why)) return -1;
  parser::Tokenizer tokenizer;
  tokenizer.reset(text, 1, &view);
  std::vector<ProgramToken> statement;
  int32_t kept = 0;
  size_t begin = 0;
  for (;;) {
    QorToken t;
    tokenizer.next(&t);
    // A statement is stored only when its terminator is met, so the text must end with a
    // semicolon.
    if (t.tokenClass == -1) break;
    if (t.tokenClass == QOR_TK_ENDJB) {
      if (statement.empty()) continue;
      statement.push_back(statementEnd(t.line));
      if (refuse(context, statement.front())) return -1;
      // The cut includes the semicolon: in "a=1;b=2;" the first terminator is at offset 3, so four
      // characters are taken and the next statement begins at 4.
      keepStatement(p, statement, text.substr(begin, (size_t)t.offset + 1 - begin), false, -1, nullptr);
      context->programStatements++;
      kept++;
      statement.clear();
      begin = (size_t)t.offset + 1;
      continue;
    }
    statement.push_back(programToken(t));
  }
  return kept;
}

}  // namespace qor::host::compiler

using namespace qor::host;
using namespace qor::host::compiler;

// Returns QOR_RC_ERROR when the parse cannot be set up, QOR_RC_SYNTAX when a statement failed and
// 0 otherwise. A parse that was only stopped also returns 0, so callers must look at the anchor's
// status as well.
int32_t qorh_cmppars(const GrammarRecord* grammar, CmpParseAnchor* anchor, void*, CmpOptionCallback option, void*,
                     CmpStatementCallback statement, void* scratch, CmpContext* context) {
  CompilerProgram* program = programOf(context);
  if (!grammar || !anchor || !program) {
    if (anchor) anchor->status = 1;
    return (int32_t)QOR_RC_ERROR;
  }
  StatementProcessor* sp = qorh_xsstmti(grammar, nullptr, nullptr, nullptr, nullptr);
  TokenAnchor* tokens = qorh_xtanch(nullptr);
  Session* session = Session::current();
  if (!sp || !tokens || !session) {
    anchor->status = 1;
    return (int32_t)QOR_RC_ERROR;
  }
  // Outside a task there is no output context, and each later use of out allows for that.
  StepOutputContext* out = session->gcb()->task ? session->gcb()->task->output : nullptr;
  Run run;
  run.context = context;
  run.program = program;
  run.option = option;
  run.statement = statement;
  run.optionDone = option == nullptr;
  // Generated text whose kind word is negative goes before the program's
  // statements (the mean and variance functions), otherwise after them.
  if (context->compilingGenerated && scratch && *static_cast<const int32_t*>(scratch) < 0) run.insertAt = 0;
  ProgramReader reader(&run);
  // The hook points to an object on this stack frame; the Scope below takes it off again before
  // the reader is destroyed.
  sp->programHook = &reader;
  ParserCallbackEntry table[QOR_PARSER_CALLBACKS] = {};
  table[1].before = &onStatementStart;
  table[1].after = &onStatementEnd;

  parser::ParseEnv env;
  env.pool = session->gcb()->sessionPool;
  env.report = &parser::logParserMessage;
  env.data = parser::hostDataHooks();
  env.state = qorh_xspstate();
  env.defaultLookup = out ? out->lookupDataSet : nullptr;
  // A statement may name a symbol of the program, read before or after it: a
  // name the program has not met yet becomes its symbol here (the procedure
  // checks that the program assigns it).
  env.computedVariable = [program, context](const char* name, int32_t length) -> int32_t {
    CompilerProgram::Symbol* s = program->find(name, length);
    if (!s && length > 0) s = program->add(name, length, 'n');
    return s ? qorh_cmpsymn(&s->record, context) : 0;
  };
  // collectNames reads the lookup data set through this pointer, so it sees one that is set while
  // the parse is running.
  run.env = &env;
  if (out) {
    env.traceSyntax = out->syntaxDebug != 0;
    env.traceSemantics = out->semanticsDebug != 0;
  }
  // The callbacks may leave through xexit: the run is reachable only while
  // this parse is on the stack.
  struct Scope {
    // The outer run is saved and restored, so a parse started from inside a callback does not cut
    // off the one around it.
    Run* saved;
    StatementProcessor* sp;
    Scope(Run* r, StatementProcessor* p) : saved(g_run), sp(p) { g_run = r; }
    ~Scope() {
      g_run = saved;
      sp->programHook = nullptr;
    }
  } scope(&run, sp);
  // Decided before parsing, because anchor->first is filled in afterwards. Parses of pushed tokens
  // and later calls on the same anchor leave the step's statement list alone.
  const bool mainParse = anchor->first == nullptr && !tokens->readingPushed();
  StepState* step = currentStep();
  if (step) env.failedStatements = &step->failedStatements;
  // The callbacks of the main parse see the statements read so far.
  parser::StepParseResult r = parser::parseStep(sp, tokens, env, table, [&](ParsedStatement* first) {
    if (!mainParse) return;
    if (out) out->firstStatement = first;
    if (step) step->task.statementList = first;
  });
  if (out && r.failedStatements) out->parseError = 1;
  if (mainParse) {
    anchor->first = r.first;
    if (out) {
      out->firstStatement = r.first;
      // The lookup data set may have been set during the parse, so it is handed back to the output
      // context.
      if (env.defaultLookup) out->lookupDataSet = env.defaultLookup;
    }
    if (step) step->task.statementList = r.first;
  }
  // Failures add up over all calls with this anchor, and the status is only ever set here, not
  // reset.
  anchor->failedStatements += r.failedStatements;
  if (r.failedStatements || r.stopped) anchor->status = 1;
  return r.failedStatements ? (int32_t)QOR_RC_SYNTAX : 0;
}

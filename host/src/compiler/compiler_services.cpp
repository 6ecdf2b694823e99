// The compiler services that work on the syntax tree: checking, code
// generation, the runs and the report of their problems.
#include <algorithm>
#include <cmath>
#include <cstring>

#include "compiler/compiler_program.h"
#include "compiler/program_parse.h"
#include "core/host_messages.h"
#include "core/host_services.h"
#include "core/session_impl.h"

namespace qor::host::compiler {

// The tree of the program's statements, built again when statements were
// added since it was built.
ProgramTree* treeOf(CompilerProgram* p) {
  if (!p) return nullptr;
  // The statement count is the only sign of change, so a statement edited in place does not lead
  // to a new tree.
  if (p->tree && p->treeStatements == (int32_t)p->statements.size()) return p->tree.get();
  p->tree = std::make_unique<ProgramTree>();
  // Code made from the old tree goes with it, so the next run has to generate again.
  p->code.reset();
  std::vector<ProgramToken> tokens;
  for (const CompilerProgram::Statement& s : p->statements) tokens.insert(tokens.end(), s.tokens.begin(), s.tokens.end());
  parseProgram(p, tokens, p->tree.get());
  p->treeStatements = (int32_t)p->statements.size();
  // This only raises the flag; qorh_cmpinit is what sets it back to 0.
  if (p->tree->errors && p->context) p->context->compileError = 1;
  return p->tree.get();
}

// Reports the problems the step's runs counted, each kind once.
void reportProblemTotals(CompilerProgram* p) {
  static const int32_t kMessage[kProblemKinds] = {11, 12, 13};
  for (int k = 0; k < kProblemKinds; k++) {
    // A kind is reported only after qorh_cmppxrc has flagged it. Clearing the flag below while
    // keeping the count means a second call logs nothing until the kind is flagged again.
    if (!p->problems.reported[k] || p->problems.count[k] == 0) continue;
    compilerMessage(kMessage[k], (long long)p->problems.count[k], (long long)p->problems.firstObservation[k]);
    p->problems.reported[k] = false;
  }
}

namespace {

int32_t fetchObservation(CompilerProgram* p) {
  // Nothing to fetch: the program runs whether or not the reader has a row.
  if (!p->dataSet || p->dataVector.empty()) return 0;
  QorDataReader* reader = qorh_xoreadr(p->dataSet);
  // No current row ends the run with status 3 before the observation is counted.
  if (!reader || !reader->currentRow) return 3;
  for (CmpSymbol* s : p->dataVector) {
    // Values go wherever the symbol points now, so storage bound by the procedure is filled
    // directly.
    int32_t rc = s->type == 'c' ? qorh_xvget1c(reader, s->variable, static_cast<char*>(s->value))
                                : qorh_xvget1f(reader, s->variable, static_cast<double*>(s->value));
    if (rc != 0) return 3;
  }
  return 0;
}

// _N_ counts on from its value, so that a procedure that sets it back to 0
// restarts the count.
void countObservation(CompilerProgram* p) {
  // The symbol wins over the field when both exist: if the procedure sets _N_ to 0 after 40 runs,
  // the next run makes both 1, not 41.
  p->observations++;
  if (CompilerProgram::Symbol* n = p->counter)
    if (n->record.type == 'n') {
      double* value = static_cast<double*>(n->record.value);
      *value += 1;
      p->observations = (int64_t)*value;
    }
}

// The last fatal run, for cmppxrc.
struct FatalRun {
  int32_t kind = 0;
  int32_t line = 0;
  double index = 0;
  std::string array;
};
// Filled by runProgram and emptied by qorh_cmppxrc once reported. It is kept per thread, not per
// context.
thread_local FatalRun g_fatal;

int32_t runProgram(CmpContext* context, int level) {
  CompilerProgram* p = programOf(context);
  if (!p) return 3;
  const int32_t fetched = fetchObservation(p);
  if (fetched) return fetched;
  countObservation(p);
  if (!p->code) {
    // A program without statements runs as nothing; otherwise code must exist.
    if (p->statements.empty()) return 0;
    // Reached on the first run and after treeOf has dropped the code. Failed generation gives
    // status 3 with the observation already counted.
    if (qorh_cmpgen(context) != 0) return 3;
  }
  RunState st;
  st.problems = &p->problems;
  st.observation = p->observations;
  // The level is held within 0 to 3, so -2 runs as 0 and 7 as 3.
  const int32_t status = runCode(*p->code, level < 0 ? 0 : level > 3 ? 3 : level, &st);
  if (status >= 3) {
    // The run state ends with this function, so the details are copied out, the array name as a
    // string of its own.
    g_fatal.kind = st.fatalKind;
    g_fatal.line = st.fatalLine;
    g_fatal.index = st.fatalIndex;
    g_fatal.array = st.fatalArray ? st.fatalArray : "";
  }
  return status;
}

}  // namespace
}  // namespace qor::host::compiler

using namespace qor::host;
using namespace qor::host::compiler;

int32_t qorh_cmpdfla(void* flagPool, int32_t, int32_t, int32_t, int32_t, CmpContext* context) {
  (void)flagPool;
  CompilerProgram* p = programOf(context);
  if (!p) return 1;
  treeOf(p);
  return 0;
}

int32_t qorh_cmpchck(int32_t, int32_t* problems, int32_t* syntax, int32_t* limits, CmpContext* context) {
  CompilerProgram* p = programOf(context);
  ProgramTree* t = treeOf(p);
  // Without a program there is no tree, and that counts as one syntax error.
  const int32_t errors = t ? t->errors : 1;
  const int32_t overLimit = t ? t->limits : 0;
  if (problems) *problems = errors;
  // The error total includes the exceeded limits: 3 errors with 1 over a limit give 3, 2 and 1.
  if (syntax) *syntax = errors - overLimit;
  if (limits) *limits = overLimit;
  return errors ? 1 : 0;
}

int32_t qorh_cmpgen(CmpContext* context) {
  CompilerProgram* p = programOf(context);
  ProgramTree* t = treeOf(p);
  if (!t || t->errors) return 1;
  // The marks have to be set before generateCode walks the tree.
  markUnusedDerivatives(p);
  auto code = std::make_unique<ProgramCode>();
  if (!generateCode(t, code.get())) return 1;
  // Symbols bound to the procedure's storage keep their values between runs.
  auto own = [p](CmpSymbol* s) {
    CompilerProgram::Symbol* k = p->find(s->name, s->length);
    // A symbol is the program's own while its value still points into its table entry. Binding by
    // qorh_cmpsyma or qorh_cmplstg moves the pointer away, which takes the symbol off the reset
    // lists below.
    return !k || s->value == &k->number || s->value == k->text.data();
  };
  auto& rn = code->resetNumeric;
  rn.erase(std::remove_if(rn.begin(), rn.end(), [&](CmpSymbol* s) { return !own(s); }), rn.end());
  auto& rc = code->resetCharacter;
  rc.erase(std::remove_if(rc.begin(), rc.end(), [&](CmpSymbol* s) { return !own(s); }), rc.end());
  // Stored only after generation succeeded; the early returns leave the program's code as treeOf
  // left it.
  p->code = std::move(code);
  // A name the program reads that nothing gives a value (no assignment, no
  // data set variable, no storage of the procedure) is missing throughout.
  for (CompilerProgram::Symbol& k : p->symbols) {
    const CmpSymbol& r = k.record;
    bool retained = false;
    for (CmpSymbol* q : t->retained) retained = retained || q == &r;
    // Names that begin with an underscore, such as _N_, are left out of the message.
    if (r.used && !r.assigned && r.variable <= 0 && !r.derivativeKind && !retained && own(&k.record) &&
        !k.name.empty() && k.name[0] != '_')
      compilerMessage(19, k.name.c_str());
  }
  // RETAIN initial values are set once, when the code is made.
  for (auto& r : t->retainInitial)
    if (r.first->type == 'n') *static_cast<double*>(r.first->value) = r.second;
  for (auto& r : t->retainInitialText)
    if (r.first->type == 'c') {
      char* dst = static_cast<char*>(r.first->value);
      // The text is cut or padded with blanks to the symbol's size: for size 4, "ab" becomes "ab"
      // and two blanks, and "abcdef" becomes "abcd".
      const size_t n = std::min(r.second.size(), (size_t)r.first->size);
      std::memset(dst, ' ', (size_t)r.first->size);
      std::memcpy(dst, r.second.data(), n);
    }
  // Retained symbols without an initial value start missing.
  for (CmpSymbol* s : t->retained) {
    bool initial = false;
    for (auto& r : t->retainInitial) initial = initial || r.first == s;
    for (auto& r : t->retainInitialText) initial = initial || r.first == s;
    // Data set variables are passed over, since their values come from the fetched row.
    if (!initial && s->variable <= 0 && s->type == 'n') *static_cast<double*>(s->value) = qorMissing();
  }
  return 0;
}

int32_t qorh_cmpexi(int32_t, int32_t, int32_t generate, CmpContext* context) {
  CompilerProgram* p = programOf(context);
  if (!p) return 1;
  // Existing code is kept, and a program without statements succeeds with nothing generated.
  if (generate && !p->code && !p->statements.empty()) return qorh_cmpgen(context);
  return 0;
}

int32_t qorh_cmpruni(CmpContext* context) {
  CompilerProgram* p = programOf(context ? context : lastContext());
  if (!p) return 1;
  // Field and symbol are reset together, because countObservation takes the count from the symbol
  // when there is one.
  p->observations = 0;
  if (CompilerProgram::Symbol* n = p->counter)
    if (n->record.type == 'n') *static_cast<double*>(n->record.value) = 0;
  return 0;
}

int32_t qorh_cmpfrun(CmpContext* context) { return runProgram(context, 0); }

int32_t qorh_cmprun(int32_t, int32_t, int32_t, int32_t, int32_t, int32_t level, int32_t, int32_t, int32_t* result1,
                    int32_t* result2, CmpContext* context) {
  if (result1) *result1 = 0;
  if (result2) *result2 = 0;
  return runProgram(context, level);
}

void qorh_cmppxrc(int32_t status) {
  if (status == 0) return;
  // No context is passed in, so the totals are those of the program last prepared by qorh_cmpinit.
  CompilerProgram* p = programOf(lastContext());
  if (status >= 3) {
    switch (g_fatal.kind) {
      case 1: compilerMessage(14, (long long)kStatementBudget); break;
      case 2: compilerMessage(15, g_fatal.index, g_fatal.array.c_str(), (int)g_fatal.line); break;
      case 3: compilerMessage(16, (int)g_fatal.line); break;
      // Kind 0 lands here, for instance when the status came from a failed fetch and no fatal run
      // was recorded.
      default: logHostMessage(212, (long long)status); break;
    }
    g_fatal = FatalRun();
    if (p) reportProblemTotals(p);
    return;
  }
  if (!p) return;
  // Nothing is logged yet for a lesser status. The flags let reportProblemTotals give one total
  // per kind at release, at step end or after a fatal run.
  for (int k = 0; k < kProblemKinds; k++)
    if (p->problems.count[k] > 0) p->problems.reported[k] = true;
}

void qorh_cmpexlg(CmpContext* context) {
  CompilerProgram* p = programOf(context);
  if (!p) return;
  std::string line;
  for (CompilerProgram::Symbol& s : p->symbols) {
    if (!s.record.assigned) continue;
    if (!line.empty()) line += ' ';
    line += s.name + '=';
    if (s.record.type == 'c') {
      // Character values have a fixed size and no ending zero, so the size bounds the copy and the
      // trailing blanks are then cut.
      std::string v(static_cast<const char*>(s.record.value), (size_t)s.record.size);
      while (!v.empty() && v.back() == ' ') v.pop_back();
      line += v;
    } else {
      const double v = *static_cast<const double*>(s.record.value);
      char buf[40];
      if (qorIsMissing(v)) std::snprintf(buf, sizeof buf, "%c", qorMissingLetter(v));
      else std::snprintf(buf, sizeof buf, "%.17g", v);
      line += buf;
    }
  }
  compilerMessage(17, (long long)p->observations, line.c_str());
}

// The compiler's listings: output tables of one text column with the
// program's statements, its compiled statements (derivative assignments
// included), the derivatives of a record, the dependencies and the symbols.
#include <cstdio>
#include <set>
#include <string>
#include <vector>

#include "compiler/compiler_program.h"
#include "compiler/program_functions.h"
#include "compiler/program_parse.h"
#include "core/host_services.h"
#include "core/session_impl.h"
#include "output/document.h"
#include "output/output_state.h"

namespace qor::host::compiler {
namespace {

// Turns a compiled program into lines of readable source and puts each listing into the current
// document as a one-column table. exprText and statementLines walk the syntax tree recursively,
// and assignmentsOf picks single assignments out of it. The exported routines at the end find the
// program from the context, gather their lines and hand them to textTable, which registers the
// table with the document. A context that yields no program, or no tree where one is needed,
// produces no table at all.
std::string numberText(double v) {
  if (v != v) {
    // A NaN is a missing value and is written as in source: the ordinary one as a lone period, a
    // special one with its letter, such as .A.
    const char letter = qorMissingLetter(v);
    return letter == '.' ? std::string(".") : std::string(".") + letter;
  }
  char b[40];
  std::snprintf(b, sizeof b, "%.17g", v);
  // The shortest of 15, 16 or 17 digits that reads back as the same double wins. 0.1 stops at 15
  // digits as 0.1, where 17 digits would show 0.10000000000000001; one third needs 16.
  for (int d = 15; d < 17; d++) {
    char t[40];
    std::snprintf(t, sizeof t, "%.*g", d, v);
    if (std::strtod(t, nullptr) == v) return t;
  }
  return b;
}

const char* opText(ExprOp op) {
  switch (op) {
    case ExprOp::Add: return " + ";
    case ExprOp::Sub: return " - ";
    case ExprOp::Mul: return " * ";
    case ExprOp::Div: return " / ";
    case ExprOp::Pow: return " ** ";
    case ExprOp::MinOp: return " >< ";
    case ExprOp::MaxOp: return " <> ";
    case ExprOp::Lt: return " < ";
    case ExprOp::Le: return " <= ";
    case ExprOp::Gt: return " > ";
    case ExprOp::Ge: return " >= ";
    case ExprOp::Eq: return " = ";
    case ExprOp::Ne: return " ^= ";
    case ExprOp::And: return " & ";
    case ExprOp::Or: return " | ";
    case ExprOp::Concat: return " || ";
    // An operator without a spelling here still gives a line, with a question mark in its place.
    default: return " ? ";
  }
}

// Renders an expression from the tree, not from the source text, so spacing and parentheses can
// differ from what was typed. Each binary node brings its own parentheses, which shows the
// grouping without precedence rules: a + b * c comes out as (a + (b * c)).
std::string exprText(const Expr* e) {
  // An absent expression reads as zero, so callers may pass a null child.
  if (!e) return "0";
  switch (e->op) {
    case ExprOp::Number: return numberText(e->number);
    case ExprOp::String: return "'" + e->text + "'";
    case ExprOp::Var: return e->symbol->name;
    case ExprOp::Element: return e->array->name + "[" + exprText(e->args[0]) + "]";
    case ExprOp::Neg: return "-(" + exprText(e->args[0]) + ")";
    case ExprOp::Not: return "not (" + exprText(e->args[0]) + ")";
    case ExprOp::Call: {
      std::string t = functionInfo(e->function).name;
      t += "(";
      for (size_t i = 0; i < e->args.size(); i++) t += (i ? ", " : "") + exprText(e->args[i]);
      return t + ")";
    }
    case ExprOp::In: {
      // The first argument is the value tested and the rest are the list, hence the loop from 1: x
      // in (1, 2).
      std::string t = exprText(e->args[0]) + " in (";
      for (size_t i = 1; i < e->args.size(); i++) t += (i > 1 ? ", " : "") + exprText(e->args[i]);
      return t + ")";
    }
    default:
      // What is left is treated as a binary operator, so a new ExprOp with fewer than two
      // arguments needs a case of its own above.
      return "(" + exprText(e->args[0]) + opText(e->op) + exprText(e->args[1]) + ")";
  }
}

void statementLines(const Stmt* s, int depth, std::vector<std::string>* out) {
  // Statements marked unused vanish from the listing together with everything nested in them.
  if (!s || s->unused) return;
  const std::string pad((size_t)depth * 2, ' ');
  switch (s->kind) {
    case StmtKind::Assign: {
      // An array target is tested first because s->target is read only when there is no array.
      std::string target = s->array ? s->array->name + "[" + exprText(s->index) + "]" : std::string(s->target->name);
      if (s->substr) target = "substr(" + target + ", " + exprText(s->substrPos) + ")";
      out->push_back(pad + target + " = " + exprText(s->value) + ";");
      break;
    }
    case StmtKind::If:
      out->push_back(pad + "if " + exprText(s->value) + " then");
      statementLines(s->thenPart, depth + 1, out);
      if (s->elsePart) {
        out->push_back(pad + "else");
        statementLines(s->elsePart, depth + 1, out);
      }
      break;
    case StmtKind::Block:
      // A block has no line of its own; its statements stay at the depth of the block.
      for (const Stmt* b : s->body) statementLines(b, depth, out);
      break;
    case StmtKind::Do: {
      std::string head = pad + "do";
      if (s->loopVar) {
        head += std::string(" ") + s->loopVar->name + " =";
        // Each range adds its start and, where present, its limit and step, so two ranges give a
        // header like "do i = 1 to 9 by 2, 20;".
        for (size_t i = 0; i < s->ranges.size(); i++) {
          head += (i ? ", " : " ") + exprText(s->ranges[i].from);
          if (s->ranges[i].to) head += " to " + exprText(s->ranges[i].to);
          if (s->ranges[i].by) head += " by " + exprText(s->ranges[i].by);
        }
      }
      if (s->whileCond) head += " while (" + exprText(s->whileCond) + ")";
      if (s->untilCond) head += " until (" + exprText(s->untilCond) + ")";
      out->push_back(head + ";");
      for (const Stmt* b : s->body) statementLines(b, depth + 1, out);
      out->push_back(pad + "end;");
      break;
    }
    case StmtKind::Select:
      out->push_back(pad + "select" + (s->value ? " (" + exprText(s->value) + ")" : std::string()) + ";");
      for (const WhenClause& w : s->whens) {
        std::string h = pad + "  when (";
        for (size_t i = 0; i < w.values.size(); i++) h += (i ? ", " : "") + exprText(w.values[i]);
        out->push_back(h + ")");
        // The when line is already indented by one step, so its body goes two steps in.
        statementLines(w.body, depth + 2, out);
      }
      if (s->hasOtherwise) {
        out->push_back(pad + "  otherwise");
        statementLines(s->otherwise, depth + 2, out);
      }
      out->push_back(pad + "end;");
      break;
    case StmtKind::Leave: out->push_back(pad + "leave;"); break;
    case StmtKind::Continue: out->push_back(pad + "continue;"); break;
    case StmtKind::Abort: out->push_back(pad + "abort;"); break;
    case StmtKind::Nop: break;
  }
}

// The assignments of a symbol in the tree, as lines.
void assignmentsOf(const Stmt* s, const CmpSymbol* target, std::vector<std::string>* out) {
  if (!s) return;
  // The line is written at depth 0 and without the IF, DO or SELECT around it, so a conditional
  // assignment looks like a plain one here.
  if (s->kind == StmtKind::Assign && s->target == target && !s->unused) statementLines(s, 0, out);
  assignmentsOf(s->thenPart, target, out);
  assignmentsOf(s->elsePart, target, out);
  assignmentsOf(s->otherwise, target, out);
  for (const Stmt* b : s->body) assignmentsOf(b, target, out);
  for (const WhenClause& w : s->whens) assignmentsOf(w.body, target, out);
}

// One output table of one text column.
void textTable(const char* name, const std::string& title, const std::vector<std::string>& lines) {
  Document& doc = currentDocument();
  OutputTable t;
  t.name = name;
  t.label = title;
  // Without a current step the table simply has an empty procedure name.
  StepState* step = currentStep();
  t.procedure = step ? step->procName : std::string();
  t.titles = globalTitles();
  t.byLine = currentByLine();
  t.dynamics.push_back(DynamicVar{"Title", DynamicValue{DynamicValue::Text, 0, 0, title}});
  OutputColumn c;
  c.name = "Line";
  c.label = " ";
  c.header = " ";
  c.type = 1;
  // The width is that of the longest line and at least 1, so a listing with no lines still has a
  // valid column.
  int32_t width = 1;
  for (const std::string& l : lines) width = std::max<int32_t>(width, (int32_t)l.size());
  c.charLength = width;
  t.columns.push_back(c);
  for (const std::string& l : lines) {
    OutputCell cell;
    cell.kind = OutputCell::Text;
    cell.text = l;
    t.rows.push_back({cell});
  }
  t.complete = true;
  doc.tables.push_back(t);
  // The index is taken after the push. The document item and the node both refer to the table by
  // this index, so they do not depend on the address of a vector element.
  const int index = (int)doc.tables.size() - 1;
  doc.items.push_back(DocItem{DocItem::TableItem, index});
  VepNode* n = newNode(NodeKind::OutputTable);
  n->tableIndex = index;
  finishTable(n);
}

std::string titleOf(VepText* title, const char* fallback) {
  // Both a null title object and an empty title text lead to the fallback.
  const char* t = title ? qorh_vepgstr(title) : nullptr;
  return t && *t ? std::string(t) : std::string(fallback);
}

}  // namespace
}  // namespace qor::host::compiler

using namespace qor::host;
using namespace qor::host::compiler;

void qorh_cmppprg(CmpContext* context) {
  CompilerProgram* p = programOf(context);
  if (!p) return;
  std::vector<std::string> lines;
  // This prints the text kept when the statements were read, in stored order, so it needs no
  // syntax tree and includes generated statements.
  for (const CompilerProgram::Statement& s : p->statements) lines.push_back(s.text);
  textTable("ProgramListing", "Program Listing", lines);
}

void qorh_cmppsts(VepText* title, CmpContext* context) {
  CompilerProgram* p = programOf(context);
  ProgramTree* t = treeOf(p);
  if (!t) return;
  // Before code exists the unused derivative assignments are marked here, since statementLines
  // leaves out what is marked. Once there is code, the marks are taken as they stand.
  if (!p->code) markUnusedDerivatives(p);
  std::vector<std::string> lines;
  for (const Stmt* s : t->top) statementLines(s, 0, &lines);
  textTable("CodeListing", titleOf(title, "Code Listing"), lines);
}

void qorh_cmppder(CmpDerivative* record, VepText* title, CmpContext* context) {
  CompilerProgram* p = programOf(context);
  ProgramTree* t = treeOf(p);
  if (!t || !record || !record->list) return;
  std::vector<std::string> lines;
  for (int32_t i = 0; i < record->list->count; i++) {
    const CmpSymbol* d = record->list->items[i];
    // Only symbols recorded as derivatives are listed; other entries of the record are passed
    // over. The cast is there because the map is keyed by non-const pointers, and nothing is
    // changed through it.
    if (p->derivativeOrigin.find(const_cast<CmpSymbol*>(d)) == p->derivativeOrigin.end()) continue;
    for (const Stmt* s : t->top) assignmentsOf(s, d, &lines);
  }
  textTable("Derivatives", titleOf(title, "Derivatives"), lines);
}

void qorh_cmppdep(CmpContext* context) {
  CompilerProgram* p = programOf(context);
  if (!treeOf(p)) return;
  std::vector<std::string> lines;
  std::vector<CmpSymbol*> deps;
  for (CompilerProgram::Symbol& s : p->symbols) {
    // Only symbols that the program assigns get a line, and derivative symbols are left out
    // although they are assigned too.
    if (!s.record.assigned || p->derivativeOrigin.count(&s.record)) continue;
    std::string line = s.name + ":";
    dependencies(p, &s.record, &deps);
    // The set drops repeated names and sorts them, so the line does not depend on the order in
    // which dependencies were found.
    std::set<std::string> names;
    for (CmpSymbol* d : deps) names.insert(d->name);
    for (const std::string& n : names) line += " " + n;
    lines.push_back(line);
  }
  textTable("Dependencies", "Dependencies", lines);
}

void qorh_cmppsbt(CmpContext* context) {
  CompilerProgram* p = programOf(context);
  if (!p) return;
  std::vector<std::string> lines;
  for (CompilerProgram::Symbol& s : p->symbols) {
    // A character symbol shows its size and any other is called numeric, giving lines such as "grp
    // $8 used" or "dose numeric variable 3 used".
    std::string line = s.name + (s.record.type == 'c' ? " $" + std::to_string(s.record.size) : std::string(" numeric"));
    if (s.record.variable > 0) line += " variable " + std::to_string(s.record.variable);
    if (s.record.assigned) line += " assigned";
    if (s.record.used) line += " used";
    if (s.record.flags) {
      char marks[16];
      // Flags appear in hexadecimal with at least two digits, so a value of 5 reads "marks 0x05".
      std::snprintf(marks, sizeof marks, " marks 0x%02x", (unsigned)s.record.flags);
      line += marks;
    }
    lines.push_back(line);
  }
  textTable("SymbolTable", "Symbol Table", lines);
}

/*
 * Checks a program's characters, splits it into statements and runs them in order, returning the
 * highest return code. Comments are blanked in place during the split, so the offsets kept with
 * the statements also fit the cleaned text from which step text is cut. Statements outside a step
 * are carried out here and change the session's options, macros or libraries; a PROC statement
 * gathers those after it into a step, whose module is loaded and entered through the session.
 * Nothing runs until the whole program has passed the checks.
 */
#include "core/program.h"

#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstring>

#include "core/host_messages.h"
#include "core/session_impl.h"
#include "core/system_options.h"
#include "core/utf8.h"
#include "data/table.h"
#include "data/libraries.h"
#include "qor/module_image.h"

namespace qor::host {

namespace {
std::string upper(std::string s) {
  for (auto& c : s) c = (char)std::toupper((unsigned char)c);
  return s;
}

std::string firstWord(const std::string& s, size_t* after = nullptr) {
  size_t i = 0;
  while (i < s.size() && std::isspace((unsigned char)s[i])) i++;
  size_t j = i;
  // A leading "%" or "*" belongs to the word, which is how "%LET" becomes a keyword of its own.
  // For "  %let a=1" the word is "%LET" and after is 6, where the rest begins.
  if (j < s.size() && (s[j] == '%' || s[j] == '*')) j++;
  while (j < s.size() && (std::isalnum((unsigned char)s[j]) || s[j] == '_')) j++;
  if (after) *after = j;
  return upper(s.substr(i, j - i));
}

std::string trim(const std::string& s) {
  size_t a = s.find_first_not_of(" \t\r\n");
  if (a == std::string::npos) return "";
  size_t b = s.find_last_not_of(" \t\r\n");
  return s.substr(a, b - a + 1);
}

std::string unquote(const std::string& s) {
  std::string t = trim(s);
  if (t.size() >= 2 && (t[0] == '\'' || t[0] == '"') && t.back() == t[0]) {
    std::string out;
    char q = t[0];
    for (size_t i = 1; i + 1 < t.size(); i++) {
      // A doubled quote stands for one: 'it''s' gives it's. The bound on i + 2 keeps the closing
      // quote from being taken as half of a pair.
      if (t[i] == q && i + 2 < t.size() && t[i + 1] == q) i++;
      out += t[i];
    }
    return out;
  }
  return t;
}

// The procedure name of a PROC statement: the first word as written, up to a
// blank, so that a name that is not one still shows in the message.
std::string procedureName(const std::string& rest) {
  size_t after = 0;
  std::string word = firstWord(rest, &after);
  // For "my-proc x", firstWord() stops at the hyphen with "MY"; the hyphen is neither a blank nor
  // "(", so the word is taken again up to the blank as "MY-PROC". A "(" may follow a name
  // directly, so "ktl(" stays "KTL".
  if (after < rest.size() && !std::isspace((unsigned char)rest[after]) && rest[after] != '(') {
    size_t b = rest.find_first_not_of(" \t\r\n\f");
    size_t e = rest.find_first_of(" \t\r\n\f", b);
    word = upper(rest.substr(b, e == std::string::npos ? std::string::npos : e - b));
  }
  return word;
}

std::string escapedBytes(const std::string& text, size_t at, size_t count) {
  std::string o;
  for (size_t k = at; k < at + count && k < text.size(); k++) {
    char b[8];
    std::snprintf(b, sizeof b, "\\x%02X", (unsigned char)text[k]);
    o += b;
  }
  return o;
}

void hostMessage(LogEntry::Kind kind, int32_t number, const std::string& text,
                 std::vector<std::string> args) {
  const char* prefix = kind == LogEntry::Error ? "ERROR: " : kind == LogEntry::Warning ? "WARNING: " : "NOTE: ";
  logLine(kind, 1, number, prefix + text, std::move(args));
}
}  // namespace

// In these procedures RUN does not end the step but is part of its text; QUIT, the next PROC or
// the end of the program closes it.
bool isInteractiveProcedure(const std::string& procName) {
  std::string p = upper(procName);
  return p == "KTL" || p == "ANOVA";
}

std::string moduleOfProcedure(const std::string& procName) {
  std::string p = upper(procName);
  if (p == "NORVA") return "qornorva";
  if (p == "KTL" || p == "ANOVA") return "qorktl";
  if (p == "TARNVEL") return "qortarnv";
  // An empty result is how runProcedureStep() learns that there is no such procedure.
  if (p == "DRU") return "qordru";
  return "";
}

// Stops at the first character that is refused and logs its place. Columns count characters, not
// bytes, so a two-byte letter moves the column by one.
bool checkProgramCharacters(const std::string& text) {
  int line = 1, column = 1;
  const unsigned char* p = reinterpret_cast<const unsigned char*>(text.data());
  size_t n = text.size();
  for (size_t i = 0; i < n;) {
    unsigned char c = p[i];
    if (c == '\n') {
      line++, column = 1, i++;
      continue;
    }
    if ((c < 0x20 && c != '\t' && c != '\r' && c != '\f') || c == 0x7F) {
      logHostMessage(112, line, column, escapedBytes(text, i, 1).c_str());
      return false;
    }
    size_t len = c < 0x80 ? 1 : utf8CharLength(p + i, n - i);
    if (len == 0) {
      // Show the lead byte and the continuation bytes that follow it.
      size_t k = i + 1;
      while (k < n && k < i + 4 && (p[k] & 0xC0) == 0x80) k++;
      // At most four bytes are shown, and only those that belong together: a refused E2 82 before
      // a letter shows as \xE2\x82, without the letter.
      logHostMessage(113, line, column, escapedBytes(text, i, k - i).c_str());
      return false;
    }
    if (len == 2 && c == 0xC2 && p[i + 1] < 0xA0) {  // U+0080 to U+009F are control characters too
      logHostMessage(112, line, column, escapedBytes(text, i, 2).c_str());
      return false;
    }
    i += len;
    column++;
  }
  return true;
}

// Cuts the program at semicolons outside comments and quoted strings. Blanking writes one space
// per byte and leaves line ends alone, so begin, end and line are right for both the original and
// the cleaned text. An unclosed comment or string returns an empty list, with error naming which
// and errorLine giving the line where it began.
std::vector<ProgramStatement> splitStatements(const std::string& program, std::string* cleanedOut,
                                              std::string* error, int64_t* errorLine) {
  std::string text = program;
  std::vector<ProgramStatement> out;
  int64_t line = 1;
  bool atStatementStart = true;
  size_t stmtBegin = 0;
  int64_t stmtLine = 1;
  bool stmtHasText = false;
  for (size_t i = 0; i < text.size(); i++) {
    char c = text[i];
    if (c == '\n') {
      line++;
      continue;
    }
    if (c == '/' && i + 1 < text.size() && text[i + 1] == '*') {
      int64_t startLine = line;
      size_t j = i + 2;
      while (j + 1 < text.size() && !(text[j] == '*' && text[j + 1] == '/')) j++;
      if (j + 1 >= text.size()) {
        if (error) *error = "comment";
        if (errorLine) *errorLine = startLine;
        return {};
      }
      for (size_t k = i; k <= j + 1; k++)
        if (text[k] != '\n') text[k] = ' ';
        else line++;
      i = j + 1;
      continue;
    }
    if (std::isspace((unsigned char)c)) continue;
    // Only a star at a statement's start opens a comment; in "a = b * c;" it is ordinary text. The
    // comment runs to the first semicolon, even one inside quotes.
    if (atStatementStart && c == '*') {
      // "* ... ;" is a comment statement.
      size_t j = i;
      while (j < text.size() && text[j] != ';') j++;
      if (j >= text.size()) {
        if (error) *error = "comment statement";
        if (errorLine) *errorLine = line;
        return {};
      }
      for (size_t k = i; k < text.size() && k <= j; k++)
        if (text[k] != '\n') text[k] = ' ';
        else line++;
      i = j;
      continue;
    }
    if (atStatementStart) {
      atStatementStart = false;
      stmtBegin = i;
      stmtLine = line;
      stmtHasText = true;
    }
    if (c == '\'' || c == '"') {
      int64_t startLine = line;
      size_t j = i + 1;
      while (j < text.size()) {
        if (text[j] == '\n') line++;
        if (text[j] == c) {
          if (j + 1 < text.size() && text[j + 1] == c) {
            j += 2;
            continue;
          }
          break;
        }
        j++;
      }
      if (j >= text.size()) {
        if (error) *error = "quoted string";
        if (errorLine) *errorLine = startLine;
        return {};
      }
      i = j;
      continue;
    }
    if (c == ';') {
      ProgramStatement s;
      s.begin = stmtBegin;
      // The end offset takes in the semicolon, but the text does not: "run;" at offset 0 has end 4
      // and text "run". A lone semicolon gives a statement with empty text and keyword, which runs
      // as nothing.
      s.end = i + 1;
      s.line = stmtLine;
      s.text = text.substr(stmtBegin, i - stmtBegin);
      s.keyword = firstWord(s.text);
      out.push_back(s);
      atStatementStart = true;
      stmtHasText = false;
    }
  }
  // Text after the last semicolon is kept as a statement marked unterminated, so that runProgram()
  // can refuse the program and name the line.
  if (stmtHasText) {
    ProgramStatement s;
    s.begin = stmtBegin;
    s.end = text.size();
    s.line = stmtLine;
    s.text = text.substr(stmtBegin);
    s.keyword = firstWord(s.text);
    s.terminated = false;
    out.push_back(s);
  }
  if (cleanedOut) *cleanedOut = text;
  return out;
}

namespace {

int64_t runGlobalStatement(Session& session, const ProgramStatement& s) {
  Session::Impl* I = session.impl();
  size_t after = 0;
  firstWord(s.text, &after);
  std::string rest = trim(s.text.substr(after));
  if (s.keyword == "OPTIONS") return runOptionsStatement(rest, &I->systemOptions);
  if (s.keyword == "%LET") {
    // The first "=" divides name and value, so "%let a = b=c;" stores "b=c" under A. Quotes around
    // a value are kept, unlike those around the LIBNAME directory.
    size_t eq = rest.find('=');
    if (eq == std::string::npos) {
      hostMessage(LogEntry::Error, 10, "Expected = in the %LET statement.", {"=", "%LET"});
      return QOR_RC_SYNTAX;
    }
    std::string written = trim(rest.substr(0, eq));
    if (written.empty()) {
      logHostMessage(119);
      return QOR_RC_SYNTAX;
    }
    if (!isValidName(written)) {
      logHostMessage(118, written.c_str());
      return QOR_RC_SYNTAX;
    }
    I->macros[upper(written)] = trim(rest.substr(eq + 1));
    return 0;
  }
  if (s.keyword == "LIBNAME") {
    size_t sp = rest.find_first_of(" \t\r\n");
    std::string lib = rest.substr(0, sp);
    std::string dir = sp == std::string::npos ? "" : unquote(rest.substr(sp));
    std::string err;
    if (!defineLibrary(lib, dir, &err)) {
      hostMessage(LogEntry::Error, 14, "The LIBNAME statement is not valid: " + err, {err});
      return QOR_RC_SYNTAX;
    }
    return 0;
  }
  // A RUN or QUIT that closes no step, and an empty statement, do nothing and succeed.
  if (s.keyword == "RUN" || s.keyword == "QUIT" || s.keyword.empty()) return 0;
  hostMessage(LogEntry::Error, 4,
              "Statement is not valid or it is used out of proper order: " + s.keyword + " (line " +
                  std::to_string(s.line) + ")",
              {s.keyword});
  return QOR_RC_SYNTAX;
}

int64_t runProcedureStep(Session& session, const std::string& procName, const std::string& stepText,
                         int64_t stepLine) {
  std::string module = moduleOfProcedure(procName);
  // A procedure that cannot be run still goes through session.runStep(), with a body that logs the
  // reason and throws StepExit with the code. The caller thus gets a return code in the same way
  // as from a real step.
  if (module.empty()) {
    return session.runStep(procName, [&] {
      hostMessage(LogEntry::Error, 3, "Procedure " + procName + " not found.", {procName});
      throw StepExit{QOR_RC_SYNTAX, 0};
    }, stepText, stepLine);
  }
  std::string error;
  LoadedModule* m = session.loadModule(module, &error);
  if (!m) {
    return session.runStep(procName, [&] {
      hostMessage(LogEntry::Error, 2,
                  "The module for the " + procName + " procedure could not be loaded: " + error,
                  {procName, error});
      throw StepExit{QOR_RC_ERROR, 0};
    }, stepText, stepLine);
  }
  // The kind has to be checked before the entry is cast and called, as calling a function through
  // the wrong type is undefined behaviour. To the user, a module of another kind is a procedure
  // not found.
  if (m->pcn->kind != QOR_MODULE_PROCEDURE) {
    return session.runStep(procName, [&] {
      hostMessage(LogEntry::Error, 3, "Procedure " + procName + " not found.", {procName});
      throw StepExit{QOR_RC_SYNTAX, 0};
    }, stepText, stepLine);
  }
  QorProcedureEntry entry = reinterpret_cast<QorProcedureEntry>(m->entry);
  return session.runStep(procName, [&] { entry(session.gcb()->task); }, stepText, stepLine);
}

}  // namespace

int64_t runProgram(Session& session, const std::string& program, const std::string& fileName,
                   bool* hostRefused) {
  bool refusedLocal = false;
  bool& refused = hostRefused ? *hostRefused : refusedLocal;
  // Set first, so that each early return below reports a refusal without saying so. It is cleared
  // once the program has passed the checks, and set again by a global statement that fails or a
  // PROC without a name. A step's own failure does not set it.
  refused = true;
  std::string cleaned, error;
  int64_t errorLine = 0;
  if (!checkProgramCharacters(program)) return QOR_RC_SYNTAX;
  std::vector<ProgramStatement> stmts = splitStatements(program, &cleaned, &error, &errorLine);
  if (error == "comment statement") {
    logHostMessage(111, (int)errorLine);
    return QOR_RC_SYNTAX;
  }
  if (!error.empty()) {
    hostMessage(LogEntry::Error, 5,
                "Unterminated " + error + " starting at line " + std::to_string(errorLine) + " of " + fileName + ".",
                {error, std::to_string(errorLine)});
    return QOR_RC_SYNTAX;
  }
  if (!stmts.empty() && !stmts.back().terminated) {
    logHostMessage(110, (int)stmts.back().line);
    return QOR_RC_SYNTAX;
  }
  refused = false;
  int64_t highest = 0;
  auto note = [&](int64_t rc) {
    if (rc != 0) {
      // A warning's code is said as a warning.
      hostMessage(qorReturnCodeIsError(rc) ? LogEntry::Error : LogEntry::Warning, 6, "The step ended with return code " + std::to_string(rc) + ".",
                  {std::to_string(rc)});
      if (rc > highest || rc < 0) highest = rc < 0 ? QOR_RC_ERROR : rc;
    }
  };
  size_t i = 0;
  while (i < stmts.size()) {
    const ProgramStatement& s = stmts[i];
    // A listing reader that went away (qor ... | head) wants no more of the run,
    // as a run killed by the broken pipe would have given it.
    if (session.impl()->listingErrno == EPIPE) {
      logHostMessage(123, (int)s.line);
      break;
    }
    if (s.keyword != "PROC") {
      int64_t rc = runGlobalStatement(session, s);
      // Global statements raise the result without the "step ended" message, which note() keeps
      // for procedure steps.
      if (rc > highest) highest = rc;
      if (rc >= QOR_RC_ERROR) refused = true;
      i++;
      continue;
    }
    size_t after = 0;
    firstWord(s.text, &after);
    std::string procName = procedureName(s.text.substr(after));
    if (procName.empty()) {
      logHostMessage(122);
      if (QOR_RC_SYNTAX > highest) highest = QOR_RC_SYNTAX;
      // There is no jump here: the loop below still gathers the statements of the nameless step,
      // so that they are skipped with it and not run as global statements.
      refused = true;
    }
    bool interactive = isInteractiveProcedure(procName);
    size_t j = i + 1;
    size_t lastInStep = i;
    while (j < stmts.size()) {
      const std::string& k = stmts[j].keyword;
      if (k == "PROC") break;
      // Everything else joins the step, OPTIONS and LIBNAME included. "proc norva; x; run;" gives
      // the step text "proc norva; x;", while "proc ktl; a; run; b; quit;" gives "proc ktl; a;
      // run; b;".
      if (k == "QUIT" || (k == "RUN" && !interactive)) break;
      lastInStep = j;
      j++;
    }
    size_t endOffset = stmts[lastInStep].end;
    std::string stepText = cleaned.substr(s.begin, endOffset - s.begin);
    if (!procName.empty()) {
      // Marks where the log stood, so that an error from an earlier step is not taken for this
      // one's reason.
      const size_t logged = session.logEntries().size();
      const int64_t rc = runProcedureStep(session, procName, stepText, s.line);
      // A step that ran out of memory says so when it gave no reason itself.
      bool reason = false;
      for (size_t e = logged; e < session.logEntries().size(); e++)
        reason = reason || session.logEntries()[e].kind == LogEntry::Error;
      if (rc == QOR_RC_NO_MEMORY && !reason) logHostMessage(240);
      note(rc);
    }
    // Skip the terminator of this step.
    if (j < stmts.size() && (stmts[j].keyword == "QUIT" || stmts[j].keyword == "RUN")) j++;
    // When a PROC ended the step, j still points at it and the next round starts there; only a RUN
    // or QUIT was passed over.
    i = j;
  }
  return highest;
}

}  // namespace qor::host

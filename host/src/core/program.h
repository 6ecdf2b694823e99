// Reading a program file: global statements and procedure steps.
#pragma once
#include <cstdint>
#include <string>
#include <vector>

#include "core/session.h"

namespace qor::host {

struct ProgramStatement {
  std::string keyword;  // first word, upper case
  std::string text;     // the statement without its ';', comments blanked
  int64_t line = 1;     // line of its first character
  size_t begin = 0;     // offsets into the cleaned program text
  size_t end = 0;       // one past the ';'
  bool terminated = true;
};

// True when every byte can be part of a program: UTF-8 text without control
// characters other than tab, line end, carriage return and form feed. Else the
// first bad byte is logged, with its line and column, and false returned.
bool checkProgramCharacters(const std::string& text);

// Blanks comments (keeping line ends) and splits the text at ';' outside quotes.
// An unterminated comment, comment statement or quoted string is reported in
// error (with its line); a last statement without its ';' is returned with
// terminated false.
std::vector<ProgramStatement> splitStatements(const std::string& program, std::string* cleaned,
                                              std::string* error, int64_t* errorLine);

// Procedures whose steps run interactively: RUN groups stay in the step.
bool isInteractiveProcedure(const std::string& procName);

// The module that carries a procedure, or "" when none does.
std::string moduleOfProcedure(const std::string& procName);

// Runs every step of the program; returns the highest step return code.
// hostRefused (when given) says whether an error was the host's own: program text
// it could not read into statements, or a bad statement outside the steps.
int64_t runProgram(Session& session, const std::string& program, const std::string& fileName,
                   bool* hostRefused = nullptr);

}  // namespace qor::host

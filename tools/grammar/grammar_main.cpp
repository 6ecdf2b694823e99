// qor_grammarc GRAMMAR.txt OUTPUT.cpp: writes the grammar's tables as C++ source.
#include <fstream>
#include <iostream>
#include <sstream>

#include "grammar_compiler.h"

int main(int argc, char** argv) {
  if (argc != 3) {
    std::cerr << "usage: qor_grammarc GRAMMAR.txt OUTPUT.cpp\n";
    return 2;
  }
  std::ifstream in(argv[1]);
  if (!in) {
    std::cerr << argv[1] << ": cannot read\n";
    return 2;
  }
  std::stringstream ss;
  ss << in.rdbuf();
  qor::grammar::Tables t;
  std::vector<std::string> errors;
  // Grammar problems end with status 1, while usage and file errors give 2, so a build can tell
  // them apart.
  if (!qor::grammar::compileGrammar(ss.str(), &t, &errors)) {
    for (const std::string& e : errors) std::cerr << argv[1] << ": " << e << "\n";
    return 1;
  }
  // The source goes to a side file first, and a write failure seen here returns before the rename,
  // leaving an existing output untouched.
  std::string tmp = std::string(argv[2]) + ".tmp";
  {
    std::ofstream out(tmp);
    out << qor::grammar::emitCpp(t);
    if (!out) {
      std::cerr << argv[2] << ": cannot write\n";
      return 2;
    }
  }
  // The stream's scope has ended, so it is closed before the rename.
  if (std::rename(tmp.c_str(), argv[2]) != 0) {
    std::cerr << argv[2] << ": cannot write\n";
    return 2;
  }
  return 0;
}

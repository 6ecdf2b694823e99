// Read access to a grammar record's tables, with the keyword look-up the
// tokenizer needs.
#pragma once
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "qor/grammar.h"

namespace qor::host::parser {

class GrammarView {
 public:
  // False when the record is not a usable grammar (message text in *why).
  bool init(const GrammarRecord* g, std::string* why);

  const GrammarRecord* record() const { return g_; }
  int terminals() const { return terminals_; }
  int endSymbol() const { return terminals_; }  // "$$$" is the last terminal
  bool isTerminal(int sym) const { return sym >= 1 && sym <= terminals_; }
  int ntIndex(int sym) const { return sym - terminals_ - 1; }
  int startSymbol() const { return terminals_ + 1; }

  // Production for nonterminal index a on terminal t, or -1 (syntax error).
  int production(int a, int t, bool* fromFollow) const;
  // Right-hand side of production p: count, then the entries last symbol first.
  const int16_t* rhs(int p, int* count) const;
  int lhs(int p) const { return g_->lhstbl[p]; }

  int actionType(int a) const { return g_->actmap[a - 1]; }
  // Arguments of action a (count in *n; null when none).
  const int16_t* actionArgs(int a, int* n) const;

  std::string_view spelling(int t) const;
  // Spelling as shown in messages: keywords without the hidden "$" mark.
  std::string display(int t) const;
  int deleteCost(int t) const { return g_->delcost[t - 1]; }
  int insertCost(int sym) const { return g_->inscost[sym - 1]; }
  // Cheapest terminal string of nonterminal index a.
  const uint16_t* insertion(int a, int* n) const;

  // Keyword terminals spelt like the (upper-cased) name: the exact spelling
  // first, then the hidden one ("X$"), then those with trailing blanks.
  const std::vector<int>* keywordsFor(std::string_view upperName) const;
  // Punctuation spellings (sorted longest first) for the tokenizer.
  const std::vector<std::pair<std::string, int>>& punctuation() const;
  int findTerminal(std::string_view exactSpelling) const;

 private:
  const GrammarRecord* g_ = nullptr;
  int terminals_ = 0;
  int64_t parseCount_ = 0;
  bool longForm_ = false;
  // The keyword and punctuation look-ups, made once per distinct vocabulary
  // and shared by every view of it (a step makes a view of its grammar).
  struct Spellings {
    std::unordered_map<std::string, std::vector<int>> keywords;
    std::vector<std::pair<std::string, int>> punct;
  };
  std::shared_ptr<const Spellings> spellings_;
  std::shared_ptr<const Spellings> makeSpellings() const;
};

}  // namespace qor::host::parser

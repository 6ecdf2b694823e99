// Grammar text -> LL(1) tables: FIRST/FOLLOW sets, conflict check, the parse
// table in row-displacement form, action and argument lists, the keyword table
// and the cheapest insertion strings of the error repair.
#include "grammar_compiler.h"

#include <algorithm>
#include <cctype>
#include <climits>
#include <map>
#include <set>
#include <sstream>

namespace qor::grammar {
namespace {

const char* const kClassNames[19] = {"ENDJB", "NAMEX", "QS", "INT", "NBR", "COMPOUND", "FMT",
                                     "DATE", "TIME", "DATETIME", "MISSING", "VLITERAL",
                                     "CATNAME", "QORDS", "RESERVED1", "RESERVED2",
                                     "RESERVED3", "RESERVED4", "RESERVED5"};
// Repair costs of the token classes: {delete, insert}.
const int kClassCosts[19][2] = {{10, 10}, {50, 1}, {50, 2}, {50, 2}, {50, 4}, {50, 5},
                                {50, 3},  {50, 50}, {50, 50}, {50, 50}, {50, 50}, {10, 10},
                                {10, 10}, {10, 10}, {10, 10}, {10, 10}, {10, 10}, {10, 10},
                                {10, 10}};

const struct {
  const char* name;
  int type;
} kActionNames[] = {
    {"proc", 1},      {"continue", 2},  {"open", 3},     {"close", 4},     {"bit", 5},
    {"value", 6},     {"append", 7},    {"list", 8},     {"variable", 9},  {"varlist", 10},
    {"dsname", 11},   {"access", 13},   {"unused15", 15}, {"effect16", 16}, {"dsref", 17},
    {"procdata", 18}, {"numlist", 19},  {"check", 20},   {"negate", 21},   {"code", 22},
    {"codestmt", 23}, {"effect25", 25}, {"effslot", 26}, {"unused27", 27}, {"by", 29},
    {"dsmode", 30},   {"ends", 31},     {"lookup", 32},  {"const", 33},    {"itemstore", 35},
    {"labels", 36},   {"flag", 38},     {"effect", 39},
};

enum ItemKind { TERM, NONTERM, ACTION };
struct Item {
  ItemKind kind;
  int value;  // terminal number, nonterminal index or action number
};
struct Production {
  int lhs;
  std::vector<Item> rhs;
  int line;
};

struct RawItem {
  ItemKind kind;
  std::string text;             // spelling or nonterminal name or action name
  std::vector<std::string> args;
  int line;
};
struct RawRule {
  std::string lhs;
  std::vector<std::vector<RawItem>> alts;
  int line;
};

struct Lexer {
  const std::string& s;
  size_t i = 0;
  int line = 1;
  explicit Lexer(const std::string& text) : s(text) {}
  void skipSpace() {
    for (;;) {
      while (i < s.size() && isspace((unsigned char)s[i])) {
        if (s[i] == '\n') line++;
        i++;
      }
      if (i < s.size() && s[i] == '#') {
        while (i < s.size() && s[i] != '\n') i++;
        continue;
      }
      return;
    }
  }
};

bool isWordChar(char c) { return isalnum((unsigned char)c) || c == '_' || c == '$'; }

// Reads a quoted spelling at s[i] (' or "), doubled quotes stand for one.
bool readQuoted(const std::string& s, size_t& i, std::string* out) {
  char q = s[i++];
  out->clear();
  while (i < s.size()) {
    if (s[i] == q) {
      if (i + 1 < s.size() && s[i + 1] == q) {
        out->push_back(q);
        i += 2;
        continue;
      }
      i++;
      return true;
    }
    if (s[i] == '\n') return false;
    out->push_back(s[i++]);
  }
  return false;
}

std::vector<std::string> splitWords(const std::string& line, std::vector<std::string>* errors, int lineNo) {
  std::vector<std::string> words;
  size_t i = 0;
  while (i < line.size()) {
    if (isspace((unsigned char)line[i])) {
      i++;
      continue;
    }
    if (line[i] == '#') break;
    if (line[i] == '\'' || line[i] == '"') {
      std::string w;
      if (!readQuoted(line, i, &w)) {
        errors->push_back("line " + std::to_string(lineNo) + ": unterminated quoted spelling");
        return words;
      }
      words.push_back(w);
      continue;
    }
    size_t j = i;
    while (j < line.size() && !isspace((unsigned char)line[j])) j++;
    words.push_back(line.substr(i, j - i));
    i = j;
  }
  return words;
}

class Compiler {
 public:
  Compiler(Tables* out, std::vector<std::string>* errors) : out_(out), errors_(errors) {}

  bool run(const std::string& text) {
    size_t sep = std::string::npos;
    {
      // "%%" alone on a line separates the declarations from the rules.
      size_t pos = 0;
      while (pos < text.size()) {
        size_t e = text.find('\n', pos);
        if (e == std::string::npos) e = text.size();
        std::string l = text.substr(pos, e - pos);
        size_t a = l.find_first_not_of(" \t\r");
        if (a != std::string::npos && l.compare(a, 2, "%%") == 0 &&
            l.find_first_not_of(" \t\r", a + 2) == std::string::npos) {
          sep = pos;
          break;
        }
        pos = e + 1;
      }
    }
    if (sep == std::string::npos) {
      err("no \"%%\" line separating the declarations from the rules");
      return false;
    }
    int headerLines = 0;
    parseHeader(text.substr(0, sep), &headerLines);
    size_t rulesStart = text.find('\n', sep);
    rulesStart = rulesStart == std::string::npos ? text.size() : rulesStart + 1;
    parseRules(text.substr(rulesStart), headerLines + 2);
    if (!errors_->empty()) return false;
    numberTerminals();
    if (!errors_->empty()) return false;
    buildProductions();
    if (!errors_->empty()) return false;
    computeFirstFollow();
    buildParseTable();
    if (!errors_->empty()) return false;
    computeInsertions();
    if (!errors_->empty()) return false;
    writeTables();
    return errors_->empty();
  }

 private:
  Tables* out_;
  std::vector<std::string>* errors_;
  std::set<std::string> punctDecl_, keywordDecl_;
  std::map<std::string, std::pair<int, int>> costDecl_;  // spelling -> delete, insert (-1 = default)
  int defaultDelete_ = 10, defaultInsert_ = 10;
  std::vector<RawRule> rules_;

  std::vector<std::string> terms_;  // 1-based: terms_[t]
  std::map<std::string, int> termNo_;
  std::vector<std::string> ntNames_;
  std::map<std::string, int> ntNo_;
  std::vector<Production> prods_;
  std::vector<std::pair<int, std::vector<int>>> actions_;  // type, args
  std::map<std::pair<int, std::vector<int>>, int> actionNo_;
  std::vector<bool> nullable_;
  std::vector<std::set<int>> first_, follow_;
  std::vector<std::map<int, int>> table_;  // per nonterminal: t -> +-(p+1)
  std::vector<long> ntCost_;
  std::vector<int> ntBest_;

  void err(const std::string& m) { errors_->push_back(m); }

  void parseHeader(const std::string& h, int* lines) {
    std::istringstream in(h);
    std::string line;
    int lineNo = 0;
    while (std::getline(in, line)) {
      lineNo++;
      std::vector<std::string> w = splitWords(line, errors_, lineNo);
      if (w.empty()) continue;
      const std::string& d = w[0];
      if (d == "%grammar") {
        if (w.size() != 2) err("line " + std::to_string(lineNo) + ": %grammar takes one name");
        else out_->name = w[1];
      } else if (d == "%punct") {
        punctDecl_.insert(w.begin() + 1, w.end());
      } else if (d == "%keywords") {
        keywordDecl_.insert(w.begin() + 1, w.end());
      } else if (d == "%parselist") {
        if (w.size() != 2 || w[1] != "long") err("line " + std::to_string(lineNo) + ": %parselist takes \"long\"");
        else out_->forceLongForm = true;
      } else if (d == "%cost") {
        if (w.size() < 4 || (w.size() - 2) % 2 != 0) {
          err("line " + std::to_string(lineNo) + ": %cost SYMBOL delete N insert N");
          continue;
        }
        std::pair<int, int> c{-1, -1};
        for (size_t k = 2; k + 1 < w.size(); k += 2) {
          int v = std::atoi(w[k + 1].c_str());
          if (v < 1 || v > 127) {
            err("line " + std::to_string(lineNo) + ": costs are 1 to 127");
            continue;
          }
          if (w[k] == "delete") c.first = v;
          else if (w[k] == "insert") c.second = v;
          else err("line " + std::to_string(lineNo) + ": expected delete or insert, not " + w[k]);
        }
        if (w[1] == "default") {
          if (c.first > 0) defaultDelete_ = c.first;
          if (c.second > 0) defaultInsert_ = c.second;
        } else {
          costDecl_[w[1]] = c;
        }
      } else {
        err("line " + std::to_string(lineNo) + ": unknown declaration " + d);
      }
    }
    *lines = lineNo;
    if (out_->name.empty()) err("missing %grammar NAME");
  }

  void parseRules(const std::string& r, int firstLine) {
    Lexer lx(r);
    lx.line = firstLine;
    for (;;) {
      lx.skipSpace();
      if (lx.i >= r.size()) break;
      RawRule rule;
      rule.line = lx.line;
      size_t j = lx.i;
      while (j < r.size() && isWordChar(r[j])) j++;
      rule.lhs = r.substr(lx.i, j - lx.i);
      if (rule.lhs.empty() || !islower((unsigned char)rule.lhs[0])) {
        err("line " + std::to_string(lx.line) + ": expected a nonterminal (lower-case name) to start a rule");
        return;
      }
      lx.i = j;
      lx.skipSpace();
      if (lx.i >= r.size() || r[lx.i] != ':') {
        err("line " + std::to_string(lx.line) + ": expected ':' after " + rule.lhs);
        return;
      }
      lx.i++;
      rule.alts.emplace_back();
      for (;;) {
        lx.skipSpace();
        if (lx.i >= r.size()) {
          err("line " + std::to_string(rule.line) + ": rule " + rule.lhs + " has no closing ';'");
          return;
        }
        char c = r[lx.i];
        if (c == ';') {
          lx.i++;
          break;
        }
        if (c == '|') {
          lx.i++;
          rule.alts.emplace_back();
          continue;
        }
        RawItem it;
        it.line = lx.line;
        if (c == '\'' || c == '"') {
          it.kind = TERM;
          if (!readQuoted(r, lx.i, &it.text)) {
            err("line " + std::to_string(lx.line) + ": unterminated quoted spelling");
            return;
          }
        } else if (c == '@') {
          it.kind = ACTION;
          size_t k = ++lx.i;
          while (k < r.size() && isalnum((unsigned char)r[k])) k++;
          it.text = r.substr(lx.i, k - lx.i);
          lx.i = k;
          if (lx.i < r.size() && r[lx.i] == '(') {
            size_t close = r.find(')', lx.i);
            if (close == std::string::npos) {
              err("line " + std::to_string(lx.line) + ": action @" + it.text + " has no ')'");
              return;
            }
            std::string inner = r.substr(lx.i + 1, close - lx.i - 1);
            lx.i = close + 1;
            std::string cur;
            bool inq = false;
            char q = 0;
            for (char ch : inner) {
              if (inq) {
                cur.push_back(ch);
                if (ch == q) inq = false;
              } else if (ch == '\'' || ch == '"') {
                inq = true;
                q = ch;
                cur.push_back(ch);
              } else if (ch == ',') {
                it.args.push_back(cur);
                cur.clear();
              } else if (!isspace((unsigned char)ch)) {
                cur.push_back(ch);
              }
            }
            if (!cur.empty() || !it.args.empty()) it.args.push_back(cur);
          }
        } else if (isWordChar(c)) {
          size_t k = lx.i;
          while (k < r.size() && isWordChar(r[k])) k++;
          it.text = r.substr(lx.i, k - lx.i);
          lx.i = k;
          it.kind = islower((unsigned char)it.text[0]) ? NONTERM : TERM;
          if (it.text == "%empty") continue;
        } else if (c == '%' && r.compare(lx.i, 6, "%empty") == 0) {
          lx.i += 6;
          continue;
        } else {
          err("line " + std::to_string(lx.line) + ": unexpected character '" + std::string(1, c) +
              "' (quote punctuation terminals)");
          return;
        }
        rule.alts.back().push_back(it);
      }
      rules_.push_back(rule);
    }
    if (rules_.empty()) err("the grammar has no rules");
  }

  static bool isClass(const std::string& s, int* k) {
    for (int i = 0; i < 19; i++)
      if (s == kClassNames[i]) {
        *k = i + 1;
        return true;
      }
    return false;
  }

  void numberTerminals() {
    std::set<std::string> punct = punctDecl_, kw = keywordDecl_;
    for (const RawRule& r : rules_)
      for (const auto& alt : r.alts)
        for (const RawItem& it : alt) {
          std::vector<std::string> spellings;
          if (it.kind == TERM) spellings.push_back(it.text);
          for (const std::string& a : it.args)
            if (!a.empty() && (isupper((unsigned char)a[0]) || a[0] == '_' || a[0] == '\'' || a[0] == '"')) {
              std::string sp = a;
              if (sp[0] == '\'' || sp[0] == '"') sp = sp.substr(1, sp.size() - 2);
              spellings.push_back(sp);
            }
          for (const std::string& sp : spellings) {
            int k;
            if (sp.empty()) {
              err("line " + std::to_string(it.line) + ": empty terminal spelling");
              continue;
            }
            if (isClass(sp, &k) || sp == "$$$") continue;
            if (punct.count(sp) || kw.count(sp)) continue;
            if (isalpha((unsigned char)sp[0]) || sp[0] == '_') kw.insert(sp);
            else punct.insert(sp);
          }
        }
    for (const std::string& p : punct)
      if (kw.count(p)) err("symbol \"" + p + "\" is declared both as punctuation and as keyword");
    terms_.assign(1, "");
    for (int i = 0; i < 19; i++) terms_.push_back(kClassNames[i]);
    for (const std::string& p : punct) terms_.push_back(p);  // std::string orders by unsigned bytes
    for (const std::string& k : kw) terms_.push_back(k);
    terms_.push_back("$$$");
    for (size_t t = 1; t < terms_.size(); t++) termNo_[terms_[t]] = (int)t;
    if (terms_.size() - 1 > 32000) err("too many terminals");
    for (const auto& c : costDecl_)
      if (!termNo_.count(c.first)) err("%cost names an unknown terminal \"" + c.first + "\"");
  }

  int termCount() const { return (int)terms_.size() - 1; }

  int argValue(const std::string& a, int line) {
    if (a.empty()) {
      err("line " + std::to_string(line) + ": empty action argument");
      return 0;
    }
    if (isdigit((unsigned char)a[0]) || a[0] == '-' || a[0] == '+') {
      char* end = nullptr;
      long v = std::strtol(a.c_str(), &end, 10);
      if (*end || v < -32768 || v > 32767) {
        err("line " + std::to_string(line) + ": action argument " + a + " is not a 16-bit integer");
        return 0;
      }
      return (int)v;
    }
    std::string sp = a;
    if (sp[0] == '\'' || sp[0] == '"') sp = sp.substr(1, sp.size() - 2);
    auto it = termNo_.find(sp);
    if (it == termNo_.end()) {
      err("line " + std::to_string(line) + ": action argument " + a + " is neither a number nor a terminal");
      return 0;
    }
    return it->second;
  }

  int actionType(const std::string& name, int line) {
    for (const auto& a : kActionNames)
      if (name == a.name) return a.type;
    if (name.size() > 1 && name[0] == 't' && isdigit((unsigned char)name[1])) {
      int v = std::atoi(name.c_str() + 1);
      if (v >= 1 && v <= 39) return v;
    }
    err("line " + std::to_string(line) + ": unknown action @" + name);
    return 0;
  }

  void buildProductions() {
    ntNames_.push_back("$start");
    for (const RawRule& r : rules_) {
      if (ntNo_.count(r.lhs)) {
        err("line " + std::to_string(r.line) + ": nonterminal " + r.lhs + " is defined twice");
        continue;
      }
      ntNo_[r.lhs] = (int)ntNames_.size();
      ntNames_.push_back(r.lhs);
    }
    if (!errors_->empty()) return;
    // Production 0: start -> statement "$$$".
    prods_.push_back({0, {{NONTERM, 1}, {TERM, termNo_["$$$"]}}, 0});
    for (const RawRule& r : rules_) {
      int lhs = ntNo_[r.lhs];
      for (const auto& alt : r.alts) {
        Production p{lhs, {}, r.line};
        for (const RawItem& it : alt) {
          if (it.kind == TERM) {
            int k;
            if (it.text == "$$$") {
              err("line " + std::to_string(it.line) + ": \"$$$\" is the end symbol and cannot be used in rules");
              continue;
            }
            (void)isClass(it.text, &k);
            p.rhs.push_back({TERM, termNo_[it.text]});
          } else if (it.kind == NONTERM) {
            auto f = ntNo_.find(it.text);
            if (f == ntNo_.end()) {
              err("line " + std::to_string(it.line) + ": nonterminal " + it.text + " is used but not defined");
              continue;
            }
            p.rhs.push_back({NONTERM, f->second});
          } else {
            int type = actionType(it.text, it.line);
            std::vector<int> args;
            for (const std::string& a : it.args) args.push_back(argValue(a, it.line));
            auto key = std::make_pair(type, args);
            auto f = actionNo_.find(key);
            int no;
            if (f == actionNo_.end()) {
              actions_.push_back(key);
              no = (int)actions_.size();
              actionNo_[key] = no;
            } else {
              no = f->second;
            }
            p.rhs.push_back({ACTION, no});
          }
        }
        prods_.push_back(p);
      }
    }
    if (prods_.size() > 32000) err("too many productions");
    // Every nonterminal should be reachable from the start symbol.
    std::vector<bool> seen(ntNames_.size(), false);
    std::vector<int> work{0};
    seen[0] = true;
    while (!work.empty()) {
      int a = work.back();
      work.pop_back();
      for (const Production& p : prods_)
        if (p.lhs == a)
          for (const Item& it : p.rhs)
            if (it.kind == NONTERM && !seen[it.value]) {
              seen[it.value] = true;
              work.push_back(it.value);
            }
    }
    for (size_t a = 1; a < ntNames_.size(); a++)
      if (!seen[a]) err("nonterminal " + ntNames_[a] + " is not reachable from the statement rule");
  }

  void computeFirstFollow() {
    size_t n = ntNames_.size();
    nullable_.assign(n, false);
    first_.assign(n, {});
    follow_.assign(n, {});
    for (bool changed = true; changed;) {
      changed = false;
      for (const Production& p : prods_) {
        bool all = true;
        for (const Item& it : p.rhs) {
          if (it.kind == ACTION) continue;
          if (it.kind == TERM) {
            changed |= first_[p.lhs].insert(it.value).second;
            all = false;
            break;
          }
          for (int t : first_[it.value]) changed |= first_[p.lhs].insert(t).second;
          if (!nullable_[it.value]) {
            all = false;
            break;
          }
        }
        if (all && !nullable_[p.lhs]) {
          nullable_[p.lhs] = true;
          changed = true;
        }
      }
    }
    for (bool changed = true; changed;) {
      changed = false;
      for (const Production& p : prods_) {
        for (size_t i = 0; i < p.rhs.size(); i++) {
          if (p.rhs[i].kind != NONTERM) continue;
          int b = p.rhs[i].value;
          bool restNullable = true;
          for (size_t j = i + 1; j < p.rhs.size(); j++) {
            const Item& it = p.rhs[j];
            if (it.kind == ACTION) continue;
            if (it.kind == TERM) {
              changed |= follow_[b].insert(it.value).second;
              restNullable = false;
              break;
            }
            for (int t : first_[it.value]) changed |= follow_[b].insert(t).second;
            if (!nullable_[it.value]) {
              restNullable = false;
              break;
            }
          }
          if (restNullable)
            for (int t : follow_[p.lhs]) changed |= follow_[b].insert(t).second;
        }
      }
    }
  }

  std::string rhsText(const Production& p) const {
    std::string s = ntNames_[p.lhs] + " :";
    int shown = 0;
    for (const Item& it : p.rhs) {
      if (it.kind == ACTION) continue;
      s += " " + (it.kind == TERM ? "\"" + terms_[it.value] + "\"" : ntNames_[it.value]);
      shown++;
    }
    if (!shown) s += " (empty)";
    return s;
  }

  void setEntry(int a, int t, int value, size_t p) {
    auto f = table_[a].find(t);
    if (f != table_[a].end()) {
      int other = std::abs(f->second) - 1;
      if (other == (int)p) return;
      err("LL(1) conflict in nonterminal " + ntNames_[a] + " on lookahead \"" + terms_[t] +
          "\": production at line " + std::to_string(prods_[other].line) + " (" + rhsText(prods_[other]) +
          ") and production at line " + std::to_string(prods_[p].line) + " (" + rhsText(prods_[p]) + ")");
      return;
    }
    table_[a][t] = value;
  }

  void buildParseTable() {
    table_.assign(ntNames_.size(), {});
    for (size_t p = 0; p < prods_.size(); p++) {
      const Production& pr = prods_[p];
      bool all = true;
      std::set<int> f;
      for (const Item& it : pr.rhs) {
        if (it.kind == ACTION) continue;
        if (it.kind == TERM) {
          f.insert(it.value);
          all = false;
          break;
        }
        f.insert(first_[it.value].begin(), first_[it.value].end());
        if (!nullable_[it.value]) {
          all = false;
          break;
        }
      }
      for (int t : f) setEntry(pr.lhs, t, (int)p + 1, p);
      if (all)
        for (int t : follow_[pr.lhs]) setEntry(pr.lhs, t, -((int)p + 1), p);
    }
  }

  int termDelete(int t) const {
    const std::string& s = terms_[t];
    if (s == "$$$") return 127;
    auto f = costDecl_.find(s);
    if (f != costDecl_.end() && f->second.first > 0) return f->second.first;
    if (t <= 19) return kClassCosts[t - 1][0];
    return defaultDelete_;
  }
  int termInsert(int t) const {
    const std::string& s = terms_[t];
    if (s == "$$$") return 127;
    auto f = costDecl_.find(s);
    if (f != costDecl_.end() && f->second.second > 0) return f->second.second;
    if (t <= 19) return kClassCosts[t - 1][1];
    return defaultInsert_;
  }

  void computeInsertions() {
    const long INF = LONG_MAX / 4;
    size_t n = ntNames_.size();
    ntCost_.assign(n, INF);
    ntBest_.assign(n, -1);
    for (bool changed = true; changed;) {
      changed = false;
      for (size_t p = 0; p < prods_.size(); p++) {
        const Production& pr = prods_[p];
        if (pr.lhs == 0) continue;
        long c = 0;
        for (const Item& it : pr.rhs) {
          if (it.kind == TERM) c += termInsert(it.value);
          else if (it.kind == NONTERM) c = ntCost_[it.value] >= INF ? INF : c + ntCost_[it.value];
          if (c >= INF) break;
        }
        if (c < ntCost_[pr.lhs]) {
          ntCost_[pr.lhs] = c;
          ntBest_[pr.lhs] = (int)p;
          changed = true;
        }
      }
    }
    for (size_t a = 1; a < n; a++)
      if (ntCost_[a] >= INF) err("nonterminal " + ntNames_[a] + " derives no terminal string");
  }

  void cheapestString(int a, std::vector<int>* outStr, int depth) const {
    if (depth > 200 || outStr->size() > 200) return;
    const Production& pr = prods_[ntBest_[a]];
    for (const Item& it : pr.rhs) {
      if (it.kind == TERM) outStr->push_back(it.value);
      else if (it.kind == NONTERM) cheapestString(it.value, outStr, depth + 1);
    }
  }

  void writeTables() {
    Tables& t = *out_;
    int T = termCount();
    t.terminals = T;
    t.nonterminals = (int)ntNames_.size();
    t.productions = (int)prods_.size();
    t.actions = (int)actions_.size();
    for (const Production& p : prods_) {
      t.prdndx.push_back((uint16_t)t.prdlst.size());
      t.lhstbl.push_back((uint16_t)p.lhs);
      t.prdlst.push_back((int16_t)p.rhs.size());
      for (auto it = p.rhs.rbegin(); it != p.rhs.rend(); ++it) {
        if (it->kind == TERM) t.prdlst.push_back((int16_t)it->value);
        else if (it->kind == NONTERM) t.prdlst.push_back((int16_t)(T + 1 + it->value));
        else t.prdlst.push_back((int16_t)-it->value);
      }
    }
    if (t.prdlst.size() > 65535) err("the production list exceeds 65535 words");
    // Row displacement: first fit of each row, densest rows first.
    std::vector<int> order(ntNames_.size());
    for (size_t a = 0; a < order.size(); a++) order[a] = (int)a;
    std::stable_sort(order.begin(), order.end(),
                     [&](int x, int y) { return table_[x].size() > table_[y].size(); });
    std::vector<bool> used;
    t.prsndx.assign(ntNames_.size(), 0);
    for (int a : order) {
      const auto& row = table_[a];
      if (row.empty()) {
        t.prsndx[a] = 0;
        continue;
      }
      int minT = row.begin()->first;
      for (long base = -minT;; base++) {
        bool ok = true;
        for (const auto& e : row) {
          long pos = base + e.first;
          if (pos < (long)used.size() && used[pos]) {
            ok = false;
            break;
          }
        }
        if (!ok) continue;
        for (const auto& e : row) {
          long pos = base + e.first;
          if (pos >= (long)used.size()) {
            used.resize(pos + 1, false);
            t.prslst.resize(pos + 1, 0);
          }
          used[pos] = true;
          t.prslst[pos] = (int16_t)e.second;
        }
        t.prsndx[a] = (int32_t)base;
        break;
      }
    }
    if (!t.longForm())
      for (int32_t b : t.prsndx)
        if (b < -32768 || b > 32767) err("parse index out of 16-bit range");
    for (const auto& a : actions_) {
      t.actmap.push_back((uint16_t)a.first);
      if (a.second.empty()) {
        t.argndx.push_back(-1);
        continue;
      }
      // Argument lists are shared by the actions that have the same arguments.
      int found = -1;
      for (size_t i = 0; i < t.argtbl.size() && found < 0;) {
        size_t cnt = (size_t)t.argtbl[i];
        if (cnt == a.second.size() && std::equal(a.second.begin(), a.second.end(), t.argtbl.begin() + i + 1))
          found = (int)i;
        i += cnt + 1;
      }
      if (found < 0) {
        found = (int)t.argtbl.size();
        t.argtbl.push_back((int16_t)a.second.size());
        for (int v : a.second) t.argtbl.push_back((int16_t)v);
      }
      t.argndx.push_back((int16_t)found);
    }
    for (int s = 1; s <= T; s++) {
      const std::string& sp = terms_[s];
      if (sp.size() > 255) err("spelling too long: " + sp);
      t.symndx.push_back((uint16_t)t.symtbl.size());
      t.symtbl.push_back((uint8_t)sp.size());
      t.symtbl.insert(t.symtbl.end(), sp.begin(), sp.end());
      t.symmap.push_back((uint16_t)s);
      t.delcost.push_back((uint8_t)termDelete(s));
      t.inscost.push_back((uint8_t)termInsert(s));
    }
    for (size_t a = 0; a < ntNames_.size(); a++) {
      t.insndx.push_back((uint16_t)t.instbl.size());
      if (a == 0) {
        t.inscost.push_back(127);
        t.instbl.push_back(0);
        continue;
      }
      std::vector<int> str;
      cheapestString((int)a, &str, 0);
      t.inscost.push_back((uint8_t)std::min<long>(ntCost_[a], 127));
      t.instbl.push_back((uint16_t)str.size());
      for (int s : str) t.instbl.push_back((uint16_t)s);
    }
    t.symbolNames = terms_;
    for (const std::string& nt : ntNames_) t.symbolNames.push_back(nt);
  }
};

template <class V>
void emitArray(std::ostringstream& o, const char* type, const char* name, const V& v) {
  o << "const " << type << " " << name << "[] = {";
  if (v.empty()) o << "0";
  for (size_t i = 0; i < v.size(); i++) {
    if (i % 16 == 0) o << "\n  ";
    o << (long)v[i] << (i + 1 < v.size() ? "," : "");
  }
  o << "};\n";
}

}  // namespace

bool compileGrammar(const std::string& text, Tables* out, std::vector<std::string>* errors) {
  *out = Tables();
  errors->clear();
  Compiler c(out, errors);
  return c.run(text);
}

std::string emitCpp(const Tables& t) {
  std::ostringstream o;
  const std::string& n = t.name;
  o << "// Generated by qor_grammarc from the " << n << " grammar text; do not edit.\n";
  o << "#include \"qor/grammar.h\"\n\nnamespace {\n";
  emitArray(o, "int16_t", "prdlst", t.prdlst);
  emitArray(o, "uint16_t", "prdndx", t.prdndx);
  emitArray(o, "uint16_t", "lhstbl", t.lhstbl);
  emitArray(o, "int16_t", "prslst", t.prslst);
  if (t.longForm()) emitArray(o, "int32_t", "prsndx", t.prsndx);
  else {
    std::vector<int16_t> p16(t.prsndx.begin(), t.prsndx.end());
    emitArray(o, "int16_t", "prsndx", p16);
  }
  emitArray(o, "uint16_t", "actmap", t.actmap);
  emitArray(o, "int16_t", "argndx", t.argndx);
  emitArray(o, "int16_t", "argtbl", t.argtbl);
  emitArray(o, "uint8_t", "symtbl", t.symtbl);
  emitArray(o, "uint16_t", "symndx", t.symndx);
  emitArray(o, "uint16_t", "symmap", t.symmap);
  emitArray(o, "uint8_t", "delcost", t.delcost);
  emitArray(o, "uint8_t", "inscost", t.inscost);
  emitArray(o, "uint16_t", "insndx", t.insndx);
  emitArray(o, "uint16_t", "instbl", t.instbl);
  o << "}  // namespace\n\n";
  bool lf = t.longForm();
  o << "extern const QorGrammarCounts " << n << "GrammarCounts = {" << t.terminals << ", "
    << t.nonterminals << ", " << t.productions << ", " << t.actions << ", " << t.prdlst.size() << ", "
    << t.prslst.size() << ", " << t.argtbl.size() << ", " << t.symtbl.size() << ", " << t.instbl.size()
    << "};\n";
  o << "// Header words; the table pointers are stored by " << n << "GrammarFill.\n";
  o << "extern const GrammarRecord " << n << "GrammarTemplate = {1, " << t.terminals + 1 << ", "
    << t.terminals << ", " << (lf ? 0 : t.prslst.size())
    << ", nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,"
       " nullptr, nullptr, nullptr, nullptr, nullptr, 127, 63, "
    << t.instbl.size() << ", {}, 19, {}, " << (lf ? t.prslst.size() : 0) << ", nullptr};\n";
  o << "void " << n << "GrammarFill(GrammarRecord* r) {\n  *r = " << n << "GrammarTemplate;\n";
  o << "  r->prdlst = prdlst;\n  r->prdndx = prdndx;\n  r->lhstbl = lhstbl;\n  r->prslst = prslst;\n";
  if (lf) o << "  r->longPrsndx = prsndx;\n";
  else o << "  r->prsndx = prsndx;\n";
  o << "  r->actmap = actmap;\n  r->argndx = argndx;\n  r->argtbl = argtbl;\n  r->symtbl = symtbl;\n"
       "  r->symndx = symndx;\n  r->symmap = symmap;\n  r->delcost = delcost;\n  r->inscost = inscost;\n"
       "  r->insndx = insndx;\n  r->instbl = instbl;\n}\n";
  return o.str();
}

}  // namespace qor::grammar

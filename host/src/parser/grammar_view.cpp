#include "parser/grammar_view.h"

#include <algorithm>
#include <cctype>
#include <cstring>
#include <mutex>

namespace qor::host::parser {

bool GrammarView::init(const GrammarRecord* g, std::string* why) {
  g_ = g;
  if (!g) {
    *why = "no grammar record";
    return false;
  }
  if (g->format != 1 || g->terminalCount < 20 || g->firstNonterminal != g->terminalCount + 1 ||
      g->tokenClassCount != 19) {
    *why = "the grammar record's header is not format 1";
    return false;
  }
  longForm_ = g->parseListCount == 0;
  parseCount_ = longForm_ ? (int64_t)g->longParseListCount : g->parseListCount;
  if (!g->prdlst || !g->prdndx || !g->lhstbl || !g->prslst || !(longForm_ ? (const void*)g->longPrsndx : (const void*)g->prsndx) ||
      !g->symtbl || !g->symndx || !g->delcost ||
      !g->inscost || !g->insndx || !g->instbl || parseCount_ <= 0) {
    *why = "the grammar record lacks a table";
    return false;
  }
  terminals_ = g->terminalCount;
  // The vocabulary, spelled out, identifies the look-ups: a grammar record
  // made again for each step (or another record with the same terminals)
  // finds the ones made before.
  const size_t indexBytes = sizeof(uint16_t) * (size_t)(terminals_ - 1);
  // A program of many steps of one procedure meets the same vocabulary again
  // and again: it is recognised in place, without spelling the key out. With
  // equal indexes, the spelling that ended the last key ends at the same place
  // here when its length byte is equal; then the table reaches at least as far
  // and equal bytes up to there are an equal key (every length byte lies within).
  struct Last {
    std::string vocabulary;
    size_t indexBytes = 0;  // the number of terminals, as the index's length
    size_t longestAt = 0;  // where the length byte of the spelling that ends the key is
    std::shared_ptr<const Spellings> spellings;
  };
  static thread_local Last last;
  if (last.spellings && last.indexBytes == indexBytes && last.vocabulary.size() > indexBytes &&
      std::memcmp(last.vocabulary.data(), g->symndx, indexBytes) == 0 &&
      g->symtbl[last.longestAt] == (unsigned char)last.vocabulary[indexBytes + last.longestAt] &&
      std::memcmp(last.vocabulary.data() + indexBytes, g->symtbl, last.vocabulary.size() - indexBytes) == 0) {
    spellings_ = last.spellings;
    return true;
  }
  size_t spelled = 0, longestAt = 0;
  for (int t = 1; t < terminals_; t++) {
    const size_t at = g->symndx[t - 1], end = at + 1 + g->symtbl[at];
    if (end > spelled) {
      spelled = end;
      longestAt = at;
    }
  }
  std::string vocabulary((const char*)g->symndx, indexBytes);
  vocabulary.append((const char*)g->symtbl, spelled);
  last.vocabulary = vocabulary;
  last.indexBytes = indexBytes;
  last.longestAt = longestAt;
  last.spellings = nullptr;
  static std::mutex lock;
  static std::unordered_map<std::string, std::shared_ptr<const Spellings>> made;
  std::lock_guard<std::mutex> hold(lock);
  auto found = made.find(vocabulary);
  if (found != made.end()) {
    spellings_ = found->second;
    last.spellings = spellings_;
    return true;
  }
  spellings_ = makeSpellings();
  last.spellings = spellings_;
  if (made.size() >= 64) made.clear();  // grammars made on the fly (tests) do not pile up
  made.emplace(std::move(vocabulary), spellings_);
  return true;
}

std::shared_ptr<const GrammarView::Spellings> GrammarView::makeSpellings() const {
  auto made = std::make_shared<Spellings>();
  std::unordered_map<std::string, std::vector<int>>& keywords = made->keywords;
  std::vector<std::pair<std::string, int>>& punct = made->punct;
  for (int t = QOR_TOKEN_CLASS_COUNT + 1; t < terminals_; t++) {
    std::string_view sp = spelling(t);
    if (sp.empty()) continue;
    unsigned char c0 = (unsigned char)sp[0];
    if (isalpha(c0) || c0 == '_') {
      std::string key(sp);
      while (!key.empty() && key.back() == ' ') key.pop_back();
      if (!key.empty() && key.back() == '$' && key.size() > 1) key.pop_back();
      for (char& c : key) c = (char)toupper((unsigned char)c);
      keywords[key].push_back(t);
    } else {
      punct.emplace_back(std::string(sp), t);
    }
  }
  // Exact spelling first, then hidden, then blank-padded variants.
  for (auto& kv : keywords) {
    const std::string& key = kv.first;
    std::stable_sort(kv.second.begin(), kv.second.end(), [&](int a, int b) {
      auto rank = [&](int t) {
        std::string_view s = spelling(t);
        if (s.size() == key.size()) return 0;
        return s.back() == '$' ? 1 : 2;
      };
      return rank(a) < rank(b);
    });
  }
  std::stable_sort(punct.begin(), punct.end(),
                   [](const auto& a, const auto& b) { return a.first.size() > b.first.size(); });
  return made;
}

int GrammarView::production(int a, int t, bool* fromFollow) const {
  if (a < 0 || t < 1 || t > terminals_) return -1;
  int64_t base = longForm_ ? g_->longPrsndx[a] : g_->prsndx[a];
  int64_t pos = base + t;
  if (pos < 0 || pos >= parseCount_) return -1;
  int e = g_->prslst[pos];
  if (e == 0) return -1;
  int p = (e > 0 ? e : -e) - 1;
  if (g_->lhstbl[p] != a) return -1;  // the cell belongs to another nonterminal's row
  if (fromFollow) *fromFollow = e < 0;
  return p;
}

const int16_t* GrammarView::rhs(int p, int* count) const {
  const int16_t* q = g_->prdlst + g_->prdndx[p];
  *count = q[0];
  return q + 1;
}

const int16_t* GrammarView::actionArgs(int a, int* n) const {
  int idx = g_->argndx[a - 1];
  if (idx < 0) {
    *n = 0;
    return nullptr;
  }
  *n = g_->argtbl[idx];
  return g_->argtbl + idx + 1;
}

std::string_view GrammarView::spelling(int t) const {
  if (t < 1 || t > terminals_) return {};
  const uint8_t* p = g_->symtbl + g_->symndx[t - 1];
  return std::string_view((const char*)p + 1, p[0]);
}

std::string GrammarView::display(int t) const {
  std::string s(spelling(t));
  if (t > QOR_TOKEN_CLASS_COUNT && t < terminals_ && s.size() > 1 && s.back() == '$') s.pop_back();
  if (t == QOR_TK_ENDJB) return ";";
  if (t == QOR_TK_NAMEX) return "a name";
  if (t == QOR_TK_QS) return "a quoted string";
  if (t == QOR_TK_INT) return "an integer";
  if (t == QOR_TK_NBR) return "a number";
  if (t > QOR_TOKEN_CLASS_COUNT) s = "\"" + s + "\"";
  return s;
}

const uint16_t* GrammarView::insertion(int a, int* n) const {
  const uint16_t* q = g_->instbl + g_->insndx[a];
  *n = q[0];
  return q + 1;
}

const std::vector<int>* GrammarView::keywordsFor(std::string_view upperName) const {
  if (!spellings_) return nullptr;
  auto f = spellings_->keywords.find(std::string(upperName));
  return f == spellings_->keywords.end() ? nullptr : &f->second;
}

const std::vector<std::pair<std::string, int>>& GrammarView::punctuation() const {
  static const std::vector<std::pair<std::string, int>> none;
  return spellings_ ? spellings_->punct : none;
}

int GrammarView::findTerminal(std::string_view exactSpelling) const {
  for (int t = 1; t <= terminals_; t++)
    if (spelling(t) == exactSpelling) return t;
  return 0;
}

}  // namespace qor::host::parser

/*
 * Turns step text into tokens one at a time and computes the values of number, date, time and
 * missing constants. reset binds a text and a grammar and comes before reading; next then advances
 * one byte position and passes each outcome through finish, which records where the token stood.
 * Flags for statement start and for tokens seen decide whether "*" opens a comment and whether a
 * final ";" must be supplied. Many tokens point straight into the bound text, so its owner must
 * keep it in place while they are in use. rewind, takeParenthesized and skipStatement move the
 * same position.
 */
#include "parser/tokenizer.h"

#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstdlib>
#include <cstring>

#include "qor/status.h"

namespace qor::host::parser {
namespace {

bool nameStart(char c) { return isalpha((unsigned char)c) || c == '_'; }
bool nameChar(char c) { return isalnum((unsigned char)c) || c == '_'; }

// Years are counted from March, which puts the leap day last. For 1960-01-01, y becomes 1959, era
// 4, yoe 359, doy 306 and doe 131427, giving 584388 + 131427 - 719468 = -3653.
int64_t daysFromCivil(int64_t y, int m, int d) {
  // Days since 1970-01-01 of a proleptic Gregorian date.
  y -= m <= 2;
  // Rounds down for negative years too, so that yoe stays within 0 to 399.
  int64_t era = (y >= 0 ? y : y - 399) / 400;
  int64_t yoe = y - era * 400;
  int64_t doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + doe - 719468;
}

}  // namespace

// Accepts one or two day digits, a three-letter month in either case and a year of two or four
// digits, with nothing before, between or after. 01JAN1960 gives 0 and 02jan60 gives 1.
bool parseDateLiteral(std::string_view s, double* days) {
  static const char* months[] = {"JAN", "FEB", "MAR", "APR", "MAY", "JUN",
                                 "JUL", "AUG", "SEP", "OCT", "NOV", "DEC"};
  size_t i = 0;
  int d = 0, nd = 0;
  while (i < s.size() && isdigit((unsigned char)s[i]) && nd < 2) d = d * 10 + (s[i++] - '0'), nd++;
  // Also guarantees the three characters that the month comparison reads.
  if (nd == 0 || i + 3 > s.size()) return false;
  int m = 0;
  for (int k = 0; k < 12; k++)
    if (toupper((unsigned char)s[i]) == months[k][0] && toupper((unsigned char)s[i + 1]) == months[k][1] &&
        toupper((unsigned char)s[i + 2]) == months[k][2])
      m = k + 1;
  if (!m) return false;
  i += 3;
  int y = 0, ny = 0;
  while (i < s.size() && isdigit((unsigned char)s[i])) y = y * 10 + (s[i++] - '0'), ny++;
  if (i != s.size() || (ny != 2 && ny != 4)) return false;
  // Two-digit years fall in 1920 to 2019: 19 is 2019 and 20 is 1920.
  if (ny == 2) y += y < 20 ? 2000 : 1900;
  static const int mdays[] = {31, 29, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  bool leap = (y % 4 == 0 && y % 100 != 0) || y % 400 == 0;
  if (d < 1 || d > mdays[m - 1] || (m == 2 && d == 29 && !leap)) return false;
  *days = (double)(daysFromCivil(y, m, d) - daysFromCivil(1960, 1, 1));
  return true;
}

// Reads h:m or h:m:s, with a decimal point allowed only in the seconds. 1:30:15.5 gives 3600 +
// 1800 + 15.5 = 5415.5.
bool parseTimeLiteral(std::string_view s, double* seconds) {
  double part[3] = {0, 0, 0};
  int np = 0;
  size_t i = 0;
  while (np < 3) {
    size_t st = i;
    while (i < s.size() && (isdigit((unsigned char)s[i]) || (np == 2 && s[i] == '.'))) i++;
    if (i == st) return false;
    part[np++] = std::strtod(std::string(s.substr(st, i - st)).c_str(), nullptr);
    if (i == s.size()) break;
    if (s[i] != ':') return false;
    i++;
  }
  // A lone number is no time. Minutes and seconds must be below 60, but hours have no upper limit,
  // so 30:00 is 108000.
  if (i != s.size() || np < 2 || part[1] >= 60 || part[2] >= 60) return false;
  *seconds = part[0] * 3600 + part[1] * 60 + part[2];
  return true;
}

bool parseDateTimeLiteral(std::string_view s, double* seconds) {
  // The first colon separates date from time; later ones belong to the time. 02JAN1960:01:00 gives
  // 86400 + 3600 = 90000.
  size_t c = s.find(':');
  double d, t;
  if (c == std::string_view::npos || !parseDateLiteral(s.substr(0, c), &d) ||
      !parseTimeLiteral(s.substr(c + 1), &t))
    return false;
  *seconds = d * 86400 + t;
  return true;
}

void Tokenizer::reset(std::string_view text, int firstLine, const GrammarView* grammar) {
  text_ = text;
  pos_ = 0;
  firstLine_ = firstLine;
  g_ = grammar;
  statementStart_ = true;
  pendingEnd_ = false;
  sawTokenInStatement_ = false;
  labelMode_ = false;
  // Drops the strings made by keep, so string and name-literal tokens from before the reset must
  // no longer be used.
  texts_.clear();
  lineStarts_.assign(1, 0);
  for (size_t i = 0; i < text.size(); i++)
    if (text[i] == '\n') lineStarts_.push_back(i + 1);
}

int Tokenizer::lineOf(int offset) const {
  // Finds the first line start beyond the offset; its index is the line number counted from 1.
  // With starts 0 and 3 and firstLine 10, offset 3 gives 10 + 2 - 1 = 11, column 1.
  auto it = std::upper_bound(lineStarts_.begin(), lineStarts_.end(), (size_t)offset);
  return firstLine_ + (int)(it - lineStarts_.begin()) - 1;
}
int Tokenizer::columnOf(int offset) const {
  auto it = std::upper_bound(lineStarts_.begin(), lineStarts_.end(), (size_t)offset);
  return offset - (int)*(it - 1) + 1;
}

void Tokenizer::rewind(int offset) {
  pos_ = std::min((size_t)std::max(offset, 0), text_.size());
  pendingEnd_ = false;
  // Where a statement begins depends on what precedes the new position.
  size_t i = pos_;
  while (i > 0 && isspace((unsigned char)text_[i - 1])) i--;
  statementStart_ = i == 0 || text_[i - 1] == ';';
  // A position inside a statement counts as having seen a token, so the end of the text still
  // supplies a missing ";".
  sawTokenInStatement_ = !statementStart_;
}

void Tokenizer::skipBlanks() {
  for (;;) {
    while (pos_ < text_.size() && isspace((unsigned char)text_[pos_])) pos_++;
    if (pos_ + 1 < text_.size() && text_[pos_] == '/' && text_[pos_ + 1] == '*') {
      size_t e = text_.find("*/", pos_ + 2);
      pos_ = e == std::string_view::npos ? text_.size() : e + 2;
      continue;
    }
    // "* text ;" at the start of a statement is a comment.
    if (statementStart_ && pos_ < text_.size() && text_[pos_] == '*') {
      size_t e = text_.find(';', pos_);
      pos_ = e == std::string_view::npos ? text_.size() : e + 1;
      // statementStart_ stays set, so several such comments in a row are all skipped.
      continue;
    }
    return;
  }
}

const char* Tokenizer::keep(std::string s, int16_t* len) {
  // The stored string keeps its full size, but the reported length stops at 32767, the most an
  // int16_t holds.
  texts_.push_back(std::move(s));
  *len = (int16_t)std::min<size_t>(texts_.back().size(), 32767);
  return texts_.back().c_str();
}

void Tokenizer::finish(QorToken* t, int cls, int sym, size_t start, const char* txt, size_t len) {
  t->tokenClass = cls;
  t->symbol = sym;
  t->offset = (int)start;
  // Measured from pos_, so callers move pos_ past the token first. It can differ from length:
  // 'it''s' has a raw length of 7 and a text of 4.
  t->rawLength = (int)(pos_ - start);
  t->line = lineOf((int)start);
  t->column = columnOf((int)start);
  t->text = txt;
  t->length = (int16_t)std::min<size_t>(len, 32767);
}

void Tokenizer::next(QorToken* t) {
  // Fields that a branch does not set, such as value, keyword and isVariable, are therefore 0.
  std::memset(t, 0, sizeof *t);
  lexError_.clear();
  skipBlanks();
  if (pos_ >= text_.size()) {
    // At the end of an unfinished statement the first call returns the supplied ";"; calls after
    // that return the end token, as often as they are made.
    if (sawTokenInStatement_) {
      // The last statement lacks its ";": supply one.
      sawTokenInStatement_ = false;
      statementStart_ = true;
      finish(t, QOR_TK_ENDJB, QOR_TK_ENDJB, text_.size(), "", 0);
      return;
    }
    finish(t, -1, 0, text_.size(), "", 0);
    return;
  }
  size_t start = pos_;
  char c = text_[pos_];
  statementStart_ = false;
  sawTokenInStatement_ = true;
  if (c == ';') {
    pos_++;
    statementStart_ = true;
    sawTokenInStatement_ = false;
    finish(t, QOR_TK_ENDJB, QOR_TK_ENDJB, start, text_.data() + start, 1);
    return;
  }
  if (c == '\'' || c == '"') {
    std::string v;
    size_t i = pos_ + 1;
    bool closed = false;
    while (i < text_.size()) {
      if (text_[i] == c) {
        if (i + 1 < text_.size() && text_[i + 1] == c) {
          v.push_back(c);
          i += 2;
          continue;
        }
        closed = true;
        i++;
        break;
      }
      v.push_back(text_[i++]);
    }
    // An open string swallows the rest of the text, and the call after this one supplies the ";".
    if (!closed) {
      pos_ = text_.size();
      lexError_ = "unterminated quoted string";
      finish(t, 0, 0, start, text_.data() + start, pos_ - start);
      return;
    }
    pos_ = i;
    // Suffix letters make dates, times, date-times and name literals.
    size_t j = pos_;
    while (j < text_.size() && isalpha((unsigned char)text_[j])) j++;
    std::string suf(text_.substr(pos_, j - pos_));
    for (char& ch : suf) ch = (char)toupper((unsigned char)ch);
    int cls = QOR_TK_QS;
    double val = 0;
    if (suf == "D" || suf == "T" || suf == "DT") {
      bool ok = suf == "D" ? parseDateLiteral(v, &val) : suf == "T" ? parseTimeLiteral(v, &val)
                                                                    : parseDateTimeLiteral(v, &val);
      // The suffix is taken even when the constant is invalid, so its letters do not come back as
      // a name.
      pos_ = j;
      if (!ok) {
        lexError_ = "invalid date, time or datetime constant";
        finish(t, 0, 0, start, text_.data() + start, pos_ - start);
        return;
      }
      cls = suf == "D" ? QOR_TK_DATE : suf == "T" ? QOR_TK_TIME : QOR_TK_DATETIME;
      t->value = val;
      finish(t, cls, cls, start, text_.data() + start, pos_ - start);
      return;
    }
    if (suf == "N" && !labelMode_) {
      // A name literal ('Sepal.Length'n): its text is the name it spells.
      pos_ = j;
      int16_t len;
      const char* txt = keep(v, &len);
      finish(t, QOR_TK_VLITERAL, QOR_TK_VLITERAL, start, txt, len);
      t->isVariable = 1;
      return;
    }
    // With another suffix, or N in label mode, pos_ still stands just after the closing quote, and
    // the letters are read as the next token.
    int16_t len;
    const char* txt = keep(v, &len);
    finish(t, QOR_TK_QS, QOR_TK_QS, start, txt, len);
    return;
  }
  // Tells .5, a number, from a "." that stands for a missing value.
  bool dotNumber = c == '.' && pos_ + 1 < text_.size() && isdigit((unsigned char)text_[pos_ + 1]);
  if (isdigit((unsigned char)c) || dotNumber) {
    size_t i = pos_;
    bool real = false;
    while (i < text_.size() && isdigit((unsigned char)text_[i])) i++;
    if (i < text_.size() && text_[i] == '.') {
      real = true;
      i++;
      while (i < text_.size() && isdigit((unsigned char)text_[i])) i++;
    }
    if (i < text_.size() && (text_[i] == 'e' || text_[i] == 'E')) {
      size_t k = i + 1;
      if (k < text_.size() && (text_[k] == '+' || text_[k] == '-')) k++;
      // An exponent counts only when a digit follows: 1e5 is one real number, while 1e is the
      // integer 1 and then the name e.
      if (k < text_.size() && isdigit((unsigned char)text_[k])) {
        real = true;
        i = k;
        while (i < text_.size() && isdigit((unsigned char)text_[i])) i++;
      }
    }
    pos_ = i;
    std::string num(text_.substr(start, i - start));
    t->value = std::strtod(num.c_str(), nullptr);
    // The class follows the spelling, not the value: 5 is an integer, 5. and 5e0 are reals.
    int cls = real ? QOR_TK_NBR : QOR_TK_INT;
    finish(t, cls, cls, start, text_.data() + start, i - start);
    return;
  }
  if (c == '.') {
    // "." or a special missing ".A" .. ".Z", "._".
    size_t i = pos_ + 1;
    char m = '.';
    // The letter must stand alone: .A is a special missing value, but .AB is read as "." followed
    // by the name AB.
    if (i < text_.size() && (isalpha((unsigned char)text_[i]) || text_[i] == '_') &&
        (i + 1 >= text_.size() || !nameChar(text_[i + 1]))) {
      m = text_[i];
      i++;
    }
    pos_ = i;
    t->value = qorMissingOf(m);
    finish(t, QOR_TK_MISSING, QOR_TK_MISSING, start, text_.data() + start, i - start);
    return;
  }
  if (nameStart(c) || (c == '$' && pos_ + 1 < text_.size() && nameStart(text_[pos_ + 1]))) {
    size_t i = pos_ + 1;
    while (i < text_.size() && nameChar(text_[i])) i++;
    bool dollar = c == '$';
    if (i < text_.size() && text_[i] == '.' && !dollar) {
      // A dot followed by a name start joins the parts into one token, so this is tried before the
      // format reading below: a.b is compound, best12.2 is not.
      if (i + 1 < text_.size() && nameStart(text_[i + 1])) {
        // a.b, a.b.c
        size_t k = i + 1;
        while (k < text_.size() && nameChar(text_[k])) k++;
        int cls = QOR_TK_COMPOUND;
        if (k + 1 < text_.size() && text_[k] == '.' && nameStart(text_[k + 1])) {
          k++;
          while (k < text_.size() && nameChar(text_[k])) k++;
          cls = QOR_TK_CATNAME;
          // a.b.c.d: a catalog entry with its type (the CODE statement's CATALOG=).
          if (k + 1 < text_.size() && text_[k] == '.' && nameStart(text_[k + 1])) {
            k++;
            while (k < text_.size() && nameChar(text_[k])) k++;
          }
        }
        pos_ = k;
        finish(t, cls, cls, start, text_.data() + start, k - start);
        return;
      }
    }
    if (i < text_.size() && text_[i] == '.') {
      // A format: name[w].[d]
      size_t k = i + 1;
      while (k < text_.size() && isdigit((unsigned char)text_[k])) k++;
      // If the digits run on into a name character it is no format: a.5x is read as the name a,
      // the number .5 and the name x.
      if (k >= text_.size() || !nameChar(text_[k])) {
        pos_ = k;
        finish(t, QOR_TK_FMT, QOR_TK_FMT, start, text_.data() + start, k - start);
        return;
      }
    }
    if (dollar) {
      // "$" not followed by a format: punctuation if the grammar has it.
      i = pos_;
    } else {
      pos_ = i;
      finish(t, QOR_TK_NAMEX, QOR_TK_NAMEX, start, text_.data() + start, i - start);
      t->isVariable = 1;
      if (g_) {
        std::string up(text_.substr(start, i - start));
        for (char& ch : up) ch = (char)toupper((unsigned char)ch);
        const std::vector<int>* kw = g_->keywordsFor(up);
        // Only the first symbol for the spelling is stored; a caller that needs the others has to
        // ask keywordsFor itself. Without a match keyword stays 0.
        if (kw) t->keyword = (*kw)[0];
      }
      return;
    }
  }
  if (g_) {
    // The first entry that matches wins, so a longer mark has to come before any shorter one it
    // begins with.
    for (const auto& p : g_->punctuation()) {
      if (text_.compare(pos_, p.first.size(), p.first) == 0) {
        pos_ += p.first.size();
        finish(t, 0, p.second, start, text_.data() + start, p.first.size());
        return;
      }
    }
  }
  // Moving on by one character keeps the scan from stalling on the same spot.
  pos_++;
  lexError_ = "unknown character";
  finish(t, 0, 0, start, text_.data() + start, 1);
}

bool Tokenizer::takeParenthesized(std::string* out) {
  size_t save = pos_;
  bool st = statementStart_;
  // Cleared for the skip only, so that a "*" here is not taken for the start of a comment
  // statement.
  statementStart_ = false;
  skipBlanks();
  statementStart_ = st;
  if (pos_ >= text_.size() || text_[pos_] != '(') {
    pos_ = save;
    return false;
  }
  size_t i = pos_;
  int depth = 0;
  char q = 0;
  for (; i < text_.size(); i++) {
    char ch = text_[i];
    if (q) {
      // A doubled quote closes the string and opens it again at once, which leaves the parenthesis
      // count right.
      if (ch == q) q = 0;
      continue;
    }
    if (ch == '\'' || ch == '"') q = ch;
    else if (ch == '(') depth++;
    else if (ch == ')' && --depth == 0) break;
    else if (ch == ';') break;
  }
  // An unbalanced group, cut off by ";" or the end of the text, takes nothing: the position
  // returns to where it was. For (a(b)) x the result is (a(b)), outer parentheses included.
  if (i >= text_.size() || text_[i] != ')') {
    pos_ = save;
    return false;
  }
  *out = std::string(text_.substr(pos_, i + 1 - pos_));
  pos_ = i + 1;
  return true;
}

void Tokenizer::skipStatement() {
  char q = 0;
  while (pos_ < text_.size()) {
    char ch = text_[pos_++];
    // A ";" inside quotes does not end the statement.
    if (q) {
      if (ch == q) q = 0;
      continue;
    }
    if (ch == '\'' || ch == '"') q = ch;
    else if (ch == ';') break;
  }
  statementStart_ = true;
  // If the text ran out before a ";", clearing this keeps next from supplying one for the skipped
  // statement.
  sawTokenInStatement_ = false;
}

}  // namespace qor::host::parser

/*
 * Rebuilds statement text from step source and hides password values on the way. The source is cut
 * into spans of offsets, a parallel mask marks the spans that are password values, and the output
 * is assembled from the two. statementText spaces the tokens afresh, while maskPasswords copies
 * everything between masked spans unchanged. isPasswordValue decides for a single offset by
 * walking backwards, without building spans.
 */
#include "parser/statement_text.h"

#include <algorithm>
#include <cctype>

namespace qor::host::parser {
namespace {

struct Span {
  size_t begin, end;
};

// Splits text into quoted strings (with any suffix letters), words and single
// punctuation characters.
std::vector<Span> spans(std::string_view s, size_t from, size_t to) {
  std::vector<Span> out;
  size_t i = from;
  while (i < to) {
    char c = s[i];
    if (isspace((unsigned char)c)) {
      i++;
      continue;
    }
    // A comment yields no span, so it vanishes from the rebuilt text; one left open, or closed
    // past `to`, uses up the rest of the range.
    if (i + 1 < to && c == '/' && s[i + 1] == '*') {
      size_t e = s.find("*/", i + 2);
      i = e == std::string_view::npos || e + 2 > to ? to : e + 2;
      continue;
    }
    size_t b = i;
    if (c == '\'' || c == '"') {
      i++;
      while (i < to) {
        if (s[i] == c) {
          // A doubled quote stays inside the string, so 'it''s' is one span.
          if (i + 1 < to && s[i + 1] == c) {
            i += 2;
            continue;
          }
          i++;
          break;
        }
        i++;
      }
      while (i < to && isalpha((unsigned char)s[i])) i++;
    } else if (isalnum((unsigned char)c) || c == '_' || c == '.' || c == '$') {
      while (i < to && (isalnum((unsigned char)s[i]) || s[i] == '_' || s[i] == '.' || s[i] == '$')) i++;
    } else {
      i++;
    }
    out.push_back({b, i});
  }
  return out;
}

bool isPasswordWord(std::string_view w) {
  std::string u(w);
  for (char& c : u) c = (char)toupper((unsigned char)c);
  return u == "READ" || u == "PROTECT" || u == "PW" || u == "ALTER" || u == "WRITE";
}

// Indices of the spans that are password values.
std::vector<bool> secretSpans(std::string_view s, const std::vector<Span>& p, const std::vector<int>& secrets) {
  std::vector<bool> mask(p.size(), false);
  for (size_t k = 0; k < p.size(); k++) {
    if (std::find(secrets.begin(), secrets.end(), (int)p[k].begin) != secrets.end()) mask[k] = true;
    // The pattern is three spans in a row: pw=abc gives pw, = and abc, and the third is masked.
    if (k + 2 < p.size() && isPasswordWord(s.substr(p[k].begin, p[k].end - p[k].begin)) &&
        s.substr(p[k + 1].begin, p[k + 1].end - p[k + 1].begin) == "=")
      mask[k + 2] = true;
  }
  return mask;
}

const char* const kMask = "XXXXXXXX";

}  // namespace

std::string statementText(std::string_view step, int begin, int end, const std::vector<int>& secrets) {
  size_t to = std::min((size_t)std::max(end, 0), step.size());
  // Clamping begin to the already clamped end makes a negative or reversed range empty, and the
  // result is then just ";".
  size_t from = std::min((size_t)std::max(begin, 0), to);
  std::vector<Span> p = spans(step, from, to);
  std::vector<bool> mask = secretSpans(step, p, secrets);
  std::string out;
  int depth = 0;
  for (size_t k = 0; k < p.size(); k++) {
    std::string_view tk = step.substr(p[k].begin, p[k].end - p[k].begin);
    if (tk == ";") break;
    // Only a ")" closing an inner level drops the blanks around it: f(g(1)) stays f(g(1)), while
    // f(1) comes out as f(1 ).
    bool inner = tk == ")" && depth > 1;
    bool tight = tk == "(" || tk == "=" || tk == ">" || tk == "<" || inner;
    if (tight && !out.empty() && out.back() == ' ') out.pop_back();
    if (mask[k]) out += kMask;
    else out.append(tk.data(), tk.size());
    if (tk == "(") depth++;
    else if (tk == ")" && depth > 0) depth--;
    if (!tight) out += ' ';
  }
  while (!out.empty() && out.back() == ' ') out.pop_back();
  out += ';';
  return out;
}

bool isPasswordValue(std::string_view text, int offset) {
  int i = std::min(offset, (int)text.size()) - 1;
  while (i >= 0 && isspace((unsigned char)text[i])) i--;
  if (i < 0 || text[i] != '=') return false;
  i--;
  while (i >= 0 && isspace((unsigned char)text[i])) i--;
  int end = i + 1;
  while (i >= 0 && (isalnum((unsigned char)text[i]) || text[i] == '_')) i--;
  return end > i + 1 && isPasswordWord(text.substr(i + 1, end - i - 1));
}

std::string maskPasswords(const std::string& options) {
  std::vector<Span> p = spans(options, 0, options.size());
  std::vector<bool> mask = secretSpans(options, p, {});
  std::string out;
  size_t at = 0;
  for (size_t k = 0; k < p.size(); k++) {
    if (!mask[k]) continue;
    out.append(options, at, p[k].begin - at);
    out += kMask;
    at = p[k].end;
  }
  // Copies what follows the last masked value, or the whole string when nothing was masked.
  out.append(options, at, std::string::npos);
  return out;
}

}  // namespace qor::host::parser

// Distribution and link codes from data values (DIST=BYOBS, LINK=BYOBS), the
// default links, and the data-scale ends of one-sided confidence limits.
#include "families/tvl_family_codes.h"

#include <cctype>
#include <cmath>
#include <cstring>
#include <limits>

#include "state/tvl_step.h"
#include "qor/effects/levelize_model.h"
#include "qor/services.h"
#include "state/tvl_state.h"

namespace {

// Matching is by prefix, so a short entry takes in longer words: "T" catches any word starting
// with T that TCEN and TDIS did not, while the blank in "BIN " makes the word end there.
struct Word {
  const char* text;  // matched over its own length ("BIN " includes the blank)
  int32_t code;
};

// In the order of the tables: the first match wins.
const Word kDistributionWords[] = {{"GAUS", 1}, {"NORM", 1}, {"POIS", 2}, {"POI", 2},  {"BINO", 3}, {"BIN ", 3},
                                   {"BINA", 4}, {"GAMM", 5}, {"GAM", 5},  {"INVG", 6}, {"IG", 6},   {"NEGB", 7},
                                   {"NB", 7},   {"GEOM", 8}, {"EXPO", 9}, {"TCEN", 10}, {"TDIS", 10}, {"T", 10},
                                   {"LOGN", 11}, {"BETA", 12}, {"WEIB", 13}, {"MULT", 14}};
// LOG carries its blank because LOGIT and LOGLOG share its first three letters: "log" padded to
// "LOG " gives 4, while "logit" gives 2 through LOGI.
const Word kLinkWords[] = {{"IDEN", 1}, {"LOGI", 2}, {"PROB", 3}, {"LOG ", 4}, {"CLOG", 5},
                           {"LOGL", 6}, {"RECI", 7}, {"POWM", 8}, {"POM ", 9}, {"CUMP", 10},
                           {"CUML", 11}, {"CUMC", 12}, {"SPEC", 15}};

// The symbol's value, left-justified and upper-cased, in buffer (blank-filled).
void wordOf(const CmpSymbol* sym, char* buffer, int32_t length) {
  // The blank fill comes first so that a short value can meet entries such as "BIN ". No
  // terminating null is written, so readers must go by length.
  std::memset(buffer, ' ', (size_t)length);
  const char* v = static_cast<const char*>(sym->value);
  int32_t n = std::min(sym->size, length);
  int32_t k = 0;
  while (k < n && v[k] == ' ') k++;
  for (int32_t i = k; i < n; i++) buffer[i - k] = (char)std::toupper((unsigned char)v[i]);
}

int32_t match(const Word* words, size_t count, const char* buffer, int32_t length, int32_t none) {
  for (size_t i = 0; i < count; i++) {
    const int32_t n = (int32_t)std::strlen(words[i].text);
    // The length test keeps the comparison inside the buffer when an entry is longer than it.
    if (n <= length && std::memcmp(buffer, words[i].text, (size_t)n) == 0) return words[i].code;
  }
  return none;
}

int32_t numericCode(const CmpSymbol* sym, int32_t highest) {
  const double v = *static_cast<const double*>(sym->value);
  // A NaN fails v == v, and the magnitude test must precede the cast, because converting a double
  // outside the int32_t range is undefined. Truncation turns 3.9 into 3, and 0.9 into 0, which is
  // out of range and gives 17.
  if (!(v == v) || std::fabs(v) > 1e9) return 17;
  const int32_t code = (int32_t)std::trunc(v);
  return code >= 1 && code <= highest ? code : 17;
}

const char* distributionName(int32_t code) {
  switch (code) {
    case 13: return "Weibull";
    case 14: return "Multinomial";
    case 15: return "Multivariate";
    default: return "UNKNOWN";
  }
}

const char* linkName(int32_t code) {
  static const char* const names[] = {"Power of Mean",      "Cumulative Probit", "Cumulative Logit",
                                      "Cumulative Compl. Log-log", "Cumulative Log-log", "Generalized Logit",
                                      "Mixture"};
  // Code 9 is names[0], so 12 gives names[3]. Codes 1 to 8 need no name because tvldaml rejects
  // only links above 8.
  return code >= 9 && code <= 15 ? names[code - 9] : "UNKNOWN";
}

bool probabilityLink(int32_t link) {
  switch (link) {
    case 2: case 3: case 5: case 6: case 10: case 11: case 12: case 13: case 14: return true;
    default: return false;
  }
}

// The intercept: the effect without CLASS variables, continuous variables
// or constructed parts; -1 when the model has none.
int32_t interceptOf(const LevelizeModel* m) {
  for (int32_t i = 0; i < m->effectCount; i++) {
    const LevelizeEffect& e = m->effects[i];
    if (e.classCount == 0 && e.contCount == 0 && e.eftCount == 0) return i;
  }
  return -1;
}

char letterOf(double x) { return qorIsMissing(x) ? qorMissingLetter(x) : 0; }

}  // namespace

int32_t tvlDefaultLink(int32_t dist) {
  switch (dist) {
    case 1: case 10: case 11: case 16: return 1;
    case 3: case 4: case 12: return 2;
    case 6: return 8;
    case 2: case 5: case 7: case 8: case 9: case 13: return 4;
    default: return 0;
  }
}

extern "C" {

int32_t tvldcd(const CmpSymbol* sym, char* buffer, int32_t length) {
  if (!sym) return 17;
  if (sym->type == 'n') return numericCode(sym, 14);
  wordOf(sym, buffer, length);
  return match(kDistributionWords, sizeof kDistributionWords / sizeof kDistributionWords[0], buffer, length, 17);
}

int32_t tvldcl(const CmpSymbol* sym, char* buffer, int32_t length) {
  if (!sym) return 17;
  if (sym->type == 'n') return numericCode(sym, 15);
  wordOf(sym, buffer, length);
  return match(kLinkWords, sizeof kLinkWords / sizeof kLinkWords[0], buffer, length, 99);
}

int32_t tvldaml(TvlProcState* s, CmpSymbol* distSym, CmpSymbol* linkSym, int32_t* dist, int32_t* link) {
  char scratch[32];
  int32_t d = s->distCode;
  if (distSym) {
    // This return comes before *dist and *link are written, so the caller must not read them after
    // it.
    if (distSym->type == 'c' && distSym->size < 4) {
      xpmlog(839, 43);
      return 1;
    }
    d = tvldcd(distSym, scratch, (int32_t)sizeof scratch);
    if (d == 13 || d == 14 || d == 17) {
      xpmlog(839, 46, distributionName(d));
      tvlStop(s, 3000);
    }
  }
  *dist = d;
  if (!linkSym) {
    *link = s->linkCode;
    return 0;
  }
  if (linkSym->flags & 0x20) {
    // The parser's default-link mark: the distribution's default link, in the
    // symbol and for the caller.
    if (d == 0) return 0;
    // A distribution without a default link returns its own nonzero code, with *dist set and *link
    // untouched. Code 15 arrives here only from the state, since tvldcd yields at most 14 or 17.
    if (d == 14 || d == 15 || d < 0 || d > 16) {
      xpmlog(839, 46, distributionName(d));
      return d;
    }
    const int32_t l = tvlDefaultLink(d);
    // A numeric link symbol is overwritten, so later readers see the default itself, for example 4
    // for distribution 2.
    if (linkSym->type == 'n') *static_cast<double*>(linkSym->value) = (double)l;
    *link = l;
    return 0;
  }
  if (linkSym->type == 'c' && linkSym->size < 4) {
    xpmlog(839, 44);
    return 1;
  }
  const int32_t l = tvldcl(linkSym, scratch, (int32_t)sizeof scratch);
  // The codes 17 and 99 for unrecognised values also exceed 8, so one test rejects them together
  // with links 9 to 15.
  if (l > 8) {
    xpmlog(839, 47, linkName(l));
    tvlStop(s, 3000);
  }
  *link = l;
  return 0;
}

void tvldmla(LevelizeModel* m, TvlResponseDesc* r) {
  const int32_t k = r->levelCount;
  if (!m || k < 2) return;
  if (r->cumulative) {
    // tvldmlr copies these two back, so a second expansion before the restore would save the
    // expanded values instead.
    r->savedFlags = m->flags;
    r->savedColumnCount = m->columnCount;
    const int32_t intercept = interceptOf(m);
    if (intercept >= 0) {
      // With k = 4 the intercept goes from 1 column to 3, so the effects after it move up by k - 2
      // = 2.
      m->effects[intercept].columnCount = k - 1;
      for (int32_t i = intercept + 1; i < m->effectCount; i++) m->effects[i].firstColumn += k - 2;
    }
    m->flags |= 0x40;
    m->columnCount += k - 2;
    return;
  }
  // Effects are laid end to end from the scaled start. With k = 3, starts 0, 1, 4 and widths 1, 3,
  // 2 become 0, 2, 8 and 2, 6, 4. tvldmlr gets the starts back by division, which is exact only if
  // the effects had no gaps between them.
  int32_t next = m->effectCount > 0 ? m->effects[0].firstColumn * (k - 1) : 0;
  for (int32_t i = 0; i < m->effectCount; i++) {
    LevelizeEffect& e = m->effects[i];
    e.columnCount *= k - 1;
    e.firstColumn = next;
    next += e.columnCount;
  }
  m->columnCount *= k - 1;
}

// Needs the same levelCount and cumulative setting as the tvldmla call, because shifts and
// divisors are computed again from them.
void tvldmlr(LevelizeModel* m, TvlResponseDesc* r) {
  const int32_t k = r->levelCount;
  if (!m || k < 2) return;
  if (r->cumulative) {
    const int32_t intercept = interceptOf(m);
    if (intercept >= 0) {
      m->effects[intercept].columnCount = 1;
      for (int32_t i = intercept + 1; i < m->effectCount; i++) m->effects[i].firstColumn -= k - 2;
    }
    m->flags = r->savedFlags;
    m->columnCount = r->savedColumnCount;
    return;
  }
  for (int32_t i = 0; i < m->effectCount; i++) {
    LevelizeEffect& e = m->effects[i];
    e.columnCount /= k - 1;
    e.firstColumn /= k - 1;
  }
  m->columnCount /= k - 1;
}

// Only the end that side leaves open is replaced: -1 opens the lower, 1 the upper, and otherwise x
// is returned as it is. With side 1, the upper end and a missing x of letter I, link 4 gives the
// largest double and link 2 gives 1.0.
double tvldlim(int32_t link, int32_t side, int32_t lower, double x) {
  const double largest = std::numeric_limits<double>::max();
  const char letter = letterOf(x);
  if (lower) {
    if (side != -1) return x;
    if (link == 1 && letter == 'M') return -largest;
    if (link == 4 && (letter == 0 || letter == 'M')) return 0;
  } else {
    if (side != 1) return x;
    if (link == 1 && letter == 'I') return largest;
    if (link == 4 && (letter == 0 || letter == 'I')) return largest;
  }
  if (probabilityLink(link)) {
    if (letter == 0 || letter == (lower ? 'M' : 'I')) return lower ? 0.0 : 1.0;
  }
  // Links 7, 8, 9 and 15 have no value for an open end, so they give missing whatever x holds.
  return qorMissing();
}

}  // extern "C"

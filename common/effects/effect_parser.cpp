// The effect-list parse callback: terms, nesting lists, bar groups and the
// variable-list shorthands, resolved into the step lists and kept once in the
// context's effect chain.
#include <cmath>
#include <cstring>
#include <vector>

#include "effect_parse_internal.h"
#include "qor/runtime/byte_strings.h"
#include "qor/runtime/pool_handlers.h"
#include "qor/runtime/step_output.h"
#include "qor/services.h"

using namespace qor::effects;

namespace {

EffectParseContext* contextOf(StatementParseState* st) {
  return static_cast<EffectParseContext*>(st->effectContext);
}

// The words passed in end with a blank, so a longer keyword that merely starts with the same
// letters does not match. The comparison is exact as to case.
bool keywordIs(const ParsedStatement* s, const char* word, int n) {
  return std::memcmp(s->keyword, word, (size_t)n) == 0;
}

// The keyword is a 32-byte field padded with blanks, not a terminated string, so messages need
// this length.
int32_t keywordLength(const ParsedStatement* s) {
  int32_t n = 32;
  while (n > 0 && s->keyword[n - 1] == ' ') n--;
  return n;
}

// The first failure wins: a later code does not replace it. zeffect tests this status on entry, so
// one failure makes it ignore the events that follow.
void fail(StatementParseState* st, int16_t code) {
  if (st->status == 0) st->status = code;
}

// Releases the context's current term.
void dropCurrent(EffectParseContext* c) {
  releaseTerm(c->current);
  c->current = nullptr;
}

// Trailing padding is stripped before lengths are compared, and two empty names count as equal
// without a byte comparison.
bool equalNamesNoCase(const char* a, int32_t la, const char* b, int32_t lb) {
  la = wzstrip(a, la);
  lb = wzstrip(b, lb);
  return la == lb && (la == 0 || wzbcup(a, b, la) == 0);
}

// Names copied here are later measured with strlen, so the extra byte after the text has to be
// zero. Keep that true if the allocation options change.
char* copyName(const char* text, int32_t len) {
  char* p = static_cast<char*>(vmalcp_handler(sessionPool(), len + 1, 0x3006));
  if (!p) qorOutOfMemory();
  std::memcpy(p, text, (size_t)len);
  return p;
}

// Statement records of the step in order, the one being parsed last when it
// is not yet on the chain.
std::vector<ParsedStatement*> stepStatements(StatementParseState* st) {
  std::vector<ParsedStatement*> v;
  bool seen = false;
  for (ParsedStatement* s = st->first; s; s = s->next) {
    v.push_back(s);
    seen = seen || s == st->current;
  }
  // The statement being parsed may not be linked yet. Without this, its own names would be left
  // out.
  if (!seen && st->current) v.push_back(st->current);
  return v;
}

// The names of the step's EFFECT statements, up to the MODEL statement.
void collectEffectNames(StatementParseState* st, EffectParseContext* c) {
  // Set before the work, so a failed check is not repeated. It goes back to 0 just for an EFFECT
  // statement whose name list cannot be read yet.
  c->effectNamesReady = 1;
  std::vector<std::pair<const char*, int32_t>> names;
  for (ParsedStatement* s : stepStatements(st)) {
    if (keywordIs(s, "MODEL ", 6)) break;
    if (!keywordIs(s, "EFFECT ", 7)) continue;
    const OptionSlot* l = qorStatementSlot(s, 1);
    const char* text = nullptr;
    int64_t len = 0;
    if (!l || l->form != QOR_SLOT_NAMELIST || zgetnmr(l->items, 0, &text, &len) != 0) {
      c->effectNamesReady = 0;  // not parsed yet: tried again at the next event
      return;
    }
    names.push_back({text, (int32_t)len});
  }
  for (size_t j = 0; j < names.size(); j++) {
    const char* text = names[j].first;
    int32_t len = names[j].second;
    int32_t number = 0;
    // xvfind answers 0 when the name is found. An EFFECT name that is also a data-set variable
    // would be ambiguous in a term, so it ends the collection with an error.
    if (st->inputDataSet && xvfind(static_cast<QorDataSet*>(st->inputDataSet), text, len, &number, 0) == 0) {
      xpmlog(174, 30, len, text);
      fail(st, 2000);
      return;
    }
    for (size_t i = 0; i < j; i++)
      if (names[i].second == len && wzbcup(names[i].first, text, len) == 0) {
        xpmlog(174, 22, len, text);
        fail(st, 2000);
        return;
      }
  }
  if (names.empty()) return;
  c->effectNames = static_cast<char**>(vmalcp_handler(sessionPool(), 8 * (int64_t)names.size(), 0x3006));
  if (!c->effectNames) qorOutOfMemory();
  for (size_t j = 0; j < names.size(); j++) c->effectNames[j] = copyName(names[j].first, names[j].second);
  c->effectNameCount = (int32_t)names.size();
}

// Resolves a name into a variable number or a negative code.
int32_t findVarNum(StatementParseState* st, EffectParseContext* c, const char* name, int32_t len,
                   int32_t* constructed) {
  *constructed = 0;
  // Names are tried in a fixed order: the hook, or the data set when there is no hook; then the
  // EFFECT names; then, if allowed, the table of unknown names. The result is a positive variable
  // number, a computed-variable code, or a base minus the name's index. A 0 comes with a failed
  // status.
  int32_t number = 0;
  if (c->nameLookupHook) number = c->nameLookupHook(name, len);
  else if (st->inputDataSet &&
           xvfind(static_cast<QorDataSet*>(st->inputDataSet), name, len, &number, 0) != 0)
    number = 0;
  // A variable the step's program computes, as the hook names it.
  if (number > 0 || qorCmpIsComputedCode(number)) return number;
  for (int32_t j = 0; j < c->effectNameCount; j++)
    if (equalNamesNoCase(c->effectNames[j], (int32_t)std::strlen(c->effectNames[j]), name, len)) {
      *constructed = 1;
      // The third name (j = 2) gets the base minus 2. The subtraction is done in 64 bits so that
      // running past the 32-bit range is detected instead of wrapping.
      int64_t code = (int64_t)QOR_EFFECT_CONSTRUCTED_BASE - j;
      if (code <= INT32_MIN) {
        xpmlog(174, 32, 9999999);
        fail(st, 2000);
        return 0;
      }
      return (int32_t)code;
    }
  if (!c->allowUnknownNames) {
    xpmlog(174, 6, len, name);
    fail(st, 2000);
    return 0;
  }
  // A repeated unknown name must get the code it had before, otherwise equal terms would not be
  // recognised as duplicates.
  for (int32_t j = 0; j < c->unknownNameCount; j++)
    if ((int32_t)std::strlen(c->unknownNames[j]) == len && wzbcup(c->unknownNames[j], name, len) == 0)
      return QOR_EFFECT_UNKNOWN_NAME_BASE - j;
  int32_t j = c->unknownNameCount;
  // Codes for unknown names count downward and must stay above the computed-variable base, or the
  // two kinds could not be told apart.
  if (QOR_EFFECT_UNKNOWN_NAME_BASE - j <= QOR_CMP_COMPUTED_BASE) {
    xpmlog(174, 33, 9999998);
    fail(st, 2000);
    return 0;
  }
  // The table grows by one entry: the old pointers are copied, the old array alone is freed, and
  // the names themselves stay in place.
  char** grown = static_cast<char**>(vmalcp_handler(sessionPool(), 8 * (int64_t)(j + 1), 0x3006));
  if (!grown) qorOutOfMemory();
  if (j) std::memcpy(grown, c->unknownNames, 8 * (size_t)j);
  if (c->unknownNames) vmfree_handler(sessionPool(), c->unknownNames, -1, 4);
  grown[j] = copyName(name, len);
  c->unknownNames = grown;
  c->unknownNameCount = j + 1;
  return QOR_EFFECT_UNKNOWN_NAME_BASE - j;
}

int32_t findVarNumToken(StatementParseState* st, EffectParseContext* c, const TokenRecord* t,
                        int32_t* constructed) {
  char name[33];
  int32_t overflow = 0;
  int32_t len = xtoknam(t, name, &overflow);
  // A name too long for the buffer is cut to its first 32 bytes and looked up in that form.
  if (overflow) len = 32;
  return findVarNum(st, c, name, len, constructed);
}

// The token k places after the current one; a ";" is read again.
void lookAhead(StatementParseState* st, int32_t k, QorToken* t) {
  // Clearing first means that without an anchor the caller sees an empty token, which tokenIs
  // matches with nothing.
  std::memset(t, 0, sizeof *t);
  TokenAnchor* a = static_cast<TokenAnchor*>(st->anchor);
  if (!a) return;
  if (xttkpk(a, k, t) == QOR_TOKEN_STATEMENT_END && t->length == 1 && t->text && t->text[0] == ';')
    ytokrla(a, k, t);
}

bool tokenIs(const QorToken& t, char c) { return t.length == 1 && t.text && t.text[0] == c; }

// 'abc'n -> abc.
void reduceNameLiteral(const char** text, int32_t* len) {
  const char* s = *text;
  int32_t n = *len;
  if (n >= 3 && (s[0] == '\'' || s[0] == '"') && s[n - 2] == s[0] && (s[n - 1] == 'n' || s[n - 1] == 'N')) {
    *text = s + 1;
    *len = n - 3;
  }
}

// Adds a term to the context's chain; -1 (term released), 0 (found or dropped) or 1.
int32_t addEffToChain(StatementParseState* st, EffectParseContext* c, EffectSpec* term, EffectSpec** found) {
  *found = nullptr;
  // Compares the term with the chain before deciding what happens to it. A result of 0 has two
  // meanings that callers tell apart by *found: set for a duplicate, null for a term dropped by
  // the limit. In both cases the caller still owns its term; after -1 it is already released.
  bool debug = st->debug != 0;
  if (debug) debugAddEffHeader(term, &c->chainHead, &c->chainTail);
  double passed = 0;
  EffectSpec* f = searchChain(c->chainHead, term, debug, &passed);
  c->chainCount = 1 + passed;
  if (!f) {
    checkCountLimit(c->chainCount);
    // In this mode a term has to be on the chain already. A term without entries is exempt and may
    // still be added.
    if (c->mode == QOR_EFFECT_MODE_EXISTING && termEntryCount(term) > 0) {
      ParsedStatement* s = st->current;
      xpmlog(174, 2, keywordLength(s), s->keyword);
      OptionSlot* l = stepList(st, c->defaultList);
      // Takes back the entries this list added to the step list, so that a rejected term leaves no
      // variables behind.
      if (l && l->isList && l->list.count > c->savedListCount) l->list.count = c->savedListCount;
      // The current pointer is cleared before the release, because later events would otherwise
      // work on freed storage.
      if (c->current == term) c->current = nullptr;
      releaseTerm(term);
      fail(st, 2000);
      return -1;
    }
  }
  if (c->needEffectStatement && term->contVars.count > 0 && term->kind == 0 && !stepHasEffectStatement(st)) {
    xpmlog(174, 3);
    if (c->current == term) c->current = nullptr;
    releaseTerm(term);
    c->barHead = nullptr;
    c->barTail = &c->barHead;
    fail(st, 2000);
    return -1;
  }
  if (f) {
    if (debug) {
      debugLine("Duplicate");
      PrintEffect(f);
    }
    *found = f;
    return 0;
  }
  // With a limit of 2, A*B is kept and A*B*C, with three entries, is dropped without an error. A
  // limit of 0 means no limit.
  if (c->barLimit != 0 && termEntryCount(term) > c->barLimit) return 0;
  term->next = nullptr;
  *c->chainTail = term;
  // The tail is the address of the last next field, so appending needs no walk and works the same
  // for an empty chain.
  c->chainTail = &term->next;
  c->chainCount += 1;
  if (debug) {
    debugLine("    New effect -- add it to the effect chain");
    PrintEffect(term);
  }
  *found = term;
  return 1;
}

// A one-variable term of a list expansion; -1, 0 or 1.
int32_t addEffect(StatementParseState* st, EffectParseContext* c, EffectSpec* term, int32_t code,
                  int32_t type) {
  EffectSpec* found = nullptr;
  int32_t r = addEffToChain(st, c, term, &found);
  if (r < 0) return -1;
  // Dropped by the limit: nothing is named or listed, and the caller releases the term.
  if (!found) return 0;
  if (r == 1) {
    char buffer[33];
    const char* text = buffer;
    int32_t len;
    // Non-negative values are variable numbers. Negative ones are codes whose text may live
    // outside the local buffer, which is why text is a separate pointer.
    if (code >= 0) len = variableName(c, st, code, buffer, nullptr);
    else len = entryName(c, st, code, type, buffer, &text);
    term->name = copyName(text, len);
    term->nameLength = len;
  }
  // A duplicate makes the earlier effect current. closeGroup compares this pointer with its own
  // term to decide whether to release it.
  c->current = found;
  // Duplicates are listed too: the chain holds an effect once, while the statement still refers to
  // it.
  AddEffToList(st->current, st->effectSlot, found);
  if (st->debug) debugName(found);
  if (st->status != 0) return -1;
  return r;
}

// The endpoint of a range: its list type (0 more than one variable, 6 a
// constructed effect), name, variable number and position.
int32_t getSimpleEff(StatementParseState* st, EffectParseContext* c, const EffectSpec* t, char* name,
                     const char** text, int32_t* len, int32_t* number, int32_t* position) {
  // A crossing such as A*B has two entries and cannot be the end of a range. A single nested entry
  // falls through to 0 as well.
  if (termEntryCount(t) != 1) return 0;
  *number = 0;
  if (t->contVars.count == 1) {
    int32_t code = t->contVars.items[0];
    *position = code;
    // A negative entry is an unknown name's code; others are positions in the step list and must
    // be turned into variable numbers.
    if (code < 0) {
      *len = entryName(c, st, code, QOR_EFLIST_UNKNOWN, name, text);
      return QOR_EFLIST_UNKNOWN;
    }
    *number = stepListItems(st, 1)[code];
    *text = name;
    *len = variableName(c, st, *number, name, nullptr);
    return QOR_EFLIST_CONT;
  }
  if (t->crossVars.count == 1) {
    int32_t code = t->crossVars.items[0];
    *position = code;
    // This test has to precede the one below, since constructed codes are negative as well. Here
    // the name outputs stay unset.
    if (code <= QOR_EFFECT_CONSTRUCTED_BASE) return QOR_EFLIST_CONSTRUCTED;
    if (code < 0) {
      *len = entryName(c, st, code, QOR_EFLIST_UNKNOWN, name, text);
      return QOR_EFLIST_UNKNOWN;
    }
    *number = stepListItems(st, 2)[code];
    *text = name;
    *len = variableName(c, st, *number, name, nullptr);
    return QOR_EFLIST_CROSS;
  }
  return 0;
}

void clearGroup(EffectParseContext* c) {
  std::memset(c->operatorCounts, 0, sizeof c->operatorCounts);
  c->barLimit = 0;
}

void addVariable(StatementParseState* st, EffectParseContext* c, TokenRecord* token) {
  if (!c->current) return;
  QorToken next;
  // Two cases follow. A name followed by a colon is a prefix; other names are resolved directly. A
  // failure in either drops the current term, so the later events of that term find nothing to
  // work on.
  lookAhead(st, 0, &next);
  int32_t variable = 0, constructed = 0;
  if (tokenIs(next, ':')) {
    c->prefixToken = *token;
    bool inRange = false;
    // A prefix cannot join a group that already has an operator counted at 0 to 4.
    for (int k = 0; k <= 4; k++) inRange = inRange || c->operatorCounts[k] != 0;
    // Token texts are compared by address, so this detects the very token that followed a star, as
    // in a*b: and not just another with the same spelling.
    if (inRange || (c->afterStarToken.text && c->afterStarToken.text == token->text)) {
      xpmlog(174, 93);
      fail(st, 2000);
      dropCurrent(c);
      return;
    }
    const char* text = token->text;
    int32_t len = token->length;
    reduceNameLiteral(&text, &len);
    int32_t* numbers = nullptr;
    int32_t count = 0;
    if (!st->inputDataSet) xpmlog(174, 94);
    else if (zaddlst(st, 6, text, len, nullptr, 0, &numbers, &count) != 0) count = 0;
    if (count == 0) {
      fail(st, 2000);
      dropCurrent(c);
      return;
    }
    // The first match stands in for the whole prefix for now. closeGroup expands the full list
    // from the saved prefix token.
    variable = numbers[0];
  } else {
    variable = findVarNumToken(st, c, token, &constructed);
    if (st->status != 0) {
      dropCurrent(c);
      return;
    }
  }
  int32_t position = 0;
  int32_t type = FindListElem(variable, c->defaultList, &position, constructed);
  lookAhead(st, 0, &next);
  if (tokenIs(next, '*')) {
    QorToken after;
    lookAhead(st, 1, &after);
    // Remembers what follows the star so that the next call can recognise its own token. Without a
    // star the record is cleared.
    c->afterStarToken.length = after.length;
    c->afterStarToken.text = after.text;
  } else {
    c->afterStarToken = TokenRecord{0, nullptr};
  }
  InsertElemInList(position, c->current, type, nullptr);
}

void addNestedVariable(StatementParseState* st, EffectParseContext* c, TokenRecord* token) {
  if (!c->current) return;
  int32_t constructed = 0;
  int32_t variable = findVarNumToken(st, c, token, &constructed);
  // Names that resolved to special codes below -1 cannot be nested in, except variables computed
  // by the step's program.
  if (st->status == 0 && variable < -1 && !qorCmpIsComputedCode(variable)) {
    xpmlog(174, 31, (int32_t)token->length, token->text);
    fail(st, 2000);
  }
  if (st->status != 0) return;
  int32_t position = 0;
  int32_t type = FindListElem(variable, c->defaultList, &position, constructed);
  c->current->workIndex = position;
  // Nesting within a continuous variable is refused. Whatever other list the variable was found
  // in, it is stored as a nested entry.
  if (type == QOR_EFLIST_CONT) {
    xpmlog(174, 1);
    fail(st, 2000);
    return;
  }
  InsertElemInList(position, c->current, QOR_EFLIST_NEST, nullptr);
}

void addTerm(StatementParseState* st, EffectParseContext* c) {
  EffectSpec* term = c->current;
  if (!term) return;
  EffectSpec* found = nullptr;
  // The term is named after the chain accepts it, so duplicates and dropped terms cost no name.
  int32_t r = addEffToChain(st, c, term, &found);
  if (r < 0) return;
  if (r == 0) {
    releaseTerm(term);
    // found is null when the limit dropped the term, which leaves no current term and nothing to
    // list.
    c->current = found;
    if (found) AddEffToList(st->current, st->effectSlot, found);
    return;
  }
  FillEffName(term);
  AddEffToList(st->current, st->effectSlot, term);
}

void closeBarItem(StatementParseState* st, EffectParseContext* c) {
  // The first item of a group clears operator counts and the limit left from an earlier one.
  if (!c->barHead) clearGroup(c);
  EffectSpec* t = c->current;
  if (!t) return;
  t->next = nullptr;
  *c->barTail = t;
  c->barTail = &t->next;
  if (st->debug) PrintEffect(t);
  // The bar chain holds the term from here on; clearing the pointer keeps the next term's events
  // away from it.
  c->current = nullptr;
}

// New continuous variables of this list must be numeric.
void checkContinuousTypes(StatementParseState* st, EffectParseContext* c) {
  if (c->defaultList != 1) return;
  int32_t n = stepListCount(st, 1);
  const int32_t* items = stepListItems(st, 1);
  // Entries before the saved count belong to earlier lists and are not checked again.
  for (int32_t p = c->savedListCount; p < n; p++) {
    char name[33];
    int32_t type = 0;
    int32_t len = variableName(c, st, items[p], name, &type);
    if (type == QOR_VAR_CHARACTER) {
      xpmlog(174, 8, len, name);
      // One character variable takes back all the entries added since the list began, including
      // numeric ones.
      stepList(st, 1)->list.count = c->savedListCount;
      fail(st, 2000);
      return;
    }
  }
}

// Unlinks without releasing, so the items must have been released or handed over first. The tail
// has to point back at the head field for the next append.
void emptyBarChain(EffectParseContext* c) {
  c->barHead = nullptr;
  c->barTail = &c->barHead;
}

// Ends a group in one of two ways. With bars alone, or no operator, AddBarEffects expands the
// items. With one range or prefix operator, the group is turned into a list of variables and each
// becomes a term of its own.
void closeGroup(StatementParseState* st, EffectParseContext* c) {
  int32_t sum = 0;
  for (int k = 0; k <= 7; k++) sum += c->operatorCounts[k];
  if (sum == c->operatorCounts[0]) {
    if (c->barHead && AddBarEffects() < 0) return;
    if (st->status != 0) return;
    checkContinuousTypes(st, c);
    clearGroup(c);
    return;
  }
  // Operators cannot be mixed: one bar and one range in a group give a sum of 2 and end here.
  if (sum != 1) {
    xpmlog(174, 4);
    fail(st, 2000);
    return;
  }
  // The sum is 1 and it is not at index 0, so the search stops at an index from 1 to 7.
  int32_t kind = 1;
  while (kind < 8 && c->operatorCounts[kind] == 0) kind++;
  char names[2][33];
  const char* text[2] = {names[0], names[1]};
  int32_t len[2] = {0, 0};
  if (kind <= QOR_EFOP_CHARACTER_RANGE) {
    // The two ends of a range were parsed as ordinary items, so they are the first two on the bar
    // chain. A missing one counts as type 0 and fails.
    EffectSpec* ends[2] = {c->barHead, c->barHead ? c->barHead->next : nullptr};
    for (int i = 0; i < 2; i++) {
      int32_t number = 0, position = 0;
      int32_t type = ends[i] ? getSimpleEff(st, c, ends[i], names[i], &text[i], &len[i], &number, &position) : 0;
      if (type == 0) {
        xpmlog(174, 7);
        fail(st, 2000);
        return;
      }
      if (type == QOR_EFLIST_CONSTRUCTED) {
        xpmlog(174, 4);
        xexit(2000, 0);
      }
      if (type == c->defaultList) TruncDfltList(ends[i], position, number);
    }
    // The names are copied before the endpoint terms go.
    for (int i = 0; i < 2; i++) {
      // memmove is needed because the text may already be in this same buffer.
      std::memmove(names[i], text[i], (size_t)len[i]);
      text[i] = names[i];
    }
    releaseTerm(ends[0]);
    releaseTerm(ends[1]);
    emptyBarChain(c);
  } else if (kind == QOR_EFOP_PREFIX) {
    if (!c->prefixToken.text) {
      xpmlog(174, 93);
      fail(st, 2000);
      return;
    }
    text[0] = c->prefixToken.text;
    len[0] = c->prefixToken.length;
    reduceNameLiteral(&text[0], &len[0]);
    c->prefixToken = TokenRecord{0, nullptr};
  }
  // The expanded list: variable numbers, or codes with their constructed flags.
  std::vector<int32_t> codes;
  std::vector<int32_t> constructed;
  if (c->allowUnknownNames && kind == QOR_EFOP_NUMBERED) {
    // A copy of the state without a data set makes the expansion work on the names alone. Failures
    // are recorded in the real state, not in the copy.
    StatementParseState noData = *st;
    noData.inputDataSet = nullptr;
    int32_t* block = nullptr;
    int32_t count = 0;
    if (zaddlst(&noData, 2, text[0], len[0], text[1], len[1], &block, &count) != 0) {
      fail(st, 2000);
      return;
    }
    for (int32_t k = 0; k < count; k++) {
      const char* nm = nullptr;
      int64_t nl = 0;
      zgetnmr(block, k, &nm, &nl);
      int32_t flag = 0;
      // Each generated name goes through the normal lookup, so it may be a known variable, an
      // EFFECT name or a new unknown name.
      codes.push_back(findVarNum(st, c, nm, (int32_t)nl, &flag));
      constructed.push_back(flag);
      if (st->status != 0) return;
    }
  } else if (!st->inputDataSet) {
    xpmlog(174, 94);
    fail(st, 1012);
    return;
  } else {
    int32_t* numbers = nullptr;
    int32_t count = 0;
    // The form number passed is one above the operator kind.
    if (zaddlst(st, kind + 1, text[0], len[0], text[1], len[1], &numbers, &count) != 0) {
      fail(st, 2000);
      return;
    }
    codes.assign(numbers, numbers + count);
    constructed.assign(codes.size(), 0);
  }
  for (size_t k = 0; k < codes.size(); k++) {
    EffectSpec* t = zefNewEffect(c);
    int32_t position = 0;
    int32_t type = FindListElem(codes[k], c->defaultList, &position, constructed[k]);
    InsertElemInList(position, t, type, nullptr);
    if (kind == QOR_EFOP_PREFIX) {
      // Each prefix match is expanded as a bar group of one item, so counts, limit and chain must
      // be reset before every round.
      clearGroup(c);
      emptyBarChain(c);
      c->barHead = t;
      c->barTail = &t->next;
      if (AddBarEffects() < 0) return;
    } else {
      // A plain variable is passed by its number; for codes the position found in the list is
      // passed, which addEffect uses to find the name.
      int32_t r = addEffect(st, c, t, codes[k] > 0 && !constructed[k] ? codes[k] : position, type);
      if (r < 0) return;
      // A duplicate or dropped term is still owned here, unless it became the current one.
      if (r == 0 && c->current != t) releaseTerm(t);
    }
  }
  emptyBarChain(c);
  checkContinuousTypes(st, c);
  clearGroup(c);
}

}  // namespace

// Carries out one grammar event at a time; the context keeps the unfinished term, bar chain and
// counts between calls. A term is begun, filled with variables, then either added or closed as a
// bar item, and closing the group expands the bar items.
void zeffect(StatementParseState* st, TokenRecord* token, ParseActionRecord* action) {
  if (!st || st->status != 0 || !st->effectContext) return;
  EffectParseContext* c = contextOf(st);
  if (!c->effectNamesReady) {
    collectEffectNames(st, c);
    if (st->status != 0) return;
  }
  c->event = action->event;
  switch (action->event) {
    case QOR_EFEV_BEGIN_TERM:
      c->current = zefNewEffect(c);
      break;
    case QOR_EFEV_ADD_VARIABLE:
      addVariable(st, c, token);
      break;
    case QOR_EFEV_ADD_NESTED:
      addNestedVariable(st, c, token);
      break;
    case QOR_EFEV_ADD_TERM:
      addTerm(st, c);
      break;
    case QOR_EFEV_CLOSE_BAR_ITEM:
      closeBarItem(st, c);
      break;
    case QOR_EFEV_CLOSE_GROUP:
      closeGroup(st, c);
      break;
    case QOR_EFEV_BEGIN_LIST:
      c->mode = action->arg;
      // Marks how long the step list was, so that a rejected term or wrongly typed variable can be
      // undone by truncation.
      c->savedListCount = stepListCount(st, c->defaultList);
      break;
    case QOR_EFEV_EFFECT_STATEMENT_FLAG:
      c->needEffectStatement = action->arg;
      break;
    case QOR_EFEV_COUNT_OPERATOR:
      // Counts left from a previous group are discarded while no bar item is waiting.
      if (!c->barHead) clearGroup(c);
      if (action->arg >= 0 && action->arg <= 7) c->operatorCounts[action->arg]++;
      break;
    case QOR_EFEV_CLASS_STATEMENT:
    case QOR_EFEV_EFFECT_STATEMENT:
      // These statements have to come before the first effect on the chain, since its terms were
      // resolved without them.
      if (c->chainHead) {
        xpmlog(174, 5, action->event == QOR_EFEV_CLASS_STATEMENT ? "CLASS" : "EFFECT");
        fail(st, 2000);
      }
      break;
    case QOR_EFEV_SET_LIMIT: {
      double v = xtoknum(token);
      // v == v is false for NaN. Such a value, or one outside the integer range, means no limit;
      // 2.7 becomes 2.
      c->barLimit = (v == v && std::fabs(v) < 2147483647.0) ? (int32_t)std::trunc(v) : 0;
      bool any = false;
      for (int k = 0; k <= 7; k++) any = any || c->operatorCounts[k] != 0;
      // A limit without a counted operator is reported and ignored, but the status is not set, so
      // parsing goes on.
      if (!any) {
        xpmlog(174, 16);
        c->barLimit = 0;
      }
      break;
    }
    default:
      break;  // events this system's grammars do not issue
  }
}

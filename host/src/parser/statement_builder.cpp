/*
 * Turns the numbered semantic actions of a grammar into statement nodes with flags, slots and
 * lists, all allocated from the environment's pool. beginStatement resets the per-statement state,
 * noteToken remembers the names just read, run carries out one action at a time on the open node,
 * and endStatement links a good node into the chain or undoes a failed continuation. Actions talk
 * to each other through members such as openList_, lastNumber_ and dsName_, so their order
 * matters. The procedure node and the default data set outlive a statement; later statements add
 * to the node and look variables up in that data set.
 */
#include "parser/statement_builder.h"

#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstring>

#include "parser/scanner_control.h"
#include "parser/statement_text.h"
#include "parser/variable_lists.h"
#include "qor/services/compiler_types.h"

namespace qor::host::parser {
namespace {

bool isNumberClass(int c) {
  return c == QOR_TK_INT || c == QOR_TK_NBR || c == QOR_TK_DATE || c == QOR_TK_TIME ||
         c == QOR_TK_DATETIME || c == QOR_TK_MISSING;
}
// Bytes per list item: codes and variable numbers are int32_t, while the other kinds hold a double
// or a pointer. appendPtr relies on this both for growth and for the write offset, so a new 4-byte
// kind must be added here.
int elementSize(int kind) { return kind == QOR_LIST_CODES || kind == QOR_LIST_VARIABLES ? 4 : 8; }
std::string upper(std::string s) {
  // The cast matters: toupper is undefined for a negative char, which bytes above 127 become where
  // char is signed.
  for (char& c : s) c = (char)toupper((unsigned char)c);
  return s;
}
std::string tokenText(const QorToken& t) { return std::string(t.text ? t.text : "", t.length); }
std::string numText(double v) {
  char b[64];
  // Fifteen significant digits keep decimal input readable: 0.1 prints as 0.1, not as
  // 0.10000000000000001.
  std::snprintf(b, sizeof b, "%.15g", v);
  return b;
}
// Upper limit for one FROM TO BY expansion, so that a mistyped range cannot fill the pool.
const long kMaxExpansion = 1000000;

// A quoted string names a physical file: the data layer needs the quotes to
// know the user wrote a path.
std::string dataSetName(const QorToken& t) {
  std::string text = tokenText(t);
  if (t.symbol != QOR_TK_QS) return text;
  std::string quoted = "'";
  for (char c : text) {
    quoted += c;
    // An embedded quote is doubled so the closing quote stays unambiguous: the text o'b becomes
    // 'o''b'.
    if (c == '\'') quoted += '\'';
  }
  return quoted + "'";
}

}  // namespace

void* StatementBuilder::alloc(size_t n) {
  return env_.pool->allocate(env_.pool, (int64_t)n, QOR_ALLOC_ZERO);
}

// Copies n bytes into the pool. The extra byte is never written here: the zeroed allocation
// supplies the terminating NUL, also when n is 0.
char* StatementBuilder::copyText(const char* s, size_t n) {
  char* p = static_cast<char*>(alloc(n + 1));
  if (p && n) std::memcpy(p, s, n);
  return p;
}

// Builds a block with a 0x20-byte header, one length byte and then the name without a terminator.
// For AB the block is 0x23 bytes long, with 2 at offset 0x20 and the letters from 0x21. The length
// must fit one byte, hence the cut at 255.
void* StatementBuilder::packedNameList(const std::string& name) {
  size_t n = std::min<size_t>(name.size(), 255);
  uint8_t* block = static_cast<uint8_t*>(alloc(0x20 + 1 + n));
  if (!block) return nullptr;
  int64_t last = 0;  // the block's one name has index 0; no next block
  std::memcpy(block + 0x18, &last, sizeof last);
  block[0x20] = (uint8_t)n;
  std::memcpy(block + 0x21, name.data(), n);
  return block;
}

void StatementBuilder::report(int number, const QorToken& at, const std::string& text,
                              const std::string& detail) {
  // Set before the listener is checked, so the statement counts as failed even when nobody
  // receives the message.
  failed_ = true;
  if (!env_.report) return;
  ParserMessage m;
  m.number = number;
  m.text = text;
  m.line = at.line;
  m.column = at.column;
  m.detail = detail;
  env_.report(m);
}

// Keeps the last two names, since a range such as A-B is expanded only after both ends were read.
// It must see each name before the action that uses it runs; other tokens leave the pair
// unchanged.
void StatementBuilder::noteToken(const QorToken& t) {
  if (t.symbol != QOR_TK_NAMEX) return;
  prevName_ = lastName_;
  lastName_ = tokenText(t);
  lastNameTok_ = t;
}

void StatementBuilder::beginStatement(const QorToken& first) {
  saved_ = false;
  node_ = nullptr;
  ownNode_ = false;
  isProcStatement_ = false;
  procDataSlot_ = -1;
  openList_ = -1;
  byList_ = -1;
  negate_ = descending_ = failed_ = false;
  firstToken_ = first;
  // Symbols above the token classes are keywords with a spelling in the grammar. Otherwise the
  // token's own text is used, in upper case so that comparisons such as the one with BY work
  // however the user typed it.
  if (first.symbol > QOR_TOKEN_CLASS_COUNT && first.symbol < g_.terminals())
    keywordOfFirst_ = std::string(g_.spelling(first.symbol));
  else
    keywordOfFirst_ = upper(tokenText(first));
  lastName_.clear();
  prevName_.clear();
  dsName_.clear();
  dsOptions_.clear();
  dsHasPassword_ = false;
  // A statement starts with the data set earlier statements left as default. An action may change
  // lookup_ for this statement alone without touching that default.
  lookup_ = env_.defaultLookup;
  secrets_.clear();
  nlHasTo_ = nlHasBy_ = nlAlt_ = false;
}

// Allocates a node with its slot array; slots is a count, so the highest valid index is one less.
// Returns null when the pool is exhausted. A keywordSym of 0 or less takes the keyword from the
// statement's first token.
ParsedStatement* StatementBuilder::openNode(int slots, int keywordSym) {
  ParsedStatement* n = static_cast<ParsedStatement*>(alloc(sizeof(ParsedStatement)));
  if (!n) return nullptr;
  if (slots > 0) {
    n->slots = static_cast<OptionSlot*>(alloc(sizeof(OptionSlot) * (size_t)slots));
    if (!n->slots) return nullptr;
  }
  n->slotCount = slots;
  std::string kw = keywordSym > 0 ? std::string(g_.spelling(keywordSym)) : keywordOfFirst_;
  while (!kw.empty() && kw.back() == ' ') kw.pop_back();
  // One trailing $ is dropped from a spelling, but a keyword that is just $ stays as it is.
  if (kw.size() > 1 && kw.back() == '$') kw.pop_back();
  // The keyword field has a fixed width, padded with blanks and cut when too long. It has no
  // terminating NUL, so readers must go by its size.
  std::memset(n->keyword, ' ', sizeof n->keyword);
  std::memcpy(n->keyword, kw.data(), std::min(kw.size(), sizeof n->keyword));
  n->line = firstToken_.line;
  return n;
}

// Bounds-checked access to a slot of the open node. A bad index points to a grammar table that
// disagrees with the node's size, so it is reported as a grammar error and null is returned.
OptionSlot* StatementBuilder::slot(int s, const QorToken& at) {
  if (!node_ || s < 0 || s >= node_->slotCount) {
    report(MSG_BAD_GRAMMAR, at, "",
           "an action refers to slot " + std::to_string(s) + " of a statement that has no such slot");
    return nullptr;
  }
  return &node_->slots[s];
}

// Returns the slot as a list, converting it on first use. A slot that already is a list keeps its
// items and its first kind, whatever kind is passed, so callers must look at sl->present before
// choosing what to append. Conversion discards any single value the slot held.
OptionSlot* StatementBuilder::list(int s, int kind, const QorToken& at) {
  OptionSlot* sl = slot(s, at);
  if (!sl) return nullptr;
  if (!sl->isList) {
    std::memset(sl, 0, sizeof *sl);
    sl->present = (uint8_t)kind;
    sl->kind = kind == QOR_LIST_VARIABLES ? 11 : 1;
    sl->isList = 1;
    sl->form = QOR_SLOT_LIST;
  }
  return sl;
}

// Copies one item from p; its size follows from the list kind in sl->present, so p must point to
// that type. For texts it is the pointer that is copied, not the characters. Capacity starts at 10
// and doubles: 10, 20, 40.
bool StatementBuilder::appendPtr(OptionSlot* sl, const void* p) {
  size_t es = (size_t)elementSize(sl->present);
  if (sl->list.count == sl->list.capacity) {
    // Stops growth before doubling could overflow the 32-bit capacity.
    if (sl->list.capacity >= (1 << 29)) return false;
    int32_t cap = sl->list.capacity ? sl->list.capacity * 2 : 10;
    void* items = alloc(es * (size_t)cap);
    if (!items) return false;
    // The old block stays with the pool: a saved copy of the slot may still point at it.
    if (sl->items) std::memcpy(items, sl->items, es * (size_t)sl->list.count);
    sl->items = items;
    sl->list.capacity = cap;
  }
  std::memcpy(static_cast<char*>(sl->items) + es * (size_t)sl->list.count, p, es);
  sl->list.count++;
  return true;
}
bool StatementBuilder::appendInt(OptionSlot* sl, int32_t v) { return appendPtr(sl, &v); }
bool StatementBuilder::appendDouble(OptionSlot* sl, double v) { return appendPtr(sl, &v); }
// Stores a number in the form the list holds: cut to an integer for codes and variables, unchanged
// for numbers, printed for texts. Other kinds refuse it without a message.
bool StatementBuilder::appendValue(OptionSlot* sl, double v) {
  switch (sl->present) {
    case QOR_LIST_CODES:
    case QOR_LIST_VARIABLES:
      return appendInt(sl, (int32_t)v);
    case QOR_LIST_NUMBERS:
      return appendDouble(sl, v);
    case QOR_LIST_TEXTS: {
      std::string t = numText(v);
      const char* p = copyText(t.data(), t.size());
      return p && appendPtr(sl, &p);
    }
    default:
      return false;
  }
}

bool StatementBuilder::numberOf(const QorToken& t, double* v) {
  if (!isNumberClass(t.tokenClass)) {
    report(MSG_BAD_TOKEN, t, tokenText(t), "a number is expected here");
    return false;
  }
  *v = t.value;
  if (negate_) {
    // A missing value is a NaN, which differs from itself. It keeps its bits, sign included,
    // because they may tell one kind of missing value from another.
    if (*v == *v) *v = -*v;
    // The minus sign applies to one number only, so it is used up here.
    negate_ = false;
  }
  return true;
}

// Resolves a name to its number: the data set first, then computed variables. Data set variables
// are positive and computed ones are negative codes; zero or any other negative result means the
// name is unknown. With rep false, failure is silent.
bool StatementBuilder::variable(const std::string& name, const QorToken& at, bool rep, int32_t* num) {
  if (!lookup_ || !env_.data.findVariable) {
    if (rep) report(MSG_NO_DATASET, at, name, "");
    return false;
  }
  *num = env_.data.findVariable(lookup_, name.data(), (int32_t)name.size());
  // BY variables group the data as read: they cannot be computed.
  if (*num <= 0 && env_.computedVariable && keywordOfFirst_ != "BY")
    *num = env_.computedVariable(name.data(), (int32_t)name.size());
  if (*num == 0 || (*num < 0 && !qorCmpIsComputedCode(*num))) {
    if (rep) report(MSG_NO_VARIABLE, at, name, missingSemicolonHint(name));
    return false;
  }
  return true;
}

// A name that could begin a statement of the step, read where a variable was
// expected, most often follows a statement whose ';' was left out.
std::string StatementBuilder::missingSemicolonHint(const std::string& name) const {
  const std::vector<int>* kws = g_.keywordsFor(upper(name));
  if (!kws) return "";
  int start = g_.ntIndex(g_.startSymbol());
  for (int t : *kws) {
    bool fromFollow = false;
    // Only a production chosen by the keyword itself counts. One chosen because the keyword may
    // follow an empty start symbol does not show that it begins a statement.
    if (g_.production(start, t, &fromFollow) >= 0 && !fromFollow)
      return "; " + upper(name) + " begins a statement, so the ';' that ends the statement before it may be missing";
  }
  return "";
}

bool StatementBuilder::expandList(int kind, const QorToken& at) {
  if (openList_ < 0) {
    report(MSG_BAD_GRAMMAR, at, "", "a variable list action has no open list");
    return false;
  }
  std::vector<int32_t> out;
  std::string missing;
  // Ranges use the last two names read; a prefix list the last one.
  std::string first = kind == LIST_PREFIX ? lastName_ : prevName_;
  // Both names go in for each kind of list. The expansion is collected in out first, so a failed
  // one adds nothing to the slot.
  switch (expandVariableList(env_.data, lookup_, kind, first, lastName_, &out, &missing)) {
    case ListError::None:
      break;
    case ListError::NoDataSet:
      report(MSG_NO_DATASET, at, lastName_, "");
      return false;
    case ListError::NotFound:
      report(MSG_NO_VARIABLE, at, missing, missingSemicolonHint(missing));
      return false;
    case ListError::BadRange:
      report(MSG_NUMBER_LIST, at, prevName_ + "-" + lastName_, "the names of a numbered range must differ only in their numbers");
      return false;
    case ListError::TooLong:
      report(MSG_NUMBER_LIST, at, prevName_ + "-" + lastName_, "the range is too long");
      return false;
    case ListError::Empty:
      report(MSG_NO_VARIABLE, at, kind == LIST_PREFIX ? lastName_ + ":" : tokenText(at), "");
      return false;
  }
  OptionSlot* sl = &node_->slots[openList_];
  for (int32_t v : out)
    if (!appendInt(sl, v)) return false;
  return true;
}

// Opens the data set named by the last DSNAME action, or by the current token if there was none,
// and records it in slot s. The slot is overwritten only after opening and allocating have
// succeeded.
bool StatementBuilder::dataSetRef(int s, bool output, bool procData, const QorToken& at) {
  OptionSlot* sl = slot(s, at);
  if (!sl) return false;
  std::string name = dsName_.empty() ? dataSetName(at) : dsName_;
  std::string error;
  void* handle = nullptr;
  auto open = output ? env_.data.openOutput : env_.data.openInput;
  if (open) {
    handle = open(name.c_str(), dsOptions_.c_str(), &error);
    if (!handle) {
      report(MSG_DATASET, at, name, error.empty() ? "it does not exist" : error);
      return false;
    }
  }
  ParsedDataSetRef* ref = static_cast<ParsedDataSetRef*>(alloc(sizeof(ParsedDataSetRef)));
  if (!ref) return false;
  // The data layer was given the options as written; the node keeps only the masked text. A
  // difference between the two also shows that a password was present.
  std::string shown = maskPasswords(dsOptions_);
  ref->name = copyText(name.data(), name.size());
  ref->options = copyText(shown.data(), shown.size());
  ref->handle = handle;
  ref->output = output ? 1 : 0;
  ref->hasPassword = dsHasPassword_ || shown != dsOptions_ ? 1 : 0;
  std::memset(sl, 0, sizeof *sl);
  sl->present = 1;
  sl->kind = 1;
  sl->form = QOR_SLOT_DATASET;
  sl->ref = handle;
  sl->items = ref;
  // The procedure's input becomes the place to look up variables for this statement and, through
  // defaultLookup, for those that follow.
  if (procData && handle) {
    lookup_ = handle;
    env_.defaultLookup = handle;
  }
  // Cleared so that the next reference in the same statement does not inherit this name, its
  // options or its password mark.
  dsName_.clear();
  dsOptions_.clear();
  dsHasPassword_ = false;
  return true;
}

// Passes an effect event to the callback with the node and data set as they are now. Without a
// callback, or once its status is non-zero, events are skipped and count as success, so one error
// is not followed by others.
bool StatementBuilder::effectEvent(int event, int arg, const QorToken& last) {
  StatementParseState* st = env_.state;
  if (!st || !st->callback || st->status != 0) return true;
  st->current = node_;
  st->first = proc_ ? proc_ : head_;
  st->inputDataSet = lookup_;
  st->pool = env_.pool;
  // Both records live on the stack, so the callback may use them only during the call.
  TokenRecord tr{last.length, last.text};
  ParseActionRecord ar{(int16_t)event, (int16_t)arg};
  st->callback(st, &tr, &ar);
  if (st->status != 0) {
    failed_ = true;  // the effect parser has reported it
    return false;
  }
  return true;
}

// Executes one grammar action. last is the token just read, and missing arguments take the default
// given at each use. False means the action failed, which is not always accompanied by a message:
// a failed allocation gives none.
bool StatementBuilder::run(int action, const QorToken& last, ScannerControl* scan) {
  int type = g_.actionType(action);
  int n = 0;
  const int16_t* a = g_.actionArgs(action, &n);
  auto arg = [&](int i, int dflt) { return i < n ? (int)a[i] : dflt; };
  auto needNode = [&]() {
    if (node_) return true;
    report(MSG_BAD_GRAMMAR, last, "", "an action of type " + std::to_string(type) + " runs before the statement's node is open");
    return false;
  };
  switch (type) {
    case QOR_ACT_PROC:
      isProcStatement_ = true;
      procDataSlot_ = arg(0, -1);
      // PROC may run before or after OPEN. This line covers a node that is already open; OPEN
      // checks isProcStatement_ for the other order.
      if (node_ && ownNode_) node_->isProcedure = 1;
      return true;
    case QOR_ACT_CONTINUE:
      if (!proc_) {
        report(MSG_BAD_GRAMMAR, last, "", "the statement continues the procedure statement, which is missing");
        return false;
      }
      node_ = proc_;
      // The node belongs to the procedure statement, so endStatement must not link it a second
      // time.
      ownNode_ = false;
      if (!saved_) {
        // A failed statement must not leave half its values in the procedure node.
        savedSlots_.assign(proc_->slots, proc_->slots + proc_->slotCount);
        std::memcpy(savedFlags_, proc_->flags, sizeof savedFlags_);
        saved_ = true;
      }
      return true;
    case QOR_ACT_OPEN:
      // The argument is the highest slot number, hence the added one.
      node_ = openNode(arg(0, 0) + 1, arg(1, 0));
      if (!node_) return false;
      ownNode_ = true;
      if (isProcStatement_) node_->isProcedure = 1;
      return true;
    case QOR_ACT_CLOSE:
      // A procedure statement that named no input gets the default data set. If there is none the
      // slot stays empty, and an error arises only when a variable has to be looked up.
      if (node_ && ownNode_ && isProcStatement_ && procDataSlot_ >= 0 && procDataSlot_ < node_->slotCount &&
          !node_->slots[procDataSlot_].present && env_.data.openDefault) {
        std::string error;
        void* h = env_.data.openDefault(&error);
        if (h) {
          OptionSlot* sl = &node_->slots[procDataSlot_];
          sl->present = 1;
          sl->kind = 1;
          sl->form = QOR_SLOT_DATASET;
          sl->ref = h;
          env_.defaultLookup = h;
          lookup_ = h;
        }
      }
      openList_ = -1;
      return true;
    case QOR_ACT_BIT:
    case QOR_ACT_FLAG: {
      if (!needNode()) return false;
      int b = arg(0, 0);
      bool on = type == QOR_ACT_BIT || arg(1, 1) != 0;
      if (b < 0 || b >= 320) {
        report(MSG_BAD_GRAMMAR, last, "", "option bit " + std::to_string(b) + " is out of range");
        return false;
      }
      // Bits count from the high end of each byte: option 10 is byte 1, mask 0x80 >> 2 = 0x20.
      if (on) node_->flags[b / 8] |= (uint8_t)(0x80 >> (b % 8));
      else node_->flags[b / 8] &= (uint8_t) ~(0x80 >> (b % 8));
      return true;
    }
    case QOR_ACT_VALUE: {
      OptionSlot* sl = slot(arg(0, 0), last);
      if (!sl) return false;
      int kind = arg(1, 1);
      std::memset(sl, 0, sizeof *sl);
      if (kind == 6) {
        std::string t = tokenText(last);
        sl->items = packedNameList(t);
        if (!sl->items) return false;
        sl->present = 1;
        sl->kind = 1;
        sl->form = QOR_SLOT_NAMELIST;
        sl->list.count = 1;
        return true;
      }
      // Kind 2 accepts a name or a number, and the token class decides. A number falls through to
      // the numeric path below.
      if (kind == 5 || (kind == 2 && !isNumberClass(last.tokenClass))) {
        std::string t = tokenText(last);
        sl->present = 1;
        sl->kind = kind == 2 ? 2 : 1;
        sl->form = kind == 2 ? QOR_SLOT_NAME : QOR_SLOT_TEXT;
        if (kind == 2) std::memcpy(sl->name8, t.data(), std::min<size_t>(8, t.size()));
        else sl->list.count = (int32_t)t.size();
        sl->items = copyText(t.data(), t.size());
        return sl->items != nullptr;
      }
      double v;
      if (!numberOf(last, &v)) return false;
      sl->present = 1;
      sl->kind = 1;
      sl->form = QOR_SLOT_NUMBER;
      sl->value = v;
      lastNumber_ = v;
      return true;
    }
    case QOR_ACT_APPEND: {
      int kind = arg(1, 1);
      OptionSlot* sl = list(arg(0, 0), kind == 5 ? QOR_LIST_TEXTS : QOR_LIST_NUMBERS, last);
      if (!sl) return false;
      // A list that already holds texts takes this token as text too, even if the action asks for
      // a number, since its items are pointers.
      if (kind == 5 || sl->present == QOR_LIST_TEXTS) {
        std::string t = tokenText(last);
        const char* p = copyText(t.data(), t.size());
        return p && appendPtr(sl, &p);
      }
      double v;
      if (!numberOf(last, &v)) return false;
      lastNumber_ = v;
      return appendValue(sl, v);
    }
    case QOR_ACT_LIST:
      if (!list(arg(0, 0), arg(1, QOR_LIST_NUMBERS), last)) return false;
      // Set only after list() has accepted the index, because later actions use it on node_->slots
      // without another check.
      openList_ = arg(0, 0);
      return true;
    case QOR_ACT_VARIABLE: {
      if (openList_ < 0 || !needNode()) {
        report(MSG_BAD_GRAMMAR, last, "", "a variable action has no open list");
        return false;
      }
      int32_t v;
      if (!variable(tokenText(last), last, true, &v)) return false;
      // Descending order is stored as a negative number: variable 3 becomes -3. Computed variables
      // are negative already and keep their code.
      if (descending_ && v > 0) v = -v;
      descending_ = false;
      return appendInt(&node_->slots[openList_], v);
    }
    case QOR_ACT_VARLIST:
      if (!needNode()) return false;
      return expandList(arg(0, 9), last);
    case QOR_ACT_DSNAME:
      dsName_ = dataSetName(last);
      // Options belong to one name, so the DSMODE action that reads them has to come after this
      // one.
      dsOptions_.clear();
      return true;
    case QOR_ACT_ACCESS:
      // Remembers where the password stood in the source, not its text.
      secrets_.push_back(last.offset);
      dsHasPassword_ = true;
      return true;
    case QOR_ACT_EFFECT16:
    case QOR_ACT_EFFECT25:
    case QOR_ACT_EFFECT:
      return effectEvent(arg(0, 0), arg(1, 0), last);
    case QOR_ACT_DSREF:
      return needNode() && dataSetRef(arg(0, 0), arg(1, 0) != 0, false, last);
    case QOR_ACT_PROCDATA:
      return needNode() && dataSetRef(arg(0, 0), false, true, last);
    case QOR_ACT_NUMLIST: {
      int code = arg(0, 0);
      double v = 0;
      // Codes 1 to 3 carry a number (start, TO, BY). Code 4 ends the item and expands it; 5 and 6
      // only switch the expansion off.
      if (code <= 3 && !numberOf(last, &v)) return false;
      if (code == 1) {
        if (openList_ < 0) {
          report(MSG_BAD_GRAMMAR, last, "", "a number list action has no open list");
          return false;
        }
        nlFrom_ = v;
        nlHasTo_ = nlHasBy_ = nlAlt_ = false;
        nlTok_ = last;
        lastNumber_ = v;
        // The start value is stored at once, so a lone number needs no more work and the expansion
        // below begins with the second value.
        return appendValue(&node_->slots[openList_], v);
      }
      if (code == 2) {
        nlTo_ = v;
        nlHasTo_ = true;
        return true;
      }
      if (code == 3) {
        nlBy_ = v;
        nlHasBy_ = true;
        return true;
      }
      if (code == 5 || code == 6) {
        nlAlt_ = true;
        return true;
      }
      if (code != 4 || !nlHasTo_) return true;
      OptionSlot* sl = &node_->slots[openList_];
      if (nlAlt_) return appendValue(sl, nlTo_);
      // Without BY the step is 1 towards the end value: 5 TO 1 adds 4, 3, 2, 1 after the 5.
      double step = nlHasBy_ ? nlBy_ : (nlTo_ >= nlFrom_ ? 1.0 : -1.0);
      if (!(nlFrom_ == nlFrom_) || !(nlTo_ == nlTo_) || !(step == step) || step == 0 ||
          (nlTo_ - nlFrom_) * step < 0) {
        report(MSG_NUMBER_LIST, nlTok_, numText(nlFrom_) + " TO " + numText(nlTo_),
               "the step must be a non-zero number that leads from the first value to the last");
        return false;
      }
      // Counts the steps after the start: 1 TO 10 BY 3 gives 3, adding 4, 7 and 10. The small
      // addend makes up for rounding: 0.3 / 0.1 comes out just below 3 and would otherwise lose
      // the last value.
      double cnt = std::floor((nlTo_ - nlFrom_) / step + 1e-9);
      if (cnt >= (double)kMaxExpansion) {
        report(MSG_NUMBER_LIST, nlTok_, numText(nlFrom_) + " TO " + numText(nlTo_), "the list is too long");
        return false;
      }
      for (long i = 1; i <= (long)cnt; i++)
        if (!appendValue(sl, nlFrom_ + (double)i * step)) return false;
      return true;
    }
    case QOR_ACT_CHECK: {
      // Tests the number stored last, so it must follow the action that read it. A lower argument
      // of -1 means no lower bound, a missing second one no upper bound, and a missing value
      // always fails.
      double lo = arg(0, -1), hi = n > 1 ? (double)a[1] : HUGE_VAL;
      // An integer goes into a 32-bit field: a larger one is out of range, not wrapped.
      if (last.tokenClass == QOR_TK_INT && hi > 2147483647.0) hi = 2147483647.0;
      bool ok = lastNumber_ == lastNumber_ && (lo == -1 || lastNumber_ >= lo) && lastNumber_ <= hi;
      if (!ok) {
        std::string b = hi < HUGE_VAL ? "between " + numText(lo == -1 ? -HUGE_VAL : lo) + " and " + numText(hi)
                              : "at least " + numText(lo);
        report(MSG_RANGE, last, tokenText(last), b);
        return false;
      }
      return true;
    }
    case QOR_ACT_NEGATE:
      negate_ = true;
      return true;
    case QOR_ACT_CODE:
      if (openList_ < 0 || !needNode()) {
        report(MSG_BAD_GRAMMAR, last, "", "a keyword code has no open list");
        return false;
      }
      // Keyword codes are stored negated: code 7 goes in as -7.
      return appendValue(&node_->slots[openList_], -(double)arg(0, 0));
    case QOR_ACT_CODESTMT:
      if (!needNode()) return false;
      node_->isCode = 1;
      return true;
    case QOR_ACT_EFFSLOT:
      if (!list(arg(0, 0), QOR_LIST_EFFECTS, last)) return false;
      if (env_.state) env_.state->effectSlot = (int16_t)arg(0, 0);
      return true;
    case QOR_ACT_BY:
      // The BY list is the one open now, so LIST must run first. Argument 1 makes the next
      // variable descending; argument 2 marks the whole list, which endStatement passes on to
      // attachBy.
      byList_ = openList_;
      if (arg(0, 0) == 1) descending_ = true;
      else if (arg(0, 0) == 2 && openList_ >= 0 && node_) node_->slots[openList_].mark = 1;
      return true;
    case QOR_ACT_DSMODE:
      if (arg(0, 0) == 1 && scan) {
        std::string opts;
        if (scan->takeParenthesized(&opts)) dsOptions_ = opts;
      }
      return true;
    case QOR_ACT_ENDS: {
      if (!needNode()) return false;
      int b = arg(1, 0);
      int32_t cnt = 0;
      // Appends the present length of list b to list a, marking where a group ends: groups of 3
      // and 2 items give 3, then 5. A slot that is not a list counts as 0.
      if (b >= 0 && b < node_->slotCount && node_->slots[b].isList) cnt = node_->slots[b].list.count;
      OptionSlot* sa = list(arg(0, 0), QOR_LIST_CODES, last);
      return sa && appendValue(sa, cnt);
    }
    case QOR_ACT_LOOKUP: {
      int s = arg(0, 11);
      // Uses the data set in a slot of the procedure node for the rest of this statement; the
      // default for later ones is unchanged.
      if (proc_ && s >= 0 && s < proc_->slotCount && proc_->slots[s].present == 1) lookup_ = proc_->slots[s].ref;
      return true;
    }
    case QOR_ACT_CONST: {
      OptionSlot* sl = slot(arg(0, 0), last);
      if (!sl) return false;
      std::memset(sl, 0, sizeof *sl);
      sl->present = 1;
      sl->kind = 1;
      sl->form = QOR_SLOT_NUMBER;
      sl->value = arg(1, 0);
      return true;
    }
    case QOR_ACT_ITEMSTORE: {
      OptionSlot* sl = list(arg(0, 0), QOR_LIST_TEXTS, last);
      if (!sl) return false;
      std::string t(last.text ? last.text : "", last.length);
      const char* p = copyText(t.data(), t.size());
      return p && appendPtr(sl, &p);
    }
    case QOR_ACT_LABELS:
      if (scan) scan->setLabelMode(arg(0, 0) != 0);
      return true;
    case QOR_ACT_UNUSED15:
    case QOR_ACT_UNUSED27:
      return true;
    default:
      report(MSG_BAD_GRAMMAR, last, "", "action type " + std::to_string(type) + " is unknown");
      return false;
  }
}

// Finishes the statement and returns its node even on failure, or null if none was opened. A
// failed node of its own is marked and left out of the chain.
ParsedStatement* StatementBuilder::endStatement(bool ok) {
  ParsedStatement* n = node_;
  if (!n) return nullptr;
  // A complete BY statement tells the data layer how the input's groups run.
  void* input = lookup_ ? lookup_ : env_.defaultLookup;
  // Runs before the node is linked or restored, so that an error from attachBy still makes the
  // statement fail.
  if (ok && !failed_ && byList_ >= 0 && byList_ < n->slotCount && n->slots[byList_].isList && input &&
      env_.data.attachBy) {
    const OptionSlot& sl = n->slots[byList_];
    std::string error;
    if (env_.data.attachBy(input, static_cast<const int32_t*>(sl.items), sl.list.count, sl.mark == 1,
                           &error) != 0) {
      report(MSG_BAD_GRAMMAR, firstToken_, "", error);
      failed_ = true;
      ok = false;
    }
  }
  if (!ownNode_) {
    // Puts back the slots and flags that CONTINUE saved, so the procedure node looks as if this
    // statement had never run. Items appended in place lie beyond the restored count.
    if ((!ok || failed_) && saved_ && n == proc_) {
      std::copy(savedSlots_.begin(), savedSlots_.end(), proc_->slots);
      std::memcpy(proc_->flags, savedFlags_, sizeof savedFlags_);
    }
    return n;
  }
  if (ok && !failed_) {
    if (tail_) tail_->next = n;
    else head_ = n;
    tail_ = n;
  } else {
    n->failed = 1;
  }
  // Statements that continue the procedure statement still find it when it failed.
  if (isProcStatement_ && !proc_) proc_ = n;
  return n;
}

void StatementBuilder::setText(ParsedStatement* n, const std::string& text) {
  if (!n) return;
  n->text = copyText(text.data(), text.size());
  n->textLength = (int32_t)text.size();
}

}  // namespace qor::host::parser

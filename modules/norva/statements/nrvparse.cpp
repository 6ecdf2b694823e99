// Context rules of the Norva grammar while the host parses the step.
#include "statements/nrvparse.h"

#include <cctype>
#include <cstring>

#include "qor/effects/effect_parser.h"
#include "qor/runtime/step_output.h"
#include "qor/runtime/step_parse.h"
#include "qor/services.h"
#include "state/nrv_context.h"

namespace {

// While this is null no statement name is recorded, and nrvtok returns the host's symbol
// unchanged.
NrvContext* gParseCtx = nullptr;

// Compares the whole word without regard to case, using the token's length rather than a
// terminator.
bool wordIs(const QorToken* t, const char* word) {
  int32_t n = (int32_t)std::strlen(word);
  if (!t || !t->text || t->length != n) return false;
  for (int32_t i = 0; i < n; i++)
    if (toupper((unsigned char)t->text[i]) != toupper((unsigned char)word[i])) return false;
  return true;
}
// Only the token is upcased, so the prefix must be written in capitals. "LSM" accepts lsmeans in
// any case.
bool wordStarts(const QorToken* t, const char* prefix) {
  int32_t n = (int32_t)std::strlen(prefix);
  if (!t || !t->text || t->length < n) return false;
  for (int32_t i = 0; i < n; i++)
    if (toupper((unsigned char)t->text[i]) != prefix[i]) return false;
  return true;
}

// The parse-help record of the read-back: the previous scan record of the
// step parse's own one, or the current record outside it.
NrvParseHelp* parseHelp() {
  StepOutputContext* out = qorStepOutput();
  if (!out || !out->scanRecord) return nullptr;
  return static_cast<NrvParseHelp*>(out->scanRecord);
}

// Keeps five characters, blank padded and without a terminator: RANDOM becomes RANDO and REPEATED
// becomes REPEA, the forms nrvtok compares. A null token just blanks the name.
void setStatementName(const QorToken* t) {
  if (!gParseCtx || !gParseCtx->currentStatementName) return;
  std::memset(gParseCtx->currentStatementName, ' ', 5);
  for (int i = 0; t && i < 5 && i < t->length; i++)
    gParseCtx->currentStatementName[i] = (char)toupper((unsigned char)t->text[i]);
}

[[noreturn]] void needModel(const QorToken* t) {
  char word[33] = {};
  // At most 32 characters are copied, which leaves the last byte of word as the terminator.
  int n = t && t->length < 32 ? t->length : 32;
  for (int i = 0; i < n; i++) word[i] = (char)toupper((unsigned char)t->text[i]);
  xpmlog(337, 322, word);
  xexit(QOR_RC_SYNTAX, 0);
}

// The procedure statement's DATA= data set, where names are looked up.
QorDataSet* procedureDataSet() {
  const OptionSlot* s = qorStatementSlot(nrvFirstStatement(), 11);
  return s && s->present && !s->isList ? static_cast<QorDataSet*>(s->ref) : nullptr;
}

}  // namespace

void nrvSetParseContext(NrvContext* ctx) { gParseCtx = ctx; }

// Settles the effect name length once: zero in the scan record means not yet set. It then comes
// from slot 21 of the first statement, or is 20, and later calls find it nonzero and do nothing.
int32_t nrvnam(StatementProcessor*, ParsedStatement*) {
  StepOutputContext* out = qorStepOutput();
  if (out->parseError) xexit(QOR_RC_SYNTAX, 0);
  int32_t* length = static_cast<int32_t*>(out->scanRecord);
  if (length && *length == 0) {
    ParsedStatement* first = nrvFirstStatement();
    const OptionSlot* s = qorStatementSlot(first, 21);
    *length = s && s->present && !s->isList ? (int32_t)s->value : 20;
    zefprsi(*length, 1);
  }
  return 0;
}
int32_t nrvnamAfter(StatementProcessor* sp, QorToken*, ParsedStatement* node) { return nrvnam(sp, node); }

// Runs as a statement keyword is met. MODEL leaves its data set and effect context in the help
// record, and the later statements that depend on it take them from there.
int32_t nrvchk(StatementProcessor*, QorToken* t, ParsedStatement*) {
  StepOutputContext* out = qorStepOutput();
  if (out->parseError) xexit(QOR_RC_SYNTAX, 0);
  NrvParseHelp* help = parseHelp();
  // Blanked first, so that a statement not named below does not inherit RANDOM or REPEATED and
  // have its tokens reclassified by nrvtok.
  setStatementName(nullptr);
  int32_t nameLength = help && help->effectNameLength > 0 ? help->effectNameLength : 20;
  if (wordIs(t, "MODEL")) {
    EffectParseContext* model = zefprsi(nameLength, 1);
    if (help) {
      help->modelSeen = 1;
      help->modelDataSet = out->lookupDataSet;
      help->modelEffectContext = model;
    }
    setStatementName(t);
  } else if (wordIs(t, "RANDOM") || wordIs(t, "REPEATED")) {
    // needModel does not return, so help can be used below without another test.
    if (!help || !help->modelSeen) needModel(t);
    // Names in these statements are looked up in the data set that was current at MODEL.
    if (help->modelDataSet) out->lookupDataSet = help->modelDataSet;
    zefprsi(nameLength, 1);
    setStatementName(t);
  } else if (wordStarts(t, "CON") || wordStarts(t, "EST") || wordStarts(t, "LSM") || wordStarts(t, "SLI")) {
    if (!help || !help->modelSeen) needModel(t);
    // Effects are resolved against the MODEL statement's.
    if (StatementParseState* st = xspstate()) st->effectContext = help->modelEffectContext;
  }
  return 0;
}

// Lets the host classify the token first, then looks again at a few words inside RANDOM and
// REPEATED, where each may be a keyword or a variable. The data set decides: a variable of that
// name takes precedence.
int32_t nrvtok(TokenAnchor* anchor, QorToken* token) {
  int32_t sym = xttk(anchor, token);
  StepOutputContext* out = qorStepOutput();
  int32_t* length = out ? static_cast<int32_t*>(out->scanRecord) : nullptr;
  const char* name = gParseCtx ? gParseCtx->currentStatementName : nullptr;
  if (!length || *length == 0 || !name) return sym;
  if (std::strncmp(name, "RANDO", 5) != 0 && std::strncmp(name, "REPEA", 5) != 0) return sym;
  static const char* const kWords[] = {"INT", "Intercept", "RESID", "RESIDUAL", "DIAG"};
  for (const char* w : kWords) {
    if (!wordIs(token, w)) continue;
    int32_t number = 0;
    QorDataSet* ds = static_cast<QorDataSet*>(out->lookupDataSet);
    // Without a current lookup data set, DATA= of the procedure statement is searched; with
    // neither, the word is treated as a keyword.
    if (!ds) ds = procedureDataSet();
    // A result of 0 means the variable was found.
    if (ds && xvfind(ds, token->text, token->length, &number, 0) == 0) {
      token->keyword = 0;  // a variable of that name stays a name
      token->symbol = QOR_TK_NAMEX;
      sym = QOR_TK_NAMEX;
    } else {
      sym = xttklu(anchor, token);
      token->isVariable = 0;
    }
    break;
  }
  return sym;
}

ParsedStatement* nrvFirstStatement() {
  StepOutputContext* out = qorStepOutput();
  return out ? static_cast<ParsedStatement*>(out->firstStatement) : nullptr;
}

// Returns how many statements match and leaves the last match in statement, which is untouched if
// there is none, so callers set it to null first. Only the length of word is compared, so a longer
// keyword with the same start counts too.
int32_t nrvfst(const char* word, ParsedStatement** statement) {
  size_t n = std::strlen(word);
  int32_t count = 0;
  for (ParsedStatement* s = nrvFirstStatement(); s; s = s->next)
    if (std::strncmp(s->keyword, word, n) == 0) {
      count++;
      if (statement) *statement = s;
    }
  return count;
}

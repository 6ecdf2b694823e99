// The CODE statement: its options, its destination (the log, the listing or
// a file), the scoring program written there, and at service end the report
// of the files written. A file's program goes to a temporary file that is
// put into place at service end only when the statement succeeded, so a file
// appears whole or not at all and a failed statement leaves it as it was.
#include <cctype>
#include <cstdio>
#include <cstring>
#include <initializer_list>

#include "core/osk_model_state.h"
#include "core/osk_service.h"
#include "qor/effects/levelize_handle.h"
#include "qor/parsed_statement.h"
#include "qor/runtime/osk_bridge.h"
#include "qor/runtime/pool_handlers.h"
#include "qor/services.h"
#include "qor/status.h"
#include "scoring/code_destination.h"

namespace {

// Trees of the destinations in the context: files, catalog entries, log, listing.
enum { TREE_FILES = 0, TREE_CATALOG = 1, TREE_LOG = 2, TREE_LISTING = 3 };

// Statement bits and slots of the grammars.
constexpr int32_t kFileSlot = 11, kCatalogSlot = 12, kFormatSlot = 13, kLineSizeSlot = 14, kLookupSlot = 15,
                  kGroupSlot = 17;
// Slots and bits are numbered apart: 11 is both kFileSlot and kResidualBit. A slot number belongs
// to qorStatementSlot and a bit number to qorStatementBit; mixing them up compiles just as well
// but reads another option.
constexpr int32_t kResidualBit = 11, kNoResidualBit = 12, kErrorBit = 13, kNoErrorBit = 14, kDummiesBit = 15,
                  kNoDummiesBit = 16, kImputeBit = 17, kAccessBit = 18;

// Makes no test for null. zlmcode leaves at once when modelState is not set, and the helpers it
// calls rely on that.
OskModelState* stateOf(OskContext* b) { return static_cast<OskModelState*>(b->modelState); }

// The memory comes back zeroed and has at least 8 bytes, even for a request of zero. Callers build
// on the zeros: strings are copied without writing a terminator, and a new key starts with no
// next, no path and success 0. Null means that the pool gave nothing.
void* take(MemPool* pool, int64_t bytes) {
  void* p = vmalcp_handler(pool, bytes > 0 ? bytes : 8, 0x3006);
  if (p) std::memset(p, 0, (size_t)(bytes > 0 ? bytes : 8));
  return p;
}

int32_t nameLength(const ParsedStatement* s) {
  int32_t n = 0;
  while (n < 32 && s->keyword[n] && s->keyword[n] != ' ') n++;
  return n;
}

// An absent option gives null and length 0, so callers can loop over the length without testing
// the pointer first. The text still belongs to the statement.
const char* textOf(const ParsedStatement* s, int32_t k, int32_t* length) {
  const OptionSlot* o = qorStatementSlot(s, k);
  *length = 0;
  if (!o || !o->present || !o->items) return nullptr;
  const char* t = static_cast<const char*>(o->items);
  *length = (int32_t)std::strlen(t);
  return t;
}

// Returns the address of the list head rather than the head itself, so that NewOutput can link the
// first key into an empty list.
CodeOutputKey** treeOf(OskContext* b, int32_t tree) { return reinterpret_cast<CodeOutputKey**>(&b->codeOutputs[tree]); }

// Here kind is the argument of NewOutput (1 log, 2 listing, 0 a path), not the CODE_TO_ value held
// in d->kind.
int32_t treeOfRun(const CodeDestination* d, int32_t kind) {
  if (kind == 1) return TREE_LOG;
  if (kind == 2) return TREE_LISTING;
  return d->catalog ? TREE_CATALOG : TREE_FILES;
}

// The name of a catalog part: letters, digits and "_" only, so that no part
// can carry a path separator or "..".
bool catalogPartValid(const char* s, int32_t n) {
  // A part has 1 to 32 characters and may not begin with a digit: "SCORE_1" passes, "1SCORE" and
  // an empty part do not.
  if (n <= 0 || n > 32) return false;
  for (int32_t i = 0; i < n; i++)
    if (!(std::isalnum((unsigned char)s[i]) || s[i] == '_')) return false;
  return !std::isdigit((unsigned char)s[0]);
}

// The options of the statement into the destination; 0, or the code that
// stops the statement before any destination is touched.
int32_t readOptions(OskContext* b, CodeRun* run) {
  const ParsedStatement* s = run->node;
  CodeDestination* d = run->dest;
  d->lineSize = 78;
  const OptionSlot* ls = qorStatementSlot(s, kLineSizeSlot);
  // A line size outside 78 to 254 is passed over without a message: 60 and 300 both leave the
  // default of 78.
  if (ls && ls->present && ls->value >= 78 && ls->value <= 254) d->lineSize = (int32_t)ls->value;
  const OptionSlot* lk = qorStatementSlot(s, kLookupSlot);
  d->lookup = lk && lk->present ? (int32_t)lk->value : 0;
  if (d->lookup == 3) d->lookup = 2;
  if (d->lookup == 5) d->lookup = 4;
  // When a bit and its negation are both set, the negation wins. This holds for the residual,
  // error and dummies options; impute has no negation.
  d->residual = qorStatementBit(s, kResidualBit) && !qorStatementBit(s, kNoResidualBit);
  d->error = qorStatementBit(s, kErrorBit) && !qorStatementBit(s, kNoErrorBit);
  d->dummies = qorStatementBit(s, kDummiesBit) && !qorStatementBit(s, kNoDummiesBit);
  d->impute = qorStatementBit(s, kImputeBit);
  // A precision of 99 is a marker, not a digit count: codeNumber then writes the shortest text
  // that reads back to the same double.
  d->precision = 99;
  d->width = 20;
  const OptionSlot* f = qorStatementSlot(s, kFileSlot);
  if (f && f->present && f->items) {
    d->fileValue = static_cast<const char*>(f->items);
    d->fileLength = (int32_t)std::strlen(d->fileValue);
    // Kind 2 marks a bare name instead of a path. OpenDest accepts only PRINT and LOG as such
    // names.
    d->fileIsName = f->kind == 2;
  }
  d->formatValue = textOf(s, kFormatSlot, &d->formatLength);
  const OptionSlot* c = qorStatementSlot(s, kCatalogSlot);
  const bool catalog = c && c->present && c->isList && c->list.count > 0;
  int32_t rc = 0;
  if (catalog && d->fileValue) {
    xpmlog(505, 901, nameLength(s), s->keyword, nameLength(s), s->keyword);
    oskRaise(b, 2000);
    rc = 2000;
  }
  // Tested even after the conflict above, so a statement with both mistakes gets both messages and
  // ends with QOR_RC_ERROR.
  if (catalog && qorStatementBit(s, kAccessBit)) {
    // An access request cannot be honoured: refuse it (its values are never shown).
    xpmlog(505, 925);
    oskRaise(b, QOR_RC_ERROR);
    rc = QOR_RC_ERROR;
  }
  if (catalog && rc == 0) {
    d->catalog = 1;
    const char* name = static_cast<const char* const*>(c->items)[0];
    int32_t part = 0, at = 0;
    const char* parts[4] = {};
    int32_t lengths[4] = {};
    // Cuts the name at its dots. The terminator closes the last part before the loop ends, so
    // "A.B" gives lengths 1 and 1 and part 2, and two dots in a row give a part of length 0.
    for (const char* p = name;; p++) {
      if (*p == '.' || *p == 0) {
        if (part < 4) {
          parts[part] = name + at;
          lengths[part] = (int32_t)(p - name) - at;
        }
        part++;
        at = (int32_t)(p - name) + 1;
        if (*p == 0) break;
      }
    }
    // Two parts name the catalog's library and catalog; three add the entry.
    if (part == 1) {
      // A single part is taken as the catalog, in library WORK: "MYCAT" ends up as
      // WORK.MYCAT.QORCODE.SOURCE once the missing parts are filled in below.
      parts[1] = parts[0];
      lengths[1] = lengths[0];
      parts[0] = "WORK";
      lengths[0] = 4;
      part = 2;
    }
    // The null entry is never needed, because part is at least 2 by now. Defaults stand in only
    // for parts missing at the end; an empty part in the middle, as in "A..B", keeps its length 0
    // and is refused.
    const char* fill[4] = {"WORK", nullptr, "QORCODE", "SOURCE"};
    for (int32_t k = 0; k < 4; k++) {
      const char* t = k < part ? parts[k] : fill[k];
      int32_t n = k < part ? lengths[k] : (t ? (int32_t)std::strlen(t) : 0);
      if (!t || !catalogPartValid(t, n)) {
        xpmlog(505, 921, k < part ? lengths[k] : 0, k < part ? parts[k] : "");
        oskRaise(b, QOR_RC_ERROR);
        return QOR_RC_ERROR;
      }
      for (int32_t i = 0; i < n; i++) d->catalogParts[k][i] = (char)std::toupper((unsigned char)t[i]);
      d->catalogLengths[k] = (int16_t)n;
    }
  }
  const OskModelState* ms = stateOf(b);
  // An error option that the distribution does not support is dropped with a message only. rc
  // stays as it is, and the program is still written.
  if (d->error) {
    const int32_t dist = b->distribution;
    if (!(dist == 0 || dist == 1 || dist == 2 || dist == 3 || dist == 4 || dist == 11 || dist == 14)) {
      d->error = 0;
      xpmlog(505, 912);
    }
  }
  (void)ms;
  return rc;
}

// The GROUP prefix and the FORMAT: checked before any destination is touched.
int32_t checkPrefixAndFormat(OskContext* b, CodeRun* run) {
  CodeDestination* d = run->dest;
  int32_t rc = 0;
  // The prefix is kept blank-padded to 16 characters with no terminator, so its length has to be
  // found by trimming.
  std::memset(d->prefix, ' ', 16);
  int32_t n = 0;
  const char* g = textOf(run->node, kGroupSlot, &n);
  if (n > 16) n = 16;
  bool blank = true;
  for (int32_t i = 0; i < n; i++) blank = blank && g[i] == ' ';
  if (!g || blank) {
    d->prefix[0] = '_';
  } else {
    std::memcpy(d->prefix, g, (size_t)n);
    int64_t optLength = 0;
    const char* rule = xoptcgt("VALIDVARNAME", &optLength);
    // Only the second character of the option value is looked at, so "V6" switches the short names
    // on. A prefix "SCORE1" is then cut to "SCOR".
    const bool shortNames = rule && optLength >= 2 && rule[1] == '6';
    bool changed = false;
    if (shortNames && n > 4) {
      xpmlog(505, 902);
      std::memset(d->prefix + 4, ' ', 12);
      changed = true;
    } else {
      bool valid = std::isalpha((unsigned char)d->prefix[0]) || d->prefix[0] == '_';
      for (int32_t i = 0; i < n && valid; i++)
        valid = std::isalnum((unsigned char)d->prefix[i]) || d->prefix[i] == '_';
      if (!valid) {
        // The prefix begins labels and variables of the program: it is made
        // a plain name whatever VALIDVARNAME allows.
        xpmlog(505, 903);
        for (int32_t i = 0; i < n; i++)
          if (!std::isalnum((unsigned char)d->prefix[i]) && d->prefix[i] != '_') d->prefix[i] = '_';
        if (std::isdigit((unsigned char)d->prefix[0])) {
          // A leading digit is kept behind an underscore: "1ab" becomes "_1ab". Moving 15
          // characters stays inside the 16, at the cost of the last character of a full-length
          // prefix.
          std::memmove(d->prefix + 1, d->prefix, 15);
          d->prefix[0] = '_';
        }
        changed = true;
      }
    }
    if (changed) {
      int32_t k = 16;
      while (k > 0 && d->prefix[k - 1] == ' ') k--;
      xpmlog(505, 904, k, d->prefix);
      // The warning is more than a notice. zlmcode takes a nonzero result as a reason to stop, so
      // a statement whose prefix had to be changed writes no program.
      oskRaise(b, QOR_RC_WARNING);
      rc = QOR_RC_WARNING;
    }
  }
  if (d->formatValue) {
    int32_t width = 0, decimals = 0, fn = 0;
    char fname[33];
    const bool parsed = zspltfm(d->formatValue, d->formatLength, fname, &fn, &width, &decimals) == 0;
    int32_t minW, maxW, defW, minD, maxD, defD;
    int64_t first = 0;
    const bool known = parsed && xfrname(nullptr, fname, fn, 0, &minW, &maxW, &defW, &minD, &maxD, &defD, &first) == 0;
    // Accepted are a plain w.d format, BEST and E. Another format, or one that cannot be parsed or
    // found, leaves width and precision at their defaults and stops the statement through the
    // nonzero result.
    if (known && (fn == 0 || (fn == 4 && std::strncmp(fname, "BEST", 4) == 0) || (fn == 1 && fname[0] == 'E'))) {
      d->width = width > 0 ? width : defW;
      // No decimals means none for a plain format but shortest text for BEST and E. "8.3" gives
      // width 8 and precision 3, "8." gives precision 0, and "BEST12." gives width 12 and
      // precision 99.
      d->precision = decimals > 0 ? decimals : (fn == 0 ? 0 : 99);
    } else {
      xpmlog(505, 905, d->formatLength, d->formatValue, d->width, nameLength(run->node), run->node->keyword);
      oskRaise(b, QOR_RC_WARNING);
      rc = QOR_RC_WARNING;
    }
  }
  return rc;
}

// Runs at the end of each statement that got its destination block, also when nothing was opened,
// so each step tests whether there is something to undo.
void restoreOutput(OskContext* b, CodeRun* run) {
  CodeDestination* d = run->dest;
  // The pending line has to go out first, while output is still directed to the destination; after
  // the calls below it would land somewhere else.
  if (d->line) codeFlush(d);
  if (d->kind != CODE_TO_LOG && d->kind != CODE_TO_LISTING) {
    char blank[9] = "        ";
    xnprint(nullptr, blank, 3, 0, nullptr);
  }
  if (d->assigned) {
    xxrdasg(d->fileref, nullptr);
    d->assigned = 0;
  }
  xpselec(nullptr, 0);
  if (d->savedMissing) {
    char c[2] = {d->savedMissing, 0};
    (void)c;
    d->savedMissing = 0;
  }
  (void)b;
}

}  // namespace

// Registers the destination's key and tells how it stands: 1 for a first write, 0 when the same
// statement registered it before (a further BY group), and -1 when another statement owns it or
// memory is short.
int32_t NewOutput(OskContext* b, CodeRun* run, const char* key, int32_t keyLength, int32_t kind) {
  CodeDestination* d = run->dest;
  char ordinal[16];
  if (kind == 1 || kind == 2) {
    // The log and the listing have no name, so the ordinal of the statement serves as their key.
    // The caller passes null and 0 for these kinds.
    keyLength = std::snprintf(ordinal, sizeof ordinal, "%d", stateOf(b)->statementCounts[8]);
    key = ordinal;
  }
  MemPool* service = static_cast<MemPool*>(b->servicePool);
  // This copy lives in the run's pool and lets zlmcode find the key again. The copy in the list
  // comes from the service pool, because CheckCodeOutput reads it after the run's pool is gone.
  d->key = static_cast<char*>(take(run->pool, keyLength + 1));
  if (!d->key) return -1;
  std::memcpy(d->key, key, (size_t)keyLength);
  d->keyLength = keyLength;
  CodeOutputKey** head = treeOf(b, treeOfRun(d, kind));
  for (CodeOutputKey* k = *head; k; k = k->next) {
    if (k->keyLength != keyLength || std::memcmp(k->key, key, (size_t)keyLength) != 0) continue;
    if (k->owner == run->node) return 0;
    if (kind == 1) return 1;
    // The clash would come up again in each BY group; testing codeCount limits the message to the
    // first one.
    if (b->codeCount <= 1) xpmlog(505, 913, d->catalog ? "catalog" : "file");
    return -1;
  }
  CodeOutputKey* k = static_cast<CodeOutputKey*>(take(service, sizeof(CodeOutputKey)));
  char* copy = static_cast<char*>(take(service, keyLength + 1));
  // Nothing is linked before both allocations have succeeded, so the list never holds a key
  // without text.
  if (!k || !copy) return -1;
  std::memcpy(copy, key, (size_t)keyLength);
  k->key = copy;
  k->keyLength = keyLength;
  k->owner = run->node;
  // Appended: the report at service end follows the order of the statements.
  CodeOutputKey** at = head;
  while (*at) at = &(*at)->next;
  *at = k;
  return 1;
}

int32_t OpenDest(OskContext* b, CodeRun* run) {
  CodeDestination* d = run->dest;
  LevelizeHandle* h = static_cast<LevelizeHandle*>(b->stores->model);
  QorDataSet* input = h && h->source ? h->source->dataSet : nullptr;
  // BY groups of the input data.
  int32_t numbers[64];
  int32_t count = 0;
  // At most 64 BY variables are asked for, the size of numbers. Without input data or BY
  // variables, byCount stays 0 from the memset in zlmcode.
  if (input && xbyvinf(input, &count, numbers, 64) == 0 && count > 0) {
    run->byCount = count;
    run->byVars = static_cast<QorVarDesc*>(take(run->pool, sizeof(QorVarDesc) * count));
    run->byFormatted = static_cast<char**>(take(run->pool, 8 * (int64_t)count));
    run->byFormattedLength = static_cast<int32_t*>(take(run->pool, 4 * (int64_t)count));
    for (int32_t k = 0; k < count && run->byVars; k++) {
      xvnamei(&run->byVars[k]);
      xvname(input, numbers[k], &run->byVars[k]);
      char raw[256];
      int32_t nr = 0, nf = 0;
      run->byFormatted[k] = static_cast<char*>(take(run->pool, 256));
      // Only the formatted value is kept; raw is a scratch buffer. The limit of 255 leaves the
      // last of the 256 zeroed bytes as terminator.
      if (run->byFormatted[k]) xbyvalue(input, k, raw, 256, &nr, run->byFormatted[k], 255, &nf);
      run->byFormattedLength[k] = nf;
    }
  }
  // zlmcode has already counted this group, so the index starts at 0: codeCount 1 gives byIndex 0.
  run->byIndex = b->codeCount - 1;
  int32_t rc = 0;
  char* path = nullptr;
  int32_t pathLength = 0;
  if (d->catalog) {
    d->kind = CODE_TO_PATH;
  } else if (!d->fileValue) {
    d->kind = CODE_TO_LOG;
  } else if (d->fileIsName) {
    char upper[9] = "        ";
    for (int32_t i = 0; i < d->fileLength && i < 8; i++) upper[i] = (char)std::toupper((unsigned char)d->fileValue[i]);
    // The name is compared in upper case and padded to 8, so "print" matches. The length test
    // keeps out a longer name that merely agrees in its first 8 characters.
    if (std::memcmp(upper, "PRINT   ", 8) == 0 && d->fileLength <= 8) d->kind = CODE_TO_LISTING;
    else if (std::memcmp(upper, "LOG     ", 8) == 0 && d->fileLength <= 8) d->kind = CODE_TO_LOG;
    else {
      // The host has no file references of its own naming.
      xpmlog(505, 924, d->fileLength, d->fileValue);
      oskRaise(b, QOR_RC_ERROR);
      return OSK_SKIP_GROUP;
    }
  } else {
    d->kind = CODE_TO_PATH;
    path = const_cast<char*>(d->fileValue);
    pathLength = d->fileLength;
  }
  if (d->catalog) {
    // The entry is a file of the library's directory: <catalog>.<entry>.<type>.txt.
    char libDir[4096];
    const int32_t ln = xxlibdr(d->catalogParts[0], d->catalogLengths[0], libDir, sizeof libDir);
    if (ln < 0) {
      xpmlog(505, 924, d->catalogLengths[0], d->catalogParts[0]);
      oskRaise(b, QOR_RC_ERROR);
      return OSK_SKIP_GROUP;
    }
    path = static_cast<char*>(take(run->pool, 4096 + 200));
    if (!path) return OSK_SKIP_GROUP;
    // For WORK.MYCAT.QORCODE.SOURCE the path is the directory of WORK followed by
    // "/MYCAT.QORCODE.SOURCE.txt". The library part picks the directory and does not appear in the
    // file name.
    pathLength = std::snprintf(path, 4096 + 200, "%s/%.*s.%.*s.%.*s.txt", libDir, d->catalogLengths[1],
                               d->catalogParts[1], d->catalogLengths[2], d->catalogParts[2], d->catalogLengths[3],
                               d->catalogParts[3]);
  }
  if (d->kind == CODE_TO_PATH) {
    char entry[200];
    const int32_t entryLength =
        d->catalog ? std::snprintf(entry, sizeof entry, "%.*s.%.*s.%.*s.%.*s", d->catalogLengths[0], d->catalogParts[0],
                                   d->catalogLengths[1], d->catalogParts[1], d->catalogLengths[2], d->catalogParts[2],
                                   d->catalogLengths[3], d->catalogParts[3])
                   : 0;
    // A catalog entry is registered under its four-part name, which the report shows, and not
    // under its path. Four parts of 32 and three dots make 131 characters, well within entry.
    const int32_t st = d->catalog ? NewOutput(b, run, entry, entryLength, 0) : NewOutput(b, run, path, pathLength, 0);
    if (st < 0) return OSK_SKIP_GROUP;
    if (d->catalog)
      for (CodeOutputKey* k = *treeOf(b, TREE_CATALOG); k; k = k->next)
        if (k->owner == run->node && !k->path) {
          // The path is stored beside the key, in the service pool, because CheckCodeOutput needs
          // it to finish the file. Later BY groups find it set and skip this.
          k->path = static_cast<char*>(take(static_cast<MemPool*>(b->servicePool), pathLength + 1));
          if (k->path) std::memcpy(k->path, path, (size_t)pathLength);
          k->pathLength = k->path ? pathLength : 0;
        }
    // Files give 0 or 1 and catalog entries 2 or 3; the odd values mean a first write. zlmcode
    // tests for 1 and 3 when it records the outcome.
    run->outputStatus = d->catalog ? st + 2 : st;
    if (rc == 0) {
      const int32_t ar = xxrasgn(d->fileref, nullptr, "        ", path, pathLength, 0);
      if (ar < 0) {
        oskRaise(b, 1020);
        return 1020;
      }
      d->assigned = 1;
      const int32_t pr = xnprint(nullptr, d->fileref, 3, st, nullptr);
      if (pr < 0) {
        oskRaise(b, 1020);
        return 1020;
      }
      // Reported on the first write only, so a statement run for ten BY groups names its
      // destination once.
      if (st == 1) {
        if (d->catalog) {
          xpmlog(505, 909, entryLength, entry);
        } else {
          xpmlog(505, 907, pathLength, path);
        }
      }
    }
    xpselec(nullptr, -2);
  } else if (d->kind == CODE_TO_LISTING) {
    if (NewOutput(b, run, nullptr, 0, 2) < 0) return OSK_SKIP_GROUP;
    run->outputStatus = 0;
    xpselec(nullptr, -2);
  } else {
    const int32_t st = NewOutput(b, run, nullptr, 0, 1);
    if (st < 0) return OSK_SKIP_GROUP;
    run->outputStatus = st;
    xpselec(nullptr, 0);
  }
  // The line is created last, once the destination is ready. A null d->line therefore tells
  // restoreOutput that there is no text to flush.
  d->line = static_cast<CodeLine*>(take(run->pool, sizeof(CodeLine)));
  if (!d->line) return OSK_SKIP_GROUP;
  d->line->lineSize = d->lineSize;
  d->line->leftMargin = 1;
  d->line->continuation = 8;
  d->line->lastBreak = -1;
  return rc;
}

// Runs one CODE statement for one BY group: options, prefix and format, destination, program, and
// then cleanup and the outcome of the key. A failure skips the later stages but not the cleanup.
// The result is 0 or OSK_SKIP_GROUP; the precise code goes out through oskRaise.
extern "C" int32_t zlmcode(OskContext* b, ParsedStatement* node) {
  OskModelState* ms = stateOf(b);
  if (!ms) return OSK_SKIP_GROUP;
  CodeRun run;
  std::memset(&run, 0, sizeof run);
  run.node = node;
  if (oskCreatePool(&run.pool) != 0) {
    oskRaise(b, QOR_RC_WARNING);
    return OSK_SKIP_GROUP;
  }
  CodeDestination* d = static_cast<CodeDestination*>(take(run.pool, sizeof(CodeDestination)));
  if (!d) {
    oskDestroyPool(&run.pool);
    oskRaise(b, QOR_RC_WARNING);
    return OSK_SKIP_GROUP;
  }
  run.dest = d;
  int32_t rc = 0;
  if (ms->hasConstructedEffects) {
    xpmlog(505, 911);
    oskRaise(b, 1012);
    rc = 1012;
  }
  if (rc == 0) rc = readOptions(b, &run);
  // Only the first CODE statement of a group raises the count, so codeCount numbers the BY groups,
  // not the statements. It is raised even when the options were refused, and before OpenDest
  // derives byIndex from it.
  if (ms->statementCounts[8] == 1) b->codeCount++;
  int32_t early = 0;
  if (rc == 0) early = checkPrefixAndFormat(b, &run);
  int32_t status = rc == 0 ? 0 : OSK_SKIP_GROUP;
  if (status == 0) {
    if (early != 0) {
      // The key is registered (and reported failed at service end), but no
      // destination is opened: an existing file stays as it was.
      if (d->fileValue && !d->fileIsName) NewOutput(b, &run, d->fileValue, d->fileLength, 0);
      status = OSK_SKIP_GROUP;
    } else {
      const int32_t od = OpenDest(b, &run);
      if (od != 0) status = OSK_SKIP_GROUP;
      else if (WriteDest(b, &run) != 0) status = OSK_SKIP_GROUP;
    }
  }
  // Has to come before the pool is destroyed, since the destination and its line live there.
  restoreOutput(b, &run);
  // The outcome of the statement's key.
  if (d->key) {
    const int32_t tree = d->kind == CODE_TO_LISTING ? TREE_LISTING : d->kind == CODE_TO_LOG ? TREE_LOG
                         : d->catalog ? TREE_CATALOG : TREE_FILES;
    // The owner is compared as well as the text. A statement refused because another one holds the
    // same key therefore leaves that other statement's outcome alone.
    for (CodeOutputKey* k = *treeOf(b, tree); k; k = k->next)
      if (k->owner == node && k->keyLength == d->keyLength && std::memcmp(k->key, d->key, (size_t)k->keyLength) == 0) {
        // A key of several BY groups succeeds only when every group did.
        k->success = status == 0 && (run.outputStatus == 1 || run.outputStatus == 3 || k->success) ? 1 : 0;
        if (status != 0) k->success = -1;
      }
  }
  oskDestroyPool(&run.pool);
  return status;
}

// Settles the registered files and catalog entries in statement order, with one message for each.
// Log and listing keys need no finishing and only count as output for message 918.
extern "C" void CheckCodeOutput(OskContext* b) {
  if (!b) return;
  CodeOutputKey* files = *treeOf(b, TREE_FILES);
  CodeOutputKey* catalog = *treeOf(b, TREE_CATALOG);
  const OskTemplatePath* t = b->templatePath;
  char proc[33] = {};
  int32_t pn = t ? t->procedureLength : 0;
  if (pn > 32) pn = 32;
  for (int32_t i = 0; i < pn; i++) proc[i] = (char)std::toupper((unsigned char)t->procedure[i]);
  for (int32_t tree : {TREE_FILES, TREE_CATALOG})
    for (CodeOutputKey* k = tree == TREE_FILES ? files : catalog; k; k = k->next) {
      const char* file = k->path ? k->path : k->key;
      const int32_t fileLength = k->path ? k->pathLength : k->keyLength;
      // The order of the tests matters: the finishing call with 1 is made only for a key whose
      // success is 1. If that call fails, the file gets the call with 0 below, like the file of a
      // failed statement, and is reported as failed.
      const bool ok = k->success == 1 && xxrfin(file, fileLength, 1) == 0;
      if (!ok) xxrfin(file, fileLength, 0);
      const int32_t number = tree == TREE_FILES ? (ok ? 914 : 915) : (ok ? 916 : 917);
      xpmlog(505, number, pn, proc, k->keyLength, k->key);
    }
  // Reached when CODE statements ran but none got as far as registering a key, for instance
  // because all had their options refused.
  if (!files && !catalog && !b->codeOutputs[TREE_LOG] && !b->codeOutputs[TREE_LISTING] && b->codeCount > 0)
    xpmlog(505, 918, pn, proc);
  // The keys are not freed here, as they belong to the service pool; clearing the heads keeps
  // later code from following them.
  for (int32_t tree = 0; tree < 4; tree++) b->codeOutputs[tree] = nullptr;
}

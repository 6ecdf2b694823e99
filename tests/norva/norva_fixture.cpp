/*
 * Runs statement text as a NORVA step over a small generated CSV file and gives a test's callback
 * the parsed result while the step is still running. readBack clears the log, parses into a
 * context that is local to the step and then calls the check; parseOnly takes the same path but
 * passes on the first parsed statement. Inside such a callback, find picks a node from the chain
 * and dump turns it into text that can be compared. Whatever a test wants to keep must be copied
 * out before the callback returns. The log helpers read the session's log, which each run empties
 * first.
 */
#include "norva_fixture.h"

#include <unistd.h>

#include <cstdio>
#include <fstream>

#include "qor/effects/parsed_effect.h"
#include "qor/runtime/osk_bridge.h"
#include "qor/runtime/step_output.h"
#include "qor/services.h"
#include "qor_test.h"
#include "statements/nrvprs.h"
#include "statements/nrvparse.h"

namespace nrvtest {

// The process id in the name keeps test processes running at the same time apart. Each of the two
// variants is written once per process, on first use.
std::string dataPath(bool withResid) {
  std::string path = ::testing::TempDir() + "/norva_" + std::to_string(getpid()) + (withResid ? "_r" : "") + ".csv";
  static bool written[2] = {false, false};
  if (!written[withResid]) {
    std::ofstream f(path);
    f << "y,a,b,c,x,wt,g,name" << (withResid ? ",resid" : "") << "\n";
    // Twelve rows; row 7 is 10.5, 1, 1, 3, 1.75, 1, f, n7. Tests rely on the column order, since
    // dumps show variables by their position.
    for (int i = 0; i < 12; i++)
      f << 1.5 * i << "," << i % 3 << "," << i % 2 << "," << i % 4 << "," << 0.25 * i << ",1,"
        << (i < 6 ? "m" : "f") << ",n" << i << (withResid ? ",0" : "") << "\n";
    written[withResid] = true;
  }
  return path;
}

// The step's end, however it comes: the post-fit service the read-back
// loaded is ended, as the procedure's end-of-task handler does.
namespace {
// The exit handler takes no arguments, so it finds the context here. Only one read-back can be
// active at a time.
NrvContext* gReadBackContext = nullptr;
// Clears the pointer before using it, so a second call does nothing. Each link is tested because
// the step may end before the service is loaded.
void endReadBack() {
  NrvContext* ctx = gReadBackContext;
  gReadBackContext = nullptr;
  if (ctx && ctx->oskContext && ctx->oskContext->ops && ctx->oskContext->ops->oskTerminate)
    ctx->oskContext->ops->oskTerminate(ctx->oskContext, 1);
}
}  // namespace

// The text follows DATA= directly, so it starts with procedure options or with the semicolon that
// closes the statement. An empty check is allowed. The result is the step's return code.
int64_t readBack(const std::string& text, const std::function<void(NrvContext&)>& check, bool withResid) {
  std::string step = "NORVA DATA='" + dataPath(withResid) + "' " + text;
  qortest::clearLog();
  return qortest::session().runStep(
      "NORVA",
      [&] {
        xinit(nullptr);
        NrvContext ctx;
        // Must precede the registration below: endReadBack depends on unset pointers being null.
        std::memset(&ctx, 0, sizeof ctx);
        gReadBackContext = &ctx;
        // Registered before parsing, so that a step ended by nrvprs is cleaned up as well.
        xytexit(endReadBack, nullptr, nullptr, nullptr, nullptr);
        nrvprs(&ctx);
        if (check) check(ctx);
        // Called while ctx is still in scope, because the handler reads it through the global
        // pointer.
        xexit(ctx.stepReturnCode, 0);
      },
      step, 1);
}

int64_t parseOnly(const std::string& text, const std::function<void(ParsedStatement*)>& check) {
  return readBack(text, [&](NrvContext&) { check(nrvFirstStatement()); });
}

namespace {
// The %g format drops trailing zeros, so 1.0 prints as 1 and 0.25 as 0.25, to six significant
// digits.
std::string number(double v) {
  char b[32];
  std::snprintf(b, sizeof b, "%g", v);
  return b;
}
}  // namespace

// Writes slots in ascending order and then the set bits, such as s1=[a] s4=3 b5. A null statement
// gives an empty string.
std::string dump(const ParsedStatement* s) {
  std::string out;
  for (int k = 0; s && k < s->slotCount; k++) {
    const OptionSlot& o = s->slots[k];
    if (!o.present) continue;
    out += " s" + std::to_string(k) + "=";
    // For a list, present also tells the element type, and other values mean 32-bit integers; for
    // a single value, form tells the type. An empty list that is present still prints as [].
    if (o.isList) {
      out += "[";
      for (int32_t i = 0; i < o.list.count; i++) {
        if (i) out += ",";
        if (o.present == QOR_LIST_NUMBERS) out += number(static_cast<const double*>(o.items)[i]);
        else if (o.present == QOR_LIST_TEXTS) out += static_cast<const char* const*>(o.items)[i];
        else if (o.present == QOR_LIST_EFFECTS) out += static_cast<EffectSpec* const*>(o.items)[i]->name;
        else out += std::to_string(static_cast<const int32_t*>(o.items)[i]);
      }
      out += "]";
    } else if (o.form == QOR_SLOT_NUMBER) {
      out += number(o.value);
    } else if (o.form == QOR_SLOT_TEXT) {
      out += "'" + std::string(static_cast<const char*>(o.items)) + "'";
    } else if (o.form == QOR_SLOT_DATASET) {
      out += "ds";
    } else {
      out += "?";
    }
  }
  for (int b = 0; s && b < 320; b++)
    if (qorStatementBit(s, b)) out += " b" + std::to_string(b);
  // Each item is written with a blank in front, so the first one is cut off.
  return out.empty() ? out : out.substr(1);
}

// Compares only the length of word, so a prefix is enough, and the first match in the chain is
// returned. Null means no match.
ParsedStatement* find(ParsedStatement* first, const char* word) {
  for (ParsedStatement* s = first; s; s = s->next)
    if (std::strncmp(s->keyword, word, std::strlen(word)) == 0) return s;
  return nullptr;
}

// Gives catalog/number pairs in log order, such as 337/69, and skips entries with a negative
// catalog.
std::vector<std::string> loggedNumbers() {
  std::vector<std::string> out;
  for (const auto& e : qortest::logEntries())
    if (e.catalog >= 0) out.push_back(std::to_string(e.catalog) + "/" + std::to_string(e.number));
  return out;
}
bool logged(int catalog, int number) { return qortest::findMessage(catalog, number) != nullptr; }
int countLogged(int catalog, int number) {
  int n = 0;
  for (const auto& e : qortest::logEntries())
    if (e.catalog == catalog && e.number == number) n++;
  return n;
}

// Slots of the statements (the positions the later stages and the post-fit
// service read). TYPE= and the other open positions take free slots.
const std::vector<SlotUse> kSlotTable = {
    {"NORVA", 0, "BY variables"},        {"NORVA", 2, "CLASS variables"},
    {"NORVA", 3, "ID variables"},        {"NORVA", 4, "METHOD"},
    {"NORVA", 11, "DATA="},              {"NORVA", 18, "WEIGHT"},
    {"NORVA", 22, "NOCLPRINT="},         {"NORVA", 23, "TRUNCATE="},
    {"NORVA", 24, "PLOTS suboptions (to 41 with ends lists)"},
    {"NORVA", 42, "NPANEL= numbers"},    {"NORVA", 43, "MAXPOINTS= (-1 NONE)"},
    {"NORVA", 44, "THREADEDSWEEP$"},     {"NORVA", 45, "CLASS REF= positions"},
    {"NORVA", 46, "CLASS REF= codes"},   {"NORVA", 47, "CLASS REF= texts"},
    {"NORVA", 48, "CLASS-wide REF="},    {"NORVA", 49, "THREADEDCHOL$"},
    {"RANDOM", 1, "effects"},            {"RANDOM", 2, "SUBJECT="},
    {"RANDOM", 3, "GROUP="},             {"RANDOM", 4, "TYPE= code"},
    {"RANDOM", 5, "SP coordinates"},     {"RANDOM", 6, "TYPE= order (-999 unbanded)"},
    {"RANDOM", 8, "ARMA orders"},        {"RANDOM", 9, "ALPHA="},
    {"RANDOM", 13, "V= subjects (to 17)"},
    {"REPEATED", 1, "effects"},          {"REPEATED", 2, "SUBJECT="},
    {"REPEATED", 3, "GROUP="},           {"REPEATED", 4, "TYPE= code"},
    {"REPEATED", 5, "SP coordinates"},   {"REPEATED", 6, "TYPE= order"},
    {"REPEATED", 7, "RESID, RESIDUAL, DIAG items"}, {"REPEATED", 8, "ARMA orders"},
    {"REPEATED", 9, "SEARCHFAC$"},       {"REPEATED", 11, "R= subjects (to 15)"},
    {"REPEATED", 16, "LOCAL=ADD$ effects"}, {"REPEATED", 18, "LOCAL=EXP effects"},
    {"REPEATED", 20, "LOCAL=QUAD$ effects"}, {"REPEATED", 25, "LOCAL=POM data set"},
    {"PARMS", 1, "values"},              {"PARMS", 2, "ends of the value sets"},
};

}  // namespace nrvtest

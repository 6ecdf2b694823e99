/*
 * Runs a small test procedure through the host parser and gives the tests access to what the parse
 * left behind. parseInStep fills the grammar, builds a statement processor, attaches an effect
 * context and the effect callback to the parse state, parses, and then calls the test body inside
 * the same step. The other functions read the resulting statement chain and its slots, and return
 * empty results when a slot is absent or of another kind.
 */
#include "effect_test_grammar.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <fstream>

#include "qor/effects/effect_parser.h"
#include "qor/grammar.h"
#include "qor/runtime/step_output_context.h"
#include "qor/services.h"
#include "qor_test.h"

extern const GrammarRecord efftgGrammarTemplate;
void efftgGrammarFill(GrammarRecord* r);

namespace efftest {

namespace {

// The keyword field is 32 characters wide and padded with blanks. A keyword that fills it has no
// blank, and substr then returns all 32.
std::string keywordOf(const ParsedStatement* s) {
  std::string k(s->keyword, 32);
  return k.substr(0, k.find(' '));
}

// RANDOM statements mark the context while they are parsed.
int32_t onStatementBegin(StatementProcessor*, QorToken* t, ParsedStatement*) {
  StatementParseState* st = xspstate();
  // Neither the parse state nor its effect context is taken for granted, so the hook does nothing
  // until both exist.
  EffectParseContext* c = st ? static_cast<EffectParseContext*>(st->effectContext) : nullptr;
  if (c) {
    std::string w = t && t->text ? std::string(t->text, (size_t)t->length) : "";
    for (char& ch : w) ch = (char)toupper((unsigned char)ch);
    // Written at the start of every statement, so the mark left by RANDOM is cleared by the next
    // one.
    c->randomMarker = w == "RANDOM" ? 1 : 0;
  }
  return 0;
}

}  // namespace

std::string writeCsv(const std::string& name, const std::string& text) {
  std::string path = testing::TempDir() + "/qor_effects_" + name + ".csv";
  std::ofstream(path) << text;
  return path;
}

std::vector<ParsedStatement*> ParsedStep::statements() const {
  std::vector<ParsedStatement*> v;
  for (ParsedStatement* s = first; s; s = s->next) v.push_back(s);
  return v;
}

ParsedStatement* ParsedStep::find(const std::string& keyword, int nth) const {
  // nth counts matching statements from 0, because the decrement runs only after the keyword has
  // matched: nth = 1 finds the second one.
  for (ParsedStatement* s = first; s; s = s->next)
    if (keywordOf(s) == keyword && nth-- == 0) return s;
  return nullptr;
}

std::vector<int32_t> ParsedStep::stepList(int32_t k) const {
  const OptionSlot* sl = qorStatementSlot(first, k);
  if (!sl || !sl->isList) return {};
  const int32_t* items = static_cast<const int32_t*>(sl->items);
  return std::vector<int32_t>(items, items + sl->list.count);
}

void* ParsedStep::dataSet() const {
  const OptionSlot* sl = qorStatementSlot(first, 11);
  return sl && sl->form == QOR_SLOT_DATASET ? sl->ref : nullptr;
}

std::vector<EffectSpec*> slotEffects(const ParsedStatement* s, int32_t k) {
  const OptionSlot* sl = s ? qorStatementSlot(s, k) : nullptr;
  // The list kind is tested before the cast below, since items is untyped and could hold something
  // other than effects.
  if (!sl || !sl->isList || sl->present != QOR_LIST_EFFECTS) return {};
  EffectSpec* const* items = static_cast<EffectSpec* const*>(sl->items);
  return std::vector<EffectSpec*>(items, items + sl->list.count);
}

std::vector<std::string> slotNames(const ParsedStatement* s, int32_t k) {
  std::vector<std::string> v;
  for (EffectSpec* e : slotEffects(s, k)) v.push_back(std::string(e->name, (size_t)e->nameLength));
  return v;
}

std::vector<std::string> chainNames(const EffectParseContext* c) {
  std::vector<std::string> v;
  for (EffectSpec* e = c ? c->chainHead : nullptr; e; e = e->next)
    v.push_back(std::string(e->name, (size_t)e->nameLength));
  return v;
}

std::vector<OptionSlot> modelLists(const ParsedStep& step) {
  std::vector<OptionSlot> v(3);
  // A slot that is not found stays zeroed, so model building receives three entries in any case.
  std::memset(v.data(), 0, sizeof(OptionSlot) * v.size());
  if (const OptionSlot* s = qorStatementSlot(step.first, 1)) v[0] = *s;
  if (const OptionSlot* s = qorStatementSlot(step.first, 2)) v[1] = *s;
  if (const OptionSlot* s = qorStatementSlot(step.find("MODEL"), 5)) v[2] = *s;
  return v;
}

int64_t parseInStep(const std::string& program, const ParseOptions& options,
                    const std::function<void(ParsedStep&)>& body) {
  std::string text = program + "\nrun;";
  // Tells a step that ended early, or a failed assertion in the setup, from a body that ran.
  bool ran = false;
  int64_t rc = qortest::session().runStep(
      "EFFPROC",
      [&] {
        GrammarRecord g{};
        efftgGrammarFill(&g);
        ASSERT_EQ(wztxdotr(g.delcost, g.symmap, g.symtbl, g.symndx, g.inscost, g.insndx), 0);
        StatementProcessor* sp = xsstmti(&g, nullptr, nullptr, nullptr, nullptr);
        ASSERT_NE(sp, nullptr);
        ParsedStep r;
        r.state = xspstate();
        r.context = zefprsi(options.nameLimit, 1);
        r.context->allowUnknownNames = options.allowUnknownNames;
        if (options.prepare) options.prepare(r.context);
        // Installed after prepare, and a callback already present in the state is kept.
        zefprsf(r.state);
        r.state->debug = options.debug ? 1 : 0;
        ParserCallbackEntry callbacks[QOR_PARSER_CALLBACKS] = {};
        callbacks[1].before = &onStatementBegin;
        StepOutputContext soc{};
        r.parseRc = xsproc(sp, &soc, 0, callbacks, nullptr, nullptr);
        r.first = static_cast<ParsedStatement*>(soc.firstStatement);
        r.status = r.state->status;
        // Set before the body, so an assertion failing there is not reported as a body that was
        // never reached.
        ran = true;
        body(r);
      },
      text, 1);
  if (options.expectBody && !ran) ADD_FAILURE() << "the step ended (" << rc << ") before its body ran";
  return rc;
}

}  // namespace efftest

// The semantic actions: they fill one ParsedStatement node per statement.
#pragma once
#include <string>
#include <vector>

#include "parser/grammar_view.h"
#include "parser/parse_env.h"
#include "qor/services/parser_types.h"

namespace qor::host::parser {

class ScannerControl;

class StatementBuilder {
 public:
  StatementBuilder(const GrammarView& g, ParseEnv& env) : g_(g), env_(env) {}

  // Called before each statement (first token of the statement given).
  void beginStatement(const QorToken& first);
  // Every token the parser takes, in order.
  void noteToken(const QorToken& t);
  // The statement has a node of its own (it does not continue the procedure's).
  bool ownsNode() const { return ownNode_; }
  // Runs action a of the grammar after `last` was read. Returns false when the
  // action failed (its message has been reported).
  bool run(int action, const QorToken& last, ScannerControl* scan);
  // The statement is complete (ok) or failed: links the node into the list.
  ParsedStatement* endStatement(bool ok);

  ParsedStatement* first() const { return head_; }
  ParsedStatement* current() const { return node_; }
  void setText(ParsedStatement* n, const std::string& text);
  // Token offsets marked as passwords in this statement.
  const std::vector<int>& secretOffsets() const { return secrets_; }
  bool failed() const { return failed_; }
  void fail() { failed_ = true; }

 private:
  const GrammarView& g_;
  ParseEnv& env_;
  ParsedStatement* head_ = nullptr;
  ParsedStatement* tail_ = nullptr;
  ParsedStatement* proc_ = nullptr;
  ParsedStatement* node_ = nullptr;       // node the actions write into
  bool ownNode_ = false;                  // node_ was opened by this statement
  bool isProcStatement_ = false;
  int procDataSlot_ = -1;
  int openList_ = -1;
  int byList_ = -1;  // the list slot of a BY statement, handed to the data layer
  bool negate_ = false;
  bool descending_ = false;
  bool failed_ = false;
  std::string keywordOfFirst_;
  QorToken firstToken_{};
  std::string lastName_, prevName_;       // the last two names read
  QorToken lastNameTok_{};
  std::string dsName_, dsOptions_;
  bool dsHasPassword_ = false;
  void* lookup_ = nullptr;
  std::vector<int> secrets_;
  // The procedure node as it was before a statement that continues it.
  std::vector<OptionSlot> savedSlots_;
  uint8_t savedFlags_[40] = {};
  bool saved_ = false;
  // number-list element under construction
  double nlFrom_ = 0, nlTo_ = 0, nlBy_ = 1;
  bool nlHasTo_ = false, nlHasBy_ = false, nlAlt_ = false;
  double lastNumber_ = 0;
  QorToken nlTok_{};

  void* alloc(size_t n);
  char* copyText(const char* s, size_t n);
  // A one-name packed name list (the layout zgetnmr reads).
  void* packedNameList(const std::string& name);
  OptionSlot* slot(int s, const QorToken& at);
  OptionSlot* list(int s, int kind, const QorToken& at);
  bool appendInt(OptionSlot* sl, int32_t v);
  bool appendDouble(OptionSlot* sl, double v);
  bool appendPtr(OptionSlot* sl, const void* p);
  bool appendValue(OptionSlot* sl, double v);  // in the list's element type
  ParsedStatement* openNode(int slots, int keywordSym);
  bool numberOf(const QorToken& t, double* v);
  bool variable(const std::string& name, const QorToken& at, bool report, int32_t* num);
  std::string missingSemicolonHint(const std::string& name) const;
  bool expandList(int kind, const QorToken& at);
  bool dataSetRef(int s, bool output, bool procData, const QorToken& at);
  bool effectEvent(int event, int arg, const QorToken& last);
  void report(int number, const QorToken& at, const std::string& text, const std::string& detail);
};

}  // namespace qor::host::parser

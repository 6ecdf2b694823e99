// How messages end: a message that embeds another message's text (or any
// argument that ends its own sentence) still ends in one period.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "core/catalog.h"
#include "core/print_format.h"
#include "qor/services.h"
#include "qor_test.h"

namespace {

// The text of a catalog entry with every argument replaced by a
// representative value: texts by arg, numbers by a number.
std::string withArguments(const char* format, const std::string& arg) {
  std::string out;
  for (const char* p = format; *p;) {
    if (*p != '%') {
      out += *p++;
      continue;
    }
    p++;
    if (*p == '%') {
      out += '%';
      p++;
      continue;
    }
    while (*p && std::strchr("-+ #0", *p)) p++;
    int width = -1;
    if (*p == '*') {
      p++;
    } else {
      while (*p >= '0' && *p <= '9') width = (width < 0 ? 0 : width * 10) + (*p++ - '0');
    }
    if (*p == '.') {
      p++;
      if (*p == '*') p++;
      while (*p >= '0' && *p <= '9') p++;
    }
    while (*p && std::strchr("hlLqjt", *p)) p++;
    if (*p == 'z' && width >= 1 && width <= 3) {
      out += qor::host::messageKindPrefix(width);
      p++;
      continue;
    }
    while (*p == 'z') p++;
    char conv = *p ? *p++ : 0;
    switch (conv) {
      case 'd': case 'i': case 'u': case 'x': case 'X': case 'o': out += "3"; break;
      case 'f': case 'F': case 'e': case 'E': case 'g': case 'G': out += "1.5"; break;
      case 'c': out += "x"; break;
      case 'n': out += "\n"; break;
      case 'w': break;
      default: out += arg; break;  // s, b, v, S, k: a text
    }
  }
  return out;
}

bool endsWithDoubledPeriod(const std::string& s) {
  return s.size() >= 2 && s[s.size() - 1] == '.' && s[s.size() - 2] == '.';
}

TEST(MessageEndings, NoCatalogMessageEndsInADoubledPeriod) {
  // An argument that is a sentence of its own (an embedded message), and one
  // that is a plain word.
  const std::string sentence = "The data set WORK.SLEEPSTUDY does not exist.";
  int checked = 0;
  for (size_t i = 0; i < qor::host::kCatalogEntryCount; i++) {
    const qor::host::CatalogEntry& e = qor::host::kCatalogEntries[i];
    for (const std::string& arg : {sentence, std::string("WORK.A")}) {
      std::string text = withArguments(e.text, arg);
      qor::host::endMessageText(e.text, &text);
      EXPECT_FALSE(endsWithDoubledPeriod(text)) << e.catalog << "/" << e.number << ": " << text;
    }
    checked++;
  }
  EXPECT_GT(checked, 500);  // the catalogs compiled into the host
}

TEST(MessageEndings, AnEmbeddedMessageKeepsOnePeriodInTheLog) {
  qortest::clearLog();
  qortest::runInStep([] {
    // The parser's message for a data set it cannot open, as the log shows it.
    xpmlog(129, 103, "WORK.SLEEPSTUDY", 3, 12, "The data set WORK.SLEEPSTUDY does not exist.");
    char buf[200];
    int64_t n = xpmstr(buf, sizeof buf, 900, 1, "/x/y.csv", "No such file or directory.");
    EXPECT_EQ(std::string(buf, (size_t)n), "Cannot open the file /x/y.csv: No such file or directory.");
  });
  const qor::host::LogEntry* e = qortest::findMessage(129, 103);
  ASSERT_NE(e, nullptr);
  EXPECT_FALSE(endsWithDoubledPeriod(e->text)) << e->text;
  EXPECT_EQ(e->text.substr(e->text.size() - 6), "exist.") << e->text;
  ASSERT_EQ(e->args.size(), 4u);
  EXPECT_EQ(e->args[3], "The data set WORK.SLEEPSTUDY does not exist.");  // the argument as given
}

// A user reads what a distribution, link or method is called, never the
// number that stands for it inside a procedure.
TEST(MessageEndings, NoCatalogMessageShowsAnInternalCode) {
  const char* const kCodeWords[] = {"code %", "distribution %d", "distribution %lld", "link %d", "method %d",
                                    "(code ", "technique %d"};
  for (size_t i = 0; i < qor::host::kCatalogEntryCount; i++) {
    const qor::host::CatalogEntry& e = qor::host::kCatalogEntries[i];
    const std::string text = e.text;
    for (const char* w : kCodeWords) {
      size_t at = text.find(w);
      // "return code %lld" is the step's own outcome; an unknown technique
      // code can only come from a program that bypassed the statement parser.
      if (at == std::string::npos || text.compare(at >= 7 ? at - 7 : 0, 7, "return ") == 0 ||
          (e.catalog == 856 && e.number == 204))
        continue;
      ADD_FAILURE() << e.catalog << "/" << e.number << ": " << text;
    }
  }
}

}  // namespace

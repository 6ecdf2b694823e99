// A hand-built levelization over an in-memory table: host descriptors for its
// columns, a model of CLASS and continuous variables and effects, and handle
// callbacks that read the rows (numbers formatted BEST12.-like, right-aligned,
// as the host formats an unformatted numeric value).
#pragma once
#include <cmath>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <deque>
#include <string>
#include <vector>

#include "qor/effects/levelize.h"
#include "qor/services.h"
#include "qor/status.h"

namespace levtest {

// The character flag decides whether Formatted reads texts or numbers. The vector in use needs an
// entry for each of the table's rows, since reads index it unchecked.
struct Column {
  std::string name;
  bool character = false;
  int32_t length = 8;              // character length
  std::vector<double> numbers;     // numeric columns
  std::vector<std::string> texts;  // character columns (unpadded)
  // Optional format of a numeric column: value -> text (then it "has a format").
  std::string (*format)(double) = nullptr;
  // Must be positive when format is set: with 0, RightAligned would cut every value down to an
  // empty text.
  int32_t formatWidth = 0;
};

// A missing value is a NaN, the only double unequal to itself; it prints as its letter, or as a
// period when the letter is blank. Whole numbers below 1e11 print in full, others with ten
// significant digits, so 2.5 gives 2.5 and 1e11 gives 1e+11.
inline std::string Best12(double d) {
  char buf[64];
  if (d != d) {
    char letter = qorMissingLetter(d);
    std::snprintf(buf, sizeof buf, "%c", letter == ' ' ? '.' : letter);
  } else if (d == std::floor(d) && std::fabs(d) < 1e11) {
    std::snprintf(buf, sizeof buf, "%.0f", d);
  } else {
    std::snprintf(buf, sizeof buf, "%.10g", d);
  }
  return buf;
}

// Right-aligns a text in a field of w bytes (cut on the left when longer).
inline std::string RightAligned(const std::string& t, int32_t w) {
  // With w = 3, 12345 becomes 345, while 7 gets two blanks in front.
  if ((int32_t)t.size() >= w) return t.substr(t.size() - w);
  return std::string(w - t.size(), ' ') + t;
}

// The row count is set by hand, not derived from the columns. A Levelization keeps only a pointer
// to its table, so the table must outlive it.
struct Table {
  std::vector<Column> columns;
  int32_t rows = 0;
  int32_t Find(const std::string& n) const {
    for (size_t i = 0; i < columns.size(); i++)
      if (columns[i].name == n) return (int32_t)i;
    // Build uses the result as an index without checking it, so the names passed there must exist,
    // in the same case.
    return -1;
  }
  // The width applies to numeric values only; Fetch pads or cuts character values itself.
  std::string Formatted(int32_t c, int32_t r, int32_t w) const {
    const Column& col = columns[c];
    if (col.character) return col.texts[r];  // character values keep their own text
    const std::string t = col.format ? col.format(col.numbers[r]) : Best12(col.numbers[r]);
    return RightAligned(t, w);
  }
};

// The handle and what its callbacks read.
struct Levelization {
  LevelizeHandle h{};  // first: the callbacks cast the handle back
  LevelizeSource source{};
  LevelizeModel model{};
  const Table* table = nullptr;
  // Stays at -1 until IterNext moves to the first row; Number and Fetch need a row within the
  // table.
  int32_t row = -1;
  // A deque, because hostVar pointers into it must survive later push_back calls; a vector could
  // move its elements.
  std::deque<QorVarDesc> descs;
  std::vector<int32_t> classColumns, contColumns, responseColumns;
  // With -1 there is no such column, and Fetch delivers 1.0 instead.
  int32_t weightColumn = -1, freqColumn = -1;
  std::vector<LevelizeClassVar> classVars, contVars, responses;
  LevelizeClassVar weightVar{}, freqVar{};
  std::deque<std::vector<int32_t>> lists;
  std::vector<LevelizeEffect> effects;
  std::vector<LevelizeEffectValue> effectValues;
  // Counts calls of Fetch, not the letters served in them.
  int64_t fetches = 0;

  QorVarDesc* Describe(int32_t c) {
    const Column& col = table->columns[c];
    QorVarDesc d{};
    // Host variable numbers start at 1, table columns at 0.
    d.number = c + 1;
    d.type = col.character ? QOR_VAR_CHARACTER : QOR_VAR_NUMERIC;
    d.length = col.character ? col.length : 8;
    d.displayLength = d.length;
    // The name is blank padded and has no terminating null, so nameLength gives its end. It must
    // fit in nameBuffer.
    std::memset(d.nameBuffer, ' ', sizeof d.nameBuffer);
    std::memcpy(d.nameBuffer, col.name.data(), col.name.size());
    d.nameLength = (int32_t)col.name.size();
    if (col.format) {
      d.formatNameLength = 3;
      d.formatWidth = col.formatWidth;
    }
    descs.push_back(d);
    // Set only after the push: the pointer must lead to the stored copy's buffer, as d's own ends
    // with this call.
    descs.back().name = descs.back().nameBuffer;
    return &descs.back();
  }

  // CLASS variables, continuous variables and the response by column name;
  // effects as lists of CLASS names (crossed) and continuous names, with
  // "(" starting the nested ones. The intercept comes first unless noIntercept.
  void Build(const Table& t, const std::vector<std::string>& classNames, const std::vector<std::string>& contNames,
             const std::vector<std::string>& responseNames, const std::vector<std::vector<std::string>>& effectTerms,
             bool noIntercept = false) {
    table = &t;
    // The column lists and effects are appended to, so Build should run once per object.
    for (const auto& n : classNames) classColumns.push_back(t.Find(n));
    for (const auto& n : contNames) contColumns.push_back(t.Find(n));
    for (const auto& n : responseNames) responseColumns.push_back(t.Find(n));
    classVars.assign(classColumns.size(), LevelizeClassVar{});
    for (size_t j = 0; j < classColumns.size(); j++) {
      LevelizeClassVar& v = classVars[j];
      v.hostVar = Describe(classColumns[j]);
      const Column& col = t.columns[classColumns[j]];
      v.formatWidth = col.character ? col.length : (col.format ? col.formatWidth : 12);
      v.orderCode = 'U';
      v.refLevel = -2;
      v.cprefix = v.lprefix = -1;
    }
    contVars.assign(contColumns.size(), LevelizeClassVar{});
    for (size_t i = 0; i < contColumns.size(); i++) contVars[i].hostVar = Describe(contColumns[i]);
    responses.assign(responseColumns.size(), LevelizeClassVar{});
    for (size_t i = 0; i < responseColumns.size(); i++) responses[i].hostVar = Describe(responseColumns[i]);
    // With the intercept at index 0, term i of effectTerms becomes effect i + 1; without it,
    // effect i.
    if (!noIntercept) effects.push_back(Effect({}, {}, {}, "Intercept"));
    for (const auto& term : effectTerms) {
      std::vector<int32_t> crossed, nested, cont;
      bool inNest = false;
      std::string name;
      for (const auto& n : term) {
        // Everything after the parenthesis counts as nested, and no closing one is expected. The
        // term A, (, B gives crossed {0}, nested {1} and the name A*B when A and B are the first
        // two CLASS variables.
        if (n == "(") {
          inNest = true;
          continue;
        }
        int32_t k = -1;
        for (size_t j = 0; j < classNames.size(); j++)
          if (classNames[j] == n) k = (int32_t)j;
        if (k >= 0) (inNest ? nested : crossed).push_back(k);
        else
          for (size_t i = 0; i < contNames.size(); i++)
            if (contNames[i] == n) cont.push_back((int32_t)i);
        name += (name.empty() ? "" : "*") + n;
      }
      effects.push_back(Effect(crossed, nested, cont, name));
    }
    // Pointers are taken only now that the vectors have their final size. From here on, resizing
    // them or copying the whole object would leave the model and handle pointing at the wrong
    // storage.
    model.classCount = (int32_t)classVars.size();
    model.classVars = classVars.empty() ? nullptr : classVars.data();
    model.contCount = (int32_t)contVars.size();
    model.contVars = contVars.empty() ? nullptr : contVars.data();
    model.effectCount = (int32_t)effects.size();
    model.effects = effects.data();
    effectValues.assign(effects.size(), LevelizeEffectValue{});
    model.effectValues = effectValues.data();
    model.defaultOrder = 'M';
    model.formatWidthOption = -1;  // widths from the formats, as above
    model.defaultRef = -2;
    model.levelSeparator = ' ';
    model.maxEffectNameLength = 20;
    // Names are off by default; a test that reads a column table clears this flag before the pass.
    model.flags = QOR_LEV_NO_NAMES | (noIntercept ? QOR_LEV_NO_INTERCEPT : 0);
    h.source = &source;
    h.model = &model;
    h.responseCount = (int32_t)responses.size();
    h.responses = responses.empty() ? nullptr : responses.data();
    h.iterInit = &IterInit;
    h.iterNext = &IterNext;
    h.fetchValues = &Fetch;
  }

  // Call after Build, which sets the table that Find and Describe read. The same holds for
  // UseFrequency.
  void UseWeight(const std::string& n) {
    weightColumn = table->Find(n);
    weightVar.hostVar = Describe(weightColumn);
    h.weightVars = &weightVar;
  }
  void UseFrequency(const std::string& n) {
    freqColumn = table->Find(n);
    freqVar.hostVar = Describe(freqColumn);
    h.freqVar = &freqVar;
  }

  LevelizeEffect Effect(const std::vector<int32_t>& crossed, const std::vector<int32_t>& nested,
                        const std::vector<int32_t>& cont, const std::string& name) {
    LevelizeEffect e{};
    // Crossed and nested variables share one array, crossed first. Crossed {0} and nested {1} are
    // stored as 0, 1, with nested pointing one element in. The pointers must be taken before the
    // next push changes lists.back().
    lists.push_back(crossed);
    lists.back().insert(lists.back().end(), nested.begin(), nested.end());
    e.classCount = (int32_t)lists.back().size();
    e.classVars = e.classCount ? lists.back().data() : nullptr;
    e.crossedCount = (int32_t)crossed.size();
    e.crossed = e.classVars;
    e.nestedCount = (int32_t)nested.size();
    e.nested = e.classVars ? e.classVars + crossed.size() : nullptr;
    lists.push_back(cont);
    e.contCount = (int32_t)cont.size();
    e.contVars = e.contCount ? lists.back().data() : nullptr;
    lists.push_back(std::vector<int32_t>(name.begin(), name.end()));
    names.push_back(name);
    e.name = names.back().data();
    e.allClassCount = e.classCount;
    e.allClassVars = e.classVars;
    return e;
  }
  // Holds the characters that each effect's name points to. Short strings may keep their text
  // inside the string object, so the elements must not move, which a deque ensures when appending.
  std::deque<std::string> names;

  static double& AuxValue(LevelizeClassVar& v) { return qorLevAuxValue(&v); }
  static Levelization* Of(LevelizeHandle* h) { return reinterpret_cast<Levelization*>(h); }
  // Goes back to before the first row, so the table can be read again in another pass.
  static int32_t IterInit(LevelizeHandle* h) {
    Of(h)->row = -1;
    return 0;
  }
  static int32_t IterNext(LevelizeHandle* h) {
    Levelization* L = Of(h);
    return ++L->row < L->table->rows ? 1 : 0;
  }
  // For numeric columns only; a character column normally leaves numbers empty.
  double Number(int32_t c) const { return table->columns[c].numbers[row]; }
  // Each letter pairs with one pointer argument in the same order: for the letters cy, the first
  // pointer receives the CLASS texts and the second the responses.
  static int32_t Fetch(LevelizeHandle* h, const char* letters, ...) {
    Levelization* L = Of(h);
    L->fetches++;
    const Table& t = *L->table;
    va_list ap;
    va_start(ap, letters);
    for (const char* p = letters; *p; p++) {
      // The argument is taken before the null test, so a skipped item still uses up its pointer
      // and later letters stay matched.
      void* out = va_arg(ap, void*);
      if (!out) continue;
      switch (*p) {
        case 'z': {
          double* z = static_cast<double*>(out);
          for (size_t i = 0; i < L->contColumns.size(); i++) z[i] = L->Number(L->contColumns[i]);
          break;
        }
        case 'c': {
          char** c = static_cast<char**>(out);
          for (size_t j = 0; j < L->classColumns.size(); j++) {
            const int32_t w = L->classVars[j].formatWidth;
            std::string text = t.Formatted(L->classColumns[j], L->row, w);
            // Fields have a fixed width and no terminator: AB in a width of 8 is followed by six
            // blanks. Each buffer needs room for formatWidth bytes.
            std::memset(c[j], ' ', (size_t)w);
            std::memcpy(c[j], text.data(), std::min<size_t>(text.size(), (size_t)w));
          }
          break;
        }
        case 'u': {
          double* u = static_cast<double*>(out);
          // Numeric CLASS variables are packed without gaps. If the first is character and the
          // next two numeric, those two land in u[0] and u[1].
          int32_t k = 0;
          for (size_t j = 0; j < L->classColumns.size(); j++)
            if (!t.columns[L->classColumns[j]].character) u[k++] = L->Number(L->classColumns[j]);
          break;
        }
        case 'b': {
          LevelizeCharValue* b = static_cast<LevelizeCharValue*>(out);
          // Packed likewise over the character variables, but the length of each field comes from
          // the caller's entry.
          int32_t k = 0;
          for (size_t j = 0; j < L->classColumns.size(); j++) {
            const Column& col = t.columns[L->classColumns[j]];
            if (!col.character) continue;
            std::memset(b[k].text, ' ', (size_t)b[k].length);
            std::memcpy(b[k].text, col.texts[L->row].data(), std::min<size_t>(col.texts[L->row].size(), b[k].length));
            k++;
          }
          break;
        }
        case 'y': {
          double* y = static_cast<double*>(out);
          for (size_t i = 0; i < L->responseColumns.size(); i++) y[i] = L->Number(L->responseColumns[i]);
          break;
        }
        case 'w':
          *static_cast<double*>(out) = L->weightColumn >= 0 ? L->Number(L->weightColumn) : 1.0;
          break;
        case 'f':
          *static_cast<double*>(out) = L->freqColumn >= 0 ? L->Number(L->freqColumn) : 1.0;
          break;
        default:
          break;
      }
    }
    va_end(ap);
    return 1;
  }

  // The text of level k of CLASS variable j, trailing blanks removed.
  std::string Level(int32_t j, int32_t k) const {
    const LevelizeClassVar& v = classVars[j];
    // Level texts fill the whole formatWidth without a terminator. Only trailing blanks go, so a
    // right-aligned number keeps its leading ones, and an all-blank level becomes an empty string.
    std::string s(v.levelTexts[k], (size_t)v.formatWidth);
    while (!s.empty() && s.back() == ' ') s.pop_back();
    return s;
  }
  // Meaningful after the pass has set levelCount; before it the count is 0 and the result empty.
  std::vector<std::string> Levels(int32_t j) const {
    std::vector<std::string> out;
    for (int32_t k = 0; k < classVars[j].levelCount; k++) out.push_back(Level(j, k));
    return out;
  }
};

}  // namespace levtest

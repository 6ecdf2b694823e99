// The NLOPTIONS statement, the technique in use and the settings a technique
// takes when the caller leaves them open.
#include "nlo_options.h"

#include <cctype>
#include <cmath>
#include <cstdlib>
#include <limits>
#include <sstream>
#include <string>

#include "qor/services.h"

namespace nlo {

namespace {

// One spelling and its code; several spellings may share a code, as TRUREG and TR do.
struct Name {
  const char* text;
  int32_t code;
};

// The texts are in upper case because lookup compares exactly and applyStatement raises the input
// first. No code may be 0, which stands for an unknown name there.
const Name kTechniques[] = {
    {"NONE", 1},   {"NON", 1},     {"NO", 1},      {"TRUREG", 2},   {"TR", 2},     {"NEWRAP", 3},
    {"NRA", 3},    {"NRRIDG", 4},  {"NRR", 4},     {"OLDRAP", 6},   {"ONR", 6},    {"LEVMAR", 8},
    {"LM", 8},     {"MARQUARDT", 8}, {"DBLDOG", 9}, {"DD", 9},      {"QUANEW", 10}, {"QN", 10},
    {"HYQUAN", 12}, {"HQN", 12},   {"CONGRA", 13}, {"CG", 13},      {"NMSIMP", 14}, {"NMS", 14},
    {"NMSIM2", 15}, {"NM2", 15},   {"QUADAS", 16}, {"QAS", 16},     {"LICOMP", 20}, {"LCP", 20},
    {"VMCWD", 21},
};

const Name kUpdates[] = {{"DBFGS", 1}, {"DDFP", 2}, {"BFGS", 3}, {"DFP", 4}};
// These values are recognized so that they can be noted and passed over, where an unknown update
// is an error.
const char* const kConjugateUpdates[] = {"PB", "FR", "PR", "CD"};

// kOther has no entry in kKeys; it is what lookup returns for a keyword it does not find.
enum Key { kTechnique, kMaxIter, kMaxFunc, kGconv, kAbsGconv, kFconv, kAbsFconv, kXconv, kMaxTime, kUpdate,
           kLineSearch, kOther };

const Name kKeys[] = {
    {"TECHNIQUE", kTechnique}, {"TECH", kTechnique},   {"OMETHOD", kTechnique},  {"OM", kTechnique},
    {"MAXITER", kMaxIter},     {"MAXIT", kMaxIter},    {"MAXFUNC", kMaxFunc},    {"MAXFU", kMaxFunc},
    {"GCONV", kGconv},         {"GTOL", kGconv},       {"ABSGCONV", kAbsGconv},  {"ABSGTOL", kAbsGconv},
    {"FCONV", kFconv},         {"FTOL", kFconv},       {"ABSFCONV", kAbsFconv},  {"ABSFTOL", kAbsFconv},
    {"XCONV", kXconv},         {"XTOL", kXconv},       {"MAXTIME", kMaxTime},    {"UPDATE", kUpdate},
    {"UPD", kUpdate},          {"LINESEARCH", kLineSearch}, {"LIS", kLineSearch}, {"SMETHOD", kLineSearch},
    {"SM", kLineSearch},
};

template <size_t N>
int32_t lookup(const Name (&table)[N], const std::string& text, int32_t otherwise) {
  for (const Name& n : table)
    if (text == n.text) return n.code;
  return otherwise;
}

std::string upper(std::string s) {
  for (char& c : s) c = (char)std::toupper((unsigned char)c);
  return s;
}

// The whole string must be consumed, so 1e-8 passes while 1e-8x, an empty value, inf and nan are
// refused.
bool number(const std::string& s, double* v) {
  if (s.empty()) return false;
  char* end = nullptr;
  *v = std::strtod(s.c_str(), &end);
  return end && *end == 0 && std::isfinite(*v);
}

// Notation does not matter, only the value: 2e2 gives 200, while 2.5, -1 and anything above the
// int32_t range are refused. The target is left untouched on failure, which lets applyStatement
// pass an option's field directly.
bool wholeNumber(const std::string& s, int32_t* v) {
  double d;
  if (!number(s, &d) || d < 0 || d > 2147483647.0 || d != std::floor(d)) return false;
  *v = (int32_t)d;
  return true;
}

// The statement text as keyword and value pairs: "KEY=VALUE", "KEY = VALUE"
// and bare keywords; a number after a value is that keyword's second value,
// which no setting takes: it stands as a keyword of its own, to be noted.
std::vector<std::pair<std::string, std::string>> pairs(const char* text) {
  std::string spaced;
  // Spaces around each equals sign make it a word of its own, so every spacing splits alike. A
  // null text yields no pairs, and applyStatement then succeeds without a change.
  for (const char* p = text; p && *p; p++) {
    if (*p == '=') spaced += " = ";
    else spaced += *p;
  }
  std::istringstream in(spaced);
  std::vector<std::string> words;
  for (std::string w; in >> w;) words.push_back(w);
  std::vector<std::pair<std::string, std::string>> out;
  for (size_t i = 0; i < words.size(); i++) {
    double ignored;
    // MAXITER=50 100 gives the pair MAXITER and 50, then the keyword "MAXITER=(second value)". The
    // 50 never reaches this test because the pair branch steps over it.
    if (number(words[i], &ignored) && !out.empty()) {
      out.emplace_back(out.back().first + "=(second value)", "");
      continue;
    }
    if (i + 2 < words.size() && words[i + 1] == "=") {
      // The key is raised to upper case, but the value keeps its spelling so that an error message
      // can quote it as written.
      out.emplace_back(upper(words[i]), words[i + 2]);
      i += 2;
    } else {
      out.emplace_back(upper(words[i]), "");
    }
  }
  return out;
}

}  // namespace

// The number and arguments form the key, so the same note with another argument is still written.
// The set belongs to the engine: opReset leaves it alone, and a new bridge starts with none.
void noteOnce(Engine& e, int32_t number, const char* a, const char* b) {
  const std::string key = std::to_string(number) + "/" + a + "/" + (b ? b : "");
  if (!e.notesWritten.insert(key).second) return;
  if (b) xpmlog(856, number, a, b);
  else xpmlog(856, number, a);
}

const char* techniqueName(int32_t code) {
  switch (code) {
    case 1: return "NONE";
    case 2: return "TRUREG";
    case 3: return "NEWRAP";
    case 4: return "NRRIDG";
    case 6: return "OLDRAP";
    case 8: return "LEVMAR";
    case 9: return "DBLDOG";
    case 10: return "QUANEW";
    case 12: return "HYQUAN";
    case 13: return "CONGRA";
    case 14: return "NMSIMP";
    case 15: return "NMSIM2";
    case 16: return "QUADAS";
    case 20: return "LICOMP";
    case 21: return "VMCWD";
    // Null doubles as the test for an unknown code: applyStatement refuses TECH=5 for this reason
    // and takes TECH=10 as QUANEW.
    default: return nullptr;
  }
}

// Maps a requested code to one of the six techniques that have code to run. The -1 of
// defaultOptions means no request was made.
int32_t builtTechnique(int32_t code) {
  switch (code) {
    case -1: return NLO_TECH_QUANEW;
    case 1: case 2: case 3: case 4: case 10: case 14: return code;
    case 6: case 16: case 20: return NLO_TECH_NEWRAP;  // Newton steps; exact on quadratics
    case 8: return NLO_TECH_TRUREG;                     // a damped model step
    case 9: case 12: case 13: case 21: return NLO_TECH_QUANEW;
    case 15: return NLO_TECH_NMSIMP;
    // Zero makes opConfigure log message 204 and fail.
    default: return 0;
  }
}

// Each open value lies outside what a statement can set. Limits and tolerances use -1 because 0 is
// a valid choice for most of them, while update and lineSearch use 0 because their codes start at
// 1.
void defaultOptions(NloOptions* o) {
  o->technique = -1;
  o->procedureOption = std::numeric_limits<double>::quiet_NaN();
  o->maxIter = -1;
  o->maxFunc = -1;
  o->gconv = o->absgconv = o->fconv = o->absfconv = o->xconv = -1;
  o->maxTime = -1;
  o->update = 0;
  o->lineSearch = 0;
  o->covRequest = 0;
}

// The technique passed in is the one that will run, not the one asked for: a request for LEVMAR
// runs as TRUREG and gets 50 iterations and 125 function calls.
Settings settingsFor(const NloOptions* o, int32_t technique) {
  Settings s;
  const bool simplex = technique == NLO_TECH_NMSIMP;
  const bool quasi = technique == NLO_TECH_QUANEW;
  // NONE gets 0 iterations and 1 function call, in keeping with runNone's single evaluation.
  const int32_t iter = technique == NLO_TECH_NONE ? 0 : simplex ? 1000 : quasi ? 200 : 50;
  const int32_t func = technique == NLO_TECH_NONE ? 1 : simplex ? 3000 : quasi ? 500 : 125;
  // A given 0 is kept and a negative value takes the default. NaN compares false and takes the
  // default too.
  auto pick = [](double given, double otherwise) { return given >= 0 ? given : otherwise; };
  s.maxIter = o->maxIter >= 0 ? o->maxIter : iter;
  s.maxFunc = o->maxFunc >= 0 ? o->maxFunc : func;
  // The simplex has its gradient criteria set to 0 by default and a tolerance of 1e-8 on xconv
  // instead; the other techniques have it the other way round.
  s.gconv = pick(o->gconv, simplex ? 0 : 1e-8);
  s.absgconv = pick(o->absgconv, simplex ? 0 : 1e-5);
  s.fconv = pick(o->fconv, std::numeric_limits<double>::epsilon());
  s.absfconv = pick(o->absfconv, 0);
  s.xconv = pick(o->xconv, simplex ? 1e-8 : 0);
  s.maxTime = pick(o->maxTime, 0);
  // Update 1 is BFGS in updateHessian. Line search 2 selects the interpolated step in
  // runGradientMethod, where only 1 means plain halving.
  s.update = o->update > 0 ? o->update : 1;
  s.lineSearch = o->lineSearch > 0 ? o->lineSearch : 2;
  return s;
}

// Keywords take effect in order, so a repeated one overrides the earlier. The first bad value logs
// message 202 and returns 1, with the settings before it already stored: MAXITER=30 GCONV=-1
// leaves maxIter at 30.
int32_t applyStatement(Engine& e, const char* text, NloOptions* o) {
  for (const auto& kv : pairs(text)) {
    const std::string& key = kv.first;
    const std::string value = upper(kv.second);
    const int32_t k = lookup(kKeys, key, kOther);
    bool ok = true;
    int32_t iv;
    double dv;
    switch (k) {
      case kTechnique: {
        int32_t code = lookup(kTechniques, value, 0);
        // A technique may also be given by number, provided that techniqueName knows it.
        if (code == 0 && wholeNumber(value, &iv) && techniqueName(iv)) code = iv;
        ok = code != 0;
        if (ok) o->technique = code;
        break;
      }
      case kMaxIter: ok = wholeNumber(value, &o->maxIter); break;
      case kMaxFunc: ok = wholeNumber(value, &o->maxFunc); break;
      case kGconv: ok = number(value, &dv) && dv >= 0; if (ok) o->gconv = dv; break;
      case kAbsGconv: ok = number(value, &dv) && dv >= 0; if (ok) o->absgconv = dv; break;
      case kFconv: ok = number(value, &dv) && dv >= 0; if (ok) o->fconv = dv; break;
      case kAbsFconv: ok = number(value, &dv) && dv >= 0; if (ok) o->absfconv = dv; break;
      case kXconv: ok = number(value, &dv) && dv >= 0; if (ok) o->xconv = dv; break;
      // Unlike the tolerances, a time limit of 0 is refused.
      case kMaxTime: ok = number(value, &dv) && dv > 0; if (ok) o->maxTime = dv; break;
      case kUpdate: {
        iv = lookup(kUpdates, value, 0);
        bool conjugate = false;
        for (const char* c : kConjugateUpdates) conjugate = conjugate || value == c;
        // A conjugate-gradient update is noted and leaves ok true and o->update as it was, so the
        // statement goes on.
        if (conjugate) noteOnce(e, 201, (key + "=" + value).c_str());
        else ok = iv != 0;
        if (iv) o->update = iv;
        break;
      }
      case kLineSearch: ok = wholeNumber(value, &iv) && iv >= 1 && iv <= 8; if (ok) o->lineSearch = iv; break;
      // An unknown keyword is only noted, whereas a bad value for a known one ends the statement.
      default: noteOnce(e, 201, key.c_str()); break;
    }
    if (!ok) {
      xpmlog(856, 202, kv.second.c_str(), key.c_str());
      return 1;
    }
  }
  return 0;
}

}  // namespace nlo

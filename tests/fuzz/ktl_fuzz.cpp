// KTL and ANOVA programs built from the fuzzer's bytes: each byte picks the
// next statement, option or value from tables of the procedures' vocabulary,
// over a small data set with CLASS, continuous, character, missing and extreme
// values, weights and frequencies. Steps may hold several run groups. Whatever
// is drawn, the step ends with its messages and a return code: never a crash,
// a sanitizer report or a hang.
#include <cstdio>
#include <string>

#include "program_picker.h"

namespace {

using fuzzing::Picker;

const char* const kProcOptions[] = {"", "order=data", "order=freq", "namelen=20", "alpha=0.1", "noprint",
                                    "manova", "multipass", "outstat=fzs", "plots=none", "plots=all",
                                    "plots=(diagnostics fitplot)", "alpha=0", "namelen=200"};
const char* const kClass[] = {"g", "g h", "h", "g name", "name", "g h name", "g / truncate", "", "g h x"};
const char* const kResponse[] = {"y", "y w", "big", "y big", "name", "y y", "huge", "y*"};
const char* const kEffects[] = {"", "x", "h", "g", "h x", "h*x", "x*x", "h g", "g(h)", "name", "h|g",
                                "h h", "h*g", "x*x*x", "g*h*x", "z", "h z", "w", "g h g*h", "x(h)"};
const char* const kModelOptions[] = {"", "solution", "noint", "ss1", "ss3", "ss4", "e", "e3", "xpx", "inverse",
                                     "clparm", "alpha=0.01", "p", "clm", "nouni", "effectsize", "tolerance",
                                     "singular=1e-300", "alpha=2", "ss2 e1 e2"};
const char* const kStatements[] = {
    "means g",                           "means g h / tukey",
    "means g / hovtest=levene",          "means g / hovtest=bartlett welch",
    "means x",                           "means g*h / lsd cldiff",
    "means h / dunnett('1')",            "means g / alpha=0 snk",
    "lsmeans g",                         "lsmeans g / pdiff stderr cl",
    "lsmeans x",                         "lsmeans g*h / slice=g",
    "lsmeans h / at x=1e308",            "lsmeans g / adjust=tukey e",
    "lsmeans g / om",                    "lsmeans h / pdiff=control('1')",
    "estimate 'a' intercept 1",          "estimate 'b' h 1 -1",
    "estimate 'c' h 1 / divisor=0",      "estimate 'd' x 1 / e",
    "estimate 'e' h 1 -1 / divisor=-2",  "estimate 'f' g 1 -1 0 0 0 0 0 0",
    "contrast 'g' h 1 -1",               "contrast 'h' h 1 -1, h 1 0 -1 / e",
    "contrast 'i' g 1 -1 / e=g",         "test h=g e=h",
    "test e=g",                          "random g",
    "random g / test",                   "manova h=_all_",
    "manova h=g / printe printh",        "repeated t 2",
    "repeated t 2 / summary",            "repeated t 5",
    "repeated t 2 polynomial / printm",  "output out=fzo p=p r=r",
    "output out=fzo2 stdr=se cookd=c",   "absorb g",
    "freq f",                            "weight w",
    "by h",                              "id name",
    "freq x",                            "weight big",
    "performance cpucount=2"};
const char* const kNumbers[] = {"0", "1", "-1", "1e10", "1e-300", ".", "2147483648", "0.5", "3", "1e308"};

void dataRows(std::FILE* f) {
  for (int i = 0; i < 24; i++) {
    // Six groups of four rows, two levels of h, a few missing values, zero,
    // negative and fractional weights and frequencies, values near the limit.
    const int g = i / 4, h = i % 2 + 1;
    const double x = (double)(i % 4), y = 10.0 + g * 0.7 - h * 0.3 + ((i * 37) % 11) * 0.11;
    const double w = i == 3 ? 0.0 : i == 7 ? -1.0 : 1.0 + (i % 3) * 0.5;
    const double fr = i == 9 ? 0.0 : i == 10 ? 1.5 : 1.0 + (i % 2);
    if (i == 5)
      std::fprintf(f, "%d,%d,%g,,.,n%d,%g,%g,1e308,1e308\n", g, h, x, i % 3, w, fr);
    else
      std::fprintf(f, "%d,%d,%g,%d,%g,n%d,%g,%g,%g,%s\n", g, h, x, (i * 7) % 5, y, i % 3, w, fr, y * 1e306,
                   i == 11 ? "-1.7e308" : "1.7e308");
  }
}

std::string dataDirectory() {
  return fuzzing::dataDirectory("/tmp/qor-fuzz-ktl-XXXXXX", "g,h,x,z,y,name,w,f,big,huge\n", dataRows);
}

std::string runGroup(Picker& pick, bool first) {
  std::string p;
  if (first || pick.next() % 4 == 0) {
    p += std::string("class ") + pick.of(kClass) + ";\n";
    p += std::string("model ") + pick.of(kResponse) + " =";
    for (unsigned n = pick.next() % 3; n > 0; n--) p += std::string(" ") + pick.of(kEffects);
    p += " /";
    for (unsigned n = pick.next() % 3; n > 0; n--) p += std::string(" ") + pick.of(kModelOptions);
    p += ";\n";
  }
  // Further statements until the input runs out, at most eight a run group.
  for (int k = 0; k < 8 && !pick.done(); k++) {
    const unsigned kind = pick.next() % 8;
    if (kind == 7) break;  // the run group ends here
    if (kind == 6) {
      // A value dropped into a statement where the grammar may not want it.
      p += std::string("estimate 'n' h ") + pick.of(kNumbers) + " " + pick.of(kNumbers) + ";\n";
    } else {
      p += std::string(pick.of(kStatements)) + ";\n";
    }
  }
  p += "run;\n";
  return p;
}

std::string program(Picker& pick) {
  const bool anova = pick.next() % 3 == 0;
  std::string p = "libname fz '" + dataDirectory() + "';\nproc " + (anova ? "anova" : "ktl") + " data=fz.fz";
  for (unsigned n = pick.next() % 3; n > 0; n--) p += std::string(" ") + pick.of(kProcOptions);
  p += ";\n";
  p += runGroup(pick, true);
  for (int g = 0; g < 3 && !pick.done(); g++) p += runGroup(pick, false);
  if (pick.next() % 2) p += "quit;\n";
  return p;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzzing::runPickedProgram(program, data, size, "fuzz_ktl.qor");
  return 0;
}

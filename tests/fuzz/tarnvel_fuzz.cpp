// Tarnvel programs built from the fuzzer's bytes: each byte picks the next
// statement, option, programming statement or value from tables of the
// procedure's own vocabulary, over a small data set with CLASS, continuous,
// binary, count, events/trials, character and missing values. Whatever is
// drawn, the step ends with its messages and a return code: never a crash, a
// sanitizer report or a hang.
#include <cstdio>
#include <string>

#include "program_picker.h"

using fuzzing::Picker;

namespace {

const char* const kProcOptions[] = {
    "", "method=laplace", "method=quad", "method=quad(qpoints=3)", "method=rspl", "method=mspl",
    "method=rmpl", "method=mmpl", "method=composite", "noclprint", "asycov", "noitprint", "itdetails",
    "empirical", "empirical=classical", "order=data", "maxopt=2", "maxopt=0", "pconv=1e-3",
    "pconv=1e-11", "initglm", "ic=pq", "nobound", "plots=residualpanel", "plots=studentpanel",
    "plots=boxplot", "outdesign=fzd", "subgradient=fzs", "abspconv=1e-4", "inititer=0"};
const char* const kClass[] = {"g", "g h", "h", "g name", "name", "g h name", "g h / ref=first", ""};
const char* const kResponses[] = {"y", "b", "c", "e/n", "n/e", "b(event='1')", "y2", "name", "k"};
const char* const kEffects[] = {"", "x", "h", "g", "h x", "h*x", "x*x", "h g", "g(h)", "name", "x|h",
                                "h h", "z", "h z", "w", "q", "x*z*h"};
const char* const kModelOptions[] = {"", "dist=binomial", "dist=poisson", "dist=normal", "dist=gamma",
                                     "dist=negbin", "dist=beta", "dist=multinomial", "dist=binary",
                                     "dist=lognormal", "dist=invgauss", "dist=geometric",
                                     "dist=exponential", "link=logit", "link=probit", "link=log",
                                     "link=identity", "link=cloglog", "link=cumlogit", "solution",
                                     "noint", "ddfm=satterth", "ddfm=kr", "ddfm=bw", "ddfm=none",
                                     "ddfm=residual", "oddsratio", "cl", "alpha=0.01", "covb",
                                     "corrb", "chisq", "htype=1,3", "offset=x", "e3"};
const char* const kRandom[] = {"intercept / subject=g",        "intercept x / subject=g type=un",
                               "g",                            "intercept / subject=g(h)",
                               "h / subject=g type=cs",        "x / subject=g type=vc",
                               "intercept / subject=g solution g gcorr",
                               "_residual_ / subject=g type=ar(1)", "_residual_ / type=cs subject=g",
                               "intercept / subject=g group=h", "intercept / subject=h",
                               "g h",                          "intercept / subject=name"};
const char* const kProgram[] = {"z2 = x + 1",           "w = x * x",        "if x > 1 then q = 1; else q = 0",
                                "w = nosuch + 1",       "q = log(x)",       "q = x / 0",
                                "q = exp(1e3)",         "w = sqrt(-1)",     "_variance_ = _mu_",
                                "q = mod(x, 2)",        "w = x ** 2",       "q = .",
                                "if y > 10 or x = 1 then w = 2",           "w = -(-(-x))",
                                "q = 1e308 * 10",       "w = (x+z)*(x-z)"};
const char* const kPost[] = {"estimate 'a' intercept 1",       "estimate 'b' h 1 -1 / cl exp",
                             "estimate 'c' h 1 / divisor=0",   "contrast 'e' h 1 -1",
                             "contrast 'f' h 1 -1, h 1 0 -1 / chisq", "lsmeans h",
                             "lsmeans h / diff cl adjust=tukey ilink oddsratio", "lsmeans x",
                             "lsmeans h / at x=1",             "lsmeans g*h / slice=g",
                             "covtest zerog",                  "covtest / cl(type=plr)",
                             "covtest 'h' 0",                  "nloptions tech=nrridg maxiter=2",
                             "nloptions tech=quanew", "output out=fzo pred resid pearson",
                             "parms (1) / hold=1",             "parms (0)(1)"};
const char* const kNumbers[] = {"0", "1", "-1", "1e10", "1e-300", ".", "2147483648", "0.5", "3", "1e308"};

void writeRows(std::FILE* f) {
  for (int i = 0; i < 24; i++) {
    // Six subjects of four rows, two levels of h, a few missing values; y2
    // is y shifted far from zero, k an ordinal response of three levels.
    const int g = i / 4, h = i % 2 + 1, n = 3 + i % 4, e = (i * 5) % (n + 1);
    const double x = (double)(i % 4), y = 10.0 + g * 0.7 - h * 0.3 + ((i * 37) % 11) * 0.11;
    if (i == 5) std::fprintf(f, "%d,%d,%g,,.,.,,,,%d,,n%d\n", g, h, x, n, i % 3);
    else
      std::fprintf(f, "%d,%d,%g,%d,%g,%.17g,%d,%d,%d,%d,%d,n%d\n", g, h, x, (i * 7) % 5, y, y + 1e9,
                   (i * 11) % 3 == 0, (i * 13) % 6, e, n, i % 3 + 1, i % 3);
  }
}

std::string dataDirectory() {
  return fuzzing::dataDirectory("/tmp/qor-fuzz-tarnvel-XXXXXX", "g,h,x,z,y,y2,b,c,e,n,k,name\n", writeRows);
}

std::string program(Picker& pick) {
  std::string p = "libname fz '" + dataDirectory() + "';\nproc tarnvel data=fz.fz";
  for (unsigned n = pick.next() % 4; n > 0; n--) p += std::string(" ") + pick.of(kProcOptions);
  p += ";\n";
  p += std::string("class ") + pick.of(kClass) + ";\n";
  // Programming statements before MODEL may define its regressors.
  for (unsigned n = pick.next() % 3; n > 0; n--) p += std::string(pick.of(kProgram)) + ";\n";
  p += std::string("model ") + pick.of(kResponses) + " =";
  for (unsigned n = pick.next() % 3; n > 0; n--) p += std::string(" ") + pick.of(kEffects);
  p += " /";
  for (unsigned n = pick.next() % 4; n > 0; n--) p += std::string(" ") + pick.of(kModelOptions);
  p += ";\n";
  // Further statements until the input runs out, at most a dozen.
  for (int k = 0; k < 12 && !pick.done(); k++) {
    switch (pick.next() % 6) {
      case 0: p += std::string("random ") + pick.of(kRandom) + ";\n"; break;
      case 1: p += std::string(pick.of(kPost)) + ";\n"; break;
      case 2: p += std::string(pick.of(kProgram)) + ";\n"; break;
      case 3: p += std::string(pick.next() % 2 ? "by h;\n" : "weight x;\n"); break;
      case 4: p += std::string(pick.next() % 2 ? "freq c;\n" : "id g h;\n"); break;
      default: {
        // A value dropped into a statement where the grammar may not want it.
        p += std::string("estimate 'n' h ") + pick.of(kNumbers) + " " + pick.of(kNumbers) + ";\n";
        break;
      }
    }
  }
  p += "run;\n";
  return p;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzzing::runPickedProgram(program, data, size, "fuzz_tarnvel.qor");
  return 0;
}

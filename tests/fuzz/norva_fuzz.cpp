// Norva programs built from the fuzzer's bytes: each byte picks the next
// statement, option or value from tables of the procedure's own vocabulary,
// over a small data set with CLASS, continuous, character and missing values.
// Whatever is drawn, the step ends with its messages and a return code: never
// a crash, a sanitizer report or a hang.
#include <cstdio>
#include <string>

#include "program_picker.h"

namespace {

using fuzzing::Picker;

// An entry is chosen by byte modulo the table's size, here 30, so byte 36 gives entry 6,
// "maxiter=2". Adding, removing or reordering entries changes what a saved input means; past 256
// entries, some could not be reached by one byte.
const char* const kProcOptions[] = {
    "", "method=ml", "method=reml", "method=mivque0", "method=type1", "method=type3", "maxiter=2",
    "maxiter=0", "maxfunc=3", "noclprint", "covtest", "asycov", "asycorr", "info", "noitprint",
    "itdetails", "ic", "empirical", "scoring=2", "ratio", "cl", "alpha=0.1", "nobound", "order=data",
    "namelen=20", "convh=1e-3", "convg=1e-6", "lognote", "noprofile", "maxiter=2147483647"};
const char* const kClass[] = {"g", "g h", "h", "g name", "name", "g h name", "g / ref=first", ""};
// Effects are drawn without regard to the CLASS list, so h, g or name may appear in the model
// whether or not CLASS names them.
const char* const kEffects[] = {"", "x", "h", "g", "h x", "h*x", "x*x", "h g", "g(h)", "name", "x|h",
                                "h h", "h*g", "x*x*x", "g*h*x", "z", "h z"};
const char* const kModelOptions[] = {"", "solution", "noint", "ddfm=satterth", "ddfm=kr", "ddfm=kr2",
                                     "ddfm=bw", "ddfm=residual", "ddfm=contain", "e3", "htype=1,3",
                                     "chisq", "cl", "alpha=0.01", "outp=fzp", "outpm=fzm", "covb",
                                     "corrb", "influence", "residual", "vciry", "ddfm=kr(firstorder)"};
const char* const kRandom[] = {"g",         "intercept / subject=g",     "intercept x / subject=g type=un",
                               "g h",       "intercept / subject=g(h)",  "h / subject=g type=cs",
                               "x / subject=g type=vc", "g / solution", "int x / sub=g type=un g gcorr",
                               "h / subject=g type=ar(1)", "intercept / subject=g group=h"};
// Within one g the values of x are 0 to 3, each once, while h runs 1, 2, 1, 2. A repeated effect
// of x therefore tells a subject's rows apart, and one of h meets each level twice.
const char* const kRepeated[] = {"/ subject=g type=ar(1)",        "h / subject=g type=un",
                                 "/ subject=g type=cs",           "/ subject=g type=sp(pow)(x)",
                                 "/ subject=g type=sp(sph)(x)",   "/ group=h",
                                 "x / subject=g type=fa1(1)",     "h / subject=g type=toep",
                                 "/ subject=g type=arh(1)",       "h / subject=g type=csh r rcorr",
                                 "/ type=sp(exp)(x z) subject=intercept", "x / subject=g type=un(2)",
                                 "/ subject=g type=arma(1,1)",    "/ subject=g type=ante(1)"};
// The number of values is not matched to the RANDOM and REPEATED statements drawn, so a list may
// be too short or too long for the model.
const char* const kParms[] = {"(1)(1)",         "(1)(1) / noiter", "/ upperb=1,1", "/ lowerb=0,0",
                              "(0)(1)",         "(-1)(1)",         "(1)(1) / hold=1", "(1 to 3)(1)",
                              "(1)(1)(1)(1)",   "/ ols",           "(.)(1)",  "(1e300)(1)"};
// The data has two levels of h, so rows such as "h 1 0 -1" carry more coefficients than there are
// levels.
const char* const kPost[] = {"estimate 'a' intercept 1",        "estimate 'b' h 1 -1 / cl",
                             "estimate 'c' h 1 / divisor=0",    "estimate 'd' x 1 / e",
                             "contrast 'e' h 1 -1",             "contrast 'f' h 1 -1, h 1 0 -1 / chisq",
                             "lsmeans h",                       "lsmeans h / diff cl adjust=tukey",
                             "lsmeans x",                       "lsmeans h / at x=1",
                             "lsmeans g*h / slice=g",           "estimate 'g' | g 1 / subject 1",
                             "contrast 'h' h 1 -1 1 1 1 1",     "lsmeans h / alpha=2",
                             "estimate 'i' h 1 -1 / divisor=3", "lsmeans h / diff=control('1') e"};
// 2147483648 is one more than a signed 32-bit integer holds, and 1e308 is close to the largest
// double.
const char* const kNumbers[] = {"0", "1", "-1", "1e10", "1e-300", ".", "2147483648", "0.5", "3", "1e308"};

// Fields must stay in the order of the header line given in dataDirectory. Nothing here is random,
// so a saved input meets the same data in every process.
void dataRows(std::FILE* f) {
  for (int i = 0; i < 24; i++) {
    // Six subjects of four rows, two levels of h, a few missing values.
    const int g = i / 4, h = i % 2 + 1;
    // The term with 37 and 11 is a fixed scatter from 0 to 1.1. For i = 6, g is 1, h is 1 and x is
    // 2, so y = 10 + 0.7 - 0.3 + 2 * 0.11 = 10.62.
    const double x = (double)(i % 4), y = 10.0 + g * 0.7 - h * 0.3 + ((i * 37) % 11) * 0.11;
    // Row 5 becomes "1,2,1,,.,n2": z is an empty field and y a lone period, two spellings of
    // missing, with the count of six fields kept.
    if (i == 5) std::fprintf(f, "%d,%d,%g,,.,n%d\n", g, h, x, i % 3);
    else std::fprintf(f, "%d,%d,%g,%d,%g,n%d\n", g, h, x, (i * 7) % 5, y, i % 3);
  }
}

std::string dataDirectory() {
  return fuzzing::dataDirectory("/tmp/qor-fuzz-norva-XXXXXX", "g,h,x,z,y,name\n", dataRows);
}

// Bytes are consumed in the order the statements are written, so moving a draw changes the meaning
// of every later byte. Empty input still gives a whole step, with "class g" and a model without
// effects.
std::string program(Picker& pick) {
  std::string p = "libname fz '" + dataDirectory() + "';\nproc norva data=fz.fz";
  // The first byte modulo 4 gives zero to three options, and repeats or contradictions are kept:
  // bytes 2, 36, 7 yield "maxiter=2 maxiter=0".
  for (unsigned n = pick.next() % 4; n > 0; n--) p += std::string(" ") + pick.of(kProcOptions);
  p += ";\n";
  p += std::string("class ") + pick.of(kClass) + ";\n";
  p += "model y =";
  for (unsigned n = pick.next() % 3; n > 0; n--) p += std::string(" ") + pick.of(kEffects);
  p += " /";
  for (unsigned n = pick.next() % 3; n > 0; n--) p += std::string(" ") + pick.of(kModelOptions);
  p += ";\n";
  // Further statements until the input runs out, at most a dozen.
  for (int k = 0; k < 12 && !pick.done(); k++) {
    // Input may end between this choice and its argument; the argument is then entry 0, so a last
    // byte of 3 gives "estimate 'a' intercept 1".
    switch (pick.next() % 7) {
      case 0: p += std::string("random ") + pick.of(kRandom) + ";\n"; break;
      case 1: p += std::string("repeated ") + pick.of(kRepeated) + ";\n"; break;
      case 2: p += std::string("parms ") + pick.of(kParms) + ";\n"; break;
      case 3: p += std::string(pick.of(kPost)) + ";\n"; break;
      // The rows alternate between the levels of h, so they are not sorted for this BY.
      case 4: p += std::string("by h;\n"); break;
      // x is 0 in the first row of each g, which brings zero weights in.
      case 5: p += std::string("weight x;\n"); break;
      // Reached only by remainder 6. Bytes 6, 5, 5 give "estimate 'n' h . .".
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
  fuzzing::runPickedProgram(program, data, size, "fuzz_norva.qor");
  return 0;
}

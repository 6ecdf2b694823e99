// The family program text. Numbers are written with the fewest significant
// digits (at most 17) that read back as the same double, so the program
// compares against the state's exact tolerances; symbol names are written as
// quoted name literals, so no name can change the program.
#include "families/tvl_family_text.h"

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <initializer_list>
#include <string>

#include "qor/services.h"
#include "state/tvl_state.h"

namespace {

const double kScaleLower = 1.110223024625157e-12;  // lower bound of _PHI_ for normal and t
const double kTConstant3 = -1.0008888496235098;    // lgamma(2) - lgamma(3/2) - log(3 pi)/2
const double kPi = 3.141592653589793;

// One value for a placeholder in Writer::line. The name is a borrowed pointer, so its characters
// must stay alive until line returns.
struct Arg {
  const char* name;  // a symbol name for %*s, null for %g
  int32_t length;
  double number;
};
Arg N(double v) { return Arg{nullptr, 0, v}; }
Arg S(const char* name) { return Arg{name, (int32_t)std::strlen(name), 0}; }
Arg S(const CmpSymbol* sym) { return Arg{sym->name, sym->length, 0}; }

std::string numberText(double v) {
  char b[40];
  // Starting at 15 digits keeps 0.1 as "0.1", while one third needs 16 digits before strtod
  // returns the same double. At 17 digits any finite double reads back exactly.
  for (int digits = 15; digits <= 17; digits++) {
    std::snprintf(b, sizeof b, "%.*g", digits, v);
    if (std::strtod(b, nullptr) == v) break;
  }
  return b;
}

// Doubling the quote keeps the literal from ending early: O'B becomes 'O''B'n. The length ends the
// name, so no terminating null is needed.
std::string nameLiteral(const char* name, int32_t length) {
  std::string t = "'";
  for (int32_t i = 0; i < length; i++) {
    t += name[i];
    if (name[i] == '\'') t += '\'';
  }
  return t + "'n";
}

// Expands a line template and hands the result to the sink. The first nonzero sink result stays in
// rc and turns later calls into no-ops, so the text builders below can write line after line
// without checking, and tvlFamilyLines returns rc at the end.
class Writer {
 public:
  Writer(TvlLineSink sink, void* arg) : sink_(sink), arg_(arg) {}
  int32_t rc = 0;

  // Placeholders take the arguments strictly in order, and nothing checks their number or kind: a
  // template with three placeholders needs three arguments, N for %g and S for %*s. This is not
  // printf, and a percent sign in any other position is copied as it stands.
  void line(const char* format, std::initializer_list<Arg> args = {}) {
    if (rc) return;
    std::string out;
    const Arg* a = args.begin();
    for (const char* p = format; *p; p++) {
      if (p[0] == '%' && p[1] == 'g') {
        out += numberText(a->number);
        a++;
        p++;
      } else if (p[0] == '%' && p[1] == '*' && p[2] == 's') {
        out += nameLiteral(a->name, a->length);
        a++;
        p += 2;
      } else {
        out += *p;
      }
    }
    // The sink receives a pointer into a local string, so it must use or copy the text before it
    // returns.
    rc = sink_(arg_, out.data(), (int32_t)out.size());
  }

 private:
  TvlLineSink sink_;
  void* arg_;
};

// Variable names of the generated program. S turns them into literals such as '__Y__'n, so
// whatever assigns these variables must use the same spelling.
const char* const Y = "__Y__";
const char* const W = "__W__";
const char* const F = "__F__";
const char* const T = "__T__";
const char* const R = "_REMLFAC_";

// The constants written into the text. They are fixed when the text is written, so a later change
// of the state's tolerances, degrees of freedom or link power takes effect only after the text is
// generated again.
struct Numbers {
  double eps, big, fail, tol, nu, power;
};

Numbers numbersOf(const TvlProcState* s) {
  Numbers n;
  // Without a tolerance table the three limits fall back to fixed values. The fail value is
  // finite, so a rejected observation gets a very low log likelihood instead of a missing one.
  n.eps = s->tolerances ? s->tolerances->tiny : 1e-13;
  n.big = s->tolerances ? s->tolerances->huge : 1.3407807929943e+154;
  n.fail = s->tolerances ? s->tolerances->lowest : -1e20;
  n.tol = s->singular;
  n.nu = s->tDf;
  n.power = s->linkPower;
  return n;
}

const CmpSymbol* symbolOf(const void* p) { return static_cast<const CmpSymbol*>(p); }

// ---- link ----

void linkText(const TvlProcState* s, Writer& w) {
  const Numbers n = numbersOf(s);
  switch (s->linkCode) {
    case 1:
      w.line("if (_CALCMU_) then _MU_ = _LINP_;");
      w.line("_ETA_ = _MEAN_;");
      break;
    case 2:
    case 11:
      // Choosing the form by sign keeps the argument of exp at or below zero, so it cannot
      // overflow. At _LINP_ = 800 the first form gives 1, where the second would need exp(800).
      w.line("if (_CALCMU_) then do; if (_LINP_ > %g) then _MU_ = 1/(1+exp(-_LINP_)); else "
             "_MU_=exp(_LINP_)/(1+exp(_LINP_)); end;",
             {N(0)});
      w.line("_ETA_ = log(_MEAN_/(1-_MEAN_));");
      break;
    case 3:
    case 10:
      w.line("if (_CALCMU_) then _MU_ = probnorm(_LINP_);");
      w.line("_ETA_ = probit(_MEAN_);");
      break;
    case 4:
      w.line("if (_CALCMU_) then _MU_ = exp(_LINP_);");
      w.line("_ETA_ = log(_MEAN_);");
      break;
    case 5:
    case 12:
      w.line("if (_CALCMU_) then _MU_ = 1-exp(-exp(_LINP_));");
      w.line("_ETA_ = log(-log(1-_MEAN_));");
      break;
    case 6:
    case 13:
      w.line("if (_CALCMU_) then _MU_ = exp(-exp(-_LINP_));");
      w.line("_ETA_ = -log(-log(_MEAN_));");
      break;
    case 7:
      w.line("if (_CALCMU_) then do;");
      // The tolerance keeps the reciprocal away from a zero denominator, in both directions;
      // inside it the result is missing.
      w.line("if (abs(_LINP_) > %g) then _MU_ = 1/_LINP_; else _MU_ = .;", {N(n.eps)});
      w.line("end;");
      w.line("if (abs(_MEAN_)  > %g) then _ETA_ = 1/_MEAN_; else _ETA_  = .;", {N(n.eps)});
      break;
    case 8:
      w.line("if (_CALCMU_) then do;");
      // The test has no abs because the square root needs a positive value. For example, _LINP_ =
      // 4 gives _MU_ = 0.5, and a mean of 0.5 gives _ETA_ = 4 again.
      w.line("if (_LINP_ > %g) then _MU_ = 1/sqrt(_LINP_); else _MU_=.;", {N(n.eps)});
      w.line("end;");
      w.line("_ETA_  = _MEAN_**(-2);");
      break;
    case 9:
      // The power is a constant in the text, yet the program itself makes the choice: a power
      // within eps of zero takes the log link, which avoids dividing by it.
      w.line("if (abs(%g) < %g) then do;", {N(n.power), N(n.eps)});
      w.line("if (_CALCMU_) then _MU_ = exp(_LINP_);");
      w.line("_ETA_ = log(_MEAN_);");
      w.line("end; else do;");
      // The parentheses keep a negative power as one operand. With power 0.5, _LINP_ = 3 gives
      // 3**2 = 9, and _MEAN_ = 9 gives 3 back.
      w.line("if (_CALCMU_) then _MU_ = _LINP_**(1/(%g));", {N(n.power)});
      w.line("_ETA_ = _MEAN_**(%g);", {N(n.power)});
      w.line("end;");
      break;
    case 15: {
      const CmpSymbol* L = symbolOf(s->byobsLinkSymbol);
      // A numeric symbol supplies the code directly, and without a symbol the variable _NRVLINK_
      // does. Only a character symbol goes through the word comparison.
      if (!L || L->type == 'n') {
        w.line("__nlink = round(%*s,1);", {L ? S(L) : S("_NRVLINK_")});
      } else {
        w.line("__clink = upcase(left(substr(%*s,1,4)));", {S(L)});
        // A true comparison counts as 1, so the sum is the code of the one word that matches: 'LOG
        // ' gives 4. An unmatched word gives 0, which becomes 1, the identity link.
        w.line("__nlink = 1*(__clink='IDEN') + 2*(__clink='LOGI') +");
        w.line("3*(__clink='PROB') + 4*(__clink='LOG ') +");
        w.line("5*(__clink='CLOG') + 6*(__clink='LOGL')+ ");
        w.line("7*(__clink='RECI') + 8*(__clink='POWM');");
        w.line("if (__nlink=0) then __nlink=1;");
      }
      // Each branch sets _MU_ and _ETA_: a DO group.
      w.line("select (__nlink);");
      w.line(" when (1) do; if (_CALCMU_) then _MU_ = _LINP_;");
      w.line("_ETA_ = _MEAN_; end;");
      w.line(" when (2) do; if (_CALCMU_) then _MU_ = 1/(1+exp(-_LINP_));");
      w.line("_ETA_ = log(_MEAN_/(1-_MEAN_)); end;");
      w.line(" when (3) do; if (_CALCMU_) then _MU_ = probnorm(_LINP_);");
      w.line("_ETA_ = probit(_MEAN_); end;");
      w.line(" when (4) do; if (_CALCMU_) then _MU_ = exp(_LINP_);");
      w.line("_ETA_ = log(_MEAN_); end;");
      w.line(" when (5) do; if (_CALCMU_) then _MU_ = 1-exp(-exp(_LINP_));");
      w.line("_ETA_ = log(-log(1-_MEAN_)); end;");
      w.line(" when (6) do; if (_CALCMU_) then _MU_ = exp(-exp(-_LINP_));");
      w.line("_ETA_ = -log(-log(_MEAN_)); end;");
      w.line(" when (7) do;");
      w.line("if (_CALCMU_) then do;");
      w.line("if (abs(_LINP_) > %g) then _MU_ = 1/_LINP_;", {N(n.tol)});
      w.line("else _MU_ = .;");
      w.line("end;");
      w.line("if (abs(_MEAN_)  > %g) then _ETA_ = 1/_MEAN_;", {N(n.tol)});
      w.line("else _ETA_ = .; end;");
      w.line(" when (8) do;");
      w.line("if (_CALCMU_) then do;");
      w.line("if (abs(sqrt(_LINP_)) > %g) then _MU_ = 1/sqrt(_LINP_);", {N(n.tol)});
      w.line("else _MU_ = .;");
      w.line("end;");
      w.line("_ETA_ = _MEAN_**(-2); end;");
      // Codes outside 1 to 8 are treated as the identity link.
      w.line(" otherwise do; if (_CALCMU_) then _MU_ = _LINP_;");
      w.line("_ETA_  = _MEAN_; end;");
      w.line("end;");
      break;
    }
    default:
      // Codes without a mapping, such as 14, leave both results missing, which varianceText and
      // loglText then pass on as missing.
      w.line("_MU_ = .;");
      w.line("_ETA_ = .;");
      break;
  }
  w.line("run;");
}

// ---- variance ----

// The by-observation distribution number __ndist from the variable D.
void distributionNumber(const TvlProcState* s, Writer& w) {
  const CmpSymbol* D = symbolOf(s->byobsDistSymbol);
  if (!D || D->type == 'n') {
    w.line("__ndist = int(%*s);", {D ? S(D) : S("__ndist")});
    return;
  }
  // Only four characters are compared, so shorter words appear with blanks, as in 'NB  '. Unlike
  // the "T" entry in the word table of tvldcd, 'T   ' here matches the letter alone.
  w.line("__cdist = upcase(left(substr(%*s,1,4)));", {S(D)});
  w.line("__ndist = 1*((__cdist='GAUS') or (__cdist='NORM'))+");
  w.line("2*((__cdist='POIS') or (__cdist='POI ')) +");
  w.line("3*((__cdist='BINO') or (__cdist='BIN '))+");
  w.line("4*(__cdist='BINA') + 5*((__cdist='GAMM') or (__cdist='GAM '))+");
  w.line("6*((__cdist='INVG') or (__cdist='IG  ')) +");
  w.line("7*((__cdist='NEGB') or (__cdist='NB  ')) +");
  w.line("8*(__cdist='GEOM') + 9*(__cdist='EXPO') +");
  w.line("10*((__cdist='TDIS') or (__cdist='TCEN') or (__cdist='T   '))+");
  w.line("11*(__cdist='LOGN') + 12*(__cdist='BETA');");
  // A word without a term in the sum gives 0 and is handled as distribution 1.
  w.line("if (__ndist=0) then __ndist=1;");
}

void varianceText(const TvlProcState* s, Writer& w) {
  const Numbers n = numbersOf(s);
  // The missing test opens a DO group that the "end;" after the switch closes, so each case must
  // leave its own groups balanced.
  w.line("if (_MU_ = .) then _VARIANCE_ = .; else do;");
  switch (s->distCode) {
    case 2:
    case 14:
      w.line("_VARIANCE_ = _MU_;");
      break;
    case 3:
      // Both lines form one IF statement: the first ends in ELSE and the second supplies its
      // action. The variance is that of a proportion: _MU_ = 0.5 with 10 trials gives 0.25/10 =
      // 0.025.
      w.line("if (%*s = 0) then _VARIANCE_ = .; else ", {S(T)});
      w.line("_VARIANCE_ = _MU_ * (1-_MU_)/%*s;", {S(T)});
      break;
    case 4:
      w.line("_VARIANCE_ = _MU_ * (1-_MU_);");
      break;
    case 5:
    case 9:
      w.line("_VARIANCE_ = _MU_*_MU_;");
      break;
    case 6:
      w.line("_VARIANCE_ = (_MU_**3);");
      break;
    case 7:
      // The scale enters the variance itself here: _MU_ = 2 and _PHI_ = 0.5 give 2 + 0.5*4 = 4.
      w.line("_VARIANCE_ = _MU_ + _PHI_ * (_MU_**2);");
      break;
    case 8:
      w.line("_VARIANCE_ = _MU_ + (_MU_**2);");
      break;
    case 10:
      // The degrees of freedom are written as a number, so 5 becomes the constant expression 5 /
      // (5-2).
      w.line("_VARIANCE_ = %g / (%g-2);", {N(n.nu), N(n.nu)});
      break;
    case 12:
      w.line("_VARIANCE_ = _MU_ * (1-_MU_) / (1 + _PHI_);");
      break;
    case 15:
      // Exponential observations keep the mu^2 branch with _CENSOR_ as well.
      distributionNumber(s, w);
      w.line("select (__ndist);");
      w.line(" when (1,11) _VARIANCE_ = 1.0;");
      w.line(" when (2) _VARIANCE_ = _MU_;");
      w.line(" when (3) if (%*s = 0) then _VARIANCE_ = .; else _VARIANCE_ =  _MU_ * (1-_MU_)/%*s;", {S(T), S(T)});
      w.line(" when (4) _VARIANCE_ =  _MU_ * (1-_MU_);");
      w.line(" when (5) _VARIANCE_ = _MU_*_MU_;");
      w.line(" when (6) _VARIANCE_ = (_MU_**3);");
      w.line(" when (7) _VARIANCE_ = _MU_ + _PHI_ * (_MU_**2);");
      w.line(" when (8) _VARIANCE_ = _MU_ + (_MU_**2);");
      w.line(" when (9) _VARIANCE_ = _MU_*_MU_;");
      w.line(" when (10) _VARIANCE_ = %g/(%g-2);", {N(n.nu), N(n.nu)});
      w.line(" when (12) _VARIANCE_ = _MU_ * (1-_MU_) / (1 + _PHI_);");
      w.line(" otherwise  _VARIANCE_ = .;");
      w.line("end;");
      break;
    default:  // 1, 11, 13 and codes outside 1..15
      w.line("_VARIANCE_ = 1.0;");
      break;
  }
  w.line("end;");
  w.line("run;");
}

// ---- log likelihood blocks ----

void normalBlock(Writer& w, const Numbers& n, bool programVariance) {
  w.line("__res__=(%*s - _MU_);", {S(Y)});
  if (programVariance) {
    // The residual is tested before it is squared: at the fallback limit of about 1.34e154 the
    // square is already near the top of the double range.
    w.line("if (abs(__res__) > %g) or (_VARIANCE_ < %g) then _LOGL_ = %g;", {N(n.big), N(kScaleLower), N(n.fail)});
    w.line("else do;");
    w.line("_LOGL_ = -0.5 * %*s * (%*s * log(_VARIANCE_/%*s) + %*s*__res__*__res__/_VARIANCE_);",
           {S(F), S(R), S(W), S(W)});
  } else {
    w.line("if (abs(__res__) > %g) or (_PHI_ < %g) then _LOGL_ = %g;", {N(n.big), N(kScaleLower), N(n.fail)});
    w.line("else do;");
    w.line("_LOGL_ = -0.5 * %*s * (%*s * log(_PHI_/%*s) + %*s*__res__*__res__/_PHI_);", {S(F), S(R), S(W), S(W)});
  }
  w.line("end;");
}

// __Y__ is a count of events and __T__ the number of trials, while _MU_ is a probability. The
// binomial coefficient is left out because it does not depend on _MU_. For 3 events in 10 trials
// at 0.3 the kernel is 3*log(0.3) + 7*log(0.7), about -6.11.
void binomialBlock(Writer& w, const Numbers& n) {
  w.line("__r__ = %*s; __m__ = %*s -__r__;", {S(Y), S(T)});
  w.line("if (__r__<0) or (__m__<0) then _LOGL_ = %g;", {N(n.fail)});
  // Both ends are tested because the next formula takes log(_MU_) and log(1-_MU_).
  w.line("else if (_MU_ < %g) or ((1-_MU_) <%g) then _LOGL_ = %g;", {N(n.eps), N(n.eps), N(n.fail)});
  w.line("else do;");
  w.line(" _LOGL_ =  %*s * %*s * (__r__*log(_MU_) + __m__*log(1-_MU_));", {S(F), S(W)});
  w.line("end;");
}

void binaryBlock(Writer& w, const Numbers& n) {
  w.line("__r__ = %*s ;", {S(Y)});
  // Only values outside 0 to 1 are refused, so a fractional response is accepted and splits its
  // weight between the two logs.
  w.line("if (__r__<0) or (__r__>1) then _LOGL_ = %g;", {N(n.fail)});
  w.line("else if (_MU_ < %g) or ((1-_MU_) < %g) then _LOGL_ = %g;", {N(n.eps), N(n.eps), N(n.fail)});
  w.line("else do;");
  w.line(" _LOGL_ =  %*s * %*s * (__r__*log(_MU_) + (1-__r__)*log(1-_MU_));", {S(F), S(W)});
  w.line("end;");
}

// Adds the weighted squared relative error to log(_PHI_/weight) and multiplies by -0.5. Terms in
// the response alone are left out. Response 2, _MU_ = 1, _PHI_ = 0.5 and weight 1 give __z__ = 1,
// then 1 + log(0.5), and about -0.15 in the end.
void inverseGaussianBlock(Writer& w, const Numbers& n) {
  // The response must exceed eps too, because it is a divisor below.
  w.line("if (%*s <=%g) or (_MU_ <= %g) or (_PHI_<=%g) then _LOGL_ = %g;",
         {S(Y), N(n.eps), N(n.eps), N(n.eps), N(n.fail)});
  w.line("else do; __z__ = (%*s - _MU_)/_MU_;", {S(Y)});
  w.line("_LOGL_ = %*s * __z__*__z__/(%*s * _PHI_);", {S(W), S(Y)});
  w.line("_LOGL_ = _LOGL_ + log(_PHI_/%*s);", {S(W)});
  w.line("_LOGL_ = -0.5 * %*s * _LOGL_;", {S(F)});
  w.line("end;");
}

// The weight divides _PHI_ inside the formula instead of multiplying the result; only the
// frequency does that. The term lgamma(y+1) is left out: with y = 2 and _PHI_, _MU_ and weight at
// 1, the result is log(2) - 3*log(2), where the full probability 1/8 has log -3*log(2).
void negativeBinomialBlock(Writer& w, const Numbers& n) {
  w.line("if (%*s < 0) or (_MU_ < %g) or (_PHI_< %g) then _LOGL_ = %g;", {S(Y), N(n.eps), N(n.eps), N(n.fail)});
  w.line("else do; _LOGL_ = lgamma(%*s + %*s/_PHI_)-lgamma(%*s/_PHI_);", {S(Y), S(W), S(W)});
  w.line("__z__ = _PHI_*_MU_/%*s;", {S(W)});
  w.line("_LOGL_ = _LOGL_ + %*s*log(__z__) - (%*s + %*s/_PHI_)*log(1+__z__);", {S(Y), S(Y), S(W)});
  w.line("_LOGL_ = %*s * _LOGL_;", {S(F)});
  w.line("end;");
}

// Uses no _PHI_. With weight 1, _MU_ = 1 and response 3, __z__ is 1 and the result is -4*log(2),
// the log of 1/16.
void geometricBlock(Writer& w, const Numbers& n) {
  w.line("if (%*s < 0) or (_MU_ < %g) then _LOGL_ = %g;", {S(Y), N(n.eps), N(n.fail)});
  w.line("else do;");
  w.line("__z__ = _MU_/%*s;", {S(W)});
  w.line("_LOGL_ = %*s*log(__z__) - (%*s + %*s)*log(1+__z__);", {S(Y), S(Y), S(W)});
  w.line("_LOGL_ = %*s * _LOGL_;", {S(F)});
  w.line("end;");
}

void exponentialBlock(Writer& w, const Numbers& n, bool censor) {
  if (censor) {
    w.line("if (%*s < %g) or (_MU_ < %g) then _LOGL_ = %g;", {S(Y), N(n.eps), N(n.eps), N(n.fail)});
    w.line("else do;");
    // A censored observation contributes the log of the survival probability, an event the log
    // density: with response 4 and _MU_ = 2 that is -2 against -log(2) - 2. The weight multiplies
    // the result in this variant only.
    w.line("if (_CENSOR_ > 0) then _LOGL_ = -%*s/_MU_;", {S(Y)});
    w.line(" else _LOGL_ = -log(_MU_) - %*s /_MU_;", {S(Y)});
    w.line("_LOGL_ = %*s * %*s * _LOGL_; end;", {S(F), S(W)});
    return;
  }
  // A weight of 1 is the exponential, any other weight a gamma of shape __W__.
  w.line("if (%*s = 1) then do;", {S(W)});
  w.line("if (_MU_ < %g) then _LOGL_=%g; else _LOGL_=-log(_MU_)-%*s/_MU_;", {N(n.eps), N(n.fail), S(Y)});
  w.line("_LOGL_ = %*s * _LOGL_;", {S(F)});
  w.line("end; else do;");
  w.line("if (%*s < %g) or (_MU_ < %g) then _LOGL_ = %g;", {S(Y), N(n.eps), N(n.eps), N(n.fail)});
  w.line("else do; __z__ = %*s * %*s /_MU_;", {S(W), S(Y)});
  // A second test is needed because the product can fall below eps although the response and the
  // mean each passed.
  w.line("if (__z__ < %g) then _LOGL_ = %g;", {N(n.eps), N(n.fail)});
  w.line("else do;");
  w.line("_LOGL_ = %*s * log(__z__) -__z__-log(%*s)-lgamma(%*s);", {S(W), S(Y), S(W)});
  w.line("_LOGL_ = %*s * _LOGL_;", {S(F)});
  // These close, from the inside, the __z__ test, the range test and the branch for weights other
  // than 1.
  w.line("end; end; end;");
}

void tBlock(Writer& w, const Numbers& n) {
  w.line("__res__=(%*s - _MU_);", {S(Y)});
  w.line("if (abs(__res__) > %g) or (_PHI_ < %g) then _LOGL_ = %g;", {N(n.big), N(kScaleLower), N(n.fail)});
  w.line("else do;");
  // This choice is made while the text is written, not by the program. At 3 degrees of freedom the
  // exponent (3+1)/2 is 2 and the lgamma terms are a known constant, so no lgamma call is written.
  if (std::fabs(n.nu - 3) < n.tol) {
    w.line("_LOGL_= -0.5*log(_PHI_/%*s) + %g -2*log(1+ %*s/3*__res__*__res__/_PHI_);", {S(W), N(kTConstant3), S(W)});
  } else {
    // __z__ holds the terms free of the residual and is added to the kernel on the next line.
    w.line("__z__ = -0.5*log(_PHI_/%*s) + lgamma((%g + 1)/2)-lgamma(%g/2)-0.5*log(%g * %g);",
           {S(W), N(n.nu), N(n.nu), N(kPi), N(n.nu)});
    w.line("_LOGL_= -((%g +1)/2) * log(1+ %*s/%g * __res__*__res__/_PHI_) + __z__;", {N(n.nu), S(W), N(n.nu)});
  }
  w.line("_LOGL_ = %*s * _LOGL_;", {S(F)});
  w.line("end;");
}

// Beta log likelihood with shapes _MU_*__z__ and (1-_MU_)*__z__, where __z__ is _PHI_ over the
// weight. With _MU_ = 0.5, _PHI_ = 2 and weight 1 both shapes are 1, so the lgamma terms and the
// exponents vanish and the result is 0, as for a uniform density.
void betaBlock(Writer& w, const Numbers& n) {
  const double e = n.eps;
  w.line(" __z__ = _PHI_/%*s;", {S(W)});
  w.line("__x1__ = lgamma(__z__); ");
  w.line("__x3__ = lgamma(_MU_*__z__);");
  w.line("__x5__ = lgamma((1-_MU_)*__z__);");
  // lgamma is missing for an argument it cannot take, so this test must come before the values are
  // compared and combined.
  w.line("if (__x1__=.) or (__x3__=.) or  (__x5__=.) then _LOGL_ = %g;", {N(n.fail)});
  w.line("else do;");
  w.line("__logeps__=log(%g);", {N(e)});
  w.line("if (__x1__ < __logeps__) then do;");
  w.line("__x2__ = gamma(__z__);");
  w.line("_LOGL_ = log(%g) + (__x2__-%g)/%g;", {N(e), N(e), N(e)});
  w.line("end;");
  w.line("else do; _LOGL_ =  __x1__; end;");
  w.line("_LL0_ = _LOGL_;");
  w.line("if (__x3__< __logeps__)  then do;");
  w.line("__x4__ = gamma(_MU_*__z__);");
  w.line("_LL1_ =  log(%g) + (__x4__-%g)/%g;", {N(e), N(e), N(e)});
  w.line("end;");
  w.line("else do; _LL1_ =  __x3__; end;");
  w.line(" _LOGL_ =  _LOGL_ - _LL1_;");
  w.line("_LOGL1_ = _LOGL_;");
  w.line("if (__x5__<__logeps__)  then do;");
  w.line("__x6__ = gamma((1-_MU_)*__z__);");
  w.line("_LL2_ =  log(%g) + (__x6__-%g)/%g;", {N(e), N(e), N(e)});
  w.line("end;");
  w.line("else do; _LL2_ = __x5__; end;");
  w.line("_LOGL_ = _LOGL_ - _LL2_;");
  w.line("_LOGL2_ = _LOGL_;");
  // Below eps the log is continued by its tangent at eps, which joins without a jump and stays
  // finite at 0: with eps = 1e-13 a response of 0 gives log(1e-13) - 1, about -30.9. The next pair
  // does the same for 1 minus the response near 1.
  w.line("if (%*s < %g) then _logy_ = log(%g) + (%*s-%g)/%g;", {S(Y), N(e), N(e), S(Y), N(e), N(e)});
  w.line("else  _logy_ = log(%*s);", {S(Y)});
  w.line("if (%*s > 1-%g) then _log1my_ = log(%g) + ((1-%*s)-%g)/%g;", {S(Y), N(e), N(e), S(Y), N(e), N(e)});
  w.line("else _log1my_ = log(1-%*s);", {S(Y)});
  w.line("_Z1_=(_MU_*__z__-1);");
  w.line("_Z2_=((1-_MU_)*__z__ -1);");
  w.line("_LOGL_ = _LOGL_ + (_MU_*__z__-1)*_logy_  + ((1-_MU_)*__z__ -1)*_log1my_;");
  w.line("_LOGL_ = %*s * _LOGL_;", {S(F)});
  w.line("end;");
}

// Writes one SELECT over __ndist, which distributionNumber must set first. Several branches reuse
// the single-distribution blocks, so a change to such a block also changes this program.
void byObservationLogl(const TvlProcState* s, Writer& w, const Numbers& n) {
  const bool censor = s->censorSymbol != nullptr;
  distributionNumber(s, w);
  w.line("select (__ndist);");
  // Branches of more than one statement are DO groups.
  w.line(" when (1,11) do;");
  // Passing false keeps this branch on _PHI_, even when the user's program assigns _VARIANCE_.
  normalBlock(w, n, false);
  w.line("end;");
  w.line(" when (2)");
  w.line("if (_MU_ < %g) or (_MU_ > %g) then _LOGL_ = %g;", {N(n.tol), N(n.big), N(n.fail)});
  w.line("else _LOGL_ = %*s * %*s * (%*s*log(_MU_) - _MU_);", {S(F), S(W), S(Y)});
  // These statements repeat binomialBlock in place, so a change to one must be carried to the
  // other.
  w.line(" when (3) do;");
  w.line("__r__ = %*s; __m__ = %*s -__r__;", {S(Y), S(T)});
  w.line("if (__r__<0) or (__m__<0) then _LOGL_ = %g;", {N(n.fail)});
  w.line("else if (_MU_ < %g) or ((1-_MU_) < %g) then _LOGL_ = %g;", {N(n.eps), N(n.eps), N(n.fail)});
  w.line("else do;");
  w.line(" _LOGL_ =  %*s * %*s * (__r__*log(_MU_) + __m__*log(1-_MU_));", {S(F), S(W)});
  w.line("end;");
  w.line("end;");
  w.line(" when (4) do;");
  binaryBlock(w, n);
  w.line("end;");
  w.line(" when (5)");
  w.line("if (%*s <=%g) or (_MU_ <= %g) or (_PHI_ <=%g) then _LOGL_ = %g;",
         {S(Y), N(n.eps), N(n.eps), N(n.eps), N(n.fail)});
  w.line("else do;");
  w.line("__z__ = %*s * %*s / _PHI_/_MU_;", {S(W), S(Y)});
  w.line("if (__z__ <= %g) then _LOGL_ = %g;", {N(n.eps), N(n.fail)});
  w.line("else do;");
  w.line("_LOGL_ = %*s/_PHI_*log(__z__)-__z__-log(%*s)-lgamma(%*s/_PHI_);", {S(W), S(Y), S(W)});
  w.line("_LOGL_ = %*s * _LOGL_; end;", {S(F)});
  w.line("end;");
  w.line(" when (6) do;");
  inverseGaussianBlock(w, n);
  w.line("end;");
  w.line(" when (7) do;");
  negativeBinomialBlock(w, n);
  w.line("end;");
  w.line(" when (8) do;");
  geometricBlock(w, n);
  w.line("end;");
  w.line(" when (9) do;");
  exponentialBlock(w, n, censor);
  w.line("end;");
  w.line(" when (10) do;");
  tBlock(w, n);
  w.line("end;");
  w.line(" when (12) do;");
  // Here a response within eps of 0 or 1 gets the fail value, whereas betaBlock continues the logs
  // there.
  w.line("if (%*s < %g) or (%*s > 1-%g) or (_MU_ < %g)or (_MU_ > 1-%g) or (_PHI_< %g) then _LOGL_ = %g;",
         {S(Y), N(n.eps), S(Y), N(n.eps), N(n.eps), N(n.eps), N(n.eps), N(n.fail)});
  w.line("else do; __z__ = _PHI_/%*s;", {S(W)});
  w.line("_LOGL_ = lgamma(__z__)-lgamma(_MU_*__z__)-lgamma((1-_MU_)*__z__);");
  w.line("_LOGL_ = _LOGL_ + (_MU_*__z__-1)*log(%*s)  + ((1-_MU_)*__z__ -1)*log(1-%*s);", {S(Y), S(Y)});
  w.line("_LOGL_ = %*s * _LOGL_;", {S(F)});
  w.line("end;");
  w.line("end;");
  w.line(" otherwise  _LOGL_ = .;");
  w.line("end;");
}

void loglText(const TvlProcState* s, Writer& w) {
  const Numbers n = numbersOf(s);
  w.line("if (_MU_=.) or (_LINP_=.) then _LOGL_ = .;");
  w.line("else do;");
  // _VARIANCE_ replaces _PHI_ only for these two methods, and only if the user's program assigns
  // it. The flags pointer may be null and is tested first.
  const bool laplaceLike = s->method == TVL_METHOD_LAPLACE || s->method == TVL_METHOD_QUAD;
  switch (s->distCode) {
    case 1:
    case 11:
      normalBlock(w, n, laplaceLike && s->userProgramFlags && s->userProgramFlags->assignsVariance);
      break;
    case 2:
      // The bounds keep log(_MU_) finite. The log factorial of the response is left out because it
      // does not depend on _MU_.
      w.line("if (_MU_ < %g) or (_MU_ > %g) then _LOGL_ = %g;", {N(n.eps), N(n.big), N(n.fail)});
      w.line("else _LOGL_ = %*s * %*s * (%*s*log(_MU_) - _MU_);", {S(F), S(W), S(Y)});
      break;
    case 3: binomialBlock(w, n); break;
    case 4: binaryBlock(w, n); break;
    case 5:
      w.line("if (%*s < %g) or (_MU_ <  %g) or (_PHI_ < %g) then _LOGL_ = %g;",
             {S(Y), N(n.eps), N(n.eps), N(n.eps), N(n.fail)});
      w.line("else do;");
      // The gamma shape is the weight over _PHI_. Weight 1, _PHI_ = 0.5, and response and mean
      // both 2 give __z__ = 2 and 2*log(2) - 2 - log(2) - lgamma(2), about -1.31.
      w.line("__z__ = %*s * %*s / _PHI_/_MU_;", {S(W), S(Y)});
      w.line("if (__z__ < %g) then _LOGL_ = %g;", {N(n.eps), N(n.fail)});
      w.line("else do;");
      w.line("_LOGL_ = %*s/_PHI_*log(__z__)-__z__-log(%*s)-lgamma(%*s/_PHI_);", {S(W), S(Y), S(W)});
      w.line("_LOGL_ = %*s * _LOGL_; end;", {S(F)});
      w.line("end;");
      break;
    case 6: inverseGaussianBlock(w, n); break;
    case 7: negativeBinomialBlock(w, n); break;
    case 8: geometricBlock(w, n); break;
    case 9: exponentialBlock(w, n, s->censorSymbol != nullptr); break;
    case 10: tBlock(w, n); break;
    case 12: betaBlock(w, n); break;
    case 15: byObservationLogl(s, w, n); break;
    default: break;  // Weibull, multinomial, the program's own likelihood: no block
  }
  w.line("end;");
  w.line("run;");
}

// Pushes into the host's token stream.
int32_t pushLine(void* arg, const char* line, int32_t length) {
  // A failed push becomes 8, which Writer keeps in rc, so nothing more is pushed.
  return xttpshb(static_cast<TokenAnchor*>(arg), line, length) != 0 ? 8 : 0;
}

// xttpshx must succeed on the anchor before the first line is pushed. Success returns the caller's
// own negative code and failure returns 8. Lines pushed before a failure are not taken back here.
int32_t push(TvlProcState* s, int32_t part, int32_t pushed) {
  TokenAnchor* anchor = xtanch(s->compilerContext);
  if (!anchor || xttpshx(anchor) != 0) return 8;
  return tvlFamilyLines(s, part, pushLine, anchor) ? 8 : pushed;
}

}  // namespace

// The sink decides where the text goes, so the same text can be sent elsewhere than the token
// stream. A part other than link or variance yields the log likelihood text.
int32_t tvlFamilyLines(const TvlProcState* s, int32_t part, TvlLineSink sink, void* arg) {
  Writer w(sink, arg);
  if (part == TVL_FAMILY_LINK) linkText(s, w);
  else if (part == TVL_FAMILY_VARIANCE) varianceText(s, w);
  else loglText(s, w);
  return w.rc;
}

extern "C" {

// Success is -2 for the link text but -1 for the variance and log likelihood texts, so callers
// must not test for 0.
int32_t tvlcodm(TvlProcState* s) { return push(s, TVL_FAMILY_LINK, -2); }
int32_t tvlcodv(TvlProcState* s) { return push(s, TVL_FAMILY_VARIANCE, -1); }
int32_t tvlcodl(TvlProcState* s) { return push(s, TVL_FAMILY_LOGL, -1); }

int32_t tvlcodr(void) {
  // No state is passed in, so the anchor is requested with a null context instead of the state's
  // compiler context.
  TokenAnchor* anchor = xtanch(nullptr);
  if (!anchor || xttpshx(anchor) != 0) return 8;
  char line[10];
  // Five bytes include the terminating null; the length passed on is 4, so the null is not pushed.
  std::memcpy(line, "run;", 5);
  return xttpshb(anchor, line, 4) != 0 ? 8 : 0;
}

}  // extern "C"

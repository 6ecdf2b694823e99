/*
 * Feeds Tarnvel statement text through the real parser inside a session step and leaves the
 * resulting state and log open to inspection. The step text is built around a CSV data set that is
 * generated on first use and shared by later calls in the same process. Each run clears the log
 * before it starts, so the log helpers below answer for the latest run only and must be called
 * before the next one. Parsed state is reachable only through the check callback, while the step
 * body is still running; the slot table at the end is plain data, independent of these runs.
 */
#include "statements_fixture.h"

#include <unistd.h>

#include <cstring>
#include <fstream>

#include "parse/tvlprs.h"
#include "qor/runtime/step_output.h"
#include "qor/services.h"
#include "qor_test.h"
#include "statements/tvl_slots.h"

namespace tvltest {

// The function-local static doubles as the "already written" mark: the first call sets it and
// writes the file, and later calls return the same path without touching the disk.
std::string dataPath() {
  static std::string path;
  if (path.empty()) {
    // The process id keeps test processes that run at the same time from writing over each other's
    // file.
    path = ::testing::TempDir() + "/tarnvel_" + std::to_string(getpid()) + ".csv";
    // The stream lives only inside this block, so its destructor flushes and closes the file
    // before the path is returned to a caller that will read it.
    std::ofstream f(path);
    // The order of names here must match the order of values streamed in the loop, since only
    // position ties them together.
    f << "y,a,b,c,x,w,n,k,s,g\n";
    // Row i=7, for example, is 11.5,1,1,3,1.75,1,6,2,2,f. The formulas keep relations the
    // statements rely on: k is at most 4 and n at least 5, so events never exceed trials; y runs
    // from 1 to 17.5 and stays positive; s gives four subjects of three rows, each holding all
    // three levels of a; g is m for the first six rows and f for the rest.
    for (int i = 0; i < 12; i++)
      f << 1.5 * i + 1 << "," << i % 3 << "," << i % 2 << "," << i % 4 << "," << 0.25 * i << ",1," << 5 + i % 3
        << "," << i % 5 << "," << i / 3 << "," << (i < 6 ? "m" : "f") << "\n";
  }
  return path;
}

int64_t readBack(const std::string& text, const std::function<void(TvlProcState&)>& check) {
  return readBackOn(dataPath(), text, check);
}

// The text lands directly after DATA=, still inside the procedure statement. It must therefore
// begin with procedure options or with a semicolon that closes them: "; model y = x;" gives
// "TARNVEL DATA='...' ; model y = x;", while a text starting with "model" would have that word
// read among the options.
int64_t readBackOn(const std::string& path, const std::string& text, const std::function<void(TvlProcState&)>& check) {
  std::string step = "TARNVEL DATA='" + path + "' " + text;
  // Without this, a message from an earlier run could satisfy a later logged() check.
  qortest::clearLog();
  return qortest::session().runStep(
      "TARNVEL",
      [&] {
        xinit(nullptr);
        // The state is a local of the step body, so check has to copy out what it needs; a pointer
        // or reference to it dangles once the step is over.
        TvlProcState s;
        // Zeroing comes before the parser so that fields it does not set read as 0 or null, not as
        // stack garbage.
        std::memset(&s, 0, sizeof s);
        tvlprs(&s, nullptr);
        // The test is needed because calling an empty std::function throws, and the default
        // argument is empty. The callback is reached only if tvlprs returns, so callers preset
        // their variables to values such as -9 that show when it did not run.
        if (check) check(s);
        // The code is read after check, so a callback that runs further stages on the state can
        // still change what the step ends with.
        xexit(s.returnCode, 0);
      },
      step, 1);
}

// Keeps log order and repeats, so catalog 839 number 4 logged twice gives "839/4" twice. Entries
// with a negative catalog are skipped, which means an empty result does not prove an empty log.
std::vector<std::string> loggedNumbers() {
  std::vector<std::string> out;
  for (const auto& e : qortest::logEntries())
    if (e.catalog >= 0) out.push_back(std::to_string(e.catalog) + "/" + std::to_string(e.number));
  return out;
}
bool logged(int catalog, int number) { return qortest::findMessage(catalog, number) != nullptr; }
// Counts every occurrence, for tests where a message must appear an exact number of times and
// logged() would accept one or many alike.
int countLogged(int catalog, int number) {
  int n = 0;
  for (const auto& e : qortest::logEntries())
    if (e.catalog == catalog && e.number == number) n++;
  return n;
}
// An empty result means either that the message was not logged or that it had no arguments; pair
// it with logged() to tell these apart. The vector is a copy, so it outlives the next clearing of
// the log.
std::vector<std::string> loggedArgs(int catalog, int number) {
  const auto* e = qortest::findMessage(catalog, number);
  return e ? e->args : std::vector<std::string>{};
}

// The statements' slots and flags (as the later stages read them).
const std::vector<SlotUse> kSlotTable = {
    {"TARNVEL", "by s; model y = x;", "BY variables", TVL_P_BY, -1},
    {"TARNVEL", "class a; model y = a;", "CLASS variables", TVL_P_CLASS, -1},
    {"TARNVEL", "id x; model y = x;", "ID variables", TVL_P_ID, -1},
    {"TARNVEL", "weight w; model y = x;", "WEIGHT variable", TVL_P_WEIGHT, -1},
    {"TARNVEL", "freq w; model y = x;", "FREQ variable", TVL_P_FREQ, -1},
    {"TARNVEL", "class a(ref='1'); model y = a;", "CLASS REF= positions", TVL_P_CLASS_REF_AT, -1},
    {"TARNVEL", "class a(ref=first); model y = a;", "CLASS REF= codes", TVL_P_CLASS_REF_CODES, -1},
    {"TARNVEL", "class a(ref='1'); model y = a;", "CLASS REF= texts", TVL_P_CLASS_REF_TEXTS, -1},
    {"TARNVEL", "class a / ref=last; model y = a;", "CLASS-wide REF=", TVL_P_CLASS_REF_ALL, -1},
    {"TARNVEL", "class a / truncate=4; model y = a;", "TRUNCATE=", TVL_P_TRUNCATE, -1},
    {"TARNVEL", "class a / truncate=4; model y = a;", "TRUNCATE", -1, TVL_PB_TRUNCATE},
    {"TARNVEL", "method=mspl; model y = x;", "METHOD=", TVL_P_METHOD, -1},
    {"TARNVEL", "noclprint=3; model y = x;", "NOCLPRINT=", TVL_P_NOCLPRINT, -1},
    {"TARNVEL", "singular=1e-10; model y = x;", "SINGULAR=", TVL_P_SINGULAR, -1},
    {"TARNVEL", "empirical=mbn(d=3 r=0.5 nodf); model y = x;", "EMPIRICAL type", TVL_P_EMPTYPE, -1},
    {"TARNVEL", "empirical=mbn(d=3 r=0.5 nodf); model y = x;", "MBN D=", TVL_P_MBN_D, -1},
    {"TARNVEL", "empirical=mbn(d=3 r=0.5 nodf); model y = x;", "MBN NODF", -1, TVL_PB_MBN_NODF},
    {"TARNVEL", "method=quad(qpoints=5 qtol=1e-6); model y = x;", "QPOINTS=", TVL_P_QPOINTS, -1},
    {"TARNVEL", "method=quad(qpoints=5 qtol=1e-6); model y = x;", "QTOL=", TVL_P_QTOL, -1},
    {"TARNVEL", "method=composite(maxndiff=4 covtype=full); model y = x;", "MAXNDIFF=", TVL_P_MAXNDIFF, -1},
    {"TARNVEL", "method=composite(maxndiff=4 covtype=full); model y = x;", "COVTYPE=", TVL_P_COVTYPE, -1},
    {"TARNVEL", "thread(nthreads=3 bufsize=64); model y = x;", "NTHREADS=", TVL_P_NTHREADS, -1},
    {"TARNVEL", "plots=residualpanel(ilink blup); model y = x;", "RESIDUALPANEL options", TVL_P_RESPANEL_OPTS, -1},
    {"TARNVEL", "plots=residualpanel(ilink blup); model y = x;", "RESIDUALPANEL", -1, TVL_PB_RESIDUALPANEL},
    {"TARNVEL", "plots=studentpanel; model y = x;", "STUDENTPANEL", -1, TVL_PB_STUDENTPANEL},
    {"TARNVEL", "plots=pearsonpanel; model y = x;", "PEARSONPANEL", -1, TVL_PB_PEARSONPANEL},
    {"TARNVEL", "plots=boxplot(npanel=4 fixed); model y = x;", "BOXPLOT options", TVL_P_BOX_OPTS, -1},
    {"TARNVEL", "plots=boxplot(npanel=4 fixed); model y = x;", "BOXPLOT NPANEL= values", TVL_P_NPANEL, -1},
    {"TARNVEL", "plots=boxplot(npanel=4 fixed); model y = x;", "BOXPLOT", -1, TVL_PB_BOXPLOT},
    {"TARNVEL", "outdesign(x=xx novar)=od; model y = x;", "OUTDESIGN X=", TVL_P_OUTDESIGN_X, -1},
    {"MODEL", "model y = a x / dist=poisson link=log;", "MODEL response", TVL_M_RESPONSE, -1},
    {"MODEL", "model y = a x / dist=poisson link=log;", "MODEL effects", TVL_M_EFFECTS, -1},
    {"MODEL", "model y = a x / dist=poisson link=log;", "DIST=", TVL_M_DIST, -1},
    {"MODEL", "model y = a x / dist=poisson link=log;", "LINK=", TVL_M_LINK, -1},
    {"MODEL", "model y = x / link=power(0.5);", "POWER(λ)", TVL_M_POWER, -1},
    {"MODEL", "model y = x / dist=t(5);", "T(ν)", TVL_M_TDF, -1},
    {"MODEL", "model y = x / ddfm=kr(firstorder);", "DDFM=", TVL_M_DDFM, -1},
    {"MODEL", "model y = x / ddfm=kr(firstorder);", "KENWARDROGER(FIRSTORDER)", -1, TVL_MB_KR_FIRSTORDER},
    {"MODEL", "model y = x / htype=1 2;", "HTYPE=", TVL_M_HTYPE, -1},
    {"MODEL", "model y = x / offset=w;", "OFFSET=", TVL_M_OFFSET, -1},
    {"MODEL", "model k/n = x;", "events/trials", -1, TVL_MB_EVENTS_TRIALS},
    {"MODEL", "class g; model g(event='m' order=data) = x / dist=binary;", "response EVENT=", TVL_M_RESP_EVENT, -1},
    {"MODEL", "class g; model g(event='m' order=data) = x / dist=binary;", "response ORDER=", TVL_M_RESP_ORDER, -1},
    {"RANDOM", "model y = x; random intercept / subject=s type=un(2) g v=1 2;", "RANDOM effects", TVL_R_EFFECTS, -1},
    {"RANDOM", "model y = x; random intercept / subject=s type=un(2) g v=1 2;", "SUBJECT=", TVL_R_SUBJECT, -1},
    {"RANDOM", "model y = x; random intercept / subject=s type=un(2) g v=1 2;", "TYPE= code", TVL_R_TYPE, -1},
    {"RANDOM", "model y = x; random intercept / subject=s type=un(2) g v=1 2;", "TYPE= order", TVL_R_ORDER, -1},
    {"RANDOM", "model y = x; random intercept / subject=s type=un(2) g v=1 2;", "V= subjects", TVL_R_V, -1},
    {"RANDOM", "model y = x; random intercept / subject=s type=un(2) g v=1 2;", "G", -1, TVL_RB_G},
    {"RANDOM", "model y = x; random _residual_ / subject=s;", "residual item", -1, TVL_RB_RESIDUAL_ITEM},
    {"RANDOM", "model y = x; random x / type=pspline(degree=2 diff=1);", "P-spline degree", TVL_R_PS_DEGREE, -1},
    {"RANDOM", "model y = x; random x / type=rsmooth(3) knotmethod=equal(8);", "RSMOOTH order", TVL_R_RSM_ORDER, -1},
    {"RANDOM", "model y = x; random x / type=rsmooth(3) knotmethod=equal(8);", "EQUAL counts", TVL_R_EQUAL, -1},
    {"NLOPTIONS", "model y = x; nloptions tech=newrap socket=here;", "TECHNIQUE=", TVL_N_TECHNIQUE, -1},
    {"NLOPTIONS", "model y = x; nloptions tech=newrap socket=here;", "SOCKET=", TVL_N_SOCKET, -1},
    {"OUTPUT", "model y = x; output out=o pred(ilink)=p / allstats;", "OUTPUT statistics", TVL_O_STATS, -1},
    {"OUTPUT", "model y = x; output out=o pred(ilink)=p / allstats;", "OUTPUT names", TVL_O_NAMES, -1},
    {"OUTPUT", "model y = x; output out=o pred(ilink)=p / allstats;", "ALLSTATS", -1, TVL_OB_ALLSTATS},
    {"COVTEST", "model y = x; covtest 'z' zerog / cl(type=plr) wght=1 2;", "COVTEST test", TVL_C_TEST, -1},
    {"COVTEST", "model y = x; covtest 'z' zerog / cl(type=plr) wght=1 2;", "COVTEST WGHT=", TVL_C_WGHT, -1},
    {"COVTEST", "model y = x; covtest 'z' zerog / cl(type=plr) wght=1 2;", "COVTEST CL TYPE=", TVL_C_CL_TYPE, -1},
    {"PARMS", "model y = x; parms (1) (2) / hold=1;", "PARMS values", TVL_PA_VALUES, -1},
    {"PARMS", "model y = x; parms (1) (2) / hold=1;", "PARMS HOLD=", TVL_PA_HOLD, -1},
    {"LSMEANS", "class a; model y = a; lsmeans a / adjust=simulate(seed=5 nsamp=10) bylevel;", "ADJUST=", TVL_S_ADJUST, -1},
    {"LSMEANS", "class a; model y = a; lsmeans a / adjust=simulate(seed=5 nsamp=10) bylevel;", "SIMULATE SEED=", TVL_S_SIM_SEED, -1},
    {"LSMEANS", "class a; model y = a; lsmeans a / adjust=simulate(seed=5 nsamp=10) bylevel;", "BYLEVEL", -1, TVL_LB_BYLEVEL},
    {"LSMESTIMATE", "class a; model y = a; lsmestimate a 1 -1 / seed=3 joint(bounds=0 1) upper;", "LSMESTIMATE SEED=", TVL_E_SEED, -1},
    {"LSMESTIMATE", "class a; model y = a; lsmestimate a 1 -1 / seed=3 joint(bounds=0 1) upper;", "JOINT BOUNDS=", -1, TVL_EB_BOUNDS},
};

}  // namespace tvltest

// The NLOPTIONS statement as the optimization bridge reads it: each given
// setting by its keyword, so that none is left unread here.
#include "fit/tvl_nloptions_text.h"

#include "qor/parsed_statement.h"
#include "qor/services.h"
#include "state/tvl_step.h"
#include "statements/tvl_slots.h"

namespace {

// Valued settings: the slot, the keyword and the slot of a second value (-1 none).
struct SlotSetting {
  int slot;
  const char* key;
  int second;
};
const SlotSetting kSlotSettings[] = {
    {2, "VERSION", -1},   {4, "LINESEARCH", -1}, {5, "INSTEP", -1},      {6, "LSPRECISION", -1},
    {7, "MAXSTEP", 8},    {10, "INFSTEP", -1},   {11, "MAXITER", 12},    {13, "MAXFUNC", -1},
    {14, "ABSFCONV", 15}, {16, "ABSGCONV", 17},  {18, "ABSXCONV", 19},   {20, "GCONV", 21},
    {22, "XCONV", 23},    {24, "FCONV", 25},     {26, "FCONV2", 27},     {28, "GCONV2", 29},
    {30, "MAXTIME", -1},  {31, "FSIZE", -1},     {32, "XSIZE", -1},      {33, "ABSCONV", -1},
    {34, "MINITER", -1},  {35, "RESTART", -1},   {37, "SINGULAR", -1},   {38, "HESCAL", -1},
    {39, "ASINGULAR", -1}, {40, "MSINGULAR", -1}, {41, "VSINGULAR", -1}, {42, "LCEPSILON", -1},
    {43, "LCDEACT", -1},  {44, "LCSINGULAR", -1}, {45, "COVFUZZ", -1},   {46, "RANDOM", -1},
};

// Switches: the flag, the keyword and the slot of its optional value (-1 none).
struct SwitchSetting {
  int bit;
  const char* key;
  int value;
};
const SwitchSetting kSwitchSettings[] = {
    {1, "DAMPSTEP", 9}, {2, "INHESSIAN", 36}, {3, "DIAHES", -1},    {4, "NOPRINT", -1},
    {5, "PALL", -1},    {6, "PSHORT", -1},    {7, "PSUMMARY", -1},  {8, "PHISTORY", -1},
    {9, "PLONG", -1},   {10, "PHISTPARMS", -1}, {11, "NOMISS", -1},
};

// UPDATE= codes of the grammar.
const char* const kUpdates[] = {"", "DBFGS", "DDFP", "BFGS", "DFP", "PB", "FR", "PR", "CD"};
constexpr int kUpdateSlot = 3;

std::string number(double v) {
  char buffer[40];
  xpsstr(buffer, (int64_t)sizeof buffer, "%.17g", v);
  return buffer;
}

}  // namespace

std::string tvlNloptionsText(const ParsedStatement* st) {
  std::string text;
  const int32_t update = tvlHas(st, kUpdateSlot) ? (int32_t)tvlNum(st, kUpdateSlot, 0) : 0;
  if (update >= 1 && update <= 8) text += std::string("UPDATE=") + kUpdates[update] + " ";
  for (const SlotSetting& k : kSlotSettings) {
    if (!tvlHas(st, k.slot)) continue;
    text += std::string(k.key) + "=" + number(tvlNum(st, k.slot, 0));
    if (k.second >= 0 && tvlHas(st, k.second)) text += " " + number(tvlNum(st, k.second, 0));
    text += " ";
  }
  for (const SwitchSetting& k : kSwitchSettings) {
    if (!tvlBit(st, k.bit)) continue;
    text += k.key;
    if (k.value >= 0 && tvlHas(st, k.value)) text += "=" + number(tvlNum(st, k.value, 0));
    text += " ";
  }
  return text;
}

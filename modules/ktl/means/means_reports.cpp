// Reports of critical values that could not be found.
#include "means/means_displays.h"
#include "means/means_output.h"
#include "qor/distributions/waller_duncan.h"
#include "qor/services.h"

// Counts back over trailing blanks and null bytes; "AB" padded to 4 gives 2, and an all-blank text
// gives 0.
int32_t mnTrimmedLength(const char* text, int32_t length) {
  while (length > 0 && (text[length - 1] == ' ' || text[length - 1] == '\0')) length--;
  return length;
}

void zmcfail(char letter, int32_t parameter, void*, double level, double df) {
  const int32_t m = letter == 'F' ? 88 : letter == 'M' ? 90 : letter == 'Q' ? 92 : letter == 'D' ? 94
                    : letter == 'C' ? 144 : 0;
  // A letter outside the list produces no output. For the others the log number follows the note
  // number: Q writes note 92 and logs 93.
  if (m == 0) return;
  mnNote(vepmsgs(183, m, parameter, level, df), 'l');
  xpmlog(183, m + 1);
}

void zmcrprt(MeansCompareContext* c, int32_t kind, int32_t method, void* group) {
  if (method == MC_WALLER) {
    const int32_t k = c->active_levels;
    if (k < 3) {
      xpmlog(183, 1);
      mnNote(mnText(1), 'l');
      return;
    }
    double tb = 0;
    const int32_t st = zbayest(c->noint ? k : k - 1, &tb, c->kratio, c->effect_f, c->error_df);
    // The status selects the note: 3 gives note 4, while -1 or less falls back to note 2.
    mnNote(mnText(st + 1 > 0 ? st + 1 : 2), 'l');
    xpmlog(183, 7);
    return;
  }
  char letter = 0;
  int32_t parameter = 0;
  double level = 0;
  // Without failure terms for the method, nothing is reported.
  if (zmcFailureTerms(c, kind, method, &letter, &parameter, &level))
    zmcfail(letter, parameter, group, level, c->error_df);
}

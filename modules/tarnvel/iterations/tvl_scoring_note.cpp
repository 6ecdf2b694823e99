/*
 * Turns the scoring outcome of a run into at most one note on the main table builder.
 */
#include "iterations/tvl_scoring_note.h"

#include <algorithm>

#include "tables/tvl_builder_setup.h"
#include "tables/tvl_table_builder.h"
#include "qor/services.h"
#include "state/tvl_parm_block.h"
#include "state/tvl_state.h"

void tvlScoringNote(TvlProcState* s, int32_t iterations) {
  const TvlParmBlock* pb = s->parmBlock;
  if (!pb) return;
  const int32_t stopped = pb->scoringStopIter;
  char text[512];
  int64_t length = 0;
  // With iterations 3, a stop at 3 is reported; 5 or -1 falls through to the scoringLeft test.
  if (stopped >= 0 && stopped <= iterations) length = xpmstr(text, sizeof text, 839, 71, (int64_t)stopped);
  else if (s->scoringLeft >= 0) length = xpmstr(text, sizeof text, 839, 72);
  // At most 511 here; 0, when neither text applied, writes no note.
  length = std::min<int64_t>(length, (int64_t)sizeof text - 1);
  if (length > 0) tvlnote(tvlMainBuilder(s), length, text, -1);
}

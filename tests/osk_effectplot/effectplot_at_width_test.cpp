// Fixed values shortened to ATWIDTH= in the plot titles: CLASS levels that
// read alike once cut (sleepstudy's subjects 308 and 309 at two characters)
// and any shortened continuous values (trees' heights at two characters,
// against five digits) are reported once with 505/563 and a warning code;
// levels that stay distinct, or a width that shortens nothing, are not.
#include <gtest/gtest.h>

#include <string>

#include "core/catalog.h"
#include "effectplot_fixture.h"

namespace osk_effectplot_effectplot_at_width_test {

using namespace effectplot;

TEST(EffectPlotAtWidth, ShortenedFixedValuesThatReadAlikeAreReported) {
  const qor::host::CatalogEntry* e = qor::host::findCatalogEntry(505, 563);
  ASSERT_TRUE(e && e->text);
  const std::string alike = e->text;
  const struct {
    const char* fit;
    const char* at;
    bool reported;
  } cases[] = {
      {"proc norva data=sleepstudy; class Subject; model Reaction = Days Subject; store fits.m; run;",
       "fit(x=Days) / at Subject='308' '309' atwidth=2", true},
      {"proc norva data=sleepstudy; class Subject; model Reaction = Days Subject; store fits.m; run;",
       "fit(x=Days) / at Subject='308' '309' atwidth=3", false},
      {"proc norva data=sleepstudy; class Subject; model Reaction = Days Subject; store fits.m; run;",
       "fit(x=Days) / at Subject='308' '330' atwidth=2", false},
      {"proc norva data=trees; model Volume = Girth Height; store fits.m; run;",
       "fit(x=Girth) / at Height=70 80 atwidth=2", true},
      {"proc norva data=trees; model Volume = Girth Height; store fits.m; run;",
       "fit(x=Girth) / at Height=70 80", false},
  };
  const std::string dir = oskstore::freshDir("effectplot_atwidth");
  const std::string fits = "libname fits '" + dir + "';\n";
  for (const auto& c : cases) {
    PlotRun r = run(dir, fits + c.fit + "\nproc dru restore=fits.m noinfo; effectplot " + c.at + "; run;");
    EXPECT_EQ(r.log.find(alike) != std::string::npos, c.reported) << c.at << "\n" << r.log;
    EXPECT_EQ(r.exitCode, c.reported ? 1 : 0) << c.at;
    EXPECT_FALSE(plots(r.doc).empty()) << c.at;
  }
}

}  // namespace osk_effectplot_effectplot_at_width_test

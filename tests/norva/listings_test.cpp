// Detail listings of vectors and matrices as the print stream shows them.
#include <unistd.h>

#include <cstdio>
#include <string>

#include "tables/nrv_listings.h"
#include "qor/services.h"
#include "qor_test.h"

namespace {

// The listing lines body prints to the print destination.
std::string Listing(const std::function<void()>& body) {
  std::FILE* f = std::tmpfile();
  std::FILE* old = qortest::session().listingStream();
  qortest::session().setListingStream(f);
  qortest::runInStep([&] {
    xpselec(nullptr, -1);
    body();
    xpselec(nullptr, 0);
  });
  qortest::session().setListingStream(old);
  std::fflush(f);
  std::rewind(f);
  std::string text;
  char buf[4096];
  size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) text.append(buf, n);
  std::fclose(f);
  return text;
}

const std::string kRuler = " -------------------------------------------------------------------- \n";

TEST(Listings, CaptionedListings) {
  const double a[3] = {1, 2, 3};  // the 2 x 2 packed matrix (1, 2; 2, 3)
  EXPECT_EQ(Listing([&] { nrvpsym("hess1", a, 2); }),
            "hess1 =\n        1.000000    2.000000 \n        2.000000    3.000000 \n");
  const double d[6] = {1, 2, 3, 4, 5, 6};
  EXPECT_EQ(Listing([&] { nrvprec("m", d, 2, 3); }),
            "m =\n        1.000000    2.000000    3.000000 \n        4.000000    5.000000    6.000000 \n");
  EXPECT_EQ(Listing([&] { nrvpvd("v", d, 2); }), "v =   1.000000    2.000000 \n");
  // An order of 0: the caption block only.
  EXPECT_EQ(Listing([&] { nrvpsym("Information matrix", a, 0); }), "Information matrix =\n     \n");
}

TEST(Listings, RuledListings) {
  const double a[7] = {1, 2, 3, 4, 5, 6, 7};
  // Length 6: three rows of 1, 2 and 3 elements.
  EXPECT_EQ(Listing([&] { nrvshsym("%4.0f", a, 6); }),
            kRuler + "    1\n    2   3\n    4   5   6\n" + kRuler);
  // Not triangular: the largest complete triangle.
  EXPECT_EQ(Listing([&] { nrvshsym("%4.0f", a, 7); }),
            kRuler + "    1\n    2   3\n    4   5   6\n" + kRuler);
  EXPECT_EQ(Listing([&] { nrvshsq("%2.0f", a, 2); }), kRuler + "  1 2\n  3 4\n" + kRuler);
  EXPECT_EQ(Listing([&] { nrvshnp("%2.0f", a, 0, 3); }), kRuler + kRuler);
}

}  // namespace

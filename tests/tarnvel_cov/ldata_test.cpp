// The LDATA= coefficient matrices of LIN(q) blocks read from small data
// sets: the long and the wide form, the rows that are ignored, the missing
// values and variables with their messages.
#include <gtest/gtest.h>

#include <cmath>
#include <fstream>
#include <string>
#include <unistd.h>
#include <vector>

#include "covariance/tvl_cov.h"
#include "covariance/tvl_cov_blocks.h"
#include "data/dataset_refs.h"
#include "qor/gcb.h"
#include "qor/hk_handle.h"
#include "qor_test.h"
#include "state/tvl_state.h"

namespace {

struct Read {
  int64_t stepCode = 0;
  int32_t rc = -1;
  std::vector<double> matrices;  // q packed t x t matrices
};

// Writes the CSV text and reads it as the LDATA= data set of a LIN(q) block
// of order t.
Read readLin(const std::string& name, const std::string& csv, int32_t q, int32_t t) {
  const std::string path = "/tmp/tvlcov_ldata_" + std::to_string(getpid()) + "_" + name + ".csv";
  std::ofstream(path) << csv;
  Read out;
  qortest::clearLog();
  TvlProcState s{};
  out.stepCode = qortest::runInStep([&] {
    const uint32_t options[4] = {1, 0, 0, 0};
    s.workPool = hkPoolCreate(Exported_HKHandle, options, 0, "ldata test");
    qor::host::DataSetError e;
    TvlLinData lin{};
    lin.order = q;
    lin.data = qor::host::openInputDataSet("'" + path + "'", "", &e);
    ASSERT_NE(lin.data, nullptr) << e.text;
    xbynext(lin.data);
    TvlRandomEffect b{};
    b.structure = TVL_COV_LIN;
    b.order = q;
    b.lin = &lin;
    out.rc = tvlReadLinData(&s, &b, t);
    if (lin.matrices) out.matrices.assign(lin.matrices, lin.matrices + q * t * (t + 1) / 2);
    s.workPool->ops->destroy(s.workPool);
    s.workPool = nullptr;
  });
  // A step that ended inside the reading leaves the pool.
  if (s.workPool) s.workPool->ops->destroy(s.workPool);
  std::remove(path.c_str());
  return out;
}

TEST(TarnvelCovLdata, LongAndWideForms) {
  // Long form: (Row, Col) and (Col, Row) are one element; Parm 0, Parm 3 and
  // Row 4 are ignored, a missing Value stores 0.
  const Read l = readLin("long",
                         "Parm,Row,Col,Value\n1,1,1,2\n1,2,1,0.5\n1,3,3,4\n2,1,3,7\n2,2,2,.\n0,1,1,9\n3,1,1,9\n"
                         "1,4,1,9\n2,2,2,.\n",
                         2, 3);
  EXPECT_EQ(l.rc, 0);
  EXPECT_EQ(l.matrices, (std::vector<double>{2, 0.5, 0, 0, 0, 4, 0, 0, 0, 7, 0, 0}));
  // Wide form with the columns for 1 and 3 only: column 2 is 0 in every
  // listed row; a missing value leaves the element as it was.
  const Read w = readLin("wide", "Parm,Row,Col1,Col3\n1,1,1,5\n1,3,2,6\n1,2,3,.\n1,3,.,8\n", 1, 3);
  EXPECT_EQ(w.rc, 0);
  EXPECT_EQ(w.matrices, (std::vector<double>{1, 3, 0, 2, 0, 8}));
}

TEST(TarnvelCovLdata, MissingValuesAndVariables) {
  // A missing Row ends the reading with 812 and result 2.
  const Read row = readLin("missing_row", "Parm,Row,Col,Value\n1,1,1,2\n1,.,1,3\n", 1, 2);
  EXPECT_EQ(row.rc, 2);
  const auto* m = qortest::findMessage(839, 812);
  ASSERT_NE(m, nullptr);
  EXPECT_EQ(m->args, (std::vector<std::string>{"LDATA=", "Row"}));
  // Without Row and Value: 810 for the first, 811 for the second; the step
  // ends with 1012.
  const Read vars = readLin("no_row", "Parm,Col\n1,1\n", 1, 2);
  EXPECT_EQ(vars.stepCode, 1012);
  const auto* first = qortest::findMessage(839, 810);
  ASSERT_NE(first, nullptr);
  EXPECT_EQ(first->args[0], "2");
  EXPECT_EQ(first->args[1], "Row");
  const auto* second = qortest::findMessage(839, 811);
  ASSERT_NE(second, nullptr);
  EXPECT_EQ(second->args[0], "Value");
  // A character Parm: 809 with the variable and LDATA=, then 1012.
  const Read text = readLin("text_parm", "Parm,Row,Col,Value\na,1,1,2\n", 1, 2);
  EXPECT_EQ(text.stepCode, 1012);
  const auto* notNumeric = qortest::findMessage(839, 809);
  ASSERT_NE(notNumeric, nullptr);
  EXPECT_EQ(notNumeric->args[0], "Parm");
  EXPECT_EQ(notNumeric->args[1], "LDATA=");
}

}  // namespace

// The zero-inflation part of a model in the store, on a fixture: the oats
// model restored from a store serves as the part's levelized model (z = 20
// design columns, three CLASS variables) beside a main model of p = 20. The
// part is written by the service's writer, read back whole, and refused with
// nothing attached when a record of it cannot be so.
#include <algorithm>
#include <cmath>

#include "core/host_services.h"
#include "core/osk_service.h"
#include "qor/effects/levelize_class_var.h"
#include "qor/effects/levelize_effect.h"
#include "qor/effects/levelize_handle.h"
#include "qor/effects/levelize_model.h"
#include "store/osk_store.h"
#include "store/osk_zi_record.h"
#include "store_fixture.h"
#include "store_reader.h"

namespace osk_store_zero_inflation_test {

namespace {

using oskstore::find;
using qor::host::ItemNode;

// Checks that the zero-inflation part of a model survives the store and is used in scoring. Suite
// setup fits the oats model, restores its levelized model and lets the service write that with
// made-up estimates and covariance rows to a store of its own, whose bytes stay in image_. One
// test reads the part back, one grafts it onto the stored fit and compares the scores with a
// hand-computed probability, and one spoils decoded copies and expects a refusal. That last test
// overwrites the shared store file and must put the image back, because read opens the file and
// not the image.
constexpr int64_t kZ = 20, kP = 20, kRows = kZ * kP + kZ * (kZ + 1) / 2;

// The values differ for each index, so an estimate that lands in the wrong place is noticed:
// gamma(0) is -1/3, gamma(1) is -1/12.
double gamma(int64_t i) { return 0.25 * (double)i - 1.0 / 3.0; }
double row(int64_t i) { return std::sin((double)i) / 7.0; }

class ZeroInflation : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    dir_ = new std::string(oskstore::freshDir("zi"));
    ASSERT_EQ(oskstore::runHere(*dir_, oskstore::oatsFitFrom("d.oats")), 0);
    // The part, written into a store of its own by the service's writer.
    qortest::runInStep([&] {
      OskContext b{};
      ASSERT_EQ(oskEntry(&b), 0);
      // Both handles are in use at the same time, so each gets a text buffer of its own.
      char inBuffer[1024], outBuffer[1024];
      OskStoreHandle* in = oskstore::newStoreHandle(&b, "FITS.OATSFIT", inBuffer, sizeof inBuffer);
      b.stores->inputStore = in;
      b.currentStore = in;
      LevelizeHandle descriptor{};
      b.stores->model = &descriptor;
      // These tasks restore the model from the input store in this order; descriptor.model is used
      // only after them.
      for (int32_t task : {5, 6, 8, 9}) ASSERT_EQ(zoskisTask(&b, task), 0) << task;
      ASSERT_EQ(descriptor.model->columnCount, kZ);
      std::vector<double> estimates(kZ), rows(kRows);
      for (int64_t i = 0; i < kZ; i++) estimates[(size_t)i] = gamma(i);
      // There are 610 values: 20 * 20 = 400 for z against p, and 20 * 21 / 2 = 210 for the
      // triangle of z with itself.
      for (int64_t i = 0; i < kRows; i++) rows[(size_t)i] = row(i);
      // The record only borrows the restored model and the two local vectors, so it is taken off
      // the service again before oskTerminate.
      OskZiRecord zi{descriptor.model, estimates.data(), rows.data(), 2};
      OskStoreHandle* out = oskstore::newStoreHandle(&b, "FITS.ZIPART", outBuffer, sizeof outBuffer);
      ASSERT_EQ(zoskisOpen(out, 2), 0u);
      b.stores->outputStore = out;
      b.stores->ziRecord = &zi;
      EXPECT_EQ(zoskisReadWriteZI(&b, 8), 0);
      // The store is closed directly, and the handle's two pointers are cleared next so that
      // nothing uses the closed store through them.
      EXPECT_EQ(xysclos(out->store, 1), 0u);
      out->store = out->groupItem = nullptr;
      b.stores->outputStore = nullptr;
      b.stores->ziRecord = nullptr;
      oskTerminate(&b, 0);
    });
    // Read only after the step has closed the store, so the image is the finished file.
    image_ = new std::vector<uint8_t>(oskstore::readBytes(*dir_ + "/zipart.qis"));
  }
  static void TearDownTestSuite() {
    delete dir_;
    delete image_;
  }
  // Reads the part of FITS.ZIPART beside a main model of p columns; check
  // sees the record when one was attached. The result of the read.
  static int32_t read(const std::function<void(const OskZiRecord*)>& check) {
    // A step that stops before the read returns -1, which is neither the 0 nor the 2 the tests
    // expect.
    int32_t rc = -1;
    qortest::runInStep([&] {
      OskContext b{};
      ASSERT_EQ(oskEntry(&b), 0);
      char buffer[1024];
      OskStoreHandle* in = oskstore::newStoreHandle(&b, "FITS.ZIPART", buffer, sizeof buffer);
      b.stores->inputStore = in;
      b.currentStore = in;
      LevelizeModel main{};
      // The main model is nothing but its column count here. The reader needs p, since the length
      // of the covariance rows depends on it as well as on z.
      main.columnCount = (int32_t)kP;
      LevelizeHandle descriptor{};
      descriptor.model = &main;
      b.stores->model = &descriptor;
      rc = zoskisReadWriteZI(&b, 1);
      check(static_cast<const OskZiRecord*>(b.stores->ziRecord));
      // The descriptor points at a model on the stack, so it is detached before oskTerminate can
      // reach it.
      b.stores->model = nullptr;
      oskTerminate(&b, 0);
    });
    return rc;
  }
  static std::string* dir_;
  static std::vector<uint8_t>* image_;
};
std::string* ZeroInflation::dir_ = nullptr;
std::vector<uint8_t>* ZeroInflation::image_ = nullptr;

TEST_F(ZeroInflation, ThePartReadsBackWhole) {
  oskstore::Store s = oskstore::decode(*image_);
  ASSERT_EQ(s.status, 0u);
  std::vector<std::string> items;
  for (const auto& c : find(s.root.get(), "ZIInfo")->children) items.push_back(c->name);
  EXPECT_EQ(items, (std::vector<std::string>{"ZIModel", "ZILink", "ZIGamma", "ZICov"}));
  items.clear();
  for (const auto& c : find(s.root.get(), "ZIInfo/ZIModel")->children) items.push_back(c->name);
  EXPECT_EQ(items, (std::vector<std::string>{"ZLEVMOD", "Names", "Effects", "Classvars"}));
  // The record is 79 bytes long: 17 four-byte integers, then 11 single bytes. The refusal cases
  // below change integers 14 and 16 of it, counted from 0.
  EXPECT_EQ(find(s.root.get(), "ZIInfo/ZIModel/ZLEVMOD")->bytes.size(), 17u * 4 + 11);
  // "Names" has no leading count: the first text is "Intercept".
  EXPECT_EQ(oskstore::at<int32_t>(find(s.root.get(), "ZIInfo/ZIModel/Names")->bytes, 0), 9);
  EXPECT_EQ(find(s.root.get(), "ZIInfo/ZIGamma")->bytes.size(), 8u * kZ);
  EXPECT_EQ(find(s.root.get(), "ZIInfo/ZICov")->bytes.size(), 8u * kRows);

  EXPECT_EQ(read([](const OskZiRecord* zi) {
              ASSERT_NE(zi, nullptr);
              EXPECT_EQ(zi->linkCode, 2);
              // Compared exactly, as the doubles are stored in binary and must come back
              // unchanged.
              for (int64_t i = 0; i < kZ; i++) EXPECT_EQ(zi->estimates[i], gamma(i)) << i;
              for (int64_t i = 0; i < kRows; i++) EXPECT_EQ(zi->covarianceRows[i], row(i)) << i;
              const LevelizeModel* m = zi->levelizedModel;
              ASSERT_NE(m, nullptr);
              EXPECT_EQ(m->columnCount, kZ);
              // Intercept, Variety, nitro and Variety*nitro take 1 + 3 + 4 + 12 = 20 columns. The
              // CLASS variable with six levels belongs to none of them, yet it is kept in the
              // list.
              ASSERT_EQ(m->effectCount, 4);
              EXPECT_STREQ(m->effects[3].name, "Variety*nitro");
              EXPECT_EQ(m->effects[3].classCount, 2);
              ASSERT_EQ(m->classCount, 3);
              const int32_t levels[3] = {6, 3, 4};
              for (int32_t k = 0; k < 3; k++) EXPECT_EQ(m->classVars[k].levelCount, levels[k]) << k;
              EXPECT_EQ(std::string(m->classVars[2].levelTexts[1], 3), "0.2");
            }),
            0);
}

// The oats fit stored with the part beside it and the zero-inflation flag
// of its environment set: SCORE writes PZero, the part's probability w at
// each row's own design row (Intercept, Variety, nitro, Variety*nitro with
// the gammas above), and the zero-inflated mean (1 - w) mu as Predicted
// (identity link), mu the fit's prediction without the part.
TEST_F(ZeroInflation, ScoreOfAStoredZeroInflatedModel) {
  oskstore::Store s = oskstore::decode(oskstore::readBytes(*dir_ + "/oatsfit.qis"));
  oskstore::Store part = oskstore::decode(*image_);
  ASSERT_TRUE(s.status == 0 && part.status == 0);
  auto& items = part.root->children;
  auto zi = std::find_if(items.begin(), items.end(), [](const auto& c) { return c->name == "ZIInfo"; });
  ASSERT_NE(zi, items.end());
  s.root->children.push_back(std::move(*zi));
  ItemNode* flags = find(s.root.get(), "Environment/Flags");
  ASSERT_TRUE(flags && flags->bytes.size() >= 29u);
  // The flag is byte 29, so the record must be 30 bytes long; a shorter one of 29 grows by one
  // here.
  flags->bytes.resize(30);
  flags->bytes[29] = 1;
  oskstore::writeBytes(*dir_ + "/ziscore.qis", qor::host::encodeItemStore(*s.root, s.tag));
  // The third step scores the fit without the part and supplies mu for the comparison.
  const oskstore::Run r = oskstore::run(*dir_, "proc dru restore=fits.ziscore noinfo; score data=oats out=zs predicted pzero; run;\n"
                                                "proc dru restore=fits.ziscore noinfo; code file='" + *dir_ +
                                                "/zi.txt'; run;\n"
                                                "proc dru restore=fits.oatsfit noinfo; score data=oats out=plain; run;");
  // The scoring program has the part's predictor and probability too.
  const std::string program = qortest::readFile(*dir_ + "/zi.txt");
  EXPECT_NE(program.find("_zLP0 = "), std::string::npos) << r.log;
  EXPECT_NE(program.find("_LP0 = _LP0 * (1-pZero);"), std::string::npos);
  const auto zs = qortest::readCsvRows(*dir_ + "/zs.csv"), plain = qortest::readCsvRows(*dir_ + "/plain.csv");
  // One header line and 72 data rows.
  ASSERT_EQ(zs.size(), 73u) << r.log;
  ASSERT_EQ(plain.size(), 73u);
  ASSERT_EQ(zs[0].size(), 6u);
  const std::vector<std::string> varieties = {"Golden Rain", "Marvellous", "Victory"}, nitro = {"0", "0.2", "0.4", "0.6"};
  auto strip = [](std::string t) {
    t.erase(std::remove(t.begin(), t.end(), '"'), t.end());
    while (!t.empty() && (t.back() == '\r' || t.back() == '\n')) t.pop_back();
    return t;
  };
  for (size_t i = 1; i < zs.size(); i++) {
    // A text that is not in the list gives the list's size, 3 or 4, which the ASSERT below catches
    // before it is used as an index.
    const auto v = std::find(varieties.begin(), varieties.end(), strip(zs[i][1])) - varieties.begin();
    const auto n = std::find(nitro.begin(), nitro.end(), strip(zs[i][2])) - nitro.begin();
    ASSERT_TRUE(v < 3 && n < 4) << i;
    // The columns run Intercept 0, Variety 1 to 3, nitro 4 to 7, then the crossing from 8 with
    // nitro changing fastest. Marvellous at 0.2 has v = 1 and n = 1, so gammas 0, 2, 5 and 13 add
    // up to 5 - 4/3 = 3.667 and w is about 0.975.
    const double eta = gamma(0) + gamma(1 + v) + gamma(4 + n) + gamma(8 + 4 * v + n);
    const double w = 1 / (1 + std::exp(-eta)), mu = std::atof(plain[i][4].c_str());
    EXPECT_NEAR(std::atof(zs[i][5].c_str()), w, 1e-12) << i;
    EXPECT_NEAR(std::atof(zs[i][4].c_str()), (1 - w) * mu, 1e-9 * mu) << i;
  }
}

TEST_F(ZeroInflation, APartThatCannotBeSoIsNotAttached) {
  // Each edit breaks one thing in a good part. Child 2 of ZIInfo is ZIGamma, and 8 * 400 bytes
  // leave the covariance rows without their last 210 values.
  const struct {
    const char* name;
    std::function<void(ItemNode*)> edit;
  } cases[] = {
      {"no ZIInfo", [](ItemNode* r) {
         auto& c = r->children;
         c.erase(std::remove_if(c.begin(), c.end(), [](const auto& n) { return n->name == "ZIInfo"; }), c.end());
       }},
      {"no estimates", [](ItemNode* r) { find(r, "ZIInfo")->children.erase(find(r, "ZIInfo")->children.begin() + 2); }},
      {"short covariance rows", [](ItemNode* r) { find(r, "ZIInfo/ZICov")->bytes.resize(8 * 400); }},
      {"an unknown link", [](ItemNode* r) { oskstore::put<int32_t>(&find(r, "ZIInfo/ZILink")->bytes, 0, 99); }},
      {"z unlike the effects' columns", [](ItemNode* r) {
         // Integer 14 holds z; 21 disagrees with the 20 columns the effects add up to.
         oskstore::put<int32_t>(&find(r, "ZIInfo/ZIModel/ZLEVMOD")->bytes, 14 * 4, 21);
       }},
      {"a CLASS count past the list", [](ItemNode* r) {
         // Integer 16 is the number of CLASS variables, and the list holds three.
         oskstore::put<int32_t>(&find(r, "ZIInfo/ZIModel/ZLEVMOD")->bytes, 16 * 4, 4);
       }},
      {"a level index past its variable", [](ItemNode* r) {
         ItemNode* levels = find(r, "ZIInfo/ZIModel/Effects/nitro.2/Levels");
         // The variable nitro has four levels, so 4 is the first index past 0 to 3.
         oskstore::put<int32_t>(&levels->bytes, 0, 4);
       }},
      {"a variable position twice", [](ItemNode* r) {
         // The number after the dot is the variable's position; with this name position 0 is taken
         // twice and position 1 is left empty.
         find(r, "ZIInfo/ZIModel/Classvars")->children[1]->name = "Variety.0";
       }},
      {"a missing Names", [](ItemNode* r) {
         auto& c = find(r, "ZIInfo/ZIModel")->children;
         c.erase(std::remove_if(c.begin(), c.end(), [](const auto& n) { return n->name == "Names"; }), c.end());
       }},
  };
  const std::string path = *dir_ + "/zipart.qis";
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Decoded afresh from the image, so the edits of one case do not carry over to the next.
    oskstore::Store bad = oskstore::decode(*image_);
    c.edit(bad.root.get());
    oskstore::writeBytes(path, qor::host::encodeItemStore(*bad.root, bad.tag));
    qortest::clearLog();
    EXPECT_EQ(read([](const OskZiRecord* zi) { EXPECT_EQ(zi, nullptr); }), 2);
    // The result code is not enough: the refusal must also leave an error entry in the log, which
    // was cleared just before the read.
    bool numbered = false;
    for (const auto& e : qortest::logEntries()) numbered = numbered || e.kind == qor::host::LogEntry::Error;
    EXPECT_TRUE(numbered);
  }
  // Puts the good bytes back for tests that may run later. The read that follows also shows that
  // the refusals came from the edits and not from the way the store is rewritten.
  oskstore::writeBytes(path, *image_);
  EXPECT_EQ(read([](const OskZiRecord* zi) { EXPECT_NE(zi, nullptr); }), 0);
}

}  // namespace

}  // namespace osk_store_zero_inflation_test

// Misuse of the output objects ends in an internal error naming the method or
// attribute, with a failure status back to the module; never a crash.
#include "vep_fixture.h"

using namespace vept;

namespace {

class OutputErrors : public OutputTest {
 protected:
  // Runs body in a step and returns the internal errors it logged.
  std::vector<std::string> errorsOf(const std::function<void(Manager&)>& body) {
    // The errors are read after the step has ended and m is gone, so messages logged while the
    // manager closes count too. Nothing here clears the log first.
    qortest::runInStep([&] {
      Manager m(337);
      body(m);
    });
    return internalErrors();
  }
};

// One matching error is enough, and an empty list gives false. The match is a plain substring, so
// "method 329" would also be found in "method 3290".
bool mentions(const std::vector<std::string>& errors, const std::string& what) {
  for (const auto& e : errors)
    if (e.find(what) != std::string::npos) return true;
  return false;
}

TEST_F(OutputErrors, MethodNotForThisObjectNamesTheId) {
  int32_t st = 0;
  // The id is a real one, but rows are emitted on tables, not on the manager. st is captured by
  // reference to carry the status out of the step.
  auto errors = errorsOf([&](Manager& m) { st = call(m.manager, VEP_M_EMIT_ROW); });
  EXPECT_TRUE(qorFailed((QorStatus)st));
  EXPECT_TRUE(mentions(errors, "method 329")) << (errors.empty() ? "" : errors[0]);
}

TEST_F(OutputErrors, UnknownMethodIdIsAnInternalErrorNamingIt) {
  int32_t st = 0;
  auto errors = errorsOf([&](Manager& m) { st = call(m.manager, 12345); });
  EXPECT_TRUE(qorFailed((QorStatus)st));
  EXPECT_TRUE(mentions(errors, "method 12345")) << (errors.empty() ? "" : errors[0]);
  // Beyond the numbers the layer answers, the dispatcher's own status.
  errorsOf([&](Manager& m) { st = call(m.manager, 70000); });
  // The status comes back as a signed int32_t, so the cast compares it as an unsigned 32-bit
  // value.
  EXPECT_EQ((uint32_t)st, QOR_ST_NO_METHOD);
}

TEST_F(OutputErrors, BadAttributeTypesAreReported) {
  struct Case {
    const char* what;
    std::function<int32_t(Manager&)> run;
    const char* mentions;
  };
  // Static storage lets the captureless lambda below use the address without a capture.
  static double cell;
  const Case cases[] = {
      {"name as a double", [](Manager& m) {
         void* t = m.table("T", "T");
         return call(t, VEP_M_ADD_COLUMN, {vepArgInt(VEP_A_COLUMN_TYPE, 5), vepArgDouble(VEP_A_NAME, 1.0)});
       }, "attribute 138"},
      {"bound cell as text", [](Manager& m) {
         void* t = m.table("T", "T");
         return call(t, VEP_M_ADD_COLUMN, {vepArgInt(VEP_A_COLUMN_TYPE, 5), txt(VEP_A_BOUND, "x")});
       }, "attribute 285"},
      {"unknown column type", [](Manager& m) {
         void* t = m.table("T", "T");
         return call(t, VEP_M_ADD_COLUMN, {vepArgInt(VEP_A_COLUMN_TYPE, 42), bound(&cell)});
       }, "column type 42"},
      {"object kind", [](Manager& m) {
         // create hands back an object, so the status leaves through its last argument.
         int32_t st = 0;
         create(m.manager, VEP_M_CREATE, {lit(VEP_A_CONTEXT, "vep"), lit(VEP_A_KIND, "chart"),
                                          vepArgObject(VEP_A_CREATED, nullptr)}, &st);
         return st;
       }, "\"chart\""},
      {"register a non-table", [](Manager& m) {
         return call(m.manager, VEP_M_REGISTER, {vepArgObject(0, nullptr), vepArgObject(0, m.manager)});
       }, "method 422"},
      {"value before name", [](Manager& m) {
         // A value belongs to the name sent before it, and here no name precedes the 3.
         void* t = m.table("T", "T");
         return call(t, VEP_M_DYNAMIC, {vepArgInt(VEP_A_VALUE, 3)});
       }, "287"},
      {"graph data list of wrong type", [](Manager& m) {
         return call(m.manager, VEP_M_GRAPH, {txt(VEP_A_NAME, "G"), vepArgInt(VEP_A_DATA_OBJECTS, 3)});
       }, "value type 3"},
      {"class get of an unknown attribute", [](Manager& m) {
         ObjectMethodArg a = vepArgInt(999, 0);
         return vepClassOp(m.manager, VEP_OP_GET, 1, &a);
       }, "attribute 999"},
      {"unknown class operation", [](Manager& m) { return vepClassOp(m.manager, 3, 0, nullptr); }, "operation 3"},
      {"set a column that is not there", [](Manager& m) {
         void* t = m.table("T", "T");
         return call(t, VEP_M_SET_COLUMN, {vepArgInt(VEP_A_COLUMN_NUMBER, 4)});
       }, "column 4"},
  };
  for (const Case& c : cases) {
    // Both resets keep the cases apart: a message left by an earlier case could satisfy this one's
    // search, and several cases create the same table "T".
    qortest::clearLog();
    qor::host::resetOutput();
    int32_t st = 0;
    auto errors = errorsOf([&](Manager& m) { st = c.run(m); });
    EXPECT_TRUE(qorFailed((QorStatus)st)) << c.what;
    EXPECT_TRUE(mentions(errors, c.mentions)) << c.what << ": " << (errors.empty() ? "(none)" : errors[0]);
  }
}

TEST_F(OutputErrors, MethodOnSomethingThatIsNotAnOutputObject) {
  // A class chain reached through a foreign object: the routine finds no node.
  int32_t st = 0;
  qortest::runInStep([&] {
    Manager m;
    // The first field is the live manager's class pointer, so the method is looked up along a real
    // class chain; the words behind it are junk instead of an object's data. The call stays inside
    // the step, while m still exists.
    struct Fake {
      const HostClass* cls;
      uint64_t junk[3];
    } fake{static_cast<HostObject*>(m.manager)->cls, {1, 2, 3}};
    st = call(&fake, VEP_M_NOTE, {txt(VEP_A_TEXT, "x")});
  });
  EXPECT_TRUE(qorFailed((QorStatus)st));
  EXPECT_FALSE(internalErrors().empty());
}

}  // namespace

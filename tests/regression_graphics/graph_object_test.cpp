// The graph object: defaults, the slot order of its tables, list and path
// growth, the setters that can go wrong, the render entry and the clean-up.
#include <cmath>

#include "zreg_fixture.h"

namespace {

using namespace zregtest;

TEST_F(GraphTest, DefaultsAndSlotOrder) {
  // The body runs inside a step, and the 0 it returns shows that the step itself ended normally.
  // The expectations within report their own failures.
  ASSERT_EQ(qortest::runInStep([] {
              ZregGraph* g = ZREG_registerVepGraph(T("Anvo.KTL"));
              ASSERT_NE(g, nullptr);
              EXPECT_EQ(S(g->productProc), "Anvo.KTL");
              EXPECT_EQ(g->maxNSlice, 10);
              EXPECT_EQ(g->maxNClas, 25);
              EXPECT_EQ(g->boxWidth, 0.8);
              EXPECT_EQ(g->clusterWidth, 0.8);
              EXPECT_EQ(g->clusterSet, 0);
              EXPECT_EQ(g->pathCapacity, 3);
              EXPECT_EQ(g->pathDepth, 0);
              EXPECT_EQ(g->nameCount + g->factCount + g->gridsize + g->numIdVars + g->showCLM + g->showCLI, 0);
              // 0 means that no alpha was given; filling the fit table turns it into 0.05.
              EXPECT_EQ(g->alpha, 0.0);
              EXPECT_EQ(g->diagFields, nullptr);
              EXPECT_EQ(g->fitPlotInfo, nullptr);
              // NaN compares unequal even to itself, so these unset limits have to be tested with
              // isnan.
              EXPECT_TRUE(std::isnan(g->effectsInfo->viewMin) && std::isnan(g->effectsInfo->viewMax));
              // Callers reach the entries by slot.
              void* const* setters = reinterpret_cast<void* const*>(g->setterOps);
              // The table is read as a plain array of pointers. A member added, removed or moved
              // ahead of a checked slot shifts the later ones, and the checks at 70 and 73 would
              // catch that.
              EXPECT_EQ(setters[5], reinterpret_cast<void*>(&ZREG_setPath));
              EXPECT_EQ(setters[8], reinterpret_cast<void*>(&ZREG_setTemplate));
              EXPECT_EQ(setters[70], reinterpret_cast<void*>(&ZREG_setPanel));
              EXPECT_EQ(setters[73], reinterpret_cast<void*>(&ZREG_setAppendPath));
              void* const* render = reinterpret_cast<void* const*>(g->renderOps);
              EXPECT_EQ(render[0], reinterpret_cast<void*>(&ZREG_Renderplot));
              EXPECT_EQ(render[4], reinterpret_cast<void*>(&ZREG_initializePanel));
              void* const* get = reinterpret_cast<void* const*>(g->getOps);
              EXPECT_EQ(get[1], reinterpret_cast<void*>(&ZREG_getObsInfo));
              // Repeated calls must hand back the same object, not a new one each time.
              EXPECT_EQ(ZREG_getObsInfo(g), ZREG_getObsInfo(g));
              EXPECT_EQ(g->getOps->getIdBuffer(g), nullptr);
              ZREG_exitVepGraph(g);
            }),
            0);
}

TEST_F(GraphTest, ListsPathAndSetters) {
  ASSERT_EQ(qortest::runInStep([] {
              ZregGraph* g = ZREG_registerVepGraph(T("Anvo.KTL"));
              ZregSetterOps* s = g->setterOps;
              // Every named value takes two list entries, the name and then the value, so ten
              // calls make 20.
              for (int i = 0; i < 10; i++) ZREG_setNamesDbl(g, T("n" + std::to_string(i)), i);
              ObjectMethodArg* first = g->names;
              EXPECT_EQ(g->nameCount, 20);
              ZREG_setNames(g, T("n10"), T("v"));
              EXPECT_EQ(g->nameCount, 22);
              // The full list moves when it grows, so a pointer into names must not be kept across
              // a call that adds to it.
              EXPECT_NE(g->names, first);  // grew to 40 entries
              std::vector<std::string> names = ListNames(g->names, g->nameCount);
              ASSERT_EQ(names.size(), 11u);
              for (int i = 0; i < 11; i++) EXPECT_EQ(names[i], "n" + std::to_string(i));
              double v;
              // A value entry holds the bits of the double in word1, and copying the bytes reads
              // them without a type-punned access. Value i sits at entry 2i + 1, so 9 is at 19 and
              // its name at 18.
              std::memcpy(&v, &g->names[19].word1, 8);
              EXPECT_EQ(v, 9.0);
              EXPECT_EQ(g->names[18].attribute, VEP_A_DYN_NAME);
              EXPECT_EQ(g->names[19].attribute, VEP_A_VALUE);
              ZREG_killNames(g);
              EXPECT_EQ(g->nameCount, 0);
              EXPECT_EQ(g->names, nullptr);

              // Setting level 5 needs six slots, so the capacity goes from 3 to 6, and the call
              // returns the level plus one. The addresses are mere markers, compared here and not
              // followed.
              EXPECT_EQ(s->setPath(g, reinterpret_cast<void*>(0x5000), 5), 6);
              EXPECT_EQ(g->pathCapacity, 6);
              EXPECT_EQ(g->path[5], reinterpret_cast<void*>(0x5000));
              // Going back to level 0 returns 1 but does not wipe the deeper slots, so the depth
              // and not the content tells which entries count.
              EXPECT_EQ(s->setPath(g, reinterpret_cast<void*>(0x6000), 0), 1);
              EXPECT_EQ(g->path[5], reinterpret_cast<void*>(0x5000));  // kept

              // Only 1 (mean limits) and 2 (individual limits) are known and 3 is ignored. The two
              // calls that follow add up: the second does not switch off the first.
              s->setShowCL(g, 3);
              EXPECT_EQ(g->showCLM + g->showCLI, 0);
              s->setShowCL(g, 1);
              s->setShowCL(g, 2);
              EXPECT_EQ(g->showCLM, 1);
              EXPECT_EQ(g->showCLI, 1);

              // Cutoff names match in any letter case, as the lower-case and upper-case spellings
              // show. A new graph has no diagFields, so the setter has to create it before the
              // reads below.
              s->setCutoffs(g, "leveragecutoff", 0.25);
              s->setCutoffs(g, "RSTUDENTCUTOFF", 3);
              s->setCutoffs(g, "CooksD", 9);  // not a name
              s->setCutoffs(g, "cooksdcutoff", 0.5);
              EXPECT_EQ(g->diagFields->LeverageCutoff, 0.25);
              EXPECT_EQ(g->diagFields->RstudentCutoff, 3);
              EXPECT_EQ(g->diagFields->CooksDCutoff, 0.5);
              double x[4], obs = 0;
              s->setDiagnosticFld(g, "X", x);
              s->setDiagnosticFld(g, "obsNumber", &obs);
              s->setDiagnosticFld(g, "other", &v);
              // The graph keeps the caller's pointer and makes no copy, so the arrays must live as
              // long as the graph uses them. That is also why x needs no values here.
              EXPECT_EQ(g->diagFields->x, x);
              EXPECT_EQ(g->diagFields->obsnum, &obs);

              s->setCluster(g, 0.5);
              EXPECT_EQ(g->clusterSet, 1);
              // The setting is a flag: any nonzero argument, here 7, is stored as 1.
              s->setCheckPlotType(g, 7);
              EXPECT_EQ(g->checkPlotType, 1);
              // One call sets all three panel switches, so they sum to 3, and setUsePanels clears
              // all three again.
              s->setNoPanels(g);
              EXPECT_EQ(g->noPanels + g->noDiagnosticPanels + g->noResidualPanels, 3);
              s->setUsePanels(g);
              EXPECT_EQ(g->noPanels + g->noDiagnosticPanels + g->noResidualPanels, 0);
              s->setAlpha(g, 0.1);
              // Setting alpha also adds a fact for the template. The list must hold just this
              // entry, so no earlier setter may have added one.
              EXPECT_EQ(ListNames(g->facts, g->factCount), std::vector<std::string>{"_ALPHA"});
              s->setTemplate(g, T("Graphics.Fit"));
              // setTemplate puts the product prefix and a dot in front of the given name;
              // setTemplateFull, used in RenderEntries, takes the name as it is.
              EXPECT_EQ(S(g->templateText), "Anvo.KTL.Graphics.Fit");
              s->setLegendTitle(g, T("Legend"));
              // The names were dropped by ZREG_killNames above, so the legend title is the only
              // one left.
              EXPECT_EQ(ListNames(g->names, g->nameCount), std::vector<std::string>{"_LEGENDTITLE"});
              s->setOffsetDbl(g, 2.5);
              EXPECT_EQ(g->beta->offset, 2.5);

              // With panels on, a set of four plots keeps the title; a single plot sets it.
              s->setClassManager(g, NewManager());
              g->title = T("kept");
              ZREG_initializePanel(g, 4, 4, T("label"), nullptr);
              s->setNoPanelTitle(g, T("changed"));
              EXPECT_EQ(S(g->title), "kept");
              ZREG_initializePanel(g, 1, 4, T("label"), nullptr);
              s->setNoPanelTitle(g, T("changed"));
              EXPECT_EQ(S(g->title), "changed");
              ZREG_killPanel(g);
              ZREG_exitVepGraph(g);
            }),
            0);
}

TEST_F(GraphTest, TemplateWithoutPrefixIsLogged) {
  qortest::runInStep([] {
    // With no prefix to put in front, the template name is still stored unchanged, and the log
    // tells the caller which setting has to come first.
    ZregGraph* g = ZREG_registerVepGraph(nullptr);
    g->setterOps->setTemplate(g, T("Graphics.Fit"));
    EXPECT_EQ(S(g->templateText), "Graphics.Fit");
    ZREG_exitVepGraph(g);
  });
  EXPECT_TRUE(logged("Set ZLEV_SET_PRODUCTPROC First"));
}

// Draws three plots from one graph in a row, changing only some settings between them, so it also
// shows what persists from one render to the next. The document is examined after the step has
// ended.
TEST_F(GraphTest, RenderEntries) {
  ASSERT_EQ(qortest::runInStep([] {
              void* manager = NewManager();
              void* kept = KeptTable(manager, "Data", {1, 2, 3});
              void* other = KeptTable(manager, "Other", {4});
              ZregGraph* g = ZREG_registerVepGraph(T("Anvo.KTL"));
              ZregSetterOps* s = g->setterOps;
              s->setClassManager(g, manager);
              s->setPath(g, kept, 0);
              // No lists, no label: the title serves label and contents label.
              s->setName(g, T("One"));
              s->setTitle(g, T("The title"));
              // A template given to the render call gets the prefix as in setTemplate. A null, as
              // in the next two calls, keeps the template already set.
              g->renderOps->renderplot(g, T("Graphics.QQ"));
              // A label and one name and fact: label twice, no dummy from the lists.
              ZREG_killNames(g);
              ZREG_killFacts(g);
              s->setName(g, T("Two"));
              s->setLabel(g, T("The label"));
              ZREG_setNamesDbl(g, T("_A"), 1);
              ZREG_setFactsDbl(g, T("_B"), 2);
              s->setTemplateFull(g, T("Full.Template"));
              g->renderOps->renderplot(g, nullptr);
              // fileId replaces the path.
              s->setName(g, T("Three"));
              // The path still holds the first table. The later count of one data table for
              // "Three" shows that the file id is used instead of the path and not in addition to
              // it.
              s->setFileId(g, other);
              g->renderOps->renderplot(g, nullptr);
              // Surface only logs.
              ZREG_ClearLabeling(g);
              g->renderOps->surface(g);
              EXPECT_EQ(S(g->name), "Surface");
              EXPECT_EQ(S(g->title), "Surface Plot");
              // Clear after the path grew.
              s->setPath(g, kept, 5);
              // Growing to level 5 made the capacity 6. The clear must return to the initial three
              // empty slots, not merely reset the depth, so that no stale table pointer stays
              // behind.
              ZREG_Clear(g);
              EXPECT_EQ(g->pathCapacity, 3);
              EXPECT_EQ(g->pathDepth, 0);
              for (int i = 0; i < 3; i++) EXPECT_EQ(g->path[i], nullptr);
              EXPECT_EQ(g->nameCount + g->factCount, 0);
              EXPECT_EQ(g->name, nullptr);
              ZREG_exitVepGraph(g);
            }),
            0);
  const auto* one = doc().findGraph("One");
  ASSERT_NE(one, nullptr);
  EXPECT_EQ(one->templatePath, "Anvo.KTL.Graphics.QQ");
  EXPECT_EQ(one->label, "The title");
  EXPECT_EQ(one->contentsLabel, "The title");
  // A plot with no names or facts of its own still gets this dummy variable, with value 0.
  EXPECT_EQ(Num(one->dynamic("DummyZregScalar")), 0.0);
  EXPECT_EQ(Txt(one->dynamic("_TITLE")), "The title");
  ASSERT_EQ(one->dataTables.size(), 1u);
  EXPECT_EQ(doc().tables[(size_t)one->dataTables[0]].name, "Data");
  const auto* two = doc().findGraph("Two");
  ASSERT_NE(two, nullptr);
  EXPECT_EQ(two->templatePath, "Full.Template");
  EXPECT_EQ(two->label, "The label");
  EXPECT_EQ(two->contentsLabel, "The label");
  EXPECT_EQ(Num(two->dynamic("DummyZregScalar")), 1.0);  // only the render's own entry
  EXPECT_EQ(Num(two->dynamic("_A")), 1.0);
  EXPECT_EQ(Num(two->dynamic("_B")), 2.0);
  const auto* three = doc().findGraph("Three");
  ASSERT_NE(three, nullptr);
  // Checking the size first keeps the subscript on the next line in range.
  ASSERT_EQ(three->dataTables.size(), 1u);
  EXPECT_EQ(doc().tables[(size_t)three->dataTables[0]].name, "Other");
  EXPECT_TRUE(logged("Not Enabled Yet"));
}

}  // namespace

namespace {

using namespace zregtest;

// The factoid: named values in a small data object stored at the path level
// the graph had when it started.
TEST_F(GraphTest, FactoidIsStoredOnThePath) {
  ASSERT_EQ(qortest::runInStep([] {
              void* manager = NewManager();
              ZregGraph* g = ZREG_registerVepGraph(T("Anvo.KTL"));
              g->setterOps->setClassManager(g, manager);
              // The data table takes level 0, so the path has depth 1 when the factoid starts, and
              // the factoid belongs at level 1.
              g->setterOps->setPath(g, KeptTable(manager, "Data", {1}), 0);
              ZREG_setFactoidStr(g, T("Model"), T("y = x"));
              // A value can be formatted by width and decimals (8 and 4, with a null format) or by
              // a named format, in which case both numbers are 0.
              ZREG_setFactoidDbl(g, T("R-Square"), nullptr, 8, 4, 0.25);
              ZREG_setFactoidDbl(g, T("Count"), T("BEST8."), 0, 0, 12);
              EXPECT_EQ(g->factoidLevel, 1);
              // Finishing moves the factoid to the remembered level and clears the graph's own
              // pointer, and the depth becomes 2. It has to come before the render, which takes
              // its tables from the path.
              ZREG_finishFactoid(g);
              EXPECT_EQ(g->factoid, nullptr);
              EXPECT_EQ(g->pathDepth, 2);
              EXPECT_NE(g->path[1], nullptr);
              g->setterOps->setName(g, T("WithFactoid"));
              g->renderOps->renderplot(g, T("Graphics.X"));
              ZREG_exitVepGraph(g);
            }),
            0);
  const auto* graph = doc().findGraph("WithFactoid");
  ASSERT_NE(graph, nullptr);
  ASSERT_EQ(graph->dataTables.size(), 2u);
  // The plot lists its tables in path order: index 0 is the data and index 1 the factoid.
  const auto& f = doc().tables[(size_t)graph->dataTables[1]];
  EXPECT_EQ(f.kind, "factoid");
  EXPECT_EQ(f.name, "Phantom.Factoid");
  // One row for each of the three values set, text and numbers alike.
  EXPECT_EQ(f.rows.size(), 3u);
}

}  // namespace

// The table builder every Tarnvel table, note, group and factoid goes
// through. A table is made in this order: tvltsu; the column adders in column
// order (table dynamics may come between them); tvltini; tvltout with
// "Anvo.Tarnvel." and the table's template name; for each row, the values
// stored at the bound addresses and tvltput; tvltcls (or tvltclsa with a title
// footnote). Bound addresses are read at each tvltput and must stay valid
// until the table is closed. Label ids are messages of catalog 839. A failing
// output call ends the step; nothing is returned to the caller.
#pragma once
#include <cstdint>

struct TvlProcState;
struct QorVarDesc;
struct VepText;

struct TvlTableBuilder {
  void* root;            // the procedure's output-object block (xobinit)
  void* manager;         // the output manager made by tvltvep
  void* table;           // the table being defined or filled
  void* instance;        // its output instance, once handed over
  VepText* textSlot[2];  // texts read back by tvltgp
  TvlProcState* proc;    // back pointer
};

extern "C" {
// The output manager under root, with catalog 839 and its defaults.
void tvltvep(TvlTableBuilder* b);
// Starts a table. Label: length 0 the text T (NUL-terminated); T given with a
// nonzero length: txt(T, length), also the "Title" dynamic; no T: message
// -lengthOrId without, message lengthOrId with the "Title" dynamic. option -1:
// rows not known; above 0: exactly that many rows.
void tvltsu(TvlTableBuilder* b, const char* labelText, int64_t labelLengthOrId, const char* name, int32_t option);
void tvltas(TvlTableBuilder* b, int32_t width, char* address, int32_t labelId, const char* name);
void tvltasg(TvlTableBuilder* b, int32_t width, char* address, const char* labelText, int64_t labelLength,
             const char* name, const char* group);
// labelId 0: no label.
void tvltai(TvlTableBuilder* b, int32_t* address, int32_t labelId, const char* name);
void tvltal(TvlTableBuilder* b, int64_t* address, int32_t labelId, const char* name);
void tvltad(TvlTableBuilder* b, double* address, int32_t labelId, const char* name);
// Grouped columns: the label is the text when given, else message
// lengthOrId with the argument.
void tvltaig(TvlTableBuilder* b, int32_t* address, const char* labelText, int64_t labelLengthOrId,
             int64_t argument, const char* name, const char* group);
void tvltadg(TvlTableBuilder* b, double* address, const char* labelText, int64_t labelLengthOrId,
             int64_t argument, const char* name, const char* group);
// Table dynamics.
void tvltsvi(TvlTableBuilder* b, const char* name, int32_t value);
void tvltds(TvlTableBuilder* b, const char* name, const char* text, int64_t length);
void tvltsk(TvlTableBuilder* b, const char* name, VepText* text);
// A column from a variable description; printFlag > 0 sets the "prt" dynamic.
void tvltav(TvlTableBuilder* b, void* address, QorVarDesc* desc, int32_t width, const char* group,
            int32_t printFlag);
void tvltini(TvlTableBuilder* b);
void tvltout(TvlTableBuilder* b, const char* templatePath);
// The hidden hand-over: the table is made but not shown.
void tvlthid(TvlTableBuilder* b, const char* templatePath);
// The shown hand-over that also keeps the table's reference in *kept for the
// graphs drawn from it.
void tvltoutk(TvlTableBuilder* b, const char* templatePath, void** kept);
void tvltput(TvlTableBuilder* b);
void tvltcls(TvlTableBuilder* b);
// Closes with a title footnote (none when title is null).
void tvltclsa(TvlTableBuilder* b, VepText* title, char align);
// An output group: its object into *group.
void tvlvepg(TvlTableBuilder* b, void** group, const char* name, int32_t labelId);
// A MAKE request item.
void tvltdat(TvlTableBuilder* b, const char* name, int64_t nameLength, void* value);
// A factoid row of text.
void tvltfct(TvlTableBuilder* b, const char* name, int64_t nameLength, const char* text, int64_t textLength);
// A note into the output. With text: its first lengthOrId characters; logged
// with the note prefix when logSwitch < 0, plainly when > 0. Without text:
// message lengthOrId of catalog 839, logged when logSwitch is nonzero.
void tvlnote(TvlTableBuilder* b, int64_t lengthOrId, const char* text, int32_t logSwitch);
}

#!/usr/bin/env python3
"""Lists every option field of the Norva, Tarnvel and Ktl grammars with the
code that reads it.

A field is an option bit or a value slot of a statement's node, as the
grammar's actions set it (@bit, @value, @const, @list, @dsref, ...). A
reader is a call of one of the option accessors (a function taking a
ParsedStatement and a field number) whose field argument is that number,
written out or through a named constant.

Named constants that belong to one statement (the Tarnvel slot tables) tie a
reader to its statement. Elsewhere (numbers written out, constants of one
file) the number alone is known, so a field is
listed with every reader of its kind and number in the module ("by number"):
such a field may still be unread by its own statement, which is why the
fields known to have no effect are kept in the modules' inert-option tables
(read here and marked "no effect").

A field read only through a table of numbers, a loop or arithmetic on a
field number is not seen: UNREAD means that no reader was found, to be
checked before the field is taken for one that nothing reads.

  tools/option_fields.py            the whole list, one field a line
  tools/option_fields.py --unread   only the fields with no reader
  tools/option_fields.py --check    exit 1 when a field has neither a reader
                                    nor an entry of its module's inert table
  Reads through a variable field number are listed by hand (LISTED_READS,
  with the function that reads them).

  tools/option_fields.py --check-inert
                                    exit 1 when an inert-table entry names no
                                    field of its grammar
"""
import argparse
import os
import re
import sys

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))

# procedure: grammar, source folders searched for readers, the inert table.
PROCEDURES = {
    "NORVA": ("modules/norva/statements/nrv_grammar.txt", ["modules/norva", "modules/osk", "common"],
              "modules/norva/statements/nrv_inert_options.cpp"),
    "TARNVEL": ("modules/tarnvel/statements/tvl_grammar.txt", ["modules/tarnvel", "modules/osk", "common"],
                "modules/tarnvel/parse/tvl_inert_options.cpp"),
    "KTL": ("modules/ktl/grammar/ktl_grammar.txt", ["modules/ktl", "modules/osk", "common"],
            "modules/ktl/driver/ktl_inert_options.cpp"),
}

# Actions that set a field of the node: action -> (kind, argument index).
FIELD_ACTIONS = {
    "bit": ("bit", 0), "flag": ("bit", 0), "value": ("slot", 0), "append": ("slot", 0),
    "list": ("slot", 0), "dsref": ("slot", 0), "procdata": ("slot", 0), "const": ("slot", 0),
    "itemstore": ("slot", 0), "effslot": ("slot", 0), "ends": ("slot", 0),
}


def tokenize(text):
    text = "\n".join(line.split("#", 1)[0] if not line.lstrip().startswith("%") else "" for line in text.splitlines())
    return re.findall(r'@\w+(?:\([^)]*\))?|"[^"]*"|\'[^\']*\'|[A-Za-z_][\w$]*|[:|;]', text)


def parse_rules(path):
    text = re.split(r"^%%\s*$", open(os.path.join(ROOT, path)).read(), 1, flags=re.M)[1]
    tokens = tokenize(text)
    rules, i = {}, 0
    while i < len(tokens):
        name = tokens[i]
        assert tokens[i + 1] == ":", (path, name)
        i += 2
        alts, cur = [], []
        while tokens[i] != ";":
            if tokens[i] == "|":
                alts.append(cur)
                cur = []
            else:
                cur.append(tokens[i])
            i += 1
        alts.append(cur)
        rules.setdefault(name, []).extend(alts)
        i += 1
    return rules


def is_keyword(tok):
    return re.fullmatch(r"[A-Z_][A-Z0-9_$]*", tok) is not None and tok not in ("ENDJB", "NAMEX", "INT", "NBR", "QS",
                                                                                "COMPOUND", "VLITERAL", "DATE", "TIME",
                                                                                "DATETIME", "FMT", "MISSING")


def statement_fields(rules):
    """(statement, kind, index) -> set of option spellings."""
    fields = {}
    for top in rules["statement"]:
        stmt_rule = top[0]
        first = rules[stmt_rule][0]
        keyword = first[0].strip('"').rstrip("$")
        # Statements that store into the procedure node (@continue) share its fields.
        node = None if "@continue" in first else keyword
        seen = set()

        def walk(rule, label, depth):
            if (rule, tuple(label)) in seen or depth > 12:
                return
            seen.add((rule, tuple(label)))
            for alt in rules.get(rule, []):
                words = []
                for tok in alt:
                    if tok.startswith("@"):
                        m = re.fullmatch(r"@(\w+)(?:\(([^)]*)\))?", tok)
                        action, args = m.group(1), [a.strip() for a in (m.group(2) or "").split(",")]
                        if action in FIELD_ACTIONS and args and args[0].lstrip("-").isdigit():
                            kind, at = FIELD_ACTIONS[action]
                            name = " ".join((label + words[-1:])[1:])
                            fields.setdefault((node or "PROC:" + keyword, kind, int(args[at])), set()).add(
                                name or keyword)
                    elif is_keyword(tok) or tok.startswith('"'):
                        words.append(tok.strip('"').strip())
                    elif tok in rules:
                        walk(tok, label + words[-1:] if words else label, depth + 1)

        walk(stmt_rule, [], 0)
    return fields


def source_files(folders):
    for folder in folders:
        for dirpath, _, names in os.walk(os.path.join(ROOT, folder)):
            for n in sorted(names):
                if n.endswith((".cpp", ".h")):
                    yield os.path.join(dirpath, n)


ACCESSOR_DEF = re.compile(r"\b(\w+)\s*\(\s*(?:const\s+)?(?:struct\s+)?ParsedStatement\s*\*\s*\w+\s*,\s*"
                          r"(?:const\s+)?(?:int|int32_t|int16_t|uint32_t)\s+\w+\s*[,)]")
CONSTANT = re.compile(r"\b([A-Za-z_]\w*)\s*=\s*(-?\d+)\b")


def scan_sources(folders):
    texts = {f: open(f, errors="replace").read() for f in source_files(folders)}
    accessors = {"qorStatementBit", "qorStatementSlot"}
    for t in texts.values():
        accessors.update(m.group(1) for m in ACCESSOR_DEF.finditer(t))
    accessors -= {"if", "for", "while", "return"}
    # Accessors that take the field one above the grammar's bit (f(s, n) reads bit n - 1).
    shifted = {m.group(1) for t in texts.values() for m in re.finditer(
        r"\b(\w+)\s*\(\s*const\s+ParsedStatement\s*\*\s*(\w+)\s*,\s*int\w*\s+(\w+)\s*\)\s*\{[^}]*"
        r"qorStatementBit\(\s*\2\s*,\s*\3\s*-\s*1\s*\)", t)}
    constants = {}
    for f, t in texts.items():
        for m in CONSTANT.finditer(t):
            constants.setdefault(m.group(1), []).append((f, int(m.group(2))))
    call = re.compile(r"\b(" + "|".join(sorted(accessors)) + r")\s*\(\s*([^,()]+(?:\([^()]*\))?)\s*,\s*([A-Za-z_]\w*|\d+)\s*[,)]")
    reads = []  # (kind, index, constant name or None, file, line)
    # A Tarnvel field constant names one field of one statement: every use of
    # it outside its table reads that field, whatever the call.
    for f, t in texts.items():
        if f.endswith("tvl_slots.h"):
            continue
        for m in re.finditer(r"\b(TVL_[A-Z]+?(B?)_\w+)\b", t):
            name = m.group(1)
            defs = [v for df, v in constants.get(name, []) if df.endswith("tvl_slots.h")]
            if not defs or statement_of_constant(name) in TVL_CODES:
                continue
            kind = "bit" if m.group(2) else "slot"
            reads.append((kind, defs[0], name, f, t.count("\n", 0, m.start()) + 1))
    # One-argument lambdas over an accessor (auto f = [&](int n) { return acc(s, n); }):
    # their calls f(N) read field N of that accessor's kind, in their file.
    wrapper = re.compile(r"auto\s+(\w+)\s*=\s*\[[^\]]*\]\s*\(\s*int\w*\s+(\w+)\s*\)\s*\{\s*return\s+(\w+)"
                         r"\s*\(\s*\w+\s*,\s*\2\s*\)")
    for f, t in texts.items():
        for w in wrapper.finditer(t):
            name, inner = w.group(1), w.group(3)
            if inner not in accessors:
                continue
            kind = "bit" if re.search(r"bit|flag", inner, re.I) else "slot"
            shift = -1 if inner in shifted else 0
            for m in re.finditer(r"\b" + name + r"\(\s*(\d+)\s*\)", t):
                reads.append((kind, int(m.group(1)) + shift, None, f, t.count("\n", 0, m.start()) + 1))
    for f, t in texts.items():
        for m in call.finditer(t):
            fn, arg = m.group(1), m.group(3)
            kind = "bit" if re.search(r"bit|flag", fn, re.I) else "slot"
            line = t.count("\n", 0, m.start()) + 1
            shift = -1 if fn in shifted else 0
            if arg.isdigit():
                reads.append((kind, int(arg) + shift, None, f, line))
                continue
            defs = constants.get(arg, [])
            local = [v for df, v in defs if df == f]
            header = [v for df, v in defs if df.endswith(".h")]
            values = local or header or [v for _, v in defs]
            for v in set(values):
                reads.append((kind, v + shift, arg, f, line))
    return reads, constants


def statement_of_constant(name):
    """The statement a Tarnvel slot constant belongs to (TVL_P_ procedure, TVL_M_ MODEL, ...)."""
    m = re.match(r"TVL_([A-Z]+?)B?_", name or "")
    return m.group(1) if m else None


# The statements each prefix of the Tarnvel slot tables belongs to; prefixes
# of option codes (values stored in a slot, not field numbers) own nothing.
TVL_PREFIX = {"P": {"PROC"}, "M": {"MODEL"}, "R": {"RANDOM"}, "N": {"NLOPTIONS"}, "O": {"OUTPUT"},
              "PA": {"PARMS"}, "C": {"COVTEST"}, "L": {"LSMEANS"}, "E": {"LSMESTIMATE"},
              "T": {"ESTIMATE", "CONTRAST"},
              "S": {"CONTRAST", "ESTIMATE", "LSMEANS", "LSMESTIMATE", "SLICE"}}
TVL_CODES = {"G", "OC", "ADJ"}


# Reads the scan cannot follow (a field number passed in a variable, or
# computed from another): (procedure, statement, kind, index) -> the reading
# function, checked to exist in its file.
LISTED_READS = {
    # The residual graphs: CheckGraphType(type, slot) reads flag `type` and
    # the end marks at slot + 1 of its option list.
    ("TARNVEL", "TARNVEL", "bit", 80): ("modules/tarnvel/parse/tvl_requests.cpp", "CheckGraphType"),
    ("TARNVEL", "TARNVEL", "slot", 54): ("modules/tarnvel/parse/tvl_requests.cpp", "CheckGraphType"),
    ("TARNVEL", "TARNVEL", "slot", 56): ("modules/tarnvel/parse/tvl_requests.cpp", "CheckGraphType"),
    ("TARNVEL", "TARNVEL", "slot", 58): ("modules/tarnvel/parse/tvl_requests.cpp", "CheckGraphType"),
    ("TARNVEL", "TARNVEL", "slot", 60): ("modules/tarnvel/parse/tvl_requests.cpp", "CheckGraphType"),
    # C1 marks its sub-options, which tvlgeto reads (C1 alone names their defaults).
    ("TARNVEL", "TARNVEL", "bit", 31): ("modules/tarnvel/parse/tvl_callbacks.cpp", "tvlgeto"),
    # SOCKET=name: the flag says the (never made) connection was asked for.
    ("TARNVEL", "NLOPTIONS", "slot", 47): ("modules/tarnvel/parse/tvlprs.cpp", "readNloptions"),
    # GRID= and GRIDT= with their data sets OUTG= and OUTGT=: the grid loop
    # of nrvPostSetup picks the slots by which grid it runs.
    ("NORVA", "PRIOR", "slot", 29): ("modules/norva/posterior/nrv_post_setup.cpp", "nrvPostSetup"),
    ("NORVA", "PRIOR", "slot", 30): ("modules/norva/posterior/nrv_post_setup.cpp", "nrvPostSetup"),
    ("NORVA", "PRIOR", "slot", 31): ("modules/norva/posterior/nrv_post_setup.cpp", "nrvPostSetup"),
    ("NORVA", "PRIOR", "slot", 32): ("modules/norva/posterior/nrv_post_setup.cpp", "nrvPostSetup"),
    ("NORVA", "PRIOR", "slot", 34): ("modules/norva/posterior/nrv_post_setup.cpp", "nrvPostSetup"),
    ("NORVA", "PRIOR", "slot", 35): ("modules/norva/posterior/nrv_post_setup.cpp", "nrvPostSetup"),
    # The influence graphs: nrvReadPlots's table of their flags and lists,
    # AddGraphic's occurrences() of a list.
    ("NORVA", "NORVA", "bit", 52): ("modules/norva/statements/nrv_plots.cpp", "nrvReadPlots"),
    ("NORVA", "NORVA", "bit", 53): ("modules/norva/statements/nrv_plots.cpp", "nrvReadPlots"),
    ("NORVA", "NORVA", "slot", 40): ("modules/norva/statements/nrv_plots.cpp", "AddGraphic"),
}


# Tables of settings that hand a statement's fields on by keyword: file,
# statement, and per table name the kinds of its two numbers ({N, "KEY", M},
# M -1 for none).
SETTING_TABLES = [
    ("modules/tarnvel/fit/tvl_nloptions_text.cpp", "TARNVEL", "NLOPTIONS",
     {"kSlotSettings": ("slot", "slot"), "kSwitchSettings": ("bit", "slot")}),
]


def setting_table_reads():
    """(procedure, statement, kind, index) -> where, from the setting tables."""
    out = {}
    for path, proc, stmt, tables in SETTING_TABLES:
        text = open(os.path.join(ROOT, path), errors="replace").read()
        for name, (first, second) in tables.items():
            m = re.search(r"\b%s\[\]\s*=\s*\{(.*?)\};" % name, text, re.S)
            if not m:
                continue
            for n, key, k in re.findall(r'\{\s*(\d+)\s*,\s*"(\w+)"\s*,\s*(-?\d+)\s*\}', m.group(1)):
                where = "%s %s %s (table)" % (path, name, key)
                out[(proc, stmt, first, int(n))] = where
                if int(k) >= 0:
                    out[(proc, stmt, second, int(k))] = where
    return out


def listed_read(proc, stmt, kind, index):
    entry = LISTED_READS.get((proc, stmt, kind, index))
    if not entry:
        return None
    path, function = entry
    text = open(os.path.join(ROOT, path), errors="replace").read()
    if not re.search(r"\b%s\s*\(" % function, text):
        return None
    return "%s %s (listed)" % (path, function)


def inert_entries(path, constants):
    """(statement, kind, index) -> the option's name, from a module's inert table."""
    full = os.path.join(ROOT, path)
    if not os.path.exists(full):
        return {}
    out = {}
    for stmt, kind, index, name in re.findall(r'\{\s*"(\w+)"\s*,\s*(QOR_INERT_\w+)\s*,\s*(\w+)\s*,\s*"([^"]*)"',
                                             open(full).read()):
        value = int(index) if index.isdigit() else next((v for _, v in constants.get(index, [])), -1)
        out[(stmt, "bit" if kind == "QOR_INERT_BIT" else "slot", value)] = name
    return out


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--unread", action="store_true")
    ap.add_argument("--check", action="store_true")
    ap.add_argument("--check-inert", action="store_true",
                    help="exit 1 when an entry of an inert table is no field of its grammar by that name")
    args = ap.parse_args()
    missing = 0
    table_reads = setting_table_reads()
    for proc, (grammar, folders, inert_path) in PROCEDURES.items():
        fields = statement_fields(parse_rules(grammar))
        if args.check_inert:
            # Only the module's own named constants are needed.
            constants = {}
            for f in source_files(folders[:1]):
                for m in CONSTANT.finditer(open(f, errors="replace").read()):
                    constants.setdefault(m.group(1), []).append((f, int(m.group(2))))
            inert = inert_entries(inert_path, constants)
            shown = {(proc if n.startswith("PROC:") else n, k, i): names for (n, k, i), names in fields.items()}
            for key, name in sorted(inert.items()):
                # One option, or a list of the spellings of one field ("A, B or C").
                word = re.split(r"[=, ]", name)[0]
                if key not in shown or not any(word in spelling.replace("$", "").split() for spelling in shown[key]):
                    print("%s: the inert entry %s %s %d (%s) is no such field" % (proc, key[0], key[1], key[2], name),
                          file=sys.stderr)
                    missing += 1
            continue
        reads, constants = scan_sources(folders)
        inert = inert_entries(inert_path, constants)
        for (node, kind, index), names in sorted(fields.items(), key=lambda x: (x[0][0], x[0][1], x[0][2])):
            stmt = "PROC" if node.startswith("PROC:") else node
            shown = proc if stmt == "PROC" else stmt
            found = []
            for rk, ri, const, f, line in reads:
                if rk != kind or ri != index:
                    continue
                exact = False
                if const and proc == "TARNVEL":
                    prefix = statement_of_constant(const)
                    if prefix in TVL_CODES:
                        continue
                    owner = {proc if o == "PROC" else o for o in TVL_PREFIX.get(prefix, set())}
                    if owner and shown not in owner:
                        continue
                    exact = bool(owner)
                where = "%s:%d" % (os.path.relpath(f, ROOT), line)
                found.append(where + ("" if exact else " (by number)"))
            key = (shown, kind, index)
            listed = listed_read(proc, shown, kind, index) or table_reads.get((proc, shown, kind, index))
            if listed:
                found.insert(0, listed)
            status = "no effect (note)" if key in inert else ("read by " + ", ".join(found[:3]) +
                                                               (" +%d" % (len(found) - 3) if len(found) > 3 else "")
                                                               if found else "UNREAD")
            if not found and key not in inert:
                missing += 1
            if args.unread and found:
                continue
            print("%-8s %-12s %-4s %3d  %-40s %s" % (proc, shown, kind, index, "/".join(sorted(names))[:40], status))
    if args.check_inert:
        return 1 if missing else 0
    if args.check and missing:
        print("%d option fields have no reader and no inert-table entry" % missing, file=sys.stderr)
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())

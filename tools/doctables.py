#!/usr/bin/env python3
"""Writes the reference tables of the documentation from the source code.

    tools/doctables.py            print the tables
    tools/doctables.py --write    rewrite them in docs/*.md
    tools/doctables.py --check    exit 1 when docs/*.md differ from the code

Two tables are made:

- task-types (docs/workflows.md): every task-type name of the type table in
  workflow/tasktypelist.cpp, names that share a handler in one row, with the
  arguments, outcomes and error ids that the handler's code reads and uses.
- script-classes (docs/skins.md): every "KVT." script class a page can create,
  with the methods its invoker answers.

Both come from reading the C++ source, not from running it: the handler of a
type is found from its creator; every function it reaches in the handler
files is searched for argument reads (Task_GetArg*, Task_HasArg,
WorkerTask_RequireArg, TaskLib_FailMissing, keys read from the argument
dictionary, and any helper that passes one of its parameters on to those),
outcome branches (Task_RunAction*) and error ids ("X_Error_Y" texts). An
argument whose absence fails the task ("Task_Error_MissingArg") is marked as
required. Where a handler serves several names and tells them apart with
Task_IsType, the reads inside such a branch are tagged with the name.
Arguments whose names start with "_" are the program's own (it sets them for
its elevated runs) and are left out.

A table sits in its Markdown file between the lines
<!-- BEGIN generated:NAME --> and <!-- END generated:NAME -->.
"""

import argparse
import bisect
import difflib
import os
import re
import sys

ROOT = os.path.normpath(os.path.join(os.path.dirname(os.path.abspath(__file__)), ".."))

KEYWORDS = {"if", "for", "while", "switch", "catch", "return", "sizeof", "decltype", "alignas",
            "static_assert", "defined", "do", "else", "new", "delete", "throw", "case"}

# Calls whose second argument names a task argument.
BASE_READERS = {name: (1, False) for name in (
    "Task_HasArg", "Task_GetArgText", "Task_GetArgType", "Task_GetArgString",
    "Task_GetArgStringList", "Task_GetArgBool", "Task_GetArgNumber", "Task_GetArgDictionary")}
# ... and those whose absence fails the task.
BASE_READERS.update({"WorkerTask_RequireArg": (1, True), "TaskLib_FailMissing": (1, True)})
# Calls whose second argument names an outcome.
BASE_OUTCOMES = {"Task_RunAction": 1, "Task_RunActionEx": 1, "Task_RunActionWithScriptCallback": 1}
# Reads of a key from a dictionary (the key is the second argument).
DICT_READ = re.compile(r"^Dictionary_(Get\w*|HasKey|Find\w*|ForEach\w*)$")
# Functions of the engine itself: they read the arguments every task has
# (documented once), so the walk does not enter them.
ENGINE_FILES = ("workflow/task.cpp", "workflow/task-action.cpp", "workflow/workflow.cpp",
                "workflow/workflow-event.cpp", "workflow/taskwebrequest.cpp")
FETCHES = {"Task_FetchDocument", "Task_FetchJson", "Task_FetchXml"}
REQUEST_OPTIONS = "Task_ApplyRequestOptions"
KEY_VALUE = {"Task_ForEachKeyValue", "Task_HasKeyValuePairs"}
ERROR_ID = re.compile(r"^[A-Z][A-Za-z0-9]*_Error_[A-Za-z0-9_]+$")


# ---- Reading C++ -----------------------------------------------------------------------

# Comments, raw strings, strings and character literals, in the order they begin.
TOKENS = re.compile(r'//[^\n]*|/\*.*?\*/|R"([^(\s]*)\(.*?\)\1"|"(?:[^"\\\n]|\\.)*"|\'(?:[^\'\\\n]|\\.)*\'',
                    re.S)

class Source:
    """One file: its text with comments blanked and string contents masked, so
    that braces and parentheses can be matched; literals are kept by offset."""

    def __init__(self, path):
        self.path = path
        self.rel = os.path.relpath(path, ROOT)
        with open(path, encoding="utf-8") as handle:
            text = handle.read()
        self.literals = {}  # offset of the opening quote -> value
        out = []
        last = 0
        for match in TOKENS.finditer(text):
            i, j = match.span()
            out.append(text[last:i])
            token = match.group(0)
            if token.startswith("//") or token.startswith("/*"):
                out.append(re.sub(r"[^\n]", " ", token))
            elif token.startswith("R"):
                out.append('R"' + "x" * (j - i - 3) + '"')
            else:
                if token[0] == '"':
                    self.literals[i] = token[1:-1].encode("utf-8").decode("unicode_escape")
                out.append(token[0] + "x" * (j - i - 2) + token[0])
            last = j
        out.append(text[last:])
        self.masked = "".join(out)
        self.text = text
        self.offsets = sorted(self.literals)
        self.functions = []
        self._find_functions()

    def tables(self):
        """Initialised variables ("name[] = {", "name = {"): name -> offset of the brace."""
        if not hasattr(self, "_tables"):
            self._tables = {}
            for match in re.finditer(r"\b([A-Za-z_]\w*)\s*(?:\[[^\]]*\])?\s*=\s*\{", self.masked):
                self._tables.setdefault(match.group(1), match.end() - 1)
        return self._tables

    def literal_at(self, start, end):
        """The string literals inside [start, end)."""
        lo = bisect.bisect_left(self.offsets, start)
        hi = bisect.bisect_left(self.offsets, end)
        return [self.literals[k] for k in self.offsets[lo:hi]]

    def _find_functions(self):
        m = self.masked
        stack = []  # ("fn", name, params, start) or ("other",)
        for match in re.finditer(r"[{}]", m):
            i = match.start()
            if m[i] == "}":
                if stack:
                    top = stack.pop()
                    if top[0] == "fn":
                        self.functions.append(Function(self, top[1], top[2], top[3], i))
                continue
            if any(entry[0] == "fn" for entry in stack):
                stack.append(("other",))
                continue
            head = self._function_head(i)
            stack.append(("fn",) + head if head else ("other",))

    def _function_head(self, brace):
        """(name, parameter text, body start) when the brace opens a function body."""
        m = self.masked
        j = brace - 1
        while True:
            while j >= 0 and m[j].isspace():
                j -= 1
            window = max(0, j - 10)
            word = re.search(r"\b(const|noexcept|override|final)$", m[window:j + 1])
            if word is None:
                break
            j = window + word.start() - 1
        if j < 0 or m[j] != ")":
            return None
        close = j
        depth = 0
        while j >= 0:
            if m[j] == ")":
                depth += 1
            elif m[j] == "(":
                depth -= 1
                if depth == 0:
                    break
            j -= 1
        if j < 0:
            return None
        name = re.search(r"([A-Za-z_]\w*)\s*$", m[max(0, j - 200):j])
        if name is None or name.group(1) in KEYWORDS:
            return None
        # A call statement ends before its brace with ";" — this is no body.
        return (name.group(1), m[j + 1:close], brace + 1)


class Function:
    def __init__(self, source, name, params, start, end):
        self.source = source
        self.name = name
        self.start = start
        self.end = end
        self.params = []
        self.param_types = []
        for part in split_top(params):
            part = part.split("=")[0].strip()
            ident = re.search(r"([A-Za-z_]\w*)\s*(\[[^\]]*\])?$", part)
            named = ident is not None and part not in ("void", "")
            self.params.append(ident.group(1) if named else "")
            self.param_types.append(part[:ident.start()] if named else part)

        self.body = source.masked[start:end]
        self._calls = None
        self._identifiers = None

    def calls(self):
        """(callee, [(argument text, start, end)], call start) for every call in the body."""
        if self._calls is None:
            self._calls = list(self._find_calls())
        return self._calls

    def _find_calls(self):
        m = self.source.masked
        for match in re.finditer(r"\b([A-Za-z_]\w*)\s*\(", m[self.start:self.end]):
            name = match.group(1)
            if name in KEYWORDS:
                continue
            open_at = self.start + match.end() - 1
            close = matching(m, open_at)
            if close < 0 or close > self.end:
                continue
            args = []
            pos = open_at + 1
            for part in split_top(m[open_at + 1:close]):
                args.append((part.strip(), pos, pos + len(part)))
                pos += len(part) + 1
            yield name, args, self.start + match.start()

    def identifiers(self):
        if self._identifiers is None:
            self._identifiers = set(re.findall(r"\b[A-Za-z_]\w*\b", self.body))
        return self._identifiers


def matching(text, open_at):
    depth = 0
    for k in range(open_at, len(text)):
        if text[k] in "([{":
            depth += 1
        elif text[k] in ")]}":
            depth -= 1
            if depth == 0:
                return k
    return -1


def split_top(text):
    parts, depth, current = [], 0, []
    for c in text:
        if c in "([{":
            depth += 1
        elif c in ")]}":
            depth -= 1
        if c == "," and depth == 0:
            parts.append("".join(current))
            current = []
        else:
            current.append(c)
    parts.append("".join(current))
    return parts if any(p.strip() for p in parts) else []


class Program:
    """The functions of a set of files, looked up by name (same file first)."""

    def __init__(self, files):
        self.sources = [Source(os.path.join(ROOT, f)) for f in files]
        self.by_name = {}
        for source in self.sources:
            for fn in source.functions:
                self.by_name.setdefault(fn.name, []).append(fn)

    def find(self, name, near=None):
        found = self.by_name.get(name, [])
        if near is not None:
            same = [f for f in found if f.source is near]
            if same:
                return same[0]
        return found[0] if found else None


# ---- Handlers: arguments, outcomes, error ids ------------------------------------------

class Uses:
    def __init__(self):
        self.args = {}       # name -> {"required": bool, "only": set of type names}
        self.outcomes = {}   # name -> set of type names it is limited to
        self.errors = set()
        self.fetches = False
        self.request_options = False
        self.key_values = False

    def add_arg(self, name, required, only):
        if name.startswith("_"):  # set by the program for its own runs, not by documents
            return
        entry = self.args.setdefault(name, {"required": False, "only": 0})
        entry["required"] = entry["required"] or required
        entry["only"] = merge_only(entry["only"], only)

    def add_outcome(self, name, only):
        self.outcomes[name] = merge_only(self.outcomes.get(name, 0), only)


def merge_only(old, new):
    """None stands for "every name of the row"; 0 for "not seen yet"."""
    if old == 0:
        return set(new) if new else None
    if old is None or not new:
        return None
    return old | set(new)


class Scanner:
    def __init__(self, program):
        self.program = program
        # Derived helpers, by function object: the parameter that carries the name.
        self.readers = {}       # -> (parameter index, required)
        self.outcomes = {}      # -> parameter index
        self.dict_readers = {}  # -> parameter index of an argument dictionary
        self._derive()

    def reader(self, callee, near):
        if callee in BASE_READERS:
            return BASE_READERS[callee]
        fn = self.program.find(callee, near)
        if fn is not None and fn in self.readers:
            return self.readers[fn]
        return BASE_READERS.get(callee)

    def outcome(self, callee, near):
        if callee in BASE_OUTCOMES:
            return BASE_OUTCOMES[callee]
        fn = self.program.find(callee, near)
        if fn is not None and fn in self.outcomes:
            return self.outcomes[fn]
        return BASE_OUTCOMES.get(callee)

    def dict_reader(self, callee, near):
        fn = self.program.find(callee, near)
        return (fn, self.dict_readers[fn]) if fn is not None and fn in self.dict_readers else (None, None)

    def _scan_dict_uses(self, fn, holders, uses, limit, seen, texts=None):
        """Keys read from the argument dictionary in fn, where the expressions in
        holders denote it: direct reads, copies into other dictionaries, helpers
        that read a key or take the dictionary, and a structure's member that
        keeps it (then every function of the module that reads the member)."""
        if (fn, frozenset(holders)) in seen:
            return
        seen.add((fn, frozenset(holders)))
        holders = set(holders)
        texts = texts or (lambda arg: fn.source.literal_at(arg[1], arg[2]))
        for callee, args, _ in fn.calls():
            if not args:
                continue
            if callee in ("Dictionary_Merge", "Dictionary_Sync") and len(args) > 1 and (
                    args[1][0] in holders or "Task_GetArgs" in args[1][0]):
                holders.add(args[0][0])
                if "->" in args[0][0]:
                    self._scan_member(fn.source, args[0][0], uses, limit, seen)
                continue
            if DICT_READ.match(callee) and len(args) > 1:
                if args[0][0] in holders or "Task_GetArgs" in args[0][0]:
                    for name in texts(args[1]):
                        uses.add_arg(name.split(".")[0], False, limit)
                continue
            target, index = self.dict_reader(callee, fn.source)
            if target is None or index[0] >= len(args):
                continue
            holder = args[index[0]][0]
            if holder not in holders and "Task_GetArgs" not in holder:
                continue
            if index[1] is not None and index[1] < len(args):
                for name in texts(args[index[1]]):
                    uses.add_arg(name.split(".")[0], False, limit)
            else:
                self._scan_dict_uses(target, {target.params[index[0]]}, uses, limit, seen)

    def _scan_member(self, near, member, uses, limit, seen):
        """member ("owner->field") keeps the arguments: the functions of the
        files whose names start like near's read it."""
        stem = re.sub(r"[-.].*$", "", os.path.basename(near.rel))
        folder = os.path.dirname(near.rel)
        for source in self.program.sources:
            if os.path.dirname(source.rel) != folder or not os.path.basename(source.rel).startswith(stem):
                continue
            for fn in source.functions:
                if member in fn.body:
                    self._scan_dict_uses(fn, {member}, uses, limit, seen)

    def _derive(self):
        """Helpers that hand one of their parameters on to a reader become readers."""
        changed = True
        while changed:
            changed = False
            for fns in self.program.by_name.values():
                for fn in fns:
                    if not fn.params:
                        continue
                    for callee, args, _ in fn.calls():
                        changed |= self._derive_call(fn, callee, args)

    def _derive_call(self, fn, callee, args):
        changed = False
        found = self.reader(callee, fn.source)
        if found is not None and found[0] < len(args) and args[found[0]][0] in fn.params:
            position = fn.params.index(args[found[0]][0])
            old = self.readers.get(fn)
            if old is None or (old[0] == position and found[1] and not old[1]):
                self.readers[fn] = (position, found[1] or (old is not None and old[1]))
                changed = True
        index = self.outcome(callee, fn.source)
        if index is not None and index < len(args) and args[index][0] in fn.params:
            if fn not in self.outcomes:
                self.outcomes[fn] = fn.params.index(args[index][0])
                changed = True
        if (callee in ("Dictionary_Merge", "Dictionary_Sync") and len(args) > 1
                and args[1][0] in fn.params and fn not in self.dict_readers):
            position = fn.params.index(args[1][0])
            if "Dictionary" in fn.param_types[position]:
                self.dict_readers[fn] = (position, None)
                changed = True
        if (DICT_READ.match(callee) and len(args) > 1 and "Task_GetArgs" in args[0][0]
                and args[1][0] in fn.params and fn not in self.readers):
            self.readers[fn] = (fn.params.index(args[1][0]), False)
            changed = True
        if DICT_READ.match(callee) and len(args) > 1 and args[0][0] in fn.params:
            position = fn.params.index(args[0][0])
            key = fn.params.index(args[1][0]) if args[1][0] in fn.params else None
            if ("Dictionary" in fn.param_types[position] and not fn.name.startswith("Dictionary_")
                    and (fn not in self.dict_readers or (key is not None and self.dict_readers[fn][1] is None))):
                self.dict_readers[fn] = (position, key)
                changed = True
        return changed

    def scan(self, creator, names, engine=False):
        """What the handler made by creator reads and does, for the type names of
        its row; with engine, creator is one of the engine's own functions."""
        self.engine = engine
        uses = Uses()
        start = self.program.find(creator)
        if start is None:
            return None
        seen = set()
        self._dict_seen = set()
        todo = [(start, None)]
        # A shared frame that picks its steps from a table row of the type's class id.
        for ident in start.identifiers():
            if not ident.endswith("_CLASS_ID"):
                continue
            for row in re.finditer(r"\{\s*%s\s*,([^{}]*)\}" % ident, start.source.masked):
                for name in re.findall(r"\b[A-Za-z_]\w*\b", row.group(1)):
                    target = self.program.find(name, start.source)
                    if target is not None:
                        todo.append((target, None))
        while todo:
            fn, only = todo.pop()
            key = (fn.source.rel, fn.name, frozenset(only) if only else None)
            if key in seen:
                continue
            seen.add(key)
            self._scan_function(fn, only, names, uses, todo)
        return uses

    def _branches(self, fn, names):
        """Ranges of the body that run for one type name only (Task_IsType branches)."""
        ranges = []
        m = fn.source.masked
        for match in re.finditer(r"\bif\s*\(", m[fn.start:fn.end]):
            open_at = fn.start + match.end() - 1
            close = matching(m, open_at)
            cond_lits = fn.source.literal_at(open_at, close)
            cond = m[open_at:close]
            if "Task_IsType" not in cond or "||" in cond or "!" in cond.replace("!=", ""):
                continue
            only = {lit for lit in cond_lits if lit in names}
            if not only:
                continue
            k = close + 1
            while m[k].isspace():
                k += 1
            end = matching(m, k) if m[k] == "{" else m.find(";", k)
            ranges.append((k, end, only))
        # Assignments such as "self->erase = Task_IsType(task, "RepositoryErase")".
        return ranges

    def _scan_function(self, fn, only, names, uses, todo):
        source = fn.source
        branches = self._branches(fn, names)

        def only_at(pos):
            for start, end, limit in branches:
                if start <= pos <= end:
                    return limit if only is None else (only & limit) or only
            return only

        loop_vars = {}
        for match in re.finditer(
                r"for\s*\(\s*(?:const\s+)?(?:char\s*\*\s*|auto\s*&?\s*|std::string_view\s+)(\w+)\s*:\s*\{",
                fn.body):
            open_at = fn.start + match.end() - 1
            close = matching(source.masked, open_at)
            loop_vars[match.group(1)] = source.literal_at(open_at, close)
        local_texts = {}
        for match in re.finditer(r"\b(\w+)\s*=\s*([^;=][^;]*);", fn.body):
            lits = source.literal_at(fn.start + match.start(2), fn.start + match.end(2))
            if lits and not re.search(r"\w\s*\(", match.group(2).replace("?", " ")):
                local_texts.setdefault(match.group(1), []).extend(lits)
        def texts(arg):
            text, start, end = arg
            lits = source.literal_at(start, end)
            if lits:
                return lits
            return loop_vars.get(text) or local_texts.get(text) or []

        for callee, args, at in fn.calls():
            limit = only_at(at)
            found = self.reader(callee, source)
            if found is not None and found[0] < len(args):
                for name in texts(args[found[0]]):
                    uses.add_arg(name, found[1], limit)
            index = self.outcome(callee, source)
            if index is not None and index < len(args):
                for name in texts(args[index]):
                    uses.add_outcome(name, limit)
            if callee in FETCHES:
                uses.fetches = True
            if callee == REQUEST_OPTIONS:
                uses.request_options = True
            if callee in KEY_VALUE:
                uses.key_values = True
        holders = set(re.findall(r"\b(\w+)\s*=\s*Task_GetArgs\s*\(", fn.body))
        self._scan_dict_uses(fn, holders, uses, only, self._dict_seen, texts)
        for value in source.literal_at(fn.start, fn.end):
            if ERROR_ID.match(value):
                uses.errors.add(value)
        for ident in fn.identifiers():
            # A table of function pointers in the file (observer lists and the
            # like); tables keyed by class id are followed per type in scan().
            table = source.tables().get(ident)
            if table is not None and not re.match(r"\{\s*\{\s*\w+_CLASS_ID\b", source.masked[table:]):
                close = matching(source.masked, table)
                for name in set(re.findall(r"\b[A-Za-z_]\w*\b", source.masked[table + 1:close])):
                    target = self.program.find(name, source)
                    if target is not None and target is not fn and target.source is source:
                        todo.append((target, only))
            target = self.program.find(ident, source)
            if target is None or target is fn:
                continue
            if target.source.rel in ENGINE_FILES and not (self.engine and target.source is source):
                continue
            if target.source is not source and not self._shared_helper(target):
                continue
            position = fn.body.find(ident)
            todo.append((target, only_at(fn.start + position)))

    def _shared_helper(self, fn):
        """Functions of another file are followed when they serve many handlers
        (the worker-task frame, the task library, document tasks)."""
        return fn.source.rel in ("workflow/workert.cpp", "workflow/tasklib.cpp", "workflow/doctask.cpp")


# ---- The task-type table -----------------------------------------------------------------

def read_records(program):
    source = next(s for s in program.sources if s.rel == "workflow/tasktypelist.cpp")
    with open(source.path, encoding="utf-8") as handle:
        text = handle.read()
    table = text[text.index("kRecords[TASK_TYPE_RECORD_COUNT]"):]
    table = table[:table.index("};")]
    rows = re.findall(r'\{"(\w+)",\s*(true|false),\s*(\w+),\s*(0x[0-9a-fA-F]+)\}', table)
    header = open(os.path.join(ROOT, "workflow/tasktypelist.h"), encoding="utf-8").read()
    count = int(re.search(r"TASK_TYPE_RECORD_COUNT\s*=\s*(\d+)", header).group(1))
    if len(rows) != count:
        raise SystemExit("doctables: read %d type records, the table has %d" % (len(rows), count))
    slots = {}
    for s in program.sources:
        for m in re.finditer(r"\bTaskTypeSlot_Set(\w+)\s*\(\s*(\w+)\s*\)", s.masked):
            slots["TaskTypeSlot_Create" + m.group(1)] = m.group(2)
    return [(name, registered == "true", slots.get(creator, creator)) for name, registered, creator, _ in rows]


def format_args(uses, row_names):
    items = []
    for name in sorted(uses.args, key=str.lower):
        entry = uses.args[name]
        text = "`%s`" % name
        if entry["required"]:
            text = "**%s**" % text
        if entry["only"] and len(row_names) > 1 and set(entry["only"]) != set(row_names):
            text += " (%s)" % ", ".join(sorted(entry["only"]))
        items.append(text)
    if uses.key_values:
        items.append("`key`/`value` or `keyValuePairs`")
    if uses.fetches:
        items.append("the fetch arguments")
    elif uses.request_options:
        items.append("the request options")
    return ", ".join(items) or "-"


def format_outcomes(uses, row_names):
    items = []
    for name in sorted(uses.outcomes, key=str.lower):
        only = uses.outcomes[name]
        text = "`%s`" % name
        if only and len(row_names) > 1 and set(only) != set(row_names):
            text += " (%s)" % ", ".join(sorted(only))
        items.append(text)
    return ", ".join(items) or "-"


def task_type_table(program):
    scanner = Scanner(program)
    records = read_records(program)
    rows = {}
    order = []
    for name, registered, creator in records:
        if creator not in rows:
            rows[creator] = {"names": [], "hidden": []}
            order.append(creator)
        rows[creator]["hidden" if not registered and name != "SkinFileExtract" else "names"].append(name)
    lines = ["| Type | Arguments (**required**) | Outcomes | Error ids |", "|---|---|---|---|"]
    hidden = []
    body = []
    for creator in order:
        row = rows[creator]
        hidden.extend(row["hidden"])
        if not row["names"]:
            continue
        uses = scanner.scan(creator, set(row["names"]))
        if uses is None:
            raise SystemExit("doctables: no handler function %s for %s" % (creator, row["names"]))
        names = ", ".join("`%s`" % n for n in row["names"])
        errors = ", ".join("`%s`" % e for e in sorted(uses.errors)) or "-"
        body.append((row["names"][0].lower(), "| %s | %s | %s | %s |" % (
            names, format_args(uses, row["names"]), format_outcomes(uses, row["names"]), errors)))
    lines.extend(line for _, line in sorted(body))
    lines.append("")
    options = scanner.scan(REQUEST_OPTIONS, set(), engine=True)
    fetch = scanner.scan("Task_FetchDocument", set(), engine=True)
    lines.append("The request options: %s." % format_args(options, []))
    lines.append("")
    lines.append("The fetch arguments, of the types that fetch a document: %s" % ", ".join(
        "`%s`" % n for n in sorted(set(fetch.args) - set(options.args), key=str.lower)) +
        ", and the request options.")
    lines.append("")
    lines.append("Known to the type table but not registered, so that a document naming one "
                 "finds no type: %s." % ", ".join("`%s`" % n for n in sorted(hidden)))
    return "\n".join(lines)


# ---- The script-class table --------------------------------------------------------------

def script_class_table(program):
    classes = {}
    for source in program.sources:
        masked = source.masked
        for offset, value in source.literals.items():
            if not re.match(r"^KVT\.\w+$", value):
                continue
            # A table row {"KVT.X", Invoke, ...} or an if-block that sets *invoke.
            after = masked[offset:offset + 600]
            row = re.match(r'"x+"\s*,\s*(\w+)', after)
            setter = re.search(r"\*invoke\s*=\s*(\w+)", after)
            if row and row.group(1).endswith("Invoke"):
                classes[value] = (row.group(1), source)
            elif setter and masked[offset - 40:offset].rstrip().endswith("strcmp(class_name,"):
                classes[value] = (setter.group(1), source)
            elif re.search(r"kClassName\[\]\s*=\s*$", masked[offset - 40:offset]):
                invoke = re.search(r"\b(\w+_Invoke)\s*\(", masked)
                if invoke:
                    classes[value] = (invoke.group(1), source)
    lines = ["| Class | Methods |", "|---|---|"]
    for name in sorted(classes, key=str.lower):
        invoke, near = classes[name]
        methods = set()
        start = program.find(invoke, near)
        if start is None:
            raise SystemExit("doctables: no invoke function %s for %s" % (invoke, name))
        todo, seen = [start], set()
        while todo:
            fn = todo.pop()
            if (fn.source.rel, fn.name) in seen:
                continue
            seen.add((fn.source.rel, fn.name))
            constants = method_constants(fn.source)
            for value in re.findall(r'ApiGen_MethodHash\("([^"]+)"\)',
                                    source_text(fn)):
                methods.add(value)
            for const in re.findall(r"\bHash\((k\w+)\)", fn.body):
                if const in constants:
                    methods.add(constants[const])
            for ident in fn.identifiers():
                if ident.startswith("Invoke") or ident.startswith(start.name.split("_")[0] + "_Invoke"):
                    target = program.find(ident, fn.source)
                    if target is not None and target is not fn:
                        todo.append(target)
        if not methods:
            raise SystemExit("doctables: no methods found for %s" % name)
        lines.append("| `%s` | %s |" % (name, ", ".join("`%s`" % m for m in sorted(methods, key=str.lower))))
    return "\n".join(lines)


def source_text(fn):
    return fn.source.text[fn.start:fn.end]


def method_constants(source):
    """Names of methods kept as constants: k... = "name", or an enum of
    k... values indexing an array of names."""
    constants = dict(re.findall(r'\b(k\w+)\[\]\s*=\s*"([^"]*)"', source.text))
    enum = re.search(r"enum\s+Method\b[^{]*\{([^}]*)\}", source.masked)
    names = re.search(r"kMethodNames\s*=\s*\{([^}]*)\}", source.masked)
    if enum and names:
        idents = re.findall(r"\b(k\w+)\b", enum.group(1))
        values = source.literal_at(names.start(1), names.end(1))
        constants.update(zip(idents, values))
    return constants


# ---- Markdown ----------------------------------------------------------------------------

def handler_files():
    files = []
    for folder in ("workflow", "workflow/linux", "base"):
        for name in sorted(os.listdir(os.path.join(ROOT, folder))):
            if name.endswith(".cpp"):
                files.append(folder + "/" + name)
    return files + ["skin/skinfileextract.cpp"]


def interop_files():
    files = []
    for folder in ("core", "core/linux", "base", "workflow", "skin"):
        for name in sorted(os.listdir(os.path.join(ROOT, folder))):
            if name.endswith(".cpp"):
                files.append(folder + "/" + name)
    return files


def tables():
    return {
        ("docs/workflows.md", "task-types"): task_type_table(Program(handler_files())),
        ("docs/skins.md", "script-classes"): script_class_table(Program(interop_files())),
    }


def replace_block(text, name, table):
    begin = "<!-- BEGIN generated:%s -->" % name
    end = "<!-- END generated:%s -->" % name
    if begin not in text or end not in text:
        raise SystemExit("doctables: the markers of %s are missing" % name)
    head, rest = text.split(begin, 1)
    _, tail = rest.split(end, 1)
    return head + begin + "\n" + table + "\n" + end + tail


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--write", action="store_true", help="rewrite the tables in docs/*.md")
    parser.add_argument("--check", action="store_true", help="exit 1 when docs/*.md differ")
    options = parser.parse_args()
    made = tables()
    if not options.write and not options.check:
        for (path, name), table in made.items():
            print("## %s (%s)\n\n%s\n" % (name, path, table))
        return 0
    stale = []
    for (path, name), table in made.items():
        full = os.path.join(ROOT, path)
        with open(full, encoding="utf-8") as handle:
            text = handle.read()
        updated = replace_block(text, name, table)
        if updated == text:
            continue
        if options.write:
            with open(full, "w", encoding="utf-8") as handle:
                handle.write(updated)
        else:
            stale.append((path, name, text, updated))
    for path, name, old, new in stale:
        sys.stdout.writelines(difflib.unified_diff(
            old.splitlines(True), new.splitlines(True), path, path + " (from the code)"))
        print("doctables: the %s table in %s differs from the code; "
              "run python3 tools/doctables.py --write" % (name, path))
    return 1 if stale else 0


if __name__ == "__main__":
    sys.exit(main())

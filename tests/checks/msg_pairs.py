#!/usr/bin/env python3
# usage: msg_pairs.py SOURCE_DIR
# Fails when a call of a message printer that takes (kind, value) pairs
# (msg_print, msg_create, msg_structext_create, ...) hands it a number of
# pairs other than the conversions its form uses, or a value that cannot be
# a text: every value is read as a char pointer (an errinfo pointer for
# STX_KIND_ERRINFO), so a number, a cast to a number or a std::string there
# is read as an address. A form that is no literal cannot be counted: its
# values are still checked as (kind, value) pairs.
import os
import re
import sys

# printer -> index of its form among the arguments
PRINTERS = {
    "msg_print": 3,
    "msg_print_help": 1,
    "msg_create": 2,
    "msg_structext_create": 1,
    "msg_structext_populate": 2,
    "render_string": 2,
    "msg_stbuf_create": 1,
    "msg_stbuf_populate": 3,
    "msg_xmlstr_create": 1,
    "msg_xmlbuf_create": 1,
    "job_indication_printf": 6,
    "job_report_indication": 4,
    # The agent's makers of a thrown failure, which hand their pairs to msg_create.
    "kc_failure": 1,
    "kc_fail": 1,
}
# Printers whose name is checked only in a file that brings it in by this line.
USED = {"fail": (3, "using modulefailure::fail;")}
CALL = re.compile(r"(?<![A-Za-z0-9_.>:])(" + "|".join(PRINTERS) + r")\s*\(")
USED_CALL = re.compile(r"(?<![A-Za-z0-9_.>:])(" + "|".join(USED) + r")\s*\(")
SOURCES = (".c", ".cc", ".cpp", ".h", ".hpp")
SKIP_DIRS = {"build", ".git"}
LENGTHS = ("hh", "h", "ll", "l", "j", "z", "t", "L", "q", "I64", "I32")
CONVERSIONS = "diouxXeEfFgGaAcspn"


def blank_comments(text):
    """The text with comments turned to spaces (line numbers kept)."""
    out = []
    i, n = 0, len(text)
    while i < n:
        c = text[i]
        if c == "/" and text.startswith("//", i):
            j = text.find("\n", i)
            j = n if j < 0 else j
            out.append(" " * (j - i))
            i = j
        elif c == "/" and text.startswith("/*", i):
            j = text.find("*/", i + 2)
            j = n if j < 0 else j + 2
            out.append(re.sub(r"[^\n]", " ", text[i:j]))
            i = j
        elif c in "\"'":
            j = skip_quoted(text, i)
            out.append(text[i:j])
            i = j
        else:
            out.append(c)
            i += 1
    return "".join(out)


def skip_quoted(text, i):
    """Index after the string or character literal opening at i."""
    q = text[i]
    # A raw string literal: R"delim( ... )delim"
    if q == '"' and i > 0 and text[i - 1] == "R":
        m = re.match(r'"([^(\s]*)\(', text[i:])
        if m:
            end = text.find(")" + m.group(1) + '"', i)
            return len(text) if end < 0 else end + len(m.group(1)) + 2
    j = i + 1
    while j < len(text):
        if text[j] == "\\":
            j += 2
            continue
        if text[j] == q or text[j] == "\n":
            return j + 1
        j += 1
    return j


def call_arguments(text, i):
    """The top-level arguments of the call whose '(' is at i, and the index after ')'."""
    depth, args, start, j = 0, [], i + 1, i
    while j < len(text):
        c = text[j]
        if c in "\"'":
            j = skip_quoted(text, j)
            continue
        if c in "([{":
            depth += 1
        elif c in ")]}":
            depth -= 1
            if depth == 0:
                args.append(text[start:j].strip())
                return args, j + 1
        elif c == "," and depth == 1:
            args.append(text[start:j].strip())
            start = j + 1
        j += 1
    return None, len(text)


def literal_form(arg):
    """The text of a form made of string literals only (escapes left as written), or None."""
    parts, rest = [], arg.strip()
    if not rest:
        return None
    while rest:
        m = re.match(r'(?:u8|u|U|L)?"((?:[^"\\\n]|\\.)*)"\s*', rest)
        if not m:
            return None
        parts.append(m.group(1))
        rest = rest[m.end():]
    return "".join(parts)


def count_slots(form):
    """Argument slots the form reads, as the message formatter maps them; None when it refuses the form."""
    highest, counter, i = 0, 1, 0
    while i < len(form):
        if form[i] != "%":
            i += 1
            continue
        if form.startswith("%%", i):
            i += 2
            continue
        i += 1
        m = re.match(r"(\d+)\$", form[i:])
        if m:
            slot = int(m.group(1))
            i += m.end()
        else:
            slot = None
        while i < len(form) and form[i] in "-+ #0'":
            i += 1
        for _ in ("width", "precision"):
            if _ == "precision":
                if i < len(form) and form[i] == ".":
                    i += 1
                else:
                    continue
            if i < len(form) and form[i] == "*":
                i += 1
                m = re.match(r"(\d+)\$", form[i:])
                if m:
                    highest = max(highest, int(m.group(1)))
                    i += m.end()
                else:
                    highest = max(highest, counter)
                    counter += 1
            else:
                while i < len(form) and form[i].isdigit():
                    i += 1
        for length in LENGTHS:
            if form.startswith(length, i):
                i += len(length)
                break
        if i >= len(form) or form[i] not in CONVERSIONS:
            return None
        i += 1
        if slot is None:
            slot = counter
            counter += 1
        highest = max(highest, slot)
    return highest


# A value that is plainly no pointer: a number, a cast to a number, a size,
# a character, a boolean, a std::string or a numeric expression.
NOT_TEXT = [
    (re.compile(r"^[-+]?(0[xX][0-9a-fA-F]+|\d+(\.\d*)?)[uUlLfF]*$"), "a number"),
    (re.compile(r"^\(\s*(const\s+)?(unsigned\s+|signed\s+)?(long\s+long|long|int|short|char|double|float|bool|size_t|ssize_t|"
                r"u?int(8|16|32|64)_t|off_t|time_t|pid_t|uid_t|gid_t|mode_t)\s*\)"), "a cast to a number"),
    (re.compile(r"^static_cast\s*<\s*(unsigned\s+)?(long\s+long|long|int|short|double|float|bool|size_t|"
                r"u?int(8|16|32|64)_t)\s*>"), "a cast to a number"),
    (re.compile(r"^sizeof\b"), "a size"),
    (re.compile(r"^'(?:[^'\\]|\\.)+'$"), "a character"),
    (re.compile(r"^(true|false)$"), "a boolean"),
    (re.compile(r"^std::(string|to_string)\b(?!.*\.(c_str|data)\(\)$)"), "a std::string"),
    (re.compile(r"\.(size|length|count)\(\)$"), "a count"),
    (re.compile(r"^(strlen|errno)\b"), "a number"),
]


def value_fault(value):
    v = value.strip()
    for pattern, what in NOT_TEXT:
        if pattern.search(v):
            return what
    return None


KIND_TEXT = re.compile(r"^(STX_KIND_[A-Z0-9_]+|\d+|[\w.>\-\[\]]*kind\w*(\[\w+\])?|[a-z_]*[Kk]ind\w*\(.*\))$")


def check_file(path, rel, faults):
    try:
        with open(path, encoding="utf-8", errors="replace") as f:
            text = blank_comments(f.read())
    except OSError:
        return 0
    calls = 0
    found = list(CALL.finditer(text))
    printers = dict(PRINTERS)
    for name, (at, line) in USED.items():
        if line in text:
            printers[name] = at
            found += [m for m in USED_CALL.finditer(text) if m.group(1) == name]
    for m in sorted(found, key=lambda m: m.start()):
        name = m.group(1)
        # A declaration or definition: the word before the name is a type.
        before = text[max(0, m.start() - 40):m.start()]
        if re.search(r"(\b(int|void|errinfo|structext|char)\s*\**\s*\(?)$", before):
            continue
        # The macro that checks the pairs' types when the caller is built.
        if re.search(r"#\s*define\s+$", before):
            continue
        args, _ = call_arguments(text, m.end() - 1)
        if args is None:
            continue
        # A call inside a macro: its lines end in a backslash.
        args = [re.sub(r"\\\n\s*", " ", a).strip() for a in args]
        # A maker that hands its own pairs on (or its declaration): its callers are checked.
        if args and re.search(r"\.\.\.\s*\w*$", args[-1]):
            continue
        line = text.count("\n", 0, m.start()) + 1
        where = f"{rel}:{line}: {name}"
        at = printers[name]
        if len(args) <= at:
            faults.append(f"{where}: {len(args)} arguments, no form")
            continue
        calls += 1
        pairs = args[at + 1:]
        form = literal_form(args[at])
        if form is None:
            if args[at] in ("nullptr", "NULL", "0"):
                continue
            if pairs and len(pairs) % 2:
                faults.append(f"{where}: {len(pairs)} values after the form, not (kind, value) pairs")
            slots = None
        else:
            slots = count_slots(form)
            if slots is None:
                faults.append(f'{where}: the form "{form}" has a conversion the formatter refuses')
                continue
            if len(pairs) != 2 * slots:
                faults.append(f'{where}: the form "{form}" reads {slots} pair(s), the call gives {len(pairs)} value(s)')
                continue
        for k in range(0, len(pairs) - 1, 2):
            kind, value = pairs[k], pairs[k + 1]
            if not KIND_TEXT.match(kind):
                faults.append(f"{where}: pair {k // 2 + 1} has '{kind}' where a kind goes")
                continue
            what = value_fault(value)
            if what is not None:
                faults.append(f"{where}: pair {k // 2 + 1} ({kind}) gives {what} '{value}' where a text goes")
    return calls


def main():
    if len(sys.argv) != 2:
        sys.exit("usage: msg_pairs.py SOURCE_DIR")
    root = sys.argv[1]
    faults, calls = [], 0
    for folder, dirs, files in os.walk(root):
        dirs[:] = sorted(d for d in dirs if d not in SKIP_DIRS and not d.startswith("build"))
        for name in sorted(files):
            if name.endswith(SOURCES):
                path = os.path.join(folder, name)
                calls += check_file(path, os.path.relpath(path, root), faults)
    if faults:
        print("message forms and their (kind, value) pairs disagree:", file=sys.stderr)
        for f in faults:
            print(f, file=sys.stderr)
        sys.exit(1)
    if calls == 0:
        sys.exit("no message printer call found: the scan looked in the wrong place")
    print(f"{calls} message printer calls: every form and its pairs agree")


if __name__ == "__main__":
    main()

#!/usr/bin/env python3
"""roads_test.py ROOT: the roads docs/ARCHITECTURE.md walks ("## One kelsave backup" and, where it
is there, "## One kelrecover restore") name hand-overs that are true of the code. A hand-over is a
backticked repository path followed by one or more backticked names, as
"`agent/backuprun/RunDriver.cpp` `run_backup`, `nas_share_problem`": the path must be a file of the
tree, and each name (its last "::" part) defined in it: a function (`name(`, `Class::name(` at the
start of a declaration, followed by its body) or a class or struct `name`. A road section without a
hand-over fails too. Before the document, the check runs on a table of faulty roads and fails where
one of them passes, so that a check which finds nothing cannot pass."""
import os
import re
import sys
import tempfile

ROADS = [("## One kelsave backup", True), ("## One kelrecover restore", False)]  # (heading, required)

SPAN = re.compile(r"`([^`\n]+)`")
PATH = re.compile(r"^[\w.+-]+(?:/[\w.+-]+)+$")
NAME = re.compile(r"^~?[A-Za-z_]\w*(?:::~?[A-Za-z_]\w*)*(?:\(\))?$")
BETWEEN = re.compile(r"^[\s,]*$")  # what may stand between the names of one hand-over
NOT_A_TYPE = r"(?!(?:return|else|if|while|for|switch|case|delete|new|throw|do|goto)\b)"


def sections(text):
    """{heading: (first line number, lines)} of the road sections."""
    found, lines = {}, text.split("\n")
    for heading, _ in ROADS:
        for i, line in enumerate(lines):
            if line.rstrip() == heading:
                end = next((j for j in range(i + 1, len(lines)) if lines[j].startswith("## ")), len(lines))
                found[heading] = (i + 1, lines[i + 1:end])
    return found


def handovers(first, lines):
    """[(line number, path, [(line number, name)])] of a section whose text starts at line first + 1."""
    text = "\n".join(lines)
    spans = list(SPAN.finditer(text))
    out = []

    def line_of(span):
        return first + 1 + text.count("\n", 0, span.start())

    for k, span in enumerate(spans):
        if not PATH.match(span.group(1)):
            continue
        names, last = [], span
        for nxt in spans[k + 1:]:
            if not BETWEEN.match(text[last.end():nxt.start()]) or not NAME.match(nxt.group(1)):
                break
            names.append((line_of(nxt), nxt.group(1)))
            last = nxt
        if names:
            out.append((line_of(span), span.group(1), names))
    return out


def body_follows(source, at):
    """True when the parenthesis at `at` closes into a body: '{' before any ';'."""
    depth = 0
    for i in range(at, len(source)):
        c = source[i]
        if c == "(":
            depth += 1
        elif c == ")":
            depth -= 1
            if depth == 0:
                rest = re.search(r"[{;]", source[i + 1:])
                return rest is not None and rest.group(0) == "{"
    return False


def defines(source, name):
    short = re.escape(name.removesuffix("()").split("::")[-1])
    kind = re.compile(r"^[ \t]*(?:template\s*<[^>]*>\s*)?(?:class|struct)\s+" + short + r"\b(?!\s*;)", re.M)
    if kind.search(source):
        return True
    function = re.compile(r"^[ \t]*" + NOT_A_TYPE + r"(?:[\w:<>,*&~ \t]*?[\s*&>])?(?:~?\w+::)*~?" + short +
                          r"[ \t]*\(", re.M)
    return any(body_follows(source, m.end() - 1) for m in function.finditer(source))


def faults(root, text):
    """The faults of the road sections of text, each naming its line."""
    out = []
    found = sections(text)
    for heading, required in ROADS:
        if heading not in found:
            if required:
                out.append(f"the section '{heading}' is missing")
            continue
        first, lines = found[heading]
        roads = handovers(first, lines)
        if not roads:
            out.append(f"line {first}: the section '{heading}' names no hand-over (`path` `function`)")
        for line, path, names in roads:
            full = os.path.join(root, path)
            if not os.path.isfile(full):
                out.append(f"line {line}: `{path}` is not a file of the tree")
                continue
            with open(full, encoding="utf-8", errors="replace") as f:
                source = f.read()
            for at, name in names:
                if not defines(source, name):
                    out.append(f"line {at}: `{name}` is not defined in `{path}`")
    return out


# A small source and the roads over it the check must refuse (a wrong name, a name only called
# or only declared there, a path that is no file, a section without a hand-over) and one it must take.
FIXTURE = """struct Carrier {
    int step();
};
static int helper(int x);
int declared_only(int x);
int Carrier::step()
{
    return helper(1);
}
static int helper(int x)
{
    return x;
}
void caller()
{
    helper(2);
    only_called(3);
}
"""
SRC = "src/road.cpp"
CASES = [
    (f"## One kelsave backup\n1. `{SRC}` `caller`, `no_such_step`\n", "`no_such_step` is not defined"),
    (f"## One kelsave backup\n1. `{SRC}` `only_called`\n", "`only_called` is not defined"),
    (f"## One kelsave backup\n1. `{SRC}` `declared_only`\n", "`declared_only` is not defined"),
    ("## One kelsave backup\n1. `src/no_such_file.cpp` `caller`\n", "is not a file of the tree"),
    (f"## One kelsave backup\n1. `{SRC}` `caller`\n## One kelrecover restore\nnone here\n",
     "names no hand-over"),
    ("## One backup run\n", "is missing"),
    (f"## One kelsave backup\n1. `{SRC}`\n   `Carrier::step`, `helper`, `Carrier`\n"
     f"## Next\n`{SRC}` `nothing`\n", None),
]


def self_check():
    wrong = []
    with tempfile.TemporaryDirectory() as root:
        os.makedirs(os.path.join(root, "src"))
        with open(os.path.join(root, SRC), "w") as f:
            f.write(FIXTURE)
        for text, expected in CASES:
            got = faults(root, text)
            if expected is None and got:
                wrong.append(f"a true road was refused: {got}")
            elif expected is not None and not any(expected in g for g in got):
                wrong.append(f"a faulty road passed (expected '{expected}'): {text!r} gave {got}")
    return wrong


def main(argv):
    if len(argv) != 2:
        print(__doc__.split("\n")[0], file=sys.stderr)
        return 2
    root = argv[1]
    wrong = self_check()
    for w in wrong:
        print(f"roads_test: the check itself is wrong: {w}", file=sys.stderr)
    doc = os.path.join(root, "docs", "ARCHITECTURE.md")
    with open(doc, encoding="utf-8") as f:
        found = faults(root, f.read())
    for fault in found:
        print(f"docs/ARCHITECTURE.md: {fault}", file=sys.stderr)
    return 1 if wrong or found else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))

#!/usr/bin/env python3
"""roads_test.py ROOT: the roads docs/ARCHITECTURE.md walks (the sections of ROADS) name hand-overs
that are true of the code. A hand-over is a backticked repository path followed by one or more
backticked names, as "`agent/backuprun/RunDriver.cpp` `run_backup`, `nas_share_problem`": the path
must be a file of the tree, and each name (its last "::" part) defined in it: a function (`name(`,
`Class::name(` at the start of a declaration, followed by its body), a class or struct `name`, or
a hook: a function pointer defined with its value (`int (*Class::name)(int) = first_step;`). Each
name after a road's first is taken over from a step before it: the body of a function the same
road names earlier (or a hook's value) calls it (`name(`, also as a member or a virtual call) or
hands it over as a function (`&name`, or `name` as an argument or the value of an assignment: a
thread's body, a registered hook), comments and quoted texts aside; a class is taken over where
such a body names it, a thread object's loop (`Class::body`) where a step before it names a
member of Class that queues its work, and a program's `main` where such a body starts a program
(`spawn`, `exec*`, `posix_spawn`). What a function does includes what the functions of its own
file that it calls do, and so on: a step's helpers need no naming, a call into another file does.
A road section without a hand-over fails too. Before the document, the check runs on a table of
faulty roads and fails where one of them passes, so that a check which finds nothing cannot pass."""
import os
import re
import sys
import tempfile

ROADS = [("## One kelsave backup", True), ("## One kelrecover restore", False),
         ("## One block-based kelsave backup", True), ("## One block-based kelrecover restore", True)]
# (heading, required)

SPAN = re.compile(r"`([^`\n]+)`")
PATH = re.compile(r"^[\w.+-]+(?:/[\w.+-]+)+$")
NAME = re.compile(r"^~?[A-Za-z_]\w*(?:::~?[A-Za-z_]\w*)*(?:\(\))?$")
BETWEEN = re.compile(r"^[\s,]*$")  # what may stand between the names of one hand-over
NOT_A_TYPE = r"(?!(?:return|else|if|while|for|switch|case|delete|new|throw|do|goto)\b)"
# What the check of a call passes over: comments, quoted texts and characters.
NOT_CODE = re.compile(r"//[^\n]*|/\*.*?\*/|\"(?:\\.|[^\"\\\n])*\"|'(?:\\.|[^'\\\n])*'", re.S)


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


def code_only(source):
    """source with its comments and quoted texts blanked, newlines kept."""
    return NOT_CODE.sub(lambda m: re.sub(r"[^\n]", " ", m.group(0)), source)


def closers(code, opening, closing):
    """{index of an opening bracket: index of the one that closes it}."""
    out, stack = {}, []
    for i, c in enumerate(code):
        if c == opening:
            stack.append(i)
        elif c == closing and stack:
            out[stack.pop()] = i
    return out


CALL = re.compile(r"(?<![\w~])((?:~?\w+::)*(~?[A-Za-z_]\w*))[ \t]*\(")
DECLARATION_START = re.compile(r"[ \t]*" + NOT_A_TYPE + r"(?:[\w:<>,*&~ \t]*[\s*&>])?$")
BODY_OR_END = re.compile(r"[{;]")
CLASS = re.compile(r"^[ \t]*(?:template\s*<[^>]*>\s*)?(?:class|struct)\s+(\w+)\b[^;{()]*\{", re.M)
# A call that starts another program, whose main then takes over.
STARTS_PROGRAM = re.compile(r"(?<![\w~])(?:spawn|execve?p?|execlp?|posix_spawnp?)\s*\(")


class Unit:
    """One source file as the check reads it: its code without comments and quoted texts, the
    bodies of the functions it defines by their last name part, and those of its classes."""

    def __init__(self, source):
        self.code = code = code_only(source)
        parens, braces = closers(code, "(", ")"), closers(code, "{", "}")
        self.functions = {}
        for m in CALL.finditer(code):
            line_start = code.rfind("\n", 0, m.start()) + 1
            if not DECLARATION_START.match(code, line_start, m.start()) or m.end() - 1 not in parens:
                continue
            end = BODY_OR_END.search(code, parens[m.end() - 1] + 1)
            if end is not None and end.group(0) == "{" and end.start() in braces:
                # A constructor's member initialisers are part of what it does.
                body = code[parens[m.end() - 1] + 1:braces[end.start()] + 1]
                self.functions.setdefault(m.group(2), []).append(body)
        self.classes = {}
        for m in CLASS.finditer(code):
            close = braces.get(m.end() - 1, len(code))
            self.classes.setdefault(m.group(1), []).append(code[m.end() - 1:close + 1])

    def bodies(self, name):
        """What name's definitions do: their bodies (a hook's value), with the bodies of the
        functions of this file they call, and so on: a step's own helpers are part of it."""
        short = name.removesuffix("()").split("::")[-1]
        found = ["(" + m.group(1) + ")" for m in hook(re.escape(short)).finditer(self.code)]
        found += self.functions.get(short, []) + self.classes.get(short, [])
        seen, todo = {short}, list(found)
        while todo:
            for m in CALL.finditer(todo.pop()):
                helper = m.group(2)
                if helper in self.functions and helper not in seen:
                    seen.add(helper)
                    found += self.functions[helper]
                    todo += self.functions[helper]
        return found


def hook(short):
    """A function pointer defined with its value, as `int (*Class::name)(int) = first_step;`."""
    return re.compile(r"^[ \t]*[\w:<>,*& \t]*\(\s*\*\s*(?:\w+::)*" + short +
                      r"\s*\)\s*\([^;{]*\)\s*=([^;{]+);", re.M)


def takes_over(body, name, is_class):
    """True when body calls name or hands it over as a function; a class, when body names it."""
    short = re.escape(name.removesuffix("()").split("::")[-1])
    if is_class:
        return re.search(r"(?<![\w~])" + short + r"\b", body) is not None
    call = r"(?<![\w~])" + short + r"\s*(?:<[^<>;{}]*>\s*)?\("
    handed = r"&\s*(?:\w+::)*" + short + r"\b|[(,=]\s*(?:\w+::)*" + short + r"\s*[,);]"
    return re.search(call + "|" + handed, body) is not None


def thread_loop_of(name, named):
    """True when name is the loop of a thread object (`Class::body`, which the thread base runs)
    and a step before it named a member of Class: the member queues the work the loop takes."""
    parts = name.removesuffix("()").split("::")
    owner = "::".join(parts[:-1]) + "::"
    return len(parts) > 1 and parts[-1] == "body" and any(n.startswith(owner) for n in named)


def taken_over(name, unit, earlier, named):
    """True when a step before name hands the run to it: earlier holds what the functions the
    road named before do, named their names; unit is name's file."""
    short = name.removesuffix("()").split("::")[-1]
    if any(takes_over(body, name, short in unit.classes) for body in earlier):
        return True
    if short == "main":
        return any(STARTS_PROGRAM.search(body) for body in earlier)
    return thread_loop_of(name, named)


def defines(source, name):
    short = re.escape(name.removesuffix("()").split("::")[-1])
    if hook(short).search(source):
        return True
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
    units = {}
    for heading, required in ROADS:
        if heading not in found:
            if required:
                out.append(f"the section '{heading}' is missing")
            continue
        first, lines = found[heading]
        roads = handovers(first, lines)
        if not roads:
            out.append(f"line {first}: the section '{heading}' names no hand-over (`path` `function`)")
        earlier = []  # what the functions the road named so far do
        named = []  # and their names
        for line, path, names in roads:
            full = os.path.join(root, path)
            if not os.path.isfile(full):
                out.append(f"line {line}: `{path}` is not a file of the tree")
                continue
            with open(full, encoding="utf-8", errors="replace") as f:
                source = f.read()
            if path not in units:
                units[path] = Unit(source)
            unit = units[path]
            for at, name in names:
                if not defines(source, name):
                    out.append(f"line {at}: `{name}` is not defined in `{path}`")
                    continue
                if earlier and not taken_over(name, unit, earlier, named):
                    out.append(f"line {at}: `{name}` ({path}) is called by no step before it")
                earlier.extend(unit.bodies(name))
                named.append(name.removesuffix("()"))
    return out


# A small source and the roads over it the check must refuse (a wrong name, a name only called
# or only declared there, a path that is no file, a section without a hand-over, a step the one
# before it does not call, a call only a comment or a quoted text makes, a hook's value that is
# another function, a thread's loop or a program's main nothing before starts) and the one it
# must take.
FIXTURE = """struct Carrier {
    int step();
};
static int helper(int x);
int declared_only(int x);
int (*hook)(int);
int (*Carrier_start)(int) = helper;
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
    registers();
}
void unrelated()
{
    helper(4);
}
void mentions()
{
    // unrelated() is not called here,
    puts("unrelated()");
}
void registers()
{
    hook = helper;
    start_thread(&worker, 0);
    Carrier carrier;
    starter();
}
void worker()
{
    Carrier_start(5);
    pool.push();
}
struct Pool {
    void push();
    void body();
};
void Pool::push()
{
}
void Pool::body()
{
}
void starter()
{
    spawn(0, args);
}
int main()
{
    return 0;
}
"""
SRC = "src/road.cpp"
# The required road sections after the first, each with a hand-over the check takes.
OTHERS = "".join(f"{heading}\n1. `{SRC}` `helper`\n" for heading, required in ROADS[1:] if required)
CASES = [
    (f"## One kelsave backup\n1. `{SRC}` `caller`, `no_such_step`\n", "`no_such_step` is not defined"),
    (f"## One kelsave backup\n1. `{SRC}` `only_called`\n", "`only_called` is not defined"),
    (f"## One kelsave backup\n1. `{SRC}` `declared_only`\n", "`declared_only` is not defined"),
    ("## One kelsave backup\n1. `src/no_such_file.cpp` `caller`\n", "is not a file of the tree"),
    (f"## One kelsave backup\n1. `{SRC}` `caller`\n## One kelrecover restore\nnone here\n",
     "names no hand-over"),
    ("## One backup run\n", "is missing"),
    (f"## One kelsave backup\n1. `{SRC}` `caller`\n2. `{SRC}` `unrelated`\n",
     "`unrelated` (src/road.cpp) is called by no step before it"),
    (f"## One kelsave backup\n1. `{SRC}` `mentions`\n2. `{SRC}` `unrelated`\n",
     "`unrelated` (src/road.cpp) is called by no step before it"),
    (f"## One kelsave backup\n1. `{SRC}` `Carrier::step`\n2. `{SRC}` `caller`\n",
     "`caller` (src/road.cpp) is called by no step before it"),
    (f"## One kelsave backup\n1. `{SRC}` `Carrier_start`\n2. `{SRC}` `worker`\n",
     "`worker` (src/road.cpp) is called by no step before it"),
    (f"## One kelsave backup\n1. `{SRC}` `hook`\n", "`hook` is not defined"),
    (f"## One kelsave backup\n1. `{SRC}` `caller`\n2. `{SRC}` `Pool::body`\n",
     "`Pool::body` (src/road.cpp) is called by no step before it"),
    (f"## One kelsave backup\n1. `{SRC}` `Carrier::step`\n2. `{SRC}` `main`\n",
     "`main` (src/road.cpp) is called by no step before it"),
    (f"## One kelsave backup\n1. `{SRC}`\n   `caller`, `registers`\n2. `{SRC}` `worker`, `helper` "
     f"(a thread, a hook)\n3. `{SRC}` `Carrier`, `Carrier::step`\n4. `{SRC}` `Carrier_start`, `helper`\n"
     f"5. `{SRC}` `Pool::push`, `Pool::body` (the pool's thread)\n6. `{SRC}` `starter`, `main`\n{OTHERS}"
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

// exclude: the exclude and include pattern lists of a backup: glob
// conversion, pattern files, matching and the counts reported to the user.
#include "quillet/direlem/exclude.h"

#include "liblocal/kp_funcname.h"
#include "quillet/base/debug.h"
#include "quillet/base/output.h"
#include "quillet/base/xslots.h"
#include "quillet/options/uapp.h"

#include <ctype.h>
#include <stdio.h>
#include <string.h>

// Globs enter through enter_single, which enter_list and enter_file also use: it unquotes them,
// has glob_to_regex build an expression and appends the compiled result to patterns. Globs that
// are plain text keep that text too, and ismember tries it through plainmatch before turning to
// the expression. In exact mode, enter_exact, remove_exact and ismember work on a table of names
// instead. setup picks the mode and the case rule and has to run before entries are made, because
// both are applied as each entry goes in. matchespaths uses no list object: it compares one glob
// with a caller's list.
bool exclude::check_case = true;

exclude::exclude(bool isexclude, bool user)
    : exact(1000, true), isexclude(isexclude), user(user), count(0), use_exact(false)
{
}

exclude::~exclude()
{
    exact.clear();
    patterns.clear();
}

const char *exclude::type_name(int type)
{
    switch (type) {
    case type_user:
        return "user";
    case type_system:
        return "system";
    case type_volume:
        return "volume";
    case type_device:
        return "device";
    case type_cachefile:
        return "cachefile";
    case type_streamout:
        return "streamout";
    default:
        return "unknown";
    }
}

// Entries already made are not converted: compiled patterns keep the flags they were built with,
// and exact keys keep their spelling. After a switch to check_case false, a stored key "ABC" is
// looked up as "abc" and not found.
void exclude::setup(bool exactmode, bool checkcase)
{
    use_exact = exactmode;
    check_case = checkcase;
    debug::print("%s use_exact:%d check_case:%d", KP_FUNC, exactmode ? 1 : 0, checkcase ? 1 : 0);
}

int exclude::compileflags()
{
    return regexpattern::nosub | (check_case ? 0 : regexpattern::icase);
}

// Used when a name is stored as well as when it is looked up or removed, so both sides fold alike.
ustring exclude::exactkey(const ustring &name)
{
    return check_case ? name : name.tolower();
}

ustring exclude::unquote(const ustring &pattern)
{
    int n = pattern.length();
    if (n < 2) return pattern;
    char q = pattern.c_str()[0];
    if ((q != '"' && q != '\'') || pattern.c_str()[n - 1] != q) return pattern;
    // Two quotes alone stay as they are.
    if (n == 2) return pattern;
    return pattern.substr(1, n - 2);
}

ustring exclude::glob_to_regex(const ustring &pattern, bool dirmatch, bool &anchored)
{
    anchored = false;
    ustring body = pattern.strip(2, ' ');
    if (body.empty()) return ustring();
    // Backslashes go first: doubled after the next loop, they would also double the ones that loop
    // adds, and its escapes would be undone.
    body = body.replace("\\", "\\\\");
    // Has to come before the wildcards are expanded, since their replacements contain '^' and '.'
    // that must keep their regex meaning.
    for (const char *c : {".", "+", "^", "$", "(", ")"})
        body = body.replace(c, ustring::sprintf("\\%s", c));
    if (debugslot(31) & 32768) {
        body = body.replace("[", "\\[");
        body = body.replace("]", "\\]");
    }
    body = body.replace("?", "[^/]");
    body = body.replace("*", "[^/]*");
    // Two stars in a row have just become two equal classes side by side; the pair is merged into
    // one expression that also accepts '/'.
    body = body.replace("[^/]*[^/]*", ".*");

    // The body is one group, so that an alternation in it stays inside the
    // anchors instead of splitting the whole expression.
    ustring regex;
    if (body.c_str()[0] == '/') {
        anchored = true;
        regex = ustring::sprintf("^(?:%s)", body.c_str());
    } else {
        regex = ustring::sprintf("(^|/)(?:%s)", body.c_str());
    }
    // With dirmatch, /tmp matches both /tmp and /tmp/. A body that ends in '/' already demands the
    // slash.
    if (dirmatch && body.c_str()[body.length() - 1] != '/') regex += "/?";
    regex += "$";
    return regex;
}

ustring exclude::glob_to_regex(const ustring &pattern, bool &anchored)
{
    return glob_to_regex(pattern, true, anchored);
}

void exclude::enter_single(const ustring &pattern, int type, bool dirmatch, bool)
{
    debug::print("%s %s", KP_FUNC, pattern.c_str());
    if (pattern.empty() || use_exact) return;
    if (type != 0) {
        if (output *o = output::global()) {
            if (isexclude)
                o->printlevel(3, 2, "<7838>Adding %s exclude \"%s\"\n", type_name(type), pattern.c_str());
            else
                o->printlevel(3, 2, "<7839>Adding %s include \"%s\"\n", type_name(type), pattern.c_str());
        }
    }
    ustring stripped = pattern.strip(2, ' ');
    mtexscope hold(lock);
    bool anchored = false;
    ustring regex = glob_to_regex(unquote(stripped), dirmatch, anchored);
    if (regex.empty()) {
        uapp::outputprint(
            2,
            "exclude::enter_single: element [%s] returned an empty regular expression - not adding to "
            "excludes.\n",
            stripped.c_str());
        return;
    }
    // Compiled in place and taken off again if that fails, so patterns never keeps an expression
    // that ismember could not use.
    patterns.emplace_back(regex, compileflags());
    regexpattern &p = patterns.back().re;
    if (!p.isvalid()) {
        debug::print("error parsing exclude regex %s\n", p.error().c_str());
        patterns.pop_back();
        return;
    }
    // The glob as it was entered, quotes included, is what print_members later shows to the user.
    p.setcomment(pattern);
    // Without case, letters fold as Unicode says: only the expression knows.
    ustring body = unquote(stripped).strip(2, ' ');
    // body repeats the trimming done by glob_to_regex, so the text kept is the one the expression
    // spells out. With check_case, /tmp/a.o is plain; without it the letters rule that out, while
    // /10/20 still qualifies.
    bool plain = !body.empty();
    for (const char *c = body.c_str(); plain && *c != 0; c++)
        plain = strchr("*?[]{}|", *c) == nullptr &&
                (check_case || (!isalpha((unsigned char)*c) && (*c & 0x80) == 0));
    if (plain) {
        patterns.back().plain = body;
        patterns.back().anchored = anchored;
        patterns.back().dirslash = dirmatch && body.c_str()[body.length() - 1] != '/';
    }
    if (type == type_user) count++;
}

void exclude::enter_list(const ustring &text)
{
    stringlist pieces = text.split(" ");
    for (uint32_t i = 0; i < pieces.size(); i++)
        enter_single(pieces[i], type_user, true);
}

// No lock is held across the file: enter_single takes it line by line, so another thread can see a
// partly filled list.
bool exclude::enter_file(const ustring &path)
{
    if (path.empty()) return true;
    if (use_exact) return false;
    if (user) debug::print("Reading kelsave %s file %s\n", word(), path.c_str());
    FILE *f = fopen(path.c_str(), "r");
    if (f == nullptr) {
        uapp::outputprint(1, "<5114>Unable to open exclude file \"%s\".", path.c_str());
        return false;
    }
    for (;;) {
        ustring line = ustring::readconfigline(f, false);
        if (line.empty()) break;
        if (line.c_str()[0] == '#') continue;
        enter_single(line, type_user, true);
    }
    fclose(f);
    print_members();
    return true;
}

void exclude::enter_exact(const ustring &name, bool flag)
{
    debug::print("%s %s", KP_FUNC, name.c_str());
    if (!use_exact || name.empty()) return;
    mtexscope hold(lock);
    // The stored 1 or 2 is what ismember returns for the name; print_members lists just the names
    // stored with 1.
    exact.set(csustring(exactkey(name)), flag ? 2 : 1);
}

bool exclude::remove_exact(const ustring &name)
{
    if (!use_exact) return false;
    mtexscope hold(lock);
    return exact.erase(csustring(exactkey(name)));
}

bool exclude::isempty() const
{
    return use_exact ? exact.count() == 0 : patterns.empty();
}

// The first pattern that matches ends the search, so overlapping patterns behind it gain no count:
// entry order decides which one gets the credit.
int exclude::ismember(const upath &path)
{
    mtexscope hold(lock);
    if (use_exact) return exact.get(csustring(exactkey(path.image('/'))));
    if (isempty()) return 0;
    ustring text = path.image('/').strip(2, ' ');
    for (pattern &p : patterns) {
        bool known = false;
        // A decided result, hit or miss, spares the expression. Such hits do not reach re, so they
        // are counted in hits and matches() adds the two.
        bool hit = p.plainmatch(text, known);
        if (known && hit) p.hits++;
        if (known ? hit : p.re.match(text)) return 1;
    }
    return 0;
}

// Compares the tail of text with plain at each end the expression would accept. For plain a and
// the path /home/a/ the ends are 8 and 7; the tail up to 7 is a, and the '/' before it makes the
// hit.
bool exclude::pattern::plainmatch(const ustring &text, bool &known) const
{
    known = false;
    if (plain.empty()) return false;
    const char *t = text.c_str();
    size_t n = (size_t)text.length(), b = (size_t)plain.length();
    // The expression's "$" also matches before a closing newline.
    size_t ends[4];
    int count = 0;
    ends[count++] = n;
    if (n > 0 && t[n - 1] == '\n') ends[count++] = n - 1;
    if (dirslash) {
        // m is fixed before the loop, so an end added here is not shortened again: one closing
        // slash is allowed, as with "/?".
        for (int i = 0, m = count; i < m; i++)
            if (ends[i] > 0 && t[ends[i] - 1] == '/') ends[count++] = ends[i] - 1;
    }
    bool hit = false;
    for (int i = 0; i < count && !hit; i++) {
        size_t e = ends[i];
        // The length test comes first, as t + e - b would otherwise point before the text.
        if (e < b || memcmp(t + e - b, plain.c_str(), b) != 0) continue;
        // Anchored text must fill the path up to e; other text must begin the path or follow a
        // '/', so that a does not match /ba.
        hit = anchored ? e == b : (e == b || t[e - b - 1] == '/');
    }
    // The expression refuses a text that is not UTF-8: a hit in such a
    // text is left to it.
    for (size_t i = 0; hit && i < n; i++)
        if ((t[i] & 0x80) != 0) return false;
    // A miss is final even for a text with high bytes, because an expression that refuses the text
    // gives no match either.
    known = true;
    return hit;
}

void exclude::clear()
{
    mtexscope hold(lock);
    patterns.clear();
    exact.clear();
}

int exclude::size()
{
    mtexscope hold(lock);
    return use_exact ? exact.count() : (int)patterns.size();
}

int exclude::matchcount(int index)
{
    mtexscope hold(lock);
    for (const pattern &p : patterns) {
        if (index-- == 0) return p.matches();
    }
    return -1;
}

ustring exclude::expression(int index)
{
    mtexscope hold(lock);
    for (const pattern &p : patterns) {
        if (index-- == 0) return p.re.expression();
    }
    return ustring();
}

void exclude::print_counts()
{
    mtexscope hold(lock);
    if (user) debug::print("%d kelsave %s patterns\n", (int)patterns.size(), word());
    if (use_exact) {
        uapp::outputprint(3, "<7224>%d exact strings entered", exact.count());
        return;
    }
    if (!user) return;
    if (count == 1)
        uapp::outputprint(3, "<5373>%d user %s pattern entered.", count, word());
    else if (count >= 2)
        uapp::outputprint(3, "<5374>%d user %s patterns entered.", count, word());
}

void exclude::print_members()
{
    mtexscope hold(lock);
    if (use_exact) {
        std::vector<csustring> names = exact.keys();
        uapp::outputprint(3, "<7225>exclude exact:%d namelist size:%d", exact.count(), (int)names.size());
        // Longer lists are left at the totals printed above.
        if (names.size() > 100) return;
        for (const csustring &n : names) {
            if (exact.get(n) == 1) uapp::outputprint(3, "%s", n.c_str());
        }
        return;
    }
    int index = 0;
    for (const pattern &p : patterns) {
        if (user) {
            debug::print("%s %s %d: %d   %s\n", KP_FUNC, word(), index, p.matches(),
                         p.re.expression().c_str());
            const ustring &shown = p.re.getcomment().empty() ? p.re.expression() : p.re.getcomment();
            if (p.matches() == 1)
                uapp::outputprint(3, "<5375>%3d match for %s pattern \"%s\".", p.matches(), word(),
                                  shown.c_str());
            else if (p.matches() > 1)
                uapp::outputprint(3, "<9974>%3d matches for %s pattern \"%s\".", p.matches(), word(),
                                  shown.c_str());
        }
        index++;
    }
}

bool exclude::matchespaths(const ustring &pattern, const stringlist &list)
{
    if (debugslot(20) & 2) return true;
    if (pattern.empty() || list.empty()) return false;
    ustring p = pattern.strip(2, ' ');
    bool panchored = false;
    glob_to_regex(p, true, panchored);
    // An unanchored pattern may match below any directory, so no list entry can rule it out.
    if (!panchored) return true;

    upath ppath(p);
    std::list<regexpattern> candidates;
    for (uint32_t i = 0; i < list.size(); i++) {
        ustring e = unquote(list[i].strip(2, ' '));
        bool eanchored = false;
        ustring regex = glob_to_regex(e, true, eanchored);
        upath epath(e);
        if (!eanchored) {
            // For an unanchored entry, being part of the pattern's text is enough: lib in the list
            // agrees with /usr/lib/x. One-element entries such as *.o go to the expressions
            // instead.
            if (epath.numelems() > 1 && p.contains(e)) return true;
            if (epath.numelems() == 1 && !e.contains("*.") && !e.contains(".*") && p.contains(e)) return true;
        } else {
            // Equal elements over the shorter length mean that one path lies at or above the
            // other: /home/u/x and /home agree on the one element they share.
            int n = ppath.numelems() < epath.numelems() ? ppath.numelems() : epath.numelems();
            bool agree = true;
            for (int k = 0; k < n && agree; k++)
                agree = ppath.elem(k) == epath.elem(k);
            if (agree) return true;
        }
        if (regex.empty()) continue;
        candidates.emplace_back(regex, compileflags());
        if (!candidates.back().isvalid()) {
            debug::print("error parsing exclude regex %s\n", candidates.back().error().c_str());
            candidates.pop_back();
        }
    }
    ustring ptext = ppath.image('/');
    for (regexpattern &c : candidates) {
        if (c.match(ptext)) return true;
    }
    return false;
}

// exclude: one list of file-name patterns of a backup, either an exclude list
// or a list of patterns that take paths back in (include). Patterns are
// globs, converted to regular expressions and matched against the "/" text
// of a path; the exact mode keeps a table of whole names instead. Each list
// counts how often each pattern matched and reports the counts when asked.
//
// A glob's body is matched as one group between the anchors, so a '|' in a
// pattern stays an alternation of whole names ("a|b" is a or b, not every
// path with a component starting with a).
//
// Thread safety: every operation takes the list's own lock (isempty alone
// reads without it), so walker threads may test paths against one list while
// another thread reads the counts. check_case is process-wide and is set once
// before lists are filled.
#pragma once

#include "quillet/base/mtex.h"
#include "quillet/base/regexpattern.h"
#include "quillet/base/tassoc.h"
#include "quillet/base/ustring.h"
#include "quillet/base/ustringlist.h"
#include "quillet/base/upath.h"

#include <list>

class exclude
{
  public:
    // Pattern types, as messages name them.
    enum {
        type_none = 0,
        type_user = 1,
        type_system = 2,
        type_volume = 3,
        type_device = 4,
        type_cachefile = 5,
        type_streamout = 6
    };

    // An empty list in pattern mode; isexclude picks the words "exclude" or
    // "include" of the messages, user turns on reporting to the user.
    exclude(bool isexclude, bool user);
    ~exclude();
    exclude(const exclude &) = delete;
    exclude &operator=(const exclude &) = delete;

    // Sets this list's exact mode and the process-wide check_case.
    void setup(bool use_exact, bool check_case);
    // Enters one glob (unquoted, converted, compiled); nothing for an empty
    // pattern, in exact mode, or for one that converts to nothing or does not
    // compile. Type 1 patterns are counted; a non-zero type is announced.
    void enter_single(const ustring &pattern, int type, bool dirmatch, bool unused = false);
    // Splits text at blanks and enters every piece as a type 1 pattern with dirmatch.
    void enter_list(const ustring &text);
    // Enters every non-comment line of a pattern file as a type 1 pattern
    // with dirmatch. True at once for an empty path; false in exact mode and
    // for a file that cannot be opened (with "<5114>").
    bool enter_file(const ustring &path);
    // Exact mode only: name -> 2 when flag is set, else 1.
    void enter_exact(const ustring &name, bool flag);
    // Exact mode only: removes name; true when it was there.
    bool remove_exact(const ustring &name);
    // Exact mode: the value stored for the path's text (0 when absent).
    // Pattern mode: 1 when a pattern matches (its count grows), else 0.
    int ismember(const upath &path);
    // Exact mode: no names; pattern mode: no patterns.
    bool isempty() const;
    // Drops every pattern and name; count and mode stay.
    void clear();
    // The entry counts ("<5373>", "<5374>", "<7224>").
    void print_counts();
    // The members and their match counts ("<5375>", "<9974>", "<7225>").
    void print_members();

    // Number of type 1 patterns entered.
    int usercount() const { return count; }
    // Number of patterns (pattern mode) or names (exact mode).
    int size();
    // Match count of the pattern at index (entry order); -1 when out of range.
    int matchcount(int index);
    // The regular expression of the pattern at index; empty when out of range.
    ustring expression(int index);

    // The glob pattern as a regular expression; anchored tells whether it can
    // match only from the start of a path. The one-argument form sets dirmatch.
    static ustring glob_to_regex(const ustring &pattern, bool dirmatch, bool &anchored);
    static ustring glob_to_regex(const ustring &pattern, bool &anchored);
    // The pattern without one pair of enclosing matching quotes, if it has
    // them and something is left.
    static ustring unquote(const ustring &pattern);
    // Whether pattern can match anything at or under the paths or patterns of list.
    static bool matchespaths(const ustring &pattern, const stringlist &list);
    // "user", "system", ... for the types above; "unknown" for others.
    static const char *type_name(int type);

    // Case-sensitive matching of every list; true at start.
    static bool check_case;

  private:
    const char *word() const { return isexclude ? "exclude" : "include"; }
    // The key of an exact name: unchanged, or in lower case without check_case.
    static ustring exactkey(const ustring &name);
    // Compile flags of a pattern.
    static int compileflags();

    // A compiled pattern; a glob without wildcards, classes, braces or
    // alternatives is also kept as its text, matched without the expression.
    struct pattern {
        pattern(const ustring &regex, int flags) : re(regex, flags) {}
        // Whether the plain text decides text as the expression would;
        // known tells whether it could.
        bool plainmatch(const ustring &text, bool &known) const;
        int matches() const { return re.matches() + hits; }
        regexpattern re;
        ustring plain;         // the glob's text; empty: the expression alone
        bool anchored = false; // matched from the start of a path, else after any "/"
        bool dirslash = false; // a closing "/" of the path is allowed
        int hits = 0;          // matches found through plain
    };

    mtex lock;                    // guards the patterns, the table and the counts
    std::list<pattern> patterns;  // compiled patterns in entry order
    tassoc<csustring, int> exact;     // exact names -> 1 or 2, own lock
    bool isexclude;                   // exclude list, else include list
    bool user;                        // report entries and counts to the user
    int count;                        // type 1 patterns entered
    bool use_exact;                   // exact-name mode
};

// regexpattern: a compiled regular expression (PCRE2 through its POSIX-style
// interface, always UTF-8 with Unicode properties). It keeps the pattern text
// and flags beside the compiled form, records why compiling failed (never
// throws), counts successful matches and hands back the groups of the last
// match.
//
// Thread safety: none; matching changes the count and the captures, so a
// shared pattern is guarded by its owner.
#pragma once
#include "quillet/base/ustring.h"
#include "quillet/base/ustringlist.h"

// The flags are those of <pcre2posix.h>; that header stays out of here
// because it clashes with the C library's <regex.h>, so the usual ones are
// named below with the same values.

class regexpattern {
public:
    static constexpr int icase = 0x0001, newline = 0x0002, notbol = 0x0004, noteol = 0x0008, dotall = 0x0010,
                         nosub = 0x0020;

    regexpattern();
    regexpattern(const ustring &pattern, int flags);
    regexpattern(const regexpattern &o);
    regexpattern &operator=(const regexpattern &o);
    ~regexpattern();

    // Compiles the pattern; false (with errmsg) when it does not compile.
    bool compile();
    // Matches text; on a match the count grows and the captures are the groups.
    bool match(const ustring &text, int eflags = 0);
    int capturecount() const;
    ustring capture(unsigned index) const;
    ustring text() const;

    bool isvalid() const { return valid; }
    const ustring &error() const { return errmsg; }
    int matches() const { return count; }
    void setcomment(const ustring &c) { comment = c; }
    const ustring &getcomment() const { return comment; }
    // The expression as it was given.
    const ustring &expression() const { return pattern; }

private:
    void release();

    bool valid;
    void *compiled; // PCRE2 POSIX regex record, held only while valid
    ustring pattern;
    int flags;
    ustring errmsg;
    int count;
    ustring comment;
    stringlist captures;
};

// Regular expressions over PCRE2's POSIX interface.
#include "quillet/base/regexpattern.h"

#include <pcre2posix.h>

#include <string.h>
#include <vector>

// Callers' flags go to regcomp and regexec without translation, so a constant that differs from
// the library's value has to stop the build.
static_assert(regexpattern::icase == REG_ICASE && regexpattern::newline == REG_NEWLINE &&
                  regexpattern::notbol == REG_NOTBOL && regexpattern::noteol == REG_NOTEOL &&
                  regexpattern::dotall == REG_DOTALL && regexpattern::nosub == REG_NOSUB,
              "flag values of the POSIX interface");

regexpattern::regexpattern() : valid(false), compiled(nullptr), flags(0), count(0), captures(std::vector<ustring>{}) {}

regexpattern::regexpattern(const ustring &pattern, int flags)
    : valid(false), compiled(nullptr), pattern(pattern), flags(flags), count(0), captures(std::vector<ustring>{})
{
    compile();
}

// The copy compiles the pattern again, so each object owns and frees its own record. Its match
// count starts at 0, whereas assignment takes over the count of the other object.
regexpattern::regexpattern(const regexpattern &o)
    : valid(false), compiled(nullptr), pattern(o.pattern), flags(o.flags), count(0), comment(o.comment),
      captures(std::vector<ustring>{})
{
    compile();
}

regexpattern &regexpattern::operator=(const regexpattern &o)
{
    if (this == &o) return *this;
    release();
    pattern = o.pattern;
    flags = o.flags;
    count = o.count;
    comment = o.comment;
    compile();
    return *this;
}

regexpattern::~regexpattern()
{
    release();
}

void regexpattern::release()
{
    // valid is the mark of ownership: only a record that regcomp accepted is stored in compiled,
    // and it is freed here once.
    if (valid) {
        regfree((regex_t *)compiled);
        delete (regex_t *)compiled;
    }
    compiled = nullptr;
    valid = false;
}

bool regexpattern::compile()
{
    try {
        captures.clear();
        release();
        regex_t *re = new regex_t();
        int rc = regcomp(re, pattern.c_str(), flags | REG_UTF | REG_UCP);
        if (rc != 0) {
            char buf[1024];
            regerror(rc, re, buf, sizeof buf);
            // The message is fetched before the record is deleted. compiled stays null after the
            // earlier release, so match will refuse this pattern.
            delete re;
            errmsg = buf;
            return false;
        }
        compiled = re;
        valid = true;
        return true;
    } catch (...) { // the failure is carried: valid, errmsg and the result
        valid = false;
        errmsg = "unknown exception caught";
        return false;
    }
}

bool regexpattern::match(const ustring &text, int eflags)
{
    if (!valid) return false;
    captures.clear();
    // One slot for the whole match plus one for each group: (a)(b)? has two groups and needs 3.
    // With nosub there are none, and a match is counted but leaves no captures.
    size_t slots = (flags & REG_NOSUB) ? 0 : ((regex_t *)compiled)->re_nsub + 1;
    std::vector<regmatch_t> m(slots);
    // Offsets into the text are never passed in, so the start-end form is
    // not honoured (it would read a slot array that may not exist).
    eflags &= ~REG_STARTEND;
    if (regexec((regex_t *)compiled, text.c_str(), slots, slots ? m.data() : nullptr, eflags) != 0) return false;
    count++;
    for (size_t i = 0; i < slots; i++) {
        // A group that took no part has offset -1 and is stored as an empty string, so later
        // groups keep their numbers. Matching (a)(b)? against "a" gives "a", "a" and "". An end
        // before the start is treated alike, which avoids a negative length.
        if (m[i].rm_so < 0 || m[i].rm_eo < m[i].rm_so)
            captures.push_back(ustring());
        else
            captures.push_back(ustring(text.c_str() + m[i].rm_so, (int)(m[i].rm_eo - m[i].rm_so)));
    }
    return true;
}

// Index 0 is the whole match, so a pattern with two groups reports 3. After a failed match it is
// 0, as match clears the list first.
int regexpattern::capturecount() const
{
    return valid ? (int)captures.size() : 0;
}

ustring regexpattern::capture(unsigned index) const
{
    // Out of range: the list logs it and answers an empty string.
    return captures[index];
}

ustring regexpattern::text() const
{
    return ustring::sprintf("[pattern=[%s] valid=%d flags=%d errmsg=\"%s\" count=%d comment=\"%s\"]", pattern.c_str(),
                            valid ? 1 : 0, flags, errmsg.c_str(), count, comment.c_str());
}

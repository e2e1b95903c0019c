// Path values: parsing of Unix text and the text form.
#include "quillet/direlem/upath.h"

#include "quillet/base/ustringlist.h"

upath::upath(const ustring &text, int kind) : kind(kind == unixkind ? kind : 0), attrs(0)
{
    if (this->kind == 0 || text.empty()) return;
    const char *s = text.c_str();
    int n = text.length(), from = 0;
    if (s[0] == '/') attrs |= startsep | isabs;
    if (s[n - 1] == '/') attrs |= endsep;
    for (int i = 0; i <= n; i++) {
        if (i < n && s[i] != '/') continue;
        if (i > from) elems.push_back(text.substr((unsigned)from, (unsigned)(i - from)));
        from = i + 1;
    }
    // A lone "/" is the root: rooted, not also "ending" in a separator.
    if (elems.empty() && (attrs & startsep)) attrs &= ~endsep;
}

ustring upath::image(char sep) const
{
    if (elems.empty()) return (attrs & (startsep | endsep)) ? ustring(sep, 1) : ustring();
    stringlist parts{elems};
    ustring r = parts.join(sep);
    if (attrs & startsep) r = ustring::concat(ustring(sep, 1), r);
    if (attrs & endsep) r = r.concatchar(sep);
    return r;
}

void upath::settrailingsep(bool on)
{
    if (on) attrs |= endsep;
    else attrs &= ~endsep;
}

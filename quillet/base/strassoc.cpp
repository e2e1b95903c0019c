// The string map and its typed access, text forms and dump.
#include "quillet/base/strassoc.h"

#include <stdio.h>

#include "quillet/base/debug.h"
#include "quillet/base/ustringlist.h"

namespace {

ustring intkey(int key)
{
    char buf[32];
    snprintf(buf, sizeof(buf), "%d", key);
    return ustring(buf);
}

// Writes each element as one "key=value<sep>" line.
class tofileiter : public tassoc<ustring, ustring>::iterator {
public:
    tofileiter(fileref &f, char sep) : f(f), sep(sep) {}
    void visit(const ustring &key, const ustring &value) override
    {
        f.append_ustring(ustring::sprintf("%s=%s%c", key.c_str(), value.c_str(), sep));
    }

private:
    fileref &f;
    char sep;
};

class dumpiter : public tassoc<ustring, ustring>::iterator {
public:
    void visit(const ustring &key, const ustring &value) override
    {
        debug::print("   %s => %s\n", key.c_str(), value.c_str());
    }
};

} // namespace

strassoc::~strassoc() = default;

assoc::~assoc() = default;

void assoc::set(const ustring &key, const ustring &value)
{
    strassoc::set(key, value);
}

ustring assoc::get(const ustring &key) const
{
    return strassoc::get(key);
}

bool assoc::lookup(const ustring &key, ustring &out) const
{
    return strassoc::lookup(key, out);
}

void assoc::set(int key, const ustring &value)
{
    set(intkey(key), value);
}

void assoc::set(const ustring &key, int value)
{
    set(key, intkey(value));
}

void assoc::set(int key, int value)
{
    set(intkey(key), intkey(value));
}

ustring assoc::get(int key) const
{
    return get(intkey(key));
}

int assoc::getint(const ustring &key) const
{
    if (key.empty()) return 0;
    ustring v = get(key);
    int r = 0;
    if (v.empty() || sscanf(v.c_str(), "%d", &r) != 1) return 0;
    return r;
}

unsigned assoc::getuint(const ustring &key) const
{
    if (key.empty()) return 0;
    ustring v = get(key);
    unsigned r = 0;
    if (v.empty() || sscanf(v.c_str(), "%u", &r) != 1) return 0;
    return r;
}

bool assoc::getbool(const ustring &key) const
{
    return getint(key) != 0;
}

bool assoc::getbool(const ustring &key, bool dflt) const
{
    ustring v;
    if (key.empty() || !lookup(key, v) || v.empty()) return dflt;
    if (dflt) return !(v.equalnocase("no") || v.equalnocase("false") || v == "0");
    return v.equalnocase("yes") || v.equalnocase("true") || v == "1";
}

double assoc::getdouble(const ustring &key) const
{
    if (key.empty()) return 0.0;
    ustring v = get(key);
    double r = 0.0;
    if (v.empty() || sscanf(v.c_str(), "%lf", &r) != 1) return 0.0;
    return r;
}

int assoc::getint(int key) const
{
    return getint(intkey(key));
}

unsigned assoc::getuint(int key) const
{
    return getuint(intkey(key));
}

bool assoc::getbool(int key) const
{
    return getbool(intkey(key));
}

double assoc::getdouble(int key) const
{
    return getdouble(intkey(key));
}

void assoc::expand(const ustring &text, char sep)
{
    stringlist parts = text.tokenize(sep, false, false);
    for (uint32_t i = 0; i < parts.size(); i++) {
        stringlist kv = parts[i].tokenize('=', false, false);
        if (kv.size() == 2) {
            set(kv[0], kv[1]);
            continue;
        }
        debug::error("bad argument in expand [%d]=%s (size=%d sep=%c=)", (int)i, parts[i].c_str(),
                     (int)parts.size(), sep);
    }
}

void assoc::expand(const fileref &f, char sep)
{
    ustring text;
    f.getdata(text);
    expand(text, sep);
}

fileref assoc::tofile(char sep) const
{
    fileref f;
    f.create_filelist(0);
    tofileiter it(f, sep);
    foreach(it);
    return f;
}

void assoc::dump(const ustring &name) const
{
    if (!name.empty()) debug::print("-- dumping %s --", name.c_str());
    dumpiter it;
    foreach(it);
}

// Argument lists with secret positions and their masked images.
#include "quillet/base/arglist.h"

#include "liblocal/kp_funcname.h"
#include "quillet/base/debug.h"

namespace
{
const char *const stars = "****************";
}

arglist::arglist() : hasexename(false), hassecrets(false) {}

arglist::arglist(const stringlist &list) : strings(list), hasexename(false), hassecrets(false)
{
    secretpos.assign(list.size(), -1);
}

arglist::~arglist()
{
    secretpos.clear();
    secretpos.shrink_to_fit();
}

void arglist::clear()
{
    strings.clear();
    secretpos.clear();
    hasexename = false;
    hassecrets = false;
}

bool arglist::exename(const ustring &name)
{
    bool result = true;
    if (hasexename) {
        if (name.equalnocase(strings[0])) return true;
        debug::print("%s multiple non-matching exenames %s vs %s", KP_FUNC, strings[0].c_str(), name.c_str());
        result = false;
    }
    strings.insert(0, name);
    secretpos.insert(secretpos.begin(), -1);
    hasexename = true;
    return result;
}

bool arglist::push(const ustring &text, int32_t offset)
{
    strings.push_back(text);
    secretpos.push_back(offset);
    return true;
}

bool arglist::add(const ustring &text)
{
    if (text.empty()) return false;
    return push(text, -1);
}

bool arglist::addarg(const ustring &text, bool quote, int secretoffset)
{
    if (text.empty()) return false;
    ustring stored = quote ? ustring::sprintf("\"%s\"", text.c_str()) : text;
    int offset = secretoffset;
    if (secretoffset >= 0 && secretoffset < stored.length()) {
        hassecrets = true;
        if (quote) offset += (stored.length() - text.length()) / 2;
    }
    return push(stored, offset);
}

bool arglist::addflag(const ustring &name, const ustring &value, bool always, bool secret)
{
    if (value.empty()) {
        if (!always) return false;
        return push(ustring::sprintf("--%s", name.c_str()), -1);
    }
    int offset = -1;
    if (secret) {
        offset = name.length() + 3;
        hassecrets = true;
    }
    return push(ustring::sprintf("--%s=\"%s\"", name.c_str(), value.c_str()), offset);
}

bool arglist::addflag(const ustring &name)
{
    return push(ustring::sprintf("--%s", name.c_str()), -1);
}

bool arglist::addflag(const ustring &name, int value)
{
    return push(ustring::sprintf("--%s=\"%d\"", name.c_str(), value), -1);
}

int arglist::insert(const arglist &other, bool afterfirst)
{
    unsigned at = hasexename || afterfirst ? 1 : 0;
    if (at > strings.size()) at = strings.size();
    for (unsigned i = 0; i < other.strings.size(); i++) {
        strings.insert(at + i, other.strings[i]);
        secretpos.insert(secretpos.begin() + at + i, other.secretoffset(i));
    }
    if (other.hassecrets) hassecrets = true;
    return (int)other.strings.size();
}

int arglist::append(const arglist &other)
{
    for (unsigned i = 0; i < other.strings.size(); i++)
        push(other.strings[i], other.secretoffset(i));
    if (other.hassecrets) hassecrets = true;
    return (int)other.strings.size();
}

ustring arglist::argimage(int index, bool mask) const
{
    if (index < 0 || (unsigned)index >= strings.size()) return ustring();
    const ustring &s = strings[index];
    int p = secretoffset(index);
    if (!mask || p < 0) return s;
    ustring head = s.substrsafe(0, p);
    char c = (char)head.at(0);
    if (c == '-') return ustring::sprintf("%s\"%s\"", head.c_str(), stars);
    if (c == '\'' || c == '"') return ustring::sprintf("%s%s%c", head.c_str(), stars, c);
    return ustring::sprintf("%s%s", head.c_str(), stars);
}

ustring arglist::image(char sep, bool mask) const
{
    if (!(mask && hassecrets)) return strings.join(sep);
    ustring line;
    for (unsigned i = 0; i < strings.size(); i++) {
        if (i > 0) line.appendchar(' ');
        line += argimage((int)i, true);
    }
    return line;
}

bool addflagelement(const xml_messagep &parent, const ustring &name, const ustring &value)
{
    if (value.empty() || parent.get() == nullptr) return false;
    xml_messagep flag(new xml_message("flag"));
    flag->setattr("name", name);
    flag->setattr("value", value);
    parent->children.push_back(flag);
    return true;
}

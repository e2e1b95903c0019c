// Meta types of the container element, its listing line and its debug image.
#include "liblocal/kp_funcname.h"
#include "quillet/base/debug.h"
#include "quillet/container/udirelem.h"

#include <string>

ustring udirelem::meta::typestr() const
{
    // Compared unsigned so that negative types fall out of range too.
    if ((uint32_t)type >= (uint32_t)metatypecount) {
        debug::print("%s() value %d out of range", KP_FUNC, type);
        return ustring(metatypename(1));
    }
    return ustring(metatypename(type));
}

ustring udirelem::meta::image() const
{
    if (num == -1) return typestr();
    return ustring::sprintf("%s[%llu]", typestr().c_str(), (unsigned long long)num);
}

int32_t udirelem::meta::typefromstr(const ustring &name)
{
    int index = metatypeindex(name);
    return index < 0 ? 1 : index;
}

udirelem::meta udirelem::meta::parse(const ustring &text)
{
    meta m;
    m.type = 1;
    m.num = -1;
    std::string t(text.c_str(), (size_t)text.length());
    size_t left = t.rfind('['), right = t.rfind(']');
    std::string name = t, number;
    if (left != std::string::npos && right != std::string::npos && left != 0 && left < right) {
        name = t.substr(0, left);
        number = t.substr(left + 1, right - left - 1);
    }
    if (name.empty()) return m;
    m.type = typefromstr(ustring(name.c_str()));
    if (!number.empty()) {
        // The leading digits as an unsigned number, as image wrote it.
        uint64_t v = 0;
        for (char c : number) {
            if (c < '0' || c > '9') break;
            v = v * 10 + (uint64_t)(c - '0');
        }
        m.num = (int64_t)v;
    }
    return m;
}

ustring udirelem::listing_line(const ustring &path, bool verbose) const
{
    ustring line;
    if (!verbose) {
        line = path.empty() ? getpath().image('/') : path;
    } else {
        listingcolumns cols;
        cols.path = path;
        cols.sizecolumn = true; // the inode column
        cols.sizevalue = (int64_t)effective_inode();
        line = DIRELEM::listing_line(cols);
    }
    if (!verbose) return line;
    std::string suffix;
    if (isAscend()) suffix += " (ascend)";
    if (isContinue()) suffix += " (continue)";
    meta m;
    if (getmetadata(m)) suffix += " (meta:" + m.image().tostdstring() + ")";
    return ustring::concat(line, ustring(suffix.c_str()));
}

ustring udirelem::debug_image() const
{
    return ustring::sprintf("name:%s, isDescend:%c, isAscend:%c, isDir:%c, isFile:%c absPos:%s",
                            getname().c_str(), isDescend() ? 'T' : 'F', isAscend() ? 'T' : 'F',
                            isdir() ? 'T' : 'F', isFile() ? 'T' : 'F',
                            ustring::sprintf("%lld", (long long)location().abs_offset).c_str());
}

bool udirelem::getmetadata(meta &out) const
{
    ucontainer::metainfo info{out.type, out.num};
    if (!getmetadata(info)) return false;
    out.type = info.type;
    out.num = info.number;
    return true;
}

// Meta types of the container element and the hex-framed path fix-up.
#include "quillet/restore/udirelem_meta.h"

#include "quillet/base/debug.h"
#include "quillet/io/xml_message.h"

ustring udirelem::meta::typestr() const
{
    // Compared unsigned so that negative types fall out of range too.
    if ((uint32_t)type >= (uint32_t)metatypecount) {
        debug::print("udirelem::meta::typestr() value %d out of range", type);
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

bool udirelem::getmetadata(meta &out) const
{
    ucontainer::metainfo info{out.type, out.num};
    if (!getmetadata(info)) return false;
    out.type = info.type;
    out.num = info.number;
    return true;
}

upath get_corrected_path(const upath &path, bool rebuildabsolute)
{
    upath result(path);
    if (path.numelems() == 1 && !path.isabsolute() && !path.hastrailingsep()) {
        ustring image = path.image('/');
        if (image.length() >= 2 && image.first() == '@' && image.last() == '@') {
            ustring decoded = xml_message::unhex(image, '@');
            if (!(decoded == image)) {
                result = upath(decoded, path.kind(), 0);
                debug::print("get_corrected_path: path converted to '%s'", result.image('/').c_str());
            }
        }
    }
    if (rebuildabsolute && path.isabsolute()) result = upath(path.image('/'), path.kind(), 1);
    return result;
}

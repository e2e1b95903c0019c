// The hex-framed path fix-up before a lookup.
#include "quillet/restore/udirelem_meta.h"

#include "quillet/base/debug.h"
#include "quillet/base/xml_message.h"

upath get_corrected_path(const upath &path, bool rebuildabsolute)
{
    upath result(path);
    if (path.numelems() == 1 && !path.isabsolute() && !path.hastrailingsep()) {
        ustring image = path.image('/');
        if (image.length() >= 2 && image.first() == '@' && image.last() == '@') {
            ustring decoded = xml_message::unhex(image, '@');
            if (!(decoded == image)) {
                result = upath(decoded, path.kind(), 0);
                debug::print("%s: path converted to '%s'", __func__, result.image('/').c_str());
            }
        }
    }
    if (rebuildabsolute && path.isabsolute()) result = upath(path.image('/'), path.kind(), 1);
    return result;
}

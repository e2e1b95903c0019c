// Flat path names: a volume path written as one path element, so that the
// entries of a volume can hang below a single top-level element.
#include "quillet/base/ustring.h"

ustring ustring::escapepath(const ustring &path)
{
    // Underscores first: the ones the slashes turn into must not be escaped again.
    return path.strip(1, '/').replace("_", "_5F").replace("/", "_2F");
}

ustring ustring::unescapepath(const ustring &name)
{
    return name.strip(2, '/').replace("_2F", "/").replace("_5F", "_");
}

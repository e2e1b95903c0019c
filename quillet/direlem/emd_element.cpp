// emd_element: pool allocation of the catalogue entries locations refer to.

#include "quillet/direlem/emd_element.h"

#include "quillet/base/memman.h"
#include "quillet/direlem/location.h"

#include <stdlib.h>

void *emd_element::operator new(size_t size)
{
    return memman::getspace(size, "emd_element");
}

void emd_element::operator delete(void *p, size_t size)
{
    // Returns the block with the same tag it was taken under and the size the language passes to
    // this form of delete.
    memman::freespace(p, size, "emd_element");
}

emd_element::emd_element(const xml_messagep &e) : element(e)
{
    // element is already set by the initialiser list, so an early return still keeps the handle
    // while the other fields hold their defaults.
    if (e.isnull() || !e->name.equalnocase("emd")) return;
    const xml_message &x = *e;
    auto text = [&](const char *n) { return xml_message::unentitify(x.get(n)); };
    streamIndex = x.getuint("id");
    streamType = (int32_t)location::formatnumber(x.get("type").tolower());
    clientFilePath = text("clientpath");
    clientFileName = text("clientfile");
    peldFullPath = text("peldfullpath");
    zqrFileName = text("zqrfile");
    ctime = x.getuint("ctime");
    mtime = x.getuint("mtime");
    atime = x.getuint("atime");
    zqrSize = strtoull(x.get("zqrsize").c_str(), nullptr, 10);
    percentNew = x.getdouble("percentnew");
    contentHandle = text("contenthandle");
    // Parsed as hexadecimal and narrowed through uint32_t to keep the bit pattern: "ffffffff"
    // becomes -1.
    crc = (int32_t)(uint32_t)strtoul(x.get("crc").c_str(), nullptr, 16);
    crcType = text("crctype");
    contentOnly = x.getbool("contentonly", false);
}

upath emd_element::path() const
{
    ustring t = peldFullPath;
    if (t.empty()) {
        // A client file name without a folder is not enough and gives an empty path; a folder
        // without a name stands for itself.
        if (clientFilePath.empty()) return upath();
        t = clientFileName.empty() ? clientFilePath : ustring::pathjoin(clientFilePath, clientFileName);
    }
    t = t.normalizeslashes(true).striptrailing('/');
    return upath(t, upath::unixkind);
}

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
    memman::freespace(p, size, "emd_element");
}

emd_element::emd_element(const xml_messagep &e) : element(e)
{
    if (e.isnull() || !e->name.equalnocase("emd")) return;
    const xml_message &x = *e;
    auto text = [&](const char *n) { return xml_message::unentitify(x.get(n)); };
    streamindex = (uint32_t)x.getint("id");
    streamtype = location::formatnumber(x.get("type").tolower());
    clientfilepath = text("clientpath");
    clientfilename = text("clientfile");
    serverfullpath = text("peldfullpath");
    zqfilename = text("zqrfile");
    filectime = x.getuint("ctime");
    filemtime = x.getuint("mtime");
    fileatime = x.getuint("atime");
    filesize = strtoull(x.get("zqrsize").c_str(), nullptr, 10);
    percentnew = x.getdouble("percentnew");
    filecontenthandle = text("contenthandle");
    crc = (uint32_t)strtol(x.get("crc").c_str(), nullptr, 16);
    crctype = text("crctype");
    contentonly = x.getbool("contentonly", false) ? 1 : 0;
}

upath emd_element::path() const
{
    ustring t = serverfullpath;
    if (t.empty()) {
        if (clientfilepath.empty()) return upath();
        t = clientfilename.empty() ? clientfilepath : ustring::pathjoin(clientfilepath, clientfilename);
    }
    t = t.normalizeslashes(true).striptrailing('/');
    return upath(t, upath::unixkind);
}

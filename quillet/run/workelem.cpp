#include "quillet/run/workelem.h"

#include "quillet/base/memman.h"

MEMMAN_POOLED(workelem)

workelem::workelem(savesetinfo *a)
    : datapos(0), size(0), spare(0), prefetchdata(nullptr), keep(0), isdir(0), hold_data(0), changeblock(0),
      append(0), hashtoparent(1), secdata(0), backedup(0), use_container(0), mark(0), isapi(0), asset(a)
{
}

void workelem::reset()
{
    use_container = 0;
    datapos = 0;
    size = 0;
    prefetchdata = nullptr;
    keep = isdir = hold_data = changeblock = append = secdata = backedup = 0;
    hashtoparent = 1;
    transform.release();
    buffer.release();
    assetname = ustring();
    subasset = ustring();
}

void workelem::inherit(const workelem *parent, bool withcontainer)
{
    if (parent == nullptr) return;
    if (withcontainer) {
        use_container = parent->use_container;
        container = parent->container;
    }
    assetname = parent->assetname;
    subasset = parent->subasset;
}

workelem::workelem(const workelem *parent, const upath &p, const DIRELEMp &element, const filestatsref &s,
                   savesetinfo *a)
    : workelem(a)
{
    path = p;
    direlemp = element;
    stats = s;
    reset();
    inherit(parent, true);
}

workelem::workelem(const workelem *parent, const upath &p, const DIRELEMp &element, savesetinfo *a)
    : workelem(parent, p, element, parent != nullptr ? parent->stats : filestatsref(), a)
{
}

workelem::workelem(const workelem *parent, const upath &p, const DIRELEMp &element, const filestatsref &s,
                   const fileref &d, savesetinfo *a)
    : workelem(parent, p, element, s, a)
{
    data = d;
    mark = 0;
}

workelem::workelem(const workelem *parent, const fileref &d, savesetinfo *a) : workelem(a)
{
    direlemp = new DIRELEM();
    data = d;
    reset();
    inherit(parent, false);
}

workelem::workelem(const workelem *parent, const upath &p, savesetinfo *a) : workelem(a)
{
    path = p;
    direlemp = new DIRELEM();
    reset();
    inherit(parent, true);
}

workelem::workelem(const workelem *parent, const DIRELEMp &element, savesetinfo *a) : workelem(a)
{
    if (element) path = element->getpath();
    direlemp = element;
    reset();
    inherit(parent, true);
}

workelem::workelem(const workelem &o)
    : component(o), path(o.path), assetname(o.assetname), subasset(o.subasset), direlemp(o.direlemp),
      stats(o.stats), data(o.data), datapos(o.datapos), size(o.size), spare(o.spare),
      prefetchdata(o.prefetchdata), resulthash(o.resulthash), keep(o.keep), isdir(o.isdir),
      hold_data(o.hold_data), changeblock(o.changeblock), append(o.append), hashtoparent(o.hashtoparent),
      secdata(o.secdata), backedup(o.backedup), use_container(o.use_container), mark(0), isapi(o.isapi),
      container(o.container), transform(o.transform), buffer(o.buffer), pairs(o.pairs), asset(o.asset)
{
}

workelem::~workelem()
{
    if (prefetchdata != nullptr) {
        prefetchdata->wakeall();
        delete prefetchdata;
        prefetchdata = nullptr;
    }
}

#include "quillet/cycles/backdataconsumer.h"

#include "quillet/base/debug.h"
#include "quillet/base/memman.h"
#include "quillet/base/xslots.h"
#include "quillet/fbb/context.h"
#include "quillet/run/workelem.h"

MEMMAN_POOLED(backdataconsumer)

namespace
{
bool trace400()
{
    return (debugslot(2) & 0x400) != 0;
}
ustring pathof(const workelem *w)
{
    return w != nullptr ? w->path.unix_image() : ustring();
}
} // namespace

void *backdataconsumer::producer::operator new(size_t size)
{
    return memman::getspace(size, "producer");
}
void backdataconsumer::producer::operator delete(void *p, size_t size)
{
    memman::freespace(p, size, "producer");
}

backdataconsumer::backdataconsumer(cycle *p, workelem *w, class producer *src, bool queued)
    : BackCycle(p, nullptr, w), producer(src)
{
    if (queued) start();
}

void backdataconsumer::start()
{
    add(context::K_CHUNK, this);
}

backdataconsumer::~backdataconsumer()
{
    if (trace400()) debug::print("backdataconsumer::~backdataconsumer this %p (delete chunk)", (void *)this);
    if (info != nullptr && !info->keep) delete info;
    info = nullptr;
}

void backdataconsumer::init()
{
    if (trace400())
        debug::print("backdataconsumer::init() this:%p info:%p path:%s num_children:%d", (void *)this, (void *)info,
                     pathof(info).c_str(), (int)nforked);
    add(context::K_RESPONSE, this);
}

void backdataconsumer::response(const message &)
{
    childdone(nullptr);
}

void backdataconsumer::childdone(cycle *child)
{
    debug::print("backdataconsumer::childdone this %p child %p", (void *)this, (void *)child);
    if (child != nullptr)
        ncollected++;
    else
        forksdone = 1;
    if (trace400())
        debug::print("backdataconsumer::childdone(children=%d collected=%d) path:%s", (int)nforked, (int)ncollected,
                     pathof(info).c_str());
    if (forksdone && ncollected == nforked) {
        flagbit6 = 1;
        notifyparent();
    }
}

void backdataconsumer::notifyparent()
{
    if (trace400()) debug::print("backdataconsumer::notifyparent() path:%s", pathof(info).c_str());
    if (parent != nullptr) {
        if (error != 0) {
            debug::print("backdataconsumer::notifyparent() aborting cycle:%s", pathof(info).c_str());
            seterror(parent, 1, "");
        }
        if (trace400())
            debug::print("backdataconsumer::notifyparent Changing parent->hash %s = %s",
                         parent->hash.shorthex().c_str(), hash.shorthex().c_str());
        parent->hash = hash;
        parent->childdone(this);
    }
    if (autodelete) deleteonce();
}

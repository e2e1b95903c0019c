// The holder of a server lock as a "held" reply names it: the input is the
// reply's data (the holder's XML element). A lock request is answered twice
// "held" with that data (the second answer is reported with the holder's
// client, address and session) and then granted: whatever the data holds,
// the lock is taken after exactly the two waits and released again.
#include "fuzz/fuzzinput.h"
#include "quillet/base/memman.h"
#include "quillet/base/output.h"
#include "quillet/protocol/msgpack.h"
#include "quillet/protocol/persistentlock.h"
#include "quillet/direlem/hfs_info.h"

#include <deque>
#include <libxml/xmlerror.h>
#include <string>

namespace
{

struct scriptedsync : hfs_sync {
    std::deque<message> replies;
    message request(message &, int) override
    {
        if (replies.empty()) return message();
        message r = replies.front();
        replies.pop_front();
        return r;
    }
    void add(uint8_t error, const std::string &text)
    {
        message r = message::newbody(MSGNO_REQUESTLOCK);
        r.setflags(message::FLAG_R, true);
        r.seterror(error);
        if (!text.empty()) {
            fileref f;
            f.create_filemem_copy(text.data(), (uint32_t)text.size());
            r.setdata(f);
        }
        replies.push_back(r);
    }
};

struct server : hfs_info {
    hfs_sync *sync = nullptr;
    hfs_serverinfo getHfsInfo(const ustring &name) const override
    {
        hfs_serverinfo i;
        if (name == "vqd0") i.sync = sync;
        return i;
    }
};

struct owner : hfs_owner {
    hfs_info *access = nullptr;
    hfs_info *vaz() const override { return access; }
};

void quiet(void *, const char *, ...) {}

int waits = 0;
bool countwait(unsigned)
{
    waits++;
    return false;
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
    memman::init(0, nullptr);
    xmlSetGenericErrorFunc(nullptr, quiet);
    persistentlock::setwaiter(countwait);
    // The report of the holder goes to an output object that prints nowhere.
    output *o = new output("fuzz");
    o->setconsole(false);
    delete output::setglobal(o);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    std::string text((const char *)data, size);
    scriptedsync sync;
    server access;
    access.sync = &sync;
    owner main;
    main.access = &access;
    sync.add(MSG_ERR_LOCKED, text);
    sync.add(MSG_ERR_TIMEOUT, text);
    sync.add(MSG_ERR_NONE, "");
    sync.add(MSG_ERR_NONE, "");
    waits = 0;
    persistentlock l(&main, "merge-", 7);
    kpfuzz::check(!l.error, "the lock has its server");
    kpfuzz::check(l.lockit() && l.locked, "the lock is taken once it is free");
    kpfuzz::check(waits == 2, "one wait per held answer");
    kpfuzz::check(l.unlock() && !l.locked, "the lock is given back");
    return 0;
}

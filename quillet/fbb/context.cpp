#include "quillet/fbb/context.h"

#include "quillet/base/debug.h"
#include "quillet/base/memman.h"
#include "quillet/base/output.h"
#include "quillet/base/runstage.h"
#include "quillet/base/xslots.h"
#include "quillet/direlem/direlem.h"
#include "quillet/fbb/hashserver.h"
#include "quillet/fbb/savesetinfo.h"
#include "quillet/options/utar_flags_info.h"
#include "quillet/run/backupresources.h"

#include <string.h>

MEMMAN_POOLED(todoelem)
MEMMAN_POOLED(context)

context::context(utar_flags_info *f)
    : flags(f), destflags(nullptr), secondaryflags(nullptr), opened(false), todo_queue(nullptr),
      hashsrv(nullptr), syslogcopy(false), starttime(0), filesinprocess(0), openfiles(0), opendirs(0),
      clientrec1(nullptr), clientrec2(nullptr), zqconn(nullptr), assetcount(0), currenttrailing(false),
      changelistcleanup(false)
{
    install_special_walkers();
    memset(confighash, 0, sizeof(confighash));
    create_backup_resources(backupresources);
}

context::~context()
{
    debug::print("context::~context");
    // The map owns its records, so each is freed here before clear drops the pointers.
    for (auto &a : assets)
        delete a.second;
    assets.clear();
    if (opened) {
        debug::print("context: about to check numthreads != -1");
        debug::print("context: numthreads == -1");
        // The hashing threads are stopped with the run instead of waiting on
        // their queue until the process ends.
        delete hashsrv;
        hashsrv = nullptr;
        debug::print("context: deleting todo_queue");
        delete todo_queue;
        todo_queue = nullptr;
        debug::print("context: deleting todo_parallel_queue");
        debug::print("context: deleting pdumpcontext");
        debug::print("context: Done with deletes");
        debug::print("--context::~context");
    } else {
        debug::print("context::~context - exiting, not opened");
        double hashed = statsblocks[0].synchashbytes.get();
        if (hashed != 0 && output::global() != nullptr)
            output::global()->print(7, "<6405>Synchronous hashing processed %s bytes\n",
                                    ustring::fromdouble(0, hashed).c_str());
    }
}

bool context::open(const ustring &clientid, const ustring &targetclientid, const ustring &account2,
                   const ustring &account3)
{
    // The queue pointer marks an earlier open: a second call returns here and the identities of
    // the first stay in force.
    if (todo_queue != nullptr) return true;
    opened = true;
    syslogcopy = flags->syslog;
    identity[0] = clientid;
    identity[1] = targetclientid;
    identity[2] = account2;
    identity[3] = account3;
    todo_queue = new mulqueue();
    // Without hashing threads hashsrv stays null, which the destructor's delete accepts.
    if (!flags->zdechunker && flags->hashthreads > 0) hashsrv = new hashserver(flags->hashthreads);
    set_backup_config_hash();
    // The bytes spell the machine's byte order: a little-endian one stores 0x41 first and prints
    // ABCD, a big-endian one prints DCBA. The fifth, zero byte of ordertext ends the string.
    uint32_t order = 0x44434241;
    char ordertext[5] = {0};
    memcpy(ordertext, &order, 4);
    debug::print("context::open sizeof int8=%zu int16=%zu int32=%zu int64=%zu", sizeof(int8_t),
                 sizeof(int16_t), sizeof(int32_t), sizeof(int64_t));
    debug::print("context::open sizeof context=%zu msgbody=%zu", sizeof(context), sizeof(msg));
    debug::print("context::open sizeof DIRELEM=%zu mtex=%zu", sizeof(DIRELEM), sizeof(mtex));
    debug::print("context::open byte order %s", ordertext);
    return true;
}

void context::add(int8_t kind, cycle *c, uint8_t result)
{
    todo_queue->add(kind, new todoelem(kind, c, result, 0));
}

void context::add_message(int8_t kind, cycle *c, const message &m, uint8_t result)
{
    todoelem *e = new todoelem(kind, c, result, 0);
    // The message must be in place before the element is queued: from then on the loop's thread
    // may take and delete it, so e is not touched after add.
    e->message = m;
    todo_queue->add(kind, e);
}

void context::add_insert(int8_t kind, cycle *c, uint64_t ordinal, uint8_t result)
{
    if (debugslot(11) & 0x10)
        debug::print("context::add_insert kind=%d, cycle=%p, ordinal=%ld", kind, (void *)c, (long)ordinal);
    todo_queue->insert(kind, new todoelem(kind, c, result, ordinal));
}

void context::setactivelimit(int kind, const char *label)
{
    // A real kind such as K_FILE (4) becomes the limit; label is used only when resetting, and may
    // be null.
    if (kind >= mulqueue::KINDS) {
        if (debugslot(1) & 8) debug::print("resetactivelimit %s", label != nullptr ? label : "");
        todo_queue->resetlimit();
    } else {
        todo_queue->setlimit(kind);
    }
}

uint8_t context::loop()
{
    flags->nohiddendir = true;
    bool dbg = (debugslot(1) & 8) != 0;
    debug::print("context::loop start, registered queue=%p, prevqueue=%p", (void *)todo_queue, nullptr);
    // Stays 0 when the run stage ends the loop before a completion is taken.
    uint8_t result = 0;
    try {
        for (;;) {
            RunStage &stage = RunStage::current();
            // Tested before each dequeue, so a stage change takes effect once the current cycle
            // returns, and elements still queued are left there.
            if (!RunStage::notbeyond(RunStage::RSTAGE_WRAPUP)) {
                debug::print("aborting context loop (%s)", stage.stagename(RunStage::stage()).c_str());
                break;
            }
            todoelem *e = static_cast<todoelem *>(todo_queue->dequeue());
            if (e == nullptr) {
                if (dbg) debug::print("Queue is empty");
                // An empty result does not end the loop; going round again rechecks the run stage.
                continue;
            }
            if (dbg)
                debug::print("context::loop kind:%s(%d) cycle:%p", mulqueue::kindname(e->kind).c_str(), e->kind,
                             (void *)e->cycle);
            if (e->kind == K_RESPONSE) {
                // Message and addressee are copied out so that the element is already freed if
                // response throws or runs a nested loop.
                message m = e->message;
                cycle *c = e->cycle;
                delete e;
                // A reply addressed to null or to the nocycle marker is dropped.
                if (c != nullptr && c != nocycle) {
                    if (dbg) debug::print("context::loop response serial=%d", (int)m.serial());
                    c->response(m);
                }
                continue;
            }
            // With K_FILE (4), K_DONE (7) and K_DONE_SYNC (1) queued and no limit set, the
            // synchronous completion is taken first, so a nested loop returns at once and leaves
            // the other two to the outer loop.
            if (e->kind == K_DONE_SYNC || e->kind == K_DONE) {
                result = e->result;
                delete e;
                break;
            }
            // No yield here: the queue's wait is where the loop gives way to the
            // other threads, and a yield per cycle hands a busy CPU's whole slice
            // to any other process there.
            cycle *c = e->cycle;
            delete e;
            if (c != nullptr)
                c->init();
            else
                debug::print("context::loop Tried to execute init of a NULL cycle");
        }
    } catch (const FbbException &x) {
        // Only FbbException is caught; others pass to the caller. A nested loop catches its own,
        // so the code that started it sees just the result 1.
        if (output::global() != nullptr)
            output::global()->print(1, "File based backup exeption occurred: %s", x.what());
        // A run whose commit failed must not end as a success.
        result = 1;
    }
    if (output::global() != nullptr) output::global()->print(3, "context::loop returning %d", result);
    return result;
}

// The persistent server lock and its connection.

#include "quillet/protocol/persistentlock.h"

#include "liblocal/kp_funcname.h"
#include "quillet/base/debug.h"
#include "quillet/base/memman.h"
#include "quillet/base/output.h"
#include "quillet/base/runstage.h"
#include "quillet/direlem/hfs_info.h"
#include "quillet/options/uapp.h"
#include "quillet/protocol/msgpack.h"

#include <atomic>
#include <libxml/parser.h>
#include <libxml/tree.h>

namespace
{
// Atomic, so setwaiter can replace the function while another thread is in lockit, which loads it
// afresh for each wait.
std::atomic<persistentlock::waitfunction> waiter{&uapp::waitcancel};

// The holder's attributes from a "held" reply's XML element; empty texts for
// what is missing or when the text is no XML at all.
void holderattrs(const ustring &text, ustring &client, ustring &addr, ustring &session)
{
    // The text comes from a server reply, so the parser may not use the network and stays silent
    // on bad input. A null document leaves root null, and all three attributes then come out
    // empty.
    xmlDoc *doc = xmlReadMemory(text.c_str(), text.length(), nullptr, nullptr,
                                XML_PARSE_NONET | XML_PARSE_NOERROR | XML_PARSE_NOWARNING);
    xmlNode *root = doc != nullptr ? xmlDocGetRootElement(doc) : nullptr;
    auto attr = [root](const char *name) {
        ustring v;
        if (root == nullptr) return v;
        // xmlGetProp returns a copy the caller owns, or null for a missing attribute, hence the
        // copy into v followed by xmlFree.
        xmlChar *x = xmlGetProp(root, (const xmlChar *)name);
        if (x != nullptr) {
            v = ustring((const char *)x);
            xmlFree(x);
        }
        return v;
    };
    client = attr("client-id");
    addr = attr("client-addr");
    session = attr("session-id");
    // Freed only after the last attribute is read, since root points into the document.
    if (doc != nullptr) xmlFreeDoc(doc);
}

bool debugon()
{
    debug *d = debug::global();
    return d != nullptr && d->enabled();
}
} // namespace

// The hash is not used for routing: each request goes through the one sync object given at
// construction.
message persistentlockconnection::call(message &request, const hashcode &)
{
    return sync->request(request, 0);
}

// The tag and size given here must match those in operator delete below.
void *persistentlockconnection::operator new(size_t size)
{
    return memman::getspace(size, "connection");
}

void persistentlockconnection::operator delete(void *p, size_t size)
{
    memman::freespace(p, size, "connection");
}

// Returns the function that was in place, so a caller can put it back later; null selects
// uapp::waitcancel.
persistentlock::waitfunction persistentlock::setwaiter(waitfunction w)
{
    return waiter.exchange(w ? w : &uapp::waitcancel);
}

// Each early return leaves error set and connection null. lockit and unlock test error before
// anything else, so neither reaches the null pointer.
persistentlock::persistentlock(const hfs_owner *main, const ustring &prefix, uint64_t backupid)
    : error(false), connection(nullptr), locked(false), lockattempts(0), unlockattempts(0)
{
    // The lock's identity is the prefix followed by the decimal id, so "merge" and 42 give
    // "merge42". Its digest is the key sent to the server, so objects built from the same pair ask
    // for the same lock.
    ustring id = ustring::sprintf("%s%lu", prefix.c_str(), (unsigned long)backupid);
    if (debugon()) debug::print("%s id %s", KP_FUNC, id.c_str());
    if (main == nullptr) {
        debug::print("%s bid %lu no main!", KP_FUNC, (unsigned long)backupid);
        error = true;
        return;
    }
    hfs_info *vaz = main->vaz();
    if (vaz == nullptr) {
        debug::print("%s bid %lu no vaz!", KP_FUNC, (unsigned long)backupid);
        error = true;
        return;
    }
    hfs_sync *sync = vaz->getHfsInfo("vqd0").sync;
    if (sync == nullptr) {
        debug::print("%s bid %lu no vaz->getHfsInfo(vqd0).sync!", KP_FUNC, (unsigned long)backupid);
        error = true;
        return;
    }
    connection = new persistentlockconnection(sync);
    // This reference belongs to the lock object and is dropped in the destructor. It is taken
    // after all checks, so the early returns have nothing to release.
    connection->addref();
    key = lowhash_digest(id.c_str(), (uint32_t)id.length());
    if (debugon()) debug::print("%s: hash '%s'", KP_FUNC, key.shorthex().c_str());
}

persistentlock::~persistentlock()
{
    // Only the connection reference is dropped; no unlock request is sent here.
    if (connection != nullptr) connection->delref();
}

// Lock and unlock requests differ only in the flag; both carry the key set by the constructor.
message persistentlock::request(bool lock)
{
    message m;
    msgpack_base::packbase p(m);
    msgpack_c::requestlock(p, msgpack_base::PACK, lock, key);
    return m;
}

// Blocks until the lock is granted, the program leaves its running stage or the server reports
// another error. The last two set error, after which this object refuses both lockit and unlock.
bool persistentlock::lockit()
{
    if (error) {
        debug::print("%s: error previously encountered - action not permitted", KP_FUNC);
        return false;
    }
    lockattempts++;
    // Locks do not nest: a repeated call succeeds without asking the server, and a single unlock
    // releases the lock.
    if (locked) {
        debug::print("%s: already locked; attempt #%lu", KP_FUNC, (unsigned long)lockattempts);
        return true;
    }
    message req = request(true);
    if (debugon()) debug::print("%s: lock request '%s'", KP_FUNC, req.image().c_str());
    uint64_t waited = 0;
    output *out = output::global();
    for (;;) {
        // Tested before every request, so a shutdown during a wait ends the loop on the next pass.
        if (!RunStage::notbeyond(RunStage::RSTAGE_RUNNING)) {
            debug::print("%s: terminated - exiting without the lock", KP_FUNC);
            error = true;
            return false;
        }
        message reply = connection->call(req, key);
        if (reply.isnull() || reply.number() == 0) {
            debug::print("%s: empty message returned from the server", KP_FUNC);
            // A server that answers nothing at once must not be asked again
            // in a tight loop.
            waiter.load()(EMPTYWAIT_MS);
            continue;
        }
        int err = reply.error();
        if (err == MSG_ERR_NONE) {
            if (out) out->print(3, "Obtained lock. Proceeding with backup merge.");
            locked = true;
            return true;
        }
        if (err == MSG_ERR_LOCKED || err == MSG_ERR_TIMEOUT) {
            // The first busy reply is waited out silently; the holder is named from the second one
            // on.
            if (waited != 0) {
                ustring text;
                reply.data().getdata(text);
                ustring client, addr, session;
                holderattrs(text, client, addr, session);
                if (out)
                    out->print(
                        3, "Waiting for client %s at IP %s (sessionid %s) to finish before continuing merge.",
                        client.c_str(), addr.c_str(), session.c_str());
                if (debugon())
                    debug::print("%s: %lu seconds, rcvd '%s:%s'", KP_FUNC, (unsigned long)waited,
                                 reply.image().c_str(), text.c_str());
            }
            waiter.load()(HELDWAIT_MS);
            // A nominal tally, not a clock reading: debug lines show 30 at the second busy reply
            // and 60 at the third. Waits after empty replies are not counted.
            waited += 30;
            continue;
        }
        if (out)
            out->print(0, "persistentlock::lockit: Error on lock '%s': '%s'", key.shorthex().c_str(),
                       msgerr_name(err).c_str());
        error = true;
        return false;
    }
}

bool persistentlock::unlock()
{
    if (error) {
        debug::print("%s: error previously encountered - action not permitted", KP_FUNC);
        return false;
    }
    unlockattempts++;
    // Unlocking without holding the lock fails but does not set error, so lockit can still be
    // called afterwards.
    if (!locked) {
        debug::print("%s: attempt #%lu to unlock but lock is not set.", KP_FUNC,
                     (unsigned long)unlockattempts);
        return false;
    }
    message req = request(false);
    if (debugon()) debug::print("%s: unlock request '%s'", KP_FUNC, req.image().c_str());
    message reply = connection->call(req, key);
    if (debugon()) debug::print("%s: response '%s'", KP_FUNC, reply.image().c_str());
    output *out = output::global();
    // Unlike lockit, this does not retry an empty reply. The lock's state on the server is then
    // unknown, so locked stays true and error bars further use.
    if (reply.isnull() || reply.number() == 0) {
        if (out) out->print(1, "Empty unlock response message returned from the server");
        error = true;
        return false;
    }
    // Success needs both no error code and a clear FLAG_E; only then is locked reset.
    if (reply.error() == MSG_ERR_NONE && !(reply.flags() & message::FLAG_E)) {
        locked = false;
        return true;
    }
    if (out)
        out->print(1, "persistentlock::unlock: Error on unlock '%s': '%s'", key.shorthex().c_str(),
                   reply.errorname().c_str());
    error = true;
    return false;
}

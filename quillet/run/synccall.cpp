#include "quillet/run/synccall.h"

#include "quillet/base/debug.h"
#include "quillet/base/memman.h"
#include "quillet/fbb/context.h"
#include "quillet/protocol/msgpack.h"
#include "quillet/protocol/syslogentry.h"

MEMMAN_POOLED(synccall_callback)
MEMMAN_POOLED(synccall)

namespace
{
// Bit 0 of a message's flag word: no reply wanted.
const uint32_t noreply = 0x1;
// Bit 6: answered here, without the server.
const uint32_t answeredlocally = 0x40;
// Bit 8: the answer failed.
const uint32_t failedanswer = 0x100;
} // namespace

void sendcallbase::log(const ustring &text, bool wait)
{
    if (!ready() || !enabled || inlog) return;
    inlog = 1;
    syslogentry entry(text);
    message m;
    msgpack_base::packbase p(m);
    msgpack_c::syslog(p, msgpack_base::PACK, entry);
    if (!wait) m.setflags(noreply, true);
    message answer = call(m);
    if (answer.isnull() || answer.error() != 1 || (answer.flags() & failedanswer) != 0)
        debug::print("uplinkcallbase::log failed %s %s", answer.errorname().c_str(), entry.image().c_str());
    inlog = 0;
}

synccall_callback::synccall_callback() : where(nullptr), result(0), event(true, false), done(0) {}

bool synccall_callback::signal(void *pointer, int32_t value)
{
    if (where != nullptr) *where = pointer;
    result = value;
    done = 1;
    event.set();
    return true;
}

int32_t synccall_callback::wait()
{
    event.wait_for_set(uevent::infinite);
    return result;
}

synccall::synccall(context *c) : cycle(nullptr, c), sendcallbase(c->syslogcopy) {}

synccall::~synccall()
{
    reply = message();
}

void synccall::response(const message &m)
{
    reply = m;
    ctx->add(context::K_DONE_SYNC, this, 0);
}

message synccall::call(message &request)
{
    if (ctx->asyncmode) {
        cb = new synccall_callback();
        autodelete = 0;
    }
    if ((request.flags() & noreply) == 0) {
        if (cb != nullptr) {
            cb->wait();
            delete cb;
            cb = nullptr;
        } else {
            ctx->loop();
        }
        return reply;
    }
    if (cb != nullptr) {
        delete cb;
        cb = nullptr;
    } else {
        request.setflags(answeredlocally, true);
        request.seterror(1);
    }
    return request;
}

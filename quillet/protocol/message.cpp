// The server protocol message: its shared body, flag word, table look-ups,
// print forms and the process-wide limit on the size of its data part.

#include "quillet/protocol/message.h"

#include "liblocal/kp_funcname.h"
#include "quillet/base/debug.h"
#include "quillet/base/memman.h"
#include "quillet/protocol/messagetable.h"

#include <string.h>
#include <time.h>

// Implements handles that share one reference-counted body, and the process-wide check on how much
// data a message may carry. Nearly every accessor reaches the header through ensure_body, so even
// a read on an empty handle allocates a default body; image, copybody, copying and assignment look
// at the pointer directly and leave an empty handle empty. The predicates combine header fields
// with the static table row picked by the message number. The size limit lives apart from messages
// in a few atomics: changingmaxmessagedatasize opens a timed window, and checkmaxmessagedatasize
// consults it and closes it once it has expired.
static_assert(sizeof(msgheader) == msg::LONGHEADER, "the long header is 94 bytes on the wire");
// The short header is simply the front of the long one: 4+4+8+4+4+2+1+1 bytes plus seven argument
// words of 4 make 56. A field added or moved before stripeid would shift everything a peer reads
// after it.
static_assert(offsetof(msgheader, stripeid) == msg::SHORTHEADER, "the short header is 56 bytes on the wire");
static_assert(offsetof(msgheader, extra) == 82 && offsetof(msgheader, longtail) == 86, "long header layout");

namespace
{

int32_t systemclock()
{
    return (int32_t)time(nullptr);
}

// The limit and the flux window. The window's end is whole seconds; 0 or
// less means no window is open.
std::atomic<uint32_t> maxdatasize{65412};
// Means something only while fluxendtime is above 0.
std::atomic<uint32_t> fluxmaxdatasize{0};
std::atomic<int32_t> fluxendtime{0};
// Must never hold null, because clocknow calls it without a test; setclock keeps that rule.
std::atomic<message::clockfunction> clocksource{systemclock};

int32_t clocknow()
{
    return clocksource.load(std::memory_order_relaxed)();
}

// "(none)" for a cleared address, else the dotted address and ":port" when
// the port is set.
ustring ipv4text(uint32_t address, uint16_t port)
{
    // A cleared address hides the port too, even when one is set.
    if (address == 0) return ustring("(none)");
    ustring s = ustring::sprintf("%u.%u.%u.%u", address >> 24, (address >> 16) & 0xFF, (address >> 8) & 0xFF,
                                 address & 0xFF);
    if (port != 0) s += ustring::sprintf(":%d", (int)port);
    return s;
}

struct flagletter {
    uint32_t bit;
    char letter;
};

// The array order is the order of the letters in flagstext. The class, pad and value bits have no
// entry here, since they are numbers and not single flags.
const flagletter flagletters[] = {{message::FLAG_A, 'A'}, {message::FLAG_N, 'N'}, {message::FLAG_B, 'B'},
                                  {message::FLAG_S, 'S'}, {message::FLAG_P, 'P'}, {message::FLAG_W, 'W'},
                                  {message::FLAG_R, 'R'}, {message::FLAG_D, 'D'}, {message::FLAG_E, 'E'},
                                  {message::FLAG_X, 'X'}, {message::FLAG_C, 'C'}, {message::FLAG_T, 'T'},
                                  {message::FLAG_U, 'U'}, {message::FLAG_M, 'M'}, {message::FLAG_F, 'F'}};

} // namespace

// ---- msg ----

msg::msg() : localword(0), localindex(-1), peer(), hdr()
{
    memset(&hdr, 0, sizeof hdr);
    // Zero would read as a node id, so "no origin" needs its own value.
    hdr.originnode = -1;
}

msg::~msg() = default;

// The size follows the flag word at the moment of the call: setting FLAG_X moves the result from
// 56 to 94, so flags must be final before a caller relies on it.
uint32_t msg::headersize() const
{
    return (hdr.flags & message::FLAG_X) ? LONGHEADER : SHORTHEADER;
}

void *msg::operator new(size_t size)
{
    return memman::getspace(size, "msg");
}

// The destructor is virtual, so size is that of the object really being destroyed. Size and label
// match what operator new passed to the pool.
void msg::operator delete(void *p, size_t size)
{
    memman::freespace(p, size, "msg");
}

// ---- sharing ----

message::message() : ptr(nullptr) {}

message::message(const message &o) : ptr(nullptr)
{
    msg *b = o.ptr.load(std::memory_order_acquire);
    if (b != nullptr) {
        int count = b->addref();
        // One reference belongs to o and one to this handle, so a sound count is at least 2 here.
        if (count < 2) debug::print("%s refcount too small count=%d this=%p", KP_FUNC, count, (void *)this);
    }
    ptr.store(b, std::memory_order_release);
}

message &message::operator=(const message &o)
{
    if (&o == this) return *this;
    msg *b = o.ptr.load(std::memory_order_acquire);
    if (b != nullptr) b->addref();
    // The old body is unhooked before its reference is dropped, so this handle never points at a
    // body that delref may just have destroyed.
    msg *old = ptr.exchange(b, std::memory_order_acq_rel);
    if (old != nullptr) old->delref();
    return *this;
}

message::~message()
{
    msg *old = ptr.exchange(nullptr, std::memory_order_acq_rel);
    if (old != nullptr) old->delref();
}

// Const because ptr is mutable: reading accessors use this as well. The returned pointer carries
// no reference of its own; it stays valid only as long as some handle keeps the body.
msg *message::ensure_body() const
{
    msg *b = ptr.load(std::memory_order_acquire);
    if (b != nullptr) return b;
    msg *fresh = new msg();
    // The handle's reference is counted before the body becomes visible, so another thread that
    // copies or drops the handle's body finds a proper count.
    fresh->addref();
    msg *expected = nullptr;
    // On failure compare_exchange_strong writes the pointer it found into expected, which is how
    // the winner's body gets returned below.
    if (ptr.compare_exchange_strong(expected, fresh, std::memory_order_acq_rel)) return fresh;
    // Another thread gave this handle a body first; use that one.
    fresh->delref();
    return expected;
}

message message::newbody(uint16_t number)
{
    message m;
    m.ensure_body()->hdr.number = number;
    return m;
}

message message::newhighbody(uint16_t number)
{
    message m = newbody(number);
    m.setpriorityclass(CLASS_HIGH);
    return m;
}

message message::newlowbody(uint16_t number)
{
    message m = newbody(number);
    m.setpriorityclass(CLASS_LOW);
    return m;
}

message message::highbody()
{
    return newhighbody(MSGNO_NO_MESSAGE);
}

message message::lowbody()
{
    return newlowbody(MSGNO_NO_MESSAGE);
}

// The copy is finished before the old body is released, so a handle may be its own source: it then
// ends up with a private body, and the other handles keep the former one.
void message::copybody(const message &source, bool withdata)
{
    msg *src = source.ptr.load(std::memory_order_acquire);
    msg *copy = nullptr;
    if (src != nullptr) {
        // The fields are copied one by one because the reference count in the base class must not
        // be carried over. A field added to msg has to be added here as well.
        copy = new msg();
        copy->localword = src->localword;
        copy->localindex = src->localindex;
        copy->peer = src->peer;
        copy->hdr = src->hdr;
        if (withdata) copy->data = src->data;
        copy->addref();
    }
    msg *old = ptr.exchange(copy, std::memory_order_acq_rel);
    if (old != nullptr) old->delref();
}

// ---- fields ----

uint32_t message::arg(int i) const
{
    // The caller gets 0 with no log line, so a bad index looks the same as an argument that is
    // zero. No body is created in this case.
    if (i < 0 || i > 6) return 0;
    return ensure_body()->hdr.args[i];
}

void message::setarg(int i, uint32_t value)
{
    if (i < 0 || i > 6) {
        debug::error("message::setarg argument index %d out of range", i);
        return;
    }
    ensure_body()->hdr.args[i] = value;
}

// Both fields lie in the long part of the header and travel only with FLAG_X, which is not set
// here.
void message::setorigin(uint32_t address, uint16_t port)
{
    msg *b = ensure_body();
    b->hdr.originaddress = address;
    b->hdr.originport = port;
}

// ---- flag word ----

bool message::setflags(uint32_t mask, bool on)
{
    // For example, with flags 0x20 and mask 0x60 switched on, the word becomes 0x60 and the result
    // is false, because 0x40 was clear before. A zero mask changes nothing and returns true.
    msg *b = ensure_body();
    uint32_t before = b->hdr.flags;
    b->hdr.flags = on ? (before | mask) : (before & ~mask);
    return (before & mask) == mask;
}

bool message::setwflag(bool on)
{
    return setflags(FLAG_W, on);
}

void message::setflagvalue(uint32_t value)
{
    msg *b = ensure_body();
    // The shift pushes out anything above 12 bits: 0x1234 is stored as 0x234. The flags, class and
    // pad count below bit 20 survive.
    b->hdr.flags = (b->hdr.flags & VALUE_KEEP) | (value << VALUE_SHIFT);
}

uint32_t message::flagvalue() const
{
    return ensure_body()->hdr.flags >> VALUE_SHIFT;
}

uint32_t message::priorityclass() const
{
    return (ensure_body()->hdr.flags & CLASS_MASK) >> CLASS_SHIFT;
}

void message::setpriorityclass(uint32_t c)
{
    msg *b = ensure_body();
    // The mask keeps a class above 3 from spilling into FLAG_C and higher bits; 5 shifts to 0x1400
    // and is stored as 0x400, class 1.
    b->hdr.flags = (b->hdr.flags & ~CLASS_MASK) | ((c << CLASS_SHIFT) & CLASS_MASK);
}

// ---- predicates ----

bool message::isok() const
{
    const msgheader &h = ensure_body()->hdr;
    // Both conditions count: a reply without an error code still falls through to the switch when
    // FLAG_E marks a failure.
    if (h.error == MSG_ERR_NONE && (h.flags & FLAG_E) == 0) return true;
    switch (h.number) {
    case MSGNO_HASH_IS_PRESENT:
        return h.error == MSG_ERR_MISC;
    case MSGNO_ADD_HASH_DATA:
        // MSG_ERR_NONE gets this far only with FLAG_E set, since the test above has already
        // returned otherwise. This command is therefore ok in spite of the flag.
        return h.error == MSG_ERR_NONE || h.error == MSG_ERR_UNNECESSARY;
    case MSGNO_ADD_COMP_DATA:
        return h.error == MSG_ERR_ENTER_INCOMPLETE;
    default:
        return false;
    }
}

bool message::isclientonly(bool excludehistory) const
{
    switch (number()) {
    case MSGNO_CLIENTONLY_COMPUTEHASH:
    case MSGNO_CLIENTONLY_ADDHOLLICKDATA:
    case MSGNO_CLIENTONLY_ADECOMPUTEHASH:
    case MSGNO_CLIENTONLY_CHUNKANDHASHFLUSH:
        return true;
    case MSGNO_CLIENTONLY_GETNDMPHISTLIST:
    case MSGNO_CLIENTONLY_NDMPHISTLISTLINE:
    case MSGNO_CLIENTONLY_GETNDMPHISTLIST2:
    case MSGNO_CLIENTONLY_GETNDMPHISTLIST64:
    case MSGNO_CLIENTONLY_RESERVED2:
    case MSGNO_CLIENTONLY_RESERVED3:
    case MSGNO_CLIENTONLY_RESERVED4:
    case MSGNO_CLIENTONLY_RESERVED5:
        return !excludehistory;
    default:
        return false;
    }
}

bool message::targetdiffers() const
{
    const msgheader &h = ensure_body()->hdr;
    // The ids are compared even without FLAG_X, when neither would be sent. A fresh body has 0 in
    // both and so does not differ.
    return h.stripeid != h.targetstripeid;
}

// Comes from the table alone and is unrelated to the class bits in the flag word; setpriorityclass
// does not change it.
uint32_t message::priority() const
{
    return staticmessageinfo::row(number()).pri;
}

bool message::attribute0() const
{
    return staticmessageinfo::row(number()).attribute[0];
}
bool message::attribute1() const
{
    return staticmessageinfo::row(number()).attribute[1];
}
bool message::ismanage() const
{
    return staticmessageinfo::row(number()).attribute[2];
}
bool message::attribute5() const
{
    return staticmessageinfo::row(number()).attribute[5];
}
bool message::iswaitforstripetosync() const
{
    return staticmessageinfo::row(number()).attribute[6];
}
bool message::attribute7() const
{
    return staticmessageinfo::row(number()).attribute[7];
}
bool message::attribute8() const
{
    return staticmessageinfo::row(number()).attribute[8];
}
bool message::attribute9() const
{
    return staticmessageinfo::row(number()).attribute[9];
}
bool message::attribute10() const
{
    return staticmessageinfo::row(number()).attribute[10];
}
bool message::attribute11() const
{
    return staticmessageinfo::row(number()).attribute[11];
}
bool message::attribute12() const
{
    return staticmessageinfo::row(number()).attribute[12];
}
bool message::attribute13() const
{
    return staticmessageinfo::row(number()).attribute[13];
}
bool message::attribute14() const
{
    return staticmessageinfo::row(number()).attribute[14];
}

bool message::iscontrollermessage() const
{
    // The row is chosen by number only, while the redirect check below reads this message's own
    // flags. The extra lines never alter the result.
    const messageinfo &row = staticmessageinfo::row(number());
    if (!row.attribute[3]) return false;
    // These combinations are table mistakes the server would route oddly;
    // they are worth a line but not a refusal.
    if (row.attribute[6])
        debug::print("message::iscontrollermessage is also waitforstripetosync msg %s", image().c_str());
    if (row.attribute[2]) debug::print("message::iscontrollermessage is also manage msg %s", image().c_str());
    if (flags() & FLAG_N) debug::print("message::iscontrollermessage with NOREDIRECT %s", image().c_str());
    return true;
}

bool message::isupdatemessage() const
{
    const messageinfo &row = staticmessageinfo::row(number());
    if (!row.attribute[4]) return false;
    if (!row.attribute[3])
        debug::print("message::isupdatemessage should also be a controller msg %s", image().c_str());
    return true;
}

// ---- names and print forms ----

ustring message::numbername(uint32_t number)
{
    const ustring &name = staticmessageinfo::row(number).name;
    // The caller's number is printed, not the index of the row that was used, so an out-of-range
    // number stays recognizable whenever that row has no name.
    if (name.empty()) return ustring::sprintf("UNKNOWN(%d)", (int)number);
    return name;
}

ustring message::name() const
{
    return numbername(number());
}

ustring message::errorname() const
{
    return msgerr_name(error());
}

ustring message::errortext(int code)
{
    switch (code) {
    case 1:
        return ustring("ok");
    case 5:
        return ustring("Authorization failure");
    case 6:
        return ustring("Duplicate entry: User or account already exists");
    case 13:
        return ustring("Client/server accounting system version mismatch");
    case 14:
        return ustring("Failed to resolve Oruvel Server name");
    case 15:
        return ustring("Cannot connect to Oruvel dispatcher");
    case 17:
        return ustring("Account has been disabled by administrator");
    case 18:
        return ustring("Could not locate requested information  (Missing data?  Invalid parameters?)");
    case 20:
        return ustring("Insufficient privileges");
    case 46:
        return ustring("Feature not implemented");
    case 58:
        return ustring("Invalid domain specified");
    case 64:
        return ustring("Cannot connect to login manager");
    case 65:
        return ustring("Cannot connect to external authentication database (or cannot find authorization "
                       "information within database)");
    case 66:
        return ustring("User not found in Oruvel database");
    case 67:
        return ustring("User not found in the external authentication database");
    case 68:
        return ustring("User is not enabled");
    case 69:
        return ustring("Authentication failure  (Invalid password?  User disabled?)");
    case 70:
        return ustring(
            "User does not have access to requested resource (Is the external default user set up?)");
    case 71:
        return ustring("Authentication timeout");
    case 72:
        return ustring("Authentication failure  (Login manager/PAM configuration problem?)");
    case 74:
        return ustring("Account not found in the Oruvel database");
    case 79:
        return ustring(
            "Login not permitted by server (Server run-level restricting logins? Logins suspended?)");
    case 116:
        return ustring("Cannot delete client's last backup");
    case 117:
        return ustring("Cannot connect to key manager");
    case 118:
        return ustring("Lock is already locked");
    case 119:
        return ustring("Reject peld only backup");
    default:
        // Codes without a sentence share the short name that errorname gives.
        return msgerr_name(code);
    }
}

// Flags 0x00500C60 give "WR:H:5": bits 0x20 and 0x40, class 3, and 5 in the top 12 bits.
ustring message::flagstext() const
{
    const msgheader &h = ensure_body()->hdr;
    ustring s;
    for (const flagletter &f : flagletters)
        if (h.flags & f.bit) s.appendchar(f.letter);
    uint32_t c = (h.flags & CLASS_MASK) >> CLASS_SHIFT;
    // Classes 0 and 2 both print as ":N", so the text does not tell them apart.
    s.append(c == CLASS_LOW ? ":L" : c == CLASS_HIGH ? ":H" : ":N");
    // With FLAG_X the 12-bit value is not shown at all; extra takes its place.
    uint32_t shown = (h.flags & FLAG_X) ? h.extra : h.flags >> VALUE_SHIFT;
    s += ustring::sprintf(":%d", (int)shown);
    return s;
}

ustring message::image() const
{
    // Reads the pointer itself instead of calling ensure_body, so logging an empty handle does not
    // give it a body. The calls to name and flagstext further down are then certain to find one.
    msg *b = ptr.load(std::memory_order_acquire);
    if (b == nullptr) return ustring("null message");
    const msgheader &h = b->hdr;
    bool reply = (h.flags & FLAG_R) != 0;
    ustring s;
    // Without FLAG_X the stripe ids and origin are not part of the sent header, so this form shows
    // the serial instead.
    if ((h.flags & FLAG_X) == 0) {
        s = ustring::sprintf("%s=%d serial=%u seq=%.0f flags=%s kind=%d", name().c_str(), (int)h.number,
                             (unsigned)h.serial, (double)h.seq, flagstext().c_str(), (int)h.kind);
    } else {
        s = ustring::sprintf(
            "%s=%d %s stripeid=%s targetstripeid=%s origin=[%s,%s] seq=%.0f flags=%s kind=%d pri=%u",
            name().c_str(), (int)h.number, reply ? "FROM" : "TO", tstripeid(h.stripeid).image().c_str(),
            tstripeid(h.targetstripeid).image().c_str(), tnodeid((uint32_t)h.originnode).image().c_str(),
            ipv4text(h.originaddress, h.originport).c_str(), (double)h.seq, flagstext().c_str(), (int)h.kind,
            (unsigned)priority());
    }
    // Only a reply carries a meaningful error byte; on a request it would just add noise.
    if (reply) s += ustring::sprintf(" rsp=%s", errorname().c_str());
    return s;
}

// ---- data-size limit ----

void message::setmaxmessagedatasize(uint32_t size)
{
    // Leaves an open flux window alone: sizes up to the window's maximum are still accepted until
    // it ends, even if the limit is lowered here.
    maxdatasize.store(size, std::memory_order_relaxed);
}

uint32_t message::maxmessagedatasize()
{
    return maxdatasize.load(std::memory_order_relaxed);
}

// Leaves the limit itself unchanged; that takes setmaxmessagedatasize. With the limit at 65412, a
// call for 130000 at second 1000 accepts up to 130000 until second 1300. A second call at 1200 is
// refused, one at 1300 opens a new window.
bool message::changingmaxmessagedatasize(uint32_t size)
{
    int32_t now = clocknow();
    uint32_t max = maxdatasize.load(std::memory_order_relaxed);
    int32_t end = fluxendtime.load(std::memory_order_relaxed);
    if (end > 0 && now < end) {
        debug::print("message::changingmaxmessagedatasize in progress maxsize=%u mmaxmessagedatasize=%u "
                     "fluxendtime=%u",
                     size, max, (unsigned)end);
        return false;
    }
    // Taking the larger value means that a request for a smaller size still keeps today's limit
    // acceptable for the length of the window, should the limit be lowered meanwhile.
    uint32_t fluxmax = size > max ? size : max;
    end = now + 300;
    fluxmaxdatasize.store(fluxmax, std::memory_order_relaxed);
    fluxendtime.store(end, std::memory_order_relaxed);
    debug::print("message::changingmaxmessagedatasize maxsize=%u mmaxmessagedatasize=%u "
                 "fluxmaxmessagedatasize=%u fluxendtime=%u",
                 size, max, fluxmax, (unsigned)end);
    return true;
}

bool message::checkmaxmessagedatasize(uint32_t size)
{
    uint32_t max = maxdatasize.load(std::memory_order_relaxed);
    // Ordinary sizes are settled here without reading the window or the clock.
    if (size <= max) return true;
    int32_t end = fluxendtime.load(std::memory_order_relaxed);
    if (end <= 0) return false;
    uint32_t fluxmax = fluxmaxdatasize.load(std::memory_order_relaxed);
    // Sizes above the window's maximum are refused before the clock is read, so they do not close
    // an expired window. That does no harm, because acceptance beyond the limit always passes the
    // clock test below.
    if (size > fluxmax) return false;
    // The end second is already outside the window, matching the "now < end" test in
    // changingmaxmessagedatasize.
    if (clocknow() >= end) {
        fluxendtime.store(0, std::memory_order_relaxed);
        fluxmaxdatasize.store(0, std::memory_order_relaxed);
        return false;
    }
    debug::print(
        "message::checkmaxmessagedatasize maxsize=%u mmaxmessagedatasize=%u fluxmaxmessagedatasize=%u", size,
        max, fluxmax);
    return true;
}

bool message::checkmsgsize(uint32_t size)
{
    // Also keeps the unsigned subtraction below from wrapping round to a huge size. With the
    // starting limit, 65506 bytes leave 65412 and pass, while 65507 need an open window.
    if (size <= msg::LONGHEADER) return true;
    return checkmaxmessagedatasize(size - msg::LONGHEADER);
}

message::clockfunction message::setclock(clockfunction now)
{
    // Null brings back the system clock. The previous function is returned so that a caller can
    // put it back afterwards.
    return clocksource.exchange(now != nullptr ? now : systemclock, std::memory_order_relaxed);
}

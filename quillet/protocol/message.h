// message: one message of the vqd server protocol, the request and the reply
// that travels back in the same object. The engine's own threads also use
// messages as units of work (hashing requests, NDMP history lines).
//
// A message is a small handle on a shared, reference-counted body (msg): the
// wire header of argument words, a few local fields that are never sent, and
// an optional data part. Copying a handle shares the body; copybody makes an
// independent body. A handle without a body reads as a default body, which the
// first accessor creates (ensure_body).
//
// The header travels as it lies in memory: the body keeps it as one packed,
// little-endian block (msgheader), 56 bytes in the short form and 94 with
// flag X. Putting it on the wire, the checksum and the data padding belong to
// the socket layer.
//
// Process-wide state: the message table (staticmessageinfo) and the limit on
// the size of a message's data part, with its "flux window": while a server
// raises the limit, data up to the new size is accepted for 300 seconds.
//
// Thread safety: reference counts change atomically, so handles on one body
// may live in several threads; a body's fields are not locked and are written
// by one thread at a time (the packer that fills it, the socket that sends or
// receives it, the queue that hands it over). The limits are atomics.
#pragma once

#include "quillet/base/countptr.h"
#include "quillet/base/ustring.h"
#include "quillet/base/fileref.h"
#include "quillet/base/messagenumbers.h"
#include "quillet/base/server_exception.h"
#include "quillet/protocol/serverids.h"

#include <atomic>
#include <stddef.h>
#include <stdint.h>

// Message numbers: MSGNO_<name> (MSGNO_HASH_IS_PRESENT, MSGNO_CLIENTONLY_COMPUTEHASH, ...).
#define VQD_MSGNO_CONSTANT(number, name) MSGNO_##name = number,
enum msgnumber : uint16_t { VQD_MESSAGE_NUMBERS(VQD_MSGNO_CONSTANT) };
#undef VQD_MSGNO_CONSTANT

// The wire header, field for field as it is sent (little-endian, no padding).
#pragma pack(push, 1)
struct msgheader {
    uint32_t checksum;       // CRC-32 written and checked by the socket layer; 0 without
    uint32_t serial;         // request serial
    double seq;              // sequence number, printed with "%.0f"
    uint32_t aux;            // one more argument word of some commands
    uint32_t flags;          // flag word (message::FLAG_*, class, pad count, 12-bit value)
    uint16_t number;         // the command; index into the message table
    uint8_t error;           // error code of a reply (msgerror)
    uint8_t kind;            // byte argument; status code of failed receives and dequeues
    uint32_t args[7];        // the command's argument words
    uint64_t stripeid;       // long form only from here on
    uint64_t targetstripeid; // stripe the request is meant for
    int32_t originnode;      // node id of the origin, -1 for none
    uint32_t originaddress;  // IPv4 address of the origin (host order), 0 for none
    uint16_t originport;     // its port
    uint32_t extra;          // shown in the flag text of long-header messages
    uint64_t longtail;       // carried unchanged
};
#pragma pack(pop)

// The address a datagram came from or goes to: 16 address bytes (IPv4 in
// mapped form) and a port. Never sent.
struct msgpeeraddress {
    unsigned char address[16]; // network order; all zero when cleared
    uint16_t port;             // host order
};

// The shared body of a message.
class msg : public countptr
{
  public:
    enum : uint32_t {
        SHORTHEADER = 56, // header bytes without flag X
        LONGHEADER = 94   // header bytes with flag X
    };

    // Default values: all zero but the local index and origin node (-1).
    msg();
    ~msg() override;

    // Header bytes that go on the wire for the present flags.
    uint32_t headersize() const;

    // Bodies come from the pool as "msg".
    static void *operator new(size_t size);
    static void operator delete(void *p, size_t size);

    uint64_t localword;  // not sent; copied with the body
    int32_t localindex;  // not sent; copied with the body
    msgpeeraddress peer; // not sent: the datagram peer
    msgheader hdr;       // the wire header
    fileref data;        // the data part; none when empty
};

class message
{
  public:
    // Flag bits with their print letters, in print order.
    enum : uint32_t {
        FLAG_A = 0x1,     // carried for the per-run context's synchronous calls
        FLAG_N = 0x2,     // no redirect
        FLAG_B = 0x4,     // carried
        FLAG_S = 0x8,     // carried
        FLAG_P = 0x10,    // the data part is compressed
        FLAG_W = 0x20,    // set through setwflag
        FLAG_R = 0x40,    // a reply
        FLAG_D = 0x80,    // carried
        FLAG_E = 0x100,   // failed in transport or in a queue
        FLAG_X = 0x200,   // long header
        FLAG_C = 0x1000,  // the checksum leaves the data out
        FLAG_T = 0x2000,  // carried
        FLAG_U = 0x8000,  // carried
        FLAG_M = 0x10000, // carried
        FLAG_F = 0x20000  // carried
    };
    // The other parts of the flag word.
    enum : uint32_t {
        CLASS_SHIFT = 10,    // priority class in bits 10-11
        CLASS_MASK = 0xC00,  //
        PAD_SHIFT = 18,      // count of data pad bytes in bits 18-19 (socket layer)
        PAD_MASK = 0xC0000,  //
        VALUE_SHIFT = 20,    // 12-bit value in bits 20-31
        VALUE_KEEP = 0xFFFFF // bits that setflagvalue keeps
    };
    // Priority classes; 0 and 2 are both normal.
    enum : uint32_t { CLASS_NORMAL = 0, CLASS_LOW = 1, CLASS_NORMAL2 = 2, CLASS_HIGH = 3 };

    // An empty handle.
    message();
    // Shares o's body; logs "message::message refcount too small count=%d
    // this=%p" when the body's count after adding is below 2 (its holder held
    // no reference), and goes on.
    message(const message &o);
    // Shares o's body: the new reference is taken before the old one is dropped.
    message &operator=(const message &o);
    // Drops the reference; the last one destroys the body.
    ~message();

    // A handle on a fresh default body with the number set.
    static message newbody(uint16_t number);
    // The same with the priority class high / low.
    static message newhighbody(uint16_t number);
    static message newlowbody(uint16_t number);
    // A fresh default body (number 0) with the class high / low.
    static message highbody();
    static message lowbody();

    // Makes this handle hold a new body that copies every field of source's,
    // local fields included. With withdata the copy shares source's data
    // object; without, it has no data part. An empty source empties the handle.
    void copybody(const message &source, bool withdata);

    // The body, created with default values when the handle has none.
    msg *ensure_body() const;
    // True while the handle has no body (nothing has read or written it).
    bool isnull() const { return ptr.load(std::memory_order_acquire) == nullptr; }

    // ---- header fields (each creates the default body of an empty handle) ----

    uint16_t number() const { return ensure_body()->hdr.number; }
    void setnumber(uint16_t n) { ensure_body()->hdr.number = n; }
    uint8_t error() const { return ensure_body()->hdr.error; }
    void seterror(uint8_t e) { ensure_body()->hdr.error = e; }
    uint8_t kind() const { return ensure_body()->hdr.kind; }
    void setkind(uint8_t k) { ensure_body()->hdr.kind = k; }
    uint32_t serial() const { return ensure_body()->hdr.serial; }
    void setserial(uint32_t s) { ensure_body()->hdr.serial = s; }
    double seq() const { return ensure_body()->hdr.seq; }
    void setseq(double s) { ensure_body()->hdr.seq = s; }
    uint32_t aux() const { return ensure_body()->hdr.aux; }
    void setaux(uint32_t a) { ensure_body()->hdr.aux = a; }
    uint32_t checksum() const { return ensure_body()->hdr.checksum; }
    void setchecksum(uint32_t c) { ensure_body()->hdr.checksum = c; }
    // The whole flag word.
    uint32_t flags() const { return ensure_body()->hdr.flags; }
    void setallflags(uint32_t f) { ensure_body()->hdr.flags = f; }
    // Argument word i (0..6); 0 for another index.
    uint32_t arg(int i) const;
    // Sets argument word i (0..6); another index is logged and ignored.
    void setarg(int i, uint32_t value);
    tstripeid stripeid() const { return tstripeid(ensure_body()->hdr.stripeid); }
    void setstripeid(tstripeid id) { ensure_body()->hdr.stripeid = id.value(); }
    tstripeid targetstripeid() const { return tstripeid(ensure_body()->hdr.targetstripeid); }
    void settargetstripeid(tstripeid id) { ensure_body()->hdr.targetstripeid = id.value(); }
    tnodeid originnode() const { return tnodeid((uint32_t)ensure_body()->hdr.originnode); }
    void setoriginnode(tnodeid id) { ensure_body()->hdr.originnode = (int32_t)id.value(); }
    uint32_t originaddress() const { return ensure_body()->hdr.originaddress; }
    uint16_t originport() const { return ensure_body()->hdr.originport; }
    // The origin's IPv4 address (host order) and port.
    void setorigin(uint32_t address, uint16_t port);
    uint32_t extra() const { return ensure_body()->hdr.extra; }
    void setextra(uint32_t x) { ensure_body()->hdr.extra = x; }
    uint64_t longtail() const { return ensure_body()->hdr.longtail; }
    void setlongtail(uint64_t t) { ensure_body()->hdr.longtail = t; }

    // ---- local fields and data ----

    uint64_t localword() const { return ensure_body()->localword; }
    void setlocalword(uint64_t w) { ensure_body()->localword = w; }
    int32_t localindex() const { return ensure_body()->localindex; }
    void setlocalindex(int32_t i) { ensure_body()->localindex = i; }
    msgpeeraddress peer() const { return ensure_body()->peer; }
    void setpeer(const msgpeeraddress &p) { ensure_body()->peer = p; }
    // The data part (an empty handle when there is none).
    fileref data() const { return ensure_body()->data; }
    void setdata(const fileref &d) { ensure_body()->data = d; }
    // Bytes of the data part, 0 without one.
    uint32_t datasize() const { return ensure_body()->data.size(); }

    // ---- flag word ----

    // Sets (on) or clears the bits of mask; true when every bit of mask was
    // set before the change.
    bool setflags(uint32_t mask, bool on);
    // setflags of FLAG_W.
    bool setwflag(bool on);
    // Keeps bits 0-19 and puts value into bits 20-31.
    void setflagvalue(uint32_t value);
    // Bits 20-31.
    uint32_t flagvalue() const;
    // The priority class (CLASS_*), and its setter (only bits 10-11 change).
    uint32_t priorityclass() const;
    void setpriorityclass(uint32_t c);

    // ---- predicates and table look-ups ----

    // True for error MSG_ERR_NONE with flag E clear; besides, HASH_IS_PRESENT
    // with error 0, ADD_HASH_DATA with error 1 or 2 and ADD_COMP_DATA with
    // error MSG_ERR_ENTER_INCOMPLETE are ok whatever the flags.
    bool isok() const;
    // True for the client-only numbers (280, 346, 410, 411) and, unless
    // excludehistory, the NDMP history ones (357, 373, 407, 412 to 416).
    bool isclientonly(bool excludehistory) const;
    // True when stripeid and targetstripeid differ.
    bool targetdiffers() const;
    // The table row's priority value.
    uint32_t priority() const;
    // The table row's attributes for this number.
    bool attribute0() const;
    bool attribute1() const;
    bool ismanage() const; // attribute 2
    bool attribute5() const;
    bool iswaitforstripetosync() const; // attribute 6
    bool attribute7() const;
    bool attribute8() const;
    bool attribute9() const;
    bool attribute10() const;
    bool attribute11() const;
    bool attribute12() const;
    bool attribute13() const;
    bool attribute14() const;
    // Attribute 3 of the row. When true, logs (debug) that the message is also
    // waitforstripetosync, also manage, or carries NOREDIRECT, as it applies.
    bool iscontrollermessage() const;
    // Attribute 4 of the row; an update message that is not also a controller
    // message is logged and still counts.
    bool isupdatemessage() const;

    // ---- names and print forms ----

    // The row's name for this number (row 479 for 480 and more).
    ustring name() const;
    // The same for a bare number.
    static ustring numbername(uint32_t number);
    // msgerr_name of the error byte.
    ustring errorname() const;
    // A sentence for the codes that have one, else msgerr_name.
    static ustring errortext(int code);
    // The letters of the set flags, ":L" / ":H" / ":N" for the class, then
    // ":%d" with extra (flag X) or with flagvalue.
    ustring flagstext() const;
    // The print form of every log line about a message; "null message" for an
    // empty handle (which stays empty).
    ustring image() const;

    // ---- data-size limit (process-wide) ----

    // Sets / reads the maximum message data size (65412 at start).
    static void setmaxmessagedatasize(uint32_t size);
    static uint32_t maxmessagedatasize();
    // Opens a flux window accepting up to max(size, maximum) bytes for 300
    // seconds; false (and a log line) while a window is still open.
    static bool changingmaxmessagedatasize(uint32_t size);
    // True when size bytes of data may be sent or queued. The first check
    // after a window has run out closes it.
    static bool checkmaxmessagedatasize(uint32_t size);
    // True for a header-and-data size up to 94 bytes, else
    // checkmaxmessagedatasize of the size less 94.
    static bool checkmsgsize(uint32_t size);

    // The clock of the flux window, whole seconds since 1970; time() unless
    // replaced (simulations and tests). Returns the clock used before.
    typedef int32_t (*clockfunction)();
    static clockfunction setclock(clockfunction now);

  private:
    // The body, or null; replaced by atomic exchange so that a handle can be
    // dropped while another thread copies from a different handle.
    mutable std::atomic<msg *> ptr;
};

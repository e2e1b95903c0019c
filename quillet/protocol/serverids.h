// Identifiers of the dedup server's parts: data centres, storage nodes and
// the stripes that hold data on the nodes.
//
// The server is a set of nodes grouped into data centres. A node id carries
// its data centre in the high half; a stripe id carries the node that owns the
// stripe in its high 32 bits and the stripe number in the low 32 bits. Each
// type has a "none" value and a text form (upper-case hexadecimal, no leading
// zeros) that appears in message print forms and in tickets; parsing a bad
// text reports it and gives the none value, so callers that must refuse a bad
// id throw the type's exception themselves.
//
// Thread safety: plain values without state of their own; any thread may use
// them. Parsing reports through the engine's debug log, which is thread-safe.
#pragma once

#include "quillet/base/platerror.h"
#include "quillet/base/sigscope.h"
#include "quillet/base/ustring.h"
#include "quillet/io/hashkind.h"

#include <setjmp.h>
#include <stdint.h>
#include <string.h>

// A data-centre number (16 bits); 0xFFFF means none.
class tdatacenter
{
  public:
    // Thrown by callers that must refuse a bad datacenter.
    class exception;

    static const tdatacenter none;

    tdatacenter() : value_(0xFFFF) {}
    explicit tdatacenter(uint16_t v) : value_(v) {}
    // Hexadecimal digits only give their value (kept to 16 bits); any other
    // text, the empty one included, reports "tdatacenter::tdatacenter bad
    // image '%s'" as an error and gives none.
    explicit tdatacenter(const ustring &text);

    uint16_t value() const { return value_; }
    bool isnone() const { return value_ == 0xFFFF; }
    // "(none)" or the number ("%X").
    ustring image() const;

    bool operator==(const tdatacenter &o) const { return value_ == o.value_; }

  private:
    uint16_t value_;
};

// A node id: data centre in the high 16 bits, node number in the low 16 bits;
// 0xFFFFFFFF means none.
class tnodeid
{
  public:
    // Thrown by callers that must refuse a bad nodeid.
    class exception;

    static const tnodeid none;

    tnodeid() : value_(0xFFFFFFFFu) {}
    explicit tnodeid(uint32_t v) : value_(v) {}
    tnodeid(tdatacenter dc, uint16_t node) : value_((uint32_t)dc.value() << 16 | node) {}
    // "DC.NODE" or plain hexadecimal. The empty text gives none silently; a
    // text that fails isvalidimage reports "tnodeid::tnodeid bad image '%s'"
    // as an error and gives none.
    explicit tnodeid(const ustring &text);

    // True for all hexadecimal digits, or for a '.' with non-empty hexadecimal
    // parts before the first '.' and after it.
    static bool isvalidimage(const ustring &text);

    uint32_t value() const { return value_; }
    tdatacenter datacenter() const { return tdatacenter((uint16_t)(value_ >> 16)); }
    uint16_t node() const { return (uint16_t)value_; }
    bool isnone() const { return value_ == 0xFFFFFFFFu; }
    // "(none)", else data centre "." node (as in 1.2A).
    ustring image() const;

    bool operator==(const tnodeid &o) const { return value_ == o.value_; }

  private:
    uint32_t value_;
};

// A stripe id: node id in the high 32 bits, stripe number in the low 32; 0
// means none.
class tstripeid
{
  public:
    // Thrown by callers that must refuse a bad stripeid.
    class exception;

    static const tstripeid none;

    tstripeid() : value_(0) {}
    explicit tstripeid(uint64_t v) : value_(v) {}
    tstripeid(tnodeid node, uint32_t stripe) : value_((uint64_t)node.value() << 32 | stripe) {}
    tstripeid(tdatacenter dc, uint16_t node, uint32_t stripe) : tstripeid(tnodeid(dc, node), stripe) {}
    // Exactly 16 hexadecimal digits (high word first), or "NODE-STRIPE". The
    // empty text gives 0 silently; anything else reports "tstripeid::tstripeid
    // bad image '%s'" as a warning and gives 0.
    explicit tstripeid(const ustring &text);

    // (data centre << 16 | node) << 32 | stripe.
    static tstripeid make(uint16_t datacenter, uint16_t node, uint32_t stripe);
    // node << 32 | stripe.
    static tstripeid make(uint32_t node, uint32_t stripe);
    // True for exactly 16 hexadecimal digits, or for a '-' with a valid node
    // image before the first '-' and hexadecimal digits after it.
    static bool isvalidimage(const ustring &text);
    // Throws exception carrying id.
    [[noreturn]] static void raise(tstripeid id);

    uint64_t value() const { return value_; }
    tnodeid nodeid() const { return tnodeid((uint32_t)(value_ >> 32)); }
    uint32_t stripe() const { return (uint32_t)value_; }
    bool isnone() const { return value_ == 0; }
    // The id n stripes further on the same node (the stripe number wraps at 2^32).
    tstripeid add(uint32_t n) const { return tstripeid(nodeid(), stripe() + n); }
    // add in place.
    void increment(uint32_t n = 1) { *this = add(n); }
    // The value as four signed 16-bit words w0 (lowest) to w3, combined as
    // w0*127 + w1*119 + w2*113 + w3*109 in 32-bit arithmetic.
    int32_t hash() const;
    // "(none)" for 0, else the node image, "-", the stripe number (as in 1.2A-3F00).
    ustring image() const;

    bool operator==(const tstripeid &o) const { return value_ == o.value_; }
    bool operator!=(const tstripeid &o) const { return value_ != o.value_; }

  private:
    uint64_t value_;
};

class tdatacenter::exception : public uexception
{
  public:
    explicit exception(tdatacenter id) : uexception(0, std::string("Bad datacenterid ") + id.image().c_str()), value(id) {}
    // "Bad datacenterid <image>\n" followed by the recorded frames.
    virtual ustring text() const;

    tdatacenter value; // the refused id
};

class tnodeid::exception : public uexception
{
  public:
    explicit exception(tnodeid id) : uexception(0, std::string("Bad nodeid ") + id.image().c_str()), value(id) {}
    // "Bad nodeid <image>\n" followed by the recorded frames.
    virtual ustring text() const;

    tnodeid value; // the refused id
};

class tstripeid::exception : public uexception
{
  public:
    explicit exception(tstripeid id) : uexception(0, std::string("Bad stripeid ") + id.image().c_str()), value(id) {}
    // "Bad stripeid <image>\n" followed by the recorded frames.
    virtual ustring text() const;

    tstripeid value; // the refused id
};


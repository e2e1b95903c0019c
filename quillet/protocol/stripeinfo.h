// The dedup server's stripes as the protocol describes them: the stripe kinds,
// states, split states and placement modes with their names; the parity
// group of a stripe (parityelem, over the PARITYELEM record) with its member
// operations, validation and text and XML forms; the 160-byte stripe
// information record (tstripeinfo, also the element of stripe lists as
// stripelistitem) and its 18-byte summary.
//
// Both records are fixed byte images in host byte order, read from and
// written to the server unchanged; their layouts are checked at compile time.
//
// Values only; const methods may be called from several threads. The kind
// constants are set during static initialisation.
#pragma once

#include "quillet/base/fileref.h"
#include "quillet/base/ustring.h"
#include "quillet/options/parityelem.h"
#include "quillet/protocol/serverids.h"

#include <libxml/tree.h>
#include <stddef.h>
#include <stdint.h>

// The kind of a stripe (one byte, 0 .. 13); the same numbers serve as index kinds.
class tstripekind
{
  public:
    enum : uint8_t {
        NONE = 0,
        INDX = 1,  // hash index
        DATA = 2,  // hash atom data
        COMP = 3,  // hash composite data
        WINX = 4,  // read/write index
        WDAT = 5,  // read/write atom data
        WCMP = 6,  // read/write composite data
        UINX = 7,  // user index
        UDAT = 8,  // user data
        LPAR = 9,  // local parity
        SPAR = 10, // safe parity
        PPAR = 11, // parity of parity
        MANG = 12, // manage
        DLST = 13, // delete list
        LAST = 13
    };
    // The process-wide kinds.
    static const tstripekind none, hashindex, hashatomdata, hashcompdata, readwriteindex, readwriteatomdata,
        readwritecompdata, userindex, userdata, localparity, safeparity, parityparity, manage, deletelist;

    tstripekind() : v(NONE) {}
    explicit tstripekind(uint8_t kind) : v(kind) {}
    // A number outside 1 .. 13 gives the kind none.
    static tstripekind of(int number);
    // The lower-case short name ("indx", ...) or the long name, letter case
    // ignored; none when nothing matches.
    static tstripekind fromtext(const ustring &text);
    // By the extension after the last '.' of a file name ("inx", "dat", ...),
    // letter case ignored; none when nothing matches.
    static tstripekind fromfilename(const ustring &name);

    uint8_t value() const { return v; }
    // "NONE", "INDX", ... "DLST"; "UNKN" above 13.
    const char *shortname() const;
    // "none", "hashindexstripe", ... "deletestripe"; "unknown" above 13.
    const char *longname() const;
    // "inx", ... "dls"; "" for none and unknown kinds.
    const char *extension() const;
    // Kinds 1-8 and 13.
    bool isprotected() const { return (v >= INDX && v <= UDAT) || v == DLST; }
    // Kinds 9, 10 and 11.
    bool isparity() const { return v >= LPAR && v <= PPAR; }
    // The following kind; 13 (and anything above) is followed by none.
    tstripekind next() const { return tstripekind(v >= LAST ? (uint8_t)NONE : (uint8_t)(v + 1)); }
    // Kinds 1-13 give the same number, others 0.
    uint8_t indexkind() const { return v >= 1 && v <= LAST ? v : 0; }
    bool operator==(const tstripekind &o) const { return v == o.v; }
    bool operator!=(const tstripekind &o) const { return v != o.v; }

  private:
    uint8_t v; // 0 .. 13, or an unknown number read from outside
};

// Stripe states (one byte).
namespace tstripestate
{
enum : uint8_t {
    UNKNOWN = 0,
    ONLINE = 1,
    OFFLINE = 2,
    OFFLINE_MEDIA_ERROR = 3,
    READY = 4,
    MIGRATING = 5,
    RESTARTING = 6,
    SUSPENDED = 7,
    LAST = 7
};
// "UNKNOWN", "ONLINE", ... "SUSPENDED"; "UNKNOWN" above 7.
const char *name(uint8_t state);
// The state whose name is text in upper case (ONLINE .. SUSPENDED); 0 when none.
uint8_t fromtext(const ustring &text);
} // namespace tstripestate

// Split states (one byte): "NORMAL", "SPLITTING_CHILD", "SPLITTING_PARENT",
// "PARITYSPLITTING_PARENT", other "UNKNOWN".
namespace tsplitstate
{
const char *name(uint8_t state);
}

// Placement modes of a parity group (one byte): "ANYWHERE", "NEARINDX",
// "NEARPARI", "FARPARI1", "FARPPAR1", "FARPARI2", "FARPPAR2", other "UNKNOWN".
namespace tplacemode
{
enum : uint8_t { ANYWHERE = 0, LAST = 6 };
const char *name(uint8_t mode);
} // namespace tplacemode

struct tstripeinfo;

// The parity group operations on the PARITYELEM record.
struct __attribute__((packed)) parityelem : PARITYELEM {
    parityelem() = default;
    parityelem(const PARITYELEM &e) : PARITYELEM(e) {}
    parityelem(uint16_t pmax, uint8_t placemode, uint8_t skind) : PARITYELEM(pmax, placemode, skind) {}

    // placemode <= 6, skind <= 13, pmax <= 8, pcount <= pmax; every failing
    // test is reported as a range error.
    static bool validate(const PARITYELEM &e);
    // True when id is among the first pcount ids.
    bool contains(tstripeid id) const;
    // Adds the stripe as the next member; a member already there is warned
    // of ("parityelem::add parity group already contains stripeid=%s %s") and
    // nothing changes; so is a full group (count at the maximum or at 8).
    void add(const tstripeinfo &stripe);
    // 0 when kind differs from the group's, or the group's placemode is
    // neither 0 nor placemode; 2 (warned of) when the stripe is a member
    // already; else 1 while pcount < limit, 0 when not.
    int canaddparity(int limit, uint8_t placemode, tstripekind kind, const tstripeinfo &stripe) const;
    // Removes a member, the later ones moving down; false (an error line)
    // when the stripe is not a member.
    bool remove(const tstripeinfo &stripe);
    // "[kind=%s mode=%s max=%d count=%d", " group {ids}" when not empty, "]".
    ustring text() const;
    // The child "parityinfo" of parent, with its "group" of members.
    void toxml(xmlNodePtr parent) const;
};
static_assert(sizeof(parityelem) == 70, "parity group image");

// The description of one stripe: a 160-byte image, host byte order.
struct __attribute__((packed)) tstripeinfo {
    // Flag bits of flags.
    enum : uint8_t { STFCHUNKIDS = 0x1, STFBIGCHUNKS = 0x2, STFONSSD = 0x4, STFDELETEDRECS = 0x8 };
    enum { IMAGESIZE = 160, MAXDISK = 16 };

    // Stripe id, kind and node id none, disk 0, flags 0, state ONLINE, the
    // default group, the two words 0, the reserved bytes 0.
    tstripeinfo();
    // State READY, flags 0, the default group, word at offset 86 from the
    // argument, activation 0; parity copies a given group.
    tstripeinfo(tstripeid id, tstripekind kind, tnodeid node, uint8_t disk, uint32_t word);
    tstripeinfo(tstripeid id, tstripekind kind, tnodeid node, uint8_t disk, uint32_t word,
                const PARITYELEM &parity);
    // A record read from image (at least IMAGESIZE bytes).
    static tstripeinfo fromimage(const void *image);

    tstripeid stripeid() const { return tstripeid(id); }
    tnodeid nodeid() const { return tnodeid(node); }
    tstripekind kind() const { return tstripekind(skind); }
    // Stripe id none, node id none, kind none and an empty group.
    bool isnull() const;
    // The own kind for kinds 1-8, 12 and 13, else the group's kind.
    tstripekind effectivekind() const;
    // A new group of the kind, placemode and maximum, copied whole into the record.
    void setparity(tstripekind kind, uint8_t placemode, uint16_t max = PARITYELEM::MAXMEMBERS);
    void setword(uint32_t w) { word = w; }
    // Clears the word at offset 86 together with the reserved bytes.
    void clearword();
    void setactivatednow();
    // True when n is 0 or the kind is not protected; else whether pcount is n.
    bool paritycountcheck(int n) const;
    // Adds each stripe to the other's group.
    static void makeparitypair(tstripeinfo &a, tstripeinfo &b);
    // The group's canaddparity, asked only in the states ONLINE and
    // RESTARTING unless force is set; 0 otherwise.
    int canaddparity(int limit, uint8_t placemode, tstripekind kind, const tstripeinfo &stripe,
                     bool force) const;
    // The 160-byte image as an in-memory file object.
    fileref image() const;
    // kind <= 13, disk <= 16, state <= 7, then the group's validation; each
    // failure reported as a range error.
    bool validate() const;
    // "[%s %s %s node=%s disk=%d activated=%u flags=[%s] parity=%s]".
    ustring text() const;
    // "stfchunkids", "stfbigchunks", "stfonssd", "stfdeletedrecs" of the set flags, joined by ",".
    ustring flagtext() const;
    // The child "stripeinfo" of parent.
    void toxml(xmlNodePtr parent) const;

    uint64_t id;          // 0: stripe id
    uint8_t skind;        // 8: stripe kind
    uint32_t node;        // 9: node id
    uint8_t disknum;      // 13: disk number, 0 .. 16
    uint8_t flags;        // 14: STF* bits
    uint8_t state;        // 15: stripe state
    parityelem parity;    // 16: the parity group
    uint32_t word;        // 86: given at initialisation; cleared with the reserved bytes
    uint32_t activated;   // 90: activation time, seconds since 1970
    uint8_t reserved[66]; // 94: zero
};
static_assert(sizeof(tstripeinfo) == 160, "stripe information image");
static_assert(offsetof(tstripeinfo, node) == 9 && offsetof(tstripeinfo, parity) == 16 &&
                  offsetof(tstripeinfo, word) == 86 && offsetof(tstripeinfo, activated) == 90 &&
                  offsetof(tstripeinfo, reserved) == 94,
              "stripe information offsets");

// A stripe information record as an element of a stripe list.
struct __attribute__((packed)) stripelistitem : tstripeinfo {
    stripelistitem() = default;
    stripelistitem(const tstripeinfo &s) : tstripeinfo(s) {}
    // tstripeinfo::validate, reporting "stripelistitem::validate errors found
    // in stripe %s" when it fails.
    bool validate() const;
};
static_assert(sizeof(stripelistitem) == 160, "stripe list element");

// The 18-byte summary of a stripe.
struct __attribute__((packed)) tstripesummary {
    // Stripe id none, kind DATA, state OFFLINE, node id none, disk 0.
    tstripesummary();
    explicit tstripesummary(const tstripeinfo &s);

    uint64_t id;      // stripe id
    uint8_t skind;    // stripe kind
    uint8_t state;    // stripe state
    uint32_t node;    // node id
    uint32_t disknum; // disk number
};
static_assert(sizeof(tstripesummary) == 18, "stripe summary");

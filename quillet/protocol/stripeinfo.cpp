// Stripe kinds, states and placement modes; parity groups; the stripe
// information record and its summary.
#include "quillet/protocol/stripeinfo.h"

#include "liblocal/kp_funcname.h"
#include "quillet/base/debug.h"

#include <string.h>
#include <time.h>

namespace
{

// Turns stripe kinds, states and placement modes into text and back, and keeps the parity group
// inside each stripe record. The name tables are indexed directly by the stored numbers, with
// range checks in front because a record can be copied from raw bytes by fromimage() without any
// check. Parity groups are built in two steps: canaddparity() tells whether a stripe would fit,
// then makeparitypair() enters each stripe in the other's group through parityelem::add(). The
// text, XML and validate methods of a stripe call those of its parity group, and tstripesummary
// copies a few fields of the full record.
struct kindnames {
    const char *shortname, *longname, *extension;
};

// Position is the kind's number, so the order must follow the tstripekind constants; a new kind
// needs its row at the matching place, and LAST must cover it.
const kindnames kinds[] = {
    {"NONE", "none", ""},
    {"INDX", "hashindexstripe", "inx"},
    {"DATA", "hashatomdatastripe", "dat"},
    {"COMP", "hashcompdatastripe", "cdt"},
    {"WINX", "readwriteindexstripe", "rwi"},
    {"WDAT", "readwriteatomdatastripe", "rwd"},
    {"WCMP", "readwritecompdatastripe", "rwc"},
    {"UINX", "userindexstripe", "usi"},
    {"UDAT", "userdatastripe", "usd"},
    {"LPAR", "localparitystripe", "par"},
    {"SPAR", "safeparitystripe", "sps"},
    {"PPAR", "parityparitystripe", "pps"},
    {"MANG", "managestripe", "tab"},
    {"DLST", "deletestripe", "dls"},
};
const kindnames unknownkind = {"UNKN", "unknown", ""};

// The argument is unsigned, so one upper test is enough; any number above LAST gets the unknown
// names.
const kindnames &namesof(uint8_t kind)
{
    return kind <= tstripekind::LAST ? kinds[kind] : unknownkind;
}

// Indexed by state number; entry 0 doubles as the name for numbers out of range.
const char *const statenames[] = {"UNKNOWN", "ONLINE",    "OFFLINE",    "OFFLINE_MEDIA_ERROR",
                                  "READY",   "MIGRATING", "RESTARTING", "SUSPENDED"};

void setintprop(xmlNodePtr node, const char *name, long value)
{
    // libxml2 copies the value, so the temporary string may end with this statement.
    xmlSetProp(node, BAD_CAST name, BAD_CAST ustring::sprintf("%ld", value).c_str());
}

} // namespace

// ---------------------------------------------------------------- kinds and states

const tstripekind tstripekind::none(NONE), tstripekind::hashindex(INDX), tstripekind::hashatomdata(DATA),
    tstripekind::hashcompdata(COMP), tstripekind::readwriteindex(WINX), tstripekind::readwriteatomdata(WDAT),
    tstripekind::readwritecompdata(WCMP), tstripekind::userindex(UINX), tstripekind::userdata(UDAT),
    tstripekind::localparity(LPAR), tstripekind::safeparity(SPAR), tstripekind::parityparity(PPAR),
    tstripekind::manage(MANG), tstripekind::deletelist(DLST);

// Takes a full int so that negative or large numbers are caught before the cast to 8 bits; 257
// gives none and does not turn into kind 1.
tstripekind tstripekind::of(int number)
{
    return number >= 1 && number <= LAST ? tstripekind((uint8_t)number) : none;
}

// Accepts the short or the long name in any letter case. The search starts at 1, as "none" and
// unknown text both end in the same result.
tstripekind tstripekind::fromtext(const ustring &text)
{
    for (uint8_t k = 1; k <= LAST; k++)
        if (strcasecmp(text.c_str(), kinds[k].shortname) == 0 ||
            strcasecmp(text.c_str(), kinds[k].longname) == 0)
            return tstripekind(k);
    return none;
}

// Looks at what follows the last dot, in any letter case: "a.b.DAT" gives the kind with extension
// dat. A name without a dot gives none.
tstripekind tstripekind::fromfilename(const ustring &name)
{
    const char *dot = strrchr(name.c_str(), '.');
    if (dot == nullptr) return none;
    for (uint8_t k = 1; k <= LAST; k++)
        if (strcasecmp(dot + 1, kinds[k].extension) == 0) return tstripekind(k);
    return none;
}

const char *tstripekind::shortname() const
{
    return namesof(v).shortname;
}

const char *tstripekind::longname() const
{
    return namesof(v).longname;
}

const char *tstripekind::extension() const
{
    return namesof(v).extension;
}

const char *tstripestate::name(uint8_t state)
{
    return state <= LAST ? statenames[state] : "UNKNOWN";
}

// Ignores letter case by raising the text to upper case first. "UNKNOWN" is not searched for,
// because it gives 0 just like a text that matches nothing.
uint8_t tstripestate::fromtext(const ustring &text)
{
    for (uint8_t s = ONLINE; s <= LAST; s++)
        if (strcmp(text.toupper().c_str(), statenames[s]) == 0) return s;
    return 0;
}

const char *tsplitstate::name(uint8_t state)
{
    static const char *const names[] = {"NORMAL", "SPLITTING_CHILD", "SPLITTING_PARENT",
                                        "PARITYSPLITTING_PARENT"};
    return state < 4 ? names[state] : "UNKNOWN";
}

const char *tplacemode::name(uint8_t mode)
{
    static const char *const names[] = {"ANYWHERE", "NEARINDX", "NEARPARI", "FARPARI1",
                                        "FARPPAR1", "FARPARI2", "FARPPAR2"};
    return mode <= LAST ? names[mode] : "UNKNOWN";
}

// ---------------------------------------------------------------- parity groups

bool parityelem::validate(const PARITYELEM &e)
{
    bool valid = true;
    if (e.placemode > tplacemode::LAST)
        debug::rangeerror(&valid, "parityelem::validate placemode", e.placemode, 0, tplacemode::LAST, false);
    if (e.skind > tstripekind::LAST)
        debug::rangeerror(&valid, "parityelem::validate skind", e.skind, 0, tstripekind::LAST, false);
    if (e.pmax > MAXMEMBERS)
        debug::rangeerror(&valid, "parityelem::validate pmax", e.pmax, 0, MAXMEMBERS, false);
    if (e.pcount > e.pmax)
        debug::rangeerror(&valid, "parityelem::validate pcount", e.pcount, 0, e.pmax, false);
    return valid;
}

bool parityelem::contains(tstripeid id) const
{
    // The stored count is capped at the array size, because a record copied from an image may hold
    // any number here; the loop would otherwise read past the members.
    unsigned n = pcount < MAXMEMBERS ? pcount : (unsigned)MAXMEMBERS;
    for (unsigned i = 0; i < n; i++)
        if ((*this)[i] == id.value()) return true;
    return false;
}

// Returns nothing: a duplicate or a full group is only logged as a warning, and the group stays as
// it was.
void parityelem::add(const tstripeinfo &stripe)
{
    if (contains(stripe.stripeid())) {
        debug::warning("parityelem::add parity group already contains stripeid=%s %s",
                       stripe.stripeid().image().c_str(), text().c_str());
        return;
    }
    // A full group keeps its members: a ninth id has no place in the record.
    if (pcount >= pmax || pcount >= MAXMEMBERS) {
        debug::warning("parityelem::add parity group is full, stripeid=%s %s",
                       stripe.stripeid().image().c_str(), text().c_str());
        return;
    }
    (*this)[pcount] = stripe.stripeid().value();
    pcount++;
}

// Gives 0 for no, 1 for yes and 2 when the stripe is already a member. A group with placemode 0
// accepts any mode. The limit is the caller's own; pmax is not looked at here but applies in
// add().
int parityelem::canaddparity(int limit, uint8_t mode, tstripekind kind, const tstripeinfo &stripe) const
{
    if (kind.value() != skind) return 0;
    if (placemode != 0 && placemode != mode) return 0;
    // Membership is tested before the limit, so a full group still answers 2 for one of its
    // members.
    if (contains(stripe.stripeid())) {
        debug::warning("parityelem::canaddparity parity group already contains stripeid=%s %s",
                       stripe.stripeid().image().c_str(), text().c_str());
        return 2;
    }
    return pcount < limit ? 1 : 0;
}

// Keeps the members packed and in order. Removing A from A, B, C moves B and C down, sets the
// third place to none and leaves a count of 2. A stripe that is not a member is logged as an error
// and gives false.
bool parityelem::remove(const tstripeinfo &stripe)
{
    uint64_t id = stripe.stripeid().value();
    unsigned n = pcount < MAXMEMBERS ? pcount : (unsigned)MAXMEMBERS;
    for (unsigned i = 0; i < n; i++) {
        if ((*this)[i] != id) continue;
        ustring sid = stripe.stripeid().image();
        debug::print("%s removing %s from %s", KP_FUNC, sid.c_str(), text().c_str());
        // Testing j + 1 keeps the read of the next member inside the n used places.
        for (unsigned j = i; j + 1 < n; j++)
            (*this)[j] = (uint64_t)(*this)[j + 1];
        (*this)[n - 1] = tstripeid::none.value();
        pcount = (uint16_t)(n - 1);
        debug::print("%s removed %s from %s", KP_FUNC, sid.c_str(), text().c_str());
        return true;
    }
    debug::error("parityelem::remove stripe %s not found in %s", stripe.stripeid().image().c_str(),
                 text().c_str());
    return false;
}

ustring parityelem::text() const
{
    // The count is shown as stored, even when it is above the array size; just the listing below
    // is capped.
    ustring t = ustring::sprintf("[kind=%s mode=%s max=%d count=%d", tstripekind(skind).shortname(),
                                 tplacemode::name(placemode), (int)pmax, (int)pcount);
    unsigned n = pcount < MAXMEMBERS ? pcount : (unsigned)MAXMEMBERS;
    if (pcount != 0) {
        t.append(" group {");
        for (unsigned i = 0; i < n; i++) {
            if (i > 0) t.append(" ");
            t.append(tstripeid((*this)[i]).image().c_str());
        }
        t.append("}");
    }
    t.append("]");
    return t;
}

void parityelem::toxml(xmlNodePtr parent) const
{
    xmlNodePtr info = xmlNewChild(parent, nullptr, BAD_CAST "parityinfo", nullptr);
    xmlSetProp(info, BAD_CAST "kind", BAD_CAST tstripekind(skind).shortname());
    xmlSetProp(info, BAD_CAST "mode", BAD_CAST tplacemode::name(placemode));
    setintprop(info, "max", pmax);
    setintprop(info, "count", pcount);
    // An empty group yields a parityinfo element without a group child, so readers of the XML must
    // not expect one.
    if (pcount == 0) return;
    xmlNodePtr group = xmlNewChild(info, nullptr, BAD_CAST "group", nullptr);
    // The element name depends on the group's kind: a protected kind lists its members as
    // safestripe, any other as paritystripe.
    const char *member = tstripekind(skind).isprotected() ? "safestripe" : "paritystripe";
    unsigned n = pcount < MAXMEMBERS ? pcount : (unsigned)MAXMEMBERS;
    for (unsigned i = 0; i < n; i++) {
        xmlNodePtr m = xmlNewChild(group, nullptr, BAD_CAST member, nullptr);
        xmlSetProp(m, BAD_CAST "id", BAD_CAST tstripeid((*this)[i]).image().c_str());
    }
}

// ---------------------------------------------------------------- stripe information

tstripeinfo::tstripeinfo()
    : id(tstripeid::none.value()), skind(tstripekind::NONE), node(tnodeid::none.value()), disknum(0),
      flags(0), state(tstripestate::ONLINE), parity(), word(0), activated(0), reserved{}
{
}

// A stripe built from real values starts as READY, while the default record is ONLINE.
// canaddparity() refuses READY unless forced, so the state has to change before the stripe can
// join a group the normal way.
tstripeinfo::tstripeinfo(tstripeid sid, tstripekind k, tnodeid n, uint8_t disk, uint32_t w)
    : id(sid.value()), skind(k.value()), node(n.value()), disknum(disk), flags(0), state(tstripestate::READY),
      parity(), word(w), activated(0), reserved{}
{
}

tstripeinfo::tstripeinfo(tstripeid sid, tstripekind k, tnodeid n, uint8_t disk, uint32_t w,
                         const PARITYELEM &p)
    : tstripeinfo(sid, k, n, disk, w)
{
    parity = parityelem(p);
}

// Copies sizeof(tstripeinfo) bytes, so image must point to at least that many; it need not be
// aligned. Nothing is checked here: call validate() before relying on the fields. image() is the
// reverse step.
tstripeinfo tstripeinfo::fromimage(const void *image)
{
    tstripeinfo s;
    memcpy(static_cast<void *>(&s), image, sizeof s);
    return s;
}

// Tests the ids, the kind and the parity group; state, disk, flags, word and activation time do
// not count.
bool tstripeinfo::isnull() const
{
    return stripeid() == tstripeid::none && nodeid() == tnodeid::none && skind == tstripekind::NONE &&
           parity.isempty();
}

// Index, data, manage and delete-list stripes answer with their own kind. For the rest, such as
// parity stripes, the kind recorded in the parity group is given: an LPAR stripe whose group kind
// is DATA counts as hashatomdata.
tstripekind tstripeinfo::effectivekind() const
{
    if ((skind >= tstripekind::INDX && skind <= tstripekind::UDAT) || skind == tstripekind::MANG ||
        skind == tstripekind::DLST)
        return kind();
    return tstripekind(parity.skind);
}

// Puts a new group in place of the old one, so members entered earlier are not carried over; set
// the parity before adding members.
void tstripeinfo::setparity(tstripekind k, uint8_t placemode, uint16_t max)
{
    parity = parityelem(max, placemode, k.value());
}

void tstripeinfo::clearword()
{
    word = 0;
    memset(reserved, 0, sizeof reserved);
}

void tstripeinfo::setactivatednow()
{
    // Seconds since 1970 cut to the record's 32 bits, which last until 2106.
    activated = (uint32_t)time(nullptr);
}

// An n of 0 switches the check off, and kinds that are not protected pass whatever their count.
// Otherwise the group must hold exactly n members: with n = 2, one member or three members both
// fail.
bool tstripeinfo::paritycountcheck(int n) const
{
    if (n == 0 || !kind().isprotected()) return true;
    return parity.pcount == n;
}

// Each stripe records the other, and the two additions can be refused independently with no sign
// but a warning in the log. Ask canaddparity() on both sides first, or one may end up listing the
// other without being listed itself.
void tstripeinfo::makeparitypair(tstripeinfo &a, tstripeinfo &b)
{
    a.parity.add(b);
    b.parity.add(a);
}

int tstripeinfo::canaddparity(int limit, uint8_t placemode, tstripekind k, const tstripeinfo &stripe,
                              bool force) const
{
    // force lifts just this test of the state; kind, mode, membership and limit are still checked
    // by the group.
    if (!force && state != tstripestate::ONLINE && state != tstripestate::RESTARTING) return 0;
    return parity.canaddparity(limit, placemode, k, stripe);
}

fileref tstripeinfo::image() const
{
    fileref f;
    f.create_filemem_copy(this, sizeof *this);
    return f;
}

bool tstripeinfo::validate() const
{
    bool valid = true;
    if (skind > tstripekind::LAST)
        debug::rangeerror(&valid, "tstripeinfo::validate skind", skind, 0, tstripekind::LAST, false);
    if (disknum > MAXDISK)
        debug::rangeerror(&valid, "tstripeinfo::validate disknum", disknum, 0, MAXDISK, false);
    if (state > tstripestate::LAST)
        debug::rangeerror(&valid, "tstripeinfo::validate stripestate", state, 0, tstripestate::LAST, false);
    // The group's result is merged only when false, so it cannot overwrite an error found in the
    // checks above.
    if (!parityelem::validate(parity)) valid = false;
    return valid;
}

// Names the four lowest bits in order, separated by commas: flags 5 has bits 0 and 2 set and gives
// "stfchunkids,stfonssd". Higher bits are not shown.
ustring tstripeinfo::flagtext() const
{
    static const char *const names[] = {"stfchunkids", "stfbigchunks", "stfonssd", "stfdeletedrecs"};
    ustring t;
    for (int b = 0; b < 4; b++) {
        if ((flags & (1u << b)) == 0) continue;
        if (!t.empty()) t.append(",");
        t.append(names[b]);
    }
    return t;
}

ustring tstripeinfo::text() const
{
    return ustring::sprintf("[%s %s %s node=%s disk=%d activated=%u flags=[%s] parity=%s]",
                            stripeid().image().c_str(), kind().shortname(), tstripestate::name(state),
                            nodeid().image().c_str(), (int)disknum, activated, flagtext().c_str(),
                            parity.text().c_str());
}

void tstripeinfo::toxml(xmlNodePtr parent) const
{
    xmlNodePtr s = xmlNewChild(parent, nullptr, BAD_CAST "stripeinfo", nullptr);
    xmlSetProp(s, BAD_CAST "id", BAD_CAST stripeid().image().c_str());
    xmlSetProp(s, BAD_CAST "kind", BAD_CAST kind().shortname());
    xmlSetProp(s, BAD_CAST "state", BAD_CAST tstripestate::name(state));
    xmlSetProp(s, BAD_CAST "nodeid", BAD_CAST nodeid().image().c_str());
    setintprop(s, "diskid", disknum);
    setintprop(s, "activated-at", activated);
    xmlSetProp(s, BAD_CAST "flags", BAD_CAST flagtext().c_str());
    parity.toxml(s);
}

// The base method reports which fields are out of range but not whose they are; the extra line
// names the stripe.
bool stripelistitem::validate() const
{
    if (tstripeinfo::validate()) return true;
    debug::error("stripelistitem::validate errors found in stripe %s", stripeid().image().c_str());
    return false;
}

// The defaults differ from those of tstripeinfo: a summary without a source is a DATA stripe that
// is OFFLINE, not one of kind NONE that is ONLINE.
tstripesummary::tstripesummary()
    : id(tstripeid::none.value()), skind(tstripekind::DATA), state(tstripestate::OFFLINE),
      node(tnodeid::none.value()), disknum(0)
{
}

// A snapshot of five fields; later changes to the stripe do not reach it, and its parity group,
// flags and activation time are not kept.
tstripesummary::tstripesummary(const tstripeinfo &s)
    : id(s.id), skind(s.skind), state(s.state), node(s.node), disknum(s.disknum)
{
}

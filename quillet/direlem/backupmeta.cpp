// Backup metadata records, their ordered list and the run's work context: the
// answers a record gives for each kind of store, the location and root
// element derived from it, and its one-line and XML forms.
#include "quillet/direlem/backupmeta.h"

#include "quillet/base/filetime.h"
#include "quillet/base/debug.h"
#include "quillet/base/memman.h"

#include <algorithm>
#include <inttypes.h>
#include <time.h>

namespace
{

// "YYYY-MM-DD hh:mm:ss" of an engine time in UTC, "NullValue" when unset.
ustring datetext(uint64_t t)
{
    // Zero means unset and must not be shown as a real date.
    if (t == 0) return ustring("NullValue");
    time_t seconds = (time_t)filetime_to_unix(t);
    struct tm tmv;
    // gmtime_r fails when the year does not fit its field.
    if (!gmtime_r(&seconds, &tmv)) return ustring("NullValue");
    // tm_year counts from 1900 and tm_mon from 0, so 124 and 0 print as 2024-01.
    return ustring::sprintf("%04d-%02d-%02d %02d:%02d:%02d", tmv.tm_year + 1900, tmv.tm_mon + 1, tmv.tm_mday,
                            tmv.tm_hour, tmv.tm_min, tmv.tm_sec);
}

// The first five bytes of a hash as ten hexadecimal digits and "...".
ustring shorthash(const hashcode &h)
{
    // Bytes 01 0a ff 00 7c print as "010aff007c...", enough to tell records apart in a log line
    // but not to look one up.
    return ustring::sprintf("%02x%02x%02x%02x%02x...", h.bytes[0], h.bytes[1], h.bytes[2], h.bytes[3],
                            h.bytes[4]);
}

} // namespace

backupmeta::backupobject::~backupobject() = default;

backupmeta::backupmeta() : kind(kind_empty), record() {}

backupmeta::backupmeta(const roothashlistrec &rec, uint32_t k) : kind(k), record(rec) {}

// The object is consulted only when the kind is not kind_server; under kind_server the zero record
// would answer instead.
backupmeta::backupmeta(uint32_t k, std::shared_ptr<backupobject> o)
    : kind(k), record(), object(std::move(o))
{
}

// The label number stays 0. Under kind_server such a record is not null if its hash is set, yet
// savesetid_value() gives 0 and toroothashlist() leaves it out.
backupmeta::backupmeta(uint32_t k, const hashcode &roothash) : kind(k), record()
{
    record.roothash = roothash;
}

location_types::SavesetId backupmeta::savesetid() const
{
    if (isserver()) return location_types::SavesetId((uint64_t)record.labelnum);
    if (object) return object->savesetid();
    return location_types::SavesetId();
}

uint64_t backupmeta::savesetid_value() const
{
    if (isserver()) return record.labelnum;
    if (!object) return 0;
    location_types::SavesetId id = object->savesetid();
    // Only an all-decimal id is a number; anything else names no save set.
    uint64_t value = 0;
    for (uint64_t i = 0; i < id.size(); i++) {
        unsigned char c = id.data()[i];
        // The last test rejects a digit that would overflow. After 1844674407370955161 a 5 is
        // accepted and gives UINT64_MAX, while a 6 lowers the limit to 1844674407370955160 and the
        // answer is 0. An empty id skips the loop and also gives 0.
        if (c < '0' || c > '9' || value > (UINT64_MAX - (c - '0')) / 10) return 0;
        value = value * 10 + (c - '0');
    }
    return value;
}

uint64_t backupmeta::created() const
{
    // The pattern of most questions here: the record answers for a server backup, the object for
    // other kinds, and a neutral value when there is no object.
    if (isserver()) return record.created;
    return object ? object->created() : 0;
}

uint64_t backupmeta::expires() const
{
    if (isserver()) return record.expires;
    return object ? object->expires() : 0;
}

int64_t backupmeta::totalbytes() const
{
    if (isserver()) return record.totalBytes(true);
    return object ? object->totalbytes() : 0;
}

ustring backupmeta::label() const
{
    if (isserver()) return record.labeltext();
    return object ? object->label() : ustring();
}

bool backupmeta::partial() const
{
    if (isserver()) return (record.flags & roothashlistrec::F_PARTIAL) != 0;
    return object ? object->partial() : false;
}

bool backupmeta::isflagged() const
{
    if (isserver()) return (record.flags & roothashlistrec::F_USED) != 0;
    return object != nullptr;
}

::backuptype backupmeta::backuptype() const
{
    // The stored type means something only when F_TYPEVALID is set; without it the default type is
    // returned. zqrindex() applies the same rule.
    if (isserver())
        return (record.flags & roothashlistrec::F_TYPEVALID) ? ::backuptype(record.backuptype) : ::backuptype();
    return object ? object->backuptype() : ::backuptype();
}

::retentiontypes backupmeta::retentiontypes() const
{
    // The retention types sit in bits 20 to 23 of the flags: 0x00500000 gives 5.
    if (isserver()) return ::retentiontypes((uint8_t)((record.flags >> 20) & 0x0F));
    return object ? object->retentiontypes() : ::retentiontypes();
}

::pluginid backupmeta::pluginid() const
{
    if (isserver()) return ::pluginid((int32_t)backupinfo(record).pidnum);
    return object ? object->pluginid() : ::pluginid(0);
}

uint8_t backupmeta::zqrindex() const
{
    if (isserver()) return (record.flags & roothashlistrec::F_TYPEVALID) ? record.zqrindex : 0;
    return object ? 1 : 0;
}

uint8_t backupmeta::taghash() const
{
    return isserver() ? record.label.taghash : 0;
}

bool backupmeta::istiered() const
{
    return isserver() && backupinfo(record).tier != 0;
}

::appconsistenttype backupmeta::appconsistenttype() const
{
    if (isserver()) return backupinfo(record).appconsistent;
    // An object answers 0 and a record without one answers 1, so the two cases stay distinct.
    return ::appconsistenttype(object ? 0u : 1u);
}

::sealstate backupmeta::sealstate() const
{
    if (isserver()) return backupinfo(record).sealstate;
    return ::sealstate();
}

bool backupmeta::isnull() const
{
    if (isserver()) return record.roothash.isnull();
    if (!object) return true;
    // An object that cannot name its save set counts as no backup, even if it has a creation time
    // or label.
    return object->savesetid().isempty();
}

::location backupmeta::location() const
{
    ::location loc;
    if (isserver()) {
        loc.media = ::location::media_peld;
        // The root hash doubles as the metadata id; the save-set id is left at its default.
        loc.metadataid = location_types::MetadataId(record.roothash);
        return loc;
    }
    if (!object) return loc;
    location_types::MetadataId id;
    // Without a metadata id the whole location stays at its default, so the object's save-set id
    // is not filled in either.
    if (!object->metadataid(id)) return loc;
    loc.media = kind == kind_catalogue ? ::location::media_cat : ::location::media_unknown;
    loc.metadataid = id;
    loc.savesetid = object->savesetid();
    return loc;
}

::location backupmeta::datalocation() const
{
    ::location loc;
    // Only the creation time identifies the backup here; media and metadata id stay at their
    // defaults, unlike in location().
    loc.backupid = created();
    loc.clientid = ustring();
    return loc;
}

DIRELEMp backupmeta::todirelem() const
{
    DIRELEMp e(new DIRELEM());
    e->set_isdir(true);
    // The cast hands over just the baselocation part of the location. The temporary lives until
    // the call ends.
    e->setmetadataid(static_cast<const baselocation &>(location()));
    // The root hash names the tree to browse; the metadata id stays what the
    // location says so that a catalogue lookup still finds the backup.
    if (isserver()) e->sethash(record.roothash, false);
    e->set_location(datalocation(), true);
    return e;
}

ustring backupmeta::image() const
{
    if (isserver())
        return ustring::sprintf("Backup metadata on PELD, labelnum=%s, roothash=%s, mtime=%s",
                                savesetid().image().c_str(), shorthash(record.roothash).c_str(),
                                datetext(created()).c_str());
    if (object)
        return ustring::sprintf("Backup metadata on %s, SavesetId=%s, label=%s, clientSaveTime=%s, expires=%s",
                                location().image(false).c_str(), savesetid().image().c_str(),
                                label().c_str(), datetext(created()).c_str(), datetext(expires()).c_str());
    return ustring("Backup metadata on UNKNOWN");
}

xml_messagep backupmeta::xml(const ustring &tag, bool detail, const ustring &appversion) const
{
    xml_messagep x(new xml_message(ustring("backup")));
    // Other kinds have no server description; the neutral one answers zeros.
    backupinfo info = isserver() ? backupinfo(record) : backupinfo();
    // pid and pidnum carry the same number.
    ustring pid = ustring::sprintf("%d", pluginid().number());
    x->setattr("pid", pid);
    x->setattr("pidnum", pid);
    x->setattr("ispresentbytes", ustring::sprintf("%.0f", (double)info.ispresentbytes));
    x->setattr("percentnew", ustring::sprintf("%d", (int)info.percentnew));
    if (detail) {
        x->setattr("newformat", ustring::sprintf("%d", (int)info.newformat));
        x->setattr("isencrypted", ustring::sprintf("%d", (int)info.isencrypted));
        x->setattr("backuptype_internal", backuptype().name());
    }
    // These come straight from the server record's label and number, so no other kind shows them,
    // not even a label its object has.
    if (isserver()) {
        x->setattr("label", label());
        x->setattr("rhllabel_taghash", ustring::sprintf("%d", (int)record.label.taghash));
        x->setattr("rhllabel_aux1", ustring::sprintf("%d", (int)record.label.aux1));
        x->setattr("rhllabel_aux2", ustring::sprintf("%d", (int)record.label.aux2));
        x->setattr("labelnum", ustring::sprintf("%u", record.labelnum));
    }
    if (kind == kind_catalogue) x->setattr("savesetid", savesetid().image());
    uint64_t c = created(), e = expires();
    // Each time is given twice: in Unix seconds for display and as the raw engine value in
    // hexadecimal, which loses no precision. A zero prints as plain 0, because %# adds 0x only to
    // other values.
    x->setattr("created", ustring::sprintf("%" PRIu64, filetime_to_unix(c)));
    x->setattr("created_prectime", ustring::sprintf("%#" PRIx64, c));
    x->setattr("totalbytes", ustring::sprintf("%" PRId64, totalbytes()));
    x->setattr("expires", ustring::sprintf("%" PRIu64, filetime_to_unix(e)));
    x->setattr("expires_prectime", ustring::sprintf("%#" PRIx64, e));
    x->setattr("retentiontype", retentiontypes().text());
    x->setattr("partial", ustring::sprintf("%d", (int)partial()));
    x->setattr("backuptype", backuptype().displayname());
    x->setattr("zqrindex", ustring::sprintf("%d", (int)zqrindex()));
    x->setattr("appconsistent", appconsistenttype().text());
    // The mask keeps two bits, so the tier is 0 to 3. Other kinds hold a zero record and show 0.
    x->setattr("tier", ustring::sprintf("%u", (record.backupword >> roothashlistrec::W_TIERSHIFT) & 3u));
    x->setattr("appversion", appversion.empty() ? ustring("unavailable") : appversion);
    if (!tag.empty()) x->setattr("backuptag", tag);
    return x;
}

ustring backupmeta::xmlimage(const ustring &tag, bool detail, const ustring &appversion) const
{
    return xml(tag, detail, appversion)->simage(ustring("\n"), false);
}

bool backupmeta::isolder(const backupmeta &a, const backupmeta &b)
{
    // Whole seconds are compared, so of two backups made within the same second neither is older.
    // sort() compares the raw engine times and does tell them apart.
    return filetime_to_unix(a.created()) < filetime_to_unix(b.created());
}

backupmetalist::backupmetalist() : order(unsorted) {}

backupmetalist::backupmetalist(const roothashlist &list, uint32_t kind) : order(unsorted)
{
    uint32_t n = list.count();
    records.reserve(n);
    for (uint32_t i = 0; i < n; i++) {
        roothashlistrec rec;
        // The first record that cannot be read ends the copy, so count() may be lower than the
        // count of the source list.
        if (!list.getrecord(&rec, i)) break;
        records.emplace_back(rec, kind);
    }
}

bool backupmetalist::get(uint32_t index, backupmeta &out) const
{
    if (index >= records.size()) return false;
    out = records[index];
    return true;
}

void backupmetalist::push_back(const backupmeta &rec)
{
    records.push_back(rec);
    // The new record may be out of place, and sort() would return early if the old order were
    // kept.
    order = unsorted;
}

void backupmetalist::sort(int32_t requested)
{
    // Only the order field is checked. Since records is public, code that changes it directly must
    // also set order to unsorted, or this returns without sorting.
    if (requested == order) return;
    if (requested == newestfirst)
        std::sort(records.begin(), records.end(), [](const backupmeta &a, const backupmeta &b) {
            uint64_t ca = a.created(), cb = b.created();
            if (ca != cb) return ca > cb;
            // std::sort does not keep equal elements in place, so the save-set id settles ties and
            // makes the result repeatable. The operands are swapped to put the greater id first,
            // mirroring the oldest-first order.
            return b.savesetid() < a.savesetid();
        });
    else
        std::sort(records.begin(), records.end(), [](const backupmeta &a, const backupmeta &b) {
            uint64_t ca = a.created(), cb = b.created();
            if (ca != cb) return ca < cb;
            // On equal times the smaller save-set id comes first.
            return a.savesetid() < b.savesetid();
        });
    order = requested;
}

void backupmetalist::print() const
{
    for (const backupmeta &r : records)
        debug::print("%s", r.image().c_str());
}

roothashlist backupmetalist::toroothashlist() const
{
    // Sized for every record, although those without a label number are skipped. Records made from
    // an object hold a zero record and so are among the skipped.
    roothashlist list((uint32_t)records.size());
    // A record without a label number has no server entry; the list would
    // refuse it anyway, with a fatal report that says nothing useful here.
    for (const backupmeta &r : records)
        if (r.record.labelnum != 0) list.add(r.record);
    return list;
}

// The owner is a plain back pointer. The context holds a counted handle to this object, so
// counting the owner as well would form a cycle that never frees either.
workcontext::workcontext(context *o)
    : backuptime(0), expiretime(0), sequence(0), backupstate(0), sealtime(0), owner(o)
{
}

workcontext::~workcontext() = default;

void *workcontext::operator new(size_t size)
{
    return memman::getspace(size, "workcontext");
}

void workcontext::operator delete(void *p, size_t size)
{
    // The size and tag match those given to getspace. The virtual destructor makes the size that
    // of the real class, even when the object is deleted through its base.
    memman::freespace(p, size, "workcontext");
}

workcontextref::~workcontextref() = default;

void *workcontextref::operator new(size_t size)
{
    // Only handles created with new pass through here; a handle that is a local variable or a
    // member uses its holder's storage.
    return memman::getspace(size, "workcontextref");
}

void workcontextref::operator delete(void *p, size_t size)
{
    memman::freespace(p, size, "workcontextref");
}

// backupmeta: one backup, whatever store describes it. A server-side record
// (kind 1) carries the server's root-hash list record by value; any other
// kind asks a shared backup object. backupmetalist is an ordered list of such
// records built from a root-hash list, and workcontext is the identity of the
// backup a run is making.
//
// Thread safety: records and lists are plain values used by one thread at a
// time; copies of a record share its backup object through an atomic count,
// so copies may live on different threads as long as the object itself is
// safe to read from them.
#pragma once

#include "quillet/base/countptr.h"
#include "quillet/base/ustring.h"
#include "quillet/options/backuptype.h"
#include "quillet/direlem/direlem.h"
#include "quillet/direlem/location.h"
#include "quillet/base/pluginid.h"
#include "quillet/base/lowhash.h"
#include "quillet/base/xml_message.h"
#include "quillet/options/retentiontypes.h"
#include "quillet/options/sealstate.h"
#include "quillet/direlem/roothashlist.h"

#include <memory>
#include <stdint.h>
#include <vector>

class backupmeta
{
  public:
    // Kinds of record; any other value is a backup object of some other store.
    enum : uint32_t {
        kind_empty = 0,    // no backup
        kind_server = 1,   // a record of the server's root-hash list
        kind_catalogue = 6 // a backup found through a catalogue by save-set id
    };

    // What a record needs of a backup kept by a store other than the server.
    // Implementations are shared between copies of a record and must answer
    // from any thread that holds one.
    class backupobject
    {
      public:
        virtual ~backupobject();
        // The backup's save-set id; empty when it has none.
        virtual location_types::SavesetId savesetid() const = 0;
        // Creation time, engine time units.
        virtual uint64_t created() const = 0;
        // Expiry time, engine time units; 0 when it never expires.
        virtual uint64_t expires() const = 0;
        virtual int64_t totalbytes() const = 0;
        virtual ustring label() const = 0;
        virtual bool partial() const = 0;
        virtual ::backuptype backuptype() const = 0;
        virtual ::retentiontypes retentiontypes() const = 0;
        virtual ::pluginid pluginid() const = 0;
        // Fills out with the backup's metadata id; false when it has none.
        virtual bool metadataid(location_types::MetadataId &out) const = 0;
    };

    // The empty record: kind 0, zero record, no object.
    backupmeta();
    // A copy of rec under the given kind, no object.
    backupmeta(const roothashlistrec &rec, uint32_t kind);
    // The given kind and object (may be null) over a zero record.
    backupmeta(uint32_t kind, std::shared_ptr<backupobject> object);
    // The given kind and a zero record holding only roothash.
    backupmeta(uint32_t kind, const hashcode &roothash);

    // ---- questions; kind 1 reads the record, others ask the object ----
    location_types::SavesetId savesetid() const;
    // The save-set id as a number: the label number of a server record, the
    // object's id read as a decimal number; 0 when there is none.
    uint64_t savesetid_value() const;
    uint64_t created() const;
    uint64_t expires() const;
    int64_t totalbytes() const;
    ustring label() const;
    bool partial() const;
    // The record's in-use bit; any backup object counts as in use.
    bool isflagged() const;
    ::backuptype backuptype() const;
    ::retentiontypes retentiontypes() const;
    ::pluginid pluginid() const;
    // Appliance index: from a typed server record, 1 for an object, else 0.
    uint8_t zqrindex() const;
    // The label's tag-hash byte (server records only).
    uint8_t taghash() const;
    // True when a server record's backup lies on a storage tier.
    bool istiered() const;
    ::appconsistenttype appconsistenttype() const;
    ::sealstate sealstate() const;

    // True when the record names no backup: a server record with the null
    // root hash, another kind without object, an object without save-set id.
    bool isnull() const;
    // The same question as the backup run asks it.
    bool isempty() const { return isnull(); }

    // ---- derived forms ----
    // Where the backup's metadata lies: media "peld" and the root hash for a
    // server record; media "cat" (kind 6) or "unknown" with the object's ids;
    // the default location otherwise.
    ::location location() const;
    // A default location whose backup id is the creation time.
    ::location datalocation() const;
    // A new directory element standing for the backup's root directory.
    DIRELEMp todirelem() const;
    // One line describing the backup.
    ustring image() const;
    // A "backup" element describing the backup; tag is left out when empty,
    // an empty appversion shows as "unavailable"; detail adds the format,
    // encryption and internal type name.
    xml_messagep xml(const ustring &tag, bool detail, const ustring &appversion) const;
    // The text of xml(tag, detail, appversion).
    ustring xmlimage(const ustring &tag, bool detail, const ustring &appversion) const;

    // a was created in an earlier second than b.
    static bool isolder(const backupmeta &a, const backupmeta &b);

    uint32_t kind;                          // see the kinds above
    roothashlistrec record;                 // kind 1 only; all zero otherwise
    std::shared_ptr<backupobject> object;   // null for kinds 0 and 1

  private:
    bool isserver() const { return kind == kind_server; }
};

// Records of backups in a chosen order.
class backupmetalist
{
  public:
    enum { unsorted = 0, newestfirst = 1, oldestfirst = 2 };

    // Empty and unsorted.
    backupmetalist();
    // One record of the given kind per record of list, in list order.
    backupmetalist(const roothashlist &list, uint32_t kind);

    uint32_t count() const { return (uint32_t)records.size(); }
    // Copies record index into out; false (out untouched) when index is not
    // below the count.
    bool get(uint32_t index, backupmeta &out) const;
    // Appends a copy; the list is then unsorted.
    void push_back(const backupmeta &rec);
    // Newest first for order 1, oldest first for any other order; equal
    // creation times are ordered by save-set id. Nothing when already in order.
    void sort(int32_t order);
    // One debug line per record with its image.
    void print() const;
    // A root-hash list sized to the count, holding every record that has a
    // label number, added in list order (the list keeps itself oldest first).
    roothashlist toroothashlist() const;

    int32_t order;                   // 0 unsorted, 1 newest first, else oldest first
    std::vector<backupmeta> records; // the records
};

class context;

// The backup a run is making. Created by the run with its context as owner;
// the run and the context share it through counted handles.
class workcontext : public countptr
{
  public:
    // All numbers 0; owner (may be null) is not counted.
    explicit workcontext(context *owner);
    ~workcontext() override;

    static void *operator new(size_t size);
    static void operator delete(void *p, size_t size);

    uint64_t backuptime;   // creation time and id of the backup, engine units; 0 until known
    uint64_t expiretime;   // scheduled expiry, engine units; 0 for none
    uint32_t sequence;     // sequence number shown as "Backup #%d"
    int32_t backupstate;   // from the options at completion; above 1 adds label and expiry
    uint64_t sealtime;     // creation time the appliance reports after sealing; 0 until then
    context *owner;        // the run's context, not counted
};

// The counted handle of a workcontext.
class workcontextref : public refcounter<workcontext>
{
  public:
    workcontextref() = default;
    workcontextref(workcontext *w) : refcounter<workcontext>(w) {}
    workcontextref(const workcontextref &) = default;
    workcontextref &operator=(const workcontextref &) = default;
    ~workcontextref() override;

    static void *operator new(size_t size);
    static void operator delete(void *p, size_t size);
};

// roothashlist: the client's copy of the list of backups the dedup server
// keeps for an account. Each backup is one 116-byte roothashlistrec (label
// number, label, creation and expiry times, root hash of the directory tree,
// sizes, flags); the list is a listbase, so the whole list travels as one
// block in the account layer's messages. backupinfo is the decoded
// description of one record, used wherever a record is printed or turned
// into a backup description.
//
// Records and list images come from the server and are outside input: label
// texts are read only within their 49 bytes, and every list operation checks
// that the list has storage before it touches a slot.
//
// Thread safety: a list and its records are used by one thread at a time;
// nothing is locked. The static empty record and the unset label constant are
// read-only and may be read from any thread.
#pragma once

#include "quillet/base/ustring.h"
#include "quillet/options/backuptype.h"
#include "quillet/base/lowhash.h"
#include "quillet/base/xml_message.h"
#include "quillet/options/retentiontypes.h"
#include "quillet/options/sealstate.h"
#include "quillet/direlem/listbase.h"

#include <bit>
#include <stddef.h>
#include <stdint.h>
#include <stdio.h>

// The record is copied byte for byte to and from the server's messages, so
// its in-memory layout is the wire layout; that holds only on a
// little-endian host.
static_assert(std::endian::native == std::endian::little, "list records are little-endian images");

#pragma pack(push, 1)

// The 52-byte label inside a record: a text of at most 48 characters and three
// bytes exchanged elsewhere as "rhllabel_taghash", "rhllabel_aux1" and
// "rhllabel_aux2".
struct rhlLabel {
    enum { textsize = 49, maxtext = 48 };

    // All 52 bytes zero: the empty label.
    rhlLabel();
    // Zeroes the text and the three bytes, stores aux1 and aux2 and copies at
    // most 48 characters of label. A null label is reported as an error and
    // leaves the text empty. When tag is non-null and non-empty, taghash is the
    // first byte of the tag's digest, 1 when that byte is 0.
    rhlLabel(const char *label, const char *tag, uint8_t aux1, uint8_t aux2);

    // True when text (may be null: false) is longer than 48 characters; reads
    // at most 49 bytes of it.
    static bool isTooLong(const char *text);
    // The label text, bounded to 48 characters even when the stored bytes
    // carry no terminator.
    ustring str() const;
    // The unset label the account messages put into their requests: 49 text
    // bytes 0xFF, then three zero bytes.
    static const rhlLabel &unset();

    char text[textsize]; // label text, NUL-terminated when it came from us
    uint8_t taghash;     // first byte of the tag's digest; 0 without a tag
    uint8_t aux1;        // caller-supplied byte
    uint8_t aux2;        // caller-supplied byte
};

// One backup as the server lists it. The layout below is the wire format.
struct roothashlistrec {
    // Bits of flags.
    enum : uint32_t {
        F_USED = 1u << 0,      // the slot holds a record
        F_PARTIAL = 1u << 4,   // partial backup
        F_EXCLUDED = 1u << 16, // never counts as valid
        F_LOCKED = 1u << 18,   // retention-locked
        F_DAILY = 1u << 20,    // retention types, bits 20 to 23
        F_WEEKLY = 1u << 21,
        F_MONTHLY = 1u << 22,
        F_YEARLY = 1u << 23,
        F_TYPEVALID = 1u << 24,    // zqrindex and backuptype are valid
        F_KEEPONFREE = 0xFFF00000u // what freeing a slot keeps
    };
    // Bits of backupword in its newer form.
    enum : uint32_t {
        W_PIDNUM = 0xFFFFu, // plug-in number, bits 0-15
        W_TIERSHIFT = 16,   // storage tier, bits 16-17
        W_NODIRECTRESTORE = 1u << 18,
        W_ENCRYPTED = 1u << 19,
        W_APPSHIFT = 20, // consistency type, bits 20-22
        W_SEALINPROGRESS = 1u << 23,
        W_PERCENTSHIFT = 24, // percentage of new data, bits 24-30
        W_NEWFORMAT = 1u << 31
    };
    // A seal still in progress one day after creation is stale.
    static constexpr uint64_t stale_after = 864000000000ULL;

    // The empty record: all zero.
    roothashlistrec();

    bool isused() const { return (flags & F_USED) != 0; }
    // The size of the backup. precise, a label of at most 48 characters and a
    // positive totalbytes give totalbytes; otherwise totalbytes32 truncated.
    int64_t totalBytes(bool precise) const;
    // Seal state from backupword bit 23 (read whatever the form).
    bool isSealComplete() const;
    bool isSealInProgress() const;
    // In progress and now is more than one day after created.
    bool isSealStale() const;
    // A sort key: kind 1 created as "%016lx", 2 the label text, 3 labelnum as
    // "%07u", 0/4/5 the date of created (style 2 compact local without zone,
    // style 1 compact local with zone, other styles compact UTC with zone);
    // kinds above 5 the empty text.
    ustring keyText(int kind, int style) const;
    // Writes the record in one of the text formats (0, 1, 4 to 8; 4 goes to
    // the debug log). Free records print nothing; metadata backups are left
    // out of format 0 unless showall. out may be null only for format 4.
    void write(FILE *out, int format, int index, bool showall) const;
    // Adds one "backuplistrec" child to parent; metadata backups only with
    // showall.
    void element(xml_message &parent, bool showall) const;
    // The record as one line of text, root hash in its short form.
    ustring line() const;
    // The label text (at most 48 characters).
    ustring labeltext() const { return label.str(); }

    uint32_t flags;      // bits above
    uint64_t created;    // 100-ns units since 1601-01-01 UTC
    hashcode roothash;   // root hash of the backup's directory tree
    float totalbytes32;  // total bytes, the older size field
    uint32_t backupword; // packed description (bit 31) or present bytes as a float
    uint32_t labelnum;   // label number; 0 means undefined
    uint64_t expires;    // units of created; 0 means never
    rhlLabel label;      // the backup's label
    int64_t totalbytes;  // total bytes; used only when greater than 0
    uint8_t zqrindex;    // appliance index; valid with F_TYPEVALID
    uint8_t backuptype;  // backup type number; valid with F_TYPEVALID
    uint16_t reserved;   // zero
};

#pragma pack(pop)

static_assert(sizeof(rhlLabel) == 52, "label layout");
static_assert(sizeof(roothashlistrec) == 116, "record layout");
static_assert(offsetof(roothashlistrec, created) == 4 && offsetof(roothashlistrec, roothash) == 12 &&
                  offsetof(roothashlistrec, totalbytes32) == 32 &&
                  offsetof(roothashlistrec, backupword) == 36 && offsetof(roothashlistrec, labelnum) == 40 &&
                  offsetof(roothashlistrec, expires) == 44 && offsetof(roothashlistrec, label) == 52 &&
                  offsetof(roothashlistrec, totalbytes) == 104 &&
                  offsetof(roothashlistrec, zqrindex) == 112 && offsetof(roothashlistrec, backuptype) == 113,
              "record field offsets");

// The decoded description of one record.
class backupinfo
{
  public:
    // The neutral description: older form, everything 0 or empty.
    backupinfo();
    // Decodes rec: the newer form from backupword, the older form's present
    // bytes and percentage of new data otherwise.
    explicit backupinfo(const roothashlistrec &rec);

    bool newformat;                  // backupword bit 31
    float ispresentbytes;            // older form: backupword as a number; else 0
    uint32_t pidnum;                 // plug-in number (newer form)
    int8_t percentnew;               // percentage of new data
    bool isencrypted;                // newer form bit 19
    bool sealinprogress;             // newer form bit 23
    bool nodirectrestore;            // newer form bit 18
    uint32_t tier;                   // newer form bits 16-17
    ::retentiontypes retentiontype;  // newer form: flags bits 20-23
    ::backuptype backuptype;         // newer form with F_TYPEVALID; else type 0
    appconsistenttype appconsistent; // newer form bits 20-22
    uint8_t zqrindex;                // newer form with F_TYPEVALID; else 0
    ::sealstate sealstate;           // newer form bit 23
};

class pluginidlist;

// The list of backups. A list created with a capacity has records of 116
// bytes, version 3 and list type 2.
class roothashlist : public listbase
{
  public:
    enum { RECSIZE = sizeof(roothashlistrec), VERSION = 3, TYPE = 2 };
    // Request flag bits of a list range that the filters read.
    enum : uint32_t {
        R_PARTIAL = 0x10,        // include partial backups
        R_EXPIRED = 0x20,        // include expired backups
        R_LOCKED = 0x40,         // include locked backups
        R_SEALINPROGRESS = 0x80, // include backups whose seal is in progress
        R_RETSHIFT = 16,         // retention types, bits 16-20 (0x1F: all)
        R_TYPESHIFT = 21         // backup type, bits 21-24 (0: all)
    };

    // A list without storage.
    roothashlist();
    // Storage for capacity records, none in use.
    explicit roothashlist(uint32_t capacity);
    // A list over a copy of another list's storage block (checked as outside input).
    explicit roothashlist(const fileref &block);
    // A copy of the list that hdr heads, kept only when its header check passes.
    explicit roothashlist(const listhdr *hdr);
    // The same for length bytes of outside input at image.
    roothashlist(const void *image, uint32_t length);
    ~roothashlist() override;

    // Header, records and buffer present.
    bool hasstorage() const { return defined(); }

    // Adds rec to the first free slot and sorts the list oldest first. False
    // (and an error) without storage; false and a fatal report when rec's
    // labelnum is 0; false when the list is full. Not virtual: through the
    // base a record goes in unchecked and unsorted.
    bool add(const roothashlistrec &rec);
    // Sets the root hash of every slot to the null hash; false without storage.
    bool hide();
    // The largest created among valid records; 0 when none or without storage.
    uint64_t mostRecentTime() const;
    // The smallest created greater than t among used records (exclusion and
    // expiry not looked at); 0 when none or without storage.
    uint64_t nextOldestAfterTime(uint64_t t) const;
    // Stores rec at index; a rec whose labelnum is 0 takes the label number
    // of the record now there. False without storage or for a bad index.
    bool setAt(const roothashlistrec &rec, uint32_t index);
    // Sorts all slots against the current time: used valid records first,
    // newest first for direction 1, oldest first otherwise; then invalid
    // ones; free slots last.
    void sort(int direction);
    // The same, no record counting as expired.
    void sortIgnoringExpiry(int direction);
    // The listbase slot: oldest first.
    void sort() override { sort(0); }

    // Index of the first valid, unexpired record created at t; a whole-second
    // t also matches records of the same second. -1 when none.
    int32_t findByTime(uint64_t t) const;
    // The same, expiry not looked at.
    int32_t findByTimeIncludingExpired(uint64_t t) const;
    // Index of the first valid record whose created is exactly t; -1 when none.
    int32_t findByExactTime(uint64_t t) const;
    // findByTime also requiring the root hash to equal hash; -1 when none.
    int32_t findByTimeAndHash(const hashcode &hash, uint64_t t) const;
    bool containsTimeAndHash(const hashcode &hash, uint64_t t) const;
    // The record created at t (expired ones too with includeexpired), found as
    // above; index receives its slot or -1. Without a match the static empty
    // record. The reference stays valid while the list is not changed.
    const roothashlistrec &recordByTime(uint64_t t, int32_t &index, bool includeexpired) const;
    // The n-th valid record (from 0, in slot order): its root hash as 40
    // hexadecimal digits and a NUL into hashtext (at least 41 bytes) and its
    // creation time in Unix seconds; 0. -1 for a bad n, a null output, no
    // storage or too few valid records. Outputs are cleared first.
    int nthValid(int n, uint64_t *time, char *hashtext) const;
    // Writes a NUL at label text position 48 of every used record.
    void terminateLabels();
    // Clears the locked bit of every used record.
    void unlockAll();
    // Frees, in place, every used record outside the range's times and
    // flags; the record count becomes the number kept. False without storage.
    bool applyRange(const MSGX_RANGE_T *range);
    // The same with the range given by its parts: start and stop (may be
    // null: 0) are hexadecimal numbers of 100-ns units, stop 0 for no bound.
    bool applyRange(const char *start, const char *stop, uint32_t requestflags);
    // The first reserved word of the header; 0 without storage.
    int32_t reserved0() const;

    // Whether the record at index satisfies the request's flags (the
    // request's flags word; a null request accepts what flags 0 accept).
    bool matches(uint32_t index, const MSGX_RANGE_T *request) const;
    // The list's request filter: matches.
    bool accept(uint32_t index, const MSGX_RANGE_T *request) const override
    {
        return matches(index, request);
    }
    // The same with the request given by its parts: the flags word and a
    // plug-in id filter (may be null or empty: no filter).
    bool matches(uint32_t index, uint32_t requestflags, const pluginidlist *plugins) const;

    // Debug dump of the header and every record.
    void print() const override;
    // The whole list in one of the output formats; prefix (may be null)
    // goes in front of the XML text or of every record. Nothing without
    // storage or without a stream.
    virtual void printTo(FILE *out, int format, const char *prefix, bool showall) const;
    // The listbase slot: every record, no prefix, metadata backups left out.
    void printto(FILE *stream, int format) const override { printTo(stream, format, nullptr, false); }

    // The record returned when a lookup finds nothing: all zero.
    static const roothashlistrec &emptyrecord();

    static void *operator new(size_t size);
    static void operator delete(void *p, size_t size);

  private:
    // The base's unchecked add stays out of reach through this class.
    using listbase::add;
    // The record in slot i (no check of i beyond the storage).
    roothashlistrec *slot(uint32_t i) const;
    uint32_t capacity() const;
    void sortat(int direction, uint64_t reftime);
    // The lookup by time of every find; needunexpired and exactonly select the rule.
    int32_t lookup(uint64_t t, bool needunexpired, bool exactonly, const hashcode *hash) const;
};

// ParentId: where a block of the dedup server's data hangs in the backup
// tree: the content hash of the parent it was split from, the index of the
// directory entry, the kind of split and when it was made. A packed 36-byte
// record that block headers embed unchanged (host byte order).
//
// Text form: "%s,%#x,%#lx" (hash digits, branch type, directory index), then
// ",%u" with the timestamp when it is not 0.
//
// A value type; const methods may be called from several threads.
#pragma once

#include "quillet/base/ustring.h"
#include "quillet/base/lowhash.h"

#include <stdint.h>

#pragma pack(push, 1)
class ParentId
{
  public:
    enum : uint32_t { CHILD = 0, BACKUPSPLIT = 1, DIRECTORYSPLIT = 2, ACCESSSPLIT = 3 };

    // All zero.
    ParentId();
    // A child (or a split, by branchtype) of parent: hash = the digest of
    // parent's text form, timestamp = now.
    ParentId(const ParentId &parent, uint64_t dirindex, uint32_t branchtype = CHILD);
    ParentId(const ParentId &) = default;
    ParentId &operator=(const ParentId &) = default;

    // Reads a text form back; missing elements give 0.
    static ParentId fromtext(const ustring &text);
    ustring text() const;
    // The SHA-1 of the bytes of the text form.
    hashcode digest() const;
    // "ParentId: %s  branchType: %s  dirIndex: %lx  timestamp: %u".
    ustring describe() const;
    // A hash that is not null and a known branch type.
    bool isvalid() const;
    // "child", "backup split", "directory split", "access split" or "unknown type(%x)".
    static ustring branchname(uint32_t branchtype);

    hashcode hash;       // the parent's content hash
    uint64_t dirindex;   // index of the directory entry
    uint32_t branchtype; // CHILD .. ACCESSSPLIT
    uint32_t timestamp;  // seconds since 1970; 0 when none
};
#pragma pack(pop)

static_assert(sizeof(hashcode) == 20, "hash of a parent id");
static_assert(sizeof(ParentId) == 36, "parent id record");

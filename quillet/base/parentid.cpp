// Parent ids of the dedup server's blocks: text forms, digest and checks.
#include "quillet/base/parentid.h"

#include "quillet/base/ustringlist.h"

#include <time.h>

// Converts parent ids to and from text and chains blocks together by hashing that text. A child
// stores the digest of its parent's text form, which itself contains the parent's hash, branch
// type, index and any timestamp, so changing the format in text changes the digests computed from
// it. fromtext must therefore stay in step with text. It does not check what it read; callers use
// isvalid for that.
ParentId::ParentId() : hash(), dirindex(0), branchtype(0), timestamp(0) {}

ParentId::ParentId(const ParentId &parent, uint64_t index, uint32_t type)
    : hash(parent.digest()), dirindex(index), branchtype(type), timestamp((uint32_t)time(nullptr))
{
}

ParentId ParentId::fromtext(const ustring &text)
{
    stringlist parts = text.tokenize(',');
    ParentId p;
    // Missing elements read as empty texts, and so as 0.
    p.hash = hashcode::fromhex(parts[0]);
    p.branchtype = parts[1].touint(16);
    p.dirindex = parts[2].toulong(16);
    p.timestamp = parts.size() >= 4 ? parts[3].touint(10) : 0;
    return p;
}

ustring ParentId::text() const
{
    ustring t =
        ustring::sprintf("%s,%#x,%#lx", hash.hexdigest().c_str(), branchtype, (unsigned long)dirindex);
    // fromtext gives 0 for a missing fourth element, so leaving out a zero loses nothing. Type 0
    // with index 16 ends in ",0,0x10", as the # flag adds no prefix to zero.
    if (timestamp != 0) t.append(ustring::sprintf(",%u", timestamp).c_str());
    return t;
}

hashcode ParentId::digest() const
{
    ustring t = text();
    return lowhash_digest(t.c_str(), (uint32_t)t.length());
}

ustring ParentId::branchname(uint32_t type)
{
    switch (type) {
    case CHILD:
        return ustring("child");
    case BACKUPSPLIT:
        return ustring("backup split");
    case DIRECTORYSPLIT:
        return ustring("directory split");
    case ACCESSSPLIT:
        return ustring("access split");
    default:
        return ustring::sprintf("unknown type(%x)", type);
    }
}

ustring ParentId::describe() const
{
    return ustring::sprintf("ParentId: %s  branchType: %s  dirIndex: %lx  timestamp: %u",
                            hash.hexdigest().c_str(), branchname(branchtype).c_str(), (unsigned long)dirindex,
                            timestamp);
}

bool ParentId::isvalid() const
{
    return !hash.isnull() && branchtype <= ACCESSSPLIT;
}

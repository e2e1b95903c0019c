// Seeds of the index browse target: directory records written by our own
// attribute encoders, Unix ones with file ids, a mount point, a continuation
// and names that would leave their directory, and Windows ones with volumes,
// a mount point and a shadow-copy record.
#include "bxr/lib/media/objrec.h"
#include "bxr/lib/storage/clientattr.h"
#include "bxr/lib/storage/dosattr.h"
#include "bxr/lib/storage/unixattr.h"
#include "bxr/lib/storage/vssattr.h"
#include "bxr/libasm/appobjrec.h"

#include <stdlib.h>
#include <string.h>
#include <string>
#include <utility>
#include <vector>

namespace
{

// Runs proc over rec twice, first to encode it and then with XDR_FREE to release what rec points
// to. Strings and nodes hung on rec must therefore come from malloc, calloc or strdup, no two
// fields may share one, and the caller must not use them afterwards. A record that does not fit
// the 64 KiB buffer gives an empty string.
template <typename T> std::string encoded(bool_t (*proc)(XDR *, T *), T *rec)
{
    std::vector<char> buf(65536);
    XDR x;
    __krzm_xdrmem_create(&x, buf.data(), (unsigned)buf.size(), XDR_ENCODE);
    bool ok = proc(&x, rec);
    std::string s = ok ? std::string(buf.data(), xdr_getpos(&x)) : std::string();
    xdr_destroy(&x);
    // The free pass moves no bytes, so the operation is the one field of this stream that is set.
    XDR f;
    f.x_op = XDR_FREE;
    proc(&f, rec);
    return s;
}

// Builds a directory record from pairs of name and file id; encoded releases the copied names and
// nodes at the end.
std::string unix_dir(const std::vector<std::pair<const char *, unsigned long>> &list)
{
    unixattr ua{};
    ua.type = 2;
    ua.mode = 040755;
    ua.nlink = 2;
    ua.fileid = 2;
    ua.fsid = 1;
    ua.ext.exttype = 4;
    // tail holds the address of the link to fill next, so entries keep the order of list, and
    // calloc's zeroed next ends the chain. An empty list leaves ndir null.
    ndirentry **tail = &ua.ext.ndir;
    for (auto &e : list) {
        ndirentry *d = (ndirentry *)calloc(1, sizeof *d);
        d->name = strdup(e.first);
        d->fileno = e.second;
        *tail = d;
        tail = &d->next;
    }
    return encoded(xdr_unixattr, &ua);
}

// The same names can be written in two layouts: as a plain listing, or wrapped with a shadow-copy
// record when vss is set.
std::string nt_dir(const std::vector<const char *> &list, bool vss)
{
    _ntattr nt{};
    nt.ntattr = 0x10;
    nt.kpattr = 0x10000000;
    dosdirentry *head = nullptr, **tail = &head;
    for (const char *n : list) {
        dosdirentry *d = (dosdirentry *)calloc(1, sizeof *d);
        d->name = strdup(n);
        *tail = d;
        tail = &d->next;
    }
    // The extension type and the pointer that carries the listing change together: type 5 goes
    // with ext.vss, which holds head beside the record, and type 2 goes with ext.dir.
    if (vss) {
        nt.ext.exttype = 5;
        nt.ext.vss = (dosvssdirentry_v2 *)calloc(1, sizeof *nt.ext.vss);
        nt.ext.vss->dir = head;
        nt.ext.vss->vss = (vssextattr *)calloc(1, sizeof *nt.ext.vss->vss);
        nt.ext.vss->vss->version = 2;
        VSS_ext_attr *v = (VSS_ext_attr *)calloc(1, sizeof *v);
        // Each slot gets its own copy because the free pass in encoded releases them one by one; a
        // shared pointer would be freed twice.
        for (char *&t : v->s)
            t = strdup("s");
        for (char *&t : v->t)
            t = strdup("t");
        nt.ext.vss->vss->rec = v;
    } else {
        nt.ext.exttype = 2;
        nt.ext.dir = head;
    }
    return encoded(xdr__ntattr, &nt);
}

} // namespace

// (name, input): namespace pick, tag pick, the attributes.
std::vector<std::pair<std::string, std::string>> indexbrowse_seed_inputs()
{
    std::vector<std::pair<std::string, std::string>> v;
    // The explicit length 2 keeps the zero bytes. Built from the bare literal, unix_head would end
    // at its first NUL and be empty.
    std::string unix_head("\0\0", 2), win_head("\1\2", 2), win2_head("\2\2", 2);
    v.push_back({"unix-dir", unix_head + unix_dir({{"a", 3}, {"sub/", 4}, {"mnt/", 0}, {"/cont", 0}})});
    v.push_back(
        {"unix-escape", unix_head + unix_dir({{"../", 5}, {"./", 6}, {"x/../../etc", 7}, {"ok", 8}})});
    // Both names end in a doubled slash, one with file id 0 and one with a real id.
    v.push_back({"unix-mount", unix_head + unix_dir({{"m//", 0}, {"n///", 9}})});
    v.push_back({"win-volumes", win_head + nt_dir({"C:\\", "D:\\", "\\\\host\\share\\"}, false)});
    v.push_back({"win-mount", win_head + nt_dir({"dir\\", "mnt\\\\", "f.txt", "e:"}, false)});
    v.push_back({"win-shadow", win_head + nt_dir({"f.txt"}, true)});
    // Two of the names differ in case alone.
    v.push_back({"win2-case", win2_head + nt_dir({"Readme", "README", "/cont"}, false)});
    return v;
}

// (name, input): tag pick, then a backup-API descriptor whose private data is a DOS listing.
std::vector<std::pair<std::string, std::string>> dircontinuation_seed_inputs()
{
    // Encoding happens in two layers: the listing becomes bytes first, which also frees its nodes,
    // and those bytes are then the private data of the descriptor. Empty texts are strdup("")
    // because the free pass releases each field.
    auto descriptor = [](const std::vector<const char *> &names) {
        dosdirentry *head = nullptr, **tail = &head;
        for (const char *n : names) {
            dosdirentry *d = (dosdirentry *)calloc(1, sizeof *d);
            d->name = strdup(n);
            *tail = d;
            tail = &d->next;
        }
        std::string listing = encoded(xdr_dosdirentry, &head);
        bqbsa_objectdescriptor_t d{};
        d.objectname.objectspace_name = strdup("space");
        d.objectname.path_name = strdup("/data/part2");
        d.lgname = strdup("");
        d.cgname = strdup("");
        d.resourcetype = strdup("listing");
        d.description = strdup("");
        d.objectinfo = strdup("");
        d.private_len = (uint32_t)listing.size();
        // The extra byte keeps the request above zero for an empty listing, where malloc(0) may
        // return null. It is not counted in private_len.
        d.private_val = (char *)malloc(listing.size() + 1);
        memcpy(d.private_val, listing.data(), listing.size());
        return encoded(xdr_bqbsa_objectdescriptor_t, &d);
    };
    std::vector<std::pair<std::string, std::string>> v;
    v.push_back({"bsa-listing", std::string(1, '\0') + descriptor({"alpha", "beta", "gamma"})});
    // With no names head stays null, so the private data is the encoding of an empty list.
    v.push_back({"bsa-empty", std::string(1, '\0') + descriptor({})});
    v.push_back({"bsa-odd-names", std::string(1, '\0') + descriptor({"..", "a\\b", ""})});
    return v;
}

// (name, input): namespace and tag pick (namespace + 4 * tag: MSEXCH, NOTES, MSSQL, MEDITECH; descriptor,
// metadata, MEDITECH directory, the three object layouts), then the records' client attributes.
std::vector<std::pair<std::string, std::string>> appnsbrowse_seed_inputs()
{
    // Returns the bare encoded listing, which serves as private data of a descriptor or, for
    // medi-dir, as the whole attribute.
    auto names = [](const std::vector<const char *> &list) {
        dosdirentry *head = nullptr, **tail = &head;
        for (const char *n : list) {
            dosdirentry *d = (dosdirentry *)calloc(1, sizeof *d);
            d->name = strdup(n);
            *tail = d;
            tail = &d->next;
        }
        return encoded(xdr_dosdirentry, &head);
    };
    // Type 3 gets a path ending in a slash, "/a/", and other types get "/a/b". priv is copied to
    // the heap, as encoded frees the descriptor's fields.
    auto descriptor = [](const char *owner, int type, const std::string &priv) {
        bqbsa_objectdescriptor_t d{};
        d.owner.bsa_owner = strdup(owner);
        d.owner.app_owner = strdup("app");
        d.objectname.objectspace_name = strdup("space");
        d.objectname.path_name = strdup(type == 3 ? "/a/" : "/a/b");
        d.lgname = strdup("");
        d.cgname = strdup("");
        d.resourcetype = strdup("DbPublic");
        d.description = strdup("folder");
        d.objectinfo = strdup("info");
        d.objecttype = type;
        d.copytype = 4;
        d.private_len = (uint32_t)priv.size();
        d.private_val = (char *)malloc(priv.size() + 1);
        memcpy(d.private_val, priv.data(), priv.size());
        return encoded(xdr_bqbsa_objectdescriptor_t, &d);
    };
    // Packs both picks into one byte: pick(2, 1) gives 6 and pick(3, 5) gives 23. ns must stay
    // below 4, or it would run into the tag.
    auto pick = [](int ns, int tag) { return std::string(1, (char)(ns + 4 * tag)); };
    std::vector<std::pair<std::string, std::string>> v;
    v.push_back(
        {"exch-folder", pick(0, 0) + descriptor("MSEXCH", 3, names({"a/", "b", "Snapshot/", "/cont"}))});
    // The two texts are heap copies, since encoded frees them; o is good for one call.
    MSEXCH_Opaque o{1, strdup("Hello"), strdup("IPM.Note"), 1234, 1700000000, 0};
    v.push_back({"exch-item", pick(0, 0) + descriptor("MSEXCH", 4, encoded(xdr_MSEXCH_Opaque, &o))});
    v.push_back({"notes-db", pick(1, 0) + descriptor("NOTES", 3, names({"a/", "b.nsf"}))});
    app_metadata_t m{};
    m.word = 7;
    m.catype = CATYPE_BSA;
    // Nests a complete descriptor, itself holding a listing, as the counted bytes of the metadata
    // record.
    std::string inner = descriptor("MSSQL", 3, names({"a", "b"}));
    m.cattr_len = (uint32_t)inner.size();
    m.cattr_val = (char *)malloc(inner.size() + 1);
    memcpy(m.cattr_val, inner.data(), inner.size());
    v.push_back({"mssql-meta", pick(2, 1) + encoded(xdr_app_metadata_t, &m)});
    v.push_back({"medi-dir", pick(3, 2) + names({"a/", "b"})});
    // The last two fields are null and zero here, while m3 below fills them.
    medi_object m1{0, strdup("obj"), 11, nullptr, 0};
    v.push_back({"medi-obj1", pick(3, 3) + encoded(xdr_medi_object_v1, &m1)});
    medi_object m3{0, strdup("obj"), 33, strdup("grp"), 1600000000};
    v.push_back({"medi-obj3", pick(3, 5) + encoded(xdr_medi_object_v3, &m3)});
    return v;
}

// Iteration over the children of a backed-up directory.

#include "quillet/direlem/direlem_iter.h"

#include "liblocal/kp_funcname.h"
#include "quillet/base/debug.h"
#include "quillet/base/hashtype.h"
#include "quillet/direlem/backupmeta.h"

#include <stdexcept>
#include <string.h>

namespace
{
[[noreturn]] void fail(const ustring &text)
{
    throw std::runtime_error(text.c_str());
}

bool emptyorzero(const hashcode &h)
{
    return h.isnull() || h == hashcode::emptyhash();
}

// Bytes of a composite entry's size field by the kind's low three bits; 0
// for a kind that is no composite.
uint32_t sizewidth(uint8_t kind)
{
    switch (kind & 7) {
    case 3:
        return 8;
    case 6:
        return 2;
    case 7:
        return 4;
    default:
        return 0;
    }
}

bool isdirkind(uint8_t kind)
{
    return kind == 9 || kind == 11 || kind == 14 || kind == 15;
}
} // namespace

direlem_iter::chunkreader::~chunkreader() = default;

direlem_iter::direlem_iter() : hfs(nullptr), nolocation(false), zqrcount(-1) {}

direlem_iter::direlem_iter(const DIRELEM &dir, hfs_info *h, bool noloc, std::shared_ptr<chunkreader> reader)
    : hfs(h), nolocation(noloc), zqrcount(-1), currentde(new DIRELEM)
{
    if (reader) ensurestate()->reader = reader;
    parentloc = std::make_shared<::location>(dir.location());
    init(dir);
}

direlem_iter::direlem_iter(const DIRELEM &dir, const direlem_iter &up)
    : hfs(up.hfs), nolocation(up.nolocation), zqrcount(-1), currentde(new DIRELEM)
{
    if (up.state) ensurestate()->reader = up.state->reader;
    parentloc = std::make_shared<::location>(dir.location());
    init(dir);
}

direlem_iter::direlem_iter(const backupmeta &backup, hfs_info *h, std::shared_ptr<chunkreader> reader)
    : hfs(h), nolocation(false), zqrcount(-1), currentde(new DIRELEM)
{
    if (reader) ensurestate()->reader = reader;
    init(backup);
}

direlem_iter::direlem_iter(const baselocation &base, hfs_info *h, std::shared_ptr<chunkreader> reader)
    : hfs(h), nolocation(false), zqrcount(-1), currentde(new DIRELEM)
{
    if (reader) ensurestate()->reader = reader;
    init(base);
}

direlem_iter::direlem_iter(const hashcode &hash, hfs_info *h, std::shared_ptr<chunkreader> reader)
    : hfs(h), nolocation(false), zqrcount(-1), currentde(new DIRELEM)
{
    if (reader) ensurestate()->reader = reader;
    init(hash);
}

direlem_iter::direlem_iter(const ustring &key, hfs_info *h)
    : hfs(h), nolocation(false), zqrcount(-1), currentde(new DIRELEM)
{
    int code = (hfs != nullptr && hfs->store != nullptr) ? hfs->store->get(key, catalog) : -1;
    fromcatalogue(code, "Failed to get metadata interface store in direlem_iter");
}

direlem_iter::direlem_iter(std::shared_ptr<hfs_metadatainterface> catalogue)
    : hfs(nullptr), catalog(catalogue), nolocation(false), zqrcount(-1), currentde(new DIRELEM)
{
    if (!catalog) fail("NULL metadata interface in direlem_iter");
    next();
}

direlem_iter::direlem_iter(const direlem_iter &o) : hfs(nullptr), nolocation(false), zqrcount(-1)
{
    *this = o;
}

direlem_iter &direlem_iter::operator=(const direlem_iter &o)
{
    if (this == &o) return *this;
    hfs = o.hfs;
    currentde = o.currentde ? DIRELEMp(new DIRELEM(*o.currentde)) : DIRELEMp();
    parent = o.parent;
    catalog = o.catalog;
    cursor = o.cursor;
    parentloc = o.parentloc;
    zqrcount = o.zqrcount;
    nolocation = o.nolocation;
    offsets = o.offsets;
    state.reset();
    if (o.state) state = std::make_shared<peld_info>(*o.state);
    return *this;
}

direlem_iter::~direlem_iter() = default;

std::shared_ptr<direlem_iter::peld_info> &direlem_iter::ensurestate()
{
    if (!state) state = std::make_shared<peld_info>();
    return state;
}

void direlem_iter::fromcatalogue(int code, const char *failure)
{
    if (code != 0 || !catalog) fail(failure);
    next();
}

void direlem_iter::init(const backupmeta &backup)
{
    if (hfs == nullptr) fail("NULL hfs_info in direlem_iter");
    if (backup.kind == backupmeta::kind_catalogue) {
        ::location loc = backup.location();
        init(static_cast<const baselocation &>(loc));
        return;
    }
    init(backup.record.roothash);
}

void direlem_iter::init(const baselocation &base)
{
    if (base.media > 1) {
        int code = (hfs != nullptr && hfs->store != nullptr) ? hfs->store->get(base.metadataid, catalog) : -1;
        fromcatalogue(code, "Failed to get metadata interface in direlem_iter");
        return;
    }
    init(base.metadataid.tohash());
}

void direlem_iter::init(const hashcode &hash)
{
    if (hfs == nullptr) fail("NULL hfs_info in direlem_iter");
    if (emptyorzero(hash)) {
        debug::print("%s zero or empty metadata hash", KP_FUNC);
        end();
        return;
    }
    ensurestate()->pending.push_back(hash);
    next();
}

void direlem_iter::init(const DIRELEM &dir)
{
    if (!dir.isdir())
        fail(ustring::sprintf("Given non-directory '%s' to iterate in direlem_iter", dir.getname().c_str()));
    ::location loc = dir.location();
    offsets[loc.containerid] = (uint64_t)(loc.header_size + loc.abs_offset);
    std::shared_ptr<baselocation> meta = dir.getmetadataid();
    if (meta && meta->media > 1) {
        init(*meta);
        return;
    }
    hashcode metahash = meta ? meta->metadataid.tohash() : hashcode::nullhash();
    const hashcode &content = dir.gethash();
    if (!metahash.isnull()) {
        if (!content.isnull() && content != metahash)
            debug::print("%s differing metadata hashes metahash=%s, de.file_hash=%s, de.name='%s'", KP_FUNC,
                         metahash.shorthex().c_str(), content.shorthex().c_str(), dir.getname().c_str());
        init(metahash);
    } else {
        init(content);
    }
}

bool direlem_iter::atend() const
{
    if (currentde) return false;
    if (catalog || !state) return true;
    return state->pending.empty() && (uint32_t)state->position >= state->data.size();
}

bool direlem_iter::operator==(const direlem_iter &o) const
{
    bool a = atend(), b = o.atend();
    if (a || b) return a && b;
    if ((bool)state != (bool)o.state || (bool)catalog != (bool)o.catalog ||
        (bool)currentde != (bool)o.currentde)
        return false;
    if (state && (state->position != o.state->position || state->kind != o.state->kind ||
                  !(state->data == o.state->data)))
        return false;
    return !currentde || *currentde == *o.currentde;
}

void direlem_iter::end()
{
    currentde = DIRELEMp();
    if (state) state->lastsize = 0;
}

void direlem_iter::next()
{
    if (catalog) {
        std::vector<DIRELEMp> got;
        int code = catalog->next(got, 1, cursor);
        if (code != 0 && code != 6)
            fail(ustring::sprintf("Unable get next direlem from catalog in direlem_iter. Error code %d",
                                  code));
        if (got.empty() || !got.front()) {
            end();
            return;
        }
        currentde = got.front();
        set_location_info();
        return;
    }
    if (!state) {
        end();
        return;
    }
    for (;;) {
        if ((uint32_t)state->position < state->data.size()) {
            if (!currentde) currentde = DIRELEMp(new DIRELEM);
            uint64_t pos = (uint64_t)state->position;
            uint64_t before = pos;
            if (!currentde->initialize(state->data, pos, upath(), true))
                fail("Unable to populate direlem in direlem_iter");
            state->position = (int32_t)pos;
            if (currentde->location().media == ::location::media_zqr) zqrcount++;
            set_location_info();
            state->lastsize = (int32_t)(pos - before);
            return;
        }
        if (state->pending.empty()) {
            end();
            return;
        }
        state->position = 0;
        state->data = fileref();
        expand_diratomic_data();
    }
}

void direlem_iter::expand_diratomic_data()
{
    while (!state->pending.empty()) {
        hashcode h = state->pending.front();
        state->pending.pop_front();
        if (emptyorzero(h)) {
            debug::print("%s found empty or zero hash!", KP_FUNC);
            continue;
        }
        uint8_t kind = 0;
        fileref data;
        if (state->reader && state->reader->load(h, kind, data)) {
            state->kind = kind;
            state->data = data;
        } else {
            state->kind = 0;
            state->data = fileref();
        }
        uint32_t width = sizewidth(state->kind);
        if (width != 0 && isdirkind(state->kind)) {
            if (!state->composites.insert(h).second) {
                state->data = fileref();
                fail(ustring::sprintf("unable to read directory contents: composite %s listed again",
                                      h.shorthex().c_str()));
            }
            // A composite lists further chunks: its whole entries go in front
            // of what is still pending, in order; a cut-off tail is dropped.
            uint32_t size = state->data.size(), entry = 20 + width;
            std::vector<hashcode> listed;
            for (uint32_t pos = 0; size - pos >= entry; pos += entry) {
                unsigned char b[20];
                state->data.get()->getslice(pos, 20, b);
                listed.push_back(hashcode(b));
            }
            state->pending.insert(state->pending.begin(), listed.begin(), listed.end());
            state->data = fileref();
            continue;
        }
        if (state->kind == 9) return;
        ustring text =
            ustring::sprintf("unable to read directory contents: unexpected chunk type %s for hash %s",
                             hashtype_text(state->kind).c_str(), h.shorthex().c_str());
        debug::print("%s %s", KP_FUNC, text.c_str());
        state->data = fileref();
        fail(text);
    }
}

void direlem_iter::set_location_info()
{
    if (!parentloc || hfs == nullptr || !currentde || nolocation) return;
    DIRELEM &child = *currentde;
    ::location loc = child.location();
    if (loc.media == ::location::media_unknown || loc.media == ::location::media_peld ||
        loc.media == ::location::media_cat)
        return;
    if (parentloc->media != 0 && parentloc->media != loc.media) {
        debug::print("%s media mismatch: curloc=%s, parent=%s, curde='%s'", KP_FUNC,
                     ::location::medianame(loc.media), ::location::medianame(parentloc->media),
                     child.getname().c_str());
        return;
    }
    hfs_runcontext *ctx = hfs->context;
    bool ok = ctx != nullptr && ctx->set_location_info("direlem_iter::set_location_info", *parentloc, child);
    if (ok || (ctx != nullptr && ctx->toleratelocation())) {
        loc = child.location();
        if (parentloc->format != 0 && loc.containerid == parentloc->containerid &&
            loc.format != parentloc->format)
            debug::print("%s format mismatch: curloc=%s, parent=%s, curde='%s'", KP_FUNC,
                         ::location::formatname(loc.format), ::location::formatname(parentloc->format),
                         child.getname().c_str());
        if (loc.format == ::location::format_qmsf) {
            uint64_t &running = offsets[loc.containerid];
            loc.abs_offset = (int64_t)running;
            running += (uint64_t)loc.coverage_size;
        }
        child.set_location(loc, true);
        return;
    }
    if (ctx != nullptr && ctx->strictlocation() && !ctx->relaxedlocation()) {
        if (loc.format == 0 && child.isdir() && ctx->backupaccepted(loc.backupid)) return;
        fail(ustring::sprintf("Unable to set location information in direlem_iter for '%s'",
                              child.getname().c_str()));
    }
}

// The content check of stored file objects, fed a region's bytes as a
// checksum read passes them: save-file headers, markers and records are
// gathered and parsed, data section bodies go into the current file's
// digest, everything else is passed by its length.
#include "quillet/container/qmsf_filedigest.h"

#include "quillet/container/qmsf_format.h"
#include "quillet/direlem/direlem.h"
#include "quillet/base/upath.h"
#include "quillet/base/fileref.h"

#include <algorithm>
#include <string.h>

using namespace qmsfformat;

namespace
{

// A save-file header, marker or record is far below this; more is no stream of ours.
const uint64_t maxkept = 1 << 20;
// The longest text field of a save-file header.
const uint32_t maxtext = 65536;

uint32_t be32(const unsigned char *p)
{
    return (uint32_t)p[0] << 24 | (uint32_t)p[1] << 16 | (uint32_t)p[2] << 8 | (uint32_t)p[3];
}

uint64_t be64(const unsigned char *p)
{
    return (uint64_t)be32(p) << 32 | be32(p + 4);
}

uint32_t padof(uint64_t length)
{
    return (uint32_t)((4 - length % 4) % 4);
}

uint32_t hdrlength(uint32_t typevers)
{
    return typevers >= asdf_largefrom ? 12 : 8;
}

// How many bytes the save-file header in k needs: 1 with need set to its
// length when k holds it whole, 0 with need set to the bytes known to be
// needed so far, 2 for the stream terminator, -1 when it cannot be one.
int sfhlength(const std::string &k, size_t &need)
{
    const unsigned char *p = (const unsigned char *)k.data();
    need = 4;
    if (k.size() < need) return 0;
    if ((be32(p) & 0xFF) == 0) return 2;
    size_t off = 40;
    // Text, number, text, number, text: the save record's variable part.
    for (int field = 0; field < 5; field++) {
        need = off + 4;
        if (k.size() < need) return 0;
        if (field % 2 == 1) {
            off += 4;
            continue;
        }
        uint32_t n = be32(p + off);
        if (n > maxtext) return -1;
        off += 4 + n + padof(n);
    }
    need = off;
    return k.size() < need ? 0 : 1;
}

} // namespace

qmsf_filedigest::qmsf_filedigest() {}

qmsf_filedigest::~qmsf_filedigest()
{
    lowhash_free(digest);
}

void qmsf_filedigest::observe(void *self, const unsigned char *bytes, uint32_t n)
{
    static_cast<qmsf_filedigest *>(self)->feed(bytes, n);
}

void qmsf_filedigest::feed(const unsigned char *bytes, uint32_t n)
{
    if (bytes == nullptr) return;
    while (n > 0 && !stopped && at != finished) {
        size_t k = 0;
        switch (at) {
        case savefile: {
            if (kept.empty()) sfstart = pos;
            size_t need = 0;
            int r = sfhlength(kept, need);
            if (r == 0) {
                k = std::min<size_t>(need - kept.size(), n);
                kept.append((const char *)bytes, k);
                r = sfhlength(kept, need);
            }
            if (r == 2) at = finished;
            if (r < 0) stopped = true;
            if (r == 1) {
                kept.clear();
                at = sectionheader;
            }
            break;
        }
        case sectionheader: {
            size_t want = kept.size() < 4 ? 4 : hdrlength(be32((const unsigned char *)kept.data()));
            k = std::min<size_t>(want - kept.size(), n);
            kept.append((const char *)bytes, k);
            if (kept.size() >= 4 && kept.size() == hdrlength(be32((const unsigned char *)kept.data())))
                takesection();
            break;
        }
        case body:
            if (left > 0) {
                k = (size_t)std::min<uint64_t>(left, n);
                if (keep)
                    kept.append((const char *)bytes, k);
                else if (infile && !fileended && isdatatype(section) &&
                         lowhash_update(digest, bytes, (uint32_t)k) != 1)
                    stopped = true;
                left -= k;
            } else {
                k = std::min<size_t>(padding, n);
                padding -= (uint32_t)k;
            }
            break;
        case endword:
            k = std::min<size_t>(4 - kept.size(), n);
            kept.append((const char *)bytes, k);
            break;
        case finished:
            break;
        }
        pos += (int64_t)k;
        bytes += k;
        n -= (uint32_t)k;
        if (at == body && left == 0 && padding == 0) endbody();
        if (at == endword && kept.size() == 4) {
            kept.clear();
            if (infile && fileended) closefile();
            infile = false;
            at = savefile;
        }
    }
}

void qmsf_filedigest::takesection()
{
    const unsigned char *h = (const unsigned char *)kept.data();
    section = be32(h);
    uint64_t length = section >= asdf_largefrom ? be64(h + 4) : be32(h + 4);
    kept.clear();
    if (section == ASDF_END) {
        if (length != 0) stopped = true;
        at = endword;
        return;
    }
    keep = ismarker(section) || section == asdf_record;
    if (keep && length > maxkept) {
        stopped = true;
        return;
    }
    if (section == asdf_beginfile) {
        infile = true;
        fileended = false;
        current = fileobject();
        current.start = sfstart;
        lowhash_free(digest);
        digest = nullptr;
        lowhash_new(&digest);
    } else if (section == asdf_endfile && infile) {
        fileended = true;
    }
    left = length;
    padding = padof(length);
    at = body;
}

void qmsf_filedigest::endbody()
{
    if (keep && section == asdf_record && infile && fileended) {
        // The closing record: what the backup knew once the data was stored.
        fileref record;
        record.create_filemem((uint32_t)kept.size());
        if (!kept.empty()) memcpy(record.data(), kept.data(), kept.size());
        DIRELEM e;
        uint64_t rpos = 0;
        static const upath *none = new upath();
        if (kept.empty() || !e.initialize(record, rpos, *none, false))
            stopped = true;
        else
            current.recorded = e.gethash();
    }
    kept.clear();
    at = sectionheader;
}

void qmsf_filedigest::closefile()
{
    current.length = pos - current.start;
    if (lowhash_final(digest, current.computed.bytes) != 1) {
        stopped = true;
        return;
    }
    current.found = current.recorded.isnull()              ? nohash
                    : current.recorded == current.computed ? match
                                                           : mismatch;
    closed.push_back(current);
}

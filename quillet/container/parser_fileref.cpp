// parser_fileref: the range list of a sparse object and its sequential read.
#include "quillet/container/parser_fileref.h"

#include "quillet/base/debug.h"
#include "quillet/base/memman.h"
#include "quillet/base/runstage.h"

#include <string.h>

namespace
{

// The signed 64-bit value is turned into text so that log lines can use %s for it.
ustring num(int64_t v)
{
    return ustring::sprintf("%lld", (long long)v);
}

} // namespace

// Builds the ranges as seen from offset s. Extents {100,50} and {300,20} in an object of 400 bytes
// give, for s = 0, zeros {0,100}, then {100,50}, {300,20} and the end mark {400,0}. For s = 120
// the first range becomes {120,30} and no zeros lead. Extents must come in ascending order,
// because gaps are worked out from neighbours.
parser_fileref::parser_fileref(const fileref &src, const dataextents &extents, int64_t s)
    : source(src), zeros_first(false), zeros_pending(0), current(0), remaining(0)
{
    bool first = true;
    for (const dataextent &e : extents.extents()) {
        int64_t start = (int64_t)e.offset, length = (int64_t)e.length, end = start + length;
        if (first) {
            // Extents ending before s are skipped. Only the first one kept is adjusted: either
            // zeros are put in front of it, or its head is cut off.
            if (end < s) continue;
            first = false;
            if (s < start) {
                list.push_back(range{s, start - s});
                zeros_first = true;
            } else {
                length = end - s;
                start = s;
            }
        }
        list.push_back(range{start, length});
    }
    // Without extents the whole object is one range of zeros. Otherwise a range of length 0 at the
    // object's size makes the trailing hole visible as a gap. A size of 0 or less adds nothing.
    int64_t total = extents.get_filesize();
    if (total > 0) {
        if (list.empty()) {
            list.push_back(range{s, total - s});
            zeros_first = true;
        } else if (list.back().offset + list.back().length < total) {
            list.push_back(range{total, 0});
        }
    }
    // Exactly one counter is primed, matching what the first range holds, since readfilenext
    // decides by these counters what to deliver.
    if (!list.empty()) {
        if (zeros_first)
            zeros_pending = list[0].length;
        else
            remaining = list[0].length;
    }
    debug::print("parser_fileref %s extents, fileref size64:%s", num((int64_t)list.size()).c_str(),
                 num((int64_t)size64()).c_str());
    for (size_t i = 0; i < list.size(); i++) {
        debug::print("parser_fileref extent[%s] = {%s, %s}%s", num((int64_t)i).c_str(),
                     num(list[i].offset).c_str(), num(list[i].length).c_str(),
                     i == 0 && zeros_first ? " zeros" : "");
        if (i + 1 < list.size() && list[i].offset + list[i].length < list[i + 1].offset)
            debug::print("parser_fileref implyzero = {%s, %s}", num(list[i].offset + list[i].length).c_str(),
                         num(list[i + 1].offset - list[i].offset - list[i].length).c_str());
    }
}

parser_fileref::~parser_fileref() = default;

// The same size and label go to memman on release, so the two operators must be kept in step.
void *parser_fileref::operator new(size_t size)
{
    return memman::getspace(size, "parser_fileref");
}

void parser_fileref::operator delete(void *p, size_t size)
{
    memman::freespace(p, size, "parser_fileref");
}

uint64_t parser_fileref::size64() const
{
    if (list.empty()) return 0;
    // Offsets are absolute, so the start is subtracted: with s = 120 in the example above the
    // result is 400 - 120 = 280.
    return (uint64_t)(list.back().offset + list.back().length - list.front().offset);
}

ustring parser_fileref::desc() const
{
    ustring s = ustring::sprintf("parser_fileref(size=%s extents=[", num((int64_t)size64()).c_str());
    for (size_t i = 0; i < list.size(); i++)
        s.append(ustring::sprintf("%s%s{%s,%s}", i ? ", " : "", i == 0 && zeros_first ? "Z" : "D",
                                  num(list[i].offset).c_str(), num(list[i].length).c_str()));
    s.append("]");
    return s;
}

// current advances even when the end mark is reached, while remaining stays 0, so later reads
// deliver nothing.
bool parser_fileref::nextrange()
{
    if (current + 1 >= list.size()) return false;
    current++;
    const range &r = list[current];
    if (r.length == 0 && current + 1 == list.size()) {
        // The end mark: zeros up to the object's size were the last bytes.
        return false;
    }
    remaining = r.length;
    return true;
}

int32_t parser_fileref::readfilenext(uint32_t n, void *dst)
{
    // A missing source is acceptable only when the object is a single range of zeros, where no
    // byte of it is needed.
    if (!source && !(zeros_first && list.size() == 1)) return 0;
    unsigned char *out = (unsigned char *)dst;
    uint32_t done = 0;
    while (done < n && RunStage::notbeyond(RunStage::RSTAGE_RUNNING)) {
        if (zeros_pending > 0) {
            uint32_t z = (uint32_t)std::min<int64_t>(zeros_pending, n - done);
            memset(out + done, 0, z);
            done += z;
            zeros_pending -= z;
            // Zeros left over mean that the caller's buffer is full; the next call carries on with
            // them.
            if (zeros_pending > 0) break;
            if (current == 0 && zeros_first) {
                if (!nextrange()) break;
            } else if (remaining == 0 && !nextrange()) {
                break;
            }
            continue;
        }
        if (remaining <= 0) break;
        uint32_t want = (uint32_t)std::min<int64_t>(remaining, n - done);
        // A short read is not the end: the loop asks again for the rest. Only 0 or an error stops
        // it, and the bytes gathered so far are still returned.
        int32_t got = source ? source->readfilenext(want, out + done) : 0;
        if (got <= 0) break;
        done += (uint32_t)got;
        remaining -= got;
        if (remaining == 0) {
            if (current + 1 >= list.size()) break;
            const range &r = list[current], &next = list[current + 1];
            // current stays on the finished range while its gap is delivered, and moves on only
            // once the zeros are used up. After {100,50} with {300,20} next, the gap is 300 - 150
            // = 150 zeros.
            int64_t gap = next.offset - (r.offset + r.length);
            if (gap > 0) {
                zeros_pending = gap;
            } else if (!nextrange()) {
                break;
            }
        }
    }
    return (int32_t)done;
}

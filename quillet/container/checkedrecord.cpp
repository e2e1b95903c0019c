// The record of checked container ranges: entering and looking up ranges,
// and its stored form ("KPCHKRD5", the containers in path order, each with
// its ranges in offset order, then the written containers in path order,
// each with its size and time, then the round, then the backup's start, then
// the other containers with ranges in path order, each with its size and
// time, all numbers little-endian, then the SHA-1 of everything before it).
// "KPCHKRD4" is the same without the held containers, "KPCHKRD3" without the
// start too, "KPCHKRD2" without the round too, "KPCHKRD1" without written
// containers too; all are read, as of round 0 and an unknown start, and
// their ranges are trusted by no stamp.
#include "quillet/container/checkedrecord.h"

#include "quillet/base/lowhash.h"

#include <algorithm>
#include <iterator>
#include <string.h>
#include <utility>
#include <vector>

namespace
{

const char magic[8] = {'K', 'P', 'C', 'H', 'K', 'R', 'D', '5'};
const char magic4[8] = {'K', 'P', 'C', 'H', 'K', 'R', 'D', '4'};
const char magic3[8] = {'K', 'P', 'C', 'H', 'K', 'R', 'D', '3'};
const char magic2[8] = {'K', 'P', 'C', 'H', 'K', 'R', 'D', '2'};
const char magic1[8] = {'K', 'P', 'C', 'H', 'K', 'R', 'D', '1'};

void put32(std::string &out, uint32_t v)
{
    for (int i = 0; i < 4; i++)
        out.push_back((char)(v >> (8 * i)));
}

void put64(std::string &out, uint64_t v)
{
    for (int i = 0; i < 8; i++)
        out.push_back((char)(v >> (8 * i)));
}

// A list of stamps: its count, then each path with its size and time.
void putstamps(std::string &out,
               const std::vector<std::pair<std::string, checkedrecord::writtenstamp>> &stamps)
{
    put32(out, (uint32_t)stamps.size());
    for (const auto &w : stamps) {
        put32(out, (uint32_t)w.first.size());
        out += w.first;
        put64(out, (uint64_t)w.second.size);
        put64(out, (uint64_t)w.second.mtime);
    }
}

// Reads little-endian numbers from a span checked against its end first.
struct cursor {
    const unsigned char *at;
    const unsigned char *end;
    bool take(size_t n) const { return (size_t)(end - at) >= n; }
    uint32_t get32()
    {
        uint32_t v = 0;
        for (int i = 0; i < 4; i++)
            v |= (uint32_t)at[i] << (8 * i);
        at += 4;
        return v;
    }
    uint64_t get64()
    {
        uint64_t v = 0;
        for (int i = 0; i < 8; i++)
            v |= (uint64_t)at[i] << (8 * i);
        at += 8;
        return v;
    }
};

} // namespace

void checkedrecord::add(const std::string &path, int64_t start, int64_t end)
{
    if (path.empty() || start < 0 || end <= start) return;
    std::map<int64_t, int64_t> &r = ranges[path];
    auto it = r.upper_bound(start);
    if (it != r.begin() && std::prev(it)->second >= start) {
        --it;
        start = it->first;
        end = std::max(end, it->second);
    }
    while (it != r.end() && it->first <= end) {
        end = std::max(end, it->second);
        it = r.erase(it);
    }
    r[start] = end;
}

void checkedrecord::merge(const checkedrecord &other)
{
    for (const auto &c : other.ranges)
        for (const auto &r : c.second)
            add(c.first, r.first, r.second);
    for (const auto &w : other.written)
        written[w.first] = w.second;
    for (const auto &h : other.held)
        held[h.first] = h.second;
}

void checkedrecord::copyranges(const std::string &from, const std::string &to)
{
    auto c = ranges.find(from);
    if (c == ranges.end() || from == to) return;
    const std::map<int64_t, int64_t> copied = c->second;
    for (const auto &r : copied)
        add(to, r.first, r.second);
}

void checkedrecord::copyranges(const checkedrecord &source, const std::string &from, const std::string &to)
{
    auto c = source.ranges.find(from);
    if (c == source.ranges.end() || &source == this) return;
    for (const auto &r : c->second)
        add(to, r.first, r.second);
}

void checkedrecord::addwritten(const std::string &path)
{
    if (!path.empty() && path.size() <= maxpath && path.find('\0') == std::string::npos) written[path];
}

void checkedrecord::stamp(const std::string &path, int64_t size, int64_t mtime)
{
    auto w = written.find(path);
    if (w == written.end()) return;
    w->second.size = size >= 0 && mtime >= 0 ? size : -1;
    w->second.mtime = size >= 0 && mtime >= 0 ? mtime : -1;
}

void checkedrecord::stampheld(const std::string &path, int64_t size, int64_t mtime)
{
    if (ranges.count(path) == 0) return;
    if (size < 0 || mtime < 0) {
        held.erase(path);
        return;
    }
    held[path] = writtenstamp{size, mtime};
}

bool checkedrecord::covers(const std::string &path, int64_t start, int64_t end) const
{
    auto c = ranges.find(path);
    if (c == ranges.end() || start < 0 || end <= start) return false;
    auto it = c->second.upper_bound(start);
    if (it == c->second.begin()) return false;
    --it;
    return it->first <= start && end <= it->second;
}

std::string checkedrecord::image() const
{
    std::string out(magic, sizeof magic);
    put32(out, (uint32_t)ranges.size());
    for (const auto &c : ranges) {
        put32(out, (uint32_t)c.first.size());
        out += c.first;
        put32(out, (uint32_t)c.second.size());
        for (const auto &r : c.second) {
            put64(out, (uint64_t)r.first);
            put64(out, (uint64_t)r.second);
        }
    }
    auto whole = [](const writtenstamp &w) { return w.size >= 0 && w.mtime >= 0; };
    std::vector<std::pair<std::string, writtenstamp>> stamped;
    for (const auto &w : written)
        if (whole(w.second)) stamped.push_back(w);
    putstamps(out, stamped);
    put32(out, round);
    put64(out, (uint64_t)(started > 0 ? started : 0));
    // A written container's own stamp stands for its ranges.
    std::vector<std::pair<std::string, writtenstamp>> heldones;
    for (const auto &c : ranges) {
        auto h = held.find(c.first);
        auto w = written.find(c.first);
        if (h != held.end() && (w == written.end() || !whole(w->second))) heldones.push_back(*h);
    }
    putstamps(out, heldones);
    hashcode h = lowhash_digest(out.data(), (uint32_t)out.size());
    out.append((const char *)h.bytes, hashcode::length);
    return out;
}

bool checkedrecord::parse(const unsigned char *bytes, size_t n)
{
    clear();
    if (bytes == nullptr || n < sizeof magic + 4 + hashcode::length || n > maximage) return false;
    bool withheld = memcmp(bytes, magic, sizeof magic) == 0;
    bool withstart = withheld || memcmp(bytes, magic4, sizeof magic4) == 0;
    bool withround = withstart || memcmp(bytes, magic3, sizeof magic3) == 0;
    bool withwritten = withround || memcmp(bytes, magic2, sizeof magic2) == 0;
    if (!withwritten && memcmp(bytes, magic1, sizeof magic1) != 0) return false;
    size_t body = n - hashcode::length;
    hashcode h = lowhash_digest(bytes, (uint32_t)body);
    if (memcmp(h.bytes, bytes + body, hashcode::length) != 0) return false;
    cursor in{bytes + sizeof magic, bytes + body};
    uint32_t count = in.get32();
    std::map<std::string, std::map<int64_t, int64_t>> found;
    std::string last;
    for (uint32_t i = 0; i < count; i++) {
        if (!in.take(4)) return false;
        uint32_t length = in.get32();
        if (length == 0 || length > maxpath || !in.take(length)) return false;
        std::string path((const char *)in.at, length);
        in.at += length;
        // Names in strictly rising order: no container twice, no empty one.
        if (path.find('\0') != std::string::npos || (i > 0 && path <= last)) return false;
        last = path;
        if (!in.take(4)) return false;
        uint32_t k = in.get32();
        if (k == 0 || (uint64_t)k * 16 > (uint64_t)(in.end - in.at)) return false;
        std::map<int64_t, int64_t> &r = found[path];
        int64_t previous = -1;
        for (uint32_t j = 0; j < k; j++) {
            uint64_t start = in.get64(), end = in.get64();
            // Disjoint, apart and rising, as add leaves them.
            if (start > (uint64_t)INT64_MAX || end > (uint64_t)INT64_MAX || end <= start ||
                (int64_t)start <= previous)
                return false;
            r.emplace_hint(r.end(), (int64_t)start, (int64_t)end);
            previous = (int64_t)end;
        }
    }
    // A list of stamps: paths once each, in rising order, each one admits takes.
    auto readstamps = [&](std::map<std::string, writtenstamp> &out, auto admits) {
        if (!in.take(4)) return false;
        uint32_t listed = in.get32();
        std::string before;
        for (uint32_t i = 0; i < listed; i++) {
            if (!in.take(4)) return false;
            uint32_t length = in.get32();
            if (length == 0 || length > maxpath || !in.take(length)) return false;
            std::string path((const char *)in.at, length);
            in.at += length;
            if (path.find('\0') != std::string::npos || (i > 0 && path <= before) || !admits(path))
                return false;
            before = path;
            if (!in.take(16)) return false;
            uint64_t size = in.get64(), mtime = in.get64();
            if (size > (uint64_t)INT64_MAX || mtime > (uint64_t)INT64_MAX) return false;
            out[path] = writtenstamp{(int64_t)size, (int64_t)mtime};
        }
        return true;
    };
    std::map<std::string, writtenstamp> stamps;
    if (withwritten && !readstamps(stamps, [](const std::string &) { return true; })) return false;
    uint32_t counted = 0;
    if (withround) {
        if (!in.take(4)) return false;
        counted = in.get32();
    }
    uint64_t begun = 0;
    if (withstart) {
        if (!in.take(8)) return false;
        begun = in.get64();
        if (begun > (uint64_t)INT64_MAX) return false;
    }
    // Only a container with ranges and no stamp of its own as written is held.
    std::map<std::string, writtenstamp> heldstamps;
    if (withheld && !readstamps(heldstamps, [&](const std::string &path) {
            return found.count(path) != 0 && stamps.count(path) == 0;
        }))
        return false;
    if (in.at != in.end) return false;
    ranges.swap(found);
    written.swap(stamps);
    held.swap(heldstamps);
    round = counted;
    started = (int64_t)begun;
    return true;
}

std::string checkedrecord::pathbeside(const std::string &recpath)
{
    std::string base = recpath;
    if (base.size() > 4 && base.compare(base.size() - 4, 4, ".rec") == 0) base.resize(base.size() - 4);
    return base + ".checked";
}

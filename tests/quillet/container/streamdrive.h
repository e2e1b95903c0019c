// Drives a stream transform as the chunker does (feed a block, take the
// ready output, finish, take the rest) and builds backup-read records.
#pragma once

#include "quillet/container/streamtransform.h"
#include "tests/quillet/container/containertest.h"

#include <stdint.h>
#include <string>
#include <vector>
#include <zlib.h>

namespace kptest
{

struct driveresult {
    bool ok = false;                       // finish's answer
    std::string out;                       // every byte handed out
    std::vector<Streambuffer::mark> marks; // breakpoint marks in order
    uint32_t peak = 0;                     // most bytes the buffer held
};

inline void takeall(Streamtransform &t, Streambuffer &b, driveresult &r)
{
    int64_t n = t.ready(b);
    if (n > 0) r.out += contentof(t.takeready(b, (uint32_t)n));
    while (b.markcount() > 0) {
        r.marks.push_back(b.frontmark());
        b.popmark();
    }
    b.compact();
}

inline driveresult drive(Streamtransform &t, const std::string &in, size_t block)
{
    driveresult r;
    pStreambuffer b(new Streambuffer());
    for (size_t off = 0; off < in.size(); off += block) {
        t.feed(*b, bytesof(in.substr(off, block)));
        takeall(t, *b, r);
    }
    r.ok = t.finish(*b);
    takeall(t, *b, r);
    r.peak = b->peaklength();
    return r;
}

inline std::string le(uint64_t v, int n)
{
    std::string s;
    for (int i = 0; i < n; i++)
        s += (char)(unsigned char)(v >> (8 * i));
    return s;
}

// Raw deflate (window bits -15, default level) of in, as ZIP members hold it.
inline std::string rawdeflate(const std::string &in)
{
    z_stream zs{};
    deflateInit2(&zs, Z_DEFAULT_COMPRESSION, Z_DEFLATED, -15, 8, Z_DEFAULT_STRATEGY);
    std::string out(in.size() + 1024, '\0');
    zs.next_in = (Bytef *)in.data();
    zs.avail_in = (uInt)in.size();
    zs.next_out = (Bytef *)out.data();
    zs.avail_out = (uInt)out.size();
    deflate(&zs, Z_FINISH);
    out.resize(zs.total_out);
    deflateEnd(&zs);
    return out;
}

// One backup-read stream record: header, name, content.
inline std::string brrecord(uint32_t id, const std::string &name, const std::string &content)
{
    return le(id, 4) + le(0, 4) + le(content.size(), 8) + le(name.size(), 4) + name + content;
}

} // namespace kptest

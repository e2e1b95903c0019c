// Message framing on sockets: the frame on the wire (prefix, header, data,
// pad), its integrity modes (none, CRC-32, scrambled), the size limits, and
// receive failures turned into messages the caller can inspect.
#include "liblocal/kp_funcname.h"
#include "quillet/base/debug.h"
#include "quillet/base/xslots.h"
#include "quillet/io/munge.h"
#include "quillet/io/sock.h"

#include <errno.h>
#include <string.h>
#include <sys/uio.h>
#include <zlib.h>

namespace
{

const uint32_t PADSHIFT = 18;
const uint32_t PADMASK = 3u << PADSHIFT;
const uint8_t RECVFAILED = 89; // MSG_ERR_RECVFAILED
const size_t PREFIX = 16, SHORTHDR = 56, LONGHDR = 94;

uint32_t mungekey(const msgheader &h)
{
    uint64_t bits;
    memcpy(&bits, &h.seq, 8);
    return h.serial ^ (uint32_t)bits;
}

uint32_t mungekeyof(const unsigned char *frame)
{
    uint32_t serial;
    uint64_t seqbits;
    memcpy(&serial, frame + 4, 4);
    memcpy(&seqbits, frame + 8, 8);
    return serial ^ (uint32_t)seqbits;
}

// The failed-receive message of kind k.
message failed(uint8_t k, bool seterrnum, int err, bool badsequence)
{
    message m;
    m.setallflags(m.flags() | message::FLAG_E | message::FLAG_R);
    m.seterror(RECVFAILED);
    m.setkind(k);
    msgheader &h = m.ensure_body()->hdr;
    if (seterrnum) h.args[5] = (uint32_t)err;
    if (badsequence) h.seq = 3.456;
    return m;
}

// A ticket login carries a session ticket: never over a connection that is
// only scrambled.
bool isticketlogin(uint16_t number)
{
    return number == 208 || number == 452;
}

} // namespace

void sock::checkcompression(message &m, fileref &data, uint32_t &datasize)
{
    msgheader &h = m.ensure_body()->hdr;
    if (!compress || (h.flags & message::FLAG_P)) return;
    uint32_t threshold = compressthreshold ? compressthreshold : message::maxmessagedatasize();
    if (datasize <= threshold) return;
    // Pack a copy: the data may be shared with other holders of the message.
    fileref packed;
    packed.create_filemem_clone(data);
    bool shrunk = false;
    int percent = (int)((uint64_t)threshold * 100 / datasize);
    if (!packed.compress(percent, 9, 2, 0, shrunk, fileref())) {
        debug::errordump("sock::checkcompression failed datasize=%d %s", (int)datasize, m.image().c_str());
        return;
    }
    // Data that did not shrink comes back marked and a few bytes longer:
    // sending it plain is never larger and always understood.
    if (!shrunk) return;
    m.setdata(packed);
    h.flags |= message::FLAG_P;
    data = packed;
    datasize = packed.size();
}

void sock::tracemessage(const char *name, const message &m)
{
    const msgheader &h = m.ensure_body()->hdr;
    const unsigned char *hash = (const unsigned char *)&h.args[0];
    bool nullhash = true;
    for (int i = 0; i < 20; i++)
        nullhash = nullhash && hash[i] == 0;
    int x = debugslot(1);
    if ((x & 1) || ((x & 2) && !nullhash && h.number != 1)) {
        const char *dir = !name ? "--" : name[0] == 's' ? "->" : "<-";
        ustring hex =
            ustring::sprintf("%02x%02x%02x%02x%02x...", hash[0], hash[1], hash[2], hash[3], hash[4]);
        debug::print("TRACE: %-2s %-4s (%s) %s %s", dir, name ? name : "", hex.c_str(),
                     address.text(false).c_str(), m.image().c_str());
    }
}

bool sock::send(message &m, int timeout)
{
    sockimpl *impl = getimpl();
    if (!impl || impl->isclosed()) return false;
    msgheader &h = m.ensure_body()->hdr;
    if (isticketlogin(h.number) && !impl->isssl()) {
        debug::error("sock::send refusing to send %s over a connection without TLS", m.image().c_str());
        return false;
    }
    bool vectored = !impl->munge && !impl->isssl();
    fileref data = m.data();
    uint32_t d = data.size();
    checkcompression(m, data, d);
    uint32_t p = (4 - d % 4) % 4;
    if (!message::checkmaxmessagedatasize(d + p)) {
        debug::errordump("sock::send message data too large datasize=%d %s", (int)(d + p), m.image().c_str());
        return false;
    }
    if (d && !data.data()) {
        fileref flat;
        flat.create_filemem_clone(data);
        data = flat;
    }
    size_t hdrsize = (h.flags & message::FLAG_X) ? LONGHDR : SHORTHDR;
    static const unsigned char zeros[4] = {0, 0, 0, 0};
    int result;
    uint32_t framelen = (uint32_t)(hdrsize + d + p);
    if (vectored) {
        h.flags = (h.flags & ~PADMASK) | (p << PADSHIFT);
        if (impl->crc) {
            uLong c = crc32(0L, (const Bytef *)&h + PREFIX, (uInt)(hdrsize - PREFIX));
            if (!(h.flags & message::FLAG_C)) {
                if (d) c = crc32(c, data.data(), d);
                if (p) c = crc32(c, zeros, p);
            }
            h.checksum = (uint32_t)c;
        }
        unsigned char lenword[4] = {(unsigned char)framelen, (unsigned char)(framelen >> 8),
                                    (unsigned char)(framelen >> 16), (unsigned char)(framelen >> 24)};
        if (!message::checkmsgsize(framelen)) {
            debug::errordump("sock::send message too large in send iov msgsize=%d datasize=%d maxsize=%d %s",
                             (int)framelen, (int)(d + p), (int)(message::maxmessagedatasize() + 94),
                             m.image().c_str());
            return false;
        }
        std::vector<struct iovec> pieces;
        if (isstream) pieces.push_back({lenword, 4});
        pieces.push_back({&h, hdrsize});
        if (d) pieces.push_back({data.data(), d});
        if (p) pieces.push_back({(void *)zeros, p});
        tracemessage("send", m);
        if (isstream) {
            result = impl->sendmsg(pieces, timeout);
            if (result > 0) result -= 4;
        } else {
            fileref flat;
            flat.create_filemem(framelen);
            size_t off = 0;
            for (const struct iovec &v : pieces) {
                memcpy(flat.data() + off, v.iov_base, v.iov_len);
                off += v.iov_len;
            }
            ipaddress to;
            msgpeeraddress pa = m.peer();
            memcpy(to.address, pa.address, 16);
            to.port = pa.port;
            result = impl->sendto(flat.data(), (int)framelen, to);
        }
    } else {
        uint32_t bufsize = 102 + d + 4;
        fileref buf;
        buf.create_filemem(bufsize);
        unsigned char *frame = buf.data() + 4;
        memcpy(frame, &h, hdrsize);
        if (d) memcpy(frame + hdrsize, data.data(), d);
        if (p) memset(frame + hdrsize + d, 0, p);
        uint32_t fl;
        memcpy(&fl, frame + 20, 4);
        fl = (fl & ~PADMASK) | (p << PADSHIFT);
        memcpy(frame + 20, &fl, 4);
        if (impl->munge && !impl->isssl()) {
            uint32_t c = munge::encode(mungekey(h), (uint32_t *)(frame + PREFIX), (framelen - PREFIX) & ~3u);
            memcpy(frame, &c, 4);
        }
        if (framelen >= bufsize - 3) {
            debug::errordump("sock::send message exceeds buffer msgsize=%d datasize=%d bufsize=%d %s",
                             (int)framelen, (int)(d + p), (int)bufsize, m.image().c_str());
            return false;
        }
        if (!message::checkmsgsize(framelen)) {
            debug::errordump("sock::send message too large in send msgsize=%d datasize=%d maxsize=%d %s",
                             (int)framelen, (int)(d + p), (int)(message::maxmessagedatasize() + 94),
                             m.image().c_str());
            return false;
        }
        tracemessage("send", m);
        if (isstream) {
            result = impl->send(frame, (int)framelen, timeout);
        } else {
            ipaddress to;
            msgpeeraddress pa = m.peer();
            memcpy(to.address, pa.address, 16);
            to.port = pa.port;
            result = impl->sendto(frame, (int)framelen, to);
        }
    }
    if (result < 0) return false;
    if (stats) {
        msgsent.increment();
        bytessent.add(result);
    }
    return (uint32_t)result == framelen;
}

message sock::recv(int timeout)
{
    sockimpl *impl = getimpl();
    if (!impl || impl->isclosed()) return failed(5, false, 0, false);
    fileref frame;
    ipaddress from;
    int n;
    for (;;) {
        errno = 0;
        n = impl->recvfrom(frame, timeout, from);
        if (n <= 0 && !isstream && errno == ECONNREFUSED) {
            debug::print("%s RECV_PORT_UNREACHABLE", KP_FUNC);
            continue;
        }
        break;
    }
    if (n <= 0) {
        int err = errno;
        if (n == 0 || impl->isclosed()) return failed(5, true, err, false);
        if (err == EINTR) {
            debug::print("%s RECV_INTERRUPT recvbytes=%d errno=%d %s", KP_FUNC, n, err, strerror(err));
            return failed(10, true, err, false);
        }
        debug::print("%s RECV_UNKNOWN recvbytes=%d errno=%d %s", KP_FUNC, n, err, strerror(err));
        return failed(4, true, err, false);
    }
    if (stats) {
        msgrecv.increment();
        bytesrecv.add(n);
    }
    if ((size_t)n < PREFIX) {
        debug::print("%s header too short nbytes=%u", KP_FUNC, (unsigned)n);
        return failed(4, true, 0, false);
    }
    unsigned char *f = frame.data();
    uint32_t b = (uint32_t)n - PREFIX;
    uint32_t received;
    memcpy(&received, f, 4);
    uint32_t key = mungekeyof(f);
    bool plain = !impl->isssl();
    if (!mungedetected) {
        std::vector<unsigned char> copy(f + PREFIX, f + n);
        impl->munge = munge::decode(key, (uint32_t *)copy.data(), b) == received;
        mungedetected = 1;
    }
    bool unscrambled = false;
    uint32_t scramblecheck = 0;
    if (impl->munge && plain) {
        scramblecheck = munge::decode(key, (uint32_t *)(f + PREFIX), b);
        unscrambled = true;
    }
    message m;
    msgheader &h = m.ensure_body()->hdr;
    memcpy(&h, f, PREFIX);
    msgpeeraddress pa;
    memcpy(pa.address, from.address, 16);
    pa.port = from.port;
    m.setpeer(pa);
    if (b <= 39) {
        debug::print("%s body too short nbytes=%u", KP_FUNC, (unsigned)n);
        return failed(4, true, 0, false);
    }
    memcpy((unsigned char *)&h + PREFIX, f + PREFIX, SHORTHDR - PREFIX);
    uint32_t r = (uint32_t)n - SHORTHDR;
    size_t hdrsize = SHORTHDR;
    if (h.flags & message::FLAG_X) {
        if (r <= 37) {
            debug::print("%s extra too short nbytes=%u", KP_FUNC, (unsigned)n);
            return failed(4, true, 0, false);
        }
        memcpy((unsigned char *)&h + SHORTHDR, f + SHORTHDR, LONGHDR - SHORTHDR);
        r = (uint32_t)n - LONGHDR;
        hdrsize = LONGHDR;
    }
    if (r > 0) {
        uint32_t p = (h.flags & PADMASK) >> PADSHIFT;
        if (r <= p) {
            debug::error("sock::recv, RECVERROR: Short packet %u <= %u", r, p);
            return failed(2, false, 0, true);
        }
        m.setdata(frame.slice((uint32_t)hdrsize, r - p));
    }
    bool check = false;
    uint32_t computed = 0;
    if (impl->crc) {
        uint32_t len = (h.flags & message::FLAG_C) ? b - r : b;
        computed = (uint32_t)crc32(0L, f + PREFIX, len);
        check = true;
    } else if (unscrambled) {
        computed = scramblecheck;
        check = true;
    }
    if (check && computed != received) {
        debug::warning("sock::recv RECV_CRC_ERROR %x != %x %s", computed, received, m.image().c_str());
        return failed(2, false, 0, true);
    }
    if (h.flags & message::FLAG_P) {
        if (m.data().size() > 0) {
            fileref plain = m.data();
            if (!plain.ucompress(fileref())) {
                // Never hand packed bytes on as if they were the data.
                debug::warning("sock::recv RECV_UNPACK_ERROR datasize=%u %s", m.data().size(),
                               m.image().c_str());
                return failed(2, false, 0, true);
            }
            m.setdata(plain);
        }
        h.flags &= ~(uint32_t)message::FLAG_P;
    }
    tracemessage("recv", m);
    return m;
}

bool sock::send_raw(const fileref &content, int timeout)
{
    sockimpl *impl = getimpl();
    int64_t size = (int64_t)content.size64();
    if (size < 0 || !impl) return false;
    if (!message::checkmsgsize((uint32_t)size) || size > 0xFFFFFFFFLL) {
        debug::print("%s() fileref too large!", KP_FUNC);
        return false;
    }
    fileref buf;
    buf.create_filemem((uint32_t)size + 4);
    if (!buf.data()) {
        debug::print("%s() fileref not contiguous!", KP_FUNC);
        return false;
    }
    if (size) {
        fileref flat = content;
        if (!flat.data()) {
            flat = fileref();
            flat.create_filemem_clone(content);
        }
        memcpy(buf.data() + 4, flat.data(), (size_t)size);
    }
    int n = impl->send(buf.data() + 4, (int)size, timeout);
    return n == (int)size;
}

// The fixed stream records and the dump ACL record.
#include "quillet/cycles/streamrecords.h"

#include "quillet/base/lebytes.h"
#include "quillet/direlem/dirrec.h"

namespace streamrecords {

namespace {

void append(fileref &out, const qmsfformat::xdrbuf &b)
{
    out.append(b.data(), b.size());
}

} // namespace

void encode_saverec(fileref &out, const qmsfformat::saverec &r)
{
    qmsfformat::xdrbuf b;
    b.put_saverec(r);
    append(out, b);
}

// The length word is written as given; it is not computed from or checked against fileid_val,
// whose XDR string carries its own length.
void encode_fid(fileref &out, uint32_t fileid_len, const ustring &fileid_val)
{
    qmsfformat::xdrbuf b;
    b.put_fid(fileid_len, fileid_val);
    append(out, b);
}

void encode_words(fileref &out, uint32_t a, uint32_t b, uint32_t c)
{
    qmsfformat::xdrbuf x;
    x.put_u32(a);
    x.put_u32(b);
    x.put_u32(c);
    append(out, x);
}

// Three 8-byte words make a 24-byte record, against 12 bytes from encode_words.
void encode_longs(fileref &out, uint64_t a, uint64_t b, uint64_t c)
{
    qmsfformat::xdrbuf x;
    x.put_u64(a);
    x.put_u64(b);
    x.put_u64(c);
    append(out, x);
}

void put_acl(DIRELEM &element, uint32_t acl_inode, const fileref *data)
{
    // Null and empty data give the same record: the bare 4-byte number. With 10 ACL bytes the
    // payload is 14 bytes, the number at 0 to 3 and the ACL from 4.
    uint32_t n = data != nullptr ? data->size() : 0;
    fileref payload;
    payload.create_filemem(4 + n);
    putle32(payload.dataptr(0), acl_inode);
    if (n > 0) payload.setdata_at(4, *data);
    dirrec_pack::packbase(element.dirrecs(), acl_record_kind).set(payload);
}

bool get_acl(const DIRELEM &element, uint32_t &acl_inode, fileref &data)
{
    fileref payload;
    // packbase takes a non-const list; the cast serves only the read below.
    dirrec_pack::packbase list(const_cast<dirreclist *>(element.dirrecs()), acl_record_kind);
    if (!list.get(payload) || payload.size() < 4) return false;
    // The payload may be a slice of a stream: read the number through the file.
    ustring head;
    payload.getdata_at(0, 4, head);
    acl_inode = getle32((const unsigned char *)head.c_str());
    // A payload of exactly 4 bytes gives a zero-length slice and still answers true.
    data = payload.slice(4, payload.size() - 4);
    return true;
}

} // namespace streamrecords

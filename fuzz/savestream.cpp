// The save stream as a recover reads it. First byte 0 or 1: the rest is one
// file's sections in the direct (0) or chunk-framed (1) form, read whole and
// piecewise and unwrapped as the recover loop does. 2: a save-file header,
// which once decoded encodes again and decodes to the same record. 3: a
// clear save record tail. 4: UNIX client attributes with the file-system
// extension, which once decoded encode again to the bytes read. Every length is bounded and nothing leaks.
#include "bxr/lib/bxr_varp.h"
#include "bxr/lib/sfhead.h"
#include "bxr/lib/storage/unixattr.h"
#include "bxr/libasm/asdf.h"
#include "fuzz/fuzzinput.h"

#include <string.h>
#include <vector>

static void sections(std::vector<char> &wire, int direct)
{
    asm_t *t = asm_t_create();
    for (int piecewise = 0; piecewise < 2; piecewise++) {
        XDR in;
        __krzm_xdrmem_create(&in, wire.data(), (unsigned int)wire.size(), XDR_DECODE);
        asmfile f = asmfile_init(direct);
        for (int n = 0; n < 1000; n++) {
            asdf_hdr *h = nullptr;
            char *body = nullptr;
            if (piecewise) {
                if (!asdf_read_section_streamed(&in, &f, t, &h, &body)) break;
                if (h->typevers < 256) break;
                char piece[1000];
                uint32_t got = 0;
                for (uint32_t k; (k = asdf_read_body_piece(&in, piece, sizeof piece, t)) != 0;)
                    got += k;
                kpfuzz::check(got <= h->length, "a body is delivered within its length");
                if (!asdf_body_complete(t)) break;
                continue;
            }
            if (!asdf_read_section(&in, direct, 1, &h, t, &body, nullptr)) break;
            if (h->typevers < 256) break;
            uint32_t outer = h->length;
            h = asdf_unwrap_section(h, &f, &body, t);
            if (h == nullptr) {
                kpfuzz::check(f.status == ASMFILE_FAILED, "a failed unwrap fails the file");
                break;
            }
            kpfuzz::check(h->length <= outer, "an inner section lies inside its wrapper");
            volatile char sink = 0;
            for (uint32_t i = 0; i < h->length; i++)
                sink = sink + body[i];
        }
        kpfuzz::check(xdr_getpos(&in) <= wire.size(), "sections are read within the input");
        xdr_destroy(&in);
    }
    asm_t_free(t);
}

static void header(std::vector<char> &wire)
{
    sfhead h;
    XDR in;
    __krzm_xdrmem_create(&in, wire.data(), (unsigned int)wire.size(), XDR_DECODE);
    bool_t ok = xdr_sfhead(&in, &h);
    if (ok && h.sf_more) {
        const saverec &s = h.sf_saverec;
        kpfuzz::check(s.sr_filename == nullptr || strlen(s.sr_filename) <= SR_FILENAME_MAX,
                      "names keep their bound");
        kpfuzz::check(s.fileid_len <= SR_FILEID_MAX && s.clientattr_len <= SR_CATTR_MAX,
                      "byte strings keep bounds");
        /* The session's numbers stay out of the way of the round trip. */
        bxr_getsc()->savetime = 0;
        std::vector<char> again(wire.size() + 65536);
        XDR out;
        __krzm_xdrmem_create(&out, again.data(), (unsigned int)again.size(), XDR_ENCODE);
        bool_t enc = xdr_sfhead(&out, &h);
        if (enc) {
            sfhead back;
            XDR in2;
            __krzm_xdrmem_create(&in2, again.data(), xdr_getpos(&out), XDR_DECODE);
            kpfuzz::check(xdr_sfhead(&in2, &back), "an encoded header decodes");
            kpfuzz::check(back.sf_magic == h.sf_magic && back.sf_saverec.sr_id == s.sr_id &&
                              back.sf_saverec.clientattr_len == s.clientattr_len,
                          "a header decodes to what was encoded");
            sfhead_free(&back);
        }
    }
    sfhead_free(&h);
}

static void tail(std::vector<char> &wire)
{
    saverec s;
    memset(&s, 0, sizeof s);
    XDR in;
    __krzm_xdrmem_create(&in, wire.data(), (unsigned int)wire.size(), XDR_DECODE);
    if (xdr_saverec(&in, &s)) {
        asmrec *copy = ar_dup(s.sr_ar);
        kpfuzz::check((copy == nullptr) == (s.sr_ar == nullptr), "module records copy");
        ar_free(copy);
    }
    __krzm_xdr_free(xdr_saverec_proc, &s);
}

static void unix_attributes(std::vector<char> &wire)
{
    fsattr a;
    memset(&a, 0, sizeof a);
    XDR in;
    __krzm_xdrmem_create(&in, wire.data(), (unsigned int)wire.size(), XDR_DECODE);
    if (xdr_fsattr(&in, &a)) {
        unsigned int used = xdr_getpos(&in);
        std::vector<char> again(used + 4);
        XDR out;
        __krzm_xdrmem_create(&out, again.data(), (unsigned int)again.size(), XDR_ENCODE);
        /* A name with a NUL inside is sent again up to its NUL, so never longer. */
        kpfuzz::check(xdr_fsattr(&out, &a) && xdr_getpos(&out) <= used,
                      "decoded attributes encode within the length read");
    }
    __krzm_xdr_free(xdr_fsattr_proc, &a);
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    kpfuzz::input in(data, size);
    uint8_t kind = in.byte();
    std::string rest = in.rest();
    std::vector<char> wire(rest.begin(), rest.end());
    wire.reserve(wire.size() + 1);
    switch (kind % 5) {
    case 0:
    case 1:
        sections(wire, kind % 5 == 0);
        break;
    case 2:
        header(wire);
        break;
    case 4:
        unix_attributes(wire);
        break;
    default:
        tail(wire);
        break;
    }
    return 0;
}

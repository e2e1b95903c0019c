// Seeds of the directed-recover indication target: a text and a structured
// indication, written by the recover's own encoders, for a memory stream and
// a peer stream.
#include "bxr/browser/directedrecover.h"

#include <string.h>
#include <string>

namespace
{

template <class T> std::string enc(bool_t (*f)(XDR *, T *), T *m)
{
    char buf[4096];
    XDR x;
    __krzm_xdrmem_create(&x, buf, sizeof buf, XDR_ENCODE);
    bool_t ok = f(&x, m);
    std::string out(buf, ok ? xdr_getpos(&x) : 0);
    xdr_destroy(&x);
    return out;
}

} // namespace

void directedseeds(void (*put)(const char *, const char *, const std::string &, const std::string &))
{
    dr_text_msg text;
    memset(&text, 0, sizeof text);
    text.jobid = 5001, text.severity = 2, text.source = (char *)"recover", text.text = (char *)"one line";
    errinfo *e = msg_create(16210, 2, "Remote recover to \"%s\" failed\n", STX_KIND_HOST, "beta");
    dr_text_msg structured = text;
    structured.stx = &e->stx;
    structured.msgnum = (uint32_t)e->stx.msgnum;
    const struct {
        const char *name;
        int kind;
        std::string body;
    } seeds[] = {{"text", 0, enc(xdr_dr_text_msg, &text)},
                 {"structured", 1, enc(xdr_dr_structured_msg, &structured)}};
    for (auto &s : seeds)
        for (int peer : {0, 0x80})
            put("corpus", "dr_indication", std::string(s.name) + (peer ? "-peer" : ""),
                std::string(1, char(s.kind | peer)) + s.body);
    err_free(e);
}

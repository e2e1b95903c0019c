// Structured-message texts as peers send them, in every form: the first byte
// picks the form (stbuf, stxdrbuf, errbuf or the XML element MSG) and the
// rest is the text. What parses is rendered, written back in its own form and
// read again; ring messages are turned over, as a busy thread turns them, so
// that a slot that loses what it holds shows as a leak.
#include "fuzz/fuzzinput.h"
#include "liblocal/kp_errinfo.h"
#include "liblocal/kp_structext.h"
#include "liblocal/liblocal_vars.h"

namespace
{

bool same(const structext &a, const structext &b)
{
    if (a.msgnum != b.msgnum || a.argcount != b.argcount) return false;
    if ((a.form == nullptr) != (b.form == nullptr) || (a.form && strcmp(a.form, b.form) != 0)) return false;
    for (int i = 0; i < a.argcount; i++)
        if (a.args[i]->kind != b.args[i]->kind || strcmp(a.args[i]->value, b.args[i]->value) != 0)
            return false;
    return true;
}

// Takes every slot of the calling thread's ring once.
void turnring()
{
    for (int i = 0; i < KP_ERRINFO_RING_SIZE + 1; i++)
        msg_structext_create(1, "turn %s", STX_KIND_TEXT, "over");
}

// Renders stx and writes it back in every form. A message that was read
// from an stbuf (strict) must read back the same from the stbuf it writes
// (values up to the stbuf's cut); the XML reader takes messages the stbuf
// reader refuses (an argument count the form does not use), so those are
// only written and read.
void exercise(const structext *stx, bool strict)
{
    (void)render_structext(nullptr, stx);
    char *dyn = nullptr;
    render_structext_dynamic(&dyn, nullptr, stx);
    free(dyn);
    char *xml = msg_structext_to_xmlstr(stx);
    if (xml != nullptr) (void)msg_xmlstr_to_structext(xml);
    free(xml);
    bool cut = false;
    for (int i = 0; i < stx->argcount; i++)
        if (strlen(stx->args[i]->value) > KP_STBUF_VALUE_MAX) cut = true;
    char *st = msg_structext_to_stbuf(stx);
    if (st != nullptr && strict && !cut) {
        structext *back = msg_stbuf_to_structext(st);
        if (back == nullptr || !same(*stx, *back)) {
            char *again = back ? msg_structext_to_stbuf(back) : nullptr;
            fprintf(stderr, "written: [%s]\nread back: [%s]\n", st, again ? again : "(nothing)");
            kpfuzz::check(false, "stbuf round trip");
        }
        msg_structext_free(back);
        free(back);
    }
    free(st);
    size_t rendered = 0;
    char *xdrbuf = msg_structext_to_stxdrbuf(stx, &rendered);
    if (xdrbuf != nullptr) {
        structext back = {};
        if (msg_stxdrbuf_to_structext(xdrbuf, &back, rendered) != nullptr) {
            kpfuzz::check(!strict || same(*stx, back), "stxdrbuf round trip");
            msg_structext_depopulate(&back);
        }
    }
    free(xdrbuf);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size == 0) return 0;
    int form = data[0] % 4;
    // The text as it arrives: a NUL-terminated buffer that may hold NULs of its own.
    std::string text((const char *)data + 1, size - 1);
    size_t head = text.find('\0');
    if (head == std::string::npos) head = text.size();

    switch (form) {
    case 0: { // stbuf
        (void)render_stbuf(nullptr, text.c_str());
        char *xml = msg_stbuf_to_xmlstr(text.c_str());
        free(xml);
        structext *stx = msg_stbuf_to_structext(text.c_str());
        if (stx != nullptr) exercise(stx, true);
        msg_structext_free(stx);
        free(stx);
        break;
    }
    case 1: { // stxdrbuf: rendered text, NUL, stbuf
        if (head == text.size()) break;
        structext stx = {};
        if (msg_stxdrbuf_to_structext(text.c_str(), &stx, head) != nullptr) {
            exercise(&stx, true);
            msg_structext_depopulate(&stx);
        }
        break;
    }
    case 2: { // errbuf: error text, blank, fields (the XDR reader puts the blank in)
        if (head == text.size()) break;
        text[head] = ' ';
        errinfo e = {};
        if (msg_errbuf_to_errinfo(text.c_str(), &e, head) != nullptr) {
            exercise(&e.stx, true);
            size_t tlen = 0;
            char *again = msg_errinfo_to_errbuf(&e, &tlen);
            free(again);
            msg_free(&e);
        }
        break;
    }
    default: { // the XML element MSG
        (void)is_structext_xml(text.c_str());
        (void)render_xmlstr(nullptr, text.c_str());
        char *plain = get_nonI18N_attr(text.c_str());
        free(plain);
        structext *stx = msg_xmlstr_to_structext(text.c_str());
        if (stx != nullptr) exercise(stx, false);
        break;
    }
    }
    turnring();
    return 0;
}

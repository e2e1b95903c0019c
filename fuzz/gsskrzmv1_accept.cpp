// Accept tokens as a client sends them: the first byte picks the hooks of
// the acceptor (bit 0 insecure mode accepted, bit 1 a user-info hook with the
// fixed session key, bit 2 accept and continuation hooks that answer as an
// authentication server would), the second the length of the first token;
// the rest is the first token and a second one for a context that
// continues. A failure leaves neither context nor token behind.
#include "rpc/lib/gsskrzmv1_accept.h"

#include "fuzz/fuzzinput.h"
#include "fuzz/gsskey.h"
#include "rpc/lib/gssglue.h"

#include <string>

namespace
{

int insecure(gsskrzmv1_accept_state *, gsskrzmv1_ctx *)
{
    return 1;
}

errinfo *userinfo(gsskrzmv1_accept_state *, uint64_t keyid, gsskrzmv1_session_data *out)
{
    gsskrzmv1_ctx *c = kpfuzz::fixed_ctx(2);
    out->qop = 2;
    out->keyid = keyid;
    out->key.val = (char *)c->key;
    out->key.len = (unsigned int)c->keylen;
    c->key = nullptr;
    c->keylen = 0;
    gsskrzmv1_delete_sec_context(&c);
    return nullptr;
}

errinfo *accept(gsskrzmv1_accept_state *st, const gsskrzmv1_cred *, gsskrzmv1_buffer *output, uint32_t *major)
{
    gsskrzmv1_ctx *c = kpfuzz::fixed_ctx(2);
    errinfo *e = gsskrzmv1_set_context_key(st->ctx, 2, c->key, c->keylen);
    st->ctx->keyid = c->keyid;
    gsskrzmv1_delete_sec_context(&c);
    output->value = malloc(4);
    output->length = output->value != nullptr ? 4 : 0;
    if (output->value != nullptr) memset(output->value, 0, 4);
    *major = GSSKRZMV1_S_CONTINUE_NEEDED;
    return e;
}

errinfo *cont(gsskrzmv1_accept_state *st, const gsskrzmv1_buffer *input, gsskrzmv1_buffer *, int *time,
              uint32_t *major, uint32_t *flags)
{
    unsigned char id[8] = {0x12, 0x34, 0x56, 0x78, 0x87, 0x65, 0x43, 0x21};
    gsskrzmv1_buffer m = {8, id};
    errinfo *e = gsskrzmv1_verify_mic(st->ctx, &m, input, nullptr, 0);
    *major = e != nullptr ? GSSKRZMV1_S_BAD_MIC : GSSKRZMV1_S_COMPLETE;
    *time = GSSKRZMV1_INDEFINITE;
    *flags = GSSKRZMV1_F_MUTUAL;
    return e;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    kpfuzz::input in(data, size);
    uint8_t f = in.byte();
    size_t first = in.byte() * 8u;
    set_auth_server_funcs((f & 4) ? accept : nullptr, nullptr, (f & 4) ? cont : nullptr, nullptr, nullptr,
                          (f & 1) ? insecure : nullptr, (f & 2) ? userinfo : nullptr);
    std::string rest = in.rest();
    if (first > rest.size()) first = rest.size();
    std::string t1 = rest.substr(0, first), t2 = rest.substr(first);
    gsskrzmv1_accept_state st;
    memset(&st, 0, sizeof st);
    gsskrzmv1_ctx *ctx = nullptr;
    for (const std::string *t : {&t1, &t2}) {
        gsskrzmv1_buffer tok = {t->size(), (void *)t->data()}, out = {0, nullptr};
        int life = 0;
        uint32_t major = 0, flags = 0;
        // without the fallback the type-4 path asks no daemon: the hook answers
        errinfo *e = (f & 2) || t->size() < 4 || (*t)[3] != 4
                         ? gsskrzmv1_accept_sec_context(&ctx, &st, nullptr, &tok, &out, &life, &major, &flags)
                         : nullptr;
        if (e != nullptr) {
            kpfuzz::check(ctx == nullptr && st.ctx == nullptr, "a failed acceptance deletes the context");
            kpfuzz::check(out.value == nullptr && out.length == 0, "a failed acceptance yields no token");
            err_free(e);
            gsskrzmv1_release_buffer(&out);
            break;
        }
        gsskrzmv1_release_buffer(&out);
        if (ctx != nullptr && ctx->state == GSSKRZMV1_CTX_ESTABLISHED) {
            kp_authgen_id id;
            e = gsskrzmv1_inquire_context(ctx, &id);
            if (e == nullptr)
                free_kp_authgen_id(&id);
            else
                err_free(e);
            (void)gsskrzmv1_is_auth_mode_accepted(&st, ctx);
            break;
        }
    }
    gsskrzmv1_delete_sec_context(&ctx);
    set_auth_server_funcs(nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr);
    cryptoiface_thread_cleanup(nullptr);
    return 0;
}

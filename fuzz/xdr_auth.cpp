// The call and reply messages and the authentication and session-channel
// records as a peer sends them: the first byte picks the record (its top bit
// takes the memory stream's window away, so that the field-by-field paths
// run), the rest is decoded. What decodes is encoded again; that encoding
// must decode, and encode once more to the same bytes. Everything decoding
// allocated is released (the leak checker watches).
#include "rpc/lib/xdr_auth.h"

#include "fuzz/fuzzinput.h"
#include "rpc/lib/rpc_msg.h"

#include <vector>

namespace
{

// Returning null for any length tells a routine that no direct buffer is available, so it has to
// go through the stream's get and put calls.
int32_t *no_window(XDR *, int)
{
    return nullptr;
}

// Without a window, x.x_ops points at the ops member of the same object, so a stream must stay
// where it was built: a copy would still refer to the first one's table.
struct stream {
    XDR x;
    xdr_ops ops;
    stream(char *buf, size_t size, xdr_op op, bool window)
    {
        __krzm_xdrmem_create(&x, buf, (unsigned int)size, op);
        if (!window) {
            // The whole table is copied before one entry is replaced, which keeps the other
            // operations working and leaves the library's own table unchanged.
            ops = *x.x_ops;
            ops.x_inline = no_window;
            x.x_ops = &ops;
        }
    }
};

// P is a template argument, so each routine gets a real function with the void pointer signature.
// Casting the function pointer instead and calling through it would be undefined behaviour.
template <class T, bool_t (*P)(XDR *, T *)> bool_t untyped(XDR *x, void *p)
{
    return P(x, static_cast<T *>(p));
}

// A reply with the place its results go.
struct reply {
    rpc_msg m;
    int result;
};

// The results' address and routine are set before decoding, since the message routine needs both
// once it reaches them. Encoding and freeing reuse what decoding left in the record, so it must
// not move in between.
bool_t reply_proc(XDR *x, reply *r)
{
    if (x->x_op == XDR_DECODE) {
        r->m.acpted_rply.ar_results.where = &r->result;
        r->m.acpted_rply.ar_results.proc = untyped<int, __krzm_xdr_int>;
    }
    return __krzm_xdr_replymsg(x, &r->m);
}

// The routine as the stream helpers call it: through an untyped pointer.
template <class T, bool_t (*P)(XDR *, T *)> std::vector<char> encode(T *rec, bool window)
{
    // A size of 0 means the record could not be encoded. The buffer is then exactly that long, so
    // a routine that writes more than it counted fails, and one that writes less is caught by the
    // position check.
    uint64_t need = __krzm_xdr_sizeof(untyped<T, P>, rec);
    kpfuzz::check(need > 0 && need < (1u << 30), "a decoded record encodes");
    std::vector<char> out(need);
    stream s(out.data(), out.size(), XDR_ENCODE, window);
    kpfuzz::check(P(&s.x, rec) && xdr_getpos(&s.x) == need, "encode what was decoded");
    return out;
}

// Both records start zeroed because XDR routines allocate where they find a null pointer, and
// freeing must not meet stray ones. The second encoding is compared with the first and not with
// wire, which may carry bytes after the record: if 8 of 12 bytes are used, once holds only what
// the record itself encodes to.
template <class T, bool_t (*P)(XDR *, T *)> int run(std::vector<char> &wire, bool window)
{
    T rec{};
    stream in(wire.data(), wire.size(), XDR_DECODE, window);
    if (P(&in.x, &rec)) {
        std::vector<char> once = encode<T, P>(&rec, window);
        T again{};
        stream back(once.data(), once.size(), XDR_DECODE, window);
        kpfuzz::check(P(&back.x, &again) == 1, "our own encoding decodes");
        kpfuzz::check(encode<T, P>(&again, window) == once, "a second round trip gives the same bytes");
        __krzm_xdr_free(untyped<T, P>, &again);
    }
    // This stands outside the if because a decode that fails halfway may already have allocated
    // some fields.
    __krzm_xdr_free(untyped<T, P>, &rec);
    return 0;
}

} // namespace

// For a first byte of 0x9d the top bit turns the window off, and the low bits give 29, which
// modulo 28 picks case 1, the reply. Only remainder 27 reaches the default. A single-byte input
// still runs its record, on an empty wire.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size == 0) return 0;
    bool window = (data[0] & 0x80) == 0;
    std::vector<char> w(data + 1, data + size);
    switch ((data[0] & 0x7f) % 28) {
    case 0:
        return run<rpc_msg, __krzm_xdr_callmsg>(w, window);
    case 1:
        return run<reply, reply_proc>(w, window);
    case 2:
        return run<opaque_auth, __krzm_xdr_opaque_auth>(w, window);
    case 3:
        return run<gsskrzmv1_cred, xdr_gsskrzmv1_cred>(w, window);
    case 4:
        return run<gsskrzmv1_internal_name, xdr_gsskrzmv1_internal_name>(w, window);
    case 5:
        return run<gsskrzmv1_token_need_ssndata, xdr_gsskrzmv1_token_need_ssndata>(w, window);
    case 6:
        return run<gsskrzmv1_session_data, xdr_gsskrzmv1_session_data>(w, window);
    case 7:
        return run<gsskrzmv1_export_context, xdr_gsskrzmv1_export_context>(w, window);
    case 8:
        return run<application_token, xdr_application_token>(w, window);
    case 9:
        return run<rpc_gss_cred_t, xdr_rpc_gss_cred_t>(w, window);
    case 10:
        return run<rpc_gss_init_arg, xdr_rpc_gss_init_arg>(w, window);
    case 11:
        return run<rpc_gss_init_res, xdr_rpc_gss_init_res>(w, window);
    case 12:
        return run<authgsskrzm_get_userinfo_res, xdr_authgsskrzm_get_userinfo_res>(w, window);
    case 13:
        return run<ssnchnl_start_req_p, xdr_ssnchnl_start_req_p>(w, window);
    case 14:
        return run<ssnchnl_start_reply, xdr_ssnchnl_start_reply>(w, window);
    case 15:
        return run<ssnchnl_message_header, xdr_ssnchnl_message_header>(w, window);
    case 16:
        return run<ssnchnl_stdio_msg, xdr_ssnchnl_stdio_msg>(w, window);
    case 17:
        return run<authssn_id_exchange_req, xdr_authssn_id_exchange_req>(w, window);
    case 18:
        return run<authssn_id_exchange_reply, xdr_authssn_id_exchange_reply>(w, window);
    case 19:
        return run<authssn_cert_exchange_req, xdr_authssn_cert_exchange_req>(w, window);
    case 20:
        return run<authssn_cert_exchange_reply, xdr_authssn_cert_exchange_reply>(w, window);
    case 21:
        return run<authssn_userid_exchange_req, xdr_authssn_userid_exchange_req>(w, window);
    case 22:
        return run<authssn_userid_exchange_reply, xdr_authssn_userid_exchange_reply>(w, window);
    case 23:
        return run<authssn_status_update_req, xdr_authssn_status_update_req>(w, window);
    case 24:
        return run<authssn_user_rights_req, xdr_authssn_user_rights_req>(w, window);
    case 25:
        return run<authssn_user_rights_reply, xdr_authssn_user_rights_reply>(w, window);
    case 26:
        return run<des_block, __krzm_xdr_des_block>(w, window);
    default:
        return run<gsskrzmv1_identity, xdr_gsskrzmv1_identity>(w, window);
    }
}

// A wrapped gsskrzmv1 token as a peer sends it: the first byte picks QOP 1
// or 2 (odd or even), the rest is unwrapped under the fixed key. What
// unwraps is never longer than the token and wraps and unwraps back to
// itself; the token also goes through the MIC check.
#include "fuzz/fuzzinput.h"
#include "fuzz/gsskey.h"
#include "rpc/lib/gssglue.h"

#include <string>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    kpfuzz::input in(data, size);
    uint32_t qop = (in.byte() & 1) ? 1 : 2;
    std::string tok = in.rest();
    gsskrzmv1_ctx *ctx = kpfuzz::fixed_ctx(qop);
    gsskrzmv1_buffer t = {tok.size(), (void *)tok.data()}, out = {0, nullptr};
    errinfo *e = gsskrzmv1_unwrap(ctx, &t, &out);
    if (e == nullptr) {
        kpfuzz::check(out.length <= tok.size(), "the message is not longer than its token");
        gsskrzmv1_buffer again = {0, nullptr}, back = {0, nullptr};
        kpfuzz::check(gsskrzmv1_wrap(ctx, &out, &again) == nullptr, "an unwrapped message wraps");
        kpfuzz::check(gsskrzmv1_unwrap(ctx, &again, &back) == nullptr, "a fresh wrap unwraps");
        kpfuzz::check(back.length == out.length &&
                          (out.length == 0 || memcmp(back.value, out.value, out.length) == 0),
                      "wrap and unwrap give the message back");
        gsskrzmv1_release_buffer(&again);
        gsskrzmv1_release_buffer(&back);
    } else {
        kpfuzz::check(out.value == nullptr && out.length == 0, "a refused token yields nothing");
        err_free(e);
    }
    gsskrzmv1_release_buffer(&out);
    // the same bytes as message and token of a MIC check
    size_t half = tok.size() / 2;
    gsskrzmv1_buffer msg = {half, (void *)tok.data()}, mic = {tok.size() - half, (void *)(tok.data() + half)};
    e = gsskrzmv1_verify_mic(ctx, &msg, &mic, nullptr, 0);
    if (e != nullptr) err_free(e);
    gsskrzmv1_delete_sec_context(&ctx);
    cryptoiface_thread_cleanup(nullptr);
    return 0;
}

// The positional formatter given a form from outside (message forms arrive
// from peers in every structured-message text): the input is the form, a NUL,
// then the bytes the arguments are taken from, one slot after another, and a
// last byte choosing the output mode.
#include "fuzz/fuzzinput.h"
#include "liblocal/kp_format.h"

#include <vector>

namespace
{

// Where the fetchers take argument values from.
struct source {
    kpfuzz::input *in;
    std::vector<std::string> texts; // text arguments, kept until the form is done
};

void fetch(kp_fmt_slot *slot, void *from, void *)
{
    source *s = (source *)from;
    switch (slot->type) {
    case KP_FMT_TEXT: {
        if (s->in->byte() == 0xFF) {
            slot->value.s = nullptr;
            break;
        }
        s->texts.push_back(s->in->text());
        slot->value.s = s->texts.back().c_str();
        break;
    }
    case KP_FMT_DOUBLE: {
        uint64_t bits = s->in->u64();
        memcpy(&slot->value.d, &bits, sizeof bits);
        break;
    }
    case KP_FMT_LDOUBLE: {
        uint64_t bits = s->in->u64();
        double d;
        memcpy(&d, &bits, sizeof bits);
        slot->value.ld = d;
        break;
    }
    case KP_FMT_PTR:
        slot->value.p = (void *)(uintptr_t)s->in->u64();
        break;
    case KP_FMT_LONG:
    case KP_FMT_LLONG:
    case KP_FMT_ULONG:
        slot->value.ll = (long long)s->in->u64();
        break;
    default:
        slot->value.u = s->in->u32();
        break;
    }
}

const kp_fmt_fetcher fetchers[KP_FMT_TYPES] = {fetch, fetch, fetch, fetch, fetch,
                                               fetch, fetch, fetch, fetch, fetch};

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size == 0) return 0;
    int mode = data[size - 1] % 3;
    kpfuzz::input in(data, size - 1);
    std::string form = in.text();
    std::string args = in.rest();

    (void)get_formatted_args_num(form.c_str());
    kpfuzz::input argin((const uint8_t *)args.data(), args.size());
    source s{&argin, {}};
    s.texts.reserve(KP_FMT_MAX_SLOTS + 1);
    if (mode == 0) {
        // A bounded buffer, as message rendering uses.
        std::vector<char> buf(256);
        size_t n = i18n_vsnprintf_map(buf.data(), buf.size(), nullptr, fetchers, nullptr, form.c_str(), &s);
        kpfuzz::check(n < buf.size() && buf[n] == 0, "bounded output ends where its count says");
    } else {
        // A new buffer: of a fixed size, or one that grows with the output.
        char *out = nullptr;
        size_t n =
            i18n_vsnprintf_map(nullptr, mode == 1 ? 300 : 0, &out, fetchers, nullptr, form.c_str(), &s);
        if (out != nullptr)
            kpfuzz::check((mode == 2 || n < 300) && out[n] == 0,
                          "allocated output ends where its count says");
        free(out);
    }
    return 0;
}

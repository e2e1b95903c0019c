// The object store's rebuild over a data-handle stream and its index from
// the input: a 32-bit big-endian index length, the index, then the
// data-handle stream; the files stubs point into live in a scratch folder.
// The stream is read from offset 0 in odd-sized pieces until it ends, fails
// or a bound is reached; nothing may read outside its buffers.
#include "bxr/libasm/asm_t.h"
#include "bxr/libasm/objstr.h"
#include "fuzz/fuzzscratch_meta.h"
#include "rpc/lib/xdr_untyped.h"

#include <string>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    kpfuzz::input in(data, size);
    uint32_t dilen = in.u32();
    std::string rest = in.rest();
    if (dilen > rest.size()) dilen = (uint32_t)rest.size();
    std::vector<char> di(rest.begin(), rest.begin() + dilen), dh(rest.begin() + dilen, rest.end());
    kpfuzz::scratch_file();
    std::string base = kpfuzz::scratch_dir() + "/";
    XDR dh_in, di_in;
    __krzm_xdrmem_create(&dh_in, dh.data(), (unsigned)dh.size(), XDR_DECODE);
    __krzm_xdrmem_create(&di_in, di.data(), (unsigned)di.size(), XDR_DECODE);
    objstr_state st;
    objstr_state_init(&st);
    st.dh_in = &dh_in;
    st.di_in = &di_in;
    st.base = base.c_str();
    st.fd = 0;
    get_asm_t_varp()->objstr = &st;
    char piece[3001];
    uint64_t off = 0;
    for (int i = 0; i < 200; i++) {
        ssize_t n = objstr_rv_read_dh_stub_file_range(piece, off, sizeof piece);
        if (n <= 0) break;
        kpfuzz::check((size_t)n <= sizeof piece, "a read stays inside the caller's buffer");
        off += (uint64_t)n;
        if ((size_t)n < sizeof piece) break;
    }
    get_asm_t_varp()->objstr = nullptr;
    objstr_state_release(&st);
    xdr_destroy(&dh_in);
    xdr_destroy(&di_in);
    return 0;
}

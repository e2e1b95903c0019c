// The save-set dependency check with its media-database queries answered
// from the input: a connection without a server hands each call the next
// reply of the input, decoded by the call's own result routine. First byte:
// the operation (catch-up, level, synthetic full, or the incremental
// synthetic full of the save side) in its low two bits, rehydration, name
// fallback and block mode above them; second byte: the requested level; then
// the save-set name (ended by NUL); then the replies, each a 32-bit length
// and its bytes. Whatever the replies hold, the check answers without a
// crash or a leak, and a success has its level in range and every member
// of its list has a record.
#include "bxr/lib/media/mmdb_reply.h"
#include "bxr/mmdb/csc.h"
#include "bxr/save/splevel.h"
#include "fuzz/fuzzinput.h"
#include "liblocal/kp_errinfo.h"
#include "tests/bxr/lib/replayclnt.h"

#include <stdlib.h>
#include <string.h>
#include <string>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    kpfuzz::input in(data, size);
    uint8_t pick = in.byte();
    int level = in.byte() % 12;
    std::string name = in.text().substr(0, 200);
    if (name.empty()) name = "/data";
    std::vector<std::string> replies = in.pieces(64);
    kptest::replayclnt clnt(replies);
    const uint32_t ops[] = {CSC_OP_CATCHUP, CSC_OP_LEVEL, CSC_OP_SYNTH_FULL};
    if ((pick & 3) == 3) {
        // The save side's name buffer (12288 bytes); -10 asks for the incremental synthetic full.
        std::vector<char> buf(12288, '\0');
        memcpy(buf.data(), name.data(), name.size());
        buf.back() = '\0';
        time64_t start, lo, hi, level_start;
        int value, level_out, status;
        errinfo *e = get_incr_synth_full_savetime("c1", buf.data(), -10, &start, &lo, &hi,
                                                  (pick & 4) ? CSC_REHYDRATE : 0, &value, &level_start,
                                                  &level_out, &status);
        kpfuzz::check(memchr(buf.data(), '\0', buf.size()) != nullptr, "the name stays ended");
        err_free(e);
    } else {
        csc_input ci;
        memset(&ci, 0, sizeof ci);
        ci.client = "c1";
        ci.ss_name = name.c_str();
        ci.flags = ops[pick & 3] | ((pick & 4) ? CSC_REHYDRATE : 0);
        ci.level = level;
        ci.name_fallback = (pick & 8) != 0;
        ci.backup_mode = (pick & 16) != 0;
        csc_output out;
        errinfo *e = expand_pss_ss(&ci, &out);
        if (e == nullptr) {
            kpfuzz::check(out.level <= 10, "the level is at most an incremental's");
            int n = 0;
            for (csc_node *x = out.valid_ss_list; x != nullptr; x = x->next, n++)
                kpfuzz::check(x->ss != nullptr, "every member has its record");
            kpfuzz::check(n == out.valid_ss_cnt, "the member count is the list's");
        }
        err_free(e);
        free_pss_ss_list(&out);
    }
    mif_t *m = get_mif_t_varp();
    mmdb_set_err(m, nullptr);
    m->retry_since = 0;
    m->retry_count = 0;
    m->reconnected = 0;
    return 0;
}

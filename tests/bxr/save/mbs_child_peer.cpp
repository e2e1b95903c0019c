// A child of a multi-stream save point for the director's tests, speaking
// over its -X and -Y pipes with the children's own notes. With -C it is the
// scout: it names what "$MBS_PEER_DIR/names" lists ("kind value name" per
// line; kind 5 is a keep-alive; kind 99 sends its parent SIGTERM, and from then on
// only keep-alives until it is stopped), then ends with the byte total 4242. Else
// it is emitter <i> (from -N "<i>path"; the primary without): it sends its
// version (save time 1700000000 + i), acknowledges every item, writes them
// to "emitter<i>.items" and ends with 10 bytes per item; it exits with
// $MBS_PEER_EXIT_<i> (default 0). Each child writes its arguments to
// "scout.args" or "emitter<i>.args", one per line.
#include "bxr/lib/bxr_varp.h"
#include "bxr/libasm/asm_t.h"
#include "bxr/libasm/mbsitem.h"
#include "bxr/libasm/mbsnote.h"
#include "liblocal/kp_kpui.h"
#include "tests/support/loopback_names.h"

#include <fstream>
#include <signal.h>
#include <sstream>
#include <stdlib.h>
#include <string.h>
#include <string>
#include <unistd.h>

int main(int argc, char **argv)
{
    kptest::name_v6_loopback(); // the save-set id names this host
    const char *dir = getenv("MBS_PEER_DIR");
    if (dir == nullptr) return 90;
    int in = -1, out = -1, scout = 0, index = 0;
    std::string args;
    for (int i = 1; i < argc; i++) {
        args += std::string(argv[i]) + "\n";
        if (strcmp(argv[i], "-C") == 0) scout = 1;
        if (i + 1 >= argc) continue;
        if (strcmp(argv[i], "-X") == 0) in = atoi(argv[i + 1]);
        if (strcmp(argv[i], "-Y") == 0) out = atoi(argv[i + 1]);
        if (strcmp(argv[i], "-N") == 0 && argv[i + 1][0] == '<') index = atoi(argv[i + 1] + 1);
    }
    asm_t *t = get_asm_t_varp();
    t->mbs_in_fd = in;
    t->mbs_out_fd = out;
    std::string base = std::string(dir) + "/" + (scout ? "scout" : "emitter" + std::to_string(index));
    std::ofstream(base + ".args") << args;
    if (scout) {
        std::ifstream names(std::string(dir) + "/names");
        std::string line;
        while (std::getline(names, line)) {
            std::istringstream l(line);
            uint32_t kind = 0, value = 0;
            std::string name;
            l >> kind >> value >> name;
            if (kind == 99) { /* the user cancels the save while names flow */
                kill(getppid(), SIGTERM);
                // No more names, however late the signal reaches the save: keep-alives
                // until the save stops this child (a minute at most).
                for (int i = 0; i < 6000; i++) {
                    if (!note_file_stdout(nullptr, MBS_KEEPALIVE, 0, nullptr)) return 91;
                    usleep(10000);
                }
                return 97;
            }
            if (!note_file_stdout(kind == MBS_KEEPALIVE ? nullptr : name.c_str(), kind, value, nullptr))
                return 91;
        }
        bxr_getsc()->ss_size = 4242;
        return note_file_stdout(nullptr, MBS_FNAME, 0, nullptr) ? 0 : 92;
    }
    kpui_t id;
    kpui_create(&id, KPUI_TYPE_SAVESET, 100 + index);
    if (!note_mbs_version(0, &id, 1700000000 + index)) return 93;
    std::ofstream items(base + ".items");
    uint64_t count = 0;
    for (;;) {
        mbs_item it = {};
        if (!getanother_emitteritem(&it, t)) return 94;
        uint32_t kind = it.kind;
        if (kind != 0) items << kind << " " << (it.name ? it.name : "") << "\n";
        mbs_item_free(&it);
        if (kind == 0 || kind == MBS_CONNDIRS) break;
        count++;
        if (!note_emitter_done_stdout(t)) return 95;
    }
    items.close();
    if (!note_alldone_stdout(count * 10, count, 0, "", "")) return 96;
    const char *code = getenv(("MBS_PEER_EXIT_" + std::to_string(index)).c_str());
    return code != nullptr ? atoi(code) : 0;
}

// A volume child as the volume emitter threads start it: VOLEMIT_PEER (or,
// for one volume, VOLEMIT_PEER_ and the volume with its slashes made
// underscores) says what it does. "report:N" sends its completion and version to the parent
// over -Y, waits for the release on -X and exits with N; "split:N" does the
// same but sends the first half of those bytes alone and the rest only once
// the parent has read them, so the parent sees a cut message; "quit:N" exits
// with N at once; "hang" waits on -X until a signal ends it. With
// VOLEMIT_ARGS it first writes its arguments there, the pipe numbers shown
// as "fd" (a VOLEMIT_ARGS ending in a slash is a folder: the file is named
// after the volume, slashes made underscores), then with -j the line
// "zq=" and the password it took from its hand-over file, and after a
// release the line "released".
#include "agentbase/agentbus/secret_handover.h"
#include "bxr/lib/bxr_varp.h"
#include "bxr/libasm/asm_t.h"
#include "bxr/libasm/mbsitem.h"
#include "bxr/libasm/mbsnote.h"
#include "bxr/save/volemit.h"
#include "rpc/lib/xdr_fr.h"

#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <string>
#include <sys/ioctl.h>
#include <unistd.h>
#include <utility>

int main(int argc, char **argv)
{
    int in = -1, out = -1;
    std::string args;
    const char *task = nullptr;
    bool handover = false;
    for (int i = 1; i < argc; i++) {
        if (strncmp(argv[i], "TASK_ID=", 8) == 0) task = argv[i] + 8;
        if (strcmp(argv[i], "-j") == 0) handover = true;
        bool fd = i > 1 && (strcmp(argv[i - 1], "-X") == 0 || strcmp(argv[i - 1], "-Y") == 0);
        if (fd && argv[i - 1][1] == 'X') in = atoi(argv[i]);
        if (fd && argv[i - 1][1] == 'Y') out = atoi(argv[i]);
        args += std::string(i > 1 ? " " : "") + (fd ? "fd" : argv[i]);
    }
    // VOLEMIT_PEER_<volume, slashes made underscores> overrides VOLEMIT_PEER for that volume.
    std::string own = "VOLEMIT_PEER_" + std::string(argv[argc - 1]);
    for (size_t i = sizeof "VOLEMIT_PEER_" - 1; i < own.size(); i++)
        if (own[i] == '/') own[i] = '_';
    const char *mode = getenv(own.c_str()) != nullptr ? getenv(own.c_str()) : getenv("VOLEMIT_PEER");
    const char *file = getenv("VOLEMIT_ARGS");
    std::string named = file != nullptr ? file : "";
    if (!named.empty() && named.back() == '/') {
        std::string vol = argv[argc - 1];
        for (char &c : vol)
            if (c == '/') c = '_';
        named += vol;
    }
    FILE *f = !named.empty() ? fopen(named.c_str(), "w") : nullptr;
    if (f != nullptr) fprintf(f, "%s\n", args.c_str());
    if (handover) {
        char key[128], name[64];
        static char secret[SECRET_HANDOVER_BUFFER];
        volume_handover_name(task, name, sizeof name);
        bool got = secret_handover_take_env_key(key, sizeof key) &&
                   secret_handover_tmpfile(key, secret, name, 0) == 1;
        if (f != nullptr) fprintf(f, "zq=%s\n", got ? secret : "(none)");
    }
    if (f != nullptr) fflush(f);
    if (mode == nullptr || strncmp(mode, "quit:", 5) == 0) _exit(mode != nullptr ? atoi(mode + 5) : 2);
    bool split = strncmp(mode, "split:", 6) == 0;
    int local[2] = {-1, -1};
    if (split) {
        if (pipe(local) != 0) _exit(6);
        std::swap(out, local[1]);
    }
    if (split || strncmp(mode, "report:", 7) == 0) {
        get_asm_t_varp()->mbs_out_fd = out;
        uint64_t *st = get_bxr_t_varp()->run_stats;
        for (int i = 0; i < 7; i++)
            st[i] = 10 + (uint64_t)i;
        note_alldone_stdout(4096, 2, 7, "nat-1", "saved the volume");
        unsigned char ssid[20];
        for (int i = 0; i < 20; i++)
            ssid[i] = (unsigned char)(i + 1);
        note_mbs_version(1, ssid, 1700000000);
    }
    if (split) {
        char bytes[4096];
        ssize_t n = read(local[0], bytes, sizeof bytes);
        if (n <= 0) _exit(7);
        if (write(local[1], bytes, (size_t)n / 2) != n / 2) _exit(8);
        // Waits until the parent has taken the first half.
        for (int left = 1; ioctl(local[1], FIONREAD, &left) == 0 && left > 0;)
            usleep(10000);
        if (write(local[1], bytes + n / 2, (size_t)(n - n / 2)) != n - n / 2) _exit(8);
    }
    XDR x;
    if (!xdrfd_create(&x, in, XDR_DECODE)) _exit(4);
    bool_t more = 0;
    mbs_item it = {};
    if (__krzm_xdr_bool(&x, &more) && more && xdr_mbs_item(&x, &it) && it.kind == MBS_RELEASE && f != nullptr)
        fprintf(f, "released\n"), fflush(f);
    _exit(mode[0] == 'r' ? atoi(mode + 7) : split ? atoi(mode + 6) : 5);
}

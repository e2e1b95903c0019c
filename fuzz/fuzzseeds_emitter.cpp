// Seeds of the save parent's reader of emitter notes, written by the
// emitter's own notes into a file that stands for the pipe.
#include "bxr/lib/bxr_varp.h"
#include "bxr/libasm/asm_t.h"
#include "bxr/libasm/mbsnote.h"
#include "liblocal/kp_kpui.h"

#include <string>
#include <sys/mman.h>
#include <unistd.h>
#include <utility>
#include <vector>

namespace
{

// What the notes of write put on a fresh descriptor.
template <typename F> std::string written(F write)
{
    int fd = memfd_create("notes", MFD_CLOEXEC);
    if (fd < 0) return std::string();
    get_asm_t_varp()->mbs_out_fd = fd;
    write();
    get_asm_t_varp()->mbs_out_fd = -1;
    mbs_child_out_xdr_init(); // the stream lets go of the descriptor
    std::string bytes;
    char chunk[4096];
    lseek(fd, 0, SEEK_SET);
    for (ssize_t n; (n = read(fd, chunk, sizeof chunk)) > 0;)
        bytes.append(chunk, (size_t)n);
    close(fd);
    return bytes;
}

} // namespace

std::vector<std::pair<std::string, std::string>> emitternotes_seed_inputs()
{
    std::vector<std::pair<std::string, std::string>> out;
    kpui_t ssid;
    kpui_create_special(&ssid, 7); // a fixed id: the seeds stay the same from run to run
    for (int i = 0; i < 7; i++)
        get_bxr_t_varp()->run_stats[i] = 1000u * (i + 1);
    out.push_back({"emitter", written([&] {
                       note_mbs_version(1, &ssid, 1700000000);
                       get_asm_t_varp()->mbs_item_seq = 1;
                       note_emitter_done_stdout(nullptr);
                       note_emitter_ka_stdout();
                       get_asm_t_varp()->mbs_item_seq = 2;
                       note_emitter_done_stdout(nullptr);
                       note_alldone_stdout(4096, 2, 0, "natural id", "");
                   })});
    out.push_back({"scout", written([] {
                       note_file_stdout("/data/a", 2, 0, nullptr);
                       note_file_stdout("/data/", 4, 17, nullptr);
                       note_file_stdout(nullptr, 2, 0, nullptr);
                   })});
    out.push_back({"early_end", written([] { mbs_end_ipc(); })});
    return out;
}

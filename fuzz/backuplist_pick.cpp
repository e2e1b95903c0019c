// The engine's walk of an account's backup list and the pick of one backup:
// the replies of the dedup server to the backup-list requests, read by the
// account manager, merged into one list, narrowed by the selection options
// and reduced to one backup. The input starts with the options (a flag byte:
// by date, replicate, keep metadata backups, partials; a label number byte;
// a label and a save-set id, each ending in a NUL), then the server's
// replies, each a 16-bit big-endian length and that many bytes (wire header
// and data part). The server answers the requests with them in turn; once
// they are used up it answers nothing, which fails the request.
#include "fuzz/enginestart.h"
#include "fuzz/fuzzinput.h"
#include "fuzz/messagebytes.h"
#include "quillet/options/utar_flags_info.h"
#include "quillet/protocol/acntmngr.h"
#include "quillet/restore/utar_commands.h"

#include <string>
#include <vector>

namespace
{

class replies : public acntconnection
{
  public:
    std::vector<std::string> queue;
    size_t next = 0;
    message exchange(message &, uint32_t) override
    {
        message m;
        while (next < queue.size()) {
            const std::string &r = queue[next++];
            if (kpfuzz::messagefrombytes((const uint8_t *)r.data(), r.size(), m) != 0) return m;
        }
        return message();
    }
};

struct quietflags : utar_flags_info {
    quietflags()
    {
        exitonerror = false;
        exitafterhelp = false;
    }
    void printerror(const ustring &) override {}
    void printmsg(const ustring &) override {}
};

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    kpfuzz::input in(data, size);
    const uint8_t options = in.byte();
    const uint8_t number = in.byte();
    // An option set is costly to build and the pick only reads it: one serves every input.
    static quietflags flags;
    static utar_flags_info second;
    flags.replicate = (options & 2) != 0;
    flags.account_metadata = (options & 4) != 0;
    flags.incpartials = (options & 8) != 0;
    flags.sequencenumber = number & 0x7F;
    flags.label = ustring(in.text().c_str());
    flags.saveset_id = ustring(in.text().c_str());
    replies server;
    for (int i = 0; i < 64 && in.left() >= 2; i++) {
        size_t n = (size_t)in.byte() << 8;
        n |= in.byte();
        std::string r;
        for (size_t k = 0; k < n && in.left() > 0; k++)
            r += (char)in.byte();
        server.queue.push_back(r);
    }

    utar_commands::accountref ref;
    ref.path = "/acme/host";
    ref.server = &server;
    utar_commands c(&flags, ref, &second);
    backupmeta picked;
    backupmetalist given;
    if (!c.selectbackup(picked, (options & 1) != 0, &given)) return 0;
    kpfuzz::check(picked.isflagged(), "the pick is a backup in use");
    kpfuzz::check(given.count() > 0, "the pick comes from the list retrieved");
    if (!flags.label.empty() && flags.sequencenumber == 0 && flags.saveset_id.empty())
        kpfuzz::check(picked.label().equalnocase(flags.label), "the pick carries the label asked for");
    (void)picked.image();
    (void)picked.xmlimage(ustring("tag"), true, ustring());
    DIRELEMp root = picked.todirelem();
    (void)root->getname();
    c.print_backup(picked, false);
    // The retrieved list is used again as a given list, as the run does.
    backupmeta again;
    kpfuzz::check(c.selectbackup(again, (options & 1) != 0, &given), "a given list picks again");
    return 0;
}

// keladmin's command-line readers: the words of one command line (one a
// line) parsed by the backup, keycoffer, sync and clean sub-commands as
// the dispatcher hands them over. The password prompt is left out: it
// would wait for a terminal; the backup and sync lines get a client name.
#include "agent/admin/BackupAdminCommand.h"
#include "agent/admin/CleanAdminCommand.h"
#include "agent/admin/KeycofferAdminCommand.h"
#include "agent/admin/SyncCommand.h"

#include <stddef.h>
#include <stdint.h>
#include <stdio.h>
#include <string.h>
#include <string>
#include <strings.h>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    static bool quiet = freopen("/dev/null", "w", stdout) != nullptr;
    (void)quiet;
    std::vector<std::string> words = {"keladmin"};
    std::string all(reinterpret_cast<const char *>(data), size);
    for (size_t at = 0; at <= all.size() && words.size() < 16;) {
        size_t nl = all.find('\n', at);
        std::string w = all.substr(at, nl == std::string::npos ? std::string::npos : nl - at);
        if (w.find('\0') != std::string::npos) return 0;
        std::string name = w.substr(0, w.find('='));
        if (strcasecmp(name.c_str(), "-p") == 0) return 0;
        words.push_back(w);
        if (nl == std::string::npos) break;
        at = nl + 1;
    }
    // The host's own name needs the ::1 line in /etc/hosts; a client name keeps the look-up out.
    std::string kind = words.size() > 1 ? words[1] : "";
    if (strcasecmp(kind.c_str(), "keycoffer") != 0 && strcasecmp(kind.c_str(), "clean") != 0) {
        bool named = false;
        for (const std::string &w : words)
            named = named || strncasecmp(w.c_str(), "-c=", 3) == 0;
        if (!named) words.push_back("-c=fuzzhost");
    }
    std::vector<char *> argv;
    for (std::string &w : words)
        argv.push_back(&w[0]);
    argv.push_back(nullptr);
    int argc = (int)words.size();
    try {
        if (strcasecmp(kind.c_str(), "keycoffer") == 0) {
            KeycofferAdminCommand(argc, argv.data()).parse();
        } else if (strcasecmp(kind.c_str(), "sync") == 0) {
            SyncCommand(argc, argv.data()).parse();
        } else if (strcasecmp(kind.c_str(), "clean") == 0) {
            CleanAdminCommand(argc, argv.data()).parse();
        } else {
            BackupAdminCommand cmd(argc, argv.data());
            cmd.parse();
        }
    } catch (const std::exception &) {
    }
    // The value readers on their own, on the last word.
    const std::string &last = words.back();
    try {
        BackupAdminCommand::check_time_value(last);
        int64_t s = BackupAdminCommand::time_value_to_seconds(last);
        if (s < 0) __builtin_trap();
    } catch (const std::exception &) {
    }
    std::string v = BackupAdminCommand::normalize_volume_name(last);
    if (v.empty()) __builtin_trap();
    return 0;
}

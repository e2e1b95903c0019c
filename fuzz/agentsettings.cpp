// The agent settings readers over what the managing service may leave in
// their files, at their install paths in a scratch folder laid over /opt.
// The first byte picks the file, the rest is its content. 0: the agent
// settings file, read by every reader; 1: the key=value settings file. No
// reader may throw anything but its errfailure, and what each gives stays
// within what it can give.
#include "agentbase/appcommon/AgentSettings.h"

#include "fuzz/fuzzinput.h"
#include "fuzz/privateopt.h"
#include "quillet/base/errfailure.h"

#include <cstdlib>
#include <cstring>
#include <sys/stat.h>
#include <unistd.h>

namespace
{

const char *const SettingsPath = "/opt/quenapps/agentsvc/AddOns/global_config.json";
const char *const KeyValuePath = "/opt/quenapps/fileward/settings/.kelsave.filewardconfig";

// Runs one reader; true when it threw its errfailure, which is all it may throw.
template <class Reader> bool failed(Reader read)
{
    try {
        read();
    } catch (const errfailure &) {
        return true;
    }
    return false;
}

} // namespace

// The scratch folder goes over /opt while the process still runs one thread.
extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
    char tmpl[] = "/tmp/kpfuzz-settings.XXXXXX";
    kpfuzz::check(mkdtemp(tmpl) != nullptr, "scratch folder can be made");
    kpfuzz::remove_at_exit(tmpl);
    kpfuzz::private_opt(tmpl);
    for (const char *d : {"/opt/quenapps", "/opt/quenapps/agentsvc", "/opt/quenapps/agentsvc/AddOns",
                          "/opt/quenapps/fileward", "/opt/quenapps/fileward/settings"})
        kpfuzz::check(mkdir(d, 0755) == 0, "the install folders can be made");
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    kpfuzz::input in(data, size);
    if (in.byte() == 0) {
        kpfuzz::writefile(SettingsPath, in.rest());
        bool b = true;
        failed([&] { libappcommon::readDealerprotocolSettings(b); });
        failed([&] { libappcommon::readBackupPromotionSettings(b); });
        failed([&] { libappcommon::readManifestFileSettings(b); });
        kpfuzz::check(libappcommon::checkManifestFileSettings(b), "the file is there");
        libappcommon::readLinuxClusterSettings();
        char *level = nullptr;
        bool e = failed([&] { libappcommon::readEncryptionSettings(b, level); });
        kpfuzz::check(level == nullptr || (!e && *level != 0), "a level only from a usable object");
        kpfuzz::check(!e || !b, "no switch from an unusable object");
        free(level);
        int cpu = 0;
        libappcommon::readCpuThrottleSettings(cpu);
        kpfuzz::check(cpu != 0, "the throttle value is never 0");
        std::string entry = "x";
        libappcommon::readNewAuthSettings(entry);
        kpfuzz::check(entry.empty() || entry == "TESSALINE_NEW_AUTH_ENABLE=True", "one entry or none");
    } else {
        kpfuzz::writefile(KeyValuePath, in.rest());
        std::map<std::string, std::string> values;
        kpfuzz::check(libappcommon::readKeyValueSettingsFile(values) == 0, "the file is read");
        for (const auto &[key, value] : values)
            kpfuzz::check(key.find_first_of("=\n") == std::string::npos &&
                              value.find('\n') == std::string::npos,
                          "one line per entry, the key before the first equals sign");
    }
    return 0;
}

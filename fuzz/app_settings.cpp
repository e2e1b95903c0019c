// The controller settings file ".app.settings" over any bytes: the file is
// loaded, a registration added and one removed, as the configure and the
// administration commands do; each ends in a well-formed rewritten file or
// one of the property tree's exceptions, and a refused change leaves the
// file as it was.
#include "agentbase/appcommon/appSettings.h"
#include "fuzz/fuzzinput.h"

#include <boost/property_tree/exceptions.hpp>
#include <fstream>
#include <sstream>
#include <stdlib.h>
#include <sys/stat.h>

namespace
{

std::string root;

std::string slurp(const std::string &path)
{
    std::ifstream in(path, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
    static char tmpl[] = "/tmp/kpfuzz-appsettings.XXXXXX";
    kpfuzz::check(mkdtemp(tmpl) != nullptr, "scratch folder can be made");
    kpfuzz::remove_at_exit(tmpl);
    root = tmpl;
    kpfuzz::check(mkdir((root + "/settings").c_str(), 0755) == 0, "the settings folder can be made");
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    const std::string file = root + "/settings/.app.settings";
    const std::string bytes(reinterpret_cast<const char *>(data), size);
    {
        std::ofstream out(file, std::ios::binary | std::ios::trunc);
        out << bytes;
    }
    boost::property_tree::ptree entry;
    entry.put("zqHostName", "zq1");
    entry.put("devicePath", "su1");
    entry.put("zqUser", "backup");
    for (int remove = 0; remove < 2; remove++) {
        std::string before = slurp(file);
        try {
            libappcommon::appSettings settings(root);
            if (remove)
                settings.removeCredential(entry);
            else
                settings.addCredential(entry);
        } catch (const boost::property_tree::ptree_error &) {
            kpfuzz::check(slurp(file) == before, "a refused change leaves the file as it was");
            continue;
        }
        // What was written loads again.
        try {
            libappcommon::appSettings again(root);
        } catch (const boost::property_tree::ptree_error &) {
            kpfuzz::check(false, "a written settings file loads again");
        }
    }
    return 0;
}

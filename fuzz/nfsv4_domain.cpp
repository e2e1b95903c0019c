// The NFS domain of this host from the text of /etc/idmapd.conf and the
// host's full name: the input is the file's text, a NUL byte, then the name.
// The answer is a domain: never empty, one line.
#include "bxr/nasfs/nasfsv4dir.h"
#include "fuzz/fuzzinput.h"

#include <string>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    std::string text(reinterpret_cast<const char *>(data), size);
    size_t cut = text.find('\0');
    std::string conf = text.substr(0, cut);
    std::string fqdn = cut == std::string::npos ? std::string() : text.substr(cut + 1);
    std::string domain = nasfslib::nfsv4_domain(conf, fqdn);
    kpfuzz::check(!domain.empty(), "empty domain");
    kpfuzz::check(domain.find('\n') == std::string::npos, "domain of two lines");
    return 0;
}

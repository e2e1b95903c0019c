// Server identities and hardware addresses.
#include "quillet/base/serverid.h"

#include "quillet/base/debug.h"
#include "quillet/base/messagenumbers.h"
#include "quillet/base/server_exception.h"

#include <ctype.h>
#include <net/if.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>

const tvqdid tvqdid::none;

namespace hwaddr
{

bool equal(const uint8_t *a, const uint8_t *b)
{
    return memcmp(a, b, 6) == 0;
}

int compare(const uint8_t *a, const uint8_t *b)
{
    return memcmp(a, b, 6);
}

bool iszero(const uint8_t *a)
{
    static const uint8_t zero[6] = {};
    return memcmp(a, zero, 6) == 0;
}

uint8_t hash(const uint8_t *a)
{
    return a[0] ^ a[1] ^ a[2] ^ a[3] ^ a[4] ^ a[5];
}

ustring text(const uint8_t *a)
{
    return ustring::sprintf("%02X:%02X:%02X:%02X:%02X:%02X", a[0], a[1], a[2], a[3], a[4], a[5]);
}

bool ofinterface(unsigned number, uint8_t *out)
{
    memset(out, 0, 8);
    int s = socket(AF_INET, SOCK_DGRAM, 0);
    if (s < 0) return false;
    struct ifreq req;
    memset(&req, 0, sizeof req);
    snprintf(req.ifr_name, sizeof req.ifr_name, "eth%u", number);
    bool ok = ioctl(s, SIOCGIFHWADDR, &req) == 0;
    close(s);
    if (ok) memcpy(out, req.ifr_hwaddr.sa_data, 6);
    return ok;
}

} // namespace hwaddr

tvqdid::tvqdid(uint32_t created, const uint8_t address8[8]) : createtime(created)
{
    memcpy(address, address8, 8);
    address[6] = address[7] = 0;
}

void tvqdid::clear()
{
    createtime = 0;
    memset(address, 0, sizeof address);
}

tvqdid::tvqdid(const ustring &text)
{
    clear();
    std::string t(text.c_str(), (size_t)text.length());
    size_t at = t.rfind('@');
    std::string left = at == std::string::npos ? t : t.substr(0, at);
    std::string right = at == std::string::npos ? std::string() : t.substr(at + 1);
    if (left.empty()) return;
    for (char c : left)
        if (!isdigit((unsigned char)c)) return;
    uint32_t created = (uint32_t)strtoul(left.c_str(), nullptr, 10);
    uint8_t addr[8] = {};
    if (!right.empty()) {
        int n = 0;
        size_t from = 0;
        for (;;) {
            size_t colon = right.find(':', from);
            std::string part = right.substr(from, colon == std::string::npos ? std::string::npos : colon - from);
            bool good = !part.empty() && n < 6;
            for (char c : part)
                good = good && isxdigit((unsigned char)c);
            unsigned long v = good && part.size() <= 8 ? strtoul(part.c_str(), nullptr, 16) : 256;
            if (!good || v > 255) throw server_exception(MSG_ERR_INVALID_PARAMETERS);
            addr[n++] = (uint8_t)v;
            if (colon == std::string::npos) break;
            from = colon + 1;
        }
        if (n != 6) throw server_exception(MSG_ERR_INVALID_PARAMETERS);
    }
    createtime = created;
    memcpy(address, addr, 8);
}

ustring tvqdid::image() const
{
    return ustring::sprintf("%u%c%s", createtime, '@', hwaddr::text(address).c_str());
}

bool tvqdid::isvalid() const
{
    return createtime != 0 && !hwaddr::iszero(address);
}

bool tvqdid::operator==(const tvqdid &o) const
{
    if (createtime != o.createtime) return false;
    if (hwaddr::equal(address, o.address)) return true;
    if (!hwaddr::iszero(address) && !hwaddr::iszero(o.address)) return false;
    debug::print("tvqdid::operator== using createtime only");
    return true;
}

/* The cached host name of this installation. */
#include "bxr/lib/resdb/serverhost.h"

#include "liblocal/kp_socket.h"

#include <mutex>
#include <string.h>

namespace
{
std::once_flag once;
char name[64];
} // namespace

const char *bxr_getserverhost(void)
{
    std::call_once(once, [] { kp_getlocalhost(name, sizeof name); });
    return name;
}

// A child process of the port-mapper cache tests: prints what it inherited in
// BXRENV_PMAPS and the port it finds for a program and version over TCP on
// 127.0.0.1 when asking the product's port mapper, which no one runs for it.
//   pmap_child PROGRAM VERSION
#include "rpc/lib/pmap_clnt.h"

#include <arpa/inet.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

int main(int argc, char **argv)
{
    if (argc != 3) return 2;
    struct sockaddr_in sin;
    memset(&sin, 0, sizeof sin);
    sin.sin_family = AF_INET;
    sin.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    const char *env = getenv(PMAP_ENV_NAME);
    unsigned short port = pmap_service_getport((struct sockaddr *)&sin, (uint32_t)strtoul(argv[1], nullptr, 10),
                                               (uint32_t)strtoul(argv[2], nullptr, 10), 6, PMAP_ASK_PRODUCT);
    printf("%s %u\n", env != nullptr ? env : "(none)", (unsigned)port);
    return 0;
}

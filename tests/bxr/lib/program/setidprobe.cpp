// Runs setidentity with its own argv[0] and prints the identity it leaves:
// "uid=R euid=E gid=G egid=F".
#include "bxr/lib/resdb/setidentity.h"

#include <stdio.h>
#include <unistd.h>

int main(int argc, char **argv)
{
    (void)argc;
    setidentity(argv[0], nullptr);
    printf("uid=%d euid=%d gid=%d egid=%d\n", (int)getuid(), (int)geteuid(), (int)getgid(), (int)getegid());
    return 0;
}

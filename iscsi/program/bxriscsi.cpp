// The iSCSI target program that the backup and recover programs start.
#include "iscsi/IscsiTarget.h"
#include "liblocal/kp_secretguard.h"

int main(int argc, char **argv)
{
    // It logs in to the data target with the password its parent hands over: no core dump holds it.
    argv = kp_guard_secrets(argc, argv);
    return bxriscsi_main(argc, argv);
}

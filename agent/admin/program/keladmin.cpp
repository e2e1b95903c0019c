// keladmin, the administration command: backup queries, credential-store
// entries, catalogue synchronisation and clean-up, run by hand.
#include "agent/admin/AdminCommand.h"
#include "liblocal/kp_secretguard.h"

int main(int argc, char **argv)
{
    // It reads and stores the appliance passwords: no core dump, no secret in the process list.
    argv = kp_guard_secrets(argc, argv);
    return keladmin_main(argc, argv);
}

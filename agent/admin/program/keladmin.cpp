// keladmin, the administration command: backup queries, credential-store
// entries, catalogue synchronisation and clean-up, run by hand.
#include "agent/admin/AdminCommand.h"

int main(int argc, char **argv)
{
    return keladmin_main(argc, argv);
}

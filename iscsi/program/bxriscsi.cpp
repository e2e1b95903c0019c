// The iSCSI target program that the backup and recover programs start.
#include "iscsi/IscsiTarget.h"
#include "liblocal/kp_secretguard.h"

#include <exception>
#include <stdio.h>

int main(int argc, char **argv)
{
    // It logs in to the data target with the password its parent hands over: no core dump holds it.
    argv = kp_guard_secrets(argc, argv);
    // bxriscsi_main answers what the start and the serving throw; what its set-up before them
    // throws ends the run here, a start that failed.
    try {
        return bxriscsi_main(argc, argv);
    } catch (const std::exception &e) {
        fprintf(stderr, "bxriscsi: %s\n", e.what());
    } catch (...) { // main: see above
        fputs("bxriscsi: ended by an unknown failure.\n", stderr);
    }
    return ISCSI_EXIT_START;
}

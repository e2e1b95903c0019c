// kelcon, the controller: one JSON request on standard input, one JSON
// answer on standard output. The exit status is 0 whenever an answer was
// printed.
#include "agent/backup/main/ErrorAlert.h"
#include "agent/controller/agent.h"
#include "liblocal/kp_format.h"
#include "liblocal/kpinit.h"

int main(int argc, char **argv)
{
    try {
        agent controller(argc, argv);
        _kpinit("FWD", argc, argv);
        waitForDebugger();
        printby_utf8();
        kp_set_progname(argv[0]);
        load_backup_alert_table();
        controller.run();
    } catch (...) {
        return -1;
    }
    return 0;
}

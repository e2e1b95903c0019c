// A block-based save command with several volumes, as its front end runs it:
//     ssinfo_peer STREAMS VOLUME:TASK... [-- ARGUMENT...]
// saves each VOLUME (an existing folder; TASK its task identifier) in a
// volume child, STREAMS at once, as a server-independent client-direct
// save, the ARGUMENTs being the command's own. SIGTERM sets Quit, and so
// does a "Cancel" of the whole session SSINFO_SESSION on the agent bus
// whose port SSINFO_BUS_PORT names (on 127.0.0.1). It prints "subscribed"
// once the bus subscriber runs, then a line "VOLUME STATE" per volume (its
// path state: 1 done, 2 cancelled, 0 failed), and exits 0 when the save
// succeeded, 1 otherwise.
#include "agent/backup/main/SaveHooks.h"
#include "agentbase/agentbus/agentbus.h"
#include "agentbase/agentbus/agentbus_cancel.h"
#include "agentbase/agentbus/progress.h"
#include "bxr/lib/bxr_varp.h"
#include "bxr/save/ssinfosave.h"
#include "liblocal/kpinit.h"
#include "tests/support/errcaught.h"

#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <string>
#include <vector>

static void on_term(int)
{
    Quit = 1;
}

int main(int argc, char **argv)
{
    kpinit("ssinfo");            // the children get the library's copy of this environment
    register_save_agent_hooks(); // as the backup programs do at start
    struct sigaction sa = {};
    sa.sa_handler = on_term;
    sigaction(SIGTERM, &sa, nullptr);
    if (argc < 3) return 2;
    AgentBusHandle *bus = nullptr;
    const char *port = getenv("SSINFO_BUS_PORT");
    const char *session = getenv("SSINFO_SESSION");
    if (port != nullptr && session != nullptr) {
        std::string p = port;
        std::string config =
            "{\"agentBus\":{\"ipAddress\":\"127.0.0.1\",\"msgFrequency\":\"2\",\"writePort\":\"" + p +
            "\",\"readPort\":\"" + p + "\",\"writePortV2\":\"" + p + "\"}}";
        std::string mine = session;
        errinfo *e = kptest::caught([&] { agentbus_init_read_endpoint(&bus, config.c_str()); });
        if (e == nullptr)
            e = kptest::caught([&] {
                agentbus_connect(bus, [mine](const std::string &s, kp_list *tasks) {
                    if (s == mine && tasks == nullptr) Quit = 1; // the whole job
                });
            });
        if (e != nullptr) return 3;
        printf("subscribed\n");
        fflush(stdout);
    }
    std::vector<char *> own = {(char *)"kelsave"};
    savelist_node *list = nullptr;
    std::vector<char *> paths = {(char *)"kelsave"};
    int i = 2;
    for (; i < argc && strcmp(argv[i], "--") != 0; i++) {
        std::string vol = argv[i], task;
        size_t colon = vol.find(':');
        if (colon != std::string::npos) task = vol.substr(colon + 1), vol.resize(colon);
        if (save_list_add(&list, vol.c_str(), 0, 0) != nullptr) return 4;
        free(list->task_ids[list->count - 1]);
        list->task_ids[list->count - 1] = strdup(task.c_str());
        paths.push_back(list->items[list->count - 1]);
    }
    for (i++; i < argc; i++)
        own.push_back(argv[i]);
    own.push_back(nullptr);
    get_save_t_varp()->argv = own.data();
    Savepath_states = make_savepath_states(1, (int)paths.size(), paths.data());
    bxr_t *b = get_bxr_t_varp();
    b->si_mode = 1;
    b->dfa = 1;
    save_flags flags;
    save_flags_init(&flags);
    flags.block_based = 1;
    flags.server_independent = 1;
    flags.client = (char *)"mars";
    flags.max_streams = atoi(argv[1]);
    saveset_state ss = {};
    ss.savetime = 1700000000;
    attrlist_add(&ss.attrs, "JOB_ID", "job-9");
    saveops_walk walk = {};
    errinfo *err = ossr_create_saveset_info_item("srv", &ss, &walk, &flags, list);
    for (uint32_t k = 0; k < list->count; k++) {
        savepath_state *st = find_savepath_state_entry(list->items[k]);
        printf("%s %d\n", list->items[k], st != nullptr ? st->status : -1);
    }
    fflush(stdout);
    if (bus != nullptr) agentbus_disconnect(bus);
    free_savepath_states(Savepath_states);
    Savepath_states = nullptr;
    free_save_list(list);
    attrlist_free(ss.attrs);
    get_save_t_varp()->argv = nullptr;
    int rc = err == nullptr ? 0 : 1;
    err_free(err);
    return rc;
}

// A save command that saves its volumes through the volume emitter threads:
//     volsave_peer STREAMS VOLUME[:TASK]... [-- ARGUMENT...]
// saves each VOLUME (with the task identifier TASK) in a volume child,
// STREAMS at once, the ARGUMENTs being the command's own, as a
// server-independent client-direct save with the attributes "JOB_ID",
// "log" and the appliance password. SIGTERM sets Quit. It prints a line
// "VOLUME STARTED STATUS" per volume (STARTED 1 when its child ran, STATUS
// the child's exit status) and exits 0 when the save succeeded, 1 otherwise.
#include "agent/backup/main/SaveHooks.h"
#include "agentbase/agentbus/progress.h"
#include "bxr/save/volemit.h"
#include "liblocal/kpinit.h"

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
    kpinit("volsave"); // the children get the library's copy of this environment
    register_save_agent_hooks(); // as the backup programs do at start
    struct sigaction sa = {};
    sa.sa_handler = on_term;
    sigaction(SIGTERM, &sa, nullptr);
    if (argc < 3) return 2;
    std::vector<char *> own = {(char *)"volsave"};
    saveset_info_item *items = nullptr, **tail = &items;
    int i = 2;
    for (; i < argc && strcmp(argv[i], "--") != 0; i++) {
        std::string vol = argv[i], task;
        size_t colon = vol.find(':');
        if (colon != std::string::npos) task = vol.substr(colon + 1), vol.resize(colon);
        saveset_info_item *it = (saveset_info_item *)calloc(1, sizeof *it);
        it->path = strdup(vol.c_str());
        it->level_name = (char *)"full";
        save_list_add(&it->savelist, it->path, 0, 0);
        if (!task.empty()) {
            free(it->savelist->task_ids[0]);
            it->savelist->task_ids[0] = strdup(task.c_str());
        }
        *tail = it;
        tail = &it->next;
    }
    for (i++; i < argc; i++)
        own.push_back(argv[i]);
    own.push_back(nullptr);
    get_save_t_varp()->argv = own.data();
    bxr_t *b = get_bxr_t_varp();
    b->si_mode = 1;
    b->dfa = 1;
    save_flags flags;
    save_flags_init(&flags);
    flags.max_streams = atoi(argv[1]);
    saveset_state ss = {};
    attrlist_add(&ss.attrs, "JOB_ID", "job-9");
    attrlist_add(&ss.attrs, "log", "/logs/save.log");
    attrlist_add(&ss.attrs, "BXR_DFA_SI_ZQ_PASSWORD", "zq-secret");
    for (saveset_info_item *it = items; it != nullptr; it = it->next)
        it->ssattrs = ss.attrs;
    errinfo *err = do_mbs_save("srv", &ss, &flags, 0, items);
    for (saveset_info_item *it = items; it != nullptr; it = it->next)
        printf("%s %d %d\n", it->path, it->emitter != nullptr && it->emitter->pid > 0,
               it->emitter != nullptr ? it->emitter->exit_status : -2);
    fflush(stdout);
    for (saveset_info_item *it = items; it != nullptr; it = it->next)
        free_save_list(it->savelist);
    free_saveset_info_items(&items);
    emitter_semaphore_free();
    attrlist_free(ss.attrs);
    get_save_t_varp()->argv = nullptr;
    return err == nullptr ? 0 : 1;
}

// The recover client's roads of kelrecover: the start-up
// checks, the save-set road (media database, selection by backup
// identifier or annotation, the recover job, relocation and the recovery
// of the selection, a block-based one through recover_block_based_backup),
// index browsing and the recovery of path operands, and the end of every
// road.
//
// After "Failed to recover backup(s) '%s'\n" the run keeps a failing status (the call's own status
// when it gave a non-zero one, else 254) instead of 0, so that a failed
// recovery of a selection never exits as a success.
#include "agent/recover/SaveSetRoads.h"

#include "agent/recover/BlockRecovery.h"
#include "agent/recover/RecoverCommandLine.h"
#include "agent/recover/RecoverUtilities.h"
#include "agent/recover/bbrestore/BbbImageRecover.h"
#include "agent/recover/bbrestore/BbbRecoverCtx.h"
#include "agent/recover/bbrestore/BbbStagingRecover.h"
#include "bxr/browser/browsetree.h"
#include "bxr/browser/directedrecover.h"
#include "bxr/browser/indexbrowse.h"
#include "bxr/browser/recoverattrs.h"
#include "bxr/browser/recoverdest.h"
#include "bxr/browser/recoverexcl.h"
#include "bxr/browser/recoverretrieve.h"
#include "bxr/browser/recoversession.h"
#include "bxr/browser/recovershell.h"
#include "bxr/browser/ssrecover.h"
#include "bxr/lib/bxr_varp.h"
#include "bxr/lib/bxrsvr/bxrquery.h"
#include "bxr/lib/bxrsvr/bxrsession.h"
#include "bxr/lib/media/index.h"
#include "bxr/lib/media/mmdb_conn.h"
#include "bxr/lib/media/mmdb_reply.h"
#include "bxr/lib/media/mmdb_ss.h"
#include "bxr/lib/rap/bxr_auth.h"
#include "bxr/lib/rap/rap_xdr.h"
#include "bxr/lib/resdb/clientname.h"
#include "bxr/lib/resdb/svcdb.h"
#include "bxr/lib/storage/adhoclog.h"
#include "bxr/libasm/asm_t.h"
#include "liblocal/debug.h"
#include "liblocal/kp_attrlist.h"
#include "liblocal/kp_dbgintr.h"
#include "liblocal/kp_errinfo.h"
#include "liblocal/kp_hostcache.h"
#include "liblocal/kp_kpui.h"
#include "liblocal/kp_msgprint.h"
#include "liblocal/kp_path.h"
#include "liblocal/kp_string.h"
#include "liblocal/kp_structext.h"
#include "liblocal/kp_vallist.h"
#include "liblocal/kpinit.h"
#include "quillet/base/errfailure.h"
#include "rpc/lib/rpc_state.h"
#include "rpc/lib/xdr.h"

#include <ctype.h>
#include <errno.h>
#include <memory>
#include <optional>
#include <pwd.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <string>
#include <strings.h>
#include <unistd.h>
#include <vector>

// The operands getopt left on the command line (argv[first_operand] to the
// end), which the recover routine hands to the roads before it calls them.
std::vector<std::string> &recover_road_operands()
{
    static std::vector<std::string> operands;
    return operands;
}

namespace
{

const int STATUS_USAGE = 255;
const int STATUS_CLIENT_FAILED = 254;

char guiInputBuffer[8192];
char stdoutBuffer[8192];
char stderrBuffer[8192];

// Whether the run that the road selected is a block-based one (for the end's multiple-backups check).
bool blockBasedRun = false;

std::string progname()
{
    char buf[256] = "";
    const char *p = kp_get_progname(buf, sizeof buf);
    return p != nullptr ? p : "kelrecover";
}

const char *server_of(const recover_option_state &options)
{
    if (!options.server.empty()) return options.server.c_str();
    return RecoverServer;
}

bool is_this_host(const recover_option_state &options, const char *host)
{
    if (host == nullptr || *host == '\0') return true;
    if (!options.local_host.empty() && strcasecmp(host, options.local_host.c_str()) == 0) return true;
    return !options.local_host.empty() && samehost(host, options.local_host.c_str());
}

// A null-ended vector of the operands, valid while the strings live.
std::vector<char *> operand_vector(std::vector<std::string> &operands)
{
    std::vector<char *> out;
    for (std::string &s : operands)
        out.push_back(&s[0]);
    out.push_back(nullptr);
    return out;
}

// The usage lines of step 16.
void print_usage_lines()
{
    const std::string name = progname();
    if (Indexbr_retrieve) {
        msg_print(
            101596, 50000, 1,
            "Usage: %s [-fnqu] [-i {nNyYrR}] [-d destination] [-s server] \n\t\t[-p pass-phrase]... [-S "
            "ssid[/clone id]]... \n\t\t[-A annotation]... [path ...]\n",
            STX_KIND_PROGRAM, name.c_str());
        return;
    }
    msg_print(
        99097, 2, 1,
        "Usage: %s [-fnqu] [-i {nNyYrR}] [-d destination] [-c client] \n\t\t[-x index-namespace] [-t <date | "
        "\"l locale_date\">] \n\t\t[-s server] [-p pass-phrase] \n\t\t[-e exclude-file]... [dir]\n\tor\n",
        STX_KIND_PROGRAM, name.c_str());
    msg_print(99098, 2, 1,
              "       %s [-fnqu] [-i {nNyYrR}] [-I input file] [-d destination] \n\t\t[-c client] [-x "
              "index-namespace] \n\t\t[-t <date | \"l locale_date\">] [-s server] [-p pass-phrase] \n\t\t[-e "
              "exclude-file]... -a path ...\n\tor\n",
              STX_KIND_PROGRAM, name.c_str());
    msg_print(99099, 2, 1,
              "       %s [-fnqu] [-i {nNyYrR}] [-d destination] [-s server] \n\t\t[-J storage node] [-p "
              "pass-phrase] [-S ssid[/clone id]]... \n\t\t[-e exclude-file]... [path ...]\n\tor\n",
              STX_KIND_PROGRAM, name.c_str());
    msg_print(
        67092, 2, 1,
        "       %s [-f] -i {NYR} -R recover-target [-c client] [-d destination] \n\t\t[-x index-namespace] "
        "[-t <date | \"l locale_date\">] \n\t\t[-s server] [-p pass-phrase] [-e exclude-file]... "
        "[dir]\n\tor\n",
        STX_KIND_PROGRAM, name.c_str());
    msg_print(
        67093, 2, 1,
        "       %s [-f] -i {NYR} -R recover-target [-I input file] \n\t\t[-c client] [-d destination] [-x "
        "index-namespace] \n\t\t[-t <date | \"l locale_date\">] [-s server] [-p pass-phrase] \n\t\t[-e "
        "exclude-file]... -a path ...\n",
        STX_KIND_PROGRAM, name.c_str());
}

// Step 13: the recover server and client defaults and the relocation to the destination. False after
// the message.
bool relocate(recover_option_state &options, recover_run_state &run)
{
    if (RecoverServer == nullptr && !options.server.empty()) RecoverServer = strdup(options.server.c_str());
    if (recover_client == nullptr)
        set_recover_client(!options.client.empty() ? options.client.c_str() : options.local_host.c_str());
    const std::string &dest = !options.destination.empty() ? options.destination : options.destination_raw;
    char index[BROWSE_PATH_SIZE];
    const char *folder = dest.c_str();
    const char *client = !options.client.empty() ? options.client.c_str() : options.local_host.c_str();
    const bool ndmp = !run.server_independent && is_client_ndmp(server_of(options), client);
    if (!ndmp) folder = native_to_index(dest.c_str(), index);
    if (set_relocation(folder) != 0) {
        msg_print(43668, 2, 2, "Cannot relocate to directory %s: %s\n", STX_KIND_PATH, dest.c_str(),
                  STX_KIND_ERRTEXT, strerror(errno));
        return false;
    }
    return true;
}

// Step 11 for one backup identifier: the checks and its selection for the recover client. Throws
// errfailure of the first check that refuses it.
void select_backup_id(recover_option_state &options, recover_run_state &run, const std::string &id,
                      bool &staging)
{
    const char *server = server_of(options);
    kpui_t ssid{};
    unsigned long parsedClone = 0;
    if (string_to_kpui_cloneid(id.c_str(), &ssid, &parsedClone) != 1)
        return errfailure::raise(
            msg_create(188755, 2, "Failed to parse backup ID '%s'\n", STX_KIND_TEXT, id.c_str()));
    uint64_t clone = parsedClone;
    std::unique_ptr<ss_t, decltype(&ss_free)> held(fetchss_id(&ssid, 1), &ss_free);
    if (held == nullptr)
        return errfailure::raise(
            msg_create(188756, 2,
                       "Unable to find the backup ID '%s' on Veltrane Data Manager server "
                       "'%s'.\n",
                       STX_KIND_TEXT, id.c_str(), STX_KIND_HOST, text_or_empty(server)));
    if (run.server_independent)
        set_recover_attr("Server independent savetime", std::to_string((long long)held->ss_time).c_str());
    if (bbb_is_recoverable_ss(held.get())) {
        uint64_t located = clone;
        if (bbb_get_clone_device_state(held.get(), &located) == 2) {
            const recover_client_values &settings = recover_client_settings();
            if (!options.target_volume.empty() && bbb_is_vhdx_format(held.get())) {
                staging = true;
            } else if (settings.staging_pool) {
                const char *pool = settings.staging_pool_name.c_str();
                if (KP_DEBUG_ON(1))
                    debugprintf("Backup '%s' found on a non disk device. It has to be staged onto a disk \n",
                                id.c_str());
                int64_t found = 0;
                if (bbb_find_clone_on_pool(held.get(), pool, &found)) {
                    std::string text = std::to_string((long long)found);
                    msg_print(95057, 50000, 1,
                              "Found an existing clone with id '%s' on the same pool using it for recover\n",
                              STX_KIND_TEXT, text.c_str());
                    clone = (uint64_t)found;
                } else {
                    msg_print(95055, 50000, 1,
                              "Did not find any existing clone on the same pool '%s' cloning now \n",
                              STX_KIND_TEXT, pool);
                    try {
                        bbb_run_clone_job(server, id.c_str(), pool);
                    } catch (const errfailure &) { // the clone looked for next is the answer
                    }
                    held.reset(fetchss_id(&ssid, 1));
                    if (held != nullptr && bbb_find_clone_on_pool(held.get(), pool, &found)) {
                        clone = (uint64_t)found;
                    } else {
                        errfailure::raise(msg_create(
                            95056, 55000,
                            "Could not find clone id on the pool even after creating a new clone. Either "
                            "cloning failed in last step or connection to server failed for querying\n"));
                    }
                }
            } else {
                errfailure::raise(msg_create(
                    188759, 55000,
                    "Backup or clone '%s' found on a non disk device. Please invoke recover with -l "
                    "[Disk clone pool to stage and recover]\n",
                    STX_KIND_TEXT, id.c_str()));
            }
        }
    }
    const ss_t *ss = held.get();
    // Without a server to name the valid clients (server-independent mode) the
    // client recovered is the one given, else this host, as at the relocation.
    if (recover_client == nullptr && run.server_independent)
        set_recover_client(!options.client.empty() ? options.client.c_str() : options.local_host.c_str());
    if (!may_recover_client(server, ss->ss_host))
        errfailure::raise(msg_create(
            188751, 2, "Cannot support multiple clients, backup ID '%s' from client `%s' and not `%s'\n",
            STX_KIND_TEXT, id.c_str(), STX_KIND_HOST, text_or_empty(ss->ss_host), STX_KIND_HOST,
            text_or_empty(recover_client)));
    if ((ss->ss_flags & 0x204000u) != 0)
        errfailure::raise(msg_create(
            188761, 5, "Ignoring NDMP backup ID '%s'. Use bxrndmp_recover to recover the backup.\n",
            STX_KIND_TEXT, id.c_str()));
    if ((ss->ss_flags & 0x10800u) == 0x10000u)
        msg_print(188762, 2, 2, "Recovering incomplete backup '%s'; expect recover to fail with errors...\n",
                  STX_KIND_TEXT, id.c_str());
    check_backup_access(server, ss, clone);
}

} // namespace

namespace
{

// Step 10 for one annotation: the save set that carries it alone is selected. Throws errfailure of
// the refusal.
void select_annotation(recover_option_state &options, const recover_run_state &run,
                       const std::string &annotation)
{
    const char *server = server_of(options);
    krzmauth_parms auth{};
    errfailure::raise(build_krzmauth_parms(3, &auth));
    char user[32] = "";
    if (auth.user != nullptr) {
        kp_strlcpy(user, auth.user, sizeof user);
    } else if (struct passwd *pw = getpwuid(geteuid())) {
        kp_strlcpy(user, pw->pw_name, sizeof user);
    }
    free_krzmauth_parms(&auth);

    attrlist query = attrlist_build("annotation", annotation.c_str(), nullptr, nullptr);
    kpui_t zero{};
    // The media database kept on the appliance answers for its own client only.
    const char *client = nullptr;
    if (run.client_independent)
        client = !options.client.empty()     ? options.client.c_str()
                 : recover_client != nullptr ? recover_client
                                             : options.local_host.c_str();
    ssr_rslt *r = old_fetchss_range(client, nullptr, query, nullptr, 0, nullptr, &zero, 1);
    attrlist_free(query);
    struct answer {
        ssr_rslt *r;
        ~answer()
        {
            if (r != nullptr) __krzm_xdr_free_pointer(mmdbxdr::thunk<ssr_rslt, xdr_ssr_rslt>, r);
        }
    } held{r};
    if (r == nullptr || r->status == MMDB_STATUS_NOTFOUND ||
        (r->status == MMDB_STATUS_OK && r->ss_list == nullptr)) {
        if (r == nullptr) err_free(mmdb_get_error());
        errfailure::raise(
            msg_create(69912, 5, "Cannot find saveset with unique annotation '%s' on BXR server '%s'\n",
                       STX_KIND_TEXT, annotation.c_str(), STX_KIND_HOST, text_or_empty(server)));
        return;
    }
    if (r->status == MMDB_STATUS_OK) {
        int count = 0;
        const ss_t *only = nullptr;
        for (ss_lst *l = r->ss_list; l != nullptr; l = l->next) {
            if (l->ss == nullptr || !kpui_is_zeroid(&l->ss->ss_prevssid)) continue;
            count++;
            only = l->ss;
        }
        if (count == 1) {
            if (may_recover_client(server, only->ss_host))
                check_backup_access(server, only, 0);
            else
                errfailure::raise(msg_create(
                    69807, 5,
                    "Cannot support multiple clients, annotation key '%s' from client `%s' and not `%s'\n",
                    STX_KIND_TEXT, annotation.c_str(), STX_KIND_HOST, text_or_empty(only->ss_host),
                    STX_KIND_HOST, text_or_empty(recover_client)));
        } else if (count >= 2) {
            errfailure::raise(
                msg_create(69913, 5, "More than one saveset has the annotation '%s' on BXR server '%s'\n",
                           STX_KIND_TEXT, annotation.c_str(), STX_KIND_HOST, text_or_empty(server)));
        } else {
            errfailure::raise(msg_create(
                69914, 5,
                "Cannot find saveset with unique annotation '%s' on BXR server '%s' OR user '%s' on '%s' "
                "does not have '%s' privilege\n",
                STX_KIND_TEXT, annotation.c_str(), STX_KIND_HOST, text_or_empty(server), STX_KIND_USER, user,
                STX_KIND_HOST, options.local_host.c_str(), STX_KIND_TEXT, "Recover Local Data"));
        }
    } else {
        errfailure::raise(msg_create(0, 2, "%s", STX_KIND_ERRTEXT,
                                     r->err.text != nullptr ? r->err.text : "media database query failed"));
    }
}

// Step 7: the selection by backup identifier. False, with the status set, when the run ends.
bool select_save_set(recover_option_state &options, recover_run_state &run)
{
    if (run.server_independent) {
        std::vector<std::string> failed;
        for (const std::string &id : options.backup_ids) {
            kpui_t ssid{};
            unsigned long clone = 0;
            ss_t *ss = nullptr;
            if (string_to_kpui_cloneid(id.c_str(), &ssid, &clone) != 1) {
                msg_print(188768, 55000, 2, "Backup ID '%s' is not valid.\n", STX_KIND_TEXT, id.c_str());
            } else if ((ss = fetchss_id(&ssid, 1)) == nullptr) {
                msg_print(188770, 55000, 2, "No backup found with backup ID %s\n", STX_KIND_TEXT, id.c_str());
                err_free(mmdb_get_error());
            }
            if (ss == nullptr) {
                msg_print(188769, 55000, 2, "Recovery from backup '%s' failed.\n", STX_KIND_TEXT, id.c_str());
                failed.push_back(id);
                continue;
            }
            if (run.save_set == nullptr) {
                run.save_set = ss;
                options.last_backup_id = id.substr(0, 63);
            } else {
                ss_free(ss);
            }
        }
        if (run.save_set == nullptr) {
            run.status = STATUS_USAGE;
            return false;
        }
        for (const std::string &f : failed)
            for (auto it = options.backup_ids.begin(); it != options.backup_ids.end(); ++it)
                if (*it == f) {
                    options.backup_ids.erase(it);
                    break;
                }
        run.ids_left = options.backup_ids.size();
    } else {
        const std::string &id = options.last_backup_id;
        kpui_t ssid{};
        unsigned long clone = 0;
        if (string_to_kpui_cloneid(id.c_str(), &ssid, &clone) != 1) {
            msg_print(91205, 55000, 2, "Saveset ID '%s' is not valid.\n", STX_KIND_TEXT, id.c_str());
            run.status = STATUS_USAGE;
            return false;
        }
        run.save_set = fetchss_id(&ssid, 1);
        if (run.save_set == nullptr) {
            err_free(mmdb_get_error());
            msg_print(91206, 55000, 2, "No Saveset found with saveset ID %s\n", STX_KIND_TEXT, id.c_str());
            run.status = STATUS_USAGE;
            return false;
        }
    }
    const char *bbb = attrlist_getvalue(run.save_set->ss_al, "*BlockBasedBackup");
    if (bbb != nullptr && *bbb != '\0') {
        blockBasedRun = true;
        if (!recover_road_operands().empty() || options.usage_error) {
            msg_print(136439, 55000, 2, "Error parsing the arguments.\n");
            bbb_usage(1);
            run.status = STATUS_USAGE;
            return false;
        }
    }
    return true;
}

// Step 18: index browsing and the interactive shell. Leaves the status.
void browse(recover_option_state &options, recover_run_state &run)
{
    std::vector<std::string> &operands = recover_road_operands();
    const char *server = server_of(options);
    char cwd[BROWSE_PATH_SIZE] = "";
    if (getcwd(cwd, sizeof cwd) == nullptr) {
        msg_print(69928, 2, 2, "Cannot get current working directory.\n");
        run.status = STATUS_USAGE;
        return;
    }
    std::string folder;
    if (!operands.empty()) {
        if (operands[0].size() >= BROWSE_PATH_SIZE) {
            msg_print(69925, 2, 2, "Path '%s' is too long in file 'recover'.\n", STX_KIND_PATH,
                      operands[0].c_str());
            run.status = STATUS_USAGE;
            return;
        }
        folder = operands[0][0] == '/' ? operands[0] : std::string(cwd) + "/" + operands[0];
    } else {
        folder = cwd;
    }
    if (folder.size() >= BROWSE_PATH_SIZE) {
        msg_print(69925, 2, 2, "Path '%s' is too long in file 'recover'.\n", STX_KIND_PATH, folder.c_str());
        run.status = STATUS_USAGE;
        return;
    }
    char canonical[BROWSE_PATH_SIZE];
    canon_dirsep(folder.c_str(), canonical, '/');
    folder = canonical;

    const char *client = !options.client.empty() ? options.client.c_str() : nullptr;
    char path[BROWSE_PATH_SIZE];
    native_to_index(folder.c_str(), path);
    try {
        errfailure::raise(bind_recover_server(client, server, path, recover_client_settings().index_type, 0));
    } catch (const errfailure &x) {
        post_failure(x);
        run.status = STATUS_USAGE;
        return;
    }
    const char *current = recover_client != nullptr ? recover_client : client;
    const bool other = !is_this_host(options, current);
    if (options.client.empty() && (Vflag > 0 || Debug > 0) && other)
        msg_print(6548, 2, 129, "Browsing %s's on-line file index\n", STX_KIND_HOST, text_or_empty(current));
    if (other) {
        int ns = get_client_namespace();
        if (ns <= 0) ns = get_fs_namespace(text_or_empty(RecoverServer != nullptr ? RecoverServer : server));
        if (ns <= 0) ns = NS_UNIX;
        set_client_namespace(ns);
        if (ns == 4) {
            msg_print(6549, 2, 2, "Unable to browse NetWare backup on %s from this client.\n", STX_KIND_HOST,
                      text_or_empty(current));
            run.status = STATUS_USAGE;
            return;
        }
        if (ns < 1 || ns > 2) {
            msg_print(6550, 2, 2, "No browsable index found for client %s.\n", STX_KIND_HOST,
                      text_or_empty(current));
            run.status = STATUS_USAGE;
            return;
        }
    }
    if (options.destination_given && !relocate(options, run)) {
        run.status = STATUS_USAGE;
        return;
    }

    asm_t *a = get_asm_t_varp();
    a->browsing = 1;
    for (;;) {
        bool ask = false;
        if (folder.empty() || folder[0] != '/') {
            msg_print(39583, 2, 2, "Starting directory path %s must be an absolute path\n", STX_KIND_PATH,
                      folder.c_str());
            ask = true;
        } else {
            entry *root = createentries_follow("/", 1);
            if (root == nullptr) {
                msg_print(
                    39584, 2, 2,
                    "No files have been backed up for this client. No index was found on the server for the "
                    "path %s on this client.\n",
                    STX_KIND_PATH, folder.c_str());
                a->browsing = 0;
                run.status = 0;
                return;
            }
            char browsePath[BROWSE_PATH_SIZE];
            to_browse_path(folder.c_str(), browsePath);
            entry *ep = createentries_follow(browsePath, 1);
            if (ep == nullptr) {
                kp_strlcpy(Cwd, "/", sizeof Cwd);
                msg_print(6558, 2, 1, "No index was found for %s. The current working directory is %s.\n",
                          STX_KIND_PATH, folder.c_str(), STX_KIND_PATH, Cwd);
                break;
            }
            if (!entry_isdir(ep)) {
                msg_print(6472, 2, 2, "%s is not a directory\n", STX_KIND_PATH, folder.c_str());
                ask = true;
            } else if ((ep->e_flags & E_PARTIAL) != 0) {
                if ((ep->e_type & ET_ACL) != 0)
                    msg_print(6473, 2, 2, "%s: Permission denied (has acl)\n", STX_KIND_PATH, folder.c_str());
                else
                    msg_print(6474, 2, 2, "%s: Permission denied\n", STX_KIND_PATH, folder.c_str());
                ask = true;
            } else {
                canon_dirsep(entry_path(ep), Cwd, '/');
                msg_print(6557, 2, 1, "Current working directory is %s\n", STX_KIND_PATH, folder.c_str());
                break;
            }
        }
        if (ask) {
            msg_print(6555, 2, 2, "<return> will exit.\n");
            char *answer = prompt_line("Enter directory to browse: ");
            if (answer == nullptr) {
                a->browsing = 0;
                run.status = 0;
                return;
            }
            folder = answer;
        }
    }
    a->browsing = 0;
    runcmdshell();
    run.status = 0;
}

// Step 19: the path operands marked and recovered. Leaves the status.
void recover_paths(recover_option_state &options, recover_run_state &run)
{
    std::vector<std::string> &operands = recover_road_operands();
    const char *server = server_of(options);
    const char *client = !options.client.empty() ? options.client.c_str() : nullptr;
    std::vector<char *> ops = operand_vector(operands);
    const char *input = options.input_path.empty() ? nullptr : options.input_path.c_str();
    try {
        mark_paths_from_list(input, ops.data(), client, server, options.time_operands);
    } catch (const errfailure &x) {
        post_failure(x);
        // Paths that could not be marked were not recovered: never a success.
        if (run.status == 0) run.status = STATUS_USAGE;
        return;
    }
    const recover_client_values &settings = recover_client_settings();
    const bool ndmpTarget = settings.directed && is_client_ndmp(server, settings.directed_target.c_str());
    if (!settings.directed || ndmpTarget) {
        if (settings.index_type == 3) get_asm_t_varp()->access_mode = archive_access_mode(server, true);
        int failed = 0;
        try {
            errfailure::raise(recoverfiles(settings.stop_on_error ? 1 : 0, 1, nullptr, &failed));
        } catch (const errfailure &x) {
            msg_print(67847, 2, 2, "Failed to recover files: %s\n", STX_KIND_ERRTEXT, error_text(x));
            run.status = STATUS_CLIENT_FAILED;
            return;
        }
        run.status = map_recover_client_status(failed);
        return;
    }
    const char *clientName = client != nullptr ? client : recover_client;
    try {
        errfailure::raise(
            directed_recover(server, clientName, settings.directed_target.c_str(),
                             options.destination.empty() ? nullptr : options.destination.c_str(),
                             itoitype(settings.index_type), get_client_namespace(), Root, nullptr, nullptr,
                             Directed_passphrases, get_asm_t_varp()->norecover, Debug));
    } catch (const errfailure &x) {
        msg_print(67095, 2, 2, "Failed to execute directed recover: %s\n", STX_KIND_ERRTEXT, error_text(x));
        run.status = STATUS_CLIENT_FAILED;
        return;
    }
    run.status = 0;
}

// Step 20: the recovery of the selection. Leaves the status.
void recover_selection(recover_option_state &options, recover_run_state &run, bool staging)
{
    run.status = 0;
    const recover_client_values &settings = recover_client_settings();
    if (!((run.server_independent || options.client.empty()) && !options.browse_time_given &&
          !options.namespace_given)) {
        print_usage_lines();
        run.status = STATUS_USAGE;
        return;
    }
    const char *server = server_of(options);
    std::vector<std::string> &operands = recover_road_operands();
    std::vector<char *> ops = operand_vector(operands);
    char **paths = operands.empty() ? nullptr : ops.data();
    std::optional<errfailure> failure;
    int32_t callStatus = 0;
    if (settings.directed) {
        vallist ids = nullptr;
        for (const std::string &id : options.backup_ids)
            vallist_add(&ids, id.c_str());
        const char *client = !options.client.empty() ? options.client.c_str() : recover_client;
        try {
            errfailure::raise(
                directed_recover(server, client, settings.directed_target.c_str(),
                                 options.destination.empty() ? nullptr : options.destination.c_str(),
                                 itoitype(settings.index_type), 1, nullptr, ids, paths, Directed_passphrases,
                                 get_asm_t_varp()->norecover, Debug));
        } catch (const errfailure &x) {
            failure = x;
        }
        vallist_free(ids);
    } else if (run.save_set != nullptr && bbb_is_recoverable_ss(run.save_set)) {
        BlockRecoverySelection selection;
        selection.saveSet = run.save_set;
        selection.staging = staging;
        selection.naturalId = run.natural_id;
        run.status = recover_block_based_backup(options, selection, run.result, run.bbb_ctx, run.block_calls);
        return;
    } else {
        get_asm_t_varp()->access_mode = archive_access_mode(server, Indexbr_retrieve != 0);
        int failed = 0;
        try {
            errfailure::raise(ss_recover(paths, settings.stop_on_error ? 1 : 0, &failed, nullptr));
        } catch (const errfailure &x) {
            failure = x;
        }
        callStatus = map_recover_client_status(failed);
    }
    if (failure) {
        // A selection that failed to recover keeps a failing status, never 0.
        run.status = callStatus != 0 ? callStatus : STATUS_CLIENT_FAILED;
        msg_print(188784, 2, 2, "Failed to recover backup(s) '%s'\n", STX_KIND_ERRTEXT, error_text(*failure));
        return;
    }
    run.status = callStatus;
}

} // namespace

void print_recover_usage_lines()
{
    print_usage_lines();
}

int32_t map_recover_client_status(int32_t status)
{
    if (status >= 128) return 127;
    if (status < 0) return STATUS_CLIENT_FAILED;
    return status;
}

bool recover_start_checks(recover_option_state &options, recover_run_state &run)
{
    recover_client_values &settings = recover_client_settings();
    // 1. exclude files
    if (exclusion_enabled()) {
        if (!settings.directed) {
            if (exclude_file_open() == 0) options.usage_error = true;
        } else {
            char **files = exclude_files();
            for (char **f = files; f != nullptr && *f != nullptr; f++)
                if ((*f)[0] == '.') {
                    msg_print(64278, 3, 32, "For Directed recovery, exclusion files must be full path\n");
                    options.usage_error = true;
                    break;
                }
        }
    }
    // 2. the GUI input descriptor
    if (const char *fdText = getenv("BXR_GUI_INPUT_FD")) {
        char *end = nullptr;
        errno = 0;
        long fd = strtol(fdText, &end, 10);
        const bool number = end != fdText && errno == 0;
        if (!number || fd < 0 || fd > __krzm_rpc_dtablesize()) {
            msg_print(18881, 2, 2, "Failed to open GUI input file descriptor: %s\n", STX_KIND_ERRTEXT,
                      strerror(2));
            run.status = STATUS_USAGE;
            return false;
        }
        FILE *stream = stdin;
        if (fd != 0) {
            stream = fdopen((int)fd, "r");
            if (stream == nullptr) {
                msg_print(18881, 2, 2, "Failed to open GUI input file descriptor: %s\n", STX_KIND_ERRTEXT,
                          strerror(errno));
                run.status = STATUS_USAGE;
                return false;
            }
            stdin = stream;
        }
        setvbuf(stream, guiInputBuffer, _IOLBF, sizeof guiInputBuffer);
    }
    // 3. the standard streams
    // (isatty reads the terminal attributes)
    if (!isatty(STDOUT_FILENO)) {
        setvbuf(stderr, stderrBuffer, _IOLBF, sizeof stderrBuffer);
        setvbuf(stdout, stdoutBuffer, _IOLBF, sizeof stdoutBuffer);
    }
    // 4. pass phrases, storage node, server
    vallist_free(Directed_passphrases);
    Directed_passphrases = nullptr;
    for (const std::string &p : options.pass_phrases)
        vallist_add(&Directed_passphrases, p.c_str());
    if (!settings.storage_node.empty())
        set_recover_attr("forced volume location", settings.storage_node.c_str());
    if (options.server.empty() && !run.client_independent) {
        if (char *found = bxr_findserver(options.local_host.c_str(), nullptr, Debug >= 2)) {
            options.server = found;
            free(found);
        }
    }
    // 5. directed recover
    if (settings.directed && !settings.directed_target.empty() &&
        !is_this_host(options, settings.directed_target.c_str())) {
        const char *target = settings.directed_target.c_str();
        if (get_asm_t_varp()->norecover >= 1) {
            msg_print(187831, 2, 2, "The -n option is not supported with the -R option.\n");
            options.usage_error = true;
        }
        const char *server = server_of(options);
        if (!bxr_is_valid_client(server, target)) {
            if (run.server_independent)
                msg_print(187832, 2, 2,
                          "Recover target '%s' is not properly configured for Veltrane Data Manager. Use the "
                          "option "
                          "-d '%s'.\n",
                          STX_KIND_HOST, target, STX_KIND_HOST, target);
            else
                msg_print(187833, 2, 2,
                          "Recover target '%s' is not properly configured on Brellix server '%s'.\n",
                          STX_KIND_HOST, target, STX_KIND_HOST, text_or_empty(server));
            run.status = STATUS_USAGE;
            return false;
        }
        if (!is_client_ndmp(server, target) && strchr("NORY", options.answer) == nullptr) {
            msg_print(
                97650, 2, 2,
                "For directed recovers, the -i flag must be supplied. Valid arguments are R, N, O or Y.\n");
            options.usage_error = true;
        }
        if (settings.stop_on_error) {
            msg_print(6540, 2, 2, "For directed recovers, the -u flag is not valid.\n");
            options.usage_error = true;
        }
    }
    return true;
}

void run_save_set_road(recover_option_state &options, recover_run_state &run)
{
    recover_client_values &settings = recover_client_settings();
    std::vector<std::string> &operands = recover_road_operands();
    const char *server = server_of(options);
    if (run.ids_given == 0) run.ids_given = options.backup_ids.size();
    blockBasedRun = options.backup_method == 0;
    const bool selection = options.selection_given;

    // 6. the media database
    if (!options.annotations.empty() || !options.backup_ids.empty()) {
        mmdb_server(server);
        mmdb_control(1);
        if (run.client_independent) {
            attrlist copy = attrlist_dup(get_recover_attrs());
            mmdb_set_server_independent(1, copy);
            attrlist_free(copy);
        }
        if (mmdb_getstatus() < 0) {
            std::string why;
            try {
                errfailure::raise(mmdb_get_error());
            } catch (const errfailure &x) {
                why = error_text(x);
            }
            msg_print(69926, 2, 2, "Cannot contact media database on %s: %s\n", STX_KIND_HOST,
                      text_or_empty(server), STX_KIND_ERRTEXT, why.c_str());
            run.status = STATUS_USAGE;
            return;
        }
    }
    // 7. the selection
    if (selection && !Indexbr_retrieve && !options.backup_ids.empty() && !select_save_set(options, run))
        return;

    // 8. the recover job
    if (!(options.ui_mode || (!selection && options.browse_mode) || run.client_independent)) {
        bool adhoc = false;
        if (!blockBasedRun) adhoc = open_adhoc_log(nullptr, 0) == 0;
        if (!options.input_from_file) {
            try {
                errfailure::raise(recover_job_start(server));
            } catch (const errfailure &x) { // a job not registered is only a warning
                if (Vflag >= 2)
                    msg_print(0, 2, 2, "Warning: Failed to initialize recover job with bxrjobd: %s\n",
                              STX_KIND_ERRTEXT, error_text(x));
            }
        }
        if (adhoc) set_adhoc_output_path(0);
        run.job_registered = true;
    }
    // 9. the media-index switch of bxrmedi_recover: the recover client keeps none (it always uses the
    // media index), so there is nothing to clear.

    // 10. annotations
    if (Indexbr_retrieve) {
        for (const std::string &a : options.annotations) {
            try {
                select_annotation(options, run, a);
            } catch (const errfailure &x) {
                post_failure(x);
                run.status = STATUS_USAGE;
                return;
            }
        }
    }
    // 11. backup identifiers
    bool staging = false;
    for (const std::string &id : options.backup_ids) {
        try {
            select_backup_id(options, run, id, staging);
        } catch (const errfailure &x) {
            post_failure(x);
            run.status = STATUS_USAGE;
            return;
        }
    }
    // 12. the working folder
    if (options.usage_error || !settings.directed) {
        char cwd[BROWSE_PATH_SIZE];
        if (getcwd(cwd, sizeof cwd) == nullptr) {
            msg_print(69928, 2, 2, "Cannot get current working directory.\n");
            run.status = STATUS_USAGE;
            return;
        }
        native_to_browse(cwd, Cwd);
    } else {
        kp_strlcpy(Cwd, "/", sizeof Cwd);
    }
    // 13. relocation
    if (options.destination_given && !relocate(options, run)) {
        run.status = STATUS_USAGE;
        return;
    }
    // 14. Windows operands in the index form
    if (selection && get_client_namespace() == NS_WIN) {
        for (std::string &op : operands) {
            const char *p = op.c_str();
            if (p[0] == '/') p++;
            if (isalpha((unsigned char)p[0]) && p[1] == ':' && (p[2] == '/' || p[2] == '\\')) {
                char index[BROWSE_PATH_SIZE];
                op = native_to_index(op.c_str(), index);
            }
        }
    }
    // 15. -r without a selection
    if (!options.target_volume.empty() && !selection) {
        msg_print(
            94676, 3, 2,
            "ERROR: Block Based Backup image recovery target volume was specified, but ssid[/clone id] was "
            "not specified\n");
        run.status = STATUS_USAGE;
        return;
    }
    if (!selection || options.usage_error) {
        // 16. usage
        if (options.usage_error ||
            (options.browse_mode && (operands.size() > 1 || !options.input_path.empty())) ||
            (!options.browse_mode && operands.empty() && options.input_path.empty())) {
            print_usage_lines();
            run.status = STATUS_USAGE;
            return;
        }
        // 17. the destination-required flag: the recover client never requires one.
        if (options.browse_mode)
            browse(options, run);
        else
            recover_paths(options, run);
        return;
    }
    recover_selection(options, run, staging);
}

void finish_recover_roads(recover_option_state &options, recover_run_state &run)
{
    // 22. the recover job
    if (run.job_registered) {
        if (recover_client == nullptr)
            set_recover_client(!options.client.empty() ? options.client.c_str() : options.local_host.c_str());
        if (!options.input_from_file) {
            try {
                errfailure::raise(recover_job_end(run.status != 0 ? 1 : 0));
            } catch (const errfailure &x) { // the run's status is already settled
                if (Vflag >= 1)
                    msg_print(80318, 2, 2, "Encountered an error finalizing recover job: %s\n",
                              STX_KIND_ERRTEXT, error_text(x));
            }
        }
        run.job_registered = false;
    }
    // 23. clean-up
    recover_client_values &settings = recover_client_settings();
    options.server.clear();
    options.client.clear();
    options.annotations.clear();
    options.pass_phrases.clear();
    vallist_free(Directed_passphrases);
    Directed_passphrases = nullptr;
    attrlist_free(settings.extra_attributes);
    settings.extra_attributes = nullptr;
    bbb_recover_ctx_free(run.bbb_ctx);
    run.bbb_ctx = nullptr;
    const bool imageTarget = !options.target_volume.empty();
    options.target_volume.clear();
    ss_free(run.save_set);
    run.save_set = nullptr;
    options.request_path.clear();
    settings.directed_target.clear();
    settings.storage_node.clear();
    recover_road_operands().clear();
    indexbr_entry_done();
    if (exclusion_enabled()) reset_exclude();
    if (run.server_independent && blockBasedRun && run.ids_given >= 2 && run.ids_left < run.ids_given &&
        !imageTarget) {
        msg_print(189560, 55000, 2, "Unable to recover files from multiple backups.\n");
        run.status = -1;
    }
    blockBasedRun = false;
}

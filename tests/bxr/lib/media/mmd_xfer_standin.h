// A loopback stand-in media daemon (program 390104 version 5 on 127.0.0.1, a
// port of its own, not in any port mapper) serving the save-session,
// immediate-mode and direct-file procedures. Each answer is set by the case
// beforehand; what the daemon received is kept for the case to check. A
// one-way or batched message has been handled once a later request on the
// same connection has been answered (the daemon serves one thread in order).
#pragma once

#include "bxr/lib/media/mmd.h"
#include "bxr/lib/media/mmd_clnt.h"
#include "bxr/lib/rap/mmdb_xdrutil.h"
#include "rpc/lib/clnt_tcp.h"
#include "rpc/lib/rpc_state.h"
#include "rpc/lib/svc.h"
#include "rpc/lib/xdr_liblocal.h"
#include "rpc/lib/xdr_untyped.h"
#include "tests/rpc/support/svc_tcp.h"
#include "tests/support/tempdir.h"

#include <arpa/inet.h>
#include <errno.h>
#include <fstream>
#include <future>
#include <gtest/gtest.h>
#include <mutex>
#include <netinet/in.h>
#include <stdlib.h>
#include <string.h>
#include <string>
#include <sys/mount.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace xferstandin
{

// Cases with the stand-in run under tests/support/netns-run: the RPC runtime wants both loopbacks named,
// so the case gives its mount namespace a hosts file of its own.
class netns : public ::testing::Test
{
  protected:
    // Prepares the hosts file and then mounts it. The test body runs only if this neither skips
    // nor fails.
    void SetUp() override
    {
        // This check has to come before the mount, which is meant for a private mount namespace
        // and not for the hosts file of the whole machine.
        if (getenv("KP_IN_NETNS") == nullptr) GTEST_SKIP() << "runs under tests/support/netns-run";
        std::string hosts = dir.path() + "/hosts";
        // The array starts zeroed and the call may fill only 255 of its 256 bytes, so the name
        // stays terminated even if it is cut short, and is empty if the call fails.
        char host[256] = "";
        gethostname(host, sizeof host - 1);
        // The stream is a temporary, so the file is flushed and closed at the end of this
        // statement, before it is mounted.
        std::ofstream(hosts) << "127.0.0.1 localhost " << host << "\n::1 localhost ip6-localhost\n";
        ASSERT_EQ(mount(hosts.c_str(), "/etc/hosts", nullptr, MS_BIND, nullptr), 0) << strerror(errno);
        // Reached only when the mount succeeded, since the assertion above returns from SetUp
        // otherwise.
        mounted = true;
    }
    void TearDown() override
    {
        // TearDown also runs after a skipped or failed SetUp, so the flag keeps it from unmounting
        // something this case did not mount.
        if (mounted) umount("/etc/hosts");
    }
    // Holds the file behind the mount. As a member it is destroyed after TearDown, so the mount is
    // released first.
    kptest::tempdir dir;
    bool mounted = false;
};

// Runs the service loop on a thread of its own for as long as the object lives. A case sets the
// answer fields, sends requests through a client handle, and then compares the record fields with
// what it sent.
struct daemon {
    // The dispatch callback receives only the request and the transport, so it finds the object
    // through this pointer. It follows that only one daemon can exist at a time.
    static inline daemon *self = nullptr;
    std::thread thread;
    volatile int stop = 0;
    // Filled in by the service thread before the constructor returns; -1 means that the listener
    // or the registration failed.
    int port = 0;
    std::mutex mutex;

    // Answers.
    std::string shm_name = "/kp-chunks";   // immediate set-up: shared file offered ("" refuses)
    unsigned long shm_size = 1048576;      // and its size
    bool iclone = true;                    // immediate clone set-up accepted
    std::string df_name = "/dev1/ss/4242"; // direct file named by set-up, save and retrieve ("" none)
    uint64_t df_expected = 0;              // final pre-commit accepted at exactly these bytes
    uint64_t room = 0;                     // more room granted up to these bytes
    bool save_error_answer = true;         // answer to a save-error report
    int sstart_status = MM_SUCCESS;        // status of a save-set start
    bool sstartnew_2_served = true;        // false: procedure 65 unavailable (an older daemon)
    int send_retries = 0;                  // "retry" answers before a send succeeds
    int send_status = MM_SUCCESS;          // then this status
    int cr_status = MM_SUCCESS;            // answer to a checkpoint update
    bool cr_served = true;                 // false: procedure 66 unavailable
    int handoff_status = MM_SUCCESS;       // answer to a hand-off
    int active_status = MM_SUCCESS;        // answer to the active-session query

    // What arrived.
    std::vector<ichunk_t> ichunks;                                // chunk references, in order
    // Only a count is kept, because this message carries no arguments.
    int bufferdone = 0;                                           // buffer-done messages
    std::vector<dfa_setup_info> setups;                           // direct-file set-ups
    // Set-up, save and retrieve requests all append here, so the index does not match that of the
    // set-ups alone.
    std::vector<char> seps;                                       // their path separators
    std::vector<std::pair<uint64_t, bool_t>> precommits;          // pre-commits: bytes, progress flag
    std::vector<std::string> save_errors;                         // save-error texts
    std::vector<uint64_t> bcnts;                                  // byte counts of recover sessions
    std::vector<uint32_t> bcnt_sessions;                          // and their sessions
    std::string data;                                             // chunk bytes, concatenated
    int empty_chunks = 0;                                         // chunk records without data (keep-alives)
    std::vector<uint64_t> marks;                                  // file counts of marks
    std::vector<bool_t> forces;                                   // force flags of the sends, in order
    std::vector<uint64_t> send_files;                             // file counts of the sends
    std::vector<std::string> send_attrs;                          // "sent" attribute of the send64_2 calls
    // Filled before a request is looked at, so procedures answered as unavailable and requests
    // that fail to decode are listed too.
    std::vector<int> procs;                                       // every procedure number served, in order
    std::vector<uint32_t> jobids;                                 // job ids of the old-style starts
    ssid_t next_ssid = {};                                        // id handed out by a start
    std::vector<std::pair<uint64_t, uint64_t>> cr_updates;        // checkpoint updates: files, bytes
    std::vector<int> statuses;                                    // backup statuses reported
    std::vector<uint64_t> status_bytes;                           // and their byte counts
    std::vector<std::pair<std::string, uint32_t>> setup_sessions; // save-session set-ups
    std::vector<handoff_cmd> handoffs;                            // hand-off commands

    // Returns only once the thread has either a listening port or a failure to report, so a case
    // can connect straight away.
    daemon()
    {
        // Has to be set before the thread starts, because the first request may be dispatched as
        // soon as the listener is up.
        self = this;
        // A non-zero pattern makes the id differ from a zeroed reply, so a case can tell that it
        // really came from the daemon.
        memset(next_ssid.bytes, 0x31, sizeof next_ssid.bytes);
        std::promise<void> ready;
        // The promise is a local captured by reference, which works because the constructor waits
        // on it before leaving.
        thread = std::thread([this, &ready] {
            SVCXPRT *l = svctcp_create_listener(0);
            bool ok = l != nullptr && svc_register_and_auth(l, MMD_PROG, MMD_VERS, dispatch, 0, 0);
            port = ok ? l->xp_port : -1;
            // Signalled on failure as well; otherwise the constructor would wait for ever on a
            // listener that could not be made.
            ready.set_value();
            if (ok) svctcp_run(&stop, 50);
            svc_release_state(get_rpc_t_varp()); // with its callouts: nothing was put in a port mapper
        });
        ready.get_future().wait();
    }
    // The order matters: the loop is told to stop, the thread is joined, and only then is the
    // pointer cleared, because a request still being served reads it.
    ~daemon()
    {
        stop = 1;
        thread.join();
        self = nullptr;
    }

    // Decodes a request's arguments. On true the caller owns what was decoded and must hand it to
    // done after replying; on false the error reply has been sent and the memory released, so the
    // caller just returns.
    template <class A, bool_t (*F)(XDR *, A *)> static bool args(SVCXPRT *xprt, A *a)
    {
        // XDR decoding allocates memory where it finds a null pointer and writes through a pointer
        // that is already set, so stack garbage here would be taken for a destination.
        memset(a, 0, sizeof *a);
        if (xprt->xp_ops->xp_getargs(xprt, mmdbxdr::thunk<A, F>, a)) return true;
        // A decode that failed part way may already have allocated some fields, and these are
        // released before the error is reported.
        xprt->xp_ops->xp_freeargs(xprt, mmdbxdr::thunk<A, F>, a);
        __krzm_svcerr_decode(xprt);
        return false;
    }
    // Belongs after the reply, since several replies carry values taken from the decoded
    // arguments.
    template <class A, bool_t (*F)(XDR *, A *)> static void done(SVCXPRT *xprt, A *a)
    {
        xprt->xp_ops->xp_freeargs(xprt, mmdbxdr::thunk<A, F>, a);
    }
    // The XDR routine reads a bool_t through a pointer, and that type is wider than bool, so the
    // value is converted into a local of the right type first.
    static void reply_bool(SVCXPRT *xprt, bool yes)
    {
        bool_t b = yes ? 1 : 0;
        __krzm_svc_sendreply(xprt, mmdbxdr::thunk<bool_t, __krzm_xdr_bool>, &b);
    }
    // The text is not copied. The callers pass string literals and only encode the record, so it
    // must not be given to a routine that frees its fields.
    static errinfo failure(const char *text)
    {
        errinfo e = {};
        e.code = 55000;
        e.text = (char *)text;
        return e;
    }
    // Shared by the three start procedures that answer with this record. The id and save time are
    // filled in even when the status is a failure, so a client has to go by the status.
    void start_reply(SVCXPRT *xprt)
    {
        sstart_reply r = {};
        r.status = sstart_status;
        r.ssid = next_ssid;
        r.savetime = 1700000500;
        if (sstart_status != MM_SUCCESS) r.err = failure("no device for the save");
        __krzm_svc_sendreply(xprt, mmdbxdr::thunk<sstart_reply, xdr_sstart_reply>, &r);
    }

    // Static because the RPC layer wants a plain callback. Most cases follow one pattern: decode,
    // record, reply if the procedure has an answer, then release the arguments.
    static void dispatch(struct svc_req *rq, SVCXPRT *xprt)
    {
        daemon *d = self;
        // Held for the whole request, so a case that takes the same mutex sees a request's records
        // either complete or not at all.
        std::lock_guard<std::mutex> g(d->mutex);
        d->procs.push_back((int)rq->rq_proc);
        switch (rq->rq_proc) {
        case MM_NULL_PROC:
            __krzm_svc_sendreply(xprt, __krzm_xdr_void, nullptr);
            return;
        case MM_ICHUNK_SETUP64_PROC: {
            MM_ICHUNK_SETUP64_args a;
            if (!args<MM_ICHUNK_SETUP64_args, xdr_MM_ICHUNK_SETUP64_args>(xprt, &a)) return;
            ichunk_setup_results r = {};
            r.shm_name = (char *)d->shm_name.c_str();
            // A size of 0 is how the refusal is expressed; the name is still sent. A case can also
            // refuse by clearing shm_name while the version matches.
            r.size = a.version == 102006790 ? d->shm_size : 0; // another version: refused
            r.hdr_off = 64;
            __krzm_svc_sendreply(xprt, mmdbxdr::thunk<ichunk_setup_results, xdr_ichunk_setup_results>, &r);
            done<MM_ICHUNK_SETUP64_args, xdr_MM_ICHUNK_SETUP64_args>(xprt, &a);
            return;
        }
        case MM_ICLONE_SETUP_PROC: {
            MM_ICLONE_SETUP_args a;
            if (!args<MM_ICLONE_SETUP_args, xdr_MM_ICLONE_SETUP_args>(xprt, &a)) return;
            reply_bool(xprt, d->iclone);
            done<MM_ICLONE_SETUP_args, xdr_MM_ICLONE_SETUP_args>(xprt, &a);
            return;
        }
        case MM_ICHUNK64_PROC: { // one-way
            MM_ICHUNK64_args a;
            if (!args<MM_ICHUNK64_args, xdr_MM_ICHUNK64_args>(xprt, &a)) return;
            // The references are copied out before the decoded array is released; an empty list
            // simply adds nothing.
            for (uint32_t i = 0; i < a.chunks.ichunks_len; i++)
                d->ichunks.push_back(a.chunks.ichunks_val[i]);
            done<MM_ICHUNK64_args, xdr_MM_ICHUNK64_args>(xprt, &a);
            return;
        }
        case MM_ONE_ICHUNK64_PROC: { // batched
            MM_ONE_ICHUNK64_args a;
            if (!args<MM_ONE_ICHUNK64_args, xdr_MM_ONE_ICHUNK64_args>(xprt, &a)) return;
            d->ichunks.push_back(a.chunk);
            done<MM_ONE_ICHUNK64_args, xdr_MM_ONE_ICHUNK64_args>(xprt, &a);
            return;
        }
        case MM_BUFFERDONE_PROC:
            d->bufferdone++;
            return;
        case MM_DIRECT_FILE_SETUP_PROC: {
            MM_DIRECT_FILE_SETUP_args a;
            if (!args<MM_DIRECT_FILE_SETUP_args, xdr_MM_DIRECT_FILE_SETUP_args>(xprt, &a)) return;
            // The record is optional in the message. Without it only the separator is noted, and
            // the reply is the same.
            if (a.info != nullptr) d->setups.push_back(*a.info);
            d->seps.push_back(a.sep);
            dfa_setup_reply r = {(char *)d->df_name.c_str(), nullptr};
            // The list gets one alternative made from the main name: "/dev1/ss/4242" gives
            // "/dev1/ss/4242.alt". An empty name leaves the list empty, so nothing is offered.
            if (!d->df_name.empty()) vallist_add(&r.names, (d->df_name + ".alt").c_str());
            __krzm_svc_sendreply(xprt, mmdbxdr::thunk<dfa_setup_reply, xdr_dfa_setup_reply>, &r);
            // Only the list was allocated here; the name in the reply still belongs to the
            // daemon's string and is left alone.
            vallist_free(r.names);
            done<MM_DIRECT_FILE_SETUP_args, xdr_MM_DIRECT_FILE_SETUP_args>(xprt, &a);
            return;
        }
        case MM_DIRECT_FILE_SAVE_PROC: {
            MM_DIRECT_FILE_SAVE_args a;
            if (!args<MM_DIRECT_FILE_SAVE_args, xdr_MM_DIRECT_FILE_SAVE_args>(xprt, &a)) return;
            d->seps.push_back(a.sep);
            // The routine encodes through a pointer to the string pointer, so a variable is needed
            // to take the address of.
            char *name = (char *)d->df_name.c_str();
            __krzm_svc_sendreply(xprt, mmdbxdr::thunk<char *, xdr_bxrname>, &name);
            done<MM_DIRECT_FILE_SAVE_args, xdr_MM_DIRECT_FILE_SAVE_args>(xprt, &a);
            return;
        }
        case MM_DIRECT_FILE_PRECOMMIT_PROC: {
            MM_DIRECT_FILE_PRECOMMIT_args a;
            if (!args<MM_DIRECT_FILE_PRECOMMIT_args, xdr_MM_DIRECT_FILE_PRECOMMIT_args>(xprt, &a)) return;
            d->precommits.push_back({a.nbytes, a.progress});
            // With df_expected at 8192, a final report of 8192 bytes is accepted and one of 8191
            // is refused. At the default of 0, only an empty file passes.
            if (!a.progress) reply_bool(xprt, a.nbytes == d->df_expected); // a progress report is one-way
            done<MM_DIRECT_FILE_PRECOMMIT_args, xdr_MM_DIRECT_FILE_PRECOMMIT_args>(xprt, &a);
            return;
        }
        case MM_DIRECT_FILE_MORE_ROOM_PROC: {
            MM_DIRECT_FILE_MORE_ROOM_args a;
            if (!args<MM_DIRECT_FILE_MORE_ROOM_args, xdr_MM_DIRECT_FILE_MORE_ROOM_args>(xprt, &a)) return;
            // The limit is inclusive: with room at 4096, a request for 4096 bytes is granted and
            // one for 4097 is refused.
            reply_bool(xprt, a.nbytes <= d->room);
            done<MM_DIRECT_FILE_MORE_ROOM_args, xdr_MM_DIRECT_FILE_MORE_ROOM_args>(xprt, &a);
            return;
        }
        case MM_DIRECT_FILE_SAVE_ERROR_PROC: {
            MM_DIRECT_FILE_SAVE_ERROR_args a;
            if (!args<MM_DIRECT_FILE_SAVE_ERROR_args, xdr_MM_DIRECT_FILE_SAVE_ERROR_args>(xprt, &a)) return;
            d->save_errors.push_back(a.text != nullptr ? a.text : "");
            reply_bool(xprt, d->save_error_answer);
            done<MM_DIRECT_FILE_SAVE_ERROR_args, xdr_MM_DIRECT_FILE_SAVE_ERROR_args>(xprt, &a);
            return;
        }
        case MM_DIRECT_FILE_RETRIEVE_PROC: {
            MM_DIRECT_FILE_RETRIEVE_args a;
            if (!args<MM_DIRECT_FILE_RETRIEVE_args, xdr_MM_DIRECT_FILE_RETRIEVE_args>(xprt, &a)) return;
            d->seps.push_back(a.sep);
            // The reply is a chain of locals, list to chunk to range, describing one range with
            // the values 0 and 8192. They need to live only until the reply is encoded, and none
            // of them is freed.
            clist_t range = {0, 8192, 0};
            rchnk_t chunk = {1, &range, nullptr};
            rlist_t rl = {&chunk, 7, d->next_ssid, 0, nullptr};
            dirct_file_rlist_t r = {a.rsid, d->next_ssid, (char *)d->df_name.c_str(), (char *)"", &rl};
            __krzm_svc_sendreply(xprt, mmdbxdr::thunk<dirct_file_rlist_t, xdr_dirct_file_rlist_t>, &r);
            done<MM_DIRECT_FILE_RETRIEVE_args, xdr_MM_DIRECT_FILE_RETRIEVE_args>(xprt, &a);
            return;
        }
        case MM_DIRECT_FILE_RETRIEVE_BCNT_PROC: { // one-way
            MM_DIRECT_FILE_RETRIEVE_BCNT_args a;
            if (!args<MM_DIRECT_FILE_RETRIEVE_BCNT_args, xdr_MM_DIRECT_FILE_RETRIEVE_BCNT_args>(xprt, &a))
                return;
            // Both vectors grow together, so the same index gives the session and its byte count.
            d->bcnt_sessions.push_back(a.rsid);
            d->bcnts.push_back(a.nbytes);
            done<MM_DIRECT_FILE_RETRIEVE_BCNT_args, xdr_MM_DIRECT_FILE_RETRIEVE_BCNT_args>(xprt, &a);
            return;
        }
        case MM_SSTART64_PROC: {
            MM_SSTART64_args a;
            if (!args<MM_SSTART64_args, xdr_MM_SSTART64_args>(xprt, &a)) return;
            d->start_reply(xprt);
            done<MM_SSTART64_args, xdr_MM_SSTART64_args>(xprt, &a);
            return;
        }
        case MM_SSTARTNEW_2_PROC: {
            // Refused before decoding, as a server without the procedure would do, so a case can
            // watch a client turn to an older start procedure.
            if (!d->sstartnew_2_served) {
                __krzm_svcerr_noproc(xprt);
                return;
            }
            MM_SSTARTNEW_2_args a;
            if (!args<MM_SSTARTNEW_2_args, xdr_MM_SSTARTNEW_2_args>(xprt, &a)) return;
            d->start_reply(xprt);
            done<MM_SSTARTNEW_2_args, xdr_MM_SSTARTNEW_2_args>(xprt, &a);
            return;
        }
        case MM_SSTARTNEW_PROC: {
            MM_SSTARTNEW_args a;
            if (!args<MM_SSTARTNEW_args, xdr_MM_SSTARTNEW_args>(xprt, &a)) return;
            d->jobids.push_back(a.jobid);
            d->start_reply(xprt);
            done<MM_SSTARTNEW_args, xdr_MM_SSTARTNEW_args>(xprt, &a);
            return;
        }
        case MM_SSTART_EXT_PROC: {
            MM_SSTART_EXT_args a;
            if (!args<MM_SSTART_EXT_args, xdr_MM_SSTART_EXT_args>(xprt, &a)) return;
            // The two locals are linked into the reply only on success; a refused start sends
            // empty lists together with the error.
            ssids_info_lst info = {nullptr, d->next_ssid, d->next_ssid, 3};
            ssid_lst ids = {nullptr, d->next_ssid};
            sstart_ext_reply r = {};
            r.status = d->sstart_status;
            if (r.status == MM_SUCCESS) {
                r.info.infos = &info;
                r.info.ssids = &ids;
            } else {
                r.err = failure("clone start refused");
            }
            __krzm_svc_sendreply(xprt, mmdbxdr::thunk<sstart_ext_reply, xdr_sstart_ext_reply>, &r);
            done<MM_SSTART_EXT_args, xdr_MM_SSTART_EXT_args>(xprt, &a);
            return;
        }
        case MM_CHUNK64_PROC: { // batched, or one-way when empty
            MM_CHUNK64_args a;
            if (!args<MM_CHUNK64_args, xdr_MM_CHUNK64_args>(xprt, &a)) return;
            if (a.chunk.chunk_len == 0) d->empty_chunks++;
            // The explicit length keeps zero bytes in the data. An empty chunk may arrive with a
            // null pointer, for which the empty string stands in.
            d->data.append(a.chunk.chunk_val != nullptr ? a.chunk.chunk_val : "", a.chunk.chunk_len);
            done<MM_CHUNK64_args, xdr_MM_CHUNK64_args>(xprt, &a);
            return;
        }
        case MM_MARK64_PROC: {
            MM_MARK64_args a;
            if (!args<MM_MARK64_args, xdr_MM_MARK64_args>(xprt, &a)) return;
            // Marks get no reply, so a case has to wait for a later answered request before
            // reading this.
            d->marks.push_back(a.nfiles);
            done<MM_MARK64_args, xdr_MM_MARK64_args>(xprt, &a);
            return;
        }
        case MM_SEND64_PROC:
        case MM_SEND64_2_PROC: {
            // The form without attributes is seen through a.
            MM_SEND64_2_args a = {};
            MM_SEND64_args one = {};
            bool two = rq->rq_proc == MM_SEND64_2_PROC;
            // Just one of the two records is decoded, by the routine that matches the procedure,
            // and the same one is released at the end; the other stays zeroed.
            if (two ? !args<MM_SEND64_2_args, xdr_MM_SEND64_2_args>(xprt, &a)
                    : !args<MM_SEND64_args, xdr_MM_SEND64_args>(xprt, &one))
                return;
            // Copies the fields both forms share, so the recording below need not know which form
            // arrived. The commas keep the three assignments under the one condition.
            if (!two) a.ssid = one.ssid, a.force = one.force, a.nfiles = one.nfiles;
            d->forces.push_back(a.force);
            d->send_files.push_back(a.nfiles);
            // The status is chosen before the counter drops. With send_retries at 2, the first two
            // sends get MM_RETRY and the third gets send_status; counting down first would lose
            // one retry.
            int status = d->send_retries > 0 ? MM_RETRY : d->send_status;
            if (d->send_retries > 0) d->send_retries--;
            if (two) {
                // The value belongs to the decoded list, so it is copied into a string before the
                // arguments are released. A missing attribute is recorded as an empty string.
                const char *v = attrlist_getvalue(a.attrs, "sent");
                d->send_attrs.push_back(v != nullptr ? v : "");
                send_reply r = {};
                r.status = status;
                r.value = 77;
                if (status == MM_SUCCESS) attrlist_add(&r.attrs, "answer", "yes");
                // A retry answer counts as not successful here, so it carries an error text too.
                if (status != MM_SUCCESS) r.err = failure("send refused");
                __krzm_svc_sendreply(xprt, mmdbxdr::thunk<send_reply, xdr_send_reply>, &r);
                attrlist_free(r.attrs);
                done<MM_SEND64_2_args, xdr_MM_SEND64_2_args>(xprt, &a);
            } else {
                mm_reply r = {status, {}};
                if (status != MM_SUCCESS) r.err = failure("send refused");
                __krzm_svc_sendreply(xprt, mmdbxdr::thunk<mm_reply, xdr_mm_reply>, &r);
                done<MM_SEND64_args, xdr_MM_SEND64_args>(xprt, &one);
            }
            return;
        }
        case MM_CR_UPDATE64_PROC: {
            if (!d->cr_served) {
                __krzm_svcerr_noproc(xprt);
                return;
            }
            MM_CR_UPDATE64_args a;
            if (!args<MM_CR_UPDATE64_args, xdr_MM_CR_UPDATE64_args>(xprt, &a)) return;
            d->cr_updates.push_back({a.nfiles, a.nbytes});
            mm_reply r = {d->cr_status, {}};
            if (r.status != MM_SUCCESS) r.err = failure("checkpoint refused");
            __krzm_svc_sendreply(xprt, mmdbxdr::thunk<mm_reply, xdr_mm_reply>, &r);
            done<MM_CR_UPDATE64_args, xdr_MM_CR_UPDATE64_args>(xprt, &a);
            return;
        }
        case MM_SET_BACKUP_STATUS_PROC: {
            MM_SET_BACKUP_STATUS_args a;
            if (!args<MM_SET_BACKUP_STATUS_args, xdr_MM_SET_BACKUP_STATUS_args>(xprt, &a)) return;
            d->statuses.push_back(a.status);
            d->status_bytes.push_back(a.nbytes);
            // The refusal depends on the reported status itself and not on a setting: a case that
            // reports 9 gets MM_FAILURE, other values succeed.
            mm_reply r = {a.status == 9 ? MM_FAILURE : MM_SUCCESS, {}};
            if (r.status != MM_SUCCESS) r.err = failure("status refused");
            __krzm_svc_sendreply(xprt, mmdbxdr::thunk<mm_reply, xdr_mm_reply>, &r);
            done<MM_SET_BACKUP_STATUS_args, xdr_MM_SET_BACKUP_STATUS_args>(xprt, &a);
            return;
        }
        case MM_SETUP_SAVE_SESSION_PROC: { // one-way
            MM_SETUP_SAVE_SESSION_args a;
            if (!args<MM_SETUP_SAVE_SESSION_args, xdr_MM_SETUP_SAVE_SESSION_args>(xprt, &a)) return;
            d->setup_sessions.push_back({a.name != nullptr ? a.name : "", a.value});
            done<MM_SETUP_SAVE_SESSION_args, xdr_MM_SETUP_SAVE_SESSION_args>(xprt, &a);
            return;
        }
        case MM_HANDOFF_PROC: {
            MM_HANDOFF_args a;
            if (!args<MM_HANDOFF_args, xdr_MM_HANDOFF_args>(xprt, &a)) return;
            d->handoffs.push_back(a.cmd);
            mm_handoff_reply r = {};
            r.status = d->handoff_status;
            r.info = a.info;
            // The client's record comes back with one field raised by 1000, for example 5 as 1005,
            // so a case can tell the answer from its own argument.
            r.info.c += 1000;
            if (r.status != MM_SUCCESS) r.err = failure("hand-off refused");
            __krzm_svc_sendreply(xprt, mmdbxdr::thunk<mm_handoff_reply, xdr_mm_handoff_reply>, &r);
            done<MM_HANDOFF_args, xdr_MM_HANDOFF_args>(xprt, &a);
            return;
        }
        case MM_GET_ACTIVE_SESSIONID_PROC: {
            MM_GET_ACTIVE_SESSIONID_args a;
            if (!args<MM_GET_ACTIVE_SESSIONID_args, xdr_MM_GET_ACTIVE_SESSIONID_args>(xprt, &a)) return;
            activesession_reply r = {};
            r.status = d->active_status;
            // A successful answer carries the attribute and a failed one the error, never both.
            if (r.status == MM_SUCCESS) attrlist_add(&r.attrs, "session id", "12");
            if (r.status != MM_SUCCESS) r.err = failure("no active session");
            __krzm_svc_sendreply(xprt, mmdbxdr::thunk<activesession_reply, xdr_activesession_reply>, &r);
            attrlist_free(r.attrs);
            done<MM_GET_ACTIVE_SESSIONID_args, xdr_MM_GET_ACTIVE_SESSIONID_args>(xprt, &a);
            return;
        }
        // Procedures without a case above are answered as unavailable, so a client gets an error
        // at once and does not wait for its time-out.
        default:
            __krzm_svcerr_noproc(xprt);
        }
    }
};

// A media handle connected straight to the stand-in (no port mapper, no authentication).
struct handle {
    mm_handle h = {};
    // A negative socket asks the TCP client constructor to open and connect one itself and to
    // store it here.
    int sock = -1;
    explicit handle(int port)
    {
        struct sockaddr_in sin;
        memset(&sin, 0, sizeof sin);
        sin.sin_family = AF_INET;
        sin.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        // The port is given in network byte order and is not 0, which is why no port mapper is
        // asked for it.
        sin.sin_port = htons((uint16_t)port);
        h.clnt =
            __krzm_clnttcp_create((struct sockaddr *)&sin, MMD_PROG, MMD_VERS, &sock, MMD_SENDSZ, MMD_RECVSZ);
        h.vers = MMD_VERS;
    }
    ~handle()
    {
        // The client is null when the connection could not be made, and there is then nothing to
        // destroy.
        if (h.clnt != nullptr) CLNT_DESTROY(h.clnt);
        if (sock >= 0) close(sock);
        free(h.host);
    }
    // Waits until the daemon has handled every message sent before: a request it answers.
    bool sync() { return clntmm_null_5(h.clnt) != 0; }
};

} // namespace xferstandin

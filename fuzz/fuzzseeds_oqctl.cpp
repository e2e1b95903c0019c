// Seeds of the save side's reader of the dedup engine's control messages:
// each message the protocol has, written by our own sender onto a socket.
#include "bxr/lib/sfhead.h"
#include "bxr/oqctl/oqctl.h"

#include <string>
#include <sys/socket.h>
#include <unistd.h>
#include <utility>
#include <vector>

namespace
{

// The bytes msg_send puts on the wire for a message of procedure with body.
std::string sent(uint32_t procedure, uint32_t type, void *body)
{
    // The sender writes to sv[0] and the bytes are collected from sv[1]. Nothing reads until
    // msg_send has returned, so a message has to fit into the socket's buffer.
    int sv[2];
    if (socketpair(AF_UNIX, SOCK_STREAM, 0, sv) != 0) return std::string();
    oqctl_conn *c = oqctl_conn_create(sv[0], nullptr);
    const oqctl_proc *p = oqctl_proc_lookup(procedure, OQCTL_VERSION);
    oqctl_msg m = {};
    m.procedure = procedure;
    m.sequence = 1;
    m.type = type;
    // A reply names the request it answers, here sequence 1; a request carries 0.
    m.reply_sequence = type == OQCTL_REPLY ? 1 : 0;
    m.body = body;
    // The same procedure has one encoder for its arguments and another for its reply, and type
    // picks between them. An unknown procedure leaves the encoder null.
    m.proc = p == nullptr ? nullptr : type == OQCTL_REPLY ? p->reply : p->args;
    msg_send(c, &m);
    // The connection is shut down before the reading starts, because the loop below ends when read
    // reports end of stream, which needs the writing end to be gone.
    oqctl_shutdown(c);
    std::string bytes;
    char chunk[4096];
    for (ssize_t n; (n = read(sv[1], chunk, sizeof chunk)) > 0;)
        bytes.append(chunk, (size_t)n);
    close(sv[1]);
    return bytes;
}

} // namespace

std::vector<std::pair<std::string, std::string>> oqctlmsg_seed_inputs()
{
    std::vector<std::pair<std::string, std::string>> out;
    oqctl_connect_args conn = {OQCTL_CONNECTED, 1, (char *)""};
    oqctl_logmsg_args log = {OQCTL_LOG_WARNING, 0, (char *)"engine says"};
    oqctl_envlist env = {};
    oqctl_envlist_add(&env, "size", "10");
    oqctl_envlist_add(&env, "De-Dup session id", "42");
    // env is copied by value here and again into genv, so its entries are added beforehand and it
    // is freed once, after the last message was sent.
    oqctl_halted_args halt = {OQCTL_STATE_HALTED, OQCTL_HALT_SUCCESSFUL, env};
    oqctl_status_reply ok = {0};
    oqctl_state_reply state = {0, 0, OQCTL_STATE_HALTED, OQCTL_HALT_SUCCESSFUL};
    oqctl_checkfile_reply found = {0, 1, (char *)"hash-1"};
    oqctl_getenv_reply genv = {0, env};
    saverec rec = {};
    rec.sr_filename = (char *)"/data/a";
    oqctl_checkfile_args check = {&rec};
    out.push_back({"connect", sent(OQCTL_NOTIFY_CONNECT, OQCTL_REQUEST, &conn)});
    out.push_back({"logmsg", sent(OQCTL_LOGMSG_POST, OQCTL_REQUEST, &log)});
    out.push_back({"halted", sent(OQCTL_NOTIFY_HALTED_STATUS, OQCTL_REQUEST, &halt)});
    out.push_back({"init_request", sent(OQCTL_INIT, OQCTL_REQUEST, &env)});
    out.push_back({"checkfile_request", sent(OQCTL_CHECKFILE, OQCTL_REQUEST, &check)});
    out.push_back({"open_reply", sent(OQCTL_OPEN, OQCTL_REPLY, &ok)});
    out.push_back({"state_reply", sent(OQCTL_GET_STATE, OQCTL_REPLY, &state)});
    out.push_back({"checkfile_reply", sent(OQCTL_CHECKFILE, OQCTL_REPLY, &found)});
    out.push_back({"getenv_reply", sent(OQCTL_GETENV, OQCTL_REPLY, &genv)});
    // The indexes follow the order of the calls above: connect, logmsg, state_reply, halted.
    // Inserting a message before them changes what this conversation contains.
    out.push_back({"session", out[0].second + out[1].second + out[6].second + out[2].second});
    oqctl_envlist_free(&env);
    return out;
}

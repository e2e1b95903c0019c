// The built-in network checks of the engine's diagnostics.
#include "quillet/run/netcheck.h"

#include "quillet/base/debug.h"
#include "quillet/base/ipaddr.h"
#include "quillet/base/output.h"
#include "quillet/base/strassoc.h"
#include "quillet/base/threadbase.h"
#include "quillet/base/xml_message.h"
#include "quillet/io/sock.h"
#include "quillet/options/tsocktype.h"
#include "quillet/options/uapp.h"
#include "quillet/options/utar_flags_info.h"
#include "quillet/protocol/acntmngr.h"
#include "quillet/protocol/message.h"
#include "quillet/protocol/namelist.h"

#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <string.h>
#include <unistd.h>
#include <vector>

// Runs the engine's diagnostic checks: reaching listed servers, checking network settings without
// connecting, feeding files into a pipe, polling a running engine for its status, and listing
// archives through acntmngr. The checks share no state and can be called in any order;
// get_latest_backup builds on get_backup_list, and listings that fail are reported through
// listfailed. Return conventions differ: pingtest and validateNetwork give 0 for success,
// record_validate_result gives 1, and the others give true.
int pingtest(utar_flags_info &flags)
{
    // 167 is returned before any name is looked at; after this point the result is 1 for an empty
    // list or a server that failed, and 0 only when every server opened.
    if (sock::libinit(flags.encrypt, flags.encrypt_strength, ustring(), false) != 0) return 167;
    std::vector<ustring> servers;
    // Empty entries are dropped, so "a,,b" gives two servers, while "," gives none and ends at the
    // next check.
    for (const ustring &s : flags.server.split(",").tovector())
        if (!s.empty()) servers.push_back(s);
    if (servers.empty()) {
        debug::print("missing value for --hfsaddr flag");
        return 1;
    }
    int result = 0;
    // One failure does not stop the loop: with "a,b", where a fails and b opens, both are tried
    // and logged and the result is 1.
    for (const ustring &name : servers) {
        ipaddress address;
        address.set(name, (uint16_t)flags.hfsport);
        if (!address.isset()) {
            if (output *o = output::global())
                o->print(1, "<5337>Unable to resolve name \"%s\"", name.c_str());
            else
                debug::print("pingtest  can't resolve name: %s", name.c_str());
        }
        tsocktype kind(flags.encrypt);
        // An unset kind (an encryption name of neither family) has no socket.
        ustring shown = address.text(true);
        debug::print("connecting to %s at %s", name.c_str(), shown.c_str());
        // Reachability only: no version exchange, so any listener answers.
        tcpsock *s = tcpsock::createdarirarid(kind.value, address, 0);
        // Counts as failed until open succeeds, so a null socket is a failure too.
        int failed = 1;
        if (s != nullptr) {
            if (s->open()) failed = 0;
            s->close();
            s->addref();
            s->delref();
        }
        if (failed) result = 1;
        debug::print("connecting to %s at %s returns %d", name.c_str(), shown.c_str(), failed);
    }
    debug::print("pingtest returns %d", result);
    return result;
}

// Opens no connection: it passes when the socket library accepts the encryption settings and the
// server list names something. The list is not looked at when libinit has failed.
int validateNetwork(utar_flags_info &flags)
{
    int result = 0;
    if (sock::libinit(flags.encrypt, flags.encrypt_strength, ustring(), false) != 0) {
        result = -1;
    } else {
        bool any = false;
        const char *s = flags.server.c_str();
        // A single character other than a comma is enough: ",a" passes, "" and ",," do not.
        for (const char *p = s; *p != 0; p++)
            if (*p != ',') any = true;
        if (!any) {
            if (output::global() != nullptr) output::global()->print(1, "missing value for --hfsaddr flag");
            result = -1;
        }
    }
    debug::print("validateNetwork returns %d", result);
    return result;
}

// Returns 1 when the document was written whole, 0 when the file could not be opened or written,
// and -1 for a null message. The file is opened for append, so earlier results stay in front of
// the new one.
int record_validate_result(utar_flags_info &flags, const xml_message *msg)
{
    if (msg == nullptr) {
        debug::print("The input xml_msg is NULL");
        uapp::outputprint(2, "Can not record the result");
        return -1;
    }
    ustring path = ustring::pathjoin(flags.vardir, ustring("validate_network_result.xml"));
    FILE *f = fopen(path.c_str(), "a");
    if (f == nullptr) {
        uapp::outputprint(2, "Unable to open file %s\nThe result won't be recorded", path.c_str());
        return 0;
    }
    ustring text = msg->simage(ustring("\n"), true);
    bool ok =
        fwrite(text.c_str(), 1, (size_t)text.length(), f) == (size_t)text.length() && fputc('\n', f) != EOF;
    // A short write or a failed close would leave a cut document: not recorded.
    if (fclose(f) != 0) ok = false;
    if (!ok) {
        uapp::outputprint(2, "Unable to open file %s\nThe result won't be recorded", path.c_str());
        return 0;
    }
    return 1;
}

namespace
{

// Writes all n bytes to fd; false on an error.
bool writeall(int fd, const char *p, size_t n)
{
    // write may take fewer bytes than asked, so the rest is offered again: of 10 bytes with 4
    // taken, p moves on by 4 and n becomes 6. A return of 0 counts as an error, which keeps the
    // loop from spinning.
    while (n > 0) {
        ssize_t w = write(fd, p, n);
        if (w < 0 && errno == EINTR) continue;
        if (w <= 0) return false;
        p += w;
        n -= (size_t)w;
    }
    return true;
}

} // namespace

// The first path is the pipe; the others are files copied into it in order, at most bufsize bytes
// at a time. With the pipe alone, it is just opened and closed and the result is true.
bool testpipe(const std::vector<ustring> &paths, int32_t bufsize)
{
    debug::print("%s: start", __func__);
    if (paths.empty()) return false;
    // A read of 0 bytes returns 0, which would look like the end of the file, and a negative size
    // would become huge as size_t.
    if (bufsize < 1) bufsize = 1;
    const ustring &pipename = paths[0];
    // On a FIFO this open blocks until some process has it open for reading.
    int pipefd = open(pipename.c_str(), O_WRONLY);
    if (pipefd < 0) {
        debug::error("testpipe: could not open pipe %s", pipename.c_str());
        return false;
    }
    debug::print("%s: pipe opened %s", __func__, pipename.c_str());
    for (size_t i = 1; i < paths.size(); i++) {
        // The extra byte holds the terminator: with bufsize 4, a full read puts it at buf[4].
        std::vector<char> buf((size_t)bufsize + 1, 0);
        debug::print("%s: opening %s", __func__, paths[i].c_str());
        int fd = open(paths[i].c_str(), O_RDONLY);
        if (fd < 0) {
            debug::error("testpipe: could not open file %s", paths[i].c_str());
            close(pipefd);
            return false;
        }
        bool ok = true;
        for (;;) {
            ssize_t got = read(fd, buf.data(), (size_t)bufsize);
            if (got < 0 && errno == EINTR) continue;
            // The log line prints buf as a string, so it must end here; at end of file or on an
            // error the text becomes empty. A zero byte inside the data shortens only the log,
            // since the pipe is given got bytes.
            buf[got > 0 ? (size_t)got : 0] = 0;
            debug::print("%s: writing %d\nbuf:\n%s\n------------------", __func__, (int)got, buf.data());
            if (got <= 0) break;
            if (!writeall(pipefd, buf.data(), (size_t)got)) {
                ok = false;
                break;
            }
        }
        debug::print("%s: done with %s", __func__, paths[i].c_str());
        // Closed before ok is tested, so the failure path has only the pipe left to close.
        close(fd);
        // A pipe whose reader went away takes nothing more.
        if (!ok) {
            debug::error("testpipe: could not write to pipe %s", pipename.c_str());
            close(pipefd);
            return false;
        }
    }
    debug::print("%s: done with pipe %s", __func__, pipename.c_str());
    close(pipefd);
    return true;
}

namespace
{

const int CONTROL_TIMEOUT = 60;

// Sends m and receives the reply into it; false when either fails.
bool exchange(tcpsock &s, message &m)
{
    // The reply overwrites the request, so m cannot be sent again afterwards. A reply flagged
    // FLAG_E counts as a failure.
    if (!s.send(m, CONTROL_TIMEOUT)) return false;
    m = s.recv(CONTROL_TIMEOUT);
    return !(m.flags() & message::FLAG_E);
}

// Whether a status reply says the engine is done; its keys are logged.
bool statusdone(const fileref &payload, bool keyvalues)
{
    // The two forms differ in what ends the run: here the key "done", in any letter case, needs a
    // nonzero number, so a value of 0 keeps polling; in the XML form the presence of "done" is
    // enough.
    if (keyvalues) {
        assoc values;
        values.expand(payload, '\n');
        bool done = false;
        for (const ustring &k : values.keys()) {
            ustring v = values.get(k);
            debug::print("%s =>%s", k.c_str(), v.c_str());
            if (k.equalnocase(ustring("done")) && values.getint(k) != 0) done = true;
        }
        return done;
    }
    xml_message reply(payload, false, false, true);
    return reply.contains(ustring("done"));
}

} // namespace

// False means that no connection was made. Once connected the result is true, whatever ended the
// polling.
bool controltest(utar_flags_info &flags)
{
    ipaddress address;
    address.set(flags.server, (uint16_t)flags.hfsport);
    if (!address.isset()) {
        if (output::global() != nullptr)
            output::global()->print(1, "<5337>Unable to resolve name \"%s\"", flags.server.c_str());
        else
            debug::print("controltest  can't resolve name: %s", flags.server.c_str());
    }
    tsocktype kind(flags.encrypt);
    debug::print("connecting to %s", address.text(true).c_str());
    // The XML form differs only in how the status payload is read: both talk
    // framed messages over the same client socket.
    const bool keyvalues = flags.format.equalnocase(ustring("xml"));
    tcpsock *s = tcpsock::createclient(kind.value, address, 0, 0);
    if (s == nullptr || !s->open()) {
        debug::error("cannot connect to %s", address.text(true).c_str());
        // createclient may have given no socket at all; one that failed to open still has to be
        // closed and released.
        if (s != nullptr) {
            s->close();
            s->addref();
            s->delref();
        }
        return false;
    }
    if (flags.internal) {
        debug::print("sending exit");
        message m = message::newbody(MSGNO_CONTROL_EXIT);
        (void)exchange(*s, m);
    }
    if (flags.statistics) {
        debug::print("sending run - super hack to turn on debugging");
        message m = message::newbody(MSGNO_CONTROL_RUN);
        (void)exchange(*s, m);
    }
    // The request is built anew each round because the reply replaces it in m. Polling ends on a
    // failed send, an error reply, an empty payload, a done status or an interrupted sleep.
    for (;;) {
        message m = message::newbody(MSGNO_CONTROL_STATUS);
        if (!s->send(m, CONTROL_TIMEOUT)) break;
        m = s->recv(CONTROL_TIMEOUT);
        fileref payload = m.data();
        if ((m.flags() & message::FLAG_E) || payload.size() == 0) break;
        payload.ensure_inmemory();
        fwrite(payload.data(), 1, payload.size(), stdout);
        fputc('\n', stdout);
        fflush(stdout);
        // Tested after printing, so the final status also reaches stdout.
        if (statusdone(payload, keyvalues)) break;
        if (!threadbase::threadsleep_with_cancel_check(5000)) break;
    }
    s->close();
    s->addref();
    s->delref();
    return true;
}

namespace
{

// Takes the server's place when an account reference has none, because acntmngr is constructed
// from a reference. It contacts nobody and answers with a default message.
class noserver : public acntconnection
{
  public:
    message exchange(message &, uint32_t) override { return message(); }
};

// A negative channel sends the line to the debug log, any other to that output channel. The
// message m exists only to turn the code into its name.
void listfailed(int channel, int rc)
{
    message m;
    m.seterror((uint8_t)rc);
    ustring name = m.errorname();
    if (channel < 0)
        debug::print("<5090>Unable to obtain a list of archives  (errcode: %d  %s)", rc, name.c_str());
    else
        uapp::outputprint(channel, "<5090>Unable to obtain a list of archives  (errcode: %d  %s)", rc,
                          name.c_str());
}

} // namespace

bool get_backup_list(const utar_accountref &ref, roothashlist &list, const pluginidlist *selection,
                     int32_t count, const ustring &name, uint64_t timelimit)
{
    // Declared before mgr so that it is destroyed after it.
    noserver none;
    acntmngr mgr(ref.server != nullptr ? *ref.server : (acntconnection &)none);
    listrequest rq;
    if (!name.empty()) rq.range.start.settext(name.c_str());
    // A timelimit of 0 means no upper bound, so the stop becomes the largest 64-bit number.
    if (timelimit != 0)
        rq.range.stop.setnumber(timelimit);
    else
        rq.range.stop.setnumber(UINT64_MAX);
    rq.range.maxrec = count;
    rq.range.flags = 31;
    rq.plugins = selection;
    int rc = mgr.getList(list, MSGNO_MSG_CMD_GET_BACKUP_LIST, blockref(ref.hash, ref.path, ref.number),
                         ref.credentials, rq, false);
    if (rc == MSG_ERR_NONE) return true;
    listfailed(-1, rc);
    return false;
}

bool get_latest_backup(const utar_accountref &ref, roothashlistrec &latest)
{
    // Cleared first, so a caller that gets false finds a default record and not an old one.
    latest = roothashlistrec();
    roothashlist list;
    if (!get_backup_list(ref, list, nullptr, 1, ustring(), 0)) return false;
    list.sort(1); // newest first
    if (!list.defined() || list.count() == 0) return false;
    // Walks all recMax slots because some may be unused: if slot 0 is unused and slot 1 used, slot
    // 1 is the answer. The sort above makes the first used slot the newest.
    for (uint32_t i = 0; i < list.header()->recMax; i++) {
        roothashlistrec r;
        if (list.getrecord(&r, i) && r.isused()) {
            latest = r;
            return true;
        }
    }
    return false;
}

bool print_backup_names(const utar_accountref &ref)
{
    noserver none;
    acntmngr mgr(ref.server != nullptr ? *ref.server : (acntconnection &)none);
    MSGX_RANGE_T range{};
    // The start keeps its initial value and the stop is the maximum, so the names are not limited
    // from above.
    range.stop.setnumber(UINT64_MAX);
    namelist names;
    int rc = mgr.getNameList(names, blockref(ref.hash, ref.path, ref.number), ref.credentials, range);
    if (rc != MSG_ERR_NONE) {
        listfailed(1, rc);
        return false;
    }
    uapp::outputprint(3, "<5385>got names - trying to print");
    names.printto(stdout, 0);
    fflush(stdout);
    return true;
}

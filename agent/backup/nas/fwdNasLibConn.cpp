// The agent's NAS connection source over the connection manager.
#include "agent/backup/nas/fwdNasLibConn.h"

#include "bxr/nasfs/nasfswipe.h"
#include "liblocal/debug.h"
#include "liblocal/kp_base64.h"
#include "liblocal/kp_msgprint.h"

#include <strings.h>
#include <sys/syscall.h>
#include <unistd.h>
#include <vector>

using namespace nasfslib;

namespace
{
const int NASFS_MSG = 3;
const unsigned NAS_TRACE_BIT = 0x4;

void note(const char *text)
{
    msg_print(NASFS_MSG, 0, 1, text);
}

int32_t callerTid(int32_t tid)
{
    return tid != 0 ? tid : (int32_t)syscall(SYS_gettid);
}
} // namespace

fwdNasLibConn::fwdNasLibConn(json_t *params)
    : fwdDataConnection(params), protocol_(UNKNOWN), mngr_(NasfsMngr::getInstance()), count_(0)
{
    args_.user = params_.userName;
    args_.protocol = params_.protocol;
    args_.server = params_.server;
    args_.mountpoint = params_.mountPoint;
    args_.exportpath = params_.exportPath;
    args_.password = params_.password;
    if (strcasecmp(params_.useNasfsApi.c_str(), "true") != 0) return;
    mUseNasapi = true;
    if (Nfs_trace & NAS_TRACE_BIT)
        debugprintf("_args.mUseNasapi set to true %s.\n", params_.protocol.c_str());
    if (params_.protocol == NASFS_NFSV3_NAME) {
        protocol_ = NFSV3;
        if (Nfs_trace & NAS_TRACE_BIT) debugprintf("nasfsProtocol::NFSV3.\n");
    } else if (params_.protocol == NASFS_NFSV4_NAME) {
        protocol_ = NFSV4;
        if (Nfs_trace & NAS_TRACE_BIT) debugprintf("nasfsProtocol::NFSV4.\n");
    } else if (params_.protocol == NASFS_CIFS_NAME) {
        if (!args_.password.empty()) {
            // Decoded in place in a copy of its own; the copy is wiped before it is freed.
            std::vector<char> copy(args_.password.begin(), args_.password.end());
            copy.push_back(0);
            size_t len = 0;
            base64_dec(copy.data(), &len);
            nasfsWipe(args_.password);
            args_.password.assign(copy.data(), len);
            volatile char *p = copy.data();
            for (size_t i = 0; i < copy.size(); i++)
                p[i] = 0;
        }
        protocol_ = CIFS;
        if (Nfs_trace & NAS_TRACE_BIT) debugprintf("nasfsProtocol::CIFS.\n");
    }
}

fwdNasLibConn::~fwdNasLibConn()
{
    releaseAllConnections();
}

bool fwdNasLibConn::isNasLibEnabled() const
{
    return mUseNasapi && protocol_ != UNKNOWN;
}

int32_t fwdNasLibConn::openCount()
{
    std::lock_guard<std::mutex> g(mutex_);
    return count_;
}

std::shared_ptr<Nasfsbase> fwdNasLibConn::getConnection(int32_t tid)
{
    if (protocol_ == UNKNOWN) return nullptr;
    tid = callerTid(tid);
    std::lock_guard<std::mutex> g(mutex_);
    std::string err;
    std::shared_ptr<Nasfsbase> b = mngr_->lookup(tid, err);
    if (b) return b;
    if (count_ >= MAX_OWN) {
        note("Reached 8 connections, trying to get existing NASFS connection.\n");
        b = mngr_->getShared(args_, err, tid);
        // NFS version 4 opens one of the thread's own, which the count includes.
        if (b && protocol_ == NFSV4) count_++;
        return b;
    }
    if (!mngr_->connectWithRetry(args_, err, tid)) {
        msg_print(NASFS_MSG, 0, 1, "Unable to open NASFS connection %s.\n", STX_KIND_ERRTEXT, err.c_str());
        lastError_ = err;
        return nullptr;
    }
    lastError_.clear();
    b = mngr_->lookup(tid, err);
    if (!b) {
        note("Unable to get NASFS connection from map.\n");
        return nullptr;
    }
    note("Successfully opened direct NASFS connection adding it to map.\n");
    count_++;
    return b;
}

std::shared_ptr<Nasfsbase> fwdNasLibConn::reconnect(int32_t tid)
{
    tid = callerTid(tid);
    {
        std::lock_guard<std::mutex> g(mutex_);
        note("Closing existing NASFS connection.\n");
        // Only what is stored under the thread's own id: a thread that shares
        // another's connection closes nothing, since that thread still lists
        // through it. The count drops all the same, so that the thread then
        // opens a connection of its own.
        mngr_->closeConnection(tid);
        count_--;
    }
    return getConnection(tid);
}

std::string fwdNasLibConn::connectError()
{
    std::lock_guard<std::mutex> g(mutex_);
    return lastError_;
}

void fwdNasLibConn::releaseAllConnections()
{
    std::lock_guard<std::mutex> g(mutex_);
    note("Releasing all NASFS connections.\n");
    mngr_->releaseAll();
    count_ = 0;
}

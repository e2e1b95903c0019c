/*
** The per-thread registry of session channels: a poll array and a parallel
** channel array that grow on demand, and the loop that serves the ready
** channels, reports their exits and destroys them once closed.
*/
#include "liblocal/debug.h"
#include "liblocal/kp_error.h"
#include "liblocal/kp_socket.h"
#include "rpc/lib/rpc_state.h"
#include "rpc/lib/ssnchnl.h"

#include <errno.h>
#include <poll.h>
#include <stdlib.h>
#include <string.h>

#define SSN_MIN_CAPACITY 512
#define SSN_WAIT_SLICE_MS 30000

namespace
{

int fail_einval(void)
{
    kp_error_set_last(EINVAL, 1);
    errno = EINVAL;
    return 0;
}

int grow(rpc_t *t)
{
    int cap = t->ssn_capacity * 2;
    if (cap < SSN_MIN_CAPACITY) cap = SSN_MIN_CAPACITY;
    struct pollfd *fds = (struct pollfd *)malloc((size_t)cap * sizeof *fds);
    ssnchnl **chs = (ssnchnl **)calloc((size_t)cap, sizeof *chs);
    if (fds == nullptr || chs == nullptr) {
        free(fds);
        free(chs);
        errno = ENOMEM;
        return 0;
    }
    for (int i = 0; i < cap; i++) {
        fds[i].fd = -1;
        fds[i].events = fds[i].revents = 0;
    }
    if (t->ssn_capacity > 0) {
        memcpy(fds, t->ssn_pollfd, (size_t)t->ssn_capacity * sizeof *fds);
        memcpy(chs, t->ssn_channels, (size_t)t->ssn_capacity * sizeof *chs);
    }
    free(t->ssn_pollfd);
    free(t->ssn_channels);
    t->ssn_pollfd = fds;
    t->ssn_channels = chs;
    t->ssn_capacity = cap;
    return 1;
}

int add_one(ssnchnl *ch, int fd, short events, rpc_t *t)
{
    int idx = -1;
    for (int i = 0; i < t->ssn_capacity; i++)
        if (t->ssn_channels[i] == nullptr) {
            idx = i;
            break;
        }
    if (idx < 0) {
        idx = t->ssn_capacity;
        if (!grow(t)) return 0;
    }
    if (t->ssn_pollfd[idx].fd != -1) return fail_einval();
    t->ssn_pollfd[idx].fd = fd;
    t->ssn_pollfd[idx].events = events;
    t->ssn_pollfd[idx].revents = 0;
    t->ssn_channels[idx] = ch;
    if (t->ssn_max_pollfd < idx + 1) t->ssn_max_pollfd = idx + 1;
    t->ssn_count++;
    if (KP_DEBUG_ON(5))
        debugprintf("Registered session id:%x, fd:%d, idx:%d, ssn_max_pollfd:%d, %d(%d)\n", ch->session, fd,
                    idx, t->ssn_max_pollfd, t->ssn_count, t->ssn_capacity);
    if (ch->ops->status(ch) == SSNCHNL_BUFFERED) {
        // poll would not report bytes already buffered: serve them now
        struct pollfd *tmp = (struct pollfd *)malloc((size_t)t->ssn_capacity * sizeof *tmp);
        if (tmp != nullptr) {
            for (int i = 0; i < t->ssn_capacity; i++) {
                tmp[i].fd = -1;
                tmp[i].events = tmp[i].revents = 0;
            }
            tmp[idx].fd = fd;
            tmp[idx].events = tmp[idx].revents = POLLIN | POLLRDNORM;
            ssnchnl_getreq_poll_varp(tmp, 1, t);
            free(tmp);
        }
    }
    return 1;
}

void report_exit(ssnchnl *ch, rpc_t *t, int idx)
{
    ssnchnl_exit_info info;
    ch->ops->exit_info(ch, &info);
    if (KP_DEBUG_ON(3))
        debugprintf("Session channel %x exited with status: %s%u\n", ch->session,
                    info.known ? "" : "(unknown) ", (unsigned int)info.status);
    if (ch->exit_cb != nullptr) {
        errinfo *e = ch->exit_cb(ch, &info, ch->exit_data);
        if (e != nullptr && KP_DEBUG_ON(1)) debugprintf("%s\n", e->text != nullptr ? e->text : "");
    }
    ch->ops->destroy_varp(ch, t);
    if (idx < t->ssn_capacity && t->ssn_channels[idx] == ch) t->ssn_channels[idx] = nullptr;
}

} // namespace

int ssnchnl_add_fds(ssnchnl *ch, short events, rpc_t *t)
{
    if (ch == nullptr || t == nullptr) return fail_einval();
    int fds[3] = {ch->fd, ch->reqlock_fd, ch->wrlock_fd};
    for (int fd : fds)
        if (fd != -1 && !add_one(ch, fd, events, t)) return 0;
    return 1;
}

int ssnchnl_add(ssnchnl *ch)
{
    return ssnchnl_add_fds(ch, POLLIN | POLLRDNORM, get_rpc_t_varp());
}

int ssnchnl_add_varp(ssnchnl *ch, rpc_t *t)
{
    return ssnchnl_add_fds(ch, POLLIN | POLLRDNORM, t);
}

int ssnchnl_remove_varp(ssnchnl *ch, rpc_t *t)
{
    if (t == nullptr || t->ssn_pollfd == nullptr || t->ssn_max_pollfd == 0) return fail_einval();
    int fds[3] = {ch->fd, ch->reqlock_fd, ch->wrlock_fd};
    for (int fd : fds) {
        if (fd == -1) continue;
        for (int i = 0; i < t->ssn_max_pollfd; i++) {
            if (t->ssn_channels[i] != ch) continue;
            t->ssn_pollfd[i].fd = -1;
            t->ssn_pollfd[i].events = t->ssn_pollfd[i].revents = 0;
            t->ssn_channels[i] = nullptr;
            t->ssn_count--;
            if (i == t->ssn_max_pollfd - 1)
                while (t->ssn_max_pollfd > 0 && t->ssn_channels[t->ssn_max_pollfd - 1] == nullptr)
                    t->ssn_max_pollfd--;
            if (KP_DEBUG_ON(5))
                debugprintf("Unregistered session id:%x, fd:%d, idx:%d, ssn_max_pollfd:%d, %d(%d)\n",
                            ch->session, fd, i, t->ssn_max_pollfd, t->ssn_count, t->ssn_capacity);
            break;
        }
    }
    return 1;
}

int ssnchnl_remove(ssnchnl *ch)
{
    return ssnchnl_remove_varp(ch, get_rpc_t_varp());
}

ssnchnl *ssnchnl_find_varp(ssnchnl *ch, rpc_t *t)
{
    if (ch == nullptr || t == nullptr) return nullptr;
    for (int i = 0; i < t->ssn_max_pollfd; i++)
        if (t->ssn_channels[i] == ch) return ch;
    return nullptr;
}

ssnchnl *ssnchnl_find(ssnchnl *ch)
{
    return ssnchnl_find_varp(ch, get_rpc_t_varp());
}

ssnchnl *ssnchnl_find_id_varp(uint32_t session, rpc_t *t)
{
    if (session == 0 || t == nullptr) return nullptr;
    for (int i = 0; i < t->ssn_max_pollfd; i++)
        if (t->ssn_channels[i] != nullptr && t->ssn_channels[i]->session == session)
            return t->ssn_channels[i];
    return nullptr;
}

ssnchnl *ssnchnl_find_id(uint32_t session)
{
    return ssnchnl_find_id_varp(session, get_rpc_t_varp());
}

void ssnchnl_flush_all_varp(rpc_t *t)
{
    for (int i = 0; i < t->ssn_max_pollfd; i++) {
        ssnchnl *ch = t->ssn_channels[i];
        // a channel with several descriptors is flushed once, at its first entry
        if (ch == nullptr || t->ssn_pollfd[i].fd != ch->fd) continue;
        errinfo *e = ch->ops->control(ch, SSNCHNL_CTL_FLUSH, nullptr);
        if (e != nullptr) err_free(e);
    }
}

void ssnchnl_flush_all(void)
{
    ssnchnl_flush_all_varp(get_rpc_t_varp());
}

int ssnchnl_getreq_poll_varp(struct pollfd *fds, int ready, rpc_t *t)
{
    if (t == nullptr || t->ssn_pollfd == nullptr) {
        fail_einval();
        return -1;
    }
    int served = 0;
    for (int i = 0; served < ready && i < t->ssn_capacity; i++) {
        if (fds[i].revents == 0) continue;
        if (fds[i].revents & POLLOUT) {
            ssnchnl *ch = t->ssn_channels[i];
            if (ch != nullptr) {
                errinfo *e = ch->ops->control(ch, SSNCHNL_CTL_FLUSH, nullptr);
                if (e != nullptr) err_free(e);
            }
            fds[i].revents &= ~POLLOUT;
            if (fds[i].revents == 0) continue;
        }
        served++;
        ssnchnl *ch = t->ssn_channels[i];
        while (ch != nullptr && t->ssn_pollfd[i].fd != -1) {
            t->ssn_current_fd = t->ssn_pollfd[i].fd;
            errinfo *e = ch->ops->process_varp(ch, t);
            (void)e; // errors end in the channel
            if (t->ssn_channels[i] != ch) break;
            int st = ch->ops->status(ch);
            if (st == SSNCHNL_BUFFERED) continue;
            if (st == SSNCHNL_CLOSED) report_exit(ch, t, i);
            break;
        }
    }
    return 0;
}

int ssnchnl_getreq_poll(struct pollfd *fds, int ready)
{
    return ssnchnl_getreq_poll_varp(fds, ready, get_rpc_t_varp());
}

int ssnchnl_wait_registry(void)
{
    rpc_t *t = get_rpc_t_varp();
    for (;;) {
        if (t->ssn_stop) {
            t->ssn_stop = 0;
            return 1;
        }
        if (t->ssn_max_pollfd == 0) return 1;
        int n = kp_poll(t->ssn_pollfd, (nfds_t)t->ssn_max_pollfd, SSN_WAIT_SLICE_MS);
        if (n < 0) {
            if (errno == EINTR) continue;
            return 0;
        }
        if (n == 0) continue;
        ssnchnl_getreq_poll_varp(t->ssn_pollfd, n, t);
    }
}

void ssnchnl_stop_wait(void)
{
    get_rpc_t_varp()->ssn_stop = 1;
}

void ssnchnl_registry_clean(rpc_t *t)
{
    for (int i = 0; i < t->ssn_capacity; i++) {
        ssnchnl *ch = t->ssn_channels[i];
        if (ch == nullptr) continue;
        ch->ops->destroy_varp(ch, t);
        // the channel cleared its own entries; clear any it did not
        for (int j = i; j < t->ssn_capacity; j++)
            if (t->ssn_channels[j] == ch) t->ssn_channels[j] = nullptr;
    }
}

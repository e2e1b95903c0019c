// Counts the sched_yield calls of this process from its construction on, by
// the thread that made it and by every other thread, for the cases that
// prove a work loop gives way by waiting rather than by yielding: a yield
// hands a busy CPU's slice to whatever else runs there, so a loop that
// yields per element is slow exactly on a loaded host.
//
//     if (!kptest::in_fresh_process()) return;   // the filter stays with the process
//     kptest::yieldcount yields;
//     ASSERT_TRUE(yields.active()) << yields.why();
//
// A seccomp filter traps every sched_yield (all threads, TSYNC) into a
// SIGSYS handler that counts it and then makes the real call (marked by its
// first argument, which the filter lets through), so the process behaves as
// before. x86-64 only; elsewhere active() is false.
#pragma once

#include <atomic>
#include <errno.h>
#include <signal.h>
#include <stddef.h>
#include <string.h>
#include <string>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <unistd.h>

#if defined(__x86_64__)
#include <linux/audit.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <ucontext.h>
#endif

namespace kptest
{

class yieldcount
{
  public:
    yieldcount()
    {
#if defined(__x86_64__)
        owner() = (long)syscall(SYS_gettid);
        struct sigaction sa;
        memset(&sa, 0, sizeof sa);
        sa.sa_sigaction = trapped;
        sa.sa_flags = SA_SIGINFO | SA_RESTART;
        sigemptyset(&sa.sa_mask);
        if (sigaction(SIGSYS, &sa, nullptr) != 0) {
            reason = std::string("sigaction: ") + strerror(errno);
            return;
        }
        struct sock_filter code[] = {
            BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(struct seccomp_data, arch)),
            BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, AUDIT_ARCH_X86_64, 1, 0),
            BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
            BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(struct seccomp_data, nr)),
            BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, SYS_sched_yield, 1, 0),
            BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
            // The handler's own call carries the mark and goes through.
            BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(struct seccomp_data, args[0])),
            BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, mark, 0, 1),
            BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
            BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_TRAP),
        };
        struct sock_fprog prog = {(unsigned short)(sizeof code / sizeof code[0]), code};
        if (prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0) {
            reason = std::string("no_new_privs: ") + strerror(errno);
            return;
        }
        if (syscall(SYS_seccomp, SECCOMP_SET_MODE_FILTER, SECCOMP_FILTER_FLAG_TSYNC, &prog) != 0) {
            reason = std::string("seccomp: ") + strerror(errno);
            return;
        }
        on = true;
#else
        reason = "sched_yield is counted on x86-64 only";
#endif
    }
    yieldcount(const yieldcount &) = delete;
    yieldcount &operator=(const yieldcount &) = delete;

    // Whether calls are being counted, and if not why.
    bool active() const
    {
        return on;
    }
    const std::string &why() const
    {
        return reason;
    }
    // Calls by the constructing thread, and by all other threads.
    long mine() const
    {
        return counts()[0].load();
    }
    long others() const
    {
        return counts()[1].load();
    }

  private:
    enum : unsigned { mark = 0x59c1e1d };
    static long &owner()
    {
        static long tid = 0;
        return tid;
    }
    static std::atomic<long> *counts()
    {
        static std::atomic<long> n[2];
        return n;
    }
#if defined(__x86_64__)
    static void trapped(int, siginfo_t *info, void *uc)
    {
        if (info->si_syscall != SYS_sched_yield) return;
        int saved = errno;
        counts()[(long)syscall(SYS_gettid) == owner() ? 0 : 1]++;
        long r = syscall(SYS_sched_yield, (long)mark);
        static_cast<ucontext_t *>(uc)->uc_mcontext.gregs[REG_RAX] = r;
        errno = saved;
    }
#endif

    bool on = false;
    std::string reason;
};

} // namespace kptest

// Collects the messages the NAS code prints, for the tests that count them.
#pragma once

#include "liblocal/kp_msgprint.h"

#include <mutex>
#include <string>
#include <vector>

namespace nastest
{

// Gathers message texts through a process-wide callback set for the object's lifetime. The list is
// static, so a second live object would empty it, and destroying either ends collecting for both.
struct messages {
    static std::mutex &lock()
    {
        static std::mutex m;
        return m;
    }
    static std::vector<std::string> &seen()
    {
        static std::vector<std::string> v;
        return v;
    }
    messages()
    {
        seen().clear();
        msg_callback_set(
            [](const char *t, long, long, long, long, long) {
                // Messages can arrive from several threads at once.
                std::lock_guard<std::mutex> g(lock());
                seen().push_back(t);
                return 0;
            },
            nullptr);
    }
    ~messages() { msg_callback_set(nullptr, nullptr); }
    // How many messages contain part.
    int count(const std::string &part)
    {
        std::lock_guard<std::mutex> g(lock());
        int n = 0;
        // Counts messages, not occurrences: a text holding part twice adds one.
        for (auto &s : seen())
            if (s.find(part) != std::string::npos) n++;
        return n;
    }
    std::vector<std::string> all()
    {
        std::lock_guard<std::mutex> g(lock());
        // The copy is made before the lock is released, so callers can walk it while messages
        // still arrive.
        return seen();
    }
};

} // namespace nastest

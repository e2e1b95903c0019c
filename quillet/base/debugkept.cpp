// Texts the run keeps for its hidden metadata directory (the mount table,
// the statistics file, the work order) and the debug log's event sink.
// Both are process-wide and independent of the debug object's life.
#include "quillet/base/debugkept.h"

#include <map>
#include <mutex>
#include <string>

namespace
{
struct keptstate {
    std::mutex lock;
    std::map<std::string, ustring> texts;
    debugkept::eventsink sink = nullptr;
    void *userdata = nullptr;
};

keptstate &kept()
{
    static keptstate *k = new keptstate();
    return *k;
}
} // namespace

void debugkept::keeptext(const char *name, const ustring &text)
{
    keptstate &k = kept();
    std::lock_guard<std::mutex> g(k.lock);
    if (text.empty())
        k.texts.erase(name);
    else
        k.texts[name] = text;
}

ustring debugkept::kepttext(const char *name)
{
    keptstate &k = kept();
    std::lock_guard<std::mutex> g(k.lock);
    auto i = k.texts.find(name);
    return i == k.texts.end() ? ustring() : i->second;
}

bool debugkept::haskepttext(const char *name)
{
    keptstate &k = kept();
    std::lock_guard<std::mutex> g(k.lock);
    return k.texts.count(name) != 0;
}

void debugkept::setsink(eventsink sink, void *userdata)
{
    keptstate &k = kept();
    std::lock_guard<std::mutex> g(k.lock);
    k.sink = sink;
    k.userdata = userdata;
}

void debugkept::event(const char *tag, const std::vector<xml_message *> &messages)
{
    eventsink sink;
    void *userdata;
    {
        keptstate &k = kept();
        std::lock_guard<std::mutex> g(k.lock);
        sink = k.sink;
        userdata = k.userdata;
    }
    if (sink != nullptr) sink(userdata, tag, messages);
}

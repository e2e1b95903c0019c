// An agent bus that keeps what a run publishes, parsed back into the
// progress record it carries, and a clock the tests move by hand, so that
// the publication intervals are checked without waiting.
#pragma once

#include "bxr/fbb/agentbus.h"
#include "bxr/fbb/savesetinfo.h"

#include <jansson.h>
#include <map>
#include <mutex>
#include <string>
#include <vector>

namespace fbbtest
{

class busrecorder : public agentbus
{
  public:
    errinfo *publish(const char *topic, const char *text, size_t len) override
    {
        std::lock_guard<std::mutex> hold(guard);
        topics.push_back(topic);
        texts.emplace_back(text, len);
        if (refuse) return err_setstr(0, 3000, "bus down");
        return nullptr;
    }
    size_t count() const
    {
        std::lock_guard<std::mutex> hold(guard);
        return texts.size();
    }
    // The progress record of publication i, as key -> text (arrays as JSON).
    std::map<std::string, std::string> record(size_t i) const
    {
        std::lock_guard<std::mutex> hold(guard);
        std::map<std::string, std::string> r;
        json_error_t err;
        json_t *top = json_loads(texts.at(i).c_str(), 0, &err);
        json_t *rec =
            json_array_get(json_object_get(json_object_get(top, "activityMsgContainer"), "activityMsg"), 0);
        const char *key;
        json_t *v;
        json_object_foreach(rec, key, v)
        {
            if (json_is_string(v)) {
                r[key] = json_string_value(v);
            } else {
                char *t = json_dumps(v, JSON_COMPACT | JSON_PRESERVE_ORDER);
                r[key] = t;
                free(t);
            }
        }
        json_t *c = json_object_get(top, "activityMsgContainer");
        r["@ver"] = json_string_value(json_object_get(c, "ver"));
        r["@activityMsgVer"] = json_string_value(json_object_get(c, "activityMsgVer"));
        json_decref(top);
        return r;
    }

    std::vector<std::string> topics;
    std::vector<std::string> texts;
    bool refuse = false;

  private:
    mutable std::mutex guard;
};

// The seconds savesetinfo::clock answers while a testclock lives.
class testclock
{
  public:
    testclock() : saved(savesetinfo::clock)
    {
        savesetinfo::clock = [] { return now; };
        now = 1000000;
    }
    ~testclock() { savesetinfo::clock = saved; }
    static inline double now = 0;

  private:
    double (*saved)();
};

} // namespace fbbtest

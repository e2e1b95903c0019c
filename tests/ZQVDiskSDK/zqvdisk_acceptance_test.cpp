// The whole exported interface against the stand-in: every working export
// with the requests it sends (paths, methods, bodies) in one table, the
// records it fills from the answers, its failures and argument checks, the
// paged listing of a thousand static images with its detail workers, the
// metadata records with their copy and release, the retention-lock requests
// of the REST client, and the library's exported symbols.
#include "ZQVDiskSDK/ZQRestapi/ZQRestApi.h"
#include "ZQVDiskSDK/libzqvdisk.h"
#include "tests/ZQVDiskSDK/zqrest_standin.h"
#include "tests/support/errcaught.h"

#include <dlfcn.h>
#include <errno.h>
#include <functional>
#include <gtest/gtest.h>
#include <pthread.h>
#include <set>
#include <stdio.h>
#include <string.h>
#include <string>
#include <vector>

// Thread starts that may still succeed before the rest fail; negative: all succeed.
static int threadStartsLeft = -1;

// Stands in for the C library's function: a definition in the program is found before the one in a
// shared library, so the library under test starts its threads through here. With threadStartsLeft
// at 3, three starts pass and count down to 0, and the fourth fails. The counter is a plain int,
// so it relies on one thread at a time starting others.
extern "C" int pthread_create(pthread_t *thread, const pthread_attr_t *attr, void *(*start)(void *),
                              void *arg)
{
    using create_fn = int (*)(pthread_t *, const pthread_attr_t *, void *(*)(void *), void *);
    // RTLD_NEXT looks for the definition after this one in the search order; a plain lookup would
    // find this function again and recurse. The static keeps the result, so the lookup happens
    // once.
    static create_fn next = reinterpret_cast<create_fn>(dlsym(RTLD_NEXT, "pthread_create"));
    // Tested before the countdown, so the counter stays at 0 and cannot slip to -1, which would
    // mean that every start succeeds. EAGAIN is what the real function returns when resources run
    // out.
    if (threadStartsLeft == 0) return EAGAIN;
    if (threadStartsLeft > 0) threadStartsLeft--;
    return next(thread, attr, start, arg);
}

namespace
{

using zqvtest::Standin;

// Turns a text into a JSON string with its quotes, so that an answer body that is itself JSON can
// be nested in the configuration: {"x":1} becomes "{\"x\":1}". The text has to be valid UTF-8, as
// json_string accepts nothing else.
std::string quoted(const std::string &text)
{
    json_t *b = json_string(text.c_str());
    // JSON_ENCODE_ANY is needed because json_dumps otherwise refuses a value that is neither an
    // object nor an array. The buffer it returns belongs to the caller, so it is copied and then
    // freed.
    char *q = json_dumps(b, JSON_ENCODE_ANY);
    std::string out = q;
    free(q);
    json_decref(b);
    return out;
}

// A route of the stand-in that answers status with body.
std::string route(const std::string &key, int status, const std::string &body)
{
    return quoted(key) + ": [{\"status\": " + std::to_string(status) + ", \"body\": " + quoted(body) + "}]";
}

// Builds a complete configuration from finished routes. The user is put in each time because
// configure replaces everything. The extra text is pasted after the routes object and before the
// closing brace, so it must bring its own leading comma, as in , "images": {"count": 5}.
std::string config(const std::vector<std::string> &routes, const std::string &extra = "")
{
    std::string out = "{\"users\": {\"vdisk\": \"s3cret\"}, \"routes\": {";
    // The separator goes before each route but the first, since JSON allows no trailing comma. An
    // empty list gives an empty routes object.
    for (size_t i = 0; i < routes.size(); i++)
        out += (i ? ", " : "") + routes[i];
    return out + "}" + extra + "}";
}

// A logged-in session on a stand-in; the record starts after the login.
struct Connected {
    Standin s;
    zqv_session_t session = nullptr;
    Connected()
    {
        // A failed login is reported but does not stop the test; the session then stays null and
        // the destructor skips the logout.
        EXPECT_EQ(zqv_connect_with_user_pwd(nullptr, "127.0.0.1", static_cast<uint32_t>(s.port), "vdisk",
                                            "s3cret", &session),
                  0);
        // Drops the login from the record, so the tests can compare request counts without
        // allowing for it.
        s.clearRecord();
    }
    ~Connected()
    {
        // The logout doubles as a check that the session is still usable after whatever the test
        // did with it, including calls that failed.
        if (session != nullptr) {
            EXPECT_EQ(zqv_disconnect(session), 0);
        }
    }
};

// Paths that take an id end in a slash. IMG2 and GRP2 do not, because the tests append either a
// slash and an id or a query to them. The versions differ by purpose: images are looked up under
// v2.0 and their details read under v3.0, while groups are listed under v2.0 and read under v1.0.
const char DEV[] = "/rest/v2.0/zq-systems/0/protocols/vdisk/devices/";
const char IMG2[] = "/rest/v2.0/zq-systems/0/protocols/vdisk/static-images";
const char IMG3[] = "/rest/v3.0/zq-systems/0/protocols/vdisk/static-images/";
const char GRP2[] = "/rest/v2.0/zq-systems/0/protocols/vdisk/device-groups";
const char GRP1[] = "/rest/v1.0/zq-systems/0/protocols/vdisk/device-groups/";

// Zeroes the whole record before filling it, so unused bytes are defined, and copies with
// snprintf, which cuts a text that is too long and still terminates it. The other id builders work
// the same way.
zqv_device_obj_id_t deviceId(const char *wwn)
{
    zqv_device_obj_id_t d;
    memset(&d, 0, sizeof d);
    snprintf(d.wwn, sizeof d.wwn, "%s", wwn);
    return d;
}

// A filled guid makes the library look the image up by guid; with an empty guid it filters by
// name. Tests pass an empty text for whichever part should not matter.
zqv_stimg_obj_id_t imageId(const char *guid, const char *name)
{
    zqv_stimg_obj_id_t i;
    memset(&i, 0, sizeof i);
    snprintf(i.guid, sizeof i.guid, "%s", guid);
    snprintf(i.name, sizeof i.name, "%s", name);
    return i;
}

// The guid may be left out because the info call finds a group by its name and pool. Setting group
// metadata puts the guid in the path and needs it.
zqv_device_group_obj_id_t groupId(const char *name, const char *pool, const char *guid = "")
{
    zqv_device_group_obj_id_t g;
    memset(&g, 0, sizeof g);
    snprintf(g.name, sizeof g.name, "%s", name);
    snprintf(g.pool_name, sizeof g.pool_name, "%s", pool);
    snprintf(g.guid, sizeof g.guid, "%s", guid);
    return g;
}

// A pool is identified by its name alone.
zqv_pool_obj_id_t poolId(const char *name)
{
    zqv_pool_obj_id_t p;
    memset(&p, 0, sizeof p);
    snprintf(p.name, sizeof p.name, "%s", name);
    return p;
}

// A metadata list of the pairs, owned by the test.
struct Kvm {
    // The entries point into these strings, and the list points into the entries. A Kvm therefore
    // has to outlive each call that gets its list, and a copy of it would still point into the
    // original.
    std::vector<std::string> keys, values;
    std::vector<zqv_vdisk_kvmdata> entries;
    zqv_vdisk_kvmdata_list list{};
    // Delegates with no pairs, which gives the empty list the tests use where the content does not
    // matter.
    Kvm() : Kvm(std::vector<std::pair<std::string, std::string>>{}) {}
    explicit Kvm(std::vector<std::pair<std::string, std::string>> pairs)
    {
        // Both vectors are filled completely before the next loop takes addresses. A later
        // push_back could move the strings, and the pointers taken earlier would dangle.
        for (auto &p : pairs) {
            keys.push_back(p.first);
            values.push_back(p.second);
        }
        // Each entry gets kind 2, the value the library also writes in the records it returns. The
        // length comes from the string object, so it leaves out the terminator and counts zero
        // bytes inside the value.
        for (size_t i = 0; i < keys.size(); i++)
            entries.push_back({2, &keys[i][0], &values[i][0], static_cast<uint32_t>(values[i].size())});
        // An empty list gets a null pointer explicitly, as data() of an empty vector may return
        // something else.
        list.entries = entries.empty() ? nullptr : entries.data();
        list.count = static_cast<uint32_t>(entries.size());
    }
};

// Shared device answer. The tests rely on its values: the geometry gives a size of 16 * 63 * 1000
// = 1008000, and the state "read-only" is reported as 1.
const char DEVICE_ANSWER[] =
    R"({"wwnn":"wwnn-1","name":"disk one","guid":"dguid-1","pool_name":"pool1",)"
    R"("devgrp_name":"group a","state":"read-only","pool_guid":"pg","devgrp_guid":"gg",)"
    R"("geometry":{"num_heads":16,"num_cylinders":1000,"sectors_per_track":63},)"
    R"("property":[{"key":"k1","value":"v1"},{"key":"k2","value":"v2"}]})";
// Shared image detail with three properties whose values are one, two and three characters long,
// so a mixed-up entry or length would show.
const char DETAIL_ANSWER[] =
    R"({"guid":"guid-7","name":"img7","pool_name":"pool1","devgrp_name":"group a",)"
    R"("device_name":"disk one","geometry":{"num_heads":16,"sectors_per_track":63,)"
    R"("num_cylinders":1000},"property":[{"key":"a","value":"1"},{"key":"b","value":"22"},)"
    R"({"key":"c","value":"333"}]})";

struct Sent {
    std::string method, path, body; // body "*": not compared
};

// Each case names the routes to offer, the call to make and the exact requests expected. The
// comparison covers number, order, method, path and body, so an extra lookup or a change of
// spacing in a body fails the case.
TEST(ZqvdiskAcceptance, EveryWorkingExportSendsItsRequests)
{
    struct Case {
        const char *what;
        std::vector<std::string> routes;
        std::function<int(zqv_session_t)> call;
        std::vector<Sent> sent;
    };
    // Lives outside the table because the metadata lambdas capture it by reference and pass a
    // pointer to its list.
    Kvm two({{"k1", "v1"}, {"k2", "v2"}});
    // Compared as text and not as parsed JSON, so the order of the members matters too. Images and
    // groups share this body; the device calls use other ones.
    const std::string setBody =
        R"({"operation":"kvm-set-clear","kvm_set_clear_request":{"property":[{"key":"k1","value":"v1"},{"key":"k2","value":"v2"}]}})";
    // Reading an image takes two requests: this path confirms that the image exists, and the next
    // one returns its details.
    const std::string lookup = std::string(IMG2) + "/guid-7";
    const std::string detail = std::string(IMG3) + "guid-7";
    std::vector<Case> cases = {
        {"device info",
         {route("GET " + std::string(DEV) + "wwn-1", 200, DEVICE_ANSWER)},
         [](zqv_session_t s) {
             // The id becomes the last path segment. The record is released inside the lambda,
             // since nothing outside sees it.
             auto d = deviceId("wwn-1");
             zqv_device_info info{};
             int rc = zqv_device_get_info(s, &d, &info);
             zqv_cleanup_device_info(&info);
             return rc;
         },
         {{"GET", std::string(DEV) + "wwn-1", ""}}},
        {"device state",
         {route("GET " + std::string(DEV) + "wwn-1", 200, DEVICE_ANSWER)},
         [](zqv_session_t s) {
             // Starts at 9, so the 1 expected for "read-only" must have been written by the call.
             auto d = deviceId("wwn-1");
             uint32_t state = 9;
             int rc = zqv_device_get_state(s, &d, &state);
             EXPECT_EQ(state, 1u);
             return rc;
         },
         {{"GET", std::string(DEV) + "wwn-1", ""}}},
        {"set state",
         {route("PUT " + std::string(DEV) + "wwn-1", 200, "{}")},
         [](zqv_session_t s) {
             // State 2 is sent to the appliance as the name "read-write".
             auto d = deviceId("wwn-1");
             return zqv_device_set_state(s, &d, 2);
         },
         {{"PUT", std::string(DEV) + "wwn-1",
           R"({"vdisk_device_modify_2_0":{"operation":"rw-state-set","rw_state_request":{"new_state":"read-write"}}})"}}},
        {"set state 7 sends no name",
         {route("PUT " + std::string(DEV) + "wwn-1", 200, "{}")},
         [](zqv_session_t s) {
             // A number without a name is not refused: the request goes out with an empty
             // new_state, and the call succeeds if the appliance accepts it.
             auto d = deviceId("wwn-1");
             return zqv_device_set_state(s, &d, 7);
         },
         {{"PUT", std::string(DEV) + "wwn-1",
           R"({"vdisk_device_modify_2_0":{"operation":"rw-state-set","rw_state_request":{"new_state":""}}})"}}},
        {"device list",
         {route("GET /rest/v2.0/zq-systems/0/protocols/vdisk/devices?filter=devgrp_name%3Dgroup%20a%20and%20"
                "pool_name%3Dpool1",
                200, R"({"device":[{"id":"wwn-1","name":"disk one"}]})"),
          route("GET " + std::string(DEV) + "wwn-1", 200, DEVICE_ANSWER)},
         [](zqv_session_t s) {
             // The filter is one query value, so its own equals signs and spaces are encoded:
             // "devgrp_name=group a and pool_name=pool1" turns into %3D and %20. The listing
             // yields ids, and each listed device is then read on its own.
             auto p = poolId("pool1");
             auto g = groupId("group a", "pool1");
             zqv_device_list list{};
             int rc = zqv_device_get_list(s, &p, &g, nullptr, &list);
             zqv_cleanup_device_list(&list);
             return rc;
         },
         {{"GET",
           "/rest/v2.0/zq-systems/0/protocols/vdisk/"
           "devices?filter=devgrp_name%3Dgroup%20a%20and%20pool_name%3Dpool1",
           ""},
          {"GET", std::string(DEV) + "wwn-1", ""}}},
        {"device group info",
         {route("GET " + std::string(GRP2) + "?filter=name%3Dgroup%20a%20and%20pool_name%3Dpool1", 200,
                R"({"device_group":[{"guid":"gg-1","name":"group a"}]})"),
          route("GET " + std::string(GRP1) + "gg-1", 200,
                R"({"guid":"gg-1","name":"group a","pool_name":"pool1"})")},
         [](zqv_session_t s) {
             // The caller knows the name and the pool but not the guid. The filter request finds
             // the guid gg-1, and the second request reads the group under it.
             auto g = groupId("group a", "pool1");
             zqv_device_group_info info{};
             int rc = zqv_device_group_get_info(s, &g, &info);
             EXPECT_STREQ(info.guid, "gg-1");
             zqv_cleanup_device_group_info(&info);
             return rc;
         },
         {{"GET", std::string(GRP2) + "?filter=name%3Dgroup%20a%20and%20pool_name%3Dpool1", ""},
          {"GET", std::string(GRP1) + "gg-1", ""}}},
        {"device group list",
         {route("GET " + std::string(GRP2) + "?filter=pool_name%3Dpool%201", 200,
                R"({"device_group":[{"guid":"gg-1","name":"a"},{"guid":"gg-2","name":"b"}]})"),
          route("GET " + std::string(GRP1) + "gg-1", 200, R"({"guid":"gg-1","name":"a"})"),
          route("GET " + std::string(GRP1) + "gg-2", 200, R"({"guid":"gg-2","name":"b"})")},
         [](zqv_session_t s) {
             // A space in the pool's own name has to be encoded as well. Two listed groups lead to
             // two detail requests in listing order, after the one listing.
             auto p = poolId("pool 1");
             zqv_device_group_list list{};
             int rc = zqv_device_group_get_list(s, &p, nullptr, &list);
             EXPECT_EQ(list.count, 2u);
             zqv_cleanup_device_group_list(&list);
             return rc;
         },
         {{"GET", std::string(GRP2) + "?filter=pool_name%3Dpool%201", ""},
          {"GET", std::string(GRP1) + "gg-1", ""},
          {"GET", std::string(GRP1) + "gg-2", ""}}},
        {"image info by guid",
         {route("GET " + lookup, 200, R"({"id":1,"guid":"guid-7","name":"img7"})"),
          route("GET " + detail, 200, DETAIL_ANSWER)},
         [](zqv_session_t s) {
             // The name "other" does not fit the image but does no harm: with a guid present, the
             // name takes no part in the lookup.
             auto i = imageId("guid-7", "other");
             zqv_static_image_info info{};
             int rc = zqv_static_image_get_info(s, &i, &info);
             zqv_cleanup_static_image_info(&info);
             return rc;
         },
         {{"GET", lookup, ""}, {"GET", detail, ""}}},
        {"image info by name",
         {route("GET " + std::string(IMG2) + "?filter=name%3Dimg7", 200,
                R"({"static_image":[{"guid":"guid-1","name":"img71"},{"guid":"guid-7","name":"img7"}]})"),
          route("GET " + detail, 200, DETAIL_ANSWER)},
         [](zqv_session_t s) {
             // The filter answer lists img71 before img7. The library has to compare the whole
             // name, because taking the first element would read guid-1 instead.
             auto i = imageId("", "img7");
             zqv_static_image_info info{};
             int rc = zqv_static_image_get_info(s, &i, &info);
             zqv_cleanup_static_image_info(&info);
             return rc;
         },
         {{"GET", std::string(IMG2) + "?filter=name%3Dimg7", ""}, {"GET", detail, ""}}},
        {"create",
         {route("POST /rest/v1.0/zq-systems/0/protocols/vdisk/static-images", 201,
                R"({"static_image":[{"guid":"guid-7","name":"img7"}]})"),
          route("GET " + lookup, 200, R"({"id":1,"guid":"guid-7","name":"img7"})"),
          route("GET " + detail, 200, DETAIL_ANSWER)},
         [](zqv_session_t s) {
             // Creation answers with just a guid and a name, so the library looks the new image up
             // twice more to fill in the rest; device_name comes from the detail answer.
             auto d = deviceId("wwn-1");
             zqv_stimg_obj_id_t image{};
             int rc = zqv_static_image_create(s, &d, nullptr, nullptr, &image);
             EXPECT_STREQ(image.guid, "guid-7");
             EXPECT_STREQ(image.device_name, "disk one");
             return rc;
         },
         {{"POST", "/rest/v1.0/zq-systems/0/protocols/vdisk/static-images",
           R"({"stimg_create":[{"src_device_wwnn":"wwn-1"}]})"},
          {"GET", lookup, ""},
          {"GET", detail, ""}}},
        {"destroy",
         {route("DELETE /rest/v1.0/zq-systems/0/protocols/vdisk/static-images/guid-7", 200, R"({"code":0})")},
         [](zqv_session_t s) {
             // The guid alone is enough; no lookup comes before the DELETE.
             auto i = imageId("guid-7", "");
             return zqv_static_image_destroy(s, &i);
         },
         {{"DELETE", "/rest/v1.0/zq-systems/0/protocols/vdisk/static-images/guid-7", ""}}},
        {"instantiate",
         {route("GET " + lookup, 200, R"({"id":1,"guid":"guid-7","name":"img7"})"),
          route("GET " + detail, 200, DETAIL_ANSWER), route("PUT " + std::string(DEV) + "wwn-2", 200, "{}")},
         [](zqv_session_t s) {
             // The image is looked up in two requests even though the caller gave its guid, and
             // only then is the device changed. The body carries the guid but not the name.
             auto i = imageId("guid-7", "img7");
             auto d = deviceId("wwn-2");
             return zqv_static_image_instantiate(s, &i, &d);
         },
         {{"GET", lookup, ""},
          {"GET", detail, ""},
          {"PUT", std::string(DEV) + "wwn-2",
           R"({"vdisk_device_modify_2_0":{"operation":"instantiate","inst_request":{"lock_handle":1,"static_image_guid":"guid-7"}}})"}}},
        {"uninstantiate",
         {route("PUT " + std::string(DEV) + "wwn-2", 200, "{}")},
         [](zqv_session_t s) {
             // Addresses the device and not an image, so there is nothing to look up and a single
             // PUT is sent.
             auto d = deviceId("wwn-2");
             return zqv_static_image_uninstantiate(s, &d);
         },
         {{"PUT", std::string(DEV) + "wwn-2",
           R"({"vdisk_device_modify_2_0":{"operation":"uninstantiate","uninst_request":{"lock_handle":0}}})"}}},
        {"image metadata",
         {route("PUT " + lookup, 200, "{}")},
         [&](zqv_session_t s) {
             // Captures by reference to reach the shared list. The PUT goes to the same path that
             // a lookup by guid reads.
             auto i = imageId("guid-7", "");
             return zqv_static_image_kvmdata_set(s, &i, &two.list);
         },
         {{"PUT", lookup, setBody}}},
        {"group metadata",
         {route("PUT " + std::string(GRP2) + "/gg-1", 200, "{}")},
         [&](zqv_session_t s) {
             // Passes the guid explicitly, as it forms the path. No listing request is made to
             // find it from the name and pool.
             auto g = groupId("a", "pool1", "gg-1");
             return zqv_device_group_kvmdata_set(s, &g, &two.list);
         },
         {{"PUT", std::string(GRP2) + "/gg-1", setBody}}},
        {"device metadata",
         {route("PUT " + std::string(DEV) + "wwn-1", 200, "{}")},
         [&](zqv_session_t s) {
             // The device body carries a lock_handle of 0 in front of the properties, which the
             // image and group bodies do not have.
             auto d = deviceId("wwn-1");
             return zqv_device_kvmdata_set(s, &d, &two.list);
         },
         {{"PUT", std::string(DEV) + "wwn-1",
           R"({"operation":"kvm-set-clear","kvm_set_clear_request":{"lock_handle":0,"property":[{"key":"k1","value":"v1"},{"key":"k2","value":"v2"}]}})"}}},
        {"device metadata removal",
         {route("PUT " + std::string(DEV) + "wwn-1", 200, "{}")},
         [&](zqv_session_t s) {
             // The removal body has its own spacing, is wrapped in vdisk_device_modify_2_0 and
             // names just the keys; the values in the list are not sent.
             auto d = deviceId("wwn-1");
             return zqv_device_kvmdata_remove(s, &d, &two.list);
         },
         {{"PUT", std::string(DEV) + "wwn-1",
           R"({"vdisk_device_modify_2_0": {"operation": "kvm-set-clear", "kvm_set_clear_request" : {"property": [{ "key" : "k1"},{ "key" : "k2"}]}}})"}}},
        {"names that would change the target are encoded",
         {route("PUT " + std::string(DEV) + "a%2Fb%3Fc%23d%20e", 200, "{}")},
         [](zqv_session_t s) {
             // Unencoded, the slash would add a path segment, the question mark would start a
             // query and the hash would cut the rest off. Encoded, a/b?c#d e stays one segment:
             // a%2Fb%3Fc%23d%20e.
             auto d = deviceId("a/b?c#d e");
             return zqv_device_set_state(s, &d, 0);
         },
         {{"PUT", std::string(DEV) + "a%2Fb%3Fc%23d%20e", "*"}}},
        {"bytes above ASCII are encoded",
         {route("PUT " + std::string(DEV) + "%C3%A9", 200, "{}")},
         [](zqv_session_t s) {
             // The two UTF-8 bytes C3 and A9 are encoded one by one, giving %C3%A9.
             auto d = deviceId("\xc3\xa9");
             return zqv_device_set_state(s, &d, 0);
         },
         {{"PUT", std::string(DEV) + "%C3%A9", "*"}}},
        {"a filter name cannot add a filter term",
         {route("GET " + std::string(IMG2) + "?filter=name%3Dx%26page%3D1%23", 200,
                R"({"static_image":[{"guid":"guid-7","name":"x&page=1#"}]})"),
          route("GET " + detail, 200, DETAIL_ANSWER)},
         [](zqv_session_t s) {
             // In x&page=1#, a raw ampersand would end the filter and add a page parameter, and
             // the hash would cut the query short. Encoded as %26, %3D and %23, they stay part of
             // the name, and the image found has exactly that name.
             auto i = imageId("", "x&page=1#");
             zqv_static_image_info info{};
             int rc = zqv_static_image_get_info(s, &i, &info);
             zqv_cleanup_static_image_info(&info);
             return rc;
         },
         {{"GET", std::string(IMG2) + "?filter=name%3Dx%26page%3D1%23", ""}, {"GET", detail, ""}}},
    };
    // One login serves the whole table, so each case also shows that the ones before it left the
    // session usable.
    Connected c;
    for (const Case &k : cases) {
        SCOPED_TRACE(k.what);
        // Routes are set before the record is cleared and the call made, so each comparison sees
        // the requests of its own case and nothing else.
        c.s.configure(config(k.routes));
        c.s.clearRecord();
        // On a failure the text under 13000 is printed as a hint, since most transfer and answer
        // errors are stored there.
        EXPECT_EQ(k.call(c.session), 0) << zqv_errstr(13000);
        auto got = c.s.requests();
        // Stops on a different count, because the loop runs over the received requests and would
        // otherwise read past the end of the expected ones.
        ASSERT_EQ(got.size(), k.sent.size());
        for (size_t i = 0; i < got.size(); i++) {
            EXPECT_EQ(got[i].method, k.sent[i].method);
            EXPECT_EQ(got[i].path, k.sent[i].path);
            if (k.sent[i].body != "*") {
                EXPECT_EQ(got[i].body, k.sent[i].body);
            }
            // The token's value does not matter here, just that no request goes out without one.
            EXPECT_FALSE(got[i].header("X-ZQ-AUTH-TOKEN").empty());
        }
    }
}

// Follows the answers into the caller's records: plain values, texts that are too long, broken
// properties, listed devices without a name, and what the cleanup calls leave behind.
TEST(ZqvdiskAcceptance, RecordsHoldWhatTheApplianceAnswered)
{
    Connected c;
    // Longer than the name field, and the guid in the same answer has 120 characters, so both must
    // be cut.
    std::string longName(100, 'n');
    c.s.configure(config(
        {route("GET " + std::string(DEV) + "wwn-1", 200, DEVICE_ANSWER),
         route("GET " + std::string(DEV) + "wwn-long", 200,
               "{\"name\":\"" + longName + "\",\"guid\":\"" + std::string(120, 'g') +
                   "\",\"property\":[1,{\"key\":\"k\"}]}"),
         route("GET "
               "/rest/v2.0/zq-systems/0/protocols/vdisk/devices?filter=devgrp_name%3Dg%20and%20pool_name%3Dp",
               200,
               R"({"device":[{"id":"wwn-1","name":"one"},{"id":"wwn-x"},{"id":"wwn-1","name":"again"}]})"),
         route("GET " + std::string(IMG2) + "/guid-7", 200, R"({"id":1,"guid":"guid-7","name":"img7"})"),
         route("GET " + std::string(IMG3) + "guid-7", 200, DETAIL_ANSWER)}));
    auto d = deviceId("wwn-1");
    zqv_device_info info;
    // Filled with 'x', so that a field left unwritten or without a terminator cannot pass by luck.
    // The properties pointer is set back to null, because a pointer made of such bytes must not be
    // passed on.
    memset(&info, 'x', sizeof info);
    info.properties = nullptr;
    ASSERT_EQ(zqv_device_get_info(c.session, &d, &info), 0);
    EXPECT_STREQ(info.name, "disk one");
    EXPECT_STREQ(info.guid, "dguid-1");
    EXPECT_STREQ(info.wwnn, "wwnn-1");
    EXPECT_STREQ(info.pool_name, "pool1");
    EXPECT_STREQ(info.devgrp_name, "group a");
    EXPECT_EQ(info.num_heads, 16u);
    EXPECT_EQ(info.sectors_per_track, 63u);
    EXPECT_EQ(info.num_cylinders, 1000u);
    // The answer has no size member; the library multiplies heads, sectors per track and
    // cylinders: 16 * 63 * 1000 = 1008000.
    EXPECT_EQ(info.size, 16u * 63u * 1000u);
    ASSERT_NE(info.properties, nullptr);
    ASSERT_EQ(info.properties->count, 2u);
    EXPECT_EQ(info.properties->entries[0].kind, 2);
    EXPECT_STREQ(info.properties->entries[1].key, "k2");
    EXPECT_STREQ(info.properties->entries[1].value, "v2");
    // The length of "v2" without its terminator.
    EXPECT_EQ(info.properties->entries[1].value_len, 2u);
    zqv_cleanup_device_info(&info);
    // Cleanup clears the pointer it released, which is why the second cleanup on the next line
    // finds nothing to release again.
    EXPECT_EQ(info.properties, nullptr);
    zqv_cleanup_device_info(&info);

    // Longer texts are cut and terminated in their field whatever it held;
    // property elements without both texts stay empty entries.
    auto l = deviceId("wwn-long");
    memset(&info, 'x', sizeof info);
    info.properties = nullptr;
    ASSERT_EQ(zqv_device_get_info(c.session, &l, &info), 0);
    // 100 characters are cut to 64 for the name, and 120 to 80 for the guid. Each field still has
    // room for its terminator behind them.
    EXPECT_EQ(std::string(info.name), std::string(64, 'n'));
    EXPECT_EQ(std::string(info.guid), std::string(80, 'g'));
    // The two elements are the number 1 and an object with a key but no value. Both keep their
    // place in the count, and even the key that was present is not stored.
    ASSERT_EQ(info.properties->count, 2u);
    EXPECT_EQ(info.properties->entries[0].key, nullptr);
    EXPECT_EQ(info.properties->entries[1].key, nullptr);
    zqv_cleanup_device_info(&info);

    // A listed device without a name leaves its entry zeroed.
    auto p = poolId("p");
    auto g = groupId("g", "p");
    zqv_device_list list{};
    ASSERT_EQ(zqv_device_get_list(c.session, &p, &g, nullptr, &list), 0);
    // The middle element has no name, yet it still gets an entry, so positions in the result match
    // positions in the listing.
    ASSERT_EQ(list.count, 3u);
    // The listing calls this device "one"; the record holds the name from the detail answer
    // instead.
    EXPECT_STREQ(list.entries[0].name, "disk one");
    EXPECT_EQ(list.entries[0].size, 16u * 63u * 1000u);
    ASSERT_NE(list.entries[0].properties, nullptr);
    EXPECT_STREQ(list.entries[0].properties->entries[0].value, "v1");
    EXPECT_STREQ(list.entries[1].name, "");
    // A zeroed entry has no property list, so a caller walking the result has to expect null here.
    EXPECT_EQ(list.entries[1].properties, nullptr);
    // The same id listed twice is read twice and fills two separate entries, each with its own
    // data.
    EXPECT_STREQ(list.entries[2].guid, "dguid-1");
    zqv_cleanup_device_list(&list);
    // As with a single record, the pointer is cleared, so the repeated call below has nothing left
    // to release.
    EXPECT_EQ(list.entries, nullptr);
    zqv_cleanup_device_list(&list);

    auto i = imageId("guid-7", "");
    zqv_static_image_info image;
    // The same 'x' filling as for the device record, with the pointer again set back to null.
    memset(&image, 'x', sizeof image);
    image.properties = nullptr;
    ASSERT_EQ(zqv_static_image_get_info(c.session, &i, &image), 0);
    EXPECT_STREQ(image.name, "img7");
    EXPECT_STREQ(image.guid, "guid-7");
    EXPECT_STREQ(image.devgrp_name, "group a");
    EXPECT_STREQ(image.device_name, "disk one");
    // Written with 16ull so that the expected product is computed in 64 bits.
    EXPECT_EQ(image.size, 16ull * 63 * 1000);
    ASSERT_EQ(image.properties->count, 3u);
    EXPECT_STREQ(image.properties->entries[2].value, "333");
    EXPECT_EQ(image.properties->entries[2].value_len, 3u);
    EXPECT_EQ(image.properties->entries[2].kind, 2);
    zqv_cleanup_static_image_info(&image);
    EXPECT_EQ(image.properties, nullptr);
}

// Each case gives one bad answer and checks the code returned and the text stored under it. In the
// read and set calls, a code in a body with status 200 is reported as 13000, while an error status
// with a code and details returns that code itself. Creating an image follows rules of its own,
// shown further down.
TEST(ZqvdiskAcceptance, FailuresReachTheCallerWithTheirTexts)
{
    const std::string dev = std::string(DEV) + "wwn-1";
    const std::string img = std::string(IMG2) + "/guid-7";
    // The text is a std::string so that the comparison with the returned pointer is one of
    // contents, not addresses.
    struct Case {
        const char *what;
        std::vector<std::string> routes;
        std::function<int(zqv_session_t)> call;
        int code;
        std::string text;
    } cases[] = {
        {"device answer with a code",
         {route("GET " + dev, 200, R"({"code":7,"details":"gone"})")},
         [](zqv_session_t s) {
             // The 7 from the body is not returned; the caller sees 13000 and finds the details
             // "gone" in the text.
             auto d = deviceId("wwn-1");
             zqv_device_info info{};
             int rc = zqv_device_get_info(s, &d, &info);
             zqv_cleanup_device_info(&info);
             return rc;
         },
         13000,
         "Unable to retrieve vdisk info of WWN wwn-1 , error - gone\n"},
        {"an HTML 500 page",
         {route("GET " + dev, 500, "<html><body>Internal Server Error</body></html>")},
         [](zqv_session_t s) {
             // The page is not JSON, so it has no code to pass on, and a fixed text replaces its
             // content.
             auto d = deviceId("wwn-1");
             uint32_t state = 0;
             return zqv_device_get_state(s, &d, &state);
         },
         13000,
         "Unable to load the response due to an internal error.\n"},
        {"a 4xx body with details and code",
         {route("PUT " + dev, 404, R"({"code":4711,"details":"no such vdisk"})")},
         [](zqv_session_t s) {
             // With status 404, the body's code 4711 becomes the return code, unlike the same kind
             // of body under status 200.
             auto d = deviceId("wwn-1");
             return zqv_device_set_state(s, &d, 1);
         },
         4711,
         "no such vdisk\n"},
        {"a service status body",
         {route("PUT " + dev, 503, R"({"service_status":{"code":4712,"details":"offline"}})")},
         [](zqv_session_t s) {
             // The nested service_status form is recognised too. Its text ends with a full stop
             // that the plain form does not get.
             auto d = deviceId("wwn-1");
             return zqv_static_image_uninstantiate(s, &d);
         },
         4712,
         "offline.\n"},
        {"another error body",
         {route("DELETE /rest/v1.0/zq-systems/0/protocols/vdisk/static-images/guid-7", 404, R"({"x":1})")},
         [](zqv_session_t s) {
             // Valid JSON without a code or details: the status number goes into the text, and the
             // place for the details stays empty.
             auto i = imageId("guid-7", "");
             return zqv_static_image_destroy(s, &i);
         },
         13000,
         "HTTP response 404 indicates an error: .\n"},
        {"set state refused",
         {route("PUT " + dev, 200, R"({"code":3,"details":"busy"})")},
         [](zqv_session_t s) {
             // The code 3 is in a body with status 200, so the result is 13000 with this call's
             // own wording.
             auto d = deviceId("wwn-1");
             return zqv_device_set_state(s, &d, 1);
         },
         13000,
         "Unable to set device state for busy.\n"},
        {"device list with a code",
         {route(
             "GET "
             "/rest/v2.0/zq-systems/0/protocols/vdisk/devices?filter=devgrp_name%3Dg%20and%20pool_name%3Dp",
             200, R"({"code":5,"details":"no group"})")},
         [](zqv_session_t s) {
             // The list is handed to cleanup even though the call failed, which has to work on a
             // record that was never filled.
             auto p = poolId("p");
             auto g = groupId("g", "p");
             zqv_device_list list{};
             int rc = zqv_device_get_list(s, &p, &g, nullptr, &list);
             zqv_cleanup_device_list(&list);
             return rc;
         },
         13000,
         "Unable to get device list for no group.\n"},
        {"group filter with a code",
         {route("GET " + std::string(GRP2) + "?filter=name%3Dg%20and%20pool_name%3Dp", 200,
                R"({"code":5,"details":"none"})")},
         [](zqv_session_t s) {
             // The refusal comes from the filter request, so no guid is known and no detail route
             // is needed.
             auto g = groupId("g", "p");
             zqv_device_group_info info{};
             int rc = zqv_device_group_get_info(s, &g, &info);
             zqv_cleanup_device_group_info(&info);
             return rc;
         },
         13000,
         "Unable to get device group info - none\n"},
        {"image not found",
         {route("GET " + std::string(IMG2) + "?filter=name%3Dimg7", 200, R"({"static_image":[]})")},
         [](zqv_session_t s) {
             // A filter that matches nothing is a successful answer for the appliance but an error
             // for the caller.
             auto i = imageId("", "img7");
             zqv_static_image_info info{};
             int rc = zqv_static_image_get_info(s, &i, &info);
             zqv_cleanup_static_image_info(&info);
             return rc;
         },
         13000,
         "Static image not found.\n"},
        {"image elements without names are skipped",
         {route("GET " + std::string(IMG2) + "?filter=name%3Dimg7", 200,
                R"({"static_image":[{"guid":"g"},{"name":"img7"},7]})")},
         [](zqv_session_t s) {
             // One element lacks the name, one the guid, and one is not an object. None can be
             // used, so the outcome is the same as for an empty list.
             auto i = imageId("", "img7");
             zqv_static_image_info info{};
             int rc = zqv_static_image_get_info(s, &i, &info);
             zqv_cleanup_static_image_info(&info);
             return rc;
         },
         13000,
         "Static image not found.\n"},
        {"a code beside a found image",
         {route("GET " + img, 200, R"({"id":1,"guid":"guid-7","name":"img7","code":9,"details":"stale"})"),
          route("GET " + std::string(IMG3) + "guid-7", 200, DETAIL_ANSWER)},
         [](zqv_session_t s) {
             // The image is found and its details are read before the code 9 is reported. The
             // record is therefore filled although the call fails, and it needs its cleanup all
             // the same.
             auto i = imageId("guid-7", "");
             zqv_static_image_info info{};
             int rc = zqv_static_image_get_info(s, &i, &info);
             EXPECT_STREQ(info.device_name, "disk one");
             zqv_cleanup_static_image_info(&info);
             return rc;
         },
         13000,
         "Unable to get static image info, error - stale\n"},
        {"create refused",
         {route("POST /rest/v1.0/zq-systems/0/protocols/vdisk/static-images", 400,
                R"({"code":5,"details":"x"})")},
         [](zqv_session_t s) {
             // The status is 400 and the body has a code, yet creation returns 13000 with its own
             // text, where the set calls would return the 5.
             auto d = deviceId("wwn-1");
             zqv_stimg_obj_id_t image{};
             return zqv_static_image_create(s, &d, nullptr, nullptr, &image);
         },
         13000,
         "Unable to create static image:x.\n"},
        {"create answered with HTML",
         {route("POST /rest/v1.0/zq-systems/0/protocols/vdisk/static-images", 500, "<html>oops</html>")},
         [](zqv_session_t s) {
             // An answer that cannot be parsed gives 5000 here, while the device calls report such
             // a page as 13000.
             auto d = deviceId("wwn-1");
             zqv_stimg_obj_id_t image{};
             return zqv_static_image_create(s, &d, nullptr, nullptr, &image);
         },
         5000,
         "Exception, unable to create static image"},
        {"a failed create transfer without a code",
         {route("POST /rest/v1.0/zq-systems/0/protocols/vdisk/static-images", 404, R"({"other":1})")},
         [](zqv_session_t s) {
             // Valid JSON without a code under an error status gives 5. The text shows the missing
             // code as [0] and the missing details as nothing.
             auto d = deviceId("wwn-1");
             zqv_stimg_obj_id_t image{};
             return zqv_static_image_create(s, &d, nullptr, nullptr, &image);
         },
         5,
         "Error creating static image for ZQ WWN wwn-1. ([0] ).\n"},
        {"a created image that its lookup cannot find",
         {route("POST /rest/v1.0/zq-systems/0/protocols/vdisk/static-images", 201,
                R"({"static_image":[{"guid":"guid-9","name":"img9"}]})"),
          route("GET " + std::string(IMG2) + "/guid-9", 200, R"({"static_image":[]})")},
         [](zqv_session_t s) {
             // The image was created, but looking it up finds nothing. The guid is already in the
             // caller's record when the error comes back, so the caller can still identify the new
             // image.
             auto d = deviceId("wwn-1");
             zqv_stimg_obj_id_t image{};
             int rc = zqv_static_image_create(s, &d, nullptr, nullptr, &image);
             EXPECT_STREQ(image.guid, "guid-9");
             return rc;
         },
         5,
         "Error getting static image information for Static Image img9.\n"},
        {"delete refused",
         {route("DELETE /rest/v1.0/zq-systems/0/protocols/vdisk/static-images/guid-7", 200, R"({"code":7})")},
         [](zqv_session_t s) {
             // A code without details: the text names the image and gives no reason.
             auto i = imageId("guid-7", "");
             return zqv_static_image_destroy(s, &i);
         },
         13000,
         "Unable to delete static image guid-7.\n"},
        {"delete without a body",
         {route("DELETE /rest/v1.0/zq-systems/0/protocols/vdisk/static-images/guid-7", 200, "")},
         [](zqv_session_t s) {
             // Status 200 is not enough for a delete. An empty body is an error, while the
             // successful case earlier answers with a code of 0.
             auto i = imageId("guid-7", "");
             return zqv_static_image_destroy(s, &i);
         },
         13000,
         "Response is empty.\n"},
        {"a set answer with code 0",
         {route("PUT " + img, 200, R"({"code":0,"details":"ok?"})")},
         [](zqv_session_t s) {
             // For metadata, the mere presence of a code means failure, even with the value 0. The
             // delete call, in contrast, accepts a code of 0 as success.
             auto i = imageId("guid-7", "");
             Kvm none;
             return zqv_static_image_kvmdata_set(s, &i, &none.list);
         },
         13000,
         "Unable to set kvmdata error - ok?\n"},
        {"a failed set transfer without a code",
         {route("PUT " + dev, 404, R"({"other":1})")},
         [](zqv_session_t s) {
             // The transfer failed and the body has no code, so the call returns 5 with a fixed
             // text.
             auto d = deviceId("wwn-1");
             Kvm one({{std::string("a"), std::string("b")}});
             return zqv_device_kvmdata_set(s, &d, &one.list);
         },
         5,
         "Error setting device kvm data.\n"},
        {"a removal refused",
         {route("PUT " + dev, 200, R"({"code":2,"details":"locked"})")},
         [](zqv_session_t s) {
             // Removal goes through a PUT to the same path as setting, but its text speaks of
             // deleting.
             auto d = deviceId("wwn-1");
             Kvm one({{std::string("a"), std::string("b")}});
             return zqv_device_kvmdata_remove(s, &d, &one.list);
         },
         13000,
         "Unable to delete kvm data for locked.\n"},
        {"a removal payload too long",
         {},
         [](zqv_session_t s) {
             // One character more than the longest key that fits, as sent after this table. The
             // payload is refused while it is being built, so the case needs no route.
             auto d = deviceId("wwn-1");
             Kvm one({{std::string(1932, 'k'), "b"}});
             return zqv_device_kvmdata_remove(s, &d, &one.list);
         },
         13000,
         "Unable to create a kvm set clear request payload because payload has too many characters.\n"},
    };
    // Shared by the whole table: a failed call must not end the session for the cases after it.
    Connected c;
    for (const Case &k : cases) {
        SCOPED_TRACE(k.what);
        c.s.configure(config(k.routes));
        EXPECT_EQ(k.call(c.session), k.code);
        // Read straight after the call, since the next case with the same code replaces the text.
        EXPECT_EQ(zqv_errstr(k.code), k.text);
    }
    // The longest removal key that fits is sent.
    c.s.configure(config({route("PUT " + dev, 200, "{}")}));
    // Earlier cases left their requests in the record, and the count below must cover this call
    // alone.
    c.s.clearRecord();
    auto d = deviceId("wwn-1");
    Kvm longest({{std::string(1931, 'k'), "b"}});
    EXPECT_EQ(zqv_device_kvmdata_remove(c.session, &d, &longest.list), 0);
    ASSERT_EQ(c.s.requests().size(), 1u);
    // The fixed part of the body takes 103 bytes, the wrapping of one key 13 and the key 1931,
    // which makes 2047. One more character would give the 2048 that is refused.
    EXPECT_EQ(c.s.requests()[0].body.size(), 2047u);
}

// Calls with a missing argument are made with a live session and with a null one, so the order of
// the checks shows in which code comes back.
TEST(ZqvdiskAcceptance, MissingArgumentsAreRefusedBeforeAnyRequest)
{
    Connected c;
    // A real session, so that a call that skipped its check would actually send a request and be
    // noticed at the end.
    zqv_session_t s = c.session;
    auto d = deviceId("w");
    auto i = imageId("g", "n");
    auto g = groupId("g", "p");
    auto p = poolId("p");
    // A list that is present but empty. It passes the argument check, which leaves the null
    // session as the only thing to refuse.
    Kvm none;
    zqv_device_info di{};
    zqv_device_group_info gi{};
    zqv_static_image_info si{};
    zqv_static_image_list sl{};
    zqv_device_list dl{};
    zqv_device_group_list gl{};
    zqv_stimg_obj_id_t out{};
    uint32_t state = 0;
    // Most exports check their arguments before the session: deleting an image with both null
    // gives 5008. Creating one with everything null gives 5011, because there the session comes
    // first. The device list checks the group before the pool, so with both missing the group is
    // named.
    struct Case {
        std::function<int()> call;
        int code;
        const char *text;
    } cases[] = {
        {[&] { return zqv_device_get_info(nullptr, nullptr, nullptr); }, 5008,
         "Invalid argument: device_obj_id"},
        {[&] { return zqv_device_get_info(s, &d, nullptr); }, 5008, "Invalid argument: disk_device_info"},
        {[&] { return zqv_device_get_info(nullptr, &d, &di); }, 5011, "invalid session id"},
        {[&] { return zqv_device_get_state(s, nullptr, &state); }, 5008, "Invalid argument: device_obj_id"},
        {[&] { return zqv_device_get_state(s, &d, nullptr); }, 5008, "Invalid argument: state"},
        {[&] { return zqv_device_get_state(nullptr, &d, &state); }, 5011, "invalid session id"},
        {[&] { return zqv_device_set_state(nullptr, nullptr, 0); }, 5008, "Invalid argument: device_obj_id"},
        {[&] { return zqv_device_set_state(nullptr, &d, 0); }, 5011, "invalid session id"},
        {[&] { return zqv_device_get_list(s, nullptr, nullptr, nullptr, &dl); }, 5008,
         "Invalid argument: device_group_obj_id"},
        {[&] { return zqv_device_get_list(s, nullptr, &g, nullptr, &dl); }, 5008,
         "Invalid argument: pool_obj_id"},
        {[&] { return zqv_device_get_list(s, &p, &g, nullptr, nullptr); }, 5008,
         "Invalid argument: disk_device_list"},
        {[&] { return zqv_device_get_list(nullptr, &p, &g, nullptr, &dl); }, 5011, "invalid session id"},
        {[&] { return zqv_device_group_get_info(s, nullptr, &gi); }, 5008,
         "Invalid argument: device_group_obj_id"},
        {[&] { return zqv_device_group_get_info(s, &g, nullptr); }, 5008,
         "Invalid argument: disk_device_group_info"},
        {[&] { return zqv_device_group_get_info(nullptr, &g, &gi); }, 5011, "invalid session id"},
        {[&] { return zqv_device_group_get_list(s, nullptr, nullptr, &gl); }, 5008,
         "Invalid argument: pool_obj_id"},
        {[&] { return zqv_device_group_get_list(s, &p, nullptr, nullptr); }, 5008,
         "Invalid argument: disk_device_group_list"},
        {[&] { return zqv_device_group_get_list(nullptr, &p, nullptr, &gl); }, 5011, "invalid session id"},
        {[&] { return zqv_static_image_get_info(s, nullptr, &si); }, 5008,
         "Invalid argument: static_image_obj_guid_id"},
        {[&] { return zqv_static_image_get_info(s, &i, nullptr); }, 5008,
         "Invalid argument: disk_static_info_info"},
        {[&] { return zqv_static_image_get_info(nullptr, &i, &si); }, 5011, "invalid session id"},
        {[&] { return zqv_static_image_get_list(nullptr, 0, 0, 0, 0, 0, 0, &sl); }, 5011,
         "invalid session id"},
        {[&] { return zqv_static_image_get_list(s, 0, 0, 0, 0, 0, 0, nullptr); }, 5008,
         "Invalid argument: static_image_list"},
        {[&] { return zqv_static_image_create(nullptr, nullptr, 0, 0, nullptr); }, 5011,
         "invalid session id"},
        {[&] { return zqv_static_image_create(s, nullptr, 0, 0, &out); }, 5008,
         "Invalid argument: src_device_obj_id"},
        {[&] { return zqv_static_image_create(s, &d, 0, 0, nullptr); }, 5008,
         "Invalid argument: stimg_obj_id"},
        {[&] { return zqv_static_image_destroy(nullptr, nullptr); }, 5008,
         "Invalid argument: stimg_obj_guid_id"},
        {[&] { return zqv_static_image_destroy(nullptr, &i); }, 5011, "invalid session id"},
        {[&] { return zqv_static_image_instantiate(s, &i, nullptr); }, 5008,
         "Invalid argument: dst_device_obj_id"},
        {[&] { return zqv_static_image_instantiate(s, nullptr, &d); }, 5008,
         "Invalid argument: stimg_obj_guid_id"},
        {[&] { return zqv_static_image_instantiate(nullptr, &i, &d); }, 5011, "invalid session id"},
        {[&] { return zqv_static_image_uninstantiate(s, nullptr); }, 5008, "Invalid argument: device_obj_id"},
        {[&] { return zqv_static_image_uninstantiate(nullptr, &d); }, 5011, "invalid session id"},
        {[&] { return zqv_static_image_kvmdata_set(s, nullptr, nullptr); }, 5008,
         "Invalid argument: static_image_obj_id"},
        {[&] { return zqv_static_image_kvmdata_set(s, &i, nullptr); }, 5008,
         "Invalid argument: static_image_kvmdata_list"},
        {[&] { return zqv_static_image_kvmdata_set(nullptr, &i, &none.list); }, 5011, "invalid session id"},
        {[&] { return zqv_device_group_kvmdata_set(s, nullptr, &none.list); }, 5008,
         "Invalid argument: device_group_obj_id"},
        {[&] { return zqv_device_group_kvmdata_set(s, &g, nullptr); }, 5008,
         "Invalid argument: device_group_kvmdata_list"},
        {[&] { return zqv_device_group_kvmdata_set(nullptr, &g, &none.list); }, 5011, "invalid session id"},
        {[&] { return zqv_device_kvmdata_set(s, nullptr, nullptr); }, 5008,
         "Invalid argument: device_obj_id"},
        {[&] { return zqv_device_kvmdata_set(s, &d, nullptr); }, 5008,
         "Invalid argument: device_kvmdata_list"},
        {[&] { return zqv_device_kvmdata_set(nullptr, &d, &none.list); }, 5011, "invalid session id"},
        {[&] { return zqv_device_kvmdata_remove(s, nullptr, &none.list); }, 5008,
         "Invalid argument: device_obj_id"},
        {[&] { return zqv_device_kvmdata_remove(s, &d, nullptr); }, 5008,
         "Invalid argument: device_kvmdata_list"},
        {[&] { return zqv_device_kvmdata_remove(nullptr, &d, &none.list); }, 5011, "invalid session id"},
    };
    // The cases have no names, so the trace prints the index in the table.
    for (size_t n = 0; n < sizeof cases / sizeof cases[0]; n++) {
        SCOPED_TRACE(n);
        EXPECT_EQ(cases[n].call(), cases[n].code);
        // Many cases share a code, and their texts are what tells the missing arguments apart.
        EXPECT_STREQ(zqv_errstr(cases[n].code), cases[n].text);
    }
    // Connected cleared the record after the login, so a single request from any of the cases
    // would show here.
    EXPECT_TRUE(c.s.requests().empty());
}

// Reads a large listing and checks three things: each entry is in the listing's order, one failed
// detail does not fail the whole, and the numbers of page and detail requests are exact.
TEST(ZqvdiskAcceptance, AThousandImagesAreListedWithDetailWorkers)
{
    Connected c;
    c.s.configure(config({}, R"(, "images": {"count": 1000, "fail": ["guid-0500"]})"));
    zqv_static_image_list list{};
    ASSERT_EQ(zqv_static_image_get_list(c.session, 0, 0, 0, 0, 0, 0, &list), 0);
    ASSERT_EQ(list.count, 1000u);
    for (uint32_t i = 0; i < list.count; i++) {
        // The expected names are built from the index with four digits, for example guid-0042 for
        // i = 42.
        char guid[32], name[32];
        snprintf(guid, sizeof guid, "guid-%04u", i);
        snprintf(name, sizeof name, "image-%04u", i);
        const zqv_static_image_info &e = list.entries[i];
        // The failing guid-0500 is the entry at index 500, since numbering starts at 0.
        if (i == 500) {
            // Its detail failed: the entry stays empty and the listing still succeeds.
            EXPECT_STREQ(e.guid, "");
            EXPECT_EQ(e.properties, nullptr);
            continue;
        }
        // Details are read by several workers and may finish in any order, so this shows that each
        // result lands at the position of its guid.
        ASSERT_STREQ(e.guid, guid);
        EXPECT_STREQ(e.name, name);
        // Each image has 1000 + i cylinders, which makes the sizes differ: 1008000 for the first
        // and 16 * 63 * 1999 = 2014992 for the last. Details swapped between entries would not go
        // unnoticed.
        EXPECT_EQ(e.size, 16ull * 63 * (1000 + i));
        ASSERT_NE(e.properties, nullptr);
        ASSERT_EQ(e.properties->count, 1u);
        // The one property of each image holds its index as text, which ties the property list to
        // the right entry as well.
        EXPECT_EQ(std::string(e.properties->entries[0].value), std::to_string(i));
    }
    auto sent = c.s.requests();
    int pages = 0, details = 0;
    for (const auto &r : sent) {
        if (r.path.find("?page=") != std::string::npos) {
            // Uses the number of pages seen so far as the expected page number, so the pages must
            // be asked for in order, starting at 0.
            EXPECT_EQ(r.path, std::string(IMG2) + "?page=" + std::to_string(pages) + "&size=200");
            pages++;
        } else if (r.path.rfind(IMG3, 0) == 0) {
            // Reached when the path starts with IMG3: rfind with position 0 can match at the
            // beginning and nowhere else.
            details++;
        }
    }
    // 1000 images at 200 per page make five pages; no sixth, empty page is requested.
    EXPECT_EQ(pages, 5);
    // One request per image. The one that fails is included and is not asked for again.
    EXPECT_EQ(details, 1000);
    // Also has to cope with the empty entry at 500, whose property list is null.
    zqv_cleanup_static_image_list(&list);
    EXPECT_EQ(list.entries, nullptr);

    // A second listing fills every entry again.
    c.s.configure(config({}, R"(, "images": {"count": 450})"));
    // 450 images make two full pages and one of 50, so the last entry, at index 449, comes from a
    // partly filled page.
    zqv_static_image_list again{};
    ASSERT_EQ(zqv_static_image_get_list(c.session, 0, 0, 0, 0, 0, 0, &again), 0);
    ASSERT_EQ(again.count, 450u);
    EXPECT_STREQ(again.entries[449].guid, "guid-0449");
    EXPECT_STREQ(again.entries[0].guid, "guid-0000");
    zqv_cleanup_static_image_list(&again);
}

// Lets three thread starts succeed and the rest fail, through the pthread_create defined at the
// top.
TEST(ZqvdiskAcceptance, AWorkerThatCannotStartFailsTheListing)
{
    Connected c;
    c.s.configure(config({}, R"(, "images": {"count": 300})"));
    zqv_static_image_list list{};
    // Set right before the listing, so that the three permitted starts go to its workers.
    threadStartsLeft = 3;
    int rc = zqv_static_image_get_list(c.session, 0, 0, 0, 0, 0, 0, &list);
    // Lifted before the first check. A failing ASSERT leaves the function at once and would
    // otherwise keep the limit in force for later tests.
    threadStartsLeft = -1;
    // The listing reports the error although it could fill every entry, as the checks below show.
    EXPECT_EQ(rc, 5000);
    EXPECT_STREQ(zqv_errstr(5000), "Unable to start a worker thread of the static image listing.\n");
    // The three workers that started were joined after reading every image.
    ASSERT_EQ(list.count, 300u);
    // The last entry is filled, so the three workers took over the share of those that did not
    // start.
    EXPECT_STREQ(list.entries[299].guid, "guid-0299");
    // A failed listing can still hold entries, and the caller has to release them.
    zqv_cleanup_static_image_list(&list);

    // The next listing starts all of its workers again.
    zqv_static_image_list again{};
    // No state of the failed run may be left over that would keep this one from succeeding.
    EXPECT_EQ(zqv_static_image_get_list(c.session, 0, 0, 0, 0, 0, 0, &again), 0);
    EXPECT_EQ(again.count, 300u);
    zqv_cleanup_static_image_list(&again);
}

// Covers three ends of the paging: nothing to list, a page that reports an error, and a page that
// brings no entries although more are announced.
TEST(ZqvdiskAcceptance, ListingsOfNoImagesAndOfFailingPages)
{
    Connected c;
    const std::string page0 = "GET " + std::string(IMG2) + "?page=0&size=200";
    c.s.configure(config(
        {route(page0, 200, R"({"static_image":[],"paging_info":{"total_entries":0,"page_entries":0}})")}));
    zqv_static_image_list list{};
    // A marker: with no images the call succeeds without writing the record, so the count keeps
    // its 77. A caller has to zero the record beforehand to read the result correctly.
    list.count = 77;
    EXPECT_EQ(zqv_static_image_get_list(c.session, 0, 0, 0, 0, 0, 0, &list), 0);
    EXPECT_EQ(list.count, 77u);
    EXPECT_EQ(list.entries, nullptr);

    // A page with a code: the announced entries are made and the guids so far get details.
    c.s.configure(config(
        {route(
            page0, 200,
            R"({"static_image":[{"guid":"guid-0001"},{"name":"no guid"}],"code":4,"details":"paging broke",)"
            R"("paging_info":{"total_entries":3,"page_entries":2}})")},
        R"(, "images": {"count": 10})"));
    // The page announces three entries and brings two elements, one of which has no guid. Three
    // entries are made, and the one usable guid is filled in before the error is returned.
    zqv_static_image_list broken{};
    EXPECT_EQ(zqv_static_image_get_list(c.session, 0, 0, 0, 0, 0, 0, &broken), 13000);
    EXPECT_STREQ(zqv_errstr(13000), "Unable to get static image list, error - paging broke\n");
    ASSERT_EQ(broken.count, 3u);
    // The page gave no name for this guid, so the name proves that its details were read despite
    // the error.
    EXPECT_STREQ(broken.entries[0].name, "image-0001");
    EXPECT_STREQ(broken.entries[1].name, "");
    // Needed although the listing failed, because its entries were allocated.
    zqv_cleanup_static_image_list(&broken);

    // A page that adds nothing ends the paging instead of asking forever.
    c.s.configure(config(
        {route(page0, 200, R"({"static_image":[],"paging_info":{"total_entries":5,"page_entries":0}})")}));
    // Cleared so that the request count below belongs to this listing alone.
    c.s.clearRecord();
    zqv_static_image_list stuck{};
    EXPECT_EQ(zqv_static_image_get_list(c.session, 0, 0, 0, 0, 0, 0, &stuck), 0);
    // Five entries are announced and none has arrived, yet page 1 is not requested. An empty page
    // is taken as the end.
    EXPECT_EQ(c.s.requests().size(), 1u);
    // The entries are allocated from the announced total, so the caller gets five empty ones with
    // a successful return.
    EXPECT_EQ(stuck.count, 5u);
    zqv_cleanup_static_image_list(&stuck);
}

// Answers that are valid but odd: missing members, empty arrays, and totals that do not fit the
// content. Each case makes its own calls and checks in its lambda.
TEST(ZqvdiskAcceptance, AnswersOfUnusualShape)
{
    const std::string page0 = "GET " + std::string(IMG2) + "?page=0&size=200";
    const std::string lookup = std::string(IMG2) + "/guid-7";
    const std::string created = "POST /rest/v1.0/zq-systems/0/protocols/vdisk/static-images";
    struct Case {
        const char *what;
        std::vector<std::string> routes;
        // Returns void because the ASSERT macros leave the enclosing function with a plain return.
        std::function<void(Connected &)> check;
    } cases[] = {
        {"an empty device array succeeds beside a code",
         {route(
             "GET "
             "/rest/v2.0/zq-systems/0/protocols/vdisk/devices?filter=devgrp_name%3Dg%20and%20pool_name%3Dp",
             200, R"({"code":5,"details":"x","device":[]})")},
         [&](Connected &c) {
             // The empty array is enough for success, and the code 5 beside it is ignored. The
             // count goes from 9 to 0 here, whereas an empty image listing leaves the record
             // alone.
             auto p = poolId("p");
             auto g = groupId("g", "p");
             zqv_device_list list{};
             list.count = 9;
             EXPECT_EQ(zqv_device_get_list(c.session, &p, &g, nullptr, &list), 0);
             EXPECT_EQ(list.count, 0u);
             EXPECT_EQ(list.entries, nullptr);
         }},
        {"a device answer without a state leaves the caller's",
         {route("GET " + std::string(DEV) + "wwn-1", 200, R"({"name":"d"})")},
         [&](Connected &c) {
             // The answer has no state member. The call still returns 0 and keeps the caller's
             // value, so the caller cannot tell this from a state that was really read.
             auto d = deviceId("wwn-1");
             uint32_t state = 1;
             EXPECT_EQ(zqv_device_get_state(c.session, &d, &state), 0);
             EXPECT_EQ(state, 1u);
         }},
        {"a listed group without a name stays zeroed",
         {route(
              "GET " + std::string(GRP2) + "?filter=pool_name%3Dp", 200,
              R"({"device_group":[{"guid":"gg-1","name":"a"},{"guid":"gg-2"},{"guid":"gg-3","name":"c"}]})"),
          route("GET " + std::string(GRP1) + "gg-1", 200,
                R"({"guid":"gg-1","name":"a","property":[{"key":"k","value":"v"}]})"),
          route("GET " + std::string(GRP1) + "gg-3", 200, R"({"guid":"gg-3","name":"c","pool_name":"p"})")},
         [&](Connected &c) {
             // The second group has no name, so it is not read and no detail route is offered for
             // it. The third still lands at index 2.
             auto p = poolId("p");
             zqv_device_group_list list{};
             EXPECT_EQ(zqv_device_group_get_list(c.session, &p, nullptr, &list), 0);
             ASSERT_EQ(list.count, 3u);
             EXPECT_STREQ(list.entries[0].name, "a");
             // Stops the case here, as the next line follows the pointer.
             ASSERT_NE(list.entries[0].properties, nullptr);
             EXPECT_STREQ(list.entries[0].properties->entries[0].value, "v");
             EXPECT_STREQ(list.entries[1].guid, "");
             EXPECT_EQ(list.entries[1].properties, nullptr);
             EXPECT_STREQ(list.entries[2].pool_name, "p");
             zqv_cleanup_device_group_list(&list);
         }},
        {"a group filter without groups reads the empty guid",
         {route("GET " + std::string(GRP2) + "?filter=name%3Dg%20and%20pool_name%3Dp", 200,
                R"({"device_group":[]})"),
          route("GET " + std::string(GRP1), 200, R"({"name":"none"})")},
         [&](Connected &c) {
             // With no group found the guid stays empty, and the detail request goes to the path
             // that ends in the slash. The call succeeds with whatever that path answers.
             auto g = groupId("g", "p");
             zqv_device_group_info info{};
             EXPECT_EQ(zqv_device_group_get_info(c.session, &g, &info), 0);
             EXPECT_EQ(c.s.requests().back().path, std::string(GRP1));
             zqv_cleanup_device_group_info(&info);
         }},
        {"create keeps the last listed image",
         {route(created, 201,
                R"({"static_image":[{"guid":"guid-1","name":"one"},{"guid":"guid-7","name":"img7"}]})"),
          route("GET " + lookup, 200, R"({"id":1,"guid":"guid-7","name":"img7"})"),
          route("GET " + std::string(IMG3) + "guid-7", 200, DETAIL_ANSWER)},
         [&](Connected &c) {
             // The answer lists guid-1 and then guid-7. The later one is kept, and the lookup
             // requests are made for it.
             auto d = deviceId("wwn-1");
             zqv_stimg_obj_id_t image{};
             EXPECT_EQ(zqv_static_image_create(c.session, &d, nullptr, nullptr, &image), 0);
             EXPECT_STREQ(image.guid, "guid-7");
             EXPECT_STREQ(image.name, "img7");
             // The creation answer holds no pool or group, so these two come from the detail
             // request.
             EXPECT_STREQ(image.pool_name, "pool1");
             EXPECT_STREQ(image.devgrp_name, "group a");
         }},
        {"create without images or a code changes nothing",
         {route(created, 201, R"({"other":1})")},
         [&](Connected &c) {
             // The record starts with known content. An answer with neither images nor a code
             // counts as success and leaves that content in place.
             auto d = deviceId("wwn-1");
             zqv_stimg_obj_id_t image = imageId("keep", "me");
             EXPECT_EQ(zqv_static_image_create(c.session, &d, nullptr, nullptr, &image), 0);
             EXPECT_STREQ(image.guid, "keep");
             // Nothing was created as far as the library can tell, so no lookup follows the POST.
             EXPECT_EQ(c.s.requests().size(), 1u);
         }},
        {"a name lookup without an exact match reads the last listed",
         {route("GET " + std::string(IMG2) + "?filter=name%3Da", 200,
                R"({"static_image":[{"guid":"guid-7","name":"a1"}]})"),
          route("GET " + std::string(IMG3) + "guid-7", 200, R"({"guid":"guid-7","name":"a1"})")},
         [&](Connected &c) {
             // The name searched is "a" and just "a1" is listed. Without an exact match the last
             // listed image is used, so a caller has to compare the returned name itself.
             auto i = imageId("", "a");
             zqv_static_image_info info{};
             EXPECT_EQ(zqv_static_image_get_info(c.session, &i, &info), 0);
             EXPECT_STREQ(info.name, "a1");
             // Without a "property" member the looked-up image still has its empty list.
             ASSERT_NE(info.properties, nullptr);
             // An image read on its own gets a list with no entries, while an image from a listing
             // has a null pointer in the same situation, as the last case of this table shows.
             EXPECT_EQ(info.properties->count, 0u);
             zqv_cleanup_static_image_info(&info);
         }},
        {"empty metadata lists send empty arrays",
         {route("PUT " + lookup, 200, "{}"), route("PUT " + std::string(DEV) + "wwn-1", 200, "{}")},
         [&](Connected &c) {
             // A list with a count of 0 and null entries is a valid argument and still leads to a
             // request.
             Kvm none;
             auto i = imageId("guid-7", "");
             auto d = deviceId("wwn-1");
             EXPECT_EQ(zqv_static_image_kvmdata_set(c.session, &i, &none.list), 0);
             EXPECT_EQ(zqv_device_kvmdata_remove(c.session, &d, &none.list), 0);
             auto sent = c.s.requests();
             ASSERT_EQ(sent.size(), 2u);
             EXPECT_EQ(sent[0].body,
                       R"({"operation":"kvm-set-clear","kvm_set_clear_request":{"property":[]}})");
             // The fixed part of the removal body without a key. The length limit for long keys is
             // reached by adding to this number.
             EXPECT_EQ(sent[1].body.size(), 103u);
         }},
        {"more guids than the announced total",
         {route(
             page0, 200,
             R"({"static_image":[{"guid":"guid-0001"},{"guid":"guid-0002"}],"paging_info":{"total_entries":1,"page_entries":2}})")},
         [&](Connected &c) {
             c.s.configure(config(
                 {route(
                     page0, 200,
                     R"({"static_image":[{"guid":"guid-0001"},{"guid":"guid-0002"}],"paging_info":{"total_entries":1,"page_entries":2}})")},
                 R"(, "images": {"count": 5})"));
             zqv_static_image_list list{};
             EXPECT_EQ(zqv_static_image_get_list(c.session, 0, 0, 0, 0, 0, 0, &list), 0);
             // The announced total decides how many entries exist. The second guid has no place in
             // a list of one and is dropped.
             ASSERT_EQ(list.count, 1u);
             EXPECT_STREQ(list.entries[0].guid, "guid-0001");
             // One page and one detail: nothing was requested for the guid that was dropped.
             EXPECT_EQ(c.s.requests().size(), 2u);
             zqv_cleanup_static_image_list(&list);
         }},
        {"fewer guids than the announced total",
         {},
         [&](Connected &c) {
             // Three entries are announced but one guid arrives. It fills the first entry, and the
             // other two stay empty.
             c.s.configure(config(
                 {route(
                     page0, 200,
                     R"({"static_image":[{"guid":"guid-0003"}],"paging_info":{"total_entries":3,"page_entries":3}})")},
                 R"(, "images": {"count": 5})"));
             zqv_static_image_list list{};
             EXPECT_EQ(zqv_static_image_get_list(c.session, 0, 0, 0, 0, 0, 0, &list), 0);
             // Empty entries are part of the result, so a caller has to skip those without a guid.
             ASSERT_EQ(list.count, 3u);
             EXPECT_STREQ(list.entries[0].guid, "guid-0003");
             EXPECT_STREQ(list.entries[1].guid, "");
             EXPECT_STREQ(list.entries[2].guid, "");
             zqv_cleanup_static_image_list(&list);
         }},
        {"a listing entry without a property member has no list",
         {},
         [&](Connected &c) {
             // Both routes are given by hand, so that the detail answer can leave out the property
             // member.
             c.s.configure(config(
                 {route(
                      page0, 200,
                      R"({"static_image":[{"guid":"g1"}],"paging_info":{"total_entries":1,"page_entries":1}})"),
                  route("GET " + std::string(IMG3) + "g1", 200, R"({"guid":"g1","name":"n1"})")}));
             zqv_static_image_list list{};
             EXPECT_EQ(zqv_static_image_get_list(c.session, 0, 0, 0, 0, 0, 0, &list), 0);
             ASSERT_EQ(list.count, 1u);
             EXPECT_STREQ(list.entries[0].name, "n1");
             // Null, and not an empty list, so code that walks a listing has to check the pointer
             // first.
             EXPECT_EQ(list.entries[0].properties, nullptr);
             zqv_cleanup_static_image_list(&list);
         }},
    };
    Connected c;
    for (const Case &k : cases) {
        SCOPED_TRACE(k.what);
        c.s.configure(config(k.routes));
        // Some cases count their requests, so what earlier cases sent must be gone first.
        c.s.clearRecord();
        // A failed ASSERT inside returns from that case's lambda, and the loop goes on with the
        // next case.
        k.check(c);
    }
}

// Checks who owns what: a copy has to be independent of its source, the cleanup calls have to
// accept null and empty records, and each has to clear the pointer it releases.
TEST(ZqvdiskAcceptance, MetadataListsAreCopiedAndReleased)
{
    EXPECT_EQ(copy_zqv_kvmdata_list(nullptr), nullptr);
    Kvm empty;
    // An empty list yields a new list object and not null, so the result must be freed even when
    // there was nothing to copy.
    zqv_vdisk_kvmdata_list *c0 = copy_zqv_kvmdata_list(&empty.list);
    ASSERT_NE(c0, nullptr);
    EXPECT_EQ(c0->count, 0u);
    EXPECT_EQ(c0->entries, nullptr);
    zqrest_free_kvmdata_list(c0);

    // Values are copied byte for byte; the copy stops at an entry without a value.
    Kvm three({{"a", std::string("x\0y", 3)}, {"b", ""}, {"c", "z"}});
    // The value of "a" is given with an explicit length of 3, since a plain literal would end at
    // the zero byte inside it.
    zqv_vdisk_kvmdata_list *c3 = copy_zqv_kvmdata_list(&three.list);
    ASSERT_NE(c3, nullptr);
    // The count is taken over whole even though copying stops early, so entries behind that point
    // exist but are null.
    ASSERT_EQ(c3->count, 3u);
    EXPECT_STREQ(c3->entries[0].key, "a");
    EXPECT_EQ(c3->entries[0].value_len, 3u);
    // Four bytes are compared: the three of the value and the terminator that the copy adds behind
    // them.
    EXPECT_EQ(memcmp(c3->entries[0].value, "x\0y\0", 4), 0);
    EXPECT_EQ(c3->entries[0].kind, 2);
    // The value of "b" is empty and so counts as no value. Neither its key nor the complete entry
    // "c" after it is copied.
    EXPECT_EQ(c3->entries[1].key, nullptr);
    EXPECT_EQ(c3->entries[2].value, nullptr);
    zqrest_free_kvmdata_list(c3);

    zqv_static_image_info info{};
    zqv_cleanup_static_image_info(nullptr);
    // A zeroed record holds nothing to release, and cleaning it up must change nothing.
    zqv_cleanup_static_image_info(&info);
    // The record takes over the copy, and its cleanup releases it, so it must not be freed
    // separately.
    info.properties = copy_zqv_kvmdata_list(&three.list);
    zqv_cleanup_static_image_info(&info);
    EXPECT_EQ(info.properties, nullptr);
    zqv_cleanup_static_image_info(&info);

    zqv_static_image_list list{};
    // A count of 3 without entries: the cleanup has to look at the pointer before it walks by the
    // count.
    list.count = 3;
    zqv_cleanup_static_image_list(&list);
    EXPECT_EQ(list.count, 3u);
    // Zeroed memory leaves the property pointers of entries 0 and 2 null, so the cleanup meets
    // both filled and empty entries. It also releases the array itself, hence the cleared pointer
    // afterwards.
    list.entries = static_cast<zqv_static_image_info *>(calloc(3, sizeof(zqv_static_image_info)));
    list.entries[1].properties = copy_zqv_kvmdata_list(&three.list);
    zqv_cleanup_static_image_list(&list);
    EXPECT_EQ(list.entries, nullptr);
    // The count survives a cleanup. Code that uses the list again has to go by the entries
    // pointer, not by the count.
    EXPECT_EQ(list.count, 3u);

    zqv_device_group_list groups{};
    // The same mismatch of count and null entries as for the image list, followed by the cleanup
    // calls with null.
    groups.count = 3;
    zqv_cleanup_device_group_list(&groups);
    zqv_cleanup_device_group_list(nullptr);
    zqv_cleanup_device_group_info(nullptr);
    zqv_cleanup_device_info(nullptr);
    zqv_cleanup_device_list(nullptr);
    EXPECT_EQ(groups.count, 3u);
}

// A session made by hand, without a login, for tests that call the REST client directly. It needs
// just the host and the port, the latter as text.
ZQRestSession sessionOf(const Standin &s)
{
    ZQRestSession z;
    z.host = "127.0.0.1";
    z.port = std::to_string(s.port);
    return z;
}

// Tolerates a missing error and a missing text, so that a call that unexpectedly succeeds gives a
// failed comparison instead of a crash.
std::string text(const errinfo *e)
{
    return e == nullptr || e->text == nullptr ? "" : e->text;
}

// Goes straight to the REST client, past the argument checks of the exported functions. Each
// refusal is an errinfo with code 13000, and the message number and text tell the cases apart.
TEST(ZqvdiskAcceptance, TheRestClientRefusesMissingArgumentsWithItsMessages)
{
    ZQRestApi api;
    ZQRestSession z;
    zqv_device_info di{};
    zqv_device_group_info gi{};
    zqv_device_list dl{};
    zqv_device_group_list gl{};
    auto d = deviceId("w");
    auto g = groupId("g", "p");
    auto p = poolId("p");
    Kvm none;
    ZQRestStaticImageRetentionLockStatus lock;
    // The call returns nothing to compare: the client reports through errors, which the loop
    // catches.
    struct Case {
        std::function<void()> call;
        int msg;
        const char *text;
    } cases[] = {
        {[&] { return api.zqrest_get_vdisk_info(nullptr, nullptr, &z, &di, nullptr); }, 189840,
         "WWN  or session can not be NULL.\n"},
        {[&] { return api.zqrest_vdisk_set_state(nullptr, nullptr, &d, 1); }, 189840,
         "device_obj_id  or session can not be NULL.\n"},
        {[&] { return api.zqrest_device_get_list(nullptr, &z, &p, nullptr, &dl); }, 189840,
         "pool_obj_id or session or device_group_obj_id can not be NULL.\n"},
        {[&] { return api.zqrest_device_group_get_info(nullptr, nullptr, &g, &gi); }, 191181,
         "device_group_obj_id or session can not be NULL.\n"},
        {[&] {
             // The cast picks the overload that takes an id as text. A bare nullptr would fit the
             // overload with the group record just as well and would not compile.
             return api.zqrest_device_group_get_info(nullptr, &z, static_cast<const char *>(nullptr), &gi);
         },
         189840, "id  or session can not be NULL.\n"},
        {[&] { return api.zqrest_device_group_get_list(nullptr, nullptr, &p, &gl); }, 189840,
         "pool_obj_id  or session can not be NULL.\n"},
        {[&] { return api.zqrest_delete_static_image(nullptr, z, nullptr); }, 189744,
         "Static image id can not be NULL.\n"},
        {[&] { return api.zqrest_vdisk_instantiate_static_image(nullptr, &z, nullptr, &d); }, 189840,
         "stimg_obj_id  or session or device_obj_id can not be NULL.\n"},
        {[&] { return api.zqrest_vdisk_uninstantiate_static_image(nullptr, nullptr, &d); }, 189840,
         "device_obj_id  or session can not be NULL.\n"},
        {[&] { return api.zqrest_static_image_kvmdata_set(nullptr, z, nullptr, &none.list); }, 189840,
         "ID cannot be NULL.\n"},
        {[&] { return api.zqrest_device_kvmdata_set(nullptr, z, "w", nullptr); }, 189840,
         "kvm data list cannot be NULL.\n"},
        {[&] { return api.zqrest_vdisk_kvmdata_remove(nullptr, &z, &d, nullptr); }, 189840,
         "device_obj_id or session or kvmdata_list can not be NULL.\n"},
        {[&] { return api.zqrest_get_retention_lock_status_on_static_image(nullptr, z, nullptr, lock); }, 3,
         "Static image id can not be NULL.\n"},
    };
    for (size_t n = 0; n < sizeof cases / sizeof cases[0]; n++) {
        SCOPED_TRACE(n);
        // Runs the call and hands back the error it raised, or null if it raised none. The error
        // then belongs to the test, which frees it at the end of the round.
        errinfo *e = kptest::caught(cases[n].call);
        ASSERT_NE(e, nullptr);
        EXPECT_EQ(e->stx.msgnum, cases[n].msg);
        EXPECT_EQ(e->code, 13000);
        EXPECT_EQ(text(e), cases[n].text);
        err_free(e);
    }
    // Both records were passed to calls that failed, and whatever those calls may have attached is
    // released here.
    zqv_cleanup_device_info(&di);
    zqv_cleanup_device_group_info(&gi);
}

// Runs the four requests first with good answers and then with refusals. No login takes place, so
// the record holds exactly the requests of the calls.
TEST(ZqvdiskAcceptance, RetentionLockRequests)
{
    Standin s;
    ZQRestSession z = sessionOf(s);
    ZQRestApi api;
    // The caller passes "backup/su1"; the client puts /data/pool1/ in front and encodes each slash
    // as %2F, so that the whole name stays one path segment.
    const std::string ztree = "/rest/v2.0/zq-systems/0/ztrees/%2Fdata%2Fpool1%2Fbackup%2Fsu1";
    const std::string img = std::string(IMG2) + "/guid-7";
    s.configure(config({route("GET " + ztree, 200,
                              R"({"code":3,"ztree_rl_detail":{"rl_status":"Enabled","rl_mode":"compliance",)"
                              R"("rl_min_period":720,"rl_max_period":86400,"rl_uuid":"u-1"}})"),
                        route("PUT " + img, 200, "{}"),
                        route("GET " + img, 200, R"({"retention_info":{"state":"LOCKED"}})")}));
    // The answer configured for this has a code of 3 beside its details and still counts as
    // success, because ztree_rl_detail is present.
    ZQRestZtreeRetentionLockInfo info;
    EXPECT_EQ(
        kptest::caught([&] { api.zqrest_get_ztree_retention_lock_info(nullptr, "backup/su1", z, info); }),
        nullptr);
    // "Enabled" becomes 1 here, and "compliance" becomes 2 in the next check.
    EXPECT_EQ(info.rl_status, 1);
    EXPECT_EQ(info.rl_mode, 2);
    EXPECT_EQ(info.rl_min_period, 720);
    EXPECT_EQ(info.rl_max_period, 86400);
    EXPECT_EQ(info.rl_uuid, "u-1");
    // Keeps the name as the caller gave it, without the prefix or the encoding used in the path.
    EXPECT_EQ(info.ztree, "backup/su1");
    // A null result means that the call raised no error.
    EXPECT_EQ(kptest::caught(
                  [&] { api.zqrest_enable_retention_lock_on_static_image(nullptr, z, "guid-7", 86400); }),
              nullptr);
    EXPECT_EQ(
        kptest::caught([&] { api.zqrest_disable_retention_lock_on_static_image(nullptr, z, "guid-7"); }),
        nullptr);
    ZQRestStaticImageRetentionLockStatus st;
    EXPECT_EQ(kptest::caught(
                  [&] { api.zqrest_get_retention_lock_status_on_static_image(nullptr, z, "guid-7", st); }),
              nullptr);
    // The state "LOCKED" inside retention_info is what sets this to 1.
    EXPECT_EQ(st.locked, 1);
    auto sent = s.requests();
    // One request for each of the four calls; enabling and disabling do not read the image first.
    ASSERT_EQ(sent.size(), 4u);
    EXPECT_EQ(sent[0].method + " " + sent[0].path, "GET " + ztree);
    EXPECT_EQ(sent[1].method + " " + sent[1].path, "PUT " + img);
    // The period goes out as given, marked as relative by use_absolute_time being false. The body
    // is compared as text, including its uneven spacing.
    EXPECT_EQ(
        sent[1].body,
        R"({"operation": "set-retention-time","set_retention_time_request": {"use_absolute_time":false,"retention_time":86400}})");
    // Reverting uses the same PUT path as enabling, so the body alone tells the two apart.
    EXPECT_EQ(sent[2].body, R"({"vdisk_stimg_modify_2_0":{"operation":"revert-locked-image"}})");
    EXPECT_EQ(sent[3].method + " " + sent[3].path, "GET " + img);

    // The same paths now answer without the expected members, two of them with a code and details,
    // so each call below has to fail.
    s.configure(config({route("GET " + ztree, 200, R"({"code":5,"details":"no ztree"})"),
                        route("PUT " + img, 200, R"({"code":6,"details":"held"})"),
                        route("GET " + img, 200, R"({"guid":"guid-7"})")}));
    errinfo *e =
        kptest::caught([&] { api.zqrest_get_ztree_retention_lock_info(nullptr, "backup/su1", z, info); });
    // Without ztree_rl_detail the code matters, and both it and the details go into the text.
    EXPECT_EQ(text(e), "Unable to get ztree retention details 5:no ztree.\n");
    EXPECT_EQ(e->stx.msgnum, 189743);
    // The PUT route now refuses with code 6, and the next two errors differ just in the wording of
    // their call.
    e = kptest::caught([&] { api.zqrest_enable_retention_lock_on_static_image(nullptr, z, "guid-7", 1); });
    EXPECT_EQ(text(e), "Unable to apply retention lock on static image guid-7 for 6:held.\n");
    e = kptest::caught([&] { api.zqrest_disable_retention_lock_on_static_image(nullptr, z, "guid-7"); });
    EXPECT_EQ(text(e), "Unable to revert retention lock on static image guid-7 for 6:held.\n");
    e = kptest::caught(
        [&] { api.zqrest_get_retention_lock_status_on_static_image(nullptr, z, "guid-7", st); });
    // The answer is valid but has neither retention_info nor a code, so the text shows -1 and
    // empty details.
    EXPECT_EQ(text(e), "Unable to get static image retention lock details -1:.\n");
    // The missing name is refused before a request is built, so no route comes into play.
    EXPECT_EQ(
        text(kptest::caught([&] { api.zqrest_get_ztree_retention_lock_info(nullptr, nullptr, z, info); })),
        "Ztree name can not be NULL.\n");
    EXPECT_EQ(text(kptest::caught(
                  [&] { api.zqrest_enable_retention_lock_on_static_image(nullptr, z, nullptr, 1); })),
              "Static image id can not be NULL.\n");
    // A ztree name cannot leave its path segment.
    s.clearRecord();
    // No route matches this path, so the call is expected to end in an error, which is freed
    // unread. What counts is the path that was sent.
    err_free(kptest::caught([&] { api.zqrest_get_ztree_retention_lock_info(nullptr, "a?b#c", z, info); }));
    ASSERT_EQ(s.requests().size(), 1u);
    // The question mark and the hash arrive as %3F and %23, so neither a query nor a fragment
    // begins inside the name.
    EXPECT_EQ(s.requests()[0].path, "/rest/v2.0/zq-systems/0/ztrees/%2Fdata%2Fpool1%2Fa%3Fb%23c");
}

// Repeats the usual sequence of calls once and then covers the complete set of exports that return
// 0 without doing anything.
TEST(ZqvdiskAcceptance, TheProgramsCallsAndTheExportsThatDoNothing)
{
    Standin s;
    s.configure(config({route("GET /rest/v2.0/zq-systems/0/systems", 200,
                              R"({"model":"ZQ9800","serialno":"SN42","version":"7.10.0"})")}));
    ASSERT_EQ(zqv_init("kelcon"), 0);
    zqv_instance_t instance = nullptr;
    ASSERT_EQ(zqv_instance_create(&instance), 0);
    EXPECT_EQ(instance, nullptr);
    zqv_session_t session = nullptr;
    ASSERT_EQ(zqv_connect_with_user_pwd(instance, "127.0.0.1", static_cast<uint32_t>(s.port), "vdisk",
                                        "s3cret", &session),
              0);
    zqv_system_info info{};
    // Passes the real host and port, where another test passes values that lead nowhere. The
    // session decides in both cases.
    ASSERT_EQ(zqv_get_system_info(session, "127.0.0.1", static_cast<uint32_t>(s.port), &info), 0);
    EXPECT_STREQ(info.model, "ZQ9800");
    ASSERT_EQ(zqv_disconnect(session), 0);
    ASSERT_EQ(zqv_instance_destroy(instance), 0);

    // Null is passed for each handle and record, so an export that started to use its arguments
    // would crash or fail here. One that gains a real function has to leave this table.
    int (*calls[])() = {
        [] { return zqv_get_version(nullptr, 0); },
        [] { return zqv_shutdown(); },
        [] { return zqv_log_init(nullptr, 0); },
        [] { return zqv_log_to_zqos(0); },
        [] { return zqv_get_error_info(0, nullptr, 0); },
        [] { return zqv_get_last_error_message(nullptr, 0); },
        [] { return zqv_get_last_error_message_instance(nullptr, nullptr, 0); },
        [] { return zqv_set_client_tag(nullptr, nullptr); },
        [] { return zqv_reset_client_tag(nullptr); },
        [] { return zqv_is_end_of_list(nullptr); },
        [] { return zqv_static_image_kvmdata_remove(nullptr, nullptr, nullptr); },
        [] { return zqv_static_image_attach(nullptr, nullptr, nullptr); },
        [] { return zqv_static_image_detach(nullptr, nullptr, nullptr); },
        [] { return zqv_static_image_import(nullptr, nullptr, nullptr); },
        [] { return zqv_static_image_export(nullptr, nullptr, nullptr); },
        [] { return zqv_static_image_set_size(nullptr, nullptr, nullptr); },
        [] { return zqv_static_image_set_basefile(nullptr, nullptr, nullptr); },
        [] { return zqv_pool_create(nullptr, nullptr, nullptr); },
        [] { return zqv_pool_rename(nullptr, nullptr, nullptr); },
        [] { return zqv_pool_delete(nullptr, nullptr, nullptr); },
        [] { return zqv_pool_get_list(nullptr, nullptr, nullptr); },
        [] { return zqv_pool_get_info(nullptr, nullptr, nullptr); },
        [] { return zqv_pool_kvmdata_set(nullptr, nullptr, nullptr); },
        [] { return zqv_pool_kvmdata_remove(nullptr, nullptr, nullptr); },
        [] { return zqv_device_group_create(nullptr, nullptr, nullptr); },
        [] { return zqv_device_group_rename(nullptr, nullptr, nullptr); },
        [] { return zqv_device_group_delete(nullptr, nullptr, nullptr); },
        [] { return zqv_device_group_kvmdata_remove(nullptr, nullptr, nullptr); },
        [] { return zqv_device_create_with_state(nullptr, nullptr, nullptr); },
        [] { return zqv_device_create(nullptr, nullptr, nullptr); },
        [] { return zqv_device_delete(nullptr, nullptr, nullptr); },
        [] { return zqv_device_test_and_set_state(nullptr, nullptr, nullptr); },
        [] { return zqv_sirr_dst_prepare(nullptr, nullptr, nullptr); },
        [] { return zqv_sirr_src_copy_phase_start(nullptr, nullptr, nullptr); },
        [] { return zqv_sirr_src_copy_phase_get_status(nullptr, nullptr, nullptr); },
        [] { return zqv_sirr_dst_finalize(nullptr, nullptr, nullptr); },
        [] { return zqv_sirr_abort(nullptr, nullptr, nullptr); },
        [] { return zqv_sirr_get_list(nullptr, nullptr, nullptr); },
        [] { return zqv_sirr_get_info(nullptr, nullptr, nullptr); },
    };
    // Pins the size of the table, so that an entry removed by accident is noticed.
    EXPECT_EQ(sizeof calls / sizeof calls[0], 39u);
    for (auto call : calls)
        EXPECT_EQ(call(), 0);
    // These calls are made for the sake of not crashing on null; their results, if they have any,
    // are not looked at.
    zqv_init_show_cookie(1);
    zqv_cleanup_pool_info(nullptr);
    zqv_cleanup_pool_list(nullptr);
    zqv_cleanup_sirr_list(nullptr);
    unsigned char compatible = 0;
    EXPECT_EQ(zqv_zqos_compatible(nullptr, nullptr, nullptr, nullptr, &compatible), 0);
    EXPECT_EQ(compatible, 1);
}

// Asks nm for the dynamic symbols of the library file and compares them with a fixed list. Adding,
// renaming or hiding a zqv_ function fails the test until the list is changed with it.
TEST(ZqvdiskAcceptance, TheLibraryExportsItsWholeInterface)
{
    Dl_info where{};
    // dladdr tells which loaded file contains this function, so the test inspects the library that
    // is really in use and needs no path passed in. It returns 0 on failure.
    ASSERT_NE(dladdr(reinterpret_cast<void *>(&zqv_errstr), &where), 0);
    // The quotes keep a path with spaces in one piece for the shell that popen starts.
    std::string command = std::string("nm -D --defined-only '") + where.dli_fname + "'";
    FILE *f = popen(command.c_str(), "r");
    ASSERT_NE(f, nullptr);
    std::set<std::string> functions, data;
    char line[4096];
    while (fgets(line, sizeof line, f) != nullptr) {
        char type = 0;
        // One byte larger than the 3999 characters that the scan below may store, which leaves
        // room for the terminator.
        char name[4000];
        // A line has the form address, type letter, name. The address is skipped and does not
        // count, so a complete line gives 2; other lines are ignored.
        if (sscanf(line, "%*s %c %3999s", &type, name) != 2) continue;
        // T marks a global function in the code section. The prefix keeps C++ functions and other
        // exports out of the exact comparison.
        if (strncmp(name, "zqv_", 4) == 0 && type == 'T') functions.insert(name);
        // Takes each name whatever its type, so that the search for objects below can also match
        // mangled names.
        data.insert(name);
    }
    pclose(f);
    const std::set<std::string> expected = {"zqv_connect_with_user_pwd",
                                            "zqv_disconnect",
                                            "zqv_get_system_info",
                                            "zqv_get_stream_counts",
                                            "zqv_errstr",
                                            "zqv_device_get_info",
                                            "zqv_device_get_state",
                                            "zqv_device_set_state",
                                            "zqv_device_get_list",
                                            "zqv_device_group_get_info",
                                            "zqv_device_group_get_list",
                                            "zqv_static_image_get_info",
                                            "zqv_static_image_get_list",
                                            "zqv_static_image_create",
                                            "zqv_static_image_destroy",
                                            "zqv_static_image_instantiate",
                                            "zqv_static_image_uninstantiate",
                                            "zqv_static_image_kvmdata_set",
                                            "zqv_device_group_kvmdata_set",
                                            "zqv_device_kvmdata_set",
                                            "zqv_device_kvmdata_remove",
                                            "zqv_cleanup_device_info",
                                            "zqv_cleanup_device_list",
                                            "zqv_cleanup_device_group_info",
                                            "zqv_cleanup_device_group_list",
                                            "zqv_cleanup_static_image_info",
                                            "zqv_cleanup_static_image_list",
                                            "zqv_get_version",
                                            "zqv_init",
                                            "zqv_shutdown",
                                            "zqv_instance_create",
                                            "zqv_instance_destroy",
                                            "zqv_log_init",
                                            "zqv_log_to_zqos",
                                            "zqv_get_error_info",
                                            "zqv_get_last_error_message",
                                            "zqv_get_last_error_message_instance",
                                            "zqv_set_client_tag",
                                            "zqv_reset_client_tag",
                                            "zqv_is_end_of_list",
                                            "zqv_static_image_kvmdata_remove",
                                            "zqv_static_image_attach",
                                            "zqv_static_image_detach",
                                            "zqv_static_image_import",
                                            "zqv_static_image_export",
                                            "zqv_static_image_set_size",
                                            "zqv_static_image_set_basefile",
                                            "zqv_pool_create",
                                            "zqv_pool_rename",
                                            "zqv_pool_delete",
                                            "zqv_pool_get_list",
                                            "zqv_pool_get_info",
                                            "zqv_pool_kvmdata_set",
                                            "zqv_pool_kvmdata_remove",
                                            "zqv_device_group_create",
                                            "zqv_device_group_rename",
                                            "zqv_device_group_delete",
                                            "zqv_device_group_kvmdata_remove",
                                            "zqv_device_create_with_state",
                                            "zqv_device_create",
                                            "zqv_device_delete",
                                            "zqv_device_test_and_set_state",
                                            "zqv_sirr_dst_prepare",
                                            "zqv_sirr_src_copy_phase_start",
                                            "zqv_sirr_src_copy_phase_get_status",
                                            "zqv_sirr_dst_finalize",
                                            "zqv_sirr_abort",
                                            "zqv_sirr_get_list",
                                            "zqv_sirr_get_info",
                                            "zqv_init_show_cookie",
                                            "zqv_cleanup_pool_info",
                                            "zqv_cleanup_pool_list",
                                            "zqv_cleanup_sirr_list",
                                            "zqv_zqos_compatible"};
    // Compares whole sets, so a function too many fails the test just like one that is missing.
    EXPECT_EQ(functions, expected);
    // Objects that programs share with the library by name; hiding one of them would break the
    // link or leave each side with its own copy.
    for (const char *object : {"error_Table", "threads", "logger", "ZQVDISK_RETRY_ENV_VAR1"}) {
        bool found = false;
        // Matches either the plain name or its form inside a mangled C++ name, where the length
        // comes first: logger appears as 6logger and error_Table as 11error_Table. The length
        // keeps a longer name that merely ends in the same letters from matching.
        for (const auto &n : data)
            if (n == object || n.find(std::to_string(strlen(object)) + object) != std::string::npos)
                found = true;
        EXPECT_TRUE(found) << object;
    }
}

} // namespace

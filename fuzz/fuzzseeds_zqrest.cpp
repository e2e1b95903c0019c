// Seeds of the REST answer reader of the virtual-disk library: the answers
// the library's requests get (login, system, stream statistics, the three
// error-body shapes), their bodies written with jansson as the appliance's
// JSON, framed as the target reads them.
#include <jansson.h>
#include <stdint.h>
#include <stdlib.h>
#include <string>

using putfn = void (*)(const char *kind, const char *target, const std::string &name,
                       const std::string &bytes);

namespace
{

// Most significant byte first on any host: status 201 becomes 00 00 00 C9.
std::string be32(uint32_t v)
{
    return std::string{(char)(v >> 24), (char)(v >> 16), (char)(v >> 8), (char)v};
}

// Takes over the caller's reference: the value is released here and must not be used afterwards.
// The dumped text is a separate allocation and is freed once copied. If no text can be made, the
// result is an empty string, so a mistake in a pack format shows up as an empty body.
std::string json(json_t *j)
{
    char *text = json_dumps(j, JSON_COMPACT);
    std::string s = text != nullptr ? text : "";
    free(text);
    json_decref(j);
    return s;
}

// Both lengths are measured here, so the reader can split the parts without parsing them, and an
// empty body still gets its four zero bytes. The status is passed apart from the headers, so a 404
// may carry a block whose status line says 200.
std::string answer(uint32_t status, const std::string &headers, const std::string &body)
{
    return be32(status) + be32((uint32_t)headers.size()) + headers + be32((uint32_t)body.size()) + body;
}

} // namespace

// Three forms of input are made. The first group holds one framed answer each, the second bare
// JSON without a frame, and the rest a request followed by the framed answers its steps use up in
// turn. In that last form the order of concatenation is the order of the exchange, so a missing or
// swapped answer changes which step receives it.
void zqrestseeds(putfn put)
{
    // The same block serves bodies of every size; its Content-Length is fixed text and is not
    // matched to the body.
    const std::string ok = "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: 40\r\n\r\n";
    // Two header blocks in a row, as when a server first sends 100 Continue. The token and the id
    // are only in the second, so a reader that stops at the first blank line misses them.
    const std::string created =
        "HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 201 Created\r\nX-ZQ-AUTH-TOKEN: tok\r\n"
        "X-ZQ-UUID: uuid-1\r\n\r\n";
    put("corpus", "zqrest_answer", "login",
        answer(201, created, json(json_pack("{s:s}", "username", "vdisk"))));
    // The HTTP status is 200 and the error is told only by the code in the body, so the status
    // alone does not settle the outcome.
    put("corpus", "zqrest_answer", "busy",
        answer(200, ok, json(json_pack("{s:i,s:s}", "code", 408, "details", "busy"))));
    // The arguments follow the format from left to right: after "license" come three objects that
    // all use the key "feature", which is allowed because each is an object of its own.
    put("corpus", "zqrest_answer", "system",
        answer(200, ok,
               json(json_pack("{s:s,s:s,s:s,s:[{s:s},{s:s},{s:s}]}", "model", "ZQ9800", "serialno", "SN1",
                              "version", "7.10.0", "license", "feature", "REPLICATION", "feature",
                              "BLOCK-SERVICES-AMBRISOL", "feature", "OTHER"))));
    put("corpus", "zqrest_answer", "streams",
        answer(200, ok,
               json(json_pack("{s:[{s:{s:i,s:i,s:i,s:i}}]}", "statsPerformance", "streams", "writeSequential",
                              3, "writeRandom", 2, "writeReopened", 1, "readSequential", 5))));
    put("corpus", "zqrest_answer", "details_code",
        answer(404, ok, json(json_pack("{s:i,s:s}", "code", 4711, "details", "no such vdisk"))));
    // Here the code sits one level down, inside "service_status", whereas the seed before has it
    // at the top of the body.
    put("corpus", "zqrest_answer", "service_status",
        answer(503, ok,
               json(json_pack("{s:{s:i,s:s}}", "service_status", "code", 6021, "details", "maintenance"))));
    put("corpus", "zqrest_answer", "no_code",
        answer(400, ok, json(json_pack("{s:s}", "details", "bad request"))));
    // The body is not JSON at all, so only the status can tell the failure.
    put("corpus", "zqrest_answer", "html",
        answer(500, ok, "<html><body>Internal Server Error</body></html>"));
    put("corpus", "zqrest_answer", "empty", answer(204, ok, ""));

    // The cylinder count is packed as a real number, 1000.5, where a whole one would be expected,
    // and the second property has a key but no value.
    put("corpus", "zqrest_vdisk_answer", "device",
        json(json_pack("{s:s,s:s,s:s,s:s,s:{s:i,s:i,s:f},s:[{s:s,s:s},{s:s}]}", "wwnn", "w1", "name", "disk",
                       "state", "read-only", "guid", "g1", "geometry", "num_heads", 16, "sectors_per_track",
                       63, "num_cylinders", 1000.5, "property", "key", "k1", "value", "v1", "key", "k2")));
    put("corpus", "zqrest_vdisk_answer", "image",
        json(json_pack("{s:s,s:s,s:s,s:s,s:s,s:[{s:s,s:s}]}", "wwnn", "w1", "guid", "g1", "name", "img",
                       "devgrp_name", "grp", "device_name", "dev", "property", "key", "a", "value", "1")));
    put("corpus", "zqrest_vdisk_answer", "code", json(json_pack("{s:i,s:s}", "code", 5, "details", "busy")));
    put("corpus", "zqrest_vdisk_answer", "html", "<html><body>Internal Server Error</body></html>");

    // Whole exchanges: the operation and its two argument texts, then the answers in the order of the
    // operation's requests.
    auto req = [](int op, const std::string &a, const std::string &b) {
        // One byte of operation, then both texts, each closed by a NUL even when empty: operation
        // 0 with "w1" and "" gives 00 'w' '1' 00 00. The texts themselves therefore cannot contain
        // a NUL.
        return std::string(1, (char)op) + a + std::string(1, '\0') + b + std::string(1, '\0');
    };
    // Passes the JSON value on to json(), so it is released here as well and each answer needs a
    // newly packed one.
    auto ok200 = [&](json_t *body) { return answer(200, ok, json(body)); };
    const std::string login = answer(201, created, json(json_pack("{s:s}", "username", "vdisk")));
    const std::string busy = answer(200, ok, json(json_pack("{s:i,s:s}", "code", 408, "details", "busy")));
    const std::string refused = answer(401, ok, json(json_pack("{s:i,s:s}", "code", 4011, "details", "no")));
    const std::string done = ok200(json_pack("{s:s}", "details", "done"));
    put("corpus", "zqrest_login", "login_logout", req(0, "", "") + login + done);
    // The busy answer comes before the login, so reaching the final answer takes a second attempt
    // at the login request.
    put("corpus", "zqrest_login", "busy_then_login", req(0, "", "") + busy + login + done);
    // Nothing follows the refusal: without a login there is no session to close.
    put("corpus", "zqrest_login", "refused", req(0, "", "") + refused);
    put("corpus", "zqrest_login", "logout", req(1, "", "") + done);
    // Three answers for one operation: the login, the lookup of the path and the closing answer.
    put("corpus", "zqrest_login", "path_check",
        req(2, "ztree1", "") + login + ok200(json_pack("{s:s}", "name", "ztree1")) + done);

    const std::string device = ok200(json_pack("{s:s,s:s,s:s,s:s,s:{s:i,s:i,s:i},s:[{s:s,s:s}]}", "wwnn", "w1",
                                               "name", "d1", "guid", "g1", "state", "read-write", "geometry",
                                               "num_heads", 16, "sectors_per_track", 63, "num_cylinders", 100,
                                               "property", "key", "k", "value", "v"));
    put("corpus", "zqrest_devices", "lookup", req(0, "w1", "") + device);
    // The listing gives only an id and a name, so the full device answer follows for its single
    // entry.
    put("corpus", "zqrest_devices", "listing",
        req(1, "p1", "g1") + ok200(json_pack("{s:[{s:s,s:s}]}", "device", "id", "w1", "name", "d1")) + device);
    // the member twice, in two cases: the first is the listing, the second is not read over it
    put("corpus", "zqrest_devices", "listing_two_cases",
        req(1, "p1", "g1") +
            ok200(json_pack("{s:[{s:s,s:s}],s:[{s:s,s:s}]}", "device", "id", "w1", "name", "d1", "Device",
                            "id", "w2", "name", "d2")) +
            device + device);
    // With no entries there is nothing to look up, so no device answer follows the list.
    put("corpus", "zqrest_devices", "listing_empty", req(1, "p1", "g1") + ok200(json_pack("{s:[]}", "device")));
    put("corpus", "zqrest_devices", "set_state", req(2, "w1", "d1") + done);

    const std::string group = ok200(json_pack("{s:s,s:s,s:s,s:[{s:s,s:s}]}", "guid", "g-1", "name", "one",
                                              "pool_name", "p1", "property", "key", "k", "value", "v"));
    // A lookup by name needs two answers, the list that gives the guid and then the group itself;
    // with the guid known, as in the next seed, the group alone is enough.
    put("corpus", "zqrest_groups", "by_name",
        req(0, "one", "p1") + ok200(json_pack("{s:[{s:s,s:s}]}", "device_group", "guid", "g-1", "name", "one")) +
            group);
    put("corpus", "zqrest_groups", "by_guid", req(1, "", "g-1") + group);
    // The two members differ only in case and name different groups. Two group answers follow, so
    // the input does not run out even if both lists are read.
    put("corpus", "zqrest_groups", "listing_two_cases",
        req(2, "p1", "") +
            ok200(json_pack("{s:[{s:s,s:s}],s:[{s:s,s:s}]}", "device_group", "guid", "g-1", "name", "one",
                            "Device_Group", "guid", "g-2", "name", "two")) +
            group + group);

    const std::string detail = ok200(json_pack("{s:s,s:s,s:s,s:s,s:s,s:{s:i,s:i,s:i},s:[{s:s,s:s}]}", "guid",
                                               "gi-1", "name", "img", "pool_name", "p1", "devgrp_name", "one",
                                               "device_name", "d1", "geometry", "num_heads", 16,
                                               "sectors_per_track", 63, "num_cylinders", 10, "property", "key",
                                               "k", "value", "v"));
    put("corpus", "zqrest_images", "lookup", req(0, "img", "gi-1") + detail);
    // The empty second text leaves out the guid, so a list by name comes first; the seed above has
    // the guid and goes straight to the detail.
    put("corpus", "zqrest_images", "lookup_by_name",
        req(0, "img", "") + ok200(json_pack("{s:[{s:s,s:s}]}", "static_image", "guid", "gi-1", "name", "img")) +
            detail);
    // The paging numbers agree with the list, one entry in total and one on the page, so no
    // further page is called for.
    put("corpus", "zqrest_images", "listing",
        req(1, "", "") +
            ok200(json_pack("{s:[{s:s,s:s}],s:{s:i,s:i}}", "static_image", "guid", "gi-1", "name", "img",
                            "paging_info", "total_entries", 1, "page_entries", 1)) +
            detail);

    put("corpus", "zqrest_image_ops", "create",
        req(0, "w1", "") + ok200(json_pack("{s:[{s:s,s:s}]}", "static_image", "guid", "gi-1", "name", "img")));
    put("corpus", "zqrest_image_ops", "delete", req(1, "", "gi-1") + done);
    put("corpus", "zqrest_image_ops", "instantiate", req(2, "img", "gi-1") + done);
    put("corpus", "zqrest_image_ops", "uninstantiate", req(3, "w1", "d1") + done);
    // A success status with a body that is not JSON: the operation cannot take the new image's
    // guid from it.
    put("corpus", "zqrest_image_ops", "html", req(0, "w1", "") + answer(200, ok, "<html></html>"));

    // Operations 0 to 3 get the same arguments and the same answer, so the seeds differ in their
    // first byte only.
    for (int op = 0; op < 4; op++)
        put("corpus", "zqrest_metadata", "set_" + std::to_string(op), req(op, "k", "gi-1") + done);
    put("corpus", "zqrest_metadata", "refused", req(0, "k", "gi-1") + refused);

    // Operation 0 names its object in the first text, while the three seeds after it leave that
    // empty and give a guid in the second.
    put("corpus", "zqrest_retention", "ztree",
        req(0, "ztree1", "") + ok200(json_pack("{s:{s:s,s:s,s:i,s:i,s:s}}", "ztree_rl_detail", "rl_status",
                                               "enabled", "rl_mode", "governance", "rl_min_period", 86400,
                                               "rl_max_period", 864000, "rl_uuid", "u-1")));
    put("corpus", "zqrest_retention", "enable", req(1, "", "gi-1") + done);
    put("corpus", "zqrest_retention", "disable", req(2, "", "gi-1") + done);
    put("corpus", "zqrest_retention", "status",
        req(3, "", "gi-1") + ok200(json_pack("{s:{s:s}}", "retention_info", "state", "locked")));
}

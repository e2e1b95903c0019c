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

std::string be32(uint32_t v)
{
    return std::string{(char)(v >> 24), (char)(v >> 16), (char)(v >> 8), (char)v};
}

std::string json(json_t *j)
{
    char *text = json_dumps(j, JSON_COMPACT);
    std::string s = text != nullptr ? text : "";
    free(text);
    json_decref(j);
    return s;
}

std::string answer(uint32_t status, const std::string &headers, const std::string &body)
{
    return be32(status) + be32((uint32_t)headers.size()) + headers + be32((uint32_t)body.size()) + body;
}

} // namespace

void zqrestseeds(putfn put)
{
    const std::string ok = "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: 40\r\n\r\n";
    const std::string created =
        "HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 201 Created\r\nX-ZQ-AUTH-TOKEN: tok\r\n"
        "X-ZQ-UUID: uuid-1\r\n\r\n";
    put("corpus", "zqrest_answer", "login",
        answer(201, created, json(json_pack("{s:s}", "username", "vdisk"))));
    put("corpus", "zqrest_answer", "busy",
        answer(200, ok, json(json_pack("{s:i,s:s}", "code", 408, "details", "busy"))));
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
    put("corpus", "zqrest_answer", "service_status",
        answer(503, ok,
               json(json_pack("{s:{s:i,s:s}}", "service_status", "code", 6021, "details", "maintenance"))));
    put("corpus", "zqrest_answer", "no_code",
        answer(400, ok, json(json_pack("{s:s}", "details", "bad request"))));
    put("corpus", "zqrest_answer", "html",
        answer(500, ok, "<html><body>Internal Server Error</body></html>"));
    put("corpus", "zqrest_answer", "empty", answer(204, ok, ""));

    put("corpus", "zqrest_vdisk_answer", "device",
        json(json_pack("{s:s,s:s,s:s,s:s,s:{s:i,s:i,s:f},s:[{s:s,s:s},{s:s}]}", "wwnn", "w1", "name", "disk",
                       "state", "read-only", "guid", "g1", "geometry", "num_heads", 16, "sectors_per_track",
                       63, "num_cylinders", 1000.5, "property", "key", "k1", "value", "v1", "key", "k2")));
    put("corpus", "zqrest_vdisk_answer", "image",
        json(json_pack("{s:s,s:s,s:s,s:s,s:s,s:[{s:s,s:s}]}", "wwnn", "w1", "guid", "g1", "name", "img",
                       "devgrp_name", "grp", "device_name", "dev", "property", "key", "a", "value", "1")));
    put("corpus", "zqrest_vdisk_answer", "code", json(json_pack("{s:i,s:s}", "code", 5, "details", "busy")));
    put("corpus", "zqrest_vdisk_answer", "html", "<html><body>Internal Server Error</body></html>");
}

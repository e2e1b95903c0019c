// Seeds of the appliance stand-in's map of shared ranges, made by the
// stand-in itself: files copied forward with ZQPSTUB_SHARE_COPIES=1, whose
// maps (after their first line) are the seeds, with the donor named as the
// fuzz target names it.
#include "platform/quoralink/quoralink.h"

#include <dirent.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <string>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

using putfn = void (*)(const char *kind, const char *target, const std::string &name,
                       const std::string &bytes);

namespace
{

void failed(const char *what)
{
    fprintf(stderr, "sharedmap seeds: %s failed\n", what);
    exit(1);
}

std::string readall(const std::string &path)
{
    std::string out;
    FILE *f = fopen(path.c_str(), "rb");
    if (!f) return out;
    char buf[65536];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, f)) > 0)
        out.append(buf, n);
    fclose(f);
    return out;
}

} // namespace

void sharedmapseeds(putfn put)
{
    const char *tmp = getenv("TMPDIR");
    std::string templ = std::string(tmp && *tmp ? tmp : "/tmp") + "/sharedmapseeds.XXXXXX";
    if (!mkdtemp(&templ[0])) failed("mkdtemp");
    std::string app = templ + "/app";
    setenv("ZQPSTUB_SHARE_COPIES", "1", 1);
    zqpstub_reset();
    int inst = -1, cd = -1;
    zqp_connect_config_t cfg;
    memset(&cfg, 0, sizeof cfg);
    snprintf(cfg.user, sizeof cfg.user, "backup");
    snprintf(cfg.password, sizeof cfg.password, "secret");
    snprintf(cfg.storage_unit, sizeof cfg.storage_unit, "su");
    zqp_init("fuzzseeds"); /* another maker may have started the library already */
    if (zqp_instance_create(0, nullptr, &inst) != 0) failed("instance");
    if (zqp_connect_with_config(inst, app.c_str(), 0, 4, &cfg, &cd) != 0) failed("connect");
    zqp_path_t base = {"", "/su/base"}, copy = {"", "/su/copy"};
    int s = -1, d = -1;
    uint64_t done = 0;
    std::string bytes(50000, 'b');
    if (zqp_open_file(cd, &base, 0x102, 0600, &s) != 0 ||
        zqp_write(s, bytes.data(), bytes.size(), 0, &done) != 0)
        failed("write");
    // Ranges of the base, one after another, a gap, and a range joined to its neighbour.
    const zqp_region_t regions[] = {{0, 4096, 0, 0}, {8192, 20000, 0, 0}, {100, 7, 0, 0}, {30000, 12000, 0, 0}};
    uint64_t bytesout = 0;
    if (zqp_open_file(cd, &copy, 0x102, 0600, &d) != 0 || zqp_write(d, "own", 3, 0, &done) != 0 ||
        zqp_synthesize_file(s, d, 3, 0, 4, regions, 0, &bytesout) != 0 ||
        zqp_synthesize_file(s, d, 60000, 0, 1, regions + 3, 0, &bytesout) != 0)
        failed("synthesis");
    zqp_close_file(d);
    zqp_close_file(s);
    char id[17] = {};
    if (getxattr((app + "/su/base").c_str(), "user.zqpstub.map", id, 16) != 16) failed("the donor's id");
    std::string maps = app + "/.zqpstub/shared/maps";
    DIR *dir = opendir(maps.c_str());
    int n = 0;
    const std::string donor = " " + std::string(id) + " ";
    while (struct dirent *e = dir ? readdir(dir) : nullptr) {
        if (e->d_name[0] == '.') continue;
        std::string text = readall(maps + "/" + e->d_name);
        size_t nl = text.find('\n');
        if (nl == std::string::npos) continue;
        std::string body = text.substr(nl + 1);
        if (body.empty()) continue; // the donor's own map, which names no range
        for (size_t at; (at = body.find(donor)) != std::string::npos;)
            body.replace(at, donor.size(), " DONOR ");
        put("corpus", "zqpstub_map", "copied-forward-" + std::to_string(n++), body);
    }
    if (dir) closedir(dir);
    if (n == 0) failed("the copy's map");
    // The checked mark of a file written with sums, as its close leaves it, and as a copy of it leaves
    // it (then a donor, with a map), their status put as the fuzz target names them.
    zqp_path_t summed = {"", "/su/summed"}, again = {"", "/su/again"};
    if (zqp_open_file(cd, &summed, 0x2 | ZQP_O_CREAT | ZQP_O_SUMS, 0600, &s) != 0 ||
        zqp_write(s, bytes.data(), bytes.size(), 0, &done) != 0 || zqp_close_file(s) != 0)
        failed("a file with sums");
    for (int k = 0; k < 2; k++) {
        if (k == 1 && (zqp_open_file(cd, &summed, 0, 0600, &s) != 0 ||
                       zqp_open_file(cd, &again, 0x2 | ZQP_O_CREAT, 0600, &d) != 0 ||
                       zqp_synthesize_file(s, d, 0, 0, 1, regions + 1, 0, &bytesout) != 0 ||
                       zqp_close_file(d) != 0 || zqp_close_file(s) != 0))
            failed("a copy of the file with sums");
        char sid[17] = {};
        if (getxattr((app + "/su/summed").c_str(), "user.zqpstub.sums", sid, 16) != 16) failed("the record's id");
        std::string mark = readall(app + "/.zqpstub/checked/" + sid);
        size_t first = mark.find("\nfile "), last = mark.find("\ntaken ");
        if (first == std::string::npos || last == std::string::npos) failed("the checked mark");
        size_t vouched = mark.find("\nvouched ");
        std::string count =
            vouched == std::string::npos ? std::string() : mark.substr(vouched, mark.find('\n', vouched + 1) - vouched);
        mark = mark.substr(0, first) + "\nfile FILE\nsums SUMS\nmap " + (k ? "MAP" : "0 0 0 0 0") + count +
               "\ntaken LATE\n";
        put("corpus", "zqpstub_checked", k ? "copied-0" : "closed-0", mark);
    }
    zqp_disconnect(cd);
    zqp_instance_destroy(inst);
    zqp_shutdown();
    unsetenv("ZQPSTUB_SHARE_COPIES");
    zqpstub_reset();
    std::string rm = "rm -rf '" + templ + "'";
    if (system(rm.c_str()) != 0) failed("rm");
}

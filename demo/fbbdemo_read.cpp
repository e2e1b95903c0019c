// Reading a backup of fbbdemo back from the local-folder appliance.
#include "demo/fbbdemo_read.h"

#include "quillet/container/qmsf_container.h"
#include "quillet/container/udirelem.h"
#include "quillet/direlem/reparse.h"
#include "quillet/io/filedisk.h"

#include <algorithm>
#include <stdexcept>
#include <stdlib.h>

namespace fs = std::filesystem;

namespace fbbdemo
{

const char *const unit = "demo";

namespace
{
// Reads of container data go in pieces of this size.
const uint32_t piecesize = 1 << 20;
} // namespace

// A container is "<save set id>.ss" or "<save set id>_<n>.ss".
std::map<std::string, std::map<unsigned long, fs::path>> backups(const std::string &appliance)
{
    std::map<std::string, std::map<unsigned long, fs::path>> found;
    fs::path root = fs::path(appliance) / unit;
    if (!fs::is_directory(root)) return found;
    for (const fs::directory_entry &e : fs::recursive_directory_iterator(root)) {
        std::string name = e.path().filename().string();
        if (!e.is_regular_file() || name.size() < 4 || name.compare(name.size() - 3, 3, ".ss") != 0) continue;
        std::string stem = name.substr(0, name.size() - 3);
        size_t under = stem.find('_');
        std::string id = stem.substr(0, under);
        if (id.empty() || id.find_first_not_of("0123456789") != std::string::npos) continue;
        unsigned long n = under == std::string::npos ? 1 : strtoul(stem.c_str() + under + 1, nullptr, 10);
        found[id][n] = e.path();
    }
    return found;
}

// The container files of the newest backup on the appliance, in container
// order. Save set ids grow with time and all have the same number of digits.
std::vector<fs::path> newest_containers(const std::string &appliance)
{
    auto found = backups(appliance);
    if (found.empty()) throw std::runtime_error("no backup on the appliance '" + appliance + "'");
    std::vector<fs::path> out;
    for (auto &c : found.rbegin()->second)
        out.push_back(c.second);
    return out;
}

// Walks every object of the newest backup: each is handed to visit with a
// function that yields its data piece by piece (an empty piece at the end).
void readbackup(const std::string &appliance, const std::function<void(const object &, nextpiece &)> &visit,
                const std::string &id)
{
    std::vector<fs::path> containers;
    if (id.empty()) {
        containers = newest_containers(appliance);
    } else {
        auto found = backups(appliance);
        if (found.find(id) == found.end()) throw std::runtime_error("no backup '" + id + "' on the appliance");
        for (auto &c : found[id])
            containers.push_back(c.second);
    }
    for (size_t i = 0; i < containers.size(); i++) {
        fileref in(new filedisk(ustring(containers[i].c_str()), true, false));
        ucontainer::basep reader(new qmsf_container(in, 0x2, 2, (unsigned)(i + 1), nullptr, false));
        // Names of the open directories; the first is the backed-up folder.
        std::vector<std::string> open;
        for (;;) {
            udirelemp e;
            fileoffset size = 0;
            if (reader->getobj(e, size) != 0) break;
            if (e->isAscend()) {
                // A file's closing entry carries nothing; a folder's closes its level.
                if (e->isdir() && !open.empty()) open.pop_back();
                continue;
            }
            if (!open.empty() && !DIRELEM::issafename(e->getname()))
                throw std::runtime_error("unsafe name \"" + e->getname().tostdstring() + "\" in the backup");
            object o;
            o.element = e;
            o.isdir = e->isdir();
            o.islink = e->islink();
            o.size = (uint64_t)e->file_size();
            o.mode = e->get_mode();
            upath target;
            uint32_t type = 0;
            if (o.islink && ReparsePoints::GetReparsePointDataFromDirelem(*e, target, type, nullptr))
                o.target = target.unix_image().tostdstring();
            for (size_t k = 1; k < open.size(); k++)
                o.path += open[k] + "/";
            o.path += e->getname().tostdstring();
            if (open.empty()) o.path = ".";
            if (o.isdir) open.push_back(e->getname().tostdstring());
            // A sparse file's data comes with its offsets: its holes are handed
            // out as zeros, up to its size.
            fileref extents;
            bool sparse = !o.isdir && e->getrestoredextents(extents);
            uint64_t at = 0, waitingat = 0; // offset reached; offset of the piece read ahead
            fileref waiting;                // a piece read past a hole
            bool ended = false;
            nextpiece next = [&](fileref &piece) -> bool {
                piece = fileref();
                if (sparse) {
                    if (waiting.isnull() && !ended) {
                        fileoffset where = 0;
                        int rc = reader->getdata(piecesize, waiting, where);
                        if (rc == ucontainer::err_endoffile || (rc == 0 && waiting.size64() == 0)) {
                            ended = true;
                            waiting = fileref();
                        } else if (rc != 0 || where < (fileoffset)at) {
                            throw std::runtime_error("cannot read the data of '" + o.path + "'");
                        } else {
                            waitingat = (uint64_t)where;
                        }
                    }
                    uint64_t upto = waiting.isnull() ? o.size : waitingat;
                    if (upto > at) {
                        piece.create_filezero((uint32_t)std::min<uint64_t>(piecesize, upto - at));
                    } else if (!waiting.isnull()) {
                        piece = waiting;
                        waiting = fileref();
                    }
                    o.offset = at;
                    at += piece.size64();
                    return piece.size64() > 0;
                }
                if (o.isdir || reader->get_bytes_remaining() <= 0) return false;
                fileoffset at = 0;
                if (reader->getdata(piecesize, piece, at) != 0)
                    throw std::runtime_error("cannot read the data of '" + o.path + "'");
                o.offset = (uint64_t)at;
                return piece.size64() > 0;
            };
            visit(o, next);
        }
    }
}

// The bytes of a piece, copied when the piece does not hold them in memory.
std::string bytesof(const fileref &piece)
{
    ustring copy;
    piece.getdata(copy);
    return std::string(copy.c_str(), copy.length());
}

} // namespace fbbdemo

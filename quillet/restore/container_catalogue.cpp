// A backup's catalogue built from its container files.
#include "quillet/restore/container_catalogue.h"

#include "liblocal/kp_funcname.h"
#include "quillet/base/debug.h"
#include "quillet/base/filemem.h"
#include "quillet/container/qmsf_container.h"
#include "quillet/container/udirelem.h"
#include "quillet/io/filedisk.h"

#include <atomic>
#include <stdexcept>
#include <string.h>
#include <string>
#include <sys/stat.h>

namespace
{

// Ids of one catalogue are not taken for another's.
std::atomic<uint64_t> instances{1};
// An id must begin with these four bytes before indexof decodes the rest of it.
const unsigned char idmark[4] = {'c', 'a', 't', 'k'};

// Reads of a file's data go in pieces of this size.
const fileoffset piecesize = 1 << 20;

// The place reached in one walk. It belongs to the caller, so several walks can share a childlist
// without disturbing each other.
class cursor : public hfs_cursor
{
  public:
    size_t position = 0;
};

// The children of one directory, copied out one at a time.
class childlist : public hfs_metadatainterface
{
  public:
    explicit childlist(std::vector<DIRELEMp> c) : children(std::move(c)) {}
    // Appends up to wanted copies and moves the cursor on. The end is not an error: with 5
    // children and wanted 2, successive calls append 2, 2, 1 and then 0 elements, and each returns
    // 0. The caller sees the end by nothing being added.
    int next(std::vector<DIRELEMp> &out, int wanted, std::shared_ptr<hfs_cursor> &at) override
    {
        if (!at) at = std::make_shared<cursor>();
        // A cursor made by another metadata source gives null here and is refused with 1.
        cursor *c = dynamic_cast<cursor *>(at.get());
        if (c == nullptr) return 1;
        for (int n = 0; n < wanted && c->position < children.size(); n++)
            out.push_back(DIRELEMp(new DIRELEM(*children[c->position++])));
        return 0;
    }

  private:
    std::vector<DIRELEMp> children;
};

// A record of a backup this catalogue describes.
class catalogued : public backupmeta::backupobject
{
  public:
    catalogued(const ustring &s, uint64_t c, const ustring &l, const location_types::MetadataId &r)
        : ssid(s), when(c), name(l), root(r)
    {
    }
    location_types::SavesetId savesetid() const override { return location_types::SavesetId(ssid); }
    uint64_t created() const override { return when; }
    // The constructor is given no expiry, size or type for the backup, so this and the getters
    // below answer with constants or default values.
    uint64_t expires() const override { return 0; }
    int64_t totalbytes() const override { return 0; }
    ustring label() const override { return name; }
    bool partial() const override { return false; }
    ::backuptype backuptype() const override { return ::backuptype(); }
    ::retentiontypes retentiontypes() const override { return ::retentiontypes(); }
    ::pluginid pluginid() const override { return ::pluginid(); }
    // The id holds the instance number of the catalogue that made the record, so it can be
    // followed in that catalogue alone.
    bool metadataid(location_types::MetadataId &out) const override
    {
        out = root;
        return true;
    }

  private:
    ustring ssid;
    uint64_t when;
    ustring name;
    location_types::MetadataId root;
};

// Thrown from load, this passes through the constructor, so a catalogue with a partly read
// container does not come into being.
[[noreturn]] void fail(const ustring &file, const std::string &what)
{
    throw std::runtime_error("container '" + file.tostdstring() + "': " + what);
}

// Container ids start at 1: index 0 opens as container 1. load and read both open through here, so
// the ordinals counted by load lead read to the same objects.
ucontainer::basep openreader(const ustring &file, size_t index)
{
    fileref in(new filedisk(file, true, false));
    return ucontainer::basep(new qmsf_container(in, 0x2, 2, (unsigned)(index + 1), nullptr, false));
}

} // namespace

container_catalogue::container_catalogue(const std::vector<ustring> &containers, const ustring &topdir)
    : files(containers), top(topdir), instance(instances++)
{
    // Node 0 must exist before the first load, which hangs its directories below it. It is not
    // made by child, so it has no name and no stored metadata id; rootid computes its id.
    node first;
    first.element = DIRELEMp(new DIRELEM());
    first.element->set_isdir(true);
    nodes.push_back(first);
    for (size_t k = 0; k < files.size(); k++)
        load(k);
}

container_catalogue::~container_catalogue() = default;

// Packs 20 bytes: the mark, the instance and the index, both numbers low byte first. For instance
// 1 and index 258, byte 4 is 1, byte 12 is 2, byte 13 is 1 and the other number bytes are 0.
location_types::MetadataId container_catalogue::idof(size_t index) const
{
    unsigned char b[20];
    memcpy(b, idmark, 4);
    for (int i = 0; i < 8; i++) {
        b[4 + i] = (unsigned char)(instance >> (8 * i));
        b[12 + i] = (unsigned char)((uint64_t)index >> (8 * i));
    }
    return location_types::MetadataId(b, 20);
}

bool container_catalogue::indexof(const location_types::MetadataId &id, size_t &index) const
{
    // The length is checked first, since the comparison and the loop below read fixed positions.
    if (id.size() != 20 || memcmp(id.data(), idmark, 4) != 0) return false;
    uint64_t inst = 0, n = 0;
    for (int i = 0; i < 8; i++) {
        inst |= (uint64_t)id.data()[4 + i] << (8 * i);
        n |= (uint64_t)id.data()[12 + i] << (8 * i);
    }
    // An id of another catalogue could hold an index that is valid here too, so the instance must
    // match. The bound is checked in 64 bits, before the index is narrowed to size_t.
    if (inst != instance || n >= nodes.size()) return false;
    index = (size_t)n;
    return true;
}

location_types::MetadataId container_catalogue::rootid() const
{
    return idof(0);
}

// Adds a node below parent and returns its index. For a directory that is already there the new
// element is dropped and the first one keeps its container and ordinal; files of equal name become
// separate nodes.
size_t container_catalogue::child(size_t parent, const ustring &name, const DIRELEMp &element,
                                  int32_t container, uint64_t ordinal)
{
    // A directory met again (the top of a later container) is the same node.
    if (element->isdir())
        for (size_t c : nodes[parent].children)
            if (nodes[c].element->isdir() && nodes[c].element->getname() == name) return c;
    node n;
    n.element = element;
    n.container = container;
    n.ordinal = ordinal;
    // This renames the caller's element too, as both pointers name one object. load therefore
    // passes a copy of what the reader returned.
    n.element->setname(name);
    // The vector may move its nodes here, so the code around it holds indices and not references
    // across this call.
    nodes.push_back(n);
    size_t index = nodes.size() - 1;
    baselocation meta;
    meta.media = ::location::media_cat;
    // The id is made from the index, so it can be set only once the node has its place.
    meta.metadataid = idof(index);
    nodes[index].element->setmetadataid(meta);
    nodes[parent].children.push_back(index);
    return index;
}

// Reads one container from its first object to its terminator and files the objects below the
// deepest open directory. Any damage ends in an exception through fail.
void container_catalogue::load(size_t k)
{
    const ustring &file = files[k];
    struct stat st;
    if (::stat(file.c_str(), &st) != 0) fail(file, "cannot be opened");
    ucontainer::basep reader = openreader(file, k);
    std::vector<size_t> open; // the open directories, deepest last
    bool closed = false;
    // The ordinal counts directory footers too, because read repeats the same getobj calls. In the
    // stream top, a, sub, footer, footer, the file a has ordinal 1 and is reached by the second
    // call.
    for (uint64_t ordinal = 0;; ordinal++) {
        udirelemp e;
        fileoffset size = 0;
        int rc = reader->getobj(e, size);
        if (rc == ucontainer::err_endofstream) {
            // The reader takes the end of the file for the end of the stream:
            // only a whole terminator that ends at the file's end shows the
            // stream was not cut (a short read of it also reaches the end).
            const qmsf_container *q = dynamic_cast<const qmsf_container *>(reader.get());
            if (q == nullptr || !q->at_terminator() ||
                (uint64_t)reader->get_curroffset() != (uint64_t)st.st_size)
                fail(file, "the stream ends without its terminator");
            break;
        }
        if (rc != 0 || e.isnull()) fail(file, "damaged (" + ucontainer_errortext(rc).tostdstring() + ")");
        if (e->isAscend()) {
            // The pop comes before the test for empty, so the footer of the top directory itself
            // sets closed. With top and sub open, the first footer leaves top and the second
            // leaves nothing.
            if (e->isdir() && !open.empty()) open.pop_back();
            if (e->isdir() && open.empty()) closed = true;
            continue;
        }
        if (closed) fail(file, "objects after its top directory ended");
        DIRELEMp element(new DIRELEM(*e));
        if (open.empty()) {
            if (!e->isdir()) fail(file, "does not begin with its top directory");
            // The top directory's stored path becomes a chain of directories.
            // A container names its top directory by its last name only.
            upath stored(top.empty() ? e->getname() : top);
            size_t at = 0;
            int n = stored.numelems();
            // With "/srv/data" the nodes become "/", "srv" and "data", whether or not the path's
            // first element is itself "/".
            if (stored.isabsolute() && !(stored.elem(0) == ustring("/"))) {
                DIRELEMp root(new DIRELEM());
                root->set_isdir(true);
                // Container -1 marks a level without an object in a container; read refuses it.
                at = child(at, ustring("/"), root, -1, 0);
            }
            for (int i = 0; i + 1 < n; i++) {
                DIRELEMp level(new DIRELEM());
                level->set_isdir(true);
                at = child(at, stored.elem(i), level, -1, 0);
            }
            // A path without elements falls back to the name the container gives.
            ustring last = n > 0 ? stored.elem(n - 1) : e->getname();
            open.push_back(child(at, last, element, (int32_t)k, ordinal));
            continue;
        }
        size_t index = child(open.back(), e->getname(), element, (int32_t)k, ordinal);
        if (e->isdir()) {
            // A directory merged into an earlier node is pushed as well, since its footer in this
            // container will pop it.
            open.push_back(index);
            // The hidden directory of a top directory is also at the backup's top level.
            if (open.size() == 2 && e->getname() == ustring(".system_info")) {
                bool have = false;
                for (size_t c : nodes[0].children)
                    if (nodes[c].element->getname() == e->getname()) have = true;
                // The same node gets a second parent; it is not copied, so size counts it once.
                if (!have) nodes[0].children.push_back(index);
            }
        }
    }
    if (!open.empty()) fail(file, "ends before its top directory's footer");
    if (reader->get_error() > 1)
        fail(file, "the stream ended with error " + std::to_string(reader->get_error()));
}

int container_catalogue::get(const ustring &, std::shared_ptr<hfs_metadatainterface> &)
{
    return 1;
}

int container_catalogue::get(const location_types::MetadataId &id,
                             std::shared_ptr<hfs_metadatainterface> &out)
{
    size_t index = 0;
    // An id that names a file is answered with 1 as well. An empty directory gives 0 and an empty
    // list.
    if (!indexof(id, index) || !nodes[index].element->isdir()) return 1;
    std::vector<DIRELEMp> children;
    for (size_t c : nodes[index].children)
        children.push_back(nodes[c].element);
    out = std::make_shared<childlist>(children);
    return 0;
}

// Takes just the metadata id from element and replays the container up to the object's ordinal, so
// the cost grows with its position. out is set on success alone.
bool container_catalogue::read(const DIRELEM &element, fileref &out)
{
    std::shared_ptr<baselocation> meta = element.getmetadataid();
    size_t index = 0;
    if (!meta || !indexof(meta->metadataid, index)) return false;
    const node &n = nodes[index];
    // This must come before files is indexed, as a synthetic directory has container -1.
    if (n.container < 0 || n.element->isdir()) return false;
    const ustring &file = files[(size_t)n.container];
    try {
        ucontainer::basep reader = openreader(file, (size_t)n.container);
        udirelemp e;
        for (uint64_t i = 0; i <= n.ordinal; i++) {
            fileoffset size = 0;
            e = udirelemp(); // the reader fills a fresh element
            if (reader->getobj(e, size) != 0 || e.isnull()) return false;
        }
        if (e->isdir() || e->isAscend()) return false;
        std::string data;
        while (reader->get_bytes_remaining() > 0) {
            fileref piece;
            int rc = reader->getdata(piecesize, piece);
            if (rc != 0 && rc != ucontainer::err_endoffile) {
                debug::print("%s '%s' in %s: %s", KP_FUNC, element.getname().c_str(), file.c_str(),
                             ucontainer_errortext(rc).c_str());
                return false;
            }
            // Without this a reader that reports bytes remaining but delivers none would keep the
            // loop running for ever.
            if (piece.size64() == 0) break;
            ustring bytes;
            piece.getdata(bytes);
            data.append(bytes.c_str(), bytes.length());
        }
        // Fewer bytes than the object's header promises count as a failed read, not as a short
        // file.
        if (data.size() < (size_t)e->file_size()) return false;
        out = fileref(new filemem(data.data(), (uint32_t)data.size()));
        return true;
    } catch (const std::exception &x) {
        debug::print("%s %s: %s", KP_FUNC, file.c_str(), x.what());
        return false;
    }
}

backupmeta container_catalogue::record(const ustring &savesetid, uint64_t created, const ustring &label) const
{
    return backupmeta(backupmeta::kind_catalogue,
                      std::make_shared<catalogued>(savesetid, created, label, rootid()));
}

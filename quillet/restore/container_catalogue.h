// container_catalogue: the catalogue of one backup read from its container
// files, for the path lookups of the read-side command object. It answers
// the directory iterator's questions (the children of a directory, by the
// metadata id it gives each element) and reads a file's data back through
// the container reader.
//
// The backup's top level holds "/" (below it the backed-up directory, its
// path as a chain of directories) and the top directory's hidden
// ".system_info", so that both absolute paths and the system-info paths of
// a backup are found from its root.
//
// Container files are outside bytes: they are read by the container reader,
// which checks every record; a container that cannot be read whole, up to
// its stream terminator at the file's end, makes the constructor throw
// std::runtime_error naming it.
//
// Thread safety: const after construction; read opens its own reader, so
// several threads may read at once.
#pragma once

#include "quillet/direlem/backupmeta.h"
#include "quillet/direlem/direlem.h"
#include "quillet/direlem/hfs_info.h"

#include <memory>
#include <vector>

class container_catalogue : public hfs_metadatastore, public hfs_datareader
{
  public:
    // Reads the container files (container ids 1, 2, ... in that order).
    // topdir is the backed-up directory's path as the backup's file index
    // records it (its top record's name); empty: the name the container gives.
    container_catalogue(const std::vector<ustring> &containers, const ustring &topdir);
    ~container_catalogue() override;

    // Keys are not catalogued here: 1.
    int get(const ustring &key, std::shared_ptr<hfs_metadatainterface> &out) override;
    // 0 and the children of the directory id names; 1 for an id not of this catalogue.
    int get(const location_types::MetadataId &id, std::shared_ptr<hfs_metadatainterface> &out) override;
    // The whole data of a file this catalogue handed out, read from its container.
    bool read(const DIRELEM &element, fileref &out) override;

    // The metadata id of the backup's top level.
    location_types::MetadataId rootid() const;
    // A catalogue record (kind 6) of the backup, whose location is rootid.
    backupmeta record(const ustring &savesetid, uint64_t created, const ustring &label) const;
    // Number of elements catalogued (synthetic directories included).
    size_t size() const { return nodes.size(); }

  private:
    struct node {
        DIRELEMp element;             // what the iterator hands out (a copy each time)
        int32_t container = -1;       // index in files; -1 for a synthetic directory
        uint64_t ordinal = 0;         // objects read before it in its container
        std::vector<size_t> children; // node indices in catalogue order
    };
    location_types::MetadataId idof(size_t index) const;
    bool indexof(const location_types::MetadataId &id, size_t &index) const;
    size_t child(size_t parent, const ustring &name, const DIRELEMp &element, int32_t container,
                 uint64_t ordinal);
    void load(size_t container);

    std::vector<ustring> files; // container files, container id = index + 1
    ustring top;                // the backed-up directory's path; may be empty
    std::vector<node> nodes;    // node 0 is the backup's top level
    uint64_t instance;          // tells this catalogue's ids from another's
};

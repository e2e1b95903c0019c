// What the work-order readers take from outside: a work order file, and the
// JSON objects whose arrays the cursors walk (an include list's "elements",
// the controller's "assetInfo", an asset's "filePathHash"). A reader either
// reads or refuses with its own exceptions; the cursor stays within its
// array; the agent-bus text reads back as the value it wraps.
#include "agent/backup/main/JsonCursors.h"
#include "agent/backup/main/WorkOrderReader.h"
#include "agentbase/json/JSONBuild.h"
#include "agentbase/json/JSONExtract.h"
#include "fuzz/fuzzinput.h"

#include <stdio.h>
#include <stdlib.h>
#include <string>
#include <unistd.h>

namespace
{

// The folder is made on the first call only; a non-empty path marks it as made, so later inputs
// get the same name and overwrite one file.
const std::string &orderFile()
{
    static std::string path;
    if (path.empty()) {
        // mkdtemp writes the final name over the X's, so this has to be a writable array and not a
        // pointer to a literal.
        char tmpl[] = "/tmp/kpfuzz-workorder.XXXXXX";
        kpfuzz::check(mkdtemp(tmpl) != nullptr, "scratch folder can be made");
        kpfuzz::remove_at_exit(tmpl);
        path = std::string(tmpl) + "/order.json";
    }
    return path;
}

// wrapped tells which exception begin() may refuse with. The index is raised before
// read_current(), so the element begin() stopped at is not read again: starting at 0 with size 3,
// elements 1 and 2 are read and index 3 ends the loop.
template <typename Cursor> void walk(Cursor &c, bool wrapped)
{
    try {
        c.begin();
    } catch (const InvalidJson &) {
        kpfuzz::check(wrapped, "only the wrapping cursors throw InvalidJson");
        return;
    } catch (const libcpp::JSONExtract::Exception &) {
        kpfuzz::check(!wrapped, "the wrapping cursors throw only InvalidJson");
        return;
    }
    kpfuzz::check(c.size > 0, "a cursor that began has an element");
    while (c.index < c.size) {
        if (++c.index < c.size) {
            try {
                c.read_current();
            } catch (const libcpp::JSONExtract::Exception &) {
                return;
            }
        }
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    std::string text((const char *)data, size);
    FILE *f = fopen(orderFile().c_str(), "wb");
    // fclose is part of the check because buffered bytes may reach the file only then. An empty
    // input passes too, as 0 bytes written equals its size.
    kpfuzz::check(f != nullptr && fwrite(text.data(), 1, text.size(), f) == text.size() && fclose(f) == 0,
                  "the work order is written");
    try {
        WorkOrderReader w(orderFile());
        kpfuzz::check(w.version == "1.0", "only version 1.0 is read");
        // The inner try accepts JSONExtract::Exception from the assets only; thrown by the
        // constructor, it would pass the outer handlers and end the run.
        try {
            w.begin_assets();
            kpfuzz::check(w.size > 0, "the assets that began have an entry");
            while (w.index < w.size) {
                if (++w.index < w.size) w.read_asset();
            }
        } catch (const InvalidJson &) {
        } catch (const libcpp::JSONExtract::Exception &) {
        }
    } catch (const InvalidJson &) {
    } catch (const UnsupportedJsonVersion &) {
    }

    libcpp::JSONNode doc;
    try {
        doc = libcpp::JSONNode(text);
    } catch (const libcpp::JSONNode::JSONNodeException &) {
        return 0;
    }
    IncludeListReader include(doc);
    walk(include, true);
    // The value is borrowed from doc, which must outlive the reader. A root that is no object, or
    // one without the key, gives nullptr, which begin() then has to refuse with InvalidJson.
    AssetInfoReader info(json_is_object(doc.Value()) ? json_object_get(doc.Value(), "assetInfo") : nullptr);
    walk(info, true);
    FilePathHashReader hashes(doc);
    walk(hashes, false);
    json_t *bus = json_is_object(doc.Value()) ? json_object_get(doc.Value(), "agentBus") : nullptr;
    if (bus != nullptr) {
        libcpp::JSONNode back(AgentBusReader(bus).text());
        // json_equal compares by content and gives 0 for a null pointer, so a text that lost the
        // key fails as well.
        kpfuzz::check(json_equal(json_object_get(back.Value(), "agentBus"), bus) == 1,
                      "the agent-bus text holds the value");
    }
    return 0;
}

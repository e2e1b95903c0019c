// The controller settings file ".app.settings" in the folder "settings" of
// the installation's root: an XML property tree of the appliance targets
// that were configured, each registered once by host and device path.
// Passwords never go into it.
//
// One object serves one operation on one thread: construct (which loads),
// one add or one remove, destroy. kelcon and keladmin may write the file at
// the same time: each change is made under the exclusive lock of
// ".app.settings.lck" beside the file, on the file as it is when the lock is
// held, and reaches the file through a new file renamed over it, so that a
// writer that dies leaves the old or the new file whole. Loading holds the
// same lock shared.
#pragma once

#include <boost/property_tree/ptree.hpp>
#include <string>

namespace libappcommon
{

class appSettings
{
  public:
    // root + "/settings/.app.settings", loaded. Throws the property tree's
    // parser error when an existing file cannot be read or is not XML.
    explicit appSettings(const std::string &root);

    // The tree from the file, or the skeleton "settings"."credentials" when
    // there is no file. Writes nothing.
    void load();
    // Writes the whole tree to the file (tab indent, "utf-8" declaration).
    // Throws xml_parser_error "cannot open file" or "write error"; the file
    // is then as it was.
    void save();
    // Appends entry (its children are the elements of one "credential"; it
    // must hold "zqHostName" and "devicePath") unless that host and device
    // path are registered, then saves. A registered target keeps its stored
    // elements. Throws ptree_bad_path for a missing element.
    void addCredential(const boost::property_tree::ptree &entry);
    // Removes every registration of entry's host and device path, then saves.
    void removeCredential(const boost::property_tree::ptree &entry);

  private:
    // Fills tree from the file (the caller holds the lock).
    void read();
    // Writes tree through a new file beside the file (the caller holds the lock exclusively).
    void write();

    std::string path;                 // full path of the settings file
    boost::property_tree::ptree tree; // the file's contents
};

} // namespace libappcommon

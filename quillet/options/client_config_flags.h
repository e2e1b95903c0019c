// client_config_flags: the first option table of the engine's chain of option
// sets (uflags <- uflags_ext <- client_config_flags <- flags_account <-
// zqr_config_flags <- utar_flags_info_nonuser <- utar_flags_info). It registers
// the engine's general client options: server and agent addresses and ports,
// the operation, logging and output control, transport encryption, working
// directories, the plug-in control (CTL) connection, accounting-query
// switches, socket tuning, parallelism, appliance basics, and the 32 debug
// slots x00..x31.
//
// Each option is bound to a public member below (or to a process-wide value:
// nagle, physicalRAM, the debug slots); the engine reads the members. The
// defaults here are those after construction; utar_flags_info::setdefaults
// later fills hfsport, encrypt, encrypt-strength, hostname and workorderid.
//
// Thread safety: built and parsed by one thread during start-up; read without
// locks afterwards.
#pragma once

#include "quillet/base/ustring.h"
#include "quillet/base/ustringlist.h"
#include "quillet/base/xml_message.h"
#include "quillet/options/uflags_ext.h"
#include "quillet/options/utar_flags_enums.h"

#include <stdint.h>
#include <utility>
#include <vector>

class client_config_flags : public uflags_ext
{
  public:
    // What a listing of a backup shows (option view): "raw", "plugin",
    // "redirect", "filelist".
    enum view_type : int32_t { view_raw = 0, view_plugin = 1, view_redirect = 2, view_filelist = 3 };
    // The kind of restore (option restore-destination): "none", "original",
    // "single", "multiple".
    enum restore_options_type : int32_t {
        restore_none = 0,
        restore_original = 1,
        restore_single = 2,
        restore_multiple = 3
    };
    // Where replicated data goes (option destination-data): "same", "ads", "zqr".
    enum replicate_dst_option : int32_t { replicate_same = 0, replicate_ads = 1, replicate_zqr = 2 };

    // Registers the options in their order (flagfile gets its help entry),
    // then the debug slots; restore-destination back to none, helplevel 9,
    // extended help off.
    client_config_flags();
    ~client_config_flags() override;

    // Sets the restore-destination value to none (0).
    void resetrestoretype();

    // Called once the log file name is settled; nothing here.
    virtual void logfilesettled();

    // ---- configuration files, settings, client ID and tickets ----

    // Reads the configuration files in their fixed order and derives the
    // working directories; true when one was read or they are ignored.
    bool readconfigfiles(int appnum, int argc, const char *const *argv);
    // dir, or $HOME when dir is empty.
    static ustring homedir(const ustring &dir);
    // Writes "--name=value" lines to the settings file when none exists yet.
    bool dump_flags_to_file(const std::vector<std::pair<ustring, ustring>> &values);
    // Parses vardir/<program>.cmd (true when ignored or not applicable).
    bool readcmdfile(int appnum);
    // Settles logfile, the log time form and opens the log file.
    void setuplogging(int argc, const char *const *argv);
    // "Run: <command line>" to the field trace.
    void logcommandline();
    // Reads vardir/cid.bin into server and clientid; false when missing or corrupt.
    bool readcid(ustring &serverid);
    // Writes dir/cid.bin (server address, client ID, server ID).
    bool writecid(const ustring &serveraddr, const ustring &cid, const ustring &dir, const ustring &serverid);
    // Writes a ticket file (ticket line, hash without newline), mode 0600.
    bool write_ticket(const ustring &path, const ustring &ticket, const ustring &hash);
    // Reads a ticket from XML text, "@base64" or a file; see the .cpp for what
    // a true answer means (it is no proof of anything).
    bool read_ticket(const ustring &source, ustring &ticket, ustring &hash, int64_t &sessid,
                     bool idfromflags);
    // Applies XML option elements (name, value, pidnum) through setflag. True.
    bool parsexmlflaglist(const std::vector<xml_messagep> &elements, int pidnum, const ustring &sourcetext);
    // Absolute setting, or total / |setting| capped; at least floor.
    static uint32_t scalesetting(int32_t setting, uint32_t total, uint32_t floor, uint32_t cap);
    // Warns when max-host-streams exceeds the recommended maximum.
    void warnstreams();
    // The running executable's path (/proc/self/exe); empty when unreadable.
    virtual ustring executablepath() const;

    static void *operator new(size_t size);
    static void operator delete(void *p, size_t size);

    // ---- process-wide values some options bind instead of a member ----

    // TCP nagling of the engine's sockets (option nagle); true at start.
    static bool socketnagling;
    // Physical memory in MB the host probe reports instead of asking the
    // system, when not 0 (option physicalRAM); 0 at start. The value is the
    // host probe's own (hostinfo::physicalrammb).
    static int32_t &physicalrammb;

    // ---- the run's program and directories ----
    int32_t appnumber;          // application number of the running program; 0 until known
    int32_t recommendedstreams; // recommended maximum of concurrent streams (10)
    ustring bindir;             // option bindir: the binary directory
    ustring vardir;             // option vardir (alias cachedir): the var directory
    ustring sysdir;             // option sysdir: the system directory
    ustring settingsdir;        // the settings directory (no option)

    // ---- options, in registration order ----
    ustring server;                                 // server (alias hfsaddr, HFSADDR)
    ustring catalog_address;                        // catalog-address
    int32_t hfsport;                                // hfsport (HFSPORT)
    int32_t acport;                                 // acport (alias listenport, ACPORT)
    int32_t agentlocalport;                         // agentlocalport (ALPORT)
    int32_t qmvport;                                // qmvport (QMVPORT)
    bool forceaddr;                                 // forceaddr
    bool version;                                   // version
    ustring encodingnames;                          // encodings
    restore_options_type restore_destination;       // restore-destination (alias restore-option)
    bool manifestenable;                            // manifestenable
    ustring logfile;                                // logfile (alias log)
    ustring tracecontext;                           // tracecontext (alias trace)
    utar_flags_enums::logformat_type logtimeformat; // logtimeformat (alias logfmt)
    utar_flags_enums::logzone_type logtimezone;     // logtimezone (alias logzone)
    int32_t verbose;                                // verbose (alias v)
    int32_t informationals;                         // informationals
    bool quiet;                                     // quiet
    bool noinformationals;                          // noinformationals
    bool nowarnings;                                // nowarnings
    bool nostdout;                                  // nostdout
    bool showtimestamp;                             // showtimestamp
    bool debugoutput;                               // debug (alias pizza)
    int32_t rotatelogsize;                          // rotatelogsize
    int32_t rotatelogcount;                         // rotatelogcount
    ustring encrypt;                                // encrypt
    ustring encrypt_strength;                       // encrypt-strength
    bool nat;                                       // nat
    bool syslog;                                    // syslog
    int32_t browse_filter_threshold_value;          // browse_filter_threshold_value
    ustring format;                                 // format
    bool ignoreconfig;                              // ignoreconfig (alias noconfig)
    bool balance_connections;                       // balance-connections
    bool incpartials;                               // incpartials
    bool incexpired;                                // incexpired
    bool incallsealstates;                          // incallsealstates
    bool hunt_connections;                          // hunt-connections
    ustring worktickethash;                         // worktickethash
    stringlist ignore_workorder_section;            // ignore-workorder-section
    bool send_adhoc_request;                        // send-adhoc-request
    int32_t adhoc_timeoutsecs;                      // adhoc-timeoutsecs
    nonreplacable_ustring ctlinterface;             // ctlinterface
    int32_t ctlcallport;                            // ctlcallport
    bool ctlusessl;                                 // ctlusessl
    ustring ctlcallip;                              // ctlcallip
    bool xdrctl;                                    // xdrctl
    int32_t max_ctl_connect_attempts;               // max-ctl-connect-attempts
    int32_t ctl_reconnect_interval;                 // ctl-reconnect-interval
    bool test_redirect;                             // test-redirect
    view_type view;                                 // view
    bool nouserinfo;                                // nouserinfo
    ustring overrideversion;                        // overrideversion
    bool tryagain;                                  // tryagain
    int32_t conntimeout;                            // conntimeout
    int32_t sockbufsize;                            // sockbufsize
    int32_t servbufsize;                            // servbufsize
    int32_t threadstacksize;                        // threadstacksize
    bool singleconn;                                // singleconn
    bool parallel;                                  // parallel
    int32_t parallel_type;                          // parallel-type
    ustring hostname;                               // hostname
    ustring clientid;                               // clientid (alias cid)
    ustring workorderid;                            // workorderid (alias wid)
    int64_t sessionid;                              // sessionid (alias sid)
    stringlist pluginflag;                          // pluginflag
    ustring localeoverride;                         // localeoverride
    bool zqr;                                       // zqr
    int32_t zqr_index;                              // zqr-index
    ustring zqr_auth_token_key;                     // zqr-auth-token-key (secret)
    int32_t max_host_streams;                       // max-host-streams (alias parallel-pool)
    int32_t zqr_max_files;                          // zqr-max-files
    bool fipsenable;                                // fipsenable
    ustring media_in;                               // media-in
    ustring media_out;                              // media-out
    replicate_dst_option destination_data;          // destination-data
    ustring operation;                              // operation (alias op, CLIOPERATION)
    // oruvelonly is bound to the option set's extendedhelp.
};

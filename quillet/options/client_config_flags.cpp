// The client option table: the engine's general client options in their
// registration order, the debug slots, and the names of the table's
// enumerations.
#include "quillet/options/client_config_flags.h"

#include "quillet/base/encodings.h"
#include "quillet/base/hostinfo.h"
#include "quillet/base/memman.h"
#include "quillet/base/xslots.h"
#include "quillet/options/flagkinds.h"
#include "quillet/options/optiontable.h"

using optiontable::add;
using optiontable::addsectioned;

bool client_config_flags::socketnagling = true;
int32_t &client_config_flags::physicalrammb = hostinfo::physicalrammb;

namespace
{

struct enumnames {
    enumnames()
    {
        typedef client_config_flags c;
        enumflag<c::view_type>::addname("raw", c::view_raw);
        enumflag<c::view_type>::addname("plugin", c::view_plugin);
        enumflag<c::view_type>::addname("redirect", c::view_redirect);
        enumflag<c::view_type>::addname("filelist", c::view_filelist);
        enumflag<c::restore_options_type>::addname("none", c::restore_none);
        enumflag<c::restore_options_type>::addname("original", c::restore_original);
        enumflag<c::restore_options_type>::addname("single", c::restore_single);
        enumflag<c::restore_options_type>::addname("multiple", c::restore_multiple);
        enumflag<c::replicate_dst_option>::addname("same", c::replicate_same);
        enumflag<c::replicate_dst_option>::addname("ads", c::replicate_ads);
        enumflag<c::replicate_dst_option>::addname("zqr", c::replicate_zqr);
    }
} registerenumnames;

const int32_t common = uflags_ext::section_common;
const int32_t account = uflags_ext::section_account;
const int32_t browse = uflags_ext::section_browse;
const int32_t backup = uflags_ext::section_backup;
const int32_t restore = uflags_ext::section_restore;
const int32_t logging = uflags_ext::section_logging;
const int32_t all = uflags_ext::tool_all;

// The locale override: its value becomes the locale's character set before
// anything asks for it.
class localeoverrideflag : public stringflag
{
  public:
    using stringflag::stringflag;
    bool parse(const char *text, uflags &flags) override
    {
        if (!stringflag::parse(text, flags)) return false;
        if (!value->empty()) encodings::set_env_locale_cs(*value);
        return true;
    }
};

} // namespace

client_config_flags::client_config_flags()
    : appnumber(0), recommendedstreams(10), hfsport(0), acport(0), agentlocalport(0), qmvport(0),
      forceaddr(false), version(false), restore_destination(restore_none), manifestenable(false),
      logtimeformat(utar_flags_enums::logformat_default), logtimezone(utar_flags_enums::logzone_default),
      verbose(0), informationals(0), quiet(false), noinformationals(false), nowarnings(false),
      nostdout(false), showtimestamp(false), debugoutput(false), rotatelogsize(0), rotatelogcount(0),
      nat(false), syslog(false), browse_filter_threshold_value(0), ignoreconfig(false),
      balance_connections(false), incpartials(false), incexpired(false), incallsealstates(false),
      hunt_connections(false), send_adhoc_request(false), adhoc_timeoutsecs(0), ctlcallport(0),
      ctlusessl(false), xdrctl(false), max_ctl_connect_attempts(0), ctl_reconnect_interval(0),
      test_redirect(false), view(view_raw), nouserinfo(false), tryagain(false), conntimeout(0),
      sockbufsize(0), servbufsize(0), threadstacksize(0), singleconn(false), parallel(false),
      parallel_type(0), sessionid(0), zqr(false), zqr_index(0), max_host_streams(0), zqr_max_files(0),
      fipsenable(false), destination_data(replicate_same)
{
    setflaginfo("flagfile", common, all);

    addsectioned(
        *this,
        new stringflag(
            &server, "server",
            "Specify the Oruvel server IP address or fully qualified hostname.             (HFSADDR)", 2,
            ustring()),
        "HFSADDR", account, all, "IPADDR", {"hfsaddr"});
    addsectioned(*this,
                 new stringflag(&catalog_address, "catalog-address", "Catalog server address", 30, ustring()),
                 nullptr, common, all);
    addsectioned(
        *this,
        new intflag(&hfsport, "hfsport", "Oruvel server port number.         HFSPORT", 13, 27000, 0, 65535),
        "HFSPORT", account, all, "PORT");
    addsectioned(
        *this,
        new intflag(&acport, "acport", "Client agent port number.          ACPORT", 13, 28002, 0, 65535),
        "ACPORT", account, all, "PORT", {"listenport"});
    addsectioned(*this,
                 new intflag(&agentlocalport, "agentlocalport", "Client agent local port number.    ALPORT",
                             13, 0, 0, 65535),
                 "ALPORT", account, all, "PORT");
    addsectioned(*this,
                 new intflag(&qmvport, "qmvport",
                             "Port number for Management Console Server.                  QMVPORT", 13, 28001,
                             0, 65535),
                 "QMVPORT", account, all, "PORT");
    addsectioned(*this, new boolflag(&forceaddr, "forceaddr", "Force use of HFSADDR:HFSPORT", 13, false),
                 nullptr, account, all);
    addsectioned(*this, new boolflag(&version, "version", "Display build version.", 2, false), nullptr,
                 common, all);
    addsectioned(*this, new stringflag(&encodingnames, "encodings", "Character encodings.", 13, ustring()),
                 nullptr, common, all);
    addsectioned(
        *this,
        new enumflag<restore_options_type>(&restore_destination, "restore-destination",
                                           "Specify the type of restore to perform. Values for TYPE are "
                                           "none, original, single, or multiple.",
                                           2, (restore_options_type)4),
        nullptr, restore, all, "TYPE", {"restore-option"});
    addsectioned(
        *this,
        new boolflag(&manifestenable, "manifestenable", "Enable/disable manifest file creation", 13, false),
        nullptr, common, all);
    addsectioned(*this,
                 new logflag(&logfile, "logfile", "Specify the full path and file name of the log file.", 2,
                             ustring()),
                 nullptr, logging, all, "FILE", {"log"});
    addsectioned(
        *this,
        new logflag(&tracecontext, "tracecontext", "Specify the tracecontext of the log file.", 2, ustring()),
        nullptr, logging, all, "FILE", {"trace"});
    addsectioned(*this,
                 new enumflag<utar_flags_enums::logformat_type>(
                     &logtimeformat, "logtimeformat", "Specify date format for logs (default, iso).", 2,
                     utar_flags_enums::logformat_default),
                 nullptr, logging, all, "FORMAT", {"logfmt"});
    addsectioned(*this,
                 new enumflag<utar_flags_enums::logzone_type>(
                     &logtimezone, "logtimezone",
                     "Specify the time zone for log timestamps (default, local, gmt/utc).", 2,
                     utar_flags_enums::logzone_default),
                 nullptr, logging, all, "ZONE", {"logzone"});
    addsectioned(*this,
                 new verbflag(&verbose, "verbose",
                              "Enable all status and warning messages.  Set verboseness level by specifying "
                              "-verbose=N, where N is the level of verbosity.",
                              2, 0),
                 nullptr, logging, all, nullptr, {"v"});
    addsectioned(*this, new verbflag(&informationals, "informationals", "Set informational level.", 2, 0),
                 nullptr, logging, all);
    addsectioned(*this,
                 new outmodflag(&quiet, "quiet", "Suppress informational and warning messages.", 2, false),
                 nullptr, logging, all);
    addsectioned(
        *this,
        new outmodflag(&noinformationals, "noinformationals", "Disable all status messages.", 2, false),
        nullptr, logging, all);
    addsectioned(*this, new outmodflag(&nowarnings, "nowarnings", "Disable warning messages.", 2, false),
                 nullptr, logging, all);
    addsectioned(
        *this, new outmodflag(&nostdout, "nostdout", "Disable output to standard output (stdout).", 2, false),
        nullptr, logging, all);
    addsectioned(*this,
                 new outmodflag(&showtimestamp, "showtimestamp",
                                "Display date/time stamp with standard error (stderr) messages.", 13, false),
                 nullptr, logging, all);
    addsectioned(*this, new outmodflag(&debugoutput, "debug", "Turn on debugging messages.", 21, false),
                 nullptr, logging, all, nullptr, {"pizza"});
    addsectioned(
        *this,
        new intflag(&rotatelogsize, "rotatelogsize", "Rotation size in megabytes of the log file.", 13, 0),
        nullptr, logging, all, "MB");
    addsectioned(*this,
                 new intflag(&rotatelogcount, "rotatelogcount",
                             "Rotation count of logfile. (0..count-1 logfiles)", 13, 10),
                 nullptr, logging, all);
    addsectioned(*this,
                 new encryptflag(&encrypt, "encrypt",
                                 "Encryption type. (proprietary, tcp, ssl, sslverify, tls, tls-sa)", 13,
                                 "proprietary"),
                 nullptr, account | restore, all, "NAME");
    addsectioned(
        *this,
        new stringflag(&encrypt_strength, "encrypt-strength",
                       "Encryption strength on TLS connection to datastore nodes. (cleartext, medium, "
                       "high)",
                       13, "medium"),
        nullptr, account | restore, all);
    addsectioned(
        *this,
        new boolflag(&nat, "nat", "Specify when VQD used Network Address Translation (NAT).", 13, false),
        nullptr, account, all);
    addsectioned(
        *this,
        new pathflag(&bindir, "bindir", "Directory that contains the Oruvel binary files.", 13, ustring()),
        nullptr, common, all, "PATH");
    addsectioned(*this, new boolflag(&syslog, "syslog", "Send log messages to the server.", 13, true),
                 nullptr, logging, all);
    addsectioned(*this,
                 new intflag(&browse_filter_threshold_value, "browse_filter_threshold_value",
                             "Minimum number of entries that activates the browse filter", 2, 10000),
                 nullptr, browse, 30, "entries");
    addsectioned(*this, new pathflag(&vardir, "vardir", "Local cache directory.", 13, ustring()), nullptr,
                 common, all, "PATH", {"cachedir"});
    addsectioned(
        *this,
        new pathflag(&sysdir, "sysdir", "Directory that contains the Oruvel system files.", 13, ustring()),
        nullptr, common, all, "PATH");
    addsectioned(*this, new stringflag(&format, "format", "Display format (XML).", 12, ustring()), nullptr,
                 logging, all, "KIND");
    addsectioned(*this,
                 new boolflag(&ignoreconfig, "ignoreconfig",
                              "Do not read any configuration files while parsing options.", 13, false),
                 nullptr, common, all, nullptr, {"noconfig"});
    addsectioned(*this,
                 new boolflag(&balance_connections, "balance-connections",
                              "Use active connection load balancing.", 13, true),
                 nullptr, account, all);
    add(*this, new boolflag(&incpartials, "incpartials",
                            "Include partial backups in accounting system queries.", 13, false));
    add(*this, new boolflag(&incexpired, "incexpired",
                            "Include expired backups in accounting system queries.", 13, false));
    add(*this, new boolflag(&incallsealstates, "incallsealstates",
                            "include all backups no matter what its seal state is in accounting queries.", 13,
                            false));
    add(*this, new boolflag(&hunt_connections, "hunt-connections",
                            "Backward-compatibility: Hunt for a server data node.", 13, false));
    addsectioned(*this,
                 new stringflag(&worktickethash, "worktickethash", "Session ticket hash.", 13, ustring()),
                 nullptr, backup | restore, all);
    addsectioned(*this,
                 new singlelistflag(&ignore_workorder_section, "ignore-workorder-section",
                                    "Do not parse the specified workorder section(s).", true, 13, ustring()),
                 nullptr, account, all, nullptr, {"ignore_workorder_section"});
    addsectioned(*this,
                 new boolflag(&send_adhoc_request, "send-adhoc-request",
                              "Send an adhoc request message to the QMV when invoked from the command line.",
                              13, true),
                 nullptr, backup | restore, all);
    addsectioned(
        *this,
        new intflag(&adhoc_timeoutsecs, "adhoc-timeoutsecs",
                    "Number of seconds that an adhoc request message, to the managment console, waits for "
                    "a response before the operation times out.",
                    13, 120),
        nullptr, backup | restore, all, "SECS");
    addsectioned(*this,
                 new stringflag(&ctlinterface, "ctlinterface",
                                "If non-empty use CTL interface specified in plug-in.", 12, ustring()),
                 nullptr, common, all);
    addsectioned(*this,
                 new intflag(&ctlcallport, "ctlcallport", "Port for plug-in to call back to parent on.", 12,
                             28002, 0, 65535),
                 nullptr, common, all, "PORT");
    addsectioned(*this, new boolflag(&ctlusessl, "ctlusessl", "Use TLS/SSL for CTL connection.", 13, false),
                 nullptr, common, all);
    addsectioned(
        *this,
        new stringflag(&ctlcallip, "ctlcallip", "IP address for CTL interface call back.", 13, ustring()),
        nullptr, common, all, "IPADDR");
    addsectioned(*this,
                 new boolflag(&xdrctl, "xdrctl", "Use an XDR format for the CTL connection.", 13, false),
                 nullptr, common, all);
    add(*this, new intflag(&max_ctl_connect_attempts, "max-ctl-connect-attempts",
                           "Maximum number of attempts to connect to the parent CTL process.", 20, 1));
    add(*this,
        new intflag(&ctl_reconnect_interval, "ctl-reconnect-interval",
                    "Number of seconds to wait in between attempts to connect via CTL.", 20, 20, 1,
                    2147483647),
        "seconds");
    add(*this,
        new boolflag(&test_redirect, "test-redirect",
                     "Re-direct backup path to restore to different destination location.", 13, false));
    add(*this,
        new enumflag<view_type>(&view, "view", "For listing the contents of a backup.", 13, (view_type)4));
    add(*this,
        new boolflag(&nouserinfo, "nouserinfo", "Suppress getting user ID and group ID mapping.", 22, false));
    add(*this,
        new stringflag(&overrideversion, "overrideversion", "Override build version in XML.", 22, ustring()));
    add(*this, new boolflag(&tryagain, "tryagain", "Wait and try again later.", 2, true));
    add(*this, new intflag(&conntimeout, "conntimeout", "Socket connect timeout.", 23, 5), "SECONDS");
    // Process-wide: a second table keeps the value the first one was given.
    add(*this, new boolflag(&socketnagling, "nagle", "Enable/disable TCP socket nagling.", 23));
    add(*this, new intflag(&sockbufsize, "sockbufsize", "Client TCP socket buffer size.", 23, 0));
    add(*this, new intflag(&servbufsize, "servbufsize", "Server TCP socket buffer size.", 23, 0));
    add(*this, new intflag(&physicalrammb, "physicalRAM", "Size of physical RAM.", 23), "MB",
        {"physicalram"});
    add(*this, new intflag(&threadstacksize, "threadstacksize", "Default thread stack size (KB).", 23, 0),
        "KB");
    add(*this, new boolflag(&singleconn, "singleconn", "Make a single connection.", 23, false));
    addsectioned(*this,
                 new boolflag(&parallel, "parallel", "Backup multiple directories in parallel.", 13, false),
                 nullptr, backup | restore, all);
    addsectioned(*this,
                 new paralleltypeflag(&parallel_type, "parallel-type",
                                      "Backup multiple directories in parallel by type grouping. (by-target, "
                                      "by-volume)",
                                      13, 1),
                 nullptr, backup | restore, all, "TYPE");
    add(*this,
        new stringflag(&hostname, "hostname", "Name of the client machine. (Deprecated)", 11, ustring()));
    add(*this, new stringflag(&clientid, "clientid", "Client ID.", 13, "0"), "N", {"cid"});
    add(*this, new stringflag(&workorderid, "workorderid", "Work order ID. (Deprecated)", 11, ustring()), "N",
        {"wid"});
    add(*this, new longlongflag(&sessionid, "sessionid", "Session ID. (Deprecated)", 11, 0), "N", {"sid"});
    add(*this, new listflag(&pluginflag, "pluginflag", "Not used in quillet.", false, 11, ustring()),
        "FLAG=VALUE");
    addsectioned(*this, new boolflag(&extendedhelp, "oruvelonly", "Oruvel field engineering mode.", 30),
                 nullptr, common, all);
    addsectioned(
        *this,
        new localeoverrideflag(&localeoverride, "localeoverride", "Use to override the LANG setting.", 30, ustring()),
        nullptr, common, 2);
    addsectioned(*this, new boolflag(&zqr, "zqr", "Dovrel is enabled.", 13, false), nullptr, backup, all);
    addsectioned(*this,
                 new intflag(&zqr_index, "zqr-index",
                             "Index of zqrconfig element in zqr_info atomic in persistent store.", 13, 0, 0,
                             254),
                 nullptr, backup, all);
    add(*this, new hiddenstringflag(&zqr_auth_token_key, "zqr-auth-token-key",
                                    "Authentication token for the Dovrel server.", 13, ustring()));
    addsectioned(*this,
                 new intflag(&max_host_streams, "max-host-streams",
                             "Maximum number of concurrent streams or channels.", 13, 1, 1, 128),
                 nullptr, backup | restore, all, nullptr, {"parallel-pool"});
    addsectioned(*this,
                 new intflag(&zqr_max_files, "zqr-max-files",
                             "Maximum number of files supported in a single backup to a Dovrel system.", 13,
                             1000),
                 nullptr, backup, all);
    addsectioned(*this, new boolflag(&fipsenable, "fipsenable", "Enable/disable FIPS mode", 13, true),
                 nullptr, common, all);
    add(*this,
        new stringflag(&media_in, "media-in",
                       "Read data from the media specified by this XML stream description.", 2, ustring()));
    add(*this,
        new stringflag(&media_out, "media-out",
                       "Write data to the media specified by this XML stream description.", 2, ustring()));
    add(*this, new enumflag<replicate_dst_option>(
                   &destination_data, "destination-data",
                   "Replication data destination storage space. (same, zqr, ads).", 2, replicate_same));
    addsectioned(
        *this,
        new stringflag(&operation, "operation",
                       "Specify the operation to perform. Values for TYPE are browse, backup, or restore.", 2,
                       ustring()),
        "CLIOPERATION", common, all, "TYPE", {"op"});

    // The debug slots keep what they hold: they are process-wide, and a second
    // table must not wipe what the first one was given.
    for (int i = 0; i < 32; i++)
        add(*this, new debugflag(&xslots[i], ustring::sprintf("x%02d", i), "Internal Debug flag.", 30));

    resetrestoretype();
    worktickethash = ustring();
    sessionid = 0;
    helplevel = 9;
    extendedhelp = false;
}

client_config_flags::~client_config_flags() = default;

void client_config_flags::resetrestoretype()
{
    restore_destination = restore_none;
}

void client_config_flags::logfilesettled() {}

void *client_config_flags::operator new(size_t size)
{
    return memman::getspace(size, "client_config_flags");
}

void client_config_flags::operator delete(void *p, size_t size)
{
    memman::freespace(p, size, "client_config_flags");
}

// ADD_DOWNLOAD: a worker brings every file of the add into the staging
// directory by the road of its source kind (a link for a local file, scp,
// the download script for sftp and ftp, the copy tool for tftp, http and
// https), logs the MD5 digest of each, and checks the service packs of the
// input. Every program runs by argument vector, its output in a scratch file
// of its own. The worker works on copies and hands its result back to the
// reactor, where the state moves on; the time-out stops it and kills the
// program it runs.
#include "generic/instmgr_child.h"
#include "ops/add/instmgr_add.h"

#include "core/instmgr_daemon.h"
#include "core/instmgr_instcmd.h"
#include "generic/instmgr_entry.h"
#include "generic/instmgr_sp_lists.h"
#include "inst_runcmd.h"
#include "inst_safety.h"
#include "inst_string_list.h"
#include "instcomm_file.h"
#include "instcomm_iso_mount.h"
#include "instcomm_pkgkind.h"
#include "ldpath_fs.h"
#include "noderoot.h"
#include "ops/add/instmgr_https.h"
#include "platform.h"
#include "swd/files.hpp"
#include "swd/format.hpp"
#include "swd/loop.hpp"
#include "swd/secret.hpp"

#include <arpa/inet.h>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <optional>
#include <string>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

namespace fs = std::filesystem;

namespace
{
// Lower limit of free space, in KB, on the root filesystem. Falling below it adds a warning for
// the operator but does not stop the download; 942080 KB is 920 MB counted in units of 1024.
constexpr int64_t k_boot_warn_kb = 942080;
constexpr const char *k_failed_file = "Following file is failed to download";
// Shown as the closing operator text when a failure left no error text of its own, for instance
// when the staging directory could not be created.
constexpr const char *k_hint =
    "Please make sure that \n\t\t1.Specified file(s) exist\n\t\t2.Server is reachable\n\t\t3."
    "Credentials(in case of FTP/SFTP/HTTPS) are correct\n";

// Pairs an exit code of the download programs with operator text. The lookup compares codes one by
// one and does not index by position, which is why 32 can sit next to 8; a new entry may go
// anywhere as long as its code is not already listed.
struct CopyError {
    uint32_t code;
    const char *text;
};
// Searched in this order.
constexpr CopyError k_copy_errors[] = {
    {0, "Copy successful"},
    {1, "No such file or directory"},
    {2, "Destination path is not valid or readonly"},
    {3, "Destination path is invalid"},
    {4, "Invalid command"},
    {5, "Invalid node name"},
    {6, "Invalid device"},
    {7, "Invalid IP address"},
    {8, "Specified source file is a directory"},
    {32, "Specified source file is a directory or Permission denied"},
    {9, "Specified destination file is a directory"},
    {10, "Wildcard copy - Destination is not a directory."},
    {11, "Wildcard support not available for copying from network devices"},
    {12, "Wildcard copy - No such file or directory"},
    {13, "Copy operation not allowed."},
    {14, "Copy operation failed."},
    {15, "Copy operation not supported."},
    {16, "Cannot copy from a network file system to another network file system"},
    {17, "Cannot copy from a network file system with location option"},
    {18, "Memory allocation during Copy returned failure"},
    {19, "Wrong arguments passed"},
    {20, "Could not retrieve IP address for node, retry later"},
    {21, "VRF in URL and VRF provided in command line are not matching"},
    {22, "Source and destination are same"},
    {23, "Source path is length is too long"},
    {24, "Failed to create a directory."},
    {25, "Copy operation is aborted by the user"},
    {26, "Destination file is a link"},
    {27, "FTP path translation failed possibly due to multiple '%' characters in the path"},
    {28, "Overwrite of destination file failed"},
    {29, "Connection timed out"},
    {30, "Permission Denied"},
    {31, "Specified file not present or No permission to access file"},
    {33, "No space left on device"},
    {34, "HTTP client initialization failed"},
    {35, "HTTP send request failed"},
    {36, "Destination path is too long"},
    {37, "Invalid hostname"},
    {38, "Read failed for the FTP/TFTP file"},
};

// What the worker reads, copied on the reactor.
struct DownloadJob {
    std::vector<std::string> paths, names;
    uint32_t kind = 0;
    std::string user, server, dir, passwd, pwd_file, pwd_key, vrf;
    // Empty when the file is on this node. Otherwise it turns a local add into an scp fetch from
    // the node where the command was typed.
    std::string remote_prefix; // "root@<client address>:" for a client's local source on another node
    int action_pos = 0;
    std::string action_word;
};

// What it hands back: the operation-log lines in order, and the outcome.
struct DownloadResult {
    // Collected here and not logged at once, because the operation log is written on the reactor.
    // download_done writes the lines in the order they were added, ahead of any closing error
    // text.
    std::vector<std::string> lines;
    bool ok = false;
    bool quiet_failure = false; // no closing hint (service packs, security package, scp)
    bool abort_now = false;     // scp failed: nothing after the loop
    // Kept without a final newline where it ends in a path; download_done adds one when it logs
    // the text. Left empty, it makes download_done fall back on the general hint.
    std::string error;          // the failing road's text
    std::string sp_name;
    // One entry for each service-pack image found among the files of the add. A service pack found
    // inside a tar sets sp_name but adds no entry here.
    std::vector<std::string> sp_display; // service packs to announce
};

// The slot for the download worker. The entry action starts the worker through it and the cancel
// function stops it through it, so both must use this one object.
instmgr_child::WorkerSlot<DownloadResult> g_worker;

std::string staging()
{
    return swd::root_path(INSTMGR_ADD_STAGING);
}

// Returns the text after the last slash, or the whole text when there is none: "/harddisk/a.rpm"
// gives "a.rpm". Files are staged under this name, so two sources with the same last component map
// to the same staged file.
std::string base_name(const std::string &path)
{
    size_t s = path.rfind('/');
    return s == std::string::npos ? path : path.substr(s + 1);
}

// A path as logs and operator texts show it: the password of a
// "user:password@" part masked.
std::string shown(const std::string &path)
{
    return swd::instmgr_mask_source(path);
}

// Judges the security package by the presence of its sftp program. The scp and https roads rely on
// the same test, so removing that one program closes all three.
bool secpack_installed()
{
    return ::access(swd::root_path("/pkg/bin/sftp").c_str(), F_OK) == 0;
}

// The text lives in one buffer per thread, so the returned pointer holds only until the next call
// on the same thread; callers copy it at once. Any kind other than scp and sftp is worded as
// https, so a local source fetched by scp has to be passed as scp.
const char *secpack_text(uint32_t kind)
{
    const char *proto = kind == INSTMGR_ADD_SRC_SCP ? "scp" : kind == INSTMGR_ADD_SRC_SFTP ? "sftp" : "https";
    static thread_local std::string text;
    text = swd::format("ERROR: Security package is not installed on\n\t\tthe system, please install secpack package to "
                       "use %s protocol\n",
                       proto);
    return text.c_str();
}

// One download from start to end on the worker thread. It keeps its own copy of the job and builds
// the result in r_, while the child slot is borrowed so that the program being run can be reached
// from outside. An object serves a single run, since run moves r_ out.
class Download
{
  public:
    Download(const DownloadJob &job, instmgr_child::ChildSlot &child, const swd::StopToken &stop)
        : job_(job), child_(child), stop_(stop)
    {
    }

    // Fetches the files one after another and stops at the first failure, then logs digests and
    // checks service packs. The result starts as a failure, and ok is set only at the very end, so
    // every early return reports a failed download without further work.
    DownloadResult run()
    {
        INSTMGR_LOG("Starting install add file download thread\n");
        int64_t free_kb = instmgr_get_free_space_kb(swd::root_path("/").c_str());
        // A failed measurement comes back as -1 and gets the same warning as too little space.
        // Exactly 942080 KB gives no warning.
        if (free_kb < 0 || free_kb < k_boot_warn_kb)
            write("Warning :Not enough space in boot partition.\nOperation may get aborted \n");
        std::error_code ec;
        // A directory that already exists is not an error here. On a real error nothing has been
        // fetched and no error text is set, so the operator sees the general hint.
        fs::create_directories(staging(), ec);
        if (ec) {
            INSTMGR_LOG("Failed to create staging directory '%s': %s", INSTMGR_ADD_STAGING, ec.message().c_str());
            return std::move(r_);
        }
        // Other users do not list the names of the files being staged.
        ::chmod(staging().c_str(), 0750);
        bool all = true;
        for (size_t i = 0; i < job_.paths.size() && all; ++i) {
            // Looked at before each file, so an abort between two files prevents the next transfer
            // from starting.
            if (user_aborted()) {
                write(swd::format("Action %d: install %s action aborted by user\n", job_.action_pos,
                                  job_.action_word.c_str()));
                all = false;
                break;
            }
            // Only zero or non-zero matters here; the particular code goes no further. What the
            // reactor needs to know about a failure must therefore be stored in r_ by the road
            // that failed.
            all = fetch(job_.paths[i]) == 0;
            if (r_.abort_now)
                return std::move(r_);
        }
        // Runs after a partial download as well, and logs a digest for each file that did arrive.
        // Files that are missing or unreadable are passed over, and the digest has no influence on
        // the outcome.
        for (const std::string &p : job_.paths) {
            std::string staged = staging() + base_name(p);
            char md5[64] = "";
            if (::access(staged.c_str(), R_OK) == 0 && inst_get_md5(staged.c_str(), md5, sizeof md5) == 0)
                INSTMGR_LOG("md5chksum for %s is %s \n", (INSTMGR_ADD_STAGING + base_name(p)).c_str(), md5);
        }
        // The service-pack scripts look at the whole staging directory, so they run only once
        // every file has been fetched.
        if (all && check_service_packs() == 0)
            r_.ok = true;
        return std::move(r_);
    }

  private:
    void write(const std::string &line) { r_.lines.push_back(line); }

    // Reads the live operation record and not the job, since the user can ask for the abort after
    // the job was copied. The flag is set by another thread, hence the atomic load, and the record
    // is reached only inside unless_stopped. A stop request counts as an abort too, so the loop
    // ends in either case.
    bool user_aborted()
    {
        bool aborted = false;
        stop_.unless_stopped([&] {
            if (gl.fctx != nullptr)
                aborted = __atomic_load_n(&gl.fctx->fsm_op.user_abort, __ATOMIC_ACQUIRE) != 0;
        });
        return aborted || stop_.stop_requested();
    }

    // Picks the road for one path. The roads return zero for success and put their operator text
    // into r_ before returning anything else. Kinds without a case of their own, which include
    // sftp and ftp, go to the download script.
    uint64_t fetch(const std::string &path)
    {
        switch (job_.kind) {
        case INSTMGR_ADD_SRC_LOCAL:
            // The prefix ends in a colon, so joining it to the absolute path gives an ordinary scp
            // source of the form user@host:/path.
            if (!job_.remote_prefix.empty())
                return by_scp(job_.remote_prefix + path);
            return local(path);
        case INSTMGR_ADD_SRC_SCP:
            // scp wants its source without the leading scheme, so the first six characters are cut
            // off. A path shorter than that would make substr throw, so the source has to be
            // checked before it gets here.
            return by_scp(path.substr(6));
        case INSTMGR_ADD_SRC_TFTP:
        case INSTMGR_ADD_SRC_HTTP:
            return by_copy_tool(path);
        case INSTMGR_ADD_SRC_HTTPS:
            return by_https(path);
        default:
            return by_script(path);
        }
    }

    uint64_t local(const std::string &path)
    {
        std::string src = swd::root_path(path), dst = staging() + base_name(path);
        struct stat st {
        };
        // stat follows links, so a link to an existing file is accepted, while a dangling link, a
        // missing file and a directory are all refused before anything is put into staging.
        if (::stat(src.c_str(), &st) != 0 || S_ISDIR(st.st_mode)) {
            write(swd::format("Failed to find %s\n Ensure the package exists and retry\n", shown(path).c_str()));
            INSTMGR_LOG("ERROR: symlink creation between %s and %s failed\n", src.c_str(), dst.c_str());
            r_.error = "ERROR! Command failed\n";
            return INSTMGR_RC_ADD_NO_FILE;
        }
        // Staging receives a link and no copy, which costs no space but means that the original
        // file has to stay in place for as long as the staged name is used.
        if (inst_symlink(src.c_str(), dst.c_str()) != 0) {
            INSTMGR_LOG("ERROR: symlink creation between %s and %s failed\n", src.c_str(), dst.c_str());
            r_.error = "ERROR! Command failed\n";
            return INSTMGR_RC_ADD_FAILED;
        }
        return 0;
    }

    // Returns false after queuing the message that names the missing package. It also suppresses
    // the closing hint, because checking the file, the server or the credentials would not help
    // the operator. A local kind arrives here only on its way to scp and is therefore worded as
    // scp.
    bool need_secpack()
    {
        if (secpack_installed())
            return true;
        write(secpack_text(job_.kind == INSTMGR_ADD_SRC_LOCAL ? INSTMGR_ADD_SRC_SCP : job_.kind));
        r_.quiet_failure = true;
        return false;
    }

    // scp by argument vector, checking the server's key against this node's
    // known hosts and never asking anything. The road authenticates by key
    // only: a password in the source is dropped, never put on scp's command
    // line.
    uint64_t by_scp(const std::string &source)
    {
        if (!need_secpack())
            return INSTMGR_RC_ADD_FAILED;
        std::string dst = staging() + base_name(source);
        std::vector<std::string> argv = {"scp", "-q",
                                         "-o",  "StrictHostKeyChecking=yes",
                                         "-o",  "BatchMode=yes",
                                         "-o",  "UserKnownHostsFile=" + swd::root_path("/root/.ssh/known_hosts"),
                                         "--",  swd::source_without_password(source),
                                         dst};
        int err = 0;
        int status = child_.run(argv, -1, nullptr, &err);
        // A negative status together with an error number means that scp could not be started. A
        // negative status without one falls through to the failure lines below, where it is logged
        // as exit code -1 with the text for EIO.
        if (status < 0 && err != 0) {
            INSTMGR_LOG("ERROR! Failed to spawn %s for add download: %s\n", "scp", std::strerror(err));
            r_.error = "ERROR! scp command failed\n";
            return INSTMGR_RC_ADD_FAILED;
        }
        ::sync();
        if (status == 0) {
            INSTMGR_LOG("Successfully downloaded %s\n", shown(source).c_str());
            ::sync();
            ::sync();
            return 0;
        }
        int code = status < 0 ? -1 : WEXITSTATUS(status);
        INSTMGR_LOG("ERROR! Failed to download %s, status=%d, exit code=%d\n", shown(source).c_str(), status, code);
        INSTMGR_LOG("%s\n", std::strerror(code > 0 ? code : EIO));
        INSTMGR_LOG("Free size :%lld\n",
                    static_cast<long long>(instmgr_get_free_space_kb(swd::root_path("/").c_str())));
        write(swd::format("ERROR! Unable to download package \"%s\"\n", shown(source).c_str()));
        write("1. Please make sure the package is present.\n");
        write("2. There is enough space in /misc/disk1/ and\n");
        write("   install_repo on sysadmin.\n");
        // The full explanation is already queued, so run returns at once without digests or
        // service-pack checks, and download_done adds no closing text. The other failures of this
        // road leave the flag unset and take the normal way out.
        r_.abort_now = true;
        return INSTMGR_RC_ADD_SCP_FAILED;
    }

    // https through the HTTP client service; the routine writes its own
    // operator lines for an SSL failure and a missing file.
    uint64_t by_https(const std::string &path)
    {
        if (!need_secpack())
            return INSTMGR_RC_ADD_FAILED;
        std::string dst = staging() + base_name(path);
        INSTMGR_LOG("INFO: Input file: %s dst path: %s", shown(path).c_str(), INSTMGR_ADD_STAGING);
        uint32_t status = instmgr_https_download(path.c_str(), dst.c_str());
        // 200 is the HTTP status for success; any other answer fails the file, including other
        // codes of the 2xx range.
        if (status == 200)
            return 0;
        r_.error = swd::format("%s\n%s", k_failed_file, shown(path).c_str());
        return INSTMGR_RC_ADD_FAILED;
    }

    // The copy tool for tftp and http; its exit code names the error. A
    // password of the location goes on the secret descriptor, the location
    // on the command line without it.
    uint64_t by_copy_tool(const std::string &path)
    {
        const char *proto = job_.kind == INSTMGR_ADD_SRC_TFTP ? "tftp" : "http";
        std::string rest = path.substr(std::strlen(proto) + 1);
        if (job_.kind != INSTMGR_ADD_SRC_TFTP)
            INSTMGR_LOG("INFO: Input file: %s dst path: %s", shown(rest).c_str(), INSTMGR_ADD_STAGING);
        // The password is cut out by its position in rest, so rest must stay unchanged until the
        // secret has been copied. Without a password the span is empty and the tool is started
        // with no secret at all.
        std::optional<swd::SecretSpan> span = swd::source_password(rest);
        std::string secret = span ? rest.substr(span->begin, span->end - span->begin) : std::string();
        instmgr_child::OutputFile out("cmdkit_copy");
        std::vector<std::string> argv = {swd::root_path("/pkg/sbin/fscopytool"),
                                         "copy",
                                         "-a",
                                         std::string("/") + proto + ":",
                                         "-u",
                                         swd::source_without_password(rest),
                                         "-b",
                                         "/",
                                         "-v",
                                         INSTMGR_ADD_STAGING,
                                         "-V",
                                         job_.vrf,
                                         "-i",
                                         "1",
                                         "-I"};
        int status = child_.run(argv, out.fd(), span ? &secret : nullptr);
        // The exit code is evaluated before the secret is wiped, because masking the tool's output
        // still needs the password.
        uint64_t rc = exit_code_road(path, status, out, secret);
        explicit_bzero(secret.data(), secret.size());
        return rc;
    }

    // A non-zero exit code gives the table's text and the failing path. The
    // program's output is logged with the secret it was handed masked.
    uint64_t exit_code_road(const std::string &path, int status, const instmgr_child::OutputFile &out,
                            const std::string &secret)
    {
        // A negative status carries no exit code, so it is treated as 14, the table's general
        // "Copy operation failed.".
        uint32_t code = status < 0 ? 14 : static_cast<uint32_t>(WEXITSTATUS(status));
        if (code == 0)
            return 0;
        // Puts the reason first and the file after it. Code 29, for example, gives "Connection
        // timed out", then the line about the failed file, then the path with its password masked.
        r_.error =
            swd::format("%s\n", instmgr_copy_err_str(code)) + swd::format("%s\n%s", k_failed_file, shown(path).c_str());
        std::string text = swd::mask_secret(out.read(), secret);
        if (!text.empty())
            INSTMGR_LOG("Error: Following error reported from cmdkit:\n%s\n", text.c_str());
        return INSTMGR_RC_ADD_FAILED;
    }

    // The download script for sftp and ftp: the password stays off its
    // command line (the enciphered file by argument, its pass phrase on the
    // secret descriptor; without the file, the password itself there).
    uint64_t by_script(const std::string &path)
    {
        bool sftp = job_.kind == INSTMGR_ADD_SRC_SFTP;
        if (sftp && !need_secpack())
            return INSTMGR_RC_ADD_FAILED;
        size_t slash = path.rfind('/');
        if (slash == std::string::npos) {
            INSTMGR_LOG("%s: could not find package name in %s\n", "instmgr_fsm_add_download_thread",
                        shown(path).c_str());
            return INSTMGR_RC_ADD_FAILED;
        }
        // Builds the remote name from the directory of the job and the last component of the path.
        // A directory "images" and file "a.tar" give "images/a.tar". With no directory, sftp asks
        // for "/a.tar" from the root, while ftp asks for plain "a.tar", relative to the login
        // directory.
        std::string file = path.substr(slash + 1), remote = job_.dir;
        if (remote.empty())
            remote = sftp ? "/" : "";
        else if (remote.back() != '/')
            remote += "/";
        remote += file;
        instmgr_child::OutputFile report("sftp_copy_output");
        std::string secret;
        std::string pwd_arg = "-";
        // With an enciphered file the secret is its pass phrase and the script gets the file's
        // path; without one the secret is the password itself and "-" stands in the file's place.
        // The two choices have to change together, or the script would read one kind of secret as
        // the other.
        if (!job_.pwd_file.empty()) {
            secret = job_.pwd_key;
            pwd_arg = job_.pwd_file;
        } else {
            // The kept copy is the password quoted for a shell word.
            secret = job_.passwd;
            // Inside single quotes a shell word writes a quote as the four characters '\'' and
            // this turns them back into one: a password kept as a'\''b is handed over as a'b. The
            // script reads it from a descriptor, where no shell removes the quoting.
            for (size_t at; (at = secret.find("'\\''")) != std::string::npos;)
                secret.replace(at, 4, "'");
        }
        std::vector<std::string> argv = {swd::root_path("/pkg/bin/swfetch.sh"),
                                         job_.user,
                                         "XXXXXX",
                                         job_.server,
                                         remote,
                                         staging(),
                                         sftp ? "sftp" : "ftp",
                                         "Zorv",
                                         pwd_arg,
                                         report.path()};
        int status = child_.run(argv, report.fd(), &secret);
        // ftp is judged by its exit code through the copy-error table. sftp needs a zero status
        // and also a readable file in staging, and on failure the script's own report becomes the
        // error text instead of a table entry.
        if (!sftp) {
            uint64_t rc = exit_code_road(path, status, report, secret);
            explicit_bzero(secret.data(), secret.size());
            return rc;
        }
        explicit_bzero(secret.data(), secret.size());
        if (status == 0 && ::access((staging() + "/" + file).c_str(), R_OK) == 0)
            return 0;
        r_.error = report.read() + swd::format("\n%s\n%s", k_failed_file, shown(path).c_str());
        return INSTMGR_RC_ADD_FAILED;
    }

    // The service packs of the input: at most one, its name kept, its
    // information copied into the add-id directory.
    uint64_t check_service_packs()
    {
        std::string dir = swd::shell_quote(staging());
        // The script's answer names the service packs found: read whole.
        std::string out;
        uint64_t rc = inst_runcmd_output(swd::swtasks_sh_source() + " are_multiple_sps_specified " + dir, out);
        if (rc != 0) {
            INSTMGR_LOG("SPERROR: Failed to check for multiple SP\n");
            write("ERROR: Only 1 SP can be specified for this operation.\n");
            if (!out.empty())
                write(out);
            r_.quiet_failure = true;
            return INSTCOMM_RC_MULTI_SP;
        }
        char buf[128] = "";
        rc = inst_runcmd_outbuff(buf, sizeof buf, "%s",
                                 (swd::swtasks_sh_source() + " is_sp_specified_in_tar " + dir).c_str());
        if (rc != 0 || buf[0] == '\0') {
            INSTMGR_LOG("SPERROR:Failed to find if tar contains SP\n");
            write("Failed to find if tar was provided in CLI and/or tar has SP\n");
            return rc != 0 ? rc : 0;
        }
        // A service pack found in a tar does not end the checks: when its name was kept, the
        // single files are still examined. An error from the tar step is returned as it is and
        // fails the download.
        if (strcasecmp(buf, "True") == 0)
            if (uint64_t sp = sp_from_tar(dir); sp != 0 || r_.sp_name.empty())
                return sp;
        return per_file_checks();
    }

    uint64_t sp_from_tar(const std::string &dir)
    {
        INSTMGR_LOG("Created add_id dir\n");
        std::string ids = swd::root_path(INSTMGR_ADD_IDS_DIR);
        std::error_code ec;
        // Entries of an earlier service pack are cleared so that they do not remain beside the new
        // one. A directory that does not exist yet is created and needs no clearing.
        if (fs::is_directory(ids, ec)) {
            remove_sp_entries(ids);
            INSTMGR_LOG("Removed SP from %s\n", INSTMGR_ADD_IDS_DIR);
        } else {
            ::mkdir(ids.c_str(), INSTMGR_INSTDB_DIR_MODE);
        }
        // The name is read whole; keep_sp_name refuses one too long to keep.
        std::string buf;
        uint64_t rc = inst_runcmd_output(swd::swtasks_sh_source() + " get_sp_name_from_tar " + dir, buf);
        if (rc != 0 || buf.empty()) {
            INSTMGR_LOG("SPERROR:Failed to find SP name from tar\n");
            write("Failed to find SP name from tar \n");
            return rc;
        }
        return keep_sp_name(buf, "instmgr_fsm_add_check_if_download_successful");
    }

    // The name later becomes a file name in the add-id directory, so one with a slash or other
    // unexpected characters is refused here. The length must stay below INSTMGR_ADD_ID_STR_LEN,
    // which leaves room for the terminating zero of a C string.
    uint64_t keep_sp_name(const std::string &name, const char *fn)
    {
        if (name.size() >= INSTMGR_ADD_ID_STR_LEN || !instmgr_add::sp_name_ok(name)) {
            INSTMGR_LOG("SPERROR: %s Failed to copy sp name to add i/p\n", fn);
            return INSTCOMM_RC_FAILED;
        }
        r_.sp_name = name;
        return 0;
    }

    // Removes the service-pack entries ("*sp*") of the add-id directory.
    static void remove_sp_entries(const std::string &ids)
    {
        std::error_code ec;
        for (const auto &e : fs::directory_iterator(ids, ec)) {
            std::string n = e.path().filename().string();
            // Matches "sp" anywhere in the name, so any entry that contains these two letters is
            // removed, directories with their contents included.
            if (n.find("sp") != std::string::npos)
                fs::remove_all(e.path(), ec);
        }
    }

    uint64_t per_file_checks()
    {
        for (const std::string &p : job_.paths) {
            std::string staged = staging() + "/" + base_name(p);
            // Each path must have left a readable file in staging, whatever its road reported; one
            // missing file fails the whole add.
            if (::access(staged.c_str(), R_OK) != 0) {
                INSTMGR_LOG("failed to access %s\n", staged.c_str());
                return INSTMGR_RC_ADD_FAILED;
            }
            // A supported bundle image is made readable for everyone and then skipped, so it is
            // not examined as a service pack even if its name contains "-sp".
            if (instcomm_is_supported_bundle_iso(staged.c_str())) {
                instcomm_set_permissions(staged.c_str(), "0644");
                continue;
            }
            // A cheap test by name that spares other files the type check. A service pack is
            // recognised only if its name contains "-sp" and its type confirms it; a file whose
            // type cannot be determined is passed over without an error.
            if (base_name(p).find("-sp") == std::string::npos)
                continue;
            uint32_t type = 0;
            if (instcomm_get_file_type(staged.c_str(), &type) != 0 || type != INST_FILE_TYPE_SP)
                continue;
            if (uint64_t rc = copy_spinfo(staged); rc != 0)
                return rc;
            r_.sp_display.push_back(r_.sp_name);
        }
        return 0;
    }

    // Mounts the image and copies its service-pack information into the
    // add-id directory under the service pack's name.
    uint64_t copy_spinfo(const std::string &image)
    {
        char *mnt = nullptr, *err = nullptr;
        // A failed mount may still have set either string, so both are freed on this path as well;
        // freeing a null pointer does nothing. There is nothing to unmount in that case.
        if (uint64_t rc = instcomm_mount_iso(image.c_str(), &mnt, &err); rc != 0) {
            INSTMGR_LOG("ERROR: Failed to mount iso %s\n", image.c_str());
            write(swd::format("Failed to process SP %s\n", image.c_str()));
            write(swd::format("ERROR: %s\n", err != nullptr ? err : ""));
            std::free(err);
            std::free(mnt);
            return rc;
        }
        std::string mount = mnt;
        std::free(mnt);
        std::free(err);
        // The name is read whole; keep_sp_name refuses one too long to keep.
        std::string name;
        uint64_t rc = inst_runcmd_output(
            swd::shell_quote(swd::root_path("/pkg/bin/swtasks.py")) + " get_sp_name " + swd::shell_quote(mount), name);
        std::string ids = swd::root_path(INSTMGR_ADD_IDS_DIR);
        if (rc == 0) {
            std::error_code ec;
            if (fs::is_directory(ids, ec))
                remove_sp_entries(ids);
            else
                ::mkdir(ids.c_str(), INSTMGR_INSTDB_DIR_MODE);
            rc = keep_sp_name(name, "copy_spinfo");
        }
        // Replaced whole and closed to others, as every file of the install
        // database that goes to the other route processors.
        if (rc == 0 &&
            swd::atomic_copy_file(mount + "/sp_info.txt", ids + "/" + r_.sp_name, INSTMGR_INSTDB_FILE_MODE) != 0)
            rc = INSTMGR_RC_ADD_FAILED;
        // Reached after failures too, so that the image does not stay mounted. The result of
        // umount is ignored and the caller gets the outcome of the steps before it.
        inst_runcmd_outbuff(nullptr, 0, "umount %s", swd::shell_quote(mount).c_str());
        return rc;
    }

    DownloadJob job_;
    instmgr_child::ChildSlot &child_;
    swd::StopToken stop_;
    DownloadResult r_;
};

// On the reactor: the lines, then the next state.
void download_done(DownloadResult r)
{
    xml_install_add = 0;
    instmgr_fsm_operation *op = gl.fctx;
    if (op == nullptr)
        return;
    for (const std::string &line : r.lines)
        instmgr_log_internal('I', gl.sync_op, "%s", line.c_str());
    if (!r.sp_name.empty())
        std::snprintf(op->add_sp_name, sizeof op->add_sp_name, "%s", r.sp_name.c_str());
    // The names are taken by non-const reference because the display routine wants an array of
    // writable strings; the pointers are into the result, which lives until this function returns.
    for (std::string &sp : r.sp_display) {
        char *names[] = {sp.data()};
        display_sp_message(names, 1, swd::root_path(INSTMGR_ADD_IDS_DIR).c_str(), op->fsm_op.current_action);
    }
    if (r.ok) {
        // The timer of this step is stopped before the success event is posted, so that it cannot
        // run out against a download that has already finished.
        instmgr_fsm_stop_timer();
        instmgr_send_progress_update_to_edm(0, 60, "Add download completed");
        // If the event cannot be posted, control falls through to the abort below, so the
        // operation does not stay in the download state without a timer.
        if (INSTMGR_FSM_POST(EV_INST_STATE_SUCCESS, ev_inst_state_success) >= 0)
            return;
    }
    if (!r.abort_now) {
        if (op->add_kind == INSTMGR_ADD_SRC_SFTP || op->add_kind == INSTMGR_ADD_SRC_FTP)
            instmgr_log_internal('I', gl.sync_op, "ERROR: failed in download phase\n");
        if (!r.quiet_failure)
            instmgr_log_internal('I', gl.sync_op, "%s", r.error.empty() ? k_hint : (r.error + "\n").c_str());
    }
    INSTMGR_FSM_POST(EV_INST_ABORT, ev_inst_abort);
}

// Gives the scp prefix for a local source, or an empty string when the file can be linked from
// this node: no client node is known, the client is this node, or the request came in with the XML
// flag set. A failed address lookup also gives an empty string, so the path is then looked for on
// this node.
std::string client_prefix()
{
    if (gl.instcmd_nodeid == 0 || gl.instcmd_nodeid == gl.my_nodeid || xml_install_add == 1)
        return "";
    uint32_t ip = 0;
    if (uint64_t rc = nodeid_to_InternalEtherIPAddr(gl.instcmd_nodeid, &ip); rc != 0) {
        INSTMGR_LOG("ERROR! %s nodeid_to_InternalEtherIPAddr failed:%ld\n", "instmgr_fsm_add_download_thread",
                    static_cast<long>(rc));
        return "";
    }
    struct in_addr a {
        // The lookup yields the address in host byte order, while inet_ntop expects network order;
        // without the conversion the octets would come out reversed on a little-endian machine.
        htonl(ip)
    };
    char text[INET_ADDRSTRLEN] = "";
    inet_ntop(AF_INET, &a, text, sizeof text);
    return std::string("root@") + text + ":";
}

// Copies every field the worker needs while still on the reactor, so that the worker does not read
// the operation's strings while they change. Null strings become empty ones, which the roads test
// for. A field the worker needs in future has to be added here.
DownloadJob make_job(const instmgr_fsm_operation &op)
{
    DownloadJob job;
    for (uint32_t i = 0; i < op.add_file_cnt; ++i) {
        job.paths.emplace_back(op.add_files[i]);
        job.names.emplace_back(i < op.add_pkg_cnt && op.add_pkgs[i] != nullptr ? op.add_pkgs[i] : "");
    }
    job.kind = op.add_kind;
    auto text = [](const char *s) { return std::string(s != nullptr ? s : ""); };
    job.user = text(op.add_user);
    job.server = text(op.add_server);
    job.dir = text(op.add_path);
    job.passwd = text(op.add_enc_pwd);
    job.pwd_file = text(op.add_pwd_file);
    job.pwd_key = text(op.add_pwd_key);
    job.vrf = instmgr_get_add_vrf();
    if (op.add_kind == INSTMGR_ADD_SRC_LOCAL)
        job.remote_prefix = client_prefix();
    uint32_t idx = op.fsm_op.action_index;
    // Operators count actions from one, so index 0 is shown as "Action 1". An index beyond the
    // action array falls back to action 0 for its word and does not read past the end.
    job.action_pos = static_cast<int>(idx + 1);
    job.action_word = text(instmgr_fsm_get_action_string(idx < INSTMGR_ACTION_MAX ? op.fsm_input.action[idx] : 0));
    return job;
}
} // namespace

extern "C" void instmgr_fsm_add_download(void *)
{
    if (!gl.sync_op)
        instmgr_fsm_ready_go_background();
    instmgr_push_op_log_to_rps(nullptr, nullptr);
    instmgr_fsm_operation *op = gl.fctx;
    if (op == nullptr)
        return;
    // The job is taken before the worker starts and moved into its closure, so it stays alive
    // independently of the operation record.
    DownloadJob job = make_job(*op);
    int rc = g_worker.start(
        gl.reactor_loop,
        [job = std::move(job)](instmgr_child::ChildSlot &child, const swd::StopToken &stop) {
            return Download(job, child, stop).run();
        },
        [](DownloadResult r) { download_done(std::move(r)); });
    // A non-zero result is an error number and means that no worker runs and no result will come
    // back, so the step has to be failed here or the operation would wait for its time-out.
    if (rc != 0) {
        INSTMGR_LOG("ERROR! pthread_create failed for add download thread: %s\n", std::strerror(rc));
        instmgr_step::fail_step("while spawning add download thread");
    }
}

extern "C" void instmgr_fsm_add_cancel_download_thread(void)
{
    // The line is logged only when stop reports that it stopped something, so calling this without
    // a running download is harmless and leaves no trace in the log.
    if (g_worker.stop())
        INSTMGR_LOG("Download worker thread cancelled\n");
}

extern "C" void instmgr_fsm_add_download_timeout(void *)
{
    // The worker is stopped before the message is written, so a late result does not follow the
    // time-out. This function posts no event itself.
    instmgr_fsm_add_cancel_download_thread();
    instmgr_log_internal('I', gl.sync_op, "Timeout while downloading the package(s)\n");
}

// Returns constant text that the caller must not free. A code that is not in the table gets a
// general text and not a null pointer, so the result can be formatted directly.
extern "C" const char *instmgr_copy_err_str(uint32_t code)
{
    for (const CopyError &e : k_copy_errors)
        if (e.code == code)
            return e.text;
    return "Unknown error occured";
}

extern "C" int64_t instmgr_get_free_space_kb(const char *dir)
{
    struct statvfs st {
    };
    // A null directory is caught before statvfs sees it. Both failures return -1, which callers
    // must tell apart from a real size of zero.
    if (dir == nullptr || ::statvfs(dir, &st) != 0) {
        INSTMGR_LOG("unable to run df /  \n");
        return -1;
    }
    // f_bavail counts the blocks open to ordinary users, which can be fewer than all free blocks.
    // The product is formed in 64 bits before the division: 235520 blocks of 4096 bytes give
    // 942080 KB.
    int64_t kb = static_cast<int64_t>(st.f_bavail) * static_cast<int64_t>(st.f_frsize) / 1024;
    INSTMGR_LOG("Free size :%lld\n", static_cast<long long>(kb));
    return kb;
}

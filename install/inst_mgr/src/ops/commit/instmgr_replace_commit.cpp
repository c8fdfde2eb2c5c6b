// The automatic commit after a replacing update: at go-active the
// replace-commit marker's first line (version, blank, label) is compared with
// the running software; on a match the commit script is started (it starts
// an ordinary commit), else the marker is dropped on every route processor.
// Runs on the reactor thread. The marker and the version and label files are
// read under the node root; the script runs by its path alone, without a
// shell.
#include "core/instmgr_daemon.h"
#include "generic/instmgr_fsm_generic.h"
#include "generic/instmgr_prep_run.h"
#include "noderoot.h"
#include "ops/commit/instmgr_commit.h"
#include "views/instmgr_edm.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>
#include <sys/stat.h>
#include <sys/wait.h>

extern "C" {
uint64_t instmgr_read_replace_commit_marker_file(char *dest);
uint32_t instmgr_replace_commit_marker_matches(void);
}

namespace
{
constexpr const char *k_replace_marker = "/var/log/install/instdb/replace_commit_marker_file.txt";
constexpr const char *k_label_file = "/etc/label-info.txt";
constexpr const char *k_seal_script = "/pkg/bin/swseal.py";
constexpr size_t k_line_len = 161;
constexpr int k_seal_tries = 3;

// Raises a record with its own severity.
void raise_record(const yoss_msg_rec_t &rec)
{
    yoss_errmsg(&rec, static_cast<int>(rec.severity_word >> 16));
}

// Cuts the text at its first line end; true when there was one.
bool cut_line_end(char *text)
{
    char *nl = std::strchr(text, '\n');
    if (nl == nullptr)
        return false;
    *nl = '\0';
    return true;
}

// Drops the marker everywhere; the local copy goes when the request fails.
void drop_marker(const char *sent_line, const char *failed_line)
{
    if (instmgr_delete_replace_commit_marker_file() == 0) {
        INSTMGR_LOG("%s", sent_line);
        return;
    }
    INSTMGR_LOG("%s", failed_line);
    ::unlink(swd::root_path(k_replace_marker).c_str());
}

// One run of the commit script: true when it exited with 0.
bool run_seal_script()
{
    const int status = prepchk::run({swd::root_path(k_seal_script)}, "/dev/null");
    return status != -1 && WIFEXITED(status) && WEXITSTATUS(status) == 0;
}
} // namespace

extern "C" uint64_t instmgr_read_replace_commit_marker_file(char *dest)
{
    if (dest == nullptr)
        return INSTMGR_RC_NULL;
    const std::string path = swd::root_path(k_replace_marker);
    struct stat st {
    };
    if (::stat(path.c_str(), &st) != 0) {
        INSTMGR_LOG("ERROR: Replace commit marker file not found\n");
        return INSTMGR_RC_FAILED;
    }
    FILE *f = std::fopen(path.c_str(), "re");
    if (f == nullptr) {
        INSTMGR_LOG("ERROR: Failed to open the commit marker file\n");
        return INSTMGR_RC_FAILED;
    }
    char line[k_line_len] = {};
    const bool got = std::fgets(line, sizeof line, f) != nullptr;
    std::fclose(f);
    if (!got || line[0] == '\0') {
        INSTMGR_LOG("ERROR: Reading the content of the commit marker file\n");
        return INSTMGR_RC_FAILED;
    }
    std::memcpy(dest, line, sizeof line);
    INSTMGR_LOG("INFO: Content read from commit marker file[%s]\n", dest);
    return 0;
}

extern "C" uint32_t instmgr_replace_commit_marker_matches(void)
{
    struct stat st {
    };
    if (::stat(swd::root_path(k_label_file).c_str(), &st) != 0) {
        INSTMGR_LOG("DEBUG: %s not found, cannot proceed to commit\n", k_label_file);
        return 0;
    }
    char version[32] = {};
    if (get_version(version) != 0) {
        INSTMGR_LOG("ERROR: Failed to read the version info from buildinfo.txt\n");
        return 0;
    }
    INSTMGR_LOG("DEBUG: Read version info [%s]\n", version);
    if (cut_line_end(version))
        INSTMGR_LOG("DEBUG: Replaced new line char in version info [%s]\n", version);
    char label[129] = {};
    instmgr_get_label_info(label, sizeof label);
    INSTMGR_LOG("DEBUG: Read label info [%s]\n", label);
    if (cut_line_end(label))
        INSTMGR_LOG("DEBUG: Replaced new line char in label info [%s]\n", label);
    char running[k_line_len] = {};
    // Cut to the 160 characters the marker's line holds, as that line is.
    const std::string joined = std::string(version) + " " + label;
    std::snprintf(running, sizeof running, "%s", joined.c_str());
    INSTMGR_LOG("DEBUG: Final version label [%s]\n", running);
    char marker[k_line_len] = {};
    if (instmgr_read_replace_commit_marker_file(marker) != 0) {
        INSTMGR_LOG("ERROR: Reading the version label info from the replace commit marker file\n");
        return 0;
    }
    INSTMGR_LOG("INFO: Version label from marker file [%s]\n", marker);
    if (std::strncmp(running, marker, k_line_len) == 0) {
        INSTMGR_LOG("INFO: Version and label info read from the build_info and commit marker file match, proceeding "
                    "to commit\n");
        return 1;
    }
    INSTMGR_LOG("INFO: Not proceeding to commit as the version and label info doesnt match\n");
    return 0;
}

extern "C" uint64_t instmgr_trigger_replace_commit(void)
{
    INSTMGR_LOG("DEBUG: Inside function %s\n", __func__);
    if (instmgr_replace_commit_marker_matches() == 0) {
        INSTMGR_LOG("INFO: NOT triggering replace commit\n");
        drop_marker("INFO: Commit marker file deleted as not proceeding to commit\n",
                    "ERROR: Deleting the commit marker file\n");
        raise_record(yoss_msg_rec_instmgr_replace_commit_not_committing);
        return 0;
    }
    INSTMGR_LOG("DEBUG: Got a go-ahead for commit\n");
    for (int i = 0; i < k_seal_tries; ++i) {
        if (run_seal_script()) {
            INSTMGR_LOG("DEBUG: Install commit is triggered\n");
            raise_record(yoss_msg_rec_instmgr_replace_commit_started);
            raise_record(yoss_msg_rec_instmgr_rep_com_remove_pending);
            return 0;
        }
        INSTMGR_LOG("ERROR: Failed to trigger auto commit\n");
    }
    raise_record(yoss_msg_rec_instmgr_replace_commit_trigger_failure);
    drop_marker("DEBUG: commit marker file deleted on commit abort\n",
                "ERROR: Deleting the replace commit marker file\n");
    return 0;
}

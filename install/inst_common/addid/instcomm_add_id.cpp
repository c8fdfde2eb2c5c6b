// Add-id files: writing, reading, searching and removing them.
#include "instcomm_add_id.h"
#include "addtag_deps.h"
#include "inst_runcmd.h"
#include "inst_safety.h"
#include "instcomm_log.h"
#include "instcomm_sync.h"
#include "noderoot.h"
#include "swd/cptr.hpp"
#include "swd/files.hpp"
#include "swd/format.hpp"
#include "swd/lines.hpp"

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <string>
#include <string_view>
#include <sys/stat.h>
#include <vector>

namespace
{

// Keeps one text file per add id, listing the packages that add brought, and answers questions in
// both directions: packages of an id, and ids holding a package. instcomm_add_id_init must run
// first, because the paths are built from the settings it stores in instcomm_add_id_gl and
// started() guards their use. Writing merges the old lines with the new, replaces the file and
// pushes it to the peers; removal sends a delete for it. Lookups parse the files afresh on every
// call, so nothing is cached between calls. The calls on several ids first reduce them with
// instcomm_add_id_unique_ids and then loop over the single-id call.
constexpr uint32_t ADDID_MAGIC = 0x4936adde;
constexpr uint64_t RC_NULL_ARG = 0x40101278ca100803ULL;
constexpr uint64_t RC_NOT_INIT = 0x40101278ca100806ULL;
constexpr uint64_t RC_NOMEM = 0x40101278ca100fd1ULL;
constexpr uint64_t RC_FILE = 0x40101278ca100fd3ULL;
constexpr uint64_t RC_RINGLOG_OPEN = 0x40101278ca100811ULL;
constexpr uint64_t RC_RINGLOG_CONF = 0x40101278ca100812ULL;
constexpr uint32_t RP_CARD_CLASS = 12;
constexpr const char *TRACE_FORMAT_ID = "a2d94f17c35e4b8096e1f07c5d3b2a48";
constexpr const char *FILE_PREFIX = "add_id";
// The add-id folder and its files are the install database's: the daemon's
// and its group's only.
constexpr mode_t k_dir_mode = 0750;
constexpr mode_t k_file_mode = 0640;

// The library's settings ("gl" in its messages).
struct AddIdGl {
    uint32_t magic = 0;
    ringlog_handle_t trace = nullptr;
    reactor_t *loop = nullptr;
    const char *repo_dir_loc = nullptr;
    const char *addid_subdir = nullptr;
    uint32_t loc_type = 0;
} instcomm_add_id_gl;

#define ADDID_LOG(...) instcomm_log_with_trace(instcomm_add_id_gl.trace, __LINE__, RINGLOG_LEVEL_INFO, __VA_ARGS__)
#define ADDID_ERR(...) instcomm_log_with_trace(instcomm_add_id_gl.trace, __LINE__, RINGLOG_LEVEL_ERROR, __VA_ARGS__)

// The two strings are tested beside the magic because init stores whatever it is given, so a null
// setting also counts as not started. Code that builds a path relies on this check, since
// constructing a std::string from null is undefined.
bool started()
{
    return instcomm_add_id_gl.magic == ADDID_MAGIC && instcomm_add_id_gl.repo_dir_loc != nullptr &&
           instcomm_add_id_gl.addid_subdir != nullptr;
}

std::string addid_dir()
{
    // No separator is inserted, so both settings must end in a slash: "/var/log/install/instdb/"
    // and "add_ids/" give "/var/log/install/instdb/add_ids/" before the node root is applied.
    // Callers check started() first.
    return swd::root_path(std::string(instcomm_add_id_gl.repo_dir_loc) + instcomm_add_id_gl.addid_subdir);
}

// "add_ids/add_id.N": the file's name inside the repository.
std::string relative_name(uint32_t id)
{
    // The push and delete calls take this name together with loc_type, not the absolute path. It
    // must stay in step with the name built in instcomm_add_id_get_file_path, or the peers would
    // be told about another file.
    return swd::format("%s%s.%u", instcomm_add_id_gl.addid_subdir, FILE_PREFIX, id);
}

// The path of id's file, or empty after logging why not.
std::string file_path(uint32_t id, const char *func, uint64_t *rc)
{
    // Room for a path of 4096 characters and its NUL; a longer one comes back as RC_NULL_ARG.
    char buf[4097];
    *rc = instcomm_add_id_get_file_path(id, buf, sizeof buf);
    if (*rc != 0) {
        ADDID_ERR("%s: Failed to get add ids file path for id of %u: rc=%lu\n", func, id,
                  static_cast<unsigned long>(*rc));
        return {};
    }
    return buf;
}

// The id of an add-id file name ("add_id.N"), or 0.
uint32_t id_of(std::string_view name)
{
    // Has to match FILE_PREFIX followed by the dot that the path format adds; a change to one
    // without the other makes the directory search find nothing.
    std::string_view prefix = "add_id.";
    if (name.substr(0, prefix.size()) != prefix)
        return 0;
    std::string_view digits = name.substr(prefix.size());
    uint32_t id = 0;
    auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), id);
    // The whole rest of the name must be digits that fit 32 bits. "add_id.17" gives 17, while
    // "add_id.17x", "add_id." and "add_id.99999999999" give 0. Since 0 means "not an add-id file",
    // a file for id 0 is not found by the directory search.
    return ec == std::errc() && end == digits.data() + digits.size() ? id : 0;
}

// True when a line of an add-id file names one of the packages: it begins
// with the name followed by a blank, compared byte for byte.
bool line_names(std::string_view line, char **names, uint32_t count)
{
    for (uint32_t i = 0; i < count; i++) {
        // A null entry is skipped, because building a string_view from it would read through the
        // null pointer.
        if (names[i] == nullptr)
            continue;
        std::string_view n = names[i];
        // The length test comes first so that line[n.size()] exists. The blank after the name
        // prevents prefix matches: "foo" matches "foo 3" but not "foobar 3".
        if (line.size() > n.size() && line.substr(0, n.size()) == n && line[n.size()] == ' ')
            return true;
    }
    return false;
}

// Looks for "-sp" anywhere in an entry's name; the add-id files themselves do not contain it. A
// folder that cannot be opened counts as having no service pack, so the filter step is then
// skipped.
bool service_pack_present(const std::string &dir)
{
    swd::DirPtr d(opendir(dir.c_str()));
    if (!d)
        return false;
    while (dirent *e = readdir(d.get()))
        if (strstr(e->d_name, "-sp") != nullptr)
            return true;
    return false;
}

// Raises the flag on failure but does not lower it, so a failure noted earlier survives a later
// success.
char *dup_or_fail(std::string_view s, bool &failed)
{
    char *p = swd::dup_text(s);
    if (p == nullptr)
        failed = true;
    return p;
}

} // namespace

extern "C" ADDTAG_API uint64_t instcomm_add_id_init(ringlog_handle_t parent, reactor_t *loop, const char *repo_dir_loc,
                                                    const char *addid_subdir, uint32_t loc_type)
{
    AddIdGl &gl = instcomm_add_id_gl;
    gl.loop = loop;
    gl.repo_dir_loc = repo_dir_loc;
    gl.addid_subdir = addid_subdir;
    gl.loc_type = loc_type;
    // The settings and the magic are in place before the trace is opened, so they stay in force
    // when one of the two trace steps below fails: the call returns an error, yet the other
    // functions still pass started().
    gl.magic = ADDID_MAGIC;
    if (ringlog_open("addid", 20000, 20, "libaddtag_ringlog_dir", TRACE_FORMAT_ID, parent, &gl.trace) != 0) {
        // Goes to stderr because the trace buffer that ADDID_ERR writes to could not be opened.
        fputs("ERROR: failed to init ringlog for addid\n", stderr);
        return RC_RINGLOG_OPEN;
    }
    ADDID_LOG("Addid ringlog initialization done\n");
    uint64_t rc = ringlog_enable_configuration(gl.trace, loop);
    if (rc != 0) {
        fprintf(stderr, "Failed to enable ringlog config addid:%ld\n", static_cast<long>(rc));
        // The ringlog code is printed only; the caller gets the library's own code for this step.
        return RC_RINGLOG_CONF;
    }
    return 0;
}

// Builds repository folder, sub-folder, prefix and id into one path, so id 7 ends in
// "add_ids/add_id.7" with the daemon's settings. The file need not exist. On any error buf is left
// untouched.
extern "C" ADDTAG_API uint64_t instcomm_add_id_get_file_path(uint32_t id, char *buf, uint32_t size)
{
    if (buf == nullptr)
        return RC_NULL_ARG;
    const AddIdGl &gl = instcomm_add_id_gl;
    if (!started()) {
        ADDID_ERR("Failed to retrieve file path for add id %d, gl.magic number=%d, gl.repo_dir_loc=%s, "
                  "gl.addid_subdir=%s\n",
                  static_cast<int>(id), static_cast<int>(gl.magic), gl.repo_dir_loc ? gl.repo_dir_loc : "NULL",
                  gl.addid_subdir ? gl.addid_subdir : "NULL");
        return RC_NOT_INIT;
    }
    std::string path = swd::root_path(swd::format("%s%s%s.%u", gl.repo_dir_loc, gl.addid_subdir, FILE_PREFIX, id));
    // The comparison is >= because the NUL needs a byte too: a path of 20 characters needs a size
    // of at least 21.
    if (path.size() >= size)
        return RC_NULL_ARG;
    memcpy(buf, path.c_str(), path.size() + 1);
    return 0;
}

extern "C" ADDTAG_API uint64_t instcomm_add_id_setup_add_id_file(char **names, int32_t *numbers, uint32_t count,
                                                                 uint32_t id)
{
    if (!started())
        return RC_NOT_INIT;
    const std::string dir = addid_dir();
    struct stat sb {
    };
    // Any stat failure leads to the mkdir, which then reports the real reason. It creates the last
    // folder only, so the repository folder must already exist.
    if (stat(dir.c_str(), &sb) != 0) {
        // The folder is searched to reach the files in it, also by a daemon
        // that does not run as root; others have no business there.
        if (mkdir(dir.c_str(), k_dir_mode) != 0) {
            ADDID_ERR("Failed to create add_id dir %s, err=%s\n", dir.c_str(), strerror(errno));
            // All bits set, not one of the 0x1278 facility codes, so a caller should test for
            // non-zero and not for a particular facility.
            return static_cast<uint64_t>(-1);
        }
        ADDID_LOG("Created add_id dir %s\n", dir.c_str());
    }
    uint64_t rc = 0;
    const std::string path = file_path(id, __func__, &rc);
    if (rc != 0)
        return rc;
    ADDID_LOG("Add id file path: %s\n", path.c_str());
    // Null numbers are accepted only with a count of 0. The folder has been created by this point
    // even if the arguments are refused here.
    if (names == nullptr || (numbers == nullptr && count != 0))
        return RC_NULL_ARG;

    // The file only grows: its lines so far, then the new ones, written
    // whole so that a crash leaves the old file or the new one.
    static const char *const writer = "instcomm_add_id_write_packages_to_add_id_file";
    // Each old line gets its newline back, so a last line that lacked one cannot run into the
    // first new one. Nothing is deduplicated here: adding "foo 3" twice under one id leaves two
    // lines, and the reader keeps the first.
    std::string content;
    if (swd::FilePtr old{fopen(path.c_str(), "r")}) {
        swd::LineReader r(old.get());
        while (auto line = r.next())
            content.append(*line).push_back('\n');
    } else if (errno != ENOENT) {
        // Only a file that does not exist counts as an empty start. After any other open failure,
        // going on would replace the existing list with just the new lines.
        ADDID_ERR("%s: Failed to open the file '%s' for writing: %s\n", writer, path.c_str(), strerror(errno));
        return RC_FILE;
    }
    for (uint32_t i = 0; i < count; i++)
        content += swd::format("%s %d\n", names[i] ? names[i] : "", numbers[i]);
    if (int err = swd::atomic_write_file(path, content, k_file_mode); err != 0) {
        ADDID_ERR("%s: Failed to open the file '%s' for writing: %s\n", writer, path.c_str(), strerror(err));
        return RC_FILE;
    }

    // A service pack being added lies beside the files: its own rpms leave
    // the list.
    if (service_pack_present(dir)) {
        // Runs after the write, since the script works on the finished file, and before the push,
        // so that the peers receive the filtered list. Its result is not checked. Both paths are
        // quoted because the command is one shell line.
        inst_runcmd_outbuff(nullptr, 0, "%s filter_sp_rpms_in_addid_file %s %s", swd::swtasks_sh_source().c_str(),
                            swd::shell_quote(dir).c_str(), swd::shell_quote(path).c_str());
    }

    std::string rel = relative_name(id);
    char *push[] = {rel.data()};
    // The result of the push is the result of the whole call, so an error here can come with a
    // local file that is already updated.
    return instcomm_rp_sync_push_files(push, 1, instcomm_add_id_gl.loc_type, 2, 0, nullptr, nullptr);
}

// Merges one file into arrays the caller may already have filled, which lets
// instcomm_add_id_get_package_names_from_ids chain calls on the same four variables. Names already
// present are skipped and keep their first number. If the file cannot be opened, the caller's
// variables are not touched.
extern "C" ADDTAG_API uint64_t instcomm_add_id_get_package_names_from_id(uint32_t id, char ***names, int32_t **numbers,
                                                                         uint32_t *count, uint32_t *capacity)
{
    if (names == nullptr || numbers == nullptr || count == nullptr || capacity == nullptr)
        return RC_NULL_ARG;
    uint64_t rc = 0;
    const std::string path = file_path(id, __func__, &rc);
    if (rc != 0)
        return rc;
    swd::FilePtr f(fopen(path.c_str(), "r"));
    if (!f) {
        ADDID_ERR("%s: Failed to open the file '%s' for reading: %s\n", __func__, path.c_str(), strerror(errno));
        return RC_FILE;
    }
    char **n = *names;
    int32_t *v = *numbers;
    uint32_t cnt = *count, cap = *capacity;
    // Marks where this call's own names begin, so that a failure frees those and leaves the
    // caller's earlier ones alone.
    const uint32_t first = cnt;
    if (n == nullptr) {
        // The incoming capacity is ignored for a null names array; from here cap describes the
        // allocated room.
        cap = 10;
        n = static_cast<char **>(calloc(cap, sizeof(char *)));
    }
    if (v == nullptr)
        v = static_cast<int32_t *>(calloc(cap, sizeof(int32_t)));
    bool failed = n == nullptr || v == nullptr;
    swd::LineReader reader(f.get());
    while (!failed) {
        auto line = reader.next();
        if (!line)
            break;
        std::string_view l = *line;
        size_t start = l.find_first_not_of(" \t");
        if (start == std::string_view::npos)
            continue;
        size_t end = l.find_first_of(" \t", start);
        std::string_view name = l.substr(start, end == std::string_view::npos ? l.size() - start : end - start);
        // strtol skips the blanks itself, so "foo 3" splits into name "foo" and number 3. A line
        // with only a name gets number 0.
        int32_t number = end == std::string_view::npos ? 0 : static_cast<int32_t>(strtol(l.data() + end, nullptr, 10));
        // A linear search over everything gathered so far, including names from earlier files.
        if (std::any_of(n, n + cnt, [&](const char *have) { return name == have; }))
            continue;
        if (cnt == cap) {
            // Grows by half, and by at least one so that small sizes move too: 10 becomes 15, then
            // 22, while 1 becomes 2.
            uint32_t grown = std::max(cap + cap / 2, cap + 1);
            auto *n2 = static_cast<char **>(realloc(n, grown * sizeof(char *)));
            // Each pointer is replaced as soon as its own realloc succeeds, because the old block
            // is gone by then. If only the second one fails, names is merely larger than cap says,
            // which does no harm.
            if (n2 != nullptr)
                n = n2;
            auto *v2 = static_cast<int32_t *>(realloc(v, grown * sizeof(int32_t)));
            if (v2 != nullptr)
                v = v2;
            if (n2 == nullptr || v2 == nullptr) {
                failed = true;
                break;
            }
            cap = grown;
        }
        n[cnt] = dup_or_fail(name, failed);
        v[cnt] = number;
        // A failed copy leaves a null in the slot but does not count it, so the cleanup below
        // covers only real names.
        if (!failed)
            cnt++;
    }
    // release() hands the file over so that FilePtr does not close it a second time. It sits first
    // in the condition so the close also happens after a memory failure.
    if (fclose(f.release()) != 0 && !failed) {
        ADDID_ERR("%s: Failed to close the file of '%s': rc=%lu", __func__, path.c_str(),
                  static_cast<unsigned long>(RC_FILE));
        rc = RC_FILE;
    }
    if (failed)
        rc = RC_NOMEM;
    if (rc != 0) {
        for (uint32_t i = first; i < cnt; i++)
            free(n[i]);
        cnt = first;
    }
    // The arrays are the caller's again in every case (a grown one may have
    // moved); only a success reports the new count.
    *names = n;
    *numbers = v;
    *capacity = cap;
    if (rc == 0)
        *count = cnt;
    return rc;
}

extern "C" ADDTAG_API uint64_t instcomm_add_id_get_package_names_from_ids(int32_t *ids, uint32_t count, char ***names,
                                                                          int32_t **numbers, uint32_t *out_count)
{
    if (ids == nullptr || names == nullptr || numbers == nullptr || out_count == nullptr)
        return RC_NULL_ARG;
    int32_t *unique = nullptr;
    uint32_t n_unique = 0;
    uint64_t rc = instcomm_add_id_unique_ids(ids, count, &unique, &n_unique);
    // From here on the duplicates are gone, so each file is read once.
    if (rc != 0)
        return rc;
    char **n = nullptr;
    int32_t *v = nullptr;
    uint32_t cnt = 0, cap = 0;
    for (uint32_t i = 0; i < n_unique && rc == 0; i++)
        rc = instcomm_add_id_get_package_names_from_id(static_cast<uint32_t>(unique[i]), &n, &v, &cnt, &cap);
    free(unique);
    // One unreadable file fails the whole call. A failing step leaves cnt at the names of the
    // earlier ids, so this loop frees exactly what was gathered, and the outputs are not set. With
    // no ids at all the call succeeds with null arrays and a count of 0.
    if (rc != 0) {
        for (uint32_t i = 0; i < cnt; i++)
            free(n[i]);
        free(n);
        free(v);
        return rc;
    }
    *names = n;
    *numbers = v;
    *out_count = cnt;
    return 0;
}

extern "C" ADDTAG_API uint64_t instcomm_add_id_remove_id_file(uint32_t id)
{
    uint64_t rc = 0;
    // The path itself is not used further; forming it proves that the library was started, which
    // relative_name relies on.
    const std::string path = file_path(id, __func__, &rc);
    if (rc != 0) {
        ADDID_ERR("%s: Error while retrieving the add_id relative path\n", __func__);
        return RC_NULL_ARG;
    }
    std::string rel = relative_name(id);
    char *del[] = {rel.data()};
    rc =
        instcomm_pkgdist_data_send_file_delete(del, 1, instcomm_add_id_gl.loc_type, instcomm_pkgdist_get_send_xact_id(),
                                               RP_CARD_CLASS, nullptr, 0, nullptr, nullptr, nullptr);
    if (rc == 0)
        ADDID_LOG("%s Success sending pkgdist delete for add id file.\n", __func__);
    else
        ADDID_ERR("ERROR!  %s failed pkgdist delete of add file, rc=%ld.\n", __func__, static_cast<long>(rc));
    return 0;
}

extern "C" ADDTAG_API uint64_t instcomm_add_id_remove_id_files(uint32_t count, int32_t *ids)
{
    int32_t *unique = nullptr;
    uint32_t n = 0;
    uint64_t rc = instcomm_add_id_unique_ids(ids, count, &unique, &n);
    for (uint32_t i = 0; i < n && rc == 0; i++)
        rc = instcomm_add_id_remove_id_file(static_cast<uint32_t>(unique[i]));
    // After an error from instcomm_add_id_unique_ids the pointer is still null and n is 0, so the
    // loop is skipped and free does nothing.
    free(unique);
    return rc;
}

// Scans every add-id file in the folder, as there is no index from package to id. A folder that
// does not exist yet means no ids, not an error.
extern "C" ADDTAG_API uint64_t instcomm_add_id_get_ids_containing_package_names(char **names, uint32_t count,
                                                                                int32_t **ids, uint32_t *id_count)
{
    if (names == nullptr || count == 0 || ids == nullptr || id_count == nullptr)
        return RC_NULL_ARG;
    *ids = nullptr;
    *id_count = 0;
    if (!started())
        return RC_NOT_INIT;
    const std::string dir = addid_dir();
    std::vector<std::string> files;
    if (swd::DirPtr d{opendir(dir.c_str())}) {
        while (dirent *e = readdir(d.get()))
            if (id_of(e->d_name) != 0)
                files.emplace_back(e->d_name);
    } else if (errno != ENOENT) {
        // Saved before logging, because the log call may change errno and the value is needed
        // again for the result.
        int err = errno;
        ADDID_ERR("Failed to open add_id dir %s: %s\n", dir.c_str(), strerror(err));
        // The low 11 bits carry the errno: EACCES, 13, gives 0x40001278ca10000d.
        return 0x40001278ca100000ULL | (static_cast<uint64_t>(err) & 0x7ffu);
    }
    // readdir gives no fixed order, so sorting makes the result repeatable. The order is that of
    // text, not of numbers: add_id.10 comes before add_id.2.
    std::sort(files.begin(), files.end());
    std::vector<int32_t> found;
    for (const std::string &name : files) {
        swd::FilePtr f(fopen((dir + "/" + name).c_str(), "r"));
        if (!f)
            continue; // removed meanwhile
        swd::LineReader r(f.get());
        while (auto line = r.next()) {
            if (line_names(*line, names, count)) {
                found.push_back(static_cast<int32_t>(id_of(name)));
                // One matching line is enough, and leaving here keeps the id from being reported
                // twice.
                break;
            }
        }
    }
    if (found.empty())
        return 0;
    *ids = static_cast<int32_t *>(malloc(found.size() * sizeof(int32_t)));
    if (*ids == nullptr)
        return RC_NOMEM;
    std::copy(found.begin(), found.end(), *ids);
    *id_count = static_cast<uint32_t>(found.size());
    return 0;
}

// The ids found are handed back even though their deletes have been sent, so the caller knows
// which were affected and must free the array.
extern "C" ADDTAG_API uint64_t instcomm_add_id_remove_ids_containing_package_names(char **names, uint32_t count,
                                                                                   int32_t **ids, uint32_t *id_count)
{
    uint64_t rc = instcomm_add_id_get_ids_containing_package_names(names, count, ids, id_count);
    if (rc != 0) {
        ADDID_ERR("Failed to get add_ids with %d package names\n", static_cast<int>(count));
        return rc;
    }
    for (uint32_t i = 0; i < *id_count; i++)
        if (instcomm_add_id_remove_id_file(static_cast<uint32_t>((*ids)[i])) != 0)
            break;
    return 0;
}

// Every id is followed by the separator, the last one too: 3 and 7 with a comma give "3,7,". No
// ids give an empty text that still has to be freed.
extern "C" ADDTAG_API uint64_t instcomm_add_id_get_ids_str(int32_t *ids, uint32_t count, char sep, char **out)
{
    if (out == nullptr || (ids == nullptr && count != 0))
        return RC_NULL_ARG;
    std::string text;
    for (uint32_t i = 0; i < count; i++)
        text += swd::format("%d%c", ids[i], sep);
    *out = swd::dup_text(text);
    if (*out == nullptr) {
        ADDID_ERR("Failed to allocate %d memory for ids string\n", static_cast<int>(text.size() + 1));
        return RC_NOMEM;
    }
    return 0;
}

// Flags must have room for count entries. An id whose path cannot be formed, for instance before
// init, gets 0 just like one without a file.
extern "C" ADDTAG_API void instcomm_add_id_validate_ids(uint32_t count, int32_t *ids, uint32_t *flags)
{
    if (ids == nullptr || flags == nullptr)
        return;
    for (uint32_t i = 0; i < count; i++) {
        char path[4097];
        struct stat sb {
        };
        flags[i] =
            instcomm_add_id_get_file_path(static_cast<uint32_t>(ids[i]), path, sizeof path) == 0 && stat(path, &sb) == 0
                ? 1
                : 0;
    }
}

extern "C" ADDTAG_API uint64_t instcomm_add_id_unique_ids(int32_t *ids, uint32_t count, int32_t **out,
                                                          uint32_t *out_count)
{
    if (out == nullptr || out_count == nullptr || (ids == nullptr && count != 0))
        return RC_NULL_ARG;
    *out = static_cast<int32_t *>(malloc((count ? count : 1) * sizeof(int32_t)));
    if (*out == nullptr)
        return RC_NOMEM;
    uint32_t n = 0;
    // Searches the part already filled, so 5, 3, 5, 9 becomes 5, 3, 9. The cost is quadratic in
    // the number of ids.
    for (uint32_t i = 0; i < count; i++)
        if (std::find(*out, *out + n, ids[i]) == *out + n)
            (*out)[n++] = ids[i];
    *out_count = n;
    return 0;
}

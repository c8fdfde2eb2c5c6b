// Impacted processes: the node's running programs of the package tree, the
// libraries of that tree they map, and which of them a changed-file list
// touches.
#include <cctype>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <memory>
#include <string>
#include <string_view>
#include <unistd.h>
#include <vector>

#include "ldpath_internal.h"
#include "ldpath_table.h"
#include "ldpath_view.h"
#include "ldpath_view_internal.h"
#include "swd/cptr.hpp"

namespace
{

// Works out which programs of the package tree are affected by a list of changed files. A scan of
// "/proc" fills a ProcArray with each process's executable and mapped libraries; match_changes
// then sets the tags and counters in those records, and fill_entry turns the marked ones into
// result entries. Modified executables that nothing runs are appended after them. Matching has to
// finish before the result is allocated, because its counts size both the result array and the
// library lists inside it. Scan records and result entries own their texts and have separate
// release functions.
constexpr std::string_view kPackageTree = "/opt/ostrela";
// The Linux kernel appends this to the "/proc" link of a running executable whose file has been
// removed.
constexpr std::string_view kDeleted = " (deleted)";
// When take_marker reports this marker, fill_entry drops the view path it has just obtained and
// fails with kFailed.
constexpr const char *kViewMarker = "/tmp/err_msg_UT_stub_impacted_proc_calc";
constexpr uint32_t kProcStep = 512;
constexpr uint32_t kLibStep = 128;
constexpr uint32_t kIdleStep = 50;

bool in_package_tree(std::string_view path)
{
    return path.substr(0, kPackageTree.size()) == kPackageTree;
}

bool holds(std::string_view text, std::string_view part)
{
    return text.find(part) != std::string_view::npos;
}

// The result points into the argument's memory. "/opt/ostrela/p/bin/foo" gives "foo"; a path
// without a slash comes back whole.
std::string_view base_name(std::string_view path)
{
    size_t slash = path.rfind('/');
    return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

// The parts may stand anywhere in the path. Both tests are needed, since "/sbin" does not contain
// "/bin".
bool is_executable(std::string_view view)
{
    return holds(view, "/bin") || holds(view, "/sbin");
}

// Searching for ".so" anywhere, not just at the end, also accepts versioned names such as
// "/lib/libx.so.1".
bool is_library(std::string_view view)
{
    return holds(view, "/lib") && (holds(view, ".so") || holds(view, ".zip"));
}

// The scan's process array, released with install_free_inst_proc_info_list
// unless handed over.
class ProcArray
{
  public:
    // Releases committed records only. Texts in a slot that was not committed must be cleared by
    // whoever filled it.
    ~ProcArray() { install_free_inst_proc_info_list(&list_, count_); }
    inst_proc_info *data() { return list_; }
    uint32_t count() const { return count_; }
    // Room for one more record; false when memory runs out.
    bool reserve_one(const char *kOp)
    {
        if (list_ != nullptr && count_ < cap_)
            return true;
        uint32_t grown = cap_ + kProcStep;
        if (list_ != nullptr)
            LDP_DBG(4, "List is full, re-alloc more space\n");
        // With a null list realloc acts as malloc, so the first allocation takes this path too.
        // The member changes only after success; on failure the old array stays owned and is still
        // released by the destructor.
        auto *l = static_cast<inst_proc_info *>(realloc(list_, grown * sizeof(inst_proc_info)));
        if (l == nullptr) {
            if (list_ == nullptr)
                LDP_DBG(0, "Error! Can't allocate %u entries forlibrary list \n", kProcStep);
            else
                LDP_DBG(0, "Error! Can't re-allocate %u entries for library list\n", grown);
            return false;
        }
        // realloc leaves the added part undefined, so the new records are zeroed.
        memset(l + cap_, 0, kProcStep * sizeof(inst_proc_info));
        list_ = l;
        cap_ = grown;
        return true;
    }
    // Needs a successful reserve_one before it. The reference holds until the next reserve_one,
    // which may move the array.
    inst_proc_info &next() { return list_[count_]; }
    void commit() { ++count_; }

  private:
    inst_proc_info *list_ = nullptr;
    uint32_t count_ = 0;
    uint32_t cap_ = 0;
};

void free_texts(char **texts, uint32_t count)
{
    for (uint32_t i = 0; texts != nullptr && i < count; ++i)
        free(texts[i]);
    free(texts);
}

// The distinct library files of the package tree that the process maps.
// 0, or out of memory (the record's library list is then released).
uint64_t read_maps(const char *kOp, const std::string &maps_path, inst_proc_info &p, bool &opened)
{
    // A process can end between the directory read and this open. That is reported through opened
    // with a return of 0, so the caller can skip the process without failing the scan.
    swd::FilePtr maps(fopen(maps_path.c_str(), "re"));
    opened = maps != nullptr;
    if (!opened)
        return 0;
    uint32_t cap = kLibStep;
    p.libs = static_cast<char **>(calloc(cap, sizeof(char *)));
    if (p.libs == nullptr) {
        LDP_DBG(0, "Error! Can't allocate %u entries for library list \n", kLibStep);
        return ldpath::kNoMem;
    }
    char *line = nullptr;
    size_t line_cap = 0;
    uint64_t rc = 0;
    while (rc == 0 && getline(&line, &line_cap, maps.get()) >= 0) {
        char *mapped = nullptr;
        // The skipped fields are address range, permissions, offset, device and inode; only the
        // path is stored. Anonymous mappings have no path and fail the test. %ms allocates the
        // text and stops at a blank, so "/opt/ostrela/p/lib/a.so (deleted)" yields just the path.
        if (sscanf(line, "%*s %*s %*s %*x:%*x %*d %ms", &mapped) != 1 || mapped == nullptr)
            continue;
        std::unique_ptr<char, decltype(&free)> owned(mapped, &free);
        std::optional<std::string_view> own = ldpath::node_relative(mapped);
        if (!own || !in_package_tree(*own) || !(holds(*own, ".so") || holds(*own, ".zip")))
            continue;
        // A library usually appears on several lines, one for each mapped segment, so a path
        // already in the list is skipped.
        bool known = false;
        for (uint32_t i = 0; i < p.lib_count && !known; ++i)
            known = *own == p.libs[i];
        if (known)
            continue;
        if (p.lib_count == cap) {
            LDP_DBG(3, "List is full, re-alloc more space\n");
            // The list and its capacity change only after success, so on failure the record still
            // holds a valid list for clear_record to free.
            auto *grown = static_cast<char **>(realloc(p.libs, (cap + kLibStep) * sizeof(char *)));
            if (grown == nullptr) {
                LDP_DBG(0, "Error! Can't re-allocate %u entries for library list\n", cap + kLibStep);
                rc = ldpath::kNoMem;
                break;
            }
            p.libs = grown;
            cap += kLibStep;
        }
        p.libs[p.lib_count] = swd::dup_text(*own);
        if (p.libs[p.lib_count] == nullptr) {
            LDP_DBG(0, "Error! Can't copy lib name, strdup failed\n");
            rc = ldpath::kNoMem;
            break;
        }
        // Raised only after the copy succeeded, so lib_count covers valid texts only.
        ++p.lib_count;
    }
    free(line);
    if (rc == 0) {
        // Runs parallel to libs, with 0 meaning untouched. At least one element is requested
        // because calloc may return null for size 0, which would look like a lack of memory.
        p.lib_tag = static_cast<uint32_t *>(calloc(p.lib_count > 0 ? p.lib_count : 1, sizeof(uint32_t)));
        if (p.lib_tag == nullptr) {
            LDP_DBG(0, "Error! Can't alloc lib_tag impacted, calloc failed\n");
            rc = ldpath::kNoMem;
        }
    }
    return rc;
}

void clear_record(inst_proc_info &p)
{
    free(p.name);
    free(p.exe_path);
    free_texts(p.libs, p.lib_count);
    free(p.lib_tag);
    // Emptying the record lets its slot be reused and makes a second clear harmless.
    p = inst_proc_info{};
}

// Releases the texts and lists of a result entry and empties it.
void clear_entry(impacted_proc &p)
{
    free(p.name);
    free(p.view_path);
    free_texts(p.libs, p.lib_count);
    free(p.lib_tag);
    p = impacted_proc{};
}

// Phase 1: the running processes whose executable lies in the node's package
// tree, in the order of "/proc". Processes of other node roots are not the
// node's: paths are taken relative to the node root.
uint64_t parse_running_proc_libs(ProcArray &procs)
{
    static constexpr char kOp[] = "parse_running_proc_libs";
    LDP_DBG(1, "Entering function %s\n", kOp);
    uint64_t rc = 0;
    swd::DirPtr dir(opendir("/proc"));
    if (!dir) {
        // Only logged: rc stays 0 and the scan yields no processes.
        LDP_DBG(0, "Error! unable to opendir /proc  errno = %d\n\n", errno);
    } else if (!procs.reserve_one(kOp)) {
        rc = ldpath::kNoMem;
    } else {
        while (const struct dirent *ent = readdir(dir.get())) {
            // Process directories are named by their pid; other entries of "/proc" are passed
            // over.
            if (!isdigit(static_cast<unsigned char>(ent->d_name[0])))
                continue;
            std::string base = std::string("/proc/") + ent->d_name;
            // The whole target: the kernel hands out at most PATH_MAX - 1
            // bytes, and a cut path would name another program.
            char target[PATH_MAX] = {};
            // readlink writes no terminator, so the length n is what bounds the text. It fails for
            // kernel threads, which have no executable, and for processes that have just ended.
            ssize_t n = readlink((base + "/exe").c_str(), target, sizeof target - 1);
            if (n <= 0)
                continue;
            std::string_view exe(target, static_cast<size_t>(n));
            // Without this cut, a program whose file was already replaced on disk would carry the
            // suffix in its name and match no changed file: "/opt/ostrela/p/bin/foo (deleted)"
            // must end up as "foo".
            if (exe.size() > kDeleted.size() && exe.substr(exe.size() - kDeleted.size()) == kDeleted)
                exe.remove_suffix(kDeleted.size());
            std::optional<std::string_view> own = ldpath::node_relative(exe);
            if (!own || !in_package_tree(*own))
                continue;
            if (!procs.reserve_one(kOp)) {
                rc = ldpath::kNoMem;
                break;
            }
            inst_proc_info &p = procs.next();
            p = inst_proc_info{};
            p.pid = atoi(ent->d_name);
            p.exe_path = swd::dup_text(*own);
            if (p.exe_path == nullptr) {
                LDP_DBG(0, "Error! Can't copy proc file path strdup failed\n");
                rc = ldpath::kNoMem;
                // The record owns nothing yet, so there is nothing to clear; from the next step
                // on, a failure has to clear it.
                break;
            }
            p.name = swd::dup_text(base_name(*own));
            if (p.name == nullptr) {
                LDP_DBG(0, "Error! Can't copy proc name, strdup failed\n");
                clear_record(p);
                rc = ldpath::kNoMem;
                break;
            }
            bool opened = false;
            rc = read_maps(kOp, base + "/maps", p, opened);
            if (rc != 0 || !opened) {
                clear_record(p); // the slot is used again
                if (rc != 0)
                    break;
                continue;
            }
            // Only now is the record complete, and from here the destructor releases it.
            procs.commit();
        }
    }
    LDP_DBG(1, "Leaving  function %s, rc = %lx\n", kOp, rc);
    return rc;
}

// Phase 2: marks the processes that run a changed executable (the first one
// with its name) or map a changed library.
void match_changes(const char *kOp, const file_diff *diffs, uint32_t count, ProcArray &procs, uint32_t &impacted)
{
    // Counts a process once however many changes touch it. The count must equal the number of
    // marked records, because it sizes the result array.
    auto mark = [&](inst_proc_info &p) {
        if (!p.impacted)
            ++impacted;
        p.impacted = 1;
    };
    for (uint32_t i = 0; i < count; ++i) {
        const file_diff &d = diffs[i];
        // Other tags, and entries without a view path, affect no process.
        if ((d.diff_tag != ldpath::kTagModified && d.diff_tag != ldpath::kTagDeleted) || d.view_path == nullptr)
            continue;
        std::string_view view(d.view_path);
        std::string_view name = base_name(view);
        // Tested before the library case, so a path that satisfies both is treated as an
        // executable.
        if (is_executable(view)) {
            for (uint32_t j = 0; j < procs.count(); ++j) {
                inst_proc_info &p = procs.data()[j];
                // Only the last path component is compared, so the package directory of the
                // running file may differ from that of the changed one.
                if (name != p.name)
                    continue;
                mark(p);
                p.exe_tag = d.diff_tag;
                LDP_DBG(3, "process %s impacted by changed executable\n", p.name);
                break;
            }
        } else if (is_library(view)) {
            for (uint32_t j = 0; j < procs.count(); ++j) {
                inst_proc_info &p = procs.data()[j];
                for (uint32_t k = 0; k < p.lib_count; ++k) {
                    if (base_name(p.libs[k]) != name)
                        continue;
                    mark(p);
                    LDP_DBG(3, "process %s impacted by changed library %.*s\n", p.exe_path,
                            static_cast<int>(name.size()), name.data());
                    // The first change to reach a library sets its tag, and changed_lib_count
                    // rises only then. If a.so is listed twice, the count stays 1, equal to the
                    // number of non-zero tags that fill_entry relies on.
                    if (p.lib_tag[k] == 0) {
                        p.lib_tag[k] = d.diff_tag;
                        ++p.changed_lib_count;
                    }
                    // Only the first mapped library with this name is tagged in each process; the
                    // search then moves on to the next process.
                    break;
                }
            }
        }
    }
}

// A modified executable that no process runs.
struct Idle {
    uint32_t tag;
    std::string name, view_path;
};

// Fills one result entry from an impacted process.
uint64_t fill_entry(const char *kOp, const inst_proc_info &p, int32_t vm_type, impacted_proc &out, ldpath::ErrText &err)
{
    out.pid = p.pid;
    // The executable's own tag wins when it is above 1. A process touched only through its
    // libraries has exe_tag 0 and gets kTagImpacted.
    out.impact_tag = p.exe_tag > 1 ? p.exe_tag : static_cast<uint32_t>(ldpath::kTagImpacted);
    out.name = p.name != nullptr ? swd::dup_text(p.name) : nullptr;
    if (out.name == nullptr) {
        LDP_DBG(0, "Error! Can't proc name, strdup failed\n");
        err.add("Failed to allocate memory\n");
        return p.name == nullptr ? ldpath::kNullArg : ldpath::kNoMem;
    }
    uint64_t rc = inst_ldpath_get_view_path(p.exe_path, nullptr, vm_type, &out.view_path);
    if (rc == 0 && ldpath::take_marker(kViewMarker)) {
        free(out.view_path);
        out.view_path = nullptr;
        rc = ldpath::kFailed;
    }
    if (rc != 0) {
        LDP_DBG(0, "Error! Can't get view path\n");
        err.add("Failed to get view path for impacted process list calculation\n");
        // Returns with the entry partly filled, as do the other failures here; the caller clears
        // it.
        return rc;
    }
    if (p.changed_lib_count == 0)
        return 0;
    // Exactly one place per tagged library, so the loop below cannot run past the end of either
    // array.
    out.libs = static_cast<char **>(calloc(p.changed_lib_count, sizeof(char *)));
    out.lib_tag = static_cast<uint32_t *>(calloc(p.changed_lib_count, sizeof(uint32_t)));
    if (out.libs == nullptr || out.lib_tag == nullptr) {
        LDP_DBG(0,
                out.libs == nullptr ? "Error! Can't allocate %u entries for library list \n"
                                    : "Error! Can't allocate %u entries for library tag list \n",
                p.changed_lib_count);
        err.add("Failed to allocate memory\n");
        return ldpath::kNoMem;
    }
    for (uint32_t k = 0; k < p.lib_count; ++k) {
        if (p.lib_tag[k] == 0)
            continue;
        // The result carries file names without directories, unlike the scan record, which keeps
        // the full path relative to the node root.
        out.libs[out.lib_count] = swd::dup_text(base_name(p.libs[k]));
        if (out.libs[out.lib_count] == nullptr) {
            LDP_DBG(0, "Error! Can't lib name, strdup failed\n");
            err.add("Failed to allocate memory\n");
            return ldpath::kNoMem;
        }
        out.lib_tag[out.lib_count] = p.lib_tag[k];
        ++out.lib_count;
    }
    return 0;
}

uint64_t impacted_procs(const file_diff *diffs, uint32_t count, int32_t vm_type, impacted_proc **procs_out,
                        uint32_t *count_out, ldpath::ErrText &err)
{
    static constexpr char kOp[] = "instcomm_ldpath_get_impacted_procs2";
    // A null change list is accepted only with a count of 0.
    if (procs_out == nullptr || count_out == nullptr || (diffs == nullptr && count != 0)) {
        LDP_DBG(0, "Error! Parameter is NULL, %s, %d\n", kOp, __LINE__);
        return ldpath::kNullArg;
    }
    ProcArray procs;
    uint64_t rc = parse_running_proc_libs(procs);
    if (rc != 0) {
        err.add("Failed to allocate memory\n");
        LDP_DBG(0, "Error! failed to get running procs info\n");
        err.add("Failed to get running processes information\n");
        // The output places are not written on this path, unlike failures after the result array
        // exists.
        return rc;
    }
    uint32_t impacted = 0;
    match_changes(kOp, diffs, count, procs, impacted);

    std::vector<Idle> idle;
    for (uint32_t i = 0; i < count; ++i) {
        const file_diff &d = diffs[i];
        // Deleted executables are left out: one that no process runs gets no entry.
        if (d.diff_tag != ldpath::kTagModified || d.view_path == nullptr || !is_executable(d.view_path))
            continue;
        std::string_view name = base_name(d.view_path);
        bool runs = false;
        // Compared with every scanned process, not just the marked ones, so a second process
        // running the same program also counts as running.
        for (uint32_t j = 0; j < procs.count() && !runs; ++j)
            runs = name == procs.data()[j].name;
        if (runs)
            continue;
        LDP_DBG(3, "Found %s non-running process\n", d.view_path);
        idle.push_back({d.diff_tag, std::string(name), d.view_path});
    }

    // With 2 marked processes and 1 idle executable the array has 3 entries.
    uint32_t total = impacted + static_cast<uint32_t>(idle.size());
    // Zeroed entries matter on failure: places never filled hold null texts and can be released
    // like the others. At least one element is requested, so an empty result is still a non-null
    // array.
    auto *result = static_cast<impacted_proc *>(calloc(total > 0 ? total : 1, sizeof(impacted_proc)));
    if (result == nullptr) {
        err.add("Failed to allocate memory\n");
        return ldpath::kNoMem;
    }
    LDP_DBG(3, "%d impacted processes: \n", static_cast<int>(impacted));
    uint32_t filled = 0;
    for (uint32_t j = 0; j < procs.count() && rc == 0; ++j) {
        const inst_proc_info &p = procs.data()[j];
        if (!p.impacted)
            continue;
        rc = fill_entry(kOp, p, vm_type, result[filled], err);
        if (rc != 0) {
            // The half-made entry is dropped; the place stays empty.
            clear_entry(result[filled]);
            break;
        }
        ++filled;
    }
    // The executables that nothing runs follow the entries made.
    for (const Idle &e : idle) {
        // pid stays 0, as no process belongs to the entry. After a failed fill_entry, these
        // entries start at the dropped place: with 3 marked, 1 idle and a failure on the second,
        // index 0 holds a process, 1 the idle program, and 2 and 3 stay empty. The array and the
        // full count of 4 are still handed out with the error code, so the caller must release
        // them then too.
        impacted_proc &out = result[filled++];
        out.impact_tag = e.tag;
        out.name = swd::dup_text(e.name);
        out.view_path = swd::dup_text(e.view_path);
        // An earlier error code is kept rather than replaced.
        if ((out.name == nullptr || out.view_path == nullptr) && rc == 0) {
            err.add("Failed to allocate memory\n");
            rc = ldpath::kNoMem;
        }
    }
    *procs_out = result;
    *count_out = total;
    return rc;
}

} // namespace

// The count must not exceed the records in the array. The caller's pointer becomes null, so a
// repeated call does nothing.
extern "C" LDPATH_API void install_free_inst_proc_info_list(inst_proc_info **procs, uint32_t proc_count)
{
    if (procs == nullptr || *procs == nullptr)
        return;
    for (uint32_t i = 0; i < proc_count; ++i)
        clear_record((*procs)[i]);
    free(*procs);
    *procs = nullptr;
}

// Takes the count that came with the list, including empty entries left by a failure; these hold
// null pointers, which free accepts.
extern "C" LDPATH_API void instcomm_ldpath_free_impacted_proc_list(impacted_proc **procs, uint32_t proc_count)
{
    if (procs == nullptr || *procs == nullptr)
        return;
    for (uint32_t i = 0; i < proc_count; ++i)
        clear_entry((*procs)[i]);
    free(*procs);
    *procs = nullptr;
}

extern "C" LDPATH_API uint64_t instcomm_ldpath_get_impacted_procs2(const file_diff *diff_list, uint32_t diff_count,
                                                                   int32_t vm_type, impacted_proc **procs,
                                                                   uint32_t *proc_count, char **err_str)
{
    static constexpr char kOp[] = "instcomm_ldpath_get_impacted_procs2";
    // The scan and the idle list use std::string and std::vector, which can throw when memory runs
    // out; an exception must not cross the C interface.
    return ldpath::no_throw([&]() -> uint64_t {
        ldpath::ErrText err;
        LDP_DBG(1, "Entering function %s\n", kOp);
        uint64_t rc = impacted_procs(diff_list, diff_count, vm_type, procs, proc_count, err);
        err.deliver(err_str);
        LDP_DBG(1, "Leaving  function %s, rc = %lx\n", kOp, rc);
        return rc;
    });
}

extern "C" LDPATH_API uint64_t instcomm_ldpath_get_impacted_procs(const file_diff *diff_list, uint32_t diff_count,
                                                                  impacted_proc **procs, uint32_t *proc_count)
{
    char *err = nullptr;
    // Uses the fixed VM type 3 and discards the operator text, leaving callers of this form with
    // just the return code.
    uint64_t rc = instcomm_ldpath_get_impacted_procs2(diff_list, diff_count, 3, procs, proc_count, &err);
    free(err);
    return rc;
}

// Disk space and file sizes: free space and partition sizes, file sizes in
// bytes, the choice of a partition with room, and the operator-facing check.
// Fixed system paths are taken under the node root.
#include "instcomm_disk.h"

#include "icu_internal.h"
#include "inst_runcmd.h"
#include "inst_safety.h"
#include "instcomm_rpm_cmd.h"
#include "noderoot.h"
#include "platform.h"
#include "swd/cptr.hpp"
#include "swd/operand.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cinttypes>
#include <climits>
#include <cstdio>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

namespace
{

// Answers size questions about this node or a remote one and turns some of them into decisions.
// Local figures come from statvfs or stat on paths placed under the node root; remote ones come
// from df or du run over ssh, whose answer must parse as a whole decimal number to count. On top
// of these sit the choice of a partition, the comparison of a downloaded file's size, and two
// checks that can write a message for the operator. A separate pair of functions flushes the node
// root's file system, reading a command line to see whether the flush can be left out. Units
// differ between functions, some giving bytes and others 1K blocks, and so do the values that
// report a failed measurement.
constexpr uint32_t SCRATCH_KINDS_WITHOUT_SCRATCH[] = {1, 4};
// Added to the caller's requirement, in 1K blocks: a request for 1000 is searched for as 1018.
constexpr uint32_t EXTRA_BLOCKS = 18;
// Longest answer line of the apparent-size command: 20 digits and a newline.
constexpr size_t MAX_SIZE_LINE = 21;

std::string dotted(uint32_t node_addr)
{
    char buf[32];
    std::snprintf(buf, sizeof buf, "%u.%u.%u.%u", (node_addr >> 24) & 0xff, (node_addr >> 16) & 0xff,
                  (node_addr >> 8) & 0xff, node_addr & 0xff);
    return buf;
}

// The words of the configured VRF command prefix, each quoted: a prefix is a
// list of words and runs nothing else.
std::string vrf_prefix()
{
    // With no prefix configured the result is empty, and the command built from it starts directly
    // with ssh.
    const char *prefix = platform_get_vrf_exec_cmd(0);
    std::string out;
    std::string_view rest = prefix != nullptr ? prefix : "";
    while (!rest.empty()) {
        size_t start = rest.find_first_not_of(" \t");
        // Trailing blanks leave no further word; without this stop, substr would be given npos as
        // its start and throw.
        if (start == std::string_view::npos)
            break;
        size_t end = rest.find_first_of(" \t", start);
        std::string_view word = rest.substr(start, end == std::string_view::npos ? rest.npos : end - start);
        // The space after each word also separates the last one from the command appended by the
        // caller.
        out += swd::shell_quote(word) + " ";
        rest = end == std::string_view::npos ? std::string_view{} : rest.substr(end);
    }
    return out;
}

// "ssh <address> <remote command>": ssh joins its words with spaces for the
// remote shell, so the remote command goes as one quoted word and the remote
// shell parses it once, as written.
std::string ssh_command(uint32_t node_addr, const std::string &remote)
{
    return "ssh " + dotted(node_addr) + " " + swd::shell_quote(remote);
}

// Free or total 1K blocks of the file system that holds the path.
uint64_t local_blocks(const char *path, bool total)
{
    struct statvfs st;
    std::string real = swd::root_path(path);
    if (statvfs(real.c_str(), &st) != 0) {
        ICU_ERR("Failed to stat %s, Errno = %d\n", path, errno);
        return INSTCOMM_PART_SIZE_UNKNOWN;
    }
    // f_bavail counts the blocks open to unprivileged users, so space reserved for root is not
    // reported as free.
    uint64_t blocks = total ? static_cast<uint64_t>(st.f_blocks) : static_cast<uint64_t>(st.f_bavail);
    // Both counts are in units of f_frsize. Multiplying before dividing keeps small units exact:
    // 1000 blocks of 512 bytes give 500, while 512 / 1024 on its own would be 0.
    return blocks * st.f_frsize / 1024;
}

// The n-th space-separated field (from 1) of a line.
std::string field(std::string_view line, int n)
{
    size_t pos = 0;
    // Runs of spaces count as one separator, as df pads its columns. In "/dev/sda1 1000 400 600
    // 40% /" field 4 is "600"; a line with too few fields gives an empty string, which
    // whole_number then refuses.
    for (int i = 1;; ++i) {
        pos = line.find_first_not_of(' ', pos);
        if (pos == std::string_view::npos)
            return {};
        size_t end = line.find(' ', pos);
        if (i == n)
            return std::string(line.substr(pos, end == std::string_view::npos ? line.npos : end - pos));
        if (end == std::string_view::npos)
            return {};
        pos = end;
    }
}

// A decimal number that is the whole text, or false.
bool whole_number(const std::string &text, uint64_t &value)
{
    // strtoull alone would accept leading blanks, a sign or trailing text, so the characters are
    // checked first. The largest 64-bit value has 20 digits, hence the length limit.
    if (text.empty() || text.size() > 20 || text.find_first_not_of("0123456789") != std::string::npos)
        return false;
    // strtoull sets errno on overflow but does not clear it on success. A 20-digit number above
    // 18446744073709551615 passes the length test and is refused here through ERANGE; value is
    // then not usable.
    errno = 0;
    value = std::strtoull(text.c_str(), nullptr, 10);
    return errno == 0;
}

// The archive size of an RPM file (bytes), or false when it cannot be read.
// rpm would expand macros in the file's name: such a name is refused.
bool rpm_archive_size(const char *rpm, uint64_t &size)
{
    if (swd::rpm_expands(rpm)) {
        ICU_ERR("The RPM file name %s holds '%%', which rpm would expand\n", rpm);
        return false;
    }
    swd::ScratchFile out("rpm_output");
    if (!out.ok())
        return false;
    // Both file names are quoted for the shell, and "--" keeps a name that begins with a dash from
    // being read as an option. Error text is dropped, so the output file holds only what rpm
    // prints on its standard output.
    std::string cmd = "rpm -qp --queryformat '[%{LONGARCHIVESIZE}\\n]' -- " + swd::shell_quote(rpm) + " > " +
                      swd::shell_quote(out.path()) + " 2>/dev/null";
    if (instcomm_rpm_retry_on_failure(cmd.c_str(), 1) != 0)
        return false;
    swd::FilePtr f(std::fopen(out.path().c_str(), "re"));
    char line[256];
    if (!f || std::fgets(line, sizeof line, f.get()) == nullptr || std::strstr(line, "No such file") != nullptr)
        return false;
    char *end = nullptr;
    size = std::strtoull(line, &end, 10);
    // No digit at the start of the line leaves end at line, which means no size was read. The
    // newline after the number is accepted here, unlike in whole_number.
    return end != line;
}

} // namespace

extern "C" void instcomm_sync_node_fs(void)
{
    std::string root = noderoot_get();
    // The directory is opened only to get a descriptor on its file system, which is what syncfs
    // takes. An empty node root stands for "/".
    swd::UniqueFd fd(open(root.empty() ? "/" : root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (fd)
        syncfs(fd.get());
}

namespace
{

// The words of a command line, split at blanks and shell operators (quotes
// dropped); enough to find rpm and its mode options.
std::vector<std::string> rough_words(std::string_view cmd)
{
    // Quotes are removed but do not hold words together: rpm -qa|grep 'x y' gives rpm, -qa, grep,
    // x, y. That is enough for finding options, not for running the command.
    std::vector<std::string> words;
    std::string word;
    for (char c : cmd) {
        if (std::strchr(" \t\n;|&<>()", c) != nullptr) {
            if (!word.empty())
                words.push_back(std::move(word));
            // A moved-from string has an unspecified value, so it is cleared before the next word
            // is gathered.
            word.clear();
        } else if (c != '\'' && c != '"') {
            word += c;
        }
    }
    if (!word.empty())
        words.push_back(std::move(word));
    return words;
}

// True when the rpm whose name is at words[i] runs in a mode that only
// reads: its first mode option is a query, verify or signature check.
bool rpm_only_reads(const std::vector<std::string> &words, size_t i)
{
    for (size_t k = i + 1; k < words.size(); ++k) {
        const std::string &w = words[k];
        // These options take their value as the next word. Without the skip, the path in "rpm
        // --root /mnt -q pkg" would be taken for the first non-option word and the query would
        // count as a change.
        if (w == "--root" || w == "--dbpath" || w == "-r") {
            ++k; // the option's value
            continue;
        }
        if (w.rfind("--root=", 0) == 0 || w.rfind("--dbpath=", 0) == 0)
            continue;
        if (w == "--query" || w == "--verify" || w == "--checksig" || w == "-K")
            return true;
        // Only the first letter of a short option group is judged: "-qa" and "-Va" read, "-Uvh"
        // does not.
        if (w.size() >= 2 && w[0] == '-' && w[1] != '-')
            return w[1] == 'q' || w[1] == 'V';
        // An unknown long option or a plain word before the mode counts as changing. The doubtful
        // case costs an extra flush instead of losing a needed one.
        return false;
    }
    return false;
}

} // namespace

extern "C" void instcomm_sync_node_fs_after(const char *cmd)
{
    bool any_rpm = false, only_reads = true;
    if (cmd != nullptr) {
        std::vector<std::string> words = rough_words(cmd);
        // Each rpm in the line is judged until one is found that may write. In "rpm -q a && rpm -U
        // b" the first passes, the second clears only_reads, and the flush follows.
        for (size_t i = 0; i < words.size() && only_reads; ++i) {
            const std::string &w = words[i];
            // Matches the bare name or a path such as /usr/bin/rpm, but not rpmbuild. The length
            // test comes first because compare throws when the start position, computed by
            // unsigned subtraction, lies past the end.
            if (w == "rpm" || (w.size() > 4 && w.compare(w.size() - 4, 4, "/rpm") == 0)) {
                any_rpm = true;
                only_reads = rpm_only_reads(words, i);
            }
        }
    }
    // A null command finds no rpm and is therefore followed by the flush.
    if (!any_rpm || !only_reads)
        swd::sync_node_fs();
}

// The result is in bytes, and a failed measurement gives 0 instead of an all-ones value, so a
// caller comparing it with a need sees no room.
extern "C" uint64_t instcomm_get_free_disk_space(const char *path)
{
    struct statvfs st;
    if (path == nullptr || statvfs(swd::root_path(path).c_str(), &st) != 0) {
        ICU_ERR("Failed to stat %s, Errno = %d\n", path ? path : "NULL", errno);
        return 0;
    }
    uint64_t bytes = static_cast<uint64_t>(st.f_bavail) * st.f_frsize;
    ICU_LOG("Current disk status: %" PRIu64 " free blocks of %lu bytes, total = %" PRIu64 "\n",
            static_cast<uint64_t>(st.f_bavail), static_cast<unsigned long>(st.f_frsize), bytes);
    return bytes;
}

extern "C" uint64_t instcomm_get_file_size_on_disk(const char *path)
{
    struct stat st;
    if (path == nullptr || stat(swd::root_path(path).c_str(), &st) != 0) {
        ICU_ERR("Failed to obtain the size of %s . Errno: %d\n", path ? path : "NULL", errno);
        return INSTCOMM_SIZE_UNKNOWN;
    }
    // This is the file's length, not the blocks it occupies: a sparse file counts in full. stat
    // follows symbolic links, so the target is measured.
    auto size = static_cast<uint64_t>(st.st_size);
    ICU_LOG("Size of %s on disk is %" PRIu64 "\n", path, size);
    return size;
}

extern "C" uint64_t instcomm_get_file_delta_size_on_disk(uint64_t base, uint64_t count, uint64_t block_size)
{
    // For example, a base of 1000 with 3 blocks of 512 gives 2536.
    return base + count * block_size;
}

extern "C" uint64_t instcomm_get_part_free_size(uint32_t node_addr, const char *path)
{
    if (path == nullptr)
        return INSTCOMM_PART_SIZE_UNKNOWN;
    uint64_t kb = INSTCOMM_PART_SIZE_UNKNOWN;
    if (node_addr == 0) {
        kb = local_blocks(path, false);
        if (kb == INSTCOMM_PART_SIZE_UNKNOWN)
            ICU_ERR("unable to run df /  \n");
    } else {
        // The POSIX listing: a title line, then one line per file system.
        std::string cmd = ssh_command(node_addr, "df -P -k -- " + swd::shell_quote(path));
        std::string out;
        std::string_view text;
        // A failed command leaves text empty, so no newline is found below and the size stays
        // unknown.
        if (inst_runcmd_output(cmd, out) == 0)
            text = out;
        size_t nl = text.find('\n');
        uint64_t value = 0;
        // The title line is skipped and the fourth column, the available 1K blocks, is taken.
        // Anything but a plain number there, or a missing second line, leaves kb at the unknown
        // value.
        if (nl != std::string_view::npos && whole_number(field(text.substr(nl + 1), 4), value))
            kb = value;
        else
            ICU_ERR("unable to run df /  \n");
    }
    if (kb != INSTCOMM_PART_SIZE_UNKNOWN)
        ICU_LOG("Free size :%" PRIu64 "\n", kb);
    return kb;
}

extern "C" uint64_t instcomm_get_part_total_size(const char *path)
{
    if (path == nullptr)
        return INSTCOMM_PART_SIZE_UNKNOWN;
    uint64_t kb = local_blocks(path, true);
    if (kb == INSTCOMM_PART_SIZE_UNKNOWN) {
        ICU_ERR("unable to run df /  \n");
        return kb;
    }
    ICU_LOG("Total size :%" PRIu64 "\n", kb);
    return kb;
}

// Picks the smallest partition that still holds the requirement and returns its index, or
// UINT32_MAX when none does. The sizes are stored under the INSTCOMM_PART_ indexes, so the order
// of the array must follow that enum.
extern "C" uint32_t instcomm_find_available_space(uint32_t required_kb, uint32_t scratch_total, uint32_t kind)
{
    ICU_LOG("Required Size 1K-Block : %d \n", static_cast<int>(required_kb));
    // Widened to 64 bits before the addition: a requirement near the 32-bit limit would otherwise
    // wrap to a small number that fits anywhere.
    int64_t required = static_cast<int64_t>(required_kb) + EXTRA_BLOCKS;
    ICU_LOG("Required Size 1K-Block : %d \n", static_cast<int>(required));
    int32_t size[4];
    // An unknown size, 0xFFFFFFFF, becomes -1 in this cast. The requirement is at least 18, so an
    // unmeasured partition cannot be chosen.
    size[0] = static_cast<int32_t>(instcomm_get_part_free_size(0, "/"));
    ICU_LOG("Boot Partition Free Size 1K-Block : %d \n", size[0]);
    size[1] = static_cast<int32_t>(instcomm_get_part_free_size(0, "/install_repo"));
    ICU_LOG("Install repo  Partition free Size 1K-Block : %d \n", size[1]);
    size[3] = static_cast<int32_t>(instcomm_get_part_free_size(0, "/misc/disk1"));
    ICU_LOG("Misc disk1  Partition free Size 1K-Block : %d \n", size[3]);
    bool no_scratch = false;
    for (uint32_t k : SCRATCH_KINDS_WITHOUT_SCRATCH)
        no_scratch = no_scratch || k == kind;
    if (no_scratch) {
        // Zero is below the smallest possible requirement of 18, which takes the scratch partition
        // out of the choice for these kinds.
        size[2] = 0;
    } else if (scratch_total) {
        // Here the whole partition counts, so what scratch currently holds does not weigh against
        // it.
        size[2] = static_cast<int32_t>(instcomm_get_part_total_size("/misc/scratch"));
        ICU_LOG("Misc scratch Partition Total Size 1K-Block : %d \n", size[2]);
    } else {
        size[2] = static_cast<int32_t>(instcomm_get_part_free_size(0, "/misc/scratch"));
        ICU_LOG("Misc scratch Partition free Size 1K-Block : %d \n", size[2]);
    }
    uint32_t found = UINT32_MAX;
    for (uint32_t i = 0; i < 4; ++i) {
        ICU_LOG("Parition index: %d : Free Size: %d \n", static_cast<int>(i), size[i]);
        // With required at 1018 and sizes 5000, 2000, 0 and 3000, index 0 is taken first, then
        // index 1 as smaller; 3000 does not replace it. Equal sizes keep the lower index. The
        // UINT32_MAX test must come before size[found], which it would index out of range.
        if (size[i] >= required && (found == UINT32_MAX || size[i] < size[found]))
            found = i;
    }
    ICU_LOG("Found Partition index: %d \n", static_cast<int>(found));
    return found;
}

extern "C" uint64_t instcomm_get_file_apparent_size(uint32_t node_addr, const char *path)
{
    if (path == nullptr)
        return INSTCOMM_SIZE_UNKNOWN;
    const std::string addr = dotted(node_addr);
    // The path is quoted twice: here for the remote shell, then inside ssh_command for the local
    // one. The prefix words come first, so ssh runs as their argument.
    std::string cmd = vrf_prefix() + ssh_command(node_addr, "du -b -- " + swd::shell_quote(path));
    // du answers "<bytes><tab><path>", the path of any length.
    std::string out;
    uint64_t rc = inst_runcmd_output(cmd, out);
    // Cuts "4096<tab>/some/file" down to "4096"; with neither tab nor newline the whole output is
    // kept and must pass the number test below.
    std::string line(out, 0, out.find_first_of("\t\n"));
    ICU_LOG("Line:%s\n", line.c_str());
    if (rc != 0) {
        ICU_ERR("%s file not found in %s \n", path, addr.c_str());
        return INSTCOMM_SIZE_UNKNOWN;
    }
    uint64_t size = 0;
    // The one message covers both an overlong answer and one that is not a number.
    if (line.size() > MAX_SIZE_LINE - 1 || !whole_number(line, size)) {
        ICU_ERR("%s file size too long in  %s \n", path, addr.c_str());
        return INSTCOMM_SIZE_UNKNOWN;
    }
    return size;
}

extern "C" uint32_t instcomm_compare_file_size(const char *path, uint32_t location, uint64_t expected)
{
    static const char *const AREAS[] = {"/install/zip/", "/install_repo/zip/", "/misc/scratch/zip/"};
    swd::sync_node_fs();
    // location indexes AREAS, so it is checked before use. The result 0 stands for bad arguments
    // and a missing file as well as for a differing size.
    if (path == nullptr || location > 2) {
        if (path != nullptr)
            ICU_ERR("Unknown partition to backup zip/tar file \n");
        ICU_ERR("unable to find the downloaded file size \n");
        return 0;
    }
    const char *slash = std::strrchr(path, '/');
    // Only the last component of path is used: "/a/b/x.zip" with location 1 is looked up as
    // "/install_repo/zip/x.zip" under the node root. A path without a slash is taken whole.
    std::string file = swd::root_path(AREAS[location]) + (slash ? slash + 1 : path);
    // The apparent size in bytes, as "du -b" gives it for a file.
    struct stat st;
    if (stat(file.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) {
        ICU_ERR("unable to find the downloaded file size \n");
        return 0;
    }
    auto size = static_cast<uint64_t>(st.st_size);
    ICU_LOG("Downloaded file size :%" PRIu64 " %" PRIu64 " , actual:%" PRIu64 " \n", size, size, expected);
    if (size != expected)
        return 0;
    ICU_LOG("Files sizes are matching\n");
    return 1;
}

// The return code tells whether the arguments were usable, and the verdict is in *safe. Too little
// room or an unreadable archive size also returns 0, so callers must look at *safe.
extern "C" uint64_t instcomm_is_safe_for_ignoresize(const char *partition, const char *rpm, uint32_t *safe, char *msg,
                                                    uint32_t msg_size)
{
    if (partition == nullptr || rpm == nullptr || safe == nullptr || msg == nullptr) {
        ICU_LOG_NULL_ARG();
        return RC_INSTLIB_NULL_ARG;
    }
    *safe = 0;
    // A partition that cannot be measured gives 0 bytes here and so fails the comparison below.
    uint64_t free_bytes = instcomm_get_free_disk_space(partition);
    uint64_t archive = 0;
    if (!rpm_archive_size(rpm, archive)) {
        // Without an archive size there is nothing to judge: not safe.
        ICU_ERR("Failed to get the archive size of %s\n", rpm);
        return 0;
    }
    // The margin is 100 MiB: an archive of 50000000 bytes needs 154857600 free. Exactly that
    // amount is enough.
    uint64_t needed = archive + INSTCOMM_RPM_SPACE_MARGIN;
    if (free_bytes < needed) {
        ICU_ERR("Available disk space(including additional buffer %lu) %lu is not sufficient for rpm installation of "
                "archive size %lu \n",
                static_cast<unsigned long>(INSTCOMM_RPM_SPACE_MARGIN),
                static_cast<unsigned long>(free_bytes + INSTCOMM_RPM_SPACE_MARGIN),
                static_cast<unsigned long>(archive));
        if (msg_size > 0)
            std::snprintf(msg, msg_size,
                          "on %s Available disk space(including additional buffer %lu) %lu is not sufficient for rpm "
                          "installation of archive size %lu \n",
                          partition, static_cast<unsigned long>(INSTCOMM_RPM_SPACE_MARGIN),
                          static_cast<unsigned long>(free_bytes + INSTCOMM_RPM_SPACE_MARGIN),
                          static_cast<unsigned long>(archive));
        return 0;
    }
    ICU_LOG("Disk space(%lu) is sufficient for rpm installation\n", static_cast<unsigned long>(free_bytes));
    *safe = 1;
    return 0;
}

extern "C" uint64_t instcomm_get_avail_disk_space_in_kb(const char *path, uint32_t *avail_kb)
{
    if (path == nullptr || avail_kb == nullptr) {
        ICU_LOG_NULL_ARG();
        return RC_INSTLIB_NULL_ARG;
    }
    struct statvfs st;
    if (statvfs(swd::root_path(path).c_str(), &st) != 0) {
        // No measure is no room: the caller learns it, never "unlimited".
        ICU_ERR("%s path doesn't exist\n", path);
        return RC_INSTLIB_OPEN_FAILED;
    }
    // Large values are capped on storing. 4 TiB is 4294967296 KB, which would wrap to 0 in 32
    // bits; the cap of UINT32_MAX - 1 also keeps the result apart from the all-ones value used for
    // unknown sizes.
    uint64_t kb = static_cast<uint64_t>(st.f_bavail) * st.f_frsize / 1024;
    ICU_LOG("Output = %" PRIu64 "\n", kb);
    *avail_kb = static_cast<uint32_t>(std::min<uint64_t>(kb, UINT32_MAX - 1));
    return 0;
}

extern "C" uint64_t instcomm_check_and_report_disk_space_err(const char *path, char *msg, uint32_t msg_size)
{
    // The marker is tested before the arguments, so while it exists even a null path returns 0.
    if (inst_marker_exists("/tmp/inst_debug_skip_disk_space_check")) {
        ICU_LOG("DEBUG skipping disk space check \n");
        return 0;
    }
    if (path == nullptr || msg == nullptr)
        return RC_INSTLIB_NULL_ARG;
    uint32_t avail = 0;
    uint64_t rc = instcomm_get_avail_disk_space_in_kb(path, &avail);
    // A failed measurement is passed on with its own code, and msg is left as it was.
    if (rc != 0)
        return rc;
    // The limit itself passes: 10240 KB is accepted, 10239 KB is reported.
    if (avail >= INSTCOMM_MIN_FREE_KB)
        return 0;
    // A zero msg_size skips the text, but the error code is still returned.
    if (msg_size > 0)
        std::snprintf(msg, msg_size,
                      "Available free space in %s is %d KB. At least %d KB required in %s to proceed install operation",
                      path, static_cast<int>(avail), INSTCOMM_MIN_FREE_KB, path);
    return INSTCOMM_DISK_SPACE_ERR;
}

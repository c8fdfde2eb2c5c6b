// The commands of the fixed grammar (kind 28): parsed into words, matched
// against a table of forms, paths confined to the plane's root; never a
// shell.
#include "sim_files.hpp"
#include "sim_kinds.hpp"
#include "sim_rpm.hpp"
#include "swd/format.hpp"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <memory>
#include <optional>
#include <sys/stat.h>
#include <unistd.h>

namespace tolvsim
{

using namespace kinds;

namespace
{

// The disk size that usage percentages are worked out against, in KB: 8388608 KB is 8 GiB.
constexpr uint64_t k_total_kb = 8388608;

// One path inside the plane's root: absolute, no "." or ".." component.
bool confined_path(const std::string &p)
{
    // An embedded NUL would end c_str() early, so the path checked here would differ from the one
    // handed to lstat or open.
    if (p.empty() || p[0] != '/' || p.find('\0') != std::string::npos)
        return false;
    size_t pos = 1;
    // The bound includes p.size(), so "/" and a trailing slash yield one last empty part, which
    // passes. "/a/.." gives "a", then "..", and is refused.
    while (pos <= p.size()) {
        size_t end = p.find('/', pos);
        if (end == std::string::npos)
            end = p.size();
        std::string part = p.substr(pos, end - pos);
        if (part == "." || part == "..")
            return false;
        pos = end + 1;
    }
    return true;
}

} // namespace

struct ExecKinds : KindsBase {
    // Commands of the fixed grammar; never a shell.
    void execute()
    {
        auto &q = c.rq<wirec_tolv_sdr_execute_cmd_req>();
        auto &r = c.rp<wirec_tolv_sdr_execute_cmd_reply>();
        std::string cmd = q.cmd ? q.cmd : "";
        std::string line = cmd;
        // Only the working copy loses the suffix: "stat /tmp 2>&1" is matched as "stat /tmp",
        // while refusals still quote the whole of cmd.
        if (line.size() >= 5 && line.compare(line.size() - 5, 5, " 2>&1") == 0)
            line.resize(line.size() - 5);
        // Field 3 is set even for empty text, so a touch that succeeds still carries an output.
        auto out = [&](const std::string &text) {
            ok_err(r);
            r.output = c.arena.str(text);
            WIREC_SET(&r, 3);
        };
        auto unsupported = [&] {
            refuse(c, r, 1,
                   swd::format("Command not supported by the simulated administration plane: %s", cmd.c_str()));
        };
        // Words, with ';' a word of its own and one pair of single quotes
        // holding blanks.
        std::vector<std::string> w;
        std::string cur;
        // `had` records that a quote was seen, so '' counts as an empty word instead of vanishing.
        bool quoted = false, had = false;
        for (char ch : line) {
            if (ch == '\'') {
                quoted = !quoted;
                had = true;
            } else if (!quoted && (ch == ' ' || ch == '\t' || ch == ';')) {
                if (had || !cur.empty())
                    w.push_back(cur);
                cur.clear();
                had = false;
                // An unquoted ';' also ends the word before it: "a;b" becomes "a", ";", "b".
                // Inside quotes it is an ordinary character.
                if (ch == ';')
                    w.push_back(";");
            } else {
                cur += ch;
            }
        }
        if (quoted)
            return unsupported();
        if (had || !cur.empty())
            w.push_back(cur);
        const std::string swtasks = "/opt/ostrela/tolvaran/bin/swtasks.sh";
        if (w.size() >= 3 && w[0] == "source" && w[1] == swtasks && w[2] == ";") {
            std::vector<std::string> rest(w.begin() + 3, w.end());
            if (rest.size() == 2 && rest[0] == "tol_dir_usage_in_pcent" && confined_path(rest[1])) {
                // count() is tested first because operator[] would insert an entry for an unknown
                // path; such a path takes the figure of /tmp.
                uint64_t free_kb = p.conf_.free_kb.count(rest[1]) ? p.conf_.free_kb[rest[1]] : p.conf_.free_kb["/tmp"];
                // The comparison keeps the unsigned subtraction from wrapping when more is free
                // than the assumed total. With 2097152 KB free, 6291456 * 100 / 8388608 gives 75.
                uint64_t pct = free_kb >= k_total_kb ? 0 : (k_total_kb - free_kb) * 100 / k_total_kb;
                std::string text;
                // One name:address:percent:free record per node, joined by '#'; the same two
                // figures are repeated for each node.
                for (const auto &n : p.conf_.nodes) {
                    if (!text.empty())
                        text += "#";
                    text += swd::format("%s:%s:%llu:%llu", n.name.c_str(), ipv4_text(n.ipv4).c_str(),
                                        static_cast<unsigned long long>(pct), static_cast<unsigned long long>(free_kb));
                }
                return out(text);
            }
            // The second word contains blanks, so this form matches only when the argument was
            // quoted.
            if (rest.size() == 2 && rest[0] == "/opt/ostrela/tolvaran/bin/adminshow" &&
                rest[1] == "show install request")
                return out(request_text());
            if (rest.size() == 3 && rest[0] == "find_obsolete")
                return find_obsolete(rest[1], rest[2], unsupported);
            return unsupported();
        }
        if (w.size() == 2 && w[0] == "stat" && confined_path(w[1])) {
            struct stat sb {
            };
            // lstat describes a link itself, not the file it points to.
            if (lstat((p.conf_.root + w[1]).c_str(), &sb) != 0)
                return refuse(c, r, 1, swd::format("stat: cannot stat '%s': No such file or directory", w[1].c_str()));
            return out(swd::format("  File: %s\n  Size: %lld\n", w[1].c_str(), static_cast<long long>(sb.st_size)));
        }
        if (w.size() == 2 && w[0] == "touch" && confined_path(w[1])) {
            // Without O_TRUNC an existing file keeps its content. O_NOFOLLOW makes open fail when
            // the last component is a link.
            int fd = open((p.conf_.root + w[1]).c_str(), O_WRONLY | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0644);
            if (fd < 0)
                return refuse(c, r, 1, swd::format("touch: cannot touch '%s': %s", w[1].c_str(), strerror(errno)));
            close(fd);
            return out("");
        }
        unsupported();
    }

    // The file of a package named by a repository name or a path inside the
    // plane's root.
    std::optional<std::string> package(const std::string &n)
    {
        if (confined_path(n))
            return p.conf_.root + n;
        if (!one_component(n))
            return std::nullopt;
        // Planes are searched in ascending order, so a name held by several resolves to the first.
        for (uint32_t plane = k_plane_host; plane <= k_plane_zorv; ++plane)
            if (const RepoEntry *e = st().find_entry(plane, strip_rpm(n)))
                return p.conf_.root + repo_path(plane) + e->file;
        return std::nullopt;
    }

    // Whether a's header obsoletes b: both headers are read on the pool.
    template <class Bad> void find_obsolete(const std::string &a, const std::string &b, Bad bad)
    {
        auto pa = package(a), pb = package(b);
        if (!pa || !pb)
            return bad();
        // Shared ownership keeps the results alive after this method returns: the job fills them
        // and the continuation reads them, so it must run after the job.
        auto infos = std::make_shared<std::pair<std::optional<RpmInfo>, std::optional<RpmInfo>>>();
        c.jobs.push_back([infos, pa = *pa, pb = *pb] {
            infos->first = read_rpm(pa);
            infos->second = read_rpm(pb);
        });
        // The refusal text is rebuilt from the request because `bad` refers to locals of
        // execute(), which are gone by now.
        c.then = [infos](Plane &, Call &c) {
            auto &r = c.rp<wirec_tolv_sdr_execute_cmd_reply>();
            const auto &[ia, ib] = *infos;
            if (!ia || !ib) {
                auto &q = c.rq<wirec_tolv_sdr_execute_cmd_req>();
                return refuse(
                    c, r, 1,
                    swd::format("Command not supported by the simulated administration plane: %s", q.cmd ? q.cmd : ""));
            }
            // The test is one way, a over b, and compares b's bare name without its version. No
            // match is still a success, with empty output.
            bool obs = std::find(ia->obsoletes.begin(), ia->obsoletes.end(), ib->name) != ia->obsoletes.end();
            ok_err(r);
            r.output = c.arena.str(obs ? "Obsoletes the other pkg" : "");
            WIREC_SET(&r, 3);
        };
    }
};

void kind_execute_cmd(Plane &p, Call &c)
{
    // The handler is a temporary that ends with this statement, so deferred work must own what it
    // captures and not hold `this`.
    ExecKinds{{p, c}}.execute();
}

} // namespace tolvsim

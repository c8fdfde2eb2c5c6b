/*
 * Holds the agent's persistent records and turns them into a line-based text file and back.
 * save_state writes what print_state produces, and load_state hands the file's content to
 * parse_state, so the two must agree on each key and on the order of its values. Line order
 * matters too: an sp or change line opens a new entry, and the dotted lines after it fill the
 * entry opened last. A value is one word without blanks, which lets the reader split lines at
 * blanks. The lookups and the reply cache work on the same lists in memory and save nothing
 * themselves.
 */
#include "agent_state.hpp"

#include "noderoot.h"
#include "swd/cptr.hpp"
#include "swd/files.hpp"
#include "swd/format.hpp"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <sstream>
#include <sys/stat.h>

namespace swagent
{

// Both numbers are needed, since one operation can have several sub-operations. The result points
// into the changes vector, so it must not be kept across a call that adds or removes records. Null
// means there is no such record.
ChangeRecord *AgentState::find_change(uint32_t op_id, uint32_t seq)
{
    for (ChangeRecord &c : changes)
        if (c.op_id == op_id && c.seq == seq)
            return &c;
    return nullptr;
}

// A null result means no answer is cached under these three numbers. The pointer goes stale once
// cache_reply or drop_replies changes the list.
const CachedReply *AgentState::find_reply(uint32_t op_id, uint32_t msg_id, uint32_t seq) const
{
    for (const CachedReply &r : replies)
        if (r.op_id == op_id && r.msg_id == msg_id && r.seq == seq)
            return &r;
    return nullptr;
}

void AgentState::cache_reply(uint32_t op_id, uint32_t msg_id, uint32_t seq, std::string bytes)
{
    // With replies of operation 5 held, a reply of operation 6 empties the list and sets cache_op
    // to 6. The test is for inequality, not for newer, so a late reply of 5 would then clear those
    // of 6.
    if (op_id != cache_op) {
        replies.clear();
        cache_op = op_id;
    }
    // A second reply under the same three numbers replaces the first in place. Appending it
    // instead would leave find_reply, which stops at the first match, returning the old bytes.
    for (CachedReply &r : replies)
        if (r.op_id == op_id && r.msg_id == msg_id && r.seq == seq) {
            r.bytes = std::move(bytes);
            return;
        }
    replies.push_back({op_id, msg_id, seq, std::move(bytes)});
}

void AgentState::drop_replies(uint32_t msg_id)
{
    // Replies go whatever their operation or sequence number. cache_op stays, so the next reply of
    // the same operation does not clear what is left.
    std::erase_if(replies, [msg_id](const CachedReply &r) { return r.msg_id == msg_id; });
}

namespace
{

// A value as one word: '%', blanks and line ends are written %XX; the empty
// value is "%-".
std::string esc(std::string_view v)
{
    // An empty value would vanish when the line is split at blanks, and the words after it would
    // move up one place. The marker cannot clash with real text, because a literal percent sign
    // comes out as %25.
    if (v.empty())
        return "%-";
    std::string out;
    // The bytes are taken as unsigned so that those from 0x80 up, as in UTF-8 names, do not count
    // as negative and below the blank. They pass unchanged, while "a b%" becomes "a%20b%25".
    for (unsigned char c : v) {
        if (c == '%' || c <= ' ' || c == 0x7f)
            out += swd::format("%%%02X", c);
        else
            out += static_cast<char>(c);
    }
    return out;
}

// Reverses esc and gives nullopt for a broken escape. It takes hex digits in either case, although
// esc writes capitals.
std::optional<std::string> unesc(std::string_view w)
{
    if (w == "%-")
        return std::string();
    std::string out;
    for (size_t i = 0; i < w.size(); ++i) {
        if (w[i] != '%') {
            out += w[i];
            continue;
        }
        // Two digits must follow the percent sign. For "%4" the index is 0 and the size 2, so 0 +
        // 2 >= 2 rejects it; "%41" has size 3 and passes.
        if (i + 2 >= w.size())
            return std::nullopt;
        auto hex = [](char c) -> int {
            if (c >= '0' && c <= '9')
                return c - '0';
            if (c >= 'A' && c <= 'F')
                return c - 'A' + 10;
            if (c >= 'a' && c <= 'f')
                return c - 'a' + 10;
            return -1;
        };
        int hi = hex(w[i + 1]), lo = hex(w[i + 2]);
        if (hi < 0 || lo < 0)
            return std::nullopt;
        out += static_cast<char>(hi * 16 + lo);
        i += 2;
    }
    return out;
}

// Encoded replies and the profile may hold any byte value, so each byte becomes two lower-case
// digits: 0x01 0xff gives "01ff". The single "-" for no bytes cannot be confused with data, whose
// length is even.
std::string hex_bytes(std::string_view b)
{
    if (b.empty())
        return "-";
    std::string out;
    out.reserve(b.size() * 2);
    for (unsigned char c : b)
        out += swd::format("%02x", c);
    return out;
}

std::optional<std::string> unhex(std::string_view w)
{
    if (w == "-")
        return std::string();
    // hex_bytes writes whole pairs, so an odd length means the word was cut or altered.
    if (w.size() % 2)
        return std::nullopt;
    std::string out;
    for (size_t i = 0; i < w.size(); i += 2) {
        unsigned v = 0;
        if (std::sscanf(std::string(w.substr(i, 2)).c_str(), "%2x", &v) != 1)
            return std::nullopt;
        out += static_cast<char>(v);
    }
    return out;
}

std::vector<std::string> words_of(const std::string &line)
{
    std::vector<std::string> w;
    std::istringstream in(line);
    std::string s;
    while (in >> s)
        w.push_back(s);
    return w;
}

} // namespace

// Scalars are written even at their default value. A field added to AgentState must be added here
// and in parse_state as well, or it is lost when the agent restarts.
std::string print_state(const AgentState &s)
{
    std::string out = "# swagent state 1\n";
    // Nothing is escaped at this point: callers pass text through esc or hex_bytes and numbers
    // through num. A raw blank in a value would be read back as two words.
    auto line = [&out](std::string_view key, std::initializer_list<std::string> values) {
        out += key;
        for (const std::string &v : values)
            out += ' ' + v;
        out += '\n';
    };
    auto num = [](uint64_t v) { return std::to_string(v); };
    line("committed", {esc(s.committed)});
    line("boot", {esc(s.boot)});
    line("reload", {esc(s.reload_kind), num(s.reload_op)});
    line("reload_done", {num(s.reload_done_op)});
    for (const ServicePack &sp : s.service_packs) {
        line("sp", {esc(sp.name)});
        for (const std::string &r : sp.rpms)
            line("sp.rpm", {esc(r)});
    }
    line("prepared_op", {num(s.prepared_op)});
    for (const PreparedFile &f : s.prepared)
        line("prepared", {esc(f.name), esc(f.md5)});
    for (uint32_t op : s.aborted_prepares)
        line("aborted_prepare", {num(op)});
    for (const ChangeRecord &c : s.changes) {
        // The flags go out as 0 or 1 and the phase as its enum number. These nine values are read
        // back by position into v[0] to v[8], so the order must change on both sides together.
        line("change",
             {num(c.op_id), num(c.seq), num(c.activate), num(c.restart_type), num(c.force),
              num(static_cast<uint32_t>(c.phase)), num(c.steps_done), num(c.restart_manager), num(c.restart_agent)});
        for (const std::string &n : c.names)
            line("change.name", {esc(n)});
        for (const std::string &n : c.installed)
            line("change.installed", {esc(n)});
        line("change.prev", {esc(c.prev_ldpath)});
        line("change.new", {esc(c.new_ldpath)});
        for (const ImpactedProc &p : c.impacted)
            line("change.impacted", {esc(p.name), num(p.code)});
    }
    line("cache_op", {num(s.cache_op)});
    for (const CachedReply &r : s.replies)
        line("reply", {num(r.op_id), num(r.msg_id), num(r.seq), hex_bytes(r.bytes)});
    line("verify_op", {num(s.verify_op)});
    line("restart_requested_op", {num(s.restart_requested_op)});
    line("undone_op", {num(s.undone_op)});
    line("sdr_profile", {hex_bytes(s.sdr_profile), num(s.profiles_equal)});
    for (const FaultRule &f : s.faults)
        line("fault", {esc(print_fault(f))});
    return out;
}

// The parse is all or nothing: the first bad line ends it and the partly filled state is dropped.
// A key that does not occur leaves its member at the default, but an unknown key is an error.
std::optional<AgentState> parse_state(const std::string &text, std::string *error)
{
    AgentState s;
    std::istringstream in(text);
    std::string line;
    unsigned no = 0;
    auto fail = [&](const std::string &why) -> std::optional<AgentState> {
        if (error)
            *error = swd::format("line %u: %s", no, why.c_str());
        return std::nullopt;
    };
    while (std::getline(in, line)) {
        // Counted before comments and empty lines are skipped, so that the number in an error
        // message matches the line in the file.
        ++no;
        if (line.empty() || line[0] == '#')
            continue;
        std::vector<std::string> w = words_of(line);
        const std::string &key = w[0];
        auto text_at = [&](size_t i) -> std::optional<std::string> {
            return i < w.size() ? unesc(w[i]) : std::nullopt;
        };
        // The whole word must be a decimal number of at most 32 bits. "12x" fails because the
        // conversion stops at the x, and 4294967296 fails because it is one above UINT32_MAX.
        auto num_at = [&](size_t i) -> std::optional<uint32_t> {
            if (i >= w.size())
                return std::nullopt;
            char *end = nullptr;
            unsigned long v = std::strtoul(w[i].c_str(), &end, 10);
            if (*end != '\0' || v > UINT32_MAX)
                return std::nullopt;
            return static_cast<uint32_t>(v);
        };
        auto need_change = [&]() -> ChangeRecord * { return s.changes.empty() ? nullptr : &s.changes.back(); };
        bool ok = true;
        // A missing or malformed value only clears ok and leaves the target as it was. A branch
        // can thus read several values in a row, with one check after the chain of keys.
        auto set_text = [&](std::string &dst, size_t i) {
            auto v = text_at(i);
            ok = ok && v.has_value();
            if (v)
                dst = *v;
        };
        auto set_num = [&](uint32_t &dst, size_t i) {
            auto v = num_at(i);
            ok = ok && v.has_value();
            if (v)
                dst = *v;
        };
        if (key == "committed") {
            set_text(s.committed, 1);
        } else if (key == "boot") {
            set_text(s.boot, 1);
        } else if (key == "reload") {
            set_text(s.reload_kind, 1);
            set_num(s.reload_op, 2);
        } else if (key == "reload_done") {
            set_num(s.reload_done_op, 1);
        } else if (key == "sp") {
            s.service_packs.emplace_back();
            set_text(s.service_packs.back().name, 1);
        } else if (key == "sp.rpm") {
            if (s.service_packs.empty())
                return fail("sp.rpm without sp");
            s.service_packs.back().rpms.emplace_back();
            set_text(s.service_packs.back().rpms.back(), 1);
        } else if (key == "prepared_op") {
            set_num(s.prepared_op, 1);
        } else if (key == "prepared") {
            s.prepared.emplace_back();
            set_text(s.prepared.back().name, 1);
            set_text(s.prepared.back().md5, 2);
        } else if (key == "aborted_prepare") {
            s.aborted_prepares.emplace_back();
            set_num(s.aborted_prepares.back(), 1);
        } else if (key == "change") {
            ChangeRecord c;
            // For "change 7 1 1 0 0 2 3 0 1" this gives operation 7, sequence 1, an activation,
            // phase gone, and steps_done 3, which is step_ldpath and step_view done with
            // step_restart still open. The last word asks for the agent's restart.
            uint32_t v[9] = {};
            for (size_t i = 0; i < 9; ++i)
                set_num(v[i], i + 1);
            c.op_id = v[0];
            c.seq = v[1];
            c.activate = v[2] != 0;
            c.restart_type = v[3];
            c.force = v[4] != 0;
            // Only 1 to 4 are enumerators of Phase. The cast below still runs for another number,
            // but the record never leaves this function, since ok is false.
            if (v[5] < 1 || v[5] > 4)
                ok = false;
            c.phase = static_cast<Phase>(v[5]);
            c.steps_done = v[6];
            c.restart_manager = v[7] != 0;
            c.restart_agent = v[8] != 0;
            s.changes.push_back(std::move(c));
        } else if (key.rfind("change.", 0) == 0) {
            // The plain "change" key was handled by the branch before, so only its dotted lines
            // arrive here. Each adds to the newest record, and one that comes before the first
            // change line is an error.
            ChangeRecord *c = need_change();
            if (c == nullptr)
                return fail(key + " without change");
            if (key == "change.name") {
                c->names.emplace_back();
                set_text(c->names.back(), 1);
            } else if (key == "change.installed") {
                c->installed.emplace_back();
                set_text(c->installed.back(), 1);
            } else if (key == "change.prev") {
                set_text(c->prev_ldpath, 1);
            } else if (key == "change.new") {
                set_text(c->new_ldpath, 1);
            } else if (key == "change.impacted") {
                c->impacted.emplace_back();
                set_text(c->impacted.back().name, 1);
                set_num(c->impacted.back().code, 2);
            } else {
                return fail("unknown key " + key);
            }
        } else if (key == "cache_op") {
            set_num(s.cache_op, 1);
        } else if (key == "reply") {
            CachedReply r;
            set_num(r.op_id, 1);
            set_num(r.msg_id, 2);
            set_num(r.seq, 3);
            auto b = w.size() > 4 ? unhex(w[4]) : std::nullopt;
            ok = ok && b.has_value();
            if (b)
                r.bytes = *b;
            // Added directly instead of through cache_reply, so that loading keeps the saved order
            // and takes cache_op from its own line alone.
            s.replies.push_back(std::move(r));
        } else if (key == "verify_op") {
            set_num(s.verify_op, 1);
        } else if (key == "restart_requested_op") {
            set_num(s.restart_requested_op, 1);
        } else if (key == "undone_op") {
            set_num(s.undone_op, 1);
        } else if (key == "sdr_profile") {
            auto b = w.size() > 1 ? unhex(w[1]) : std::nullopt;
            uint32_t eq = 0;
            set_num(eq, 2);
            ok = ok && b.has_value();
            if (b)
                s.sdr_profile = *b;
            s.profiles_equal = eq != 0;
        } else if (key == "fault") {
            std::string t, why;
            set_text(t, 1);
            std::optional<FaultRule> f = parse_fault(t, &why);
            if (!f)
                return fail("fault: " + why);
            s.faults.push_back(std::move(*f));
        } else {
            return fail("unknown key " + key);
        }
        if (!ok)
            return fail("bad value of " + key);
    }
    return s;
}

std::string state_path()
{
    return swd::root_path("/var/lib/swagent/state");
}

int save_state(const AgentState &state)
{
    std::string path = state_path();
    std::string dir = path.substr(0, path.rfind('/'));
    std::string partial;
    // Creates the directory one level at a time, as mkdir makes no parents. For "/var/lib/swagent"
    // the slash is found at 4 and then 8, giving "/var" and "/var/lib"; the last search finds
    // none, so the full path is made and the loop ends. A level that already exists is no error.
    for (size_t pos = 1; pos != std::string::npos;) {
        pos = dir.find('/', pos + 1);
        partial = dir.substr(0, pos);
        if (::mkdir(partial.c_str(), 0755) != 0 && errno != EEXIST)
            return errno;
    }
    return swd::atomic_write_file(path, print_state(state), 0600);
}

std::optional<AgentState> load_state(std::string *error)
{
    std::string path = state_path();
    std::ifstream in(path);
    if (!in) {
        // A file that does not exist is the normal first start and gives a default state. Other
        // failures to open are reported, so that the caller can tell lost access from having no
        // records.
        if (errno == ENOENT)
            return AgentState{};
        if (error)
            *error = swd::format("%s: %s", path.c_str(), std::strerror(errno));
        return std::nullopt;
    }
    std::stringstream buf;
    buf << in.rdbuf();
    return parse_state(buf.str(), error);
}

} // namespace swagent

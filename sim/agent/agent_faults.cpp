/*
 * Turns the text form of a fault rule into a FaultRule and back, and picks the rules that fire for
 * a message. Parsing splits the text into words, checks the first against the table of kinds, and
 * sorts the others into selectors, counters and free parameters. Printing writes the same word
 * form. Firing works on the caller's list and lowers its skips and counts in place, so the
 * caller's copy carries the state from one message to the next.
 */
#include "agent_faults.hpp"

#include "swd/format.hpp"

#include <algorithm>
#include <array>
#include <cstdlib>

namespace swagent
{

namespace
{

// parse_fault refuses a kind that is not listed here, so a new kind needs an entry before a rule
// can name it.
constexpr std::array kKinds = {
    "refuse",    "fail-after", "silent",  "delay",          "crash",           "dup",     "wrong-op",
    "wrong-msg", "omit",       "garbage", "lists-mismatch", "hostile-names",   "drop-in", "drop-out",
    "disk",      "selftest",   "verify",  "restart",        "proc-no-restart", "mask",    "slow-boot",
};

// A subset of kKinds: a new kind that acts on messages in general has to be entered in both
// tables.
constexpr std::array kMessageKinds = {"refuse",  "fail-after", "silent",        "delay", "crash",
                                      "dup",     "wrong-op",   "wrong-msg",     "omit",  "garbage",
                                      "drop-in", "drop-out",   "lists-mismatch"};

// Base 0 lets the prefix choose the radix: "10" is 10, "0x10" is 16 and "010" is 8. The whole text
// must be consumed, so "5s" is refused.
std::optional<uint64_t> to_number(std::string_view text)
{
    if (text.empty())
        return std::nullopt;
    // strtoull needs a terminated string, which a string_view does not promise.
    std::string s(text);
    char *end = nullptr;
    errno = 0;
    unsigned long long v = std::strtoull(s.c_str(), &end, 0);
    // strtoull would turn "-1" into the largest unsigned value instead of failing, hence the look
    // at the first character. Overflow shows only in errno, which is why it is cleared first.
    if (errno != 0 || end == s.c_str() || *end != '\0' || s[0] == '-')
        return std::nullopt;
    return v;
}

// Splits into words; a double-quoted stretch belongs to its word, quotes
// removed.
std::vector<std::string> split_words(std::string_view text, bool *ok)
{
    std::vector<std::string> words;
    std::string cur;
    bool in_word = false, quoted = false;
    for (char c : text) {
        if (c == '"') {
            quoted = !quoted;
            // A quote starts a word even when nothing stands inside it, so "" yields one empty
            // word.
            in_word = true;
        } else if (!quoted && (c == ' ' || c == '\t')) {
            if (in_word)
                words.push_back(std::move(cur));
            // The string may have been moved from; clear() gives it a known state again.
            cur.clear();
            in_word = false;
        } else {
            cur += c;
            in_word = true;
        }
    }
    if (in_word)
        words.push_back(std::move(cur));
    *ok = !quoted;
    return words;
}

// An unset selector matches any value; those that are set must match together.
bool matches(const FaultRule &r, uint32_t msg, uint32_t op, uint32_t seq)
{
    return (!r.msg || *r.msg == msg) && (!r.op || *r.op == op) && (!r.seq || *r.seq == seq);
}

} // namespace

// With a repeated key the first one wins. The pointer leads into params and lasts only until that
// vector changes.
const std::string *FaultRule::param(std::string_view key) const
{
    for (const auto &[k, v] : params)
        if (k == key)
            return &v;
    return nullptr;
}

uint64_t FaultRule::number(std::string_view key, uint64_t fallback) const
{
    const std::string *v = param(key);
    if (v == nullptr)
        return fallback;
    return to_number(*v).value_or(fallback);
}

bool is_message_fault(std::string_view kind)
{
    return std::find(kMessageKinds.begin(), kMessageKinds.end(), kind) != kMessageKinds.end();
}

// For a repeated selector or counter the last word wins, while repeated parameters are all kept.
// The error pointer may be null.
std::optional<FaultRule> parse_fault(std::string_view text, std::string *error)
{
    auto fail = [&](std::string why) -> std::optional<FaultRule> {
        if (error)
            *error = std::move(why);
        return std::nullopt;
    };
    bool ok = true;
    std::vector<std::string> words = split_words(text, &ok);
    if (!ok)
        return fail("unbalanced quote");
    if (words.empty())
        return fail("empty fault");
    FaultRule rule;
    rule.kind = words[0];
    if (std::find(kKinds.begin(), kKinds.end(), std::string_view(rule.kind)) == kKinds.end())
        return fail("unknown fault '" + rule.kind + "'");
    for (size_t i = 1; i < words.size(); ++i) {
        const std::string &w = words[i];
        // Without '=' the whole word becomes the key and the value stays empty; a bare "op"
        // therefore fails as a bad number.
        size_t eq = w.find('=');
        std::string key = w.substr(0, eq);
        std::string value = eq == std::string::npos ? std::string() : w.substr(eq + 1);
        if (key == "msg" || key == "op" || key == "seq") {
            std::optional<uint32_t> *slot = key == "msg" ? &rule.msg : key == "op" ? &rule.op : &rule.seq;
            if (key == "msg" && value == "*") {
                slot->reset();
                continue;
            }
            std::optional<uint64_t> n = to_number(value);
            if (!n || *n > UINT32_MAX)
                return fail("bad " + key + " '" + value + "'");
            *slot = static_cast<uint32_t>(*n);
        } else if (key == "count") {
            if (value == "always") {
                rule.count = -1;
                continue;
            }
            std::optional<uint64_t> n = to_number(value);
            // A count of 0 is accepted and gives a rule that is spent from the start.
            if (!n || *n > INT32_MAX)
                return fail("bad count '" + value + "'");
            rule.count = static_cast<int64_t>(*n);
        } else if (key == "after") {
            std::optional<uint64_t> n = to_number(value);
            if (!n || *n > UINT32_MAX)
                return fail("bad after '" + value + "'");
            rule.after = static_cast<uint32_t>(*n);
        } else {
            rule.params.emplace_back(std::move(key), std::move(value));
        }
    }
    return rule;
}

// The message selector and the count are written even at their defaults: "refuse op=7" comes back
// as "refuse msg=* op=7 count=always".
std::string print_fault(const FaultRule &rule)
{
    std::string out = rule.kind;
    out += rule.msg ? swd::format(" msg=%u", *rule.msg) : std::string(" msg=*");
    if (rule.op)
        out += swd::format(" op=%u", *rule.op);
    if (rule.seq)
        out += swd::format(" seq=%u", *rule.seq);
    out += rule.count < 0 ? std::string(" count=always") : swd::format(" count=%lld", (long long)rule.count);
    if (rule.after)
        out += swd::format(" after=%u", rule.after);
    for (const auto &[k, v] : rule.params) {
        out += ' ' + k;
        if (v.empty())
            continue;
        out += '=';
        if (v.find_first_of(" \t") != std::string::npos)
            out += '"' + v + '"';
        else
            out += v;
    }
    return out;
}

// With after=2 and count=1, two matches are skipped, the third fires, and the rule is then spent.
// `changed` is only ever set to true, so the caller must initialise it.
std::vector<FaultRule> fire_faults(std::vector<FaultRule> &rules, std::string_view kind, uint32_t msg, uint32_t op,
                                   uint32_t seq, bool *changed)
{
    std::vector<FaultRule> fired;
    for (FaultRule &r : rules) {
        if (r.kind != kind || r.spent() || !matches(r, msg, op, seq))
            continue;
        *changed = true;
        if (r.after > 0) {
            --r.after;
            continue;
        }
        // A negative count means no limit and must stay untouched.
        if (r.count > 0)
            --r.count;
        // The copy is taken after the decrement, so its count is what remains after this firing.
        fired.push_back(r);
    }
    return fired;
}

} // namespace swagent

// Commands that need no shell: a program with plain or quoted words and
// redirections of its standard streams to files. The runners start them
// directly, which saves a shell process per command.
#include "inst_runcmd_spawn.h"

#include <algorithm>
#include <cstring>

namespace
{

// Characters that stand for themselves outside quotes in both shells.
bool plain_char(char c)
{
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
           (c != '\0' && std::strchr("._+:/=@%,^-", c) != nullptr);
}

// Names that a shell runs itself (builtins and keywords): such commands keep
// their shell, whose version may differ from a program of the same name.
bool shell_name(std::string_view w)
{
    static constexpr std::string_view NAMES[] = {
        ".",        ":",       "[",       "alias",   "bg",        "break",  "cd",      "chdir",    "command",
        "continue", "echo",    "eval",    "exec",    "exit",      "export", "fc",      "fg",       "getopts",
        "hash",     "jobs",    "kill",    "local",   "printf",    "pwd",    "read",    "readonly", "return",
        "set",      "shift",   "test",    "times",   "trap",      "type",   "ulimit",  "umask",    "unalias",
        "unset",    "wait",    "source",  "case",    "do",        "done",   "elif",    "else",     "esac",
        "fi",       "for",     "if",      "in",      "then",      "until",  "while",   "function", "select",
        "time",     "declare", "typeset", "let",     "shopt",     "enable", "builtin", "caller",   "dirs",
        "disown",   "help",    "logout",  "mapfile", "readarray", "popd",   "pushd",   "suspend",  "compgen",
        "complete", "compopt", "bind",    "coproc",  "history"};
    return std::find(std::begin(NAMES), std::end(NAMES), w) != std::end(NAMES);
}

class Parser
{
  public:
    explicit Parser(std::string_view s) : s_(s) {}
    std::optional<icu::SimpleCmd> parse();

  private:
    bool word_char(size_t &i);
    bool finish_word();
    bool redirect(size_t &i);

    std::string_view s_;
    icu::SimpleCmd cmd_;
    std::string word_;
    bool in_word_ = false;
    bool quoted_ = false;    // the word so far holds quotes
    bool want_path_ = false; // the last redirection waits for its file
};

// Takes one character (or a quoted part) at i into the word. False when
// the command needs a shell.
bool Parser::word_char(size_t &i)
{
    const char c = s_[i];
    if (c == '\'' || c == '"') {
        size_t end = s_.find(c, i + 1);
        if (end == std::string_view::npos)
            return false;
        std::string_view part = s_.substr(i + 1, end - i - 1);
        // Inside double quotes $, ` and \ keep their meaning.
        if (c == '"' && part.find_first_of("$`\\") != std::string_view::npos)
            return false;
        word_.append(part);
        in_word_ = quoted_ = true;
        i = end;
        return true;
    }
    if (!plain_char(c))
        return false;
    word_ += c;
    in_word_ = true;
    return true;
}

bool Parser::finish_word()
{
    if (!in_word_)
        return true;
    if (want_path_) {
        cmd_.redirects.back().path = std::move(word_);
        want_path_ = false;
    } else {
        cmd_.argv.push_back(std::move(word_));
    }
    word_.clear();
    in_word_ = quoted_ = false;
    return true;
}

// A redirection at i ('<' or '>'): "[n]> file", "[n]>> file", "< file" and
// "[n]>&m" with n and m in 0..2. False for any other form.
bool Parser::redirect(size_t &i)
{
    if (want_path_)
        return false;
    int fd = s_[i] == '>' ? 1 : 0;
    if (in_word_) {
        if (!quoted_ && word_.size() == 1 && word_[0] >= '0' && word_[0] <= '2') {
            fd = word_[0] - '0';
            word_.clear();
            in_word_ = false;
        } else if (!quoted_ && std::all_of(word_.begin(), word_.end(), [](char c) { return c >= '0' && c <= '9'; })) {
            return false; // a descriptor above 2
        } else {
            finish_word();
        }
    }
    icu::SimpleCmd::Redirect r;
    r.fd = fd;
    if (s_[i] == '<') {
        if (i + 1 < s_.size() && std::strchr("<&>|", s_[i + 1]) != nullptr)
            return false;
        r.flags = O_RDONLY;
    } else if (i + 1 < s_.size() && s_[i + 1] == '>') {
        r.flags = O_WRONLY | O_CREAT | O_APPEND;
        ++i;
    } else if (i + 1 < s_.size() && s_[i + 1] == '&') {
        char m = i + 2 < s_.size() ? s_[i + 2] : '\0';
        char after = i + 3 < s_.size() ? s_[i + 3] : ' ';
        if (m < '0' || m > '2' || std::strchr(" \t<>", after) == nullptr)
            return false;
        r.from_fd = m - '0';
        cmd_.redirects.push_back(r);
        i += 2;
        return true;
    } else if (i + 1 < s_.size() && s_[i + 1] == '|') {
        return false;
    } else {
        r.flags = O_WRONLY | O_CREAT | O_TRUNC;
    }
    cmd_.redirects.push_back(r);
    want_path_ = true;
    return true;
}

std::optional<icu::SimpleCmd> Parser::parse()
{
    for (size_t i = 0; i < s_.size(); ++i) {
        const char c = s_[i];
        if (c == ' ' || c == '\t') {
            finish_word();
            continue;
        }
        if (c == '<' || c == '>') {
            if (!redirect(i))
                return std::nullopt;
            continue;
        }
        // A word at its start may not begin a comment or a home directory.
        if (!in_word_ && (c == '#' || c == '~'))
            return std::nullopt;
        if (!word_char(i))
            return std::nullopt;
    }
    finish_word();
    if (want_path_ || cmd_.argv.empty())
        return std::nullopt;
    const std::string &name = cmd_.argv[0];
    if (name.empty() || name.find('=') != std::string::npos || shell_name(name))
        return std::nullopt;
    return std::move(cmd_);
}

} // namespace

std::optional<icu::SimpleCmd> icu::parse_simple_cmd(std::string_view cmd)
{
    return Parser(cmd).parse();
}

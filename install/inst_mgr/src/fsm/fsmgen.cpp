// fsmgen: reads the description of a state machine (events, states, rows,
// completion transitions, the entry hook and the timer event), checks it and
// writes the machine's header and two sources:
//
//   fsmgen <description> <output dir> <prefix> [--recorders <file>]
//
// The header declares the enumerations, posters, transition functions,
// lookups and every action, guard and hook named by the description.
// <prefix>_gen.cpp holds the machine: the name tables, the transition table
// and a weak default of every action, guard and hook (each logs "<name> not
// built"; guards answer 0), so the owner of an action defines it normally and
// the link takes the owner's. <prefix>_gen_post.cpp holds the posters and the
// transition functions, apart from the machine: the actions call the posters,
// and the machine calls the actions, so the two in one file would tie every
// action's file to every poster's caller. The engine is given the machine at
// start-up (instmgr_fsm_use_machine). --recorders also writes
// strong definitions that report every call to fsm_test_record (for tests).
//
// A refusal names the description's line and stops with status 1.
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

namespace
{

struct Event {
    unsigned num;
    std::string name, desc;
    int line;
};

struct State {
    unsigned num;
    std::string name, desc, entry, timeout;
    int line;
    int limit = -1;          // seconds the state timer runs from entry; 0 stops it; -1 leaves it alone
    bool checkpoint = false; // entering the state writes the operation checkpoint
};

struct Row {
    unsigned state, event; // event 0: every event without a row of its own
    unsigned num;
    std::string name;
    unsigned target;
    std::string guard; // empty: unguarded
    bool nonzero = false;
    std::string action;
    int line;
};

struct Completion {
    unsigned state, num, target;
    std::string name;
    int line;
};

[[noreturn]] void fail(const std::string &file, int line, const std::string &msg)
{
    std::fprintf(stderr, "%s:%d: %s\n", file.c_str(), line, msg.c_str());
    std::exit(1);
}

// Splits a line into words; a word in double quotes keeps its quotes and
// spaces.
std::vector<std::string> split_words(const std::string &text, bool &ok)
{
    std::vector<std::string> words;
    ok = true;
    size_t i = 0;
    while (i < text.size()) {
        if (text[i] == ' ' || text[i] == '\t') {
            ++i;
            continue;
        }
        if (text[i] == '#')
            break;
        size_t j = i;
        if (text[i] == '"') {
            j = text.find('"', i + 1);
            if (j == std::string::npos) {
                ok = false;
                return words;
            }
            ++j;
        } else {
            while (j < text.size() && text[j] != ' ' && text[j] != '\t')
                ++j;
        }
        words.push_back(text.substr(i, j - i));
        i = j;
    }
    return words;
}

bool is_ident(const std::string &s)
{
    if (s.empty() || !(isalpha(static_cast<unsigned char>(s[0])) || s[0] == '_'))
        return false;
    for (char c : s)
        if (!(isalnum(static_cast<unsigned char>(c)) || c == '_'))
            return false;
    return true;
}

std::string lower(std::string s)
{
    for (char &c : s)
        c = static_cast<char>(tolower(static_cast<unsigned char>(c)));
    return s;
}

std::string upper(std::string s)
{
    for (char &c : s)
        c = static_cast<char>(toupper(static_cast<unsigned char>(c)));
    return s;
}

class Machine
{
  public:
    Machine(std::string file, std::string prefix) : file_(std::move(file)), prefix_(std::move(prefix)) {}

    void read();
    void check();
    void write_header(const std::string &path) const;
    void write_source(const std::string &path) const;
    void write_posters(const std::string &path) const;
    void write_recorders(const std::string &path) const;

  private:
    unsigned number(const std::string &w, int line) const
    {
        char *end = nullptr;
        unsigned long v = std::strtoul(w.c_str(), &end, 10);
        if (w.empty() || *end != '\0' || v > 65535)
            fail(file_, line, "not a number: " + w);
        return static_cast<unsigned>(v);
    }
    unsigned state_of(const std::string &w, int line) const
    {
        auto it = state_by_name_.find(w);
        if (it == state_by_name_.end())
            fail(file_, line, "unknown state " + w);
        return it->second;
    }
    unsigned event_of(const std::string &w, int line) const
    {
        auto it = event_by_name_.find(w);
        if (it == event_by_name_.end())
            fail(file_, line, "unknown event " + w);
        return it->second;
    }
    std::string function(const std::string &w, int line) const
    {
        if (!is_ident(w))
            fail(file_, line, "not a function name: " + w);
        return w;
    }
    void name_transition(unsigned num, const std::string &name, int line);
    void parse_line(const std::vector<std::string> &w, int line);

    std::string file_, prefix_;
    std::vector<Event> events_; // index = number - 1
    std::vector<State> states_; // index = number - 1
    std::vector<Row> rows_;
    std::vector<Completion> completions_;
    std::map<std::string, unsigned> event_by_name_, state_by_name_;
    std::map<unsigned, std::string> transition_names_;
    std::map<std::string, unsigned> transition_by_name_;
    std::string hook_;
    int hook_line_ = 0;
    std::string timer_event_name_;
    unsigned timer_event_ = 0;
    int timer_line_ = 0;

    // Filled by check(): the resolved pair table and the functions.
    std::map<std::pair<unsigned, unsigned>, std::vector<const Row *>> pairs_;
    std::set<std::string> actions_, guards_;
};

void Machine::name_transition(unsigned num, const std::string &name, int line)
{
    if (!is_ident(name))
        fail(file_, line, "not a transition name: " + name);
    auto it = transition_names_.find(num);
    if (it != transition_names_.end() && it->second != name)
        fail(file_, line, "transition " + std::to_string(num) + " named " + name + ", already named " + it->second);
    auto jt = transition_by_name_.find(name);
    if (jt != transition_by_name_.end() && jt->second != num)
        fail(file_, line,
             "transition " + name + " numbered " + std::to_string(num) + ", already numbered " +
                 std::to_string(jt->second));
    transition_names_[num] = name;
    transition_by_name_[name] = num;
}

void Machine::parse_line(const std::vector<std::string> &w, int line)
{
    const std::string &kw = w[0];
    if (kw == "event") {
        if (w.size() != 4 || w[3].size() < 2 || w[3][0] != '"')
            fail(file_, line, "expected: event <n> <NAME> \"<description>\"");
        unsigned n = number(w[1], line);
        if (n != events_.size() + 1)
            fail(file_, line, "event " + w[1] + " out of order, expected " + std::to_string(events_.size() + 1));
        if (!is_ident(w[2]) || event_by_name_.count(w[2]))
            fail(file_, line, "bad or repeated event name " + w[2]);
        event_by_name_[w[2]] = n;
        events_.push_back({n, w[2], w[3], line});
    } else if (kw == "state") {
        if (w.size() < 4 || w[3].size() < 2 || w[3][0] != '"')
            fail(file_, line,
                 "expected: state <n> <NAME> \"<description>\" [entry <f>] [timeout <f>] [limit <seconds>] "
                 "[checkpoint]");
        unsigned n = number(w[1], line);
        if (n != states_.size() + 1)
            fail(file_, line, "state " + w[1] + " out of order, expected " + std::to_string(states_.size() + 1));
        if (!is_ident(w[2]) || state_by_name_.count(w[2]))
            fail(file_, line, "bad or repeated state name " + w[2]);
        State s{n, w[2], w[3], "", "", line};
        for (size_t i = 4; i < w.size(); i += 2) {
            if (w[i] == "checkpoint") {
                if (s.checkpoint)
                    fail(file_, line, "checkpoint given twice");
                s.checkpoint = true;
                --i;
                continue;
            }
            if (i + 1 >= w.size() || (w[i] != "entry" && w[i] != "timeout" && w[i] != "limit"))
                fail(file_, line, "expected entry <function>, timeout <function>, limit <seconds> or checkpoint");
            if (w[i] == "limit") {
                if (s.limit >= 0)
                    fail(file_, line, "limit given twice");
                s.limit = static_cast<int>(number(w[i + 1], line));
                continue;
            }
            (w[i] == "entry" ? s.entry : s.timeout) = function(w[i + 1], line);
        }
        state_by_name_[w[2]] = n;
        states_.push_back(s);
    } else if (kw == "row") {
        if (w.size() != 6 && w.size() != 8 && w.size() != 9)
            fail(file_, line,
                 "expected: row <STATE> <EVENT|*> <n> <transition> <TARGET> [guard <f> nonzero|zero | "
                 "action <f>]");
        Row r;
        r.line = line;
        r.state = state_of(w[1], line);
        r.event = w[2] == "*" ? 0 : event_of(w[2], line);
        r.num = number(w[3], line);
        r.name = w[4];
        r.target = state_of(w[5], line);
        if (w.size() == 8) {
            if (w[6] != "action")
                fail(file_, line, "expected action <function>");
            r.action = function(w[7], line);
        } else if (w.size() == 9) {
            if (w[6] != "guard" || (w[8] != "nonzero" && w[8] != "zero"))
                fail(file_, line, "expected guard <function> nonzero|zero");
            r.guard = function(w[7], line);
            r.nonzero = w[8] == "nonzero";
        }
        name_transition(r.num, r.name, line);
        rows_.push_back(r);
    } else if (kw == "complete") {
        if (w.size() != 5)
            fail(file_, line, "expected: complete <STATE> <n> <transition> <TARGET>");
        Completion c{state_of(w[1], line), number(w[2], line), state_of(w[4], line), w[3], line};
        for (const Completion &o : completions_)
            if (o.state == c.state)
                fail(file_, line, "second completion transition for state " + w[1]);
        name_transition(c.num, c.name, line);
        completions_.push_back(c);
    } else if (kw == "hook") {
        if (w.size() != 2 || !hook_.empty())
            fail(file_, line, "expected one: hook <function>");
        hook_ = function(w[1], line);
        hook_line_ = line;
    } else if (kw == "timeout") {
        if (w.size() != 2 || timer_line_ != 0)
            fail(file_, line, "expected one: timeout <EVENT>");
        timer_event_name_ = w[1];
        timer_line_ = line;
    } else {
        fail(file_, line, "unknown declaration " + kw);
    }
}

void Machine::read()
{
    std::ifstream in(file_);
    if (!in)
        fail(file_, 0, "cannot read the description");
    std::string text;
    int line = 0;
    while (std::getline(in, text)) {
        ++line;
        bool ok = true;
        std::vector<std::string> w = split_words(text, ok);
        if (!ok)
            fail(file_, line, "unterminated quoted text");
        if (!w.empty())
            parse_line(w, line);
    }
    if (timer_line_ != 0)
        timer_event_ = event_of(timer_event_name_, timer_line_);
}

void Machine::check()
{
    if (events_.empty() || states_.empty())
        fail(file_, 0, "no events or no states");
    if (hook_.empty())
        fail(file_, 0, "no entry hook (hook <function>)");
    if (timer_line_ == 0)
        fail(file_, 0, "no timer event (timeout <EVENT>)");
    if (transition_names_.count(0) && transition_names_[0] != prefix_ + "_transition___none")
        fail(file_, 0, "transition 0 must be " + prefix_ + "_transition___none");
    name_transition(0, prefix_ + "_transition___none", 0);

    // Group the rows by (state, event) and check each group.
    std::map<unsigned, const Row *> wildcard;
    for (const Row &r : rows_) {
        if (r.event == 0) {
            if (!r.guard.empty() || wildcard.count(r.state))
                fail(file_, r.line, "a state has at most one unguarded \"*\" row");
            wildcard[r.state] = &r;
            continue;
        }
        std::vector<const Row *> &g = pairs_[{r.state, r.event}];
        for (const Row *o : g) {
            if (r.guard.empty() || o->guard.empty())
                fail(file_, r.line,
                     "second row for " + states_[r.state - 1].name + " and " + events_[r.event - 1].name +
                         " (first at line " + std::to_string(o->line) + ")");
            if (o->guard != r.guard || o->nonzero == r.nonzero || g.size() >= 2)
                fail(file_, r.line, "a guarded pair is two rows of one guard, one nonzero and one zero");
        }
        g.push_back(&r);
    }
    for (const auto &[key, g] : pairs_)
        if (!g.front()->guard.empty() && g.size() != 2)
            fail(file_, g.front()->line, "guard " + g.front()->guard + " has no row for its other result");
    for (const auto &[state, r] : wildcard)
        for (const Event &e : events_)
            if (e.num != timer_event_ && !pairs_.count({state, e.num}))
                pairs_[{state, e.num}] = {r};

    // Every state is left somehow: by a row or by its completion transition.
    std::set<unsigned> has_row, has_completion;
    for (const auto &[key, g] : pairs_)
        has_row.insert(key.first);
    for (const Completion &c : completions_)
        has_completion.insert(c.state);
    for (const State &s : states_)
        if (s.num != 1 && !has_row.count(s.num) && !has_completion.count(s.num))
            fail(file_, s.line, "state " + s.name + " has no rows and no completion transition");

    // Completion chains end.
    for (const Completion &c : completions_) {
        unsigned s = c.target;
        for (size_t hops = 0;; ++hops) {
            if (hops > completions_.size())
                fail(file_, c.line, "completion transitions of " + states_[c.state - 1].name + " loop");
            const Completion *next = nullptr;
            for (const Completion &o : completions_)
                if (o.state == s)
                    next = &o;
            if (next == nullptr)
                break;
            s = next->target;
        }
    }

    // A state's time-out function is the action of its unguarded time-out row.
    for (const State &s : states_) {
        auto it = pairs_.find({s.num, timer_event_});
        std::string action;
        if (it != pairs_.end() && it->second.front()->guard.empty())
            action = it->second.front()->action;
        if (action != s.timeout)
            fail(file_, s.line,
                 "state " + s.name + " names time-out function \"" + s.timeout + "\" but its time-out row has \"" +
                     action + "\"");
    }

    // A state with a time limit has a row for the time-out it arms.
    for (const State &s : states_)
        if (s.limit > 0 && !pairs_.count({s.num, timer_event_}))
            fail(file_, s.line, "state " + s.name + " has a limit but no " + timer_event_name_ + " row");

    // Transition numbers run from 0 without a gap.
    unsigned last = transition_names_.rbegin()->first;
    for (unsigned n = 0; n <= last; ++n)
        if (!transition_names_.count(n))
            fail(file_, 0, "transition " + std::to_string(n) + " has no name");

    for (const Row &r : rows_) {
        if (!r.action.empty())
            actions_.insert(r.action);
        if (!r.guard.empty())
            guards_.insert(r.guard);
    }
    for (const State &s : states_)
        if (!s.entry.empty())
            actions_.insert(s.entry);
    for (const std::string &g : guards_)
        if (actions_.count(g) || g == hook_)
            fail(file_, 0, g + " is used both as a guard and as an action");
    if (actions_.count(hook_))
        fail(file_, hook_line_, hook_ + " is used both as the hook and as an action");
}

void Machine::write_header(const std::string &path) const
{
    std::ofstream o(path);
    const std::string P = prefix_;
    o << "/* Generated by fsmgen from " << file_ << "; do not edit. */\n#pragma once\n\n#include <stdint.h>\n\n"
      << "#ifdef __cplusplus\nextern \"C\" {\n#endif\n\nstruct " << P << "_instance;\n\n";
    o << "typedef enum " << P << "_event {\n    " << P << "_event___none = 0,\n";
    for (const Event &e : events_)
        o << "    " << e.name << " = " << e.num << ",\n";
    o << "    " << P << "_event___last = " << events_.size() + 1 << "\n} " << P << "_event_t;\n\n";
    o << "typedef enum " << P << "_state {\n    " << P << "_state___none = 0,\n";
    for (const State &s : states_)
        o << "    " << s.name << " = " << s.num << ",\n";
    o << "    " << P << "_state___last = " << states_.size() + 1 << "\n} " << P << "_state_t;\n\n";
    unsigned last = transition_names_.rbegin()->first;
    o << "typedef enum " << P << "_transition {\n";
    for (const auto &[n, name] : transition_names_)
        o << "    " << name << " = " << n << ",\n";
    o << "    " << P << "_transition___last = " << last + 1 << "\n} " << P << "_transition_t;\n\n";
    o << "#define " << upper(P) << "_EVENT_COUNT " << events_.size() << "u\n";
    o << "#define " << upper(P) << "_STATE_COUNT " << states_.size() << "u\n";
    o << "#define " << upper(P) << "_TRANSITION_COUNT " << last << "u\n";
    o << "#define " << upper(P) << "_TIMER_EVENT " << timer_event_name_ << "\n\n";
    o << "/* Posters: queue the event on the machine's FIFO set; 0, or -1 when it\n"
         " * cannot be queued. Callable from any thread. */\n";
    for (const Event &e : events_)
        o << "int32_t " << P << "_post_" << lower(e.name) << "(struct " << P
          << "_instance *m, uint32_t fifo, uint32_t arg);\n";
    o << "\n/* Transition functions: 0 taken, -1 no row in the current state, -2 no\n"
         " * valid current state, -4 no machine. Only on the loop thread. */\n";
    for (const Event &e : events_)
        o << "int32_t " << P << "_on_" << lower(e.name) << "(struct " << P << "_instance *m);\n";
    o << "\n/* Entry actions and transition actions, guards and the entry hook; each\n"
         " * takes the address of the instance's user-context field. */\n";
    for (const std::string &a : actions_)
        o << "void " << a << "(void *uctx);\n";
    for (const std::string &g : guards_)
        o << "int " << g << "(void *uctx);\n";
    o << "void " << hook_ << "(void *uctx, uint32_t transition, uint32_t state);\n";
    o << "\n#ifdef __cplusplus\n}\n#endif\n";
}

std::string c_string(const std::string &quoted_or_plain)
{
    return quoted_or_plain.empty() || quoted_or_plain[0] != '"' ? "\"" + quoted_or_plain + "\"" : quoted_or_plain;
}

void Machine::write_source(const std::string &path) const
{
    std::ofstream o(path);
    const std::string P = prefix_;
    const std::string H = P + "_gen.h";
    o << "// Generated by fsmgen from " << file_ << "; do not edit.\n#include \"" << H
      << "\"\n#include \"fsm_table.h\"\n\n";

    // Weak defaults.
    for (const std::string &a : actions_)
        o << "extern \"C\" __attribute__((weak)) void " << a << "(void *)\n{\n    fsm_not_built(\"" << a << "\");\n}\n";
    for (const std::string &g : guards_)
        o << "extern \"C\" __attribute__((weak)) int " << g << "(void *)\n{\n    fsm_not_built(\"" << g
          << "\");\n    return 0;\n}\n";
    o << "extern \"C\" __attribute__((weak)) void " << hook_ << "(void *, uint32_t, uint32_t)\n{\n    fsm_not_built(\""
      << hook_ << "\");\n}\n\nnamespace\n{\n\n";

    unsigned last = transition_names_.rbegin()->first;
    o << "const char *const event_names[] = {\"" << P << "_event___none\",\n";
    for (const Event &e : events_)
        o << "    \"" << e.name << "\",\n";
    o << "    \"" << P << "_event___last\"};\n";
    o << "const char *const event_descriptions[] = {\"\",\n";
    for (const Event &e : events_)
        o << "    " << c_string(e.desc) << ",\n";
    o << "    \"\"};\n";
    o << "const char *const state_names[] = {\"" << P << "_state___none\",\n";
    for (const State &s : states_)
        o << "    \"" << s.name << "\",\n";
    o << "    \"" << P << "_state___last\"};\n";
    o << "const char *const state_descriptions[] = {\"\",\n";
    for (const State &s : states_)
        o << "    " << c_string(s.desc) << ",\n";
    o << "    \"\"};\n";
    o << "const char *const transition_names[] = {\n";
    for (const auto &[n, name] : transition_names_)
        o << "    \"" << name << "\",\n";
    o << "    \"" << P << "_transition___last\"};\n\n";

    // Steps: one per (transition, target, action) used; rows refer to them.
    std::vector<std::string> steps;
    std::map<std::string, size_t> step_index;
    auto step = [&](unsigned num, unsigned target, const std::string &action) {
        std::string key = "{" + std::to_string(num) + ", " + std::to_string(target) + ", " +
                          (action.empty() ? "nullptr" : action) + "}";
        auto it = step_index.find(key);
        if (it != step_index.end())
            return it->second;
        step_index[key] = steps.size();
        steps.push_back(key);
        return steps.size() - 1;
    };
    std::vector<std::string> rows;
    std::map<std::pair<unsigned, unsigned>, size_t> pair_row;
    std::map<const Row *, size_t> wildcard_row;
    for (const auto &[key, g] : pairs_) {
        const Row *first = g.front();
        if (g.size() == 1 && first->event == 0) {
            auto it = wildcard_row.find(first);
            if (it != wildcard_row.end()) {
                pair_row[key] = it->second;
                continue;
            }
        }
        std::string row;
        if (first->guard.empty()) {
            row = "{nullptr, " + std::to_string(step(first->num, first->target, first->action)) + ", 0}";
        } else {
            const Row *nz = g[0]->nonzero ? g[0] : g[1];
            const Row *z = g[0]->nonzero ? g[1] : g[0];
            row = "{" + first->guard + ", " + std::to_string(step(nz->num, nz->target, nz->action)) + ", " +
                  std::to_string(step(z->num, z->target, z->action)) + "}";
        }
        pair_row[key] = rows.size();
        if (first->event == 0)
            wildcard_row[first] = rows.size();
        rows.push_back(row);
    }
    std::vector<std::string> completion(states_.size() + 2, "-1");
    for (const Completion &c : completions_)
        completion[c.state] = std::to_string(step(c.num, c.target, ""));

    o << "const fsm_step steps[] = {\n";
    for (const std::string &s : steps)
        o << "    " << s << ",\n";
    o << "};\n\nconst fsm_row rows[] = {\n";
    for (const std::string &r : rows)
        o << "    " << r << ",\n";
    o << "};\n\nconst fsm_state_entry states[] = {{nullptr, -1, -1, 0},\n";
    for (const State &s : states_)
        o << "    {" << (s.entry.empty() ? "nullptr" : s.entry) << ", " << completion[s.num] << ", " << s.limit << ", "
          << (s.checkpoint ? 1 : 0) << "},\n";
    o << "    {nullptr, -1, -1, 0}};\n\n";
    o << "const int16_t pair_rows[" << states_.size() + 2 << "][" << events_.size() + 2 << "] = {\n";
    for (unsigned s = 0; s <= states_.size() + 1; ++s) {
        o << "    {";
        for (unsigned e = 0; e <= events_.size() + 1; ++e) {
            auto it = pair_row.find({s, e});
            o << (e ? ", " : "") << (it == pair_row.end() ? -1 : static_cast<long>(it->second));
        }
        o << "},\n";
    }
    o << "};\n\n";
    o << "} // namespace\n\nextern const fsm_machine_table " << P << "_table = {\n"
      << "    " << events_.size() << ", " << states_.size() << ", " << last << ", " << timer_event_ << ",\n"
      << "    event_names, event_descriptions, state_names, state_descriptions, transition_names,\n"
      << "    steps, rows, states, &pair_rows[0][0], " << hook_ << "};\n";
}

void Machine::write_posters(const std::string &path) const
{
    std::ofstream o(path);
    const std::string P = prefix_;
    o << "// Generated by fsmgen from " << file_ << "; do not edit.\n#include \"" << P << "_gen.h\"\n"
      << "#include \"fsm_table.h\"\n\n";
    for (const Event &e : events_) {
        std::string l = lower(e.name);
        o << "extern \"C\" int32_t " << P << "_post_" << l << "(" << P
          << "_instance *m, uint32_t fifo, uint32_t arg)\n{\n    return fsm_post(m, fifo, arg, " << e.num << ");\n}\n";
        o << "extern \"C\" int32_t " << P << "_on_" << l << "(" << P << "_instance *m)\n{\n    return fsm_take(m, "
          << e.num << ");\n}\n";
    }
    o << "\nextern const fsm_on_fn " << P << "_on_event[] = {nullptr,\n";
    for (const Event &e : events_)
        o << "    " << P << "_on_" << lower(e.name) << ",\n";
    o << "    nullptr};\n";
}

void Machine::write_recorders(const std::string &path) const
{
    std::ofstream o(path);
    o << "// Generated by fsmgen from " << file_ << "; do not edit.\n// Strong definitions that report every call.\n"
      << "#include \"" << prefix_ << "_gen.h\"\n\n"
      << "int fsm_test_record(const char *name, void *uctx, uint32_t transition, uint32_t state);\n\n";
    for (const std::string &a : actions_)
        o << "extern \"C\" void " << a << "(void *uctx)\n{\n    fsm_test_record(\"" << a << "\", uctx, 0, 0);\n}\n";
    for (const std::string &g : guards_)
        o << "extern \"C\" int " << g << "(void *uctx)\n{\n    return fsm_test_record(\"" << g
          << "\", uctx, 0, 0);\n}\n";
    o << "extern \"C\" void " << hook_ << "(void *uctx, uint32_t transition, uint32_t state)\n{\n    fsm_test_record(\""
      << hook_ << "\", uctx, transition, state);\n}\n";
}

} // namespace

int main(int argc, char **argv)
{
    if (argc != 4 && !(argc == 6 && std::string(argv[4]) == "--recorders")) {
        std::fprintf(stderr, "usage: fsmgen <description> <output dir> <prefix> [--recorders <file>]\n");
        return 2;
    }
    Machine m(argv[1], argv[3]);
    m.read();
    m.check();
    if (argc == 6) {
        m.write_recorders(argv[5]);
        return 0;
    }
    std::string dir = argv[2];
    m.write_header(dir + "/" + argv[3] + "_gen.h");
    m.write_source(dir + "/" + argv[3] + "_gen.cpp");
    m.write_posters(dir + "/" + argv[3] + "_gen_post.cpp");
    return 0;
}

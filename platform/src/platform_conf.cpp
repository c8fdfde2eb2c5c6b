// Platform identity read from the simulated router's configuration file.
#include "platform.h"

#include "rcode.h"

#include <arpa/inet.h>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

namespace {

const char *const k_card_names[] = {"rp", "drp", "lc", "sc", "sp"};

struct Node {
    std::string name;
    uint32_t id = 0;
    uint32_t card_type = PLATFORM_CARD_RP;
    uint32_t card_class = 0;
    uint32_t address = 0;
    std::string instances;
    bool daemon = false;
};

struct Config {
    uint32_t number = 1;
    std::string platform_name = "quilvane";
    int platform_type = 0;
    bool centralized = true;
    bool rp_plus_datapath = false;
    bool simulation = true;
    uint32_t mcast7 = 0, mcast8 = 0;
    std::map<std::string, std::vector<std::string>> archs;
    std::string vrf_exec_cmd;
    uint32_t batch_size = 64;
    std::string admin_endpoint;
    std::vector<Node> nodes;
    size_t self = 0;
};

std::string trim(std::string s)
{
    const char *ws = " \t\r\n";
    s.erase(0, s.find_first_not_of(ws));
    auto e = s.find_last_not_of(ws);
    s.erase(e == std::string::npos ? 0 : e + 1);
    return s;
}

bool truthy(const std::string &v) { return v == "yes" || v == "true" || v == "1" || v == "on"; }

std::optional<uint32_t> parse_u32(const std::string &v)
{
    if (v.empty())
        return std::nullopt;
    char *end = nullptr;
    errno = 0;
    unsigned long x = std::strtoul(v.c_str(), &end, 0);
    if (errno || *end != '\0' || x > 0xffffffffUL)
        return std::nullopt;
    return static_cast<uint32_t>(x);
}

std::optional<uint32_t> parse_ipv4(const std::string &v)
{
    in_addr a{};
    if (inet_pton(AF_INET, v.c_str(), &a) != 1)
        return std::nullopt;
    return ntohl(a.s_addr);
}

uint32_t ipv4(uint32_t a, uint32_t b, uint32_t c, uint32_t d)
{
    return (a & 0xff) << 24 | (b & 0xff) << 16 | (c & 0xff) << 8 | (d & 0xff);
}

std::vector<std::string> split_words(const std::string &v)
{
    std::vector<std::string> out;
    std::string w;
    for (char c : v) {
        if (c == ' ' || c == ',' || c == '\t') {
            if (!w.empty())
                out.push_back(w);
            w.clear();
        } else {
            w += c;
        }
    }
    if (!w.empty())
        out.push_back(w);
    return out;
}

struct NodeFields {
    uint32_t rack = 0, slot = 0, instance = 0, vm = 0;
    std::optional<uint32_t> address;
};

// Reads the file; an unreadable file named explicitly is an error.
uint64_t load(Config &cfg)
{
    cfg = Config{};
    const char *path = getenv("SWDEPLOY_ROUTER_CONF");
    std::vector<std::pair<Node, NodeFields>> nodes;
    if (path && *path) {
        std::ifstream in(path);
        if (!in)
            return RC_MAKE_ERRNO(RC_FAC_INSTLIB, ENOENT);
        std::string line, section;
        Node *cur = nullptr;
        NodeFields *curf = nullptr;
        while (std::getline(in, line)) {
            auto hash = line.find('#');
            if (hash != std::string::npos)
                line.erase(hash);
            line = trim(line);
            if (line.empty())
                continue;
            if (line.front() == '[' && line.back() == ']') {
                section = trim(line.substr(1, line.size() - 2));
                cur = nullptr;
                curf = nullptr;
                if (section.rfind("node ", 0) == 0) {
                    nodes.emplace_back();
                    cur = &nodes.back().first;
                    curf = &nodes.back().second;
                    cur->name = trim(section.substr(5));
                }
                continue;
            }
            auto eq = line.find('=');
            if (eq == std::string::npos)
                return RC_MAKE_ERRNO(RC_FAC_INSTLIB, EINVAL);
            std::string k = trim(line.substr(0, eq)), v = trim(line.substr(eq + 1));
            if (section == "router") {
                if (k == "number") {
                    auto n = parse_u32(v);
                    if (!n || *n > 255)
                        return RC_MAKE_ERRNO(RC_FAC_INSTLIB, EINVAL);
                    cfg.number = *n;
                } else if (k == "platform") {
                    cfg.platform_name = v;
                } else if (k == "platform_type") {
                    cfg.platform_type = static_cast<int>(parse_u32(v).value_or(0));
                } else if (k == "chassis") {
                    cfg.centralized = v != "distributed";
                } else if (k == "rp_plus_datapath") {
                    cfg.rp_plus_datapath = truthy(v);
                } else if (k == "simulation") {
                    cfg.simulation = truthy(v);
                } else if (k == "mcast_7" || k == "mcast_8") {
                    auto a = parse_ipv4(v);
                    if (!a)
                        return RC_MAKE_ERRNO(RC_FAC_INSTLIB, EINVAL);
                    (k == "mcast_7" ? cfg.mcast7 : cfg.mcast8) = *a;
                } else if (k.rfind("archs.", 0) == 0) {
                    cfg.archs[k.substr(6)] = split_words(v);
                } else if (k == "vrf_exec_cmd") {
                    cfg.vrf_exec_cmd = v;
                } else if (k == "pkgdist_batch_size") {
                    cfg.batch_size = parse_u32(v).value_or(cfg.batch_size);
                } else if (k == "admin_endpoint") {
                    cfg.admin_endpoint = v;
                }
            } else if (cur) {
                std::optional<uint32_t> n = parse_u32(v);
                if (k == "rack" || k == "slot" || k == "instance" || k == "vm") {
                    if (!n || *n > 255)
                        return RC_MAKE_ERRNO(RC_FAC_INSTLIB, EINVAL);
                    (k == "rack" ? curf->rack : k == "slot" ? curf->slot : k == "instance" ? curf->instance : curf->vm) = *n;
                } else if (k == "card_type") {
                    bool ok = false;
                    for (uint32_t i = 0; i < 5; ++i)
                        if (v == k_card_names[i]) {
                            cur->card_type = i;
                            ok = true;
                        }
                    if (!ok)
                        return RC_MAKE_ERRNO(RC_FAC_INSTLIB, EINVAL);
                } else if (k == "card_class") {
                    cur->card_class = n.value_or(0);
                } else if (k == "instances") {
                    cur->instances = v;
                } else if (k == "daemon") {
                    cur->daemon = truthy(v);
                } else if (k == "address") {
                    curf->address = parse_ipv4(v);
                    if (!curf->address)
                        return RC_MAKE_ERRNO(RC_FAC_INSTLIB, EINVAL);
                }
            }
        }
    }
    if (nodes.empty()) {
        Node rp;
        rp.name = "0/RP0/VM0";
        rp.daemon = true;
        rp.card_class = 1;
        nodes.emplace_back(rp, NodeFields{});
    }
    if (cfg.mcast7 == 0)
        cfg.mcast7 = ipv4(239, 255, cfg.number, 7);
    if (cfg.mcast8 == 0)
        cfg.mcast8 = ipv4(239, 255, cfg.number, 8);
    if (cfg.archs.find("TOLV_SUPPORTED_ARCHS") == cfg.archs.end())
        cfg.archs["TOLV_SUPPORTED_ARCHS"] = {"x86_64"};
    if (cfg.archs.find("ZORV_SUPPORTED_ARCHS") == cfg.archs.end())
        cfg.archs["ZORV_SUPPORTED_ARCHS"] = {"x86_64"};
    for (auto &[n, f] : nodes) {
        if (f.slot >= 32 || f.instance >= 16 || f.vm >= 15) {
            if (!f.address)
                return RC_MAKE_ERRNO(RC_FAC_INSTLIB, ERANGE);
        }
        n.id = nodeid_make(f.rack, f.slot, f.instance, f.vm);
        n.address = f.address ? *f.address : ipv4(127, cfg.number, f.rack * 32 + f.slot, f.instance * 16 + f.vm + 1);
        for (const auto &o : cfg.nodes)
            if (o.id == n.id || o.address == n.address || o.name == n.name)
                return RC_MAKE_ERRNO(RC_FAC_INSTLIB, EEXIST);
        cfg.nodes.push_back(n);
    }
    const char *me = getenv("SWDEPLOY_NODE");
    std::optional<size_t> self;
    for (size_t i = 0; i < cfg.nodes.size() && !self; ++i)
        if (me && *me ? cfg.nodes[i].name == me : cfg.nodes[i].daemon)
            self = i;
    if (!self && me && *me)
        return RC_MAKE_ERRNO(RC_FAC_INSTLIB, ENOENT);
    cfg.self = self.value_or(0);
    return 0;
}

std::mutex g_lock;
std::shared_ptr<const Config> g_cfg;
uint64_t g_cfg_rc = 0;
std::string g_key; // environment the cache was read with

std::string env_key()
{
    const char *p = getenv("SWDEPLOY_ROUTER_CONF");
    const char *n = getenv("SWDEPLOY_NODE");
    return std::string(p ? p : "") + '\n' + (n ? n : "");
}

// The configuration for the current environment, read once per change of
// the environment variables that select it.
std::shared_ptr<const Config> config(uint64_t *rc = nullptr)
{
    std::lock_guard lk(g_lock);
    std::string key = env_key();
    if (!g_cfg || key != g_key) {
        auto c = std::make_shared<Config>();
        g_cfg_rc = load(*c);
        g_cfg = g_cfg_rc == 0 ? std::move(c) : nullptr;
        g_key = key;
    }
    if (rc)
        *rc = g_cfg_rc;
    return g_cfg;
}

const Node *find_node(const Config &c, uint32_t id)
{
    for (const auto &n : c.nodes)
        if (n.id == id)
            return &n;
    return nullptr;
}

// Names and other texts returned to C callers must outlive the cache.
const char *keep_text(const std::string &s)
{
    static std::mutex m;
    static std::map<std::string, std::unique_ptr<std::string>> texts;
    std::lock_guard lk(m);
    auto &slot = texts[s];
    if (!slot)
        slot = std::make_unique<std::string>(s);
    return slot->c_str();
}

} // namespace

extern "C" const char *platform_card_type_name(uint32_t t) { return t < 5 ? k_card_names[t] : nullptr; }

extern "C" uint64_t platform_init(void)
{
    uint64_t rc = 0;
    config(&rc);
    return rc;
}

extern "C" void platform_reload(void)
{
    std::lock_guard lk(g_lock);
    g_cfg.reset();
}

#define WITH_CONFIG(c)             \
    uint64_t rc_ = 0;              \
    auto c = config(&rc_);         \
    if (!c)                        \
        return rc_

extern "C" uint64_t platform_get_my_nodeid(uint32_t *nodeid)
{
    if (!nodeid)
        return RC_INSTLIB_NULL_ARG;
    WITH_CONFIG(c);
    *nodeid = c->nodes[c->self].id;
    return 0;
}

extern "C" uint64_t platform_get_my_cardtype(uint32_t *card_type)
{
    if (!card_type)
        return RC_INSTLIB_NULL_ARG;
    WITH_CONFIG(c);
    *card_type = c->nodes[c->self].card_type;
    return 0;
}

extern "C" bool platform_is_centralized(void)
{
    auto c = config();
    return c ? c->centralized : true;
}

extern "C" bool platform_am_i_rp_plus_datapath(void)
{
    auto c = config();
    return c ? c->rp_plus_datapath : false;
}

extern "C" int platform_get_type(void)
{
    auto c = config();
    return c ? c->platform_type : 0;
}

extern "C" const char *platform_get_name(void)
{
    auto c = config();
    return c ? keep_text(c->platform_name) : nullptr;
}

extern "C" bool platform_is_sim_platform(void)
{
    auto c = config();
    return c ? c->simulation : false;
}

extern "C" uint32_t platform_get_router_number(void)
{
    auto c = config();
    return c ? c->number : 0;
}

extern "C" uint64_t platform_get_mcast_ip(uint32_t group_id, uint32_t *addr)
{
    if (!addr)
        return RC_INSTLIB_NULL_ARG;
    WITH_CONFIG(c);
    if (group_id == 7)
        *addr = c->mcast7;
    else if (group_id == 8)
        *addr = c->mcast8;
    else
        return RC_MAKE_ERRNO(RC_FAC_INSTLIB, EINVAL);
    return 0;
}

extern "C" uint64_t platform_get_supported_architectures(const char *key, char ***archs, uint32_t *count)
{
    if (!key || !archs || !count)
        return RC_INSTLIB_NULL_ARG;
    WITH_CONFIG(c);
    auto it = c->archs.find(key);
    if (it == c->archs.end())
        return RC_MAKE_ERRNO(RC_FAC_INSTLIB, ENOENT);
    auto **arr = static_cast<char **>(calloc(it->second.size() + 1, sizeof(char *)));
    if (!arr)
        return RC_INSTLIB_NOMEM;
    for (size_t i = 0; i < it->second.size(); ++i) {
        arr[i] = strdup(it->second[i].c_str());
        if (!arr[i]) {
            platform_free_string_array(arr, static_cast<uint32_t>(i));
            return RC_INSTLIB_NOMEM;
        }
    }
    *archs = arr;
    *count = static_cast<uint32_t>(it->second.size());
    return 0;
}

extern "C" void platform_free_string_array(char **arr, uint32_t count)
{
    if (!arr)
        return;
    for (uint32_t i = 0; i < count; ++i)
        free(arr[i]);
    free(arr);
}

extern "C" const char *platform_get_vrf_exec_cmd(int)
{
    auto c = config();
    return c ? keep_text(c->vrf_exec_cmd) : "";
}

extern "C" uint64_t platform_get_pkgdist_batch_size(uint32_t *batch_size)
{
    if (!batch_size)
        return RC_INSTLIB_NULL_ARG;
    WITH_CONFIG(c);
    *batch_size = c->batch_size;
    return 0;
}

extern "C" const char *platform_get_admin_endpoint(void)
{
    auto c = config();
    return c ? keep_text(c->admin_endpoint) : "";
}

extern "C" uint32_t platform_node_count(void)
{
    auto c = config();
    return c ? static_cast<uint32_t>(c->nodes.size()) : 0;
}

extern "C" uint64_t platform_node_at(uint32_t index, uint32_t *nodeid)
{
    if (!nodeid)
        return RC_INSTLIB_NULL_ARG;
    WITH_CONFIG(c);
    if (index >= c->nodes.size())
        return RC_MAKE_ERRNO(RC_FAC_INSTLIB, ERANGE);
    *nodeid = c->nodes[index].id;
    return 0;
}

extern "C" uint64_t platform_node_card_type(uint32_t nodeid, uint32_t *card_type)
{
    if (!card_type)
        return RC_INSTLIB_NULL_ARG;
    WITH_CONFIG(c);
    const Node *n = find_node(*c, nodeid);
    if (!n)
        return RC_MAKE_ERRNO(RC_FAC_INSTLIB, ENOENT);
    *card_type = n->card_type;
    return 0;
}

extern "C" uint64_t platform_node_card_class(uint32_t nodeid, uint32_t *card_class)
{
    if (!card_class)
        return RC_INSTLIB_NULL_ARG;
    WITH_CONFIG(c);
    const Node *n = find_node(*c, nodeid);
    if (!n)
        return RC_MAKE_ERRNO(RC_FAC_INSTLIB, ENOENT);
    *card_class = n->card_class;
    return 0;
}

extern "C" bool platform_node_runs_daemon(uint32_t nodeid)
{
    auto c = config();
    const Node *n = c ? find_node(*c, nodeid) : nullptr;
    return n && n->daemon;
}

extern "C" const char *platform_node_instances(uint32_t nodeid)
{
    auto c = config();
    const Node *n = c ? find_node(*c, nodeid) : nullptr;
    return n ? keep_text(n->instances) : "";
}

extern "C" uint32_t nodeid_make(uint32_t rack, uint32_t slot, uint32_t instance, uint32_t vm_instance)
{
    return (rack & 0xff) << 24 | (slot & 0xff) << 16 | (instance & 0xff) << 8 | (vm_instance & 0xff);
}

extern "C" uint64_t nodeid_extract_fields(uint32_t nodeid, uint32_t *rack, uint32_t *slot, uint32_t *instance)
{
    if (!rack || !slot || !instance)
        return RC_INSTLIB_NULL_ARG;
    *rack = nodeid >> 24;
    *slot = (nodeid >> 16) & 0xff;
    *instance = (nodeid >> 8) & 0xff;
    return 0;
}

extern "C" uint64_t nodeid_extract_vm_inst_fields(uint32_t nodeid, uint32_t *vm_instance)
{
    if (!vm_instance)
        return RC_INSTLIB_NULL_ARG;
    *vm_instance = nodeid & 0xff;
    return 0;
}

extern "C" uint64_t nodeid_to_str_external(uint32_t nodeid, char *buf, size_t len)
{
    if (!buf || len == 0)
        return RC_INSTLIB_NULL_ARG;
    auto c = config();
    const Node *n = c ? find_node(*c, nodeid) : nullptr;
    std::string s = n ? n->name
                      : std::to_string(nodeid >> 24) + "/" + std::to_string((nodeid >> 16) & 0xff) + "/" +
                            std::to_string((nodeid >> 8) & 0xff) + "/" + std::to_string(nodeid & 0xff);
    if (s.size() + 1 > len) {
        buf[0] = '\0';
        return RC_MAKE_ERRNO(RC_FAC_INSTLIB, ENOSPC);
    }
    std::memcpy(buf, s.c_str(), s.size() + 1);
    return 0;
}

extern "C" uint64_t nodeid_from_str_external(const char *name, uint32_t *nodeid)
{
    if (!name || !nodeid)
        return RC_INSTLIB_NULL_ARG;
    WITH_CONFIG(c);
    for (const auto &n : c->nodes) {
        if (n.name == name) {
            *nodeid = n.id;
            return 0;
        }
    }
    unsigned r, s, i, v;
    char tail;
    if (std::sscanf(name, "%u/%u/%u/%u%c", &r, &s, &i, &v, &tail) == 4 && r < 256 && s < 256 && i < 256 && v < 256) {
        *nodeid = nodeid_make(r, s, i, v);
        return 0;
    }
    return RC_MAKE_ERRNO(RC_FAC_INSTLIB, ENOENT);
}

extern "C" uint64_t nodeid_to_InternalEtherIPAddr(uint32_t nodeid, uint32_t *ip)
{
    if (!ip)
        return RC_INSTLIB_NULL_ARG;
    WITH_CONFIG(c);
    const Node *n = find_node(*c, nodeid);
    if (!n)
        return RC_MAKE_ERRNO(RC_FAC_INSTLIB, ENOENT);
    *ip = n->address;
    return 0;
}

extern "C" uint64_t nodeid_from_InternalEtherIPAddr(uint32_t ip, uint32_t *nodeid)
{
    if (!nodeid)
        return RC_INSTLIB_NULL_ARG;
    WITH_CONFIG(c);
    for (const auto &n : c->nodes) {
        if (n.address == ip) {
            *nodeid = n.id;
            return 0;
        }
    }
    return RC_MAKE_ERRNO(RC_FAC_INSTLIB, ENOENT);
}

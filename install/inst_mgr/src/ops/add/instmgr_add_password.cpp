// ADD_GET_PASSWORD: the password of an sftp or ftp source, from the source
// text or from the user. The kept copy is quoted for a single-quoted shell
// word; unless the bypass marker exists it is enciphered in process into a
// new private scratch file (the form "openssl enc -aes-256-cbc -a -salt"
// writes and "openssl enc -d" reads) under a pass phrase drawn at random for
// this add, and the kept copy becomes "XXXXXX". The download script gets the
// file by argument and the pass phrase on its secret descriptor only.
#include "ops/add/instmgr_add.h"

#include "core/instmgr_daemon.h"
#include "core/instmgr_instcmd.h"
#include "inst_safety.h"
#include "swd/loop.hpp"
#include "swd/secret.hpp"

#include <openssl/evp.h>
#include <openssl/rand.h>

#include <climits>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace
{
constexpr const char *k_bypass_marker = "/tmp/enc_pwd_bypass";
constexpr const char *k_masked = "XXXXXX";

// "'" becomes "'\''": the form a single-quoted shell word needs.
std::string quote_kept(const char *password)
{
    std::string kept;
    for (const char *p = password; *p != '\0'; ++p) {
        if (*p == '\'')
            kept += "'\\''";
        else
            kept += *p;
    }
    return kept;
}

void wipe(std::string &s)
{
    if (!s.empty())
        explicit_bzero(s.data(), s.size());
    s.clear();
}

// A password on its way to the reactor, wiped with the object.
struct Secret {
    explicit Secret(const char *p) : text(p) {}
    ~Secret() { wipe(text); }
    Secret(const Secret &) = delete;
    Secret &operator=(const Secret &) = delete;
    std::string text;
};

// Base64 in lines of 64 characters, each ended by a newline, as openssl's
// "-a" writes it.
std::string base64_lines(const std::vector<unsigned char> &data)
{
    std::string out;
    for (size_t off = 0; off < data.size(); off += 48) {
        size_t n = std::min<size_t>(48, data.size() - off);
        unsigned char line[65];
        int len = EVP_EncodeBlock(line, data.data() + off, static_cast<int>(n));
        out.append(reinterpret_cast<char *>(line), static_cast<size_t>(len));
        out += '\n';
    }
    return out;
}

// "Salted__", the salt and the AES-256-CBC cipher text of `plain` under the
// key and IV that EVP_BytesToKey derives from the pass phrase with SHA-256
// (openssl enc's defaults), in Base64 lines. Empty on failure.
std::string encipher(const std::string &plain, const std::string &phrase)
{
    unsigned char salt[8], key[32], iv[16];
    if (RAND_bytes(salt, sizeof salt) != 1)
        return "";
    if (EVP_BytesToKey(EVP_aes_256_cbc(), EVP_sha256(), salt, reinterpret_cast<const unsigned char *>(phrase.data()),
                       static_cast<int>(phrase.size()), 1, key, iv) != 32)
        return "";
    std::vector<unsigned char> out(16 + plain.size() + 16);
    std::memcpy(out.data(), "Salted__", 8);
    std::memcpy(out.data() + 8, salt, 8);
    EVP_CIPHER_CTX *ctx = EVP_CIPHER_CTX_new();
    int n1 = 0, n2 = 0;
    bool ok = ctx != nullptr && EVP_EncryptInit_ex(ctx, EVP_aes_256_cbc(), nullptr, key, iv) == 1 &&
              EVP_EncryptUpdate(ctx, out.data() + 16, &n1, reinterpret_cast<const unsigned char *>(plain.data()),
                                static_cast<int>(plain.size())) == 1 &&
              EVP_EncryptFinal_ex(ctx, out.data() + 16 + n1, &n2) == 1;
    EVP_CIPHER_CTX_free(ctx);
    explicit_bzero(key, sizeof key);
    explicit_bzero(iv, sizeof iv);
    if (!ok)
        return "";
    out.resize(16 + static_cast<size_t>(n1 + n2));
    return base64_lines(out);
}

// A fresh pass phrase: 32 random bytes in hexadecimal.
std::string new_phrase()
{
    unsigned char raw[32];
    if (RAND_bytes(raw, sizeof raw) != 1)
        return "";
    static const char hex[] = "0123456789abcdef";
    std::string s;
    for (unsigned char b : raw) {
        s += hex[b >> 4];
        s += hex[b & 15];
    }
    explicit_bzero(raw, sizeof raw);
    return s;
}

// Writes the enciphered kept copy into a new 0600 file of the scratch
// directory; the file and the phrase go into the record. False on failure
// (logged; the download then fails).
bool store_enciphered(instmgr_fsm_operation &op, std::string &kept)
{
    std::string phrase = new_phrase();
    std::string plain = kept + "\n";
    std::string text = phrase.empty() ? std::string() : encipher(plain, phrase);
    wipe(plain);
    if (text.empty()) {
        INSTMGR_LOG("ERROR! Failed to encipher the password\n");
        wipe(phrase);
        return false;
    }
    char path[PATH_MAX];
    int fd = inst_scratch_mkstemp("enc_pwd", path, sizeof path);
    bool ok = fd >= 0 && ::fchmod(fd, 0600) == 0 && ::write(fd, text.data(), text.size()) == ssize_t(text.size());
    if (fd >= 0)
        ::close(fd);
    if (!ok) {
        INSTMGR_LOG("ERROR! Failed to write the enciphered password\n");
        if (fd >= 0)
            ::unlink(path);
        wipe(phrase);
        return false;
    }
    op.add_pwd_file = strdup(path);
    op.add_pwd_key = strdup(phrase.c_str());
    wipe(phrase);
    return op.add_pwd_file != nullptr && op.add_pwd_key != nullptr;
}

// The answer on the reactor: the kept copy, the enciphered file, the next
// state. `password` is null when no password came.
void take_password(std::string *password)
{
    instmgr_fsm_operation *op = gl.fctx;
    // An answer that comes after the time-out or an abort finds the machine
    // elsewhere and is dropped.
    if (op == nullptr || gl.fsm_state != ADD_GET_PASSWORD) {
        INSTMGR_LOG("%s: password answer after the state was left, ignored\n", "instmgr_set_sftp_passwd");
        return;
    }
    instmgr_fsm_stop_timer();
    if (password == nullptr || op == nullptr || password->empty()) {
        instmgr_step::fail_step("because input password empty or invalid");
        return;
    }
    std::string kept = quote_kept(password->c_str());
    instmgr_add::drop_password_file(*op);
    if (op->add_enc_pwd != nullptr) {
        explicit_bzero(op->add_enc_pwd, std::strlen(op->add_enc_pwd));
        std::free(op->add_enc_pwd);
        op->add_enc_pwd = nullptr;
    }
    if (!inst_marker_exists(k_bypass_marker)) {
        store_enciphered(*op, kept);
        wipe(kept);
        kept = k_masked;
    }
    op->add_enc_pwd = strdup(kept.c_str());
    wipe(kept);
    if (op->add_enc_pwd == nullptr) {
        instmgr_step::fail_step("because input password empty or invalid");
        return;
    }
    INSTMGR_FSM_POST(EV_INST_STATE_SUCCESS, ev_inst_state_success);
}
} // namespace

void instmgr_add::drop_password_file(instmgr_fsm_operation &op)
{
    if (op.add_pwd_file != nullptr) {
        ::unlink(op.add_pwd_file);
        std::free(op.add_pwd_file);
        op.add_pwd_file = nullptr;
    }
    if (op.add_pwd_key != nullptr) {
        explicit_bzero(op.add_pwd_key, std::strlen(op.add_pwd_key));
        std::free(op.add_pwd_key);
        op.add_pwd_key = nullptr;
    }
}

extern "C" void instmgr_fsm_add_get_password(void *)
{
    char *password = nullptr;
    uint32_t given = 0;
    if (instmgr_add_parse_for_sftp_ftp(&password, &given) != 0) {
        instmgr_step::fail_step("in parsing input");
        return;
    }
    if (given != 0) {
        instmgr_set_sftp_passwd(password);
        if (password != nullptr) {
            explicit_bzero(password, std::strlen(password));
            std::free(password);
        }
        return;
    }
    INSTMGR_LOG("prompt for password is needed\n");
    instmgr_fsm_get_password("password:", reinterpret_cast<uint64_t>(&instmgr_set_sftp_passwd));
}

extern "C" void instmgr_fsm_add_get_password_timeout(void *)
{
    instmgr_log_internal('I', gl.sync_op, "Timeout while waiting for password from user\n");
}

extern "C" uint64_t instmgr_add_parse_for_sftp_ftp(char **password, uint32_t *given)
{
    INSTMGR_LOG("Entered in %s\n", __func__);
    instmgr_fsm_operation *op = gl.fctx;
    if (password == nullptr || given == nullptr || op == nullptr || op->add_src == nullptr)
        return INSTCOMM_RC_NOMEM;
    *password = nullptr;
    *given = 0;
    std::string src = op->add_src;
    // The password is the user information's after its first ':', wherever
    // the source names a port, a VRF or a directory.
    std::optional<swd::SecretSpan> span = swd::source_password(src);
    if (!span) {
        INSTMGR_LOG("Prompt for password is needed\n");
        return 0;
    }
    std::string before = src.substr(0, span->end), rest = src.substr(span->end);
    size_t colon = span->begin - 1;
    INSTMGR_LOG("Password is present\n");
    *password = strdup(before.c_str() + colon + 1);
    explicit_bzero(before.data() + colon, before.size() - colon);
    before.resize(colon);
    char *new_src = strdup((before + rest).c_str());
    if (*password == nullptr || new_src == nullptr) {
        std::free(*password);
        *password = nullptr;
        std::free(new_src);
        return INSTCOMM_RC_NULL;
    }
    explicit_bzero(op->add_src, std::strlen(op->add_src));
    std::free(op->add_src);
    op->add_src = new_src;
    explicit_bzero(src.data(), src.size());
    // The file table was made from the source with the password in it: its
    // paths (which error texts show) are made again without it.
    for (uint32_t i = 0; i < op->add_file_cnt && i < op->add_pkg_cnt; ++i) {
        char *path = strdup((std::string(new_src) + op->add_pkgs[i]).c_str());
        if (path == nullptr)
            return INSTCOMM_RC_NOMEM;
        explicit_bzero(op->add_files[i], std::strlen(op->add_files[i]));
        std::free(op->add_files[i]);
        op->add_files[i] = path;
    }
    *given = 1;
    return 0;
}

extern "C" void instmgr_set_sftp_passwd(const char *password)
{
    // The answer may arrive on the service thread (its text is wiped when
    // this returns): a copy goes to the reactor, which stops the timer and
    // moves the state on.
    auto copy = password != nullptr ? std::make_unique<Secret>(password) : nullptr;
    reactor_t *loop = gl.reactor_loop;
    if (loop != nullptr && reactor_in_loop_thread(loop)) {
        take_password(copy ? &copy->text : nullptr);
        return;
    }
    int rc = swd::post(loop, [p = std::move(copy)]() mutable { take_password(p ? &p->text : nullptr); });
    if (rc != 0)
        INSTMGR_LOG("ERROR! %s could not hand the password to the reactor: %d\n", __func__, rc);
}

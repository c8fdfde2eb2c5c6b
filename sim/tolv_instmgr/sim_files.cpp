// Confined file work of the simulated plane.
#include "sim_files.hpp"

#include "swd/cptr.hpp"
#include "swd/format.hpp"

#include <openssl/evp.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <fcntl.h>
#include <memory>
#include <sys/stat.h>
#include <unistd.h>

namespace tolvsim
{

// Checks names and paths, computes MD5 digests and copies files so that a finished copy appears
// under its final name only once it is complete and verified. copy_file ties the helpers together:
// it validates the target name with this check, opens the source, hashes both sides with md5_fd
// and renames a temporary file into place. Errors come back as errno values, or as an empty
// optional from the lookups and digests.
bool one_component(std::string_view name)
{
    return !name.empty() && name != "." && name != ".." && name.find('/') == std::string_view::npos &&
           name.find('\0') == std::string_view::npos;
}

// Hashes from the start whatever the current offset, and leaves the offset at the end, so a caller
// that reads the file next must rewind it.
std::optional<std::string> md5_fd(int fd)
{
    if (lseek(fd, 0, SEEK_SET) < 0)
        return std::nullopt;
    std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
    if (!ctx || EVP_DigestInit_ex(ctx.get(), EVP_md5(), nullptr) != 1)
        return std::nullopt;
    char buf[65536];
    for (;;) {
        ssize_t n = read(fd, buf, sizeof buf);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0)
            return std::nullopt;
        if (n == 0)
            break;
        EVP_DigestUpdate(ctx.get(), buf, size_t(n));
    }
    unsigned char d[EVP_MAX_MD_SIZE];
    unsigned len = 0;
    EVP_DigestFinal_ex(ctx.get(), d, &len);
    std::string hex;
    for (unsigned i = 0; i < len; ++i)
        hex += swd::format("%02x", d[i]);
    return hex;
}

// O_NOFOLLOW refuses a link only as the last path component; links in parent directories are still
// followed.
int open_regular_nofollow(const std::string &path)
{
    int fd = open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0)
        return -1;
    struct stat st {
    };
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        close(fd);
        // Set after close(), which may itself change errno.
        errno = EINVAL;
        return -1;
    }
    return fd;
}

std::optional<std::string> resolve_inside(const std::string &root, const std::string &dir, const std::string &name)
{
    if (!one_component(name))
        return std::nullopt;
    swd::c_ptr<char> real_root(realpath(root.c_str(), nullptr));
    swd::c_ptr<char> real(realpath((dir + "/" + name).c_str(), nullptr));
    if (!real_root || !real)
        return std::nullopt;
    // The trailing slash makes the prefix test stop at a component border: root "/srv/a" must not
    // accept "/srv/ab/x". Both paths are resolved first, so a link leading out of the root fails
    // the test.
    std::string r = real.get(), base = std::string(real_root.get()) + "/";
    if (r.compare(0, base.size(), base) != 0)
        return std::nullopt;
    struct stat st {
    };
    if (lstat(r.c_str(), &st) != 0 || !S_ISREG(st.st_mode))
        return std::nullopt;
    return r;
}

int make_dirs(const std::string &path)
{
    std::string cur;
    size_t pos = 0;
    // Creates each prefix in turn: "/a/b" gives "/a", then "/a/b" when no further slash is found.
    // EEXIST is accepted, so repeating the call succeeds.
    while (pos != std::string::npos) {
        pos = path.find('/', pos + 1);
        cur = path.substr(0, pos);
        if (cur.empty())
            continue;
        if (mkdir(cur.c_str(), 0755) != 0 && errno != EEXIST)
            return errno;
    }
    return 0;
}

int copy_file(const std::string &src, bool follow, const std::string &dst_dir, const std::string &dst_name,
              std::string *md5, uint64_t *size)
{
    if (!one_component(dst_name))
        return EINVAL;
    swd::UniqueFd in(follow ? open(src.c_str(), O_RDONLY | O_CLOEXEC) : open_regular_nofollow(src));
    if (in.get() < 0)
        return errno ? errno : EIO;
    struct stat st {
    };
    if (fstat(in.get(), &st) != 0 || !S_ISREG(st.st_mode))
        return EINVAL;
    // Hashing moved the offset to the end; without the rewind the copy loop would read nothing.
    auto src_md5 = md5_fd(in.get());
    if (!src_md5 || lseek(in.get(), 0, SEEK_SET) < 0)
        return EIO;
    // The temporary file lies in the target directory because rename() cannot cross file systems.
    std::string tmp = dst_dir + "/." + dst_name + ".XXXXXX";
    swd::UniqueFd out(mkstemp(tmp.data()));
    if (out.get() < 0)
        return errno;
    auto fail = [&](int err) {
        unlink(tmp.c_str());
        return err;
    };
    char buf[65536];
    for (;;) {
        ssize_t n = read(in.get(), buf, sizeof buf);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0)
            return fail(errno);
        if (n == 0)
            break;
        // write() may take fewer bytes than asked, so the rest of the block is retried from off.
        for (ssize_t off = 0; off < n;) {
            ssize_t w = write(out.get(), buf + off, size_t(n - off));
            if (w < 0 && errno == EINTR)
                continue;
            if (w < 0)
                return fail(errno);
            off += w;
        }
    }
    // Reads the copy back and compares it with the digest taken before copying, which also catches
    // a source that changed in between.
    auto dst_md5 = md5_fd(out.get());
    if (!dst_md5 || *dst_md5 != *src_md5)
        return fail(EIO);
    // The copy is readable by no more users than the source: a file only its
    // owner may read stays so in the repository.
    if (fchmod(out.get(), st.st_mode & 0644) != 0 || fsync(out.get()) != 0)
        return fail(errno);
    // Replaces an existing file of that name in one step, so a reader sees either the old content
    // or the whole new one.
    if (rename(tmp.c_str(), (dst_dir + "/" + dst_name).c_str()) != 0)
        return fail(errno);
    // The outputs are optional and are written only on success; on an error they keep their
    // earlier values.
    if (md5)
        *md5 = *src_md5;
    if (size)
        *size = uint64_t(st.st_size);
    return 0;
}

} // namespace tolvsim

namespace tolvsim
{
std::string md5_text(std::string_view text)
{
    unsigned char d[EVP_MAX_MD_SIZE];
    unsigned len = 0;
    EVP_Digest(text.data(), text.size(), d, &len, EVP_md5(), nullptr);
    std::string hex;
    for (unsigned i = 0; i < len; ++i)
        hex += swd::format("%02x", d[i]);
    return hex;
}
} // namespace tolvsim

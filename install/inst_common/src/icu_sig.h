// Private pieces of the signature verification: checking every RPM under a
// directory and inside an ISO image.
#pragma once

#include <cstdint>
#include <string>

namespace icu
{

// How far nested images (an ISO inside an ISO or its boot image) are
// followed; an image nested deeper fails the verification.
constexpr int SIG_MAX_IMAGE_DEPTH = 2;

// Checks every RPM under dir, in name order, up to the first failure.
// `classify` runs file(1) on every file (bundle members) and verifies those
// it calls RPM; without it (image trees) files are picked by their names.
// A file named ".rpm" is always checked, an ISO image inside is verified as
// an image, a link or a file whose type cannot be read fails. 0 or
// 0x40101278ca100820; the error text tells why.
uint64_t sig_verify_tree(const std::string &dir, bool classify, int depth, char **err);

// Mounts the ISO image on a private directory and verifies its tree and the
// RPMs and images of its boot image "boot/initrd.img".
uint64_t sig_verify_image(const std::string &iso, int depth, char **err);

// A loop mount through the platform's mount front, its output kept out of
// fixed files; 0 or the command's wait status.
int sig_mount_loop(const std::string &image, const std::string &dir);
// Unmounts a directory; 0 or the command's wait status.
int sig_unmount(const std::string &dir);

} // namespace icu

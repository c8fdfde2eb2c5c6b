/* Export marker of libpkgmeta. The library is built with hidden visibility:
 * its public headers declare their C names between
 * "#pragma GCC visibility push(default)" and "#pragma GCC visibility pop",
 * and a name defined elsewhere is marked PKGMETA_API. Exported names are
 * listed in pkgmeta.exports. */
#ifndef SWD_PKGMETA_API_H
#define SWD_PKGMETA_API_H

#define PKGMETA_API __attribute__((visibility("default")))

#endif

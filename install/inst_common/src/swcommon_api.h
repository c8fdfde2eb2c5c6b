/* Export marker of libswcommon. The library is built with hidden visibility:
 * its public headers declare their C names between
 * "#pragma GCC visibility push(default)" and "#pragma GCC visibility pop",
 * and a name defined elsewhere is marked SWCOMMON_API. Exported names are
 * listed in swcommon.exports. */
#ifndef SWD_SWCOMMON_API_H
#define SWD_SWCOMMON_API_H

#define SWCOMMON_API __attribute__((visibility("default")))

#endif

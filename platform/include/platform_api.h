/* Export marker of libplatform. The library is built with hidden
 * visibility: the C names of its headers leave it through the
 * "#pragma GCC visibility push(default)" around their declarations, and the
 * C++ functions of the shared kit (namespace swd) that other libraries call
 * are marked PLATFORM_API. */
#ifndef SWD_PLATFORM_API_H
#define SWD_PLATFORM_API_H

#define PLATFORM_API __attribute__((visibility("default")))

#endif

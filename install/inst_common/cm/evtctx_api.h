/* Export marker of libevtctx: the library is built with hidden visibility,
 * and only the names marked with EVTCTX_API leave it. */
#ifndef EVTCTX_API_H
#define EVTCTX_API_H

#define EVTCTX_API __attribute__((visibility("default")))

#endif

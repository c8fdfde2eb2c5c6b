/* Export marker of libfilecast_rx: the library is built with hidden
 * visibility, and only the names marked with FILECAST_RX_API leave it (they
 * are listed in filecast_rx.exports). Its process-wide state keeps the names
 * the sending side uses too, each side holding its own copy. */
#ifndef FILECAST_RX_API_H
#define FILECAST_RX_API_H

#define FILECAST_RX_API __attribute__((visibility("default")))

#endif

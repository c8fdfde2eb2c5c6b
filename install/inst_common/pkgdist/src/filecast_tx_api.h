/* Export marker of libfilecast_tx: the library is built with hidden
 * visibility, and only the names marked with FILECAST_TX_API leave it (they
 * are listed in filecast_tx.exports). Its process-wide state keeps the names
 * the receiving side uses too, each side holding its own copy. */
#ifndef FILECAST_TX_API_H
#define FILECAST_TX_API_H

#define FILECAST_TX_API __attribute__((visibility("default")))

#endif

// The owners of the administration plane's replies (instmgr_tolv.h), set at
// start-up by the parts that send the requests and read by the client's
// relays and by the replies plane/ routes. In a file of its own, which uses
// nothing, so that the owners and the relays do not use each other.
#include "plane/instmgr_tolv.h"

extern "C" {
instmgr_tolv_reply_owners instmgr_tolv_replies;
}

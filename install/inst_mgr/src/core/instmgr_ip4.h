/* An IPv4 address held in host order, as the four numbers of its dotted
 * form, for "%d.%d.%d.%d". */
#ifndef INSTMGR_IP4_H
#define INSTMGR_IP4_H

#define IP4(ip) (int)((ip) >> 24), (int)(((ip) >> 16) & 0xff), (int)(((ip) >> 8) & 0xff), (int)((ip)&0xff)

#endif

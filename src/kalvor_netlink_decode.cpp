// Part of the netlink module (merged into kalvor_netlink.cpp later).
#define KALVOR_LOG_SOURCE "src/kalvor_netlink.cpp"
#include "kalvor_log.h"

// Filled in by later work.
#define KALVOR_LOG_SOURCE "src/kalvor_unix.cpp"
#include "kalvor_log.h"

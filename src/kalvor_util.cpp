// Filled in by later work.
#define KALVOR_LOG_SOURCE "src/kalvor_util.cpp"
#include "kalvor_log.h"

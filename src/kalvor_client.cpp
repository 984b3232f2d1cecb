// Filled in by later work.
#define KALVOR_LOG_SOURCE "src/kalvor_client.cpp"
#include "kalvor_log.h"

// Fork safety of the log file's lock.
#ifndef KALVOR_LOG_FORK_H
#define KALVOR_LOG_FORK_H

namespace kalvor {

// Makes every later fork take logging_mutex and the time stamp's lock in its
// prepare step and let go of them in parent and child, so that a child never inherits it held by a thread
// it does not have. Registered once, however often it is called; call it
// before registering handlers of locks that are taken before logging_mutex
// (prepare handlers run in the reverse order of registration).
__attribute__((visibility("hidden"))) void log_watch_forks();

}  // namespace kalvor

#endif  // KALVOR_LOG_FORK_H

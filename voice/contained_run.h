// Runs a piece of work in a child process, so that a crash, a runaway allocation or an endless
// loop in a library that reads untrusted input ends that child instead of this process, and is
// reported by the caller.
#pragma once

#include <cstddef>
#include <functional>

struct child_limits {
    std::size_t memory_bytes;  // growth of the child's resident memory over this process's
    unsigned cpu_seconds;
};

struct child_end {
    enum { exited, faulted, signalled, not_started } how;
    int code;      // the exit status, the signal that ended the child, or why it did not start
    int progress;  // what the work last stored in its progress mark
};

// Runs work in a forked child that ends with work's result as its exit status, also when the
// work calls exit itself, without running this process's exit handlers. `faulted` means that
// the child crashed or went over a limit; `signalled`, that another signal ended it (a broken
// pipe, an interrupt). What the work stores in `progress` (0 at the start) reaches the caller,
// however the child ended. Standard streams are flushed before the fork.
child_end run_contained(const child_limits& limits, const std::function<int(volatile int& progress)>& work);

#pragma once
// What the test process holds right now: threads, open descriptors (handles
// on Windows), resident memory. For tests that check a resource stays
// bounded and comes back to its level.
//
// Thread safety: every function may be called from any thread.

namespace testing_support {

// Threads of this process.
[[nodiscard]] int ThreadCount();

// Descriptors this process holds open (Windows: its handles, sockets among
// them; wine leaves its sockets out of that count).
[[nodiscard]] int OpenDescriptors();

// Resident memory in KiB (Windows: the working set).
[[nodiscard]] long ResidentKiB();

// How far the threads or descriptors of a process may stray from their level
// by the system's own doing (under wine: a service thread started on
// demand, handles it keeps or drops): 0 on Linux.
[[nodiscard]] int FiguresSlack();

// Raises the process's limit of open descriptors to at least `wanted` where
// the system has such a limit and allows it. Returns the limit now in force
// (Windows: `wanted`, sockets being bounded by memory only).
int RaiseDescriptorLimit(int wanted);

}  // namespace testing_support

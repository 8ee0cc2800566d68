#pragma once
// The request to stop a console program: Ctrl-C or SIGTERM on Linux; Ctrl-C,
// Ctrl-Break, closing the console window, logging off or shutting down on
// Windows.
//
// Thread safety: PrepareStopSignals once, from main, before any thread
// starts; WaitForStopSignal from one thread.

namespace platform {

// Takes the stop requests away from their default action (ending the
// process at once), so that WaitForStopSignal receives them. Threads started
// afterwards inherit this.
void PrepareStopSignals();

// Blocks until a stop request arrives.
void WaitForStopSignal();

}  // namespace platform

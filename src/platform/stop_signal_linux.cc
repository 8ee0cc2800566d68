/*
 * Blocks SIGINT and SIGTERM so that they stay pending instead of ending the process, then takes
 * them synchronously with sigwait.
 */
#include "platform/stop_signal.h"

#include <pthread.h>
#include <signal.h>

namespace platform {
namespace {

sigset_t StopSet() {
  sigset_t signals;
  sigemptyset(&signals);
  sigaddset(&signals, SIGINT);
  sigaddset(&signals, SIGTERM);
  return signals;
}

}  // namespace

void PrepareStopSignals() {
  sigset_t signals = StopSet();
  pthread_sigmask(SIG_BLOCK, &signals, nullptr);  // threads inherit the mask
}

void WaitForStopSignal() {
  sigset_t signals = StopSet();
  int sig = 0;
  sigwait(&signals, &sig);
}

}  // namespace platform

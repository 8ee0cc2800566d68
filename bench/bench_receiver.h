#pragma once
// The settings of the loopback receivers that forwarding and the raw
// exchange are measured against: they keep no message, so neither run pays
// for the receiver's growing record of what it was sent.

#include "sim/receiver_server.h"

namespace bench {

inline sim::ReceiverOptions BenchReceiverOptions() {
  sim::ReceiverOptions options;
  options.keepMessages = false;
  return options;
}

}  // namespace bench

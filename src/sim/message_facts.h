#pragma once
// What every receiver protocol tells the generic receiver about a message,
// so that the checks, the counters and the decoded meaning are written once
// for all of them: the message's kind, account, event codes, time stamp,
// encryption and what was wrong with it; and what a protocol can do at all.
//
// Thread safety: plain values.

#include <cstdint>
#include <string>
#include <vector>

#include "sim/event_meaning.h"

namespace sim {

// What kept a message from being read whole; flags, several may be set.
enum Fault : unsigned {
  kFaultCrc = 1u << 0,      // the check sum does not match
  kFaultLength = 1u << 1,   // the length field does not match
  kFaultDecrypt = 1u << 2,  // the encrypted part could not be decrypted
  kFaultFormat = 1u << 3,   // anything else: broken markup, missing fields, ...
  kFaultOversized = 1u << 4,  // longer than the receiver reads: only its head was read
};

struct MessageFacts {
  std::string kind;               // for the counters: "ADM-CID", "alarm", "heartbeat", ...
  std::string account;            // empty when the message carries none
  std::vector<EventCode> events;  // the event codes it carries, in order
  bool hasStamp = false;          // it carries a time stamp...
  bool stampValid = false;        // ...that names a real instant...
  int64_t stampUnix = 0;          // ...this one (seconds since 1970-01-01 UTC)
  bool encrypted = false;
  unsigned faults = 0;            // Fault flags; 0 when the message was read whole
  std::string error;              // the protocol's words for the faults, or empty
};

// What a protocol has; options that need a missing one are refused at start.
struct ProtocolFeatures {
  bool duh = false;         // a DUH answer ("not understood")
  bool encryption = false;  // encrypted messages
  bool stamps = false;      // time stamps a receiver can check
};

}  // namespace sim

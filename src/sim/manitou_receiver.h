#pragma once
// The receiver side of the Manitou XML protocol for commissioning and tests:
// packets framed by STX and ETX are cut from the stream, parsed with an XML
// parser (independent of the plugin's own writer, so that each checks the
// other), their `Length` attributes checked against the media they carry,
// media files optionally saved, and each packet answered with an Ack (with a
// fresh RawNo token) or a Nak.
//
// Thread safety: ManitouProtocol may parse on several connection threads at
// once (its counter is atomic; saved files get distinct names); one
// ManitouSplitter per connection, used by one thread.

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "common/media_limits.h"
#include "sim/receiver_server.h"
#include "sim/splitter.h"

namespace sim {

// Largest packet read, STX and ETX included: the largest media packet the
// plugin may send (the media size bound in Base64 and its markup). A longer
// one is answered Nak and dropped up to its ETX; it bounds what one
// connection may buffer.
inline constexpr size_t kMaxManitouPacket = common::kMaxMediaPacketBytes;

// One parsed packet. Fields that could not be found stay empty.
struct ManitouMessage {
  int64_t index = 0;        // 1 for the first packet this receiver read
  std::string kind;         // "alarm", "heartbeat", "media"; empty when unreadable
  std::string id;           // Packet ID
  std::string line;         // Packet Line
  std::string evType;       // Signal EvType
  std::string event;        // Signal Event
  std::string area;         // Signal Area
  std::string zone;         // Signal Zone
  std::string date;         // Signal Date
  std::string mediaType;    // Binary Type
  std::string ext;          // Binary Ext
  std::string dataType;     // Binary DataType
  int64_t bytes = 0;        // media bytes after Base64 decoding
  bool lengthsOk = true;    // Binary Length = bytes and Data Length = Base64 characters
  std::string media;        // the decoded media bytes
  std::string savedAs;      // file the media was saved to, or empty
  std::string saveError;    // why saving failed; empty when fine
  std::string error;        // why the packet could not be read; empty when fine
};

// Parses one packet (STX and ETX may be missing). XML with a document type
// declaration (and so with entity declarations) is refused unread: nothing in
// it is expanded.
ManitouMessage ParseManitouPacket(std::string_view packet);

// The report fields of a packet, in report order.
nlohmann::ordered_json ManitouFields(const ManitouMessage& message);
// What the generic receiver checks: kind, account (the Packet ID), the
// Contact ID event of a CID signal ("1130": qualifier 1, event 130) and faults.
MessageFacts ManitouFacts(const ManitouMessage& message);

// STX <?xml version="1.0"?><Ack><RawNo>token</RawNo></Ack> ETX.
std::string ManitouAck(std::string_view token);
// STX <?xml version="1.0"?><Nak Index="index" Code="10"/> ETX.
std::string ManitouNak(int64_t index);

// Cuts a byte stream into packets from STX to ETX (both included). Bytes
// outside a packet are stray, and so is an empty packet (STX, ETX). A packet
// may hold at most `maxPacket` bytes: when more arrive before its ETX, its
// first kOversizedHead bytes come out as the head of an oversized packet and
// the rest up to its ETX is dropped.
class ManitouSplitter final : public Splitter {
 public:
  static constexpr size_t kOversizedHead = 4096;
  explicit ManitouSplitter(size_t maxPacket = kMaxManitouPacket) : maxPacket_(maxPacket) {}
  void Cut(std::string_view bytes, std::vector<Piece>* pieces) override;
  std::string Flush() override;
  size_t Held() const override { return pending_.size(); }

 private:
  const size_t maxPacket_;
  std::string pending_;  // from an STX on, without its ETX yet
  bool inPacket_ = false;
  bool dropping_ = false;  // the current packet grew too long
};

// The Manitou receiver protocol for ProtocolReceiver. Answers Ack or Nak (a
// packet that cannot be read, or whose lengths disagree, is not readable);
// there is no DUH answer in this protocol.
struct ManitouProtocol {
  using Message = ManitouMessage;
  using Splitter = ManitouSplitter;
  static constexpr ProtocolFeatures kFeatures{};  // no DUH, no encryption, no time stamps

  // Media files go here when not empty ("<index>-<ID>.<Ext>").
  std::string saveDir;
  // False: the media bytes are dropped after parsing (and saving), so a
  // long-running receiver does not keep every file it was sent.
  bool keepMedia = true;
  std::shared_ptr<std::atomic<int64_t>> counter = std::make_shared<std::atomic<int64_t>>(0);
  // Largest packet read (tests make it small).
  size_t maxPacket = kMaxManitouPacket;

  std::unique_ptr<Splitter> NewSplitter() const { return std::make_unique<ManitouSplitter>(maxPacket); }

  Message Parse(std::string_view raw) const;
  bool Readable(const Message& m) const { return m.error.empty() && m.lengthsOk; }
  std::string Answer(AnswerMode mode, const Message& m) const;
  nlohmann::ordered_json Fields(const Message& m) const { return ManitouFields(m); }
  MessageFacts Facts(const Message& m) const { return ManitouFacts(m); }
};
using ManitouReceiver = ProtocolReceiver<ManitouProtocol>;

}  // namespace sim

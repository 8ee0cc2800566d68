/*
 * Reads XML alarm packets framed by STX and ETX. ParseManitouPacket checks the declaration, parses
 * with pugixml, refuses a DTD, and reads either a Heartbeat or a Packet with its Signal and an
 * optional Base64 Binary. ManitouProtocol::Parse numbers each packet from a shared counter and may
 * save its media to a file; that index is what a NAK names. ManitouSplitter collects bytes from
 * STX to ETX across calls and cuts packets longer than maxPacket_. ManitouFields and ManitouFacts
 * turn a message into the report and the generic checks.
 */
#include "sim/manitou_receiver.h"

#include <fmt/format.h>

#include <algorithm>
#include <fstream>
#include <pugixml.hpp>

#include "common/crypto.h"
#include "common/encoding.h"

namespace sim {
namespace {

constexpr char kStx = '\x02';
constexpr char kEtx = '\x03';
constexpr std::string_view kDeclaration = "<?xml version=\"1.0\"?>";

// Keeps letters, digits, "-", "_" and "." of a text that becomes part of a file name.
std::string FileSafe(std::string_view text) {
  std::string out;
  // Only the first 64 characters are used, and each other character becomes "_", so "a/b" gives
  // "a_b".
  for (char c : text.substr(0, 64)) {
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                    c == '-' || c == '_' || c == '.';
    out.push_back(ok ? c : '_');
  }
  return out;
}

bool ParseCount(const char* text, int64_t* out) {
  std::string_view s(text);
  // At most 18 digits keep v below 10^18, inside int64_t, so the loop cannot overflow; an empty or
  // absent attribute gives false.
  if (s.empty() || s.size() > 18) return false;
  int64_t v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return false;
    v = v * 10 + (c - '0');
  }
  *out = v;
  return true;
}

void ReadBinary(const pugi::xml_node& binary, ManitouMessage* m) {
  m->mediaType = binary.attribute("Type").value();
  m->ext = binary.attribute("Ext").value();
  m->dataType = binary.attribute("DataType").value();
  const pugi::xml_node data = binary.child("Data");
  if (!data) {
    m->error = "Binary without Data";
    return;
  }
  const std::string_view text = data.child_value();
  // On bad Base64 the media is cleared, so bytes becomes 0 and the length comparison below still
  // runs.
  if (!common::Base64Decode(text, &m->media)) {
    m->error = "Data is not standard Base64";
    m->media.clear();
  }
  m->bytes = static_cast<int64_t>(m->media.size());
  int64_t binaryLength = -1, dataLength = -1;
  const bool haveBinary = ParseCount(binary.attribute("Length").value(), &binaryLength);
  const bool haveData = ParseCount(data.attribute("Length").value(), &dataLength);
  // Binary Length must equal the decoded byte count and Data Length the Base64 text's length, and
  // a missing attribute fails the check. For example, 3 bytes need Length="3" and Data Length="4".
  m->lengthsOk = haveBinary && haveData && binaryLength == m->bytes &&
                 dataLength == static_cast<int64_t>(text.size());
}

}  // namespace

ManitouMessage ParseManitouPacket(std::string_view packet) {
  ManitouMessage m;
  if (!packet.empty() && packet.front() == kStx) packet.remove_prefix(1);
  if (!packet.empty() && packet.back() == kEtx) packet.remove_suffix(1);
  // The declaration must start the packet byte for byte, right after an optional STX.
  if (packet.substr(0, kDeclaration.size()) != kDeclaration) {
    m.error = "no XML declaration <?xml version=\"1.0\"?>";
    return m;
  }
  pugi::xml_document doc;
  // The document type declaration is kept as a node so that it can be
  // refused; the parser never expands entities it declares.
  const unsigned options =
      pugi::parse_escapes | pugi::parse_eol | pugi::parse_wconv_attribute | pugi::parse_doctype;
  const pugi::xml_parse_result parsed = doc.load_buffer(packet.data(), packet.size(), options,
                                                        pugi::encoding_utf8);
  if (!parsed) {
    m.error = fmt::format("XML: {} at offset {}", parsed.description(), parsed.offset);
    return m;
  }
  // Only top-level nodes are checked; parse_doctype keeps a declaration there as a node.
  for (const pugi::xml_node& node : doc.children()) {
    if (node.type() == pugi::node_doctype) {
      m.error = "XML with a document type declaration (DTD, entity declarations) is refused unread";
      return m;
    }
  }
  const pugi::xml_node root = doc.document_element();
  const std::string_view name = root.name();
  if (name == "Heartbeat") {
    m.kind = "heartbeat";
    return m;
  }
  if (name != "Packet") {
    m.error = fmt::format("unexpected element <{}>", name);
    return m;
  }
  m.id = root.attribute("ID").value();
  m.line = root.attribute("Line").value();
  const pugi::xml_node signal = root.child("Signal");
  if (!signal) {
    m.error = "Packet without Signal";
    return m;
  }
  m.evType = signal.attribute("EvType").value();
  m.event = signal.attribute("Event").value();
  m.area = signal.child_value("Area");
  m.zone = signal.child_value("Zone");
  m.date = signal.child_value("Date");
  const pugi::xml_node binary = root.child("Binary");
  // A Packet with a Binary child is media, and one without is an alarm.
  m.kind = binary ? "media" : "alarm";
  if (binary) ReadBinary(binary, &m);
  return m;
}

nlohmann::ordered_json ManitouFields(const ManitouMessage& m) {
  nlohmann::ordered_json j;
  j["index"] = m.index;
  j["kind"] = m.kind;
  if (m.kind == "alarm" || m.kind == "media") {
    j["id"] = m.id;
    j["line"] = m.line;
    j["ev_type"] = m.evType;
    j["event"] = m.event;
    j["area"] = m.area;
    j["zone"] = m.zone;
    j["date"] = m.date;
  }
  if (m.kind == "media") {
    j["media_type"] = m.mediaType;
    j["ext"] = m.ext;
    j["data_type"] = m.dataType;
    j["bytes"] = m.bytes;
    j["lengths_ok"] = m.lengthsOk;
    if (!m.savedAs.empty()) j["saved"] = m.savedAs;
    if (!m.saveError.empty()) j["save_error"] = m.saveError;
  }
  if (!m.error.empty()) j["error"] = m.error;
  return j;
}

MessageFacts ManitouFacts(const ManitouMessage& m) {
  MessageFacts f;
  f.kind = m.kind;
  if (m.kind == "alarm" || m.kind == "media") {
    f.account = m.id;
    if (m.evType == "CID") {
      // The qualifier digit, then the three-digit event code.
      f.events.push_back({CodeSystem::kContactId, m.event.substr(0, 1),
                          m.event.size() > 1 ? m.event.substr(1) : std::string(), m.area, m.zone});
    }
  }
  if (!m.lengthsOk) f.faults |= kFaultLength;
  if (!m.error.empty()) f.faults |= kFaultFormat;
  // A format error's text wins; only without one does a length mismatch supply the message.
  f.error = m.error.empty() && !m.lengthsOk ? "the Length attributes do not match the media" : m.error;
  return f;
}

std::string ManitouAck(std::string_view token) {
  return fmt::format("{}{}<Ack><RawNo>{}</RawNo></Ack>{}", kStx, kDeclaration, token, kEtx);
}

std::string ManitouNak(int64_t index) {
  return fmt::format("{}{}<Nak Index=\"{}\" Code=\"10\"/>{}", kStx, kDeclaration, index, kEtx);
}

// While inPacket_ is set, pending_ holds the packet from its STX on; bytes outside a packet are
// stray.
void ManitouSplitter::Cut(std::string_view bytes, std::vector<Piece>* pieces) {
  while (!bytes.empty()) {
    if (!inPacket_) {
      const size_t stx = bytes.find(kStx);
      AddStray(bytes.substr(0, stx), pieces);
      if (stx == std::string_view::npos) return;
      bytes.remove_prefix(stx + 1);
      inPacket_ = true;
      dropping_ = false;
      pending_.assign(1, kStx);
      continue;
    }
    // Only the new bytes are searched, so a long packet costs one pass.
    const size_t etx = bytes.find(kEtx);
    const std::string_view part = bytes.substr(0, etx == std::string_view::npos ? bytes.size() : etx + 1);
    if (!dropping_ && pending_.size() + part.size() > maxPacket_) {
      // Too long: its head goes out to be refused, the rest is dropped.
      const size_t head = std::min(maxPacket_, kOversizedHead);
      if (pending_.size() >= head) {
        pending_.resize(head);
      } else {
        pending_.append(part.substr(0, head - pending_.size()));
      }
      pieces->push_back({Piece::Kind::kOversized, std::move(pending_), maxPacket_});
      // Swapping with a new string gives pending_ a defined empty state after the move and frees
      // its capacity.
      std::string().swap(pending_);
      dropping_ = true;
    }
    if (!dropping_) pending_.append(part);
    bytes.remove_prefix(part.size());
    if (etx != std::string_view::npos) {
      if (!dropping_) {
        // Two bytes are STX and ETX alone.
        if (pending_.size() == 2) {
          AddStray(pending_, pieces);  // an empty packet is no message
        } else {
          pieces->push_back({Piece::Kind::kMessage, std::move(pending_)});
        }
      }
      // After an ETX the splitter goes back to searching for STX, whether the packet was kept or
      // dropped.
      std::string().swap(pending_);
      inPacket_ = false;
      dropping_ = false;
    }
  }
}

std::string ManitouSplitter::Flush() {
  std::string held;
  // The held bytes of an oversized packet are discarded, not returned.
  if (!dropping_) held.swap(pending_);
  std::string().swap(pending_);
  inPacket_ = false;
  dropping_ = false;
  return held;
}

ManitouMessage ManitouProtocol::Parse(std::string_view raw) const {
  ManitouMessage m = ParseManitouPacket(raw);
  // Each parse raises the shared counter before reading it, so every packet, heartbeats and
  // unreadable ones included, takes the next number.
  m.index = ++*counter;
  if (m.kind == "media" && !saveDir.empty() && m.error.empty() && m.lengthsOk) {
    // For example, saveDir "out", index 7, ID "12/34" and Ext "jpg" give "out/7-12_34.jpg", and an
    // empty Ext gives ".bin"; only error-free media with matching lengths are saved.
    std::string path = fmt::format("{}/{}-{}.{}", saveDir, m.index, FileSafe(m.id),
                                   m.ext.empty() ? "bin" : FileSafe(m.ext));
    std::ofstream file(path, std::ios::binary | std::ios::trunc);
    if (file.write(m.media.data(), static_cast<std::streamsize>(m.media.size())) && file.flush()) {
      m.savedAs = std::move(path);
    } else {
      m.saveError = "cannot write " + path;
    }
  }
  // Without keepMedia, the decoded bytes are released after saving and only the report fields
  // remain.
  if (!keepMedia) std::string().swap(m.media);
  return m;
}

std::string ManitouProtocol::Answer(AnswerMode mode, const ManitouMessage& m) const {
  switch (mode) {
    case AnswerMode::kAck:
      // The Ack echoes 16 random hexadecimal digits as RawNo; modes other than ACK and NAK give no
      // answer.
      return ManitouAck(common::RandomString(16, "0123456789ABCDEF"));
    case AnswerMode::kNak:
      return ManitouNak(m.index);
    default:
      return {};
  }
}

}  // namespace sim

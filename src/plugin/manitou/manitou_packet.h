#pragma once
// Manitou packets as bytes on the wire: the alarm packet, the heartbeat
// packet and the media packet (alarm plus the file in Base64), each framed by
// STX and ETX around an XML declaration and one `Packet` element; the
// acknowledgement test of a receiver's answer; and the event date text. The
// packet ID is the event's account (plugin::AccountFor).
//
// The XML is written by hand because the receivers expect exactly these
// escapes and forms (numeric character references for quotes and white
// space, empty elements as start tag plus end tag), which no XML library
// writes. Pure functions; thread-safe.

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

namespace manitou {

inline constexpr char kStx = '\x02';
inline constexpr char kEtx = '\x03';
inline constexpr std::string_view kXmlDeclaration = "<?xml version=\"1.0\"?>";

// One entry of the escape table: a character and what a value carries instead.
struct XmlEscape {
  char ch;
  std::string_view text;
};
// Every character that is escaped in attribute values and element text.
inline constexpr XmlEscape kXmlEscapes[] = {
    {'&', "&amp;"}, {'<', "&lt;"},  {'>', "&gt;"},  {'"', "&#34;"},
    {'\'', "&#39;"}, {'\t', "&#x9;"}, {'\n', "&#xA;"}, {'\r', "&#xD;"},
};

// Appends `value` escaped by kXmlEscapes. Characters XML cannot carry at all
// (control characters other than tab, LF and CR, U+FFFE, U+FFFF) and bytes
// that are not UTF-8 become U+FFFD, so a value never breaks the markup or
// the STX/ETX framing.
void AppendXmlEscaped(std::string* out, std::string_view value);
// Length of AppendXmlEscaped's output for `value`.
[[nodiscard]] size_t XmlEscapedSize(std::string_view value);

// The `Signal` element of every alarm and media packet.
struct SignalData {
  std::string EvType = "CID";
  std::string Event;  // the Contact ID code of the event-code table
  std::string Area;   // 2 characters of the message data
  std::string Zone;   // 3 characters of the message data
  std::string Date;   // PacketDate text, or empty
};

// STX, the declaration, <Packet ID=".." Line=".."><Signal ...>...</Signal></Packet>, ETX.
[[nodiscard]] std::string AlarmPacket(std::string_view id, std::string_view line,
                                      const SignalData& signal);

// STX <?xml version="1.0"?><Heartbeat/> ETX: 35 bytes.
[[nodiscard]] std::string_view HeartbeatPacket();

// File types of a media address and their `Ext` text ("jpg", "mp4").
inline constexpr int64_t kFileTypePicture = 1;
inline constexpr int64_t kFileTypeVideo = 2;
// "jpg" for 1, "mp4" for 2, empty for any other type.
[[nodiscard]] std::string_view MediaExtension(int64_t fileType);

// The alarm packet with a `Binary` element after `Signal`:
// <Binary Type="9999" Ext=".." DataType="V" Length="<bytes>"><Data Length="<chars>">Base64</Data></Binary>.
// Built in one buffer whose size is computed before anything is written; the
// Base64 text (standard alphabet, padded, no line breaks) goes straight into it.
[[nodiscard]] std::string MediaPacket(std::string_view id, std::string_view line,
                                      const SignalData& signal, std::string_view extension,
                                      std::string_view file);
// The same with the file in parts (the blocks of a MediaFile), encoded as
// one: the packet is all the memory it takes beside the file.
[[nodiscard]] std::string MediaPacket(std::string_view id, std::string_view line,
                                      const SignalData& signal, std::string_view extension,
                                      std::span<const std::string_view> file);
// Number of Base64 characters for `bytes` bytes.
[[nodiscard]] constexpr size_t Base64Size(size_t bytes) { return (bytes + 2) / 3 * 4; }

// True when the whole receive buffer (zero bytes included) holds "Ack",
// case-sensitive, anywhere. Nothing else of the answer is examined.
[[nodiscard]] bool IsManitouAck(std::span<const char> buffer);

// The answer as log text: the buffer without its trailing zero bytes.
[[nodiscard]] std::string AnswerLogText(std::span<const char> buffer);

// `RealUTC` (seconds since 1970, UTC) in the machine's local time zone as
// "MM/DD/YYYY hh:mm:ss".
[[nodiscard]] std::string PacketDate(int64_t realUtc);


}  // namespace manitou

#include "plugin/manitou/manitou_packet.h"

#include <fmt/compile.h>
#include <fmt/format.h>

#include <array>
#include <cstring>
#include <ctime>
#include <mutex>

#include "common/ascii_scan.h"
#include "common/utf8.h"
#include "platform/calendar.h"

namespace manitou {
namespace {

constexpr std::string_view kReplacement = "\xEF\xBF\xBD";  // U+FFFD in UTF-8
constexpr std::string_view kAck = "Ack";

// Escape text by byte for the ASCII range; empty for bytes that pass as they are.
constexpr std::array<std::string_view, 128> MakeAsciiTable() {
  std::array<std::string_view, 128> table{};
  for (int c = 0; c < 0x20; ++c) table[c] = kReplacement;
  for (const XmlEscape& e : kXmlEscapes) table[static_cast<unsigned char>(e.ch)] = e.text;
  return table;
}
constexpr std::array<std::string_view, 128> kAsciiTable = MakeAsciiTable();

// Length of the leading run of `p[0, n)` that passes unchanged and is ASCII:
// no control byte, none of the escaped characters, nothing from 0x80.
size_t PlainRun(const char* p, size_t n) {
  return common::PlainAsciiPrefix<0x7F, '&', '<', '>', '"', '\''>(p, n);
}
// Every printable character of kXmlEscapes is one PlainRun stops at.
static_assert([] {
  for (const XmlEscape& e : kXmlEscapes) {
    const char plainStops[] = {'&', '<', '>', '"', '\''};
    bool stops = static_cast<unsigned char>(e.ch) < 0x20;
    for (char c : plainStops) stops = stops || c == e.ch;
    if (!stops) return false;
  }
  return true;
}());

// Calls `emit(text)` for every piece of the escaped form of `value`.
template <typename Emit>
void Escape(std::string_view value, Emit&& emit) {
  size_t run = 0;  // start of the pending run of bytes that pass unchanged
  size_t i = 0;
  while (i < value.size()) {
    i += PlainRun(value.data() + i, value.size() - i);
    if (i == value.size()) break;
    const unsigned char c = static_cast<unsigned char>(value[i]);
    if (c < 0x80) {
      // A control byte or an escaped character: its table text is never empty.
      emit(value.substr(run, i - run));
      emit(kAsciiTable[c]);
      run = ++i;
      continue;
    }
    const size_t width = common::ValidUtf8Len(value, i);
    bool keep = width != 0;
    if (keep && width == 3) {
      size_t decoded = 0;
      const char32_t cp = common::DecodeRune(value.substr(i), &decoded);
      keep = cp != 0xFFFE && cp != 0xFFFF;
    }
    if (keep) {
      i += width;
      continue;
    }
    emit(value.substr(run, i - run));
    emit(kReplacement);
    i += width == 0 ? 1 : width;
    run = i;
  }
  emit(value.substr(run));
}

// Writes `text` at `*p` and moves `*p` past it.
void Put(char** p, std::string_view text) {
  std::memcpy(*p, text.data(), text.size());
  *p += text.size();
}

// Writes the escaped form of `value` (XmlEscapedSize(value) bytes) at `*p`.
void PutEscaped(char** p, std::string_view value) {
  Escape(value, [p](std::string_view piece) { Put(p, piece); });
}

// STX <?xml ...?><Packet ID=".." Line=".."><Signal ...>...</Signal> at `p`
// (PacketHeadSize bytes); returns the end.
char* WritePacketHead(char* p, std::string_view id, std::string_view line, const SignalData& s) {
  *p++ = kStx;
  Put(&p, kXmlDeclaration);
  Put(&p, "<Packet ID=\"");
  PutEscaped(&p, id);
  Put(&p, "\" Line=\"");
  PutEscaped(&p, line);
  Put(&p, "\"><Signal EvType=\"");
  PutEscaped(&p, s.EvType);
  Put(&p, "\" Event=\"");
  PutEscaped(&p, s.Event);
  Put(&p, "\"><Area>");
  PutEscaped(&p, s.Area);
  Put(&p, "</Area><Zone>");
  PutEscaped(&p, s.Zone);
  Put(&p, "</Zone><Date>");
  PutEscaped(&p, s.Date);
  Put(&p, "</Date></Signal>");
  return p;
}

size_t PacketHeadSize(std::string_view id, std::string_view line, const SignalData& s) {
  // Fixed characters: STX, the declaration, the tags and attribute syntax.
  static constexpr std::string_view kFixed =
      "<Packet ID=\"\" Line=\"\"><Signal EvType=\"\" Event=\"\"><Area></Area><Zone></Zone>"
      "<Date></Date></Signal>";
  return 1 + kXmlDeclaration.size() + kFixed.size() + XmlEscapedSize(id) + XmlEscapedSize(line) +
         XmlEscapedSize(s.EvType) + XmlEscapedSize(s.Event) + XmlEscapedSize(s.Area) +
         XmlEscapedSize(s.Zone) + XmlEscapedSize(s.Date);
}

constexpr char kBase64Alphabet[] =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// Writes the standard padded Base64 of the concatenated `parts` to `out`
// (Base64Size(total) characters). Up to two bytes of a part that do not fill
// a group of three wait for the next part.
void Base64Into(std::span<const std::string_view> parts, char* out) {
  auto group = [&out](uint32_t v) {
    *out++ = kBase64Alphabet[(v >> 18) & 63];
    *out++ = kBase64Alphabet[(v >> 12) & 63];
    *out++ = kBase64Alphabet[(v >> 6) & 63];
    *out++ = kBase64Alphabet[v & 63];
  };
  unsigned char carry[3];
  size_t carried = 0;
  for (std::string_view part : parts) {
    const auto* p = reinterpret_cast<const unsigned char*>(part.data());
    size_t n = part.size();
    while (carried > 0 && carried < 3 && n > 0) {
      carry[carried++] = *p++;
      --n;
    }
    if (carried == 3) {
      group((uint32_t{carry[0]} << 16) | (uint32_t{carry[1]} << 8) | carry[2]);
      carried = 0;
    }
    size_t i = 0;
    for (; i + 3 <= n; i += 3) {
      group((uint32_t{p[i]} << 16) | (uint32_t{p[i + 1]} << 8) | p[i + 2]);
    }
    for (; i < n; ++i) carry[carried++] = p[i];
  }
  if (carried == 1) {
    const uint32_t v = uint32_t{carry[0]} << 16;
    *out++ = kBase64Alphabet[(v >> 18) & 63];
    *out++ = kBase64Alphabet[(v >> 12) & 63];
    *out++ = '=';
    *out++ = '=';
  } else if (carried == 2) {
    const uint32_t v = (uint32_t{carry[0]} << 16) | (uint32_t{carry[1]} << 8);
    *out++ = kBase64Alphabet[(v >> 18) & 63];
    *out++ = kBase64Alphabet[(v >> 12) & 63];
    *out++ = kBase64Alphabet[(v >> 6) & 63];
    *out++ = '=';
  }
}

}  // namespace

void AppendXmlEscaped(std::string* out, std::string_view value) {
  Escape(value, [out](std::string_view piece) { out->append(piece); });
}

size_t XmlEscapedSize(std::string_view value) {
  size_t size = 0;
  Escape(value, [&size](std::string_view piece) { size += piece.size(); });
  return size;
}

std::string AlarmPacket(std::string_view id, std::string_view line, const SignalData& signal) {
  static constexpr std::string_view kEnd = "</Packet>\x03";
  std::string out(PacketHeadSize(id, line, signal) + kEnd.size(), '\0');
  char* p = WritePacketHead(out.data(), id, line, signal);
  Put(&p, kEnd);
  return out;
}

std::string_view HeartbeatPacket() {
  static constexpr std::string_view kPacket = "\x02<?xml version=\"1.0\"?><Heartbeat/>\x03";
  return kPacket;
}

std::string_view MediaExtension(int64_t fileType) {
  if (fileType == kFileTypePicture) return "jpg";
  if (fileType == kFileTypeVideo) return "mp4";
  return {};
}

std::string MediaPacket(std::string_view id, std::string_view line, const SignalData& signal,
                        std::string_view extension, std::string_view file) {
  const std::string_view parts[] = {file};
  return MediaPacket(id, line, signal, extension, std::span<const std::string_view>(parts));
}

std::string MediaPacket(std::string_view id, std::string_view line, const SignalData& signal,
                        std::string_view extension, std::span<const std::string_view> file) {
  size_t fileSize = 0;
  for (std::string_view part : file) fileSize += part.size();
  const size_t encoded = Base64Size(fileSize);
  const std::string bytes = fmt::format(FMT_COMPILE("{}"), fileSize);
  const std::string chars = fmt::format(FMT_COMPILE("{}"), encoded);
  static constexpr std::string_view kBinaryOpen = "<Binary Type=\"9999\" Ext=\"";
  static constexpr std::string_view kBinaryMid = "\" DataType=\"V\" Length=\"";
  static constexpr std::string_view kDataOpen = "\"><Data Length=\"";
  static constexpr std::string_view kDataText = "\">";
  static constexpr std::string_view kTail = "</Data></Binary></Packet>";
  const size_t total = PacketHeadSize(id, line, signal) + kBinaryOpen.size() +
                       XmlEscapedSize(extension) + kBinaryMid.size() + bytes.size() +
                       kDataOpen.size() + chars.size() + kDataText.size() + encoded +
                       kTail.size() + 1;
  std::string out(PacketHeadSize(id, line, signal), '\0');
  out.reserve(total);
  (void)WritePacketHead(out.data(), id, line, signal);
  out.append(kBinaryOpen);
  AppendXmlEscaped(&out, extension);
  out.append(kBinaryMid).append(bytes).append(kDataOpen).append(chars).append(kDataText);
  // The Base64 text is written in place: grow to the final size, then fill.
  const size_t at = out.size();
  out.resize(at + encoded);
  Base64Into(file, out.data() + at);
  out.append(kTail);
  out.push_back(kEtx);
  return out;
}

bool IsManitouAck(std::span<const char> buffer) {
  return std::string_view(buffer.data(), buffer.size()).find(kAck) != std::string_view::npos;
}

std::string AnswerLogText(std::span<const char> buffer) {
  size_t end = buffer.size();
  while (end > 0 && buffer[end - 1] == '\0') --end;
  return std::string(buffer.data(), end);
}

std::string PacketDate(int64_t realUtc) {
  time_t t = static_cast<time_t>(realUtc);
  struct tm local {};
  if (!platform::ToLocalTime(t, &local)) (void)platform::ToLocalTime(0, &local);
  const int year = local.tm_year + 1900;
  if (year < 0 || year > 9999) {
    // Far from any real event: the general formatter, with its sign and width.
    return fmt::format(FMT_COMPILE("{:02d}/{:02d}/{:04d} {:02d}:{:02d}:{:02d}"), local.tm_mon + 1,
                       local.tm_mday, year, local.tm_hour, local.tm_min, local.tm_sec);
  }
  // "MM/DD/YYYY hh:mm:ss", written digit by digit (one per event).
  std::string out(19, ' ');
  auto put2 = [&out](size_t at, int value) {
    out[at] = static_cast<char>('0' + value / 10 % 10);
    out[at + 1] = static_cast<char>('0' + value % 10);
  };
  put2(0, local.tm_mon + 1);
  out[2] = '/';
  put2(3, local.tm_mday);
  out[5] = '/';
  put2(6, year / 100);
  put2(8, year % 100);
  put2(11, local.tm_hour);
  out[13] = ':';
  put2(14, local.tm_min);
  out[16] = ':';
  put2(17, local.tm_sec);
  return out;
}


}  // namespace manitou

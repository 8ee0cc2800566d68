#pragma once
// The one size bound of alarm media: the largest picture or video clip that
// is fetched and forwarded, and the largest packet that can carry it. The
// Manitou plugin stops a download at kMaxMediaFileBytes and sends the alarm
// without its media; receiver-sim takes Manitou packets up to
// kMaxMediaPacketBytes, so every packet the plugin may send is one it takes.
// Constants only; thread-safe.

#include <cstddef>

namespace common {

// 32 MiB: a snapshot is well under 1 MiB and a 30-second 1080p clip of an
// alarm camera about 10 to 30 MB, while a receiver holds the whole packet
// (the file a third larger in Base64) in memory to parse it.
inline constexpr size_t kMaxMediaFileBytes = size_t{32} << 20;

// Room for everything of a media packet but its Base64 text: the framing
// bytes, the XML declaration and the markup with the device id, line,
// Contact ID code, area, zone, file type and both lengths.
inline constexpr size_t kMediaPacketEnvelopeBytes = size_t{64} << 10;

// Base64 characters of `bytes` bytes (padded).
[[nodiscard]] constexpr size_t Base64Chars(size_t bytes) { return (bytes + 2) / 3 * 4; }

// The largest media packet, framing included.
inline constexpr size_t kMaxMediaPacketBytes =
    Base64Chars(kMaxMediaFileBytes) + kMediaPacketEnvelopeBytes;

}  // namespace common

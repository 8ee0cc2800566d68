#pragma once
// Length of the leading run of "plain" bytes of a text: printable ASCII
// (0x20 up to a given last byte) other than a few stop characters. The JSON
// reader and writers and the notice writer copy such runs whole and look
// at the first byte after them one by one. Sixteen bytes at a time where the
// processor has SSE2 (every x86-64), one at a time elsewhere; both give the
// same answer. CopyPlainAscii measures the run and copies it in the same
// pass; CopyBlock16 copies a block and gives the positions of its stops;
// CopyEscapedBlocks copies whole blocks and escapes the stops a writer
// escapes in place, for texts full of them (JSON in a text, XML).
// Pure; thread-safe.

#include <array>
#include <bit>
#include <cstddef>
#include <cstring>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace common {

namespace internal {
// The bytes PlainAsciiPrefix lets through, for the byte-at-a-time part.
template <unsigned char Last, char... Stops>
inline constexpr std::array<bool, 256> kPlainBytes = [] {
  std::array<bool, 256> table{};
  for (unsigned b = 0x20; b <= Last; ++b) table[b] = true;
  ((table[static_cast<unsigned char>(Stops)] = false), ...);
  return table;
}();

#if defined(__SSE2__)
// Bit k set when byte k of `v` is not plain: below 0x20, above Last or one of
// `Stops`. A signed compare with 0x20 catches both the controls and every
// byte from 0x80 (negative as a signed char).
template <unsigned char Last, char... Stops>
[[nodiscard]] inline int StopMask(__m128i v) {
  __m128i stop = _mm_cmplt_epi8(v, _mm_set1_epi8(0x20));
  if constexpr (Last < 0x7F) {
    stop = _mm_or_si128(stop, _mm_cmpgt_epi8(v, _mm_set1_epi8(static_cast<char>(Last))));
  }
  ((stop = _mm_or_si128(stop, _mm_cmpeq_epi8(v, _mm_set1_epi8(Stops)))), ...);
  return _mm_movemask_epi8(stop);
}
#endif
}  // namespace internal

// The number of leading bytes of `p[0, n)` that lie in 0x20..Last and are
// none of `Stops`. REQUIRES: 0x20 <= Last <= 0x7F; `p` valid for `n` bytes.
template <unsigned char Last, char... Stops>
[[nodiscard]] inline size_t PlainAsciiPrefix(const char* p, size_t n) {
  static_assert(Last >= 0x20 && Last <= 0x7F);
  size_t i = 0;
#if defined(__SSE2__)
  for (; i + 16 <= n; i += 16) {
    const int mask =
        internal::StopMask<Last, Stops...>(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p + i)));
    if (mask != 0) return i + static_cast<size_t>(__builtin_ctz(static_cast<unsigned>(mask)));
  }
#endif
  const std::array<bool, 256>& plain = internal::kPlainBytes<Last, Stops...>;
  while (i < n && plain[static_cast<unsigned char>(p[i])]) ++i;
  return i;
}

// Copies the 16 bytes at `from` to `to` and returns the mask of those that
// are not plain: bit k set for from[k]. REQUIRES: 16 bytes readable at
// `from` and writable at `to`; the two do not overlap.
template <unsigned char Last, char... Stops>
[[nodiscard]] inline unsigned CopyBlock16(const char* from, char* to) {
  static_assert(Last >= 0x20 && Last <= 0x7F);
#if defined(__SSE2__)
  const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(from));
  _mm_storeu_si128(reinterpret_cast<__m128i*>(to), v);
  __m128i stop = _mm_cmplt_epi8(v, _mm_set1_epi8(0x20));
  if constexpr (Last < 0x7F) {
    stop = _mm_or_si128(stop, _mm_cmpgt_epi8(v, _mm_set1_epi8(static_cast<char>(Last))));
  }
  ((stop = _mm_or_si128(stop, _mm_cmpeq_epi8(v, _mm_set1_epi8(Stops)))), ...);
  return static_cast<unsigned>(_mm_movemask_epi8(stop));
#else
  const std::array<bool, 256>& plain = internal::kPlainBytes<Last, Stops...>;
  unsigned mask = 0;
  for (unsigned k = 0; k < 16; ++k) {
    to[k] = from[k];
    if (!plain[static_cast<unsigned char>(from[k])]) mask |= 1u << k;
  }
  return mask;
#endif
}

// Copies the leading plain run of `from[0, n)` (what PlainAsciiPrefix counts)
// to `to` and returns its length. Bytes of `to` past the run, up to `to[n]`
// exclusive, may be overwritten with bytes of `from`: the run is copied in
// whole 16-byte blocks, so that the caller writes over the rest.
// REQUIRES: `from` valid for `n` bytes; room for `n` bytes at `to`; the two
// do not overlap.
template <unsigned char Last, char... Stops>
[[nodiscard]] inline size_t CopyPlainAscii(const char* from, size_t n, char* to) {
  static_assert(Last >= 0x20 && Last <= 0x7F);
  size_t i = 0;
#if defined(__SSE2__)
  for (; i + 16 <= n; i += 16) {
    const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(from + i));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(to + i), v);
    const int mask = internal::StopMask<Last, Stops...>(v);
    if (mask != 0) return i + static_cast<size_t>(__builtin_ctz(static_cast<unsigned>(mask)));
  }
#endif
  const std::array<bool, 256>& plain = internal::kPlainBytes<Last, Stops...>;
  for (; i < n; ++i) {
    const char c = from[i];
    if (!plain[static_cast<unsigned char>(c)]) break;
    to[i] = c;
  }
  return i;
}

// Copies `s` from `*i` to `*p` in whole blocks of sixteen while each stop in
// them is one that `escape` writes: `escape(q, byte)` writes the byte's
// escape at `q` and returns the position after it, or returns nullptr to
// leave the byte to the caller. Returns when fewer than sixteen bytes are
// left or at a stop left to the caller; `*i` and `*p` are then at that byte
// and at where its output goes. REQUIRES: every byte of `s` becomes at most
// six bytes of output (an escape included), and the room at `*p` is at
// least six times the bytes of `s` left plus one: the blocks are copied
// whole before their stops are written over.
template <unsigned char Last, char... Stops, typename Escape>
inline void CopyEscapedBlocks(const char* s, size_t n, size_t* i, char** p, Escape escape) {
  size_t at = *i;
  char* out = *p;
  while (n - at >= 16) {
    const size_t block = at;
    unsigned stops = CopyBlock16<Last, Stops...>(s + at, out);
    while (stops != 0) {
      const size_t stop = block + static_cast<size_t>(std::countr_zero(stops));
      out += stop - at;
      at = stop;
      char* next = escape(out, static_cast<unsigned char>(s[at]));
      if (next == nullptr || n - at - 1 < 16) {
        if (next != nullptr) {
          out = next;
          ++at;
        }
        *i = at;
        *p = out;
        return;
      }
      out = next;
      ++at;
      stops &= ~0u << (at - block);
      std::memcpy(out, s + at, 16);  // the rest of the block, after the escape
    }
    out += block + 16 - at;
    at = block + 16;
  }
  *i = at;
  *p = out;
}

}  // namespace common

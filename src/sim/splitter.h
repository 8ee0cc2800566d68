#pragma once
// How a receiver cuts one connection's byte stream: into messages, bytes that
// belong to no message (before a frame starts, between frames, empty
// frames), and the heads of messages too long to keep. Each protocol has its
// own splitter; the receiver reports stray bytes as unreadable and answers an
// oversized message like any other it could not read.
//
// Thread safety: a splitter belongs to one connection and is used by one
// thread at a time.

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace sim {

// One piece of a byte stream, in stream order.
struct Piece {
  enum class Kind {
    kMessage,    // `bytes` is one whole message, its start and end marks included
    kStray,      // `bytes` frame as no message
    kOversized,  // `bytes` is the head of a message longer than the splitter keeps;
                 // the rest of it, up to its end mark, is dropped
  };
  Kind kind = Kind::kMessage;
  std::string bytes;
  size_t limit = 0;  // kOversized: the most bytes a message may have
};

class Splitter {
 public:
  virtual ~Splitter() = default;
  // Adds received bytes; appends the pieces they complete to `pieces`. Bytes
  // of a message not yet ended are held (at most the splitter's bound).
  virtual void Cut(std::string_view bytes, std::vector<Piece>* pieces) = 0;
  // Gives up the message begun and not ended (the line went quiet in its
  // middle): returns its bytes, empty when none are held or when they belong
  // to an oversized message already cut. The splitter then starts afresh.
  virtual std::string Flush() = 0;
  // Bytes held for a message not yet ended.
  [[nodiscard]] virtual size_t Held() const = 0;

  // The whole messages that `bytes` complete; everything else is dropped.
  std::vector<std::string> Add(std::string_view bytes) {
    std::vector<Piece> pieces;
    Cut(bytes, &pieces);
    std::vector<std::string> messages;
    for (Piece& p : pieces) {
      if (p.kind != Piece::Kind::kStray) messages.push_back(std::move(p.bytes));
    }
    return messages;
  }
};

// Appends stray bytes to `pieces`, joined to a stray piece that ends the list.
inline void AddStray(std::string_view bytes, std::vector<Piece>* pieces) {
  if (bytes.empty()) return;
  if (!pieces->empty() && pieces->back().kind == Piece::Kind::kStray) {
    pieces->back().bytes.append(bytes);
  } else {
    pieces->push_back({Piece::Kind::kStray, std::string(bytes)});
  }
}

}  // namespace sim

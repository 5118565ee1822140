#pragma once
// The items of one text, list or movable-list container as the tracker keeps them: runs of items
// one operation inserted with consecutive ids (FugueSpan), with what they are (RichtextChunk),
// where they were inserted (their left and right origins) and whether the version the tracker
// shows has them (Status).

#include <cstddef>
#include <cstdint>
#include <optional>

#include "vimo/core/ids.h"

namespace vimo {

enum class AnchorType : std::uint8_t { start = 0, end = 1 };

// Text items are a range of slots in the container's content; the other forms are told by
// reserved values of start.
struct RichtextChunk {
  static constexpr std::uint32_t kUnknown = 0xFFFF'FFFF;
  static constexpr std::uint32_t kStyleStart = 0xFFFF'FFFE;
  static constexpr std::uint32_t kStyleEnd = 0xFFFF'FFFD;
  static constexpr std::uint32_t kMoveAnchor = 0xFFFF'FFFC;

  std::uint32_t start = 0;
  std::uint32_t end = 0;

  static RichtextChunk text(std::uint32_t start, std::uint32_t end) { return {start, end}; }
  static RichtextChunk unknown(std::uint32_t len) { return {kUnknown, len}; }
  static RichtextChunk style_anchor(std::uint32_t style_index, AnchorType side) {
    return {side == AnchorType::start ? kStyleStart : kStyleEnd, style_index};
  }
  static RichtextChunk move_anchor() { return {kMoveAnchor, 0}; }

  bool is_unknown() const { return start == kUnknown; }
  bool is_text() const { return start < kMoveAnchor; }
  std::size_t len() const { return is_unknown() ? end : is_text() ? end - start : 1; }
  // Items [from, to); an anchor only whole. Text and unknown items answer inline: splitting rope
  // spans asks for it on every cut.
  RichtextChunk slice(std::size_t from, std::size_t to) const {
    if (is_text() && from <= to && to <= len()) {
      return text(start + static_cast<std::uint32_t>(from), start + static_cast<std::uint32_t>(to));
    }
    if (is_unknown() && to - from <= end) return unknown(static_cast<std::uint32_t>(to - from));
    return slice_other(from, to);
  }
  static bool can_join(const RichtextChunk& a, const RichtextChunk& b) {
    return (a.is_text() && b.is_text() && a.end == b.start) || (a.is_unknown() && b.is_unknown());
  }
  friend bool operator==(const RichtextChunk&, const RichtextChunk&) = default;

 private:
  // slice for anchors, and the faults of a range that does not fit.
  RichtextChunk slice_other(std::size_t from, std::size_t to) const;
};

struct Status {
  std::int16_t delete_times = 0;
  bool future = false;

  // Only activated items count in positions.
  bool activated() const { return !future && delete_times == 0; }
  friend bool operator==(const Status&, const Status&) = default;
};

// Stands for a moved element's previous place when the move's source was not looked up; it is
// no op's id, so it names nothing a delete could target.
inline constexpr PeerID kUnlookedSourcePeer = kPeerIdMax - 2;

// The fault of compact() for the reserved counter.
[[noreturn]] void compact_failed();

// The compact form of an id the rope stores; the reserved counter has none (an internal fault).
inline CompactId compact(PeerID peer, Counter counter) {
  const std::optional<CompactId> id = CompactId::make(peer, counter);
  if (!id) [[unlikely]]
    compact_failed();
  return *id;
}

struct FugueSpan {
  IdFull id;
  std::optional<CompactId> real_id;
  Status status;
  std::optional<Status> diff_status;
  std::optional<CompactId> origin_left;
  std::optional<CompactId> origin_right;
  RichtextChunk content;

  std::size_t len() const { return content.len(); }
  // The id of item k.
  CompactId item_id(std::size_t k) const {
    return compact(id.peer, id.counter + static_cast<Counter>(k));
  }
  // Items [from, to): ids and lamports move on by from, and a cut after the first item takes
  // the item before it as its left origin.
  FugueSpan slice(std::size_t from, std::size_t to) const {
    FugueSpan out = *this;
    const auto shift = static_cast<Counter>(from);
    out.id.counter += shift;
    out.id.lamport += static_cast<Lamport>(from);
    if (real_id) out.real_id = real_id->inc(shift);
    if (from > 0) out.origin_left = compact(id.peer, id.counter + shift - 1);
    out.content = content.slice(from, to);
    return out;
  }
  // Whether b continues a so that the two can be one span.
  static bool can_join(const FugueSpan& a, const FugueSpan& b);
  // This span followed by b (can_join).
  void join(const FugueSpan& b);
  // n followed by this span (can_join(n, *this)).
  void join_front(const FugueSpan& n);
};

}  // namespace vimo

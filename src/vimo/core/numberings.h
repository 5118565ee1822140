#pragma once
// Every number by which the byte forms name a kind of value or container, in one place. Each
// byte form uses exactly one of these numberings; another device reads our bytes with the same
// tables, so a number here never changes meaning.

#include <cstddef>
#include <cstdint>

namespace vimo {

// The position of each VimoValue variant (VimoValue::tag()).
namespace value_tag {
inline constexpr std::uint8_t kNull = 0;
inline constexpr std::uint8_t kBool = 1;
inline constexpr std::uint8_t kDouble = 2;
inline constexpr std::uint8_t kI64 = 3;
inline constexpr std::uint8_t kBinary = 4;
inline constexpr std::uint8_t kString = 5;
inline constexpr std::uint8_t kList = 6;
inline constexpr std::uint8_t kMap = 7;
inline constexpr std::uint8_t kContainer = 8;
}  // namespace value_tag

// The kind byte of a value in the compact form of change blocks.
namespace compact_value_kind {
inline constexpr std::uint8_t kNull = 0;
inline constexpr std::uint8_t kTrue = 1;
inline constexpr std::uint8_t kFalse = 2;
inline constexpr std::uint8_t kI64 = 3;
inline constexpr std::uint8_t kDouble = 4;
inline constexpr std::uint8_t kString = 5;
inline constexpr std::uint8_t kBinary = 6;
inline constexpr std::uint8_t kList = 7;
inline constexpr std::uint8_t kMap = 8;
inline constexpr std::uint8_t kContainer = 9;
}  // namespace compact_value_kind

// The variant index of a value in the portable form of container states.
namespace portable_value_index {
inline constexpr std::uint8_t kNull = 0;
inline constexpr std::uint8_t kBool = 1;
inline constexpr std::uint8_t kDouble = 2;
inline constexpr std::uint8_t kI64 = 3;
inline constexpr std::uint8_t kString = 4;
inline constexpr std::uint8_t kList = 5;
inline constexpr std::uint8_t kMap = 6;
inline constexpr std::uint8_t kContainer = 7;
inline constexpr std::uint8_t kBinary = 8;
}  // namespace portable_value_index

// The container type code: container ids, compact values, container-store entries.
namespace container_type_code {
inline constexpr std::uint8_t kMap = 0;
inline constexpr std::uint8_t kList = 1;
inline constexpr std::uint8_t kText = 2;
inline constexpr std::uint8_t kTree = 3;
inline constexpr std::uint8_t kMovableList = 4;
inline constexpr std::uint8_t kCounter = 5;
inline constexpr std::uint8_t kFirstUnknown = 6;  // this and above: a kind this version keeps
                                                  // without knowing it
}  // namespace container_type_code

// The container type's declaration index: the portable value form.
namespace container_type_index {
inline constexpr std::uint8_t kText = 0;
inline constexpr std::uint8_t kMap = 1;
inline constexpr std::uint8_t kList = 2;
inline constexpr std::uint8_t kMovableList = 3;
inline constexpr std::uint8_t kTree = 4;
inline constexpr std::uint8_t kCounter = 5;
inline constexpr std::uint8_t kFirstUnknown = 6;
}  // namespace container_type_index

// Lists and maps nested deeper than this are corrupt in every value byte form: a reader refuses
// them, and no reader or writer needs more stack or frames than this.
inline constexpr std::size_t kMaxValueDepth = 1024;

}  // namespace vimo

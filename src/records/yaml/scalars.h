#pragma once
// How the text of a scalar is classified: the integer and float forms, the null and boolean
// spellings, and the value an untagged or core-tagged scalar stands for.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "records/yaml/events.h"

namespace tavlo::records::yaml {

using uint128 = unsigned __int128;

// An integer written in one of the accepted forms: decimal without a leading zero, or 0x / 0o /
// 0b with lower-case prefixes, after at most one "+"; with `allow_negative` also "-" forms.
struct IntegerForm {
  bool negative = false;
  uint128 magnitude = 0;
};
enum class IntegerParse { no_form, ok, beyond_128_bits };
IntegerParse parse_integer_form(std::string_view text, IntegerForm& out);

// A float form: ".inf"-style infinities, ".nan"-style NaN, or a finite decimal number with
// optional sign, fraction and exponent. A decimal that overflows is no float.
std::optional<double> parse_float_form(std::string_view text);

bool is_null_text(std::string_view text);  // "null", "Null", "NULL", "~" (not the empty text)
std::optional<bool> parse_bool_text(std::string_view text);

// What a scalar stands for when read as a value of any kind.
struct ScalarValue {
  enum class Kind {
    null,
    boolean,
    unsigned_integer,
    signed_integer,
    wide_integer,  // fits 128 bits but neither 64-bit range
    floating,
    text,
    misfit,  // a core tag whose text does not fit it
  };
  Kind kind = Kind::text;
  bool boolean = false;
  std::uint64_t unsigned_value = 0;
  std::int64_t signed_value = 0;
  IntegerForm wide;
  double floating = 0;
  std::string_view expected;  // misfit: what the tag expects ("an integer", "null", ...)
};

// Classifies a scalar by its core tag and style. A plain scalar with a local tag is classified
// as if untagged; other tags and quoted or block scalars are text.
ScalarValue classify_scalar(const Event& scalar);

// "integer `N` as u128" / "integer `-N` as i128".
std::string found_wide_integer(const IntegerForm& form);
std::string uint128_text(uint128 value);

// Decodes the UTF-8 sequence at text[i] into `cp`; returns its length, or 0 when malformed
// (overlong, a surrogate, beyond U+10FFFF, cut short).
std::size_t decode_utf8(std::string_view text, std::size_t i, char32_t& cp);

// Characters that may stand unescaped inside any scalar: printable, and neither a line break
// nor a byte-order mark. Tab and line feed are judged by the callers.
bool is_raw_safe(char32_t c);

}  // namespace tavlo::records::yaml

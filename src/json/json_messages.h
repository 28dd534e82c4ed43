// Every text the JSON reader reports, in one place. The server maps reader
// errors to HTTP statuses by these words (the "invalid type", "invalid value",
// "invalid length", "missing field" and "duplicate field" families are shape
// errors; all others are syntax errors), so they are contract: edit none of them.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

namespace mivo::json {

// Syntax errors found while reading the text itself.
enum class SyntaxCode {
  kEofWhileParsingList,
  kEofWhileParsingObject,
  kEofWhileParsingString,
  kEofWhileParsingValue,
  kExpectedColon,
  kExpectedListCommaOrEnd,
  kExpectedObjectCommaOrEnd,
  kExpectedSomeIdent,
  kExpectedSomeValue,
  kInvalidEscape,
  kInvalidNumber,
  kNumberOutOfRange,
  kInvalidUnicodeCodePoint,
  kControlCharacterWhileParsingString,
  kKeyMustBeAString,
  kLoneLeadingSurrogateInHexEscape,
  kTrailingComma,
  kTrailingCharacters,
  kUnexpectedEndOfHexEscape,
  kRecursionLimitExceeded,
};

std::string_view syntax_text(SyntaxCode code);

// What a reader found where it expected something else, as the shape errors
// name it: "null", "boolean `true`", "integer `5`", "floating point `1.5`",
// "string \"x\"", "sequence", "map".
std::string unexpected_null();
std::string unexpected_bool(bool v);
std::string unexpected_unsigned(uint64_t v);
std::string unexpected_signed(int64_t v);
std::string unexpected_float(double v);
std::string unexpected_string(std::string_view s);
std::string unexpected_sequence();
std::string unexpected_map();

// Shape errors.
std::string invalid_type(std::string_view unexpected, std::string_view expected);
std::string invalid_value(std::string_view unexpected, std::string_view expected);
std::string invalid_length(uint64_t length, std::string_view expected);
std::string missing_field(std::string_view name);
std::string duplicate_field(std::string_view name);
std::string unknown_variant(std::string_view variant, std::span<const std::string_view> expected);

// "struct Manifest" and "struct Manifest with 15 elements".
std::string struct_expectation(std::string_view type_name);
std::string struct_length_expectation(std::string_view type_name, uint64_t fields);

// "<message> at line L column C".
std::string with_position(std::string_view message, uint64_t line, uint64_t column);

// Texts of the file readers built on the JSON reader.
std::string_view not_utf8_stream();  // "stream did not contain valid UTF-8"

}  // namespace mivo::json

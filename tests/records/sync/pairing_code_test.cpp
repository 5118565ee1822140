/*
 * Checks the pairing code, a base64url text around a compact JSON record, in both directions, and
 * the reader for the choice made when joining. The helpers build one valid record and the same
 * record as JSON text, so a test can damage a single part and wrap it again. That way a fault in
 * the JSON or in a field gets past the base64 step and reaches the check it is meant for. Decoding
 * answers malformed text with one general message, while a wrong version or relay URL has its own.
 * Encoding applies field checks too, so an invalid record yields no code.
 */
#include "records/sync/pairing_code.h"

#include <gtest/gtest.h>

#include <string>

#include "base/base64.h"
#include "records/json/text_reader.h"

namespace tavlo::records {
namespace {

using domain::PairingCode;

const std::string kToken = "AbCdEfGhIjKlMnOpQrStUvWxYz0123456789-_AbCdE";  // 43 characters

// These values must stay equal to those in fields_json, because the round-trip test compares the
// encoder's output with that text.
PairingCode valid_code() {
  return PairingCode{1, "https://relay.example.org", kToken, std::string(43, 'c'),
                     std::string(43, 'k')};
}

// The text is wrapped unchecked, so broken JSON and bytes that are not UTF-8 can be passed on too.
std::string code_of_json(std::string_view json) { return base64url_encode(std::string(json)); }

// The version goes in without quotes, so the caller chooses its JSON type: 256 becomes a number
// and "1" with its quotes a string. The URL is placed between quotes without escaping.
std::string fields_json(std::string_view version, std::string_view url) {
  return std::string(R"({"protocolVersion":)") + std::string(version) + R"(,"relayUrl":")" +
         std::string(url) + R"(","gardenId":")" + kToken + R"(","capability":")" +
         std::string(43, 'c') + R"(","gardenKey":")" + std::string(43, 'k') + R"("})";
}

TEST(PairingCode, RoundTripAndTextForm) {
  auto text = encode_pairing_code(valid_code());
  ASSERT_TRUE(text.has_value()) << text.error().message;
  // The allowed set has no equals sign, so this also proves that the code carries no padding.
  EXPECT_EQ(
      text->find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_"),
      std::string::npos);
  // Pins the inner JSON exactly, with its key order and without spaces.
  EXPECT_EQ(base64url_decode(*text), fields_json("1", "https://relay.example.org"));
  EXPECT_EQ(decode_pairing_code(*text), valid_code());
  // Copied with surrounding white space, Unicode white space included.
  EXPECT_EQ(decode_pairing_code("  " + *text + "\r\n"), valid_code());
  // These white space characters take two or three bytes in UTF-8, so trimming must recognise
  // whole characters and not single bytes.
  EXPECT_EQ(decode_pairing_code("\u3000\u00a0" + *text + "\u2029"), valid_code());

  PairingCode local = valid_code();
  // Plain http is accepted for this loopback address, while the error table refuses it for a
  // remote host.
  local.relay_url = "http://127.0.0.1:8787";
  auto local_text = encode_pairing_code(local);
  ASSERT_TRUE(local_text.has_value()) << local_text.error().message;
  EXPECT_EQ(decode_pairing_code(*local_text), local);
}

TEST(PairingCode, ArrayFormDecodesLikeTheObject) {
  // Without keys the position decides the field: version, relay URL, garden id, capability, garden
  // key.
  const std::string array = std::string(R"([1,"https://relay.example.org",")") + kToken + R"(",")" +
                            std::string(43, 'c') + R"(",")" + std::string(43, 'k') + R"("])";
  EXPECT_EQ(decode_pairing_code(code_of_json(array)), valid_code());
}

TEST(PairingCode, ErrorTable) {
  // The JSON is 234 bytes, or 78 groups of three, which gives 312 characters. One more "A" makes
  // 313 and leaves a single character over, which cannot hold a byte. The "impossible length" case
  // relies on this, so a relay URL of another length could change what it tests.
  const std::string good = *encode_pairing_code(valid_code());
  std::string extra_key = fields_json("1", "https://relay.example.org");
  // size() - 1 is the place just before the closing brace, so the addition stays inside the
  // object.
  extra_key.insert(extra_key.size() - 1, R"(,"note":"x")");
  std::string repeated = fields_json("1", "https://relay.example.org");
  repeated.insert(repeated.size() - 1, R"(,"gardenId":"x")");
  struct Case {
    const char* name;
    std::string text;
    std::string message;
  };
  // Version 256 does not fit the field and counts as malformed, while 2 is read properly and then
  // refused as unsupported. The "outside the alphabet" case drops one character and adds one, so
  // the length stays valid and only the plus sign is at fault.
  const std::vector<Case> cases = {
      {"broken over two lines", good.substr(0, 20) + "\n" + good.substr(20),
       "Invalid pairing code"},
      {"padding", good + "=", "Invalid pairing code"},
      {"outside the alphabet", good.substr(1) + "+", "Invalid pairing code"},
      {"impossible length", good + "A", "Invalid pairing code"},
      {"empty", "", "Invalid pairing code"},
      {"extra key", code_of_json(extra_key), "Invalid pairing code"},
      {"repeated key", code_of_json(repeated), "Invalid pairing code"},
      {"missing key", code_of_json(R"({"protocolVersion":1})"), "Invalid pairing code"},
      {"version 256", code_of_json(fields_json("256", "https://r.example")),
       "Invalid pairing code"},
      {"version as text", code_of_json(fields_json("\"1\"", "https://r.example")),
       "Invalid pairing code"},
      {"trailing text", code_of_json(fields_json("1", "https://r.example") + "x"),
       "Invalid pairing code"},
      {"four array values", code_of_json(R"([1,"a","b","c"])"), "Invalid pairing code"},
      {"not JSON", code_of_json("\xff\xfe"), "Invalid pairing code"},
      {"version 2", code_of_json(fields_json("2", "https://r.example")),
       "Unsupported sync protocol version"},
      {"user information hides the host",
       code_of_json(fields_json("1", "http://localhost:@remote.host/")),
       "Relay URL must use HTTPS (HTTP is allowed only for local development)"},
      {"plain http to a remote host", code_of_json(fields_json("1", "http://relay.example.org")),
       "Relay URL must use HTTPS (HTTP is allowed only for local development)"},
      {"query", code_of_json(fields_json("1", "https://relay.example.org/?a=1")),
       "Relay URL must not contain a query or fragment"},
  };
  for (const Case& c : cases) {
    auto r = decode_pairing_code(c.text);
    ASSERT_FALSE(r.has_value()) << c.name;
    EXPECT_EQ(r.error().message, c.message) << c.name;
  }
}

TEST(PairingCode, InvalidRecordsProduceNoCode) {
  // Five copies of a valid record each get one fault: a wrong version, a short garden id, a
  // capability of 42 characters, a garden key of 44 and a relay URL that is not allowed.
  std::vector<PairingCode> invalid(5, valid_code());
  invalid[0].protocol_version = 2;
  invalid[1].garden_id = "short";
  invalid[2].capability.pop_back();
  invalid[3].garden_key += "k";
  // What stands before the @ is user information, so the host is remote.host and not localhost,
  // and the exception for local http does not apply.
  invalid[4].relay_url = "http://localhost:@remote.host/";
  for (const PairingCode& code : invalid) {
    auto r = encode_pairing_code(code);
    ASSERT_FALSE(r.has_value());
    // The message names the fault, never the secret values.
    EXPECT_EQ(r.error().message.find(std::string(43, 'c')), std::string::npos);
    EXPECT_EQ(r.error().message.find(std::string(43, 'k')), std::string::npos);
  }
}

TEST(JoinChoice, Forms) {
  // The star needs text that parses, so the cases below are all valid JSON and fail only in the
  // choice reader.
  auto parse = [](std::string_view text) { return *json::parse(text); };
  EXPECT_EQ(join_choice_from_json(parse(R"("merge")")), JoinChoice::merge);
  EXPECT_EQ(join_choice_from_json(parse(R"("deleteCurrent")")), JoinChoice::deleteCurrent);
  EXPECT_EQ(join_choice_from_json(parse(R"({"merge":null})")), JoinChoice::merge);
  struct Case {
    const char* text;
    ReadErrorKind kind;
  };
  // The object form takes one known name with null beside it. A bare null is an error here, unlike
  // in the search scope, where it means that no scope was given.
  const std::vector<Case> refused = {
      {R"({"merge":{}})", ReadErrorKind::invalid_type},
      {R"({"merge":true})", ReadErrorKind::invalid_type},
      {R"({})", ReadErrorKind::invalid_value},
      {R"({"merge":null,"deleteCurrent":null})", ReadErrorKind::invalid_value},
      {R"("Merge")", ReadErrorKind::unknown_variant},
      {R"({"other":null})", ReadErrorKind::unknown_variant},
      {R"(1)", ReadErrorKind::invalid_type},
      {R"(true)", ReadErrorKind::invalid_type},
      {R"([])", ReadErrorKind::invalid_type},
      {R"(null)", ReadErrorKind::invalid_type},
  };
  for (const Case& c : refused) {
    auto r = join_choice_from_json(parse(c.text));
    ASSERT_FALSE(r.has_value()) << c.text;
    EXPECT_EQ(r.error().kind, c.kind) << c.text << ": " << r.error().message;
  }
  EXPECT_EQ(join_choice_from_json(parse(R"("Merge")")).error().message,
            "unknown variant `Merge`, expected `merge` or `deleteCurrent`");
}

}  // namespace
}  // namespace tavlo::records

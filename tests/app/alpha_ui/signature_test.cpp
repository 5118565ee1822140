// Minisign verification against minisign itself: its prehashed signatures verify here, its
// legacy ones do not, and it accepts the signatures the tests make.

#include <gtest/gtest.h>

#include <cstdlib>

#include "app/alpha_ui/minisign_verify.h"
#include "support/alpha_ui/alpha_ui_bundles.h"
#include "support/files.h"
#include "support/temp_dir.h"

namespace tavlo::testing {
namespace {

// Checks minisign parsing and verification from two sides: with signatures made in-process by
// TestSigner, and against the minisign program when it can be run. Key and signature text go
// through the two parsers and then the verifier, so a false result can come from any of these
// three steps. The second test exchanges keys and signatures with the program through files in a
// temporary folder, in both directions.
bool verifies(std::string_view key_file, std::string_view signature_file,
              std::string_view message) {
  const auto key = app::parse_minisign_public_key(key_file);
  const auto signature = app::parse_minisign_signature(signature_file);
  return key && signature && app::verify_minisign(*key, *signature, message);
}

// Gives the raw status of std::system: 0 means the command succeeded, and a program the shell
// cannot find gives a nonzero status too. Callers therefore compare with 0 and nothing finer.
int run(const std::string& command) { return std::system((command + " >/dev/null 2>&1").c_str()); }

TEST(Minisign, TestSignerSignaturesVerifyAndEveryPartMatters) {
  TestSigner signer;
  const std::string message = "bundle bytes";
  const std::string signature = signer.sign(message);
  EXPECT_EQ(signer.public_key_file().size(), 113u);
  EXPECT_TRUE(verifies(signer.public_key_file(), signature, message));
  EXPECT_FALSE(verifies(signer.public_key_file(), signature, "bundle bytez"));
  EXPECT_FALSE(verifies(TestSigner().public_key_file(), signature, message));
  EXPECT_FALSE(verifies(signer.public_key_file(), signer.sign(message, "t", false), message));
  std::string edited = signature;
  // The 11 characters of "timestamp:1" are swapped for 11 others, so one digit changes and the
  // length stays. If the text were absent, find would give npos and replace would throw.
  edited.replace(edited.find("timestamp:1"), 11, "timestamp:9");
  EXPECT_FALSE(verifies(signer.public_key_file(), edited, message));
  EXPECT_FALSE(app::parse_minisign_signature("untrusted comment: x\nAAAA\n"));
  EXPECT_FALSE(app::parse_minisign_public_key("not a key"));
}

TEST(Minisign, AgreesWithTheMinisignProgram) {
  if (run("minisign -v") != 0) GTEST_SKIP() << "minisign is not installed";
  TempDir dir;
  const std::string d = dir.path().string();
  put_file(dir / "bundle.zip", zip_files(minimal_ui_files(1)));
  const std::string bundle = get_file(dir / "bundle.zip");
  // -W makes a key without a password; otherwise minisign would stop to ask for one.
  ASSERT_EQ(run("minisign -G -W -p " + d + "/k.pub -s " + d + "/k.key"), 0);
  ASSERT_EQ(run("minisign -S -s " + d + "/k.key -m " + d + "/bundle.zip -x " + d + "/h.sig"), 0);
  // -l asks for the legacy format, which signs the file itself instead of its hash.
  ASSERT_EQ(run("minisign -S -l -s " + d + "/k.key -m " + d + "/bundle.zip -x " + d + "/l.sig"), 0);
  const std::string key = get_file(dir / "k.pub");
  EXPECT_TRUE(verifies(key, get_file(dir / "h.sig"), bundle));
  EXPECT_FALSE(verifies(key, get_file(dir / "l.sig"), bundle));

  TestSigner signer;
  put_file(dir / "t.pub", signer.public_key_file());
  put_file(dir / "t.sig", signer.sign(bundle));
  EXPECT_EQ(run("minisign -V -H -p " + d + "/t.pub -m " + d + "/bundle.zip -x " + d + "/t.sig"), 0);
  // The bundle on disk stays as it was, so a signature over one extra byte must be turned down.
  put_file(dir / "t.sig", signer.sign(bundle + "x"));
  EXPECT_NE(run("minisign -V -H -p " + d + "/t.pub -m " + d + "/bundle.zip -x " + d + "/t.sig"), 0);
}

}  // namespace
}  // namespace tavlo::testing

// Release documents, versions and signatures of the self-update.
#include <gtest/gtest.h>

#include "shell/update/release.h"
#include "shell/update/signature.h"
#include "tests/support/test_support.h"
#include "tests/support/update_support.h"

namespace {

using namespace shell::update;
using update_support::KeyPair;

TEST(UpdateVersion, OrdersAsSemanticVersions) {
  struct Case {
    const char *a, *b;
    int expected;  // sign of a <=> b
  };
  // A leading "v" and build metadata don't affect the order. A pre-release sorts below its
  // release; its numeric parts compare as numbers, so beta.2 is below beta.10, a numeric part
  // sorts below a word, and a shorter list sorts below a longer one that starts the same.
  const Case cases[] = {
      {"0.2.5", "0.2.5", 0},
      {"v0.2.5", "0.2.5", 0},
      {"0.2.6", "0.2.5", 1},
      {"0.10.0", "0.9.9", 1},
      {"1.0.0", "0.99.99", 1},
      {"0.3.0-beta.1", "0.3.0", -1},
      {"0.3.0-beta.2", "0.3.0-beta.10", -1},
      {"0.3.0-alpha", "0.3.0-beta", -1},
      {"0.3.0-1", "0.3.0-alpha", -1},
      {"0.3.0-beta", "0.3.0-beta.1", -1},
      {"0.3.0+build.7", "0.3.0", 0},
      {"0.2.4", "0.2.5", -1},
  };
  for (const auto& c : cases) {
    auto a = parse_version(c.a), b = parse_version(c.b);
    ASSERT_TRUE(a && b) << c.a << " " << c.b;
    auto order = compare(*a, *b);
    // The ordering can only be compared with zero, so it is turned into -1, 0 or 1 to match the
    // table.
    int sign = order < 0 ? -1 : order > 0 ? 1 : 0;
    EXPECT_EQ(sign, c.expected) << c.a << " vs " << c.b;
  }
  // Exactly three numbers are required, without leading zeros, and the same goes for numeric
  // pre-release parts. Spaces, slashes and underscores are refused anywhere.
  for (const char* bad : {"", "1", "1.2", "1.2.3.4", "01.2.3", "1.2.x", "1.2.3-", "1.2.3-a..b", "1.2.3-01", "1.2.3 ",
                          "../1.2.3", "1.2.3/x", "1.2.3-a_b"}) {
    EXPECT_FALSE(parse_version(bad)) << bad;
  }
}

TEST(UpdateReleaseDocument, PicksThisPlatformAndRefusesWhatIsNotSound) {
  // The first platform entry is a decoy with another signature and address, so taking the first
  // entry instead of looking up linux-x86_64 would fail. The signature is expected in its Base64
  // form, not decoded.
  auto doc = R"({"version":"0.3.0","notes":"Faster","pub_date":"2026-12-01T10:00:00Z",
    "platforms":{"darwin-x86_64":{"signature":"x","url":"https://e.test/a"},
                 "linux-x86_64":{"signature":"c2ln","url":"https://releases.example/morvik-0.3.0.tar.gz"}}})";
  auto release = parse_release(doc);
  ASSERT_TRUE(release) << release.error().full();
  EXPECT_EQ(release->version, "0.3.0");
  EXPECT_EQ(release->notes, "Faster");
  EXPECT_EQ(release->date, "2026-12-01T10:00:00Z");
  EXPECT_EQ(release->signature, "c2ln");
  EXPECT_EQ(release->url, "https://releases.example/morvik-0.3.0.tar.gz");

  struct Case {
    const char* doc;
    const char* error_part;
  };
  // Only part of each message is compared. A repeated key counts as invalid JSON, so a document
  // can't offer two versions and leave the choice to the parser.
  const Case refused[] = {
      {"not json", "not valid JSON"},
      {R"({"version":"0.3.0","version":"0.4.0","platforms":{}})", "not valid JSON"},
      {R"(["0.3.0"])", "release document"},
      {R"({"version":3,"platforms":{}})", "version"},
      {R"({"version":"latest","platforms":{}})", "is not a version number"},
      {R"({"version":"0.3.0"})", "platforms: missing"},
      {R"({"version":"0.3.0","platforms":{"windows-x86_64":{"signature":"s","url":"https://a/b"}}})",
       "no archive for linux-x86_64"},
      {R"({"version":"0.3.0","platforms":{"linux-x86_64":{"url":"https://a/b"}}})", "signature"},
      {R"({"version":"0.3.0","platforms":{"linux-x86_64":{"signature":"s","url":"http://releases.example/a"}}})",
       "not a secure web address"},
      {R"({"version":"0.3.0","platforms":{"linux-x86_64":{"signature":"s","url":"file:///etc/passwd"}}})",
       "not a secure web address"},
  };
  for (const auto& c : refused) {
    auto r = parse_release(c.doc);
    ASSERT_FALSE(r) << c.doc;
    EXPECT_NE(r.error().full().find(c.error_part), std::string::npos) << c.doc << " -> " << r.error().full();
  }
}

TEST(UpdateReleaseDocument, FetchesOnlySecureOrLoopbackAddresses) {
  for (const char* ok : {"https://releases.example/latest.json", "http://127.0.0.1:8080/latest.json",
                         "http://localhost/x", "http://[::1]:9/x"}) {
    EXPECT_TRUE(allowed_url(ok)) << ok;
  }
  for (const char* bad :
       {"http://releases.example/latest.json", "http://127.0.0.1.evil.example/x", "http://localhost@evil.example/x",
        "ftp://a/b", "https://", "https://a b/c", "HTTP://a/b", "javascript:alert(1)"}) {
    EXPECT_FALSE(allowed_url(bad)) << bad;
  }
}

TEST(UpdateReleaseDocument, ReadsTheVersionFromTheTrustedComment) {
  // The version ends at the next space or tab, or at the end of the comment, and may stand
  // anywhere in it.
  EXPECT_EQ(signed_version("timestamp:1\tfile:morvik-0.3.0.tar.gz\tversion:0.3.0"), "0.3.0");
  EXPECT_EQ(signed_version("morvik version:1.0.0 linux-x86_64"), "1.0.0");
  EXPECT_EQ(signed_version("timestamp:1\tfile:x"), std::nullopt);
}

class UpdateSignature : public ::testing::Test {
 protected:
  // The folder must be declared before the key: members are initialized in this order, and making
  // the key pair needs the folder's path.
  test_support::TempDir dir;
  KeyPair key = KeyPair::make(dir.path(), "release");
};

TEST_F(UpdateSignature, VerifiesMinisignSignaturesAndTheirTrustedComment) {
  auto pub = parse_public_key(key.pubkey_setting());
  ASSERT_TRUE(pub) << pub.error().full();
  const std::string archive = "archive bytes\n";
  // Minisign's legacy form signs the file itself and the newer one signs its BLAKE2b hash, so
  // verify has to support both.
  for (bool legacy : {false, true}) {
    auto sig = key.sign(archive, "version:0.3.0", legacy);
    auto comment = verify(archive, sig, *pub);
    ASSERT_TRUE(comment) << comment.error().full();
    EXPECT_EQ(*comment, "version:0.3.0");
    auto tampered = archive;
    // Only the archive changes; the key id in the signature still matches, so the refusal comes
    // from the signature check itself.
    tampered[0] ^= 1;
    auto refused = verify(tampered, sig, *pub);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().message(), "the archive's signature does not match");
  }
}

TEST_F(UpdateSignature, RefusesAnEditedCommentAnotherKeyAndMalformedInput) {
  const std::string archive = "archive bytes\n";
  // Signing also leaves the plain signature file in the folder, which is read back below, so this
  // call has to come first.
  auto sig = key.sign(archive, "version:0.3.0");
  auto pub = parse_public_key(key.pubkey_setting());
  ASSERT_TRUE(pub);

  // The trusted comment edited to promise another version.
  auto file = update_support::read_file(dir.path() / "to-sign.bin.minisig");
  auto edited = file;
  // 13 is the length of "version:0.3.0". The archive and its own signature are untouched, so only
  // the second signature, the one covering the trusted comment, can reveal the edit.
  edited.replace(edited.find("version:0.3.0"), 13, "version:9.9.9");
  auto r = verify(archive, update_support::base64(edited), *pub);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "the signature's trusted comment does not match");

  // The same key id with other key bytes, and a different key altogether.
  auto other = KeyPair::make(dir.path() / "other", "other");
  auto other_pub = parse_public_key(other.pubkey_setting());
  ASSERT_TRUE(other_pub);
  r = verify(archive, sig, *other_pub);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "the archive was signed with a different key");
  // The key id is compared before any signature is checked, so the other key is refused by its id
  // alone. Copying the expected id onto it gets past that comparison and shows that the key bytes
  // are what decides.
  auto forged = *other_pub;
  forged.key_id = pub->key_id;
  r = verify(archive, sig, forged);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "the archive's signature does not match");

  // The last entry is cut just before the trusted comment. It needs rfind, because "untrusted
  // comment" on the first line contains the same words and find would stop there.
  for (std::string bad : {std::string(), std::string("!!!"), update_support::base64("one line"),
                          update_support::base64(file.substr(0, file.rfind("trusted comment")))}) {
    EXPECT_FALSE(verify(archive, bad, *pub)) << bad;
  }
  // These are refused at different depths: no text, no Base64, a comment without a key line, a key
  // line of only two bytes, and input far longer than a key.
  for (std::string bad : {std::string(), std::string("not base64"), update_support::base64("untrusted comment: x\n"),
                          update_support::base64("untrusted comment: x\nRWQ=\n"), std::string(5000, 'A')}) {
    EXPECT_FALSE(parse_public_key(bad)) << bad;
  }
}

}  // namespace

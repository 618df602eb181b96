// Minisign keys and signatures: ours against Debian's minisign in both directions, then the ways a
// signature must fail.
#include "shell/modules/minisign.hpp"

#include <gtest/gtest.h>

#include "core/text.hpp"
#include "peers/update_signer/minisign_signer.hpp"
#include "support/test_support.hpp"
#include "zeva_build_settings.hpp"

namespace zeva::shell::minisign {
namespace {

using test::MinisignSigner;

// Checks the minisign key and signature code from three sides: exchange with the installed
// minisign program, rejection of altered content or foreign keys, and refusal of malformed text.
// Keys and signatures go through the parsers as text, and a parsed pair is then checked by two
// separate calls, one for the message and one for the trusted comment. The exchange test hands
// files to the program through a temporary folder and reads its exit status as the verdict; it is
// skipped when `minisign -v` does not exit with 0.
bool have_minisign() { return test::run_program({"minisign", "-v"}) == 0; }

TEST(Minisign, OurSignaturesAndDebiansMinisignAgreeBothWays) {
  if (!have_minisign()) GTEST_SKIP() << "minisign is not installed (scripts/packages.txt lists it)";
  test::TempDir dir;
  // 100,016 bytes, far more than one hash block. The program reads them from the file while
  // verify_message gets this string, so the two must stay identical.
  const std::string data = "pacote de teste\n" + std::string(100000, 'z');
  test::write_file(dir / "pacote", data);

  // Ours, prehashed and legacy, verified by minisign.
  auto signer = MinisignSigner::generate();
  // Each round writes its signature to the same nosso.minisig, so the program must check it before
  // the next round starts.
  for (bool prehashed : {true, false}) {
    test::write_file(dir / "nosso.minisig", signer.sign(data, "version:1.0.2\ttarget:linux", prehashed));
    EXPECT_EQ(test::run_program({"minisign", "-q", "-V", "-P", signer.public_key_line(), "-m", (dir / "pacote").string(),
                                 "-x", (dir / "nosso.minisig").string()}),
              0)
        << (prehashed ? "ED" : "Ed");
  }

  // minisign's, prehashed (its default) and legacy (-l), verified by ours.
  ASSERT_EQ(test::run_program({"minisign", "-G", "-W", "-p", (dir / "k.pub").string(), "-s", (dir / "k.key").string()}), 0);
  auto pk = PublicKey::parse_file(test::read_file(dir / "k.pub"));
  ASSERT_TRUE(pk) << pk.error();
  // This form is the whole key file, comment line included, encoded in base64 once more; it must
  // yield the same key as the plain file.
  auto b64 = PublicKey::parse_base64_file(base64_encode(test::read_file(dir / "k.pub")));
  ASSERT_TRUE(b64);
  EXPECT_EQ(b64->key, pk->key);
  for (bool legacy : {false, true}) {
    std::vector<std::string> argv = {"minisign", "-S", "-s", (dir / "k.key").string(), "-m", (dir / "pacote").string(),
                                     "-x", (dir / "deles.minisig").string(), "-t", "version:1.0.3 arch:x86_64"};
    if (legacy) argv.push_back("-l");
    // Must stop the test on failure: in the second round deles.minisig still holds the first
    // round's signature, which would be parsed instead.
    ASSERT_EQ(test::run_program(argv), 0);
    auto sig = Signature::parse_file(test::read_file(dir / "deles.minisig"));
    ASSERT_TRUE(sig) << sig.error();
    EXPECT_EQ(sig->algorithm, legacy ? Algorithm::Legacy : Algorithm::Prehashed);
    EXPECT_EQ(sig->trusted_comment, "version:1.0.3 arch:x86_64");
    EXPECT_TRUE(verify_trusted_comment(*pk, *sig));
    EXPECT_TRUE(verify_message(*pk, *sig, data));
    EXPECT_FALSE(verify_message(*pk, *sig, data + "!"));
  }
}

TEST(Minisign, AnythingChangedOrAnotherKeyFails) {
  auto signer = MinisignSigner::generate();
  auto pk = *PublicKey::parse_base64_file(signer.public_key_base64());
  const std::string data = "binario";
  const std::string comment = "version:1.0.2";
  for (bool prehashed : {true, false}) {
    auto good = *Signature::parse_file(signer.sign(data, comment, prehashed));
    EXPECT_TRUE(verify_trusted_comment(pk, good));
    EXPECT_TRUE(verify_message(pk, good, data));

    // Same length as "binario" with only the last byte changed, so a length check alone could not
    // catch it.
    EXPECT_EQ(verify_message(pk, good, "binarix").error(), "the signature does not verify");
    // Only the parsed comment changes in this copy; both signatures stay as they were made.
    auto edited = good;
    edited.trusted_comment = "version:9.9.9";
    EXPECT_EQ(verify_trusted_comment(pk, edited).error(), "the trusted comment's signature does not verify");
    // Success here therefore says nothing about the version in the comment; that takes
    // verify_trusted_comment too.
    EXPECT_TRUE(verify_message(pk, edited, data));  // the file's own signature does not cover the comment

    auto other = MinisignSigner::generate();
    auto theirs = *Signature::parse_file(other.sign(data, comment, prehashed));
    // Only the start of the message is compared, because the signing key is generated anew in each
    // round.
    EXPECT_TRUE(verify_message(pk, theirs, data).error().starts_with("signed with key ")) << verify_message(pk, theirs, data).error();
    // Another key that claims our key id is caught by the signature itself.
    auto impostor = *Signature::parse_file(signer.impostor().sign(data, comment, prehashed));
    EXPECT_EQ(verify_message(pk, impostor, data).error(), "the signature does not verify");
    EXPECT_EQ(verify_trusted_comment(pk, impostor).error(), "the trusted comment's signature does not verify");
  }
}

TEST(Minisign, MalformedKeysAndSignaturesAreRefused) {
  auto signer = MinisignSigner::generate();
  std::string sig = signer.sign("x", "c");
  // Returns line i, counted from 0, without its line end: for "a\nbc\n", lines(1) skips one line
  // end to offset 2 and takes 2 characters, "bc". The text must hold at least i line ends, or the
  // search wraps back to the start.
  auto lines = [&](int i) {
    size_t at = 0;
    for (int k = 0; k < i; ++k) at = sig.find('\n', at) + 1;
    return sig.substr(at, sig.find('\n', at) - at);
  };
  // Each case spoils one thing and keeps the rest valid, so the expected error can be pinned to
  // it. Dropping 4 base64 characters removes 3 bytes, hence 71 of 74; "Ex" plus 72 bytes has the
  // right length, so the algorithm check is what refuses it.
  struct {
    std::string text;
    std::string error;
  } sigs[] = {
      {"", "not a minisign signature"},
      {sig.substr(0, sig.rfind('\n', sig.size() - 2)), "not a minisign signature"},  // three lines
      {"comment: x\n" + lines(1) + "\n" + lines(2) + "\n" + lines(3) + "\n", "not a minisign signature"},
      {lines(0) + "\n" + lines(1).substr(4) + "\n" + lines(2) + "\n" + lines(3) + "\n", "the signature has 71 bytes, expected 74"},
      {lines(0) + "\n" + base64_encode("Ex" + std::string(72, 'a')) + "\n" + lines(2) + "\n" + lines(3) + "\n",
       "unknown signature algorithm"},
      {lines(0) + "\n" + lines(1) + "\n" + lines(2) + "\n" + "***\n", "the global signature is not base64"},
  };
  for (const auto& c : sigs) {
    auto r = Signature::parse_file(c.text);
    ASSERT_FALSE(r) << c.text;
    EXPECT_EQ(r.error(), c.error) << c.text;
  }
  // Windows line ends and a missing final line end are fine.
  std::string crlf;
  for (char ch : sig) crlf += ch == '\n' ? std::string("\r\n") : std::string(1, ch);
  EXPECT_TRUE(Signature::parse_file(crlf));
  EXPECT_TRUE(Signature::parse_file(sig.substr(0, sig.size() - 1)));

  EXPECT_EQ(PublicKey::parse_base64_file("nao base64").error(), "the public key is not base64");
  // "Ed" plus 39 bytes is 41, one short, with a valid algorithm mark.
  EXPECT_EQ(PublicKey::parse_file("untrusted comment: k\n" + base64_encode("Ed" + std::string(39, 'k')) + "\n").error(),
            "the public key has 41 bytes, expected 42");
  // Here the length is right, 2 + 40 = 42, so only the algorithm mark can be at fault.
  EXPECT_EQ(PublicKey::parse_file("untrusted comment: k\n" + base64_encode("XX" + std::string(40, 'k')) + "\n").error(),
            "the public key is not an Ed25519 key");
  // The key this build was configured with parses.
  EXPECT_TRUE(PublicKey::parse_base64_file(build::kUpdaterPubkey));
}

}  // namespace
}  // namespace zeva::shell::minisign

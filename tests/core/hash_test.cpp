/*
 * Pins digests to fixed hex strings, then holds the piecewise and file forms to the one-shot
 * result for the same bytes.
 */
#include "core/hash.hpp"

#include <gtest/gtest.h>

#include "support/test_support.hpp"

using namespace zeva;

TEST(Hash, KnownVectors) {
  EXPECT_EQ(sha1_hex("abc"), "a9993e364706816aba3e25717850c26c9cd0d89d");
  EXPECT_EQ(sha256_hex(""), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  // fileID of a backup file: SHA-1 of "domain-relativePath".
  EXPECT_EQ(sha1_hex("HomeDomain-Library/SMS/sms.db"), "3d0d7e5fb2ce288813306e4d4636395e047a3d28");
}

TEST(Hash, StreamingEqualsOneShot) {
  Hasher h(Hasher::Kind::Sha256);
  h.update("ab");
  h.update("c");
  EXPECT_EQ(h.finish_hex(), sha256_hex("abc"));
  test::TempDir d;
  test::write_file(d / "f", std::string(200000, 'q'));
  EXPECT_EQ(*sha256_file_hex(d / "f"), sha256_hex(std::string(200000, 'q')));
  // A missing file gives no value, which keeps it distinct from an empty file's digest.
  EXPECT_FALSE(sha256_file_hex(d / "missing"));
}

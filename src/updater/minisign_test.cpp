/*
 * Tests parsing and verification with key pairs generated on the spot, and with the minisign tool
 * where it is installed. Most refusal cases start from a valid key file or signature and alter one
 * part, so that a refusal can be put down to that part. The verification cases also look at the
 * error text, which shows which check refused. The file form is run on data larger than one read,
 * in both signature modes.
 */
#include "updater/minisign.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>

#include "core/temp_dir.hpp"
#include "updater/testing_minisign.hpp"

namespace vellacor::updater {
namespace {

using test_support::b64;
using test_support::TestKeyPair;

// The script head is 31 bytes long; the filler brings the package over 64 KiB, so `verify_file`
// needs more than one read for it.
const std::string kPackage = "#!/bin/sh\necho 'version 0.2.0'\n" + std::string(100000, 'x');

// Replaces the trusted comment line, keeping both signatures.
std::string with_trusted_comment(const std::string& minisig, const std::string& comment) {
  // The leading newline matters: "untrusted comment: " on the first line contains the same words
  // and would be found first. Adding 1 moves `start` past that newline.
  auto start = minisig.find("\ntrusted comment: ") + 1;
  auto end = minisig.find('\n', start);
  return minisig.substr(0, start) + "trusted comment: " + comment + minisig.substr(end);
}

TEST(Minisign, VerifiesOnlyTheSignedDataWithTheSigningKeyAndItsTrustedComment) {
  auto key = TestKeyPair::generate();
  auto other = TestKeyPair::generate();
  auto other_same_id = TestKeyPair::generate();
  other_same_id.id = key.id;  // a different key that claims the same id

  std::string tampered = kPackage;
  // Byte 40 lies in the filler; flipping its lowest bit turns 'x' into 'y' and leaves the length
  // unchanged.
  tampered[40] ^= 1;
  const auto good = key.sign(kPackage, "timestamp:1700000000 file:vellacor.AppImage");
  // The last case keeps the first three lines of `good` and puts a signature of the other key in
  // the fourth. The data signature still holds, so the refusal has to come from the global one.
  struct Case {
    const char* name;
    std::string public_key;
    std::string signature;
    std::string data;
    std::string error;  // empty: verifies
  } cases[] = {
      {"prehashed", key.public_file(), good, kPackage, ""},
      {"legacy, not prehashed", key.public_file(), key.sign(kPackage, "legacy", false), kPackage, ""},
      {"both files wrapped in base64", b64(key.public_file()), b64(good), kPackage, ""},
      {"empty package", key.public_file(), key.sign(""), "", ""},
      {"tampered package", key.public_file(), good, tampered, "does not match the data"},
      {"truncated package", key.public_file(), good, kPackage.substr(0, kPackage.size() - 1), "does not match the data"},
      {"another key", other.public_file(), good, kPackage, "another key"},
      {"another key with the same id", other_same_id.public_file(), good, kPackage, "does not match the data"},
      {"edited trusted comment", key.public_file(),
       with_trusted_comment(good, "timestamp:1700000000 file:vellacor.AppImage trusted"), kPackage,
       "trusted comment does not match"},
      {"trusted comment signed by another key", key.public_file(),
       good.substr(0, good.rfind('\n', good.size() - 2) + 1) +
           b64(other.raw_sign(key.raw_sign("x"))) + "\n",
       kPackage, "trusted comment does not match"},
  };
  // Both files must parse in every case, including those that are to be refused, so that the error
  // under test comes from `verify`.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto pk = parse_public_key(c.public_key);
    ASSERT_TRUE(pk) << pk.error();
    auto sig = parse_signature(c.signature);
    ASSERT_TRUE(sig) << sig.error();
    auto result = verify(*pk, *sig, c.data);
    if (c.error.empty()) {
      EXPECT_TRUE(result) << result.error();
    } else {
      ASSERT_FALSE(result);
      // Looking for part of the message makes sure the expected check failed and not an earlier
      // one.
      EXPECT_NE(result.error().find(c.error), std::string::npos) << result.error();
    }
  }
}

TEST(Minisign, TheTrustedCommentComesBackAndTheFileFormReadsInPieces) {
  auto key = TestKeyPair::generate();
  core::TempDir dir("minisign");
  auto file = dir.path() / "package";
  // 196625 bytes: three full reads of 65536 and a last one of 17, which covers the short read at
  // the end of the file.
  std::string big(3 * 65536 + 17, '\0');
  for (std::size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>(i * 31);
  // The temporary stream is closed at the end of this statement, so the data is on file before
  // `verify_file` opens it.
  std::ofstream(file, std::ios::binary) << big;
  // The two modes take different branches in `verify_file`: hashing piece by piece, and loading
  // the whole file.
  for (bool prehashed : {true, false}) {
    auto sig = parse_signature(key.sign(big, "file:package", prehashed));
    ASSERT_TRUE(sig);
    auto result = verify_file(*parse_public_key(key.public_file()), *sig, file);
    ASSERT_TRUE(result) << result.error();
    EXPECT_EQ(*result, "file:package");
  }
  // The signature is for data one byte longer than the file, so the file must be refused.
  auto sig = parse_signature(key.sign(big + "!"));
  EXPECT_FALSE(verify_file(*parse_public_key(key.public_file()), *sig, file));
  EXPECT_FALSE(verify_file(*parse_public_key(key.public_file()), *sig, dir.path() / "missing"));
}

TEST(Minisign, MalformedKeysAndSignaturesAreRefused) {
  auto key = TestKeyPair::generate();
  auto pub = key.public_file();
  auto sig = key.sign("data");
  // In order: empty text, text that is not base64, base64 without the comment line inside, a key
  // file cut after its first line, the right 42 bytes with a wrong tag, and a right tag with only
  // 41 bytes.
  for (const std::string& bad : {std::string(), std::string("not base64 !!"), b64("hello"),
                                 pub.substr(0, pub.find('\n') + 1),
                                 "untrusted comment: x\n" + b64(std::string(42, 'A')) + "\n",  // no "Ed" tag
                                 "untrusted comment: x\n" + b64("Ed" + std::string(39, 'A')) + "\n"})
    EXPECT_FALSE(parse_public_key(bad)) << bad;
  // Expects each line to end in a newline, as the search continues one past the newline found.
  auto lines_of = [](const std::string& s) {
    std::vector<std::string> out;
    std::size_t at = 0;
    while (at < s.size()) {
      auto nl = s.find('\n', at);
      out.push_back(s.substr(at, nl - at));
      at = nl + 1;
    }
    return out;
  };
  auto l = lines_of(sig);
  // The cases below index `l[0]` to `l[3]`, so the test stops here if the count differs.
  ASSERT_EQ(l.size(), 4u);
  // The unknown algorithm has the full 74 bytes, so it gets past the length test and reaches the
  // tag test. The short signature has a valid tag but 73 bytes, and the global one has 63 instead
  // of 64.
  for (const std::string& bad : {
           l[0] + "\n" + l[1] + "\n",                                                      // no trusted comment
           l[0] + "\n" + l[1] + "\ncomment: x\n" + l[3] + "\n",                            // wrong third line
           l[0] + "\n" + b64("Xx" + std::string(72, 'A')) + "\n" + l[2] + "\n" + l[3] + "\n",  // unknown algorithm
           l[0] + "\n" + b64("ED" + std::string(71, 'A')) + "\n" + l[2] + "\n" + l[3] + "\n",  // short signature
           l[0] + "\n" + l[1] + "\n" + l[2] + "\n" + b64(std::string(63, 'A')) + "\n",        // short global signature
       })
    EXPECT_FALSE(parse_signature(bad)) << bad;
}

// The files of the minisign tool itself read and verify, so the format above
// is minisign's and not only this test's.
TEST(Minisign, FilesOfTheMinisignToolVerify) {
  if (std::system("command -v minisign >/dev/null 2>&1") != 0) GTEST_SKIP() << "minisign is not installed";
  core::TempDir dir("minisign-tool");
  auto d = dir.path().string();
  std::ofstream(dir.path() / "package", std::ios::binary) << kPackage;
  // `-W` creates the key without a password; otherwise the tool would ask for one and the test
  // would wait for input.
  ASSERT_EQ(std::system(("minisign -G -W -p '" + d + "/key.pub' -s '" + d + "/key.sec' >/dev/null 2>&1").c_str()), 0);
  // `-t` sets the trusted comment that is expected back below. The tool writes the signature next
  // to the package, with ".minisig" added to the name.
  ASSERT_EQ(std::system(("minisign -S -s '" + d + "/key.sec' -m '" + d + "/package' -t 'made by the tool' >/dev/null 2>&1").c_str()), 0);
  auto read = [](const std::filesystem::path& p) {
    std::ifstream in(p, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  };
  auto pk = parse_public_key(read(dir.path() / "key.pub"));
  ASSERT_TRUE(pk) << pk.error();
  // The key is read as plain text and the signature is wrapped in base64 first, so the tool's
  // files go through both forms the parsers accept.
  auto sig = parse_signature(b64(read(dir.path() / "package.minisig")));
  ASSERT_TRUE(sig) << sig.error();
  auto ok = verify_file(*pk, *sig, dir.path() / "package");
  ASSERT_TRUE(ok) << ok.error();
  EXPECT_EQ(*ok, "made by the tool");
  // One more byte at the end has to break the tool's signature too; this also runs the in-memory
  // form.
  EXPECT_FALSE(verify(*pk, *sig, kPackage + "x"));
}

}  // namespace
}  // namespace vellacor::updater

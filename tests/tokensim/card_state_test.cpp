/*
 * Checks that a card's contents survive a save to a file and a load into another card, and that
 * damaged files are refused. The fixture gives each test its own temporary directory. The first
 * test fills the card through ordinary commands, saves it, loads the file into a second card with
 * a different serial and compares what the two answer. The second test feeds altered copies of a
 * good file to a blank card and then checks that it is still blank.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>

#include "CardTestFixture.h"

namespace talmor::test {
namespace {

class CardStateTest : public FormattedCard {
 protected:
  void SetUp() override {
    FormattedCard::SetUp();
    // mkdtemp writes the final name over the X characters, so this has to be a writable array and
    // not a pointer to a literal.
    char pattern[] = "/tmp/tokensim-state-XXXXXX";
    ASSERT_NE(::mkdtemp(pattern), nullptr);
    dir = pattern;
    path = dir + "/card.state";
  }
  void TearDown() override {
    // rmdir removes only an empty directory, so each file that a test creates there must be listed
    // here. Names that do not exist are simply skipped.
    for (const char* name : {"/card.state", "/link", "/bad"}) ::unlink((dir + name).c_str());
    ::rmdir(dir.c_str());
  }

  std::string dir;
  std::string path;
};

TEST_F(CardStateTest, CardKeepsItsContentsAcrossRestarts) {
  // Give the card something of everything: keys, file data, a spent PIN try, a new
  // customer code and vendor data.
  ASSERT_EQ(client.Verify(0x00, plan.userPin), 0x9000);
  ASSERT_EQ(client.Plain(0x00, 0x22, 0x01, 0xB8, {0x83, 0x02, 0x01, 0x2A}).sw, 0x9000);
  ASSERT_EQ(client.Plain(0x00, 0x46, 0x00, 0x00, {0x04, 0x00}).sw, 0x9000);
  ASSERT_EQ(client.Plain(0x00, 0x22, 0x01, 0xB8, {0x83, 0x02, 0x02, 0x1B}).sw, 0x9000);
  ASSERT_EQ(client.Plain(0x00, 0x46, 0x00, 0x01, {0x01, 0x00}).sw, 0x9000);
  ASSERT_EQ(SelectFile(0xA002), 0x9000);
  ASSERT_EQ(client.Plain(0x80, 0xD6, 0x00, 0x10, Hex("0102030405")).sw, 0x9000);
  // Comes after the key and file commands on purpose: a wrong PIN drops the security state they
  // rely on. It also leaves nine of ten SO tries, the 0xA9 expected after the load.
  ASSERT_EQ(client.Verify(0x01, "wrong"), 0x63C9);
  std::vector<uint8_t> ccKey(keys.customerCodeMacKey.begin(), keys.customerCodeMacKey.end());
  ASSERT_EQ(client.Secured(0x84, 0xEC, 0x02, 0x00, Hex("CAFEF00D"), ccKey, false).sw, 0x9000);
  ASSERT_EQ(client.Plain(0x80, 0x52, 0x4D, 0x6B, Hex("0001 03 AABBCC")).sw, 0x9000);
  // Reading the flag clears it, so the second call finds no new change.
  EXPECT_TRUE(card.TakeDirty());
  EXPECT_FALSE(card.TakeDirty());

  std::string error;
  ASSERT_TRUE(card.SaveState(path, error)) << error;
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u) << "the file holds keys and PIN digests";

  // With a different serial at the start, equal serials after the load can only come from the
  // file.
  tokensim::CardOptions otherIdentity;
  otherIdentity.serial = {9, 9, 9, 9, 9, 9, 9, 9};
  tokensim::Card5815 restarted(keys, otherIdentity);
  ASSERT_TRUE(restarted.LoadState(path, error)) << error;
  CardApduClient again(restarted);

  EXPECT_EQ(restarted.Serial(), card.Serial());
  EXPECT_EQ(again.Plain(0x80, 0xFC, 0x02, 0x00, {}, 4).data, Hex("CAFEF00D"));
  ASSERT_EQ(again.SelectApplication(), 0x9000);
  EXPECT_EQ(again.PinInfo(0x01), 0xA9);
  // The public halves of the RSA key at reference 1 and the SM2 key at reference 2.
  for (const char* read : {"80E62A01", "80E61B02"}) {
    EXPECT_EQ(again.Raw(Hex(read)).data, client.Raw(Hex(read)).data) << read;
  }
  ASSERT_EQ(again.Plain(0x00, 0xA4, 0x00, 0x00, {0xA0, 0x02}).sw, 0x9000);
  EXPECT_EQ(again.Plain(0x80, 0xB0, 0x00, 0x10, {}, 5).data, Hex("0102030405"));

  // The restored private key gives the same raw results as the original.
  std::vector<uint8_t> block(128, 0x00);
  // The block is the number 2, far below the modulus, and its raw result depends on the private
  // exponent.
  block[127] = 0x02;
  // Both cards need the PIN: the first lost its security state through the wrong SO PIN, and the
  // second has just been loaded.
  for (CardApduClient* c : {&client, &again}) {
    ASSERT_EQ(c->Verify(0x00, plan.userPin), 0x9000);
    ASSERT_EQ(c->Plain(0x00, 0x22, 0x41, 0xB8, {0x80, 0x01, 0x80, 0x83, 0x02, 0x01, 0x22}).sw, 0x9000);
  }
  EXPECT_EQ(again.Plain(0x00, 0x2A, 0x86, 0x80, block).data, client.Plain(0x00, 0x2A, 0x86, 0x80, block).data);
}

TEST_F(CardStateTest, BrokenOrMissingFilesAreRefused) {
  std::string error;
  tokensim::Card5815 other(keys);
  EXPECT_FALSE(other.LoadState(dir + "/missing", error));
  EXPECT_NE(error.find("missing"), std::string::npos);

  ASSERT_TRUE(card.SaveState(path, error)) << error;
  std::ifstream in(path);
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // Apart from the one without its header, each text is a complete good file with one bad line at
  // the end. The loader has read valid entries by then and still must not apply them.
  const std::vector<std::pair<const char*, std::string>> corruptions = {
      {"no header", text.substr(text.find('\n') + 1)},
      {"unknown entry", text + "bogus 1 2 3\n"},
      {"file under a missing DF",
       text + "file 3F00/7777 E A0050010000000101010101010101010100000 " + std::string(32, '0') + "\n"},
      {"content of the wrong size", text + "file 3F00/2001 E A0050010000000101010101010101010100000 00\n"},
      {"odd hexadecimal", text + "serial 123\n"},
  };
  for (const auto& [name, content] : corruptions) {
    SCOPED_TRACE(name);
    // The temporary stream is closed at the end of the statement, so the content is on file before
    // LoadState opens it.
    std::ofstream((dir + "/bad").c_str()) << content;
    EXPECT_FALSE(other.LoadState(dir + "/bad", error));
    EXPECT_FALSE(error.empty());
  }
  // A refused load leaves the card as it was: still blank.
  CardApduClient otherClient(other);
  EXPECT_EQ(otherClient.SelectApplication(), 0x6A82);

  // A link in place of the state file is not followed.
  ASSERT_EQ(::symlink(path.c_str(), (dir + "/link").c_str()), 0);
  EXPECT_FALSE(other.LoadState(dir + "/link", error));
}

}  // namespace
}  // namespace talmor::test

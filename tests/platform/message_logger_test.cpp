/*
 * Checks the exact text that the logger and the function tracer produce. Logger tests capture the
 * standard streams, then match the whole output against a pattern, since the time stamp varies
 * while the rest is known. Tracer tests mostly compare the line strings directly and follow a
 * depth counter that all tracer objects of the process share. That counter has to be back at zero
 * after each test, because the depth test starts by requiring it.
 */
#include <gtest/gtest.h>
#include <pthread.h>
#include <unistd.h>

#include <regex>
#include <string>
#include <vector>

#include "StdStreamCapture.h"
#include "platform/MessageLogger.h"
#include "platform/MessageLoggerFuncInOut.h"

namespace {

using talmor::test::StdStreamCapture;

// A regular expression, so it must not go through Escaped; only the literal text joined to it
// does.
const std::string kStamp = R"(\d{4}-\d{2}-\d{2} \d{2}:\d{2}:\d{2} )";

// Holds the process id and the id of the calling thread, so it matches only lines logged from that
// same thread.
std::string Prefix() {
  return "[" + std::to_string(getpid()) + "-" + std::to_string(static_cast<long>(pthread_self())) + "] ";
}

// Puts a backslash before each special character; the brackets of the prefix, for example, would
// otherwise be read as a character set.
std::string Escaped(const std::string& text) {
  return std::regex_replace(text, std::regex(R"([.^$|()\[\]{}*+?\\])"), R"(\$&)");
}

struct LogCase {
  long level;
  std::string stdoutPattern;  // empty: nothing on that stream
  std::string stderrPattern;
};

TEST(MessageLogger, LineFormsByLevel) {
  const std::string message = "opened slot 3 (x)";
  // Plain and warning lines go to standard output. Error lines go to standard error in colour,
  // with the reset code before the newline so that the colour does not run into the next line.
  const LogCase cases[] = {
      {MessageLogger::kLevelDefault, kStamp + Escaped(Prefix() + message) + "\n", ""},
      {MessageLogger::kLevelWarning, kStamp + Escaped(Prefix() + "WRN: " + message) + "\n", ""},
      {MessageLogger::kLevelError, "",
       "\x1b\\[1;33;41m" + kStamp + Escaped(Prefix() + "ERR: " + message) + "\x1b\\[0m\n"},
  };
  for (const LogCase& c : cases) {
    MessageLogger logger;
    logger.SetLevel(c.level);
    // Both streams are captured for each case, so output on the wrong one is noticed: an empty
    // pattern matches only empty text.
    StdStreamCapture out(1), err(2);
    logger.Log("opened slot %d (%s)", 3, "x");
    EXPECT_TRUE(std::regex_match(out.Text(), std::regex(c.stdoutPattern))) << c.level << ": " << out.Text();
    EXPECT_TRUE(std::regex_match(err.Text(), std::regex(c.stderrPattern))) << c.level << ": " << err.Text();
  }
}

TEST(MessageLogger, InstanceStartsAtThePlainLevel) {
  EXPECT_EQ(&MessageLogger::GetInstance(), &MessageLogger::GetInstance());
  // Holds only while no other test changes the level of the shared instance, which is why the
  // other tests use loggers of their own.
  EXPECT_EQ(MessageLogger::GetInstance().Level(), MessageLogger::kLevelDefault);
  StdStreamCapture out(1);
  MessageLogger::GetInstance().Log("%s", "hello");
  EXPECT_TRUE(std::regex_match(out.Text(), std::regex(kStamp + Escaped(Prefix() + "hello") + "\n")));
}

TEST(MessageLogger, EmptyFormatWritesNothing) {
  MessageLogger logger;
  StdStreamCapture out(1);
  const char* empty = "";
  logger.Log(empty);
  logger.Log(nullptr);
  EXPECT_EQ(out.Text(), "");
}

TEST(MessageLogger, LongMessageIsCutAtTheLineBuffer) {
  MessageLogger logger;
  StdStreamCapture out(1);
  logger.Log("%s", std::string(2000, 'x').c_str());
  // The time stamp stands before the prefix and is not part of the limit, so counting starts at
  // the prefix; the extra 1 subtracted below is the newline.
  const std::string text = out.Text();
  const std::size_t start = text.find(Prefix());
  ASSERT_NE(start, std::string::npos);
  // The prefix and the message share the buffer, less its terminator.
  EXPECT_EQ(text.size() - start - 1, MessageLogger::kLineSize - 1);
  EXPECT_EQ(text.back(), '\n');
}

TEST(MessageLogger, WriteNeverInterpretsTheText) {
  MessageLogger logger;
  StdStreamCapture out(1);
  // Write adds the time stamp and a newline but not the process and thread prefix, and the percent
  // signs come out as they are.
  logger.Write("100%s %n %d");
  EXPECT_TRUE(std::regex_match(out.Text(), std::regex(kStamp + "100%s %n %d\n")));
}

TEST(MessageLogger, HexDumpRows) {
  std::vector<unsigned char> bytes(40);
  for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<unsigned char>(0x41 + i);
  // Two bytes are made unprintable, 0x00 and 0x7F, and must appear as dots in the text column.
  bytes[1] = 0x00;
  bytes[2] = 0x7F;
  const std::string fullRow =
      "    41 00 7F 44 45 46 47 48 - 49 4A 4B 4C 4D 4E 4F 50     A..DEFGHIJKLMNOP\n";
  EXPECT_EQ(MessageLogger::HexDump(bytes.data(), 0), "");
  EXPECT_EQ(MessageLogger::HexDump(bytes.data(), 16), fullRow);
  // Thirteen missing bytes take 39 spaces and the middle dash 2, which gives 41. A partial row has
  // no newline at its end, a full one has.
  EXPECT_EQ(MessageLogger::HexDump(bytes.data(), 3), "    41 00 7F " + std::string(41, ' ') + "    A..");
  EXPECT_EQ(MessageLogger::HexDump(bytes.data(), 25),
            fullRow + "    51 52 53 54 55 56 57 58 - 59 " + std::string(21, ' ') + "    QRSTUVWXY");

  // Every partial row puts its characters in the same column as a full row.
  const std::size_t column = fullRow.find("A..");
  for (unsigned long r = 1; r < 16; ++r) {
    // Starts at the seventeenth byte, 0x51, because from there on the values are printable and the
    // text column equals the bytes themselves.
    const std::string row = MessageLogger::HexDump(bytes.data() + 16, r);
    EXPECT_EQ(row.size(), column + r) << r;
    EXPECT_EQ(row.substr(column), std::string(bytes.begin() + 16, bytes.begin() + 16 + r)) << r;
  }
}

TEST(MessageLogger, LogHexWritesTextThenDump) {
  MessageLogger logger;
  const unsigned char data[] = {0x90, 0x00};
  StdStreamCapture out(1);
  logger.LogHex("answer", data, sizeof data);
  // Fourteen missing bytes at 3 columns each plus 2 for the dash make 44 spaces; the last newline
  // comes from the logger, not from the dump.
  const std::string expected = "answer\n    90 00 " + std::string(44, ' ') + "    ..\n";
  EXPECT_TRUE(std::regex_match(out.Text(), std::regex(kStamp + Escaped(expected)))) << out.Text();
}

TEST(MessageLoggerFuncInOut, DepthIndentationAndLines) {
  const unsigned base = MessageLoggerFuncInOut::ModuleDepth();
  // The depths below are absolute, so a tracer still alive elsewhere would shift them all.
  ASSERT_EQ(base, 0u);
  const std::string head = "[" + std::to_string(getpid()) + "-" + std::to_string(static_cast<long>(pthread_self())) +
                           "] FUNC ";
  {
    MessageLoggerFuncInOut outer("C_Sign", false);
    EXPECT_EQ(outer.Depth(), 1u);
    EXPECT_EQ(outer.EntryLine(), head + "-> C_Sign()\n");
    EXPECT_EQ(outer.ExitLine(), head + "<- C_Sign()\n");
    {
      MessageLoggerFuncInOut helper("Helper", true);  // nested: shown one deeper, counts nothing
      EXPECT_EQ(helper.Depth(), 2u);
      EXPECT_EQ(helper.EntryLine(), head + "    -> Helper()\n");
      EXPECT_EQ(MessageLoggerFuncInOut::ModuleDepth(), 1u);
    }
    // Gets depth 2 and four spaces, as the helper did, because the nested helper never raised the
    // shared counter. A null name is replaced by a fixed text.
    MessageLoggerFuncInOut second(nullptr, false);
    EXPECT_EQ(second.EntryLine(), head + "    -> Function_Name_Not_Define()\n");
    MessageLoggerFuncInOut third("", false);
    MessageLoggerFuncInOut fourth("Four", false);
    MessageLoggerFuncInOut fifth("Five", false);
    // The counter keeps the true depth of 5 while the displayed depth stops at its maximum. Twelve
    // spaces are three steps of four, the indentation of depth 4.
    EXPECT_EQ(MessageLoggerFuncInOut::ModuleDepth(), 5u);
    EXPECT_EQ(fifth.Depth(), MessageLoggerFuncInOut::kMaxDepth);
    EXPECT_EQ(fifth.EntryLine(), head + std::string(12, ' ') + "-> Five()\n");
  }
  EXPECT_EQ(MessageLoggerFuncInOut::ModuleDepth(), 0u);

  const std::string longName(300, 'n');
  // Of the 300 characters, 127 are kept; the arrow and the parentheses are added in full.
  MessageLoggerFuncInOut named(longName.c_str(), false);
  EXPECT_EQ(named.EntryLine(), head + "-> " + std::string(127, 'n') + "()\n");
}

TEST(MessageLoggerFuncInOut, ThreadsShareOneDepth) {
  constexpr int kThreads = 8;
  std::vector<pthread_t> threads(kThreads);
  for (pthread_t& t : threads) {
    pthread_create(
        &t, nullptr,
        [](void*) -> void* {
          for (int i = 0; i < 2000; ++i) {
            // Each pass raises the counter twice and lowers it twice at the end of the scope. If
            // threads could overwrite each other's updates, the 32000 changes up and down would
            // rarely cancel out.
            MessageLoggerFuncInOut trace("Worker", false);
            MessageLoggerFuncInOut inner("Inner", false);
          }
          return nullptr;
        },
        nullptr);
  }
  // All threads have to be finished before the counter is read, otherwise live tracers would still
  // be counted.
  for (pthread_t t : threads) pthread_join(t, nullptr);
  EXPECT_EQ(MessageLoggerFuncInOut::ModuleDepth(), 0u);
}

}  // namespace

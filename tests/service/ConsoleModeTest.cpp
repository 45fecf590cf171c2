// Console mode: the word reader on its own, and the built program driven through its standard
// input and signals.
#include <gtest/gtest.h>

#include <cctype>

#include "ProgramRunner.h"
#include "service/ConsoleMode.h"
#include "support/TempRoot.h"

namespace {

using namespace ZServiceTest;

// The exact menu the program prints at start and again after each invalid command.
const char kMenu[] = "Available commands:\nX\tExit\nD\tDevice table\nN\tNetwork control\nC\tDestination cache\n"
                     "R\tReset statistics\nS\tStatistics\nT\tTransport\nM\tLink manager\n"
                     "E\tList available ethernet interfaces\nA\tAllocated memory\nL\tLog options\n";
// The start of the statistics output, checked right after a statistics command and right after
// "Exiting...\n".
const char kStatisticsHead[] = "Msg Down: ";

// Counts overlapping matches too, since each search restarts one character past the last match.
size_t Count(const std::string& text, const std::string& what)
{
    size_t n = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1))
        ++n;
    return n;
}

// "#Interfaces: N\n" with N > 0.
bool IsInterfaceCountLine(const std::string& text)
{
    const std::string head = "#Interfaces: ";
    // rfind with position 0 tests only whether text starts with head.
    if (text.rfind(head, 0) != 0)
        return false;
    size_t i = head.size();
    // The first digit must be 1-9, which rules out a count of zero and a leading zero.
    if (i >= text.size() || text[i] < '1' || text[i] > '9')
        return false;
    while (i < text.size() && std::isdigit(static_cast<unsigned char>(text[i])))
        ++i;
    // The digits must be followed directly by a newline.
    return i < text.size() && text[i] == '\n';
}

TEST(ConsoleWordReaderTest, SplitsWordsAcrossPiecesAndCutsLongOnes)
{
    CConsoleWordReader reader;
    EXPECT_EQ(reader.Feed("  stat"), std::vector<std::string>{});
    // "stat" was held back until a separator arrived; spaces, tab, CR and LF all separate words.
    EXPECT_EQ(reader.Feed("istics\t?\r\nd"), (std::vector<std::string>{"statistics", "?"}));
    // Finish flushes the unfinished "d", and after that has nothing left to return.
    EXPECT_EQ(reader.Finish(), std::vector<std::string>{"d"});
    EXPECT_EQ(reader.Finish(), std::vector<std::string>{});

    // A word longer than the reader takes goes on as the next word.
    const std::string longWord(kConsoleWordMaxChars + 5, 'q');
    // kConsoleWordMaxChars + 5 letters come out as a full-length word followed by a 5-letter one.
    const auto words = reader.Feed(longWord + " ");
    ASSERT_EQ(words.size(), 2u);
    EXPECT_EQ(words[0].size(), kConsoleWordMaxChars);
    EXPECT_EQ(words[1], "qqqqq");
}

TEST(ConsoleWordReaderTest, CommandKeys)
{
    struct Case {
        std::string word;
        char key;
        bool acts;
    };
    // The key is the upper-cased first character ("Devices" gives 'D'), ESC (27) maps to 'X', and
    // empty or "\r" give 0. '?', 'A' and 'L' yield keys that do not act.
    const Case cases[] = {
        {"d", 'D', true},          {"Devices", 'D', true},       {"statistics", 'S', true},
        {"x", 'X', true},          {std::string(1, 27), 'X', true}, {"e", 'E', true},
        {"?", '?', false},         {"a", 'A', false},            {"L", 'L', false},
        {"", 0, false},            {"\r", 0, false},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(ConsoleCommandKey(c.word), c.key) << c.word;
        EXPECT_EQ(IsConsoleCommand(c.key), c.acts) << c.word;
    }
}

class ConsoleModeTest : public ::testing::Test {
protected:
    // A free port is chosen for each test; the program reports it in its start banner.
    void SetUp() override { port = UseFreePort(); }

    ZTest::TempRoot root;
    uint16_t port = 0;
};

TEST_F(ConsoleModeTest, PrintsItsMenuAndObeysWords)
{
    ProgramRunner runner;
    ASSERT_TRUE(runner.Start({"-console"}));
    ASSERT_TRUE(runner.WaitForOutput(kMenu)) << runner.Output();
    // Before any input, the output is exactly the banner with that port, followed by the menu.
    EXPECT_EQ(runner.Output(), "Running...\nTCPIP Port: " + std::to_string(port) + "\n" + kMenu);

    // "statistics" runs S, without the menu again.
    size_t mark = runner.Output().size();
    runner.Write("statistics\n");
    ASSERT_TRUE(runner.WaitForOutput("Event wakeup: ", mark)) << runner.Output();
    // The statistics output starts right at the mark, with no menu in front of it.
    EXPECT_EQ(runner.Output().compare(mark, std::strlen(kStatisticsHead), kStatisticsHead), 0);
    EXPECT_EQ(runner.Output().find("Available commands:", mark), std::string::npos);

    // Unknown and listed-only keys: the complaint and the menu.
    for (const char* word : {"?", "a", "L"}) {
        mark = runner.Output().size();
        runner.Write(std::string(word) + "\n");
        // Each non-acting word prints the complaint followed by the whole menu.
        ASSERT_TRUE(runner.WaitForOutput(std::string("Invalid command.\n") + kMenu, mark)) << word;
    }

    // E lists the machine's interfaces, or says there are none.
    mark = runner.Output().size();
    runner.Write("E\n");
    ASSERT_TRUE(runner.WaitForOutput("\n", mark));
    const std::string rest = runner.Output().substr(mark);
    // The reply is either the no-interfaces line or a "#Interfaces: N" line with N at least 1.
    EXPECT_TRUE(rest.rfind("No network interfaces!!\n", 0) == 0 || IsInterfaceCountLine(rest)) << rest;

    // Several words on one line run one after the other; X ends with the statistics.
    mark = runner.Output().size();
    runner.Write("d n c r t m x\n");
    // Reaching x ends the program with exit code 0, after the earlier words have run.
    ASSERT_EQ(runner.Wait(), 0) << runner.Output();
    const std::string tail = runner.Output().substr(mark);
    EXPECT_NE(tail.find("DEVICE TABLE"), std::string::npos) << tail;
    const size_t exiting = tail.find("Exiting...\n");
    ASSERT_NE(exiting, std::string::npos) << tail;
    // 11 is the length of "Exiting...\n", so the statistics output must follow it immediately.
    EXPECT_EQ(tail.compare(exiting + 11, std::strlen(kStatisticsHead), kStatisticsHead), 0);
    EXPECT_EQ(Count(tail, "Invalid command."), 0u);
}

TEST_F(ConsoleModeTest, EscapeExits)
{
    ProgramRunner runner;
    ASSERT_TRUE(runner.Start({"-console"}));
    // A lone ESC character exits just as x does.
    runner.Write("\x1b\n");
    EXPECT_EQ(runner.Wait(), 0);
    EXPECT_NE(runner.Output().find("Exiting...\n"), std::string::npos);
}

TEST_F(ConsoleModeTest, KeepsRunningAfterTheEndOfInputUntilAStopSignal)
{
    for (int signal : {SIGTERM, SIGINT}) {
        ProgramRunner runner;
        ASSERT_TRUE(runner.Start({"-console"}));
        ASSERT_TRUE(runner.WaitForOutput(kMenu));
        // Closing standard input does not stop the program; only the signal below does.
        runner.CloseInput();
        // Still there a moment after its input ended.
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        EXPECT_TRUE(runner.Running()) << signal;
        EXPECT_EQ(runner.Output().find("Exiting..."), std::string::npos);

        runner.Signal(signal);
        EXPECT_EQ(runner.Wait(), 0) << signal << runner.Output();
        const size_t exiting = runner.Output().find("Exiting...\n");
        ASSERT_NE(exiting, std::string::npos) << signal;
        // A stop signal takes the same exit path as x, including the final statistics.
        EXPECT_EQ(runner.Output().compare(exiting + 11, std::strlen(kStatisticsHead), kStatisticsHead), 0);
    }
}

TEST_F(ConsoleModeTest, AStopSignalWhileReadingTakesTheExitPath)
{
    ProgramRunner runner;
    ASSERT_TRUE(runner.Start({"-console"}));
    ASSERT_TRUE(runner.WaitForOutput(kMenu));
    // SIGTERM sent while the program waits on input still ends with "Exiting..." and exit code 0.
    runner.Signal(SIGTERM);
    EXPECT_EQ(runner.Wait(), 0);
    EXPECT_NE(runner.Output().find("Exiting...\n"), std::string::npos);
}

} // namespace

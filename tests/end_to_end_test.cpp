#include <fcntl.h>
#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "child_process.h"
#include "peak_memory.h"

namespace {

using namespace std::string_literals;

#ifdef VELLODAR_SANITIZED
constexpr bool sanitized = true;
#else
constexpr bool sanitized = false;
#endif

struct Outcome {
  std::string output;
  int status;
  long peakKiB;
  std::string errors;  // standard error
};

// How the host treats the bridge beyond feeding it input.
struct Host {
  std::vector<std::string> arguments{};
  bool closeOutput = false;       // closes the bridge's standard output at once
  bool nonBlockingInput = false;  // hands it the read end of a non-blocking pipe
  std::chrono::milliseconds inputDelay{0};  // before it writes the input
};

// Runs the program with the environment given, feeds it `input` and then end
// of input, and collects its standard output, exit status and peak memory.
Outcome run(const char* program, const std::vector<std::string>& environment, const std::string& input,
            const Host& host = {}) {
  // A bridge that exits before reading all its input must not take the
  // test down with it.
  std::signal(SIGPIPE, SIG_IGN);
  std::vector<std::string> argv{program};
  argv.insert(argv.end(), host.arguments.begin(), host.arguments.end());
  Child child = spawn(argv, {.environment = environment, .pipeErrors = true, .nonBlockingInput = host.nonBlockingInput});
  if (host.closeOutput) close(child.out);
  std::thread writer([&] {
    std::this_thread::sleep_for(host.inputDelay);
    writeAll(child, input);
    close(child.in);
  });
  Outcome result{{}, -1, 0, {}};
  if (!host.closeOutput) result.output = readToEnd(child.out);
  result.errors = readToEnd(child.err);
  writer.join();
  rusage usage{};
  result.status = waitFor(child, &usage);
  result.peakKiB = peakMemoryKiB(usage);
  return result;
}

class EndToEnd : public testing::Test {
 protected:
  // Tests may run side by side, also those of two build trees: each has a
  // file of its own.
  std::string sendsPath = testing::TempDir() + "vellodar_sends_" +
                          testing::UnitTest::GetInstance()->current_test_info()->name() + "_" +
                          std::to_string(getpid()) + ".txt";

  Outcome bridge(const std::string& destinations, const std::string& input, const std::string& fail = "",
                 const Host& host = {}) {
    std::remove(sendsPath.c_str());
    return run(VELLODAR_SIM,
               {"VELLODAR_SIM_DESTINATIONS=" + destinations, "VELLODAR_SIM_SENDS=" + sendsPath,
                "VELLODAR_SIM_FAIL=" + fail},
               input, host);
  }

  std::string sends() const {
    std::ifstream file(sendsPath);
    std::stringstream text;
    text << file.rdbuf();
    return text.str();
  }
};

struct Case {
  const char* what;
  std::string destinations;  // one "display name<TAB>name" a line
  std::string input;
  std::string output;
  std::string sends;  // one "endpoint bytes" a line
};

const Case cases[] = {
    {"ready first, then only missing lines, and exit 0 at the end of input",
     "Synth A\tMaker\nSynth\tMaker",
     "Synth A\tF0 7E 7F 06 01 F7\n"
     "Nope\tF0 F7\n"
     "  My Organ\tF0 F7\r\n"
     "no tab here\n"
     "\n"
     "synth\tF0\n"
     "SYNTH\t90 3c 7f",  // the last line has no line feed
     "ready\nmissing: Nope\nmissing:   My Organ\n",
     "1 F0 7E 7F 06 01 F7\n2 90 3C 7F\n"},
    {"with no destinations every command is missing", "", "A\tF0 F7\nA\tF0 F7\nSyn\xFFth\tF0 F7\n",
     "ready\nmissing: A\nmissing: A\nmissing: Syn\uFFFDth\n", ""},
    {"empty input exits at once", "Synth\t", "", "ready\n", ""},
    {"hostile bytes inside lines",
     "Synth\t",
     "Syn\0th\tF0 F7\n"       // NUL in the name: printed as it came
     "Synth\tF0\0 F7 7E\n"    // NUL in a token: not a byte
     "\t\t\t\t\n"            // only tabs
     "Synth\tF0 \xFF\xFE 7E\xC0 F7\n"
     "\xC3\x28\t90 3C 64\n"s,
     "ready\nmissing: Syn\0th\nmissing: \uFFFD(\n"s,
     "1 F7 7E\n1 F0 F7\n"},
};

TEST_F(EndToEnd, WritesStatusLinesAndSendsForItsInput) {
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const Outcome result = bridge(c.destinations, c.input);
    EXPECT_EQ(result.output, c.output);
    EXPECT_EQ(result.status, 0);
    EXPECT_EQ(sends(), c.sends);
  }
}

TEST_F(EndToEnd, CommandsThatResolveProduceNoOutput) {
  std::string input;
  for (int i = 0; i < 1000; ++i) input += "Synth\tF0 " + std::to_string(i % 10) + " F7\n";
  const Outcome result = bridge("Synth\t", input);
  EXPECT_EQ(result.output, "ready\n");
  EXPECT_EQ(result.status, 0);
  const std::string sent = sends();
  EXPECT_EQ(std::count(sent.begin(), sent.end(), '\n'), 1000);
}

// Some hosts hand the bridge the read end of a non-blocking pipe: "nothing
// yet" must not be taken for the end of input.
TEST_F(EndToEnd, ANonBlockingInputIsWaitedOnUntilItsEnd) {
  const Outcome result = bridge("Synth\t", "Synth\tF0 7E F7\nNope\tF0 F7\n", "",
                                {.nonBlockingInput = true, .inputDelay = std::chrono::milliseconds(500)});
  EXPECT_EQ(result.output, "ready\nmissing: Nope\n");
  EXPECT_EQ(result.status, 0);
  EXPECT_EQ(sends(), "1 F0 7E F7\n");
}

TEST_F(EndToEnd, StartUpFailureReportsUnavailableAndReadsNothing) {
  for (const char* failing : {"client", "port"}) {
    const Outcome result = bridge("Synth\t", "Nope\tF0 F7\n", failing);
    EXPECT_EQ(result.output, "error: CoreMIDI unavailable\n") << failing;
    EXPECT_EQ(result.status, 1) << failing;
    EXPECT_EQ(sends(), "");
  }
}

TEST_F(EndToEnd, Options) {
  struct Case {
    std::vector<std::string> arguments;
    std::string fail;  // which MIDI set-up step fails, if any
    std::string output;
    std::string errors;
    int status;
  };
  const std::string destinations = "Synth A\tMaker\nBus 1\t\n\tNameless Port";
  const std::string listing = "Synth A\tMaker\nBus 1\t\n\tNameless Port\n";
  const std::string version = "vellodar " VELLODAR_VERSION "\n";
  const Case cases[] = {
      {{"--list"}, "", listing, "", 0},
      {{"-l"}, "", listing, "", 0},
      {{"--list"}, "client", "error: CoreMIDI unavailable\n", "", 1},
      {{"-l"}, "port", "error: CoreMIDI unavailable\n", "", 1},
      {{"--version"}, "", version, "", 0},
      {{"-V"}, "client", version, "", 0},
      {{"--help"}, "client", "<usage>", "", 0},
      {{"-h"}, "", "<usage>", "", 0},
      {{"--frobnicate"}, "client", "", "vellodar: unexpected argument: --frobnicate (see vellodar --help)\n", 2},
      {{"list"}, "", "", "vellodar: unexpected argument: list (see vellodar --help)\n", 2},
      {{""}, "", "", "vellodar: unexpected argument:  (see vellodar --help)\n", 2},
      {{"--list", "--help"}, "", "", "vellodar: unexpected argument: --help (see vellodar --help)\n", 2},
      {{"--bogus", "-l"}, "", "", "vellodar: unexpected argument: --bogus (see vellodar --help)\n", 2},
      {{"-l", "--bogus"}, "", "", "vellodar: unexpected argument: --bogus (see vellodar --help)\n", 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.arguments) + " failing " + c.fail);
    const Outcome result = bridge(destinations, "Synth A\tF0 F7\n", c.fail, {.arguments = c.arguments});
    if (c.output == "<usage>") {
      EXPECT_EQ(result.output.rfind("usage: vellodar", 0), 0u) << result.output;
      EXPECT_NE(result.output.find("--list"), std::string::npos);
      EXPECT_NE(result.output.find("missing: "), std::string::npos);
      EXPECT_NE(result.output.find("man vellodar"), std::string::npos);
    } else {
      EXPECT_EQ(result.output, c.output);
    }
    EXPECT_EQ(result.errors, c.errors);
    EXPECT_EQ(result.status, c.status);
    EXPECT_EQ(sends(), "") << "an option read a command";
  }
}

TEST_F(EndToEnd, AHundredMegabyteLineTakesMemoryOnlyInProportion) {
  // Sanitizers multiply both time and memory: a tenth of the line, and no
  // memory figure, will do for them.
  const std::size_t size = sanitized ? 10u << 20 : 100u << 20;
  std::string line = "Synth\t";
  line.reserve(size + 1);
  while (line.size() < size / 2) line += "F0 7E ";
  line.append(size - line.size(), 'Z');  // and one token of 50 MB
  line += "\nSynth\t90 3C 64\n";
  // No sends file: the test is about the reader, not about writing 50 MB of hex.
  const Outcome result = run(VELLODAR_SIM, {"VELLODAR_SIM_DESTINATIONS=Synth\t"}, line);
  EXPECT_EQ(result.output, "ready\n");
  EXPECT_EQ(result.status, 0);
  if (!sanitized) {
    EXPECT_LT(result.peakKiB, 3 * static_cast<long>(size >> 10)) << "peak memory far beyond the line's size";
  }
}

TEST_F(EndToEnd, AHundredThousandDistinctNames) {
  std::string input, expected = "ready\n";
  for (int i = 0; i < 100'000; ++i) {
    const std::string name = (i % 2 ? "Nope " : "Synth ") + std::to_string(i);
    input += name + "\tF0 F7\n";
    if (i % 2) expected += "missing: " + name + "\n";
  }
  const Outcome result = bridge("Synth\t", input);
  EXPECT_TRUE(result.output == expected) << result.output.substr(0, 200);
  EXPECT_EQ(result.status, 0);
  const std::string sent = sends();
  EXPECT_EQ(std::count(sent.begin(), sent.end(), '\n'), 50'000);
}

TEST_F(EndToEnd, AClosedOutputDropsStatusLinesButNotMessages) {
  std::string input;
  for (int i = 0; i < 2000; ++i) input += "Nope\tF0 F7\nSynth\tF0 " + std::to_string(i % 100) + " F7\n";
  const Outcome result = bridge("Synth\t", input, "", {.closeOutput = true});
  EXPECT_EQ(result.status, 0);
  const std::string sent = sends();
  EXPECT_EQ(std::count(sent.begin(), sent.end(), '\n'), 2000) << "commands after the closed output were lost";
}

// The real build, on a machine with or without MIDI: CoreMIDI is always
// there on macOS, the ALSA sequencer only where /dev/snd/seq can be opened.
TEST(RealBridge, ReportsWhetherMidiIsThere) {
  const Outcome result = run(VELLODAR_REAL, {}, "Nope\tF0 F7\n");
#ifdef __APPLE__
  const bool midi = true;
#else
  // A container may show the device without letting anyone open it, root
  // included, whom access() would not refuse: only opening it tells.
  const int seq = open("/dev/snd/seq", O_RDWR | O_CLOEXEC);
  const bool midi = seq >= 0;
  if (midi) close(seq);
#endif
  if (!midi) {
    EXPECT_EQ(result.output, "error: CoreMIDI unavailable\n");
    EXPECT_EQ(result.status, 1);
  } else {
    EXPECT_EQ(result.output, "ready\nmissing: Nope\n");
    EXPECT_EQ(result.status, 0);
  }
}

}  // namespace
